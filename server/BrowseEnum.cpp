// The browse enumerator's IEnumVARIANT: every step goes to the wrapped
// IEnumString, so position, order and end are the OPC server's and are
// shared by every enumerator made on the same browse result.
//
// Ownership: the strings the OPC server hands out are freed here once
// copied; the BSTRs put into the caller's VARIANTs are the caller's.
// Threading: the client's calling thread.
#include <algorithm>
#include <new>

#include "frame/ArrayBlock.h"
#include "frame/Result.h"
#include "frame/Scoped.h"
#include "server/OPCBrowseEnum.h"

namespace talvorn {

namespace {

// The temporary array that IEnumString::Next fills; frees whatever strings
// are still in it on every path.
class StringBlock {
public:
    explicit StringBlock(ULONG n) : m_n(n), m_p(n) {}
    ~StringBlock() {
        if (!m_p) return;
        for (ULONG i = 0; i < m_n; ++i)
            if (m_p[i]) CoTaskMemFree(m_p[i]);
    }
    StringBlock(const StringBlock&) = delete;
    StringBlock& operator=(const StringBlock&) = delete;

    LPOLESTR* get() const { return m_p.get(); }
    // Hands string i over; the block no longer frees it.
    CoTaskMemPtr<wchar_t> take(ULONG i) {
        CoTaskMemPtr<wchar_t> s(m_p[i]);
        m_p[i] = nullptr;
        return s;
    }

private:
    ULONG m_n;
    ArrayBlock<LPOLESTR> m_p;
};

}  // namespace

STDMETHODIMP OPCBrowseEnum::XEnum::Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) try {
    TALVORN_PART_ENTRY();
    if (!pCeltFetched && celt > 1) return E_INVALIDARG;
    if (celt && !rgVar) return E_INVALIDARG;
    if (pCeltFetched) *pCeltFetched = 0;
    for (ULONG i = 0; i < celt; ++i) VariantInit(&rgVar[i]);

    IEnumString* strings = Enum()->m_pEnum.get();
    if (!strings) return S_FALSE;

    StringBlock block(celt);
    if (!block.get()) return E_OUTOFMEMORY;
    ULONG fetched = 0;
    HRESULT hr = strings->Next(celt, block.get(), &fetched);
    if (hr != S_OK && hr != S_FALSE) return hr;

    const ULONG n = std::min(fetched, celt);
    for (ULONG i = 0; i < n; ++i) {
        CoTaskMemPtr<wchar_t> s = block.take(i);
        // An empty (or missing) string becomes an empty BSTR, never a null one.
        BSTR b = SysAllocString(s ? s.get() : L"");
        if (!b) {
            for (ULONG j = 0; j < i; ++j) VariantClear(&rgVar[j]);
            if (pCeltFetched) *pCeltFetched = 0;
            return E_OUTOFMEMORY;
        }
        rgVar[i].vt = VT_BSTR;
        rgVar[i].bstrVal = b;
        if (pCeltFetched) ++*pCeltFetched;
    }
    return hr;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCBrowseEnum::XEnum::Skip(ULONG celt) try {
    TALVORN_PART_ENTRY();
    IEnumString* strings = Enum()->m_pEnum.get();
    if (!strings) return S_FALSE;
    return strings->Skip(celt);
} TALVORN_CATCH_ALL

// The wrapped enumeration is shared with every other enumerator on the same
// browse result, so it is never restarted from here.
STDMETHODIMP OPCBrowseEnum::XEnum::Reset() try {
    TALVORN_PART_ENTRY();
    return S_OK;
} TALVORN_CATCH_ALL

// The copy wraps nothing: it is independent of this one and delivers
// nothing.
STDMETHODIMP OPCBrowseEnum::XEnum::Clone(IEnumVARIANT** ppEnum) try {
    TALVORN_PART_ENTRY();
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    auto* copy = new (std::nothrow) OPCBrowseEnum();
    if (!copy) return E_OUTOFMEMORY;
    *ppEnum = copy->GetIEnumVARIANT();   // its creation reference is the caller's
    return S_OK;
} TALVORN_CATCH_ALL

}  // namespace talvorn
