// Scene: what one run of a sweep row works on, made fresh for every run and
// gone before the run's leak check. It registers the fake OPC server, makes
// a server object through the layer's own construction, adds groups with
// the server's AddGroup and items with the group's AddItems, and holds the
// client's references, the arguments of the swept call and owners for what
// the call hands back.
//
// The fake is programmed so that the calls touch every kind of value the
// layer copies: kTagIds[0] is VT_I4 42, kTagIds[1] the string "text" (a BSTR
// to copy), kTagIds[2] VT_R8 2.5. The IDs are longer than a std::wstring
// keeps in place, so that every copy of one allocates.
//
// Ownership: the scene holds one reference per client-side pointer; its
// destructor drops the outputs, the items, the groups and the server object,
// lets the notification window's posted copies run, then revokes the fake.
// Threading: the test's apartment thread.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "frame/Scoped.h"
#include "group/OPCGroup.h"
#include "item/OPCItem.h"
#include "server/OPCServer.h"
#include "support/FakeOpcRegistration.h"
#include "support/OwnedVariant.h"
#include "support/ArrayArgs.h"

namespace talvorn::test::sweep {

extern const wchar_t* const kTagIds[3];

// A client callback object that allocates nothing while it is called: it
// answers "OnDataChange" (dispatch identifier 1) and "OnAsyncWriteComplete"
// (2) and records each call in fixed fields.
class CountingCallback final : public IDispatch {
public:
    int dataChanges = 0;
    int writeCompletes = 0;
    LONG count = -1;              // N of the last call
    LONG firstClientHandle = 0;   // element 0 of its client handles
    VARTYPE firstValueType = VT_ILLEGAL;
    VARTYPE secondValueType = VT_ILLEGAL;
    bool secondIsText = false;    // element 1 of the values is the string "text"
    LONG secondQuality = -1;
    LONG firstError = -1;         // element 0 of the write results
    ULONG refs = 1;

    void Clear();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }   // the scene owns it
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ti) override {
        *ti = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override;
};

OwnedVariant LongArray(std::initializer_list<LONG> values);
OwnedVariant BoolArray(std::initializer_list<VARIANT_BOOL> values);
OwnedVariant BstrArray(std::initializer_list<const wchar_t*> values);
OwnedVariant VariantArray(std::initializer_list<OwnedVariant> values);
// Element i of an array argument (VT_I4, VT_DISPATCH, VT_VARIANT, ...).
LONG LongAt(const OwnedVariant& array, LONG i);
IDispatch* DispatchAt(const OwnedVariant& array, LONG i);   // no reference added
const VARIANT& VariantAt(const OwnedVariant& array, LONG i);

class Scene {
public:
    Scene();
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // ---- building (nothing armed) ----
    // Registers the fake (programmed as above); the next server object the
    // layer constructs connects to it.
    void Register();
    // Register, then a server object connected to the fake.
    void Connect();
    // A group through the server's AddGroup; kept in groups.
    OPCGroup* AddGroup(const wchar_t* name = L"G", bool active = true);
    // The three tags on groups[0] through its AddItems, all active; kept in
    // items, with their server handles in handles.
    void AddItems();
    // A callback of the kind registered on groups[0] (3: write completions).
    void RegisterCallback(CountingCallback* callback, LONG kind);
    // Browses the fake's item IDs, so the server holds a browse result.
    void Browse();
    // The sink groups[0] advised for cf, kept in sink.
    void FindSink(UINT cf);
    // A global-memory copy of a stream, as the OPC server hands it over.
    static HGLOBAL Global(const std::vector<BYTE>& bytes);
    // Delivers the stream in h to sink as the OPC server does, then lets the
    // notification window handle what the sink posted.
    void Deliver(UINT cf, HGLOBAL h);
    // The fake's state behind the layer's objects.
    FakeOpcServer& FakeServer() { return reg->LastServer(); }
    FakeOpcGroup& FakeGroup(size_t i = 0) { return FakeServer().Group(i); }

    OPCServer::XServer& Server() { return server->ServerPart(); }
    OPCServer::XBrowse& Browser() { return server->BrowsePart(); }
    OPCGroup* Group(size_t i = 0) { return i < groups.size() ? GroupOf(groups[i].get()) : nullptr; }
    // The item with handles[i], as groups[0]'s table holds it.
    OPCItem* Item(size_t i);
    static OPCGroup* GroupOf(IDispatch* d);

    // Drops everything the swept call handed back.
    void ReleaseOutputs();
    // Drops everything, as the destructor does, and says what was still
    // held that should not be: a callback object the layer did not give
    // back.
    std::string Teardown();

    // What went wrong while building; a row whose setup failed is reported.
    std::string problem;

    std::unique_ptr<FakeOpcRegistration> reg;
    OPCServer* server = nullptr;
    ComPtr<IDispatch> serverDisp;
    std::vector<ComPtr<IDispatch>> groups;
    std::vector<ComPtr<IDispatch>> items;
    std::vector<LONG> handles;
    CountingCallback dataCallback;
    CountingCallback writeCallback;

    // Arguments of the swept call, made by setup.
    OwnedVariant in[4];
    ScopedBstr text;
    ComPtr<IEnumVARIANT> enumIn;
    HGLOBAL stream[2] = {nullptr, nullptr};   // stream media to deliver
    ComPtr<IAdviseSink> sink;
    LONG number = 0;

    // What the call hands back.
    OwnedVariant out[6];
    ScopedBstr bstrOut;
    ComPtr<IDispatch> dispOut;
    ComPtr<IUnknown> unkOut;
    ComPtr<IEnumVARIANT> enumOut;
    VARIANT elements[4];
    ULONG fetched = 0;
    LONG longOut = 0;
    LONG longOut2 = 0;
    short shortOut = 0;
    DATE dateOut = 0;
    float floatOut = 0;
    VARIANT_BOOL boolOut = 0;
    VARIANT varOut[3];
};

}  // namespace talvorn::test::sweep
