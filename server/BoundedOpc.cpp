// BoundedOpc: the stand-ins for the OPC server's objects, each call run on
// the connection's worker within the bound.
#include "server/BoundedOpc.h"

#include <oleauto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "frame/ComPtr.h"
#include "frame/ErrorInfo.h"
#include "frame/Result.h"
#include "server/OpcWorker.h"

namespace talvorn {

namespace {

// Answered only by the stand-ins themselves: how the layer tells one apart
// from an interface it did not make.
const IID kIID_BoundedOpc = {0x5f0e1c3a, 0x7d42, 0x4b8e, {0x9a, 0x61, 0x2c, 0x84, 0x3e, 0x17, 0xd5, 0x09}};
// BoundedTarget asks for this IID to recognise a sink wrapper. It has to differ from
// kIID_BoundedOpc, because a successful answer is cast straight to the class behind it, and the
// two classes have nothing in common but IUnknown.
const IID kIID_BoundedSink = {0x5f0e1c3b, 0x7d42, 0x4b8e, {0x9a, 0x61, 0x2c, 0x84, 0x3e, 0x17, 0xd5, 0x09}};

const wchar_t kTextTimedOut[] = L"the OPC server did not answer within the call timeout; the connection is closed";
const wchar_t kTextDead[] = L"the OPC server stopped answering; the connection is closed";

// An out-parameter of a bounded call: the call writes into value, which
// starts as what the caller's variable held; the caller gets it back only
// if the call came back. Produced() tells what the call made, for freeing
// when nobody took it.
template <class T>
struct Out {
    // Dereferenced only in Init and Give, which run on the caller's thread. On the worker it
    // serves as a mere null test, since after a timeout the variable behind it may be gone.
    T* caller = nullptr;
    T value{};
    // Kept so that whatever the caller's variable held before the call, even an uninitialised
    // pointer, is not mistaken for a result. If it held 0x1234 and the server failed without
    // writing, value still equals initial, Produced() is false and nothing is freed.
    T initial{};
    void Init(T* p) {
        caller = p;
        if (p) initial = value = *p;
    }
    // A null argument stays null, so the server sees exactly which results were asked for.
    // Otherwise the address is inside the call's state, which outlives a caller that gave up
    // waiting.
    T* Arg() { return caller ? &value : nullptr; }
    bool Produced() const { return caller && !(value == initial); }
    void Give() {
        if (caller) *caller = value;
    }
    // Enough for plain numbers, which own nothing. Wrappers for pointers hide this with their own
    // Discard; the call is resolved by static type, so a pointer result passed as a bare Out in an
    // ArgsCall would not be freed.
    void Discard() {}
};

// An in-array copied for the call; a null pointer stays null.
template <class T>
struct InArray {
    std::vector<T> v;
    bool null = true;
    T one{};
    // When p is not null it must point at n readable elements; they are copied now because the
    // worker may read them after the caller has returned.
    void Init(const T* p, DWORD n) {
        null = !p;
        if (p) v.assign(p, p + n);
    }
    // Three cases: null stays null, a non-null array of zero elements becomes the address of one
    // so that it is still non-null, and anything else is the copied data.
    T* Arg() { return null ? nullptr : (v.empty() ? &one : v.data()); }
    void Give() {}
    void Discard() {}
};

// Deep copies of the caller's VARIANTs, owned by the call's state and cleared with it whether or
// not the call came back. Build it in place inside the state: copying this struct would copy the
// VARIANTs bit by bit, and the same string or array would then be cleared twice.
struct InVariants {
    std::vector<VARIANT> v;
    bool null = true;
    VARIANT one{};
    HRESULT Init(const VARIANT* p, DWORD n) {
        null = !p;
        if (!p) return S_OK;
        v.resize(n);
        // Every element is initialised before the first copy. If VariantCopy fails on element 3 of
        // 10, the destructor still clears all ten, and the untouched ones are simply VT_EMPTY.
        for (DWORD i = 0; i < n; ++i) VariantInit(&v[i]);
        for (DWORD i = 0; i < n; ++i) {
            const HRESULT hr = VariantCopy(&v[i], const_cast<VARIANT*>(&p[i]));
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    VARIANT* Arg() { return null ? nullptr : (v.empty() ? &one : v.data()); }
    ~InVariants() {
        for (VARIANT& x : v) VariantClear(&x);
    }
};

// A copied string argument that keeps null apart from the empty string. Arg() returns a writable
// pointer because some of the OPC methods take LPWSTR even for input; a server that writes there
// changes the copy and not the caller's text.
struct InString {
    std::wstring s;
    bool null = true;
    void Init(const wchar_t* p) {
        null = !p;
        if (p) s = p;
    }
    wchar_t* Arg() { return null ? nullptr : &s[0]; }
    void Give() {}
    void Discard() {}
};

// An optional input passed by pointer. The value is copied, and a null pointer reaches the server
// as null, so it can tell an omitted setting from one that is zero.
template <class T>
struct InValue {
    T v{};
    bool null = true;
    void Init(const T* p) {
        null = !p;
        if (p) v = *p;
    }
    T* Arg() { return null ? nullptr : &v; }
    void Give() {}
    void Discard() {}
};

// Adds n to *total; false when the sum would not fit in a size_t.
bool AddSize(size_t* total, size_t n) {
    // Compared by subtraction because the sum itself could wrap around. With *total at SIZE_MAX -
    // 10, an n of 10 is accepted and an n of 11 refused, leaving *total as it was.
    if (n > SIZE_MAX - *total) return false;
    *total += n;
    return true;
}

// The item definitions of a call, with their strings and blobs, copied into
// one block: a copy per string (and the free of each afterwards) cost more
// than the OPC server's own work on an item, for calls of thousands.
struct InItemDefs {
    std::unique_ptr<BYTE[]> block;
    OPCITEMDEF* defs = nullptr;
    bool null = true;
    OPCITEMDEF one{};
    // E_OUTOFMEMORY when the block cannot be had, or its size not counted.
    HRESULT Init(const OPCITEMDEF* p, DWORD n) {
        null = !p;
        // With zero definitions no block is made. Arg() then still tells null from non-null, by
        // returning null or the address of one.
        if (!p || n == 0) return S_OK;
        size_t size = 0;
        // Tested before the multiplication below, which would otherwise wrap and yield a block
        // smaller than the definitions copied into it.
        if (n > SIZE_MAX / sizeof(OPCITEMDEF)) return E_OUTOFMEMORY;
        size = n * sizeof(OPCITEMDEF);
        for (DWORD i = 0; i < n; ++i) {
            // This pass must count exactly the bytes that the copying pass uses, terminators
            // included, since the copying pass checks no bounds. An item ID of five characters
            // takes (5 + 1) * 2 = 12 bytes with the two-byte wchar_t of Windows.
            for (const wchar_t* s : {p[i].szAccessPath, p[i].szItemID})
                if (s && !AddSize(&size, (std::wcslen(s) + 1) * sizeof(wchar_t))) return E_OUTOFMEMORY;
            if (p[i].pBlob && !AddSize(&size, p[i].dwBlobSize)) return E_OUTOFMEMORY;
        }
        block.reset(new (std::nothrow) BYTE[size]);
        if (!block) return E_OUTOFMEMORY;
        // The definitions come first, so the strings after them stay
        // aligned for wchar_t; the blobs, bytes, come last.
        defs = reinterpret_cast<OPCITEMDEF*>(block.get());
        // Brings over the plain fields in one go. The pointers copied with them still lead to the
        // caller's memory, so the loops below replace each non-null one.
        std::memcpy(defs, p, n * sizeof(OPCITEMDEF));
        BYTE* next = block.get() + n * sizeof(OPCITEMDEF);
        // Copies one string to the cursor and moves the cursor past its terminator. Null stays
        // null and takes no room, as in the counting pass.
        auto copyString = [&next](const wchar_t* s) -> wchar_t* {
            if (!s) return nullptr;
            const size_t bytes = (std::wcslen(s) + 1) * sizeof(wchar_t);
            std::memcpy(next, s, bytes);
            wchar_t* copy = reinterpret_cast<wchar_t*>(next);
            next += bytes;
            return copy;
        };
        for (DWORD i = 0; i < n; ++i) {
            defs[i].szAccessPath = copyString(p[i].szAccessPath);
            defs[i].szItemID = copyString(p[i].szItemID);
        }
        // A second loop rather than part of the first: a blob of, say, 3 bytes placed between two
        // strings would leave the next string at an odd address.
        for (DWORD i = 0; i < n; ++i) {
            if (p[i].pBlob && p[i].dwBlobSize) {
                std::memcpy(next, p[i].pBlob, p[i].dwBlobSize);
                defs[i].pBlob = next;
                next += p[i].dwBlobSize;
            } else if (p[i].pBlob) {
                // A non-null blob of size zero gets a non-null address in this object instead of
                // the caller's pointer, which might no longer be valid when the worker makes the
                // call. A null blob keeps its null from the memcpy.
                defs[i].pBlob = reinterpret_cast<BYTE*>(&one);
            }
        }
        return S_OK;
    }
    OPCITEMDEF* Arg() { return null ? nullptr : (defs ? defs : &one); }
};

// The Free helpers run from the destructors of call states, for results that came too late for the
// caller. Each first asks Produced(), so a pointer that was in the caller's variable beforehand is
// left alone.
void FreeErrors(Out<HRESULT*>& o) {
    if (o.Produced() && o.value) CoTaskMemFree(o.value);
}

// Each value may own a string, array or interface, so the VARIANTs are cleared before the array
// that holds them is freed. The n must be the item count given to the server.
void FreeStates(Out<OPCITEMSTATE*>& o, DWORD n) {
    if (!o.Produced() || !o.value) return;
    for (DWORD i = 0; i < n; ++i) VariantClear(&o.value[i].vDataValue);
    CoTaskMemFree(o.value);
}

// Blobs are allocations of their own beside the result array, so they go first; the array's memory
// is needed to find them.
void FreeItemResults(Out<OPCITEMRESULT*>& o, DWORD n) {
    if (!o.Produced() || !o.value) return;
    for (DWORD i = 0; i < n; ++i)
        if (o.value[i].pBlob) CoTaskMemFree(o.value[i].pBlob);
    CoTaskMemFree(o.value);
}

void FreeString(Out<LPWSTR>& o) {
    if (o.Produced() && o.value) CoTaskMemFree(o.value);
}

template <class T>
void FreeInterface(Out<T*>& o) {
    if (o.Produced() && o.value) o.value->Release();
}

// The shared part of every call's state: whether the caller took the
// results (then the caller owns them, else the state frees them).
struct CallBase {
    // Set by Bounded after Give, when the call came back in time. If it stays false, the
    // destructor of the state frees the results, on whichever thread drops the last reference to
    // it.
    bool taken = false;
};

// Out-parameters that own what the call made: freed when the caller never
// took them.
struct OutText : Out<LPWSTR> {
    void Discard() { FreeString(*this); }
};

template <class I>
struct OutRef : Out<I*> {
    void Discard() { FreeInterface(*this); }
};

struct OutStatus : Out<OPCSERVERSTATUS*> {
    void Discard() {
        // The vendor string is a separate allocation reached through the structure, so it has to
        // be freed before the structure itself.
        if (!Produced() || !value) return;
        if (value->szVendorInfo) CoTaskMemFree(value->szVendorInfo);
        CoTaskMemFree(value);
    }
};

// One argument wrapper made from what the caller passed.
template <class W, class... P>
W Arg(P... p) {
    // W is named by the caller and P deduced from the arguments. Whatever Init returns is dropped,
    // so wrappers whose Init can fail, InVariants and InItemDefs, do not go through here; their
    // methods build a state by hand and test the HRESULT.
    W w;
    w.Init(p...);
    return w;
}

// The state of a call whose every argument is a wrapper: each gives its
// result to the caller, or frees what the call made when nobody took it.
template <class... A>
struct ArgsCall : CallBase {
    // The order of the wrappers is the order in which CallReal passes their pointers to the
    // lambda, so both lists must match position by position.
    std::tuple<A...> args;
    explicit ArgsCall(A... a) : args(std::move(a)...) {}
    ~ArgsCall() {
        // Calls Discard on each wrapper in the tuple. For an ArgsCall with no arguments the fold
        // is empty and nothing happens.
        if (!taken) std::apply([](A&... a) { (a.Discard(), ...); }, args);
    }
    void Give() {
        std::apply([](A&... a) { (a.Give(), ...); }, args);
    }
};

class BoundedSink;

// Stands in for one object of the OPC server. Each method copies its inputs into a shared state,
// has Bounded run the real call on the worker, and copies results back only if the call returned
// in time; interfaces among the results are wrapped again by WrapOut, so the caller does not get a
// raw one. The class implements every interface it might need, but QueryInterface admits only
// those the real object has, except for IUnknown and IConnectionState.
class BoundedOpc final : public IOPCServer,
                         public IOPCServerPublicGroups,
                         public IOPCBrowseServerAddressSpace,
                         public IOPCGroupStateMgt,
                         public IOPCPublicGroupStateMgt,
                         public IOPCItemMgt,
                         public IOPCSyncIO,
                         public IOPCAsyncIO,
                         public IDataObject,
                         public IEnumString,
                         public IEnumOPCItemAttributes,
                         public IEnumUnknown,
                         public IConnectionState {
public:
    // Takes over real (an interface of kind riid) and answers *ppv with the
    // stand-in's riid; on failure real is released on the worker.
    static HRESULT Wrap(OpcWorker* worker, IUnknown* real, REFIID riid, void** ppv);

    OpcWorker* Worker() const { return m_pWorker.get(); }
    IUnknown* Target(REFIID riid) const { return Real(riid); }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override;

    // IConnectionState
    BOOL STDMETHODCALLTYPE Dead() override { return m_pWorker->Dead() ? TRUE : FALSE; }
    BSTR STDMETHODCALLTYPE DescribeDead(HRESULT hr) override;
    void STDMETHODCALLTYPE ExpectCall() override { m_pWorker->Nudge(); }

    // IOPCServer
    STDMETHODIMP AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                          LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                          DWORD* pRevisedUpdateRate, REFIID riid, LPUNKNOWN* ppUnk) override;
    STDMETHODIMP GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override;
    STDMETHODIMP GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
    STDMETHODIMP GetStatus(OPCSERVERSTATUS** ppServerStatus) override;
    STDMETHODIMP RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
    STDMETHODIMP CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override;

    // IOPCServerPublicGroups
    STDMETHODIMP GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
    STDMETHODIMP RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) override;

