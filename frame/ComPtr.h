// ComPtr<T>: owns one reference to a COM interface. put() releases what it
// holds before handing out its address, so an out-parameter never leaks.
// Threading: none; an owner is used on one thread.
#pragma once
#include <unknwn.h>

#include <utility>

namespace talvorn {

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference on p.
    explicit ComPtr(T* p) : m_p(p) { if (m_p) m_p->AddRef(); }
    ComPtr(const ComPtr& o) : m_p(o.m_p) { if (m_p) m_p->AddRef(); }
    ComPtr(ComPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    ~ComPtr() { reset(); }

    ComPtr& operator=(const ComPtr& o) {
        if (o.m_p) o.m_p->AddRef();
        reset();
        m_p = o.m_p;
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        if (this != &o) { reset(); m_p = o.m_p; o.m_p = nullptr; }
        return *this;
    }

    // Adopts a reference the caller already owns.
    static ComPtr Attach(T* p) { ComPtr c; c.m_p = p; return c; }
    T* detach() { T* p = m_p; m_p = nullptr; return p; }

    void reset() { if (m_p) { T* p = m_p; m_p = nullptr; p->Release(); } }
    T** put() { reset(); return &m_p; }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    // Writes a new reference to *pp (for out-parameters).
    void copy_to(T** pp) const { if (m_p) m_p->AddRef(); *pp = m_p; }

    template <class U>
    HRESULT query(const IID& iid, ComPtr<U>* out) const {
        if (!m_p) return E_POINTER;
        return m_p->QueryInterface(iid, out->put_void());
    }

private:
    T* m_p = nullptr;
};

}  // namespace talvorn
