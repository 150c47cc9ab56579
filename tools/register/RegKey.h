// RegKey: owns one open registry key (RegCloseKey on destruction) and the
// few operations the registration tool performs under a classes root.
// Paths are relative to the key they are called on, with backslashes.
// A key opened in one registry view (KEY_WOW64_32KEY or KEY_WOW64_64KEY)
// opens, creates and deletes everything below it in that same view: a
// relative open does not inherit the view of its parent handle.
// Threading: none; the tool is single-threaded.
#pragma once
#include <windows.h>

#include <string>

namespace talvorn::tools {

class RegKey {
public:
    RegKey() = default;
    ~RegKey() { reset(); }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    RegKey(RegKey&& o) noexcept : m_h(o.m_h), m_view(o.m_view) { o.m_h = nullptr; }
    RegKey& operator=(RegKey&& o) noexcept {
        if (this != &o) { reset(); m_h = o.m_h; m_view = o.m_view; o.m_h = nullptr; }
        return *this;
    }

    // Opens (or creates) `path` under `parent`; returns the Win32 error.
    // `view` is 0 (the process's own), KEY_WOW64_32KEY or KEY_WOW64_64KEY.
    static LONG Open(HKEY parent, const std::wstring& path, REGSAM access, RegKey* out, REGSAM view = 0);
    static LONG Create(HKEY parent, const std::wstring& path, RegKey* out, REGSAM view = 0);

    HKEY get() const { return m_h; }
    REGSAM view() const { return m_view; }
    explicit operator bool() const { return m_h != nullptr; }
    void reset() { if (m_h) { RegCloseKey(m_h); m_h = nullptr; } }

    // Creates `path` (with its parents) and sets the named value (empty
    // name: the default value) to a string.
    LONG SetString(const std::wstring& path, const wchar_t* name, const std::wstring& value) const;
    // Reads a string value of `path`; false when the key or value is missing.
    bool GetString(const std::wstring& path, const wchar_t* name, std::wstring* value) const;
    bool HasKey(const std::wstring& path) const;
    // Deletes `path` with everything below it; a missing key is success.
    LONG DeleteTree(const std::wstring& path) const;

private:
    HKEY m_h = nullptr;
    REGSAM m_view = 0;
};

std::wstring GuidString(const GUID& guid);   // "{XXXXXXXX-...}", upper case

}  // namespace talvorn::tools
