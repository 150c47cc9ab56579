/*
 * Plays one OPC group for the tests: a COM object with a facet per interface answers the client,
 * and the group state behind it holds items, advises, transactions and the programmed results. A
 * typical call writes its arguments into a FakeCall, nulls its out pointers, passes Enter, and
 * then answers from the program or from the item table. Asynchronous calls just record a
 * transaction; the test later calls CompleteRead or CompleteWrite, which builds a stream and hands
 * it to the sink that DAdvise stored. The COM object shares ownership of the state, while the
 * state points back at the object only until ObjectEnded, so the group can be inspected after the
 * client has released it.
 */
#include "support/FakeOpcGroup.h"

#include <cstring>

#include "frame/Scoped.h"

#include "support/FakeComObject.h"
#include "support/FakeDescribe.h"
#include "support/FakeEnumItemAttributes.h"
#include "support/FakeOpcServer.h"
#include "support/StreamBuilder.h"

namespace talvorn::test {
namespace {

void LogHandles(FakeCall& call, const char* key, const OPCHANDLE* handles, DWORD count) {
    call.Add(key, HandleList(handles, count));
}

// Writes one entry per field, keyed by position, such as "pItemArray[0].szItemID". Callers log
// before they check arguments, so a null array must be handled here, and a non-null one must
// really hold count entries. A count of 0 with a non-null array leaves no entry.
void LogItemDefs(FakeCall& call, const OPCITEMDEF* defs, DWORD count) {
    if (!defs) {
        call.Add("pItemArray", "<null>");
        return;
    }
    for (DWORD i = 0; i < count; ++i) {
        std::string k = "pItemArray[" + std::to_string(i) + "].";
        call.Add(k + "szAccessPath", Utf8(defs[i].szAccessPath));
        call.Add(k + "szItemID", Utf8(defs[i].szItemID));
        call.Add(k + "bActive", defs[i].bActive);
        call.Add(k + "hClient", defs[i].hClient);
        call.Add(k + "dwBlobSize", defs[i].dwBlobSize);
        call.Add(k + "pBlob", PtrText(defs[i].pBlob));
        call.Add(k + "vtRequestedDataType", static_cast<int>(defs[i].vtRequestedDataType));
    }
}

// Like LogItemDefs, this runs before the argument checks, so a null array becomes a single
// "<null>" entry instead of being read.
void LogValues(FakeCall& call, const VARIANT* values, DWORD count) {
    if (!values) {
        call.Add("pItemValues", "<null>");
        return;
    }
    for (DWORD i = 0; i < count; ++i) call.Add("pItemValues[" + std::to_string(i) + "]", VariantText(values[i]));
}

// Allocates with CoTaskMemAlloc because the client frees the arrays with CoTaskMemFree. A count of
// 0 still allocates one element, so a null result means that memory ran out and nothing else. The
// zero fill makes untouched entries S_OK, VT_EMPTY or null pointers; no constructor runs, so T has
// to be plain data.
template <class T>
T* TaskArray(DWORD n) {
    void* p = CoTaskMemAlloc(sizeof(T) * (n ? n : 1));
    if (p) memset(p, 0, sizeof(T) * (n ? n : 1));
    return static_cast<T*>(p);
}

// The decision of a handle-list method: per-item errors and the result.
struct ListAnswer {
    bool failed = false;  // a failure result: no arrays, no effect
    HRESULT hr = S_OK;
    // One entry per handle the client passed, whatever length the program sets for the arrays
    // handed out.
    std::vector<HRESULT> errors;
    // Length of the arrays handed out. It equals the count asked for unless the program sets
    // another, so it can be larger or smaller than errors.size().
    DWORD elements = 0;
};

}  // namespace

// The COM side of one group.
class FakeGroupObject final : public FakeComObject {
public:
    // The base class is initialised before m_state, so the world and the label are read from the
    // pointer before it is moved away.
    explicit FakeGroupObject(std::shared_ptr<FakeOpcGroup> state)
        : FakeComObject(state->WorldPtr(), state->Label(), "group"),
          m_state(std::move(state)),
          m_unknown(this, "IUnknown"),
          m_itemMgt(this, "IOPCItemMgt"),
          m_stateMgt(this, "IOPCGroupStateMgt"),
          m_public(this, "IOPCPublicGroupStateMgt"),
          m_sync(this, "IOPCSyncIO"),
          m_async(this, "IOPCAsyncIO"),
          m_data(this, "IDataObject") {}

    // May run after Retire has already ended the object. EndOfLife swaps the advise table out, so
    // a second pass cannot release the same sink twice.
    ~FakeGroupObject() override { EndOfLife(); }

    // The same pointer FindFacet gives for IID_IUnknown. COM clients compare IUnknown pointers to
    // tell whether two interfaces belong to one object, so the two must agree.
    IUnknown* Identity() { return &m_unknown; }

    // Releases the advise sinks while the group itself lives on, and returns how many there were.
    // The extra reference keeps this object alive should a sink's release drop the client's last
    // reference to the group.
    int DropSinks() override {
        AddRefObject();
        int n;
        {
            // The inner block makes the sinks go before ReleaseObject. Swapping them into a local
            // first means a sink that calls back during its release sees an empty advise table and
            // not one being destroyed. The count is kept in n because the object may be gone after
            // ReleaseObject.
            std::vector<FakeAdvise> sinks;
            sinks.swap(m_state->MutableAdvises());
            n = static_cast<int>(sinks.size());
        }
        ReleaseObject();
        return n;
    }

protected:
    void Retire() override { EndOfLife(); }

    // Returns the facet without adding a reference. An interface not listed here yields null.
    IUnknown* FindFacet(REFIID riid) override {
        if (IsEqualIID(riid, IID_IUnknown)) return &m_unknown;
        if (IsEqualIID(riid, IID_IOPCItemMgt)) return &m_itemMgt;
        if (IsEqualIID(riid, IID_IOPCGroupStateMgt)) return &m_stateMgt;
        if (IsEqualIID(riid, IID_IOPCPublicGroupStateMgt)) return &m_public;
        if (IsEqualIID(riid, IID_IOPCSyncIO)) return &m_sync;
        if (IsEqualIID(riid, IID_IOPCAsyncIO)) return &m_async;
        if (IsEqualIID(riid, IID_IDataObject)) return &m_data;
        return nullptr;
    }
    bool Refuses(REFIID riid) const override { return m_state->Refuses(riid); }

private:
    using G = FakeGroupObject;

    // The order matters: first the table is emptied, then the state forgets this object, and the
    // sinks are released last, when the local vector goes out of scope. A sink that calls back
    // while it is released then meets a group without advises and without an object.
    void EndOfLife() {
        std::vector<FakeAdvise> sinks;
        sinks.swap(m_state->MutableAdvises());
        m_state->ObjectEnded();
        // sinks released here, after the state no longer points at us
    }

    // The interfaces are separate member objects instead of bases of the group, so methods of
    // equal name, such as Read and Write of IOPCSyncIO and IOPCAsyncIO, stay apart and lead to
    // differently named methods of the owner.
    class UnknownFacet final : public FakeFacet<IUnknown, G> {
    public:
        using FakeFacet::FakeFacet;
    };

