/*
 * Gives a script read-only access to a fixed list of strings by index, by size and by enumeration.
 * The base class resolves a name through the table from Members(), and its Invoke passes the id
 * and the arguments to Call(), which answers from m_items. A request for the enumerator builds a
 * StringEnum with its own copy of the strings, so a running loop does not depend on the collection
 * staying alive.
 */
#include "tools/scripthost/Arguments.h"

#include <new>

namespace talvorn::tools {
namespace {

enum : DISPID { kItem = DISPID_VALUE, kCount = 1, kLength = 2 };

// IEnumVARIANT over a copy of the strings.
class StringEnum : public IEnumVARIANT {
public:
    StringEnum(const std::vector<std::wstring>& items, size_t pos) : m_items(items), m_pos(pos) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IEnumVARIANT)) {
            *ppv = static_cast<IEnumVARIANT*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&m_refs);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    // Fills up to count slots from the current position and advances it. With three strings and
    // the position at 2, a request for two yields one string, sets *fetched to 1 and returns
    // S_FALSE, which tells the engine the list has ended.
    STDMETHODIMP Next(ULONG count, VARIANT* out, ULONG* fetched) override {
        if (!out) return E_POINTER;
        ULONG got = 0;
        for (; got < count && m_pos < m_items.size(); ++got, ++m_pos) {
            VariantInit(&out[got]);
            out[got].vt = VT_BSTR;
            out[got].bstrVal = SysAllocStringLen(m_items[m_pos].data(), static_cast<UINT>(m_items[m_pos].size()));
            if (!out[got].bstrVal) {
                // The failed slot is cleared too: it is already marked VT_BSTR with a null
                // pointer, which VariantClear accepts. The caller must not be left owning strings
                // from a failed call.
                for (ULONG i = 0; i <= got; ++i) VariantClear(&out[i]);
                if (fetched) *fetched = 0;
                return E_OUTOFMEMORY;
            }
        }
        if (fetched) *fetched = got;
        return got == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        // m_pos never passes the size, so this cannot wrap. Comparing count with what is left,
        // rather than adding first, also keeps a huge count from overflowing.
        size_t left = m_items.size() - m_pos;
        m_pos += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        m_pos = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumVARIANT** out) override {
        if (!out) return E_POINTER;
        *out = new (std::nothrow) StringEnum(m_items, m_pos);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    // Private, so that outside code can end the object's life only through Release.
    virtual ~StringEnum() = default;
    LONG m_refs = 1;
    std::vector<std::wstring> m_items;
    size_t m_pos;
};

}  // namespace

const std::vector<DispatchObject::Member>& ArgumentsObject::Members() const {
    static const std::vector<Member> members = {
        {L"Item", kItem}, {L"Count", kCount}, {L"Length", kLength}, {L"_NewEnum", DISPID_NEWENUM}};
    return members;
}

HRESULT ArgumentsObject::Call(DISPID id, WORD, const std::vector<VARIANT*>& args, VARIANT* put, VARIANT* result,
                              EXCEPINFO* excep) {
    if (put) return DISP_E_MEMBERNOTFOUND;   // read-only
    switch (id) {
    case kItem: {
        if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
        LONG i = 0;
        if (FAILED(ToLong(args[0], &i))) return DISP_E_TYPEMISMATCH;
        // Valid indexes run from 0 to size - 1. With two arguments, index 2 fails with "argument 2
        // of 2".
        if (i < 0 || static_cast<size_t>(i) >= m_items.size())
            return RaiseScriptError(excep, DISP_E_BADINDEX, L"Subscript out of range: argument " + std::to_wstring(i) +
                                                                L" of " + std::to_wstring(m_items.size()));
        return ReturnString(result, m_items[static_cast<size_t>(i)]);
    }
    case kCount:
    case kLength:
        if (!args.empty()) return DISP_E_BADPARAMCOUNT;
        if (result) {
            result->vt = VT_I4;
            result->lVal = static_cast<LONG>(m_items.size());
        }
        return S_OK;
    case DISPID_NEWENUM: {
        // With nowhere to put the enumerator, creating one would leak its first reference.
        if (!result) return S_OK;
        StringEnum* e = new (std::nothrow) StringEnum(m_items, 0);
        if (!e) return E_OUTOFMEMORY;
        result->vt = VT_UNKNOWN;
        result->punkVal = e;   // the enumerator's first reference goes to the caller
        return S_OK;
    }
    }
    return DISP_E_MEMBERNOTFOUND;
}

}  // namespace talvorn::tools
