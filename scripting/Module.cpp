// TalvornScript.dll: the module of the script companion, with a class
// factory of its own so that TALVORN.dll keeps its single factory.
// DllRegisterServer writes the class, the ProgID "TALVORN.ScriptCompanion"
// and the type library embedded in this file.
#include <windows.h>
#include <oleauto.h>
#include <olectl.h>

#include <new>
#include <string>

#include "frame/ComPtr.h"
#include "frame/Result.h"
#include "scripting/ScriptCompanion.h"

namespace {

// {86501FFA-2F06-4891-B409-46EB0593EE25}
const CLSID CLSID_ScriptCompanion = {0x86501ffa, 0x2f06, 0x4891, {0xb4, 0x09, 0x46, 0xeb, 0x05, 0x93, 0xee, 0x25}};
// The same ID as CLSID_ScriptCompanion, as text: registration writes this one, DllGetClassObject
// compares the binary one, so change both together.
const wchar_t kClsid[] = L"{86501FFA-2F06-4891-B409-46EB0593EE25}";
const wchar_t kProgId[] = L"TALVORN.ScriptCompanion";
// Raised and lowered by LockServer. Above 0 it keeps DllCanUnloadNow from allowing the unload,
// even with no object alive.
volatile LONG g_cLocks = 0;

// The one instance lives as long as the module, so AddRef and Release count nothing and return
// fixed numbers, and QueryInterface hands out the pointer without an AddRef. Holding the factory
// therefore does not keep the DLL loaded; LockServer does.
class Factory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override try {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    } TALVORN_CATCH_ALL
    STDMETHODIMP_(ULONG) AddRef() override try { return 2; } TALVORN_CATCH_ALL_COUNT
    STDMETHODIMP_(ULONG) Release() override try { return 1; } TALVORN_CATCH_ALL_COUNT
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override try {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return talvorn_script::ScriptCompanion::Create(riid, ppv);
    } TALVORN_CATCH_ALL
    STDMETHODIMP LockServer(BOOL lock) override try {
        if (lock) InterlockedIncrement(&g_cLocks); else InterlockedDecrement(&g_cLocks);
        return S_OK;
    } TALVORN_CATCH_ALL
};
Factory g_factory;

// Creates the key if needed, along with missing parents, and sets one string value; a null name
// sets the key's default value. A value already there is overwritten, so registering again
// refreshes the path.
bool SetKey(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    // The size is in bytes and includes the ending null: "Apartment" has 9 characters, which makes
    // (9 + 1) * 2 = 20.
    LONG rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Kept for DllRegisterServer, which needs the DLL's own path; a null module handle would
        // give the host program's.
        talvorn_script::g_hInstance = hInstance;
        DisableThreadLibraryCalls(hInstance);
    }
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) try {
    if (!ppv) return E_POINTER;
    if (!IsEqualCLSID(rclsid, CLSID_ScriptCompanion)) {
        *ppv = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return g_factory.QueryInterface(riid, ppv);
} TALVORN_CATCH_ALL

extern "C" HRESULT WINAPI DllCanUnloadNow() try {
    return (talvorn_script::g_cObjects > 0 || g_cLocks > 0) ? S_FALSE : S_OK;
} TALVORN_CATCH_ALL

extern "C" HRESULT WINAPI DllRegisterServer() try {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(talvorn_script::g_hInstance, path, MAX_PATH);
    // A result of MAX_PATH means the path was cut to fit, and registering it would point COM at
    // the wrong file.
    if (n == 0 || n >= MAX_PATH) return E_FAIL;
    const std::wstring clsidKey = std::wstring(L"CLSID\\") + kClsid;
    // The first failing write ends the chain, and the type library is then not registered.
    // "Apartment" tells COM that the objects belong in a single-threaded apartment.
    if (!SetKey(HKEY_CLASSES_ROOT, clsidKey, nullptr, L"TALVORN script companion") ||
        !SetKey(HKEY_CLASSES_ROOT, clsidKey + L"\\InprocServer32", nullptr, path) ||
        !SetKey(HKEY_CLASSES_ROOT, clsidKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment") ||
        !SetKey(HKEY_CLASSES_ROOT, clsidKey + L"\\ProgID", nullptr, kProgId) ||
        !SetKey(HKEY_CLASSES_ROOT, kProgId, nullptr, L"TALVORN script companion") ||
        !SetKey(HKEY_CLASSES_ROOT, std::wstring(kProgId) + L"\\CLSID", nullptr, kClsid))
        return SELFREG_E_CLASS;
    talvorn::ComPtr<ITypeLib> lib;
    HRESULT hr = LoadTypeLibEx(path, REGKIND_REGISTER, lib.put());
    return SUCCEEDED(hr) ? S_OK : SELFREG_E_TYPELIB;
} TALVORN_CATCH_ALL

extern "C" HRESULT WINAPI DllUnregisterServer() try {
    // The results are not checked: a key or library already gone counts as unregistered, so a
    // second run also returns S_OK.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + kClsid).c_str());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
    // {FDB375F8-7846-485D-990E-0D8CC18FB657}
    const GUID libid = {0xfdb375f8, 0x7846, 0x485d, {0x99, 0x0e, 0x0d, 0x8c, 0xc1, 0x8f, 0xb6, 0x57}};
    // As its registration wrote it: version 1.0, English.
    UnRegisterTypeLib(libid, 1, 0, LANG_ENGLISH, SYS_WIN32);
    return S_OK;
} TALVORN_CATCH_ALL
