// Rows of address-space browsing: IOPCBrowseServerAddressSpaceDisp and the
// browse enumerator (OPCBrowseEnum) over the fake's "Tag1", "Tag2", "Tag3".
#include "RowHelpers.h"

namespace talvorn::test::sweep {

namespace {

// Without the browse interface, E_FAIL; otherwise what the server answered.
std::string ForwardedFailure(Scene&, HRESULT hr) { return Findings().Result(hr, {E_FAIL, E_OUTOFMEMORY}); }

// A browse enumerator over a held browse result.
void WithBrowseEnum(Scene& s) {
    // The order matters: the browse needs the connection, and the enumerator is made over the
    // result that the browse leaves held.
    s.Connect();
    s.Browse();
    ComPtr<IUnknown> unk;
    // The tests short-circuit, so QueryInterface runs only on a pointer that was really returned.
    // The Scene gets its own reference through enumIn, which outlives the local one. A failure is
    // noted in s.problem for the row to report.
    if (s.Browser().get__NewEnum(unk.put()) != S_OK || !unk ||
        FAILED(unk->QueryInterface(IID_IEnumVARIANT, s.enumIn.put_void())))
        s.problem += "no browse enumerator; ";
}

// For checks where the position of the enumerator is not fixed in advance.
bool OneOfTheTags(const VARIANT& v) {
    return IsString(v, L"Tag1") || IsString(v, L"Tag2") || IsString(v, L"Tag3");
}

}  // namespace

// Each row gives a preparation, the call itself, a check for success and a check for failure;
// BrowseEnum_Next adds one more check. The lambdas capture nothing, so what one step leaves for
// the next, such as outputs and counts, has to travel through the Scene.
std::vector<Row> BrowseRows() {
    std::vector<Row> rows;

    rows.push_back({"NewEnum",
                    [](Scene& s) {
                        // Connected alone would not do here: the enumerator is made over a held
                        // browse result, so a browse has to follow the connection.
                        s.Connect();
                        s.Browse();
                    },
                    [](Scene& s) { return s.Browser().get__NewEnum(s.unkOut.put()); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(!!s.unkOut, "enumerator"); },
                    // "E_FAIL if it cannot be made".
                    [](Scene& s, HRESULT hr) {
                        // Only E_FAIL is accepted, even when memory ran out, unlike the rows that
                        // use ForwardedFailure. The output pointer must be null as well.
                        return Findings().Result(hr, {E_FAIL}).Check(!s.unkOut, "an enumerator came back");
                    }});

    rows.push_back({"QueryOrganization", Connected,
                    [](Scene& s) { return s.Browser().QueryOrganization(&s.longOut); },
                    [](Scene& s, HRESULT hr) {
                        // The namespace type is checked on success only; ForwardedFailure looks at
                        // the result code and ignores longOut.
                        return Findings().Result(hr, {S_OK}).Check(s.longOut == OPC_NS_HIERARCHIAL, "namespace type");
                    },
                    ForwardedFailure});

    rows.push_back({"ChangeBrowsePosition",
                    [](Scene& s) {
                        s.Connect();
                        // The argument string is made during preparation, so its allocation is no
                        // part of the call being tested.
                        s.text.reset(SysAllocString(L"Area"));
                    },
                    [](Scene& s) { return s.Browser().ChangeBrowsePosition(OPC_BROWSE_DOWN, s.text.get()); },
                    Succeeds, ForwardedFailure});

    // A failed browse holds no result.
    rows.push_back({"BrowseOPCItemIDs", Connected,
                    [](Scene& s) { return s.Browser().BrowseOPCItemIDs(OPC_FLAT, nullptr, *s.in[0].get(), 0); },
                    [](Scene& s, HRESULT hr) {
                        // The call has no output argument, so success is judged by the result that
                        // the server object now holds.
                        return Findings().Result(hr, {S_OK}).Check(s.server->BrowseResult() != nullptr, "no result");
                    },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {E_FAIL, E_OUTOFMEMORY}).Check(!s.server->BrowseResult(),
                                                                                    "a result is held");
                    }});

    rows.push_back({"BrowseAccessPaths",
                    [](Scene& s) {
                        s.Connect();
                        // The fake gets one access path to answer with, so that a successful
                        // browse has something to deliver.
                        s.FakeServer().browseAccessPaths.strings = {L"Path1"};
                        s.text.reset(SysAllocString(L"Tag1"));
                    },
                    [](Scene& s) { return s.Browser().BrowseAccessPaths(s.text.get()); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(s.server->BrowseResult() != nullptr, "no result");
                    },
                    [](Scene& s, HRESULT hr) {
                        // The rule is that of BrowseOPCItemIDs: whichever failure code comes back,
                        // no browse result may be held.
                        return Findings().Result(hr, {E_FAIL, E_OUTOFMEMORY}).Check(!s.server->BrowseResult(),
                                                                                    "a result is held");
                    }});

    // The caller always gets a string ("E_FAIL" when the server gave none)
    // unless the string itself could not be made.
    rows.push_back({"GetItemID",
                    [](Scene& s) {
                        s.Connect();
                        s.text.reset(SysAllocString(L"Tag1"));
                    },
                    [](Scene& s) { return s.Browser().GetItemID(s.text.get(), s.bstrOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        // The fake's item ID is the same text as the name passed in, so "Tag1" is
                        // expected back.
                        return Findings().Result(hr, {S_OK}).Check(IsString(s.bstrOut.get(), L"Tag1"), "item ID");
                    },
                    [](Scene& s, HRESULT hr) {
                        Findings f;
                        f.Result(hr, {E_FAIL, E_OUTOFMEMORY});
                        // A null string passes, since making the string may be what failed. If
                        // there is one, it must read "E_FAIL"; "Tag1" together with a failure code
                        // would be reported.
                        if (s.bstrOut.get())
                            f.Check(IsString(s.bstrOut.get(), L"E_FAIL"), "a string other than E_FAIL");
                        return f;
                    }});

    // The browse enumerator.
    rows.push_back({"BrowseEnum_Next", WithBrowseEnum,
                    [](Scene& s) { return s.enumIn->Next(2, s.elements, &s.fetched); },
                    [](Scene& s, HRESULT hr) {
                        // Two of the three tags are asked for, so the call can be met in full, and
                        // the order of the strings is checked too.
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(s.fetched == 2 && IsString(s.elements[0], L"Tag1") &&
                                       IsString(s.elements[1], L"Tag2"),
                                   "the strings");
                    },
                    // The strings the server already handed out are gone
                    // with the call; the caller gets none of them.
                    [](Scene& s, HRESULT hr) {
                        // Delivery is all or nothing: if the second string fails, the first must
                        // not remain in the array, nor be counted as fetched.
                        return Findings()
                            .Result(hr, {E_OUTOFMEMORY})
                            .Check(s.fetched == 0 && s.elements[0].vt == VT_EMPTY && s.elements[1].vt == VT_EMPTY,
                                   "elements were delivered with the failure");
                    },
                    [](Scene& s) {
                        // The enumerator must still work afterwards. Whether the position stayed
                        // at the start or moved on by two, at least one of the three tags is left,
                        // so S_OK is required and any tag is accepted.
                        HRESULT hr = s.enumIn->Next(1, s.elements, &s.fetched);
                        return Findings().Result(hr, {S_OK}).Check(s.fetched == 1 && OneOfTheTags(s.elements[0]),
                                                                   "the next string");
                    }});

    // Skipping one of three tags stays inside the list, so the end of the enumeration plays no
    // part. The failure check is OutOfMemory, not ForwardedFailure as in the browser rows.
    rows.push_back({"BrowseEnum_Skip", WithBrowseEnum, [](Scene& s) { return s.enumIn->Skip(1); }, Succeeds,
                    OutOfMemory});
    rows.push_back({"BrowseEnum_Reset", WithBrowseEnum, [](Scene& s) { return s.enumIn->Reset(); }, Succeeds,
                    OutOfMemory});
    rows.push_back({"BrowseEnum_Clone", WithBrowseEnum, [](Scene& s) { return s.enumIn->Clone(s.enumOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        // A clone is expected to hold no strings, although the original has three
                        // tags: asking it for one must give S_FALSE. The null test comes first, so
                        // a missing clone is reported instead of dereferenced.
                        return Findings().Result(hr, {S_OK}).Check(
                            s.enumOut && s.enumOut->Next(1, s.elements, &s.fetched) == S_FALSE,
                            "the clone is not empty");
                    },
                    [](Scene& s, HRESULT hr) {
                        // A failed Clone must leave the output pointer null, so the caller has
                        // nothing to release.
                        return Findings().Result(hr, {E_OUTOFMEMORY}).Check(!s.enumOut, "a clone came back");
                    }});

    return rows;
}

}  // namespace talvorn::test::sweep
