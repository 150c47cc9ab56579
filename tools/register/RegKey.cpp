#include "tools/register/RegKey.h"

#include <objbase.h>

namespace talvorn::tools {

LONG RegKey::Open(HKEY parent, const std::wstring& path, REGSAM access, RegKey* out) {
    out->reset();
    return RegOpenKeyExW(parent, path.c_str(), 0, access, &out->m_h);
}

LONG RegKey::Create(HKEY parent, const std::wstring& path, RegKey* out) {
    out->reset();
    return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_READ | KEY_WRITE, nullptr, &out->m_h, nullptr);
}

LONG RegKey::SetString(const std::wstring& path, const wchar_t* name, const std::wstring& value) const {
    RegKey key;
    LONG rc = Create(m_h, path, &key);
    if (rc != ERROR_SUCCESS) return rc;
    return RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

bool RegKey::GetString(const std::wstring& path, const wchar_t* name, std::wstring* value) const {
    value->clear();
    RegKey key;
    if (Open(m_h, path, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&buf[0]), &got) != ERROR_SUCCESS)
        return false;
    buf.resize(wcsnlen(buf.c_str(), buf.size()));
    *value = buf;
    return true;
}

bool RegKey::HasKey(const std::wstring& path) const {
    RegKey key;
    return Open(m_h, path, KEY_READ, &key) == ERROR_SUCCESS;
}

LONG RegKey::DeleteTree(const std::wstring& path) const {
    LONG rc = RegDeleteTreeW(m_h, path.c_str());
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

std::wstring GuidString(const GUID& guid) {
    wchar_t buf[40] = {};
    StringFromGUID2(guid, buf, 40);
    return buf;
}

}  // namespace talvorn::tools
