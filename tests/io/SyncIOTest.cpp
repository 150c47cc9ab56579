// The group's synchronous part: what a read puts into the caller's arrays
// and the item cache, per-item failures and handles the group does not hold,
// the optional arrays, and a write that leaves the cached values alone.
#include <gtest/gtest.h>

#include "GroupFixture.h"
#include "frame/DateTime.h"

namespace talvorn::test {

namespace {

const WORD kQualityGood = 0xC0;

class SyncIOTest : public GroupTest {
protected:
    // A connected group with items 1000 (VT_I4 10), 1001 (VT_I4 11) and 1002
    // (the string "two"), all of quality 0xC0 at the fake's default time.
    void SetUpGroup() {
        AddGroup();
        Fake().itemRules[L"Tag0"].value = OwnedVariant::I4(10);
        Fake().itemRules[L"Tag1"].value = OwnedVariant::I4(11);
        Fake().itemRules[L"Tag2"].value = OwnedVariant::Str(L"two");
        AddItems(3);
        Log().Clear();
    }

    static OwnedVariant Handles(std::initializer_list<LONG> h) { return OwnedVariant::I4Array(h); }

    // Result arrays pre-filled with markers, so untouched elements show.
    struct Results {
        OwnedVariant values, qualities, timeStamps, errors;
        explicit Results(LONG n)
            : values(NewArray(VT_VARIANT, n)), qualities(NewArray(VT_I2, n)), timeStamps(NewArray(VT_DATE, n)),
              errors(NewArray(VT_I4, n)) {
            for (LONG i = 0; i < n; ++i) {
                OwnedVariant marker = OwnedVariant::I4(-1);
                SafeArrayPutElement(values.get()->parray, &i, marker.get());
                SHORT q = -1;
                SafeArrayPutElement(qualities.get()->parray, &i, &q);
                DATE d = -1.0;
                SafeArrayPutElement(timeStamps.get()->parray, &i, &d);
                LONG e = -1;
                SafeArrayPutElement(errors.get()->parray, &i, &e);
            }
        }
    };

    HRESULT Read(std::initializer_list<LONG> handles, Results& r, short source = 2) {
        OwnedVariant h = Handles(handles);
        return m_group->SyncIOPart().Read(source, static_cast<LONG>(handles.size()), *h.get(), r.values.get(),
                                       r.qualities.get(), r.timeStamps.get(), r.errors.get());
    }

