// Bad input the proxy would never let through (null pointers, mostly),
// given to the server's objects directly in this process: every member
// answers with an HRESULT, and nothing of another group changes.
#include <gtest/gtest.h>

#include "AddressSpace.h"
#include "ClassFactory.h"
#include "Clock.h"
#include "Config.h"
#include "Lifetime.h"
#include "SimClient.h"
#include "Streams.h"

using namespace talvorn::sim;
using simtest::Ptr;

namespace {

// Calls the server's objects directly, with no proxy in between to reject or tidy the arguments.
// Process-wide services and the address space are set up once for the suite; each test then gets
// its own server object from the class factory, with one group and one active item. The tests
// mostly pass one bad argument at a time and check both the HRESULT and that output pointers stay
// null. After each test, TearDown reads the item again, so a refused call that damaged the group
// shows up there.
class InProcessTest : public testing::Test {
protected:
    // Runs once, before the first SetUp creates a server, because the state it prepares is shared
    // by the whole process and not by one fixture.
    static void SetUpTestSuite() {
        Clock::Start();
        Lifetime::Initialize();
        StreamFormats::Register();
        Config config;
        std::wstring error;
        // The typed branch asks for seven items and lists seven types, so Item00000 is I2,
        // Item00001 is I4 and so on up to Item00006, an array of I2. The last test depends on this
        // order. If parsing fails, the assertion returns before Build.
        ASSERT_TRUE(ParseConfig(L"flat.size = 10\ntyped-branch Mixed 7 I2,I4,R8,BOOL,BSTR,DATE,I2[]\n"
                                L"default-items\nitem Probe.Time R8 stat what=time\n",
                                &config, &error));
        AddressSpace::Instance().Build(std::move(config));
    }
    void SetUp() override {
        ASSERT_EQ(S_OK, factory.CreateInstance(nullptr, IID_IOPCServer, server.put_void()));
        ASSERT_EQ(S_OK, server->QueryInterface(IID_IOPCBrowseServerAddressSpace, browse.put_void()));
        OPCHANDLE h = 0;
        DWORD revised = 0;
        // The two null pointers in the middle are the optional time bias and deadband; leaving
        // them out is allowed and must give S_OK.
        ASSERT_EQ(S_OK, server->AddGroup(L"G", TRUE, 100, 0, nullptr, nullptr, 0, &h, &revised, IID_IOPCItemMgt,
                                         reinterpret_cast<IUnknown**>(items.put())));
        // These are further interfaces of the same group object, so a server handle obtained
        // through one is valid in the others.
        items->QueryInterface(IID_IOPCGroupStateMgt, state.put_void());
        items->QueryInterface(IID_IOPCSyncIO, sync.put_void());
        items->QueryInterface(IID_IOPCAsyncIO, async.put_void());
        items->QueryInterface(IID_IDataObject, data.put_void());
        // Zeroing leaves the access path null and the requested type VT_EMPTY, which means the
        // item's own type.
        OPCITEMDEF def = {};
        def.szItemID = const_cast<wchar_t*>(L"Registers.Int4");
        def.bActive = TRUE;
        OPCITEMRESULT* r = nullptr;
        HRESULT* e = nullptr;
        ASSERT_EQ(S_OK, items->AddItems(1, &def, &r, &e));
        // The handle has to be copied out before the result array is freed.
        handle = r[0].hServer;
        CoTaskMemFree(r);
        CoTaskMemFree(e);
    }
    void TearDown() override {
        // The group still works after all that.
        ItemStates states;
        HRESULT* e = nullptr;
        // A device read doesn't depend on the cache having been filled by an update, so the check
        // needs no waiting. It fails if a test removed the item or made its handle invalid.
        EXPECT_EQ(S_OK, sync->Read(OPC_DS_DEVICE, 1, &handle, states.put(1), &e));
        CoTaskMemFree(e);
    }
    using ItemStates = simtest::ItemStates;

    ClassFactory factory;
    Ptr<IOPCServer> server;
    Ptr<IOPCBrowseServerAddressSpace> browse;
    Ptr<IOPCItemMgt> items;
    Ptr<IOPCGroupStateMgt> state;
    Ptr<IOPCSyncIO> sync;
    Ptr<IOPCAsyncIO> async;
    Ptr<IDataObject> data;
    OPCHANDLE handle = 0;
};

}  // namespace

