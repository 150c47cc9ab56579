/*
 * Builds the world one sweep run works in, reads back the arrays a call fills, and takes
 * everything down again. Connect registers the fake before it constructs the server object,
 * AddGroup goes through that object, and AddItems, RegisterCallback and FindSink need the first
 * group to exist. A builder that fails appends to problem and returns, so the caller has to look
 * at that text. ReleaseOutputs readies the result holders for another call, while Teardown also
 * drops the client's references, before the registration behind them goes. CountingCallback keeps
 * plain counters and copies, whose reference count Teardown reads to find what the layer did not
 * give back.
 */
#include "Scene.h"

#include <cstring>

#include "module/Module.h"
#include "support/LeakCheckedTest.h"

namespace talvorn::test::sweep {

namespace {

// The class the fake OPC server is registered under for the sweep.
const CLSID kSweepFakeClsid = {0x6d2e41a0, 0x5b7c, 0x4f19, {0x9a, 0x3e, 0x21, 0xc4, 0x7b, 0x80, 0x5d, 0x16}};

// Register installs this as the onNewGroup hook. The rules are keyed by item ID, so they have to
// use the same kTagIds that AddItems asks for, and secondIsText depends on index 1 being "text".
void ProgramGroup(FakeOpcGroup& g) {
    g.itemRules[kTagIds[0]].value = OwnedVariant::I4(42);
    g.itemRules[kTagIds[1]].value = OwnedVariant::Str(L"text");
    g.itemRules[kTagIds[2]].value = OwnedVariant::R8(2.5);
}

}  // namespace

// The extern declaration in Scene.h gives this const array external linkage. Without it the
// definition would be local to this file, and the row files could not link to it.
const wchar_t* const kTagIds[3] = {L"Plant.Area1.Tag0", L"Plant.Area1.Tag1", L"Plant.Area1.Tag2"};

// Puts back values that show no call has arrived, such as a count of -1 and VT_ILLEGAL. It leaves
// refs alone, since references the layer still holds must stay counted for Teardown.
void CountingCallback::Clear() {
    dataChanges = writeCompletes = 0;
    count = -1;
    firstClientHandle = 0;
    firstValueType = secondValueType = VT_ILLEGAL;
    secondIsText = false;
    secondQuality = firstError = -1;
}

STDMETHODIMP CountingCallback::QueryInterface(REFIID riid, void** ppv) {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP CountingCallback::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    // Only a member name on its own is resolved. A request that adds parameter names is refused,
    // even if the member is known.
    if (count != 1) return DISP_E_UNKNOWNNAME;
    if (std::wcscmp(names[0], L"OnDataChange") == 0) {
        ids[0] = 1;
        return S_OK;
    }
    if (std::wcscmp(names[0], L"OnAsyncWriteComplete") == 0) {
        ids[0] = 2;
        return S_OK;
    }
    ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
}

STDMETHODIMP CountingCallback::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                      UINT*) {
    // Arguments arrive last first; nothing here allocates.
    auto element = [](const VARIANT& array, LONG i, void* out, size_t size) {
        // On every failing path out stays untouched, so the field behind it keeps its earlier
        // value, which after Clear is the "nothing received" one.
        if (!(array.vt & VT_ARRAY) || !array.parray) return false;
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(array.parray, &data))) return false;
        // The index counts from 0 whatever the array's lower bound is, and only the first
        // dimension is read: with 3 elements, i = 2 is the last that succeeds.
        const LONG n = static_cast<LONG>(array.parray->rgsabound[0].cElements);
        const bool ok = i < n;
        // This is a byte copy, so a VARIANT copied out still shares its string with the array. It
        // must not be cleared, or the string would be freed twice.
        if (ok) std::memcpy(out, static_cast<BYTE*>(data) + i * array.parray->cbElements, size);
        SafeArrayUnaccessData(array.parray);
        return ok;
    };
    // With seven arguments in reverse, argument k counted from 1 sits at rgvarg[7 - k]: the count
    // is the second, at 5, the client handles are at 4, the values at 3 and the qualities at 2.
    if (id == 1 && params->cArgs == 7) {
        ++dataChanges;
        count = params->rgvarg[5].lVal;
        element(params->rgvarg[4], 0, &firstClientHandle, sizeof(LONG));
        VARIANT v;
        if (element(params->rgvarg[3], 0, &v, sizeof v)) firstValueType = v.vt;
        if (element(params->rgvarg[3], 1, &v, sizeof v)) {
            secondValueType = v.vt;
            // The string still belongs to the caller's array, which lives until Invoke returns, so
            // it is compared here and only the verdict is kept.
            secondIsText = v.vt == VT_BSTR && v.bstrVal && std::wcscmp(v.bstrVal, L"text") == 0;
        }
        element(params->rgvarg[2], 1, &secondQuality, sizeof(LONG));
        return S_OK;
    }
    // With four arguments the count is the second, at 2, followed by the client handles at 1 and
    // the errors at 0.
    if (id == 2 && params->cArgs == 4) {
        ++writeCompletes;
        count = params->rgvarg[2].lVal;
        element(params->rgvarg[1], 0, &firstClientHandle, sizeof(LONG));
        element(params->rgvarg[0], 0, &firstError, sizeof(LONG));
        return S_OK;
    }
    // A known identifier with the wrong number of arguments ends here too and is not counted.
    return DISP_E_MEMBERNOTFOUND;
}

