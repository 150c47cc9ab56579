// /RegServer and /UnregServer: the simulation server's own class and
// ProgIDs in HKEY_CLASSES_ROOT, and nothing else (TALVORN's class is made to
// point here by the registration tool).
// Threading: main thread, before COM starts.
#pragma once
#include <windows.h>

#include <string>

namespace talvorn::sim {

// `commandLine` is the LocalServer32 value (the quoted executable path and
// any options to keep, such as --config).
bool RegisterServer(const std::wstring& commandLine, std::wstring* error);
bool UnregisterServer(std::wstring* error);

std::wstring GuidString(const GUID& guid);

}  // namespace talvorn::sim
