/*
 * Checks and counts the calls the server makes on the soak's callback object. OnCall picks a
 * handler by DISPID; each handler checks argument count, types and array lengths before it reads
 * an element, then adds to the one tally that Main.cpp compares with what was started and sent. A
 * malformed call raises badCalls and returns a failure before any other counter changes.
 */
#include "CountingCallback.h"

#include "frame/Scoped.h"

namespace talvorn::soak {

namespace {

const DISPID kOnDataChange = CountingCallback::kDispOnDataChange;
const DISPID kOnAsyncWriteComplete = CountingCallback::kDispOnAsyncWriteComplete;
const WORD kQualityGood = 0xC0;

// Elements of a one-dimensional array argument with lower bound 0, or -1
// when the argument is not VT_ARRAY|vt of that shape.
LONG ArrayLength(const VARIANT& v, VARTYPE vt) {
    if (v.vt != (VT_ARRAY | vt) || !v.parray || SafeArrayGetDim(v.parray) != 1) return -1;
    LONG lb = 0, ub = -1;
    if (FAILED(SafeArrayGetLBound(v.parray, 1, &lb)) || FAILED(SafeArrayGetUBound(v.parray, 1, &ub)) || lb != 0)
        return -1;
    // SAFEARRAY bounds are inclusive: 0..4 gives 5, and an empty array (upper bound -1) gives 0,
    // which stays distinct from the -1 for a wrong shape.
    return ub + 1;
}

}  // namespace

HRESULT CountingCallback::OnCall(DISPID id, WORD flags, DISPPARAMS* params) {
    // The handlers index rgvarg by position, which holds only when no argument is named.
    if (!(flags & DISPATCH_METHOD) || !params || params->cNamedArgs != 0) {
        ++m_tally.badCalls;
        return DISP_E_MEMBERNOTFOUND;
    }
    if (id == kOnDataChange) return OnDataChange(*params);
    if (id == kOnAsyncWriteComplete) return OnAsyncWriteComplete(*params);
    ++m_tally.badCalls;
    return DISP_E_MEMBERNOTFOUND;
}

HRESULT CountingCallback::OnDataChange(const DISPPARAMS& p) {
    // Arguments last first: timestamps, notice time, qualities, values,
    // client handles, count, group.
    if (p.cArgs != 7) {
        ++m_tally.badCalls;
        return DISP_E_BADPARAMCOUNT;
    }
    const VARIANT* a = p.rgvarg;
    if (a[6].vt != VT_I4 || a[6].lVal != m_clientGroup || a[5].vt != VT_I4 || a[1].vt != VT_DATE) {
        ++m_tally.badCalls;
        return DISP_E_TYPEMISMATCH;
    }
    const LONG n = a[5].lVal;
    // A negative count must be refused first, or -1 would match ArrayLength's failure result.
    if (n < 0 || ArrayLength(a[4], VT_I4) != n || ArrayLength(a[3], VT_VARIANT) != n ||
        ArrayLength(a[2], VT_I4) != n || ArrayLength(a[0], VT_DATE) != n) {
        ++m_tally.badCalls;
        return DISP_E_TYPEMISMATCH;
    }
    ScopedSafeArrayLock<LONG> handles(a[4].parray);
    ScopedSafeArrayLock<VARIANT> values(a[3].parray);
    ScopedSafeArrayLock<LONG> qualities(a[2].parray);
    ScopedSafeArrayLock<DATE> stamps(a[0].parray);
    if (n > 0 && (!handles || !values || !qualities || !stamps)) {
        ++m_tally.badCalls;
        return E_FAIL;
    }
    // A bad value is still included in the totals below, so wrong content and lost values show up
    // separately.
    for (LONG i = 0; i < n; ++i)
        if (values[i].vt != VT_I4 || qualities[i] != kQualityGood || stamps[i] == 0) ++m_tally.badValues;
    // Handles 7, 6 count as a read completion of two values; 6, 7 as an update. Calls with fewer
    // than two items count as updates, which is why ParseOptions refuses a read count below 2.
    if (n >= 2 && handles[0] > handles[1]) {
        ++m_tally.readCompletions;
        m_tally.readValues += static_cast<unsigned long long>(n);
    } else {
        ++m_tally.updates;
        m_tally.updateValues += static_cast<unsigned long long>(n);
    }
    return S_OK;
}

HRESULT CountingCallback::OnAsyncWriteComplete(const DISPPARAMS& p) {
    // Arguments last first: errors, client handles, count, group.
    if (p.cArgs != 4) {
        ++m_tally.badCalls;
        return DISP_E_BADPARAMCOUNT;
    }
    const VARIANT* a = p.rgvarg;
    if (a[3].vt != VT_I4 || a[3].lVal != m_clientGroup || a[2].vt != VT_I4) {
        ++m_tally.badCalls;
        return DISP_E_TYPEMISMATCH;
    }
    const LONG n = a[2].lVal;
    if (n < 0 || ArrayLength(a[1], VT_I4) != n || ArrayLength(a[0], VT_I4) != n) {
        ++m_tally.badCalls;
        return DISP_E_TYPEMISMATCH;
    }
    ScopedSafeArrayLock<LONG> errors(a[0].parray);
    if (n > 0 && !errors) {
        ++m_tally.badCalls;
        return E_FAIL;
    }
    // An item that failed still counts in writeValues; writeErrors records the failure.
    for (LONG i = 0; i < n; ++i)
        if (errors[i] != S_OK) ++m_tally.writeErrors;
    ++m_tally.writeCompletions;
    m_tally.writeValues += static_cast<unsigned long long>(n);
    return S_OK;
}

}  // namespace talvorn::soak
