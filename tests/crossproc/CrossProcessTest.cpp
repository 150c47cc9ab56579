// OPC records and arrays crossing a real process boundary through the
// widl proxy/stub (opcproxy.dll): the fake OPC server runs in the host
// executable as a local server, and every call here goes through a proxy.
// The host starts once, for the first activation, and a connection held by
// the test environment keeps it alive for the whole program.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>

#include "CrossProcessData.h"
#include "frame/ComPtr.h"
#include "opcda.h"
#include "support/FakeDescribe.h"
#include "support/LeakCheckedTest.h"

namespace {

using talvorn::ComPtr;

// A null module handle names the running executable, so the proxy DLL and the host are expected in
// its folder. The trailing separator is kept for appending a file name.
std::wstring BinDir() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring path(buf, n);
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// Lets opcproxy.dll write its own registry entries, by which COM finds the marshalling code for
// the OPC interfaces. A failed load returns the Win32 error as an HRESULT, a missing export
// E_FAIL. The DLL is not unloaded afterwards.
HRESULT RegisterProxy() {
    HMODULE proxy = LoadLibraryW((BinDir() + L"opcproxy.dll").c_str());
    if (!proxy) return HRESULT_FROM_WIN32(GetLastError());
    auto reg = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(proxy, "DllRegisterServer")));
    return reg ? reg() : E_FAIL;
}

// Writes the host's command line as the default value of its LocalServer32 key, which COM reads to
// start the process. An existing key is opened and its value overwritten, so repeated runs are
// fine.
HRESULT RegisterHost() {
    wchar_t guid[64];
    StringFromGUID2(crossproc::kHostClsid, guid, 64);
    std::wstring key = std::wstring(L"CLSID\\") + guid + L"\\LocalServer32";
    // The quotes keep a path with spaces together as one program name.
    std::wstring command = L"\"" + BinDir() + crossproc::kHostExe + L"\"";
    HKEY h = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    // The size of a REG_SZ value is in bytes and includes the terminating null: 10 characters are
    // written as 22 bytes.
    rc = RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
    return HRESULT_FROM_WIN32(rc);
}

// CLSCTX_LOCAL_SERVER rules out an in-process server, so the pointer returned leads to another
// process. The host is started if it is not yet running.
HRESULT Connect(ComPtr<IUnknown>* out) {
    return CoCreateInstance(crossproc::kHostClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, out->put_void());
}

// Registers the proxy/stub and the host, and holds one connection so that
// the host process lives from the first test to the last.
class HostEnvironment : public ::testing::Environment {
public:
    // Both registrations come before the connection: COM needs the LocalServer32 key to start the
    // host. A failed step returns early and leaves s_keepAlive empty, which the fixture's SetUp
    // reports for each test.
    void SetUp() override {
        ASSERT_EQ(S_OK, RegisterProxy()) << "DllRegisterServer of opcproxy.dll";
        ASSERT_EQ(S_OK, RegisterHost());
        ASSERT_EQ(S_OK, Connect(&s_keepAlive)) << "starting " << talvorn::test::Utf8(crossproc::kHostExe);
    }
    // Released here rather than by the static's destructor, which would run only after main has
    // returned.
    void TearDown() override { s_keepAlive.reset(); }

    static ComPtr<IUnknown> s_keepAlive;
};

// The initialiser of kHost registers the environment before main runs; googletest then owns the
// object and deletes it.
ComPtr<IUnknown> HostEnvironment::s_keepAlive;
::testing::Environment* const kHost = ::testing::AddGlobalTestEnvironment(new HostEnvironment);

