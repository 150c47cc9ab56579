// IOPCSyncIODisp of OPCGroup: blocking reads and writes of a list of the
// group's items, bringing the item cache up to date.
//
// Every call asks the OPC group for IOPCSyncIO anew and releases it right
// after. Arrays the OPC server returns carry no length of their own: exactly
// Count elements are read from an array that came back, and an array that
// did not come back is never touched. An optional result array may be
// omitted as VT_EMPTY or VT_ERROR (what DispInvoke passes for a missing
// argument) or, by an early-bound caller, as a null pointer.
#include <new>

#include "frame/ArrayArgument.h"
#include "frame/ComPtr.h"
#include "frame/DateTime.h"
#include "frame/PlainVariant.h"
#include "frame/Result.h"
#include "frame/Scoped.h"
#include "group/ListCopies.h"
#include "group/OPCGroup.h"
#include "item/OPCItem.h"

namespace talvorn {

namespace {

// The item states the OPC server returned: the VARIANT of each of the Count
// records is cleared before the block is freed, whatever the per-item result;
// one whose value was handed on is empty by then and costs no call.
class ItemStates {
public:
    explicit ItemStates(LONG count) : m_count(count) {}
    ~ItemStates() {
        if (!m_p) return;
        for (LONG i = 0; i < m_count; ++i)
            if (m_p[i].vDataValue.vt != VT_EMPTY) VariantClear(&m_p[i].vDataValue);
        CoTaskMemFree(m_p);
    }
    ItemStates(const ItemStates&) = delete;
    ItemStates& operator=(const ItemStates&) = delete;
    OPCITEMSTATE** put() { return &m_p; }
    OPCITEMSTATE& operator[](LONG i) const { return m_p[i]; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    OPCITEMSTATE* m_p = nullptr;
    LONG m_count;
};

// VariantCopy into dst, which holds nothing, without the call for a value
// that owns nothing (a read of a thousand numbers would spend as much on
// the calls as on the rest of the read). On failure dst is left empty.
HRESULT CopyValue(VARIANT* dst, VARIANT* src) {
    if (OwnsNoMemory(src->vt)) {
        *dst = *src;
        return S_OK;
    }
    VariantInit(dst);
    HRESULT hr = VariantCopy(dst, src);
    // A failed copy may leave the type tag with a null string behind.
    if (FAILED(hr)) VariantClear(dst);
    return hr;
}

OPCItem* FindItem(const OPCGroup* g, OPCHANDLE h) {
    auto it = g->Items().find(h);
    return it == g->Items().end() ? nullptr : it->second.get();
}

// A per-item failure makes a successful call S_FALSE; a failure the server
// returned for the call as a whole is never masked.
void MarkPartial(HRESULT* result) {
    if (SUCCEEDED(*result)) *result = S_FALSE;
}

// The caller's arrays of one Read call, each of Count elements; the
// optional result arrays are null when omitted.
struct ReadArrays {
    LONG* handles = nullptr;
    VARIANT* values = nullptr;
    short* qualities = nullptr;
    DATE* times = nullptr;
    LONG* errors = nullptr;
};

HRESULT AccessReadArrays(ArrayArgumentSet* args, LONG Count, const VARIANT* ServerHandles, VARIANT* Values,
                         VARIANT* Qualities, VARIANT* TimeStamps, VARIANT* Errors, ReadArrays* a) {
    if (FAILED(args->Access(ServerHandles, VT_I4, false, Count, &a->handles))) return E_INVALIDARG;
    if (FAILED(args->Access(Values, VT_VARIANT, false, Count, &a->values))) return E_INVALIDARG;
    if (Qualities && FAILED(args->Access(Qualities, VT_I2, true, Count, &a->qualities))) return E_INVALIDARG;
    if (TimeStamps && FAILED(args->Access(TimeStamps, VT_DATE, true, Count, &a->times))) return E_INVALIDARG;
    if (Errors && FAILED(args->Access(Errors, VT_I4, true, Count, &a->errors))) return E_INVALIDARG;
    return S_OK;
}

// Hands what the server read for element i (the item with handle h) to the
// caller's arrays and to the item's cache; a per-item failure makes
// *result partial.
void TakeReadResult(const OPCGroup* g, const ReadArrays& a, LONG i, OPCHANDLE h, HRESULT itemResult,
                    OPCITEMSTATE& state, FileTimeBatch* stamps, HRESULT* result) {
    if (a.errors) a.errors[i] = itemResult;
    if (FAILED(itemResult)) {
        // The item's result-array elements and its cache stay as they were.
        MarkPartial(result);
        return;
    }
    OPCItem* item = FindItem(g, h);
    // Converted the way the item's cache converts it: a timestamp that
    // cannot be converted keeps the item's previous DATE (0 for a handle the
    // group does not hold).
    DateTime stamp = item ? item->TimeStamp() : DateTime();
    stamps->Assign(&stamp, state.ftTimeStamp);
    VARIANT& value = state.vDataValue;
    // A value that owns nothing is copied as bytes for the caller and goes
    // itself to the item's cache. Any other value goes itself to the caller
    // (VariantCopy would allocate the caller's copy anew on every read),
    // and the cache gets a copy, made first and written into the storage of
    // the value it holds where that fits, so that a read of strings or
    // arrays allocates nothing beyond what the server did; a handle the
    // group does not hold gives the caller a string itself and a copy of
    // anything else (VariantCopy still refuses a kind of value it does not
    // know). Without memory for a copy the item fails with E_OUTOFMEMORY
    // like any per-item failure, its elements and its cache left as they
    // were.
    VARIANT forCaller;
    bool cached = false;
    if (OwnsNoMemory(value.vt)) {
        forCaller = value;
        if (!item) value.vt = VT_EMPTY;
    } else if (item) {
        if (FAILED(item->CopyToCache(value, state.wQuality, stamp))) {
            if (a.errors) a.errors[i] = E_OUTOFMEMORY;
            MarkPartial(result);
            return;
        }
        cached = true;
        forCaller = value;
        value.vt = VT_EMPTY;   // handed over
    } else if (value.vt == VT_BSTR) {
        forCaller = value;
        value.vt = VT_EMPTY;   // handed over
    } else if (FAILED(CopyValue(&forCaller, &value))) {
        if (a.errors) a.errors[i] = E_OUTOFMEMORY;
        MarkPartial(result);
        return;
    }
    if (a.qualities) a.qualities[i] = static_cast<short>(state.wQuality);
    if (a.times) a.times[i] = stamp.Date();
    if (!OwnsNoMemory(a.values[i].vt)) VariantClear(&a.values[i]);
    a.values[i] = forCaller;
    if (item) {
        item->SetReadError(itemResult);
        // Takes the value over, leaving the state's VARIANT empty.
        if (!cached) item->UpdateCache(&value, state.wQuality, stamp);
    } else {
        if (a.errors) a.errors[i] = OPC_E_INVALIDHANDLE;
        MarkPartial(result);
    }
}

}  // namespace

STDMETHODIMP OPCGroup::XSyncIO::Read(short Source, LONG Count, VARIANT ServerHandles, VARIANT* Values,
                                     VARIANT* Qualities, VARIANT* TimeStamps, VARIANT* Errors) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCSyncIODisp));

    ArrayArgumentSet args(IID_IOPCSyncIODisp);
    ReadArrays a;
    TALVORN_RETURN_IF_FAILED(AccessReadArrays(&args, Count, &ServerHandles, Values, Qualities, TimeStamps, Errors, &a));

    HandleCopy handleCopy;
    TALVORN_RETURN_IF_FAILED(handleCopy.Init(a.handles, Count));

    ComPtr<IOPCSyncIO> syncIO;
    HRESULT queried = S_OK;
    HRESULT hr = QueryOpcInterface(g->m_pItemMgt, IID_IOPCSyncIO, &syncIO, &queried);
    // Whatever else the OPC group answers goes back to the caller, described.
    if (queried != S_OK) return g->Forward(queried, IID_IOPCSyncIODisp);
    TALVORN_RETURN_IF_FAILED(hr);

    ItemStates states(Count);
    CoTaskMemPtr<HRESULT> errors;
    HRESULT result = syncIO->Read(static_cast<OPCDATASOURCE>(static_cast<LONG>(Source)), static_cast<DWORD>(Count),
                                  handleCopy.get(), states.put(), errors.put());
    syncIO.reset();
    if (!states || !errors)
        return result == S_OK ? ReportError(E_FAIL, kTextNoResults, IID_IOPCSyncIODisp)
                              : g->Forward(result, IID_IOPCSyncIODisp);

    FileTimeBatch stamps;
    for (LONG i = 0; i < Count; ++i)
        TakeReadResult(g, a, i, handleCopy.get()[i], errors[i], states[i], &stamps, &result);
    return result;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XSyncIO::Write(LONG Count, VARIANT ServerHandles, VARIANT Values, VARIANT* Errors) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCSyncIODisp));

    ArrayArgumentSet args(IID_IOPCSyncIODisp);
    LONG* handles = nullptr;
    VARIANT* values = nullptr;
    LONG* outErrors = nullptr;
    if (FAILED(args.Access(&ServerHandles, VT_I4, false, Count, &handles))) return E_INVALIDARG;
    if (FAILED(args.Access(&Values, VT_VARIANT, false, Count, &values))) return E_INVALIDARG;
    if (Errors && FAILED(args.Access(Errors, VT_I4, true, Count, &outErrors))) return E_INVALIDARG;

    HandleCopy handleCopy;
    HRESULT hr = handleCopy.Init(handles, Count);
    if (FAILED(hr)) return hr;
    ValueCopy valueCopy;
    hr = valueCopy.Init(values, Count);
    if (FAILED(hr)) return hr;

    ComPtr<IOPCSyncIO> syncIO;
    HRESULT queried = S_OK;
    hr = QueryOpcInterface(g->m_pItemMgt, IID_IOPCSyncIO, &syncIO, &queried);
    // Whatever else the OPC group answers goes back to the caller, described.
    if (queried != S_OK) return g->Forward(queried, IID_IOPCSyncIODisp);
    TALVORN_RETURN_IF_FAILED(hr);

    CoTaskMemPtr<HRESULT> errors;
    HRESULT result = syncIO->Write(static_cast<DWORD>(Count), handleCopy.get(), valueCopy.get(), errors.put());
    syncIO.reset();
    if (!errors)
        return result == S_OK ? ReportError(E_FAIL, kTextNoResults, IID_IOPCSyncIODisp)
                              : g->Forward(result, IID_IOPCSyncIODisp);

    // The cached values stay: only a later read or data-stream update
    // changes them.
    for (LONG i = 0; i < Count; ++i) {
        const HRESULT itemResult = errors[i];
        if (outErrors) outErrors[i] = itemResult;
        if (FAILED(itemResult)) {
            MarkPartial(&result);
            continue;
        }
        if (OPCItem* item = FindItem(g, handleCopy.get()[i])) {
            item->SetWriteError(itemResult);
        } else {
            if (outErrors) outErrors[i] = OPC_E_INVALIDHANDLE;
            MarkPartial(&result);
        }
    }
    return result;
} TALVORN_CATCH_ALL

}  // namespace talvorn