OwnedVariant LongArray(std::initializer_list<LONG> values) {
    OwnedVariant v = NewArray(VT_I4, static_cast<LONG>(values.size()));
    LONG i = 0;
    for (LONG x : values) {
        SafeArrayPutElement(v.get()->parray, &i, &x);
        ++i;
    }
    return v;
}

OwnedVariant BoolArray(std::initializer_list<VARIANT_BOOL> values) {
    OwnedVariant v = NewArray(VT_BOOL, static_cast<LONG>(values.size()));
    LONG i = 0;
    for (VARIANT_BOOL x : values) {
        SafeArrayPutElement(v.get()->parray, &i, &x);
        ++i;
    }
    return v;
}

OwnedVariant BstrArray(std::initializer_list<const wchar_t*> values) {
    OwnedVariant v = NewArray(VT_BSTR, static_cast<LONG>(values.size()));
    LONG i = 0;
    for (const wchar_t* s : values) {
        ScopedBstr b(s);
        // For VT_BSTR the function takes the string itself, not its address as for a LONG, and
        // stores a copy, so b still frees its own.
        SafeArrayPutElement(v.get()->parray, &i, b.get());
        ++i;
    }
    return v;
}

OwnedVariant VariantArray(std::initializer_list<OwnedVariant> values) {
    OwnedVariant v = NewArray(VT_VARIANT, static_cast<LONG>(values.size()));
    LONG i = 0;
    for (const OwnedVariant& x : values) {
        // The array gets its own copy of the variant, so x keeps what it owns. The cast only
        // satisfies the parameter type.
        SafeArrayPutElement(v.get()->parray, &i, const_cast<VARIANT*>(&x.get()));
        ++i;
    }
    return v;
}

LONG LongAt(const OwnedVariant& array, LONG i) {
    const VARIANT& v = array.get();
    // Without an array the caller gets this conspicuous number, which makes a comparison fail
    // instead of crashing. The element type is not checked: elements must be four bytes wide, and
    // i must be in range.
    if (!(v.vt & VT_ARRAY) || !v.parray) return 0x7EEEEEEE;
    return static_cast<LONG*>(v.parray->pvData)[i];
}

IDispatch* DispatchAt(const OwnedVariant& array, LONG i) {
    const VARIANT& v = array.get();
    // The type must match exactly, so an array of variants holding objects gives null. The pointer
    // is borrowed from the array and lasts no longer than the array's reference.
    if (v.vt != (VT_ARRAY | VT_DISPATCH) || !v.parray) return nullptr;
    return static_cast<IDispatch**>(v.parray->pvData)[i];
}

