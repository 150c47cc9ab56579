// Address-space browsing through the server object, the held browse result,
// and the browse enumerator over it.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "frame/Scoped.h"
#include "server/OPCBrowseEnum.h"
#include "support/FakeDescribe.h"

namespace talvorn::test {
namespace {

using Strings = std::vector<std::wstring>;

// The server fixture plus two helpers meant to be used in order after Connect: BrowseItems makes
// the server object hold a result, and BrowseEnum wraps the result held at that moment in a new
// enumerator. Without a held result get__NewEnum answers E_FAIL, so BrowseEnum would record a
// failure and return an empty pointer.
class BrowseTest : public ServerTest {
protected:
    OPCServer::XBrowse& Browse() { return m_server->BrowsePart(); }
    // BrowseOPCItemIDs of the fake's strings (programmed first).
    void BrowseItems(Strings strings) {
        Fake().browseOPCItemIDs.strings = std::move(strings);
        // VT_EMPTY is 0, so this is a VT_I2 holding 0: no filter on the data type.
        OwnedVariant filter = OwnedVariant::I2(VT_EMPTY);
        // ASSERT_EQ leaves only this helper, not the test that called it. Tests that depend on the
        // result therefore check the enumerator again before using it.
        ASSERT_EQ(Browse().BrowseOPCItemIDs(OPC_FLAT, nullptr, *filter.get(), 0), S_OK);
    }
    ComPtr<IEnumVARIANT> BrowseEnum() {
        ComPtr<IUnknown> unk;
        EXPECT_EQ(Browse().get__NewEnum(unk.put()), S_OK);
        ComPtr<IEnumVARIANT> e;
        // With no enumerator handed out there is nothing to query. The failure is already recorded
        // and the caller gets an empty pointer.
        if (unk) {
            EXPECT_EQ(unk.query(IID_IEnumVARIANT, &e), S_OK);
        }
        return e;
    }
};

// Everything the enumerator still delivers, Next(1) at a time; every element
// must be a non-null VT_BSTR.
Strings Drain(IEnumVARIANT* e) {
    Strings out;
    // The limit ends the loop even if the enumerator never reports its end. It also caps what can
    // be collected at 100 strings.
    for (int guard = 0; guard < 100; ++guard) {
        OwnedVariant v;
        ULONG fetched = 0;
        HRESULT hr = e->Next(1, v.put(), &fetched);
        if (hr != S_OK) {
            // The end has one accepted form: S_FALSE, nothing fetched and the element set to
            // VT_EMPTY. An error code stops the loop too, but counts as a failure.
            EXPECT_EQ(hr, S_FALSE);
            EXPECT_EQ(fetched, 0u);
            EXPECT_EQ(v.vt(), VT_EMPTY);
            break;
        }
        EXPECT_EQ(fetched, 1u);
        EXPECT_EQ(v.vt(), VT_BSTR);
        // A null BSTR is refused here although it often stands for an empty string: the enumerator
        // has to deliver a real BSTR of length 0.
        if (v.vt() != VT_BSTR || !v.get()->bstrVal) {
            ADD_FAILURE() << "element " << out.size() << " is " << v.Text();
            break;
        }
        // The length comes from the BSTR itself, so characters after an embedded null would be
        // kept and compared too.
        out.emplace_back(v.get()->bstrVal, SysStringLen(v.get()->bstrVal));
    }
    return out;
}

// Runs six members in two setups, one without a connection and one whose server refuses the browse
// interface. Both must end in E_FAIL, and out arguments must not receive anything made up.
TEST_F(BrowseTest, EveryMemberFailsWithoutConnectionOrBrowseInterface) {
    struct Member {
        const char* label;
        std::function<HRESULT(OPCServer::XBrowse&)> call;
    };
    const Member members[] = {
        {"QueryOrganization",
         [](OPCServer::XBrowse& b) {
             // A value no browse organization has: finding it unchanged proves that the member
             // fails before it writes.
             LONG v = 1234;
             HRESULT hr = b.QueryOrganization(&v);
             EXPECT_EQ(v, 1234);
             return hr;
         }},
        {"ChangeBrowsePosition", [](OPCServer::XBrowse& b) { return b.ChangeBrowsePosition(OPC_BROWSE_DOWN, nullptr); }},
        {"BrowseOPCItemIDs",
         [](OPCServer::XBrowse& b) {
             VARIANT filter;
             VariantInit(&filter);
             return b.BrowseOPCItemIDs(OPC_FLAT, nullptr, filter, 0);
         }},
        {"GetItemID",
         [](OPCServer::XBrowse& b) {
             // A made-up pointer that is only compared, never read or freed. GetItemID leaves it
             // alone here, whereas with the browse interface present it hands out a string even
             // for a rejected item.
             BSTR id = reinterpret_cast<BSTR>(static_cast<INT_PTR>(0x1234));
             HRESULT hr = b.GetItemID(nullptr, &id);
             EXPECT_EQ(id, reinterpret_cast<BSTR>(static_cast<INT_PTR>(0x1234)));
             return hr;
         }},
        {"BrowseAccessPaths", [](OPCServer::XBrowse& b) { return b.BrowseAccessPaths(nullptr); }},
        {"_NewEnum",
         [](OPCServer::XBrowse& b) {
             IUnknown* e = nullptr;
             HRESULT hr = b.get__NewEnum(&e);
             EXPECT_EQ(e, nullptr);
             return hr;
         }},
    };
    struct Setup {
        const char* label;
        bool connect;
    };
    for (const Setup& setup : {Setup{"no connection", false}, Setup{"no IOPCBrowseServerAddressSpace", true}}) {
        if (setup.connect)
            Connect([](FakeOpcServer& s) { s.Refuse(IID_IOPCBrowseServerAddressSpace); });
        else
            ConnectNowhere();
        for (const Member& m : members) {
            SCOPED_TRACE(std::string(setup.label) + ": " + m.label);
            EXPECT_EQ(m.call(Browse()), E_FAIL);
        }
        if (setup.connect) {
            EXPECT_EQ(Log().Count("IOPCBrowseServerAddressSpace::BrowseOPCItemIDs"), 0u);
            // Six members less _NewEnum make five queries. A refused query is not remembered, and
            // _NewEnum looks at the held result instead of the interface.
            EXPECT_EQ(Log().Count("IOPCServer::QueryInterface(IOPCBrowseServerAddressSpace)"), 5u)
                << "each member but _NewEnum asks anew";
        }
        DropServer();
        m_reg.reset();
    }
}

// The organization is copied out even when the OPC server's call fails, and the failure code is
// returned beside it.
TEST_F(BrowseTest, QueryOrganizationWritesTheValueWhateverTheResult) {
    Connect();
    for (HRESULT hr : {S_OK, E_FAIL}) {
        SCOPED_TRACE(HrText(hr));
        Fake().queryOrganization.hr = hr;
        Fake().queryOrganization.value = OPC_NS_FLAT;
        // Starts at 0 in each round, which differs from OPC_NS_FLAT, so a missing write on the
        // E_FAIL round would show.
        LONG v = 0;
        EXPECT_EQ(Browse().QueryOrganization(&v), hr);
        EXPECT_EQ(v, OPC_NS_FLAT);
    }
}

// Neither the result nor the arguments are translated. A null name stays null on its way to the
// OPC server, unlike the null criteria of BrowseOPCItemIDs, which become an empty string.
TEST_F(BrowseTest, ChangeBrowsePositionPassesItsArgumentsThrough) {
    Connect();
    Fake().changeBrowsePosition.hr = E_INVALIDARG;
    ScopedBstr name(L"Area1");
    EXPECT_EQ(Browse().ChangeBrowsePosition(OPC_BROWSE_DOWN, name.get()), E_INVALIDARG);
    FakeCall call = Log().Last("IOPCBrowseServerAddressSpace::ChangeBrowsePosition");
    EXPECT_EQ(call.Arg("dwBrowseDirection"), std::to_string(OPC_BROWSE_DOWN));
    EXPECT_EQ(call.Arg("szString"), "Area1");
    Fake().changeBrowsePosition.hr = S_OK;
    EXPECT_EQ(Browse().ChangeBrowsePosition(OPC_BROWSE_UP, nullptr), S_OK);
    EXPECT_EQ(Log().Last("IOPCBrowseServerAddressSpace::ChangeBrowsePosition").Arg("szString"), "<null>");
}

// Follows the filter VARIANT to the 16-bit type the OPC server receives. By-value filters are read
// as raw bits, by-reference ones through their pointer, and a null reference counts as 0.
TEST_F(BrowseTest, BrowseOPCItemIDsPassesTheFilters) {
    OwnedVariant i4Bstr = OwnedVariant::I4(VT_BSTR);
    OwnedVariant i2R8 = OwnedVariant::I2(VT_R8);
    OwnedVariant empty;
    // A double's low 16 bits are its value field's first two bytes: the
    // type of the VARIANT is not looked at.
    VARIANT r8Bits;
    r8Bits.vt = VT_R8;
    // The low 16 bits are 0x0011, which is the 17 expected in the table. The upper digits are
    // there to show up if more than two bytes were taken.
    r8Bits.llVal = 0x0123456789AB0011LL;
    // Script and typed variables come by reference: the filter is the value
    // the variable holds, never bits of the pointer to it.
    VARIANT refVariant;
    refVariant.vt = VT_BYREF | VT_VARIANT;
    // Only borrowed: i4Bstr owns the value and has to outlive the loop over the cases.
    refVariant.pvarVal = i4Bstr.get();
    LONG longVariable = VT_BSTR;
    VARIANT refI4;
    refI4.vt = VT_BYREF | VT_I4;
    refI4.plVal = &longVariable;
    SHORT shortVariable = VT_R8;
    VARIANT refI2;
    refI2.vt = VT_BYREF | VT_I2;
    refI2.piVal = &shortVariable;
    // A one-byte variable followed by a byte that is not part of it.
    BYTE byteVariables[2] = {VT_DATE, 0x7F};
    VARIANT refUI1;
    refUI1.vt = VT_BYREF | VT_UI1;
    refUI1.pbVal = &byteVariables[0];
    VARIANT nullRef;
    nullRef.vt = VT_BYREF | VT_I4;
    nullRef.plVal = nullptr;
    struct Case {
        const char* label;
        const wchar_t* criteria;
        const VARIANT* filter;
        const char* expectCriteria;
        const char* expectType;
    };
    const Case cases[] = {
        {"null criteria give an empty string", nullptr, empty.get(), "", "0"},
        {"criteria passed", L"Tag*", empty.get(), "Tag*", "0"},
        {"VT_I4 holding 8 is VT_BSTR", nullptr, i4Bstr.get(), "", "8"},
        {"VT_I2 holding 5 is VT_R8", nullptr, i2R8.get(), "", "5"},
        {"value bits of a VT_R8", nullptr, &r8Bits, "", "17"},
        {"variable by reference holding VT_I4 8", nullptr, &refVariant, "", "8"},
        {"VT_BYREF|VT_I4 holding 8", nullptr, &refI4, "", "8"},
        {"VT_BYREF|VT_I2 holding 5", nullptr, &refI2, "", "5"},
        {"VT_BYREF|VT_UI1 holding 7 reads one byte", nullptr, &refUI1, "", "7"},
        {"null reference is no filter", nullptr, &nullRef, "", "0"},
    };
    Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedBstr criteria;
        // Null criteria leave the BSTR null, so the member itself has to make the empty string
        // that the log shows.
        if (c.criteria) criteria.reset(SysAllocString(c.criteria));
        EXPECT_EQ(Browse().BrowseOPCItemIDs(OPC_LEAF, criteria.get(), *c.filter, OPC_READABLE), S_OK);
        FakeCall call = Log().Last("IOPCBrowseServerAddressSpace::BrowseOPCItemIDs");
        EXPECT_EQ(call.Arg("dwBrowseFilterType"), std::to_string(OPC_LEAF));
        EXPECT_EQ(call.Arg("szFilterCriteria"), c.expectCriteria);
        EXPECT_EQ(call.Arg("vtDataTypeFilter"), c.expectType);
        EXPECT_EQ(call.Arg("dwAccessRightsFilter"), std::to_string(OPC_READABLE));
        // Each successful browse must leave a held result, even though this test programs no
        // strings.
        EXPECT_NE(m_server->BrowseResult(), nullptr);
    }
}

// The result code and the text are independent. The code comes back as the OPC server gave it,
// while the out string is filled in every case: with the server's text if there is one, else with
// the literal text "E_FAIL", even when the call succeeded.
TEST_F(BrowseTest, GetItemIDAlwaysHandsOutAString) {
    struct Case {
        const char* label;
        HRESULT hr;
        std::optional<std::wstring> text;   // the OPC server's; nullopt = none
        const wchar_t* expected;
    };
    const Case cases[] = {
        {"text", S_OK, std::wstring(L"Plant.Area1.Tag1"), L"Plant.Area1.Tag1"},
        {"empty text", S_OK, std::wstring(), L""},
        {"rejected", E_INVALIDARG, std::nullopt, L"E_FAIL"},
        {"success without text", S_OK, std::nullopt, L"E_FAIL"},
    };
    Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fake().getItemID.hr = c.hr;
        // Overwrites the entry for Tag1 in each round; nullopt makes the fake deliver no text at
        // all, which differs from the empty string of the case before.
        Fake().getItemID.ids[L"Tag1"] = c.text;
        ScopedBstr in(L"Tag1");
        ScopedBstr out;
        EXPECT_EQ(Browse().GetItemID(in.get(), out.put()), c.hr);
        // Stops the test on null, because the next check builds a string from this pointer.
        ASSERT_NE(out.get(), nullptr);
        EXPECT_EQ(std::wstring(out.get(), SysStringLen(out.get())), c.expected);
        EXPECT_EQ(Log().Last("IOPCBrowseServerAddressSpace::GetItemID").Arg("szItemDataID"), "Tag1");
    }
}

