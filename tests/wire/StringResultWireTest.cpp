// The wire format of the three OPC calls whose result is an [out] string
// pointer (IOPCServer::GetErrorString, IOPCBrowseServerAddressSpace::
// GetItemID, IOPCGroupStateMgt::GetState's name), as opcproxy.dll marshals
// it. A peer with another vendor's proxy reads and writes what the
// published declaration "[out, string] LPWSTR *" means in NDR: a unique
// pointer id, then a conformant varying string. These tests hold the
// generated proxy and stub to those bytes, written out by hand in NdrBytes,
// on both sides:
//   - the stub, serving a test object, must send exactly that reply;
//   - the proxy, handed that reply, must give its caller the string.
// The proxy and stub talk through a LoopbackChannel in this process, so the
// bytes between them can be read; the same calls across a real process
// boundary are covered by the crossproc and end-to-end suites.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>

#include "LoopbackChannel.h"
#include "NdrBytes.h"
#include "frame/ComPtr.h"
#include "opcda.h"
#include "support/LeakCheckedTest.h"

namespace {

using talvorn::ComPtr;
using talvorn::test::LoopbackChannel;
using talvorn::test::NdrBytes;

// What the test object answers besides the string, for GetState.
constexpr DWORD kUpdateRate = 1500;
constexpr BOOL kActive = TRUE;
constexpr LONG kTimeBias = -60;
constexpr float kDeadband = 2.5f;
constexpr DWORD kLcid = 0x407;
constexpr OPCHANDLE kClientGroup = 0x11223344;
constexpr OPCHANDLE kServerGroup = 0x55667788;

// What the proxy's caller passes in.
constexpr HRESULT kErrorCode = static_cast<HRESULT>(0xC0040007);
constexpr LCID kLocale = 0x409;
const wchar_t kItemDataID[] = L"Signals.R\u00e4mp1";

// One object behind the three interfaces, answering each string call with
// the same text (or NULL) and result, and recording what it was asked.
class StringAnswers : public IOPCServer, public IOPCBrowseServerAddressSpace, public IOPCGroupStateMgt {
public:
    StringAnswers(const wchar_t* text, HRESULT result) : m_text(text), m_result(result) {}
    virtual ~StringAnswers() = default;

