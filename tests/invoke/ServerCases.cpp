// The late-bound cases of IOPCServerDisp: what each member must give when
// a client calls it by name through IDispatch::Invoke.
#include "InvokeCases.h"

namespace talvorn::test::invoke {

// The rows that drive the server object through late-bound calls, with one group named IoGroup
// already present under server handle 1. The getters split into those answered from a status
// already held and those that must ask the server, and the call log tells the two apart. The group
// methods are checked by object identity, by the server's group map, or by the group's connection
// state.
CaseRows ServerCases() {
    return {
        {Key(L"IOPCServerDisp", L"Count", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:1"); }}},
        {Key(L"IOPCServerDisp", L"_NewEnum", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) {
              EXPECT_EQ(c.member, S_OK);
              // An enumerator is handed out as VT_UNKNOWN, which is what a For Each loop in a
              // scripting client starts from.
              EXPECT_EQ(c.result.vt(), VT_UNKNOWN);
          }}},
        {Key(L"IOPCServerDisp", L"StartTime", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              ASSERT_EQ(c.result.vt(), VT_DATE);
              // The status holds the start time as a FILETIME, and the client must get it as a
              // local date. The expected value is converted from that same status, so the
              // comparison can be exact.
              EXPECT_EQ(c.result.get().date, LocalDate(t.Server()->Status()->ftStartTime));
              // The start time does not change while the server runs, so it comes from the status
              // already held and costs no call.
              EXPECT_EQ(t.CallLog().Count("IOPCServer::GetStatus"), 0u);
          }}},
        {Key(L"IOPCServerDisp", L"CurrentTime", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(c.result.vt(), VT_DATE);
              // Unlike StartTime, this value goes stale at once, so the member has to ask the
              // server again.
              t.ExpectOPCCall("IOPCServer::GetStatus");
          }}},
        {Key(L"IOPCServerDisp", L"LastUpdateTime", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(c.result.vt(), VT_DATE);
              t.ExpectOPCCall("IOPCServer::GetStatus");
          }}},
        {Key(L"IOPCServerDisp", L"MajorVersion", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I2:2"); }}},
        {Key(L"IOPCServerDisp", L"MinorVersion", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I2:5"); }}},
        {Key(L"IOPCServerDisp", L"BuildNumber", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I2:117"); }}},
        {Key(L"IOPCServerDisp", L"VendorInfo", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_BSTR:\"Fake OPC Server\""); }}},
        {Key(L"IOPCServerDisp", L"GetGroupByHandle", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(1)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              ASSERT_EQ(c.result.vt(), VT_DISPATCH);
              // Looking a group up by its handle must return the object the client already has, so
              // that both references share one state.
              EXPECT_EQ(c.result.get().pdispVal, t.GroupDisp());
          }}},
        {Key(L"IOPCServerDisp", L"AddGroup", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              // In order: name, active flag, requested rate of 500, client handle 5, deadband 1.5,
              // locale 0x409 (US English), two integers to be filled in, and the time bias of 60.
              // Deadband and bias go by reference.
              return std::vector<VARIANT>{t.Str(L"Second"), t.Bool(true),   t.I4(500),   t.I4(5),
                                          t.R4Ref(1.5f),    t.I4(0x409),    t.OutI4(),   t.OutI4(),
                                          t.Ref(OwnedVariant::I4(60))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(c.result.vt(), VT_DISPATCH);
              t.ExpectOPCCall("IOPCServer::AddGroup");
              EXPECT_EQ(t.CallLog().Last("IOPCServer::AddGroup").Arg("szName"), "Second");
              // Out counts only the OutI4 arguments, so Out(0) is the seventh argument of the call
              // and Out(1) the eighth.
              EXPECT_EQ(t.Out(0), 2);     // the fake's second group handle
              EXPECT_EQ(t.Out(1), 500);   // the requested rate, granted
              // The new group joins IoGroup in the server's map, which makes two.
              EXPECT_EQ(t.Server()->Groups().size(), 2u);
          }}},
        {Key(L"IOPCServerDisp", L"GetErrorString", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(E_FAIL), t.I4(0x409)}; },
          [](T& t, C& c) {
              ExpectResult(c, "VT_BSTR:\"Fake error text\"");
              t.ExpectOPCCall("IOPCServer::GetErrorString");
          }}},
        {Key(L"IOPCServerDisp", L"GetGroupByName", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.Str(L"IoGroup")}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              ASSERT_EQ(c.result.vt(), VT_DISPATCH);
              EXPECT_EQ(c.result.get().pdispVal, t.GroupDisp());
          }}},
        {Key(L"IOPCServerDisp", L"RemoveGroup", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(1), t.Bool(true)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCServer::RemoveGroup");
              // The group object outlives its removal because the test still refers to it. What
              // must change is its state: it has to know that it is disconnected.
              EXPECT_FALSE(t.Group()->IsConnected());
          }}},
        {Key(L"IOPCServerDisp", L"Reserved1", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCServerDisp", L"Reserved2", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_FAIL); }}},   // connected: E_FAIL
        {Key(L"IOPCServerDisp", L"Reserved3", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0), t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, S_OK); }}},

    };
}

}  // namespace talvorn::test::invoke