TEST_F(InProcessTest, ServerMembersRefuseNullPointers) {
    OPCHANDLE h = 0;
    DWORD revised = 0;
    // A raw pointer is enough, as the calls that receive it are expected to fail and so hand over
    // no reference. The check for null below confirms this for AddGroup.
    IUnknown* unk = nullptr;
    // One required output is null in each of these three calls: the server handle, the revised
    // rate, then the interface pointer.
    EXPECT_EQ(E_INVALIDARG, server->AddGroup(L"x", TRUE, 100, 0, nullptr, nullptr, 0, nullptr, &revised, IID_IUnknown, &unk));
    EXPECT_EQ(E_INVALIDARG, server->AddGroup(L"x", TRUE, 100, 0, nullptr, nullptr, 0, &h, nullptr, IID_IUnknown, &unk));
    EXPECT_EQ(E_INVALIDARG, server->AddGroup(L"x", TRUE, 100, 0, nullptr, nullptr, 0, &h, &revised, IID_IUnknown, nullptr));
    EXPECT_EQ(nullptr, unk);
    EXPECT_EQ(E_INVALIDARG, server->GetErrorString(E_FAIL, 0, nullptr));
    EXPECT_EQ(E_INVALIDARG, server->GetGroupByName(nullptr, IID_IUnknown, &unk));
    EXPECT_EQ(E_INVALIDARG, server->GetGroupByName(L"G", IID_IUnknown, nullptr));
    EXPECT_EQ(E_INVALIDARG, server->GetStatus(nullptr));
    EXPECT_EQ(E_INVALIDARG, server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, nullptr));
    EXPECT_EQ(E_INVALIDARG, browse->QueryOrganization(nullptr));
    // Moving down needs the name of a branch, so null is refused here, while the move to an
    // absolute position below accepts it.
    EXPECT_EQ(E_INVALIDARG, browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, nullptr));
    EXPECT_EQ(S_OK, browse->ChangeBrowsePosition(OPC_BROWSE_TO, nullptr)) << "null: the root";
    EXPECT_EQ(E_INVALIDARG, browse->BrowseOPCItemIDs(OPC_FLAT, nullptr, VT_EMPTY, 0, nullptr));
    LPWSTR id = nullptr;
    EXPECT_EQ(E_INVALIDARG, browse->GetItemID(const_cast<wchar_t*>(L"Signals"), nullptr));
    // The browse position is kept in the server object between calls. The move above has just set
    // it to the root, so that is the position meant here.
    EXPECT_EQ(S_OK, browse->GetItemID(nullptr, &id)) << "null: the position";
    CoTaskMemFree(id);
    IEnumString* e = nullptr;
    EXPECT_EQ(E_INVALIDARG, browse->BrowseAccessPaths(nullptr, &e));
    EXPECT_EQ(E_INVALIDARG, browse->BrowseAccessPaths(L"Signals.Ramp1", nullptr));
    // QueryInterface answers E_POINTER, as is usual in COM, and not the E_INVALIDARG of the OPC
    // members.
    EXPECT_EQ(E_POINTER, server->QueryInterface(IID_IUnknown, nullptr));
    // A null name means "choose one", as an empty one does.
    Ptr<IUnknown> group;
    EXPECT_EQ(S_OK, server->AddGroup(nullptr, TRUE, 100, 0, nullptr, nullptr, 0, &h, &revised, IID_IUnknown, group.put()));
    // A non-null outer object asks for aggregation, which the factory refuses.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory.CreateInstance(server.get(), IID_IUnknown, reinterpret_cast<void**>(&unk)));
}