    HRESULT m_receivedError = 0;
    LCID m_receivedLocale = 0;
    std::wstring m_receivedItemDataID;
    int m_calls = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IOPCServer) {
            *ppv = static_cast<IOPCServer*>(this);
        } else if (riid == IID_IOPCBrowseServerAddressSpace) {
            *ppv = static_cast<IOPCBrowseServerAddressSpace*>(this);
        } else if (riid == IID_IOPCGroupStateMgt) {
            *ppv = static_cast<IOPCGroupStateMgt*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&m_refs);
        if (!left) delete this;
        return left;
    }

    // IOPCServer
    HRESULT STDMETHODCALLTYPE AddGroup(LPCWSTR, BOOL, DWORD, OPCHANDLE, LONG*, FLOAT*, DWORD, OPCHANDLE*, DWORD*,
                                       REFIID, LPUNKNOWN*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override {
        m_receivedError = dwError;
        m_receivedLocale = dwLocale;
        return Answer(ppString);
    }
    HRESULT STDMETHODCALLTYPE GetGroupByName(LPCWSTR, REFIID, LPUNKNOWN*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStatus(OPCSERVERSTATUS**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveGroup(OPCHANDLE, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateGroupEnumerator(OPCENUMSCOPE, REFIID, LPUNKNOWN*) override { return E_NOTIMPL; }

    // IOPCBrowseServerAddressSpace
    HRESULT STDMETHODCALLTYPE QueryOrganization(OPCNAMESPACETYPE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ChangeBrowsePosition(OPCBROWSEDIRECTION, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BrowseOPCItemIDs(OPCBROWSETYPE, LPCWSTR, VARTYPE, DWORD, LPENUMSTRING*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override {
        m_receivedItemDataID = szItemDataID ? szItemDataID : L"(null)";
        return Answer(szItemID);
    }
    HRESULT STDMETHODCALLTYPE BrowseAccessPaths(LPCWSTR, LPENUMSTRING*) override { return E_NOTIMPL; }

    // IOPCGroupStateMgt
    HRESULT STDMETHODCALLTYPE GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                                       FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                                       OPCHANDLE* phServerGroup) override {
        *pUpdateRate = kUpdateRate;
        *pActive = kActive;
        *pTimeBias = kTimeBias;
        *pPercentDeadband = kDeadband;
        *pLCID = kLcid;
        *phClientGroup = kClientGroup;
        *phServerGroup = kServerGroup;
        return Answer(ppName);
    }
    HRESULT STDMETHODCALLTYPE SetState(DWORD*, DWORD*, BOOL*, LONG*, FLOAT*, DWORD*, OPCHANDLE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetName(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CloneGroup(LPCWSTR, REFIID, LPUNKNOWN*) override { return E_NOTIMPL; }

private:
    HRESULT Answer(LPWSTR* out) {
        ++m_calls;
        *out = nullptr;
        if (m_text) {
            const size_t bytes = (wcslen(m_text) + 1) * sizeof(wchar_t);
            *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
            if (!*out) return E_OUTOFMEMORY;
            memcpy(*out, m_text, bytes);
        }
        return m_result;
    }

    LONG m_refs = 1;
    const wchar_t* m_text;
    HRESULT m_result;
};

// What a caller gets back from one of the three calls.
struct Received {
    HRESULT hr = E_UNEXPECTED;
    bool isNull = true;
    std::wstring text;
    bool othersAsAnswered = true;  // GetState's other out parameters
};

void TakeString(LPWSTR s, Received* r) {
    r->isNull = s == nullptr;
    if (s) r->text = s;
    CoTaskMemFree(s);
}

// One of the three calls: how it is made, and its request and reply in NDR.
struct StringCall {
    const char* name;
    const IID* iid;
    ULONG method;  // vtable slot
    Received (*call)(IUnknown* proxy);
    void (*request)(NdrBytes* wire);
    void (*reply)(NdrBytes* wire, const wchar_t* text, HRESULT hr);
};

void StringResult(NdrBytes* wire, const wchar_t* text) {
    wire->UniquePointerId(text != nullptr);
    if (text) wire->ConformantString(text);
}

const StringCall kCalls[] = {
    {"GetErrorString", &IID_IOPCServer, 4,
     [](IUnknown* proxy) {
         Received r;
         LPWSTR s = reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(0xBAADF00D));
         r.hr = static_cast<IOPCServer*>(static_cast<void*>(proxy))->GetErrorString(kErrorCode, kLocale, &s);
         TakeString(s, &r);
         return r;
     },
     [](NdrBytes* wire) {
         wire->Long(static_cast<uint32_t>(kErrorCode));
         wire->Long(kLocale);
     },
     [](NdrBytes* wire, const wchar_t* text, HRESULT hr) {
         StringResult(wire, text);
         wire->Long(static_cast<uint32_t>(hr));
     }},
    {"GetItemID", &IID_IOPCBrowseServerAddressSpace, 6,
     [](IUnknown* proxy) {
         Received r;
         LPWSTR s = reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(0xBAADF00D));
         r.hr = static_cast<IOPCBrowseServerAddressSpace*>(static_cast<void*>(proxy))
                    ->GetItemID(const_cast<wchar_t*>(kItemDataID), &s);
         TakeString(s, &r);
         return r;
     },
     // The item data ID is a top-level [in] string: no pointer id.
     [](NdrBytes* wire) { wire->ConformantString(kItemDataID); },
     [](NdrBytes* wire, const wchar_t* text, HRESULT hr) {
         StringResult(wire, text);
         wire->Long(static_cast<uint32_t>(hr));
     }},
    {"GetState", &IID_IOPCGroupStateMgt, 3,
     [](IUnknown* proxy) {
         Received r;
         DWORD rate = 0, lcid = 0;
         BOOL active = FALSE;
         LPWSTR s = reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(0xBAADF00D));
         LONG bias = 0;
         FLOAT deadband = 0;
         OPCHANDLE hClient = 0, hServer = 0;
         r.hr = static_cast<IOPCGroupStateMgt*>(static_cast<void*>(proxy))
                    ->GetState(&rate, &active, &s, &bias, &deadband, &lcid, &hClient, &hServer);
         TakeString(s, &r);
         r.othersAsAnswered = rate == kUpdateRate && active == kActive && bias == kTimeBias &&
                              deadband == kDeadband && lcid == kLcid && hClient == kClientGroup &&
                              hServer == kServerGroup;
         return r;
     },
     [](NdrBytes*) {},
     [](NdrBytes* wire, const wchar_t* text, HRESULT hr) {
         wire->Long(kUpdateRate);
         wire->Long(static_cast<uint32_t>(kActive));
         StringResult(wire, text);
         wire->Long(static_cast<uint32_t>(kTimeBias));
         wire->Float(kDeadband);
         wire->Long(kLcid);
         wire->Long(kClientGroup);
         wire->Long(kServerGroup);
         wire->Long(static_cast<uint32_t>(hr));
     }},
};

// The string each row answers with: lengths of both parities (the padding
// before the next value differs), the empty string, characters beyond
// Latin-1, a long text, and no string at all with a failure.
struct Answer {
    const char* label;
    const wchar_t* text;
    HRESULT hr;
};

const std::wstring kLongText(1001, L'x');

const Answer kAnswers[] = {
    {"Empty", L"", S_OK},
    {"OneChar", L"A", S_OK},
    {"TwoChars", L"Ab", S_OK},
    {"ThreeChars", L"Abc", S_OK},
    {"BeyondLatin1", L"Gr\u00fc\u00dfe \u20ac \u6e29\u5ea6", S_OK},
    {"Long", kLongText.c_str(), S_OK},
    {"NullWithFailure", nullptr, E_INVALIDARG},
};

std::wstring BinDir() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring path(buf, n);
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// The proxy/stub factory of opcproxy.dll, taken from the DLL itself rather
// than through registration: its class is the first interface's IID.
HRESULT ProxyFactory(IPSFactoryBuffer** out) {
    static HMODULE s_proxy = LoadLibraryW((BinDir() + L"opcproxy.dll").c_str());
    if (!s_proxy) return HRESULT_FROM_WIN32(GetLastError());
    auto getClassObject = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(GetProcAddress(s_proxy, "DllGetClassObject")));
    if (!getClassObject) return E_FAIL;
    return getClassObject(IID_IOPCServer, IID_IPSFactoryBuffer, reinterpret_cast<void**>(out));
}

// Aggregates the proxy: its IUnknown calls end here and need no counting.
class ProxyOuter : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// Failure messages name the row instead of dumping its bytes.
void PrintTo(const StringCall& call, std::ostream* os) { *os << call.name; }
void PrintTo(const Answer& answer, std::ostream* os) { *os << answer.label; }

using Row = std::tuple<StringCall, Answer>;

class StringResultWireTest : public talvorn::test::LeakCheckedTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, ProxyFactory(m_factory.put()));
        ASSERT_EQ(S_OK, m_factory->CreateProxy(&m_outer, *Call().iid, m_proxyBuffer.put(),
                                               reinterpret_cast<void**>(&m_proxy)));
        ASSERT_EQ(S_OK, m_proxyBuffer->Connect(&m_channel));
    }
    void TearDown() override {
        if (m_proxyBuffer) m_proxyBuffer->Disconnect();
        if (m_proxy) m_proxy->Release();
        m_proxy = nullptr;
        m_proxyBuffer.reset();
        m_channel.ServeWith(nullptr);
    }

    const StringCall& Call() const { return std::get<0>(GetParam()); }
    const Answer& Case() const { return std::get<1>(GetParam()); }

    NdrBytes ExpectedRequest() const {
        NdrBytes wire;
        Call().request(&wire);
        return wire;
    }
    NdrBytes ExpectedReply() const {
        NdrBytes wire;
        Call().reply(&wire, Case().text, Case().hr);
        return wire;
    }

    void ExpectCallerGotTheAnswer(const Received& got) const {
        EXPECT_EQ(Case().hr, got.hr);
        if (Case().text) {
            ASSERT_FALSE(got.isNull) << "the caller's variable stayed NULL";
            EXPECT_EQ(std::wstring(Case().text), got.text);
        } else {
            EXPECT_TRUE(got.isNull);
        }
        EXPECT_TRUE(got.othersAsAnswered);
    }

    ComPtr<IPSFactoryBuffer> m_factory;
    ProxyOuter m_outer;
    LoopbackChannel m_channel;
    ComPtr<IRpcProxyBuffer> m_proxyBuffer;
    IUnknown* m_proxy = nullptr;
};

