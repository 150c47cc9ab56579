/*
 * Writes and removes the keys under HKEY_CLASSES_ROOT through which COM finds the simulation
 * server. Registering links them in both directions: the class key carries the start command and
 * names the ProgIDs, and each ProgID key leads back to the class. The writes and the deletions run
 * as chains that stop at the first failure, whose key and error code end up in *error.
 */
#include "Registration.h"

#include <windows.h>
#include <objbase.h>

#include "Ids.h"

namespace talvorn::sim {
namespace {

// The component category of OPC DA 1.0 servers, by which OPC browsers find
// them.
constexpr GUID kCatidOpcDa10 = {0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

// Creates the key with its missing parents, or opens it if it exists, so registering again
// overwrites the old values. A null name sets the key's default value.
bool SetValue(const std::wstring& key, const wchar_t* name, const std::wstring& value, std::wstring* error) {
    HKEY h = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
    if (rc == ERROR_SUCCESS) {
        // The size is in bytes and counts the terminator: a 38-character GUID string gives (38 +
        // 1) * 2 = 78.
        rc = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(h);
    }
    if (rc != ERROR_SUCCESS) *error = L"cannot write HKCR\\" + key + L" (error " + std::to_wstring(rc) + L")";
    return rc == ERROR_SUCCESS;
}

bool DeleteTree(const std::wstring& key, std::wstring* error) {
    const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    // A key that is already gone counts as deleted, so unregistering twice succeeds.
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
        RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
        return true;
    }
    *error = L"cannot delete HKCR\\" + key + L" (error " + std::to_wstring(rc) + L")";
    return false;
}

}  // namespace

std::wstring GuidString(const GUID& guid) {
    // A GUID with braces and dashes takes 38 characters, 39 with the terminator, so 40 is enough.
    wchar_t buf[40];
    StringFromGUID2(guid, buf, 40);
    return buf;
}

bool RegisterServer(const std::wstring& commandLine, std::wstring* error) {
    const std::wstring clsid = L"CLSID\\" + GuidString(kClsidSimulation);
    return SetValue(clsid, nullptr, kDescription, error) &&
           SetValue(clsid + L"\\LocalServer32", nullptr, commandLine, error) &&
           SetValue(clsid + L"\\ProgID", nullptr, kProgId, error) &&
           SetValue(clsid + L"\\VersionIndependentProgID", nullptr, kVersionIndependentProgId, error) &&
           SetValue(clsid + L"\\Implemented Categories\\" + GuidString(kCatidOpcDa10), nullptr, L"", error) &&
           SetValue(kProgId, nullptr, kDescription, error) &&
           SetValue(std::wstring(kProgId) + L"\\CLSID", nullptr, GuidString(kClsidSimulation), error) &&
           SetValue(std::wstring(kProgId) + L"\\OPC", L"Vendor", L"TALVORN", error) &&
           SetValue(kVersionIndependentProgId, nullptr, kDescription, error) &&
           SetValue(std::wstring(kVersionIndependentProgId) + L"\\CLSID", nullptr, GuidString(kClsidSimulation), error) &&
           SetValue(std::wstring(kVersionIndependentProgId) + L"\\CurVer", nullptr, kProgId, error);
}

bool UnregisterServer(std::wstring* error) {
    return DeleteTree(L"CLSID\\" + GuidString(kClsidSimulation), error) && DeleteTree(kProgId, error) &&
           DeleteTree(kVersionIndependentProgId, error);
}

}  // namespace talvorn::sim
