// GroupCore: synchronous and asynchronous input and output, and the advise
// connections of IDataObject.
#include <atomic>

#include "Clock.h"
#include "Group.h"
#include "Values.h"

namespace talvorn::sim {
namespace {

std::atomic<DWORD> g_nextTransaction{1};
std::atomic<DWORD> g_nextAdvise{1};

// The counter wraps from 0xFFFFFFFF to 0; the second increment then steps over the 0 and yields 1.
DWORD NextTransaction() {
    DWORD t = g_nextTransaction++;
    if (t == 0) t = g_nextTransaction++;  // 0 means "subscription update" in a stream
    return t;
}

bool ValidSource(OPCDATASOURCE s) { return s == OPC_DS_CACHE || s == OPC_DS_DEVICE; }

bool IsDataFormat(CLIPFORMAT cf) {
    const auto& f = StreamFormats::Get();
    return cf == f.data || cf == f.dataTime;
}

}  // namespace

// Forgetting what a connection was sent makes BuildUpdateLocked treat the item as new, so an
// active, readable item goes out with the next update even if unchanged. A null h does this for
// the whole group. m_nextTick is not moved.
void GroupCore::ResendLocked(const OPCHANDLE* h) {
    for (Advise& a : m_advises) {
        if (h)
            a.sent.erase(*h);
        else
            a.sent.clear();
    }
}

// The pointer leads into m_advises: use it only while m_lock is held and before a connection is
// added or removed.
const GroupCore::Advise* GroupCore::FindAdviseLocked(DWORD id) const {
    for (const auto& a : m_advises)
        if (a.id == id) return &a;
    return nullptr;
}

bool GroupCore::HasDataAdviseLocked() const {
    for (const auto& a : m_advises)
        if (IsDataFormat(a.format)) return true;
    return false;
}

// Both sources sample the simulated value at now; source matters just for the quality override at
// the end. Quality and timestamp are filled on failure too, because RunJob and BuildUpdateLocked
// ignore error and let the quality tell the client.
void GroupCore::ReadItemLocked(const GroupItem& item, OPCDATASOURCE source, int64_t now, StreamItem* out,
                               HRESULT* error) {
    out->hClient = item.hClient;
    out->value.Clear();
    if (!(item.def->access() & OPC_READABLE)) {
        out->quality = OPC_QUALITY_BAD;
        out->timestamp = Clock::ToFileTime(now);
        *error = OPC_E_BADRIGHTS;
        return;
    }
    Variant canonical;
    AddressSpace::Instance().Sample(*item.def, now, canonical.put(), &out->quality, &out->timestamp);
    *error = S_OK;
    // VT_EMPTY asks for the item's own type. The sampled timestamp is kept even when the
    // conversion fails.
    if (item.requested != VT_EMPTY && item.requested != canonical.vt()) {
        if (FAILED(ConvertValue(canonical.get(), item.requested, out->value.put()))) {
            // The value exists but not in the type this client asked for.
            out->value.Clear();
            out->quality = OPC_QUALITY_BAD | OPC_QUALITY_CONFIG_ERROR;
            *error = OPC_E_BADTYPE;
        }
    } else {
        out->value = std::move(canonical);
    }
    // Replaces the quality found above, a failed conversion's included, but leaves value and error
    // as they are. A device read does not look at the active flags.
    if (source == OPC_DS_CACHE && (!m_params.active || !item.active)) out->quality = OPC_QUALITY_OUT_OF_SERVICE;
}

HRESULT GroupCore::SyncRead(OPCDATASOURCE source, DWORD count, OPCHANDLE* handles, OPCITEMSTATE** values,
                            HRESULT** errors) {
    if (values) *values = nullptr;
    if (errors) *errors = nullptr;
    if (!values || !errors || count == 0 || !handles || !ValidSource(source)) return E_INVALIDARG;
    TaskMem<OPCITEMSTATE> states;
    TaskMem<HRESULT> errs;
    if (!states.Allocate(count) || !errs.Allocate(count)) return E_OUTOFMEMORY;
    // An unknown handle skips the rest of its loop step, so its VARIANT reaches the caller as set
    // here and must already be a valid empty one.
    for (DWORD i = 0; i < count; ++i) VariantInit(&states[i].vDataValue);
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_removed) return E_FAIL;
    const int64_t now = Clock::Now();
    bool anyFailed = false;
    for (DWORD i = 0; i < count; ++i) {
        OPCITEMSTATE& st = states[i];
        const GroupItem* item = FindItemLocked(handles[i]);
        if (!item) {
            errs[i] = OPC_E_INVALIDHANDLE;
            st.wQuality = OPC_QUALITY_BAD;
            anyFailed = true;
            continue;
        }
        StreamItem sample;
        ReadItemLocked(*item, source, now, &sample, &errs[i]);
        if (FAILED(errs[i])) anyFailed = true;
        st.hClient = sample.hClient;
        st.ftTimeStamp = sample.timestamp;
        st.wQuality = sample.quality;
        sample.value.DetachTo(&st.vDataValue);
    }
    *values = states.release();
    *errors = errs.release();
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT GroupCore::SyncWrite(DWORD count, OPCHANDLE* handles, VARIANT* values, HRESULT** errors) {
    if (errors) *errors = nullptr;
    if (!errors || !values || count == 0 || !handles) return E_INVALIDARG;
    TaskMem<HRESULT> errs;
    if (!errs.Allocate(count)) return E_OUTOFMEMORY;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_removed) return E_FAIL;
    bool anyFailed = false;
    for (DWORD i = 0; i < count; ++i) {
        const GroupItem* item = FindItemLocked(handles[i]);
        errs[i] = item ? AddressSpace::Instance().Write(*item->def, values[i]) : OPC_E_INVALIDHANDLE;
        if (FAILED(errs[i])) anyFailed = true;
    }
    *errors = errs.release();
    return anyFailed ? S_FALSE : S_OK;
}

