#include "SimSetup.h"

#include <cstdio>
#include <cwchar>

namespace talvorn::soak {

namespace {

const wchar_t* const kClassKeys[2] = {
    L"CLSID\\{3784CDD9-8BD1-4797-817B-32E9A687FA8C}\\LocalServer32",  // TALVORN's class
    L"CLSID\\{C002B3E0-C88D-4F99-A5CD-5D2F0B7F4A8C}\\LocalServer32",  // the simulation server's
};

bool ReadDefault(const wchar_t* key, std::wstring* value) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    wchar_t buf[2048];
    DWORD size = sizeof buf - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    buf[size / sizeof(wchar_t)] = 0;
    *value = buf;
    return true;
}

bool WriteDefault(const wchar_t* key, const std::wstring& value) {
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
        const size_t end = commandLine.find(L'"', 1);
        return commandLine.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
    }
    return commandLine.substr(0, commandLine.find(L' '));
}

// The set-up in force, for the crash filter.
SimSetup* g_applied = nullptr;

LONG WINAPI RestoreOnCrash(EXCEPTION_POINTERS*) {
    if (g_applied) g_applied->Restore();
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

std::wstring BinDir() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

std::wstring SimSetup::FlatItem(unsigned long index) {
    wchar_t id[32];
    std::swprintf(id, 32, L"Flat.Item%05lu", index);
    return id;
}

bool SimSetup::Apply(unsigned long flatSize, unsigned long flatPeriodMs, std::wstring* error) {
    for (int i = 0; i < 2; ++i) {
        if (!ReadDefault(kClassKeys[i], &m_saved[i])) {
            *error = std::wstring(L"no HKCR\\") + kClassKeys[i] +
                     L": register TALVORN and the simulation server first (./run soak does)";
            return false;
        }
    }
    const std::wstring exe = ExecutableOf(m_saved[1]);
    m_marker = static_cast<LONG>((GetTickCount() ^ (GetCurrentProcessId() << 16)) & 0x7FFFFFFF);
    const std::wstring path = BinDir() + L"talvorn-soak-sim.cfg";
    char text[640];
    // linger 0: the server ends as soon as the soak lets go of it, so the
    // next client of the normal registration starts one of its own.
    const int len = std::snprintf(text, sizeof text,
                                  "# Written by talvorn-soak for one run.\n"
                                  "flat.size = %lu\nflat.period = %lu\nupdate.min = 50\nasync.delay = 20\nlinger = 0\n"
                                  "item Soak.Marker I4 constant value=%ld\n"
                                  "item Server.ItemValuesSent I4 stat what=sent\n"
                                  "item Server.Connections I4 stat what=connections\n",
                                  flatSize, flatPeriodMs, static_cast<long>(m_marker));
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool ok = f != INVALID_HANDLE_VALUE && len > 0 &&
                    WriteFile(f, text, static_cast<DWORD>(len), &written, nullptr) && written == static_cast<DWORD>(len);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    if (!ok) {
        *error = L"cannot write " + path;
        return false;
    }
    const std::wstring commandLine = L"\"" + exe + L"\" --config \"" + path + L"\"";
    m_applied = true;
    g_applied = this;
    SetUnhandledExceptionFilter(&RestoreOnCrash);
    for (const wchar_t* key : kClassKeys) {
        if (!WriteDefault(key, commandLine)) {
            *error = std::wstring(L"cannot write HKCR\\") + key;
            return false;
        }
    }
    return true;
}

void SimSetup::Restore() {
    if (!m_applied) return;
    for (int i = 0; i < 2; ++i) WriteDefault(kClassKeys[i], m_saved[i]);
    m_applied = false;
    if (g_applied == this) g_applied = nullptr;
}

}  // namespace talvorn::soak