// Before the first browse there is nothing to enumerate, so the member fails and leaves the
// pointer null. The same call succeeds once a browse has left a result.
TEST_F(BrowseTest, NewEnumNeedsABrowseResult) {
    Connect();
    IUnknown* e = nullptr;
    EXPECT_EQ(Browse().get__NewEnum(&e), E_FAIL);
    EXPECT_EQ(e, nullptr);
    BrowseItems({L"A", L"B"});
    ComPtr<IEnumVARIANT> items = BrowseEnum();
    ASSERT_TRUE(items);
    EXPECT_EQ(Drain(items.get()), (Strings{L"A", L"B"}));
}

// The server object's own collection has two sources: the held browse result if there is one, else
// the groups. The type of the first element, VT_BSTR or VT_DISPATCH, tells which one was used.
TEST_F(BrowseTest, ServerCollectionYieldsBrowseResultsWhileOneIsHeld) {
    Connect();
    AddNamedGroup(L"Group");
    // Asks for a new collection on each call, since the choice between strings and groups is made
    // when get__NewEnum runs.
    auto collection = [this]() {
        ComPtr<IUnknown> unk;
        EXPECT_EQ(Server().get__NewEnum(unk.put()), S_OK);
        ComPtr<IEnumVARIANT> e;
        EXPECT_EQ(unk.query(IID_IEnumVARIANT, &e), S_OK);
        return e;
    };
    auto first = [](IEnumVARIANT* e) {
        OwnedVariant v;
        ULONG fetched = 0;
        EXPECT_EQ(e->Next(1, v.put(), &fetched), S_OK);
        return v;
    };
    // The temporary ComPtr lives until the end of the full expression, so the raw pointer stays
    // valid throughout the call of first.
    OwnedVariant v = first(collection().get());
    EXPECT_EQ(v.vt(), VT_DISPATCH);

    BrowseItems({L"Tag1"});
    v = first(collection().get());
    EXPECT_EQ(v.Text(), "VT_BSTR:\"Tag1\"");

    // A failed browse holds no result: groups again, and _NewEnum of the
    // browse interface fails.
    Fake().browseAccessPaths.hr = E_INVALIDARG;
    ScopedBstr item(L"Tag1");
    EXPECT_EQ(Browse().BrowseAccessPaths(item.get()), E_INVALIDARG);
    EXPECT_EQ(m_server->BrowseResult(), nullptr);
    IUnknown* e = nullptr;
    EXPECT_EQ(Browse().get__NewEnum(&e), E_FAIL);
    v = first(collection().get());
    EXPECT_EQ(v.vt(), VT_DISPATCH);
}