// Server side: the stub marshals the object's answer as the published
// declaration says, frees the object's string, and the proxy at the other
// end of the loop hands it to the caller.
TEST_P(StringResultWireTest, StubSendsThePublishedReply) {
    auto* object = new StringAnswers(Case().text, Case().hr);
    ComPtr<IUnknown> server(static_cast<IOPCServer*>(object));
    object->Release();
    ComPtr<IRpcStubBuffer> stub;
    ASSERT_EQ(S_OK, m_factory->CreateStub(*Call().iid, server.get(), stub.put()));
    m_channel.ServeWith(stub.get());

    const Received got = Call().call(m_proxy);

    EXPECT_EQ(1, object->m_calls);
    EXPECT_EQ(Call().method, m_channel.LastMethod());
    EXPECT_TRUE(ExpectedRequest().Matches(m_channel.LastRequest())) << "request";
    EXPECT_TRUE(ExpectedReply().Matches(m_channel.LastReply())) << "reply";
    ExpectCallerGotTheAnswer(got);
    if (Call().iid == &IID_IOPCServer) {
        EXPECT_EQ(kErrorCode, object->m_receivedError);
        EXPECT_EQ(kLocale, object->m_receivedLocale);
    }
    if (Call().iid == &IID_IOPCBrowseServerAddressSpace) {
        EXPECT_EQ(kItemDataID, object->m_receivedItemDataID);
    }

    m_channel.ServeWith(nullptr);
    stub->Disconnect();
}

// Client side: given the reply a published proxy/stub sends, the proxy
// gives its caller the string as task memory and the other results intact.
TEST_P(StringResultWireTest, ProxyReadsThePublishedReply) {
    m_channel.AnswerWith(ExpectedReply().Bytes());

    const Received got = Call().call(m_proxy);

    EXPECT_EQ(Call().method, m_channel.LastMethod());
    EXPECT_TRUE(ExpectedRequest().Matches(m_channel.LastRequest())) << "request";
    ExpectCallerGotTheAnswer(got);
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).label;
}

INSTANTIATE_TEST_SUITE_P(ThreeCalls, StringResultWireTest,
                         ::testing::Combine(::testing::ValuesIn(kCalls), ::testing::ValuesIn(kAnswers)), RowName);

}  // namespace
