// IOPCBrowseServerAddressSpace and the IEnumString it returns, over the
// default address space.
#include <gtest/gtest.h>

#include "SimClient.h"

using namespace simtest;

namespace {

// Drives one connection's address-space browser and compares names, result codes and positions
// with fixed expectations. SetUp connects a client and queries its server for the browse
// interface; a fatal failure there keeps the test body from running. Browse position is state held
// on the server side of the connection, so tests first move with To and then call Browse or
// GetItemID, whose results depend on that position. Strings handed out by the server belong to the
// caller and are released with CoTaskMemFree.
class BrowseTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, client.Connect());
        ASSERT_EQ(S_OK, client.server.As(IID_IOPCBrowseServerAddressSpace, &browse));
    }

    // Runs one browse from the current position and drains the enumerator into a vector. The
    // result code goes out through hrOut before the enumerator is looked at, so a refused call
    // still reports its code along with an empty list.
    std::vector<std::wstring> Browse(OPCBROWSETYPE type, const wchar_t* filter = L"", VARTYPE vt = VT_EMPTY,
                                     DWORD access = 0, HRESULT* hrOut = nullptr) {
        Ptr<IEnumString> e;
        const HRESULT hr = browse->BrowseOPCItemIDs(type, filter, vt, access, e.put());
        if (hrOut) *hrOut = hr;
        std::vector<std::wstring> out;
        if (!e) return out;
        LPOLESTR s[64];
        ULONG got = 0;
        HRESULT next;
        // Elements are taken before the result is tested, because the last, short batch arrives
        // together with S_FALSE. Seven names come in one call with got = 7; 12000 names take 187
        // full batches of 64 and a final one of 32.
        do {
            next = e->Next(64, s, &got);
            for (ULONG i = 0; i < got; ++i) {
                out.push_back(s[i]);
                CoTaskMemFree(s[i]);
            }
        } while (next == S_OK);
        return out;
    }
    // Moves by absolute path, so the outcome does not depend on where an earlier step left the
    // position; an empty string means the root.
    HRESULT To(const wchar_t* where) { return browse->ChangeBrowsePosition(OPC_BROWSE_TO, where); }

    Client client;
    // Declared after client so that it is destroyed first, while the connection object still
    // exists.
    Ptr<IOPCBrowseServerAddressSpace> browse;
};

using Names = std::vector<std::wstring>;

}  // namespace

TEST_F(BrowseTest, TheNamespaceIsHierarchical) {
    // Starts at the value the test does not expect, so the check passes only if the call really
    // writes the answer.
    OPCNAMESPACETYPE type = OPC_NS_FLAT;
    EXPECT_EQ(S_OK, browse->QueryOrganization(&type));
    EXPECT_EQ(OPC_NS_HIERARCHIAL, type);
}

