/*
 * Reads and writes the default value of keys under HKEY_CLASSES_ROOT and cuts the program path out
 * of a command line. The functions share no state, and failures come back as false with no error
 * code.
 */
#include "tools/common/LocalServerCommand.h"

#include <windows.h>

namespace talvorn::tools {

const wchar_t* const kLocalServerKeys[2] = {
    L"CLSID\\{3784CDD9-8BD1-4797-817B-32E9A687FA8C}\\LocalServer32",
    L"CLSID\\{C002B3E0-C88D-4F99-A5CD-5D2F0B7F4A8C}\\LocalServer32",
};

bool ReadClassesRootDefault(const wchar_t* key, std::wstring* value) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    wchar_t buf[2048];
    // One character is held back for the terminator, since registry strings may be stored without
    // one. A full read of 4094 bytes puts it at index 2047, the last; a longer value fails.
    DWORD size = sizeof buf - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    buf[size / sizeof(wchar_t)] = 0;
    *value = buf;
    return true;
}

bool WriteClassesRootDefault(const wchar_t* key, const std::wstring& value) {
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS)
        return false;
    const LONG rc = RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

std::wstring ExecutableOf(const std::wstring& commandLine) {
    if (!commandLine.empty() && commandLine[0] == L'"') {
        // For "a b.exe" /x the closing quote is at index 8, so 7 characters are taken from index
        // 1. An unclosed quote takes the rest.
        const size_t end = commandLine.find(L'"', 1);
        return commandLine.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
    }
    return commandLine.substr(0, commandLine.find(L' '));
}

}  // namespace talvorn::tools