// Gives each test its own connection to the one host process. The tests expect the first group to
// have handle 1 and the items handles from 1000 on, so numbering has to start again with each
// connection.
class CrossProcessTest : public talvorn::test::LeakCheckedTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(HostEnvironment::s_keepAlive) << "the host did not start";
        ASSERT_EQ(S_OK, Connect(&m_unknown));
        ASSERT_EQ(S_OK, m_unknown->QueryInterface(IID_IOPCServer, m_server.put_void()));
    }

    // A group of the host's fake server, reached through its proxy.
    void AddGroup() {
        // The arguments differ from one another, so that a swapped or lost parameter shows when
        // GetState reads them back. 1.25 is exact in binary, which allows comparing the deadband
        // for equality.
        LONG bias = 30;
        float deadband = 1.25f;
        OPCHANDLE hGroup = 0;
        DWORD revised = 0;
        ComPtr<IUnknown> unk;
        ASSERT_EQ(S_OK, m_server->AddGroup(L"Cross \u00e9", TRUE, 1000, 55, &bias, &deadband, 0x409, &hGroup,
                                           &revised, IID_IOPCItemMgt, unk.put()));
        EXPECT_EQ(1u, hGroup);
        EXPECT_EQ(1000u, revised);
        // AddGroup returns the requested interface typed as IUnknown, so the typed pointer is
        // obtained by a further query.
        ASSERT_EQ(S_OK, unk->QueryInterface(IID_IOPCItemMgt, m_itemMgt.put_void()));
    }

    // AddItems of the four items of CrossProcessData.h, in that order:
    // text, bad, array, plain.
    HRESULT AddItems(OPCITEMRESULT** results, HRESULT** errors) {
        // Zeroing leaves the blob size 0 and pBlob null, which the host's log has to show as
        // <null>.
        OPCITEMDEF defs[4] = {};
        const wchar_t* ids[4] = {crossproc::kTextItem, crossproc::kBadItem, crossproc::kArrayItem,
                                 crossproc::kPlainItem};
        // VT_EMPTY asks for the item's canonical type; the other three request a type of their
        // own.
        const VARTYPE types[4] = {VT_BSTR, VT_I4, VT_ARRAY | VT_I2, VT_EMPTY};
        const wchar_t* paths[4] = {L"Path \u00e9", L"", L"", L"P4"};
        for (int i = 0; i < 4; ++i) {
            defs[i].szAccessPath = const_cast<wchar_t*>(paths[i]);
            defs[i].szItemID = const_cast<wchar_t*>(ids[i]);
            // bActive runs 0, 1, 0, 1 and hClient 11 to 14, so an element that lands at the wrong
            // index is noticed.
            defs[i].bActive = i % 2;
            defs[i].hClient = 11 + i;
            defs[i].vtRequestedDataType = types[i];
        }
        // Returns S_FALSE as long as the host refuses the bad item. Both arrays are then still
        // filled in, and the caller frees them with CoTaskMemFree.
        return m_itemMgt->AddItems(4, defs, results, errors);
    }

    ComPtr<IUnknown> m_unknown;
    ComPtr<IOPCServer> m_server;
    ComPtr<IOPCItemMgt> m_itemMgt;
};

TEST_F(CrossProcessTest, StatusRecordAndVendorStringComeFromTheHostProcess) {
    // Only a proxy answers IClientSecurity.
    ComPtr<IClientSecurity> security;
    EXPECT_EQ(S_OK, m_server->QueryInterface(IID_IClientSecurity, security.put_void()));

    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(S_OK, m_server->GetStatus(&status));
    ASSERT_NE(nullptr, status);
    ASSERT_NE(nullptr, status->szVendorInfo);
    std::wstring vendor = status->szVendorInfo;
    std::wstring prefix = std::wstring(crossproc::kVendorPrefix) + L" pid ";
    ASSERT_EQ(prefix, vendor.substr(0, prefix.size()));
    // The prefix check above guarantees that the digits start here: a text ending in " pid 4321"
    // gives 4321.
    DWORD pid = std::stoul(vendor.substr(prefix.size()));
    EXPECT_NE(GetCurrentProcessId(), pid) << "the server runs in another process";
    EXPECT_EQ(crossproc::kMajor, status->wMajorVersion);
    EXPECT_EQ(crossproc::kMinor, status->wMinorVersion);
    EXPECT_EQ(crossproc::kBuild, status->wBuildNumber);
    EXPECT_EQ(OPC_STATUS_RUNNING, status->dwServerState);
    // The vendor string is an allocation of its own, and its pointer is inside the record, so it
    // has to be freed first.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

TEST_F(CrossProcessTest, AddItemsRoundTripsDefinitionsResultsAndPerItemErrors) {
    AddGroup();
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    // S_FALSE means that at least one item failed, so the outcome of each has to be taken from
    // errors.
    ASSERT_EQ(S_FALSE, AddItems(&results, &errors));
    ASSERT_NE(nullptr, results);
    ASSERT_NE(nullptr, errors);

    // What each item should bring back, in the order AddItems sends them. The refused item uses up
    // no server handle, so text has 1000, array 1001 and plain 1002.
    struct Expected {
        const char* label;
        HRESULT error;
        OPCHANDLE hServer;
        VARTYPE canonical;
        DWORD rights;
    } const expected[4] = {
        {"text", S_OK, 1000, VT_BSTR, OPC_READABLE},
        {"bad", OPC_E_UNKNOWNITEMID, 0, VT_EMPTY, 0},
        {"array", S_OK, 1001, VT_ARRAY | VT_I2, OPC_READABLE | OPC_WRITEABLE},
        {"plain", S_OK, 1002, VT_I4, OPC_READABLE | OPC_WRITEABLE},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].label);
        EXPECT_EQ(expected[i].error, errors[i]);
        EXPECT_EQ(expected[i].hServer, results[i].hServer);
        EXPECT_EQ(expected[i].canonical, results[i].vtCanonicalDataType);
        EXPECT_EQ(expected[i].rights, results[i].dwAccessRights);
        EXPECT_EQ(0u, results[i].dwBlobSize);
        EXPECT_EQ(nullptr, results[i].pBlob);
    }
    // With pBlob null in each result, the two arrays are all there is to free.
    CoTaskMemFree(results);
    CoTaskMemFree(errors);

    // What the host received, as its own log wrote it down.
    LPWSTR echo = nullptr;
    ASSERT_EQ(S_OK, m_server->GetErrorString(crossproc::kEchoLastAddItems, 0x409, &echo));
    ASSERT_NE(nullptr, echo);
    std::string received = talvorn::test::Utf8(echo);
    CoTaskMemFree(echo);
    for (const char* fragment :
         {"dwCount=4", "pItemArray[0].szAccessPath=Path \xC3\xA9", "pItemArray[0].szItemID=Text.Item",
          "pItemArray[0].bActive=0", "pItemArray[0].hClient=11", "pItemArray[0].vtRequestedDataType=8",
          "pItemArray[1].bActive=1", "pItemArray[2].vtRequestedDataType=8194", "pItemArray[3].szAccessPath=P4",
          "pItemArray[3].hClient=14", "pItemArray[3].pBlob=<null>"}) {
        EXPECT_NE(std::string::npos, received.find(fragment)) << fragment << " in " << received;
    }
}

