// Rows of the server object: its construction, IOPCServerDisp,
// IOPCServerPublicGroupsDisp, its group enumerator and its final release.
#include "RowHelpers.h"
#include "module/Module.h"
#include "support/MessageBoxWatcher.h"

namespace talvorn::test::sweep {

namespace {

// Names longer than a std::wstring keeps in place, so that copying one
// allocates.
const wchar_t kNewGroup[] = L"SecondGroupOfTheServer";
const wchar_t kFirstGroup[] = L"FirstGroupOfTheServer";

// Like Scene::GroupOf, an unchecked downcast that adds no reference: d must be null or a server
// object's own dispatch pointer.
OPCServer* ServerOf(IDispatch* d) { return d ? static_cast<OPCServer::XServer*>(d)->Server() : nullptr; }

// What AddGroup must leave behind on success: the group connected, both
// streams advised at the fake, listed on the server.
std::string GroupWasAdded(Scene& s, HRESULT hr, size_t listed) {
    // listed is the total expected after the call, with the new group included. The row for a
    // second group therefore passes 2.
    Findings f;
    f.Result(hr, {S_OK});
    OPCGroup* g = Scene::GroupOf(s.dispOut.get());
    f.Check(g != nullptr, "no group");
    // The remaining checks go through g, so without a group the findings so far are the answer.
    if (!g) return f;
    f.Check(g->IsConnected(), "the group is not connected");
    f.Check(g->Name() == kNewGroup, "the group is named " + Utf8(g->Name()));
    f.Check(s.server->Groups().size() == listed, "the server lists " +
                                                          std::to_string(s.server->Groups().size()) + " groups");
    f.Check(s.server->HoldsGroup(g), "the group is not listed");
    f.Check(s.server->NotifyWindow() != nullptr, "no notification window");
    f.Check(s.longOut == static_cast<LONG>(g->ServerGroupHandle()), "the server handle written is not the group's");
    // The fake's newest group is taken to be the one just added, so no other group may be added
    // between the call and this verdict.
    FakeOpcGroup& fake = s.FakeServer().LastGroup();
    f.Check(fake.HasAdvise(CfDataTime()) && fake.HasAdvise(CfWriteComplete()), "a stream is not advised");
    return f;
}

// After a failed AddGroup: either nothing was added (a failure: E_FAIL when
// the new OPC group could not be attached, and that OPC group is then gone
// from the OPC server again), or the group was added whole, possibly without an
// advise the server refused.
std::string AddGroupFailed(Scene& s, HRESULT hr, size_t before) {
    // before is the number of groups listed ahead of the call, unlike the total that GroupWasAdded
    // takes.
    Findings f;
    f.Result(hr, {E_OUTOFMEMORY, E_FAIL, S_OK});
    OPCGroup* g = Scene::GroupOf(s.dispOut.get());
    // Comparing the two truth values catches both mismatches at once: S_OK with no group, and a
    // failure code with one.
    f.Check(SUCCEEDED(hr) == (g != nullptr), "a success without a group, or a group with a failure");
    if (FAILED(hr) || !g) {
        f.Check(!g, "a group came back with a failure");
        f.Check(s.server->Groups().size() == before, "a group was listed without being handed out");
        // E_OUTOFMEMORY may be the fake's own AddGroup failing half way,
        // which strands its group at the fake, not through the layer.
        if (hr == E_FAIL)
            f.Check(s.FakeServer().GroupNames().size() == before,
                    "the OPC server keeps " + std::to_string(s.FakeServer().GroupNames().size()) + " groups for " +
                        std::to_string(before) + " listed");
        return f;
    }
    // Any recorded box sets this, but the rows using this verdict allow no text except
    // kTypeLibraryBox. In such a run the name is not demanded, while connection and listing still
    // are.
    const bool typeLibraryBox = !MessageBoxWatcher::Global().Texts().empty();
    f.Check(g->IsConnected(), "the group handed out is not connected");
    f.Check(s.server->HoldsGroup(g) && s.server->Groups().size() == before + 1, "the group is not listed");
    if (!typeLibraryBox) f.Check(g->Name() == kNewGroup, "the group is named " + Utf8(g->Name()));
    return f;
}

// Both the swept call and the follow-up call after it use this, so they differ only in the state
// they meet. The setup must have put the name in s.text, and the results land in longOut and
// dispOut, where GroupWasAdded looks.
HRESULT AddGroup(Scene& s) {
    LONG revised = 0;
    float deadband = 0.0f;
    return s.Server().AddGroup(s.text.get(), VARIANT_TRUE, 1000, 8, &deadband, 0, &s.longOut, &revised, nullptr,
                               s.dispOut.put());
}

// The group enumerator of the server object, over two groups.
void WithGroupEnum(Scene& s) {
    // The order of the two AddGroup calls fixes what the rows expect: G is groups[0] and H is
    // groups[1]. Nothing is browsed here, because with a held browse result get__NewEnum would
    // enumerate that instead of the groups.
    s.Connect();
    s.AddGroup(L"G");
    s.AddGroup(L"H");
    ComPtr<IUnknown> unk;
    if (s.Server().get__NewEnum(unk.put()) != S_OK || !unk ||
        FAILED(unk->QueryInterface(IID_IEnumVARIANT, s.enumIn.put_void())))
        s.problem += "no group enumerator; ";
}

std::string NotImplemented(Scene&, HRESULT hr) { return Findings().Result(hr, {E_NOTIMPL}); }

}  // namespace

// A row lists its name, the setup, the swept call, the verdict on an undisturbed call and the
// verdict on one with a failed allocation. Optionally a further check on the same scene and the
// message box texts allowed to appear follow. The lambdas share data through the Scene alone, so
// whatever a verdict needs must be stored there by the setup or the call.
std::vector<Row> ServerRows() {
    std::vector<Row> rows;

    // The setup stops at Register, since constructing and connecting the object is itself what is
    // swept. s.server therefore stays null, and the verdicts reach the object through dispOut. The
    // empty entry near the end stands for the missing follow-up and keeps the box texts in their
    // place.
    rows.push_back({"Construction",
                    [](Scene& s) { s.Register(); },
                    [](Scene& s) {
                        return ServerFactory()->CreateInstance(nullptr, IID_IDispatch, s.dispOut.put_void());
                    },
                    [](Scene& s, HRESULT hr) {
                        OPCServer* server = ServerOf(s.dispOut.get());
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(server && server->ServerInterface(), "not connected")
                            .Check(server && server->Status(), "no status record");
                    },
                    // The object is handed out whatever set-up could not be
                    // done: without type information, without a connection or
                    // without a status record.
                    [](Scene& s, HRESULT hr) {
                        Findings f;
                        f.Result(hr, {S_OK, E_OUTOFMEMORY});
                        if (FAILED(hr)) f.Check(!s.dispOut, "an object came back with a failure");
                        if (SUCCEEDED(hr)) {
                            OPCServer* server = ServerOf(s.dispOut.get());
                            f.Check(server != nullptr, "no object");
                            // Starting at -1 shows that get_Count really wrote the 0. An empty
                            // group list is the one thing asked of an object that may lack its
                            // connection or status record.
                            LONG count = -1;
                            if (server) f.Check(server->ServerPart().get_Count(&count) == S_OK && count == 0, "Count");
                        }
                        return f;
                    },
                    {},
                    {kTypeLibraryBox, L"Error in retrieving IID_IOPCServer!"}});

    // longOut starts at 0, so the 1 expected for the single group also proves that the member
    // wrote its result.
    rows.push_back({"Count", WithGroup, [](Scene& s) { return s.Server().get_Count(&s.longOut); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(s.longOut == 1, "Count"); },
                    OutOfMemory});

    rows.push_back({"NewEnum_Groups", WithGroup, [](Scene& s) { return s.Server().get__NewEnum(s.unkOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        // The enumerator is released when the verdict ends, but the element it
                        // delivered sits in s.elements, where ReleaseOutputs clears it.
                        ComPtr<IEnumVARIANT> e;
                        if (s.unkOut) s.unkOut->QueryInterface(IID_IEnumVARIANT, e.put_void());
                        return Findings().Result(hr, {S_OK}).Check(e && e->Next(1, s.elements, nullptr) == S_OK,
                                                                   "no group to enumerate");
                    },
                    OutOfMemory});

    // The enumerator over a held browse result: "E_FAIL if the enumerator
    // cannot be made".
    rows.push_back({"NewEnum_BrowseResult",
                    [](Scene& s) {
                        // No group is added, so the element that the verdict reads can only come
                        // from the browse result. This is the same member as in NewEnum_Groups;
                        // the held result alone changes what it enumerates.
                        s.Connect();
                        s.Browse();
                    },
                    [](Scene& s) { return s.Server().get__NewEnum(s.unkOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        ComPtr<IEnumVARIANT> e;
                        if (s.unkOut) s.unkOut->QueryInterface(IID_IEnumVARIANT, e.put_void());
                        return Findings().Result(hr, {S_OK}).Check(e && e->Next(1, s.elements, nullptr) == S_OK &&
                                                                       IsString(s.elements[0], L"Tag1"),
                                                                   "the browse result is not enumerated");
                    },
                    [](Scene& s, HRESULT hr) {
                        // Here a failed allocation is reported as E_FAIL, unlike in
                        // NewEnum_Groups, so the shared OutOfMemory verdict would not fit.
                        return Findings().Result(hr, {E_FAIL}).Check(!s.unkOut, "an enumerator came back");
                    }});

    // A DATE counts days from the end of 1899, so 40000 lies about 109 years later. A dateOut that
    // was not written is still 0 and fails the check.
    rows.push_back({"StartTime", Connected, [](Scene& s) { return s.Server().get_StartTime(&s.dateOut); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(s.dateOut > 40000, "date"); },
                    OutOfMemory});

    // A new status record is fetched; without it the member reports E_FAIL.
    for (int which = 0; which < 2; ++which) {
        // The two lambdas have different types, so a std::function is needed to hold whichever one
        // this pass picks.
        std::function<HRESULT(Scene&)> call;
        if (which == 0)
            call = [](Scene& s) { return s.Server().get_CurrentTime(&s.dateOut); };
        else
            call = [](Scene& s) { return s.Server().get_LastUpdateTime(&s.dateOut); };
        rows.push_back({which == 0 ? "CurrentTime" : "LastUpdateTime", Connected, call,
                        [](Scene& s, HRESULT hr) {
                            return Findings().Result(hr, {S_OK}).Check(s.dateOut > 40000, "date").Check(
                                s.server->Status() != nullptr, "no record held");
                        },
                        [](Scene& s, HRESULT hr) {
                            // The record from connecting must not survive a failed fetch: Status()
                            // has to be null, so that old times cannot pass for current ones.
                            return Findings().Result(hr, {E_FAIL}).Check(!s.server->Status(),
                                                                         "a record is held after E_FAIL");
                        }});
    }

    // This row and the next two expect the version the fake reports, 2.5 build 117. All three
    // numbers differ from the initial 0 of shortOut and from each other, so a missing write or a
    // mixed-up field shows.
    rows.push_back({"MajorVersion", Connected, [](Scene& s) { return s.Server().get_MajorVersion(&s.shortOut); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(s.shortOut == 2, "2"); },
                    OutOfMemory});
    rows.push_back({"MinorVersion", Connected, [](Scene& s) { return s.Server().get_MinorVersion(&s.shortOut); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(s.shortOut == 5, "5"); },
                    OutOfMemory});
    rows.push_back({"BuildNumber", Connected, [](Scene& s) { return s.Server().get_BuildNumber(&s.shortOut); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(s.shortOut == 117, "117"); },
                    OutOfMemory});

    rows.push_back({"VendorInfo", Connected, [](Scene& s) { return s.Server().get_VendorInfo(s.bstrOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(IsString(s.bstrOut.get(), L"Fake OPC Server"),
                                                                   "vendor text");
                    },
                    [](Scene& s, HRESULT hr) {
                        // The code alone is not enough: a string handed out together with a
                        // failure would have no owner, since callers ignore outputs of a failed
                        // call.
                        return Findings().Result(hr, {E_OUTOFMEMORY}).Check(!s.bstrOut.get(), "a string came back");
                    }});

    rows.push_back({"GetGroupByHandle",
                    [](Scene& s) {
                        WithGroup(s);
                        // The argument is built in the setup, so that the swept part holds nothing
                        // but the lookup.
                        s.in[0] = OwnedVariant::I4(static_cast<LONG>(s.Group()->ServerGroupHandle()));
                    },
                    [](Scene& s) { return s.Server().GetGroupByHandle(*s.in[0].get(), s.dispOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        // Comparing pointers is enough, because the lookup has to return the same
                        // dispatch interface of the same group that AddGroup handed out.
                        return Findings().Result(hr, {S_OK}).Check(s.dispOut.get() == s.groups[0].get(), "group");
                    },
                    OutOfMemory});

    // The first AddGroup of a server object also makes the notification
    // window; the second finds it.
    for (int groupsBefore = 0; groupsBefore < 2; ++groupsBefore) {
        // The lambdas capture groupsBefore by value because they run after this loop has ended; a
        // reference would dangle. With 0 the success verdict expects 1 listed group, with 1 it
        // expects 2.
        rows.push_back({groupsBefore == 0 ? "AddGroup_First" : "AddGroup_Second",
                        [groupsBefore](Scene& s) {
                            s.Connect();
                            // This group has another name than kNewGroup, so the later check of
                            // the name cannot be met by the earlier group.
                            if (groupsBefore) s.AddGroup(L"G");
                            s.text.reset(SysAllocString(kNewGroup));
                        },
                        AddGroup,
                        [groupsBefore](Scene& s, HRESULT hr) { return GroupWasAdded(s, hr, groupsBefore + 1); },
                        [groupsBefore](Scene& s, HRESULT hr) { return AddGroupFailed(s, hr, groupsBefore); },
                        [](Scene& s) {
                            // The count is taken afresh because the swept call may have failed or
                            // may have added its group whole. In the first row that means 0 or 1
                            // before, so 1 or 2 afterwards. It needs its own statement, as the
                            // order in which function arguments are evaluated is not fixed.
                            const size_t before = s.server->Groups().size();
                            return GroupWasAdded(s, AddGroup(s), before + 1);
                        },
                        {kTypeLibraryBox}});
    }

    // No text from the server, or none copied: E_FAIL and E_OUTOFMEMORY.
    rows.push_back({"GetErrorString", Connected,
                    [](Scene& s) { return s.Server().GetErrorString(E_FAIL, 0, s.bstrOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        // The E_FAIL passed to the call is the code to be described; the call's
                        // own result still has to be S_OK.
                        return Findings().Result(hr, {S_OK}).Check(IsString(s.bstrOut.get(), L"Fake error text"),
                                                                   "text");
                    },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {E_FAIL, E_OUTOFMEMORY}).Check(!s.bstrOut.get(), "a string");
                    }});

    rows.push_back({"GetGroupByName",
                    [](Scene& s) {
                        s.Connect();
                        s.AddGroup(kFirstGroup);
                        // The text is a separate BSTR with the same characters, so the group has
                        // to be found by comparing contents, not pointers.
                        s.text.reset(SysAllocString(kFirstGroup));
                    },
                    [](Scene& s) { return s.Server().GetGroupByName(s.text.get(), s.dispOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(s.dispOut.get() == s.groups[0].get(), "group");
                    },
                    [](Scene& s, HRESULT hr) {
                        // A lookup that ran out of memory must say so: a code for an unknown name
                        // would tell the client that the group does not exist.
                        return Findings().Result(hr, {E_OUTOFMEMORY}).Check(!s.dispOut, "a group came back");
                    }});

    // The removal reports nothing but S_OK, whatever the OPC server answers:
    // the group leaves the list and is disconnected in every case.
    rows.push_back({"RemoveGroup",
                    [](Scene& s) {
                        // The group to remove holds items, so their removal is part of the sweep.
                        // H stays behind as the one group still listed and serves the follow-up.
                        WithItems(s);
                        s.AddGroup(L"H");
                    },
                    [](Scene& s) { return s.Server().RemoveGroup(static_cast<LONG>(s.Group(0)->ServerGroupHandle()), -1); },
                    [](Scene& s, HRESULT hr) {
                        // Group(0) can still be asked after the removal because s.groups keeps the
                        // client's reference. The removal does not shift that vector either, so
                        // index 1 still means H later on.
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(s.server->Groups().size() == 1, "still listed")
                            .Check(!s.Group(0)->IsConnected(), "still connected")
                            .Check(s.FakeServer().Group(0).removed, "not removed at the OPC server");
                    },
                    [](Scene& s, HRESULT hr) {
                        // The fake's removed flag is left out here, since the request to the OPC
                        // server may be what failed. What the layer controls itself, the list and
                        // the connection, is still demanded.
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(s.server->Groups().size() == 1, "still listed")
                            .Check(!s.Group(0)->IsConnected(), "still connected");
                    },
                    [](Scene& s) {
                        // Removing the second group shows that the list was left usable: it must
                        // go from 1 entry to 0, and this time the OPC server has to be told as
                        // well.
                        HRESULT hr = s.Server().RemoveGroup(static_cast<LONG>(s.Group(1)->ServerGroupHandle()), -1);
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(s.server->Groups().empty(), "the second group is still listed")
                            .Check(s.FakeServer().Group(1).removed, "not removed at the OPC server");
                    }});

    // The three reserved members are pinned to three different answers, E_NOTIMPL, E_FAIL and
    // S_OK, so a change that made them uniform would fail here.
    rows.push_back({"Reserved1", Connected, [](Scene& s) { return s.Server().Reserved1(0); }, NotImplemented,
                    OutOfMemory});
    rows.push_back({"Reserved2", Connected, [](Scene& s) { return s.Server().Reserved2(0); },
                    [](Scene&, HRESULT hr) { return Findings().Result(hr, {E_FAIL}); }, OutOfMemory});
    rows.push_back({"Reserved3", Connected, [](Scene& s) { return s.Server().Reserved3(0, 0); }, Succeeds,
                    OutOfMemory});
    rows.push_back({"GetPublicGroupByName", Connected,
                    [](Scene& s) { return s.server->PublicGroupsPart().GetPublicGroupByName(0, 0); }, NotImplemented,
                    OutOfMemory});
    rows.push_back({"RemovePublicGroup", Connected,
                    [](Scene& s) { return s.server->PublicGroupsPart().RemovePublicGroup(0, 0); }, NotImplemented,
                    OutOfMemory});

    // The server object's own enumerator over its groups.
    rows.push_back({"GroupEnum_Next", WithGroupEnum,
                    [](Scene& s) { return s.enumIn->Next(2, s.elements, &s.fetched); },
                    [](Scene& s, HRESULT hr) {
                        // Both groups must arrive in one call and in the order they were added,
                        // hence the look at the second element. The references in s.elements are
                        // dropped by ReleaseOutputs.
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(s.fetched == 2 && s.elements[1].vt == VT_DISPATCH &&
                                       s.elements[1].pdispVal == s.groups[1].get(),
                                   "the groups");
                    },
                    OutOfMemory});
    // One of two groups is skipped, which stays within the list. Skipping 3 would run past the
    // end, where the standard answer is S_FALSE, and Succeeds accepts S_OK alone.
    rows.push_back({"GroupEnum_Skip", WithGroupEnum, [](Scene& s) { return s.enumIn->Skip(1); }, Succeeds,
                    OutOfMemory});
    rows.push_back({"GroupEnum_Reset", WithGroupEnum, [](Scene& s) { return s.enumIn->Reset(); }, Succeeds,
                    OutOfMemory});
    rows.push_back({"GroupEnum_Clone", WithGroupEnum, [](Scene& s) { return s.enumIn->Clone(s.enumOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        // The clone is asked for both groups because the source has not moved, and
                        // a clone starts at its source's position. The && order matters: fetched
                        // is only meaningful once Next has run.
                        return Findings().Result(hr, {S_OK}).Check(
                            s.enumOut && s.enumOut->Next(2, s.elements, &s.fetched) == S_OK && s.fetched == 2,
                            "the clone does not deliver both groups");
                    },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {E_OUTOFMEMORY}).Check(!s.enumOut, "a clone came back");
                    }});

    // The last reference to a server object with a group and items: every
    // group is disconnected and removed whatever fails on the way; nothing
    // is reported.
    rows.push_back({"FinalRelease",
                    WithItems,
                    [](Scene& s) {
                        // The bare pointer is cleared first, as it would dangle once the reset
                        // below drops the last reference. From here on the verdicts must not use
                        // s.server; they work through the client's group and the fake.
                        s.server = nullptr;
                        s.serverDisp.reset();
                        // Releasing has no result to hand on, so this value just fills the
                        // signature and both verdicts ignore it.
                        return S_OK;
                    },
                    [](Scene& s, HRESULT) {
                        // The group object outlives the server object because s.groups still holds
                        // a reference, which is what lets these checks ask it.
                        return Findings()
                            .Check(!s.Group()->IsConnected(), "the group is still connected")
                            .Check(s.FakeServer().Group(0).removed, "the group was not removed at the OPC server")
                            .Check(s.Group()->Items().empty(), "the group still holds items");
                    },
                    [](Scene& s, HRESULT) {
                        // As in RemoveGroup, the fake's removed flag is not checked after a failed
                        // allocation, while the group's own state is.
                        return Findings()
                            .Check(!s.Group()->IsConnected(), "the group is still connected")
                            .Check(s.Group()->Items().empty(), "the group still holds items");
                    },
                    [](Scene& s) {
                        // A client may keep its group pointer longer than the server object. Its
                        // members then have to answer E_FAIL instead of reaching for the
                        // connection that is gone.
                        LONG count = 0;
                        return Findings().Check(s.Group()->ItemMgtPart().get_Count(&count) == E_FAIL,
                                                "the group the client holds still answers");
                    }});

    return rows;
}

}  // namespace talvorn::test::sweep
