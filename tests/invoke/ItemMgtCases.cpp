// The late-bound cases of IOPCItemMgtDisp: what each member must give when
// a client calls it by name through IDispatch::Invoke.
#include "InvokeCases.h"

namespace talvorn::test::invoke {

// The rows that drive the item collection of a group through late-bound calls, starting from the
// two items 1000 and 1001. Methods that take lists get a count, then parallel arrays with one
// element for each item, then arrays by reference for the results. The checks pair the member's
// result with its effect: the call seen by the fake server, and the group's item map or the item's
// own state.
CaseRows ItemMgtCases() {
    return {
        {Key(L"IOPCItemMgtDisp", L"Count", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:2"); }}},
        {Key(L"IOPCItemMgtDisp", L"_NewEnum", ex::INVOKE_PROPERTYGET),
         {Nothing, None,
          [](T&, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(c.result.vt(), VT_UNKNOWN);
          }}},
        {Key(L"IOPCItemMgtDisp", L"Item", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(1000)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              ASSERT_EQ(c.result.vt(), VT_DISPATCH);
              // The collection must hand out the very object the test already holds for item 1000,
              // not a second wrapper around the same item. The pointer is read only after the type
              // is known to be VT_DISPATCH.
              EXPECT_EQ(c.result.get().pdispVal, t.ItemDisp());
          }}},
        {Key(L"IOPCItemMgtDisp", L"AddItems", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              // An automation boolean is 16 bits wide and true is -1, so the array is filled from
              // a VARIANT_BOOL and not from a C++ bool.
              VARIANT_BOOL on = VARIANT_TRUE;
              // After the count come the item names, active flags and client handles, then three
              // arrays by reference for server handles, errors and item objects. The optional
              // parameters behind these are left out, as a late-bound caller may do.
              return std::vector<VARIANT>{t.I4(1),
                                          t.V(OwnedVariant::StrArray({L"Tag9"})),
                                          t.V(OwnedVariant::Array(VT_BOOL, &on, 1)),
                                          t.Handles({7}),
                                          t.Ref(NewArray(VT_I4, 1)),
                                          t.Ref(NewArray(VT_I4, 1)),
                                          t.Ref(NewArray(VT_DISPATCH, 1))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCItemMgt::AddItems");
              EXPECT_EQ(t.Group()->Items().size(), 3u);
              // The group already holds 1000 and 1001, so the fake gives the new item 1002.
              // Kept(4) is the fifth argument, the array of server handles.
              EXPECT_EQ(I4s(t.Kept(4)), std::vector<LONG>{1002});
          }}},
        {Key(L"IOPCItemMgtDisp", L"ValidateItems", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.I4(1), t.V(OwnedVariant::StrArray({L"Tag9"})), t.Ref(NewArray(VT_I4, 1))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCItemMgt::ValidateItems");
              // Validation asks the server about Tag9 but must not add it, so the group still has
              // its two items.
              EXPECT_EQ(t.Group()->Items().size(), 2u);
          }}},
        {Key(L"IOPCItemMgtDisp", L"RemoveItems", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) { return std::vector<VARIANT>{t.I4(1), t.Handles({1001}), t.Ref(NewArray(VT_I4, 1)), t.I2(0)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCItemMgt::RemoveItems");
              // Item 1001 goes and 1000 stays, so the lookup by handle shows that the right one
              // was taken out.
              EXPECT_EQ(t.Group()->Items().count(1001), 0u);
          }}},
        {Key(L"IOPCItemMgtDisp", L"SetActiveState", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.I4(1), t.Handles({1000}), t.Bool(false), t.Ref(NewArray(VT_I4, 1))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCItemMgt::SetActiveState");
              EXPECT_EQ(t.Group()->Items().at(1000)->Active(), 0);
          }}},
        {Key(L"IOPCItemMgtDisp", L"SetClientHandles", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.I4(1), t.Handles({1000}), t.Handles({9}), t.Ref(NewArray(VT_I4, 1))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(t.Group()->Items().at(1000)->ClientHandle(), 9);
              // As with the single item's ClientHandle property, the handle changes only on the
              // client side and the log stays empty.
              EXPECT_EQ(t.CallLog().Size(), 0u);
          }}},
        {Key(L"IOPCItemMgtDisp", L"SetDatatypes", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              // The second Handles array carries no handles: it is the list of requested types,
              // with VT_R8 passed as a 4-byte integer for item 1000.
              return std::vector<VARIANT>{t.I4(1), t.Handles({1000}), t.Handles({VT_R8}), t.Ref(NewArray(VT_I4, 1))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCItemMgt::SetDatatypes");
              EXPECT_EQ(t.Group()->Items().at(1000)->RequestedType(), static_cast<DWORD>(VT_R8));
          }}},

    };
}

}  // namespace talvorn::test::invoke