    // IOPCBrowseServerAddressSpace
    STDMETHODIMP QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override;
    STDMETHODIMP ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override;
    STDMETHODIMP BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                  VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                  LPENUMSTRING* ppIEnumString) override;
    STDMETHODIMP GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override;
    STDMETHODIMP BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) override;

    // IOPCGroupStateMgt
    STDMETHODIMP GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                          FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                          OPCHANDLE* phServerGroup) override;
    STDMETHODIMP SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                          FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) override;
    STDMETHODIMP SetName(LPCWSTR szName) override;
    STDMETHODIMP CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;

    // IOPCPublicGroupStateMgt
    STDMETHODIMP GetState(BOOL* pPublic) override;
    STDMETHODIMP MoveToPublic() override;

    // IOPCItemMgt
    STDMETHODIMP AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                          HRESULT** ppErrors) override;
    STDMETHODIMP ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                               OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override;
    STDMETHODIMP RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;
    STDMETHODIMP SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) override;
    STDMETHODIMP SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                  HRESULT** ppErrors) override;
    STDMETHODIMP SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                              HRESULT** ppErrors) override;
    STDMETHODIMP CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override;

    // IOPCSyncIO
    STDMETHODIMP Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                      HRESULT** ppErrors) override;
    STDMETHODIMP Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) override;

    // IOPCAsyncIO
    STDMETHODIMP Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                      DWORD* pTransactionID, HRESULT** ppErrors) override;
    STDMETHODIMP Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                       DWORD* pTransactionID, HRESULT** ppErrors) override;
    STDMETHODIMP Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) override;
    STDMETHODIMP Cancel(DWORD dwTransactionID) override;

    // IDataObject: only the advises are the layer's; the rest is not
    // offered through a stand-in.
    STDMETHODIMP GetData(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        // The IDataObject contract wants ptd null even when the call fails, so that a caller or
        // proxy does not follow an uninitialised pointer.
        if (out) out->ptd = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) override;
    STDMETHODIMP DUnadvise(DWORD dwConnection) override;
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }

    // IEnumString
    STDMETHODIMP Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override;
    STDMETHODIMP Skip(ULONG celt) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumString** ppenum) override;

    // IEnumOPCItemAttributes, IEnumUnknown. A stand-in holds one kind of
    // enumerator, so Skip and Reset above serve whichever it holds.
    STDMETHODIMP Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override;
    STDMETHODIMP Clone(IEnumOPCItemAttributes** ppenum) override;
    STDMETHODIMP Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) override;
    STDMETHODIMP Clone(IEnumUnknown** ppenum) override;

