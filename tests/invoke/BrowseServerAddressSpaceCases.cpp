// The late-bound cases of IOPCBrowseServerAddressSpaceDisp: what each member must give when
// a client calls it by name through IDispatch::Invoke.
#include "InvokeCases.h"

namespace talvorn::test::invoke {

// Builds the rows for browsing, most of which need no setup and check that a late-bound call
// reaches the matching method of the fake server exactly once. _NewEnum is the exception: it needs
// a browse to have run first and is judged by the type of its result. The names Area and Tag1 have
// to be ones the fake's address space accepts.
CaseRows BrowseServerAddressSpaceCases() {
    return {
        {Key(L"IOPCBrowseServerAddressSpaceDisp", L"_NewEnum", ex::INVOKE_PROPERTYGET),
         {[](T& t) {
              ScopedBstr filter(L"");
              OwnedVariant types = OwnedVariant::I2(VT_EMPTY);
              // Gives _NewEnum a result to enumerate: a flat browse with an empty name filter,
              // VT_EMPTY for no type filter and 0 for access rights.
              ASSERT_EQ(t.Server()->BrowsePart().BrowseOPCItemIDs(OPC_FLAT, filter.get(), *types.get(), 0), S_OK);
          },
          None,
          [](T&, C& c) {
              EXPECT_EQ(c.member, S_OK);
              // Only the VARIANT type is checked, the object inside is not queried. The setup does
              // not clear the log, so a count of browse calls here would include its own.
              EXPECT_EQ(c.result.vt(), VT_UNKNOWN);
          }}},
        {Key(L"IOPCBrowseServerAddressSpaceDisp", L"QueryOrganization", ex::INVOKE_FUNC),
         {Nothing, None,
          [](T& t, C& c) {
              // ExpectResult also demands S_OK, so the organization has to arrive as the return
              // value and not through an argument.
              ExpectResult(c, "VT_I4:1");
              t.ExpectOPCCall("IOPCBrowseServerAddressSpace::QueryOrganization");
          }}},
        {Key(L"IOPCBrowseServerAddressSpaceDisp", L"ChangeBrowsePosition", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(OPC_BROWSE_DOWN), t.Str(L"Area")}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCBrowseServerAddressSpace::ChangeBrowsePosition");
          }}},
        {Key(L"IOPCBrowseServerAddressSpaceDisp", L"BrowseOPCItemIDs", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) { return std::vector<VARIANT>{t.I4(OPC_FLAT), t.Str(L""), t.I2(VT_EMPTY), t.I4(0)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCBrowseServerAddressSpace::BrowseOPCItemIDs");
          }}},
        {Key(L"IOPCBrowseServerAddressSpaceDisp", L"GetItemID", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.Str(L"Tag1")}; },
          [](T& t, C& c) {
              // The fake answers with the same text as the browse name, so this row cannot tell a
              // translated name from one passed straight through.
              ExpectResult(c, "VT_BSTR:\"Tag1\"");
              t.ExpectOPCCall("IOPCBrowseServerAddressSpace::GetItemID");
          }}},
        {Key(L"IOPCBrowseServerAddressSpaceDisp", L"BrowseAccessPaths", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.Str(L"Tag1")}; },
          [](T& t, C& c) {
              // Any success code passes, S_FALSE included; a failure is printed in hex.
              EXPECT_TRUE(SUCCEEDED(c.member)) << std::hex << c.member;
              t.ExpectOPCCall("IOPCBrowseServerAddressSpace::BrowseAccessPaths");
          }}},

    };
}

}  // namespace talvorn::test::invoke
