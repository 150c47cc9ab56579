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

#include "frame/ComPtr.h"
#include "module/ModuleIds.h"

namespace talvorn::test {

template <class F>
void WithoutTypeLibrary(F build) {
    BSTR path = nullptr;
    ASSERT_EQ(S_OK, QueryPathOfRegTypeLib(LIBID_TALVORN, 1, 0, 9, &path)) << "type library not registered";
    std::wstring file(path, SysStringLen(path));
    SysFreeString(path);
    // Both locales it is registered under: a lookup for locale 9 falls back
    // to the neutral one.
    HRESULT hrUnregister = UnRegisterTypeLib(LIBID_TALVORN, 1, 0, 9, SYS_WIN32);
    const bool neutral = SUCCEEDED(QueryPathOfRegTypeLib(LIBID_TALVORN, 1, 0, 0, &path));
    SysFreeString(path);
    if (SUCCEEDED(hrUnregister) && neutral) hrUnregister = UnRegisterTypeLib(LIBID_TALVORN, 1, 0, 0, SYS_WIN32);
    if (SUCCEEDED(hrUnregister)) build();
    // Registered again before anything is asserted, whatever happened.
    ComPtr<ITypeLib> lib;
    const HRESULT hrLoad = LoadTypeLibEx(file.c_str(), REGKIND_NONE, lib.put());
    const HRESULT hrRegister = lib ? RegisterTypeLib(lib.get(), const_cast<LPOLESTR>(file.c_str()), nullptr) : hrLoad;
    if (neutral) {
        const std::wstring key = L"TypeLib\\{3784CDD9-8BD1-4797-817B-32E9A687FA8C}\\1.0\\0\\win32";
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueW(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, file.c_str(),
                                              static_cast<DWORD>(file.size() * sizeof(wchar_t))));
    }
    for (LCID lcid : {LCID(9), LCID(0)}) {
        ComPtr<ITypeLib> again;
        EXPECT_EQ(S_OK, LoadRegTypeLib(LIBID_TALVORN, 1, 0, lcid, again.put())) << "locale " << lcid;
    }
    ASSERT_EQ(S_OK, hrUnregister);
    ASSERT_EQ(S_OK, hrRegister);
}

}  // namespace talvorn::test