private:
    // A slot is added when the object is made and whenever QueryInterface gets a new interface
    // from the server. Its reference is dropped by the job of the final Release, so a pointer from
    // Real() stays valid as long as this object does.
    struct Slot {
        IID iid;
        IUnknown* p;
    };
    // What the object holds of the worker's apartment, kept apart so that
    // the final release can hand it to the worker without allocating.
    struct Held {
        std::vector<Slot> slots;        // the real interfaces, one reference each
        std::vector<IUnknown*> sinks;   // the sink wrappers handed to DAdvise
    };

    // Receives a Held that already contains the first slot, so that the steps that can throw are
    // over before the object exists.
    BoundedOpc(OpcWorker* worker, std::shared_ptr<Held> held) : m_pWorker(worker), m_pHeld(std::move(held)) {}

    // COM requires one fixed IUnknown pointer per object. This class inherits IUnknown through
    // many bases, so the path is chosen once here and Face uses it for IID_IUnknown.
    IUnknown* Identity() { return static_cast<IOPCServer*>(this); }
    // This object's interface for riid, or null when a stand-in has none.
    void* Face(REFIID riid);
    // The real interface of kind riid; null when it was never asked for.
    IUnknown* Real(REFIID riid) const;
    template <class T>
    T* RealAs(REFIID riid) const {
        return static_cast<T*>(Real(riid));
    }
    // Runs run(state) on the worker; the state's results reach the caller
    // (state.Give) only when the call came back.
    template <class S, class F>
    HRESULT Bounded(const std::shared_ptr<S>& s, F run);
    // Calls call(real, args.Arg()...) on the real interface of kind iid
    // within the bound; *taken (when asked) tells whether the results
    // reached the caller.
    template <class I, class F, class... A>
    HRESULT CallReal(REFIID iid, bool* taken, F call, A... args);
    // Clone of the enumerator of kind iid, handed out as its stand-in.
    template <class E>
    HRESULT CloneEnum(REFIID iid, E** ppenum);
    // Replaces the real interface in *ppUnk (of kind riid) by its stand-in.
    HRESULT WrapOut(HRESULT hr, REFIID riid, LPUNKNOWN* ppUnk);

    volatile LONG m_refs = 1;
    ComPtr<OpcWorker> m_pWorker;
    std::shared_ptr<Held> m_pHeld;
    // These two references are bound through m_pHeld, so they must stay declared after it: members
    // are initialised in order of declaration. They share the lifetime of the Held object, which
    // the release job may keep beyond this one.
    std::vector<Slot>& m_slots = m_pHeld->slots;
    std::vector<IUnknown*>& m_sinks = m_pHeld->sinks;
};

// Forwards the OPC server's notifications to the layer's sink while the
// connection lives; a server that answers again after it was given up
// reaches nobody.
class BoundedSink final : public IAdviseSink {
public:
    BoundedSink(OpcWorker* worker, IAdviseSink* inner) : m_pWorker(worker), m_pInner(inner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // The wrapper answers just these IIDs and does not pass others to the inner sink, so the
        // server cannot get past the check for a dead connection.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAdviseSink) ||
            IsEqualIID(riid, kIID_BoundedSink)) {
            *ppv = static_cast<IAdviseSink*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG refs = InterlockedDecrement(&m_refs);
        if (refs == 0) delete this;
        return static_cast<ULONG>(refs);
    }
    // Whether the connection is dead is asked anew for every notification, so an advise made
    // earlier goes silent as soon as the connection is given up, without an unadvise.
    STDMETHODIMP_(void) OnDataChange(FORMATETC* f, STGMEDIUM* m) override {
        if (!m_pWorker->Dead()) m_pInner->OnDataChange(f, m);
    }
    STDMETHODIMP_(void) OnViewChange(DWORD a, LONG i) override {
        if (!m_pWorker->Dead()) m_pInner->OnViewChange(a, i);
    }
    STDMETHODIMP_(void) OnRename(IMoniker* m) override {
        if (!m_pWorker->Dead()) m_pInner->OnRename(m);
    }
    STDMETHODIMP_(void) OnSave() override {
        if (!m_pWorker->Dead()) m_pInner->OnSave();
    }
    STDMETHODIMP_(void) OnClose() override {
        if (!m_pWorker->Dead()) m_pInner->OnClose();
    }

    // Returns the pointer without a new reference; it is valid while this wrapper lives. DAdvise
    // compares it with the sink it is given to find an existing wrapper.
    IAdviseSink* Inner() const { return m_pInner.get(); }
    // One more advise served: like a sink advised directly, the layer's
    // sink carries one reference per advise while the connection holds it.
    void Hold() {
        m_pInner->AddRef();
        InterlockedIncrement(&m_holds);
    }

private:
    ~BoundedSink() {
        // Gives back the references taken by Hold. The one in m_pInner is released afterwards by
        // the member's own destructor, so the inner sink is still there during this loop.
        for (LONG i = 0; i < m_holds; ++i) m_pInner->Release();
    }
    volatile LONG m_refs = 1;
    volatile LONG m_holds = 0;
    ComPtr<OpcWorker> m_pWorker;
    ComPtr<IAdviseSink> m_pInner;
};

// ---- object ----

// The body of every method: copies in, the bounded call, results out.
#define BOUNDED_BEGIN try {
// Copying arguments and creating states can throw, and a C++ exception must not leave a COM
// method. The closing macro supplies the catch part of the try, so the two must be used as a pair
// in the same function.
#define BOUNDED_END \
    }               \
    TALVORN_CATCH_ALL


HRESULT BoundedOpc::Wrap(OpcWorker* worker, IUnknown* real, REFIID riid, void** ppv) {
    *ppv = nullptr;
    // Ownership of real moves in two stages: until the constructor has succeeded, the catch block
    // must release it; from then on it sits in a slot and p's own Release takes care of it.
    BoundedOpc* p = nullptr;
    try {
        auto held = std::make_shared<Held>();
        held->slots.push_back(Slot{riid, real});
        p = new BoundedOpc(worker, std::move(held));
    } catch (...) {
        // The release belongs on the worker because real lives in its apartment. If the job cannot
        // be queued it is done here instead, so that the reference is not lost.
        if (!worker->Post([real] { real->Release(); })) real->Release();
        return E_OUTOFMEMORY;
    }
    void* face = p->Face(riid);
    if (!face) {
        // Reached when riid is none of the kinds Face knows. This Release brings the count from 1
        // to 0 and passes real to the worker, so releasing real here as well would be one time too
        // many.
        p->Release();
        return E_NOINTERFACE;
    }
    *ppv = face;
    return S_OK;
}

ULONG BoundedOpc::Release() {
    const LONG refs = InterlockedDecrement(&m_refs);
    if (refs != 0) return static_cast<ULONG>(refs);
    // The real interfaces go on the worker, in the apartment they belong
    // to, and so do the stubs that the advises made for the sink wrappers.
    // Nothing here allocates but the queueing itself.
    std::shared_ptr<Held> held = m_pHeld;
    auto job = [held]() -> HRESULT {
        for (Slot& s : held->slots)
            if (s.p) s.p->Release();
        // Emptied after the releases, so a second run of the job would find nothing to release
        // twice.
        held->slots.clear();
        for (IUnknown* sink : held->sinks) {
            // Cuts the remote connections to the wrapper before dropping its reference. Without
            // this, a server that still holds the sink would keep the wrapper, and with it the
            // layer's sink, alive.
            CoDisconnectObject(sink, 0);
            sink->Release();
        }
        held->sinks.clear();
        return S_OK;
    };
    bool ran = false;
    HRESULT hr = S_OK;
    // A dead connection is not waited for. Then hr stays S_OK and ran stays false, which leads to
    // the posting below, where nobody waits for the job.
    if (!m_pWorker->Dead()) {
        try {
            hr = m_pWorker->Call(job, &ran);
        } catch (...) {
            hr = E_OUTOFMEMORY;
        }
    }
    // Out of memory before anything was queued: released here rather than
    // never.
    if (!ran && hr != RPC_E_TIMEOUT) {
        bool queued = false;
        try {
            queued = m_pWorker->Post(job);
        } catch (...) {
        }
        if (!queued) job();
    }
    delete this;
    return 0;
}

