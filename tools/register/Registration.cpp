#include "tools/register/Registration.h"

#include <windows.h>
#include <oleauto.h>

#include <functional>
#include <utility>

#include "frame/ComPtr.h"
#include "module/ModuleIds.h"
#include "opcda.h"
#include "sim/Ids.h"
#include "tools/common/ConsoleOut.h"
#include "tools/register/PeImage.h"
#include "tools/register/RegKey.h"

namespace talvorn::tools {
namespace {

// The simulation OPC server's own class (identifiers shared with the server
// in sim/Ids.h), for OPC clients that look servers up by ProgID; its local
// server is the same executable as TALVORN's.
const CLSID& kSimulationClsid = sim::kClsidSimulation;
const wchar_t* const kSimulationProgId = sim::kProgId;
const wchar_t* const kSimulationIndependentProgId = sim::kVersionIndependentProgId;
const wchar_t kSimulationExeName[] = L"talvorn-sim.exe";
// The category OPC server browsers list DA 1.0 servers under.
const GUID kCatidOpcDaServer10 = {0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

const wchar_t kProgId[] = L"OPC.Corvalinte";
const wchar_t kClassName[] = L"TALVORN OPC Automation Server";
const WORD kTypeLibMajor = 1, kTypeLibMinor = 0;
// The library's own locale, and the neutral one under which COM's
// marshaller of the dual interfaces looks it up: both are registered.
const LCID kTypeLibLcid = 9, kTypeLibNeutralLcid = 0;

// The interfaces the proxy/stub DLL registers (its class identifier is the
// first one's) and the dual interfaces the type library registers.
const IID* const kProxyInterfaces[] = {
    &IID_IOPCServer, &IID_IOPCServerPublicGroups, &IID_IOPCBrowseServerAddressSpace,
    &IID_IOPCGroupStateMgt, &IID_IOPCPublicGroupStateMgt, &IID_IOPCSyncIO, &IID_IOPCAsyncIO,
    &IID_IOPCItemMgt, &IID_IEnumOPCItemAttributes};
const IID* const kDualInterfaces[] = {
    &IID_IOPCServerDisp, &IID_IOPCServerPublicGroupsDisp, &IID_IOPCBrowseServerAddressSpaceDisp,
    &IID_IOPCItemMgtDisp, &IID_IOPCGroupStateMgtDisp, &IID_IOPCSyncIODisp, &IID_IOPCAsyncIODisp,
    &IID_IOPCPublicGroupStateMgtDisp, &IID_IOPCItemDisp};

// The registry views. Each DLL goes to the view of its own bitness; the
// tool writes the view of its own bitness through the DLLs' entry points.
enum class View { Bits32, Bits64 };
constexpr View kOwnView = sizeof(void*) == 8 ? View::Bits64 : View::Bits32;
REGSAM ViewFlag(View v) { return v == View::Bits64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }
const wchar_t* ViewName(View v) { return v == View::Bits64 ? L"64-bit" : L"32-bit"; }
const wchar_t* SysKindKey(View v) { return v == View::Bits64 ? L"win64" : L"win32"; }
// A 32-bit process has a 64-bit view to write only on 64-bit Windows.
bool ViewExists(View v) {
    if (v == kOwnView || kOwnView == View::Bits64) return true;
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}
// What marshals the dual interfaces: the type-library marshaller.
const wchar_t kTypeLibMarshaler[] = L"{00020424-0000-0000-C000-000000000046}";

void Fail(const std::wstring& text) { WriteLine(Stream::Err, L"talvorn-register: " + text); }

std::wstring HrText(HRESULT hr) {
    wchar_t buf[16];
    swprintf(buf, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

std::wstring ClassKey(const GUID& clsid) { return L"CLSID\\" + GuidString(clsid); }
std::wstring TypeLibKey() { return L"TypeLib\\" + GuidString(ModuleClassId()); }
std::wstring TypeLibVersionKey() { return TypeLibKey() + L"\\1.0"; }
std::wstring TypeLibPathKey(LCID lcid = kTypeLibLcid, View view = kOwnView) {
    return TypeLibVersionKey() + L"\\" + std::to_wstring(lcid) + L"\\" + SysKindKey(view);
}

// A loaded library, freed on every path.
class Library {
public:
    explicit Library(const std::wstring& path, DWORD flags = 0) : m_h(LoadLibraryExW(path.c_str(), nullptr, flags)) {}
    ~Library() { if (m_h) FreeLibrary(m_h); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    HMODULE get() const { return m_h; }

private:
    HMODULE m_h;
};

// The classes root the tool writes under. While it lives, HKEY_CLASSES_ROOT
// of this process is redirected to it, so that the DLLs' own registration
// functions (proxy/stub, type library) write to the same place as we do.
// Only the tool's own view is redirected: only its DLLs run here.
class ClassesRoot {
public:
    LONG Open(Scope scope, View view = kOwnView) {
        HKEY base = scope == Scope::User ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        LONG rc = RegKey::Create(base, L"Software\\Classes", &m_key, ViewFlag(view));
        if (rc != ERROR_SUCCESS || view != kOwnView) return rc;
        rc = RegOverridePredefKey(HKEY_CLASSES_ROOT, m_key.get());
        m_overridden = rc == ERROR_SUCCESS;
        return rc;
    }
    ~ClassesRoot() { if (m_overridden) RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr); }
    const RegKey& key() const { return m_key; }

private:
    RegKey m_key;
    bool m_overridden = false;
};

std::wstring ScopeName(Scope scope) {
    return scope == Scope::User ? L"HKEY_CURRENT_USER\\Software\\Classes" : L"HKEY_LOCAL_MACHINE\\Software\\Classes";
}

std::wstring RegError(LONG rc) {
    std::wstring text = L"error " + std::to_wstring(rc);
    if (rc == ERROR_ACCESS_DENIED) text += L" (access denied: run as administrator, or use --user)";
    return text;
}

// Absolute path of an existing regular file, or an error text.
bool ResolveFile(const wchar_t* option, std::wstring* path, std::wstring* error) {
    if (path->empty()) {
        *error = std::wstring(option) + L": no path given";
        return false;
    }
    wchar_t full[MAX_PATH * 2];
    DWORD n = GetFullPathNameW(path->c_str(), MAX_PATH * 2, full, nullptr);
    if (n == 0 || n >= MAX_PATH * 2) {
        *error = std::wstring(option) + L" " + *path + L": not a valid path";
        return false;
    }
    DWORD attrs = GetFileAttributesW(full);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        *error = std::wstring(option) + L" " + *path + L": file not found";
        return false;
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        *error = std::wstring(option) + L" " + *path + L": is a directory, not a file";
        return false;
    }
    *path = full;
    return true;
}

// A DLL for `view` (x86 for the 32-bit one, x64 for the 64-bit one)
// exporting every name in `exports`. A client only ever loads the DLL of its
// own bitness, so one in the wrong view is as good as none.
bool CheckDll(const wchar_t* option, const std::wstring& path, View view, std::initializer_list<const char*> exports,
              std::wstring* error) {
    PeImageInfo info;
    std::wstring why;
    std::wstring prefix = std::wstring(option) + L" " + path + L": ";
    if (!ReadPeImage(path, &info, &why)) {
        *error = prefix + why;
        return false;
    }
    bool fits = view == View::Bits32 ? info.Is32BitX86()
                                     : info.machine == IMAGE_FILE_MACHINE_AMD64 &&
                                           info.optionalMagic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    if (!fits) {
        *error = prefix + (view == View::Bits32 ? L"not a 32-bit x86 image" : L"not a 64-bit x64 image") +
                 L" (machine " + MachineName(info.machine) + L"), which the " + ViewName(view) +
                 L" registry view needs";
        return false;
    }
    if (!info.IsDll()) {
        *error = prefix + L"not a DLL (an executable image)";
        return false;
    }
    for (const char* name : exports) {
        if (!info.Exports(name)) {
            *error = prefix + L"does not export " + std::wstring(name, name + strlen(name));
            return false;
        }
    }
    return true;
}

// The type library embedded in TALVORN.dll: resource TYPELIB 1, loadable,
// with the module's identifier and version 1.0.
bool CheckTypeLibrary(const wchar_t* option, const std::wstring& path, std::wstring* error) {
    std::wstring prefix = std::wstring(option) + L" " + path + L": ";
    {
        Library data(path, LOAD_LIBRARY_AS_DATAFILE);
        if (!data.get()) {
            *error = prefix + L"cannot be opened (error " + std::to_wstring(GetLastError()) + L")";
            return false;
        }
        if (!FindResourceW(data.get(), MAKEINTRESOURCEW(1), L"TYPELIB")) {
            *error = prefix + L"carries no type library (no TYPELIB resource 1)";
            return false;
        }
    }
    ComPtr<ITypeLib> lib;
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.put());
    if (FAILED(hr)) {
        *error = prefix + L"its type library does not load (" + HrText(hr) + L")";
        return false;
    }
    TLIBATTR* attr = nullptr;
    if (FAILED(lib->GetLibAttr(&attr))) {
        *error = prefix + L"its type library has no attributes";
        return false;
    }
    bool ours = IsEqualGUID(attr->guid, ModuleClassId()) && attr->wMajorVerNum == kTypeLibMajor &&
                attr->wMinorVerNum == kTypeLibMinor;
    std::wstring found = GuidString(attr->guid) + L" " + std::to_wstring(attr->wMajorVerNum) + L"." +
                         std::to_wstring(attr->wMinorVerNum);
    lib->ReleaseTLibAttr(attr);
    if (!ours) {
        *error = prefix + L"its type library is " + found + L", not TALVORN's " + GuidString(ModuleClassId()) + L" 1.0";
        return false;
    }
    return true;
}

bool CheckExecutable(const wchar_t* option, const std::wstring& path, std::wstring* error) {
    PeImageInfo info;
    std::wstring why;
    std::wstring prefix = std::wstring(option) + L" " + path + L": ";
    if (!ReadPeImage(path, &info, &why)) {
        *error = prefix + why;
        return false;
    }
    if (info.IsDll() || !info.IsExecutable()) {
        *error = prefix + L"not an executable (a DLL or an object file)";
        return false;
    }
    return true;
}

bool SameFileName(const std::wstring& path, const wchar_t* name) {
    size_t slash = path.find_last_of(L"\\/");
    std::wstring file = slash == std::wstring::npos ? path : path.substr(slash + 1);
    return CompareStringOrdinal(file.c_str(), -1, name, -1, TRUE) == CSTR_EQUAL;
}

// LocalServer32 is a command line: a path with spaces needs quotes.
std::wstring CommandLineOf(const std::wstring& path) {
    return path.find(L' ') == std::wstring::npos ? path : L"\"" + path + L"\"";
}

// Calls an exported HRESULT(void) registration function of a DLL.
HRESULT CallRegistrationExport(const std::wstring& path, const char* name) {
    Library lib(path);
    if (!lib.get()) return HRESULT_FROM_WIN32(GetLastError());
    using Fn = HRESULT(STDAPICALLTYPE*)();
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib.get(), name)));
    if (!fn) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    return fn();
}

