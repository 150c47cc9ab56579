/*
 * Redirects two registered server command lines to a configuration file written for this run, and
 * later puts the old ones back. Apply reads both old values first, writes the file next, and
 * touches the registry last. Restore acts only while a set-up is in force, and is reached from the
 * owner, the destructor or, through g_applied, the crash filter.
 */
#include "SimSetup.h"

#include <cstdio>
#include <cwchar>

#include "tools/common/LocalServerCommand.h"

namespace talvorn::soak {

namespace {

// The set-up in force, for the crash filter.
SimSetup* g_applied = nullptr;

LONG WINAPI RestoreOnCrash(EXCEPTION_POINTERS*) {
    if (g_applied) g_applied->Restore();
    // Lets the crash take its usual course once the registry is back.
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

std::wstring BinDir() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    // Keeps the trailing separator, so a file name can be appended directly. With no separator,
    // npos + 1 is 0 and the result is empty.
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

std::wstring SimSetup::FlatItem(unsigned long index) {
    wchar_t id[32];
    // Pads to at least five digits: 7 gives Flat.Item00007.
    std::swprintf(id, 32, L"Flat.Item%05lu", index);
    return id;
}

bool SimSetup::Apply(unsigned long flatSize, unsigned long flatPeriodMs, std::wstring* error) {
    for (int i = 0; i < 2; ++i) {
        if (!tools::ReadClassesRootDefault(tools::kLocalServerKeys[i], &m_saved[i])) {
            *error = std::wstring(L"no HKCR\\") + tools::kLocalServerKeys[i] +
                     L": register TALVORN and the simulation server first (./run soak does)";
            return false;
        }
    }
    const std::wstring exe = tools::ExecutableOf(m_saved[1]);
    // Mixes time and process id so that runs get different numbers; the mask keeps the value
    // non-negative. Tick 0x00012345 with process 0x1234 gives 0x12352345.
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
    // The file was opened without sharing, so the server can read it only after this close.
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    if (!ok) {
        *error = L"cannot write " + path;
        return false;
    }
    const std::wstring commandLine = L"\"" + exe + L"\" --config \"" + path + L"\"";
    // Set before the first registry write, so that if the second key fails, Restore still undoes
    // the first.
    m_applied = true;
    g_applied = this;
    SetUnhandledExceptionFilter(&RestoreOnCrash);
    for (const wchar_t* key : tools::kLocalServerKeys) {
        if (!tools::WriteClassesRootDefault(key, commandLine)) {
            *error = std::wstring(L"cannot write HKCR\\") + key;
            return false;
        }
    }
    return true;
}

void SimSetup::Restore() {
    if (!m_applied) return;
    for (int i = 0; i < 2; ++i) tools::WriteClassesRootDefault(tools::kLocalServerKeys[i], m_saved[i]);
    m_applied = false;
    if (g_applied == this) g_applied = nullptr;
}

}  // namespace talvorn::soak