// Says whether the class can represent riid, not whether the server's object supports it;
// QueryInterface checks that separately. The static_cast matters, since each base has its own
// vtable pointer at its own offset. A new interface needs a line here as well as a base class.
void* BoundedOpc::Face(REFIID riid) {
    if (IsEqualIID(riid, IID_IUnknown)) return Identity();
    if (IsEqualIID(riid, IID_IOPCServer)) return static_cast<IOPCServer*>(this);
    if (IsEqualIID(riid, IID_IOPCServerPublicGroups)) return static_cast<IOPCServerPublicGroups*>(this);
    if (IsEqualIID(riid, IID_IOPCBrowseServerAddressSpace)) return static_cast<IOPCBrowseServerAddressSpace*>(this);
    if (IsEqualIID(riid, IID_IOPCGroupStateMgt)) return static_cast<IOPCGroupStateMgt*>(this);
    if (IsEqualIID(riid, IID_IOPCPublicGroupStateMgt)) return static_cast<IOPCPublicGroupStateMgt*>(this);
    if (IsEqualIID(riid, IID_IOPCItemMgt)) return static_cast<IOPCItemMgt*>(this);
    if (IsEqualIID(riid, IID_IOPCSyncIO)) return static_cast<IOPCSyncIO*>(this);
    if (IsEqualIID(riid, IID_IOPCAsyncIO)) return static_cast<IOPCAsyncIO*>(this);
    if (IsEqualIID(riid, IID_IDataObject)) return static_cast<IDataObject*>(this);
    if (IsEqualIID(riid, IID_IEnumString)) return static_cast<IEnumString*>(this);
    if (IsEqualIID(riid, IID_IEnumOPCItemAttributes)) return static_cast<IEnumOPCItemAttributes*>(this);
    if (IsEqualIID(riid, IID_IEnumUnknown)) return static_cast<IEnumUnknown*>(this);
    return nullptr;
}

// A plain search, as an object has a handful of slots at most. The pointer is returned without a
// new reference. RealAs may cast it statically because each slot was filled by asking for exactly
// that IID.
IUnknown* BoundedOpc::Real(REFIID riid) const {
    for (const Slot& s : m_slots)
        if (IsEqualIID(s.iid, riid)) return s.p;
    return nullptr;
}

BSTR BoundedOpc::DescribeDead(HRESULT hr) {
    // Both codes could also come from a server that is alive and merely failed, so the text is
    // given only when the worker is dead too. Otherwise null tells the caller that this layer has
    // nothing to add. The caller frees the BSTR.
    if (hr != E_FAIL && hr != RPC_E_TIMEOUT) return nullptr;
    if (!m_pWorker->Dead()) return nullptr;
    return hr == RPC_E_TIMEOUT ? DescribeWithCode(kTextTimedOut, hr) : SysAllocString(kTextDead);
}

STDMETHODIMP BoundedOpc::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Hands out the class pointer itself, not one of its interfaces, so the asker must cast the
    // result to BoundedOpc and nothing else, as AsBounded does.
    if (IsEqualIID(riid, kIID_BoundedOpc)) {
        *ppv = this;
        AddRef();
        return S_OK;
    }
    if (IsEqualIID(riid, kIID_IConnectionState)) {
        *ppv = static_cast<IConnectionState*>(this);
        AddRef();
        return S_OK;
    }
    void* face = Face(riid);
    if (!face) return E_NOINTERFACE;
    // The quick path: IUnknown and interfaces already fetched are answered without a call to the
    // server, so they work even on a dead connection. A refusal is not remembered, so an interface
    // the server lacks is asked for again each time.
    if (IsEqualIID(riid, IID_IUnknown) || Real(riid)) {
        AddRef();
        *ppv = face;
        return S_OK;
    }
    if (m_slots.empty()) return E_NOINTERFACE;
    // Room for the new slot is made before the server is asked. The push_back after the call then
    // cannot throw, and the reference just received cannot be lost between the two.
    BOUNDED_BEGIN
    m_slots.reserve(m_slots.size() + 1);
    struct S : CallBase {
        Out<IUnknown*> out;
        IID iid;
        ~S() {
            if (!taken) FreeInterface(out);
        }
        // The real pointer is not meant for the caller, so nothing is copied out. Bounded still
        // sets taken, after which the code below owns st.out.value.
        void Give() {}
    };
    auto s = std::make_shared<S>();
    IUnknown* null = nullptr;
    // The local only makes Arg() non-null and gives a null starting value. It is not written
    // through later, so it does not matter that it is gone if the worker finishes after a timeout.
    s->out.Init(&null);
    s->iid = riid;
    IUnknown* any = m_slots.front().p;
    HRESULT hr = Bounded(s, [any](S& st) {
        return any->QueryInterface(st.iid, reinterpret_cast<void**>(st.out.Arg()));
    });
    if (!s->taken) return hr;
    IUnknown* real = s->out.value;
    if (FAILED(hr) || !real) {
        // Covers a server that reports failure and yet returns a pointer; that reference is given
        // back on the worker.
        if (real && !m_pWorker->Post([real] { real->Release(); })) real->Release();
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    m_slots.push_back(Slot{riid, real});
    AddRef();
    *ppv = face;
    return S_OK;
    BOUNDED_END
}

template <class S, class F>
HRESULT BoundedOpc::Bounded(const std::shared_ptr<S>& s, F run) {
    bool ran = false;
    // The job keeps its own reference to the state. If the wait ends early, the server goes on
    // writing into live memory, and the state frees its results when the worker lets go of it. For
    // the same reason run must not capture references to the caller's locals.
    std::shared_ptr<S> shared = s;
    HRESULT hr;
    try {
        hr = m_pWorker->Call([shared, run]() -> HRESULT { return run(*shared); }, &ran);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // Results are copied on the caller's thread and only once the worker is done with the state,
    // so no lock is needed. This happens for a failed HRESULT too: the caller sees whatever the
    // server wrote, as with a direct call.
    if (ran) {
        s->Give();
        s->taken = true;
    }
    return hr;
}

// Call this only when the results were taken; otherwise *ppUnk still holds the caller's own
// earlier value and would be mistaken for a server object. A null result passes through, and a
// success code such as S_FALSE is kept when the wrapping succeeds.
HRESULT BoundedOpc::WrapOut(HRESULT hr, REFIID riid, LPUNKNOWN* ppUnk) {
    if (!ppUnk || !*ppUnk) return hr;
    IUnknown* real = *ppUnk;
    *ppUnk = nullptr;
    void* wrapped = nullptr;
    const HRESULT hrWrap = Wrap(m_pWorker.get(), real, riid, &wrapped);
    // Wrap has already disposed of real at this point. A failure of the server takes precedence
    // over that of the wrapping; only a success code is replaced, since the caller is getting no
    // object.
    if (FAILED(hrWrap)) return SUCCEEDED(hr) ? hrWrap : hr;
    *ppUnk = static_cast<IUnknown*>(wrapped);
    return hr;
}

template <class I, class F, class... A>
HRESULT BoundedOpc::CallReal(REFIID iid, bool* taken, F call, A... args) {
    if (taken) *taken = false;
    // No slot for iid means that this object was never asked for that interface, so no call is
    // made and *taken stays false.
    I* real = RealAs<I>(iid);
    if (!real) return E_NOINTERFACE;
    using State = ArgsCall<A...>;
    auto s = std::make_shared<State>(std::move(args)...);
    const HRESULT hr = Bounded(s, [real, call](State& st) {
        // The Arg() pointers are taken here, on the worker, from the state in its final place.
        // Taken before the wrappers were moved into the tuple, they could point into objects that
        // are gone.
        return std::apply([&](A&... a) { return call(real, a.Arg()...); }, st.args);
    });
    if (taken) *taken = s->taken;
    return hr;
}

template <class E>
HRESULT BoundedOpc::CloneEnum(REFIID iid, E** ppenum) {
    bool taken = false;
    const HRESULT hr = CallReal<E>(iid, &taken, [](E* real, E** out) { return real->Clone(out); },
                                   Arg<OutRef<E>>(ppenum));
    return taken ? WrapOut(hr, iid, reinterpret_cast<LPUNKNOWN*>(ppenum)) : hr;
}

// ---- IOPCServer ----

STDMETHODIMP BoundedOpc::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                                  LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                                  DWORD* pRevisedUpdateRate, REFIID riid, LPUNKNOWN* ppUnk) {
    // The scalar arguments travel by value in the lambda. Time bias and deadband are inputs in
    // spite of their pointers, hence InValue; the server handle, the revised rate and the group
    // are results. The IID is copied because riid is a reference to the caller's variable.
    BOUNDED_BEGIN
    const IID iid = riid;
    bool taken = false;
    const HRESULT hr = CallReal<IOPCServer>(
        IID_IOPCServer, &taken,
        [=](IOPCServer* real, LPWSTR name, LONG* bias, FLOAT* deadband, OPCHANDLE* hServer, DWORD* revised,
            IUnknown** unk) {
            return real->AddGroup(name, bActive, dwRequestedUpdateRate, hClientGroup, bias, deadband, dwLCID,
                                  hServer, revised, iid, unk);
        },
        Arg<InString>(szName), Arg<InValue<LONG>>(pTimeBias), Arg<InValue<FLOAT>>(pPercentDeadband),
        Arg<Out<OPCHANDLE>>(phServerGroup), Arg<Out<DWORD>>(pRevisedUpdateRate), Arg<OutRef<IUnknown>>(ppUnk));
    // Without the test for taken, a timeout would leave the caller's old value in *ppUnk, and
    // WrapOut would treat that as a group to be owned and released.
    return taken ? WrapOut(hr, riid, ppUnk) : hr;
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) {
    BOUNDED_BEGIN
    return CallReal<IOPCServer>(
        IID_IOPCServer, nullptr,
        [=](IOPCServer* real, LPWSTR* text) { return real->GetErrorString(dwError, dwLocale, text); },
        Arg<OutText>(ppString));
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
    BOUNDED_BEGIN
    const IID iid = riid;
    bool taken = false;
    const HRESULT hr = CallReal<IOPCServer>(
        IID_IOPCServer, &taken,
        [iid](IOPCServer* real, LPWSTR name, IUnknown** unk) { return real->GetGroupByName(name, iid, unk); },
        Arg<InString>(szName), Arg<OutRef<IUnknown>>(ppUnk));
    return taken ? WrapOut(hr, riid, ppUnk) : hr;
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
    BOUNDED_BEGIN
    return CallReal<IOPCServer>(
        IID_IOPCServer, nullptr, [](IOPCServer* real, OPCSERVERSTATUS** status) { return real->GetStatus(status); },
        Arg<OutStatus>(ppServerStatus));
    BOUNDED_END
}

