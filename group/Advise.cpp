// The two data-stream advises of a group, and the group's own IAdviseSink
// part.
//
// The advises are made with a sink object of the group's own
// (group/AdviseSink.h), not with the group's IAdviseSink part: the OPC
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
#include "frame/Result.h"
#include "group/OPCGroup.h"
#include "group/AdviseSink.h"
#include "notify/Notices.h"
#include "notify/StreamFormats.h"
#include "notify/UpdateMailbox.h"
#include "group/GroupOwner.h"

namespace talvorn {

namespace {

volatile LONG g_lastNotifyTag = 0;

}  // namespace

DWORD NewGroupNotifyTag() { return static_cast<DWORD>(InterlockedIncrement(&g_lastNotifyTag)); }

int OPCGroup::AttachOPCGroup(IOPCItemMgt* pItemMgt, DWORD hServerGroup, DWORD dwUpdateRate, float fPercentDeadband,
                             LONG lTimeBias, DWORD dwLCID) {
    if (!pItemMgt) return 0;
    m_pItemMgt = ComPtr<IOPCItemMgt>(pItemMgt);
    m_hServerGroup = hServerGroup;
    m_dwUpdateRate = dwUpdateRate;
    m_fPercentDeadband = fPercentDeadband;
    m_lTimeBias = lTimeBias;
    m_dwLCID = dwLCID;

    ComPtr<IDataObject> dataObject;
    HRESULT hr = pItemMgt->QueryInterface(IID_IDataObject, dataObject.put_void());
    if (FAILED(hr) || !dataObject) {
        dataObject.reset();
        m_pItemMgt.reset();
        return 0;
    }
    m_pDataObject = std::move(dataObject);
    if (m_pOwner) m_pMailbox->Layouts().SetRegistered(m_pOwner->RegisteredStreamLayout());

    GroupAdviseSink* sink = GroupAdviseSink::Create(this, m_pOwner ? m_pOwner->NotifyWindow() : nullptr);
    if (!sink) {
        m_pDataObject.reset();
        m_pItemMgt.reset();
        return 0;
    }
    m_pAdviseSink = ComPtr<GroupAdviseSink>::Attach(sink);

    FORMATETC format;
    format.cfFormat = static_cast<CLIPFORMAT>(DataTimeFormat());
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

    format.cfFormat = static_cast<CLIPFORMAT>(WriteCompleteFormat());
    connection = 0;
    if (FAILED(m_pDataObject->DAdvise(&format, 0, sink, &connection))) connection = 0;
    m_dwConnWriteComplete = connection;
    return 1;
}

STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    GroupOwner* owner = g->m_pOwner;
    PostStreamCopy(owner ? owner->NotifyWindow() : nullptr, g, g->m_dwNotifyTag, g->m_pMailbox.get(), pFormatetc,
                   pStgmed);
} TALVORN_CATCH_ALL_VOID

STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnViewChange(DWORD, LONG) try { TALVORN_PART_ENTRY(); } TALVORN_CATCH_ALL_VOID
STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnRename(IMoniker*) try { TALVORN_PART_ENTRY(); } TALVORN_CATCH_ALL_VOID
STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnSave() try { TALVORN_PART_ENTRY(); } TALVORN_CATCH_ALL_VOID
STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnClose() try { TALVORN_PART_ENTRY(); } TALVORN_CATCH_ALL_VOID

}  // namespace talvorn
