// The late-bound member cases: the fixture every case runs on (a connected
// server, group and items against the fake OPC server), the arguments a
// case builds, and one table of cases per dual interface, each in a file of
// its own. A case is keyed "<interface>.<member>.<get|put|call>".
// Ownership: the fixture owns every argument it hands out until the test
// ends. Threading: the test's apartment thread.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "GroupFixture.h"
#include "frame/DateTime.h"
#include "frame/Scoped.h"
#include "module/ModuleIds.h"
#include "support/Narrowing.h"
#include "typelib/DualInterfaces.h"
#include "typelib/expected_members.h"

namespace talvorn::test::invoke {

namespace ex = ::talvorn::expected;

struct MemberRef {
    int iface;
    int member;
};

inline const char* KindText(int invkind) {
    return invkind == ex::INVOKE_PROPERTYGET ? "get" : invkind == ex::INVOKE_PROPERTYPUT ? "put" : "call";
}

inline std::wstring Key(const wchar_t* iface, const wchar_t* member, int invkind) {
    std::wstring k = std::wstring(iface) + L"." + member + L".";
    for (const char* c = KindText(invkind); *c; ++c) k += static_cast<wchar_t>(*c);
    return k;
}

inline WORD Flags(int invkind) {
    return invkind == ex::INVOKE_PROPERTYGET   ? DISPATCH_PROPERTYGET
           : invkind == ex::INVOKE_PROPERTYPUT ? DISPATCH_PROPERTYPUT
                                               : DISPATCH_METHOD;
}

inline const IID* IidOf(const std::wstring& iface) {
    for (const NamedInterface& n : kDualInterfaces)
        if (iface == n.name) return n.iid;
    return nullptr;
}

class InvokeTest : public GroupTest, public ::testing::WithParamInterface<MemberRef> {
public:
    // A connected server with one active group "IoGroup" (server handle 1,
    // client handle 77) holding items 1000 ("Tag0", value VT_I4 10 at the
    // fake) and 1001; item 1000 caches VT_I4 10 with quality 0xC0.
    void SetUpObjects() {
        AddGroup();
        Fake().itemRules[L"Tag0"].value = OwnedVariant::I4(10);
        AddItems(2);
        OPCItem* item = Item(1000);
        VARIANT value;
        value.vt = VT_I4;
        value.lVal = 10;
        item->UpdateCache(&value, 0xC0, item->TimeStamp());
        m_callback.reset(new TestCallback);
        Log().Clear();
    }

    // ---- arguments; the fixture owns what they point to ----
    VARIANT V(OwnedVariant v) {
        m_keep.push_back(std::move(v));
        return *m_keep.back().get();
    }
    VARIANT I4(LONG v) { return V(OwnedVariant::I4(v)); }
    VARIANT I2(SHORT v) { return V(OwnedVariant::I2(v)); }
    VARIANT Bool(bool v) { return V(OwnedVariant::Bool(v)); }
    VARIANT Str(const wchar_t* s) { return V(OwnedVariant::Str(s)); }
    // A VARIANT passed by reference, as a script passes its variable; the
    // holder is Kept(i) afterwards.
    VARIANT Ref(OwnedVariant v) {
        m_keep.push_back(std::move(v));
        return ByRef(m_keep.back().get(), true);
    }
    const OwnedVariant& Kept(size_t i) const { return m_keep.at(i); }
    // An [out] long, read back with Out(i).
    VARIANT OutI4() {
        m_outs.push_back(-1);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BYREF | VT_I4;
        v.plVal = &m_outs.back();
        return v;
    }
    LONG Out(size_t i) const { return m_outs.at(i); }
    VARIANT R4Ref(float f) {
        m_floats.push_back(f);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BYREF | VT_R4;
        v.pfltVal = &m_floats.back();
        return v;
    }
    VARIANT Handles(std::initializer_list<LONG> h) { return V(OwnedVariant::I4Array(h)); }
    VARIANT Callback() {
        OwnedVariant v;
        v.get()->vt = VT_DISPATCH;
        v.get()->pdispVal = m_callback.get();
        m_callback->AddRef();
        return V(std::move(v));
    }

    // ---- checks ----
    void ExpectOPCCall(const char* name, size_t count = 1) {
        EXPECT_EQ(Log().Count(name), count) << name << "\n" << Log().Dump();
    }
    IDispatch* GroupDisp() const { return m_groupDisps.at(0).get(); }
    IDispatch* ItemDisp() const { return m_items.at(0).get(); }
    OPCGroup* Group() const { return m_group; }
    OPCServer* Server() const { return m_server; }
    TestCallback* Cb() const { return m_callback.get(); }
    FakeOpcGroup& FakeGroup() { return Fake(); }
    FakeCallLog& CallLog() { return Log(); }

    // The interface as a client gets it: QueryInterface on the object.
    ComPtr<IDispatch> Target(const wchar_t* iface) {
        const std::wstring name = iface;
        IUnknown* object = name == L"IOPCItemDisp" ? static_cast<IUnknown*>(ItemDisp())
                           : name.rfind(L"IOPCServer", 0) == 0 || name == L"IOPCBrowseServerAddressSpaceDisp"
                               ? static_cast<IUnknown*>(m_serverDisp.get())
                               : static_cast<IUnknown*>(GroupDisp());
        ComPtr<IDispatch> d;
        const IID* iid = IidOf(iface);
        EXPECT_NE(iid, nullptr) << LowBytes(iface);
        if (iid) {
            EXPECT_EQ(object->QueryInterface(*iid, d.put_void()), S_OK) << LowBytes(iface);
        }
        return d;
    }

    ~InvokeTest() override {
        m_keep.clear();
        m_callback.reset();
    }

private:
    std::deque<OwnedVariant> m_keep;
    std::deque<LONG> m_outs;
    std::deque<float> m_floats;
    TestCallbackPtr m_callback;
};

struct Case {
    // Runs before the call (a browse before _NewEnum, a registration before
    // UnregisterCallback...).
    std::function<void(InvokeTest&)> setup;
    std::function<std::vector<VARIANT>(InvokeTest&)> args;
    std::function<void(InvokeTest&, const LateCall&)> check;
};

using T = InvokeTest;
using C = const LateCall;

inline void ExpectResult(C& c, const char* text) {
    EXPECT_EQ(c.member, S_OK);
    EXPECT_EQ(c.result.Text(), text);
}
inline void ExpectMember(C& c, HRESULT hr) { EXPECT_EQ(c.member, hr); }
inline std::vector<VARIANT> None(T&) { return {}; }
inline void Nothing(T&) {}

inline DATE LocalDate(const FILETIME& ft) {
    DATE d = 0;
    FileTimeToLocalDate(ft, &d);
    return d;
}

using CaseRows = std::vector<std::pair<std::wstring, Case>>;

CaseRows ServerCases();
CaseRows ServerPublicGroupsCases();
CaseRows BrowseServerAddressSpaceCases();
CaseRows ItemMgtCases();
CaseRows GroupStateMgtCases();
CaseRows SyncIOCases();
CaseRows AsyncIOCases();
CaseRows PublicGroupStateMgtCases();
CaseRows ItemCases();

}  // namespace talvorn::test::invoke
