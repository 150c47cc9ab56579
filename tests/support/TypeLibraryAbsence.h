// Running a stretch of a test with the module's type library unregistered,
// so that every object built meanwhile shows "Can´t find type library!".
// The library is registered again the way the module registers it, before
// anything is asserted, so the prefix ends as it started.
//
// Tests that use it change the shared prefix for a moment, which any test
// program running beside them would notice: they run alone (their CMake
// entry is RUN_SERIAL and the other entries filter them out).
// Threading: the test's apartment thread.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "module/ModuleIds.h"

namespace talvorn::test {

// A process finds the library under the entries of its own bitness (an
// x64 one's sit beside the x86 one's, under win64), and an x64 process
// falls back to the x86 entries when its own are gone: there those are
// set aside too, and put back as they were, with the help directory the
// views share (registering from x64 would leave it the x64 file's).
constexpr bool kProcess64 = sizeof(void*) == 8;
constexpr SYSKIND kOwnSysKind = kProcess64 ? SYS_WIN64 : SYS_WIN32;
constexpr const wchar_t kVersionKey[] = L"TypeLib\\{3784CDD9-8BD1-4797-817B-32E9A687FA8C}\\1.0\\";

struct SetAsideEntry {
    std::wstring key;
    std::wstring path;
};

inline std::vector<SetAsideEntry> SetAsideX86Entries() {
    std::vector<SetAsideEntry> aside;
    if (!kProcess64) return aside;
    for (const wchar_t* lcid : {L"9", L"0"}) {
        const std::wstring key = std::wstring(kVersionKey) + lcid + L"\\win32";
        wchar_t path[MAX_PATH * 2] = {};
        LONG size = sizeof path;
        if (RegQueryValueW(HKEY_CLASSES_ROOT, key.c_str(), path, &size) != ERROR_SUCCESS) continue;
        if (RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str()) == ERROR_SUCCESS) aside.push_back({key, path});
    }
    const std::wstring helpKey = std::wstring(kVersionKey) + L"HELPDIR";
    wchar_t help[MAX_PATH * 2] = {};
    LONG size = sizeof help;
    if (RegQueryValueW(HKEY_CLASSES_ROOT, helpKey.c_str(), help, &size) == ERROR_SUCCESS) aside.push_back({helpKey, help});
    return aside;
}

inline void PutBack(const std::vector<SetAsideEntry>& aside) {
    for (const SetAsideEntry& e : aside)
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueW(HKEY_CLASSES_ROOT, e.key.c_str(), REG_SZ, e.path.c_str(),
                                              static_cast<DWORD>(e.path.size() * sizeof(wchar_t))));
}

template <class F>
void WithoutTypeLibrary(F build) {
    BSTR path = nullptr;
    ASSERT_EQ(S_OK, QueryPathOfRegTypeLib(LIBID_TALVORN, 1, 0, 9, &path)) << "type library not registered";
    std::wstring file(path, SysStringLen(path));
    SysFreeString(path);
    const std::vector<SetAsideEntry> aside = SetAsideX86Entries();
    // Both locales it is registered under: a lookup for locale 9 falls back
    // to the neutral one.
    HRESULT hrUnregister = UnRegisterTypeLib(LIBID_TALVORN, 1, 0, 9, kOwnSysKind);
    const bool neutral = SUCCEEDED(QueryPathOfRegTypeLib(LIBID_TALVORN, 1, 0, 0, &path));
    SysFreeString(path);
    if (SUCCEEDED(hrUnregister) && neutral) hrUnregister = UnRegisterTypeLib(LIBID_TALVORN, 1, 0, 0, kOwnSysKind);
    if (SUCCEEDED(hrUnregister)) build();
    // Registered again before anything is asserted, whatever happened.
    ComPtr<ITypeLib> lib;
    const HRESULT hrLoad = LoadTypeLibEx(file.c_str(), REGKIND_NONE, lib.put());
    const HRESULT hrRegister = lib ? RegisterTypeLib(lib.get(), const_cast<LPOLESTR>(file.c_str()), nullptr) : hrLoad;
    if (neutral) {
        const std::wstring key = std::wstring(kVersionKey) + (kProcess64 ? L"0\\win64" : L"0\\win32");
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueW(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, file.c_str(),
                                              static_cast<DWORD>(file.size() * sizeof(wchar_t))));
    }
    PutBack(aside);
    for (LCID lcid : {LCID(9), LCID(0)}) {
        ComPtr<ITypeLib> again;
        EXPECT_EQ(S_OK, LoadRegTypeLib(LIBID_TALVORN, 1, 0, lcid, again.put())) << "locale " << lcid;
    }
    ASSERT_EQ(S_OK, hrUnregister);
    ASSERT_EQ(S_OK, hrRegister);
}

}  // namespace talvorn::test
