// IOPCSyncIO through the real proxy: reads from cache and device, writes
// with conversion, rights, type and range errors, on every register type.
#include <gtest/gtest.h>

#include <iterator>

#include "SimClient.h"

using namespace simtest;

namespace {

// Checks synchronous reads and writes of group items on a running server, one fresh connection and
// one active group per test. SetUp makes both, a test adds the items it needs, and then goes
// through WriteOne and ReadOne for one item or calls group.sync itself where many items or bad
// arguments matter. The free helpers build typed values and compare them by type and bytes, so a
// value of the wrong type fails even if its number is right. The call's result and the item's
// error are checked apart, since a call can succeed as a whole while items fail.
class SyncIOTest : public testing::Test {
protected:
    // A fatal failure here keeps gtest from running the test body, so the tests use client and
    // group without checking them again.
    void SetUp() override {
        ASSERT_EQ(S_OK, client.Connect());
        ASSERT_EQ(S_OK, client.AddGroup(L"Sync", TRUE, 100, 0, &group));
    }
    // Writes one value; returns the call's result and the item's error.
    HRESULT WriteOne(OPCHANDLE h, const VARIANT& v, HRESULT* itemError) {
        HRESULT* errors = nullptr;
        // A shallow copy: a string or array inside still belongs to v, so the copy must not be
        // cleared.
        VARIANT copy = v;
        // A call refused as a whole leaves errors null, and the item error then becomes
        // E_UNEXPECTED, which no test expects.
        const HRESULT hr = group.sync->Write(1, &h, &copy, &errors);
        *itemError = errors ? errors[0] : E_UNEXPECTED;
        CoTaskMemFree(errors);
        return hr;
    }
    // Without an error array the outputs stay as they were, which is why callers preset the item
    // error to E_FAIL.
    HRESULT ReadOne(OPCHANDLE h, OPCDATASOURCE source, Var* value, WORD* quality, HRESULT* itemError) {
        ItemStates states;
        HRESULT* errors = nullptr;
        const HRESULT hr = group.sync->Read(source, 1, &h, states.put(1), &errors);
        if (errors) {
            *itemError = errors[0];
            // A deep copy, so the value outlives the local states. VariantCopy clears the target
            // first, so one Var can take several reads.
            VariantCopy(&value->v, const_cast<VARIANT*>(&states[0].vDataValue));
            *quality = states[0].wQuality;
        }
        CoTaskMemFree(errors);
        return hr;
    }
    // Members are destroyed in reverse order, so the group goes before the client it came from.
    Client client;
    Group group;
};

// Returns a vector with lower bound 0 that the caller must own. Each number is converted to vt,
// but for VT_VARIANT the VT_R8 source itself becomes the element.
SAFEARRAY* MakeArray(VARTYPE vt, std::initializer_list<double> values) {
    SAFEARRAY* psa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size()));
    LONG i = 0;
    for (double d : values) {
        VARIANT src, dst;
        VariantInit(&src);
        VariantInit(&dst);
        src.vt = VT_R8;
        src.dblVal = d;
        VariantChangeType(&dst, &src, 0, vt);
        // The address of bVal serves for each plain type because the members of the union start at
        // the same place. It would not do for VT_BSTR, where SafeArrayPutElement wants the string
        // pointer itself.
        SafeArrayPutElement(psa, &i, vt == VT_VARIANT ? static_cast<void*>(&src) : static_cast<void*>(&dst.bVal));
        ++i;
    }
    return psa;
}

// Starts from a double because it holds every 32-bit integer exactly, signed or unsigned:
// 4000000000 reaches VT_UI4 without passing through a signed LONG.
Var Make(VARTYPE vt, double d) {
    Var src = Var::R8(d), out;
    VariantChangeType(&out.v, &src.v, 0, vt);
    return out;
}

Var ArrayVar(VARTYPE elem, std::initializer_list<double> values) {
    Var v;
    v.v.vt = VT_ARRAY | elem;
    v.v.parray = MakeArray(elem, values);
    return v;
}

