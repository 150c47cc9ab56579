// AddActiveItems: the fixtures' way of giving a group its items. Adds n
// active items "<prefix>0".."<prefix><n-1>" with client handles
// clientBase.. through the group's own AddItems, with the result arrays a
// client dimensions itself, and appends the client's references to the new
// item objects to *items. A failed AddItems or a missing item object fails
// the test fatally: call it inside ASSERT_NO_FATAL_FAILURE so the caller
// stops too.
// `omitted` is what the two optional arguments (requested data types,
// access paths) carry: an empty VARIANT, or VT_ERROR DISP_E_PARAMNOTFOUND
// as a script passes an argument it leaves out; fixtures differ in which.
// Ownership: *items holds the references; the group keeps its own records.
// Threading: the test's apartment thread.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "group/OPCGroup.h"

namespace talvorn::test {

void AddActiveItems(OPCGroup* group, int n, const std::wstring& prefix, LONG clientBase, const VARIANT& omitted,
                    std::vector<ComPtr<IDispatch>>* items);

}  // namespace talvorn::test
