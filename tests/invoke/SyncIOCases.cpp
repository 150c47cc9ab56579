// The late-bound cases of IOPCSyncIODisp: what each member must give when
// a client calls it by name through IDispatch::Invoke.
#include "InvokeCases.h"

namespace talvorn::test::invoke {

// The rows that read and write item 1000 synchronously through late-bound calls, using one-element
// arrays. Reading is checked by the values that come back, writing by the value that the fake
// server's item holds afterwards.
CaseRows SyncIOCases() {
    return {
        {Key(L"IOPCSyncIODisp", L"Read", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.I2(OPC_DS_DEVICE), t.I4(1), t.Handles({1000}),
                                          t.Ref(NewArray(VT_VARIANT, 1))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCSyncIO::Read");
              // The values come back in the array passed as the fourth argument, each a VARIANT of
              // its own type.
              EXPECT_EQ(VariantTexts(t.Kept(3)), std::vector<std::string>{"VT_I4:10"});
          }}},
        {Key(L"IOPCSyncIODisp", L"Write", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              // The trailing array for per-item errors is left out, so the call must also work
              // without it.
              return std::vector<VARIANT>{t.I4(1), t.Handles({1000}), t.V(VariantArray({OwnedVariant::I4(5)}))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCSyncIO::Write");
              EXPECT_EQ(t.FakeGroup().FindItem(1000)->value.Text(), "VT_I4:5");
          }}},

    };
}

}  // namespace talvorn::test::invoke