// There is one held result, shared by both browse members: a success of either replaces it and a
// failure of either drops it.
TEST_F(BrowseTest, EveryBrowseReplacesTheHeldResult) {
    Connect();
    BrowseItems({L"Old"});
    // Taken before the second browse, so that it still refers to the result that is about to be
    // replaced.
    ComPtr<IEnumVARIANT> old = BrowseEnum();
    Fake().browseAccessPaths.strings = {L"Path1", L"Path2"};
    ScopedBstr item(L"Tag1");
    EXPECT_EQ(Browse().BrowseAccessPaths(item.get()), S_OK);
    EXPECT_EQ(Log().Last("IOPCBrowseServerAddressSpace::BrowseAccessPaths").Arg("szItemID"), "Tag1");
    EXPECT_EQ(Drain(BrowseEnum().get()), (Strings{L"Path1", L"Path2"}));
    // An enumerator made earlier keeps its own result alive.
    EXPECT_EQ(Drain(old.get()), Strings{L"Old"});
    // A failing BrowseOPCItemIDs also leaves none.
    Fake().browseOPCItemIDs.hr = E_FAIL;
    OwnedVariant filter;
    EXPECT_EQ(Browse().BrowseOPCItemIDs(OPC_FLAT, nullptr, *filter.get(), 0), E_FAIL);
    EXPECT_EQ(m_server->BrowseResult(), nullptr);
}