// Compares raw element bytes of the first dimension, so it suits plain numbers only; strings or
// nested variants would be compared by pointer. The type test comes first, so both sides have the
// same element size.
bool SameArray(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt || !(a.vt & VT_ARRAY)) return false;
    if (a.parray->rgsabound[0].cElements != b.parray->rgsabound[0].cElements) return false;
    return memcmp(a.parray->pvData, b.parray->pvData,
                  a.parray->cbElements * static_cast<size_t>(a.parray->rgsabound[0].cElements)) == 0;
}

bool SameScalar(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    if (a.vt == VT_BSTR) return wcscmp(a.bstrVal, b.bstrVal) == 0;
    // Only the bytes the type uses are compared, as the rest of the union may hold leftovers. The
    // 8 at the end covers VT_R8, VT_CY and VT_DATE.
    const size_t size = a.vt == VT_I1 || a.vt == VT_UI1 ? 1 : a.vt == VT_I2 || a.vt == VT_UI2 || a.vt == VT_BOOL ? 2
                        : a.vt == VT_I4 || a.vt == VT_UI4 || a.vt == VT_R4 ? 4 : 8;
    return memcmp(&a.bVal, &b.bVal, size) == 0;
}

}  // namespace

TEST_F(SyncIOTest, EveryRegisterTypeRoundTrips) {
    // The fields run year, month, day of week, day: the 0 is Sunday and the 14 is the day.
    SYSTEMTIME st = {2021, 3, 0, 14, 15, 9, 26, 0};
    DATE date = 0;
    SystemTimeToVariantTime(&st, &date);
    Var dateVar;
    dateVar.v.vt = VT_DATE;
    dateVar.v.date = date;
    Var boolVar;
    boolVar.v.vt = VT_BOOL;
    boolVar.v.boolVal = VARIANT_TRUE;
    Var money;
    money.v.vt = VT_CY;
    money.v.cyVal.int64 = 123456;  // 12.3456
    struct Row {
        const char* label;
        const wchar_t* id;
        Var value;
    };
    // The unsigned values lie above the signed maximum of their width (200 over 127, 60000 over
    // 32767), so a mix-up of signs would show. The reals are exact in binary, so they survive a
    // byte comparison.
    const Row rows[] = {
        {"I1", L"Registers.Int1", Make(VT_I1, -100)},
        {"UI1", L"Registers.UInt1", Make(VT_UI1, 200)},
        {"I2", L"Registers.Int2", Make(VT_I2, -30000)},
        {"UI2", L"Registers.UInt2", Make(VT_UI2, 60000)},
        {"I4", L"Registers.Int4", Make(VT_I4, -2000000000)},
        {"UI4", L"Registers.UInt4", Make(VT_UI4, 4000000000.0)},
        {"R4", L"Registers.Real4", Make(VT_R4, 1.5)},
        {"R8", L"Registers.Real8", Make(VT_R8, -2.0625)},
        {"CY", L"Registers.Money", money},
        {"DATE", L"Registers.Date", dateVar},
        {"BSTR", L"Registers.String", Var::Str(L"hello world")},
        {"BOOL", L"Registers.Bool", boolVar},
        {"I2 array", L"Registers.ArrayInt2", ArrayVar(VT_I2, {1, -2, 3, 30000, 5})},
        {"R8 array", L"Registers.ArrayReal8", ArrayVar(VT_R8, {0.5, 1e10})},
        {"UI1 array", L"Registers.ArrayUInt1", ArrayVar(VT_UI1, {0, 127, 255})},
    };
    for (const Row& r : rows) {
        auto h = client.AddItems(group, {r.id});
        ASSERT_NE(0u, h[0]) << r.label;
        HRESULT err = E_FAIL;
        EXPECT_EQ(S_OK, WriteOne(h[0], r.value.v, &err)) << r.label;
        EXPECT_EQ(S_OK, err) << r.label;
        // There is no wait after the write, so the cache must hold the new value at once and not
        // only after the next update.
        for (OPCDATASOURCE source : {OPC_DS_CACHE, OPC_DS_DEVICE}) {
            Var got;
            WORD q = 0;
            ASSERT_EQ(S_OK, ReadOne(h[0], source, &got, &q, &err)) << r.label;
            EXPECT_EQ(OPC_QUALITY_GOOD, q) << r.label;
            ASSERT_EQ(r.value.v.vt, got.v.vt) << r.label;
            if (r.value.v.vt & VT_ARRAY) {
                EXPECT_TRUE(SameArray(r.value.v, got.v)) << r.label;
            } else {
                // Same type, so the same value is the same bytes (VarCmp of
                // Wine refuses VT_I1, VT_UI2 and VT_UI4).
                EXPECT_TRUE(SameScalar(r.value.v, got.v)) << r.label;
            }
        }
    }
}