const VARIANT& VariantAt(const OwnedVariant& array, LONG i) {
    // The result is a reference, so the fallback has to outlive the call. Zeroed, it reads as
    // VT_EMPTY.
    static VARIANT none = {};
    const VARIANT& v = array.get();
    if (v.vt != (VT_ARRAY | VT_VARIANT) || !v.parray) return none;
    return static_cast<VARIANT*>(v.parray->pvData)[i];
}

Scene::Scene() {
    // A raw VARIANT starts with arbitrary contents, and the VariantClear in ReleaseOutputs would
    // act on whatever type it seemed to have.
    for (VARIANT& v : elements) VariantInit(&v);
    for (VARIANT& v : varOut) VariantInit(&v);
}

Scene::~Scene() { Teardown(); }

// Can run twice, as it does when a row calls it and the destructor follows: by then the holders
// are empty and the callback counts are back at 1, so the second run reports nothing.
std::string Scene::Teardown() {
    ReleaseOutputs();
    enumIn.reset();
    sink.reset();
    items.clear();
    groups.clear();
    serverDisp.reset();
    // This is a bare pointer whose object may go with serverDisp, so it must not outlive that
    // reference.
    server = nullptr;
    // Messages posted during the releases above are handled now, while the fake is still
    // registered.
    PumpPendingMessages();
    for (HGLOBAL& h : stream) {
        if (h) GlobalFree(h);
        h = nullptr;
    }
    reg.reset();
    std::string held;
    // Each count starts at 1 for the scene itself, so the excess belongs to the layer: counts of 2
    // and 1 give 2 + 1 - 2 = 1 reference.
    if (dataCallback.refs != 1 || writeCallback.refs != 1)
        held = "a callback object still has " + std::to_string(dataCallback.refs + writeCallback.refs - 2) +
               " reference(s) from the layer; ";
    dataCallback.refs = writeCallback.refs = 1;
    return held;
}

// Plain outputs such as longOut and fetched are not reset, so a check after a second call relies
// on that call writing them.
void Scene::ReleaseOutputs() {
    // A result array goes back to its caller-made shape, zeroed: the
    // references and strings the call put into it are released, and the
    // next call finds the array it expects.
    for (OwnedVariant& v : out) {
        const VARIANT& held = *v.get();
        if (!(held.vt & VT_ARRAY) || !held.parray) {
            v.put();
            continue;
        }
        // Type and size are read before the assignment replaces the array that held refers to.
        // Masking strips the array flag: VT_ARRAY | VT_DISPATCH becomes VT_DISPATCH.
        const VARTYPE element = static_cast<VARTYPE>(held.vt & VT_TYPEMASK);
        const LONG n = static_cast<LONG>(held.parray->rgsabound[0].cElements);
        v = NewArray(element, n);
    }
    bstrOut.reset();
    dispOut.reset();
    unkOut.reset();
    enumOut.reset();
    for (VARIANT& v : elements) VariantClear(&v);
    for (VARIANT& v : varOut) VariantClear(&v);
}

// The downcast is unchecked, so d must be null or a group's own dispatch pointer; an item's or the
// server's would be misread.
OPCGroup* Scene::GroupOf(IDispatch* d) {
    // A group's dispatch interface is its item-management part.
    return d ? static_cast<OPCGroup::XItemMgt*>(d)->Group() : nullptr;
}

OPCItem* Scene::Item(size_t i) {
    OPCGroup* g = Group();
    if (!g || i >= handles.size()) return nullptr;
    // The table is searched on each call, so an item that has left it gives null rather than a
    // stale pointer. The cast keeps the handle's bits, even for one that is negative as a LONG.
    auto it = g->Items().find(static_cast<DWORD>(handles[i]));
    return it == g->Items().end() ? nullptr : it->second;
}

void Scene::Register() {
    reg = std::make_unique<FakeOpcRegistration>(kSweepFakeClsid);
    if (reg->RegisterResult() != S_OK) problem += "the fake could not be registered; ";
    // The hook has to be in place before a server object connects, or its groups would come
    // without the programmed values.
    reg->onCreate = [](FakeOpcServer& s) { s.onNewGroup = ProgramGroup; };
    g_clsidRequested = kSweepFakeClsid;
}

