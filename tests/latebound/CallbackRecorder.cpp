/*
 * Turns each callback that reaches the object into a record a test can inspect after pumping
 * messages. OnCall picks the record type by dispatch id and argument count, and the helpers copy
 * scalars and array contents out of the caller's VARIANTs, so a record doesn't depend on them once
 * the call returns. Calls that match neither form only raise badCalls.
 */
#include "CallbackRecorder.h"

namespace talvorn::latebound {

namespace {

const DISPID kOnDataChange = CallbackRecorder::kDispOnDataChange;
const DISPID kOnAsyncWriteComplete = CallbackRecorder::kDispOnAsyncWriteComplete;

LONG AsLong(const VARIANT& v) {
    VARIANT copy;
    VariantInit(&copy);
    // This value comes back when the conversion to VT_I4 fails, so a failure doesn't look like a
    // plausible 0.
    LONG out = 0x7EEEEEEE;
    if (SUCCEEDED(VariantChangeType(&copy, const_cast<VARIANT*>(&v), 0, VT_I4))) out = copy.lVal;
    VariantClear(&copy);
    return out;
}

// Copies each element out as a VARIANT of the array's own element type.
ArrayArg ReadArray(const VARIANT& v) {
    ArrayArg a;
    a.vt = v.vt;
    if (!(v.vt & VT_ARRAY)) return a;
    SAFEARRAY* psa = (v.vt & VT_BYREF) ? (v.pparray ? *v.pparray : nullptr) : v.parray;
    if (!psa || SafeArrayGetDim(psa) != 1) return a;
    // An upper bound below the lower one makes the loop run zero times if the bounds can't be
    // read.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(psa, 1, &lo);
    SafeArrayGetUBound(psa, 1, &hi);
    a.lowerBound = lo;
    const VARTYPE element = static_cast<VARTYPE>(v.vt & VT_TYPEMASK);
    for (LONG i = lo; i <= hi; ++i) {
        talvorn::test::OwnedVariant e;
        VARIANT* out = e.put();
        if (element == VT_VARIANT) {
            SafeArrayGetElement(psa, &i, out);
        } else {
            // The element goes straight into the VARIANT's value field.
            if (SUCCEEDED(SafeArrayGetElement(psa, &i, &out->lVal))) out->vt = element;
        }
        // A failed read still adds an entry, which keeps positions aligned: with lower bound 1,
        // elements[0] is index 1.
        a.elements.push_back(std::move(e));
    }
    return a;
}

}  // namespace

HRESULT CallbackRecorder::OnCall(DISPID id, WORD flags, DISPPARAMS* params) {
    if (!params || !(flags & DISPATCH_METHOD) || params->cNamedArgs != 0) {
        ++badCalls;
        return DISP_E_MEMBERNOTFOUND;
    }
    // DISPPARAMS lists the arguments last first.
    const VARIANT* a = params->rgvarg;
    // Of seven arguments, a[6] is the first and a[0] the last. Testing cArgs first keeps the
    // indexing inside rgvarg.
    if (id == kOnDataChange && params->cArgs == 7) {
        DataChangeCall c;
        c.groupVt = a[6].vt;
        c.clientGroup = AsLong(a[6]);
        c.countVt = a[5].vt;
        c.count = AsLong(a[5]);
        c.clientHandles = ReadArray(a[4]);
        c.values = ReadArray(a[3]);
        c.qualities = ReadArray(a[2]);
        c.noticeTimeVt = a[1].vt;
        c.noticeTime = a[1].vt == VT_DATE ? a[1].date : 0;
        c.timeStamps = ReadArray(a[0]);
        dataChanges.push_back(std::move(c));
        return S_OK;
    }
    if (id == kOnAsyncWriteComplete && params->cArgs == 4) {
        WriteCompleteCall c;
        c.groupVt = a[3].vt;
        c.clientGroup = AsLong(a[3]);
        c.countVt = a[2].vt;
        c.count = AsLong(a[2]);
        c.clientHandles = ReadArray(a[1]);
        c.errors = ReadArray(a[0]);
        writeCompletions.push_back(std::move(c));
        return S_OK;
    }
    // A known id with the wrong argument count ends here, as does an unknown id.
    ++badCalls;
    return DISP_E_BADPARAMCOUNT;
}

}  // namespace talvorn::latebound
