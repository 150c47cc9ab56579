/*
 * Gives an object one reference count and one interface lookup, whichever of its interface
 * pointers a client calls through. The COM entry points open the module context and hand over to
 * the Internal methods, which search the derived class's table before falling back on the parts
 * kept here. Failures become text through the virtual DescribeFailure, which ReportDescribed
 * passes on as the error of an interface.
 */
#include "frame/CmdTarget.h"

#include <cstddef>
#include <cstring>

#include "frame/ErrorInfo.h"
#include "frame/LiveObjects.h"
#include "frame/Result.h"
#include "frame/Scoped.h"

namespace talvorn {

namespace {
bool SameIid(REFIID a, REFIID b) { return std::memcmp(&a, &b, sizeof(IID)) == 0; }
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Valid only for the StdDispatchPart that is m_xStdDispatch of a CmdTarget; for one placed
// anywhere else the subtraction would give a wrong address.
CmdTarget* StdDispatchPart::Owner() { return OwnerAtOffset<CmdTarget>(this, offsetof(CmdTarget, m_xStdDispatch)); }
#pragma GCC diagnostic pop

STDMETHODIMP StdDispatchPart::QueryInterface(REFIID riid, void** ppv) try {
    AutoModuleContext ctx(Owner()->ModuleContext());
    return Owner()->InternalQueryInterface(riid, ppv);
} TALVORN_CATCH_ALL
STDMETHODIMP_(ULONG) StdDispatchPart::AddRef() try {
    AutoModuleContext ctx(Owner()->ModuleContext());
    return Owner()->InternalAddRef();
} TALVORN_CATCH_ALL_COUNT
STDMETHODIMP_(ULONG) StdDispatchPart::Release() try {
    AutoModuleContext ctx(Owner()->ModuleContext());
    return Owner()->InternalRelease();
} TALVORN_CATCH_ALL_COUNT
STDMETHODIMP StdDispatchPart::GetTypeInfoCount(UINT* pctinfo) try {
    AutoModuleContext ctx(Owner()->ModuleContext());
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
} TALVORN_CATCH_ALL
STDMETHODIMP StdDispatchPart::GetTypeInfo(UINT, LCID, ITypeInfo** ppTypeInfo) try {
    AutoModuleContext ctx(Owner()->ModuleContext());
    if (ppTypeInfo) *ppTypeInfo = nullptr;
    return DISP_E_BADINDEX;
} TALVORN_CATCH_ALL
STDMETHODIMP StdDispatchPart::GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* dispids) try {
    AutoModuleContext ctx(Owner()->ModuleContext());
    // Every requested id is overwritten before the failure returns, so a caller that reads the
    // array regardless finds no stale ids.
    if (dispids)
        for (UINT i = 0; i < count; ++i) dispids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
} TALVORN_CATCH_ALL
STDMETHODIMP StdDispatchPart::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) try {
    AutoModuleContext ctx(Owner()->ModuleContext());
    return DISP_E_MEMBERNOTFOUND;
} TALVORN_CATCH_ALL

STDMETHODIMP CmdTarget::QueryInterface(REFIID riid, void** ppv) try {
    AutoModuleContext ctx(ModuleContext());
    return InternalQueryInterface(riid, ppv);
} TALVORN_CATCH_ALL
STDMETHODIMP_(ULONG) CmdTarget::AddRef() try {
    AutoModuleContext ctx(ModuleContext());
    return InternalAddRef();
} TALVORN_CATCH_ALL_COUNT
STDMETHODIMP_(ULONG) CmdTarget::Release() try {
    AutoModuleContext ctx(ModuleContext());
    // The object may be gone once this returns, so nothing after it may touch a member; ctx was
    // given the module state, not the object.
    return InternalRelease();
} TALVORN_CATCH_ALL_COUNT
STDMETHODIMP CmdTarget::InterfaceSupportsErrorInfo(REFIID riid) try {
    // No MemberEntry here: a client asks this between the failed call and
    // GetErrorInfo, and the description must still be there.
    AutoModuleContext ctx(ModuleContext());
    return OwnsInterface(riid) ? S_OK : S_FALSE;
} TALVORN_CATCH_ALL

