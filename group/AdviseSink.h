// GroupAdviseSink: the object a group advises the OPC group's data object
// with, and the hand-off both it and the group's own IAdviseSink part use to
// post a stream copy to the notification window.
//
// Ownership: reference counted, created with one reference, the group's
// (OPCGroup::m_pAdviseSink). The OPC server holds its own references, in
// this process or through a stub; they keep only this small object alive,
// never the group: it holds no reference on the group, and the group's
// address it carries is only a value that the window's handler checks
// against the server object's live groups before anything uses it. So the
// group's disconnection can cut every OPC server connection to this object
// (CoDisconnectObject) without touching the connections of clients in other
// apartments that still hold the group.
//
// Threading: OnDataChange runs on whatever thread COM delivers on and reads
// only its arguments, the module-wide formats and the values fixed at
// creation; Detach runs on the group's thread. The reference count is
// interlocked since the OPC server may release from an RPC thread.
#pragma once
#include <windows.h>
#include <objidl.h>

#include <memory>

#include "frame/ModuleContext.h"

namespace talvorn {

class OPCGroup;
class UpdateMailbox;

// Copies the stream of one notification (data or write-complete format,
// HGLOBAL medium; anything else is ignored) and posts the copy to hwnd for
// group, tagged with tag; a subscription update that finds one of the group
// still waiting in mailbox goes into it instead. The medium stays the
// caller's; a copy that cannot be posted is freed here.
void PostStreamCopy(HWND hwnd, OPCGroup* group, DWORD tag, UpdateMailbox* mailbox, const FORMATETC* pFormatetc,
                    const STGMEDIUM* pStgmed);

class GroupAdviseSink final : public IAdviseSink {
public:
    // A sink posting for group (its m_dwNotifyTag) to hwnd, or null when out
    // of memory. hwnd may be null: the sink then posts nothing.
    static GroupAdviseSink* Create(OPCGroup* group, HWND hwnd);

    // From now on every notification is ignored.
    void Detach() { InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&m_hWnd), nullptr); }

    // Sinks alive in this process (for leak checks).
    static long LiveCount();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP_(void) OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) override;
    STDMETHODIMP_(void) OnViewChange(DWORD dwAspect, LONG lindex) override;
    STDMETHODIMP_(void) OnRename(IMoniker* pmk) override;
    STDMETHODIMP_(void) OnSave() override;
    STDMETHODIMP_(void) OnClose() override;

private:
    GroupAdviseSink(OPCGroup* group, DWORD tag, std::shared_ptr<UpdateMailbox> mailbox, HWND hwnd);
    ~GroupAdviseSink();
    GroupAdviseSink(const GroupAdviseSink&) = delete;
    GroupAdviseSink& operator=(const GroupAdviseSink&) = delete;

    volatile LONG m_cRef = 1;
    ModuleState* const m_pModuleState;
    OPCGroup* const m_pGroup;  // a value for the window's handler; never used here
    const DWORD m_dwTag;
    // The group's mailbox, shared: a sink the OPC server still holds after
    // the group ended only finds it empty, never freed.
    const std::shared_ptr<UpdateMailbox> m_pMailbox;
    HWND volatile m_hWnd;
};

}  // namespace talvorn
