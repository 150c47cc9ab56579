// The late-bound cases of IOPCGroupStateMgtDisp: what each member must give when
// a client calls it by name through IDispatch::Invoke.
#include "InvokeCases.h"

namespace talvorn::test::invoke {

// Builds the rows for the group's properties and for CloneGroup. Property gets are compared with
// the state SetUpObjects leaves, such as name IoGroup and client handle 77, so changing that
// fixture changes the expected texts. Most puts are checked twice: the argument sent to the
// server, found in the call log, and the value the group object reports afterwards. TimeBias and
// LCID can be read but their puts must answer E_NOTIMPL.
CaseRows GroupStateMgtCases() {
    return {
        {Key(L"IOPCGroupStateMgtDisp", L"Active", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_BOOL:-1"); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"Active", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.Bool(false)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              // The group starts active (the get row expects -1, VARIANT_TRUE), so the put has to
              // change something: the log must show 0 sent to the server.
              EXPECT_EQ(t.CallLog().Last("IOPCGroupStateMgt::SetState").Arg("pActive"), "0");
              // The group's own copy has to follow, or a later get would still answer true.
              EXPECT_EQ(t.Group()->Active(), VARIANT_FALSE);
          }}},
        {Key(L"IOPCGroupStateMgtDisp", L"ClientHandle", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:77"); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"ClientHandle", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(99)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              // Moves from the fixture's 77 to 99. Only the group's own handle is looked at, so
              // this row does not show whether the server was told.
              EXPECT_EQ(t.Group()->ClientGroupHandle(), 99u);
          }}},
        {Key(L"IOPCGroupStateMgtDisp", L"ServerHandle", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:1"); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"Name", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_BSTR:\"IoGroup\""); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"Name", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.Str(L"Renamed")}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              // A rename goes through SetName, a call of its own, where the active flag, rate and
              // deadband go through SetState.
              EXPECT_EQ(t.CallLog().Last("IOPCGroupStateMgt::SetName").Arg("szName"), "Renamed");
              EXPECT_EQ(t.Group()->Name(), L"Renamed");
          }}},
        {Key(L"IOPCGroupStateMgtDisp", L"UpdateRate", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:1000"); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"UpdateRate", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(1500)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              // The log holds the rate asked for, while UpdateRate below is what the group keeps.
              // Both are 1500 here, so the row does not cover a server that revises the rate.
              EXPECT_EQ(t.CallLog().Last("IOPCGroupStateMgt::SetState").Arg("pRequestedUpdateRate"), "1500");
              EXPECT_EQ(t.Group()->UpdateRate(), 1500u);
          }}},
        {Key(L"IOPCGroupStateMgtDisp", L"TimeBias", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:60"); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"TimeBias", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(5)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"PercentDeadband", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_R4:2.5"); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"PercentDeadband", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.V(OwnedVariant::R4(7.5f))}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(t.CallLog().Last("IOPCGroupStateMgt::SetState").Arg("pPercentDeadband"), "7.5");
              // 7.5 has an exact binary form, so comparing floats for equality, and the logged
              // text with "7.5", needs no tolerance.
              EXPECT_EQ(t.Group()->PercentDeadband(), 7.5f);
          }}},
        {Key(L"IOPCGroupStateMgtDisp", L"LCID", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:1033"); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"LCID", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(5)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"CloneGroup", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.Str(L"Copy")}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              // The clone comes back as the return value, an IDispatch pointer that a script can
              // use at once.
              EXPECT_EQ(c.result.vt(), VT_DISPATCH);
              t.ExpectOPCCall("IOPCGroupStateMgt::CloneGroup");
              // The original and the copy make 2. ASSERT, because the next line takes the last
              // group of the list.
              ASSERT_EQ(t.Server()->Groups().size(), 2u);
              // The copy must bring along the two items the fixture added with AddItems(2), and
              // not be an empty group under the new name.
              EXPECT_EQ(t.Server()->Groups().back()->Items().size(), 2u);
          }}},

    };
}

}  // namespace talvorn::test::invoke
