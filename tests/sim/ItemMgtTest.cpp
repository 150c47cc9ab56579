// IOPCItemMgt and IEnumOPCItemAttributes through the real proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "SimClient.h"

using namespace simtest;

namespace {

// Drives a group's item management from a connected client: adding, validating, changing, removing
// and enumerating items. One table of definitions with their expected outcomes feeds both the
// adding and the validating test, so the two operations must agree on each row. Attributes reads
// back what the group really holds and hands ownership of the strings and VARIANTs to the caller,
// who passes the vector to Free. Calls on several items report S_FALSE when some fail, with the
// details in a parallel error array.
class ItemMgtTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, client.Connect());
        ASSERT_EQ(S_OK, client.AddGroup(L"Items", TRUE, 100, 0, &group));
    }
    // Drains a new enumerator into a vector. The elements are copied bit by bit, so their strings
    // and VARIANTs now belong to the vector, and the caller must release them with Free. The
    // optional argument receives the HRESULT of creating the enumerator, which differs for an
    // empty group.
    std::vector<OPCITEMATTRIBUTES> Attributes(HRESULT* hrOut = nullptr) {
        Ptr<IEnumOPCItemAttributes> e;
        const HRESULT hr = group.items->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<IUnknown**>(e.put()));
        if (hrOut) *hrOut = hr;
        std::vector<OPCITEMATTRIBUTES> out;
        if (!e) return out;
        OPCITEMATTRIBUTES* a = nullptr;
        ULONG got = 0;
        // S_FALSE counts as success here, so a short batch is kept. With nine items the first call
        // returns nine and S_FALSE, and the second returns none, which ends the loop.
        while (SUCCEEDED(e->Next(100, &a, &got)) && got) {
            out.insert(out.end(), a, a + got);
            // Frees the array alone; the strings it pointed to live on in the copies.
            CoTaskMemFree(a);
            a = nullptr;
        }
        return out;
    }
    // Releases what the elements own but leaves the vector's size and string pointers as they
    // were, so the string pointers must not be used, or passed in again, afterwards.
    static void Free(std::vector<OPCITEMATTRIBUTES>& v) {
        for (auto& a : v) {
            CoTaskMemFree(a.szAccessPath);
            CoTaskMemFree(a.szItemID);
            VariantClear(&a.vEUInfo);
        }
    }

    Client client;
    Group group;
};

// One definition and its expected outcome. The canonical type and access rights are compared only
// where the result is a success; failing rows leave them 0.
struct DefRow {
    const char* label;
    const wchar_t* id;  // null: a null item ID
    const wchar_t* path;
    VARTYPE requested;
    HRESULT hr;
    VARTYPE canonical;
    DWORD access;
};

