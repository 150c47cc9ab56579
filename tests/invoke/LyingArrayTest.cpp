// An array argument whose VARIANT tag claims another element type than the
// SAFEARRAY it holds: strings or VARIANTs claimed over 4-byte integers. Late
// bound (Invoke deep-copies the array and keeps the lie) and early bound,
// the member refuses it with E_INVALIDARG before anything reaches the OPC
// server, and the caller's arrays are left unlocked.
#include <gtest/gtest.h>

#include <functional>

#include "GroupFixture.h"

namespace talvorn::test {
namespace {

// Passes arrays whose tag and content disagree to members that read strings or VARIANTs from them,
// and expects a refusal. Each case is a label, the OPC call that must not happen, and a function
// that makes the call, either directly on the group's part or by name through IDispatch. One loop
// runs the cases over the same shared arrays, so a case that left an array locked or changed would
// disturb those after it.
class LyingArrayTest : public GroupTest {};

// A VARIANT with `tag` over the array that `v` holds.
VARIANT Retagged(const OwnedVariant& v, VARTYPE tag) {
    // This is a plain struct copy: it shares the SAFEARRAY, which still belongs to `v`. The copy
    // must not be cleared, or the array would be freed twice, and it must not outlive `v`.
    VARIANT r = v.get();
    r.vt = tag;
    return r;
}

// A member that believed the tag would take the integer 1000 for a string pointer, or read whole
// VARIANTs out of 4-byte elements and run past the end of the array.
TEST_F(LyingArrayTest, TagClaimingStringsOrVariantsOverIntegersIsRefused) {
    AddGroup();
    AddItems(2);
    ComPtr<IDispatch> itemMgt, syncIO;
    ASSERT_EQ(m_groupDisps.at(0)->QueryInterface(IID_IOPCItemMgtDisp, itemMgt.put_void()), S_OK);
    ASSERT_EQ(m_groupDisps.at(0)->QueryInterface(IID_IOPCSyncIODisp, syncIO.put_void()), S_OK);

    // These are the handles of the two items just added, so they are valid as handles. In the
    // write cases the same array is passed once with its true tag and once with the false one,
    // which leaves the tag as the only fault in the call.
    OwnedVariant integers = OwnedVariant::I4Array({1000, 1001});
    OwnedVariant actives = NewArray(VT_BOOL, 2), clients = OwnedVariant::I4Array({1, 2});
    OwnedVariant handles = NewArray(VT_I4, 2), errors = NewArray(VT_I4, 2), objects = NewArray(VT_DISPATCH, 2);
    OwnedVariant ids = OwnedVariant::StrArray({L"Tag0", L"Tag1"});
    VARIANT count;
    count.vt = VT_I4;
    count.lVal = 2;

    struct Case {
        const char* label;
        const char* opcCall;
        std::function<HRESULT()> call;
    };
    const Case cases[] = {
        {"AddItems, BSTR tag over integers, early bound", "IOPCItemMgt::AddItems",
         [&] {
             return m_group->ItemMgtPart().AddItems(2, Retagged(integers, VT_ARRAY | VT_BSTR), *actives.get(),
                                                 *clients.get(), handles.get(), errors.get(), objects.get(),
                                                 *Omitted().get(), *Omitted().get(), 0, nullptr, nullptr);
         }},
        {"AddItems, BSTR tag over integers, late bound", "IOPCItemMgt::AddItems",
         [&] {
             // The result wanted is the member's own, not that of Invoke, which reports a failing
             // member as DISP_E_EXCEPTION.
             return CallByName(itemMgt.get(), L"AddItems", DISPATCH_METHOD,
                               {count, Retagged(integers, VT_ARRAY | VT_BSTR), *actives.get(), *clients.get(),
                                ByRef(handles.get(), true), ByRef(errors.get(), true), ByRef(objects.get(), true)})
                 .member;
         }},
        {"ValidateItems, BSTR tag by reference over integers, early bound", "IOPCItemMgt::ValidateItems",
         [&] {
             // A by-reference array VARIANT holds the address of a SAFEARRAY pointer, so that
             // pointer needs a local variable that lives until the call returns.
             SAFEARRAY* psa = integers.get()->parray;
             VARIANT byRef;
             byRef.vt = VT_ARRAY | VT_BYREF | VT_BSTR;
             byRef.pparray = &psa;
             return m_group->ItemMgtPart().ValidateItems(2, byRef, errors.get(), *Omitted().get(), *Omitted().get(),
                                                      *Omitted().get(), 0, nullptr, nullptr);
         }},
        {"SyncIO Write, VARIANT tag over integers, early bound", "IOPCSyncIO::Write",
         [&] {
             return m_group->SyncIOPart().Write(2, *integers.get(), Retagged(integers, VT_ARRAY | VT_VARIANT),
                                             errors.get());
         }},
        {"SyncIO Write, VARIANT tag over integers, late bound", "IOPCSyncIO::Write",
         [&] {
             return CallByName(syncIO.get(), L"Write", DISPATCH_METHOD,
                               {count, *integers.get(), Retagged(integers, VT_ARRAY | VT_VARIANT),
                                ByRef(errors.get(), true)})
                 .member;
         }},
        {"SyncIO Read, VARIANT tag over integers as the values, early bound", "IOPCSyncIO::Read",
         [&] {
             // Here the false tag sits on an output argument: the member would store VARIANTs into
             // an array with room for two 4-byte integers. The leading arguments are the source, 2
             // for the device, and the count of two items.
             VARIANT values = Retagged(errors, VT_ARRAY | VT_VARIANT);
             return m_group->SyncIOPart().Read(2, 2, *integers.get(), &values, nullptr, nullptr, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared for each case, because several cases name the same OPC call and the count must
        // speak for the current one only.
        Log().Clear();
        EXPECT_EQ(c.call(), E_INVALIDARG);
        EXPECT_EQ(Log().Count(c.opcCall), 0u);
        // A lock left behind on the refusal path would make a later SafeArrayDestroy or
        // redimension fail with DISP_E_ARRAYISLOCKED, so each array is checked, including those
        // that were tagged correctly.
        for (const OwnedVariant* v : {&integers, &actives, &clients, &handles, &errors, &objects, &ids})
            EXPECT_EQ(v->get().parray->cLocks, 0u);
    }
}

}  // namespace
}  // namespace talvorn::test
