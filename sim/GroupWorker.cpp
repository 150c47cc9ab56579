// GroupCore: the worker thread that makes the group's subscription updates,
// completes its asynchronous transactions and makes every call into the
// client.
#include <cmath>

#include "Clock.h"
#include "Group.h"
#include "Stats.h"
#include "Values.h"

namespace talvorn::sim {
namespace {

// Small stacks: a server with many groups has many workers.
constexpr SIZE_T kWorkerStack = 256 * 1024;

}  // namespace

// The worker gets its own shared_ptr, on the heap because a thread takes a single pointer.
// Dropping the other references therefore does not free the group while WorkerLoop runs.
void GroupCore::StartWorkerLocked() {
    if (m_workerStarted || m_stop) return;
    auto* self = new std::shared_ptr<GroupCore>(shared_from_this());
    HANDLE h = CreateThread(nullptr, kWorkerStack, &GroupCore::WorkerMain, self, STACK_SIZE_PARAM_IS_A_RESERVATION,
                            nullptr);
    if (!h) {
        delete self;
        return;
    }
    CloseHandle(h);
    m_workerStarted = true;
}

DWORD WINAPI GroupCore::WorkerMain(void* param) {
    std::unique_ptr<std::shared_ptr<GroupCore>> self(static_cast<std::shared_ptr<GroupCore>*>(param));
    // The worker joins the server's multithreaded apartment, where the
    // sink proxies it was given live.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    try {
        (*self)->WorkerLoop();
    } catch (...) {
        // Out of memory in a worker ends that group's notifications only.
    }
    // This may be the last reference to the group, and sinks it still holds must be released
    // before CoUninitialize.
    self.reset();
    CoUninitialize();
    return 0;
}

// Each pass collects due jobs, runs them, adds the subscription update if its time has come,
// delivers the results and sleeps until the next job or update. The lock is taken anew for each
// step and is not held across a call into the client.
void GroupCore::WorkerLoop() {
    for (;;) {
        std::vector<Job> due;
        std::vector<Delivery> deliveries;
        std::vector<ComPtr<IAdviseSink>> release;
        bool stop = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            stop = m_stop;
            release.swap(m_releaseLater);
            const int64_t now = Clock::Now();
            while (!stop && !m_jobs.empty() && m_jobs.front().due <= now) {
                due.push_back(std::move(m_jobs.front()));
                m_jobs.pop_front();
            }
        }
        release.clear();  // sink releases are calls into the client, made outside the lock
        if (stop) break;

        for (Job& job : due) RunJob(job, &deliveries);
        {
            std::lock_guard<std::mutex> hold(m_lock);
            const int64_t now = Clock::Now();
            if (!m_stop && now >= m_nextTick) {
                if (m_params.active && HasDataAdviseLocked()) BuildUpdateLocked(now, &deliveries);
                const int64_t rate = static_cast<int64_t>(m_params.updateRate) * Clock::kTicksPerMs;
                // With a rate of 100 ms and a tick due at 1000, running at 1030 sets the next to
                // 1100, so small delays do not add up; running at 1250 finds 1100 already past and
                // sets 1350.
                m_nextTick += rate;
                if (m_nextTick <= now) m_nextTick = now + rate;  // fell behind: keep the rate, not the phase
            }
        }
        for (const Delivery& d : deliveries) Deliver(d);

        int64_t wake;
        {
            // Looked at again because a delivery may have blocked while other threads queued jobs
            // or moved m_nextTick. A wake of 0 makes the loop run on without waiting.
            std::lock_guard<std::mutex> hold(m_lock);
            wake = m_nextTick;
            if (!m_jobs.empty() && m_jobs.front().due < wake) wake = m_jobs.front().due;
            if (m_stop || !m_releaseLater.empty()) wake = 0;
        }
        // Rounds up: 2.3 ms left become a wait of 3. Rounding down would end the wait early and
        // spin through the last fraction of a millisecond.
        int64_t waitMs = (wake - Clock::Now() + Clock::kTicksPerMs - 1) / Clock::kTicksPerMs;
        if (waitMs < 0) waitMs = 0;
        if (waitMs > 0) WaitForSingleObject(m_wake, static_cast<DWORD>(waitMs));
    }
    // Declared outside the locked block, so the sinks moved into it are released after the lock is
    // free.
    std::vector<ComPtr<IAdviseSink>> rest;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        rest.swap(m_releaseLater);
        for (auto& a : m_advises) rest.push_back(std::move(a.sink));
        m_advises.clear();
    }
}