// Nine rows succeed and fourteen fail. A malformed ID (empty, with an empty segment, a space or a
// wildcard) gives OPC_E_INVALIDITEMID, while a well-formed one that names no item, a branch
// included, gives OPC_E_UNKNOWNITEMID. The flat rows sit on either side of the limit: 11999
// exists, 12000 doesn't.
const DefRow kDefRows[] = {
    {"signal", L"Signals.Ramp1", L"", VT_EMPTY, S_OK, VT_R8, OPC_READABLE},
    {"register", L"Registers.Int4", L"", VT_EMPTY, S_OK, VT_I4, OPC_READABLE | OPC_WRITEABLE},
    {"write-only", L"Access.WriteOnly", L"", VT_EMPTY, S_OK, VT_I4, OPC_WRITEABLE},
    {"array", L"Registers.ArrayInt2", L"", VT_EMPTY, S_OK, VT_ARRAY | VT_I2, OPC_READABLE | OPC_WRITEABLE},
    {"flat item", L"Flat.Item11999", L"", VT_EMPTY, S_OK, VT_I4, OPC_READABLE | OPC_WRITEABLE},
    {"IDs ignore case", L"signals.RAMP1", L"", VT_EMPTY, S_OK, VT_R8, OPC_READABLE},
    {"known access path", L"Plant.Line1.Temperature", L"Backup", VT_EMPTY, S_OK, VT_R8, OPC_READABLE},
    {"convertible request", L"Signals.Ramp1", L"", VT_BSTR, S_OK, VT_R8, OPC_READABLE},
    {"array as VARIANT array", L"Registers.ArrayInt2", L"", VT_ARRAY | VT_VARIANT, S_OK, VT_ARRAY | VT_I2,
     OPC_READABLE | OPC_WRITEABLE},
    {"unknown item", L"No.Such.Item", L"", VT_EMPTY, OPC_E_UNKNOWNITEMID, 0, 0},
    {"past the flat branch", L"Flat.Item12000", L"", VT_EMPTY, OPC_E_UNKNOWNITEMID, 0, 0},
    {"a branch is no item", L"Signals", L"", VT_EMPTY, OPC_E_UNKNOWNITEMID, 0, 0},
    {"empty ID", L"", L"", VT_EMPTY, OPC_E_INVALIDITEMID, 0, 0},
    {"empty segment", L"Signals..Ramp1", L"", VT_EMPTY, OPC_E_INVALIDITEMID, 0, 0},
    {"space", L"Signals.Ramp 1", L"", VT_EMPTY, OPC_E_INVALIDITEMID, 0, 0},
    {"wildcard", L"Signals.*", L"", VT_EMPTY, OPC_E_INVALIDITEMID, 0, 0},
    {"unknown path", L"Plant.Line1.Temperature", L"Nowhere", VT_EMPTY, OPC_E_UNKNOWNPATH, 0, 0},
    {"path on a pathless item", L"Signals.Ramp1", L"Primary", VT_EMPTY, OPC_E_UNKNOWNPATH, 0, 0},
    {"scalar as array", L"Signals.Ramp1", L"", VT_ARRAY | VT_R8, OPC_E_BADTYPE, 0, 0},
    {"array as scalar", L"Registers.ArrayInt2", L"", VT_I2, OPC_E_BADTYPE, 0, 0},
    {"object type", L"Registers.Int4", L"", VT_DISPATCH, OPC_E_BADTYPE, 0, 0},
    {"by-reference type", L"Registers.Int4", L"", VT_BYREF | VT_I4, OPC_E_BADTYPE, 0, 0},
    {"array of strings", L"Registers.ArrayInt2", L"", VT_ARRAY | VT_BSTR, OPC_E_BADTYPE, 0, 0},
};

// Builds the definitions in table order, so that index i in the results and errors refers to row
// i. The strings point into the static table and stay valid when the vector is copied or moved;
// the casts are needed because the struct's fields are not const.
std::vector<OPCITEMDEF> Defs() {
    std::vector<OPCITEMDEF> defs;
    for (size_t i = 0; i < std::size(kDefRows); ++i) {
        OPCITEMDEF d = {};
        d.szAccessPath = const_cast<wchar_t*>(kDefRows[i].path);
        d.szItemID = const_cast<wchar_t*>(kDefRows[i].id);
        d.bActive = TRUE;
        d.hClient = 500 + static_cast<OPCHANDLE>(i);
        d.vtRequestedDataType = kDefRows[i].requested;
        defs.push_back(d);
    }
    return defs;
}

}  // namespace

