// IOPCServer through the real proxy: status, groups, names, rates, removal,
// error texts, group enumeration, public groups, and activation under both
// class identifiers.
#include <gtest/gtest.h>

#include <algorithm>

#include "SimClient.h"
#include "StreamDecoder.h"

using namespace simtest;

namespace {

// googletest builds a new fixture for each test, so each one has its own connection and starts
// with no groups, which the exact group counts below depend on.
class ServerTest : public testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use
    // client.server without checking it.
    void SetUp() override { ASSERT_EQ(S_OK, client.Connect()); }
    Client client;
};

uint64_t U64(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// Takes one GetStatus snapshot and frees the server's memory at once. Read the vendor text from
// vendor: the szVendorInfo pointer copied into value is no longer valid after the constructor. If
// the call returns no structure, value stays zeroed and hr holds the reason.
struct Status {
    explicit Status(IOPCServer* s) {
        OPCSERVERSTATUS* raw = nullptr;
        hr = s->GetStatus(&raw);
        if (raw) {
            value = *raw;
            if (raw->szVendorInfo) vendor = raw->szVendorInfo;
            CoTaskMemFree(raw->szVendorInfo);
            CoTaskMemFree(raw);
        }
    }
    HRESULT hr;
    OPCSERVERSTATUS value{};
    std::wstring vendor;
};

// Gets the name through GetState, which fills eight outputs in one call. The marker "<failed>"
// keeps a failed call apart from an empty name, and RemoveGroupForcedStopsTheGroup relies on it to
// see that a removed group refuses calls.
std::wstring GroupName(IOPCGroupStateMgt* state) {
    DWORD rate = 0, lcid = 0;
    BOOL active = FALSE;
    LPWSTR name = nullptr;
    LONG bias = 0;
    FLOAT db = 0;
    OPCHANDLE hc = 0, hs = 0;
    if (FAILED(state->GetState(&rate, &active, &name, &bias, &db, &lcid, &hc, &hs))) return L"<failed>";
    std::wstring n = name ? name : L"";
    CoTaskMemFree(name);
    return n;
}

// Fetches strings in batches of 16 until Next returns something other than S_OK. A short last
// batch comes with S_FALSE, and its strings are still collected because the copy runs before the
// test. With 20 strings the batches are 16 and 4; with exactly 16, a second call returns none. The
// strings belong to the caller, so they are freed here.
std::vector<std::wstring> AllStrings(IEnumString* e) {
    std::vector<std::wstring> out;
    LPOLESTR s[16];
    ULONG got = 0;
    HRESULT hr;
    do {
        hr = e->Next(16, s, &got);
        for (ULONG i = 0; i < got; ++i) {
            out.push_back(s[i]);
            CoTaskMemFree(s[i]);
        }
    } while (hr == S_OK);
    return out;
}

}  // namespace

TEST_F(ServerTest, GetStatusDescribesARunningServer) {
    Status s(client.server.get());
    ASSERT_EQ(S_OK, s.hr);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    EXPECT_EQ(OPC_STATUS_RUNNING, s.value.dwServerState);
    EXPECT_EQ(0u, s.value.dwGroupCount);
    EXPECT_LE(U64(s.value.ftStartTime), U64(s.value.ftCurrentTime));
    // FILETIME counts in units of 100 ns, so 5 s is 50,000,000 units.
    EXPECT_NEAR(static_cast<double>(U64(now)), static_cast<double>(U64(s.value.ftCurrentTime)), 5e7);  // 5 s
    EXPECT_EQ(1, s.value.wMajorVersion);
    EXPECT_NE(std::wstring::npos, s.vendor.find(L"TALVORN"));
    EXPECT_EQ(0u, U64(s.value.ftLastUpdateTime)) << "no update sent to this client yet";
}

