#include "frame/TypeInfo.h"

#include <oleauto.h>

#include "frame/ComPtr.h"
#include "frame/MessageBox.h"
#include "module/ModuleIds.h"

namespace talvorn {

HRESULT LoadTypeInfos(std::initializer_list<TypeInfoSlot> slots) {
    ComPtr<ITypeLib> lib;
    HRESULT hr = LoadRegTypeLib(LIBID_TALVORN, 1, 0, 9, lib.put());
    if (FAILED(hr) || !lib) {
        ShowMessageBox(L"Can\u00B4t find type library!");
        return FAILED(hr) ? hr : E_FAIL;
    }
    for (const TypeInfoSlot& s : slots) {
        ITypeInfo* ti = nullptr;
        if (SUCCEEDED(lib->GetTypeInfoOfGuid(*s.piid, &ti)))
            *s.slot = ti;
    }
    return S_OK;
}

void ReleaseTypeInfos(std::initializer_list<ITypeInfo**> slots) {
    for (ITypeInfo** s : slots) {
        if (*s) {
            (*s)->Release();
            *s = nullptr;
        }
    }
}

}  // namespace talvorn
