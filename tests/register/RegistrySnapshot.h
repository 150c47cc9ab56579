// A registry subtree read into memory, to assert that a tool run changed
// nothing (or exactly what it should) under the keys we care about.
// Threading: none.
#pragma once
#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace talvorn::testing {

// key path (relative to the root given) + "|" + value name -> type and data.
// A key without values is recorded as "path|" with an empty entry, so that
// an empty key left behind shows up too.
using RegistrySnapshot = std::map<std::wstring, std::wstring>;

// Reads each of `paths` under `root` (missing keys contribute nothing), in
// the registry view `view` (0: the process's own, KEY_WOW64_32KEY or
// KEY_WOW64_64KEY).
RegistrySnapshot TakeSnapshot(HKEY root, const std::vector<std::wstring>& paths, REGSAM view = 0);

// Lines "- entry" / "+ entry" for a gtest message; empty when equal.
std::string DescribeDifference(const RegistrySnapshot& before, const RegistrySnapshot& after);

}  // namespace talvorn::testing