TEST_F(ItemMgtTest, AddItemsChecksEveryDefinition) {
    auto defs = Defs();
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    // S_FALSE, because the table mixes good and bad rows: one bad definition doesn't keep the
    // others from being added.
    ASSERT_EQ(S_FALSE, group.items->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors));
    TaskPtr<OPCITEMRESULT> r(results);
    TaskPtr<HRESULT> e(errors);
    std::vector<OPCHANDLE> handles;
    for (size_t i = 0; i < defs.size(); ++i) {
        const DefRow& row = kDefRows[i];
        EXPECT_EQ(row.hr, errors[i]) << row.label;
        // A failed definition has no item behind it, so its result entry is not examined.
        if (FAILED(row.hr)) continue;
        EXPECT_EQ(row.canonical, results[i].vtCanonicalDataType) << row.label;
        EXPECT_EQ(row.access, results[i].dwAccessRights) << row.label;
        EXPECT_NE(0u, results[i].hServer) << row.label;
        EXPECT_EQ(0u, results[i].dwBlobSize) << row.label;
        handles.push_back(results[i].hServer);
    }
    // std::unique finds only neighbouring duplicates, so the handles are sorted first. The table
    // names the Ramp1 signal in three successful rows, and each of them must get a handle of its
    // own.
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(handles.end(), std::unique(handles.begin(), handles.end())) << "server handles are unique";
    auto attrs = Attributes();
    // The group must hold exactly the definitions that succeeded, with nothing left behind by the
    // failed ones.
    EXPECT_EQ(handles.size(), attrs.size());
    Free(attrs);
}

TEST_F(ItemMgtTest, ValidateItemsChecksWithoutAdding) {
    auto defs = Defs();
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, group.items->ValidateItems(static_cast<DWORD>(defs.size()), defs.data(), FALSE, &results, &errors));
    TaskPtr<OPCITEMRESULT> r(results);
    TaskPtr<HRESULT> e(errors);
    for (size_t i = 0; i < defs.size(); ++i) {
        // The same verdict per row as AddItems gives, since a client may use validation to predict
        // the outcome of adding.
        EXPECT_EQ(kDefRows[i].hr, errors[i]) << kDefRows[i].label;
        if (SUCCEEDED(errors[i])) {
            EXPECT_EQ(kDefRows[i].canonical, results[i].vtCanonicalDataType) << kDefRows[i].label;
        }
    }
    HRESULT hr = S_OK;
    // The vector is expected to be empty, so there is nothing to pass to Free.
    EXPECT_TRUE(Attributes(&hr).empty());
    EXPECT_EQ(S_FALSE, hr) << "an empty group has nothing to enumerate";
}

TEST_F(ItemMgtTest, PerHandleMembersReportUnknownHandles) {
    auto h = client.AddItems(group, {L"Registers.Int4", L"Registers.Real8"});
    Group other;
    ASSERT_EQ(S_OK, client.AddGroup(L"Other", TRUE, 100, 0, &other));
    auto foreign = client.AddItems(other, {L"Registers.Int4"});
    // A valid handle, one that was never issued, one belonging to another group, and a valid one
    // again. The last shows that processing goes on after the failures.
    OPCHANDLE handles[] = {h[0], 0xDEADBEEF, foreign[0], h[1]};
    OPCHANDLE clients[] = {11, 12, 13, 14};
    // For the fourth item, a scalar Real8, an array type can't be served, so SetDatatypes refuses
    // it even though its handle is good.
    VARTYPE types[] = {VT_BSTR, VT_I4, VT_I4, VT_ARRAY | VT_R8};
    struct Row {
        const char* label;
        std::function<HRESULT(HRESULT**)> call;
        HRESULT last;  // the fourth handle's result
    };
    // RemoveItems has to come last, because it invalidates the two good handles that the other
    // rows use.
    const Row rows[] = {
        {"SetActiveState", [&](HRESULT** e) { return group.items->SetActiveState(4, handles, FALSE, e); }, S_OK},
        {"SetClientHandles", [&](HRESULT** e) { return group.items->SetClientHandles(4, handles, clients, e); }, S_OK},
        {"SetDatatypes", [&](HRESULT** e) { return group.items->SetDatatypes(4, handles, types, e); }, OPC_E_BADTYPE},
        {"RemoveItems", [&](HRESULT** e) { return group.items->RemoveItems(4, handles, e); }, S_OK},
    };
    for (const Row& r : rows) {
        HRESULT* errors = nullptr;
        // Two of the four handles are bad in each row, so the overall result is S_FALSE and never
        // an outright failure.
        EXPECT_EQ(S_FALSE, r.call(&errors)) << r.label;
        ASSERT_NE(nullptr, errors) << r.label;
        EXPECT_EQ(S_OK, errors[0]) << r.label;
        EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]) << r.label << ": unknown handle";
        EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[2]) << r.label << ": another group's handle";
        EXPECT_EQ(r.last, errors[3]) << r.label;
        CoTaskMemFree(errors);
    }
    // Removed handles are unknown from then on; the other group is untouched.
    HRESULT* errors = nullptr;
    // Handles[0] was removed by the last row. Even when the only handle fails, the call returns
    // S_FALSE and puts the reason in the array.
    EXPECT_EQ(S_FALSE, group.items->RemoveItems(1, handles, &errors));
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[0]);
    CoTaskMemFree(errors);
    // The other group's handle was named in all four calls above, RemoveItems included, and its
    // item must still be there.
    EXPECT_EQ(S_OK, other.items->RemoveItems(1, foreign.data(), &errors));
    CoTaskMemFree(errors);
}

