#include "frame/TypeInfo.h"

#include <oleauto.h>

#include "frame/ComPtr.h"
#include "frame/MessageBox.h"
#include "frame/ModuleContext.h"

namespace talvorn {

namespace {

// Fixed tables: the cache allocates nothing on the C++ heap, so it adds no
// allocation an out-of-memory path could meet. A library or an interface
// beyond them is served uncached.
const size_t kMaxLibraries = 4;
const size_t kMaxInfos = 16;

struct CachedInfo {
    IID iid;
    ComPtr<ITypeInfo> info;
};

struct CachedLibrary {
    bool used = false;
    GUID libid = {};
    WORD wMajor = 0, wMinor = 0;
    LCID lcid = 0;
    ComPtr<ITypeLib> lib;      // empty: nothing cached
    HKEY key = nullptr;        // the library's key, watched while lib is set
    HANDLE changed = nullptr;  // manual reset; the registry signals a change under key
    CachedInfo infos[kMaxInfos] = {};
    size_t infoCount = 0;
};

// Never destroyed: what the table still holds when the module unloads
// (objects a client never released) stays as it was, rather than being
// released into the automation library from inside the loader. Built at
// compile time, so it is ready before any static constructor could ask.
union LibraryTable {
    CachedLibrary entries[kMaxLibraries];
    constexpr LibraryTable() : entries() {}
    ~LibraryTable() {}
};

SRWLOCK g_lock = SRWLOCK_INIT;
LibraryTable g_table;
CachedLibrary (&g_libraries)[kMaxLibraries] = g_table.entries;

bool Same(const CachedLibrary& c, const TypeLibraryId& id) {
    return c.used && IsEqualGUID(c.libid, *id.libid) && c.wMajor == id.wMajor && c.wMinor == id.wMinor &&
           c.lcid == id.lcid;
}

bool Same(const TypeLibraryId& a, const TypeLibraryId& b) {
    return a.libid && b.libid && IsEqualGUID(*a.libid, *b.libid) && a.wMajor == b.wMajor && a.wMinor == b.wMinor &&
           a.lcid == b.lcid;
}

// Under the lock.
void Empty(CachedLibrary& c) {
    for (size_t i = 0; i < c.infoCount; ++i) c.infos[i].info.reset();
    c.infoCount = 0;
    c.lib.reset();
    if (c.key) RegCloseKey(c.key);
    c.key = nullptr;
}

// Under the lock: the entry of this library, made if there is room.
CachedLibrary* EntryFor(const TypeLibraryId& id) {
    CachedLibrary* free = nullptr;
    for (CachedLibrary& c : g_libraries) {
        if (Same(c, id)) return &c;
        if (!c.used && !free) free = &c;
    }
    if (!free) return nullptr;
    if (!free->changed) free->changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!free->changed) return nullptr;
    free->used = true;
    free->libid = *id.libid;
    free->wMajor = id.wMajor;
    free->wMinor = id.wMinor;
    free->lcid = id.lcid;
    return free;
}

// Under the lock: opens the library's key and asks the registry to signal
// any change beneath it; false when it cannot be watched.
bool Watch(CachedLibrary& c) {
    wchar_t guid[40];
    if (!StringFromGUID2(c.libid, guid, 40)) return false;
    wchar_t path[64] = L"TypeLib\\";
    lstrcatW(path, guid);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_NOTIFY, &key) != ERROR_SUCCESS) return false;
    ResetEvent(c.changed);
    if (RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, c.changed, TRUE) !=
        ERROR_SUCCESS) {
        RegCloseKey(key);
        return false;
    }
    c.key = key;
    return true;
}

