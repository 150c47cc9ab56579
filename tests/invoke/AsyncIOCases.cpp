// The late-bound cases of IOPCAsyncIODisp: what each member must give when
// a client calls it by name through IDispatch::Invoke.
#include "InvokeCases.h"

namespace talvorn::test::invoke {

// Builds the table of rows for this interface: a key, then a setup, a function that makes the
// arguments, and a check. The arguments stand in the order of the member's parameters. The checks
// look past the returned HRESULT at the call log and at the callbacks and transactions the group
// holds, relying on a fresh group numbering both from 1.
CaseRows AsyncIOCases() {
    return {
        {Key(L"IOPCAsyncIODisp", L"RegisterCallback", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(3), t.Callback()}; },
          [](T& t, C& c) {
              ExpectResult(c, "VT_I4:1");
              // Guards the lookup below: the callback is expected under cookie 1, the value just
              // returned, with the kind 3 that was passed in.
              ASSERT_EQ(t.Group()->Callbacks().size(), 1u);
              EXPECT_EQ(t.Group()->Callbacks().at(1)->lKind, 3);
          }}},
        {Key(L"IOPCAsyncIODisp", L"UnregisterCallback", ex::INVOKE_FUNC),
         {[](T& t) {
              LONG cookie = 0;
              // Registers directly on the part, not through Invoke. The cookie is not passed on;
              // the arguments name 1, which the first registration gets.
              ASSERT_EQ(t.Group()->AsyncIOPart().RegisterCallback(0, t.Cb(), &cookie), S_OK);
          },
          [](T& t) { return std::vector<VARIANT>{t.I4(1)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_TRUE(t.Group()->Callbacks().empty());
          }}},
        {Key(L"IOPCAsyncIODisp", L"Read", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.I2(OPC_DS_CACHE), t.I4(1), t.Handles({1000}), t.V(Omitted()), t.OutI4()};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCAsyncIO::Read");
              // Out(0) is the transaction ID the call wrote back. It starts as -1, so an ID that
              // was never written would not be found among the pending reads.
              EXPECT_EQ(t.Group()->ReadTransactions().count(static_cast<DWORD>(t.Out(0))), 1u);
          }}},
        {Key(L"IOPCAsyncIODisp", L"Write", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              // Count, handles and values go together: one handle, and one value in an array of
              // VARIANTs.
              return std::vector<VARIANT>{t.I4(1), t.Handles({1000}), t.V(VariantArray({OwnedVariant::I4(5)})),
                                          t.V(Omitted()), t.OutI4()};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCAsyncIO::Write");
              EXPECT_EQ(t.Group()->WriteTransactions().count(static_cast<DWORD>(t.Out(0))), 1u);
          }}},
        {Key(L"IOPCAsyncIODisp", L"Cancel", ex::INVOKE_FUNC),
         {[](T& t) {
              OwnedVariant h = OwnedVariant::I4Array({1000});
              LONG tid = 0;
              // Leaves a read pending, so that there is a transaction to cancel.
              ASSERT_EQ(t.Group()->AsyncIOPart().Read(1, 1, *h.get(), nullptr, &tid), S_OK);
              // The arguments below name transaction 1 as a constant, so the setup stops here if
              // the read got another ID.
              ASSERT_EQ(tid, 1);
              // Drops the setup's read from the log, leaving only what Cancel causes.
              t.CallLog().Clear();
          },
          [](T& t) { return std::vector<VARIANT>{t.I4(1)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCAsyncIO::Cancel");
              EXPECT_TRUE(t.Group()->ReadTransactions().empty());
          }}},
        {Key(L"IOPCAsyncIODisp", L"Refresh", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I2(OPC_DS_DEVICE)}; },
          [](T& t, C& c) {
              ExpectResult(c, "VT_I4:1");
              t.ExpectOPCCall("IOPCAsyncIO::Refresh");
              // A refresh is kept among the read transactions, under the ID it returned.
              EXPECT_EQ(t.Group()->ReadTransactions().count(1), 1u);
          }}},

    };
}

}  // namespace talvorn::test::invoke