TEST_F(InProcessTest, ItemMembersRefuseNullPointers) {
    OPCITEMRESULT* r = nullptr;
    HRESULT* e = nullptr;
    OPCITEMDEF def = {};
    // The definition is zeroed and would itself be rejected, but a missing array pointer fails the
    // whole call with E_INVALIDARG instead of giving an error for the item.
    EXPECT_EQ(E_INVALIDARG, items->AddItems(1, nullptr, &r, &e));
    EXPECT_EQ(E_INVALIDARG, items->AddItems(1, &def, nullptr, &e));
    EXPECT_EQ(E_INVALIDARG, items->AddItems(1, &def, &r, nullptr));
    EXPECT_EQ(E_INVALIDARG, items->ValidateItems(1, nullptr, FALSE, &r, &e));
    // A definition with null strings is an invalid item, not a crash.
    EXPECT_EQ(S_FALSE, items->AddItems(1, &def, &r, &e));
    EXPECT_EQ(OPC_E_INVALIDITEMID, e[0]);
    CoTaskMemFree(r);
    CoTaskMemFree(e);
    def.szItemID = const_cast<wchar_t*>(L"Registers.Int2");  // and a null access path is none
    EXPECT_EQ(S_OK, items->AddItems(1, &def, &r, &e));
    CoTaskMemFree(r);
    CoTaskMemFree(e);
    // Freeing doesn't clear the pointer. Without this reset, the check further down that refused
    // calls leave no error array would look at a stale address.
    e = nullptr;
    EXPECT_EQ(E_INVALIDARG, items->RemoveItems(1, nullptr, &e));
    EXPECT_EQ(E_INVALIDARG, items->RemoveItems(1, &handle, nullptr));
    EXPECT_EQ(E_INVALIDARG, items->SetActiveState(1, nullptr, TRUE, &e));
    // The handle is valid here and in the next call, so the null array of new values is the only
    // fault.
    EXPECT_EQ(E_INVALIDARG, items->SetClientHandles(1, &handle, nullptr, &e));
    EXPECT_EQ(E_INVALIDARG, items->SetDatatypes(1, &handle, nullptr, &e));
    EXPECT_EQ(nullptr, e);
    EXPECT_EQ(E_INVALIDARG, items->CreateEnumerator(IID_IEnumOPCItemAttributes, nullptr));
    Ptr<IEnumOPCItemAttributes> en;
    ASSERT_EQ(S_OK, items->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<IUnknown**>(en.put())));
    ULONG got = 0;
    OPCITEMATTRIBUTES* a = nullptr;
    EXPECT_EQ(E_INVALIDARG, en->Next(1, nullptr, &got));
    // The count is required even for a single element, unlike in the string enumerator, where only
    // a request for more than one needs it.
    EXPECT_EQ(E_INVALIDARG, en->Next(1, &a, nullptr));
    EXPECT_EQ(E_INVALIDARG, en->Clone(nullptr));
}