TEST_F(ItemMgtTest, ZeroCountsAreRefused) {
    OPCHANDLE h = 1;
    // Starts as a non-null marker, so the final check shows that the pointer was actually cleared
    // and not merely left alone. It is never dereferenced or freed.
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    OPCITEMDEF def = {};
    OPCITEMRESULT* results = nullptr;
    EXPECT_EQ(E_INVALIDARG, group.items->AddItems(0, &def, &results, &errors));
    EXPECT_EQ(E_INVALIDARG, group.items->ValidateItems(0, &def, FALSE, &results, &errors));
    EXPECT_EQ(E_INVALIDARG, group.items->RemoveItems(0, &h, &errors));
    EXPECT_EQ(E_INVALIDARG, group.items->SetActiveState(0, &h, TRUE, &errors));
    EXPECT_EQ(nullptr, errors);
}

TEST_F(ItemMgtTest, SetClientHandlesAndDatatypesChangeWhatReadsReturn) {
    auto h = client.AddItems(group, {L"Registers.Real8"});
    OPCHANDLE newClient = 4242;
    VARTYPE asString = VT_BSTR;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, group.items->SetClientHandles(1, h.data(), &newClient, &errors));
    CoTaskMemFree(errors);
    // The item stays a Real8 in the server; only the type in which this group delivers it changes.
    ASSERT_EQ(S_OK, group.items->SetDatatypes(1, h.data(), &asString, &errors));
    CoTaskMemFree(errors);
    ItemStates states;
    // Reading from the cache shows that both changes apply at once to the cached value, without a
    // new update.
    ASSERT_EQ(S_OK, group.sync->Read(OPC_DS_CACHE, 1, h.data(), states.put(1), &errors));
    CoTaskMemFree(errors);
    EXPECT_EQ(4242u, states[0].hClient);
    EXPECT_EQ(VT_BSTR, states[0].vDataValue.vt);
}