TEST_F(ServerTest, GetStatusCountsGroupsAndNotesTheLastUpdate) {
    Group g1, g2;
    ASSERT_EQ(S_OK, client.AddGroup(L"A", TRUE, 100, 1, &g1));
    ASSERT_EQ(S_OK, client.AddGroup(L"B", FALSE, 100, 2, &g2));
    EXPECT_EQ(2u, Status(client.server.get()).value.dwGroupCount);
    client.AddItems(g1, {L"Signals.Counter3"});
    auto sink = RecordingSink::Create();
    DWORD conn = 0;
    ASSERT_EQ(S_OK, client.Advise(g1, FormatDataTime(), sink.get(), &conn));
    FILETIME before;
    GetSystemTimeAsFileTime(&before);
    // The callbacks reach this apartment as window messages, so the wait has to pump; a plain
    // Sleep would leave the sink empty.
    ASSERT_TRUE(PumpUntil([&] { return sink->received.size() >= 2; }, 3000));
    const Status s(client.server.get());
    // The added 10,000,000 units are one second of slack: the last update may be stamped up to a
    // second before the clock reading taken after Advise.
    EXPECT_GE(U64(s.value.ftLastUpdateTime) + 10000000, U64(before));
    EXPECT_LE(U64(s.value.ftLastUpdateTime), U64(s.value.ftCurrentTime));
    g1.data->DUnadvise(conn);
    // Forced, because g1 still holds interfaces of the group; unforced removal would answer
    // OPC_S_INUSE.
    EXPECT_EQ(S_OK, client.server->RemoveGroup(g1.hServer, TRUE));
    EXPECT_EQ(1u, Status(client.server.get()).value.dwGroupCount);
}

TEST_F(ServerTest, AddGroupRevisesTheUpdateRate) {
    struct Row {
        const char* label;
        DWORD requested, revised;
        HRESULT hr;
    };
    // A rate the server cannot give is still a success: the group is made and the caller learns
    // the rate it got. 125 goes up to the next multiple of ten, 130, and the largest DWORD comes
    // down to 24 * 60 * 60 * 1000 = 86,400,000 ms.
    const Row rows[] = {
        {"supported", 100, 100, S_OK},
        {"slow", 60000, 60000, S_OK},
        {"zero means fastest", 0, 50, OPC_S_UNSUPPORTEDRATE},
        {"below the minimum", 10, 50, OPC_S_UNSUPPORTEDRATE},
        {"rounded up to 10 ms", 125, 130, OPC_S_UNSUPPORTEDRATE},
        {"clamped to a day", 0xFFFFFFFF, 86400000, OPC_S_UNSUPPORTEDRATE},
    };
    // The empty name lets the server choose one, so rows cannot collide. The group is removed at
    // the end of a pass while g still refers to it, hence the forced removal.
    for (const Row& r : rows) {
        Group g;
        EXPECT_EQ(r.hr, client.AddGroup(L"", TRUE, r.requested, 0, &g)) << r.label;
        EXPECT_EQ(r.revised, g.revisedRate) << r.label;
        client.server->RemoveGroup(g.hServer, TRUE);
    }
}

TEST_F(ServerTest, AddGroupNamesAreUniqueAndChosenWhenEmpty) {
    Group a, b, c, d;
    ASSERT_EQ(S_OK, client.AddGroup(L"Named", TRUE, 100, 0, &a));
    EXPECT_EQ(OPC_E_DUPLICATENAME, client.AddGroup(L"Named", TRUE, 100, 0, &b));
    // Client::AddGroup empties its output before the call, so b stays empty when the name is
    // refused.
    EXPECT_FALSE(b.items);
    ASSERT_EQ(S_OK, client.AddGroup(L"", TRUE, 100, 0, &c));
    ASSERT_EQ(S_OK, client.AddGroup(L"", TRUE, 100, 0, &d));
    const std::wstring nc = GroupName(c.state.get()), nd = GroupName(d.state.get());
    EXPECT_FALSE(nc.empty());
    EXPECT_NE(nc, nd);
    EXPECT_NE(L"Named", nc);
    EXPECT_NE(a.hServer, c.hServer);
    // Three and not four: a, c and d exist, and the refused duplicate is not counted.
    EXPECT_EQ(3u, Status(client.server.get()).value.dwGroupCount);
}

TEST_F(ServerTest, AddGroupRejectsBadArguments) {
    OPCHANDLE h = 0;
    DWORD revised = 0;
    Ptr<IUnknown> unk;
    // One value on each side of the 0 to 100 percent range that a deadband may have.
    for (FLOAT db : {-1.0f, 100.5f}) {
        EXPECT_EQ(E_INVALIDARG, client.server->AddGroup(L"x", TRUE, 100, 0, nullptr, &db, 0, &h, &revised, IID_IOPCItemMgt,
                                                        unk.put()))
            << db;
        EXPECT_FALSE(unk);
    }
    // An interface the group does not have: no group is left behind.
    const GUID bogus = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(E_NOINTERFACE, client.server->AddGroup(L"y", TRUE, 100, 0, nullptr, nullptr, 0, &h, &revised, bogus,
                                                     unk.put()));
    // Checked after all three refused calls, so neither a bad deadband nor an unknown interface
    // may leave a group behind.
    EXPECT_EQ(0u, Status(client.server.get()).value.dwGroupCount);
}

