// The group's own copies of the handle and value lists it hands to the OPC
// server in one call. Ownership: each copy owns its block (values cleared
// before it is freed). Threading: the calling thread, for one call.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include "frame/ArrayBlock.h"
#include "opcda.h"

namespace talvorn {

// The group's own copy of the caller's handles. At least one element is
// allocated, so that a count of 0 still hands the OPC server a valid pointer
// (a null one cannot cross the wire).
class HandleCopy {
public:
    HRESULT Init(const LONG* src, LONG count) {
        if (!m_block.reset(count > 0 ? static_cast<size_t>(count) : 0)) return E_OUTOFMEMORY;
        for (LONG i = 0; i < count; ++i) m_block[i] = static_cast<OPCHANDLE>(src[i]);
        return S_OK;
    }
    OPCHANDLE* get() const { return m_block.get(); }

private:
    ArrayBlock<OPCHANDLE> m_block;
};

// The group's own copy of the caller's values, cleared before it is freed.
class ValueCopy {
public:
    HRESULT Init(VARIANT* src, LONG count) {
        if (!m_block.reset(count > 0 ? static_cast<size_t>(count) : 0)) return E_OUTOFMEMORY;
        m_count = count > 0 ? count : 1;
        for (LONG i = 0; i < m_count; ++i) VariantInit(&m_block[i]);
        for (LONG i = 0; i < count; ++i) {
            HRESULT hr = VariantCopy(&m_block[i], &src[i]);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    ~ValueCopy() {
        for (LONG i = 0; i < m_count; ++i) VariantClear(&m_block[i]);
    }
    VARIANT* get() const { return m_block.get(); }

private:
    ArrayBlock<VARIANT> m_block;
    LONG m_count = 0;
};

}  // namespace talvorn