TEST_F(ItemMgtTest, TheItemEnumeratorDescribesEachItem) {
    std::vector<OPCITEMDEF> defs(3);
    const wchar_t* ids[] = {L"Plant.Line2.Temperature", L"Access.WriteOnly", L"Registers.ArrayReal8"};
    const wchar_t* paths[] = {L"Primary", L"", L""};
    const VARTYPE requested[] = {VT_R4, VT_EMPTY, VT_ARRAY | VT_VARIANT};
    // The three items differ in path, active flag and requested type, so mixed-up fields or
    // entries would be noticed. Item 1 is the inactive one, and the client handles are 70, 71 and
    // 72.
    for (int i = 0; i < 3; ++i) {
        defs[i].szItemID = const_cast<wchar_t*>(ids[i]);
        defs[i].szAccessPath = const_cast<wchar_t*>(paths[i]);
        defs[i].bActive = i != 1;
        defs[i].hClient = 70 + i;
        defs[i].vtRequestedDataType = requested[i];
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, group.items->AddItems(3, defs.data(), &results, &errors));
    TaskPtr<OPCITEMRESULT> r(results);
    TaskPtr<HRESULT> e(errors);
    // Starts as a failure so that the S_OK below can only come from the call.
    HRESULT hr = E_FAIL;
    auto attrs = Attributes(&hr);
    EXPECT_EQ(S_OK, hr);
    ASSERT_EQ(3u, attrs.size());
    // Items are expected in the order they were added, so index i means the same in all the
    // arrays.
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(ids[i], attrs[i].szItemID) << i;
        EXPECT_STREQ(paths[i], attrs[i].szAccessPath) << i;
        EXPECT_EQ(defs[i].bActive, attrs[i].bActive) << i;
        EXPECT_EQ(70u + i, attrs[i].hClient) << i;
        EXPECT_EQ(results[i].hServer, attrs[i].hServer) << i;
        EXPECT_EQ(results[i].dwAccessRights, attrs[i].dwAccessRights) << i;
        // The type is reported as requested: VT_EMPTY for item 1 stays VT_EMPTY and is not
        // replaced by the canonical type.
        EXPECT_EQ(requested[i], attrs[i].vtRequestedDataType) << i;
        EXPECT_EQ(results[i].vtCanonicalDataType, attrs[i].vtCanonicalDataType) << i;
    }
    // The analog temperature carries its range.
    EXPECT_EQ(OPC_ANALOG, attrs[0].dwEUType);
    // Must be certain before the array is read through a raw double pointer; its two elements are
    // the low and high ends of the range.
    ASSERT_EQ(VT_ARRAY | VT_R8, attrs[0].vEUInfo.vt);
    const double* range = static_cast<const double*>(attrs[0].vEUInfo.parray->pvData);
    EXPECT_DOUBLE_EQ(0.0, range[0]);
    EXPECT_DOUBLE_EQ(100.0, range[1]);
    EXPECT_EQ(OPC_NOENUM, attrs[1].dwEUType);
    EXPECT_EQ(VT_EMPTY, attrs[1].vEUInfo.vt);
    Free(attrs);

    Ptr<IUnknown> unk;
    // The group enumerates item attributes only, so asking for a string enumerator is refused.
    EXPECT_EQ(E_NOINTERFACE, group.items->CreateEnumerator(IID_IEnumString, unk.put()));
    // Skip, Reset and Clone.
    Ptr<IEnumOPCItemAttributes> en, clone;
    ASSERT_EQ(S_OK, group.items->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<IUnknown**>(en.put())));
    EXPECT_EQ(S_OK, en->Skip(2));
    // The clone takes over the position, 2 of 3, and moves on its own from there. The next Skip
    // finds one item instead of two and returns S_FALSE, yet the clone can still deliver that last
    // item.
    ASSERT_EQ(S_OK, en->Clone(clone.put()));
    EXPECT_EQ(S_FALSE, en->Skip(2));
    OPCITEMATTRIBUTES* a = nullptr;
    ULONG got = 0;
    EXPECT_EQ(S_FALSE, clone->Next(5, &a, &got));
    ASSERT_EQ(1u, got);
    EXPECT_STREQ(ids[2], a[0].szItemID);
    // Copied into a vector only so that Free can release the strings and VARIANT; the array itself
    // is freed separately.
    std::vector<OPCITEMATTRIBUTES> one(a, a + 1);
    Free(one);
    CoTaskMemFree(a);
    // The original has run to its end, so getting the first item again depends on Reset.
    EXPECT_EQ(S_OK, en->Reset());
    ASSERT_EQ(S_OK, en->Next(1, &a, &got));
    EXPECT_STREQ(ids[0], a[0].szItemID);
    one.assign(a, a + 1);
    Free(one);
    CoTaskMemFree(a);
}