// Checks the items now and queues a job; the worker samples the values when the job falls due, in
// RunJob, and sends them through the given connection. Rejected items are reported in errors and
// left out of the job.
HRESULT GroupCore::AsyncRead(DWORD connection, OPCDATASOURCE source, DWORD count, OPCHANDLE* handles,
                             DWORD* transaction, HRESULT** errors) {
    if (errors) *errors = nullptr;
    if (transaction) *transaction = 0;
    if (!errors || !transaction || count == 0 || !handles || !ValidSource(source)) return E_INVALIDARG;
    TaskMem<HRESULT> errs;
    if (!errs.Allocate(count)) return E_OUTOFMEMORY;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_removed) return E_FAIL;
    const Advise* advise = FindAdviseLocked(connection);
    if (!advise || !IsDataFormat(advise->format)) return CONNECT_E_NOCONNECTION;
    Job job{Job::Read, NextTransaction(), connection, source, 0, {}, {}};
    bool anyFailed = false;
    for (DWORD i = 0; i < count; ++i) {
        const GroupItem* item = FindItemLocked(handles[i]);
        errs[i] = !item ? OPC_E_INVALIDHANDLE : !(item->def->access() & OPC_READABLE) ? OPC_E_BADRIGHTS : S_OK;
        if (FAILED(errs[i])) anyFailed = true;
        else job.handles.push_back(handles[i]);
    }
    // Even with no valid item the transaction completes (with no items),
    // so a client that records it does not wait for ever.
    *transaction = job.transaction;
    // The three kinds of job get the same delay, so appending keeps m_jobs ordered by due time;
    // WorkerLoop relies on that when it looks at the front job alone. The cast makes the product
    // 64-bit.
    job.due = Clock::Now() + static_cast<int64_t>(AddressSpace::Instance().settings().asyncDelayMs) * Clock::kTicksPerMs;
    m_jobs.push_back(std::move(job));
    // The worker may be asleep until the next update, which can lie well after this job's due
    // time; waking it makes it work out its wait again.
    SetEvent(m_wake);
    *errors = errs.release();
    return anyFailed ? S_FALSE : S_OK;
}

// Queues the writes for the worker and reports here just what can be told in advance. The outcome
// of a write follows in the write-complete stream, which is built even when no item was accepted.
HRESULT GroupCore::AsyncWrite(DWORD connection, DWORD count, OPCHANDLE* handles, VARIANT* values, DWORD* transaction,
                              HRESULT** errors) {
    if (errors) *errors = nullptr;
    if (transaction) *transaction = 0;
    if (!errors || !transaction || count == 0 || !handles || !values) return E_INVALIDARG;
    TaskMem<HRESULT> errs;
    if (!errs.Allocate(count)) return E_OUTOFMEMORY;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_removed) return E_FAIL;
    const Advise* advise = FindAdviseLocked(connection);
    if (!advise || advise->format != StreamFormats::Get().writeComplete) return CONNECT_E_NOCONNECTION;
    Job job{Job::Write, NextTransaction(), connection, OPC_DS_DEVICE, 0, {}, {}};
    bool anyFailed = false;
    for (DWORD i = 0; i < count; ++i) {
        const GroupItem* item = FindItemLocked(handles[i]);
        errs[i] = !item ? OPC_E_INVALIDHANDLE : !(item->def->access() & OPC_WRITEABLE) ? OPC_E_BADRIGHTS : S_OK;
        if (FAILED(errs[i])) {
            anyFailed = true;
            continue;
        }
        // The value is kept past this call: copy what a by-reference
        // VARIANT points to, not the pointer.
        Variant copy;
        if (FAILED(VariantCopyInd(copy.put(), &values[i]))) {
            errs[i] = OPC_E_BADTYPE;
            anyFailed = true;
            continue;
        }
        // RunJob pairs handles and values by index, so both grow together and a rejected item must
        // add to neither: with the second of three rejected, index 1 holds the third item's handle
        // and value.
        job.handles.push_back(handles[i]);
        job.values.push_back(std::move(copy));
    }
    *transaction = job.transaction;
    job.due = Clock::Now() + static_cast<int64_t>(AddressSpace::Instance().settings().asyncDelayMs) * Clock::kTicksPerMs;
    m_jobs.push_back(std::move(job));
    SetEvent(m_wake);
    *errors = errs.release();
    return anyFailed ? S_FALSE : S_OK;
}

