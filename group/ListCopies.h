// The group's own copies of the handle and value lists it hands to the OPC
// server in one call. Ownership: each copy owns its block (values cleared
// before it is freed). Threading: the calling thread, for one call.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <new>

#include "opcda.h"

namespace talvorn {

// The group's own copy of the caller's handles. At least one element is
// allocated, so that a count of 0 still hands the OPC server a valid pointer
// (a null one cannot cross the wire).
class HandleCopy {
public:
    HRESULT Init(const LONG* src, LONG count) {
        m_p = new (std::nothrow) OPCHANDLE[count > 0 ? count : 1];
        if (!m_p) return E_OUTOFMEMORY;
        for (LONG i = 0; i < count; ++i) m_p[i] = static_cast<OPCHANDLE>(src[i]);
        return S_OK;
    }
    ~HandleCopy() { delete[] m_p; }
    OPCHANDLE* get() const { return m_p; }

private:
    OPCHANDLE* m_p = nullptr;
};

// The group's own copy of the caller's values, cleared before it is freed.
class ValueCopy {
public:
    HRESULT Init(VARIANT* src, LONG count) {
        m_p = new (std::nothrow) VARIANT[count > 0 ? count : 1];
        if (!m_p) return E_OUTOFMEMORY;
        m_count = count > 0 ? count : 1;
        for (LONG i = 0; i < m_count; ++i) VariantInit(&m_p[i]);
        for (LONG i = 0; i < count; ++i) {
            HRESULT hr = VariantCopy(&m_p[i], &src[i]);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    ~ValueCopy() {
        for (LONG i = 0; i < m_count; ++i) VariantClear(&m_p[i]);
        delete[] m_p;
    }
    VARIANT* get() const { return m_p; }

private:
    VARIANT* m_p = nullptr;
    LONG m_count = 0;
};

}  // namespace talvorn