// The position belongs to the held result, not to the enumerator objects. After a takes S1 to S3,
// b goes on with S4 and S5, and nothing is left for a.
TEST_F(BrowseTest, TwoEnumeratorsShareOnePosition) {
    Connect();
    BrowseItems({L"S1", L"S2", L"S3", L"S4", L"S5"});
    ComPtr<IEnumVARIANT> a = BrowseEnum();
    ComPtr<IEnumVARIANT> b = BrowseEnum();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    VARIANT v[3];
    ULONG fetched = 0;
    EXPECT_EQ(a->Next(3, v, &fetched), S_OK);
    EXPECT_EQ(fetched, 3u);
    // Each element owns its BSTR, which the caller has to free.
    for (VARIANT& x : v) VariantClear(&x);
    EXPECT_EQ(Drain(b.get()), (Strings{L"S4", L"S5"}));
    EXPECT_EQ(Drain(a.get()), Strings{});
}

// The enumerator holds its own reference to the result and needs nothing from the server object
// once it is made.
TEST_F(BrowseTest, EnumeratorOutlivesTheServerObject) {
    Connect();
    BrowseItems({L"A", L"B"});
    ComPtr<IEnumVARIANT> e = BrowseEnum();
    DropServer();
    EXPECT_EQ(Drain(e.get()), (Strings{L"A", L"B"}));
}