// With no pointer arguments there are no wrappers: both values are captured by copy and the state
// is an empty ArgsCall.
STDMETHODIMP BoundedOpc::RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) {
    BOUNDED_BEGIN
    return CallReal<IOPCServer>(IID_IOPCServer, nullptr,
                                [=](IOPCServer* real) { return real->RemoveGroup(hServerGroup, bForce); });
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) {
    BOUNDED_BEGIN
    const IID iid = riid;
    bool taken = false;
    const HRESULT hr = CallReal<IOPCServer>(
        IID_IOPCServer, &taken,
        [=](IOPCServer* real, IUnknown** unk) { return real->CreateGroupEnumerator(dwScope, iid, unk); },
        Arg<OutRef<IUnknown>>(ppUnk));
    return taken ? WrapOut(hr, riid, ppUnk) : hr;
    BOUNDED_END
}

// ---- IOPCServerPublicGroups ----

STDMETHODIMP BoundedOpc::GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
    BOUNDED_BEGIN
    const IID iid = riid;
    bool taken = false;
    const HRESULT hr = CallReal<IOPCServerPublicGroups>(
        IID_IOPCServerPublicGroups, &taken,
        [iid](IOPCServerPublicGroups* real, LPWSTR name, IUnknown** unk) {
            return real->GetPublicGroupByName(name, iid, unk);
        },
        Arg<InString>(szName), Arg<OutRef<IUnknown>>(ppUnk));
    return taken ? WrapOut(hr, riid, ppUnk) : hr;
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) {
    BOUNDED_BEGIN
    return CallReal<IOPCServerPublicGroups>(
        IID_IOPCServerPublicGroups, nullptr,
        [=](IOPCServerPublicGroups* real) { return real->RemovePublicGroup(hServerGroup, bForce); });
    BOUNDED_END
}

// ---- IOPCBrowseServerAddressSpace ----

STDMETHODIMP BoundedOpc::QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) {
    BOUNDED_BEGIN
    return CallReal<IOPCBrowseServerAddressSpace>(
        IID_IOPCBrowseServerAddressSpace, nullptr,
        [](IOPCBrowseServerAddressSpace* real, OPCNAMESPACETYPE* type) { return real->QueryOrganization(type); },
        Arg<Out<OPCNAMESPACETYPE>>(pNameSpaceType));
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) {
    BOUNDED_BEGIN
    return CallReal<IOPCBrowseServerAddressSpace>(
        IID_IOPCBrowseServerAddressSpace, nullptr,
        [=](IOPCBrowseServerAddressSpace* real, LPWSTR name) {
            return real->ChangeBrowsePosition(dwBrowseDirection, name);
        },
        Arg<InString>(szString));
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                          VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                          LPENUMSTRING* ppIEnumString) {
    BOUNDED_BEGIN
    bool taken = false;
    const HRESULT hr = CallReal<IOPCBrowseServerAddressSpace>(
        IID_IOPCBrowseServerAddressSpace, &taken,
        [=](IOPCBrowseServerAddressSpace* real, LPWSTR filter, IEnumString** result) {
            return real->BrowseOPCItemIDs(dwBrowseFilterType, filter, vtDataTypeFilter, dwAccessRightsFilter,
                                          result);
        },
        Arg<InString>(szFilterCriteria), Arg<OutRef<IEnumString>>(ppIEnumString));
    return taken ? WrapOut(hr, IID_IEnumString, reinterpret_cast<LPUNKNOWN*>(ppIEnumString)) : hr;
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) {
    BOUNDED_BEGIN
    return CallReal<IOPCBrowseServerAddressSpace>(
        IID_IOPCBrowseServerAddressSpace, nullptr,
        [](IOPCBrowseServerAddressSpace* real, LPWSTR name, LPWSTR* id) { return real->GetItemID(name, id); },
        Arg<InString>(szItemDataID), Arg<OutText>(szItemID));
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) {
    BOUNDED_BEGIN
    bool taken = false;
    const HRESULT hr = CallReal<IOPCBrowseServerAddressSpace>(
        IID_IOPCBrowseServerAddressSpace, &taken,
        [](IOPCBrowseServerAddressSpace* real, LPWSTR id, IEnumString** result) {
            return real->BrowseAccessPaths(id, result);
        },
        Arg<InString>(szItemID), Arg<OutRef<IEnumString>>(ppIEnumString));
    return taken ? WrapOut(hr, IID_IEnumString, reinterpret_cast<LPUNKNOWN*>(ppIEnumString)) : hr;
    BOUNDED_END
}

// ---- IOPCGroupStateMgt ----