void GroupCore::BuildUpdateLocked(int64_t now, std::vector<Delivery>* out) {
    // Every item is sampled once per update, and each connection is sent
    // what changed since what that connection last got.
    std::vector<std::pair<const GroupItem*, StreamItem>> samples;
    for (const auto& [h, item] : m_items) {
        if (!item.active || !(item.def->access() & OPC_READABLE)) continue;
        StreamItem sample;
        HRESULT error;
        ReadItemLocked(item, OPC_DS_DEVICE, now, &sample, &error);
        samples.emplace_back(&item, std::move(sample));
    }
    const auto& f = StreamFormats::Get();
    for (auto& a : m_advises) {
        if (a.format != f.data && a.format != f.dataTime) continue;
        std::vector<StreamItem> changed;
        for (const auto& [item, sample] : samples) {
            auto last = a.sent.find(item->hServer);
            bool send = last == a.sent.end() || sample.quality != last->second.quality;
            if (!send && !ValuesEqual(sample.value.get(), last->second.value.get())) {
                send = true;
                const ItemConfig& cfg = *item->def->cfg;
                if (cfg.analog && m_params.deadband > 0) {
                    // Percent deadband of an analog item: measured against
                    // the value the client last got, as a share of the
                    // item's range.
                    double now_ = 0, previous = 0;
                    // With a deadband of 5 and a range of 0 to 200 the limit is 10: after 50 was
                    // sent, 58 is held back and 61 goes out. A value that AsDouble cannot turn
                    // into a number is sent.
                    if (AsDouble(sample.value.get(), &now_) && AsDouble(last->second.value.get(), &previous) &&
                        std::fabs(now_ - previous) <= m_params.deadband / 100.0 * (cfg.euHigh - cfg.euLow))
                        send = false;
                }
            }
            if (!send) continue;
            // Changes only for items that are sent, so a slow drift adds up against the last sent
            // value until it passes the deadband.
            SentValue& record = a.sent[item->hServer];
            record.quality = sample.quality;
            record.value = sample.value;
            changed.push_back(sample);
        }
        if (changed.empty()) continue;
        out->push_back(Delivery{a.id, a.format, BuildDataStream(a.format == f.dataTime, m_params.hClientGroup, 0, changed),
                                true, static_cast<DWORD>(changed.size())});
    }
}

// The connection may have been closed after the job left m_jobs, so it is looked up again, and the
// job is dropped if it is gone.
void GroupCore::RunJob(Job& job, std::vector<Delivery>* out) {
    std::lock_guard<std::mutex> hold(m_lock);
    const Advise* advise = FindAdviseLocked(job.advise);
    if (!advise || m_stop) return;
    const auto& f = StreamFormats::Get();
    if (job.kind == Job::Write) {
        std::vector<WriteResult> results;
        for (size_t i = 0; i < job.handles.size(); ++i) {
            const GroupItem* item = FindItemLocked(job.handles[i]);
            if (!item) continue;  // removed since the call
            results.push_back({item->hClient, AddressSpace::Instance().Write(*item->def, job.values[i].get())});
        }
        out->push_back(Delivery{advise->id, f.writeComplete,
                                BuildWriteCompleteStream(m_params.hClientGroup, job.transaction, results), false, 0});
        return;
    }
    const int64_t now = Clock::Now();
    std::vector<StreamItem> items;
    for (OPCHANDLE h : job.handles) {
        const GroupItem* item = FindItemLocked(h);
        if (!item) continue;
        StreamItem sample;
        HRESULT error;
        ReadItemLocked(*item, job.source, now, &sample, &error);
        items.push_back(std::move(sample));
    }
    // Queued even if the items were all removed meanwhile, so the transaction still completes.
    out->push_back(Delivery{advise->id, advise->format,
                            BuildDataStream(advise->format == f.dataTime, m_params.hClientGroup, job.transaction, items),
                            false, static_cast<DWORD>(items.size())});
}

// The sink is copied and m_inFlightAdvise set in one locked step: a DUnadvise before it makes the
// lookup fail, one after it sees the call and waits. The local reference keeps the sink alive if
// the connection is removed during the call.
void GroupCore::Deliver(const Delivery& d) {
    ComPtr<IAdviseSink> sink;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_stop) return;
        const Advise* a = FindAdviseLocked(d.advise);
        if (!a) return;
        sink = a->sink;
        m_inFlightAdvise = d.advise;
    }
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, d.stream.size());
    if (h) {
        void* p = GlobalLock(h);
        if (p) {
            memcpy(p, d.stream.data(), d.stream.size());
            GlobalUnlock(h);
            FORMATETC format = {d.format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
            STGMEDIUM medium = {};
            medium.tymed = TYMED_HGLOBAL;
            medium.hGlobal = h;
            medium.pUnkForRelease = nullptr;
            // The + 1 keeps the start time apart from 0, the value set after the call, even when
            // the clock reads 0.
            m_callStart = Clock::Now() + 1;
            // Blocks until the client has dispatched it (Wine delivers
            // synchronously); only this group waits.
            sink->OnDataChange(&format, &medium);
            m_callStart = 0;
            Stats::itemValuesSent += d.values;
        }
        // The block stays with this side, so the sink must copy what it needs before OnDataChange
        // returns.
        GlobalFree(h);
    }
    {
        // Reached when the allocation failed too; otherwise DUnadvise would wait its full second
        // for a call that is not under way.
        std::lock_guard<std::mutex> hold(m_lock);
        m_inFlightAdvise = 0;
    }
    m_callDone.notify_all();
    if (d.update) m_connection->NoteUpdate(Clock::ToFileTime(Clock::Now()));
}

}  // namespace talvorn::sim