    static DATE DefaultDate() {
        DATE d = 0;
        EXPECT_TRUE(FileTimeToLocalDate(DefaultTimeStamp(), &d));
        return d;
    }
};

TEST_F(SyncIOTest, ReadOfThreeItemsWithTheSecondFailing) {
    SetUpGroup();
    Fake().syncRead.errors[1001] = OPC_E_BADRIGHTS;
    OPCItem* second = Item(1001);
    const HRESULT readErrorBefore = second->ReadError();
    Results r(3);
    EXPECT_EQ(Read({1000, 1001, 1002}, r), S_FALSE);

    EXPECT_EQ(Log().Last("IOPCSyncIO::Read").Arg("dwSource"), "2");
    EXPECT_EQ(Log().Last("IOPCSyncIO::Read").Arg("phServer"), "[1000,1001,1002]");
    EXPECT_EQ(I4s(r.errors), (std::vector<LONG>{S_OK, OPC_E_BADRIGHTS, S_OK}));
    EXPECT_EQ(VariantTexts(r.values), (std::vector<std::string>{"VT_I4:10", "VT_I4:-1", "VT_BSTR:\"two\""}));
    EXPECT_EQ(Elements<SHORT>(*r.qualities.get()), (std::vector<SHORT>{kQualityGood, -1, kQualityGood}));
    EXPECT_EQ(Elements<DATE>(*r.timeStamps.get()), (std::vector<DATE>{DefaultDate(), -1.0, DefaultDate()}));

    // The failed item's cache is untouched; the others are brought up to date.
    EXPECT_EQ(second->Value().vt, VT_EMPTY);
    EXPECT_EQ(second->Quality(), 0);
    EXPECT_EQ(second->TimeStamp().Date(), 0.0);
    EXPECT_EQ(second->ReadError(), readErrorBefore);
    for (DWORD h : {1000u, 1002u}) {
        SCOPED_TRACE(h);
        OPCItem* item = Item(h);
        EXPECT_EQ(item->Quality(), kQualityGood);
        EXPECT_EQ(item->TimeStamp().Date(), DefaultDate());
        EXPECT_EQ(item->ReadError(), S_OK);
    }
    EXPECT_EQ(OwnedVariant(Item(1000)->Value()).Text(), "VT_I4:10");
    EXPECT_EQ(OwnedVariant(Item(1002)->Value()).Text(), "VT_BSTR:\"two\"");
}

TEST_F(SyncIOTest, ReadOfAHandleTheGroupDoesNotHold) {
    SetUpGroup();
    Fake().AddItemDirect(2000, L"Elsewhere").value = OwnedVariant::I4(77);
    Results r(2);
    EXPECT_EQ(Read({1000, 2000}, r), S_FALSE);
    EXPECT_EQ(I4s(r.errors), (std::vector<LONG>{S_OK, OPC_E_INVALIDHANDLE}));
    // The server's answer still fills the caller's arrays.
    EXPECT_EQ(VariantTexts(r.values), (std::vector<std::string>{"VT_I4:10", "VT_I4:77"}));
    EXPECT_EQ(Elements<SHORT>(*r.qualities.get())[1], kQualityGood);
    EXPECT_EQ(Elements<DATE>(*r.timeStamps.get())[1], DefaultDate());
    EXPECT_EQ(m_group->Items().size(), 3u);
}

struct OmittedRow {
    const char* label;
    int form;   // 0: VT_ERROR, 1: VT_EMPTY, 2: null pointer
};

class SyncReadOmittedTest : public SyncIOTest, public ::testing::WithParamInterface<OmittedRow> {};

TEST_P(SyncReadOmittedTest, ReadWithOnlyTheTwoRequiredArrays) {
    SetUpGroup();
    OwnedVariant values = NewArray(VT_VARIANT, 2);
    OwnedVariant omitted = GetParam().form == 0 ? Omitted() : OwnedVariant();
    VARIANT* opt = GetParam().form == 2 ? nullptr : omitted.get();
    OwnedVariant h = Handles({1002, 1000});
    EXPECT_EQ(m_group->SyncIOPart().Read(1, 2, *h.get(), values.get(), opt, opt, opt), S_OK);
    EXPECT_EQ(Log().Last("IOPCSyncIO::Read").Arg("dwSource"), "1");
    EXPECT_EQ(VariantTexts(values), (std::vector<std::string>{"VT_BSTR:\"two\"", "VT_I4:10"}));
    EXPECT_EQ(OwnedVariant(Item(1002)->Value()).Text(), "VT_BSTR:\"two\"");
    EXPECT_EQ(Item(1000)->Quality(), kQualityGood);
    EXPECT_EQ(omitted.vt(), GetParam().form == 0 ? VT_ERROR : VT_EMPTY);
}

INSTANTIATE_TEST_SUITE_P(Rows, SyncReadOmittedTest,
                         ::testing::Values(OmittedRow{"VtError", 0}, OmittedRow{"VtEmpty", 1},
                                           OmittedRow{"NullPointer", 2}),
                         [](const auto& info) { return std::string(info.param.label); });

struct RejectedRow {
    const char* label;
    VARTYPE values, qualities, timeStamps, errors;
    bool valuesOmitted;
};

class SyncReadRejectedTest : public SyncIOTest, public ::testing::WithParamInterface<RejectedRow> {};

TEST_P(SyncReadRejectedTest, WrongArrayIsRefusedBeforeTheServer) {
    const RejectedRow& row = GetParam();
    SetUpGroup();
    OwnedVariant values = row.valuesOmitted ? Omitted() : NewArray(row.values, 1);
    OwnedVariant qualities = NewArray(row.qualities, 1), times = NewArray(row.timeStamps, 1),
                 errors = NewArray(row.errors, 1);
    OwnedVariant h = Handles({1000});
    EXPECT_EQ(m_group->SyncIOPart().Read(2, 1, *h.get(), values.get(), qualities.get(), times.get(), errors.get()),
              E_INVALIDARG);
    EXPECT_EQ(Log().Size(), 0u) << Log().Dump();
    EXPECT_EQ(Item(1000)->Value().vt, VT_EMPTY);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SyncReadRejectedTest,
    ::testing::Values(RejectedRow{"QualitiesAsI4", VT_VARIANT, VT_I4, VT_DATE, VT_I4, false},
                      RejectedRow{"TimeStampsAsR8", VT_VARIANT, VT_I2, VT_R8, VT_I4, false},
                      RejectedRow{"ErrorsAsVariants", VT_VARIANT, VT_I2, VT_DATE, VT_VARIANT, false},
                      RejectedRow{"ValuesAsI4", VT_I4, VT_I2, VT_DATE, VT_I4, false},
                      RejectedRow{"ValuesOmitted", VT_VARIANT, VT_I2, VT_DATE, VT_I4, true}),
    [](const auto& info) { return std::string(info.param.label); });

struct NoArraysRow {
    const char* label;
    bool omitValues, omitErrors;
    HRESULT serverHr, expected;
};

class SyncReadNoArraysTest : public SyncIOTest, public ::testing::WithParamInterface<NoArraysRow> {};

TEST_P(SyncReadNoArraysTest, NothingIsReadWithoutBothArrays) {
    const NoArraysRow& row = GetParam();
    SetUpGroup();
    Fake().syncRead.omitValues = row.omitValues;
    Fake().syncRead.omitErrors = row.omitErrors;
    Fake().syncRead.hr = row.serverHr;
    Results r(3);
    // The string value of 1002 is in the states the server hands out: the
    // leak check sees it unless the array's VARIANTs are cleared.
    EXPECT_EQ(Read({1000, 1001, 1002}, r), row.expected);
    EXPECT_EQ(I4s(r.errors), (std::vector<LONG>{-1, -1, -1}));
    EXPECT_EQ(VariantTexts(r.values), (std::vector<std::string>{"VT_I4:-1", "VT_I4:-1", "VT_I4:-1"}));
    EXPECT_EQ(Item(1000)->Value().vt, VT_EMPTY);
}

INSTANTIATE_TEST_SUITE_P(Rows, SyncReadNoArraysTest,
                         ::testing::Values(NoArraysRow{"NoStatesSOk", true, false, S_OK, E_FAIL},
                                           NoArraysRow{"NoErrorsSOk", false, true, S_OK, E_FAIL},
                                           NoArraysRow{"NoErrorsSFalse", false, true, S_FALSE, S_FALSE}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SyncIOTest, ReadOfNoItemsStillCallsTheServer) {
    SetUpGroup();
    Results r(1);
    OwnedVariant h = Handles({1000});
    EXPECT_EQ(m_group->SyncIOPart().Read(1, 0, *h.get(), r.values.get(), nullptr, nullptr, r.errors.get()), S_OK);
    EXPECT_EQ(Log().Last("IOPCSyncIO::Read").Arg("dwCount"), "0");
    EXPECT_EQ(I4s(r.errors), (std::vector<LONG>{-1}));
}

struct ReadValueRow {
    const char* label;
    OwnedVariant (*value)();
    std::string text;
};

class SyncReadValueTest : public SyncIOTest, public ::testing::WithParamInterface<ReadValueRow> {};

// Whatever kind of value the server reads, the caller's element and the
// item's cache each end up with a value of their own (a handle the group
// does not hold hands the caller the server's), what the caller's element
// held before is given back, and the server's values are freed (the
// fixture's leak checks see any string or array left over or freed twice).
TEST_P(SyncReadValueTest, CallerAndCacheEachGetTheirOwnValue) {
    const ReadValueRow& row = GetParam();
    SetUpGroup();
    Fake().FindItem(1002)->value = row.value();
    Fake().AddItemDirect(2000, L"Elsewhere").value = row.value();
    // Elements the read replaces: strings, which must be freed.
    OwnedVariant values = VariantArray({OwnedVariant::Str(L"old 0"), OwnedVariant::Str(L"old 1")});
    OwnedVariant h = Handles({1002, 2000});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(m_group->SyncIOPart().Read(2, 2, *h.get(), values.get(), nullptr, nullptr, nullptr), S_FALSE);
        EXPECT_EQ(VariantTexts(values), (std::vector<std::string>{row.text, row.text}));
        EXPECT_EQ(OwnedVariant(Item(1002)->Value()).Text(), row.text);
    }
    // The caller's copy goes; the cache's stays whole.
    VARIANT callers;
    VariantInit(&callers);
    LONG index = 0;
    ASSERT_EQ(SafeArrayGetElement(values.get()->parray, &index, &callers), S_OK);
    const VARIANT& cached = Item(1002)->Value();
    EXPECT_EQ(callers.vt, cached.vt);
    if (cached.vt == VT_BSTR) {
        EXPECT_NE(callers.bstrVal, cached.bstrVal);
    }
    if (cached.vt & VT_ARRAY) {
        EXPECT_NE(callers.parray, cached.parray);
    }
    VariantClear(&callers);
    values = OwnedVariant();
    EXPECT_EQ(OwnedVariant(Item(1002)->Value()).Text(), row.text);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SyncReadValueTest,
    ::testing::Values(ReadValueRow{"I4", [] { return OwnedVariant::I4(7); }, "VT_I4:7"},
                      ReadValueRow{"R8", [] { return OwnedVariant::R8(2.5); }, "VT_R8:2.5"},
                      ReadValueRow{"Bool", [] { return OwnedVariant::Bool(true); }, "VT_BOOL:-1"},
                      ReadValueRow{"Empty", [] { return OwnedVariant(); }, "VT_EMPTY"},
                      ReadValueRow{"String", [] { return OwnedVariant::Str(L"text"); }, "VT_BSTR:\"text\""},
                      ReadValueRow{"EmptyString", [] { return OwnedVariant::Str(L""); }, "VT_BSTR:\"\""},
                      ReadValueRow{"I4Array", [] { return OwnedVariant::I4Array({1, 2, 3}); }, "VT_ARRAY|VT_I4:[1,2,3]"},
                      ReadValueRow{"StringArray", [] { return OwnedVariant::StrArray({L"a", L"bc"}); },
                                   "VT_ARRAY|VT_BSTR:[\"a\",\"bc\"]"}),
    [](const auto& info) { return std::string(info.param.label); });

// One item read again and again while the server's value changes form:
// strings of the same and of other lengths, a number between them, arrays
// of the same and of another shape. After every read the caller's element
// and the cache hold the value just read, each in storage of its own, and
// quality and timestamp follow the value (the fixture's leak checks see
// any string or array a read left behind or freed twice).
TEST_F(SyncIOTest, ReadsOfChangingFormsKeepCallerAndCacheApart) {
    SetUpGroup();
    const std::vector<OwnedVariant> sequence = {
        OwnedVariant::Str(L"abc"),        OwnedVariant::Str(L"xyz"),       OwnedVariant::Str(L"longer"),
        OwnedVariant::Str(L"ab"),         OwnedVariant::I4(5),             OwnedVariant::Str(L"cd"),
        OwnedVariant::I4Array({1, 2}),    OwnedVariant::I4Array({3, 4}),   OwnedVariant::I4Array({5, 6, 7}),
        OwnedVariant::I2Array({8, 9, 10}), OwnedVariant::StrArray({L"e"}), OwnedVariant::StrArray({L"f"}),
        OwnedVariant::Str(L"end")};
    OwnedVariant h = Handles({1002});
    OwnedVariant values = VariantArray({OwnedVariant::Str(L"the caller's own")});
    OwnedVariant qualities = NewArray(VT_I2, 1);
    FILETIME stamp = DefaultTimeStamp();
    for (size_t round = 0; round < sequence.size(); ++round) {
        SCOPED_TRACE(sequence[round].Text());
        Fake().FindItem(1002)->value = sequence[round];
        Fake().FindItem(1002)->quality = static_cast<WORD>(0xC0 - round);
        stamp.dwHighDateTime += 1;
        Fake().FindItem(1002)->timeStamp = stamp;
        ASSERT_EQ(m_group->SyncIOPart().Read(2, 1, *h.get(), values.get(), qualities.get(), nullptr, nullptr), S_OK);
        EXPECT_EQ(VariantTexts(values), std::vector<std::string>{sequence[round].Text()});
        EXPECT_EQ(OwnedVariant(Item(1002)->Value()).Text(), sequence[round].Text());
        EXPECT_EQ(Item(1002)->Quality(), 0xC0 - round);
        DATE expected = 0;
        ASSERT_TRUE(FileTimeToLocalDate(stamp, &expected));
        EXPECT_EQ(Item(1002)->TimeStamp().Date(), expected);
        const VARIANT& callers = static_cast<const VARIANT*>(values.get()->parray->pvData)[0];
        const VARIANT& cached = Item(1002)->Value();
        if (cached.vt == VT_BSTR) {
            EXPECT_NE(callers.bstrVal, cached.bstrVal);
        }
        if (cached.vt & VT_ARRAY) {
            EXPECT_NE(callers.parray, cached.parray);
        }
    }
}

TEST_F(SyncIOTest, WriteRecordsEachResultAndLeavesTheCachedValue) {
    SetUpGroup();
    Results r(1);
    ASSERT_EQ(Read({1000}, r), S_OK);   // the cache now holds the server's 10
    Log().Clear();
    // The server answers S_FALSE (a success) for 1000, fails 1001, and knows
    // 2000, which the group does not hold.
    Fake().AddItemDirect(2000, L"Elsewhere");
    Fake().syncWrite.errors[1000] = S_FALSE;
    Fake().syncWrite.errors[1001] = OPC_E_BADTYPE;
    const HRESULT writeErrorBefore = Item(1001)->WriteError();
    OwnedVariant h = Handles({1000, 1001, 2000});
    OwnedVariant values = VariantArray({OwnedVariant::Str(L"new"), OwnedVariant::I4(5), OwnedVariant::I4(6)});
    OwnedVariant errors = NewArray(VT_I4, 3);
    EXPECT_EQ(m_group->SyncIOPart().Write(3, *h.get(), *values.get(), errors.get()), S_FALSE);
    EXPECT_EQ(I4s(errors), (std::vector<LONG>{S_FALSE, OPC_E_BADTYPE, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(Log().Last("IOPCSyncIO::Write").Arg("phServer"), "[1000,1001,2000]");
    EXPECT_EQ(Fake().FindItem(1000)->value.Text(), "VT_BSTR:\"new\"");

    EXPECT_EQ(OwnedVariant(Item(1000)->Value()).Text(), "VT_I4:10");
    EXPECT_EQ(Item(1000)->WriteError(), S_FALSE);
    EXPECT_EQ(Item(1001)->WriteError(), writeErrorBefore);
}

TEST_F(SyncIOTest, WriteWithoutTheErrorArray) {
    SetUpGroup();
    Fake().syncWrite.omitErrors = true;
    OwnedVariant h = Handles({1000});
    OwnedVariant values = VariantArray({OwnedVariant::I4(1)});
    EXPECT_EQ(m_group->SyncIOPart().Write(1, *h.get(), *values.get(), nullptr), E_FAIL);
    Fake().syncWrite.hr = OPC_E_BADRIGHTS;
    EXPECT_EQ(m_group->SyncIOPart().Write(1, *h.get(), *values.get(), nullptr), OPC_E_BADRIGHTS);
}

TEST_F(SyncIOTest, SyncIOMissingFromTheOPCGroup) {
    SetUpGroup();
    Fake().Refuse(IID_IOPCSyncIO);
    Results r(1);
    EXPECT_EQ(Read({1000}, r), E_NOINTERFACE);
    OwnedVariant h = Handles({1000});
    OwnedVariant values = VariantArray({OwnedVariant::I4(1)});
    EXPECT_EQ(m_group->SyncIOPart().Write(1, *h.get(), *values.get(), nullptr), E_NOINTERFACE);
}

TEST_F(SyncIOTest, DisconnectedGroupAnswersEFail) {
    SetUpGroup();
    RemoveGroup(m_group);
    Log().Clear();
    Results r(1);
    EXPECT_EQ(Read({1000}, r), E_FAIL);
    OwnedVariant h = Handles({1000});
    OwnedVariant values = VariantArray({OwnedVariant::I4(1)});
    EXPECT_EQ(m_group->SyncIOPart().Write(1, *h.get(), *values.get(), nullptr), E_FAIL);
    EXPECT_EQ(Log().Size(), 0u) << Log().Dump();
}

}  // namespace

}  // namespace talvorn::test

namespace talvorn::test {
namespace {

// A handle array whose descriptor claims two elements but has no data block
// behind them: with Count 2 that is an array too small for Count, refused
// before the server is called, and left unlocked so the caller can destroy
// it. With Count 0 it is an empty list.
TEST_F(GroupTest, ReadWithHandleArrayWithoutDataBlock) {
    AddGroup();
    AddItems(2);
    for (LONG count : {2L, 0L}) {
        SCOPED_TRACE(count);
        Log().Clear();
        SAFEARRAY* psa = nullptr;
        ASSERT_EQ(SafeArrayAllocDescriptorEx(VT_I4, 1, &psa), S_OK);
        psa->rgsabound[0].cElements = 2;
        VARIANT handles;
        handles.vt = VT_ARRAY | VT_I4;
        handles.parray = psa;
        OwnedVariant values = NewArray(VT_VARIANT, 2);
        HRESULT hr = m_group->SyncIOPart().Read(2, count, handles, values.get(), nullptr, nullptr, nullptr);
        if (count) {
            EXPECT_EQ(hr, E_INVALIDARG);
            EXPECT_EQ(Log().Count("IOPCSyncIO::Read"), 0u);
        } else {
            EXPECT_EQ(Log().Count("IOPCSyncIO::Read"), 1u);
        }
        EXPECT_EQ(psa->cLocks, 0u);
        EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
        EXPECT_EQ(values.get()->parray->cLocks, 0u);
    }
}

}  // namespace
}  // namespace talvorn::test
