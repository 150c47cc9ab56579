// ScriptCompanion: the automation object "TALVORN.ScriptCompanion".
//
// A script reaches a TALVORN object only through its default IDispatch and
// cannot QueryInterface, and its engine makes only arrays of VARIANT and
// cannot index typed arrays. The companion hands a script the dispatch part
// of any of the nine interfaces by name, and calls each list method through
// its vtable with the typed arrays it needs, returning the method's HRESULT
// unchanged (S_FALSE included) together with its results as script arrays.
// It changes nothing in what the interfaces themselves do.
//
// Ownership: the object holds nothing between calls but its type
// information. Threading: the caller's apartment.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include "frame/ComPtr.h"
#include "talvornscript.h"

namespace talvorn_script {

class ScriptCompanion final : public IScriptCompanion {
public:
    static HRESULT Create(REFIID riid, void** ppv);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** ppTypeInfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* dispids) override;
    STDMETHODIMP Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excepinfo, UINT* argerr) override;

    STDMETHODIMP Interface(IDispatch* Object, BSTR InterfaceName, IDispatch** Result) override;
    STDMETHODIMP AddGroup(IDispatch* Server, BSTR Name, VARIANT_BOOL Active, LONG RequestedUpdateRate,
                          LONG ClientHandle, VARIANT PercentDeadband, VARIANT LCID, VARIANT TimeBias,
                          IDispatch** Result) override;
    STDMETHODIMP AddItems(IDispatch* Group, VARIANT ItemIDs, VARIANT ActiveStates, VARIANT ClientHandles,
                          VARIANT AccessPaths, VARIANT RequestedDataTypes, IDispatch** Result) override;
    STDMETHODIMP ValidateItems(IDispatch* Group, VARIANT ItemIDs, VARIANT AccessPaths, VARIANT RequestedDataTypes,
                               VARIANT BlobUpdate, IDispatch** Result) override;
    STDMETHODIMP RemoveItems(IDispatch* Group, VARIANT ServerHandles, VARIANT Force, IDispatch** Result) override;
    STDMETHODIMP SetActiveState(IDispatch* Group, VARIANT ServerHandles, VARIANT_BOOL Active,
                                IDispatch** Result) override;
    STDMETHODIMP SetClientHandles(IDispatch* Group, VARIANT ServerHandles, VARIANT ClientHandles,
                                  IDispatch** Result) override;
    STDMETHODIMP SetDatatypes(IDispatch* Group, VARIANT ServerHandles, VARIANT RequestedDataTypes,
                              IDispatch** Result) override;
    STDMETHODIMP SyncRead(IDispatch* Group, short Source, VARIANT ServerHandles, IDispatch** Result) override;
    STDMETHODIMP SyncWrite(IDispatch* Group, VARIANT ServerHandles, VARIANT Values, IDispatch** Result) override;
    STDMETHODIMP AsyncRead(IDispatch* Group, short Source, VARIANT ServerHandles, IDispatch** Result) override;
    STDMETHODIMP AsyncWrite(IDispatch* Group, VARIANT ServerHandles, VARIANT Values, IDispatch** Result) override;
    STDMETHODIMP Refresh(IDispatch* Group, short Source, IDispatch** Result) override;
    STDMETHODIMP ToArray(VARIANT Array, VARIANT* Result) override;
    STDMETHODIMP ItemRead(IDispatch* Item, short Source, IDispatch** Result) override;
    STDMETHODIMP InvokeMember(IDispatch* Object, BSTR InterfaceName, BSTR Member, VARIANT Argument1,
                              VARIANT Argument2, IDispatch** Result) override;
    // By item ID (ItemIdCalls.cpp).
    STDMETHODIMP Read(IDispatch* Server, VARIANT ItemIDs, VARIANT Source, IDispatch** Result) override;
    STDMETHODIMP Write(IDispatch* Server, VARIANT ItemIDs, VARIANT Values, IDispatch** Result) override;
    STDMETHODIMP List(IDispatch* Server, VARIANT Filter, VARIANT Flat, VARIANT* Result) override;
    // The call timeout of server objects made afterwards (CallTimeout.cpp).
    STDMETHODIMP get_CallTimeout(LONG* Milliseconds) override;
    STDMETHODIMP put_CallTimeout(LONG Milliseconds) override;

private:
    ScriptCompanion();
    ~ScriptCompanion();
    volatile LONG m_cRef = 1;
    talvorn::ComPtr<ITypeInfo> m_pTypeInfo;
};

// The module's instance handle (for loading the type library from its file).
extern HINSTANCE g_hInstance;
extern volatile LONG g_cObjects;

}  // namespace talvorn_script