CmdTarget::CmdTarget() {
    // Paired with the call in the destructor, which also runs when a derived constructor throws
    // after this one has finished.
    LiveObjectCreated();
}

CmdTarget::~CmdTarget() { LiveObjectDestroyed(); }

ULONG CmdTarget::InternalAddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_dwRef)); }

ULONG CmdTarget::InternalRelease() {
    // The returned value decides, not a second read of m_dwRef: when several threads release
    // together, just one of them sees 0.
    LONG count = InterlockedDecrement(&m_dwRef);
    if (count == 0) {
        // Teardown may hand out and drop references to the object itself
        // (an OPC server releasing the advise sink, say); hold the count
        // above zero so that cannot start a second final release.
        m_dwRef = 1;
        // An AddRef and Release pair during teardown now takes the count 1, 2, 1. Afterwards the
        // object is normally deleted, hence the literal 0 below.
        OnFinalRelease();
        return 0;
    }
    return static_cast<ULONG>(count);
}

HRESULT CmdTarget::InternalQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    HRESULT hr = GetInterfaceHook(riid, ppv);
    // Any other outcome of the hook, a failure code included, is dropped and the table decides. A
    // hit returns without InternalAddRef, so a reference for the client has to come from the hook.
    if (hr == S_OK && *ppv) return S_OK;
    *ppv = nullptr;

    size_t count = 0;
    const InterfaceEntry* map = GetInterfaceMap(&count);
    IUnknown* found = nullptr;
    // COM clients compare IUnknown pointers to tell whether two interfaces belong to one object,
    // so this answer has to be the same part each time.
    if (SameIid(riid, IID_IUnknown) && count > 0) {
        found = map[0].part(this);
    } else {
        // The first match ends the search, so an earlier entry hides a later duplicate, and a
        // table entry for IDispatch hides m_xStdDispatch.
        for (size_t i = 0; i < count && !found; ++i)
            if (SameIid(riid, *map[i].piid)) found = map[i].part(this);
        if (!found && SameIid(riid, IID_IDispatch)) found = &m_xStdDispatch;
        if (!found && SameIid(riid, IID_ISupportErrorInfo)) found = static_cast<ISupportErrorInfo*>(this);
    }
    if (!found) return E_NOINTERFACE;
    InternalAddRef();
    *ppv = found;
    return S_OK;
}

IUnknown* CmdTarget::GetControllingUnknown() {
    size_t count = 0;
    const InterfaceEntry* map = GetInterfaceMap(&count);
    return count > 0 ? map[0].part(this) : &m_xStdDispatch;
}

// Looks at the table alone: interfaces answered by the hook or by the fallback parts give false
// unless the table lists them too.
bool CmdTarget::OwnsInterface(REFIID riid) const {
    size_t count = 0;
    const InterfaceEntry* map = GetInterfaceMap(&count);
    for (size_t i = 0; i < count; ++i)
        if (SameIid(riid, *map[i].piid)) return true;
    return false;
}

BSTR CmdTarget::DescribeFailure(HRESULT hr) { return DescribeHresult(hr); }

HRESULT CmdTarget::Forward(HRESULT hr, REFIID iid) {
    // A code the script engines translate keeps their translation.
    if (SUCCEEDED(hr) || ScriptEnginesTranslate(hr)) return hr;
    return ReportDescribed(hr, iid);
}

HRESULT CmdTarget::ReportDescribed(HRESULT hr, REFIID iid) {
    // Takes over the new BSTR from DescribeFailure; it is null when memory ran out, and hr is
    // still reported then.
    ScopedBstr text;
    text.reset(DescribeFailure(hr));
    return ReportErrorBstr(hr, text.get(), iid);
}

// Needs an object made with new. An override has to end in destruction as well, because
// InternalRelease has already reported 0 to the last client.
void CmdTarget::OnFinalRelease() { delete this; }

HRESULT CmdTarget::GetInterfaceHook(REFIID, void**) { return E_NOINTERFACE; }

}  // namespace talvorn