STDMETHODIMP BoundedOpc::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                                  FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                                  OPCHANDLE* phServerGroup) {
    // The group name is the one result here that owns memory, so it is an OutText while the
    // numbers are plain Outs. Any of the eight pointers may be null and reaches the server as
    // null.
    BOUNDED_BEGIN
    return CallReal<IOPCGroupStateMgt>(
        IID_IOPCGroupStateMgt, nullptr,
        [](IOPCGroupStateMgt* real, DWORD* rate, BOOL* active, LPWSTR* name, LONG* bias, FLOAT* deadband,
           DWORD* lcid, OPCHANDLE* hClient, OPCHANDLE* hServer) {
            return real->GetState(rate, active, name, bias, deadband, lcid, hClient, hServer);
        },
        Arg<Out<DWORD>>(pUpdateRate), Arg<Out<BOOL>>(pActive), Arg<OutText>(ppName), Arg<Out<LONG>>(pTimeBias),
        Arg<Out<FLOAT>>(pPercentDeadband), Arg<Out<DWORD>>(pLCID), Arg<Out<OPCHANDLE>>(phClientGroup),
        Arg<Out<OPCHANDLE>>(phServerGroup));
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                                  LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) {
    // The revised rate is the only output. The other pointers are optional inputs, copied if
    // present, and a null one tells the server that this setting was not supplied.
    BOUNDED_BEGIN
    return CallReal<IOPCGroupStateMgt>(
        IID_IOPCGroupStateMgt, nullptr,
        [](IOPCGroupStateMgt* real, DWORD* rate, DWORD* revised, BOOL* active, LONG* bias, FLOAT* deadband,
           DWORD* lcid, OPCHANDLE* hClient) {
            return real->SetState(rate, revised, active, bias, deadband, lcid, hClient);
        },
        Arg<InValue<DWORD>>(pRequestedUpdateRate), Arg<Out<DWORD>>(pRevisedUpdateRate), Arg<InValue<BOOL>>(pActive),
        Arg<InValue<LONG>>(pTimeBias), Arg<InValue<FLOAT>>(pPercentDeadband), Arg<InValue<DWORD>>(pLCID),
        Arg<InValue<OPCHANDLE>>(phClientGroup));
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::SetName(LPCWSTR szName) {
    BOUNDED_BEGIN
    return CallReal<IOPCGroupStateMgt>(
        IID_IOPCGroupStateMgt, nullptr, [](IOPCGroupStateMgt* real, LPWSTR name) { return real->SetName(name); },
        Arg<InString>(szName));
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
    BOUNDED_BEGIN
    const IID iid = riid;
    bool taken = false;
    const HRESULT hr = CallReal<IOPCGroupStateMgt>(
        IID_IOPCGroupStateMgt, &taken,
        [iid](IOPCGroupStateMgt* real, LPWSTR name, IUnknown** unk) { return real->CloneGroup(name, iid, unk); },
        Arg<InString>(szName), Arg<OutRef<IUnknown>>(ppUnk));
    return taken ? WrapOut(hr, riid, ppUnk) : hr;
    BOUNDED_END
}

// ---- IOPCPublicGroupStateMgt ----

STDMETHODIMP BoundedOpc::GetState(BOOL* pPublic) {
    BOUNDED_BEGIN
    return CallReal<IOPCPublicGroupStateMgt>(
        IID_IOPCPublicGroupStateMgt, nullptr,
        [](IOPCPublicGroupStateMgt* real, BOOL* pub) { return real->GetState(pub); }, Arg<Out<BOOL>>(pPublic));
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::MoveToPublic() {
    BOUNDED_BEGIN
    return CallReal<IOPCPublicGroupStateMgt>(IID_IOPCPublicGroupStateMgt, nullptr,
                                             [](IOPCPublicGroupStateMgt* real) { return real->MoveToPublic(); });
    BOUNDED_END
}

// ---- IOPCItemMgt ----

namespace {
// The state of the item-list calls that take item definitions and answer
// item results beside per-item errors.
struct ItemDefsCall : CallBase {
    DWORD n = 0;
    InItemDefs defs;
    Out<OPCITEMRESULT*> results;
    Out<HRESULT*> errors;
    // Runs with taken false also when the method returned before the call was made. The result
    // members are then uninitialised by Init, their caller pointer is null, and Produced() keeps
    // the helpers from freeing anything.
    ~ItemDefsCall() {
        if (!taken) {
            FreeItemResults(results, n);
            FreeErrors(errors);
        }
    }
    void Give() {
        results.Give();
        errors.Give();
    }
};
}  // namespace

STDMETHODIMP BoundedOpc::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                                  HRESULT** ppErrors) {
    BOUNDED_BEGIN
    auto* real = RealAs<IOPCItemMgt>(IID_IOPCItemMgt);
    if (!real) return E_NOINTERFACE;
    auto s = std::make_shared<ItemDefsCall>();
    // Besides being the count sent to the server, n tells the destructor how many results to go
    // through for blobs, so it has to be set before the call can run.
    s->n = dwCount;
    TALVORN_RETURN_IF_FAILED(s->defs.Init(pItemArray, dwCount));
    s->results.Init(ppAddResults);
    s->errors.Init(ppErrors);
    return Bounded(s, [=](ItemDefsCall& st) {
        return real->AddItems(st.n, st.defs.Arg(), st.results.Arg(), st.errors.Arg());
    });
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                       OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) {
    BOUNDED_BEGIN
    auto* real = RealAs<IOPCItemMgt>(IID_IOPCItemMgt);
    if (!real) return E_NOINTERFACE;
    auto s = std::make_shared<ItemDefsCall>();
    s->n = dwCount;
    TALVORN_RETURN_IF_FAILED(s->defs.Init(pItemArray, dwCount));
    s->results.Init(ppValidationResults);
    s->errors.Init(ppErrors);
    return Bounded(s, [=](ItemDefsCall& st) {
        return real->ValidateItems(st.n, st.defs.Arg(), bBlobUpdate, st.results.Arg(), st.errors.Arg());
    });
    BOUNDED_END
}

namespace {
// The state of the item-list calls that answer only per-item errors.
struct HandlesCall : CallBase {
    // Used as it is by RemoveItems and SetActiveState, and as a base by the calls that need
    // further arrays or results. A derived state with results of its own must define a Give that
    // also calls this one.
    DWORD n = 0;
    InArray<OPCHANDLE> handles;
    Out<HRESULT*> errors;
    ~HandlesCall() {
        if (!taken) FreeErrors(errors);
    }
    void Give() { errors.Give(); }
};
}  // namespace

STDMETHODIMP BoundedOpc::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
    BOUNDED_BEGIN
    auto* real = RealAs<IOPCItemMgt>(IID_IOPCItemMgt);
    if (!real) return E_NOINTERFACE;
    auto s = std::make_shared<HandlesCall>();
    s->n = dwCount;
    s->handles.Init(phServer, dwCount);
    s->errors.Init(ppErrors);
    return Bounded(s, [=](HandlesCall& st) { return real->RemoveItems(st.n, st.handles.Arg(), st.errors.Arg()); });
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) {
    BOUNDED_BEGIN
    auto* real = RealAs<IOPCItemMgt>(IID_IOPCItemMgt);
    if (!real) return E_NOINTERFACE;
    auto s = std::make_shared<HandlesCall>();
    s->n = dwCount;
    s->handles.Init(phServer, dwCount);
    s->errors.Init(ppErrors);
    return Bounded(s, [=](HandlesCall& st) {
        return real->SetActiveState(st.n, st.handles.Arg(), bActive, st.errors.Arg());
    });
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                          HRESULT** ppErrors) {
    BOUNDED_BEGIN
    auto* real = RealAs<IOPCItemMgt>(IID_IOPCItemMgt);
    if (!real) return E_NOINTERFACE;
    // Adds just an input array, which frees itself. Give and the freeing of the errors are
    // inherited. The local type has no virtual functions, but make_shared creates and destroys it
    // as S, so both parts are destroyed properly.
    struct S : HandlesCall {
        InArray<OPCHANDLE> clients;
    };
    auto s = std::make_shared<S>();
    s->n = dwCount;
    s->handles.Init(phServer, dwCount);
    s->clients.Init(phClient, dwCount);
    s->errors.Init(ppErrors);
    return Bounded(s, [=](S& st) {
        return real->SetClientHandles(st.n, st.handles.Arg(), st.clients.Arg(), st.errors.Arg());
    });
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                      HRESULT** ppErrors) {
    BOUNDED_BEGIN
    auto* real = RealAs<IOPCItemMgt>(IID_IOPCItemMgt);
    if (!real) return E_NOINTERFACE;
    struct S : HandlesCall {
        InArray<VARTYPE> types;
    };
    auto s = std::make_shared<S>();
    s->n = dwCount;
    s->handles.Init(phServer, dwCount);
    s->types.Init(pRequestedDatatypes, dwCount);
    s->errors.Init(ppErrors);
    return Bounded(s, [=](S& st) {
        return real->SetDatatypes(st.n, st.handles.Arg(), st.types.Arg(), st.errors.Arg());
    });
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) {
    BOUNDED_BEGIN
    auto* real = RealAs<IOPCItemMgt>(IID_IOPCItemMgt);
    if (!real) return E_NOINTERFACE;
    struct S : CallBase {
        Out<IUnknown*> unk;
        IID iid;
        ~S() {
            if (!taken) FreeInterface(unk);
        }
        void Give() { unk.Give(); }
    };
    auto s = std::make_shared<S>();
    s->unk.Init(ppUnk);
    s->iid = riid;
    HRESULT hr = Bounded(s, [=](S& st) { return real->CreateEnumerator(st.iid, st.unk.Arg()); });
    // Same rule as after CallReal: unless the results were taken, ppUnk was not written and must
    // not go to WrapOut.
    if (!s->taken) return hr;
    return WrapOut(hr, riid, ppUnk);
    BOUNDED_END
}

// ---- IOPCSyncIO ----

STDMETHODIMP BoundedOpc::Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                              OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) {
    BOUNDED_BEGIN
    auto* real = RealAs<IOPCSyncIO>(IID_IOPCSyncIO);
    if (!real) return E_NOINTERFACE;
    struct S : HandlesCall {
        Out<OPCITEMSTATE*> values;
        // Runs before the base destructor, so n is still available here and the errors are freed
        // after the values, both under the same taken flag.
        ~S() {
            if (!taken) FreeStates(values, n);
        }
        // Hides HandlesCall::Give. Bounded is instantiated with S and therefore calls this
        // version, which has to pass on the errors itself.
        void Give() {
            HandlesCall::Give();
            values.Give();
        }
    };
    auto s = std::make_shared<S>();
    s->n = dwCount;
    s->handles.Init(phServer, dwCount);
    s->values.Init(ppItemValues);
    s->errors.Init(ppErrors);
    return Bounded(s, [=](S& st) {
        return real->Read(dwSource, st.n, st.handles.Arg(), st.values.Arg(), st.errors.Arg());
    });
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) {
    BOUNDED_BEGIN
    auto* real = RealAs<IOPCSyncIO>(IID_IOPCSyncIO);
    if (!real) return E_NOINTERFACE;
    struct S : HandlesCall {
        InVariants values;
    };
    auto s = std::make_shared<S>();
    s->n = dwCount;
    s->handles.Init(phServer, dwCount);
    // Copying can fail, for example for lack of memory with a large string or array. The method
    // then returns before the server has seen any value, so there is no partial write.
    HRESULT hrCopy = s->values.Init(pItemValues, dwCount);
    if (FAILED(hrCopy)) return hrCopy;
    s->errors.Init(ppErrors);
    return Bounded(s, [=](S& st) { return real->Write(st.n, st.handles.Arg(), st.values.Arg(), st.errors.Arg()); });
    BOUNDED_END
}

