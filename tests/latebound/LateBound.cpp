/*
 * Builds VARIANT arguments, makes late-bound calls with them and reports what Invoke returned.
 * VbArray supplies the SAFEARRAYs, and Args collects arguments first to last until CallFlags
 * reverses them for DISPPARAMS. Call, TryGet and Put differ only in the flags and arguments they
 * give CallFlags, and Get adds a success check to TryGet. A failed element access or name lookup
 * records a non-fatal test failure, and the code goes on with a recognisable placeholder value.
 */
#include "LateBound.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace talvorn::latebound {

VbArray::VbArray(VARTYPE elementType, ULONG count, LONG lowerBound) : m_vt(elementType) {
    // The element count comes before the lower bound: {3, 1} gives indexes 1 to 3.
    SAFEARRAYBOUND bound = {count, lowerBound};
    m_psa = SafeArrayCreate(elementType, 1, &bound);
}

VbArray VbArray::Matrix(VARTYPE elementType, ULONG rows, ULONG cols) {
    VbArray a;
    a.m_vt = elementType;
    SAFEARRAYBOUND bounds[2] = {{rows, 1}, {cols, 1}};
    a.m_psa = SafeArrayCreate(elementType, 2, bounds);
    return a;
}

// The element type is kept although there is no array, so Out can still build a correctly tagged
// argument that points to a null SAFEARRAY pointer.
VbArray VbArray::Undimensioned(VARTYPE elementType) {
    VbArray a;
    a.m_vt = elementType;
    return a;
}

VbArray::~VbArray() {
    if (m_psa) SafeArrayDestroy(m_psa);
}

// The source gives up its pointer, otherwise both destructors would destroy the same array.
VbArray::VbArray(VbArray&& o) noexcept : m_vt(o.m_vt), m_psa(o.m_psa) { o.m_psa = nullptr; }

LONG VbArray::LowerBound() const {
    LONG b = -1;
    if (m_psa) SafeArrayGetLBound(m_psa, 1, &b);
    return b;
}

LONG VbArray::UpperBound() const {
    // Without an array the result is -1, which differs from an empty array with lower bound 1,
    // whose upper bound is 0.
    LONG b = -1;
    if (m_psa) SafeArrayGetUBound(m_psa, 1, &b);
    return b;
}

void VbArray::PutI4(LONG index, LONG v) { EXPECT_EQ(S_OK, SafeArrayPutElement(m_psa, &index, &v)); }
void VbArray::PutI2(LONG index, SHORT v) { EXPECT_EQ(S_OK, SafeArrayPutElement(m_psa, &index, &v)); }

void VbArray::PutBool(LONG index, bool v) {
    // The array reads a 16-bit VARIANT_BOOL, where true is -1, so the address of a C++ bool won't
    // do.
    VARIANT_BOOL b = v ? VARIANT_TRUE : VARIANT_FALSE;
    EXPECT_EQ(S_OK, SafeArrayPutElement(m_psa, &index, &b));
}

void VbArray::PutString(LONG index, const wchar_t* s) {
    // SafeArrayPutElement copies the string.
    BSTR b = SysAllocString(s);
    // For strings the BSTR itself is passed, not its address as with the numeric types.
    EXPECT_EQ(S_OK, SafeArrayPutElement(m_psa, &index, b));
    SysFreeString(b);
}

void VbArray::PutVariant(LONG index, const OwnedVariant& v) {
    EXPECT_EQ(S_OK, SafeArrayPutElement(m_psa, &index, const_cast<VARIANT*>(&v.get())));
}

void VbArray::Reset() {
    if (m_psa) SafeArrayDestroy(m_psa);
    // Clearing the pointer keeps the destructor from destroying the array a second time.
    m_psa = nullptr;
}

