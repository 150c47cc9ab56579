/*
 * Fills three parallel arrays of ids, active flags and client handles, adds the items in one
 * AddItems call, and hands the returned objects to the caller as owned references. Index i stands
 * for the same item in each array.
 */
#include "support/GroupItems.h"

#include <gtest/gtest.h>

#include "frame/Scoped.h"
#include "support/ArrayArgs.h"

namespace talvorn::test {

void AddActiveItems(OPCGroup* group, int n, const std::wstring& prefix, LONG clientBase, const VARIANT& omitted,
                    std::vector<ComPtr<IDispatch>>* items) {
    ASSERT_NE(group, nullptr);
    OwnedVariant ids = NewArray(VT_BSTR, n);
    OwnedVariant actives = NewArray(VT_BOOL, n);
    OwnedVariant clients = NewArray(VT_I4, n);
    for (LONG i = 0; i < n; ++i) {
        ScopedBstr id(prefix + std::to_wstring(i));
        // The array stores its own copy of the string, so id can free its own at the end of the
        // pass.
        SafeArrayPutElement(ids.get()->parray, &i, id.get());
        VARIANT_BOOL on = VARIANT_TRUE;
        SafeArrayPutElement(actives.get()->parray, &i, &on);
        LONG client = clientBase + i;
        SafeArrayPutElement(clients.get()->parray, &i, &client);
    }
    OwnedVariant serverHandles = NewArray(VT_I4, n);
    OwnedVariant errors = NewArray(VT_I4, n);
    OwnedVariant objects = NewArray(VT_DISPATCH, n);
    HRESULT hr = group->ItemMgtPart().AddItems(n, *ids.get(), *actives.get(), *clients.get(), serverHandles.get(),
                                            errors.get(), objects.get(), omitted, omitted, 0, nullptr, nullptr);
    ASSERT_EQ(hr, S_OK);
    for (LONG i = 0; i < n; ++i) {
        IDispatch* item = nullptr;
        SafeArrayGetElement(objects.get()->parray, &i, &item);
        ASSERT_NE(item, nullptr);
        // SafeArrayGetElement has already added a reference to item, so Attach takes that one over
        // instead of adding a second.
        items->push_back(ComPtr<IDispatch>::Attach(item));
    }
}

}  // namespace talvorn::test