// Each case gets a new server object holding A, an empty string and C, because a position once
// moved cannot be set back through the enumerator.
TEST_F(BrowseTest, BrowseEnumeratorNextSkipResetClone) {
    struct Case {
        const char* label;
        std::function<void(IEnumVARIANT*)> run;
    };
    const Case cases[] = {
        {"Next 1 repeatedly yields every string once, then S_FALSE",
         [](IEnumVARIANT* e) { EXPECT_EQ(Drain(e), (Strings{L"A", L"", L"C"})); }},
        {"Next 10 with 3 left",
         [](IEnumVARIANT* e) {
             VARIANT v[10];
             for (VARIANT& x : v) {
                 x.vt = VT_I4;   // overwritten by Next
                 x.lVal = 5;
             }
             ULONG fetched = 0;
             // Ten are asked for and three are left: the result is S_FALSE, the count 3, and
             // elements 3 to 9 are set to VT_EMPTY over the VT_I4 put there before.
             EXPECT_EQ(e->Next(10, v, &fetched), S_FALSE);
             EXPECT_EQ(fetched, 3u);
             for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i].vt, VT_BSTR) << i;
             ASSERT_NE(v[1].bstrVal, nullptr) << "an empty string must be an empty BSTR";
             EXPECT_EQ(SysStringLen(v[1].bstrVal), 0u);
             for (int i = 3; i < 10; ++i) EXPECT_EQ(v[i].vt, VT_EMPTY) << i;
             for (VARIANT& x : v) VariantClear(&x);
         }},
        {"Next 2 without a fetched count",
         [](IEnumVARIANT* e) {
             VARIANT v[2];
             for (VARIANT& x : v) {
                 x.vt = VT_I4;
                 x.lVal = 5;
             }
             // With more than one element asked for, a caller without the count could not tell how
             // many arrived. The call is refused before anything is written or consumed, so the
             // Drain below still finds all three strings.
             EXPECT_EQ(e->Next(2, v, nullptr), E_INVALIDARG);
             EXPECT_EQ(v[0].vt, VT_I4) << "the elements are not touched";
             EXPECT_EQ(Drain(e), (Strings{L"A", L"", L"C"}));
         }},
        {"Next 1 without a fetched count",
         [](IEnumVARIANT* e) {
             OwnedVariant v;
             // For a single element the result code alone tells whether it was delivered, so the
             // count may be left out.
             EXPECT_EQ(e->Next(1, v.put(), nullptr), S_OK);
             EXPECT_EQ(v.Text(), "VT_BSTR:\"A\"");
         }},
        {"Skip passes through",
         [](IEnumVARIANT* e) {
             EXPECT_EQ(e->Skip(2), S_OK);
             // The first Skip passed A and the empty string, leaving only C. Asking for five more
             // moves to the end and reports S_FALSE.
             EXPECT_EQ(e->Skip(5), S_FALSE);
             EXPECT_EQ(Drain(e), Strings{});
         }},
        {"Reset restarts nothing",
         [](IEnumVARIANT* e) {
             EXPECT_EQ(Drain(e).size(), 3u);
             // Reset reports success without moving the position, so callers must browse again to
             // see the strings a second time.
             EXPECT_EQ(e->Reset(), S_OK);
             EXPECT_EQ(Drain(e), Strings{});
         }},
        {"Clone wraps nothing; the original goes on",
         [](IEnumVARIANT* e) {
             OwnedVariant first;
             ULONG fetched = 0;
             EXPECT_EQ(e->Next(1, first.put(), &fetched), S_OK);
             ComPtr<IEnumVARIANT> clone;
             ASSERT_EQ(e->Clone(clone.put()), S_OK);
             ASSERT_TRUE(clone);
             // The clone is a working enumerator without a result behind it: it is at its end from
             // the start, and using it does not move the original, which still has the empty
             // string and C to deliver.
             EXPECT_EQ(Drain(clone.get()), Strings{});
             EXPECT_EQ(clone->Skip(1), S_FALSE);
             EXPECT_EQ(clone->Reset(), S_OK);
             EXPECT_EQ(Drain(e), (Strings{L"", L"C"}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Connect();
        BrowseItems({L"A", L"", L"C"});
        ComPtr<IEnumVARIANT> e = BrowseEnum();
        ASSERT_TRUE(e);
        c.run(e.get());
        e.reset();
        DropServer();
        m_reg.reset();
    }
}

// Unlike the group enumerator, which is the server object under another interface, this one is a
// separate object. Its IDispatch resolves no enumerator names, and no server interface can be
// reached from it.
TEST_F(BrowseTest, BrowseEnumeratorAnswersOnlyEnumVariantAndAStandardDispatch) {
    Connect();
    BrowseItems({L"A"});
    ComPtr<IEnumVARIANT> e = BrowseEnum();
    ComPtr<IDispatch> disp;
    ASSERT_EQ(e.query(IID_IDispatch, &disp), S_OK);
    LPOLESTR name = const_cast<LPOLESTR>(L"Next");
    DISPID id = 0;
    EXPECT_NE(disp->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    ComPtr<IOPCServerDisp> server;
    EXPECT_EQ(e.query(IID_IOPCServerDisp, &server), E_NOINTERFACE);
}

}  // namespace
}  // namespace talvorn::test