    // The facets hold no state of their own and forward to the owner. The bodies build strings and
    // vectors, which can throw, and a C++ exception must not leave a COM method, so a new
    // forwarding method belongs inside FakeGuard too.
    class ItemMgtFacet final : public FakeFacet<IOPCItemMgt, G> {
    public:
        using FakeFacet::FakeFacet;
        STDMETHODIMP AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                              HRESULT** ppErrors) override {
            return FakeGuard([&] { return m_owner->AddItems(dwCount, pItemArray, ppAddResults, ppErrors); });
        }
        STDMETHODIMP ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                   OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override {
            return FakeGuard([&] {
                return m_owner->ValidateItems(dwCount, pItemArray, bBlobUpdate, ppValidationResults, ppErrors);
            });
        }
        STDMETHODIMP RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override {
            return FakeGuard([&] { return m_owner->RemoveItems(dwCount, phServer, ppErrors); });
        }
        STDMETHODIMP SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) override {
            return FakeGuard([&] { return m_owner->SetActiveState(dwCount, phServer, bActive, ppErrors); });
        }
        STDMETHODIMP SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                      HRESULT** ppErrors) override {
            return FakeGuard([&] { return m_owner->SetClientHandles(dwCount, phServer, phClient, ppErrors); });
        }
        STDMETHODIMP SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                  HRESULT** ppErrors) override {
            return FakeGuard([&] { return m_owner->SetDatatypes(dwCount, phServer, pRequestedDatatypes, ppErrors); });
        }
        STDMETHODIMP CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override {
            return FakeGuard([&] { return m_owner->CreateEnumerator(riid, ppUnk); });
        }
    };

    class StateMgtFacet final : public FakeFacet<IOPCGroupStateMgt, G> {
    public:
        using FakeFacet::FakeFacet;
        STDMETHODIMP GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                              FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                              OPCHANDLE* phServerGroup) override {
            return FakeGuard([&] {
                return m_owner->GetState(pUpdateRate, pActive, ppName, pTimeBias, pPercentDeadband, pLCID,
                                         phClientGroup, phServerGroup);
            });
        }
        STDMETHODIMP SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                              LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                              OPCHANDLE* phClientGroup) override {
            return FakeGuard([&] {
                return m_owner->SetState(pRequestedUpdateRate, pRevisedUpdateRate, pActive, pTimeBias,
                                         pPercentDeadband, pLCID, phClientGroup);
            });
        }
        STDMETHODIMP SetName(LPCWSTR szName) override {
            return FakeGuard([&] { return m_owner->SetName(szName); });
        }
        STDMETHODIMP CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
            return FakeGuard([&] { return m_owner->CloneGroup(szName, riid, ppUnk); });
        }
    };

    // GetState goes to GetPublicState, since the owner's GetState already answers
    // IOPCGroupStateMgt.
    class PublicFacet final : public FakeFacet<IOPCPublicGroupStateMgt, G> {
    public:
        using FakeFacet::FakeFacet;
        STDMETHODIMP GetState(BOOL* pPublic) override {
            return FakeGuard([&] { return m_owner->GetPublicState(pPublic); });
        }
        STDMETHODIMP MoveToPublic() override {
            return FakeGuard([&] { return m_owner->MoveToPublic(); });
        }
    };

    class SyncFacet final : public FakeFacet<IOPCSyncIO, G> {
    public:
        using FakeFacet::FakeFacet;
        STDMETHODIMP Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                          HRESULT** ppErrors) override {
            return FakeGuard([&] { return m_owner->SyncRead(dwSource, dwCount, phServer, ppItemValues, ppErrors); });
        }
        STDMETHODIMP Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) override {
            return FakeGuard([&] { return m_owner->SyncWrite(dwCount, phServer, pItemValues, ppErrors); });
        }
    };

    class AsyncFacet final : public FakeFacet<IOPCAsyncIO, G> {
    public:
        using FakeFacet::FakeFacet;
        STDMETHODIMP Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                          DWORD* pTransactionID, HRESULT** ppErrors) override {
            return FakeGuard([&] {
                return m_owner->AsyncRead(dwConnection, dwSource, dwCount, phServer, pTransactionID, ppErrors);
            });
        }
        STDMETHODIMP Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                           DWORD* pTransactionID, HRESULT** ppErrors) override {
            return FakeGuard([&] {
                return m_owner->AsyncWrite(dwConnection, dwCount, phServer, pItemValues, pTransactionID, ppErrors);
            });
        }
        STDMETHODIMP Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) override {
            return FakeGuard([&] { return m_owner->Refresh(dwConnection, dwSource, pTransactionID); });
        }
        STDMETHODIMP Cancel(DWORD dwTransactionID) override {
            return FakeGuard([&] { return m_owner->Cancel(dwTransactionID); });
        }
    };

    // Only DAdvise and DUnadvise do real work, because the group uses IDataObject just to register
    // sinks. The other methods end in NotImplemented, which still passes Enter, so a dead server
    // answers kServerDied here as well.
    class DataFacet final : public FakeFacet<IDataObject, G> {
    public:
        using FakeFacet::FakeFacet;
        STDMETHODIMP GetData(FORMATETC*, STGMEDIUM*) override { return m_owner->NotImplemented("GetData"); }
        STDMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) override { return m_owner->NotImplemented("GetDataHere"); }
        STDMETHODIMP QueryGetData(FORMATETC*) override { return m_owner->NotImplemented("QueryGetData"); }
        STDMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
            // Cleared before the call is refused, so the caller finds a defined pointer despite
            // the error.
            if (out) out->ptd = nullptr;
            return m_owner->NotImplemented("GetCanonicalFormatEtc");
        }
        STDMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return m_owner->NotImplemented("SetData"); }
        STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC** pp) override {
            if (pp) *pp = nullptr;
            return m_owner->NotImplemented("EnumFormatEtc");
        }
        STDMETHODIMP DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) override {
            return FakeGuard([&] { return m_owner->DAdvise(pformatetc, advf, pAdvSink, pdwConnection); });
        }
        STDMETHODIMP DUnadvise(DWORD dwConnection) override {
            return FakeGuard([&] { return m_owner->DUnadvise(dwConnection); });
        }
        STDMETHODIMP EnumDAdvise(IEnumSTATDATA** pp) override {
            if (pp) *pp = nullptr;
            return m_owner->NotImplemented("EnumDAdvise");
        }
    };

    // ---- shared answers ----
    ListAnswer Decide(const ListProgram& p, DWORD count, const OPCHANDLE* handles) {
        // Settles a list call without changing the group. For handles 1 and 9, with only item 1 in
        // the table and nothing programmed, errors becomes S_OK and OPC_E_INVALIDHANDLE, hr
        // becomes S_FALSE and elements 2.
        ListAnswer a;
        // Only a programmed failure ends the call here. A programmed success code goes on through
        // the per-item work and replaces the computed result at the end.
        if (p.hr && FAILED(*p.hr)) {
            a.failed = true;
            a.hr = *p.hr;
            return a;
        }
        bool anyFailed = false;
        for (DWORD i = 0; i < count; ++i) {
            OPCHANDLE h = handles ? handles[i] : 0;
            auto it = p.errors.find(h);
            // A programmed error outranks the table in both directions: it can fail an existing
            // item, and it can give S_OK to a handle that has no item. Code acting on a successful
            // entry therefore has to look the item up again and allow for null.
            HRESULT e = it != p.errors.end() ? it->second : (m_state->FindItem(h) ? S_OK : OPC_E_INVALIDHANDLE);
            if (FAILED(e)) anyFailed = true;
            a.errors.push_back(e);
        }
        a.hr = p.hr ? *p.hr : (anyFailed ? S_FALSE : S_OK);
        a.elements = p.elements ? *p.elements : count;
        return a;
    }

    // Null has two meanings, omitted by the program or out of memory, and callers tell them apart
    // by looking at p.omitErrors. When more elements are programmed than handles were passed, the
    // surplus stays S_OK from the zero fill: 2 handles and 5 elements leave the last 3 at S_OK.
    HRESULT* ErrorArray(const ListProgram& p, const ListAnswer& a) {
        if (p.omitErrors) return nullptr;
        HRESULT* errors = TaskArray<HRESULT>(a.elements);
        if (!errors) return nullptr;
        for (DWORD i = 0; i < a.elements && i < a.errors.size(); ++i) errors[i] = a.errors[i];
        return errors;
    }

    // A handle-list method of IOPCItemMgt: decide, apply `effect` to every
    // item that succeeded, hand out the errors.
    template <class Effect>
    HRESULT ListMethod(FakeCall& call, const ListProgram& p, DWORD count, const OPCHANDLE* handles,
                       HRESULT** ppErrors, Effect effect) {
        // ppErrors is logged here because it is the last argument of all the methods that come
        // through ListMethod, which keeps the log in parameter order.
        call.Add("ppErrors", PtrText(ppErrors));
        // Nulled before Enter, so that a dead server or a refused call also leaves no stale
        // pointer for the client to free.
        if (ppErrors) *ppErrors = nullptr;
        if (Enter(call)) return kServerDied;
        // Argument checks come before the programmed result, the reverse of AddOrValidate: a null
        // ppErrors gives E_INVALIDARG even where a failure is programmed.
        if (!ppErrors || (count && !handles)) return E_INVALIDARG;
        ListAnswer a = Decide(p, count, handles);
        if (a.failed) return a.hr;
        // The room for the answer first: a server without memory changes
        // nothing and says E_OUTOFMEMORY.
        CoTaskMemPtr<HRESULT> errors(ErrorArray(p, a));
        if (!p.omitErrors && !errors) return E_OUTOFMEMORY;
        // Runs over the handles passed, not over a.elements, so a programmed shorter array does
        // not stop the remaining items from changing. All decisions were made before the first
        // effect, so an effect cannot influence the error of a later entry.
        for (DWORD i = 0; i < count; ++i) {
            if (SUCCEEDED(a.errors[i])) effect(i);
        }
        *ppErrors = errors.release();
        return a.hr;
    }

    HRESULT NotImplemented(const char* method) {
        if (Enter(NewCall(std::string("IDataObject::") + method))) return kServerDied;
        return E_NOTIMPL;
    }

    // ---- IOPCItemMgt ----
    HRESULT AddOrValidate(bool add, DWORD dwCount, OPCITEMDEF* defs, OPCITEMRESULT** ppResults,
                          HRESULT** ppErrors) {
        // Shared by AddItems and ValidateItems; the flag decides which program applies and whether
        // items are stored. A programmed failure is returned before the arguments are looked at,
        // so it reaches the client even when a pointer is null.
        FakeOpcGroup& g = *m_state;
        const ResultsProgram& p = add ? g.addItems : g.validateItems;
        if (p.hr && FAILED(*p.hr)) return *p.hr;
        if (!ppResults || !ppErrors || (dwCount && !defs)) return E_INVALIDARG;
        // Sizes just the arrays handed out; the loop below still handles all dwCount definitions.
        // With dwCount 3 and elements 2, three items are added and two are reported; with elements
        // 5, the last two entries stay zeroed.
        DWORD n = p.elements ? *p.elements : dwCount;
        // Owned until handed out, so that nothing below that throws leaves
        // them behind; without them the server says E_OUTOFMEMORY before it
        // adds anything.
        CoTaskMemPtr<OPCITEMRESULT> results(p.omitResults ? nullptr : TaskArray<OPCITEMRESULT>(n));
        CoTaskMemPtr<HRESULT> errors(p.omitErrors ? nullptr : TaskArray<HRESULT>(n));
        if ((!p.omitResults && !results) || (!p.omitErrors && !errors)) return E_OUTOFMEMORY;
        bool anyFailed = false;
        for (DWORD i = 0; i < dwCount; ++i) {
            const OPCITEMDEF& def = defs[i];
            std::wstring id = def.szItemID ? def.szItemID : L"";
            // Rules are found by exact item ID, and a null ID counts as empty. Without a rule an
            // empty ID fails with OPC_E_INVALIDITEMID and any other ID succeeds, so a test needs
            // rules only for items that differ from the defaults.
            auto rule = g.itemRules.find(id);
            const ItemRule* r = rule != g.itemRules.end() ? &rule->second : nullptr;
            HRESULT e = r ? r->error : (id.empty() ? OPC_E_INVALIDITEMID : S_OK);
            OPCITEMRESULT res{};
            if (SUCCEEDED(e)) {
                // An unruled item is a readable and writeable VT_I4. Validation reports the same
                // type and access rights as adding would.
                res.vtCanonicalDataType = r && r->canonicalType ? *r->canonicalType : static_cast<VARTYPE>(VT_I4);
                res.dwAccessRights = r && r->accessRights ? *r->accessRights : (OPC_READABLE | OPC_WRITEABLE);
                if (add) {
                    // A handle set by the rule does not use up a number from the counter.
                    // Validation skips this block, so its results carry server handle 0 and the
                    // numbering stays as it was.
                    res.hServer = r && r->hServer ? *r->hServer : g.nextItemHandle++;
                    FakeItem item;
                    item.hServer = res.hServer;
                    item.itemID = id;
                    item.accessPath = def.szAccessPath ? def.szAccessPath : L"";
                    item.active = def.bActive;
                    item.hClient = def.hClient;
                    item.requestedType = def.vtRequestedDataType;
                    item.canonicalType = res.vtCanonicalDataType;
                    item.accessRights = res.dwAccessRights;
                    // VariantCopy duplicates strings and arrays, so the rule keeps its own value
                    // and can serve the same item ID again.
                    if (r && r->value && FAILED(VariantCopy(item.value.put(), const_cast<VARIANT*>(&r->value->get()))))
                        return E_OUTOFMEMORY;
                    item.quality = r && r->quality ? *r->quality : static_cast<WORD>(OPC_QUALITY_GOOD);
                    item.timeStamp = r && r->timeStamp ? *r->timeStamp : DefaultTimeStamp();
                    // Indexing by handle means that an item whose handle is already taken replaces
                    // the earlier one; two rules with the same hServer leave one item.
                    g.Items()[item.hServer] = std::move(item);
                }
            } else {
                anyFailed = true;
            }
            // Definitions beyond the programmed length still count for the overall result but have
            // no place in the arrays. Either array can also be null when the program omits it.
            if (i < n) {
                if (results) results[i] = res;
                if (errors) errors[i] = e;
            }
        }
        *ppResults = results.release();
        *ppErrors = errors.release();
        // S_FALSE tells the client to look at the per-item errors. A programmed success code hides
        // this, so a test can pair S_OK with failed items.
        return p.hr ? *p.hr : (anyFailed ? S_FALSE : S_OK);
    }

    HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults, HRESULT** ppErrors) {
        FakeCall call = NewCall("IOPCItemMgt::AddItems");
        call.Add("dwCount", dwCount);
        // Reads dwCount definitions before any check has been made; the null check for the array
        // follows later, in AddOrValidate.
        LogItemDefs(call, pItemArray, dwCount);
        call.Add("ppAddResults", PtrText(ppAddResults));
        call.Add("ppErrors", PtrText(ppErrors));
        if (ppAddResults) *ppAddResults = nullptr;
        if (ppErrors) *ppErrors = nullptr;
        if (Enter(call)) return kServerDied;
        return AddOrValidate(true, dwCount, pItemArray, ppAddResults, ppErrors);
    }

    // Takes the path of AddItems with nothing stored and no handle used up. bBlobUpdate is logged
    // and has no influence on the answer.
    HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                          OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) {
        FakeCall call = NewCall("IOPCItemMgt::ValidateItems");
        call.Add("dwCount", dwCount);
        LogItemDefs(call, pItemArray, dwCount);
        call.Add("bBlobUpdate", bBlobUpdate);
        call.Add("ppValidationResults", PtrText(ppValidationResults));
        call.Add("ppErrors", PtrText(ppErrors));
        if (ppValidationResults) *ppValidationResults = nullptr;
        if (ppErrors) *ppErrors = nullptr;
        if (Enter(call)) return kServerDied;
        return AddOrValidate(false, dwCount, pItemArray, ppValidationResults, ppErrors);
    }

    HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
        FakeCall call = NewCall("IOPCItemMgt::RemoveItems");
        call.Add("dwCount", dwCount);
        LogHandles(call, "phServer", phServer, dwCount);
        // A handle listed twice reports S_OK twice, as the errors are decided before the first
        // removal; the second erase then finds nothing and does no harm.
        return ListMethod(call, m_state->removeItems, dwCount, phServer, ppErrors,
                          [&](DWORD i) { m_state->Items().erase(phServer[i]); });
    }

    HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) {
        FakeCall call = NewCall("IOPCItemMgt::SetActiveState");
        call.Add("dwCount", dwCount);
        LogHandles(call, "phServer", phServer, dwCount);
        call.Add("bActive", bActive);
        return ListMethod(call, m_state->setActiveState, dwCount, phServer, ppErrors, [&](DWORD i) {
            // The null check is needed because a programmed S_OK can stand for a handle without an
            // item.
            if (FakeItem* item = m_state->FindItem(phServer[i])) item->active = bActive;
        });
    }

    HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient, HRESULT** ppErrors) {
        FakeCall call = NewCall("IOPCItemMgt::SetClientHandles");
        call.Add("dwCount", dwCount);
        LogHandles(call, "phServer", phServer, dwCount);
        LogHandles(call, "phClient", phClient, dwCount);
        // ListMethod knows nothing of phClient, so the check is made here, with the same order of
        // steps: null the out pointer, pass Enter, then refuse. Without it the effect below would
        // read through a null pointer.
        if (dwCount && !phClient) {
            if (ppErrors) *ppErrors = nullptr;
            if (Enter(call)) return kServerDied;
            return E_INVALIDARG;
        }
        return ListMethod(call, m_state->setClientHandles, dwCount, phServer, ppErrors, [&](DWORD i) {
            if (FakeItem* item = m_state->FindItem(phServer[i])) item->hClient = phClient[i];
        });
    }

    HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes, HRESULT** ppErrors) {
        FakeCall call = NewCall("IOPCItemMgt::SetDatatypes");
        call.Add("dwCount", dwCount);
        LogHandles(call, "phServer", phServer, dwCount);
        // Gives a list of type numbers: VT_I4 and VT_BSTR are logged as "[3,8]", a null array as
        // "<null>".
        std::string types = pRequestedDatatypes ? "[" : "<null>";
        for (DWORD i = 0; pRequestedDatatypes && i < dwCount; ++i) {
            types += (i ? "," : "") + std::to_string(pRequestedDatatypes[i]);
        }
        if (pRequestedDatatypes) types += "]";
        call.Add("pRequestedDatatypes", types);
        // The same early exit as in SetClientHandles, for the array that ListMethod does not see.
        if (dwCount && !pRequestedDatatypes) {
            if (ppErrors) *ppErrors = nullptr;
            if (Enter(call)) return kServerDied;
            return E_INVALIDARG;
        }
        return ListMethod(call, m_state->setDatatypes, dwCount, phServer, ppErrors, [&](DWORD i) {
            if (FakeItem* item = m_state->FindItem(phServer[i])) item->requestedType = pRequestedDatatypes[i];
        });
    }

    // The enumerator gets copies of the items as they stand now, so later changes to the group do
    // not show in it. The program can hide items or report other client handles; both affect the
    // copies and leave the group untouched.
    HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) {
        FakeCall call = NewCall("IOPCItemMgt::CreateEnumerator");
        call.Add("riid", IidName(riid));
        if (ppUnk) *ppUnk = nullptr;
        if (Enter(call)) return kServerDied;
        FakeOpcGroup& g = *m_state;
        if (g.createEnumerator.hr && FAILED(*g.createEnumerator.hr)) return *g.createEnumerator.hr;
        if (!ppUnk) return E_INVALIDARG;
        if (!IsEqualIID(riid, IID_IEnumOPCItemAttributes) && !IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
        std::vector<FakeItem> items;
        for (const auto& entry : g.Items()) {
            if (g.createEnumerator.hidden.count(entry.first)) continue;
            FakeItem copy = entry.second;
            if (auto it = g.createEnumerator.hClient.find(entry.first); it != g.createEnumerator.hClient.end())
                copy.hClient = it->second;
            items.push_back(std::move(copy));
        }
        // Taken before the vector is moved into the enumerator, after which its size would say
        // nothing about the group.
        const bool empty = items.empty();
        IEnumOPCItemAttributes* e = nullptr;
        CreateFakeEnumItemAttributes(WorldPtr(), Label() + ".items", std::move(items), &e);
        *ppUnk = e;
        // An empty group still gets an enumerator, together with S_FALSE, so the client must
        // release the pointer in that case too. A programmed success code takes the place of both
        // results.
        if (g.createEnumerator.hr) return *g.createEnumerator.hr;
        return empty ? S_FALSE : S_OK;
    }

    // ---- IOPCGroupStateMgt ----
    HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias, FLOAT* pPercentDeadband,
                     DWORD* pLCID, OPCHANDLE* phClientGroup, OPCHANDLE* phServerGroup) {
        FakeCall call = NewCall("IOPCGroupStateMgt::GetState");
        call.Add("pUpdateRate", PtrText(pUpdateRate));
        call.Add("pActive", PtrText(pActive));
        call.Add("ppName", PtrText(ppName));
        call.Add("pTimeBias", PtrText(pTimeBias));
        call.Add("pPercentDeadband", PtrText(pPercentDeadband));
        call.Add("pLCID", PtrText(pLCID));
        call.Add("phClientGroup", PtrText(phClientGroup));
        call.Add("phServerGroup", PtrText(phServerGroup));
        // ppName is the one out value the client has to free, so it is nulled ahead of Enter. The
        // other out values are left as they were when the call fails at Enter, by program or on
        // its arguments.
        if (ppName) *ppName = nullptr;
        if (Enter(call)) return kServerDied;
        FakeOpcGroup& g = *m_state;
        if (FAILED(g.getState.hr)) return g.getState.hr;
        if (!pUpdateRate || !pActive || !ppName || !pTimeBias || !pPercentDeadband || !pLCID || !phClientGroup ||
            !phServerGroup) {
            return E_INVALIDARG;
        }
        *pUpdateRate = g.updateRate;
        *pActive = g.active;
        *ppName = g.getState.nullName ? nullptr : CoTaskStrDup(g.name);
        // A null name is an error only when the program did not ask for one; otherwise it means
        // that the copy could not be allocated.
        if (!g.getState.nullName && !*ppName) return E_OUTOFMEMORY;
        *pTimeBias = g.timeBias;
        *pPercentDeadband = g.percentDeadband;
        *pLCID = g.lcid;
        *phClientGroup = g.hClientGroup;
        *phServerGroup = g.hServerGroup;
        return g.getState.hr;
    }

    HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                     FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) {
        FakeCall call = NewCall("IOPCGroupStateMgt::SetState");
        // The in parameters are logged by value, with "<null>" for those the client left out; a
        // null here means that the setting stays as it is.
        call.Add("pRequestedUpdateRate", pRequestedUpdateRate ? std::to_string(*pRequestedUpdateRate) : "<null>");
        call.Add("pRevisedUpdateRate", PtrText(pRevisedUpdateRate));
        call.Add("pActive", pActive ? std::to_string(*pActive) : "<null>");
        call.Add("pTimeBias", pTimeBias ? std::to_string(*pTimeBias) : "<null>");
        call.Add("pPercentDeadband", pPercentDeadband ? FloatText(*pPercentDeadband) : "<null>");
        call.Add("pLCID", pLCID ? std::to_string(*pLCID) : "<null>");
        call.Add("phClientGroup", phClientGroup ? std::to_string(*phClientGroup) : "<null>");
        if (Enter(call)) return kServerDied;
        FakeOpcGroup& g = *m_state;
        if (FAILED(g.setState.hr)) return g.setState.hr;
        // The one pointer that is required, since the rate in force is reported even if no new
        // rate was requested. It is checked before any setting changes.
        if (!pRevisedUpdateRate) return E_INVALIDARG;
        if (pRequestedUpdateRate) g.updateRate = *pRequestedUpdateRate;
        // Comes after the requested rate so that the programmed one wins: a request for 250 with
        // 500 programmed stores and reports 500. It also applies when the client requested no rate
        // at all.
        if (g.setState.revisedUpdateRate) g.updateRate = *g.setState.revisedUpdateRate;
        if (pActive) g.active = *pActive;
        if (pTimeBias) g.timeBias = *pTimeBias;
        if (pPercentDeadband) g.percentDeadband = *pPercentDeadband;
        if (pLCID) g.lcid = *pLCID;
        if (phClientGroup) g.hClientGroup = *phClientGroup;
        *pRevisedUpdateRate = g.updateRate;
        return g.setState.hr;
    }

    HRESULT SetName(LPCWSTR szName) {
        FakeCall call = NewCall("IOPCGroupStateMgt::SetName");
        call.Add("szName", Utf8(szName));
        if (Enter(call)) return kServerDied;
        if (FAILED(m_state->setName.hr)) return m_state->setName.hr;
        if (!szName) return E_INVALIDARG;
        // The name is taken as given, without comparing it with the names of other groups.
        m_state->name = szName;
        return m_state->setName.hr;
    }

    HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
        FakeCall call = NewCall("IOPCGroupStateMgt::CloneGroup");
        call.Add("szName", Utf8(szName));
        call.Add("riid", IidName(riid));
        call.Add("ppUnk", PtrText(ppUnk));
        if (ppUnk) *ppUnk = nullptr;
        if (Enter(call)) return kServerDied;
        FakeOpcGroup& g = *m_state;
        if (FAILED(g.cloneGroup.hr)) return g.cloneGroup.hr;
        if (!ppUnk) return E_INVALIDARG;
        std::shared_ptr<FakeOpcServer> server = g.Server();
        // The group holds its server weakly, so the server may already be gone while a client
        // still uses the group.
        if (!server) return E_FAIL;
        // A null or empty name gets a derived one: cloning "Line1" yields "Line1 clone".
        std::wstring name = szName && *szName ? szName : g.name + L" clone";
        // Holds the new object's first reference until this method returns. After that the clone's
        // COM object lives by the reference written to ppUnk, or by one that the onNewGroup hook
        // took.
        ComPtr<IUnknown> cloneUnknown;
        std::shared_ptr<FakeOpcGroup> clone = server->NewGroup(name, cloneUnknown.put());
        clone->CopyFrom(g);
        // Called after CopyFrom, so the hook sees the copied settings and items, and before the
        // interface is queried, so what it programs can still affect that query.
        if (server->onNewGroup) server->onNewGroup(*clone);
        // With nullInterface programmed, the client gets a success code and a null pointer. In the
        // other case the outcome is read from *ppUnk, which QueryObject nulls before it tries.
        if (!g.cloneGroup.nullInterface) {
            clone->QueryObject(riid, reinterpret_cast<void**>(ppUnk));
            if (!*ppUnk) return E_NOINTERFACE;
        }
        return g.cloneGroup.hr;
    }

    // ---- IOPCPublicGroupStateMgt ----
    HRESULT GetPublicState(BOOL* pPublic) {
        FakeCall call = NewCall("IOPCPublicGroupStateMgt::GetState");
        call.Add("pPublic", PtrText(pPublic));
        if (Enter(call)) return kServerDied;
        if (!pPublic) return E_INVALIDARG;
        *pPublic = m_state->isPublic;
        return m_state->publicStateMgt.getStateHr;
    }

    // A failure result leaves the group private. CopyFrom does not take the flag over, so a clone
    // does not become public through its source.
    HRESULT MoveToPublic() {
        if (Enter(NewCall("IOPCPublicGroupStateMgt::MoveToPublic"))) return kServerDied;
        HRESULT hr = m_state->publicStateMgt.moveToPublicHr;
        if (SUCCEEDED(hr)) m_state->isPublic = true;
        return hr;
    }

    // ---- IOPCSyncIO ----
    HRESULT SyncRead(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                     HRESULT** ppErrors) {
        // Answers from the item table. dwSource is logged but does not change the values, so cache
        // and device reads give the same answer.
        FakeCall call = NewCall("IOPCSyncIO::Read");
        call.Add("dwSource", static_cast<int>(dwSource));
        call.Add("dwCount", dwCount);
        LogHandles(call, "phServer", phServer, dwCount);
        call.Add("ppItemValues", PtrText(ppItemValues));
        call.Add("ppErrors", PtrText(ppErrors));
        if (ppItemValues) *ppItemValues = nullptr;
        if (ppErrors) *ppErrors = nullptr;
        if (Enter(call)) return kServerDied;
        if (!ppItemValues || !ppErrors || (dwCount && !phServer)) return E_INVALIDARG;
        const auto& p = m_state->syncRead;
        ListAnswer a = Decide(p, dwCount, phServer);
        if (a.failed) return a.hr;
        // A server without memory for the states, a value or the errors
        // hands out nothing and says E_OUTOFMEMORY.
        OPCITEMSTATE* states = nullptr;
        // Clears the values before freeing the array, because CoTaskMemFree knows nothing of the
        // strings or arrays the variants own. Does nothing harmful when the program omitted the
        // states.
        auto freeStates = [&] {
            for (DWORD i = 0; states && i < a.elements; ++i) VariantClear(&states[i].vDataValue);
            CoTaskMemFree(states);
            states = nullptr;
        };
        if (!p.omitValues) {
            states = TaskArray<OPCITEMSTATE>(a.elements);
            if (!states) return E_OUTOFMEMORY;
            // All variants are initialised before the first copy, so freeStates can clear the
            // whole array even if copying stops halfway.
            for (DWORD i = 0; i < a.elements; ++i) VariantInit(&states[i].vDataValue);
            for (DWORD i = 0; i < a.elements; ++i) {
                // Entries past the handles asked for and entries of failed items stay zeroed, with
                // an empty value.
                if (i >= dwCount || FAILED(a.errors[i])) continue;
                const FakeItem* item = m_state->FindItem(phServer[i]);
                // A programmed success without an item echoes the server handle as client handle;
                // value, quality and time stamp stay zero. For an unknown handle 7 the state
                // carries hClient 7 and VT_EMPTY.
                states[i].hClient = item ? item->hClient : phServer[i];
                if (!item) continue;
                states[i].ftTimeStamp = item->timeStamp;
                states[i].wQuality = item->quality;
                if (FAILED(VariantCopy(&states[i].vDataValue, const_cast<VARIANT*>(&item->value.get())))) {
                    freeStates();
                    return E_OUTOFMEMORY;
                }
            }
        }
        // Allocated last, and both out pointers are set only after it succeeded, so the client
        // receives the complete answer or none of it.
        HRESULT* errors = ErrorArray(p, a);
        if (!p.omitErrors && !errors) {
            freeStates();
            return E_OUTOFMEMORY;
        }
        *ppItemValues = states;
        *ppErrors = errors;
        return a.hr;
    }

    HRESULT SyncWrite(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) {
        FakeCall call = NewCall("IOPCSyncIO::Write");
        call.Add("dwCount", dwCount);
        LogHandles(call, "phServer", phServer, dwCount);
        LogValues(call, pItemValues, dwCount);
        // Logs ppErrors itself, because this exit does not reach ListMethod, which would otherwise
        // do so.
        if (dwCount && !pItemValues) {
            call.Add("ppErrors", PtrText(ppErrors));
            if (ppErrors) *ppErrors = nullptr;
            if (Enter(call)) return kServerDied;
            return E_INVALIDARG;
        }
        // The values are copied before anything changes: a server without
        // memory for one of them writes none and says E_OUTOFMEMORY.
        std::vector<OwnedVariant> copies(pItemValues ? dwCount : 0);
        for (DWORD i = 0; i < copies.size(); ++i)
            if (FAILED(VariantCopy(copies[i].put(), &pItemValues[i]))) return E_OUTOFMEMORY;
        // Every position has its own copy, so moving one out does not disturb the others, and a
        // handle listed twice ends up with the later value. The item keeps its quality and time
        // stamp, and the value keeps the type it was written with.
        return ListMethod(call, m_state->syncWrite, dwCount, phServer, ppErrors, [&](DWORD i) {
            if (FakeItem* item = m_state->FindItem(phServer[i])) item->value = std::move(copies[i]);
        });
    }

    // ---- IOPCAsyncIO ----
    HRESULT StartAsync(FakeCall& call, const ListProgram& p, const char* kind, DWORD dwConnection,
                       OPCDATASOURCE source, DWORD dwCount, const OPCHANDLE* phServer, const VARIANT* values,
                       DWORD* pTransactionID, HRESULT** ppErrors) {
        // Common part of asynchronous Read and Write. It records the request and returns; no
        // callback happens here, so the test decides when, and whether, the transaction completes.
        // dwConnection is recorded without being compared with the advises.
        call.Add("pTransactionID", PtrText(pTransactionID));
        call.Add("ppErrors", PtrText(ppErrors));
        if (pTransactionID) *pTransactionID = 0;
        if (ppErrors) *ppErrors = nullptr;
        if (Enter(call)) return kServerDied;
        if (!pTransactionID || !ppErrors || (dwCount && !phServer)) return E_INVALIDARG;
        ListAnswer a = Decide(p, dwCount, phServer);
        if (a.failed) return a.hr;
        // The answer's room first: without memory no transaction starts.
        CoTaskMemPtr<HRESULT> errors(ErrorArray(p, a));
        if (!p.omitErrors && !errors) return E_OUTOFMEMORY;
        FakeTransaction t;
        t.id = m_state->TakeTransactionId();
        t.kind = kind;
        t.connection = dwConnection;
        t.source = source;
        t.handles.assign(phServer, phServer + dwCount);
        // Read passes null here, which leaves the transaction without values. Written values are
        // kept for the test to inspect and are not put into the items.
        for (DWORD i = 0; values && i < dwCount; ++i) t.values.emplace_back(values[i]);
        // The full list is stored even if the program shortens or omits the client's array,
        // because CompleteRead and CompleteWrite use it to leave out handles that failed at the
        // start.
        t.errors = a.errors;
        const DWORD id = t.id;
        m_state->MutableTransactions().push_back(std::move(t));
        *pTransactionID = id;
        *ppErrors = errors.release();
        return a.hr;
    }

    HRESULT AsyncRead(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                      DWORD* pTransactionID, HRESULT** ppErrors) {
        FakeCall call = NewCall("IOPCAsyncIO::Read");
        call.Add("dwConnection", dwConnection);
        call.Add("dwSource", static_cast<int>(dwSource));
        call.Add("dwCount", dwCount);
        LogHandles(call, "phServer", phServer, dwCount);
        return StartAsync(call, m_state->asyncRead, "Read", dwConnection, dwSource, dwCount, phServer, nullptr,
                          pTransactionID, ppErrors);
    }

    HRESULT AsyncWrite(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                       DWORD* pTransactionID, HRESULT** ppErrors) {
        FakeCall call = NewCall("IOPCAsyncIO::Write");
        call.Add("dwConnection", dwConnection);
        call.Add("dwCount", dwCount);
        LogHandles(call, "phServer", phServer, dwCount);
        LogValues(call, pItemValues, dwCount);
        // IOPCAsyncIO::Write has no source parameter, so the transaction records the device, where
        // a write goes.
        return StartAsync(call, m_state->asyncWrite, "Write", dwConnection, OPC_DS_DEVICE, dwCount, phServer,
                          pItemValues, pTransactionID, ppErrors);
    }

    HRESULT Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) {
        FakeCall call = NewCall("IOPCAsyncIO::Refresh");
        call.Add("dwConnection", dwConnection);
        call.Add("dwSource", static_cast<int>(dwSource));
        call.Add("pTransactionID", PtrText(pTransactionID));
        if (pTransactionID) *pTransactionID = 0;
        if (Enter(call)) return kServerDied;
        FakeOpcGroup& g = *m_state;
        if (FAILED(g.refresh.hr)) return g.refresh.hr;
        if (!pTransactionID) return E_INVALIDARG;
        FakeTransaction t;
        t.id = g.TakeTransactionId();
        t.kind = "Refresh";
        t.connection = dwConnection;
        t.source = dwSource;
        // Takes active items only and marks them S_OK, so CompleteRead later sends all of them.
        // With no active item a transaction is still recorded, and its completion carries no
        // items.
        for (auto& entry : g.Items()) {
            if (entry.second.active) {
                t.handles.push_back(entry.first);
                t.errors.push_back(S_OK);
            }
        }
        *pTransactionID = t.id;
        g.MutableTransactions().push_back(std::move(t));
        return g.refresh.hr;
    }

    HRESULT Cancel(DWORD dwTransactionID) {
        FakeCall call = NewCall("IOPCAsyncIO::Cancel");
        call.Add("dwTransactionID", dwTransactionID);
        if (Enter(call)) return kServerDied;
        FakeTransaction* t = m_state->FindTransaction(dwTransactionID);
        // An unknown transaction and a second cancel of the same one both give E_FAIL. A
        // programmed result overrides this, and the flag is then set only if that result is a
        // success.
        HRESULT hr = t && !t->cancelled ? S_OK : E_FAIL;
        if (m_state->cancel.hr) hr = *m_state->cancel.hr;
        // The entry stays in the table, and CompleteRead and CompleteWrite do not look at the
        // flag, so a test can still deliver a callback for a cancelled transaction.
        if (t && SUCCEEDED(hr)) t->cancelled = true;
        return hr;
    }

    // ---- IDataObject ----
    HRESULT DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) {
        FakeCall call = NewCall("IDataObject::DAdvise");
        if (pformatetc) {
            call.Add("cfFormat", ClipboardFormatText(pformatetc->cfFormat));
            call.Add("ptd", PtrText(pformatetc->ptd));
            call.Add("dwAspect", pformatetc->dwAspect);
            call.Add("lindex", pformatetc->lindex);
            call.Add("tymed", pformatetc->tymed);
        } else {
            call.Add("pformatetc", "<null>");
        }
        call.Add("advf", advf);
        call.Add("pAdvSink", PtrText(pAdvSink));
        call.Add("pdwConnection", PtrText(pdwConnection));
        if (pdwConnection) *pdwConnection = 0;
        if (Enter(call)) return kServerDied;
        if (!pformatetc || !pAdvSink || !pdwConnection) return E_INVALIDARG;
        auto& p = m_state->dAdvise;
        // Programmed refusals come first, so even a format the group supports can be turned down
        // with a chosen error.
        auto refused = p.refuse.find(pformatetc->cfFormat);
        if (refused != p.refuse.end()) return refused->second;
        UINT cf = pformatetc->cfFormat;
        // RegisterClipboardFormatW returns the same number whenever it is given the same name, so
        // calling it again is a valid way to compare formats.
        if (cf != CfDataTime() && cf != CfWriteComplete() && cf != RegisterClipboardFormatW(OPC_STREAM_FORMAT_DATA)) {
            return DV_E_FORMATETC;
        }
        // tymed is a bit mask: a client that offers TYMED_HGLOBAL along with other media is
        // accepted.
        if (!(pformatetc->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
        FakeAdvise advise;
        // Programmed connection numbers are used up in order before the counter takes over, and
        // using one does not advance the counter. A connection of 0 would look like no advise to
        // HasAdvise.
        if (!p.connections.empty()) {
            advise.connection = p.connections.front();
            p.connections.pop_front();
        } else {
            advise.connection = p.nextConnection++;
        }
        advise.cfFormat = cf;
        advise.advf = advf;
        advise.sink = ComPtr<IAdviseSink>(pAdvSink);
        *pdwConnection = advise.connection;
        m_state->MutableAdvises().push_back(std::move(advise));
        return S_OK;
    }

    HRESULT DUnadvise(DWORD dwConnection) {
        FakeCall call = NewCall("IDataObject::DUnadvise");
        call.Add("dwConnection", dwConnection);
        if (Enter(call)) return kServerDied;
        const auto& override_hr = m_state->dUnadvise.hr;
        // A programmed failure leaves the connection in place, so the sink goes on receiving data.
        // A programmed success still removes the entry if there is one.
        if (override_hr && FAILED(*override_hr)) return *override_hr;
        auto& advises = m_state->MutableAdvises();
        for (auto it = advises.begin(); it != advises.end(); ++it) {
            if (it->connection == dwConnection) {
                // Released after the table is consistent: the release may
                // end the layer's group, which may call back into us.
                ComPtr<IAdviseSink> sink = std::move(it->sink);
                // The erase invalidates the iterator and the callback during reset may change the
                // table, so the method returns without continuing the loop.
                advises.erase(it);
                sink.reset();
                return override_hr ? *override_hr : S_OK;
            }
        }
        return override_hr ? *override_hr : OLE_E_NOCONNECTION;
    }

    // Shared ownership keeps the state alive as long as the COM object, whatever the test or the
    // server has let go. The state's pointer back to this object owns no reference.
    std::shared_ptr<FakeOpcGroup> m_state;
    UnknownFacet m_unknown;
    ItemMgtFacet m_itemMgt;
    StateMgtFacet m_stateMgt;
    PublicFacet m_public;
    SyncFacet m_sync;
    AsyncFacet m_async;
    DataFacet m_data;

    friend class FakeOpcGroup;
};

FakeOpcGroup::FakeOpcGroup(std::shared_ptr<FakeOpcWorld> world, std::weak_ptr<FakeOpcServer> server,
                           std::string label)
    : m_world(std::move(world)), m_server(std::move(server)), m_label(std::move(label)) {}

// The group must already be owned by a shared_ptr, or shared_from_this fails; hence this cannot
// move into the constructor. The caller receives the first reference, and the group keeps none, so
// releasing it can end the object.
void FakeOpcGroup::CreateObject(IUnknown** ppUnknown) {
    auto* object = new FakeGroupObject(shared_from_this());
    m_object = object;
    *ppUnknown = object->Identity();  // the object's initial reference
}

HRESULT FakeOpcGroup::QueryObject(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The COM object has ended or was not created yet. The state outlives it, so this is an
    // ordinary case for tests that look at a released group.
    if (!m_object) return E_FAIL;
    return m_object->QueryQuietly(riid, ppv);
}

ULONG FakeOpcGroup::RefCount() const { return m_object ? m_object->RefCount() : 0; }

// The pointer leads into the item table and must not be used after the item has been removed.
FakeItem* FakeOpcGroup::FindItem(OPCHANDLE hServer) {
    auto it = m_items.find(hServer);
    return it != m_items.end() ? &it->second : nullptr;
}

// Returns the first match, so when the same item ID was added twice the other item has to be
// reached by its handle.
FakeItem* FakeOpcGroup::FindItemByID(const std::wstring& itemID) {
    for (auto& entry : m_items) {
        if (entry.second.itemID == itemID) return &entry.second;
    }
    return nullptr;
}

// Puts an item into the table without a logged call and without item rules. For a handle already
// in use the item's other fields, such as its value, stay. nextItemHandle does not move, so choose
// handles that AddItems will not reach, or it will replace this item.
FakeItem& FakeOpcGroup::AddItemDirect(OPCHANDLE hServer, const std::wstring& itemID, OPCHANDLE hClient) {
    FakeItem& item = m_items[hServer];
    item.hServer = hServer;
    item.itemID = itemID;
    item.hClient = hClient;
    item.timeStamp = DefaultTimeStamp();
    return item;
}

bool FakeOpcGroup::HasAdvise(UINT cfFormat) const { return ConnectionFor(cfFormat) != 0; }

// 0 stands for no sink of that format. When several sinks share a format, this gives the one that
// advised first, the same one Deliver picks.
DWORD FakeOpcGroup::ConnectionFor(UINT cfFormat) const {
    for (const FakeAdvise& a : m_advises) {
        if (a.cfFormat == cfFormat) return a.connection;
    }
    return 0;
}

FakeTransaction* FakeOpcGroup::FindTransaction(DWORD id) {
    // The latest with that id: programmed duplicates replace earlier ones.
    for (auto it = m_transactions.rbegin(); it != m_transactions.rend(); ++it) {
        if (it->id == id) return &*it;
    }
    return nullptr;
}

// The result of the query is dropped: the pointer comes back empty if the object is gone or the
// interface is refused, so test it before use.
ComPtr<IOPCItemMgt> FakeOpcGroup::ItemMgt() {
    ComPtr<IOPCItemMgt> p;
    QueryObject(IID_IOPCItemMgt, p.put_void());
    return p;
}

// Programmed numbers come first and leave the counter alone, so the same number can occur twice;
// FindTransaction then finds the later transaction.
DWORD FakeOpcGroup::TakeTransactionId() {
    if (!transactionIds.empty()) {
        DWORD id = transactionIds.front();
        transactionIds.pop_front();
        return id;
    }
    return nextTransactionId++;
}

void FakeOpcGroup::CopyFrom(const FakeOpcGroup& other) {
    // A clone starts inactive whatever its source was, as OPC specifies for CloneGroup. The name
    // is not copied because the server set it when it made the group, and programmed results stay
    // with the source.
    active = FALSE;
    updateRate = other.updateRate;
    hClientGroup = other.hClientGroup;
    timeBias = other.timeBias;
    percentDeadband = other.percentDeadband;
    lcid = other.lcid;
    // The clone's items are items of their own: new server handles, from
    // where the source's numbering stands, and the source's client handles.
    nextItemHandle = other.nextItemHandle;
    m_items.clear();
    // With the source's numbering at 5, two items become 5 and 6 and the clone goes on at 7. The
    // table was cleared just before, so other must not be this same group.
    for (const auto& entry : other.m_items) {
        FakeItem copy = entry.second;
        copy.hServer = nextItemHandle++;
        m_items[copy.hServer] = std::move(copy);
    }
}

HRESULT FakeOpcGroup::DeliverStream(UINT cfFormat, const std::vector<BYTE>& bytes) {
    FakeDelivery d;
    d.cfFormat = cfFormat;
    d.bytes = bytes;
    return Deliver(cfFormat, d);
}

// sinkFormat picks the receiving sink, while delivery.cfFormat is what the FORMATETC claims. The
// two may differ, which lets a test send a sink data under a format it did not ask for.
HRESULT FakeOpcGroup::Deliver(UINT sinkFormat, const FakeDelivery& delivery) {
    // Holds the sink in a local through the callback, since the client may unadvise from within
    // OnDataChange and so remove the table entry.
    ComPtr<IAdviseSink> sink;
    for (const FakeAdvise& a : m_advises) {
        if (a.cfFormat == sinkFormat) {
            sink = a.sink;
            break;
        }
    }
    if (!sink) return E_FAIL;

    HGLOBAL hGlobal = nullptr;
    if (!delivery.nullHGlobal) {
        // GlobalAlloc with GMEM_MOVEABLE and size 0 gives a discarded block that cannot be locked,
        // so an empty delivery still gets one byte.
        hGlobal = GlobalAlloc(GMEM_MOVEABLE, delivery.bytes.empty() ? 1 : delivery.bytes.size());
        if (!hGlobal) return E_OUTOFMEMORY;
        if (void* p = GlobalLock(hGlobal)) {
            if (!delivery.bytes.empty()) memcpy(p, delivery.bytes.data(), delivery.bytes.size());
            GlobalUnlock(hGlobal);
        }
    }
    FORMATETC fe{static_cast<CLIPFORMAT>(delivery.cfFormat), nullptr, delivery.aspect, -1, delivery.tymed};
    STGMEDIUM medium{};
    medium.tymed = delivery.tymed;
    IStream* stream = nullptr;
    if (delivery.tymed == TYMED_ISTREAM && hGlobal) {
        // TRUE makes the stream free the memory on its final release. If creating the stream
        // fails, the memory still belongs to this method and is freed here.
        if (FAILED(CreateStreamOnHGlobal(hGlobal, TRUE, &stream))) {
            GlobalFree(hGlobal);
            return E_FAIL;
        }
        hGlobal = nullptr;  // the stream owns it now
        medium.pstm = stream;
    } else {
        medium.hGlobal = hGlobal;
    }
    // OnDataChange returns nothing, so the S_OK below says that the sink was called, not that it
    // accepted the data.
    sink->OnDataChange(delivery.nullFormatEtc ? nullptr : &fe, delivery.nullMedium ? nullptr : &medium);
    // The medium stays the server's: it frees it after the call.
    if (stream) stream->Release();
    // Null when a stream took the memory over, which prevents a second free.
    if (hGlobal) GlobalFree(hGlobal);
    return S_OK;
}

// Reads the items as they are now, not as they were when the transaction began, so a test can
// change a value between the two.
std::vector<BYTE> FakeOpcGroup::BuildDataStream(DWORD transactionId,
                                                const std::vector<OPCHANDLE>& serverHandles) const {
    DataStreamBuilder b;
    b.Transaction(transactionId).ClientGroup(hClientGroup);
    for (OPCHANDLE h : serverHandles) {
        auto it = m_items.find(h);
        if (it != m_items.end()) {
            b.Item(it->second.hClient, it->second.value, it->second.quality, it->second.timeStamp);
        } else {
            // A handle without an item is sent under its own number with an empty value, so a test
            // can deliver data for an item that was removed or never existed.
            b.Item(h, OwnedVariant());
        }
    }
    return b.Build();
}

// Completes reads and refreshes alike, as only the kind "Write" is turned away. For handles 1 and
// 9 with errors S_OK and OPC_E_INVALIDHANDLE, the stream carries item 1 alone. It fails with
// E_FAIL if no sink is advised for the data format.
HRESULT FakeOpcGroup::CompleteRead(DWORD transactionId) {
    FakeTransaction* t = FindTransaction(transactionId);
    if (!t || t->kind == "Write") return E_FAIL;
    std::vector<OPCHANDLE> handles;
    for (size_t i = 0; i < t->handles.size(); ++i) {
        if (i < t->errors.size() && SUCCEEDED(t->errors[i])) handles.push_back(t->handles[i]);
    }
    // The stream is built before the sink is called, and t is not used afterwards: the callback
    // may start another transaction, and the growing table could move the entries.
    return DeliverStream(CfDataTime(), BuildDataStream(transactionId, handles));
}

// errors is keyed by server handle, and a handle not in it completes with S_OK. The items keep
// their old values, so a test that expects the written value in a later read has to set it.
HRESULT FakeOpcGroup::CompleteWrite(DWORD transactionId, std::map<OPCHANDLE, HRESULT> errors) {
    FakeTransaction* t = FindTransaction(transactionId);
    if (!t || t->kind != "Write") return E_FAIL;
    WriteCompleteStreamBuilder b;
    b.Transaction(transactionId).ClientGroup(hClientGroup);
    for (size_t i = 0; i < t->handles.size(); ++i) {
        // Items refused when the write started were already reported in that call's error array,
        // so the completion leaves them out.
        if (i >= t->errors.size() || FAILED(t->errors[i])) continue;
        OPCHANDLE h = t->handles[i];
        auto item = m_items.find(h);
        auto e = errors.find(h);
        b.Item(item != m_items.end() ? item->second.hClient : h, e != errors.end() ? e->second : S_OK);
    }
    return DeliverStream(CfWriteComplete(), b.Build());
}

// Transaction 0 marks a change the server sends by itself, not the reply to a request. The group's
// and the items' active flags are not consulted, so the test decides what goes out.
HRESULT FakeOpcGroup::SendDataChange(const std::vector<OPCHANDLE>& serverHandles) {
    return DeliverStream(CfDataTime(), BuildDataStream(0, serverHandles));
}

}  // namespace talvorn::test