// The library with a new reference: the cached one while the registry has
// not changed under it, else loaded again (and cached when its key can be
// watched).
HRESULT Library(const TypeLibraryId& id, ITypeLib** out) {
    *out = nullptr;
    AcquireSRWLockExclusive(&g_lock);
    CachedLibrary* c = EntryFor(id);
    if (c && c->lib && WaitForSingleObject(c->changed, 0) != WAIT_TIMEOUT) Empty(*c);
    if (c && c->lib) {
        c->lib.copy_to(out);
        ReleaseSRWLockExclusive(&g_lock);
        return S_OK;
    }
    // Watched before the load, so that a change during the load is seen by
    // the next object.
    const bool watched = c && Watch(*c);
    ComPtr<ITypeLib> lib;
    HRESULT hr = LoadRegTypeLib(*id.libid, id.wMajor, id.wMinor, id.lcid, lib.put());
    if (SUCCEEDED(hr) && !lib) hr = E_FAIL;
    if (SUCCEEDED(hr) && watched) {
        c->lib = lib;
    } else if (watched) {
        Empty(*c);
    }
    ReleaseSRWLockExclusive(&g_lock);
    if (SUCCEEDED(hr)) *out = lib.detach();
    return hr;
}

// The type information of one interface of lib, with a new reference; from
// the cache when lib is the cached library.
HRESULT Info(const TypeLibraryId& id, ITypeLib* lib, REFIID iid, ITypeInfo** out) {
    *out = nullptr;
    AcquireSRWLockExclusive(&g_lock);
    CachedLibrary* c = nullptr;
    for (CachedLibrary& e : g_libraries)
        if (Same(e, id) && e.lib.get() == lib) c = &e;
    if (c) {
        for (size_t i = 0; i < c->infoCount; ++i) {
            if (IsEqualIID(c->infos[i].iid, iid)) {
                c->infos[i].info.copy_to(out);
                ReleaseSRWLockExclusive(&g_lock);
                return S_OK;
            }
        }
    }
    ComPtr<ITypeInfo> info;
    HRESULT hr = lib->GetTypeInfoOfGuid(iid, info.put());
    if (SUCCEEDED(hr) && !info) hr = E_FAIL;
    if (SUCCEEDED(hr) && c && c->infoCount < kMaxInfos) {
        c->infos[c->infoCount].iid = iid;
        c->infos[c->infoCount].info = info;
        ++c->infoCount;
    }
    ReleaseSRWLockExclusive(&g_lock);
    if (SUCCEEDED(hr)) *out = info.detach();
    return hr;
}

}  // namespace

TypeLibraryBatch::TypeLibraryBatch() : m_pOuter(ThisThreadFrame()->pTypeLibraryBatch) {
    ThisThreadFrame()->pTypeLibraryBatch = this;
}

TypeLibraryBatch::~TypeLibraryBatch() {
    ThisThreadFrame()->pTypeLibraryBatch = m_pOuter;
}

TypeLibraryBatch* TypeLibraryBatch::Current() { return ThisThreadFrame()->pTypeLibraryBatch; }

HRESULT TypeLibraryBatch::Library(const TypeLibraryId& library, ITypeLib** lib) {
    *lib = nullptr;
    if (m_bLoaded && !Same(m_id, library)) return talvorn::Library(library, lib);
    if (!m_bLoaded) {
        m_id = library;
        m_hrLoad = talvorn::Library(library, m_pLib.put());
        m_bLoaded = true;
    }
    if (FAILED(m_hrLoad) || !m_pLib) return FAILED(m_hrLoad) ? m_hrLoad : E_FAIL;
    m_pLib.copy_to(lib);
    return S_OK;
}

HRESULT LoadTypeInfos(const TypeLibraryId& library, std::initializer_list<TypeInfoSlot> slots) {
    ComPtr<ITypeLib> lib;
    TypeLibraryBatch* batch = TypeLibraryBatch::Current();
    HRESULT hr = batch ? batch->Library(library, lib.put()) : Library(library, lib.put());
    if (FAILED(hr) || !lib) {
        ShowMessageBox(L"Can\u00B4t find type library!");
        return FAILED(hr) ? hr : E_FAIL;
    }
    for (const TypeInfoSlot& s : slots) {
        ComPtr<ITypeInfo> ti;
        if (SUCCEEDED(Info(library, lib.get(), *s.piid, ti.put()))) *s.slot = std::move(ti);
    }
    return S_OK;
}

void DropTypeInfoCache() {
    AcquireSRWLockExclusive(&g_lock);
    for (CachedLibrary& c : g_libraries) Empty(c);
    ReleaseSRWLockExclusive(&g_lock);
}

}  // namespace talvorn
