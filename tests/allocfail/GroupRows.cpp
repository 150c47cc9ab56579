// Rows of the group's state: IOPCGroupStateMgtDisp (cloning included) and
// IOPCPublicGroupStateMgtDisp, on the group "G" (active, rate 1000, client
// handle 7).
#include "RowHelpers.h"
#include "support/MessageBoxWatcher.h"

namespace talvorn::test::sweep {

namespace {

// Tabulates calls on a group's state, each with a setup, the call itself, a check of the
// undisturbed outcome and a check of the outcome when an allocation failed. The setup fills a
// Scene, the call writes its outputs into it, and the checks compare its HRESULT and those outputs
// with the group's cache and with the fake OPC server's own group. Setters are checked on both
// sides, since a cache that disagrees with the server is the fault a failed call can leave behind.
// Expected values rest on the setup, so a change to the group's starting state has to be followed
// here. A check answers with the text of its findings, which is empty when nothing is wrong.
OPCGroup::XGroupState& State(Scene& s) { return s.Group()->GroupStatePart(); }

// Without IOPCGroupStateMgt, E_FAIL; otherwise what SetState or SetName
// answered; the cache keeps its value.
template <class Cached>
std::function<std::string(Scene&, HRESULT)> ForwardedFailureKeeps(Cached cached) {
    // The predicate is captured by copy because the returned function outlives this call's
    // parameter. S_OK is not among the accepted results, so a setter that swallows the failure is
    // reported even when its cache is intact.
    return [cached](Scene& s, HRESULT hr) {
        return Findings().Result(hr, {E_FAIL, E_OUTOFMEMORY}).Check(cached(s), "the cached value changed");
    };
}

// Serves three moments of the CloneGroup row: the undisturbed call, a call that succeeded in spite
// of a failed allocation, and the repeated call. It therefore looks only at the clone in dispOut
// and at the fake server's latest group, never at how many groups are listed.
std::string Cloned(Scene& s, HRESULT hr) {
    Findings f;
    f.Result(hr, {S_OK});
    OPCGroup* clone = Scene::GroupOf(s.dispOut.get());
    f.Check(clone != nullptr, "no clone");
    // The checks below dereference the clone, and a finding does not stop the function by itself,
    // so a missing clone has to end it here.
    if (!clone) return f;
    f.Check(clone->IsConnected(), "the clone is not connected");
    f.Check(s.server->HoldsGroup(clone), "the clone is not listed");
    // The source group "G" is active, so this shows that the active flag is not carried over to
    // the clone.
    f.Check(clone->Active() == 0, "the clone is active");
    // The name is compared only when no message box was recorded. A clone made while its type
    // library failed to load is accepted without this check, but still has to pass the others.
    if (MessageBoxWatcher::Global().Texts().empty())
        f.Check(clone->Name() == L"CloneOfTheGroupG", "the clone is named " + Utf8(clone->Name()));
    f.Check(clone->Items().size() == 3, "the clone holds " + std::to_string(clone->Items().size()) + " items");
    // Each copy is held under the server handle its OPC group gave it.
    FakeOpcGroup& fakeClone = s.FakeServer().LastGroup();
    for (size_t i = 0; i < 3; ++i) {
        const FakeItem* fake = fakeClone.FindItemByID(kTagIds[i]);
        // An item the fake server does not know is mapped to end(), which makes the check below
        // fail. That check tests for end() first, so neither the iterator nor the fake pointer is
        // dereferenced when the item is missing.
        auto it = fake ? clone->Items().find(fake->hServer) : clone->Items().end();
        f.Check(it != clone->Items().end() && it->second && it->second->ItemID() == kTagIds[i] &&
                    it->second->ServerHandle() == fake->hServer,
                "the clone's item " + std::to_string(i) + " is not " + Utf8(kTagIds[i]));
    }
    return f;
}

}  // namespace

// Builds the table afresh at each call. In the braces of a row come its name, setup, call, normal
// check and failure check; CloneGroup adds a function that makes the call once more and a list
// naming the message box it may raise.
std::vector<Row> GroupRows() {
    std::vector<Row> rows;

    rows.push_back({"Active_Get", WithGroup, [](Scene& s) { return State(s).get_Active(&s.boolOut); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(s.boolOut == VARIANT_TRUE, "active");
                    },
                    OutOfMemory});
    // The new value is the opposite of the group's starting state, so a setter that does nothing
    // is caught. On failure the cache must still equal VARIANT_TRUE, which is -1, so a flag stored
    // as 1 would not pass.
    rows.push_back({"Active_Put", WithGroup, [](Scene& s) { return State(s).put_Active(VARIANT_FALSE); },
                    [](Scene& s, HRESULT hr) {
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(s.Group()->Active() == 0, "cached flag")
                            .Check(!s.FakeGroup().active, "the OPC group is still active");
                    },
                    ForwardedFailureKeeps([](Scene& s) { return s.Group()->Active() == VARIANT_TRUE; })});
    rows.push_back({"ClientHandle_Get", WithGroup, [](Scene& s) { return State(s).get_ClientHandle(&s.longOut); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(s.longOut == 7, "7"); },
                    OutOfMemory});
    // Only the cached handle is compared, not the fake group's, and the failure check is the plain
    // one rather than ForwardedFailureKeeps. The value changes from 7 to 9, so an ignored call
    // shows.
    rows.push_back({"ClientHandle_Put", WithGroup, [](Scene& s) { return State(s).put_ClientHandle(9); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(s.Group()->ClientGroupHandle() == 9, "9");
                    },
                    OutOfMemory});
    rows.push_back({"ServerHandle_Get", WithGroup, [](Scene& s) { return State(s).get_ServerHandle(&s.longOut); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(s.longOut == 1, "1"); },
                    OutOfMemory});
    rows.push_back({"Name_Get", WithGroup, [](Scene& s) { return State(s).get_Name(s.bstrOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(IsString(s.bstrOut.get(), L"G"), "name");
                    },
                    [](Scene& s, HRESULT hr) {
                        // A failed getter must leave the output string null. A caller that sees a
                        // failure does not free the string, so one handed out here would be lost.
                        return Findings().Result(hr, {E_OUTOFMEMORY}).Check(!s.bstrOut.get(), "a string came back");
                    }});
    rows.push_back({"Name_Put",
                    [](Scene& s) {
                        // The new name is allocated in the setup, outside the swept call, so the
                        // failures hit only the allocations made by put_Name itself.
                        WithGroup(s);
                        s.text.reset(SysAllocString(L"RenamedGroupOfTheServer"));
                    },
                    [](Scene& s) { return State(s).put_Name(s.text.get()); },
                    [](Scene& s, HRESULT hr) {
                        // The name has to arrive in two places: the cache, which get_Name is
                        // expected to agree with, and the OPC group. Checking one alone would miss
                        // a setter that updates only its own side.
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(s.Group()->Name() == L"RenamedGroupOfTheServer", "cached name")
                            .Check(s.FakeGroup().name == L"RenamedGroupOfTheServer", "the OPC group's name");
                    },
                    ForwardedFailureKeeps([](Scene& s) { return s.Group()->Name() == L"G"; })});
    rows.push_back({"UpdateRate_Get", WithGroup, [](Scene& s) { return State(s).get_UpdateRate(&s.longOut); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(s.longOut == 1000, "rate"); },
                    OutOfMemory});
    // S_OK whatever SetState returned; only a missing IOPCGroupStateMgt is
    // reported (E_FAIL). A refused SetState leaves the cached rate.
    rows.push_back({"UpdateRate_Put", WithGroup, [](Scene& s) { return State(s).put_UpdateRate(500); },
                    [](Scene& s, HRESULT hr) {
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(s.Group()->UpdateRate() == 500, "cached rate")
                            .Check(s.FakeGroup().updateRate == 500, "the OPC group's rate");
                    },
                    [](Scene& s, HRESULT hr) {
                        // Since S_OK may also stand for a refused change, the result cannot tell
                        // whether the rate was taken. The cache can: with an allocation failed it
                        // must still be 1000, not the requested 500.
                        return Findings().Result(hr, {S_OK, E_FAIL}).Check(s.Group()->UpdateRate() == 1000,
                                                                           "the cached rate changed");
                    }});
    rows.push_back({"TimeBias_Get", WithGroup, [](Scene& s) { return State(s).get_TimeBias(&s.longOut); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(s.longOut == 0, "0"); },
                    OutOfMemory});
    // Setting the time bias is expected to be answered with E_NOTIMPL, so there is no state to
    // compare and the scene parameter stays unnamed. LCID_Put below follows the same pattern.
    rows.push_back({"TimeBias_Put", WithGroup, [](Scene& s) { return State(s).put_TimeBias(60); },
                    [](Scene&, HRESULT hr) { return Findings().Result(hr, {E_NOTIMPL}); }, OutOfMemory});
    rows.push_back({"PercentDeadband_Get", WithGroup,
                    [](Scene& s) { return State(s).get_PercentDeadband(&s.floatOut); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(s.floatOut == 0.0f, "0"); },
                    OutOfMemory});
    rows.push_back({"PercentDeadband_Put", WithGroup, [](Scene& s) { return State(s).put_PercentDeadband(5.0f); },
                    [](Scene& s, HRESULT hr) {
                        // Exact comparison of floats is sound here: 5.0 has an exact binary form
                        // and is passed along without arithmetic. The failure check relies on the
                        // deadband starting at 0.
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(s.Group()->PercentDeadband() == 5.0f, "cached deadband")
                            .Check(s.FakeGroup().percentDeadband == 5.0f, "the OPC group's deadband");
                    },
                    ForwardedFailureKeeps([](Scene& s) { return s.Group()->PercentDeadband() == 0.0f; })});
    rows.push_back({"LCID_Get", WithGroup, [](Scene& s) { return State(s).get_LCID(&s.longOut); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(s.longOut == 0, "0"); },
                    OutOfMemory});
    rows.push_back({"LCID_Put", WithGroup, [](Scene& s) { return State(s).put_LCID(1033); },
                    [](Scene&, HRESULT hr) { return Findings().Result(hr, {E_NOTIMPL}); }, OutOfMemory});

    // A clone with the three items. When a step fails nothing is listed; a
    // clone whose type library could not be loaded is still a clone.
    rows.push_back({"CloneGroup",
                    [](Scene& s) {
                        // The items must exist before the clone is made, since Cloned looks for
                        // copies of all three. The name is wrapped in a VARIANT because CloneGroup
                        // takes it as an optional argument of that type.
                        WithItems(s);
                        s.in[0] = OwnedVariant::Str(L"CloneOfTheGroupG");
                    },
                    [](Scene& s) { return State(s).CloneGroup(*s.in[0].get(), s.dispOut.put()); },
                    Cloned,
                    [](Scene& s, HRESULT hr) -> std::string {
                        // A failed allocation does not have to fail the call, so a success here is
                        // held to the full standard of a clone instead of being rejected. Cloned
                        // then accepts S_OK alone, which rules out other success codes.
                        if (SUCCEEDED(hr)) return Cloned(s, hr);
                        // With a failure the server must list one group, the original "G". A count
                        // of 2 would mean that a half-made clone stayed registered although the
                        // caller got no pointer through which to remove it.
                        return Findings()
                            .Result(hr, {E_FAIL, E_OUTOFMEMORY})
                            .Check(!s.dispOut, "a clone came back with a failure")
                            .Check(s.server->Groups().size() == 1, "a clone was listed");
                    },
                    [](Scene& s) { return Cloned(s, State(s).CloneGroup(*s.in[0].get(), s.dispOut.put())); },
                    {kTypeLibraryBox}});

    // Both calls on the public group state are expected to answer E_NOTIMPL, so these rows compare
    // the result and nothing else.
    rows.push_back({"PublicGroupState_GetState", WithGroup,
                    [](Scene& s) { return s.Group()->PublicGroupStatePart().GetState(0); },
                    [](Scene&, HRESULT hr) { return Findings().Result(hr, {E_NOTIMPL}); }, OutOfMemory});
    rows.push_back({"PublicGroupState_MoveToPublic", WithGroup,
                    [](Scene& s) { return s.Group()->PublicGroupStatePart().MoveToPublic(); },
                    [](Scene&, HRESULT hr) { return Findings().Result(hr, {E_NOTIMPL}); }, OutOfMemory});

    return rows;
}

}  // namespace talvorn::test::sweep
