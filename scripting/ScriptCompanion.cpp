/*
 * Lets scripts use the list methods of the TALVORN interfaces, whose typed by-reference arrays a
 * script cannot supply. The list members share one path: NewBag makes the result object, ListArg
 * converts the lists going in and sizes the result arrays, the call is forwarded, the filled
 * arrays go into the bag, and Finish stores the HRESULT. Bad arguments fail the member itself,
 * while a failure of the forwarded call is reported as HResult and the member still returns S_OK.
 * IDispatch is answered from the module's type library, and the count of live companions decides
 * when the private groups are dropped.
 */
#include "scripting/ScriptCompanion.h"

#include <oleauto.h>

#include <new>

#include "frame/ComPtr.h"
#include "frame/Result.h"
#include "scripting/ErrorDescription.h"
#include "scripting/PrivateGroup.h"
#include "scripting/ResultBag.h"
#include "scripting/ScriptArrays.h"
#include "talvorn.h"
#include "typelib/DualInterfaces.h"

namespace talvorn_script {

using talvorn::ComPtr;

// Has to hold this module's handle before the first companion is made: with null,
// GetModuleFileNameW names the process's executable, and the type library would be looked for
// there.
HINSTANCE g_hInstance = nullptr;
// Counts the live companions; the drop to zero runs PrivateGroup::ReleaseAll.
volatile LONG g_cObjects = 0;

namespace {

// One typed array argument of a call into a list method.
class ListArg {
public:
    // Two members describe one array: m_psa owns it and m_v only refers to it, so the destructor
    // destroys m_psa and m_v is not cleared.
    ListArg() { VariantInit(&m_v); }
    ~ListArg() { if (m_psa) SafeArrayDestroy(m_psa); }
    // A result argument holds the address of its own m_psa, so a copy would point into another
    // object and destroy the same array twice.
    ListArg(const ListArg&) = delete;
    ListArg& operator=(const ListArg&) = delete;

