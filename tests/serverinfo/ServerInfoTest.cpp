// Server information members of IOPCServerDisp against the fake OPC server:
// which record each member reports from, when the record is fetched again
// (and the old one freed: the leak check counts the record and its vendor
// string), the fixed vendor text, error texts, the not-implemented slots, and
// the unconnected object. Members are called through the vtable, as an
// early-bound client does, so E_FAIL and untouched out-arguments are seen
// as they are; one test goes through IDispatch::Invoke.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "frame/DateTime.h"
#include "module/Module.h"
#include "module/ModuleIds.h"
#include "server/OPCServer.h"
#include "support/FakeDescribe.h"
#include "support/FakeOpcRegistration.h"
#include "support/LeakCheckedTest.h"

namespace {

using talvorn::ComPtr;
using talvorn::OPCServer;
using talvorn::test::FakeOpcRegistration;
using talvorn::test::FakeOpcServer;

const CLSID kNowhereClsid = {0x6A1F0C46, 0x2B7D, 0x4E55, {0x9C, 0x10, 0x3E, 0x44, 0x8A, 0x71, 0x05, 0xD2}};
const DATE kUntouchedDate = -4242.5;
const short kUntouchedShort = 0x5A5A;
const wchar_t kNullVendorText[] = L"Morrick Haldertwinex OPC Server";

FILETIME Utc(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
    SYSTEMTIME st{y, mo, 0, d, h, mi, s, 0};
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

DATE Local(const FILETIME& ft) {
    DATE d = 0;
    EXPECT_TRUE(talvorn::FileTimeToLocalDate(ft, &d));
    return d;
}

std::wstring Take(BSTR b) {
    std::wstring s = b ? std::wstring(b, SysStringLen(b)) : L"<null>";
    SysFreeString(b);
    return s;
}

class ServerInfoTest : public talvorn::test::LeakCheckedTest {
protected:
    IOPCServerDisp* Make(const CLSID& clsid = talvorn::ModuleClassId()) {
        g_clsidRequested = clsid;
        server = new OPCServer(g_clsidRequested);
        owner = ComPtr<IUnknown>::Attach(server->GetControllingUnknown());
        return &server->ServerPart();
    }
    size_t StatusCalls() { return reg.Log().Count("IOPCServer::GetStatus"); }
    FakeOpcServer& Fake() { return reg.LastServer(); }

    FakeOpcRegistration reg{talvorn::ModuleClassId()};
    OPCServer* server = nullptr;
    ComPtr<IUnknown> owner;
};

// The record fetched at construction serves every member that does not
// fetch: times, versions (16-bit unsigned, handed out as short) and vendor.
TEST_F(ServerInfoTest, MembersReportTheRecordFetchedAtConstruction) {
    reg.onCreate = [](FakeOpcServer& s) {
        s.getStatus.status.ftStartTime = Utc(2023, 6, 30, 23, 15, 7);
        s.getStatus.status.wMajorVersion = 3;
        s.getStatus.status.wMinorVersion = 0xFFFF;
        s.getStatus.status.wBuildNumber = 40000;
        s.getStatus.status.vendor = L"Vendor \u00e4\u00df";
    };
    IOPCServerDisp* disp = Make();
    ASSERT_EQ(1u, StatusCalls());
    DATE start = 0;
    short major = 0, minor = 0, build = 0;
    BSTR vendor = nullptr;
    EXPECT_EQ(S_OK, disp->get_StartTime(&start));
    EXPECT_EQ(Local(Utc(2023, 6, 30, 23, 15, 7)), start);
    EXPECT_EQ(S_OK, disp->get_MajorVersion(&major));
    EXPECT_EQ(3, major);
    EXPECT_EQ(S_OK, disp->get_MinorVersion(&minor));
    EXPECT_EQ(-1, minor);
    EXPECT_EQ(S_OK, disp->get_BuildNumber(&build));
    EXPECT_EQ(static_cast<short>(40000), build);
    EXPECT_EQ(S_OK, disp->get_VendorInfo(&vendor));
    EXPECT_EQ(L"Vendor \u00e4\u00df", Take(vendor));
    EXPECT_EQ(1u, StatusCalls()) << "none of these fetches";
}

// StartTime read twice: the same value, no call, even when the OPC server
// would now say otherwise.
TEST_F(ServerInfoTest, StartTimeIsCached) {
    IOPCServerDisp* disp = Make();
    DATE a = 0, b = 0;
    ASSERT_EQ(S_OK, disp->get_StartTime(&a));
    Fake().getStatus.status.ftStartTime = Utc(2030, 1, 1, 0, 0, 0);
    ASSERT_EQ(S_OK, disp->get_StartTime(&b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(1u, StatusCalls());
}

// CurrentTime and LastUpdateTime fetch a new record each time (the old one
// is freed, or the leak check fails) and report from it; afterwards every
// other member reports from the new record too.
TEST_F(ServerInfoTest, CurrentAndLastUpdateTimeFetchEachTime) {
    IOPCServerDisp* disp = Make();
    FakeOpcServer& fake = Fake();
    DATE d1 = 0, d2 = 0, d3 = 0;
    fake.getStatus.status.ftCurrentTime = Utc(2024, 2, 1, 10, 0, 0);
    ASSERT_EQ(S_OK, disp->get_CurrentTime(&d1));
    EXPECT_EQ(Local(Utc(2024, 2, 1, 10, 0, 0)), d1);
    fake.getStatus.status.ftCurrentTime = Utc(2024, 2, 1, 10, 0, 5);
    ASSERT_EQ(S_OK, disp->get_CurrentTime(&d2));
    EXPECT_EQ(Local(Utc(2024, 2, 1, 10, 0, 5)), d2);
    EXPECT_EQ(3u, StatusCalls());

    fake.getStatus.status.ftLastUpdateTime = Utc(2024, 2, 1, 9, 59, 0);
    ASSERT_EQ(S_OK, disp->get_LastUpdateTime(&d3));
    EXPECT_EQ(Local(Utc(2024, 2, 1, 9, 59, 0)), d3);
    EXPECT_EQ(4u, StatusCalls());

    // The record now held is the one just fetched.
    fake.getStatus.status.ftStartTime = Utc(2024, 2, 1, 8, 0, 0);
    fake.getStatus.status.wMajorVersion = 9;
    fake.getStatus.status.wMinorVersion = 8;
    fake.getStatus.status.wBuildNumber = 7;
    fake.getStatus.status.vendor = L"renamed";
    ASSERT_EQ(S_OK, disp->get_LastUpdateTime(&d3));
    DATE start = 0;
    short major = 0, minor = 0, build = 0;
    BSTR vendor = nullptr;
    EXPECT_EQ(S_OK, disp->get_StartTime(&start));
    EXPECT_EQ(Local(Utc(2024, 2, 1, 8, 0, 0)), start);
    EXPECT_EQ(S_OK, disp->get_MajorVersion(&major));
    EXPECT_EQ(S_OK, disp->get_MinorVersion(&minor));
    EXPECT_EQ(S_OK, disp->get_BuildNumber(&build));
    EXPECT_EQ(9, major);
    EXPECT_EQ(8, minor);
    EXPECT_EQ(7, build);
    EXPECT_EQ(S_OK, disp->get_VendorInfo(&vendor));
    EXPECT_EQ(L"renamed", Take(vendor));
    EXPECT_EQ(5u, StatusCalls());
}

// The vendor text: copied as it is (an empty one stays empty, but is a real
// BSTR); only a null one becomes the fixed text.
TEST_F(ServerInfoTest, VendorInfoText) {
    struct Row {
        const char* label;
        std::optional<std::wstring> vendor;
        std::wstring want;
    } rows[] = {
        {"null vendor", std::nullopt, kNullVendorText},
        {"empty vendor", std::wstring(), L""},
        {"plain vendor", std::wstring(L"ACME"), L"ACME"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        reg.onCreate = [&](FakeOpcServer& s) { s.getStatus.status.vendor = r.vendor; };
        IOPCServerDisp* disp = Make();
        BSTR b = nullptr;
        ASSERT_EQ(S_OK, disp->get_VendorInfo(&b));
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(r.want, Take(b));
        owner.reset();
    }
}

using DateGetter = HRESULT (STDMETHODCALLTYPE IOPCServerDisp::*)(DATE*);
using ShortGetter = HRESULT (STDMETHODCALLTYPE IOPCServerDisp::*)(short*);

struct DateMember {
    const char* label;
    DateGetter get;
    bool fetches;
};
const DateMember kDateMembers[] = {
    {"StartTime", &IOPCServerDisp::get_StartTime, false},
    {"CurrentTime", &IOPCServerDisp::get_CurrentTime, true},
    {"LastUpdateTime", &IOPCServerDisp::get_LastUpdateTime, true},
};
struct ShortMember {
    const char* label;
    ShortGetter get;
};
const ShortMember kShortMembers[] = {
    {"MajorVersion", &IOPCServerDisp::get_MajorVersion},
    {"MinorVersion", &IOPCServerDisp::get_MinorVersion},
    {"BuildNumber", &IOPCServerDisp::get_BuildNumber},
};

// Connected, but the OPC server gave no record: every member that reports
// from the held record fails with its out-argument untouched; the fetching
// ones try again, and once a record comes, everything reports from it.
TEST_F(ServerInfoTest, WithoutStatusRecord) {
    reg.onCreate = [](FakeOpcServer& s) {
        s.getStatus.nullRecord = true;
        s.getStatus.hr = E_FAIL;
    };
    IOPCServerDisp* disp = Make();
    ASSERT_TRUE(server->ServerInterface()) << "a failed GetStatus keeps the connection";
    ASSERT_EQ(nullptr, server->Status());
    for (const DateMember& m : kDateMembers) {
        DATE d = kUntouchedDate;
        EXPECT_EQ(E_FAIL, (disp->*m.get)(&d)) << m.label;
        EXPECT_EQ(kUntouchedDate, d) << m.label;
    }
    for (const ShortMember& m : kShortMembers) {
        short v = kUntouchedShort;
        EXPECT_EQ(E_FAIL, (disp->*m.get)(&v)) << m.label;
        EXPECT_EQ(kUntouchedShort, v) << m.label;
    }
    BSTR b = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(E_FAIL, disp->get_VendorInfo(&b));
    EXPECT_EQ(reinterpret_cast<BSTR>(1), b);
    EXPECT_EQ(3u, StatusCalls()) << "construction, CurrentTime, LastUpdateTime";

    // The connection still answers the members that do not need the record.
    b = nullptr;
    EXPECT_EQ(S_OK, disp->GetErrorString(E_FAIL, 0, &b));
    SysFreeString(b);

    Fake().getStatus.nullRecord = false;
    Fake().getStatus.hr = S_OK;
    DATE d = 0;
    ASSERT_EQ(S_OK, disp->get_CurrentTime(&d));
    short major = 0;
    EXPECT_EQ(S_OK, disp->get_MajorVersion(&major));
    EXPECT_EQ(2, major);
}

// A fetch that brings no record drops the one held before.
TEST_F(ServerInfoTest, FailedFetchDropsTheHeldRecord) {
    for (const DateMember& m : kDateMembers) {
        if (!m.fetches) continue;
        SCOPED_TRACE(m.label);
        IOPCServerDisp* disp = Make();
        short major = 0;
        ASSERT_EQ(S_OK, disp->get_MajorVersion(&major));
        Fake().getStatus.nullRecord = true;
        DATE d = kUntouchedDate;
        EXPECT_EQ(E_FAIL, (disp->*m.get)(&d));
        EXPECT_EQ(kUntouchedDate, d);
        major = kUntouchedShort;
        EXPECT_EQ(E_FAIL, disp->get_MajorVersion(&major));
        EXPECT_EQ(kUntouchedShort, major);
        EXPECT_EQ(nullptr, server->Status());
        owner.reset();
    }
}

// A time that cannot be converted still gives S_OK.
TEST_F(ServerInfoTest, UnconvertibleTimeStillSucceeds) {
    const FILETIME beyond{0xFFFFFFFF, 0xFFFFFFFF};
    reg.onCreate = [&](FakeOpcServer& s) {
        s.getStatus.status.ftStartTime = beyond;
        s.getStatus.status.ftCurrentTime = beyond;
        s.getStatus.status.ftLastUpdateTime = beyond;
    };
    IOPCServerDisp* disp = Make();
    for (const DateMember& m : kDateMembers) {
        DATE d = kUntouchedDate;
        EXPECT_EQ(S_OK, (disp->*m.get)(&d)) << m.label;
    }
}

// The OPC server's text, whatever its call returned; no text is E_FAIL,
// whatever its call returned. The server's string is freed either way.
TEST_F(ServerInfoTest, GetErrorString) {
    const HRESULT kKnown = static_cast<HRESULT>(0xC0040004);
    const HRESULT kNoText = static_cast<HRESULT>(0xC0040007);
    struct Row {
        const char* label;
        HRESULT code;
        HRESULT serverHr;
        HRESULT want;
        std::wstring text;
    } rows[] = {
        {"text", kKnown, S_OK, S_OK, L"Bad type"},
        {"text with a failing call", kKnown, E_INVALIDARG, S_OK, L"Bad type"},
        {"null text with S_OK", kNoText, S_OK, E_FAIL, L""},
        {"null text with a failure", kNoText, E_INVALIDARG, E_FAIL, L""},
        {"empty text", S_FALSE, S_OK, S_OK, L""},
    };
    IOPCServerDisp* disp = Make();
    FakeOpcServer& fake = Fake();
    fake.getErrorString.texts[kKnown] = L"Bad type";
    fake.getErrorString.texts[kNoText] = std::nullopt;
    fake.getErrorString.texts[S_FALSE] = std::wstring();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        fake.getErrorString.hr = r.serverHr;
        BSTR b = reinterpret_cast<BSTR>(1);
        EXPECT_EQ(r.want, disp->GetErrorString(r.code, 0x0407, &b));
        if (r.want == S_OK) {
            ASSERT_NE(nullptr, b);
            EXPECT_EQ(r.text, Take(b));
        } else {
            EXPECT_EQ(reinterpret_cast<BSTR>(1), b) << "untouched";
        }
        const talvorn::test::FakeCall call = reg.Log().Last("IOPCServer::GetErrorString");
        EXPECT_EQ(talvorn::test::HrText(r.code), call.Arg("dwError"));
        EXPECT_EQ("1031", call.Arg("dwLocale"));
    }
}

// Reserved1 is never implemented, Reserved2 fails when connected (and is
// "not implemented" without a connection), Reserved3 does nothing. None
// reaches the OPC server.
TEST_F(ServerInfoTest, ReservedMembersConnected) {
    IOPCServerDisp* disp = Make();
    reg.Log().Clear();
    EXPECT_EQ(E_NOTIMPL, disp->Reserved1(1));
    EXPECT_EQ(E_FAIL, disp->Reserved2(2));
    EXPECT_EQ(S_OK, disp->Reserved3(3, 4));
    EXPECT_EQ(0u, reg.Log().Size()) << reg.Log().Dump();
}

// Without a connection every member of this group fails untouched, except
// the reserved ones.
TEST_F(ServerInfoTest, Unconnected) {
    IOPCServerDisp* disp = Make(kNowhereClsid);
    ASSERT_FALSE(server->ServerInterface());
    EXPECT_EQ(0u, reg.ServerCount());
    for (const DateMember& m : kDateMembers) {
        DATE d = kUntouchedDate;
        EXPECT_EQ(E_FAIL, (disp->*m.get)(&d)) << m.label;
        EXPECT_EQ(kUntouchedDate, d) << m.label;
    }
    for (const ShortMember& m : kShortMembers) {
        short v = kUntouchedShort;
        EXPECT_EQ(E_FAIL, (disp->*m.get)(&v)) << m.label;
        EXPECT_EQ(kUntouchedShort, v) << m.label;
    }
    BSTR b = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(E_FAIL, disp->get_VendorInfo(&b));
    EXPECT_EQ(reinterpret_cast<BSTR>(1), b);
    EXPECT_EQ(E_FAIL, disp->GetErrorString(E_FAIL, 0, &b));
    EXPECT_EQ(reinterpret_cast<BSTR>(1), b);
    EXPECT_EQ(E_NOTIMPL, disp->Reserved1(0));
    EXPECT_EQ(E_NOTIMPL, disp->Reserved2(0));
    EXPECT_EQ(S_OK, disp->Reserved3(0, 0));
}

// Late-bound: the same members through IDispatch::Invoke by name.
TEST_F(ServerInfoTest, ThroughIDispatch) {
    reg.onCreate = [](FakeOpcServer& s) { s.getErrorString.texts[E_OUTOFMEMORY] = L"no memory"; };
    IOPCServerDisp* disp = Make();
    auto idOf = [&](const wchar_t* n) {
        LPOLESTR name = const_cast<LPOLESTR>(n);
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(S_OK, disp->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id)) << n;
        return id;
    };
    VARIANT result;
    VariantInit(&result);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ASSERT_EQ(S_OK, disp->Invoke(idOf(L"VendorInfo"), IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr,
                                 nullptr));
    ASSERT_EQ(VT_BSTR, result.vt);
    EXPECT_STREQ(L"Fake OPC Server", result.bstrVal);
    VariantClear(&result);

    ASSERT_EQ(S_OK, disp->Invoke(idOf(L"MinorVersion"), IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result,
                                 nullptr, nullptr));
    EXPECT_EQ(VT_I2, result.vt);
    EXPECT_EQ(5, result.iVal);
    VariantClear(&result);

    // Arguments in reverse order: the error code, then the locale.
    VARIANT args[2];
    args[1].vt = VT_I4;
    args[1].lVal = E_OUTOFMEMORY;
    args[0].vt = VT_I4;
    args[0].lVal = 0x0409;
    DISPPARAMS two{args, nullptr, 2, 0};
    ASSERT_EQ(S_OK, disp->Invoke(idOf(L"GetErrorString"), IID_NULL, 0, DISPATCH_METHOD, &two, &result, nullptr,
                                 nullptr));
    ASSERT_EQ(VT_BSTR, result.vt);
    EXPECT_STREQ(L"no memory", result.bstrVal);
    VariantClear(&result);

    EXCEPINFO ei{};
    DISPPARAMS one{args, nullptr, 1, 0};
    EXPECT_EQ(DISP_E_EXCEPTION, disp->Invoke(idOf(L"Reserved1"), IID_NULL, 0, DISPATCH_METHOD, &one, &result,
                                             &ei, nullptr));
    EXPECT_EQ(E_NOTIMPL, ei.scode);
    SysFreeString(ei.bstrSource);
    SysFreeString(ei.bstrDescription);
    SysFreeString(ei.bstrHelpFile);
}

}  // namespace
