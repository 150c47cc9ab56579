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
    const HRESULT hrUnregister = UnRegisterTypeLib(LIBID_TALVORN, 1, 0, 9, SYS_WIN32);
    if (SUCCEEDED(hrUnregister)) build();
    ComPtr<ITypeLib> lib;
    const HRESULT hrLoad = LoadTypeLibEx(file.c_str(), REGKIND_NONE, lib.put());
    const HRESULT hrRegister = lib ? RegisterTypeLib(lib.get(), const_cast<LPOLESTR>(file.c_str()), nullptr) : hrLoad;
    ComPtr<ITypeLib> again;
    EXPECT_EQ(S_OK, LoadRegTypeLib(LIBID_TALVORN, 1, 0, 9, again.put()));
    ASSERT_EQ(S_OK, hrUnregister);
    ASSERT_EQ(S_OK, hrRegister);
}

}  // namespace talvorn::test
