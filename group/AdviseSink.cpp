/*
 * Turns an OPC server's notification into a private copy of its stream and hands that copy to a
 * window's thread. OnDataChange takes the window handle once and passes it, with the values fixed
 * at construction, to PostStreamCopy, which matches the clipboard format, measures the stream,
 * copies it under the global lock and then offers it to the mailbox or posts it. The sink's only
 * state that changes after construction is its reference count and the window handle, both
 * accessed with interlocked calls.
 */
#include "group/AdviseSink.h"

#include <cstring>
#include <new>

#include "frame/Result.h"
#include "group/OPCGroup.h"
#include "notify/Notices.h"
#include "notify/StreamFormats.h"
#include "notify/StreamMessages.h"
#include "notify/StreamParser.h"
#include "notify/UpdateMailbox.h"

namespace talvorn {

namespace {

volatile LONG g_cLiveSinks = 0;

// GlobalLock for the length of one scope.
class GlobalLockGuard {
public:
    explicit GlobalLockGuard(HGLOBAL h) : m_h(h), m_p(h ? GlobalLock(h) : nullptr) {}
    // Unlocks only what was locked: a null handle or a failed GlobalLock leaves m_p null, and
    // get() then returns null.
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
    // The sum is in 64 bits because the count comes from the stream: with 8-byte records, a count
    // of 0x20000000 makes 4294967296 bytes, which 32 bits would wrap to 0 and let pass.
    if (extent > available) return 0;
    return static_cast<size_t>(extent);
}

}  // namespace

void PostStreamCopy(HWND hwnd, OPCGroup* group, DWORD tag, UpdateMailbox* mailbox, const FORMATETC* pFormatetc,
                    const STGMEDIUM* pStgmed) {
    if (!pFormatetc || !pStgmed || pStgmed->tymed != TYMED_HGLOBAL) return;
    // The tests against 0 below keep a zero cfFormat from matching a format function that returns
    // 0.
    const UINT cf = pFormatetc->cfFormat;
    UINT message;
    if (cf != 0 && cf == DataTimeFormat())
        message = kMsgDataStream;
    else if (cf != 0 && cf == WriteCompleteFormat())
        message = kMsgWriteComplete;
    else
        return;

    // Declared outside the block so that the medium is unlocked before the copy is offered or
    // posted.
    PostedStream* copy = nullptr;
    {
        GlobalLockGuard lock(pStgmed->hGlobal);
        if (!lock.get()) return;
        // The stream's own length fields are not trusted beyond the block.
        const size_t extent = StreamExtent(lock.get(), GlobalSize(pStgmed->hGlobal), message == kMsgDataStream);
        if (!extent) return;
        copy = mailbox ? mailbox->Spares().Copy(lock.get(), extent) : AllocPostedStream(lock.get(), extent);
    }
    if (!copy) return;
    // Set before the copy is handed on, since another thread may read it as soon as Offer or
    // PostMessageW has it.
    copy->dwGroupTag = tag;
    // An update that finds one of its group still waiting goes into it.
    if (hwnd && mailbox && mailbox->Offer(copy, message == kMsgDataStream)) return;
    if (!hwnd || !PostMessageW(hwnd, message, reinterpret_cast<WPARAM>(group), reinterpret_cast<LPARAM>(copy))) {
        // Withdrawn before it is freed, so the mailbox is not left with a pointer to freed memory.
        if (mailbox) mailbox->Withdraw(copy);
        FreePostedStream(copy);
    }
}

GroupAdviseSink* GroupAdviseSink::Create(OPCGroup* group, HWND hwnd) {
    // The count starts at 1, so the caller attaches the result without another AddRef.
    return new (std::nothrow) GroupAdviseSink(group, group->NotifyTag(), group->Mailbox(), hwnd);
}

GroupAdviseSink::GroupAdviseSink(OPCGroup* group, DWORD tag, std::shared_ptr<UpdateMailbox> mailbox, HWND hwnd)
    : m_pModuleState(GetModuleState()), m_pGroup(group), m_dwTag(tag), m_pMailbox(std::move(mailbox)),
      m_hWnd(hwnd) {
    InterlockedIncrement(&g_cLiveSinks);
}

GroupAdviseSink::~GroupAdviseSink() { InterlockedDecrement(&g_cLiveSinks); }

// Exchanging 0 for 0 changes nothing and returns the current count atomically.
long GroupAdviseSink::LiveCount() { return InterlockedCompareExchange(&g_cLiveSinks, 0, 0); }

STDMETHODIMP GroupAdviseSink::QueryInterface(REFIID riid, void** ppv) try {
    AutoModuleContext ctx(m_pModuleState);
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAdviseSink)) {
        *ppv = static_cast<IAdviseSink*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
} TALVORN_CATCH_ALL

STDMETHODIMP_(ULONG) GroupAdviseSink::AddRef() try {
    AutoModuleContext ctx(m_pModuleState);
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
} TALVORN_CATCH_ALL_COUNT

STDMETHODIMP_(ULONG) GroupAdviseSink::Release() try {
    AutoModuleContext ctx(m_pModuleState);
    // Kept in a local because m_cRef is gone after the delete.
    const LONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
} TALVORN_CATCH_ALL_COUNT

STDMETHODIMP_(void) GroupAdviseSink::OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) try {
    AutoModuleContext ctx(m_pModuleState);
    // An atomic read that pairs with the exchange in Detach. A call that read the handle before
    // Detach still posts once; later calls see null and return.
    HWND hwnd = static_cast<HWND>(
        InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&m_hWnd), nullptr, nullptr));
    if (!hwnd) return;
    PostStreamCopy(hwnd, m_pGroup, m_dwTag, m_pMailbox.get(), pFormatetc, pStgmed);
} TALVORN_CATCH_ALL_VOID

STDMETHODIMP_(void) GroupAdviseSink::OnViewChange(DWORD, LONG) try { AutoModuleContext ctx(m_pModuleState); } TALVORN_CATCH_ALL_VOID
STDMETHODIMP_(void) GroupAdviseSink::OnRename(IMoniker*) try { AutoModuleContext ctx(m_pModuleState); } TALVORN_CATCH_ALL_VOID
STDMETHODIMP_(void) GroupAdviseSink::OnSave() try { AutoModuleContext ctx(m_pModuleState); } TALVORN_CATCH_ALL_VOID
STDMETHODIMP_(void) GroupAdviseSink::OnClose() try { AutoModuleContext ctx(m_pModuleState); } TALVORN_CATCH_ALL_VOID

}  // namespace talvorn
