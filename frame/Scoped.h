// Small owners of OLE resources: each holds one raw value by containment and
// releases it on every path. Nothing in the system keeps a raw BSTR, VARIANT,
// SAFEARRAY* or task-memory block longer than one statement.
// Threading: none; an owner is used on one thread.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <string>

namespace talvorn {

// A BSTR freed with SysFreeString.
class ScopedBstr {
public:
    ScopedBstr() = default;
    explicit ScopedBstr(const wchar_t* s) : m_b(SysAllocString(s ? s : L"")) {}
    explicit ScopedBstr(const std::wstring& s)
        : m_b(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
    ~ScopedBstr() { reset(); }
    ScopedBstr(const ScopedBstr&) = delete;
    ScopedBstr& operator=(const ScopedBstr&) = delete;
    ScopedBstr(ScopedBstr&& o) noexcept : m_b(o.m_b) { o.m_b = nullptr; }

    void reset(BSTR b = nullptr) { if (m_b) SysFreeString(m_b); m_b = b; }
    BSTR get() const { return m_b; }
    BSTR* put() { reset(); return &m_b; }
    BSTR release() { BSTR b = m_b; m_b = nullptr; return b; }

private:
    BSTR m_b = nullptr;
};

// A VARIANT cleared with VariantClear.
class ScopedVariant {
public:
    ScopedVariant() { VariantInit(&m_v); }
    ~ScopedVariant() { VariantClear(&m_v); }
    ScopedVariant(const ScopedVariant&) = delete;
    ScopedVariant& operator=(const ScopedVariant&) = delete;

    VARIANT* get() { return &m_v; }
    const VARIANT* get() const { return &m_v; }
    VARIANT* put() { VariantClear(&m_v); return &m_v; }
    // Hands the content over; this owner is empty afterwards.
    void release_to(VARIANT* dst) { *dst = m_v; VariantInit(&m_v); }

private:
    VARIANT m_v;
};

// A block of task memory (allocated by the OPC server or for it), freed with
// CoTaskMemFree.
template <class T>
class CoTaskMemPtr {
public:
    CoTaskMemPtr() = default;
    explicit CoTaskMemPtr(T* p) : m_p(p) {}
    ~CoTaskMemPtr() { reset(); }
    CoTaskMemPtr(const CoTaskMemPtr&) = delete;
    CoTaskMemPtr& operator=(const CoTaskMemPtr&) = delete;
    CoTaskMemPtr(CoTaskMemPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }

    void reset(T* p = nullptr) { if (m_p) CoTaskMemFree(m_p); m_p = p; }
    T* get() const { return m_p; }
    T** put() { reset(); return &m_p; }
    T* release() { T* p = m_p; m_p = nullptr; return p; }
    T& operator[](size_t i) const { return m_p[i]; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

// A SAFEARRAY destroyed with SafeArrayDestroy.
class ScopedSafeArray {
public:
    ScopedSafeArray() = default;
    explicit ScopedSafeArray(SAFEARRAY* p) : m_p(p) {}
    ~ScopedSafeArray() { reset(); }
    ScopedSafeArray(const ScopedSafeArray&) = delete;
    ScopedSafeArray& operator=(const ScopedSafeArray&) = delete;

    void reset(SAFEARRAY* p = nullptr) { if (m_p) SafeArrayDestroy(m_p); m_p = p; }
    SAFEARRAY* get() const { return m_p; }
    SAFEARRAY** put() { reset(); return &m_p; }
    SAFEARRAY* release() { SAFEARRAY* p = m_p; m_p = nullptr; return p; }

private:
    SAFEARRAY* m_p = nullptr;
};

// Typed data access to a SAFEARRAY, unlocked on destruction.
template <class T>
class ScopedSafeArrayLock {
public:
    explicit ScopedSafeArrayLock(SAFEARRAY* p) : m_psa(p) {
        if (m_psa && FAILED(SafeArrayAccessData(m_psa, reinterpret_cast<void**>(&m_data)))) {
            m_psa = nullptr;
            m_data = nullptr;
        }
    }
    ~ScopedSafeArrayLock() { if (m_psa) SafeArrayUnaccessData(m_psa); }
    ScopedSafeArrayLock(const ScopedSafeArrayLock&) = delete;
    ScopedSafeArrayLock& operator=(const ScopedSafeArrayLock&) = delete;

    T* data() const { return m_data; }
    explicit operator bool() const { return m_data != nullptr; }
    T& operator[](size_t i) const { return m_data[i]; }

private:
    SAFEARRAY* m_psa;
    T* m_data = nullptr;
};

}  // namespace talvorn
