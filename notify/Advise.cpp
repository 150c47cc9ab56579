// The two data-stream advises of a group, and the group's own IAdviseSink
// part.
//
// The advises are made with a sink object of the group's own
// (notify/AdviseSink.h), not with the group's IAdviseSink part: the OPC
// server's references on that object keep no group alive, and the group's
// disconnection can cut them without cutting any client's connection to the
// group. The group's part answers QueryInterface as before and posts the
// same way, through the owner's current window.
//
// The sink runs on whatever thread COM delivers on. It reads only its
// arguments, the module-wide formats and the owner's window handle; it makes
// no outgoing COM call and touches no table but the group's update mailbox,
// which has a lock of its own. The medium stays the caller's.
// The copy belongs to the posted message from the moment PostMessageW
// succeeds; when there is no window to post to, or the post fails, the copy
// is freed there (the notification is lost either way).
#include <windows.h>

#include <cstring>
#include <new>

#include "frame/ComPtr.h"
#include "group/OPCGroup.h"
#include "notify/AdviseSink.h"
#include "notify/Notices.h"
#include "notify/UpdateMailbox.h"
#include "server/OPCServer.h"

namespace talvorn {

namespace {

volatile LONG g_lastNotifyTag = 0;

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
    if (m_pOwner) m_pMailbox->Layouts().SetRegistered(m_pOwner->m_streamLayoutRegistered);

    GroupAdviseSink* sink = GroupAdviseSink::Create(this, m_pOwner ? m_pOwner->NotifyWindow() : nullptr);
    if (!sink) {
        m_pDataObject = nullptr;
        dataObject->Release();
        m_pItemMgt = nullptr;
        pItemMgt->Release();
        return 0;
    }
    m_pAdviseSink = sink;

    FORMATETC format;
    format.cfFormat = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME"));
    format.ptd = nullptr;
    format.dwAspect = DVASPECT_CONTENT;
    format.lindex = -1;
    format.tymed = TYMED_HGLOBAL;

    // A refused advise leaves the group without that kind of notification;
    // its connection number is then 0, which the OPC server does not hand
    // out for a real connection.
    DWORD connection = 0;
    if (FAILED(m_pDataObject->DAdvise(&format, 0, sink, &connection))) connection = 0;
    m_dwConnDataTime = connection;

    format.cfFormat = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATWRITECOMPLETE"));
    connection = 0;
    if (FAILED(m_pDataObject->DAdvise(&format, 0, sink, &connection))) connection = 0;
    m_dwConnWriteComplete = connection;
    return 1;
}

STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    OPCServer* owner = g->m_pOwner;
    PostStreamCopy(owner ? owner->NotifyWindow() : nullptr, g, g->m_dwNotifyTag, g->m_pMailbox.get(), pFormatetc,
                   pStgmed);
}

STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnViewChange(DWORD, LONG) { TALVORN_PART_ENTRY(); }
STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnRename(IMoniker*) { TALVORN_PART_ENTRY(); }
STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnSave() { TALVORN_PART_ENTRY(); }
STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnClose() { TALVORN_PART_ENTRY(); }

}  // namespace talvorn