TEST_F(SyncIOTest, WritesConvertToTheCanonicalType) {
    auto h = client.AddItems(group, {L"Registers.Int4", L"Registers.Int2", L"Registers.ArrayReal8", L"Registers.String"});
    struct Row {
        const char* label;
        size_t item;
        Var value;
        VARTYPE vt;
        double expected;  // numeric value read back
    };
    // The real 3.7 must come back as 4, which tells rounding from truncation. For the array row,
    // expected is element 0 alone.
    const Row rows[] = {
        {"string to I4", 0, Var::Str(L"42"), VT_I4, 42},
        {"real rounds to I2", 1, Var::R8(3.7), VT_I2, 4},
        {"VARIANT array to R8 array", 2, ArrayVar(VT_VARIANT, {1.25, 2.5}), VT_ARRAY | VT_R8, 1.25},
        {"number to string", 3, Var::R8(2.5), VT_BSTR, 2.5},
    };
    for (const Row& r : rows) {
        HRESULT err = E_FAIL;
        EXPECT_EQ(S_OK, WriteOne(h[r.item], r.value.v, &err)) << r.label;
        Var got;
        WORD q = 0;
        ASSERT_EQ(S_OK, ReadOne(h[r.item], OPC_DS_DEVICE, &got, &q, &err)) << r.label;
        ASSERT_EQ(r.vt, got.v.vt) << r.label;
        Var first;
        // An array is judged by its first element, fetched straight into the double; scalars are
        // copied whole.
        if (got.v.vt & VT_ARRAY) {
            LONG i = 0;
            first.v.vt = VT_R8;
            SafeArrayGetElement(got.v.parray, &i, &first.v.dblVal);
        } else {
            VariantCopy(&first.v, &got.v);
        }
        Var asDouble;
        // The fixed English locale makes the string "2.5" parse with a point as decimal sign,
        // whatever the user's settings.
        ASSERT_EQ(S_OK, VariantChangeTypeEx(&asDouble.v, &first.v, 0x409, 0, VT_R8)) << r.label;
        EXPECT_DOUBLE_EQ(r.expected, asDouble.v.dblVal) << r.label;
    }
}