// ---- IOPCAsyncIO ----

STDMETHODIMP BoundedOpc::Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                              DWORD* pTransactionID, HRESULT** ppErrors) {
    BOUNDED_BEGIN
    auto* real = RealAs<IOPCAsyncIO>(IID_IOPCAsyncIO);
    if (!real) return E_NOINTERFACE;
    struct S : HandlesCall {
        // A plain number, so nothing has to be freed if the caller gave up; just the error array
        // from the base needs that. After a timeout the caller does not learn the transaction ID,
        // even if the server did start the read.
        Out<DWORD> transaction;
        void Give() {
            HandlesCall::Give();
            transaction.Give();
        }
    };
    auto s = std::make_shared<S>();
    s->n = dwCount;
    s->handles.Init(phServer, dwCount);
    s->transaction.Init(pTransactionID);
    s->errors.Init(ppErrors);
    return Bounded(s, [=](S& st) {
        return real->Read(dwConnection, dwSource, st.n, st.handles.Arg(), st.transaction.Arg(), st.errors.Arg());
    });
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                               DWORD* pTransactionID, HRESULT** ppErrors) {
    BOUNDED_BEGIN
    auto* real = RealAs<IOPCAsyncIO>(IID_IOPCAsyncIO);
    if (!real) return E_NOINTERFACE;
    struct S : HandlesCall {
        InVariants values;
        Out<DWORD> transaction;
        // Both results are passed on here, while the copied values stay with the state and are
        // cleared by their own destructor.
        void Give() {
            HandlesCall::Give();
            transaction.Give();
        }
    };
    auto s = std::make_shared<S>();
    s->n = dwCount;
    s->handles.Init(phServer, dwCount);
    HRESULT hrCopy = s->values.Init(pItemValues, dwCount);
    if (FAILED(hrCopy)) return hrCopy;
    s->transaction.Init(pTransactionID);
    s->errors.Init(ppErrors);
    return Bounded(s, [=](S& st) {
        return real->Write(dwConnection, st.n, st.handles.Arg(), st.values.Arg(), st.transaction.Arg(),
                           st.errors.Arg());
    });
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) {
    BOUNDED_BEGIN
    return CallReal<IOPCAsyncIO>(
        IID_IOPCAsyncIO, nullptr,
        [=](IOPCAsyncIO* real, DWORD* transaction) { return real->Refresh(dwConnection, dwSource, transaction); },
        Arg<Out<DWORD>>(pTransactionID));
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::Cancel(DWORD dwTransactionID) {
    BOUNDED_BEGIN
    return CallReal<IOPCAsyncIO>(IID_IOPCAsyncIO, nullptr,
                                 [=](IOPCAsyncIO* real) { return real->Cancel(dwTransactionID); });
    BOUNDED_END
}

// ---- IDataObject ----

STDMETHODIMP BoundedOpc::DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) {
    BOUNDED_BEGIN
    auto* real = RealAs<IDataObject>(IID_IDataObject);
    if (!real) return E_NOINTERFACE;
    // Done before the advise for the same reason as in QueryInterface: once the server holds the
    // sink, recording it must not be able to fail.
    m_sinks.reserve(m_sinks.size() + 1);
    // One wrapper per sink: the server sees one sink advised for several
    // formats as the same object, as it would without the stand-in.
    BoundedSink* sink = nullptr;
    // The cast holds because DAdvise is the only place that adds to m_sinks, and it adds nothing
    // but BoundedSinks. The AddRef makes the reference that the call's state will release; for a
    // new wrapper its initial count of 1 plays that part.
    for (IUnknown* held : m_sinks)
        if (static_cast<BoundedSink*>(held)->Inner() == pAdvSink) {
            sink = static_cast<BoundedSink*>(held);
            sink->AddRef();
            break;
        }
    if (!sink && pAdvSink) sink = new (std::nothrow) BoundedSink(m_pWorker.get(), pAdvSink);
    if (pAdvSink && !sink) return E_OUTOFMEMORY;
    // Asked before the call, since it decides afterwards whether this is another advise of a
    // recorded wrapper or the first one of a new wrapper.
    const bool known = sink && std::find(m_sinks.begin(), m_sinks.end(), static_cast<IUnknown*>(sink)) != m_sinks.end();
    struct S : CallBase {
        InValue<FORMATETC> format;
        IAdviseSink* sink = nullptr;
        Out<DWORD> connection;
        ~S() {
            // The state owns a reference to the wrapper so that it still exists if the worker
            // makes the advise after the caller has returned.
            if (sink) sink->Release();
        }
        void Give() { connection.Give(); }
    };
    auto s = std::make_shared<S>();
    s->format.Init(pformatetc);
    s->sink = sink;
    s->connection.Init(pdwConnection);
    HRESULT hr = Bounded(s, [=](S& st) { return real->DAdvise(st.format.Arg(), advf, st.sink, st.connection.Arg()); });
    // The first advise is covered by the wrapper's own m_pInner, so only later ones add a
    // reference. Three successful advises of the same sink leave m_holds at 2. Here sink is still
    // valid through s.
    if (s->taken && sink && known && SUCCEEDED(hr)) sink->Hold();
    if (s->taken && sink && !known) {
        // Kept for the cut at the end: the stub the advise made for it
        // lives in the worker's apartment.
        sink->AddRef();
        m_sinks.push_back(sink);
    }
    return hr;
    BOUNDED_END
}

// Only forwards the call. The wrapper and its holds stay recorded until the final release of this
// object, so advising the same sink again finds the same wrapper.
STDMETHODIMP BoundedOpc::DUnadvise(DWORD dwConnection) {
    BOUNDED_BEGIN
    return CallReal<IDataObject>(IID_IDataObject, nullptr,
                                 [=](IDataObject* real) { return real->DUnadvise(dwConnection); });
    BOUNDED_END
}

// ---- IEnumString ----

