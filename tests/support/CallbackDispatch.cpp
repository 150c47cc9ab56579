/*
 * Maps two callback method names to their DISPIDs; a null or unrecognised name gives
 * DISPID_UNKNOWN, and `ignoreCase` decides whether "ondatachange" still matches.
 */
#include "CallbackDispatch.h"

#include <cwchar>

namespace talvorn::test {

DISPID CallbackMethodDispid(const wchar_t* name, bool ignoreCase) {
    if (!name) return DISPID_UNKNOWN;
    auto same = [&](const wchar_t* known) {
        return ignoreCase ? _wcsicmp(name, known) == 0 : wcscmp(name, known) == 0;
    };
    if (same(L"OnDataChange")) return kCallbackOnDataChange;
    if (same(L"OnAsyncWriteComplete")) return kCallbackOnAsyncWriteComplete;
    return DISPID_UNKNOWN;
}

}  // namespace talvorn::test