TEST_F(CrossProcessTest, SyncReadRoundTripsItemStatesWithStringAndArrayValues) {
    AddGroup();
    OPCITEMRESULT* results = nullptr;
    HRESULT* addErrors = nullptr;
    ASSERT_EQ(S_FALSE, AddItems(&results, &addErrors));
    // The results can be dropped unread, because the server handles are known from the fixed
    // numbering.
    CoTaskMemFree(results);
    CoTaskMemFree(addErrors);

    ComPtr<IOPCSyncIO> sync;
    ASSERT_EQ(S_OK, m_itemMgt->QueryInterface(IID_IOPCSyncIO, sync.put_void()));
    // The text item, the array item and a handle the host never gave out. The last one makes Read
    // return S_FALSE while the first two still deliver values.
    OPCHANDLE handles[3] = {1000, 1001, 4242};
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, sync->Read(OPC_DS_DEVICE, 3, handles, &states, &errors));
    ASSERT_NE(nullptr, states);
    ASSERT_NE(nullptr, errors);
    FILETIME ts = crossproc::ItemTimeStamp();

    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(11u, states[0].hClient) << "the client handle of the definition";
    EXPECT_EQ(crossproc::kTextQuality, states[0].wQuality);
    EXPECT_EQ(ts.dwLowDateTime, states[0].ftTimeStamp.dwLowDateTime);
    EXPECT_EQ(ts.dwHighDateTime, states[0].ftTimeStamp.dwHighDateTime);
    // The type is asserted before the union is read, since bstrVal is a valid pointer only for
    // VT_BSTR.
    ASSERT_EQ(VT_BSTR, states[0].vDataValue.vt);
    // Building the string from its stored length, not up to the first null, also catches a wrong
    // BSTR length.
    EXPECT_EQ(std::wstring(crossproc::kTextValue),
              std::wstring(states[0].vDataValue.bstrVal, SysStringLen(states[0].vDataValue.bstrVal)));

    EXPECT_EQ(S_OK, errors[1]);
    // The array item is at index 2 of the definitions, so its client handle is 11 + 2.
    EXPECT_EQ(13u, states[1].hClient);
    EXPECT_EQ(crossproc::kArrayQuality, states[1].wQuality);
    ASSERT_EQ(VT_ARRAY | VT_I2, states[1].vDataValue.vt);
    SAFEARRAY* psa = states[1].vDataValue.parray;
    ASSERT_NE(nullptr, psa);
    EXPECT_EQ(1u, SafeArrayGetDim(psa));
    LONG lo = 0, hi = 0;
    SafeArrayGetLBound(psa, 1, &lo);
    SafeArrayGetUBound(psa, 1, &hi);
    EXPECT_EQ(crossproc::kArrayLowerBound, lo);
    // Four values from lower bound 1 give the upper bound 1 + 4 - 1 = 4.
    EXPECT_EQ(crossproc::kArrayLowerBound + static_cast<LONG>(crossproc::kArrayValue.size()) - 1, hi);
    SHORT* data = nullptr;
    // Accessing the data locks the array. It has to be unlocked before the VariantClear below,
    // which cannot destroy a locked array.
    ASSERT_EQ(S_OK, SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)));
    EXPECT_EQ(crossproc::kArrayValue, std::vector<SHORT>(data, data + crossproc::kArrayValue.size()));
    SafeArrayUnaccessData(psa);

    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[2]);
    // A failed item still has a state record. Its value must be a valid empty variant, because the
    // cleanup loop clears all three.
    EXPECT_EQ(VT_EMPTY, states[2].vDataValue.vt);

    // Freeing the states array alone would leak the string and the array that its variants own.
    for (int i = 0; i < 3; ++i) VariantClear(&states[i].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
}