TEST_F(ServerTest, AddGroupKeepsStateAndReturnsTheRequestedInterface) {
    LONG bias = -60;
    FLOAT db = 2.5f;
    OPCHANDLE h = 0;
    DWORD revised = 0;
    Ptr<IOPCGroupStateMgt> state;
    ASSERT_EQ(S_OK, client.server->AddGroup(L"S", FALSE, 200, 4321, &bias, &db, 0x407, &h, &revised,
                                            IID_IOPCGroupStateMgt, reinterpret_cast<IUnknown**>(state.put())));
    DWORD rate = 0, lcid = 0;
    // Starts as TRUE, the opposite of what is expected, so that FALSE can only come from the call.
    BOOL active = TRUE;
    LPWSTR name = nullptr;
    LONG gotBias = 0;
    FLOAT gotDb = 0;
    OPCHANDLE hc = 0, hs = 0;
    ASSERT_EQ(S_OK, state->GetState(&rate, &active, &name, &gotBias, &gotDb, &lcid, &hc, &hs));
    TaskPtr<wchar_t> owner(name);
    EXPECT_EQ(200u, rate);
    EXPECT_FALSE(active);
    EXPECT_STREQ(L"S", name);
    EXPECT_EQ(-60, gotBias);
    EXPECT_FLOAT_EQ(2.5f, gotDb);
    EXPECT_EQ(0x407u, lcid);
    EXPECT_EQ(4321u, hc);
    EXPECT_EQ(h, hs);
    // Without a bias the server's own time zone applies.
    Ptr<IOPCGroupStateMgt> other;
    ASSERT_EQ(S_OK, client.server->AddGroup(L"T", FALSE, 200, 0, nullptr, nullptr, 0, &h, &revised, IID_IOPCGroupStateMgt,
                                            reinterpret_cast<IUnknown**>(other.put())));
    TIME_ZONE_INFORMATION tz;
    GetTimeZoneInformation(&tz);
    name = nullptr;
    ASSERT_EQ(S_OK, other->GetState(&rate, &active, &name, &gotBias, &gotDb, &lcid, &hc, &hs));
    CoTaskMemFree(name);
    // Windows gives the bias in minutes to add to local time to reach UTC, so the -60 used above
    // means one hour east of it.
    EXPECT_EQ(tz.Bias, gotBias);
    EXPECT_FLOAT_EQ(0.0f, gotDb);
}

TEST_F(ServerTest, RemoveGroupForcedStopsTheGroup) {
    Group g;
    ASSERT_EQ(S_OK, client.AddGroup(L"R", TRUE, 100, 0, &g));
    EXPECT_EQ(S_OK, client.server->RemoveGroup(g.hServer, TRUE));
    // The handle is dead after the first removal, although g still holds the group's interfaces.
    EXPECT_EQ(E_INVALIDARG, client.server->RemoveGroup(g.hServer, TRUE)) << "second removal";
    EXPECT_EQ(L"<failed>", GroupName(g.state.get())) << "a removed group's members fail";
    // The name is free again.
    Group again;
    EXPECT_EQ(S_OK, client.AddGroup(L"R", TRUE, 100, 0, &again));
}

TEST_F(ServerTest, RemoveGroupNotForcedWhileHeldSaysInUse) {
    Group g;
    ASSERT_EQ(S_OK, client.AddGroup(L"Held", TRUE, 100, 0, &g));
    // The references in g keep the group alive, so an unforced removal succeeds with a warning
    // code instead of S_OK.
    EXPECT_EQ(OPC_S_INUSE, client.server->RemoveGroup(g.hServer, FALSE));
    // It keeps working for its holder, but no longer belongs to the server.
    EXPECT_EQ(L"Held", GroupName(g.state.get()));
    EXPECT_EQ(0u, Status(client.server.get()).value.dwGroupCount);
    Ptr<IUnknown> found;
    EXPECT_EQ(E_INVALIDARG, client.server->GetGroupByName(L"Held", IID_IUnknown, found.put()));
    // A group nobody else holds goes at once.
    Group h;
    ASSERT_EQ(S_OK, client.AddGroup(L"Free", TRUE, 100, 0, &h));
    // The handle is copied first because the next line empties h. That drops this client's
    // references, so the unforced removal can finish with S_OK.
    const OPCHANDLE handle = h.hServer;
    h = Group{};
    EXPECT_EQ(S_OK, client.server->RemoveGroup(handle, FALSE));
}