// Works like AsyncRead over the active, readable items, with the set fixed now: an item
// deactivated before the job runs is still read. The reply leaves the sent records alone, so it
// does not hold back the next subscription update.
HRESULT GroupCore::Refresh(DWORD connection, OPCDATASOURCE source, DWORD* transaction) {
    if (transaction) *transaction = 0;
    if (!transaction || !ValidSource(source)) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_removed) return E_FAIL;
    const Advise* advise = FindAdviseLocked(connection);
    if (!advise || !IsDataFormat(advise->format)) return CONNECT_E_NOCONNECTION;
    if (!m_params.active) return E_FAIL;  // nothing of an inactive group is refreshed
    Job job{Job::Refresh, NextTransaction(), connection, source, 0, {}, {}};
    for (const auto& [h, item] : m_items)
        if (item.active && (item.def->access() & OPC_READABLE)) job.handles.push_back(h);
    if (job.handles.empty()) return E_FAIL;
    *transaction = job.transaction;
    job.due = Clock::Now() + static_cast<int64_t>(AddressSpace::Instance().settings().asyncDelayMs) * Clock::kTicksPerMs;
    m_jobs.push_back(std::move(job));
    SetEvent(m_wake);
    return S_OK;
}

// Works while the job is still in m_jobs. WorkerLoop takes due jobs out under the same lock, so a
// transaction is either dropped here without a callback or already out of reach.
HRESULT GroupCore::Cancel(DWORD transaction) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_removed) return E_FAIL;
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
        if (it->transaction == transaction) {
            m_jobs.erase(it);
            return S_OK;
        }
    }
    // Completed, being delivered, of another group, or never issued.
    return E_FAIL;
}

// The advise flags are ignored. Deliver describes its data with exactly these values of tymed,
// aspect and index, so a different request is refused.
HRESULT GroupCore::DAdvise(FORMATETC* format, DWORD, IAdviseSink* sink, DWORD* connection) {
    if (connection) *connection = 0;
    if (!format || !sink || !connection) return E_INVALIDARG;
    const auto& f = StreamFormats::Get();
    if (format->cfFormat != f.data && format->cfFormat != f.dataTime && format->cfFormat != f.writeComplete)
        return DV_E_FORMATETC;
    if (format->tymed != TYMED_HGLOBAL) return DV_E_TYMED;
    if (format->dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (format->lindex != -1) return DV_E_LINDEX;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_removed) return E_FAIL;
    for (const auto& a : m_advises)
        if (a.format == format->cfFormat) return CONNECT_E_ADVISELIMIT;  // one connection per format
    const DWORD id = g_nextAdvise++;
    m_advises.push_back(Advise{id, format->cfFormat, ComPtr<IAdviseSink>(sink)});
    if (IsDataFormat(format->cfFormat)) {
        // A new subscriber gets the current values at once: its record of
        // what it got starts empty.
        m_nextTick = Clock::Now();
    }
    // The thread starts with the first connection: without one, no job can be queued and there is
    // nobody to update.
    StartWorkerLocked();
    SetEvent(m_wake);
    *connection = id;
    return S_OK;
}

// Pending transactions of the connection are dropped without a completion. A client that calls
// this from inside OnDataChange of the same connection waits the full second, as that notification
// cannot end before this call returns.
HRESULT GroupCore::DUnadvise(DWORD connection) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_removed) return E_FAIL;
    for (auto it = m_advises.begin(); it != m_advises.end(); ++it) {
        if (it->id != connection) continue;
        m_releaseLater.push_back(std::move(it->sink));
        m_advises.erase(it);
        for (auto j = m_jobs.begin(); j != m_jobs.end();) j = j->advise == connection ? m_jobs.erase(j) : j + 1;
        SetEvent(m_wake);
        // A notification already on its way to this sink is let through
        // first, so none arrives after DUnadvise returns - unless the sink's
        // thread is not dispatching, which must not hold this call for long.
        m_callDone.wait_for(hold, std::chrono::seconds(1), [&] { return m_inFlightAdvise != connection; });
        // Reached after a timeout too: the entry has left m_advises, so Deliver finds no sink for
        // notifications still waiting their turn.
        return S_OK;
    }
    return OLE_E_NOCONNECTION;
}

}  // namespace talvorn::sim
