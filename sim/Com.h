// Small owners of the COM resources the simulation server passes around:
// interface references (ComPtr), task-memory blocks (TaskMem), VARIANTs
// (Variant); interface references use the tree's ComPtr. Each holds one raw value and releases it on every path; handing
// a value to a client is an explicit release()/detach().
// Threading: an owner is used by one thread at a time. RefCounted is the
// exception: its count is atomic because server objects are called on any
// RPC thread.
#pragma once
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <olectl.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "frame/ComPtr.h"

namespace talvorn::sim {

// The tree's one interface owner.
using talvorn::ComPtr;

// An array of T in task memory, zero-filled, freed unless released to a
// caller that will free it with CoTaskMemFree.
template <class T>
class TaskMem {
public:
    TaskMem() = default;
    ~TaskMem() { reset(); }
    TaskMem(const TaskMem&) = delete;
    TaskMem& operator=(const TaskMem&) = delete;

    bool Allocate(size_t count) {
        reset();
        if (count == 0) count = 1;  // a valid block even for empty results
        if (count > (SIZE_MAX / sizeof(T))) return false;
        m_p = static_cast<T*>(CoTaskMemAlloc(count * sizeof(T)));
        if (m_p) std::memset(static_cast<void*>(m_p), 0, count * sizeof(T));
        return m_p != nullptr;
    }
    void reset() { if (m_p) CoTaskMemFree(m_p); m_p = nullptr; }
    T* get() const { return m_p; }
    T& operator[](size_t i) const { return m_p[i]; }
    T* release() { T* p = m_p; m_p = nullptr; return p; }

private:
    T* m_p = nullptr;
};

// A copy of s in task memory (null on exhaustion).
inline wchar_t* TaskString(const std::wstring& s) {
    auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    if (p) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    return p;
}

// A VARIANT cleared on destruction and before every overwrite.
class Variant {
public:
    Variant() { VariantInit(&m_v); }
    ~Variant() { VariantClear(&m_v); }
    Variant(const Variant& o) { VariantInit(&m_v); VariantCopy(&m_v, const_cast<VARIANT*>(&o.m_v)); }
    Variant(Variant&& o) noexcept { m_v = o.m_v; VariantInit(&o.m_v); }
    Variant& operator=(const Variant& o) {
        if (this != &o) { VariantClear(&m_v); VariantCopy(&m_v, const_cast<VARIANT*>(&o.m_v)); }
        return *this;
    }
    Variant& operator=(Variant&& o) noexcept {
        if (this != &o) { VariantClear(&m_v); m_v = o.m_v; VariantInit(&o.m_v); }
        return *this;
    }

    // Empties the value and hands out its address for an out-parameter.
    VARIANT* put() { VariantClear(&m_v); return &m_v; }
    const VARIANT& get() const { return m_v; }
    VARIANT* ptr() { return &m_v; }
    VARTYPE vt() const { return m_v.vt; }
    void Clear() { VariantClear(&m_v); }
    // Moves the value into *dst (which must be empty or initialised garbage).
    void DetachTo(VARIANT* dst) { *dst = m_v; VariantInit(&m_v); }

private:
    VARIANT m_v;
};

// Atomic reference count with the "add a reference only if still alive"
// operation that weak registries need (see Connection's object registry).
class RefCounted {
public:
    ULONG AddRefImpl() { return static_cast<ULONG>(++m_refs); }
    ULONG ReleaseImpl() { return static_cast<ULONG>(--m_refs); }
    bool TryAddRef() {
        LONG c = m_refs.load();
        while (c > 0) {
            if (m_refs.compare_exchange_weak(c, c + 1)) return true;
        }
        return false;
    }
    LONG RefCount() const { return m_refs.load(); }

private:
    std::atomic<LONG> m_refs{1};
};

// Runs an interface member body, turning exceptions into HRESULTs so that
// none crosses the COM boundary.
template <class F>
HRESULT Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// The same for AddRef and Release, which answer a count: should the
// object's teardown throw, the object is gone, and 0 says so.
template <class F>
ULONG GuardedCount(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return 0;
    }
}

}  // namespace talvorn::sim
