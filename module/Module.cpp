#include "module/Module.h"

#include <oleauto.h>

#include <cstring>
#include <string>

#include "frame/ModuleContext.h"
#include "frame/Result.h"
#include "module/ModuleIds.h"
#include "server/OPCServer.h"

CLSID g_clsidRequested = {};

namespace talvorn {

namespace {

// The server object's class factory: one static instance, not aggregatable,
// a new server object (and with it a new connection) per CreateInstance.
class ServerClassFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override try {
        AutoModuleContext ctx(GetModuleState());
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    } TALVORN_CATCH_ALL
    STDMETHODIMP_(ULONG) AddRef() override try {
        AutoModuleContext ctx(GetModuleState());
        return InterlockedIncrement(&m_cRef);
    } TALVORN_CATCH_ALL_COUNT
    STDMETHODIMP_(ULONG) Release() override try {
        AutoModuleContext ctx(GetModuleState());
        LONG c = InterlockedDecrement(&m_cRef);
        return c > 0 ? static_cast<ULONG>(c) : 0;   // static object: never deleted
    } TALVORN_CATCH_ALL_COUNT
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override try {
        AutoModuleContext ctx(GetModuleState());
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        OPCServer* server = new (std::nothrow) OPCServer(g_clsidRequested);
        if (!server) return E_OUTOFMEMORY;
        HRESULT hr = server->GetControllingUnknown()->QueryInterface(riid, ppv);
        // Drops the construction reference: on success the returned pointer
        // holds the only one; on failure the object is destroyed.
        server->GetControllingUnknown()->Release();
        return hr;
    } TALVORN_CATCH_ALL
    STDMETHODIMP LockServer(BOOL lock) override try {
        AutoModuleContext ctx(GetModuleState());
        if (lock) ModuleLock(); else ModuleUnlock();
        return S_OK;
    } TALVORN_CATCH_ALL

    LONG Refs() const { return m_cRef; }
    bool registered = false;

private:
    volatile LONG m_cRef = 1;   // the module's own registration
};

ServerClassFactory g_serverFactory;

}  // namespace

BOOL InitInstance() {
    g_serverFactory.registered = true;
    return TRUE;
}

IClassFactory* ServerFactory() { return &g_serverFactory; }

HRESULT ModuleGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    AutoModuleContext ctx(GetModuleState());
    // Recorded first, for every identifier: the server object connects to
    // the class it was activated with.
    std::memcpy(&g_clsidRequested, &rclsid, sizeof(CLSID));
    if (!ppv) return E_POINTER;
    if (g_serverFactory.registered && std::memcmp(&rclsid, &ModuleClassId(), sizeof(CLSID)) == 0)
        return g_serverFactory.QueryInterface(riid, ppv);
    *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ModuleCanUnloadNow() {
    AutoModuleContext ctx(GetModuleState());
    return (ModuleLockCount() > 0 || g_serverFactory.Refs() > 1) ? S_FALSE : S_OK;
}

namespace {

// The library is built for locale 9, and RegisterTypeLib files it under
// that locale only. COM's marshaller for the dual interfaces loads it for
// locale 0, and without that entry a client in another apartment gets no
// proxy for any of them (E_NOINTERFACE). The same file is registered under
// locale 0 as well; the version key and the interfaces' entries are shared.
void RegisterTypeLibNeutral(const wchar_t* path) {
    wchar_t libid[40];
    if (!StringFromGUID2(LIBID_TALVORN, libid, 40)) return;
    std::wstring key = std::wstring(L"TypeLib\\") + libid + L"\\1.0\\0\\win32";
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                   static_cast<DWORD>((wcslen(path) + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
}

}  // namespace

HRESULT ModuleRegisterServer() {
    AutoModuleContext ctx(GetModuleState());
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(GetModuleState()->hInstance, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return S_OK;
    ITypeLib* lib = nullptr;
    if (SUCCEEDED(LoadTypeLibEx(path, REGKIND_NONE, &lib)) && lib) {
        TLIBATTR* attr = nullptr;
        if (SUCCEEDED(lib->GetLibAttr(&attr)) && attr) {
            const bool ours = IsEqualGUID(attr->guid, LIBID_TALVORN);
            lib->ReleaseTLibAttr(attr);
            if (ours && SUCCEEDED(RegisterTypeLib(lib, path, nullptr))) RegisterTypeLibNeutral(path);
        }
        lib->Release();
    }
    // Registration failures are not reported.
    return S_OK;
}

}  // namespace talvorn