// The three methods whose only string result is an [out] string pointer:
// each string arrives in the caller's variable, as task memory.
TEST_F(CrossProcessTest, StringOutParametersArriveInTheCallersVariable) {
    // Each pointer in this test starts as null, so the ASSERT_NE after the call proves that the
    // caller's own variable was written.
    LPWSTR text = nullptr;
    ASSERT_EQ(S_OK, m_server->GetErrorString(E_FAIL, 0x409, &text));
    ASSERT_NE(nullptr, text) << "GetErrorString";
    EXPECT_STREQ(L"Fake error text", text);
    CoTaskMemFree(text);

    ComPtr<IOPCBrowseServerAddressSpace> browse;
    ASSERT_EQ(S_OK, m_unknown->QueryInterface(IID_IOPCBrowseServerAddressSpace, browse.put_void()));
    LPWSTR id = nullptr;
    // The cast only satisfies a parameter type without const; the constant is passed as input.
    ASSERT_EQ(S_OK, browse->GetItemID(const_cast<wchar_t*>(crossproc::kTextValue), &id));
    ASSERT_NE(nullptr, id) << "GetItemID";
    EXPECT_STREQ(crossproc::kTextValue, id) << "the fake echoes the item data ID";
    CoTaskMemFree(id);

    AddGroup();
    ComPtr<IOPCGroupStateMgt> state;
    ASSERT_EQ(S_OK, m_itemMgt->QueryInterface(IID_IOPCGroupStateMgt, state.put_void()));
    DWORD rate = 0, lcid = 0;
    BOOL active = FALSE;
    LPWSTR name = nullptr;
    LONG bias = 0;
    float deadband = 0;
    OPCHANDLE hClient = 0, hServer = 0;
    // The values expected below are those AddGroup passed in or got back. Client handle 55 and
    // server handle 1 differ, so the two last parameters cannot be mixed up unnoticed.
    ASSERT_EQ(S_OK, state->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &hClient, &hServer));
    ASSERT_NE(nullptr, name) << "GetState";
    EXPECT_STREQ(L"Cross \u00e9", name);
    CoTaskMemFree(name);
    EXPECT_EQ(1000u, rate);
    EXPECT_EQ(30, bias);
    EXPECT_EQ(1.25f, deadband);
    EXPECT_EQ(55u, hClient);
    EXPECT_EQ(1u, hServer);
}

TEST_F(CrossProcessTest, BrowseEnumeratorCrossesAsIEnumString) {
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    ASSERT_EQ(S_OK, m_unknown->QueryInterface(IID_IOPCBrowseServerAddressSpace, browse.put_void()));
    ComPtr<IEnumString> e;
    ASSERT_EQ(S_OK, browse->BrowseOPCItemIDs(OPC_FLAT, L"", VT_EMPTY, 0, e.put()));
    ASSERT_TRUE(e);

    LPOLESTR s[4] = {};
    ULONG fetched = 0;
    // S_OK means that the full number asked for was delivered. Each string is task memory that the
    // caller frees before the array is used again.
    ASSERT_EQ(S_OK, e->Next(2, s, &fetched));
    ASSERT_EQ(2u, fetched);
    EXPECT_EQ(crossproc::kBrowseStrings[0], std::wstring(s[0]));
    EXPECT_EQ(crossproc::kBrowseStrings[1], std::wstring(s[1]));
    CoTaskMemFree(s[0]);
    CoTaskMemFree(s[1]);

    ComPtr<IEnumString> clone;
    // Cloned after two of the three strings, so that the clone's position can be checked once the
    // original has moved on.
    ASSERT_EQ(S_OK, e->Clone(clone.put()));
    // Four are asked for and one is left. Only the first fetched entries are valid, so just s[0]
    // is read and freed.
    EXPECT_EQ(S_FALSE, e->Next(4, s, &fetched)) << "one left of three";
    ASSERT_EQ(1u, fetched);
    EXPECT_EQ(crossproc::kBrowseStrings[2], std::wstring(s[0]));
    CoTaskMemFree(s[0]);

    // The count pointer may be null only when a single element is requested.
    ASSERT_EQ(S_OK, clone->Next(1, s, nullptr)) << "the clone stood where the original stood";
    EXPECT_EQ(crossproc::kBrowseStrings[2], std::wstring(s[0]));
    CoTaskMemFree(s[0]);
    EXPECT_EQ(S_OK, e->Reset());
    // After Reset three strings lie ahead, so skipping five runs past the end and gives S_FALSE.
    EXPECT_EQ(S_FALSE, e->Skip(5));
}

}  // namespace