TEST_F(ServerTest, GetErrorStringKnowsOpcAndSystemCodes) {
    // The fifteen OPC codes must stay at the front of this list: the uniqueness check below takes
    // the first fifteen texts. The general and Win32 codes after them only need to have a text.
    const HRESULT known[] = {OPC_E_INVALIDHANDLE, OPC_E_BADTYPE,      OPC_E_PUBLIC,          OPC_E_BADRIGHTS,
                             OPC_E_UNKNOWNITEMID, OPC_E_INVALIDITEMID, OPC_E_INVALIDFILTER,  OPC_E_UNKNOWNPATH,
                             OPC_E_RANGE,         OPC_E_DUPLICATENAME, OPC_S_UNSUPPORTEDRATE, OPC_S_CLAMP,
                             OPC_S_INUSE,         OPC_E_INVALIDCONFIGFILE, OPC_E_NOTFOUND,   E_FAIL,
                             E_INVALIDARG,        E_OUTOFMEMORY,       E_NOINTERFACE,         S_OK,
                             HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)};
    std::vector<std::wstring> texts;
    for (HRESULT hr : known) {
        LPWSTR text = nullptr;
        EXPECT_EQ(S_OK, client.server->GetErrorString(hr, 0x409, &text)) << std::hex << hr;
        ASSERT_NE(nullptr, text) << std::hex << hr;
        EXPECT_GT(wcslen(text), 3u) << std::hex << hr;
        texts.push_back(text);
        CoTaskMemFree(text);
    }
    // The OPC codes have texts of their own.
    std::vector<std::wstring> opc(texts.begin(), texts.begin() + 15);
    // Sorting comes first because std::unique finds only neighbouring duplicates. It returns the
    // end of the range when it found none, which is what the next line tests.
    std::sort(opc.begin(), opc.end());
    EXPECT_EQ(opc.end(), std::unique(opc.begin(), opc.end()));
    // Any locale gets a text.
    LPWSTR text = nullptr;
    EXPECT_EQ(S_OK, client.server->GetErrorString(OPC_E_RANGE, 0x407, &text));
    CoTaskMemFree(text);
    // An unknown code: E_INVALIDARG and no string.
    text = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(E_INVALIDARG, client.server->GetErrorString(static_cast<HRESULT>(0xC0047777), 0x409, &text));
    // The pointer was set to a non-null value before the call, so null here proves that the call
    // cleared it.
    EXPECT_EQ(nullptr, text);
}

TEST_F(ServerTest, GetGroupByNameFindsOwnGroupsOnly) {
    Group g;
    ASSERT_EQ(S_OK, client.AddGroup(L"Find", TRUE, 100, 0, &g));
    Ptr<IOPCSyncIO> sync;
    EXPECT_EQ(S_OK, client.server->GetGroupByName(L"Find", IID_IOPCSyncIO, reinterpret_cast<IUnknown**>(sync.put())));
    EXPECT_TRUE(sync);
    Ptr<IUnknown> unk;
    EXPECT_EQ(E_INVALIDARG, client.server->GetGroupByName(L"find", IID_IUnknown, unk.put())) << "names are exact";
    EXPECT_EQ(E_INVALIDARG, client.server->GetGroupByName(L"Nope", IID_IUnknown, unk.put()));
    Client other;
    ASSERT_EQ(S_OK, other.Connect());
    // Groups belong to the connection that made them: the same name is unknown to a second client
    // even while the first still holds the group.
    EXPECT_EQ(E_INVALIDARG, other.server->GetGroupByName(L"Find", IID_IUnknown, unk.put())) << "another connection";
}