    // From a script value; an omitted one stays omitted (VT_ERROR).
    HRESULT FromScript(const VARIANT* in, VARTYPE vt, LONG* count = nullptr) {
        LONG n = 0;
        HRESULT hr = ScriptToTypedArray(in, vt, &m_psa, &n);
        if (FAILED(hr)) return hr;
        if (count) *count = n;
        // After a successful conversion m_psa is null only for an omitted value; an empty list has
        // an array of zero elements and is passed as such.
        if (!m_psa) return Omit();
        m_v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
        m_v.parray = m_psa;
        return S_OK;
    }
    // A result array of count elements, passed by reference.
    HRESULT Result(VARTYPE vt, LONG count) {
        m_psa = NewTypedArray(vt, count);
        if (!m_psa) return E_OUTOFMEMORY;
        m_v.vt = static_cast<VARTYPE>(VT_ARRAY | VT_BYREF | vt);
        // The callee gets the address of m_psa, so if it puts another array there, that one is
        // read by ToBag and destroyed at the end.
        m_v.pparray = &m_psa;
        return S_OK;
    }
    HRESULT Omit() {
        m_v.vt = VT_ERROR;
        m_v.scode = DISP_E_PARAMNOTFOUND;
        return S_OK;
    }
    VARIANT& v() { return m_v; }
    SAFEARRAY* array() const { return m_psa; }
    // Puts the array into the bag as a script array.
    void ToBag(ResultBag* bag, const wchar_t* name) {
        VARIANT out;
        if (SUCCEEDED(TypedToScriptArray(m_psa, &out))) bag->Put(name, &out);
    }

private:
    VARIANT m_v;
    SAFEARRAY* m_psa = nullptr;
};

// The element type the item of that server handle asks for in an array
// value (its requested VT_ARRAY type), VT_EMPTY when it asks for none.
VARTYPE RequestedElementType(IOPCItemMgtDisp* mgt, LONG serverHandle) {
    VARIANT h;
    VariantInit(&h);
    h.vt = VT_I4;
    h.lVal = serverHandle;
    ComPtr<IDispatch> object;
    ComPtr<IOPCItemDisp> item;
    short requested = VT_EMPTY;
    if (FAILED(mgt->Item(h, object.put())) || !object ||
        FAILED(object->QueryInterface(IID_IOPCItemDisp, item.put_void())) ||
        FAILED(item->get_RequestedDataType(&requested)))
        return VT_EMPTY;
    const VARTYPE vt = static_cast<VARTYPE>(requested);
    // A request of VT_ARRAY|VT_R4 (0x2004) gives VT_R4. Plain VT_R4 has no array bit and gives
    // VT_EMPTY, which leaves the choice of type to the value's elements.
    return (vt & VT_ARRAY) ? static_cast<VARTYPE>(vt & VT_TYPEMASK) : static_cast<VARTYPE>(VT_EMPTY);
}

// Turns every JScript array among the values (one per server handle) into
// a typed array, of the element type its item asks for where it asks for
// one. The item is looked up only for such a value.
HRESULT TypeArrayValues(IDispatch* group, SAFEARRAY* handles, SAFEARRAY* values) {
    if (!handles || !values) return S_OK;
    ComPtr<IOPCItemMgtDisp> mgt;
    if (FAILED(group->QueryInterface(IID_IOPCItemMgtDisp, mgt.put_void()))) mgt.reset();
    // One dimension and VARIANT elements can be relied on because the callers build both lists
    // with ScriptToTypedArray, the values as VT_VARIANT.
    LONG n = static_cast<LONG>(values->rgsabound[0].cElements);
    VARIANT* data = nullptr;
    HRESULT hr = SafeArrayAccessData(values, reinterpret_cast<void**>(&data));
    if (FAILED(hr)) return hr;
    for (LONG i = 0; i < n && SUCCEEDED(hr); ++i) {
        if (data[i].vt != VT_DISPATCH) continue;
        LONG handle = 0;
        VARTYPE element = VT_EMPTY;
        // Value i belongs to handle i. A value beyond the end of the handle list keeps VT_EMPTY
        // and takes its type from its own elements.
        if (mgt.get() && i < static_cast<LONG>(handles->rgsabound[0].cElements) &&
            SUCCEEDED(SafeArrayGetElement(handles, &i, &handle)))
            element = RequestedElementType(mgt.get(), handle);
        // S_FALSE, for an object that is not an array, counts as success: the object stays in the
        // list unchanged and the loop goes on.
        hr = ScriptArrayValueToTyped(&data[i], element);
    }
    SafeArrayUnaccessData(values);
    // An S_FALSE from the last value must not leak out, hence the plain S_OK.
    return FAILED(hr) ? hr : S_OK;
}

// A bad argument of a list member: the object is not of the kind the
// member needs, or a list does not convert to the element type.
HRESULT BadArguments(const wchar_t* member, const wchar_t* object, HRESULT hr) {
    // Callers may arrive with hr still S_OK, for instance when Group is null; that becomes
    // E_INVALIDARG so that the member does fail.
    return Fail(FAILED(hr) ? hr : E_INVALIDARG,
                std::wstring(member) + L": the first argument must be a TALVORN " + object +
                    L" object, and every list a script array (or one value) whose elements convert to what the "
                    L"member takes");
}

// Takes over the bag reference that callers give up with detach. Returning S_OK matters: a failure
// code would make the script engine raise an error, and the script would lose the errors array and
// the other results.
HRESULT Finish(ResultBag* bag, HRESULT hr, IDispatch** result) {
    bag->PutLong(L"HResult", hr);
    *result = bag;
    return S_OK;
}

// Clears *result first so that a later early return leaves the script with a null object.
HRESULT NewBag(IDispatch** result, ResultBag** bag) {
    if (!result) return E_POINTER;
    *result = nullptr;
    *bag = ResultBag::Create();
    return *bag ? S_OK : E_OUTOFMEMORY;
}

// TALVORN's type library as it is registered: version 1.0, English.
constexpr WORD kTalvornLibMajor = 1;
constexpr WORD kTalvornLibMinor = 0;
constexpr LCID kTypeLibLocale = LANG_ENGLISH;

// A missing optional argument reaches a dispatch method as VT_ERROR; an uninitialised script
// variable is VT_EMPTY and counts as missing too. VT_NULL does not.
bool Omitted(const VARIANT& v) {
    const VARIANT* d = &v;
    while (d->vt == (VT_BYREF | VT_VARIANT) && d->pvarVal) d = d->pvarVal;
    return d->vt == VT_ERROR || d->vt == VT_EMPTY;
}

// On a failed conversion *out keeps its value, so callers that ignore the returned code set their
// default beforehand.
HRESULT ToLong(const VARIANT& v, LONG fallback, LONG* out) {
    if (Omitted(v)) { *out = fallback; return S_OK; }
    VARIANT c;
    VariantInit(&c);
    HRESULT hr = VariantChangeType(&c, const_cast<VARIANT*>(&v), 0, VT_I4);
    if (SUCCEEDED(hr)) *out = c.lVal;
    return hr;
}

}  // namespace

ScriptCompanion::ScriptCompanion() {
    InterlockedIncrement(&g_cObjects);
    wchar_t path[MAX_PATH];
    // The type library is read from the module's own file, and REGKIND_NONE leaves the registry
    // untouched. If loading fails, m_pTypeInfo stays null and the IDispatch methods report no type
    // information and no members.
    if (GetModuleFileNameW(g_hInstance, path, MAX_PATH)) {
        ComPtr<ITypeLib> lib;
        if (SUCCEEDED(LoadTypeLibEx(path, REGKIND_NONE, lib.put())) && lib)
            lib->GetTypeInfoOfGuid(IID_IScriptCompanion, m_pTypeInfo.put());
    }
}

ScriptCompanion::~ScriptCompanion() {
    // With the last companion goes the last user of the private groups'
    // table; the groups themselves stay with their server objects.
    if (InterlockedDecrement(&g_cObjects) == 0) PrivateGroup::ReleaseAll();
}

HRESULT ScriptCompanion::Create(REFIID riid, void** ppv) {
    // The creation reference, given up once the caller's is taken.
    ComPtr<IScriptCompanion> c = ComPtr<IScriptCompanion>::Attach(new (std::nothrow) ScriptCompanion());
    if (!c) return E_OUTOFMEMORY;
    // If riid is not supported, c drops the last reference on return and the object is deleted.
    return c->QueryInterface(riid, ppv);
}

STDMETHODIMP ScriptCompanion::QueryInterface(REFIID riid, void** ppv) try {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IScriptCompanion)) {
        *ppv = static_cast<IScriptCompanion*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
} TALVORN_CATCH_ALL

