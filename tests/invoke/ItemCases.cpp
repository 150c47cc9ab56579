// The late-bound cases of IOPCItemDisp, on item 1000: what each member must
// give when a client calls it by name through IDispatch::Invoke.
#include "InvokeCases.h"

namespace talvorn::test::invoke {

// The rows that drive each property and method of one item through late-bound calls. In each row
// the test first runs the setup, then builds the arguments, makes the call by name, and hands the
// result to the check. Most getters only compare the result's type and value as text, while
// setters and methods also look at the item object, the call log or the fake server's own item.
// Rows that need a known state put it into item 1000 in their setup, before the call is made.
CaseRows ItemCases() {
    return {
        {Key(L"IOPCItemDisp", L"AccessPath", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_BSTR:\"\""); }}},
        {Key(L"IOPCItemDisp", L"AccessRights", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:3"); }}},
        {Key(L"IOPCItemDisp", L"Active", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_BOOL:-1"); }}},
        {Key(L"IOPCItemDisp", L"Active", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.Bool(false)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              // Setting Active on one item goes out as the item management call that also serves
              // whole lists, so both the server call and the item's own state are checked.
              t.ExpectOPCCall("IOPCItemMgt::SetActiveState");
              EXPECT_EQ(t.Group()->Items().at(1000)->Active(), 0);
          }}},
        {Key(L"IOPCItemDisp", L"Reserved1", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCItemDisp", L"ClientHandle", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:500"); }}},
        {Key(L"IOPCItemDisp", L"ClientHandle", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(9)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(t.Group()->Items().at(1000)->ClientHandle(), 9);
              // The whole log must be empty, not just free of one call name: a new client handle
              // is kept in the item and the OPC server is never told.
              EXPECT_EQ(t.CallLog().Size(), 0u);
          }}},
        {Key(L"IOPCItemDisp", L"ItemID", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_BSTR:\"Tag0\""); }}},
        {Key(L"IOPCItemDisp", L"ServerHandle", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:1000"); }}},
        {Key(L"IOPCItemDisp", L"RequestedDataType", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I2:0"); }}},
        {Key(L"IOPCItemDisp", L"RequestedDataType", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I2(VT_R8)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCItemMgt::SetDatatypes");
              // The type travels as a VT_I2 holding VT_R8, which is 5, and the item keeps it as a
              // DWORD, hence the cast.
              EXPECT_EQ(t.Group()->Items().at(1000)->RequestedType(), static_cast<DWORD>(VT_R8));
          }}},
        {Key(L"IOPCItemDisp", L"Value", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:10"); }}},
        {Key(L"IOPCItemDisp", L"Value", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(5)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCItemDisp", L"Quality", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I2:192"); }}},
        {Key(L"IOPCItemDisp", L"TimeStamp", ex::INVOKE_PROPERTYGET),
         {[](T& t) {
              // Puts a known time into the item's cache and passes the present value and quality
              // back in, so that the timestamp is the only thing this row changes.
              OPCItem* item = t.Group()->Items().at(1000);
              VARIANT value;
              // VariantCopy clears its destination first, so an uninitialised tag here could make
              // it free a garbage pointer.
              VariantInit(&value);
              VariantCopy(&value, const_cast<VARIANT*>(&item->Value()));
              item->UpdateCache(&value, item->Quality(), DateTime(43831.5));
          },
          None,
          [](T&, C& c) {
              EXPECT_EQ(c.member, S_OK);
              // The date field of the union means something only under VT_DATE, so a wrong type
              // must end the check here. The exact comparison below works because the half in
              // 43831.5, which is noon, has an exact binary form.
              ASSERT_EQ(c.result.vt(), VT_DATE);
              EXPECT_EQ(c.result.get().date, 43831.5);
          }}},
        {Key(L"IOPCItemDisp", L"ReadError", ex::INVOKE_PROPERTYGET),
         {[](T& t) { t.Group()->Items().at(1000)->SetReadError(OPC_E_BADRIGHTS); }, None,
          [](T&, C& c) { EXPECT_EQ(c.result.get().lVal, OPC_E_BADRIGHTS); }}},
        {Key(L"IOPCItemDisp", L"WriteError", ex::INVOKE_PROPERTYGET),
         {[](T& t) { t.Group()->Items().at(1000)->SetWriteError(OPC_E_BADTYPE); }, None,
          [](T&, C& c) { EXPECT_EQ(c.result.get().lVal, OPC_E_BADTYPE); }}},
        {Key(L"IOPCItemDisp", L"Reserved2", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCItemDisp", L"Reserved3", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCItemDisp", L"Read", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              // The data source comes first, then three empty VARIANTs by reference that receive
              // the value, the quality and the timestamp. The index given to Kept below counts
              // from the start of this list, so the value is Kept(1).
              return std::vector<VARIANT>{t.I2(OPC_DS_DEVICE), t.Ref(OwnedVariant()), t.Ref(OwnedVariant()),
                                          t.Ref(OwnedVariant())};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCSyncIO::Read");
              EXPECT_EQ(t.Kept(1).Text(), "VT_I4:10");
              // The quality comes back as VT_I4 here, while the Quality property gives the same
              // 192 as VT_I2. A late-bound client sees the difference, so the type is part of what
              // is pinned.
              EXPECT_EQ(t.Kept(2).Text(), "VT_I4:192");
              EXPECT_EQ(t.Kept(3).vt(), VT_DATE);
          }}},
        {Key(L"IOPCItemDisp", L"Write", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(5)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCSyncIO::Write");
              // Looks at the fake server's item and not at the client-side one, which proves that
              // the value 5 arrived and was not merely logged as a call.
              EXPECT_EQ(t.FakeGroup().FindItem(1000)->value.Text(), "VT_I4:5");
          }}},
    };
}

}  // namespace talvorn::test::invoke