TEST_F(BrowseTest, BrowseListsBranchesAndLeavesWithFilters) {
    struct Row {
        const char* label;
        const wchar_t* position;
        OPCBROWSETYPE type;
        const wchar_t* filter;
        VARTYPE vt;
        DWORD access;
        HRESULT hr;
        Names expected;
    };
    // The expected names are compared as vectors, so their order counts as well as their content.
    // A browse that finds nothing must return S_FALSE rather than an error. In a leaf browse the
    // filter is matched against the short name ("Ramp*"), in a flat browse against the full ID
    // ("Quality.*"). "Si?e?" takes names of exactly five characters, such as Sine1.
    const Row rows[] = {
        {"root branches", L"", OPC_BRANCH, L"", VT_EMPTY, 0, S_OK,
         {L"Signals", L"Registers", L"Access", L"Quality", L"Plant", L"Server", L"Flat"}},
        {"root has no leaves", L"", OPC_LEAF, L"", VT_EMPTY, 0, S_FALSE, {}},
        {"'*' wildcard", L"Signals", OPC_LEAF, L"Ramp*", VT_EMPTY, 0, S_OK, {L"Ramp1", L"Ramp2", L"Ramp3"}},
        {"'?' wildcard", L"Signals", OPC_LEAF, L"Si?e?", VT_EMPTY, 0, S_OK, {L"Sine1", L"Sine2"}},
        {"filters ignore case", L"Signals", OPC_LEAF, L"counter*", VT_EMPTY, 0, S_OK,
         {L"Counter1", L"Counter2", L"Counter3", L"Counter4"}},
        {"no match", L"Signals", OPC_LEAF, L"Zzz*", VT_EMPTY, 0, S_FALSE, {}},
        {"data-type filter", L"Signals", OPC_LEAF, L"", VT_R8, 0, S_OK, {L"Ramp1", L"Sine1", L"Random1"}},
        {"array type filter", L"Registers", OPC_LEAF, L"", VT_ARRAY | VT_I2, 0, S_OK, {L"ArrayInt2"}},
        {"writable only", L"Access", OPC_LEAF, L"", VT_EMPTY, OPC_WRITEABLE, S_OK, {L"WriteOnly"}},
        {"readable only", L"Access", OPC_LEAF, L"", VT_EMPTY, OPC_READABLE, S_OK, {L"ReadOnly"}},
        {"branches below a branch", L"Plant", OPC_BRANCH, L"", VT_EMPTY, 0, S_OK, {L"Line1", L"Line2"}},
        {"third level", L"Plant.Line2", OPC_LEAF, L"", VT_EMPTY, 0, S_OK,
         {L"Temperature", L"Pressure", L"Running", L"Setpoint"}},
        {"flat: full IDs below", L"Plant", OPC_FLAT, L"", VT_R8, 0, S_OK,
         {L"Plant.Line1.Temperature", L"Plant.Line1.Setpoint", L"Plant.Line2.Temperature", L"Plant.Line2.Setpoint"}},
        {"flat filter on the full ID", L"", OPC_FLAT, L"Quality.*", VT_EMPTY, 0, S_OK,
         {L"Quality.Bad", L"Quality.Cycling"}},
        {"a leaf branch has no branches", L"Signals", OPC_BRANCH, L"", VT_EMPTY, 0, S_FALSE, {}},
    };
    for (const Row& r : rows) {
        // Each row sets its own position, so rows can be added or reordered freely. A failed move
        // ends the whole test, since the later checks would run from the wrong branch.
        ASSERT_EQ(S_OK, To(r.position)) << r.label;
        HRESULT hr = E_FAIL;
        // This call also fills hr, so it has to come before the check of the result code below.
        EXPECT_EQ(r.expected, Browse(r.type, r.filter, r.vt, r.access, &hr)) << r.label;
        EXPECT_EQ(r.hr, hr) << r.label;
    }
}

// Needs a server started with a flat size of 12000, not the built-in 1000 that ConfigTest checks.
// Names are numbered from zero with five digits, so the last is Item11999, and "Item0000?" matches
// the ten names Item00000 to Item00009.
TEST_F(BrowseTest, TheFlatBranchHoldsTheConfiguredNumberOfItems) {
    ASSERT_EQ(S_OK, To(L"Flat"));
    const Names leaves = Browse(OPC_LEAF);
    ASSERT_EQ(12000u, leaves.size());
    EXPECT_EQ(L"Item00000", leaves.front());
    EXPECT_EQ(L"Item11999", leaves.back());
    EXPECT_EQ(10u, Browse(OPC_LEAF, L"Item0000?").size());
}

