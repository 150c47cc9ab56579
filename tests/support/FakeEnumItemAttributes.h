// FakeEnumItemAttributes: the IEnumOPCItemAttributes a fake OPC group
// returns from IOPCItemMgt::CreateEnumerator, over a snapshot of the group's
// items taken when it was made. Next hands out one task-memory array of
// OPCITEMATTRIBUTES (item ID and access path as task-memory strings, vEUInfo
// VT_EMPTY, no blob) and returns S_FALSE when fewer than asked remain; Skip,
// Reset and Clone as the interface specifies, a clone starting at the same
// position. Every call is logged ("IEnumOPCItemAttributes::Next" with celt).
//
// Ownership: a COM object with its own count; it holds its snapshot.
// Threading: the test's apartment thread.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "opcda.h"
#include "support/FakeOpcGroup.h"
#include "support/FakeOpcWorld.h"

namespace talvorn::test {

// A new enumerator (one reference, written to *ppEnum) over `items`.
void CreateFakeEnumItemAttributes(const std::shared_ptr<FakeOpcWorld>& world, const std::string& label,
                                  std::vector<FakeItem> items, IEnumOPCItemAttributes** ppEnum);

}  // namespace talvorn::test
