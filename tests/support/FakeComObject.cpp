/*
 * Counts references for the fake COM objects and tracks, process-wide, which are alive, which are
 * kept as zombies and which calls reached a zombie. An object joins the live set in its
 * constructor; its final release deletes it or, while a FakeZombieScope exists, buries it, so that
 * later calls still reach valid memory and are recorded as violations. One non-recursive lock
 * guards the tables, so code that deletes objects or calls back into fakes runs after it is
 * dropped.
 */
#include "support/FakeComObject.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "support/FakeDescribe.h"

namespace talvorn::test {
namespace {

// Built on first use, so a fake constructed during another source file's static initialisation
// finds it ready; the two tables below work the same way.
std::mutex& LiveLock() {
    static std::mutex m;
    return m;
}

std::set<FakeComObject*>& LiveSet() {
    static std::set<FakeComObject*> s;
    return s;
}

// Guarded by LiveLock.
struct ZombieTable {
    int scopes = 0;
    std::vector<FakeComObject*> zombies;
    // Outlives the scope that produced it: the text stays until TakeFakeZombieViolations collects
    // it.
    std::vector<std::string> violations;
};

ZombieTable& Zombies() {
    static ZombieTable t;
    return t;
}

}  // namespace

FakeComObject::FakeComObject(std::shared_ptr<FakeOpcWorld> world, std::string label, const char* kind)
    : m_world(std::move(world)), m_label(std::move(label)), m_kind(kind) {
    std::lock_guard<std::mutex> hold(LiveLock());
    LiveSet().insert(this);
}

// For a former zombie the erase finds nothing, because Bury has already taken it out of the set.
FakeComObject::~FakeComObject() {
    std::lock_guard<std::mutex> hold(LiveLock());
    LiveSet().erase(this);
}

ULONG FakeComObject::AddRefObject() {
    if (m_zombie) {
        NoteZombieCall("AddRef");
        return 0;
    }
    return static_cast<ULONG>(InterlockedIncrement(&m_refs));
}

ULONG FakeComObject::ReleaseObject() {
    if (m_zombie) {
        NoteZombieCall("Release");
        return 0;
    }
    // A new object starts at 1, so AddRef gives 2 and two releases give 1, then 0. The result is
    // kept in n because the object may be gone by the return.
    LONG n = InterlockedDecrement(&m_refs);
    if (n == 0) {
        bool keep;
        {
            // Held in a block of its own, since the destructor run by the delete below takes the
            // same lock.
            std::lock_guard<std::mutex> hold(LiveLock());
            keep = Zombies().scopes > 0;
        }
        if (keep)
            Bury();
        else
            delete this;
    }
    return static_cast<ULONG>(n);
}

void FakeComObject::Bury() {
    {
        std::lock_guard<std::mutex> hold(LiveLock());
        InterlockedExchange(&m_zombie, 1);
        LiveSet().erase(this);
        Zombies().zombies.push_back(this);
    }
    // May end objects of the layer, which may call back into fakes (this one
    // included: that call is then a violation).
    Retire();
}

void FakeComObject::NoteZombieCall(const std::string& what) const {
    std::lock_guard<std::mutex> hold(LiveLock());
    Zombies().violations.push_back(m_label + ": " + what + " after its final release");
}

bool FakeComObject::Enter(const FakeCall& call) {
    if (m_zombie) {
        NoteZombieCall(call.name);
        return true;
    }
    return m_world->Enter(call);
}

HRESULT FakeComObject::QueryQuietly(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (m_zombie) {
        NoteZombieCall("QueryInterface(" + IidName(riid) + ")");
        return E_NOINTERFACE;
    }
    if (Refuses(riid)) return E_NOINTERFACE;
    IUnknown* facet = FindFacet(riid);
    if (!facet) return E_NOINTERFACE;
    // Counts on the whole object, as the facet forwards AddRef to it; the caller owns this
    // reference.
    facet->AddRef();
    *ppv = facet;
    return S_OK;
}

HRESULT FakeComObject::QueryFrom(const char* facet, REFIID riid, void** ppv) {
    if (ppv) *ppv = nullptr;
    // Nothing may leave a QueryInterface: without memory for the log entry
    // the query fails the way a proxy's does.
    try {
        FakeCall call = NewCall(std::string(facet) + "::QueryInterface(" + IidName(riid) + ")");
        call.Add("ppv", PtrText(ppv));
        // A zombie stops here, so QueryQuietly does not record the same call twice. A null ppv
        // goes on and gets E_POINTER there, after it was logged.
        if (Enter(call)) return kServerDied;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
    return QueryQuietly(riid, ppv);
}

std::string FakeComObject::Description() const {
    return m_label + " (" + m_kind + ", " + std::to_string(RefCount()) + " refs)";
}

FakeCall FakeComObject::NewCall(const std::string& name) const {
    FakeCall call;
    call.name = name;
    call.object = m_label;
    return call;
}

wchar_t* CoTaskStrDup(const std::wstring& s) {
    size_t bytes = (s.size() + 1) * sizeof(wchar_t);
    wchar_t* p = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (p) memcpy(p, s.c_str(), bytes);
    return p;
}

std::string FloatText(float f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(f));
    return buf;
}

long FakeLiveObjectCount() {
    std::lock_guard<std::mutex> hold(LiveLock());
    return static_cast<long>(LiveSet().size());
}

std::vector<std::string> FakeLiveObjectNames() {
    std::lock_guard<std::mutex> hold(LiveLock());
    std::vector<std::string> out;
    for (FakeComObject* o : LiveSet()) out.push_back(o->Description());
    return out;
}

int ReleaseSinksOfLiveFakeGroups() {
    // Collect first: dropping a sink may end objects, which edits the set.
    std::vector<FakeComObject*> live;
    {
        std::lock_guard<std::mutex> hold(LiveLock());
        live.assign(LiveSet().begin(), LiveSet().end());
    }
    int released = 0;
    for (FakeComObject* o : live) {
        bool still;
        {
            std::lock_guard<std::mutex> hold(LiveLock());
            // Compares the address without touching the object, which an earlier DropSinks in this
            // loop may have ended.
            still = LiveSet().count(o) != 0;
        }
        if (still) released += o->DropSinks();
    }
    return released;
}

FakeZombieScope::FakeZombieScope() {
    std::lock_guard<std::mutex> hold(LiveLock());
    ++Zombies().scopes;
}

FakeZombieScope::~FakeZombieScope() {
    std::vector<FakeComObject*> dead;
    {
        std::lock_guard<std::mutex> hold(LiveLock());
        // With two nested scopes the inner one takes the count from 2 to 1 and leaves the zombies
        // alone; the outer one reaches 0 and frees them.
        if (--Zombies().scopes > 0) return;
        // Taken out under the lock and deleted after it, as the destructors lock again.
        dead.swap(Zombies().zombies);
    }
    for (FakeComObject* o : dead) delete o;
}

std::vector<std::string> FakeZombieViolations() {
    std::lock_guard<std::mutex> hold(LiveLock());
    return Zombies().violations;
}

std::vector<std::string> TakeFakeZombieViolations() {
    std::lock_guard<std::mutex> hold(LiveLock());
    std::vector<std::string> out;
    out.swap(Zombies().violations);
    return out;
}

long FakeZombieCount() {
    std::lock_guard<std::mutex> hold(LiveLock());
    return static_cast<long>(Zombies().zombies.size());
}

}  // namespace talvorn::test