LONG VbArray::I4(LONG index) const {
    // A failed read returns this value, which can't be mistaken for S_OK (0) in an array of error
    // codes.
    LONG v = 0x7EEEEEEE;
    EXPECT_EQ(S_OK, SafeArrayGetElement(m_psa, &index, &v)) << "index " << index;
    return v;
}

SHORT VbArray::I2(LONG index) const {
    SHORT v = 0x7EEE;
    EXPECT_EQ(S_OK, SafeArrayGetElement(m_psa, &index, &v)) << "index " << index;
    return v;
}

DATE VbArray::Date(LONG index) const {
    DATE v = -1;
    EXPECT_EQ(S_OK, SafeArrayGetElement(m_psa, &index, &v)) << "index " << index;
    return v;
}

OwnedVariant VbArray::Variant(LONG index) const {
    OwnedVariant v;
    EXPECT_EQ(S_OK, SafeArrayGetElement(m_psa, &index, v.put())) << "index " << index;
    return v;
}

ComPtr<IDispatch> VbArray::Dispatch(LONG index) const {
    IDispatch* d = nullptr;
    EXPECT_EQ(S_OK, SafeArrayGetElement(m_psa, &index, &d)) << "index " << index;
    // SafeArrayGetElement has already added a reference for the caller, and Attach takes that one
    // over. Another AddRef would upset the tests' final Release counts. A null element gives an
    // empty pointer.
    return ComPtr<IDispatch>::Attach(d);
}

HRESULT VbArray::Probe(LONG index) const {
    // An element of any type fits in a VARIANT's worth of bytes; only the
    // index check matters here, so a plain-typed element is asked for.
    if (m_vt != VT_I4) return E_INVALIDARG;
    LONG v = 0;
    // The result is returned rather than expected to be S_OK, so a test can ask for a bad index: 0
    // in an array from 1 to 3 gives DISP_E_BADINDEX.
    return SafeArrayGetElement(m_psa, &index, &v);
}

