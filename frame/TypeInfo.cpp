#include "frame/TypeInfo.h"

#include <oleauto.h>

#include "frame/ComPtr.h"
#include "frame/MessageBox.h"
#include "module/ModuleIds.h"

namespace talvorn {

namespace {
thread_local TypeLibraryBatch* t_pBatch = nullptr;
}  // namespace

TypeLibraryBatch::TypeLibraryBatch() : m_pOuter(t_pBatch) { t_pBatch = this; }

TypeLibraryBatch::~TypeLibraryBatch() {
    t_pBatch = m_pOuter;
    if (m_pLib) m_pLib->Release();
}

TypeLibraryBatch* TypeLibraryBatch::Current() { return t_pBatch; }

HRESULT TypeLibraryBatch::Library(ITypeLib** lib) {
    *lib = nullptr;
    if (!m_bLoaded) {
        m_hrLoad = LoadRegTypeLib(LIBID_TALVORN, 1, 0, 9, &m_pLib);
        m_bLoaded = true;
    }
    if (FAILED(m_hrLoad) || !m_pLib) return FAILED(m_hrLoad) ? m_hrLoad : E_FAIL;
    m_pLib->AddRef();
    *lib = m_pLib;
    return S_OK;
}

HRESULT LoadTypeInfos(std::initializer_list<TypeInfoSlot> slots) {
    ComPtr<ITypeLib> lib;
    TypeLibraryBatch* batch = TypeLibraryBatch::Current();
    HRESULT hr = batch ? batch->Library(lib.put()) : LoadRegTypeLib(LIBID_TALVORN, 1, 0, 9, lib.put());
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