TEST_F(BrowseTest, ChangeBrowsePositionMovesAndRefusesWhatIsNotThere) {
    struct Row {
        const char* label;
        const wchar_t* start;
        OPCBROWSEDIRECTION dir;
        const wchar_t* arg;
        HRESULT hr;
        const wchar_t* after;  // the position then, as GetItemID("") reports it
    };
    // In the refused rows the position afterwards equals the start: a failed move must leave the
    // browser where it was. A move that ignores case still reports the stored spelling, so going
    // down into "signals" ends at "Signals". Leaves are no valid positions, whether reached by
    // DOWN or by TO.
    const Row rows[] = {
        {"up from the root", L"", OPC_BROWSE_UP, L"", E_FAIL, L""},
        {"up one level", L"Plant.Line1", OPC_BROWSE_UP, L"", S_OK, L"Plant"},
        {"down into a branch", L"Plant", OPC_BROWSE_DOWN, L"Line2", S_OK, L"Plant.Line2"},
        {"down ignores case", L"", OPC_BROWSE_DOWN, L"signals", S_OK, L"Signals"},
        {"down into a leaf", L"Signals", OPC_BROWSE_DOWN, L"Ramp1", E_INVALIDARG, L"Signals"},
        {"down into nothing", L"Signals", OPC_BROWSE_DOWN, L"Nope", E_INVALIDARG, L"Signals"},
        {"down with no name", L"Signals", OPC_BROWSE_DOWN, L"", E_INVALIDARG, L"Signals"},
        {"to a deep branch", L"", OPC_BROWSE_TO, L"Plant.Line1", S_OK, L"Plant.Line1"},
        {"to the root", L"Plant.Line1", OPC_BROWSE_TO, L"", S_OK, L""},
        {"to a leaf", L"", OPC_BROWSE_TO, L"Signals.Ramp1", E_INVALIDARG, L""},
        {"to nothing", L"", OPC_BROWSE_TO, L"No.Where", E_INVALIDARG, L""},
        {"unknown direction", L"Plant", static_cast<OPCBROWSEDIRECTION>(7), L"", E_INVALIDARG, L"Plant"},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(S_OK, To(r.start)) << r.label;
        EXPECT_EQ(r.hr, browse->ChangeBrowsePosition(r.dir, r.arg)) << r.label;
        LPWSTR id = nullptr;
        // An empty name asks for the ID of the current position itself. The const_cast is there
        // because the interface takes a non-const string pointer.
        ASSERT_EQ(S_OK, browse->GetItemID(const_cast<wchar_t*>(L""), &id)) << r.label;
        EXPECT_STREQ(r.after, id) << r.label;
        CoTaskMemFree(id);
    }
}

TEST_F(BrowseTest, GetItemIdQualifiesNames) {
    struct Row {
        const char* label;
        const wchar_t* position;
        const wchar_t* name;
        HRESULT hr;
        const wchar_t* id;
    };
    // A name is looked up below the current position, but a full ID also works from an unrelated
    // branch: from Signals, "Registers.Int4" comes back unchanged. Names typed in another case
    // return in the stored spelling.
    const Row rows[] = {
        {"leaf here", L"Signals", L"Ramp1", S_OK, L"Signals.Ramp1"},
        {"leaf, other case", L"Plant.Line1", L"temperature", S_OK, L"Plant.Line1.Temperature"},
        {"branch here", L"Plant", L"Line2", S_OK, L"Plant.Line2"},
        {"already qualified", L"Signals", L"Registers.Int4", S_OK, L"Registers.Int4"},
        {"unknown", L"Signals", L"Nope", OPC_E_UNKNOWNITEMID, nullptr},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(S_OK, To(r.position)) << r.label;
        // Starts as null so that the unknown-name row can check that no string was handed out.
        // CoTaskMemFree accepts null, so that row needs no special case at the end of the loop.
        LPWSTR id = nullptr;
        EXPECT_EQ(r.hr, browse->GetItemID(const_cast<wchar_t*>(r.name), &id)) << r.label;
        if (r.id) {
            EXPECT_STREQ(r.id, id) << r.label;
        } else {
            EXPECT_EQ(nullptr, id) << r.label;
        }
        CoTaskMemFree(id);
    }
}

