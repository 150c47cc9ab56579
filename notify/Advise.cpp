// The two data-stream advises of a group and its advise sink, which copies
// each notification and posts the copy to the owner's notification window.
//
// The sink runs on whatever thread COM delivers on. It reads only its
// arguments, the module-wide formats and the owner's window handle; it makes
// no outgoing COM call and touches no table but the group's update mailbox,
// which has a lock of its own. The medium stays the caller's.
// The copy belongs to the posted message from the moment PostMessageW
// succeeds; when there is no window to post to, or the post fails, the copy
// is freed here (the notification is lost either way).
#include <windows.h>

#include <cstring>
#include <new>

#include "frame/ComPtr.h"
#include "group/OPCGroup.h"
#include "module/Module.h"
#include "notify/Notices.h"
#include "notify/StreamParser.h"
#include "server/OPCServer.h"

namespace talvorn {

namespace {

volatile LONG g_lastNotifyTag = 0;

// GlobalLock for the length of one scope.
class GlobalLockGuard {
public:
    explicit GlobalLockGuard(HGLOBAL h) : m_h(h), m_p(h ? GlobalLock(h) : nullptr) {}
    ~GlobalLockGuard() {
        if (m_p) GlobalUnlock(m_h);
    }
    GlobalLockGuard(const GlobalLockGuard&) = delete;
    GlobalLockGuard& operator=(const GlobalLockGuard&) = delete;
    const BYTE* get() const { return static_cast<const BYTE*>(m_p); }

private:
    HGLOBAL m_h;
    void* m_p;
};

// The number of bytes of the stream in the locked block, or 0 when the
// stream claims more than the block holds or less than its own header.
// available: what GlobalSize reports for the block.
size_t StreamExtent(const BYTE* block, size_t available, bool dataStream) {
    DWORD first = 0;
    if (available < sizeof(first)) return 0;
    std::memcpy(&first, block, sizeof(first));
    if (dataStream) {
        // dwSize is the whole stream, header included.
        if (first < kGroupHeaderSize || first > available) return 0;
        return first;
    }
    // dwItemCount records of 8 bytes after a 16-byte header.
    const unsigned long long extent = kWriteHeaderSize + static_cast<unsigned long long>(first) * kWriteItemSize;
    if (extent > available) return 0;
    return static_cast<size_t>(extent);
}

}  // namespace

DWORD NewGroupNotifyTag() { return static_cast<DWORD>(InterlockedIncrement(&g_lastNotifyTag)); }

PostedStream* AllocPostedStream(const BYTE* src, size_t cb) {
    const size_t header = offsetof(PostedStream, bytes);
    if (cb > static_cast<size_t>(-1) - sizeof(PostedStream)) return nullptr;
    void* block = ::operator new(header + (cb ? cb : 1), std::nothrow);
    if (!block) return nullptr;
    auto* p = static_cast<PostedStream*>(block);
    p->cb = cb;
    p->dwGroupTag = 0;
    p->dwUpdateSerial = 0;
    if (cb && src) std::memcpy(p->bytes, src, cb);
    return p;
}

void FreePostedStream(PostedStream* p) { ::operator delete(p); }

int OPCGroup::AttachOPCGroup(IOPCItemMgt* pItemMgt, DWORD hServerGroup, DWORD dwUpdateRate, float fPercentDeadband,
                             LONG lTimeBias, DWORD dwLCID) {
    if (!pItemMgt) return 0;
    pItemMgt->AddRef();
    m_pItemMgt = pItemMgt;
    m_hServerGroup = hServerGroup;
    m_dwUpdateRate = dwUpdateRate;
    m_fPercentDeadband = fPercentDeadband;
    m_lTimeBias = lTimeBias;
    m_dwLCID = dwLCID;

    IDataObject* dataObject = nullptr;
    HRESULT hr = pItemMgt->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(&dataObject));
    if (FAILED(hr) || !dataObject) {
        if (dataObject) dataObject->Release();
        m_pItemMgt = nullptr;
        pItemMgt->Release();
        return 0;
    }
    m_pDataObject = dataObject;

    FORMATETC format;
    format.cfFormat = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME"));
    format.ptd = nullptr;
    format.dwAspect = DVASPECT_CONTENT;
    format.lindex = -1;
    format.tymed = TYMED_HGLOBAL;

    ComPtr<IAdviseSink> sink;
    InternalQueryInterface(IID_IAdviseSink, sink.put_void());

    // A refused advise leaves the group without that kind of notification;
    // its connection number is then 0, which the OPC server does not hand
    // out for a real connection.
    DWORD connection = 0;
    if (FAILED(m_pDataObject->DAdvise(&format, 0, sink.get(), &connection))) connection = 0;
    m_dwConnDataTime = connection;

    format.cfFormat = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATWRITECOMPLETE"));
    connection = 0;
    if (FAILED(m_pDataObject->DAdvise(&format, 0, sink.get(), &connection))) connection = 0;
    m_dwConnWriteComplete = connection;
    return 1;
}

STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) {
    TALVORN_PART_ENTRY();
    if (!pFormatetc || !pStgmed || pStgmed->tymed != TYMED_HGLOBAL) return;
    const UINT cf = pFormatetc->cfFormat;
    UINT message;
    if (cf != 0 && cf == g_cfDataTime)
        message = kMsgDataStream;
    else if (cf != 0 && cf == g_cfWriteComplete)
        message = kMsgWriteComplete;
    else
        return;

    OPCGroup* g = Group();
    PostedStream* copy = nullptr;
    {
        GlobalLockGuard lock(pStgmed->hGlobal);
        if (!lock.get()) return;
        // The stream's own length fields are not trusted beyond the block.
        const size_t extent = StreamExtent(lock.get(), GlobalSize(pStgmed->hGlobal), message == kMsgDataStream);
        if (!extent) return;
        copy = AllocPostedStream(lock.get(), extent);
    }
    if (!copy) return;
    copy->dwGroupTag = g->m_dwNotifyTag;

    OPCServer* owner = g->m_pOwner;
    HWND hwnd = owner ? owner->NotifyWindow() : nullptr;
    // An update that finds one of its group still waiting goes into it.
    if (hwnd && g->m_mailbox.Offer(copy, message == kMsgDataStream)) return;
    if (!hwnd || !PostMessageW(hwnd, message, reinterpret_cast<WPARAM>(g), reinterpret_cast<LPARAM>(copy))) {
        g->m_mailbox.Withdraw(copy);
        FreePostedStream(copy);
    }
}

STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnViewChange(DWORD, LONG) { TALVORN_PART_ENTRY(); }
STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnRename(IMoniker*) { TALVORN_PART_ENTRY(); }
STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnSave() { TALVORN_PART_ENTRY(); }
STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnClose() { TALVORN_PART_ENTRY(); }

}  // namespace talvorn
