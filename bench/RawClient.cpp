/*
 * Drives one OPC group directly over its COM interfaces and feeds what arrives to the bench's
 * tallies. Create obtains the interfaces that AddItems, Read and Subscribe call, so it comes
 * first; AddItems fills the handle list that Read sends and the slots it stores into. Pushed data
 * goes another way: the server calls RawSink, which walks the block once per tally and leaves the
 * item slots alone. Release undoes it all, and also runs at the start of Create.
 */
#include "bench/RawClient.h"

#include <cstring>

#include "bench/Measure.h"
#include "bench/Values.h"
#include "frame/Scoped.h"

namespace bench {

// Decodes "OPCSTMFORMATDATATIME" streams into the tally, checking every
// offset against the block as any client of untrusted input must.
class RawSink final : public IAdviseSink {
public:
    RawSink(std::vector<SubscriptionTally*> consumers, size_t expected, LONG timeHandle)
        : m_consumers(std::move(consumers)), m_expected(expected), m_timeHandle(timeHandle) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAdviseSink)) {
            *ppv = static_cast<IAdviseSink*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = InterlockedDecrement(&m_refs);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP_(void) OnDataChange(FORMATETC* format, STGMEDIUM* medium) override {
        // Taken before anything else so that transit time leaves out the decoding; without a time
        // item (handle -1) the clock is not read.
        const double enteredMs = m_timeHandle >= 0 ? SystemTimeMs() : 0;
        m_consumers[0]->Entered(NowSec());
        if (!format || !medium || medium->tymed != TYMED_HGLOBAL || format->cfFormat != m_cfDataTime) return;
        const SIZE_T size = GlobalSize(medium->hGlobal);
        const auto* p = static_cast<const BYTE*>(GlobalLock(medium->hGlobal));
        if (!p) return;
        // One walk of the stream per consumer, each touching every value as
        // each callback of the automation path does.
        for (size_t c = 0; c < m_consumers.size(); ++c) {
            if (c) m_consumers[c]->Entered(NowSec());
            Decode(p, size, m_consumers[c], enteredMs);
        }
        GlobalUnlock(medium->hGlobal);
    }
    STDMETHODIMP_(void) OnViewChange(DWORD, LONG) override {}
    STDMETHODIMP_(void) OnRename(IMoniker*) override {}
    STDMETHODIMP_(void) OnSave() override {}
    STDMETHODIMP_(void) OnClose() override {}

private:
    void Decode(const BYTE* p, SIZE_T size, SubscriptionTally* tally, double enteredMs) {
        OPCGROUPHEADER gh;
        if (size < sizeof gh) return;
        std::memcpy(&gh, p, sizeof gh);
        // GlobalSize may exceed the stream, so the size in the header must fit inside the block
        // and then bounds the later checks. Streams with a nonzero transaction ID, the answers to
        // asynchronous requests, are not tallied.
        if (gh.dwSize > size || gh.dwTransactionID != 0) return;
        // The product is formed in 64 bits: 214,748,365 headers of 20 bytes would wrap to 4 in 32
        // bits.
        if (static_cast<unsigned long long>(gh.dwItemCount) * sizeof(OPCITEMHEADER1) > gh.dwSize - sizeof gh) return;
        size_t items = 0;
        for (DWORD i = 0; i < gh.dwItemCount; ++i) {
            OPCITEMHEADER1 h;
            std::memcpy(&h, p + sizeof gh + sizeof h * i, sizeof h);
            if (static_cast<LONG>(h.hClient) == m_timeHandle) {
                double sentMs = 0;
                // Testing the offset first keeps the subtraction from wrapping. A VARIANT has its
                // type at byte 0 and its 8-byte value at byte 8, hence 16 bytes: in a 100-byte
                // stream offset 84 passes and 85 does not.
                if (h.dwValueOffset <= gh.dwSize && gh.dwSize - h.dwValueOffset >= 16) {
                    VARTYPE vt;
                    std::memcpy(&vt, p + h.dwValueOffset, sizeof vt);
                    std::memcpy(&sentMs, p + h.dwValueOffset + 8, sizeof sentMs);
                    if (vt == VT_R8) tally->NoteTransit(sentMs, enteredMs);
                }
                // The time item stays out of the count, so m_expected must leave it out too.
                continue;
            }
            LONG value = 0;
            // An unreadable record ends this walk without EndDelivery, though the items before it
            // have already been noted.
            if (!CountOfRecord(p, gh.dwSize, h.dwValueOffset, &value)) return;
            uint64_t stamp;
            std::memcpy(&stamp, &h.ftTimeStampItem, sizeof stamp);
            tally->Note(static_cast<LONG>(h.hClient), value, h.wQuality, stamp);
            ++items;
        }
        tally->EndDelivery(items, m_expected, NowSec());
    }

    volatile LONG m_refs = 1;
    std::vector<SubscriptionTally*> m_consumers;
    size_t m_expected;
    LONG m_timeHandle;
    const CLIPFORMAT m_cfDataTime = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME"));
};