TEST_F(BrowseTest, BrowseAccessPaths) {
    Ptr<IEnumString> e;
    ASSERT_EQ(S_OK, browse->BrowseAccessPaths(L"Plant.Line1.Temperature", e.put()));
    LPOLESTR s[4] = {};
    ULONG got = 0;
    // Asking for four when two exist gives S_FALSE with a count of two; the strings delivered are
    // valid and must still be freed.
    EXPECT_EQ(S_FALSE, e->Next(4, s, &got));
    ASSERT_EQ(2u, got);
    EXPECT_STREQ(L"Primary", s[0]);
    EXPECT_STREQ(L"Backup", s[1]);
    CoTaskMemFree(s[0]);
    CoTaskMemFree(s[1]);
    EXPECT_EQ(S_FALSE, browse->BrowseAccessPaths(L"Signals.Ramp1", e.put())) << "no paths: an empty enumerator";
    // S_FALSE here still delivers an enumerator, which callers can use without a special case. An
    // unknown item, further down, is an error and leaves the pointer empty.
    ASSERT_TRUE(e);
    EXPECT_EQ(S_FALSE, e->Next(1, s, &got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, browse->BrowseAccessPaths(L"No.Such", e.put()));
    EXPECT_FALSE(e);
}

TEST_F(BrowseTest, TheEnumeratorNextsSkipsResetsAndClones) {
    ASSERT_EQ(S_OK, To(L"Registers"));
    Ptr<IEnumString> e;
    ASSERT_EQ(S_OK, browse->BrowseOPCItemIDs(OPC_LEAF, L"", VT_EMPTY, 0, e.put()));  // 17 registers
    LPOLESTR s[20] = {};
    ULONG got = 0;
    ASSERT_EQ(S_OK, e->Next(2, s, &got));
    ASSERT_EQ(2u, got);
    EXPECT_STREQ(L"Int1", s[0]);
    EXPECT_STREQ(L"UInt1", s[1]);
    CoTaskMemFree(s[0]);
    CoTaskMemFree(s[1]);
    // The COM contract lets the count pointer be null only when a single element is requested.
    ASSERT_EQ(S_OK, e->Next(1, s, nullptr)) << "one element needs no count";
    EXPECT_STREQ(L"Int2", s[0]);
    CoTaskMemFree(s[0]);
    Ptr<IEnumString> clone;
    // Three of the 17 names have been read, so the clone starts at the fourth, UInt2. The original
    // then skips to 13, which leaves four, and the second skip runs off the end.
    ASSERT_EQ(S_OK, e->Clone(clone.put()));
    EXPECT_EQ(S_OK, e->Skip(10));
    EXPECT_EQ(S_FALSE, e->Skip(10)) << "only 4 were left";
    EXPECT_EQ(S_FALSE, e->Next(1, s, &got));
    EXPECT_EQ(0u, got);
    // The clone kept its own position.
    ASSERT_EQ(S_OK, clone->Next(1, s, &got));
    EXPECT_STREQ(L"UInt2", s[0]);
    CoTaskMemFree(s[0]);
    ASSERT_EQ(S_OK, e->Reset());
    // The buffer holds 20, more than the 17 names, so one call after Reset returns the whole list
    // and reports S_FALSE for the shortfall.
    ASSERT_EQ(S_FALSE, e->Next(20, s, &got));
    EXPECT_EQ(17u, got);
    for (ULONG i = 0; i < got; ++i) CoTaskMemFree(s[i]);
}

TEST_F(BrowseTest, EachConnectionHasItsOwnPosition) {
    Client other;
    ASSERT_EQ(S_OK, other.Connect());
    Ptr<IOPCBrowseServerAddressSpace> otherBrowse;
    ASSERT_EQ(S_OK, other.server.As(IID_IOPCBrowseServerAddressSpace, &otherBrowse));
    // Moves the fixture's connection only; the second client must still be at the root, whose ID
    // is the empty string.
    ASSERT_EQ(S_OK, To(L"Plant.Line1"));
    LPWSTR id = nullptr;
    ASSERT_EQ(S_OK, otherBrowse->GetItemID(const_cast<wchar_t*>(L""), &id));
    EXPECT_STREQ(L"", id);
    CoTaskMemFree(id);
}

TEST_F(BrowseTest, BadBrowseArgumentsAreRefused) {
    // Starts as S_OK so that the check cannot pass unless the refusal is really reported. The
    // value 9 lies outside the browse types the interface defines.
    HRESULT hr = S_OK;
    Browse(static_cast<OPCBROWSETYPE>(9), L"", VT_EMPTY, 0, &hr);
    EXPECT_EQ(E_INVALIDARG, hr);
}
