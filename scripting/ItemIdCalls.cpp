// The companion's members that take item IDs instead of groups and
// handles: Read, Write (through the server object's private group, see
// PrivateGroup.h) and List (the OPC server's own browse interface).
//
// One string in gives plain values out; a list gives script arrays, and an
// array value is an array of VARIANT, which scripts index. A
// refused or failed item is in Errors and Descriptions, and makes HResult
// S_FALSE; a failure of the whole call is HResult, with every item's error
// set to it. Bad arguments raise an error with a description.
#include <windows.h>
#include <oleauto.h>

#include <unordered_map>
#include <vector>

#include "frame/ComPtr.h"
#include "frame/Result.h"
#include "frame/Scoped.h"
#include "opcda.h"
#include "scripting/ErrorDescription.h"
#include "scripting/PrivateGroup.h"
#include "scripting/ResultBag.h"
#include "scripting/ScriptArrays.h"
#include "scripting/ScriptCompanion.h"

namespace talvorn_script {

using talvorn::ComPtr;
using talvorn::ScopedBstr;
using talvorn::ScopedSafeArray;
using talvorn::ScopedSafeArrayLock;
using talvorn::ScopedVariant;

namespace {

// Follows VARIANTs that only refer to another VARIANT, the way VBScript passes a variable, down to
// the one holding the value. The result points into the caller's argument, so nothing is copied or
// owned. Other by-reference types, such as VT_BYREF | VT_BSTR, stay as they are.
const VARIANT* Deref(const VARIANT* v) {
    while (v && v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
    return v;
}

// An optional argument left out arrives as VT_ERROR, an unset script variable as VT_EMPTY; both
// select the default. VT_NULL is not among them and goes on to the caller's type conversion.
bool Omitted(const VARIANT& v) {
    const VARIANT* d = Deref(&v);
    return d->vt == VT_ERROR || d->vt == VT_EMPTY;
}

// The item IDs of a script value: one string (*single set), or a script
// array of strings.
HRESULT ItemIds(const wchar_t* member, const VARIANT& in, std::vector<std::wstring>* ids, bool* single) {
    const VARIANT* d = Deref(&in);
    *single = d->vt == VT_BSTR || d->vt == (VT_BYREF | VT_BSTR);
    if (*single) {
        // An empty BSTR may be a null pointer, from which no wstring can be built. The length
        // comes from SysStringLen, so a null character inside the string does not cut the ID.
        BSTR b = d->vt == VT_BSTR ? d->bstrVal : (d->pbstrVal ? *d->pbstrVal : nullptr);
        ids->emplace_back(b ? b : L"", b ? SysStringLen(b) : 0);
        return S_OK;
    }
    // The common case, a VBScript array of strings (or the same as built by
    // any late-bound caller), is read in place: Read of many IDs is meant
    // to cost little more than the handle path.
    if (d->vt == (VT_ARRAY | VT_VARIANT) || d->vt == (VT_ARRAY | VT_VARIANT | VT_BYREF)) {
        SAFEARRAY* arr = (d->vt & VT_BYREF) ? (d->pparray ? *d->pparray : nullptr) : d->parray;
        if (arr && SafeArrayGetDim(arr) == 1) {
            const ULONG count = arr->rgsabound[0].cElements;
            ScopedSafeArrayLock<VARIANT> elems(arr);
            // All elements are checked before the first ID is stored, so a single non-string
            // element sends the whole list to the conversion below with ids still untouched. Count
            // 0 needs no element access and passes as an empty list.
            bool strings = count == 0 || static_cast<bool>(elems);
            for (ULONG i = 0; strings && i < count; ++i) strings = elems[i].vt == VT_BSTR;
            if (strings) {
                ids->reserve(count);
                for (ULONG i = 0; i < count; ++i) {
                    BSTR b = elems[i].bstrVal;
                    ids->emplace_back(b ? b : L"", b ? SysStringLen(b) : 0);
                }
                return S_OK;
            }
        }
    }
    SAFEARRAY* psa = nullptr;
    LONG n = 0;
    // What is not read in place is converted to an array of BSTR. A missing argument is refused
    // before that, instead of being tried as a list.
    HRESULT hr = (d->vt == VT_EMPTY || d->vt == VT_ERROR) ? E_INVALIDARG : ScriptToTypedArray(d, VT_BSTR, &psa, &n);
    ScopedSafeArray owner(psa);
    if (FAILED(hr) || !psa)
        return Fail(E_INVALIDARG, std::wstring(member) + L": the item IDs must be a string or an array of strings");
    ScopedSafeArrayLock<BSTR> data(psa);
    if (n > 0 && !data) return Fail(E_OUTOFMEMORY, L"out of memory");
    for (LONG i = 0; i < n; ++i) ids->emplace_back(data[i] ? data[i] : L"", data[i] ? SysStringLen(data[i]) : 0);
    return S_OK;
}

// Accepts any object that answers for IOPCServerDisp; a null argument, such as VBScript's Nothing,
// gets the same described error. On success *server holds a reference of its own.
HRESULT ServerOf(const wchar_t* member, IDispatch* object, ComPtr<IOPCServerDisp>* server) {
    if (!object || FAILED(object->QueryInterface(IID_IOPCServerDisp, server->put_void())) || !*server)
        return Fail(E_INVALIDARG, std::wstring(member) + L": the first argument must be a TALVORN server object");
    return S_OK;
}

// Builds the script-readable result arrays (or plain values) of n items.
class ItemResults {
public:
    // Only the pointers are kept: both the name and the vector must live until ToBag has run.
    HRESULT Column(const wchar_t* name, std::vector<VARIANT>* values) {
        m_columns.emplace_back(name, values);
        return S_OK;
    }
    // Puts every column into the bag, as arrays or, for one string in, as
    // plain values. The columns' VARIANTs are taken over.
    HRESULT ToBag(ResultBag* bag, bool single) {
        for (auto& column : m_columns) {
            std::vector<VARIANT>& values = *column.second;
            VARIANT out;
            VariantInit(&out);
            // The flag, not the count, tells the two forms apart: one ID given as a string makes
            // Errors a plain number, while a list of one ID still gives an array with one element.
            if (single && values.size() == 1) {
                out = values[0];
                // out now holds the string or array of values[0]. Emptying the source without
                // freeing it keeps the caller's later VariantClear from releasing the same memory
                // a second time.
                VariantInit(&values[0]);
            } else {
                SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
                if (!psa) return E_OUTOFMEMORY;
                ScopedSafeArrayLock<VARIANT> data(psa);
                for (size_t i = 0; data && i < values.size(); ++i) {
                    data[i] = values[i];
                    VariantInit(&values[i]);
                }
                out.vt = VT_ARRAY | VT_VARIANT;
                out.parray = psa;
            }
            bag->Put(column.first, &out);
        }
        return S_OK;
    }

private:
    std::vector<std::pair<const wchar_t*, std::vector<VARIANT>*>> m_columns;
};

// Owns the Errors and Descriptions VARIANTs: whatever ToBag did not take is freed by the
// destructor, on early returns too. A copy would free the same strings twice, so pass it by
// pointer.
struct Columns {
    explicit Columns(size_t n) : errors(n), descriptions(n) {
        for (auto* c : {&errors, &descriptions})
            for (auto& v : *c) VariantInit(&v);
    }
    ~Columns() {
        for (auto* c : {&errors, &descriptions})
            for (auto& v : *c) VariantClear(&v);
    }
    std::vector<VARIANT> errors, descriptions;
};

// Fills Errors and Descriptions from the items' results; true when any
// item failed.
bool PutErrors(IOPCServerDisp* server, const std::vector<HRESULT>& results, Columns* c) {
    std::unordered_map<HRESULT, std::wstring> texts;   // one text lookup per code
    bool anyFailed = false;
    for (size_t i = 0; i < results.size(); ++i) {
        const HRESULT r = results[i];
        // Only failure codes count. A success code other than S_OK, such as S_FALSE, still gets
        // its text in Descriptions but does not make the result true.
        anyFailed = anyFailed || FAILED(r);
        c->errors[i].vt = VT_I4;
        c->errors[i].lVal = r;
        auto t = texts.find(r);
        if (t == texts.end()) t = texts.emplace(r, DescribeResult(server, r)).first;
        c->descriptions[i].vt = VT_BSTR;
        c->descriptions[i].bstrVal = SysAllocStringLen(t->second.data(), static_cast<UINT>(t->second.size()));
    }
    return anyFailed;
}

// Element k is the handle of item accepted[k], so what the server returns at position k belongs to
// that item. The caller frees the array; null means it could not be made.
SAFEARRAY* HandlesOf(const std::vector<PrivateItem>& items, const std::vector<size_t>& accepted) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(accepted.size()));
    if (!psa) return nullptr;
    ScopedSafeArrayLock<LONG> data(psa);
    for (size_t k = 0; data && k < accepted.size(); ++k) data[k] = items[accepted[k]].serverHandle;
    return psa;
}

}  // namespace