std::wstring FlatItemId(DWORD index) {
    wchar_t buf[32];
    swprintf(buf, 32, L"Flat.Item%05lu", static_cast<unsigned long>(index));
    return buf;
}

HRESULT RawGroup::Create(IOPCServer* server, const wchar_t* name, BOOL active, DWORD updateRate) {
    Release();
    // Kept before AddGroup because Release needs the server pointer to remove the group, even when
    // one of the queries below fails.
    m_server = talvorn::ComPtr<IOPCServer>(server);
    LONG timeBias = 0;
    FLOAT deadband = 0;
    DWORD revised = 0;
    talvorn::ComPtr<IUnknown> unknown;
    HRESULT hr = server->AddGroup(name, active, updateRate, 1, &timeBias, &deadband, 0x409, &m_hServerGroup, &revised,
                                  IID_IOPCItemMgt, unknown.put());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = unknown.query(IID_IOPCItemMgt, &m_itemMgt))) return hr;
    if (FAILED(hr = unknown.query(IID_IOPCSyncIO, &m_syncIO))) return hr;
    if (FAILED(hr = unknown.query(IID_IOPCGroupStateMgt, &m_state))) return hr;
    return unknown.query(IID_IDataObject, &m_data);
}

HRESULT RawGroup::AddItems(const std::vector<std::wstring>& ids, BOOL active) {
    const DWORD n = static_cast<DWORD>(ids.size());
    std::vector<OPCITEMDEF> defs(n);
    for (DWORD i = 0; i < n; ++i) {
        OPCITEMDEF& d = defs[i];
        d.szAccessPath = const_cast<LPWSTR>(L"");
        d.szItemID = const_cast<LPWSTR>(ids[i].c_str());
        d.bActive = FALSE;
        d.hClient = i;
        d.dwBlobSize = 0;
        d.pBlob = nullptr;
        d.vtRequestedDataType = VT_EMPTY;
        d.wReserved = 0;
    }
    talvorn::CoTaskMemPtr<OPCITEMRESULT> results;
    talvorn::CoTaskMemPtr<HRESULT> errors;
    HRESULT hr = m_itemMgt->AddItems(n, defs.data(), results.put(), errors.put());
    if (FAILED(hr)) return hr;
    if (!results || !errors) return E_FAIL;
    std::vector<RawItem>& items = *m_items;
    items.assign(n, RawItem());
    m_handles.clear();
    m_handles.reserve(n);
    std::vector<OPCHANDLE> clients;
    clients.reserve(n);
    // The loop runs to its end even after a refusal, so that all blobs are freed and all slots get
    // an initialised VARIANT that Release can clear. With item 1 of 3 refused, m_handles holds the
    // handles of items 0 and 2, and the call fails below before activating either.
    for (DWORD i = 0; i < n; ++i) {
        CoTaskMemFree(results[i].pBlob);
        VariantInit(&items[i].vValue);
        if (FAILED(errors[i])) {
            hr = errors[i];
            continue;
        }
        items[i].hServer = results[i].hServer;
        m_handles.push_back(results[i].hServer);
        clients.push_back(i);
    }
    if (FAILED(hr)) return hr;
    const DWORD accepted = static_cast<DWORD>(m_handles.size());
    talvorn::CoTaskMemPtr<HRESULT> clientErrors, activeErrors;
    if (FAILED(hr = m_itemMgt->SetClientHandles(accepted, m_handles.data(), clients.data(), clientErrors.put())))
        return hr;
    if (active && FAILED(hr = m_itemMgt->SetActiveState(accepted, m_handles.data(), TRUE, activeErrors.put())))
        return hr;
    return S_OK;
}

