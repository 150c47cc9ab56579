// Every member of the nine dual interfaces, called the way an automation
// client calls it: the dispatch identifier looked up by name, then
// IDispatch::Invoke with the arguments a late-bound caller passes. One test
// per member of the member table the type library is checked against; each
// checks that the member itself ran (the result it must give, or the OPC call
// it makes), on a connected server, group and item against the fake OPC
// server. The cases stand in one table per interface (*Cases.cpp).
//
// The two public-group interfaces answer GetIDsOfNames with another
// interface's type information by design, so their dispatch identifiers come
// from their own type information in the registered library.
#include <gtest/gtest.h>

#include "InvokeCases.h"

namespace talvorn::test::invoke {

namespace {

// Every interface's table in one look-up. A key given twice would hide a
// case, so the second is kept aside and fails the test of that member.
struct CaseTable {
    std::map<std::wstring, Case> cases;
    std::vector<std::wstring> repeated;
};

const CaseTable& Cases() {
    static const CaseTable table = [] {
        CaseTable t;
        for (CaseRows (*rows)() : {ServerCases, ServerPublicGroupsCases, BrowseServerAddressSpaceCases, ItemMgtCases,
                                    GroupStateMgtCases, SyncIOCases, AsyncIOCases, PublicGroupStateMgtCases,
                                    ItemCases})
            for (auto& row : rows())
                if (!t.cases.insert(row).second) t.repeated.push_back(row.first);
        return t;
    }();
    return table;
}

// The interface's own type information from the registered library.
ComPtr<ITypeInfo> OwnTypeInfo(REFIID iid) {
    ComPtr<ITypeLib> lib;
    ComPtr<ITypeInfo> info;
    if (FAILED(LoadRegTypeLib(ModuleClassId(), ex::kLibraryMajor, ex::kLibraryMinor, ex::kLibraryLcid, lib.put())))
        return info;
    lib->GetTypeInfoOfGuid(iid, info.put());
    return info;
}

TEST_P(InvokeTest, MemberRunsThroughInvokeByName) {
    const ex::ExpectedInterface& iface = ex::kInterfaces[GetParam().iface];
    const ex::ExpectedMember& member = iface.members[GetParam().member];
    const std::wstring key = Key(iface.name, member.name, member.invkind);
    const CaseTable& table = Cases();
    EXPECT_EQ(std::count(table.repeated.begin(), table.repeated.end(), key), 0) << "more than one case for this member";
    auto it = table.cases.find(key);
    ASSERT_NE(it, table.cases.end()) << "no late-bound case for this member";
    const Case& c = it->second;

    SetUpObjects();
    ASSERT_NE(m_group, nullptr);
    ComPtr<IDispatch> target = Target(iface.name);
    ASSERT_TRUE(target);
    const std::wstring name = iface.name;
    ComPtr<ITypeInfo> names;
    if (name == L"IOPCServerPublicGroupsDisp" || name == L"IOPCPublicGroupStateMgtDisp") {
        names = OwnTypeInfo(*IidOf(name));
        ASSERT_TRUE(names);
    }
    c.setup(*this);
    std::vector<VARIANT> args = c.args(*this);
    LateCall call = CallByName(target.get(), member.name, Flags(member.invkind), args, names.get());
    EXPECT_EQ(call.dispid, member.memid);
    // A member that fails comes back as DISP_E_EXCEPTION carrying its result;
    // anything else from Invoke means the member was never reached.
    EXPECT_TRUE(call.hr == S_OK || call.hr == DISP_E_EXCEPTION) << std::hex << call.hr;
    c.check(*this, call);
}

std::vector<MemberRef> AllMembers() {
    std::vector<MemberRef> out;
    for (int i = 0; i < ex::kInterfaceCount; ++i)
        for (int m = 0; m < ex::kInterfaces[i].memberCount; ++m) out.push_back({i, m});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Members, InvokeTest, ::testing::ValuesIn(AllMembers()), [](const auto& info) {
    const ex::ExpectedInterface& iface = ex::kInterfaces[info.param.iface];
    const ex::ExpectedMember& member = iface.members[info.param.member];
    std::string m = LowBytes(member.name);
    if (m[0] == '_') m.erase(0, 1);   // _NewEnum
    return LowBytes(iface.name) + "_" + m + "_" + KindText(member.invkind);
});

}  // namespace

}  // namespace talvorn::test::invoke