STDMETHODIMP BoundedOpc::Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) {
    BOUNDED_BEGIN
    auto* real = RealAs<IEnumString>(IID_IEnumString);
    if (!real) return E_NOINTERFACE;
    struct S : CallBase {
        LPOLESTR* caller = nullptr;
        std::vector<LPOLESTR> strings, initial;
        Out<ULONG> fetched;
        ~S() {
            if (taken) return;
            for (size_t i = 0; i < strings.size(); ++i)
                if (strings[i] && strings[i] != initial[i]) CoTaskMemFree(strings[i]);
        }
        void Give() {
            fetched.Give();
            // Writes back all celt entries. If 5 were asked for and 2 delivered, entries 2 to 4
            // get the values they had before, so the caller sees no change there.
            if (caller)
                for (size_t i = 0; i < strings.size(); ++i) caller[i] = strings[i];
        }
    };
    auto s = std::make_shared<S>();
    s->caller = rgelt;
    if (rgelt) {
        // Reads celt entries from the caller's array, which must therefore be that long even
        // though it is an output. Copying the old contents is what lets the destructor recognise
        // new strings.
        s->strings.assign(rgelt, rgelt + celt);
        s->initial = s->strings;
    }
    s->fetched.Init(pceltFetched);
    return Bounded(s, [=](S& st) {
        return real->Next(celt, st.caller ? (st.strings.empty() ? nullptr : st.strings.data()) : nullptr,
                          st.fetched.Arg());
    });
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::Skip(ULONG celt) {
    BOUNDED_BEGIN
    auto* strings = RealAs<IEnumString>(IID_IEnumString);
    auto* attributes = RealAs<IEnumOPCItemAttributes>(IID_IEnumOPCItemAttributes);
    auto* unknowns = RealAs<IEnumUnknown>(IID_IEnumUnknown);
    // The slot that is filled decides which enumerator is called. The three pointers are looked up
    // here on the caller's thread and the lambda takes copies of them.
    if (!strings && !attributes && !unknowns) return E_NOINTERFACE;
    return Bounded(std::make_shared<ArgsCall<>>(), [=](ArgsCall<>&) {
        return strings ? strings->Skip(celt) : attributes ? attributes->Skip(celt) : unknowns->Skip(celt);
    });
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::Reset() {
    BOUNDED_BEGIN
    auto* strings = RealAs<IEnumString>(IID_IEnumString);
    auto* attributes = RealAs<IEnumOPCItemAttributes>(IID_IEnumOPCItemAttributes);
    auto* unknowns = RealAs<IEnumUnknown>(IID_IEnumUnknown);
    if (!strings && !attributes && !unknowns) return E_NOINTERFACE;
    return Bounded(std::make_shared<ArgsCall<>>(), [=](ArgsCall<>&) {
        return strings ? strings->Reset() : attributes ? attributes->Reset() : unknowns->Reset();
    });
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::Clone(IEnumString** ppenum) {
    BOUNDED_BEGIN
    return CloneEnum(IID_IEnumString, ppenum);
    BOUNDED_END
}

// ---- IEnumOPCItemAttributes ----

void FreeAttributes(OPCITEMATTRIBUTES* a, ULONG n) {
    if (!a) return;
    for (ULONG i = 0; i < n; ++i) {
        CoTaskMemFree(a[i].szAccessPath);
        CoTaskMemFree(a[i].szItemID);
        CoTaskMemFree(a[i].pBlob);
        VariantClear(&a[i].vEUInfo);
    }
    CoTaskMemFree(a);
}

STDMETHODIMP BoundedOpc::Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) {
    BOUNDED_BEGIN
    auto* real = RealAs<IEnumOPCItemAttributes>(IID_IEnumOPCItemAttributes);
    if (!real) return E_NOINTERFACE;
    struct S : CallBase {
        Out<OPCITEMATTRIBUTES*> items;
        Out<ULONG> fetched;
        // Number of records the server reported, kept in the state because the destructor needs it
        // and must not depend on whether the caller asked for the count.
        ULONG count = 0;
        ~S() {
            if (!taken && items.Produced()) FreeAttributes(items.value, count);
        }
        void Give() {
            items.Give();
            fetched.Give();
        }
    };
    auto s = std::make_shared<S>();
    s->items.Init(ppItemArray);
    s->fetched.Init(pceltFetched);
    return Bounded(s, [=](S& st) {
        ULONG local = 0;
        // If the caller passed null for the count, a local takes its place so that the number is
        // known for freeing. Unlike the string version, the server then always gets a non-null
        // pointer.
        ULONG* fetched = st.fetched.Arg() ? st.fetched.Arg() : &local;
        const HRESULT hr = real->Next(celt, st.items.Arg(), fetched);
        st.count = *fetched;
        return hr;
    });
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::Clone(IEnumOPCItemAttributes** ppenum) {
    BOUNDED_BEGIN
    return CloneEnum(IID_IEnumOPCItemAttributes, ppenum);
    BOUNDED_END
}

// ---- IEnumUnknown ----

STDMETHODIMP BoundedOpc::Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) {
    BOUNDED_BEGIN
    auto* real = RealAs<IEnumUnknown>(IID_IEnumUnknown);
    if (!real) return E_NOINTERFACE;
    struct S : CallBase {
        std::vector<IUnknown*> items;
        Out<ULONG> fetched;
        ULONG count = 0;
        ~S() {
            if (taken) return;
            // Limited by items.size() as well, because the count comes from the server, or from
            // the caller's variable if the server did not write it, and may be larger than the
            // array.
            for (ULONG i = 0; i < count && i < items.size(); ++i)
                if (items[i]) items[i]->Release();
        }
        // Hands over just the count. The interfaces are real ones and must be wrapped first, which
        // the method does after the call.
        void Give() { fetched.Give(); }
    };
    auto s = std::make_shared<S>();
    s->items.assign(celt, nullptr);
    s->fetched.Init(pceltFetched);
    HRESULT hr = Bounded(s, [=](S& st) {
        ULONG local = 0;
        ULONG* fetched = st.fetched.Arg() ? st.fetched.Arg() : &local;
        // On the worker rgelt is tested for null and not dereferenced; the server writes into the
        // state's array.
        const HRESULT h = real->Next(celt, rgelt ? (st.items.empty() ? nullptr : st.items.data()) : nullptr, fetched);
        st.count = *fetched;
        return h;
    });
    if (!s->taken || !rgelt) return hr;
    // Each one the server's object, handed out as its stand-in.
    for (ULONG i = 0; i < s->count && i < s->items.size(); ++i) {
        IUnknown* one = s->items[i];
        s->items[i] = nullptr;
        rgelt[i] = nullptr;
        if (!one) continue;
        void* wrapped = nullptr;
        if (SUCCEEDED(Wrap(m_pWorker.get(), one, IID_IUnknown, &wrapped))) rgelt[i] = static_cast<IUnknown*>(wrapped);
    }
    return hr;
    BOUNDED_END
}

STDMETHODIMP BoundedOpc::Clone(IEnumUnknown** ppenum) {
    BOUNDED_BEGIN
    return CloneEnum(IID_IEnumUnknown, ppenum);
    BOUNDED_END
}

BoundedOpc* AsBounded(IUnknown* p) {
    if (!p) return nullptr;
    void* out = nullptr;
    if (FAILED(p->QueryInterface(kIID_BoundedOpc, &out)) || !out) return nullptr;
    auto* b = static_cast<BoundedOpc*>(out);
    b->Release();
    return b;
}

}  // namespace

HRESULT ActivateBoundedServer(REFCLSID clsid, DWORD timeoutMs, IOPCServer** server, HRESULT* hrActivate,
                              HRESULT* hrInterface) {
    *server = nullptr;
    *hrActivate = E_FAIL;
    *hrInterface = S_OK;
    ComPtr<OpcWorker> worker = ComPtr<OpcWorker>::Attach(OpcWorker::Start(timeoutMs));
    if (!worker) {
        *hrActivate = E_OUTOFMEMORY;
        return E_OUTOFMEMORY;
    }
    struct S {
        CLSID clsid;
        HRESULT hrActivate = E_FAIL;
        HRESULT hrInterface = S_OK;
        IOPCServer* server = nullptr;
        bool taken = false;
        ~S() {
            // For a server that started after the caller gave up: its reference is dropped with
            // the state.
            if (!taken && server) server->Release();
        }
    };
    std::shared_ptr<S> s;
    try {
        s = std::make_shared<S>();
    } catch (...) {
        *hrActivate = E_OUTOFMEMORY;
        return E_OUTOFMEMORY;
    }
    s->clsid = clsid;
    bool ran = false;
    HRESULT hr;
    try {
        hr = worker->Call(
            [s]() -> HRESULT {
                ComPtr<IUnknown> unknown;
                HRESULT h = CoCreateInstance(s->clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                             unknown.put_void());
                if (FAILED(h) || !unknown) {
                    s->hrActivate = FAILED(h) ? h : E_POINTER;
                    // Failures are recorded in the state and the job itself returns S_OK, so the
                    // HRESULT of Call speaks only of the worker and the time limit.
                    return S_OK;
                }
                s->hrActivate = S_OK;
                ComPtr<IOPCServer> opc;
                h = unknown.query(IID_IOPCServer, &opc);
                // Dropped explicitly once it has been used to ask for IOPCServer; from here on opc
                // holds the one reference that is passed on through s->server.
                unknown.reset();
                if (FAILED(h) || !opc) {
                    s->hrInterface = FAILED(h) ? h : E_NOINTERFACE;
                    return S_OK;
                }
                s->server = opc.detach();
                return S_OK;
            },
            &ran);
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    // The job did not finish in time or could not be run, so the fields of s may still be changing
    // on the worker and are not read.
    if (!ran) {
        *hrActivate = hr;
        return hr;
    }
    s->taken = true;
    *hrActivate = s->hrActivate;
    *hrInterface = s->hrInterface;
    if (s->server) {
        void* wrapped = nullptr;
        hr = BoundedOpc::Wrap(worker.get(), s->server, IID_IOPCServer, &wrapped);
        if (SUCCEEDED(hr)) *server = static_cast<IOPCServer*>(wrapped);
        else *hrActivate = hr;
    }
    return hr;
}

IUnknown* BoundedTarget(IUnknown* p, REFIID riid) {
    void* sink = nullptr;
    if (p && SUCCEEDED(p->QueryInterface(kIID_BoundedSink, &sink)) && sink) {
        auto* wrapper = static_cast<BoundedSink*>(static_cast<IAdviseSink*>(sink));
        wrapper->Release();
        return wrapper->Inner();
    }
    BoundedOpc* b = AsBounded(p);
    return b ? b->Target(riid) : p;
}


}  // namespace talvorn