namespace {

VARIANT Make(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

}  // namespace

Args& Args::I2(SHORT v) {
    VARIANT a = Make(VT_I2);
    a.iVal = v;
    m_args.push_back(a);
    return *this;
}

Args& Args::I4(LONG v) {
    VARIANT a = Make(VT_I4);
    a.lVal = v;
    m_args.push_back(a);
    return *this;
}

Args& Args::R4(float v) {
    VARIANT a = Make(VT_R4);
    a.fltVal = v;
    m_args.push_back(a);
    return *this;
}

Args& Args::Bool(bool v) {
    VARIANT a = Make(VT_BOOL);
    a.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    m_args.push_back(a);
    return *this;
}

Args& Args::Str(const wchar_t* s) {
    // The owned VARIANT keeps its BSTR when the vector moves it.
    m_owned.push_back(OwnedVariant::Str(s));
    // This is a bitwise copy sharing the BSTR that m_owned frees, so entries of m_args must not be
    // cleared.
    m_args.push_back(*m_owned.back().get());
    return *this;
}

Args& Args::Dispatch(IDispatch* d) {
    VARIANT a = Make(VT_DISPATCH);
    a.pdispVal = d;
    m_args.push_back(a);
    return *this;
}

Args& Args::Value(const VARIANT& v) {
    m_args.push_back(v);
    return *this;
}

Args& Args::RefI4(LONG* p) {
    VARIANT a = Make(VT_BYREF | VT_I4);
    a.plVal = p;
    m_args.push_back(a);
    return *this;
}

Args& Args::RefR4(float* p) {
    VARIANT a = Make(VT_BYREF | VT_R4);
    a.pfltVal = p;
    m_args.push_back(a);
    return *this;
}

Args& Args::RefVariant(VARIANT* p) {
    VARIANT a = Make(VT_BYREF | VT_VARIANT);
    a.pvarVal = p;
    m_args.push_back(a);
    return *this;
}

Args& Args::In(const VbArray& arr) {
    VARIANT a = Make(static_cast<VARTYPE>(VT_ARRAY | arr.ElementType()));
    a.parray = arr.get();
    m_args.push_back(a);
    return *this;
}

Args& Args::InByRef(VbArray& arr) { return Out(arr); }

Args& Args::Out(VbArray& arr) {
    VARIANT a = Make(static_cast<VARTYPE>(VT_ARRAY | VT_BYREF | arr.ElementType()));
    // The callee gets the address of the VbArray's own pointer. If it puts another array there,
    // the VbArray sees that one and destroys it.
    a.pparray = arr.address();
    m_args.push_back(a);
    return *this;
}

Args& Args::Missing() {
    VARIANT a = Make(VT_ERROR);
    a.scode = DISP_E_PARAMNOTFOUND;
    m_args.push_back(a);
    return *this;
}

// Arguments 1, 2, 3 come out as 3, 2, 1. The copies are shallow and stay valid only as long as
// this Args and what it borrows.
std::vector<VARIANT> Args::Reversed() const { return std::vector<VARIANT>(m_args.rbegin(), m_args.rend()); }

DISPID IdOf(IDispatch* d, const wchar_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    EXPECT_EQ(S_OK, hr) << "GetIDsOfNames(\"" << AsciiOrQuestion(name) << "\")";
    return id;
}

Outcome CallFlags(IDispatch* d, const wchar_t* name, WORD flags, Args& args, VARIANT* result) {
    Outcome out;
    const DISPID id = IdOf(d, name);
    // The name wasn't found, so Invoke is skipped and the default Outcome, with invoke at E_FAIL,
    // goes back.
    if (id == DISPID_UNKNOWN) return out;
    std::vector<VARIANT> reversed = args.Reversed();
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()),
                         0};
    if (flags & DISPATCH_PROPERTYPUT) {
        // A property put must name its new value DISPID_PROPERTYPUT. The one named argument
        // corresponds to rgvarg[0], which after the reversal is the last argument added.
        params.rgdispidNamedArgs = &putId;
        params.cNamedArgs = 1;
    }
    EXCEPINFO ei = {};
    // Stays ~0u unless Invoke reports a position. That position counts in the reversed list, so
    // with three arguments 2 means the first.
    out.argErr = ~0u;
    out.invoke = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &ei, &out.argErr);
    out.scode = ei.scode;
    // The caller of Invoke owns these strings. SysFreeString accepts null, so no check is needed
    // when no exception was filled in.
    SysFreeString(ei.bstrSource);
    SysFreeString(ei.bstrDescription);
    SysFreeString(ei.bstrHelpFile);
    return out;
}

Outcome Call(IDispatch* d, const wchar_t* name, Args& args, VARIANT* result) {
    return CallFlags(d, name, DISPATCH_METHOD, args, result);
}

Outcome TryGet(IDispatch* d, const wchar_t* name, OwnedVariant* value) {
    Args none;
    return CallFlags(d, name, DISPATCH_PROPERTYGET, none, value->put());
}

OwnedVariant Get(IDispatch* d, const wchar_t* name) {
    OwnedVariant v;
    Outcome o = TryGet(d, name, &v);
    EXPECT_EQ(S_OK, o.invoke) << AsciiOrQuestion(name) << " get: scode " << HrText(o.scode);
    return v;
}

Outcome Put(IDispatch* d, const wchar_t* name, const VARIANT& value) {
    Args a;
    a.Value(value);
    return CallFlags(d, name, DISPATCH_PROPERTYPUT, a, nullptr);
}

// The iid must name an interface derived from IDispatch, because the returned pointer is used as
// one without conversion. If the query fails, the test is marked failed but continues, so callers
// check the result before using it.
ComPtr<IDispatch> As(IDispatch* object, REFIID iid) {
    ComPtr<IDispatch> d;
    EXPECT_EQ(S_OK, object->QueryInterface(iid, d.put_void()));
    return d;
}

}  // namespace talvorn::latebound