TEST_F(ServerTest, CreateGroupEnumeratorListsTheGroups) {
    Group a, b;
    ASSERT_EQ(S_OK, client.AddGroup(L"One", TRUE, 100, 0, &a));
    ASSERT_EQ(S_OK, client.AddGroup(L"Two", TRUE, 100, 0, &b));
    Ptr<IEnumString> names;
    ASSERT_EQ(S_OK, client.server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString,
                                                         reinterpret_cast<IUnknown**>(names.put())));
    EXPECT_EQ((std::vector<std::wstring>{L"One", L"Two"}), AllStrings(names.get()));
    Ptr<IEnumUnknown> objects;
    ASSERT_EQ(S_OK, client.server->CreateGroupEnumerator(OPC_ENUM_PRIVATE_CONNECTIONS, IID_IEnumUnknown,
                                                         reinterpret_cast<IUnknown**>(objects.put())));
    IUnknown* got[4] = {};
    ULONG n = 0;
    // Four are asked for and two exist, so the answer is S_FALSE with n = 2: a partial batch, not
    // an error.
    EXPECT_EQ(S_FALSE, objects->Next(4, got, &n));
    ASSERT_EQ(2u, n);
    std::vector<std::wstring> viaObjects;
    for (ULONG i = 0; i < n; ++i) {
        Ptr<IOPCGroupStateMgt> s;
        EXPECT_EQ(S_OK, got[i]->QueryInterface(IID_IOPCGroupStateMgt, s.put_void()));
        viaObjects.push_back(GroupName(s.get()));
        // Next hands over a reference with every object, so each must be released here.
        got[i]->Release();
    }
    EXPECT_EQ((std::vector<std::wstring>{L"One", L"Two"}), viaObjects);

    // Rows for the scope and interface arguments. There are no public groups, so those scopes give
    // S_FALSE, while a bad scope or interface is a real error.
    struct Row {
        const char* label;
        OPCENUMSCOPE scope;
        REFIID iid;
        HRESULT hr;
    };
    const Row rows[] = {
        {"public groups: none", OPC_ENUM_PUBLIC, IID_IEnumString, S_FALSE},
        {"public connections: none", OPC_ENUM_PUBLIC_CONNECTIONS, IID_IEnumUnknown, S_FALSE},
        {"private", OPC_ENUM_PRIVATE, IID_IEnumString, S_OK},
        {"unknown scope", static_cast<OPCENUMSCOPE>(9), IID_IEnumString, E_INVALIDARG},
        {"unsupported interface", OPC_ENUM_ALL, IID_IOPCServer, E_NOINTERFACE},
    };
    for (const Row& r : rows) {
        Ptr<IUnknown> e;
        EXPECT_EQ(r.hr, client.server->CreateGroupEnumerator(r.scope, r.iid, e.put())) << r.label;
        // S_FALSE counts as success, so an empty enumerator is still returned for the public
        // scopes; on an error the pointer must stay null.
        EXPECT_EQ(SUCCEEDED(r.hr), static_cast<bool>(e)) << r.label;
    }
}

TEST_F(ServerTest, PublicGroupsAreAbsent) {
    Ptr<IOPCServerPublicGroups> pub;
    ASSERT_EQ(S_OK, client.server.As(IID_IOPCServerPublicGroups, &pub));
    Ptr<IUnknown> unk;
    EXPECT_EQ(OPC_E_NOTFOUND, pub->GetPublicGroupByName(L"Any", IID_IUnknown, unk.put()));
    // With no public groups, no handle can be valid here, whatever its value.
    EXPECT_EQ(E_INVALIDARG, pub->RemovePublicGroup(1, TRUE));
    Group g;
    ASSERT_EQ(S_OK, client.AddGroup(L"", TRUE, 100, 0, &g));
    Ptr<IOPCPublicGroupStateMgt> ps;
    ASSERT_EQ(S_OK, g.items.As(IID_IOPCPublicGroupStateMgt, &ps));
    // Starts as TRUE so that the FALSE below must have been written by GetState.
    BOOL isPublic = TRUE;
    EXPECT_EQ(S_OK, ps->GetState(&isPublic));
    EXPECT_FALSE(isPublic);
    EXPECT_EQ(E_NOTIMPL, ps->MoveToPublic());
}

TEST_F(ServerTest, TalvornsClassIsServedByTheSameProcess) {
    // Reads the server's own connection counter through the first client, using a temporary group
    // made by ReadOne; -1 stands for a failed read.
    auto connections = [&] {
        Var v;
        WORD q = 0;
        return SUCCEEDED(ReadOne(client, L"Server.Connections", &v.v, &q)) ? v.v.lVal : -1;
    };
    const LONG before = connections();
    Client viaTalvorn;
    ASSERT_EQ(S_OK, viaTalvorn.Connect(kClsidTalvorn));
    // The first client sees the count rise by one after a connection through the other class,
    // which can happen only if one process serves both.
    EXPECT_EQ(before + 1, connections());
    EXPECT_EQ(OPC_STATUS_RUNNING, Status(viaTalvorn.server.get()).value.dwServerState);
    // The factory makes connections, nothing else.
    Ptr<IClassFactory> factory;
    ASSERT_EQ(S_OK, CoGetClassObject(kClsidSim, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, factory.put_void()));
    Ptr<IUnknown> unk;
    // The factory is asked for a group interface, which a server object does not have, so creation
    // must fail with E_NOINTERFACE.
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IOPCItemMgt, unk.put_void()));
}