TEST_F(SyncIOTest, WriteErrorsArePerItem) {
    struct Row {
        const char* label;
        const wchar_t* id;  // null: an unknown handle
        Var value;
        HRESULT hr;
    };
    // All rows go out in one call, so good and bad items stand side by side. The row with 100.4
    // would pass if the value were rounded to 100 before the limit check. Row 4 is read back below
    // by its index, so keep its place when adding rows.
    const Row rows[] = {
        {"read-only", L"Access.ReadOnly", Var::I4(1), OPC_E_BADRIGHTS},
        {"signal", L"Signals.Ramp1", Var::R8(1), OPC_E_BADRIGHTS},
        {"not a number", L"Registers.Int4", Var::Str(L"abc"), OPC_E_BADTYPE},
        {"too big for UI1", L"Registers.UInt1", Var::I4(300), OPC_E_RANGE},
        {"above the limits", L"Registers.Limited", Var::I4(101), OPC_E_RANGE},
        {"above the limits before rounding", L"Registers.Limited", Var::R8(100.4), OPC_E_RANGE},
        {"below the limits", L"Registers.Limited", Var::I4(-1), OPC_E_RANGE},
        {"array to scalar", L"Registers.Int4", ArrayVar(VT_I2, {1, 2}), OPC_E_BADTYPE},
        {"scalar to array", L"Registers.ArrayInt2", Var::I4(1), OPC_E_BADTYPE},
        {"empty value", L"Registers.Int4", Var(), OPC_E_BADTYPE},
        {"write-only", L"Access.WriteOnly", Var::I4(5), S_OK},
        {"at the limit", L"Registers.Limited", Var::R8(100.0), S_OK},
        {"unknown handle", nullptr, Var::I4(1), OPC_E_INVALIDHANDLE},
    };
    std::vector<OPCHANDLE> handles;
    std::vector<VARIANT> values;
    for (const Row& r : rows) {
        // Each row gets an item of its own, so several handles lead to the same register. 0xBAD
        // stands for a handle the server did not give out.
        handles.push_back(r.id ? client.AddItems(group, {r.id})[0] : 0xBAD);
        values.push_back(r.value.v);  // shallow: the rows own the values
    }
    HRESULT* errors = nullptr;
    // S_FALSE means that some items failed; the error array still has one entry per item, in the
    // order of the handles.
    ASSERT_EQ(S_FALSE, group.sync->Write(static_cast<DWORD>(handles.size()), handles.data(), values.data(), &errors));
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(rows[i].hr, errors[i]) << rows[i].label;
    CoTaskMemFree(errors);
    // Failed writes changed nothing: the limited register holds the last good value.
    Var got;
    WORD q = 0;
    HRESULT err = E_FAIL;
    ASSERT_EQ(S_OK, ReadOne(handles[4], OPC_DS_DEVICE, &got, &q, &err));
    // The 100 comes from the row "at the limit", the one accepted write to this register. The read
    // uses the handle of a refused row, which leads to the same register.
    EXPECT_EQ(100, got.v.lVal);
}

TEST_F(SyncIOTest, ReadsReportQualityRightsAndHandles) {
    auto h = client.AddItems(group, {L"Access.ReadOnly", L"Quality.Bad", L"Access.WriteOnly", L"Signals.Ramp1"});
    // The unknown handle sits before the last good one, so the checks on index 4 prove that a
    // failed item does not shift the results after it.
    OPCHANDLE handles[] = {h[0], h[1], h[2], 0xBAD, h[3]};
    ItemStates states;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, group.sync->Read(OPC_DS_CACHE, 5, handles, states.put(5), &errors));
    TaskPtr<HRESULT> owner(errors);
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(1234, states[0].vDataValue.lVal);
    EXPECT_EQ(OPC_QUALITY_GOOD, states[0].wQuality);
    EXPECT_EQ(1000u, states[0].hClient);
    EXPECT_EQ(S_OK, errors[1]);
    // Bad quality is no error: the item's result is S_OK and the trouble shows in the quality word
    // alone.
    EXPECT_EQ(OPC_QUALITY_BAD | OPC_QUALITY_NOT_CONNECTED, states[1].wQuality);
    EXPECT_EQ(OPC_E_BADRIGHTS, errors[2]) << "write-only";
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[3]);
    EXPECT_EQ(S_OK, errors[4]);
    EXPECT_EQ(VT_R8, states[4].vDataValue.vt);
    // The signal moves by itself, so only its range can be checked.
    EXPECT_GE(states[4].vDataValue.dblVal, 0.0);
    EXPECT_LE(states[4].vDataValue.dblVal, 100.0);
}

