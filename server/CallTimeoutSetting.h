// CallTimeoutSetting: where the bound on OPC calls is set from outside,
// read the same way by TALVORN.dll (for each server object it makes) and by
// the script companion (to report the bound a server object made now gets).
// Two modules read it, so the reading lives here, header only.
// Ownership: nothing is held; each read opens and closes what it uses.
// Threading: any thread (the environment and the registry are the
// process's).
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cwchar>

namespace talvorn {

// The process's variable: decimal milliseconds, set by the companion's
// CallTimeout property or by a program itself; it wins over the registry.
inline constexpr wchar_t kCallTimeoutVariable[] = L"TALVORN_CALL_TIMEOUT";
// The DWORD value (milliseconds) under HKCR\CLSID\{class}.
inline constexpr wchar_t kCallTimeoutValue[] = L"CallTimeout";
inline constexpr DWORD kDefaultCallTimeoutMs = 60000;

// The bound a server object of class clsid made now gets from the variable,
// else the class key's value, else the default; 0 means no bound.
inline DWORD ReadCallTimeoutSetting(REFCLSID clsid) {
    wchar_t text[16] = {};
    const DWORD length = GetEnvironmentVariableW(kCallTimeoutVariable, text, 16);
    if (length > 0 && length < 16) {
        wchar_t* end = nullptr;
        const unsigned long ms = wcstoul(text, &end, 10);
        if (end && *end == L'\0' && end != text) return static_cast<DWORD>(ms);
    }
    wchar_t guid[40] = {};
    if (!StringFromGUID2(clsid, guid, 40)) return kDefaultCallTimeoutMs;
    wchar_t path[64] = L"CLSID\\";
    lstrcatW(path, guid);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return kDefaultCallTimeoutMs;
    DWORD value = 0, type = 0, size = sizeof value;
    const LONG rc = RegQueryValueExW(key, kCallTimeoutValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return kDefaultCallTimeoutMs;
    return value;
}

}  // namespace talvorn
