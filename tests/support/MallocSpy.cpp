#include "support/MallocSpy.h"

#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>

#include "support/FakeDescribe.h"

namespace talvorn::test {
namespace {

struct Entry {
    size_t size;
    unsigned long long serial;
    DWORD thread;
};

// The armed window: the thread, and what it counted. The counters are
// touched only by the armed thread (inside IMalloc's own lock) and read by
// it after Disarm.
std::atomic<DWORD> g_armedThread{0};
unsigned long g_counted = 0;
unsigned long g_failAt = 0;
bool g_injected = false;

// The spy runs on every thread that touches task memory, COM's own RPC
// threads included, inside the processes whose handles the soak counts: it
// keeps its state in a Win32 TLS slot and an SRW lock, which make no kernel
// object. The toolchain's thread_local and std::mutex would: a duplicated
// thread handle and an event for each thread on its first use, and an event
// for the lock the first time two threads meet on it, long after start.
const DWORD g_tlsBookkeeping = TlsAlloc();

bool InBookkeepingHere() {
    return g_tlsBookkeeping != TLS_OUT_OF_INDEXES && TlsGetValue(g_tlsBookkeeping) != nullptr;
}

// Marks the spy's own table work on this thread for the length of a scope.
class Bookkeeping {
public:
    Bookkeeping() : m_outer(InBookkeepingHere()) { Set(true); }
    ~Bookkeeping() { Set(m_outer); }
    Bookkeeping(const Bookkeeping&) = delete;
    Bookkeeping& operator=(const Bookkeeping&) = delete;

private:
    static void Set(bool on) {
        if (g_tlsBookkeeping != TLS_OUT_OF_INDEXES)
            TlsSetValue(g_tlsBookkeeping, on ? reinterpret_cast<void*>(1) : nullptr);
    }
    bool m_outer;
};

class Locked {
public:
    explicit Locked(SRWLOCK* lock) : m_lock(lock) { AcquireSRWLockExclusive(m_lock); }
    ~Locked() { ReleaseSRWLockExclusive(m_lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    SRWLOCK* m_lock;
};

// Counts a request of cb bytes when the calling thread is armed; true when
// it is the one to fail.
bool CountAndDecide(SIZE_T cb) {
    if (cb == 0 || g_armedThread.load(std::memory_order_relaxed) != GetCurrentThreadId()) return false;
    ++g_counted;
    if (g_failAt != 0 && g_counted == g_failAt) {
        g_injected = true;
        return true;
    }
    return false;
}

class Spy final : public IMallocSpy {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMallocSpy)) {
            *ppv = static_cast<IMallocSpy*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Static lifetime: counting would only invite a release at exit.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    // Wine allocates the size it was asked for, not what PreAlloc returns, so
    // the spy adds no header of its own and keys its table by address.
    // Answering 0 fails the allocation: IMalloc returns NULL without
    // allocating and without calling PostAlloc.
    STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cbRequest) override {
        if (CountAndDecide(cbRequest)) {
            m_pending = 0;
            return 0;
        }
        m_pending = cbRequest;
        return cbRequest;
    }
    STDMETHODIMP_(void*) PostAlloc(void* pActual) override {
        if (pActual) Record(pActual, m_pending);
        return pActual;
    }
    STDMETHODIMP_(void*) PreFree(void* pRequest, BOOL) override {
        Forget(pRequest);
        return pRequest;
    }
    STDMETHODIMP_(void) PostFree(BOOL) override {}
    STDMETHODIMP_(SIZE_T) PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL) override {
        *ppNewRequest = pRequest;
        // Failed the same way: NULL, no PostRealloc, the old block stays
        // allocated and so stays in the table.
        if (CountAndDecide(cbRequest)) return 0;
        m_reallocOld = pRequest;
        m_reallocOldSize = SizeOf(pRequest);
        Forget(pRequest);
        m_pending = cbRequest;
        *ppNewRequest = pRequest;
        return cbRequest;
    }
    STDMETHODIMP_(void*) PostRealloc(void* pActual, BOOL) override {
        if (pActual) {
            Record(pActual, m_pending);
        } else if (m_reallocOld && m_pending) {
            // A failed realloc leaves the old block allocated.
            Record(m_reallocOld, m_reallocOldSize);
        }
        m_reallocOld = nullptr;
        return pActual;
    }
    STDMETHODIMP_(void*) PreGetSize(void* pRequest, BOOL) override { return pRequest; }
    STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T cbActual, BOOL) override { return cbActual; }
    STDMETHODIMP_(void*) PreDidAlloc(void* pRequest, BOOL) override { return pRequest; }
    STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int fActual) override { return fActual; }
    STDMETHODIMP_(void) PreHeapMinimize() override {}
    STDMETHODIMP_(void) PostHeapMinimize() override {}

    unsigned long long NextSerial() {
        Locked hold(&m_lock);
        return m_serial;
    }

    std::vector<SpiedBlock> Outstanding(unsigned long long from) {
        Locked hold(&m_lock);
        std::map<unsigned long long, SpiedBlock> ordered;
        for (const auto& e : m_blocks) {
            if (e.second.serial >= from) {
                ordered[e.second.serial] = SpiedBlock{e.first, e.second.size, e.second.serial, e.second.thread};
            }
        }
        std::vector<SpiedBlock> out;
        for (auto& o : ordered) out.push_back(o.second);
        return out;
    }