STDMETHODIMP_(ULONG) ScriptCompanion::AddRef() try { return InterlockedIncrement(&m_cRef); } TALVORN_CATCH_ALL_COUNT

STDMETHODIMP_(ULONG) ScriptCompanion::Release() try {
    LONG c = InterlockedDecrement(&m_cRef);
    if (c == 0) delete this;
    return c;
} TALVORN_CATCH_ALL_COUNT

STDMETHODIMP ScriptCompanion::GetTypeInfoCount(UINT* pctinfo) try {
    if (!pctinfo) return E_POINTER;
    *pctinfo = m_pTypeInfo ? 1 : 0;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::GetTypeInfo(UINT index, LCID, ITypeInfo** ppTypeInfo) try {
    if (!ppTypeInfo) return E_POINTER;
    *ppTypeInfo = nullptr;
    if (index != 0 || !m_pTypeInfo) return DISP_E_BADINDEX;
    m_pTypeInfo.copy_to(ppTypeInfo);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* dispids) try {
    if (!m_pTypeInfo) return DISP_E_UNKNOWNNAME;
    return DispGetIDsOfNames(m_pTypeInfo.get(), names, count, dispids);
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* excepinfo, UINT* argerr) try {
    if (!m_pTypeInfo) return DISP_E_MEMBERNOTFOUND;
    // DispInvoke converts the script's arguments to the types in the type information and calls
    // through the vtable, so the pointer has to be the IScriptCompanion one which that information
    // describes.
    return DispInvoke(static_cast<IScriptCompanion*>(this), m_pTypeInfo.get(), dispid, flags, params, result, excepinfo,
                      argerr);
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::Interface(IDispatch* Object, BSTR InterfaceName, IDispatch** Result) try {
    if (!Result) return E_POINTER;
    *Result = nullptr;
    if (!Object || !InterfaceName) return Fail(E_INVALIDARG, L"Interface: an object and an interface name are needed");
    for (const talvorn::NamedInterface& n : talvorn::kDualInterfaces) {
        if (_wcsicmp(n.name, InterfaceName) != 0) continue;
        // The pointer is handed out as IDispatch, which relies on the table naming only dual
        // interfaces, whose vtables begin with that of IDispatch.
        HRESULT hr = Object->QueryInterface(*n.iid, reinterpret_cast<void**>(Result));
        if (FAILED(hr)) return Fail(hr, std::wstring(L"Interface: the object has no ") + n.name);
        return hr;
    }
    return Fail(E_NOINTERFACE, std::wstring(L"Interface: no TALVORN interface is named ") + InterfaceName);
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::AddGroup(IDispatch* Server, BSTR Name, VARIANT_BOOL Active, LONG RequestedUpdateRate,
                                       LONG ClientHandle, VARIANT PercentDeadband, VARIANT LCID, VARIANT TimeBias,
                                       IDispatch** Result) try {
    ComPtr<ResultBag> bag;
    HRESULT hr = NewBag(Result, bag.put());
    if (FAILED(hr)) return hr;
    ComPtr<IOPCServerDisp> server;
    if (!Server || FAILED(hr = Server->QueryInterface(IID_IOPCServerDisp, server.put_void()))) {
        return BadArguments(L"AddGroup", L"server", E_INVALIDARG);
    }
    float deadband = 0.0f;
    float* pDeadband = nullptr;
    // pDeadband stays null unless a value was given and converts, which keeps an absent deadband
    // apart from a deadband of 0.
    if (!Omitted(PercentDeadband)) {
        VARIANT c;
        VariantInit(&c);
        if (SUCCEEDED(VariantChangeType(&c, &PercentDeadband, 0, VT_R4))) {
            deadband = c.fltVal;
            pDeadband = &deadband;
        }
    }
    LONG lcid = 0;
    ToLong(LCID, 0, &lcid);
    VARIANT bias;
    VariantInit(&bias);
    LONG biasValue = 0;
    // The bias stays VT_EMPTY when none is given or it does not convert, so that it differs from a
    // bias of 0.
    if (!Omitted(TimeBias) && SUCCEEDED(ToLong(TimeBias, 0, &biasValue))) {
        bias.vt = VT_I4;
        bias.lVal = biasValue;
    }
    LONG serverHandle = 0, revised = 0;
    ComPtr<IDispatch> group;
    hr = server->AddGroup(Name, Active, RequestedUpdateRate, ClientHandle, pDeadband, lcid, &serverHandle,
                          &revised, &bias, group.put());
    // PutDispatch adds a reference for the bag, and group gives up its own on return. If no group
    // came back, the entry is a null object and the name can still be read.
    bag->PutDispatch(L"Group", group.get());
    bag->PutLong(L"ServerHandle", serverHandle);
    bag->PutLong(L"RevisedUpdateRate", revised);
    return Finish(bag.detach(), hr, Result);
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::AddItems(IDispatch* Group, VARIANT ItemIDs, VARIANT ActiveStates,
                                       VARIANT ClientHandles, VARIANT AccessPaths, VARIANT RequestedDataTypes,
                                       IDispatch** Result) try {
    ComPtr<ResultBag> bag;
    HRESULT hr = NewBag(Result, bag.put());
    if (FAILED(hr)) return hr;
    ComPtr<IOPCItemMgtDisp> mgt;
    LONG count = 0;
    ListArg ids, actives, clients, paths, types, handles, errors, objects, canonical, rights;
    // The chain stops at the first failure, and its order counts: ids sets count, by which the
    // result arrays are sized. Three IDs give five result arrays of three elements each; an
    // omitted optional list is passed as VT_ERROR.
    if (!Group || FAILED(Group->QueryInterface(IID_IOPCItemMgtDisp, mgt.put_void())) ||
        FAILED(hr = ids.FromScript(&ItemIDs, VT_BSTR, &count)) ||
        FAILED(hr = actives.FromScript(&ActiveStates, VT_BOOL)) ||
        FAILED(hr = clients.FromScript(&ClientHandles, VT_I4)) ||
        FAILED(hr = paths.FromScript(&AccessPaths, VT_BSTR)) ||
        FAILED(hr = types.FromScript(&RequestedDataTypes, VT_I4)) || FAILED(hr = handles.Result(VT_I4, count)) ||
        FAILED(hr = errors.Result(VT_I4, count)) || FAILED(hr = objects.Result(VT_DISPATCH, count)) ||
        FAILED(hr = canonical.Result(VT_I4, count)) || FAILED(hr = rights.Result(VT_I4, count))) {
        return BadArguments(L"AddItems", L"group", hr);
    }
    hr = mgt->AddItems(count, ids.v(), actives.v(), clients.v(), &handles.v(), &errors.v(), &objects.v(), paths.v(),
                         types.v(), 0, &canonical.v(), &rights.v());
    // The result arrays are put into the bag even when the call failed, so the per-item errors can
    // be read next to HResult.
    handles.ToBag(bag.get(), L"ServerHandles");
    errors.ToBag(bag.get(), L"Errors");
    objects.ToBag(bag.get(), L"Items");
    canonical.ToBag(bag.get(), L"CanonicalDataTypes");
    rights.ToBag(bag.get(), L"AccessRights");
    return Finish(bag.detach(), hr, Result);
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::ValidateItems(IDispatch* Group, VARIANT ItemIDs, VARIANT AccessPaths,
                                            VARIANT RequestedDataTypes, VARIANT BlobUpdate, IDispatch** Result) try {
    ComPtr<ResultBag> bag;
    HRESULT hr = NewBag(Result, bag.put());
    if (FAILED(hr)) return hr;
    ComPtr<IOPCItemMgtDisp> mgt;
    LONG count = 0;
    ListArg ids, paths, types, errors, canonical, rights;
    if (!Group || FAILED(Group->QueryInterface(IID_IOPCItemMgtDisp, mgt.put_void())) ||
        FAILED(hr = ids.FromScript(&ItemIDs, VT_BSTR, &count)) || FAILED(hr = paths.FromScript(&AccessPaths, VT_BSTR)) ||
        FAILED(hr = types.FromScript(&RequestedDataTypes, VT_I4)) || FAILED(hr = errors.Result(VT_I4, count)) ||
        FAILED(hr = canonical.Result(VT_I4, count)) || FAILED(hr = rights.Result(VT_I4, count))) {
        return BadArguments(L"ValidateItems", L"group", hr);
    }
    // Any non-zero number means true. A script's True converts to -1 and becomes VARIANT_TRUE; an
    // omitted argument gives 0 and VARIANT_FALSE.
    LONG blob = 0;
    ToLong(BlobUpdate, 0, &blob);
    VARIANT blobArg;
    VariantInit(&blobArg);
    blobArg.vt = VT_BOOL;
    blobArg.boolVal = blob ? VARIANT_TRUE : VARIANT_FALSE;
    hr = mgt->ValidateItems(count, ids.v(), &errors.v(), paths.v(), types.v(), blobArg, 0, &canonical.v(),
                              &rights.v());
    errors.ToBag(bag.get(), L"Errors");
    canonical.ToBag(bag.get(), L"CanonicalDataTypes");
    rights.ToBag(bag.get(), L"AccessRights");
    return Finish(bag.detach(), hr, Result);
} TALVORN_CATCH_ALL

namespace {

// The shape shared by RemoveItems, SetActiveState, SetClientHandles and
// SetDatatypes: handles in, an optional second list in, errors out.
template <class Call>
HRESULT HandleListCall(const wchar_t* member, IDispatch* Group, const VARIANT& handlesIn, const VARIANT* secondIn,
                       VARTYPE secondType, IDispatch** Result, Call call) {
    ComPtr<ResultBag> bag;
    HRESULT hr = NewBag(Result, bag.put());
    if (FAILED(hr)) return hr;
    ComPtr<IOPCItemMgtDisp> mgt;
    LONG count = 0;
    ListArg handles, second, errors;
    // second is filled only when the member has a second list; otherwise it reaches call as
    // VT_EMPTY and the lambda ignores it.
    if (!Group || FAILED(Group->QueryInterface(IID_IOPCItemMgtDisp, mgt.put_void())) ||
        FAILED(hr = handles.FromScript(&handlesIn, VT_I4, &count)) ||
        (secondIn && FAILED(hr = second.FromScript(secondIn, secondType))) || FAILED(hr = errors.Result(VT_I4, count))) {
        return BadArguments(member, L"group", hr);
    }
    hr = call(mgt.get(), count, handles.v(), second.v(), &errors.v());
    errors.ToBag(bag.get(), L"Errors");
    return Finish(bag.detach(), hr, Result);
}

}  // namespace

STDMETHODIMP ScriptCompanion::RemoveItems(IDispatch* Group, VARIANT ServerHandles, VARIANT Force, IDispatch** Result) try {
    LONG force = 0;
    // Checked before HandleListCall, so a Force that is not a number fails the member itself and
    // no item is removed. Omitted gives 0, a script's True gives -1.
    if (FAILED(ToLong(Force, 0, &force))) return Fail(E_INVALIDARG, L"RemoveItems: Force must be a number");
    return HandleListCall(L"RemoveItems", Group, ServerHandles, nullptr, VT_EMPTY, Result,
                          [force](IOPCItemMgtDisp* m, LONG n, VARIANT& h, VARIANT&, VARIANT* e) {
                              return m->RemoveItems(n, h, e, static_cast<short>(force));
                          });
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::SetActiveState(IDispatch* Group, VARIANT ServerHandles, VARIANT_BOOL Active,
                                             IDispatch** Result) try {
    return HandleListCall(L"SetActiveState", Group, ServerHandles, nullptr, VT_EMPTY, Result,
                          [Active](IOPCItemMgtDisp* m, LONG n, VARIANT& h, VARIANT&, VARIANT* e) {
                              return m->SetActiveState(n, h, Active, e);
                          });
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::SetClientHandles(IDispatch* Group, VARIANT ServerHandles, VARIANT ClientHandles,
                                               IDispatch** Result) try {
    // The second list is matched to the handles by position; the count passed on is that of the
    // handles.
    return HandleListCall(L"SetClientHandles", Group, ServerHandles, &ClientHandles, VT_I4, Result,
                          [](IOPCItemMgtDisp* m, LONG n, VARIANT& h, VARIANT& c, VARIANT* e) {
                              return m->SetClientHandles(n, h, c, e);
                          });
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::SetDatatypes(IDispatch* Group, VARIANT ServerHandles, VARIANT RequestedDataTypes,
                                           IDispatch** Result) try {
    // The types travel as VT_I4 numbers, so a script passes the VARTYPE value itself, such as 5
    // for VT_R8.
    return HandleListCall(L"SetDatatypes", Group, ServerHandles, &RequestedDataTypes, VT_I4, Result,
                          [](IOPCItemMgtDisp* m, LONG n, VARIANT& h, VARIANT& t, VARIANT* e) {
                              return m->SetDatatypes(n, h, t, e);
                          });
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::SyncRead(IDispatch* Group, short Source, VARIANT ServerHandles, IDispatch** Result) try {
    ComPtr<ResultBag> bag;
    HRESULT hr = NewBag(Result, bag.put());
    if (FAILED(hr)) return hr;
    ComPtr<IOPCSyncIODisp> sync;
    LONG count = 0;
    ListArg handles, values, qualities, stamps, errors;
    // Each result array is made with the element type its list carries, the values as VARIANT
    // because each item may have a different type. All of them must exist before Read, which fills
    // them by reference.
    if (!Group || FAILED(Group->QueryInterface(IID_IOPCSyncIODisp, sync.put_void())) ||
        FAILED(hr = handles.FromScript(&ServerHandles, VT_I4, &count)) || FAILED(hr = values.Result(VT_VARIANT, count)) ||
        FAILED(hr = qualities.Result(VT_I2, count)) || FAILED(hr = stamps.Result(VT_DATE, count)) ||
        FAILED(hr = errors.Result(VT_I4, count))) {
        return BadArguments(L"SyncRead", L"group", hr);
    }
    hr = sync->Read(Source, count, handles.v(), &values.v(), &qualities.v(), &stamps.v(), &errors.v());
    values.ToBag(bag.get(), L"Values");
    qualities.ToBag(bag.get(), L"Qualities");
    stamps.ToBag(bag.get(), L"TimeStamps");
    errors.ToBag(bag.get(), L"Errors");
    return Finish(bag.detach(), hr, Result);
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::SyncWrite(IDispatch* Group, VARIANT ServerHandles, VARIANT Values, IDispatch** Result) try {
    ComPtr<ResultBag> bag;
    HRESULT hr = NewBag(Result, bag.put());
    if (FAILED(hr)) return hr;
    ComPtr<IOPCSyncIODisp> sync;
    LONG count = 0;
    ListArg handles, values, errors;
    // TypeArrayValues has to run after both lists are converted, since it pairs them, and before
    // Write. For the values [[1, 2.5], 7] the first element is still a script object here and
    // becomes an array of VT_R8 when its item asks for no array type; the 7 is left alone.
    if (!Group || FAILED(Group->QueryInterface(IID_IOPCSyncIODisp, sync.put_void())) ||
        FAILED(hr = handles.FromScript(&ServerHandles, VT_I4, &count)) ||
        FAILED(hr = values.FromScript(&Values, VT_VARIANT)) ||
        FAILED(hr = TypeArrayValues(Group, handles.array(), values.array())) || FAILED(hr = errors.Result(VT_I4, count))) {
        return BadArguments(L"SyncWrite", L"group", hr);
    }
    hr = sync->Write(count, handles.v(), values.v(), &errors.v());
    errors.ToBag(bag.get(), L"Errors");
    return Finish(bag.detach(), hr, Result);
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::AsyncRead(IDispatch* Group, short Source, VARIANT ServerHandles, IDispatch** Result) try {
    ComPtr<ResultBag> bag;
    HRESULT hr = NewBag(Result, bag.put());
    if (FAILED(hr)) return hr;
    ComPtr<IOPCAsyncIODisp> async;
    LONG count = 0;
    ListArg handles, errors;
    if (!Group || FAILED(Group->QueryInterface(IID_IOPCAsyncIODisp, async.put_void())) ||
        FAILED(hr = handles.FromScript(&ServerHandles, VT_I4, &count)) || FAILED(hr = errors.Result(VT_I4, count))) {
        return BadArguments(L"AsyncRead", L"group", hr);
    }
    LONG transaction = 0;
    // Read only starts the operation. The bag therefore carries no values, but the transaction ID
    // by which the later completion can be matched to this call.
    hr = async->Read(Source, count, handles.v(), &errors.v(), &transaction);
    errors.ToBag(bag.get(), L"Errors");
    bag->PutLong(L"TransactionID", transaction);
    return Finish(bag.detach(), hr, Result);
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::AsyncWrite(IDispatch* Group, VARIANT ServerHandles, VARIANT Values, IDispatch** Result) try {
    ComPtr<ResultBag> bag;
    HRESULT hr = NewBag(Result, bag.put());
    if (FAILED(hr)) return hr;
    ComPtr<IOPCAsyncIODisp> async;
    LONG count = 0;
    ListArg handles, values, errors;
    // Same order as in SyncWrite: script arrays among the values are retyped first, and one that
    // does not convert fails the member before any write is requested.
    if (!Group || FAILED(Group->QueryInterface(IID_IOPCAsyncIODisp, async.put_void())) ||
        FAILED(hr = handles.FromScript(&ServerHandles, VT_I4, &count)) ||
        FAILED(hr = values.FromScript(&Values, VT_VARIANT)) ||
        FAILED(hr = TypeArrayValues(Group, handles.array(), values.array())) || FAILED(hr = errors.Result(VT_I4, count))) {
        return BadArguments(L"AsyncWrite", L"group", hr);
    }
    LONG transaction = 0;
    hr = async->Write(count, handles.v(), values.v(), &errors.v(), &transaction);
    errors.ToBag(bag.get(), L"Errors");
    bag->PutLong(L"TransactionID", transaction);
    return Finish(bag.detach(), hr, Result);
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::Refresh(IDispatch* Group, short Source, IDispatch** Result) try {
    ComPtr<ResultBag> bag;
    HRESULT hr = NewBag(Result, bag.put());
    if (FAILED(hr)) return hr;
    ComPtr<IOPCAsyncIODisp> async;
    // No list goes in, so there is no errors array; the bag holds only TransactionID and HResult.
    if (!Group || FAILED(Group->QueryInterface(IID_IOPCAsyncIODisp, async.put_void()))) {
        return BadArguments(L"Refresh", L"group", E_INVALIDARG);
    }
    LONG transaction = 0;
    hr = async->Refresh(Source, &transaction);
    bag->PutLong(L"TransactionID", transaction);
    return Finish(bag.detach(), hr, Result);
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::ToArray(VARIANT Array, VARIANT* Result) try {
    if (!Result) return E_POINTER;
    const VARIANT* d = &Array;
    while (d->vt == (VT_BYREF | VT_VARIANT) && d->pvarVal) d = d->pvarVal;
    if (d->vt == VT_DISPATCH && d->pdispVal) {
        // A JScript array: its elements as an array both engines index and
        // every member that takes a value accepts.
        VARIANT copy;
        // Works on a copy, because ScriptArrayValueToTyped replaces the value it is given and the
        // script's own variable must stay the object it was.
        VariantInit(&copy);
        HRESULT hr = VariantCopy(&copy, const_cast<VARIANT*>(d));
        // VT_VARIANT does not count as a fixed type there, so the common element type is chosen:
        // [1, 2] becomes VT_ARRAY|VT_I4 and needs the conversion below, while [1, "a"] is
        // VT_ARRAY|VT_VARIANT already.
        if (SUCCEEDED(hr)) hr = ScriptArrayValueToTyped(&copy, VT_VARIANT);
        if (hr == S_FALSE) {
            VariantClear(&copy);
            return Fail(E_INVALIDARG, L"ToArray: the argument is an object, not an array");
        }
        if (SUCCEEDED(hr) && copy.vt != (VT_ARRAY | VT_VARIANT)) {
            SAFEARRAY* typed = copy.parray;
            hr = TypedToScriptArray(typed, Result);
        } else if (SUCCEEDED(hr)) {
            *Result = copy;
            // Ownership of the array has moved to *Result, so copy must not be cleared on this
            // path.
            return S_OK;
        }
        VariantClear(&copy);
        return hr;
    }
    if (!(d->vt & VT_ARRAY)) return Fail(E_INVALIDARG, L"ToArray: the argument is not an array");
    SAFEARRAY* psa = (d->vt & VT_BYREF) ? (d->pparray ? *d->pparray : nullptr) : d->parray;
    return TypedToScriptArray(psa, Result);
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::ItemRead(IDispatch* Item, short Source, IDispatch** Result) try {
    ComPtr<ResultBag> bag;
    HRESULT hr = NewBag(Result, bag.put());
    if (FAILED(hr)) return hr;
    ComPtr<IOPCItemDisp> item;
    if (!Item || FAILED(Item->QueryInterface(IID_IOPCItemDisp, item.put_void()))) {
        return BadArguments(L"ItemRead", L"item", E_INVALIDARG);
    }
    VARIANT value, quality, stamp;
    VariantInit(&value);
    VariantInit(&quality);
    VariantInit(&stamp);
    hr = item->Read(Source, &value, &quality, &stamp);
    // Put takes over the contents, so the three locals need no clearing. Where Read left one
    // untouched, the script finds Empty under that name.
    bag->Put(L"Value", &value);
    bag->Put(L"Quality", &quality);
    bag->Put(L"TimeStamp", &stamp);
    return Finish(bag.detach(), hr, Result);
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::InvokeMember(IDispatch* Object, BSTR InterfaceName, BSTR Member, VARIANT Argument1,
                                           VARIANT Argument2, IDispatch** Result) try {
    ComPtr<ResultBag> bag;
    HRESULT hr = NewBag(Result, bag.put());
    if (FAILED(hr)) return hr;
    // Stays null when the name is not in the table, which the check below must see before it uses
    // *iid.
    const IID* iid = nullptr;
    for (const talvorn::NamedInterface& n : talvorn::kDualInterfaces)
        if (InterfaceName && _wcsicmp(n.name, InterfaceName) == 0) iid = n.iid;
    ComPtr<IDispatch> part;
    ComPtr<ITypeLib> lib;
    ComPtr<ITypeInfo> info;
    DISPID memid = DISPID_UNKNOWN;
    LPOLESTR name = Member;
    // The interface's own type information names the member, whatever the
    // part answers to GetIDsOfNames.
    if (!iid || !Object || !Member || FAILED(Object->QueryInterface(*iid, part.put_void())) ||
        FAILED(LoadRegTypeLib(LIBID_TALVORN, kTalvornLibMajor, kTalvornLibMinor, kTypeLibLocale, lib.put())) ||
        FAILED(lib->GetTypeInfoOfGuid(*iid, info.put())) ||
        FAILED(info->GetIDsOfNames(&name, 1, &memid))) {
        return Fail(E_INVALIDARG, L"InvokeMember: needs an object, one of the nine interface names and a member "
                                  L"of that interface");
    }
    VARIANT args[2];
    UINT argc = 0;
    // DISPPARAMS carry the arguments last first.
    if (!Omitted(Argument1)) {
        // With 5 and 7 as arguments, args becomes {7, 5} and argc 2. Argument2 is looked at only
        // when Argument1 is given, so a lone second argument is not passed. The entries are plain
        // copies of the caller's VARIANTs and are not cleared here.
        if (!Omitted(Argument2)) args[argc++] = Argument2;
        args[argc++] = Argument1;
    }
    DISPPARAMS params = {args, nullptr, argc, 0};
    VARIANT value;
    VariantInit(&value);
    EXCEPINFO ex = {};
    UINT argerr = 0;
    // Both flags are given because the caller does not say whether the member is a method or a
    // property; a property put is not requested this way.
    hr = part->Invoke(memid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params,
                        &value, &ex, &argerr);
    // DISP_E_EXCEPTION only says that ex is filled, so the member's own code replaces it for
    // HResult. A zero code becomes E_FAIL, since it would otherwise read as success.
    if (hr == DISP_E_EXCEPTION) hr = ex.scode ? ex.scode : E_FAIL;
    // The member's own description, as it set it, for the script.
    VARIANT description;
    VariantInit(&description);
    description.vt = VT_BSTR;
    // The bag takes over the description string. The other two strings are freed here, which does
    // nothing when they are null.
    description.bstrVal = ex.bstrDescription ? ex.bstrDescription : SysAllocString(L"");
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrHelpFile);
    bag->Put(L"Value", &value);
    bag->Put(L"Description", &description);
    return Finish(bag.detach(), hr, Result);
} TALVORN_CATCH_ALL

}  // namespace talvorn_script