TEST_F(InProcessTest, StateAndIOMembersRefuseNullPointers) {
    DWORD rate = 0, lcid = 0, revised = 0, tid = 0, conn = 0;
    BOOL active = FALSE;
    LPWSTR name = nullptr;
    LONG bias = 0;
    // 250 is a bad value, not a bad pointer: a deadband is a percentage and can't exceed 100.
    FLOAT db = 0, badDb = 250;
    OPCHANDLE hc = 0, hs = 0;
    EXPECT_EQ(E_INVALIDARG, state->GetState(nullptr, &active, &name, &bias, &db, &lcid, &hc, &hs));
    EXPECT_EQ(E_INVALIDARG, state->GetState(&rate, &active, nullptr, &bias, &db, &lcid, &hc, &hs));
    // A GetState that fails on one pointer must not have handed out a name string, since a caller
    // would not think to free it after an error.
    EXPECT_EQ(nullptr, name);
    // A rate may be left out, but the place for the revised rate may not.
    EXPECT_EQ(E_INVALIDARG, state->SetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(E_INVALIDARG, state->SetState(nullptr, &revised, nullptr, nullptr, &badDb, nullptr, nullptr));
    EXPECT_EQ(E_INVALIDARG, state->SetName(nullptr));
    EXPECT_EQ(E_INVALIDARG, state->CloneGroup(L"C", IID_IUnknown, nullptr));
    simtest::ItemStates states;
    HRESULT* e = nullptr;
    EXPECT_EQ(E_INVALIDARG, sync->Read(OPC_DS_CACHE, 1, nullptr, states.put(1), &e));
    EXPECT_EQ(E_INVALIDARG, sync->Read(OPC_DS_CACHE, 1, &handle, nullptr, &e));
    EXPECT_EQ(E_INVALIDARG, sync->Read(OPC_DS_CACHE, 1, &handle, states.put(1), nullptr));
    EXPECT_EQ(E_INVALIDARG, sync->Write(1, &handle, nullptr, &e));
    // The missing pointers are the transaction ID for Read and Refresh and the values for Write.
    EXPECT_EQ(E_INVALIDARG, async->Read(1, OPC_DS_CACHE, 1, &handle, nullptr, &e));
    EXPECT_EQ(E_INVALIDARG, async->Write(1, 1, &handle, nullptr, &tid, &e));
    EXPECT_EQ(E_INVALIDARG, async->Refresh(1, OPC_DS_CACHE, nullptr));
    EXPECT_EQ(nullptr, e);
    // A complete, registered format, so that in each DAdvise below the null argument is the only
    // thing wrong.
    FORMATETC f = {StreamFormats::Get().dataTime, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    auto sink = simtest::RecordingSink::Create();
    EXPECT_EQ(E_INVALIDARG, data->DAdvise(nullptr, 0, sink.get(), &conn));
    EXPECT_EQ(E_INVALIDARG, data->DAdvise(&f, 0, nullptr, &conn));
    EXPECT_EQ(E_INVALIDARG, data->DAdvise(&f, 0, sink.get(), nullptr));
    // No advise has succeeded in this test, so there is no connection to end.
    EXPECT_EQ(OLE_E_NOCONNECTION, data->DUnadvise(0));
    EXPECT_EQ(E_NOTIMPL, data->EnumFormatEtc(DATADIR_GET, nullptr));
    // Only the test's own reference is left. A DAdvise that called AddRef before finding its bad
    // argument, and didn't undo it, would leave 2.
    EXPECT_EQ(1, sink->refs) << "no refused advise kept the sink";
}

TEST_F(InProcessTest, StringEnumeratorRefusesNullPointers) {
    Ptr<IEnumString> e;
    ASSERT_EQ(S_OK, browse->BrowseOPCItemIDs(OPC_BRANCH, L"", VT_EMPTY, 0, e.put()));
    LPOLESTR s[2];
    ULONG got = 0;
    // With one string the return code tells whether it was delivered; with two, a partial result
    // could not be told apart without the count.
    EXPECT_EQ(E_INVALIDARG, e->Next(2, s, nullptr)) << "more than one needs a count";
    EXPECT_EQ(E_INVALIDARG, e->Next(1, nullptr, &got));
    EXPECT_EQ(E_INVALIDARG, e->Clone(nullptr));
    // Asking for nothing succeeds and must write a count of 0. The array is uninitialized and is
    // not read.
    EXPECT_EQ(S_OK, e->Next(0, s, &got));
    EXPECT_EQ(0u, got);
}

// Not bad input, but served only by an address space built in this process:
// the typed branch's items in their types, and the time figure near now.
TEST_F(InProcessTest, TypedItemsAndTheTimeAreServedAsConfigured) {
    const wchar_t* ids[] = {L"Mixed.Item00000", L"Mixed.Item00001", L"Mixed.Item00002", L"Mixed.Item00003",
                            L"Mixed.Item00004", L"Mixed.Item00005", L"Mixed.Item00006", L"Probe.Time"};
    const VARTYPE types[] = {VT_I2, VT_I4, VT_R8, VT_BOOL, VT_BSTR, VT_DATE, VT_ARRAY | VT_I2, VT_R8};
    // A constant, because it sizes the arrays below; it must match the eight entries in both lists
    // above.
    const DWORD n = 8;
    OPCITEMDEF defs[n] = {};
    // The requested type stays VT_EMPTY, so each value must arrive in its canonical type. That
    // lets the same list check both the AddItems results and the values read.
    for (DWORD i = 0; i < n; ++i) {
        defs[i].szItemID = const_cast<wchar_t*>(ids[i]);
        defs[i].bActive = TRUE;
        defs[i].hClient = i;
    }
    OPCITEMRESULT* r = nullptr;
    HRESULT* e = nullptr;
    ASSERT_EQ(S_OK, items->AddItems(n, defs, &r, &e));
    OPCHANDLE handles[n];
    for (DWORD i = 0; i < n; ++i) {
        EXPECT_EQ(types[i], r[i].vtCanonicalDataType) << i;
        EXPECT_EQ(static_cast<DWORD>(OPC_READABLE), r[i].dwAccessRights) << i;
        handles[i] = r[i].hServer;
    }
    CoTaskMemFree(r);
    CoTaskMemFree(e);
    ItemStates states;
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // FILETIME counts units of 100 ns since 1601, and 10,000 of them make a millisecond, hence the
    // division by 1e4. The item's value is expected on the same scale.
    const double nowMs = static_cast<double>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 1e4;
    ASSERT_EQ(S_OK, sync->Read(OPC_DS_DEVICE, n, handles, states.put(n), &e));
    CoTaskMemFree(e);
    for (DWORD i = 0; i < n; ++i) EXPECT_EQ(types[i], states[i].vDataValue.vt) << i;
    const VARIANT& s = states[4].vDataValue;
    // The VARIANT is a union, so the type must be certain before bstrVal is used as a pointer; a
    // fatal assertion stops the test otherwise.
    ASSERT_EQ(VT_BSTR, s.vt);
    EXPECT_EQ(L'#', s.bstrVal[0]);
    EXPECT_GE(SysStringLen(s.bstrVal), 8u);
    // The clock was sampled just before the read, so the two differ by the time the read took. One
    // second of tolerance leaves room for a slow machine.
    EXPECT_NEAR(nowMs, states[7].vDataValue.dblVal, 1000.0);
}