private:
    void Record(const void* p, size_t size) {
        Bookkeeping mark;
        Locked hold(&m_lock);
        m_blocks[p] = Entry{size, m_serial++, GetCurrentThreadId()};
    }
    void Forget(const void* p) {
        if (!p) return;
        Bookkeeping mark;
        Locked hold(&m_lock);
        m_blocks.erase(p);
    }
    size_t SizeOf(const void* p) {
        Locked hold(&m_lock);
        auto it = m_blocks.find(p);
        return it != m_blocks.end() ? it->second.size : 0;
    }

    // IMalloc serialises Pre/Post pairs under its own lock, so one pending
    // size is enough.
    size_t m_pending = 0;
    void* m_reallocOld = nullptr;
    size_t m_reallocOldSize = 0;
    SRWLOCK m_lock = SRWLOCK_INIT;
    std::map<const void*, Entry> m_blocks;
    unsigned long long m_serial = 1;
};

Spy& TheSpy() {
    static Spy* spy = new Spy();  // never destroyed: IMalloc may call it at exit
    return *spy;
}

bool g_installed = false;
bool g_cacheOff = false;

// A block that holds a BSTR starts with a header ending in its byte
// length, then the characters and a null terminator. The header is as wide
// as a pointer, so that the characters are pointer-aligned: 4 bytes in an
// x86 process, 8 (padding, then the length) in an x64 one.
const size_t kBstrHeader = sizeof(void*);

DWORD BstrLength(const SpiedBlock& b) {
    DWORD len;
    std::memcpy(&len, static_cast<const BYTE*>(b.address) + kBstrHeader - sizeof(DWORD), sizeof len);
    return len;
}

bool LooksLikeBstr(const SpiedBlock& b) {
    if (b.size < kBstrHeader + 2) return false;
    DWORD len = BstrLength(b);
    if (len % 2 || static_cast<size_t>(len) + kBstrHeader + 2 > b.size) return false;
    const BYTE* chars = static_cast<const BYTE*>(b.address) + kBstrHeader;
    return chars[len] == 0 && chars[len + 1] == 0;
}

}  // namespace

HRESULT MallocSpy::Install() {
    if (g_installed) return S_OK;
    using SetOaNoCacheFn = void(WINAPI*)();
    HMODULE oleaut = GetModuleHandleW(L"oleaut32.dll");
    if (!oleaut) oleaut = LoadLibraryW(L"oleaut32.dll");
    auto fn = oleaut ? reinterpret_cast<SetOaNoCacheFn>(reinterpret_cast<void*>(GetProcAddress(oleaut, "SetOaNoCache")))
                     : nullptr;
    if (fn) {
        fn();
        g_cacheOff = true;
    }
    HRESULT hr = CoRegisterMallocSpy(&TheSpy());
    g_installed = SUCCEEDED(hr);
    return hr;
}

bool MallocSpy::Installed() { return g_installed; }
bool MallocSpy::BstrCacheOff() { return g_cacheOff; }
unsigned long long MallocSpy::NextSerial() { return TheSpy().NextSerial(); }

std::vector<SpiedBlock> MallocSpy::Outstanding(unsigned long long fromSerial) {
    return TheSpy().Outstanding(fromSerial);
}

void MallocSpy::Arm(unsigned long failAt) {
    g_counted = 0;
    g_failAt = failAt;
    g_injected = false;
    g_armedThread.store(GetCurrentThreadId());
}

unsigned long MallocSpy::Disarm() {
    g_armedThread.store(0);
    return g_counted;
}

bool MallocSpy::Injected() { return g_injected; }
bool MallocSpy::InOwnBookkeeping() { return InBookkeepingHere(); }

std::string MallocSpy::Describe(const SpiedBlock& b) {
    char head[96];
    std::snprintf(head, sizeof head, "%lu bytes (#%llu, thread 0x%lx): ", static_cast<unsigned long>(b.size),
                  b.serial, static_cast<unsigned long>(b.thread));
    std::string out = head;
    if (LooksLikeBstr(b)) {
        DWORD len = BstrLength(b);
        const wchar_t* chars = reinterpret_cast<const wchar_t*>(static_cast<const BYTE*>(b.address) + kBstrHeader);
        std::string text = Utf8(std::wstring(chars, len / 2));
        if (text.size() > 60) text = text.substr(0, 60) + "...";
        return out + "BSTR \"" + text + "\"";
    }
    out += "[";
    const BYTE* bytes = static_cast<const BYTE*>(b.address);
    for (size_t i = 0; i < b.size && i < 16; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%s%02x", i ? " " : "", bytes[i]);
        out += hex;
    }
    return out + (b.size > 16 ? " ...]" : "]");
}

}  // namespace talvorn::test