// Removal steps. Each returns true when its entries are gone afterwards.

// ownView: the root is the tool's own view, whose DLLs can be called.
bool RemoveTypeLibrary(const RegKey& root, bool ownView, bool verbose) {
    for (LCID lcid : {kTypeLibLcid, kTypeLibNeutralLcid}) {
        if (!ownView || !root.HasKey(TypeLibPathKey(lcid))) continue;
        HRESULT hr = UnRegisterTypeLib(ModuleClassId(), kTypeLibMajor, kTypeLibMinor, lcid,
                                       kOwnView == View::Bits64 ? SYS_WIN64 : SYS_WIN32);
        if (verbose) WriteLine(Stream::Out, L"UnRegisterTypeLib (locale " + std::to_wstring(lcid) + L"): " + HrText(hr));
    }
    // UnRegisterTypeLib loads the library from its registered path first; when
    // that file is gone it removes nothing, and it never reaches the other
    // view, so the entries go by hand: the dual interfaces' keys that point
    // at this library (per view), and the version key (shared by the views,
    // so the first view's removal may have taken it already).
    std::wstring libid = GuidString(ModuleClassId());
    for (const IID* iid : kDualInterfaces) {
        std::wstring key = L"Interface\\" + GuidString(*iid), lib;
        if (root.GetString(key + L"\\TypeLib", nullptr, &lib) && CompareStringOrdinal(lib.c_str(), -1, libid.c_str(), -1, TRUE) == CSTR_EQUAL)
            root.DeleteTree(key);
    }
    if (!root.HasKey(TypeLibVersionKey())) return true;
    if (root.DeleteTree(TypeLibVersionKey()) != ERROR_SUCCESS) return false;
    RegKey lib;
    DWORD subkeys = 0;
    if (RegKey::Open(root.get(), TypeLibKey(), KEY_READ, &lib, root.view()) == ERROR_SUCCESS &&
        RegQueryInfoKeyW(lib.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        subkeys == 0) {
        lib.reset();
        root.DeleteTree(TypeLibKey());
    }
    return !root.HasKey(TypeLibVersionKey());
}

bool RemoveProxy(const RegKey& root, const std::wstring& givenProxy, bool ownView, bool verbose) {
    std::wstring psKey = L"Interface\\" + GuidString(IID_IOPCServer) + L"\\ProxyStubClsid32";
    std::wstring psClsid;
    if (!root.GetString(psKey, nullptr, &psClsid)) psClsid = GuidString(IID_IOPCServer);
    std::wstring path = givenProxy;
    if (path.empty()) root.GetString(L"CLSID\\" + psClsid + L"\\InprocServer32", nullptr, &path);
    if (ownView && !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        HRESULT hr = CallRegistrationExport(path, "DllUnregisterServer");
        if (verbose) WriteLine(Stream::Out, L"proxy/stub DllUnregisterServer: " + HrText(hr));
    }
    // Whatever the DLL did (or when it is gone): the interfaces that still
    // name this proxy/stub class, and the class itself, go.
    for (const IID* iid : kProxyInterfaces) {
        std::wstring key = L"Interface\\" + GuidString(*iid), cls;
        if (root.GetString(key + L"\\ProxyStubClsid32", nullptr, &cls) &&
            CompareStringOrdinal(cls.c_str(), -1, psClsid.c_str(), -1, TRUE) == CSTR_EQUAL)
            root.DeleteTree(key);
    }
    root.DeleteTree(L"CLSID\\" + psClsid);
    return !root.HasKey(psKey) && !root.HasKey(L"CLSID\\" + psClsid);
}

bool RemoveClasses(const RegKey& root) {
    bool ok = true;
    for (const std::wstring& key : {ClassKey(ModuleClassId()), std::wstring(kProgId), ClassKey(kSimulationClsid),
                                    std::wstring(kSimulationProgId), std::wstring(kSimulationIndependentProgId)})
        ok = root.DeleteTree(key) == ERROR_SUCCESS && ok;
    return ok;
}

// Registering into an empty per-user root creates the CLSID, Interface and
// TypeLib containers; once empty again they go too, so that an install and
// an uninstall leave the root as they found it.
void RemoveEmptyContainers(const RegKey& root) {
    for (const wchar_t* name : {L"CLSID", L"Interface", L"TypeLib"}) {
        RegKey key;
        DWORD subkeys = 1, values = 1;
        if (RegKey::Open(root.get(), name, KEY_READ, &key, root.view()) != ERROR_SUCCESS ||
            RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            continue;
        key.reset();
        if (subkeys == 0 && values == 0) RegDeleteKeyExW(root.get(), name, root.view(), 0);
    }
}

bool RemoveAll(const RegKey& root, const std::wstring& givenProxy, bool ownView, bool verbose) {
    bool ok = RemoveTypeLibrary(root, ownView, verbose);
    ok = RemoveProxy(root, givenProxy, ownView, verbose) && ok;
    ok = RemoveClasses(root) && ok;
    RemoveEmptyContainers(root);
    return ok;
}

// The class entries of one view: its DLL, its local server.
LONG WriteClasses(const RegKey& root, const InstallRequest& r, const std::wstring& dll,
                  const std::wstring& localServer) {
    const std::wstring cls = ClassKey(ModuleClassId());
    const std::wstring clsid = GuidString(ModuleClassId());
    struct Entry {
        std::wstring key;
        const wchar_t* name;
        std::wstring value;
    };
    std::vector<Entry> entries = {
        {cls, nullptr, kClassName},
        {cls + L"\\InprocServer32", nullptr, dll},
        {cls + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
        {cls + L"\\ProgID", nullptr, kProgId},
        {cls + L"\\TypeLib", nullptr, clsid},
        {cls + L"\\Version", nullptr, L"1.0"},
        {kProgId, nullptr, kClassName},
        {std::wstring(kProgId) + L"\\CLSID", nullptr, clsid},
    };
    if (!localServer.empty()) entries.push_back({cls + L"\\LocalServer32", nullptr, CommandLineOf(localServer)});
    if (r.simulation) {
        const std::wstring sim = ClassKey(kSimulationClsid);
        const std::wstring simId = GuidString(kSimulationClsid);
        const std::wstring name = sim::kDescription;
        std::vector<Entry> more = {
            {sim, nullptr, name},
            {sim + L"\\LocalServer32", nullptr, CommandLineOf(localServer)},
            {sim + L"\\ProgID", nullptr, kSimulationProgId},
            {sim + L"\\VersionIndependentProgID", nullptr, kSimulationIndependentProgId},
            {sim + L"\\Implemented Categories\\" + GuidString(kCatidOpcDaServer10), nullptr, L""},
            {kSimulationProgId, nullptr, name},
            {std::wstring(kSimulationProgId) + L"\\CLSID", nullptr, simId},
            {std::wstring(kSimulationProgId) + L"\\OPC", L"Vendor", L"TALVORN"},
            {kSimulationIndependentProgId, nullptr, name},
            {std::wstring(kSimulationIndependentProgId) + L"\\CLSID", nullptr, simId},
            {std::wstring(kSimulationIndependentProgId) + L"\\CurVer", nullptr, kSimulationProgId},
        };
        entries.insert(entries.end(), more.begin(), more.end());
    }
    for (const Entry& e : entries) {
        LONG rc = root.SetString(e.key, e.name, e.value);
        if (rc != ERROR_SUCCESS) return rc;
    }
    // Written over in place, so the class never disappears while clients
    // run; only a local server that is no longer wanted goes.
    return localServer.empty() ? root.DeleteTree(cls + L"\\LocalServer32") : ERROR_SUCCESS;
}

// The proxy/stub and type-library entries of a view whose DLLs this process
// cannot load: what their DllRegisterServer writes in their own process.
LONG WriteForeignView(const RegKey& root, View view, const std::wstring& dll, const std::wstring& proxy) {
    const std::wstring ps = GuidString(IID_IOPCServer);
    const std::wstring libid = GuidString(ModuleClassId());
    LONG rc = ERROR_SUCCESS;
    auto set = [&](const std::wstring& key, const wchar_t* name, const std::wstring& value) {
        if (rc == ERROR_SUCCESS) rc = root.SetString(key, name, value);
    };
    set(L"CLSID\\" + ps, nullptr, L"PSFactoryBuffer");
    set(L"CLSID\\" + ps + L"\\InprocServer32", nullptr, proxy);
    set(L"CLSID\\" + ps + L"\\InprocServer32", L"ThreadingModel", L"Both");
    for (const IID* iid : kProxyInterfaces) set(L"Interface\\" + GuidString(*iid) + L"\\ProxyStubClsid32", nullptr, ps);
    for (LCID lcid : {kTypeLibLcid, kTypeLibNeutralLcid}) set(TypeLibPathKey(lcid, view), nullptr, dll);
    std::wstring flags;
    if (!root.GetString(TypeLibVersionKey() + L"\\FLAGS", nullptr, &flags)) set(TypeLibVersionKey() + L"\\FLAGS", nullptr, L"0");
    for (const IID* iid : kDualInterfaces) {
        const std::wstring key = L"Interface\\" + GuidString(*iid);
        set(key + L"\\ProxyStubClsid", nullptr, kTypeLibMarshaler);
        set(key + L"\\ProxyStubClsid32", nullptr, kTypeLibMarshaler);
        set(key + L"\\TypeLib", nullptr, libid);
        set(key + L"\\TypeLib", L"Version", L"1.0");
    }
    return rc;
}

}  // namespace

bool ValidateInstall(InstallRequest* r, std::wstring* error) {
    struct Pair {
        const wchar_t* dllOption;
        const wchar_t* proxyOption;
        std::wstring* dll;
        std::wstring* proxy;
        View view;
    };
    const Pair pairs[] = {{L"--dll", L"--proxy", &r->dll, &r->proxy, View::Bits32},
                          {L"--dll64", L"--proxy64", &r->dll64, &r->proxy64, View::Bits64}};
    for (const Pair& p : pairs) {
        if (p.dll->empty()) continue;
        if (!ResolveFile(p.dllOption, p.dll, error) || !ResolveFile(p.proxyOption, p.proxy, error)) return false;
        if (!CheckDll(p.dllOption, *p.dll, p.view, {"DllRegisterServer", "DllGetClassObject"}, error) ||
            !CheckTypeLibrary(p.dllOption, *p.dll, error))
            return false;
        if (!CheckDll(p.proxyOption, *p.proxy, p.view, {"DllRegisterServer", "DllUnregisterServer", "DllGetClassObject"},
                      error))
            return false;
        if (!ViewExists(p.view)) {
            *error = std::wstring(p.dllOption) + L": this Windows has no " + ViewName(p.view) + L" registry view";
            return false;
        }
    }
    for (auto [option, exe] : {std::pair<const wchar_t*, std::wstring*>{L"--local-server", &r->localServer},
                               {L"--local-server64", &r->localServer64}}) {
        if (exe->empty()) continue;
        if (!ResolveFile(option, exe, error) || !CheckExecutable(option, *exe, error)) return false;
        if (SameFileName(*exe, kSimulationExeName)) r->simulation = true;
    }
    return true;
}

bool ValidateUninstall(UninstallRequest* r, std::wstring* error) {
    if (r->proxy.empty()) return true;
    return ResolveFile(L"--proxy", &r->proxy, error) &&
           CheckDll(L"--proxy", r->proxy, kOwnView, {"DllUnregisterServer"}, error);
}

namespace {

// Everything of one view: through the DLLs' own registration in the tool's
// view, by hand in the other.
int InstallView(const RegKey& key, View view, const InstallRequest& r, const std::wstring& dll,
                const std::wstring& proxy, const std::function<int(const std::wstring&)>& undo) {
    const std::wstring where = ScopeName(r.scope) + L" (" + ViewName(view) + L" view)";
    LONG rc;
    if (view == kOwnView) {
        HRESULT hr = CallRegistrationExport(proxy, "DllRegisterServer");
        if (r.verbose) WriteLine(Stream::Out, L"proxy/stub DllRegisterServer: " + HrText(hr));
        if (FAILED(hr)) return undo(L"--proxy " + proxy + L": DllRegisterServer failed (" + HrText(hr) + L")");
        if (!key.HasKey(L"Interface\\" + GuidString(IID_IOPCServer) + L"\\ProxyStubClsid32"))
            return undo(L"--proxy " + proxy + L": DllRegisterServer did not register the OPC interfaces under " + where);

        // TALVORN's DllRegisterServer reports S_OK whatever happened, so the
        // result is checked in the registry.
        hr = CallRegistrationExport(dll, "DllRegisterServer");
        if (r.verbose) WriteLine(Stream::Out, L"TALVORN.dll DllRegisterServer: " + HrText(hr));
        std::wstring tlbPath;
        if (FAILED(hr) || !key.GetString(TypeLibPathKey(), nullptr, &tlbPath) || tlbPath.empty())
            return undo(L"--dll " + dll + L": DllRegisterServer did not register the type library under " + where +
                        L" (" + HrText(hr) + L")");
        // A module that registers only its own locale still gets the neutral
        // one: without it no client in another apartment reaches the dual
        // interfaces.
        std::wstring neutralPath;
        if (!key.GetString(TypeLibPathKey(kTypeLibNeutralLcid), nullptr, &neutralPath) || neutralPath.empty()) {
            rc = key.SetString(TypeLibPathKey(kTypeLibNeutralLcid), nullptr, tlbPath);
            if (rc != ERROR_SUCCESS) return undo(L"cannot register the type library under locale 0: " + RegError(rc));
        }
    } else {
        rc = WriteForeignView(key, view, dll, proxy);
        if (r.verbose) WriteLine(Stream::Out, std::wstring(L"proxy/stub and type library written in the ") +
                                                  ViewName(view) + L" view: " + RegError(rc));
        if (rc != ERROR_SUCCESS)
            return undo(L"cannot write the proxy/stub and type library entries under " + where + L": " + RegError(rc));
    }
    const std::wstring& localServer =
        view == View::Bits64 && !r.localServer64.empty() ? r.localServer64 : r.localServer;
    rc = WriteClasses(key, r, dll, localServer);
    if (rc != ERROR_SUCCESS) return undo(L"cannot write the class entries under " + where + L": " + RegError(rc));
    if (r.verbose) {
        WriteLine(Stream::Out, L"registered under " + where + L": " + GuidString(ModuleClassId()) + L" \"" + kProgId +
                                   L"\" InprocServer32=" + dll +
                                   (localServer.empty() ? L"" : L" LocalServer32=" + localServer) +
                                   (r.simulation ? L", and the simulation server's class" : L""));
    }
    return kExitOk;
}

// Removes everything from every view there is; false when something stayed.
bool RemoveEverywhere(Scope scope, const std::wstring& givenProxy, bool verbose, std::wstring* failed) {
    bool ok = true;
    for (View view : {View::Bits32, View::Bits64}) {
        if (!ViewExists(view)) continue;
        ClassesRoot root;
        LONG rc = root.Open(scope, view);
        if (rc == ERROR_SUCCESS && RemoveAll(root.key(), view == kOwnView ? givenProxy : L"", view == kOwnView, verbose))
            continue;
        *failed += std::wstring(failed->empty() ? L"" : L", ") + ViewName(view) + L" view";
        ok = false;
    }
    return ok;
}

}  // namespace

int Install(const InstallRequest& r) {
    std::wstring failedViews;
    auto undo = [&](const std::wstring& what) {
        Fail(what);
        RemoveEverywhere(r.scope, kOwnView == View::Bits64 ? r.proxy64 : r.proxy, r.verbose, &failedViews);
        Fail(L"nothing is registered now; the entries written so far were removed");
        return kExitFailed;
    };
    struct Files {
        View view;
        const std::wstring& dll;
        const std::wstring& proxy;
    };
    for (const Files& f : {Files{View::Bits32, r.dll, r.proxy}, Files{View::Bits64, r.dll64, r.proxy64}}) {
        if (f.dll.empty()) continue;
        ClassesRoot root;
        LONG rc = root.Open(r.scope, f.view);
        if (rc != ERROR_SUCCESS) {
            Fail(L"cannot open " + ScopeName(r.scope) + L" (" + ViewName(f.view) + L" view): " + RegError(rc));
            return kExitFailed;
        }
        int code = InstallView(root.key(), f.view, r, f.dll, f.proxy, undo);
        if (code != kExitOk) return code;
    }
    return kExitOk;
}

int Uninstall(const UninstallRequest& r) {
    std::wstring failedViews;
    if (!RemoveEverywhere(r.scope, r.proxy, r.verbose, &failedViews)) {
        Fail(L"some entries could not be removed from " + ScopeName(r.scope) + L" (" + failedViews + L")");
        return kExitFailed;
    }
    if (r.verbose) WriteLine(Stream::Out, L"removed from " + ScopeName(r.scope));
    return kExitOk;
}

}  // namespace talvorn::tools