HRESULT RawGroup::SetActive(BOOL active) {
    DWORD revised = 0;
    // The null pointers leave the other group settings as they are.
    return m_state->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr);
}

// Adds to *checksum, so the caller must set a starting value; a failed call leaves it untouched.
// Items in error are skipped without failing the call, and the server's own success code is passed
// on.
HRESULT RawGroup::Read(OPCDATASOURCE source, LONGLONG* checksum) {
    const DWORD n = static_cast<DWORD>(m_handles.size());
    OPCITEMSTATE* states = nullptr;
    talvorn::CoTaskMemPtr<HRESULT> errors;
    HRESULT hr = m_syncIO->Read(source, n, m_handles.data(), &states, errors.put());
    talvorn::CoTaskMemPtr<OPCITEMSTATE> own(states);
    if (FAILED(hr)) return hr;
    if (!states || !errors) return E_FAIL;
    std::vector<RawItem>& items = *m_items;
    LONGLONG sum = 0;
    for (DWORD i = 0; i < n; ++i) {
        OPCITEMSTATE& s = states[i];
        // States are matched by client handle, not by position, and a handle outside the slots is
        // ignored.
        if (SUCCEEDED(errors[i]) && s.hClient < items.size()) {
            RawItem& item = items[s.hClient];
            item.wQuality = s.wQuality;
            item.ftTimeStamp = s.ftTimeStamp;
            sum += CountOf(s.vDataValue);
            VariantClear(&item.vValue);
            item.vValue = s.vDataValue;   // taken over, not copied
            // Emptying the source leaves the VariantClear below nothing to free for a value handed
            // over; for skipped items that call frees the value.
            VariantInit(&s.vDataValue);
        }
        VariantClear(&s.vDataValue);
    }
    *checksum += sum;
    return hr;
}

HRESULT RawGroup::Subscribe(SubscriptionTally* tally) {
    return Subscribe(std::vector<SubscriptionTally*>{tally}, -1, m_handles.size());
}

HRESULT RawGroup::Subscribe(std::vector<SubscriptionTally*> consumers, LONG timeHandle, size_t expected) {
    // A group takes one subscription until Release, and a failed DAdvise still counts, as m_sink
    // stays set.
    if (m_sink || consumers.empty()) return E_UNEXPECTED;
    m_sink = new RawSink(std::move(consumers), expected, timeHandle);
    FORMATETC format = {static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME")), nullptr,
                        DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    return m_data->DAdvise(&format, 0, m_sink, &m_connection);
}

// The order matters: the advise ends before the sink's reference is dropped, and the server
// pointer goes last because RemoveGroup needs it. Members are cleared on the way, so a repeated
// call finds nothing left to do.
void RawGroup::Release() {
    if (m_data && m_connection) m_data->DUnadvise(m_connection);
    m_connection = 0;
    if (m_sink) m_sink->Release();
    m_sink = nullptr;
    for (RawItem& item : *m_items) VariantClear(&item.vValue);
    m_items->clear();
    m_items->shrink_to_fit();
    m_handles.clear();
    m_handles.shrink_to_fit();
    m_data.reset();
    m_state.reset();
    m_syncIO.reset();
    m_itemMgt.reset();
    if (m_server && m_hServerGroup) m_server->RemoveGroup(m_hServerGroup, TRUE);
    m_hServerGroup = 0;
    m_server.reset();
}

}  // namespace bench