TEST_F(SyncIOTest, CacheReadsOfInactiveItemsOrGroupsAreOutOfService) {
    auto h = client.AddItems(group, {L"Access.ReadOnly", L"Registers.Int4"});
    OPCHANDLE first = h[0];
    HRESULT* errors = nullptr;
    // Only the first item is switched off; the second stays active to serve as the counterpart in
    // the rows below.
    ASSERT_EQ(S_OK, group.items->SetActiveState(1, &first, FALSE, &errors));
    CoTaskMemFree(errors);
    struct Row {
        const char* label;
        bool groupActive;
        size_t item;
        OPCDATASOURCE source;
        WORD quality;
    };
    const Row rows[] = {
        {"inactive item, cache", true, 0, OPC_DS_CACHE, OPC_QUALITY_OUT_OF_SERVICE},
        {"inactive item, device", true, 0, OPC_DS_DEVICE, OPC_QUALITY_GOOD},
        {"active item, cache", true, 1, OPC_DS_CACHE, OPC_QUALITY_GOOD},
        {"inactive group, cache", false, 1, OPC_DS_CACHE, OPC_QUALITY_OUT_OF_SERVICE},
        {"inactive group, device", false, 1, OPC_DS_DEVICE, OPC_QUALITY_GOOD},
    };
    for (const Row& r : rows) {
        BOOL active = r.groupActive;
        DWORD revised = 0;
        // Each row sets the group's state anew, so no row depends on the one before. Null
        // arguments leave the other settings alone.
        ASSERT_EQ(S_OK, group.state->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr));
        Var got;
        WORD q = 0;
        HRESULT err = E_FAIL;
        // The call succeeds even for an inactive item or group: being out of service is told by
        // the quality, and a device read ignores the active state.
        ASSERT_EQ(S_OK, ReadOne(h[r.item], r.source, &got, &q, &err)) << r.label;
        EXPECT_EQ(r.quality, q) << r.label;
    }
}

TEST_F(SyncIOTest, RequestedTypesApplyToReads) {
    auto asString = client.AddItems(group, {L"Access.ReadOnly"}, nullptr, VT_BSTR);
    auto asVariants = client.AddItems(group, {L"Registers.ArrayInt2"}, nullptr, VT_ARRAY | VT_VARIANT);
    Var got;
    WORD q = 0;
    HRESULT err = E_FAIL;
    ASSERT_EQ(S_OK, ReadOne(asString[0], OPC_DS_DEVICE, &got, &q, &err));
    ASSERT_EQ(VT_BSTR, got.v.vt);
    EXPECT_STREQ(L"1234", got.v.bstrVal);
    Var arr;
    ASSERT_EQ(S_OK, ReadOne(asVariants[0], OPC_DS_DEVICE, &arr, &q, &err));
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, arr.v.vt);
    // A string that is no number cannot be served as one.
    auto str = client.AddItems(group, {L"Registers.String"});
    HRESULT werr = E_FAIL;
    Var text = Var::Str(L"not a number");
    // The register must hold text that is no number before the VT_I4 item reads it, or the
    // conversion would succeed.
    ASSERT_EQ(S_OK, WriteOne(str[0], text.v, &werr));
    // Adding the item works, as strings can be converted to VT_I4 in general; only the value at
    // hand makes the read fail.
    auto asNumber = client.AddItems(group, {L"Registers.String"}, nullptr, VT_I4);
    Var none;
    EXPECT_EQ(S_FALSE, ReadOne(asNumber[0], OPC_DS_DEVICE, &none, &q, &err));
    EXPECT_EQ(OPC_E_BADTYPE, err);
    EXPECT_EQ(VT_EMPTY, none.v.vt);
    // The mask drops the substatus and limit bits, so just the main quality is tested.
    EXPECT_EQ(OPC_QUALITY_BAD, q & OPC_QUALITY_MASK);
}

TEST_F(SyncIOTest, BadArgumentsAreRefused) {
    auto h = client.AddItems(group, {L"Registers.Int4"});
    ItemStates states;
    HRESULT* errors = nullptr;
    // The handle and count are valid here, so the source alone causes the refusal: 3 is neither
    // cache (1) nor device (2).
    EXPECT_EQ(E_INVALIDARG, group.sync->Read(static_cast<OPCDATASOURCE>(3), 1, h.data(), states.put(1), &errors));
    EXPECT_EQ(E_INVALIDARG, group.sync->Read(OPC_DS_CACHE, 0, h.data(), states.put(0), &errors));
    // Copied out of a temporary Var, which is fine for VT_I4 because it owns no memory.
    VARIANT v = Var::I4(1).v;
    EXPECT_EQ(E_INVALIDARG, group.sync->Write(0, h.data(), &v, &errors));
    // A refused call hands out no array, so there is nothing to free.
    EXPECT_EQ(nullptr, errors);
}