// Works in four steps: check the arguments, let the private group turn the IDs into items, read
// the accepted items in one Sync()->Read, then spread the answers back over the full list. Refused
// IDs are not sent, but keep their place in every result column.
STDMETHODIMP ScriptCompanion::Read(IDispatch* Server, VARIANT ItemIDs, VARIANT Source, IDispatch** Result) try {
    if (!Result) return E_POINTER;
    *Result = nullptr;
    ComPtr<IOPCServerDisp> server;
    HRESULT hr = ServerOf(L"Read", Server, &server);
    if (FAILED(hr)) return hr;
    std::vector<std::wstring> ids;
    bool single = false;
    if (FAILED(hr = ItemIds(L"Read", ItemIDs, &ids, &single))) return hr;
    LONG source = OPC_DS_DEVICE;
    if (!Omitted(Source)) {
        ScopedVariant s;
        if (FAILED(VariantChangeType(s.get(), const_cast<VARIANT*>(Deref(&Source)), 0, VT_I4)) ||
            (s.get()->lVal != OPC_DS_CACHE && s.get()->lVal != OPC_DS_DEVICE))
            return Fail(E_INVALIDARG, L"Read: the source must be OPC_DS_CACHE (1) or OPC_DS_DEVICE (2)");
        source = s.get()->lVal;
    }
    PrivateGroup* group = nullptr;
    if (FAILED(hr = PrivateGroup::Of(server.get(), &group))) return hr;
    // OPC servers keep the cache up to date only for active groups, so a cache read needs the
    // group active first; a device read does not.
    if (source == OPC_DS_CACHE && FAILED(hr = group->Activate())) return hr;
    std::vector<PrivateItem> items;
    if (FAILED(hr = group->Items(ids, &items))) return hr;

    const size_t n = ids.size();
    std::vector<size_t> accepted;
    std::vector<HRESULT> results(n);
    // accepted maps positions in the call to positions in the request: with IDs A, B, C and B
    // refused it is {0, 2}, and results[1] already holds B's error. Answer j = 1 then belongs to
    // item 2.
    for (size_t i = 0; i < n; ++i) {
        results[i] = items[i].error;
        if (SUCCEEDED(items[i].error)) accepted.push_back(i);
    }
    std::vector<VARIANT> values(n), qualities(n), stamps(n);
    for (size_t i = 0; i < n; ++i) {
        VariantInit(&values[i]);
        VariantInit(&stamps[i]);
        VariantInit(&qualities[i]);
        qualities[i].vt = VT_I2;
        qualities[i].iVal = 0;   // OPC_QUALITY_BAD for an item that was not read
    }
    HRESULT call = S_OK;
    if (!accepted.empty()) {
        const ULONG k = static_cast<ULONG>(accepted.size());
        ScopedSafeArray handles(HandlesOf(items, accepted));
        ScopedSafeArray v(SafeArrayCreateVector(VT_VARIANT, 0, k)), q(SafeArrayCreateVector(VT_I2, 0, k)),
            t(SafeArrayCreateVector(VT_DATE, 0, k)), e(SafeArrayCreateVector(VT_I4, 0, k));
        if (!handles.get() || !v.get() || !q.get() || !t.get() || !e.get()) return Fail(E_OUTOFMEMORY, L"out of memory");
        // The by-reference arguments need the address of a SAFEARRAY pointer, hence these
        // variables. The VARIANTs below only borrow the arrays and must not be cleared, as the
        // scoped holders free them.
        SAFEARRAY *pv = v.get(), *pq = q.get(), *pt = t.get(), *pe = e.get();
        VARIANT handleArg, vArg, qArg, tArg, eArg;
        handleArg.vt = VT_ARRAY | VT_I4;
        handleArg.parray = handles.get();
        vArg.vt = VT_ARRAY | VT_BYREF | VT_VARIANT;
        vArg.pparray = &pv;
        qArg.vt = VT_ARRAY | VT_BYREF | VT_I2;
        qArg.pparray = &pq;
        tArg.vt = VT_ARRAY | VT_BYREF | VT_DATE;
        tArg.pparray = &pt;
        eArg.vt = VT_ARRAY | VT_BYREF | VT_I4;
        eArg.pparray = &pe;
        call = group->Sync()->Read(static_cast<short>(source), static_cast<LONG>(k), handleArg, &vArg, &qArg, &tArg,
                                   &eArg);
        ScopedSafeArrayLock<VARIANT> vd(v.get());
        ScopedSafeArrayLock<SHORT> qd(q.get());
        ScopedSafeArrayLock<DATE> td(t.get());
        ScopedSafeArrayLock<LONG> ed(e.get());
        if (!vd || !qd || !td || !ed) return Fail(E_OUTOFMEMORY, L"out of memory");
        for (size_t j = 0; j < accepted.size(); ++j) {
            const size_t i = accepted[j];
            // The returned arrays are not used then: each item that was sent gets the call's
            // error, with value and time left empty and quality 0. Refused items keep their own
            // error.
            if (FAILED(call)) {
                results[i] = call;
                continue;
            }
            results[i] = static_cast<HRESULT>(ed[j]);
            values[i] = vd[j];
            // The value has moved to values[i]; emptied here, it is not freed again when v
            // destroys its array.
            VariantInit(&vd[j]);
            // An array value as an array the script can index (neither
            // engine indexes VT_ARRAY|VT_R8 and the like).
            if ((values[i].vt & VT_ARRAY) && values[i].vt != (VT_ARRAY | VT_VARIANT) && !(values[i].vt & VT_BYREF)) {
                VARIANT readable;
                if (SUCCEEDED(TypedToScriptArray(values[i].parray, &readable))) {
                    // Frees the typed array only once its readable copy exists. If the conversion
                    // failed, the value goes to the script as it came.
                    VariantClear(&values[i]);
                    values[i] = readable;
                }
            }
            qualities[i].iVal = qd[j];
            stamps[i].vt = VT_DATE;
            stamps[i].date = td[j];
        }
    }
    Columns columns(n);
    const bool anyFailed = PutErrors(server.get(), results, &columns);
    ComPtr<ResultBag> bag = ComPtr<ResultBag>::Attach(ResultBag::Create());
    if (!bag) {
        // values can hold strings and arrays but, unlike columns, has no destructor that clears
        // them, so the ways out from here do it by hand. Qualities and stamps hold plain numbers
        // and own no memory.
        for (size_t i = 0; i < n; ++i) VariantClear(&values[i]);
        return Fail(E_OUTOFMEMORY, L"out of memory");
    }
    ItemResults out;
    out.Column(L"Values", &values);
    out.Column(L"Qualities", &qualities);
    out.Column(L"TimeStamps", &stamps);
    out.Column(L"Errors", &columns.errors);
    out.Column(L"Descriptions", &columns.descriptions);
    hr = out.ToBag(bag.get(), single);
    for (size_t i = 0; i < n; ++i) VariantClear(&values[i]);
    if (FAILED(hr)) {
        return Fail(hr, L"out of memory");
    }
    // Three IDs with one refused give S_FALSE; a failed call gives its own code even if IDs were
    // refused as well. Read itself still returns S_OK, so no script error is raised and the script
    // has to look at HResult.
    bag->PutLong(L"HResult", FAILED(call) ? call : anyFailed ? S_FALSE : S_OK);
    *Result = bag.detach();
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::Write(IDispatch* Server, VARIANT ItemIDs, VARIANT Values, IDispatch** Result) try {
    if (!Result) return E_POINTER;
    *Result = nullptr;
    ComPtr<IOPCServerDisp> server;
    HRESULT hr = ServerOf(L"Write", Server, &server);
    if (FAILED(hr)) return hr;
    std::vector<std::wstring> ids;
    bool single = false;
    if (FAILED(hr = ItemIds(L"Write", ItemIDs, &ids, &single))) return hr;
    const size_t n = ids.size();

    // The values: for one ID the value itself (an array value included),
    // else one element per ID.
    ScopedSafeArray valueArray;
    // Both branches leave one VARIANT per ID in valueArray, so the code below need not know which
    // form the script used.
    if (single) {
        valueArray.reset(SafeArrayCreateVector(VT_VARIANT, 0, 1));
        if (!valueArray.get()) return Fail(E_OUTOFMEMORY, L"out of memory");
        // A copy of what the value refers to: nothing by reference may
        // travel on to the OPC server.
        ScopedVariant value;
        LONG at = 0;
        if (FAILED(VariantCopyInd(value.get(), const_cast<VARIANT*>(Deref(&Values)))) ||
            FAILED(SafeArrayPutElement(valueArray.get(), &at, value.get())))
            return Fail(E_INVALIDARG, L"Write: the value cannot be copied");
    } else {
        SAFEARRAY* psa = nullptr;
        LONG count = 0;
        hr = Omitted(Values) ? E_INVALIDARG : ScriptToTypedArray(&Values, VT_VARIANT, &psa, &count);
        valueArray.reset(psa);
        if (FAILED(hr) || !psa) return Fail(E_INVALIDARG, L"Write: the values must be an array, one value per item ID");
        // Checked before the group is used: three IDs with two values write nothing, rather than
        // the first two.
        if (static_cast<size_t>(count) != n)
            return Fail(E_INVALIDARG, L"Write: " + std::to_wstring(n) + L" item IDs but " + std::to_wstring(count) +
                                          L" values");
    }
    PrivateGroup* group = nullptr;
    if (FAILED(hr = PrivateGroup::Of(server.get(), &group))) return hr;
    std::vector<PrivateItem> items;
    if (FAILED(hr = group->Items(ids, &items))) return hr;

    std::vector<size_t> accepted;
    std::vector<HRESULT> results(n);
    for (size_t i = 0; i < n; ++i) {
        results[i] = items[i].error;
        if (SUCCEEDED(items[i].error)) accepted.push_back(i);
    }
    HRESULT call = S_OK;
    if (!accepted.empty()) {
        const ULONG k = static_cast<ULONG>(accepted.size());
        ScopedSafeArray handles(HandlesOf(items, accepted));
        ScopedSafeArray values(SafeArrayCreateVector(VT_VARIANT, 0, k)), errors(SafeArrayCreateVector(VT_I4, 0, k));
        if (!handles.get() || !values.get() || !errors.get()) return Fail(E_OUTOFMEMORY, L"out of memory");
        {
            ScopedSafeArrayLock<VARIANT> from(valueArray.get());
            ScopedSafeArrayLock<VARIANT> to(values.get());
            if (!from || !to) return Fail(E_OUTOFMEMORY, L"out of memory");
            for (size_t j = 0; j < accepted.size(); ++j) {
                // The source is indexed by the request, the target by the call: with accepted {0,
                // 2}, the third value goes to to[1]. It is a copy, so valueArray and values each
                // free their own.
                hr = VariantCopy(&to[j], &from[accepted[j]]);
                // A JScript array as a value: a typed array of its elements
                // (the private items ask for their canonical type).
                if (SUCCEEDED(hr)) hr = ScriptArrayValueToTyped(&to[j], VT_EMPTY);
                // One bad value ends the whole Write before the call is made, so no item is
                // written, not even those with good values.
                if (FAILED(hr)) return Fail(E_INVALIDARG, L"Write: the value for " + ids[accepted[j]] +
                                                              L" is an array whose elements do not convert");
            }
        }
        SAFEARRAY* pe = errors.get();
        VARIANT handleArg, valueArg, errorArg;
        handleArg.vt = VT_ARRAY | VT_I4;
        handleArg.parray = handles.get();
        valueArg.vt = VT_ARRAY | VT_VARIANT;
        valueArg.parray = values.get();
        errorArg.vt = VT_ARRAY | VT_BYREF | VT_I4;
        errorArg.pparray = &pe;
        call = group->Sync()->Write(static_cast<LONG>(k), handleArg, valueArg, &errorArg);
        ScopedSafeArrayLock<LONG> ed(errors.get());
        if (!ed) return Fail(E_OUTOFMEMORY, L"out of memory");
        // A refused item is not in accepted and keeps the error from Items; the others get the
        // call's error or their own.
        for (size_t j = 0; j < accepted.size(); ++j)
            results[accepted[j]] = FAILED(call) ? call : static_cast<HRESULT>(ed[j]);
    }
    Columns columns(n);
    const bool anyFailed = PutErrors(server.get(), results, &columns);
    ComPtr<ResultBag> bag = ComPtr<ResultBag>::Attach(ResultBag::Create());
    if (!bag) return Fail(E_OUTOFMEMORY, L"out of memory");
    ItemResults out;
    out.Column(L"Errors", &columns.errors);
    out.Column(L"Descriptions", &columns.descriptions);
    if (FAILED(hr = out.ToBag(bag.get(), single))) {
        return Fail(hr, L"out of memory");
    }
    bag->PutLong(L"HResult", FAILED(call) ? call : anyFailed ? S_FALSE : S_OK);
    *Result = bag.detach();
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP ScriptCompanion::List(IDispatch* Server, VARIANT Filter, VARIANT Flat, VARIANT* Result) try {
    if (!Result) return E_POINTER;
    // Result may come in uninitialized, so it is set, not cleared. It is filled last and therefore
    // stays VT_EMPTY on each failure below.
    VariantInit(Result);
    ComPtr<IOPCServerDisp> server;
    HRESULT hr = ServerOf(L"List", Server, &server);
    if (FAILED(hr)) return hr;
    ScopedBstr filter(L"");
    if (!Omitted(Filter)) {
        ScopedVariant f;
        if (FAILED(VariantChangeType(f.get(), const_cast<VARIANT*>(Deref(&Filter)), 0, VT_BSTR)))
            return Fail(E_INVALIDARG, L"List: the filter must be a string");
        filter.reset(f.get()->bstrVal);
        // filter owns the BSTR now; without this, f would free it as well at the end of the block.
        VariantInit(f.get());
    }
    bool flat = true;
    if (!Omitted(Flat)) {
        ScopedVariant f;
        if (FAILED(VariantChangeType(f.get(), const_cast<VARIANT*>(Deref(&Flat)), 0, VT_BOOL)))
            return Fail(E_INVALIDARG, L"List: flat must be True or False");
        flat = f.get()->boolVal != VARIANT_FALSE;
    }
    // The OPC server's own browse interface: browsing through the server
    // object's would replace the browse result it holds for the script (and
    // with it what for-each over the server object lists).
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    if (FAILED(Server->QueryInterface(IID_IOPCBrowseServerAddressSpace, browse.put_void())) || !browse)
        return Fail(E_FAIL, L"List: the server object has no OPC server that can be browsed");
    ComPtr<IEnumString> names;
    // OPC_FLAT asks for the items of the whole address space, OPC_BRANCH only for the branches at
    // the current position. VT_EMPTY and 0 leave data type and access rights unfiltered.
    hr = browse->BrowseOPCItemIDs(flat ? OPC_FLAT : OPC_BRANCH, filter.get(), VT_EMPTY, 0, names.put());
    if (FAILED(hr)) return Fail(hr, L"List: the OPC server refused the browse: " + DescribeResult(server.get(), hr));
    std::vector<std::wstring> found;
    while (names) {
        LPOLESTR batch[256] = {};
        ULONG got = 0;
        hr = names->Next(256, batch, &got);
        // The second bound keeps i inside batch whatever count comes back. Each string was
        // allocated for the caller and is freed once copied.
        for (ULONG i = 0; i < got && i < 256; ++i) {
            found.emplace_back(batch[i] ? batch[i] : L"");
            CoTaskMemFree(batch[i]);
        }
        // S_FALSE marks the last batch, which is already stored by now: 600 names could come as
        // 256, 256 and 88. The test for 0 ends the loop if an enumerator keeps answering S_OK with
        // nothing more to give.
        if (hr != S_OK || got == 0) break;
    }
    // An error in the middle drops the names read so far, so the script does not take a partial
    // list for the whole.
    if (FAILED(hr)) return Fail(hr, L"List: reading the browse result failed: " + DescribeResult(server.get(), hr));
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(found.size()));
    if (!psa) return Fail(E_OUTOFMEMORY, L"out of memory");
    {
        ScopedSafeArrayLock<VARIANT> data(psa);
        for (size_t i = 0; data && i < found.size(); ++i) {
            data[i].vt = VT_BSTR;
            data[i].bstrVal = SysAllocStringLen(found[i].data(), static_cast<UINT>(found[i].size()));
        }
    }
    Result->vt = VT_ARRAY | VT_VARIANT;
    Result->parray = psa;
    return S_OK;
} TALVORN_CATCH_ALL

}  // namespace talvorn_script