void Scene::Connect() {
    Register();
    server = new OPCServer(g_clsidRequested);
    // Attach adopts the reference instead of adding one, so resetting serverDisp gives up the
    // scene's hold on the object. server is just a shortcut to it.
    serverDisp = ComPtr<IDispatch>::Attach(server->GetIDispatch());
    if (!server->ServerInterface()) problem += "the server object did not connect; ";
}

OPCGroup* Scene::AddGroup(const wchar_t* name, bool active) {
    ScopedBstr n(name);
    LONG hServer = 0, revised = 0;
    IDispatch* g = nullptr;
    float deadband = 0.0f;
    HRESULT hr = Server().AddGroup(n.get(), active ? VARIANT_TRUE : VARIANT_FALSE, 1000, 7, &deadband, 0, &hServer,
                                   &revised, nullptr, &g);
    // Any code but S_OK counts as a failed setup, even another success code, so rows start from
    // one known state.
    if (hr != S_OK || !g) {
        problem += "AddGroup failed in setup; ";
        return nullptr;
    }
    groups.push_back(ComPtr<IDispatch>::Attach(g));
    return GroupOf(g);
}

void Scene::AddItems() {
    OPCGroup* g = Group();
    if (!g) {
        problem += "no group to add items to; ";
        return;
    }
    OwnedVariant ids = BstrArray({kTagIds[0], kTagIds[1], kTagIds[2]});
    OwnedVariant actives = BoolArray({VARIANT_TRUE, VARIANT_TRUE, VARIANT_TRUE});
    OwnedVariant clients = LongArray({100, 101, 102});
    // The layer fills arrays the caller made, so each result array needs its element type and all
    // three places beforehand.
    OwnedVariant serverHandles = NewArray(VT_I4, 3);
    OwnedVariant errors = NewArray(VT_I4, 3);
    OwnedVariant objects = NewArray(VT_DISPATCH, 3);
    OwnedVariant omitted;
    HRESULT hr = g->ItemMgtPart().AddItems(3, *ids.get(), *actives.get(), *clients.get(), serverHandles.get(),
                                        errors.get(), objects.get(), *omitted.get(), *omitted.get(), 0, nullptr,
                                        nullptr);
    if (hr != S_OK) {
        problem += "AddItems failed in setup; ";
        return;
    }
    for (LONG i = 0; i < 3; ++i) {
        // The objects array still owns this reference and drops it on return, so the pointer must
        // not be adopted with Attach as in AddGroup.
        items.push_back(ComPtr<IDispatch>(DispatchAt(objects, i)));
        handles.push_back(LongAt(serverHandles, i));
    }
}

void Scene::RegisterCallback(CountingCallback* callback, LONG kind) {
    LONG cookie = 0;
    if (!Group() || Group()->AsyncIOPart().RegisterCallback(kind, callback, &cookie) != S_OK)
        problem += "RegisterCallback failed in setup; ";
}

void Scene::Browse() {
    OwnedVariant filter;
    if (Browser().BrowseOPCItemIDs(OPC_FLAT, nullptr, *filter.get(), 0) != S_OK || !server->BrowseResult())
        problem += "BrowseOPCItemIDs failed in setup; ";
}

void Scene::FindSink(UINT cf) {
    // If several advises use the format, the last one is kept.
    for (const FakeAdvise& a : FakeGroup().Advises())
        if (a.cfFormat == cf) sink = a.sink;
    if (!sink) problem += "the group did not advise the stream format; ";
}

HGLOBAL Scene::Global(const std::vector<BYTE>& bytes) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!h) return nullptr;
    std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
    // The caller owns the handle; one stored in stream is freed by Teardown.
    GlobalUnlock(h);
    return h;
}

void Scene::Deliver(UINT cf, HGLOBAL h) {
    FORMATETC format = {static_cast<CLIPFORMAT>(cf), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = h;
    // The medium names no release object and nothing here frees it, so h stays with the caller.
    // FindSink must have set sink before.
    sink->OnDataChange(&format, &medium);
    PumpPendingMessages();
}

}  // namespace talvorn::test::sweep
