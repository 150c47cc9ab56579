// FakeEnumString: the IEnumString an OPC server returns from
// BrowseOPCItemIDs and BrowseAccessPaths, over a fixed list of strings. Next
// hands out CoTaskMemAlloc copies (the caller frees each), returns S_FALSE
// when fewer than asked remain, and accepts a null pceltFetched for any count
// (a proxy supplies one, so a server never sees it null); Skip, Reset and
// Clone as IEnumString specifies, a clone starting at the same position.
// Every call is logged ("IEnumString::Next" with celt and pceltFetched).
//
// Ownership: a COM object with its own count; it holds its strings.
// Threading: the test's apartment thread.
#pragma once
#include <windows.h>
#include <objidl.h>

#include <memory>
#include <string>
#include <vector>

#include "support/FakeOpcWorld.h"

namespace talvorn::test {

// A new enumerator (one reference, written to *ppEnum) positioned at `start`.
void CreateFakeEnumString(const std::shared_ptr<FakeOpcWorld>& world, const std::string& label,
                          std::vector<std::wstring> strings, IEnumString** ppEnum, size_t start = 0);

}  // namespace talvorn::test
