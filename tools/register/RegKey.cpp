/*
 * Wraps registry calls so that each key remembers the view it was opened in. The path operations
 * open a temporary RegKey below m_h with that m_view, work through it and let its destructor close
 * it.
 */
#include "tools/register/RegKey.h"

#include <objbase.h>

namespace talvorn::tools {

LONG RegKey::Open(HKEY parent, const std::wstring& path, REGSAM access, RegKey* out, REGSAM view) {
    // The old handle is closed first, so parent must not be the handle that out itself owns.
    out->reset();
    out->m_view = view;
    return RegOpenKeyExW(parent, path.c_str(), 0, access | view, &out->m_h);
}

LONG RegKey::Create(HKEY parent, const std::wstring& path, RegKey* out, REGSAM view) {
    out->reset();
    out->m_view = view;
    return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_READ | KEY_WRITE | view, nullptr, &out->m_h, nullptr);
}

LONG RegKey::SetString(const std::wstring& path, const wchar_t* name, const std::wstring& value) const {
    RegKey key;
    LONG rc = Create(m_h, path, &key, m_view);
    if (rc != ERROR_SUCCESS) return rc;
    // The size is in bytes and includes the terminator: "abc" is stored as 8.
    return RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

bool RegKey::GetString(const std::wstring& path, const wchar_t* name, std::wstring* value) const {
    value->clear();
    RegKey key;
    if (Open(m_h, path, KEY_READ, &key, m_view) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // The spare character keeps the text terminated even if it was stored without a NUL. A stored
    // "abc" of 8 bytes gets a buffer of 5 characters, cut to 3 below.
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
    // Any failure to open gives false, including denied access.
    return Open(m_h, path, KEY_READ, &key, m_view) == ERROR_SUCCESS;
}

LONG RegKey::DeleteTree(const std::wstring& path) const {
    // RegDeleteTreeW opens its subkey in the process's own view, so the
    // key is opened here in ours and emptied through that handle.
    RegKey key;
    LONG rc = Open(m_h, path, KEY_ALL_ACCESS, &key, m_view);
    if (rc == ERROR_SUCCESS) rc = RegDeleteTreeW(key.get(), nullptr);
    // Closed before the delete, because a deleted key lingers until its last handle is closed.
    key.reset();
    // RegDeleteTreeW with a null subkey leaves the key itself, and RegDeleteKeyExW removes only a
    // key without subkeys, hence this order.
    if (rc == ERROR_SUCCESS) rc = RegDeleteKeyExW(m_h, path.c_str(), m_view, 0);
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

std::wstring GuidString(const GUID& guid) {
    wchar_t buf[40] = {};
    StringFromGUID2(guid, buf, 40);
    return buf;
}

}  // namespace talvorn::tools
