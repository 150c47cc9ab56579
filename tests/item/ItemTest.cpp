// The item object: its cache and properties, its own device read and write
// and the two property puts that reach the OPC group, against one item of
// the fake OPC group; and what a detached item still answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frame/DateTime.h"
#include "frame/LiveObjects.h"
#include "frame/Scoped.h"
#include "group/GroupTestSupport.h"
#include "support/LeakCheckedTest.h"
#include "support/StreamBuilder.h"

namespace talvorn::test {
namespace {

const HRESULT kBadRights = static_cast<HRESULT>(0xC0040006L);   // OPC_E_BADRIGHTS

// Binds one item to one fake server item through server handle 1000. item and disp point at the
// same object, and only disp owns a reference, so item dangles once disp is reset. The tests use
// disp for what a client can call and item for state the interface does not give out directly.
class ItemTest : public LeakCheckedTest {
protected:
    FakeGroupConnection conn;
    OPCItem* item = nullptr;
    ComPtr<IOPCItemDisp> disp;   // the test's (the construction) reference

    // The fake's item is set up first, then the item under test is given the matching handle by
    // hand instead of through an add call. Device calls therefore carry phServer [1000] and find
    // this entry.
    ItemTest() {
        FakeItem& f = conn.fake->AddItemDirect(1000, L"Tag1", 1000);
        f.value = OwnedVariant::I4(42);
        f.quality = 0xC0;
        f.timeStamp = UtcFileTime(2021, 6, 15, 10, 30, 45, 500);
        item = new OPCItem();
        ScopedBstr path(L"Path1"), id(L"Tag1");
        // The access path comes before the ID. Both are BSTRs, so swapping them would compile
        // without complaint and only show up as wrong strings. The -1 is VARIANT_TRUE, and 77 is
        // the client handle that BuildItemDef later reports.
        item->Init(conn.itemMgt.get(), path.get(), id.get(), -1, VT_I2, 77);
        item->SetServerHandle(1000);
        item->SetDispatch(item->GetIDispatch());
        // Attach adopts the construction reference without adding another, which makes
        // disp.reset() the final release that FinalReleaseLetsGoOfTheOpcGroup counts on.
        disp = ComPtr<IOPCItemDisp>::Attach(static_cast<IOPCItemDisp*>(item->GetIDispatch()));
        // Cleared last, so that tests which expect an empty log, or an exact list of calls, see
        // only what they caused themselves.
        conn.Log().Clear();
    }

    // A cache the server's answer can be told apart from.
    void FillCache() {
        // Each part differs from what the fake server would answer: VT_R8 2.5 against VT_I4 42,
        // quality 0x18 against 0xC0, and 40000.25 (6 July 2009, 06:00) against a date in 2021. The
        // errors -5 and -6 differ from S_OK and from each other, so a mix-up of read and write
        // shows too.
        VARIANT value;
        value.vt = VT_R8;
        value.dblVal = 2.5;
        item->UpdateCache(&value, 0x18, DateTime(40000.25));
        item->SetReadError(-5);
        item->SetWriteError(-6);
    }
    DATE ServerDate() const {
        // Converts the fake's UTC time stamp with the local time zone of the machine, so the
        // expected date is computed here and not written as a constant that would hold in one zone
        // only.
        DATE d = 0;
        EXPECT_TRUE(FileTimeToLocalDate(conn.fake->FindItem(1000)->timeStamp, &d));
        return d;
    }
};

TEST_F(ItemTest, ANewItemHasEmptyCacheAndDefaults) {
    // This item never gets an Init, unlike the fixture's, so the values below are the
    // constructor's own.
    ComPtr<IOPCItemDisp> fresh =
        ComPtr<IOPCItemDisp>::Attach(static_cast<IOPCItemDisp*>((new OPCItem())->GetIDispatch()));
    // The outputs start with values other than the expected ones, for example quality -1 where 0
    // is expected and client 0 where -1 is expected. A getter that returned S_OK without writing
    // would fail here.
    short quality = -1;
    DATE stamp = -1;
    OwnedVariant value = OwnedVariant::I4(1);
    LONG client = 0, server = -1, rights = -1;
    short requested = -1;
    VARIANT_BOOL active = 0;
    BSTR id = nullptr, path = nullptr;
    EXPECT_EQ(S_OK, fresh->get_Quality(&quality));
    EXPECT_EQ(S_OK, fresh->get_TimeStamp(&stamp));
    EXPECT_EQ(S_OK, fresh->get_Value(value.put()));
    EXPECT_EQ(S_OK, fresh->get_ClientHandle(&client));
    EXPECT_EQ(S_OK, fresh->get_ServerHandle(&server));
    EXPECT_EQ(S_OK, fresh->get_AccessRights(&rights));
    EXPECT_EQ(S_OK, fresh->get_RequestedDataType(&requested));
    EXPECT_EQ(S_OK, fresh->get_Active(&active));
    EXPECT_EQ(S_OK, fresh->get_ItemID(&id));
    EXPECT_EQ(S_OK, fresh->get_AccessPath(&path));
    EXPECT_EQ(quality, 0);
    EXPECT_EQ(stamp, 0.0);
    EXPECT_EQ(value.vt(), VT_EMPTY);
    EXPECT_EQ(client, -1);
    EXPECT_EQ(server, 0);
    EXPECT_EQ(rights, 0);
    EXPECT_EQ(requested, VT_EMPTY);
    // The default is 1, not VARIANT_TRUE (-1), which is what the fixture's Init stores. Code that
    // compares a fresh item's flag with VARIANT_TRUE would take it for inactive; test against zero
    // instead.
    EXPECT_EQ(active, 1);
    ASSERT_NE(id, nullptr);   // empty strings, never null
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(SysStringLen(id), 0u);
    EXPECT_EQ(SysStringLen(path), 0u);
    SysFreeString(id);
    SysFreeString(path);
}

TEST_F(ItemTest, InitAndBuildItemDef) {
    OPCITEMDEF def;
    // Filled with junk so that a member BuildItemDef forgets to set cannot pass as zero by luck.
    // This matters most for dwBlobSize and pBlob, which are expected to be 0 and null.
    memset(&def, 0xAB, sizeof(def));
    item->BuildItemDef(&def);
    EXPECT_STREQ(def.szItemID, L"Tag1");
    EXPECT_STREQ(def.szAccessPath, L"Path1");
    EXPECT_EQ(def.bActive, -1);
    EXPECT_EQ(def.hClient, 77u);
    EXPECT_EQ(def.dwBlobSize, 0u);
    EXPECT_EQ(def.pBlob, nullptr);
    EXPECT_EQ(def.vtRequestedDataType, VT_I2);
    // The strings of a definition from BuildItemDef belong to the caller, who frees them after
    // use.
    SysFreeString(def.szItemID);
    SysFreeString(def.szAccessPath);

    // Null strings become empty ones; a second Init keeps one reference on
    // the OPC group.
    const ULONG refs = conn.fake->RefCount();
    item->Init(conn.itemMgt.get(), nullptr, nullptr, FALSE, VT_BSTR, 5);
    EXPECT_EQ(conn.fake->RefCount(), refs);
    item->BuildItemDef(&def);
    ASSERT_NE(def.szItemID, nullptr);
    ASSERT_NE(def.szAccessPath, nullptr);
    EXPECT_EQ(SysStringLen(def.szItemID), 0u);
    EXPECT_EQ(def.vtRequestedDataType, VT_BSTR);
    SysFreeString(def.szItemID);
    SysFreeString(def.szAccessPath);
}

TEST_F(ItemTest, ReadFromAnySourceButTheDeviceAnswersFromTheCache) {
    FillCache();
    // OPC_DS_CACHE is 1 and OPC_DS_DEVICE is 2. With 0 and 3 tried as well, the test pins down
    // that a source matching neither constant falls back to the cache instead of failing.
    for (short source : {short(OPC_DS_CACHE), short(0), short(3)}) {
        SCOPED_TRACE(source);
        OwnedVariant value, quality, stamp;
        EXPECT_EQ(S_OK, disp->Read(source, value.get(), quality.get(), stamp.get()));
        EXPECT_EQ(value.Text(), "VT_R8:2.5");
        EXPECT_EQ(quality.vt(), VT_I4);
        EXPECT_EQ(quality.get()->lVal, 0x18);
        EXPECT_EQ(stamp.vt(), VT_DATE);
        EXPECT_EQ(stamp.get()->date, 40000.25);
    }
    // A cache read neither reaches the server nor counts as a read for ReadError, which keeps its
    // earlier -5.
    EXPECT_EQ(conn.Log().Size(), 0u) << conn.Log().Dump();
    EXPECT_EQ(item->ReadError(), -5);

    {
        VARIANT value;
        // VariantCopy clears its destination first, so the variant needs a valid type before the
        // call; a random vt could make it free a random pointer. Copying the current value lets
        // UpdateCache change the quality alone.
        VariantInit(&value);
        VariantCopy(&value, const_cast<VARIANT*>(&item->Value()));
        item->UpdateCache(&value, 0x8000, item->TimeStamp());   // sign-extended into the VT_I4
    }
    OwnedVariant quality;
    // The value and time stamp pointers are null here: a caller may leave out the outputs it does
    // not want. As a short, 0x8000 is -32768, and the VT_I4 must hold that same number, not 32768.
    EXPECT_EQ(S_OK, disp->Read(OPC_DS_CACHE, nullptr, quality.get(), nullptr));
    EXPECT_EQ(quality.get()->lVal, -32768);
}

TEST_F(ItemTest, DeviceReadWithOnlyTheTimeStampUpdatesTheCache) {
    FillCache();
    OwnedVariant stamp;
    EXPECT_EQ(S_OK, disp->Read(OPC_DS_DEVICE, nullptr, nullptr, stamp.get()));
    // The item asks the group for IOPCSyncIO as part of the read, so the QueryInterface shows up
    // in the log ahead of the call itself.
    EXPECT_EQ(conn.Log().Names(),
              (std::vector<std::string>{"IOPCItemMgt::QueryInterface(IOPCSyncIO)", "IOPCSyncIO::Read"}));
    FakeCall read = conn.Log().Last("IOPCSyncIO::Read");
    EXPECT_EQ(read.Arg("dwSource"), "2");
    EXPECT_EQ(read.Arg("dwCount"), "1");
    EXPECT_EQ(read.Arg("phServer"), "[1000]");
    EXPECT_EQ(stamp.vt(), VT_DATE);
    EXPECT_EQ(stamp.get()->date, ServerDate());
    // Although the caller asked for the time stamp only, the whole answer goes into the cache:
    // time stamp, quality 0xC0, value 42, and a ReadError of S_OK in place of -5.
    EXPECT_EQ(item->TimeStamp().Date(), ServerDate());
    EXPECT_EQ(item->Quality(), 0xC0);
    EXPECT_EQ(item->ReadError(), S_OK);
    OwnedVariant value;
    EXPECT_EQ(S_OK, disp->get_Value(value.put()));
    EXPECT_EQ(value.Text(), "VT_I4:42");
}

TEST_F(ItemTest, DeviceReadAnsweredSFalseKeepsValueAndTimeStamp) {
    FillCache();
    // Only the result of the call is programmed, with no error entry for handle 1000; that is the
    // difference from the refusals in ItemRefused. The read then mixes its sources: quality from
    // the server, value and time stamp from the cache.
    conn.fake->syncRead.hr = S_FALSE;
    OwnedVariant value, quality, stamp;
    EXPECT_EQ(S_FALSE, disp->Read(OPC_DS_DEVICE, value.get(), quality.get(), stamp.get()));
    EXPECT_EQ(item->ReadError(), S_FALSE);
    EXPECT_EQ(quality.get()->lVal, 0xC0);   // the server's quality
    EXPECT_EQ(value.Text(), "VT_R8:2.5");  // the cached value
    EXPECT_EQ(stamp.get()->date, 40000.25);
    LONG readError = 0;
    EXPECT_EQ(S_OK, disp->get_ReadError(&readError));
    EXPECT_EQ(readError, S_FALSE);
}

// One way for the server's answer to be unusable, and the result Read must give for it. The label
// becomes part of the test name, so it has to be unique and made of letters and digits.
struct ServerAnswerCase {
    const char* label;
    void (*program)(FakeOpcGroup&);
    HRESULT expected;
};
// GoogleTest finds this overload by argument lookup and prints the label, where it would otherwise
// dump the struct's bytes.
void PrintTo(const ServerAnswerCase& c, std::ostream* os) { *os << c.label; }

class ItemDeviceReadFails : public ItemTest, public ::testing::WithParamInterface<ServerAnswerCase> {};

// Nothing is read past what the server gave back: no member and no argument
// changes.
TEST_P(ItemDeviceReadFails, WritesNothing) {
    FillCache();
    GetParam().program(*conn.fake);
    // The arguments start with types a device read would not leave in them: a successful one puts
    // VT_I4 in the quality and VT_DATE in the time stamp. Any write to them is therefore visible.
    OwnedVariant value = OwnedVariant::Str(L"untouched"), quality = OwnedVariant::I2(-1), stamp = OwnedVariant::I2(-2);
    EXPECT_EQ(GetParam().expected, disp->Read(OPC_DS_DEVICE, value.get(), quality.get(), stamp.get()));
    EXPECT_EQ(value.Text(), "VT_BSTR:\"untouched\"");
    EXPECT_EQ(quality.Text(), "VT_I2:-1");
    EXPECT_EQ(stamp.Text(), "VT_I2:-2");
    // A call that brings back no result for the item leaves ReadError alone, even when the call
    // itself failed. The error is in Read's return value only.
    EXPECT_EQ(item->ReadError(), -5);
    EXPECT_EQ(item->Quality(), 0x18);
    EXPECT_EQ(item->TimeStamp().Date(), 40000.25);
}

// An S_OK with an array missing cannot be passed on as success and becomes E_FAIL, as does a
// refused IOPCSyncIO. A result other than S_OK from the call is returned unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItemDeviceReadFails,
    ::testing::Values(
        ServerAnswerCase{"NoErrorArray", [](FakeOpcGroup& g) { g.syncRead.omitErrors = true; }, E_FAIL},
        ServerAnswerCase{"NoStates", [](FakeOpcGroup& g) { g.syncRead.omitValues = true; }, E_FAIL},
        ServerAnswerCase{"NoStatesSFalse",
                         [](FakeOpcGroup& g) {
                             g.syncRead.omitValues = true;
                             // With S_FALSE the missing states do not turn into E_FAIL as they do
                             // in NoStates. The caller gets the S_FALSE, and still nothing is
                             // written.
                             g.syncRead.hr = S_FALSE;
                         },
                         S_FALSE},
        ServerAnswerCase{"Failure", [](FakeOpcGroup& g) { g.syncRead.hr = kBadRights; }, kBadRights},
        ServerAnswerCase{"NoSyncIO", [](FakeOpcGroup& g) { g.Refuse(IID_IOPCSyncIO); }, E_FAIL}),
    [](const ::testing::TestParamInfo<ServerAnswerCase>& i) { return std::string(i.param.label); });

// Through IDispatch, as a script calls it: the value lands in the script's
// variable, and the omitted optionals (VT_ERROR placeholders) stay as they
// are.
TEST_F(ItemTest, ReadThroughDispatchWithAVariableAndOmittedArguments) {
    FillCache();
    DISPID id = 0;
    LPOLESTR name = const_cast<LPOLESTR>(L"Read");
    ASSERT_EQ(S_OK, disp->GetIDsOfNames(IID_NULL, &name, 1, 9, &id));
    OwnedVariant variable;
    VARIANT args[4];   // last argument first
    // Read takes source, value, quality and time stamp, so in reversed order args[3] is the
    // source, args[2] the value, and args[1] and args[0] are the omitted quality and time stamp.
    args[0] = V(Omitted());
    args[1] = V(Omitted());
    args[2].vt = VT_BYREF | VT_VARIANT;
    args[2].pvarVal = variable.get();
    args[3].vt = VT_I2;
    args[3].iVal = OPC_DS_CACHE;
    DISPPARAMS params{args, nullptr, 4, 0};
    EXCEPINFO info{};
    UINT argErr = 0;
    EXPECT_EQ(S_OK, disp->Invoke(id, IID_NULL, 9, DISPATCH_METHOD, &params, nullptr, &info, &argErr));
    EXPECT_EQ(variable.Text(), "VT_R8:2.5");
    EXPECT_EQ(args[0].vt, VT_ERROR);
    EXPECT_EQ(args[1].vt, VT_ERROR);
}

TEST_F(ItemTest, WriteLeavesTheCachedValueAndRecordsTheResult) {
    FillCache();
    EXPECT_EQ(S_OK, disp->Write(V(OwnedVariant::I4(7))));
    EXPECT_EQ(conn.Log().Names(),
              (std::vector<std::string>{"IOPCItemMgt::QueryInterface(IOPCSyncIO)", "IOPCSyncIO::Write"}));
    FakeCall write = conn.Log().Last("IOPCSyncIO::Write");
    EXPECT_EQ(write.Arg("phServer"), "[1000]");
    EXPECT_EQ(write.Arg("pItemValues[0]"), "VT_I4:7");
    EXPECT_EQ(item->WriteError(), S_OK);
    OwnedVariant value;
    EXPECT_EQ(S_OK, disp->get_Value(value.put()));
    // The 7 just written does not show up in the cache. The cached value stays 2.5, since a write
    // says nothing about what a later read will bring.
    EXPECT_EQ(value.Text(), "VT_R8:2.5");

    // A script variable reaches the server as its value.
    OwnedVariant variable = OwnedVariant::Str(L"text");
    // Passed straight to Write, not through Invoke, so it is Write itself that must follow the
    // reference. The server is expected to see a plain VT_BSTR.
    VARIANT byRef;
    byRef.vt = VT_BYREF | VT_VARIANT;
    byRef.pvarVal = variable.get();
    conn.fake->syncWrite.hr = S_FALSE;
    EXPECT_EQ(S_FALSE, disp->Write(byRef));
    EXPECT_EQ(conn.Log().Last("IOPCSyncIO::Write").Arg("pItemValues[0]"), "VT_BSTR:\"text\"");
    LONG writeError = 0;
    EXPECT_EQ(S_OK, disp->get_WriteError(&writeError));
    EXPECT_EQ(writeError, S_FALSE);
}

TEST_F(ItemTest, WriteWithoutAnErrorArrayKeepsWriteError) {
    FillCache();
    conn.fake->syncWrite.omitErrors = true;
    EXPECT_EQ(E_FAIL, disp->Write(V(OwnedVariant::I4(7))));
    EXPECT_EQ(item->WriteError(), -6);
    // Back to the default program first, so that the missing error array of the previous step does
    // not decide this one as well.
    conn.fake->syncWrite = ListProgram{};
    conn.fake->syncWrite.hr = kBadRights;
    EXPECT_EQ(kBadRights, disp->Write(V(OwnedVariant::I4(7))));
    // As with reads, a call that fails as a whole is reported by the return value, and WriteError
    // keeps its -6.
    EXPECT_EQ(item->WriteError(), -6);
    conn.fake->Refuse(IID_IOPCSyncIO);
    EXPECT_EQ(E_FAIL, disp->Write(V(OwnedVariant::I4(7))));
}

// The OPC server refuses this one item (the list call says S_FALSE, the
// item's element the reason): the refusal is the member's result and its
// ReadError / WriteError, and neither the cache nor the caller's arguments
// take anything from the refused record.
struct RefusalCase {
    const char* label;
    bool read;          // device Read, else Write
    HRESULT itemError;
    // Left empty, it leaves the list's hr unset and the fake answers S_FALSE by itself. Set to
    // S_OK, it makes the server contradict the item's own error.
    std::optional<HRESULT> callResult;   // default: the fake's S_FALSE
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class ItemRefused : public ItemTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ItemRefused, ReturnsTheItemsErrorAndKeepsTheCache) {
    const RefusalCase& c = GetParam();
    FillCache();
    // Programs just the list call that the row's member makes. The errors are keyed by server
    // handle, hence 1000.
    ListProgram& program = c.read ? conn.fake->syncRead : conn.fake->syncWrite;
    program.errors[1000] = c.itemError;
    program.hr = c.callResult;
    OwnedVariant value = OwnedVariant::Str(L"untouched"), quality = OwnedVariant::I2(-1), stamp = OwnedVariant::I2(-2);
    if (c.read) {
        EXPECT_EQ(c.itemError, disp->Read(OPC_DS_DEVICE, value.get(), quality.get(), stamp.get()));
        EXPECT_EQ(item->ReadError(), c.itemError);
        // The two errors are kept apart: a refused read leaves WriteError at -6, and a refused
        // write below leaves ReadError at -5.
        EXPECT_EQ(item->WriteError(), -6);
        LONG readError = 0;
        EXPECT_EQ(S_OK, disp->get_ReadError(&readError));
        EXPECT_EQ(readError, c.itemError);
    } else {
        EXPECT_EQ(c.itemError, disp->Write(V(OwnedVariant::I4(7))));
        EXPECT_EQ(item->WriteError(), c.itemError);
        EXPECT_EQ(item->ReadError(), -5);
        LONG writeError = 0;
        EXPECT_EQ(S_OK, disp->get_WriteError(&writeError));
        EXPECT_EQ(writeError, c.itemError);
    }
    // These three matter for the read rows, since Write is not given the variants. The cache
    // checks that follow count for both kinds: neither the server's 42 nor the written 7 may
    // appear there.
    EXPECT_EQ(value.Text(), "VT_BSTR:\"untouched\"");
    EXPECT_EQ(quality.Text(), "VT_I2:-1");
    EXPECT_EQ(stamp.Text(), "VT_I2:-2");
    OwnedVariant cached;
    EXPECT_EQ(S_OK, disp->get_Value(cached.put()));
    EXPECT_EQ(cached.Text(), "VT_R8:2.5");
    EXPECT_EQ(item->Quality(), 0x18);
    EXPECT_EQ(item->TimeStamp().Date(), 40000.25);
}

// In these rows the item's error wins over the result of the call. Both the usual S_FALSE and an
// explicit S_OK give way to it, so a caller who looks only at the return value still learns of the
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItemRefused,
    ::testing::Values(RefusalCase{"ReadBadRights", true, kBadRights, std::nullopt},
                      RefusalCase{"ReadUnknownHandle", true, OPC_E_INVALIDHANDLE, std::nullopt},
                      // A server that says S_OK for the list still refused it.
                      RefusalCase{"ReadBadRightsCallSOk", true, kBadRights, S_OK},
                      RefusalCase{"WriteBadRights", false, kBadRights, std::nullopt},
                      RefusalCase{"WriteBadType", false, OPC_E_BADTYPE, std::nullopt},
                      RefusalCase{"WriteBadRightsCallSOk", false, kBadRights, S_OK}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.label); });

// As a script sees it: the refusal comes back from Invoke as an exception
// carrying the item's error.
TEST_F(ItemTest, ARefusedWriteRaisesTheRefusalThroughDispatch) {
    conn.fake->syncWrite.errors[1000] = kBadRights;
    DISPID id = 0;
    LPOLESTR name = const_cast<LPOLESTR>(L"Write");
    ASSERT_EQ(S_OK, disp->GetIDsOfNames(IID_NULL, &name, 1, 9, &id));
    VARIANT arg = V(OwnedVariant::I4(5));
    DISPPARAMS params{&arg, nullptr, 1, 0};
    // Zeroed, so that a string Invoke does not fill in stays null, which SysFreeString ignores
    // below.
    EXCEPINFO info{};
    UINT argErr = 0;
    EXPECT_EQ(DISP_E_EXCEPTION, disp->Invoke(id, IID_NULL, 9, DISPATCH_METHOD, &params, nullptr, &info, &argErr));
    EXPECT_EQ(info.scode, kBadRights);
    // The strings in an EXCEPINFO belong to the caller of Invoke, so the test has to free them.
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
}

TEST_F(ItemTest, ClientHandlePutMakesNoCall) {
    EXPECT_EQ(S_OK, disp->put_ClientHandle(123));
    LONG client = 0;
    EXPECT_EQ(S_OK, disp->get_ClientHandle(&client));
    EXPECT_EQ(client, 123);
    EXPECT_EQ(conn.Log().Size(), 0u);
}

// One put against one server answer. expected is what the put returns, and changes tells whether
// the getter shows the new value afterwards. The two are separate because S_FALSE is a success
// code that must still leave the property as it was.
struct PutCase {
    const char* label;
    bool active;                 // Active put, else RequestedDataType put
    void (*program)(FakeOpcGroup&);
    HRESULT expected;
    bool changes;
};
void PrintTo(const PutCase& c, std::ostream* os) { *os << c.label; }

class ItemPut : public ItemTest, public ::testing::WithParamInterface<PutCase> {};

// Only a plain S_OK from the server changes the cached property.
TEST_P(ItemPut, ChangesThePropertyOnlyOnSOk) {
    const PutCase& c = GetParam();
    c.program(*conn.fake);
    if (c.active) {
        EXPECT_EQ(c.expected, disp->put_Active(VARIANT_FALSE));
        FakeCall call = conn.Log().Last("IOPCItemMgt::SetActiveState");
        EXPECT_EQ(call.Arg("dwCount"), "1");
        EXPECT_EQ(call.Arg("phServer"), "[1000]");
        EXPECT_EQ(call.Arg("bActive"), "0");
        // Starts at 1, which is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a getter that
        // wrote nothing would fail in both kinds of row.
        VARIANT_BOOL active = 1;
        EXPECT_EQ(S_OK, disp->get_Active(&active));
        EXPECT_EQ(active, c.changes ? VARIANT_FALSE : VARIANT_TRUE);
        // Switching back on checks the other direction: VARIANT_TRUE reaches the server as -1, not
        // normalised to 1, and is cached in the same form.
        if (c.changes) {
            EXPECT_EQ(S_OK, disp->put_Active(VARIANT_TRUE));
            EXPECT_EQ(conn.Log().Last("IOPCItemMgt::SetActiveState").Arg("bActive"), "-1");
            EXPECT_EQ(item->Active(), -1);
        }
    } else {
        EXPECT_EQ(c.expected, disp->put_RequestedDataType(VT_R8));
        FakeCall call = conn.Log().Last("IOPCItemMgt::SetDatatypes");
        EXPECT_EQ(call.Arg("phServer"), "[1000]");
        // 5 is VT_R8. The fixture's item starts as VT_I2, so the getter below can tell a changed
        // type from a kept one.
        EXPECT_EQ(call.Arg("pRequestedDatatypes"), "[5]");
        short requested = 0;
        EXPECT_EQ(S_OK, disp->get_RequestedDataType(&requested));
        EXPECT_EQ(requested, c.changes ? VT_R8 : VT_I2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ItemPut,
    ::testing::Values(
        PutCase{"ActiveOk", true, [](FakeOpcGroup&) {}, S_OK, true},
        PutCase{"ActiveSFalse", true, [](FakeOpcGroup& g) { g.setActiveState.hr = S_FALSE; }, S_FALSE, false},
        PutCase{"ActiveNoErrors", true, [](FakeOpcGroup& g) { g.setActiveState.omitErrors = true; }, E_FAIL, false},
        PutCase{"ActiveFailure", true, [](FakeOpcGroup& g) { g.setActiveState.hr = kBadRights; }, kBadRights, false},
        PutCase{"TypeOk", false, [](FakeOpcGroup&) {}, S_OK, true},
        PutCase{"TypeSFalse", false, [](FakeOpcGroup& g) { g.setDatatypes.hr = S_FALSE; }, S_FALSE, false},
        PutCase{"TypeNoErrors", false, [](FakeOpcGroup& g) { g.setDatatypes.omitErrors = true; }, E_FAIL, false},
        PutCase{"TypeFailure", false, [](FakeOpcGroup& g) { g.setDatatypes.hr = kBadRights; }, kBadRights, false}),
    [](const ::testing::TestParamInfo<PutCase>& i) { return std::string(i.param.label); });

TEST_F(ItemTest, ADetachedItemAnswersFromItsCacheOnly) {
    FillCache();
    const ULONG refs = conn.fake->RefCount();
    item->Disconnect();
    // Disconnect gives up the item's one reference on the group at once, without waiting for the
    // item's final release.
    EXPECT_EQ(conn.fake->RefCount(), refs - 1);
    EXPECT_EQ(item->ItemMgt(), nullptr);

    OwnedVariant value, quality;
    EXPECT_EQ(E_FAIL, disp->Read(OPC_DS_DEVICE, value.get(), quality.get(), nullptr));
    // Even a cache read fails once the item is detached, although the cache is still there. The
    // property getters further down are the way to reach it.
    EXPECT_EQ(E_FAIL, disp->Read(OPC_DS_CACHE, value.get(), quality.get(), nullptr));
    EXPECT_EQ(E_FAIL, disp->Write(V(OwnedVariant::I4(1))));
    EXPECT_EQ(E_FAIL, disp->put_Active(VARIANT_FALSE));
    EXPECT_EQ(E_FAIL, disp->put_RequestedDataType(VT_R8));
    EXPECT_EQ(value.vt(), VT_EMPTY);
    // The failed members stop before asking for an interface; a QueryInterface would have been
    // logged.
    EXPECT_EQ(conn.Log().Size(), 0u);

    BSTR id = nullptr;
    EXPECT_EQ(S_OK, disp->get_ItemID(&id));
    EXPECT_STREQ(id, L"Tag1");
    SysFreeString(id);
    EXPECT_EQ(S_OK, disp->get_Value(value.put()));
    EXPECT_EQ(value.Text(), "VT_R8:2.5");
    short q = 0;
    EXPECT_EQ(S_OK, disp->get_Quality(&q));
    EXPECT_EQ(q, 0x18);
    // The client handle lives in the item alone, so this put still works where the other two fail.
    EXPECT_EQ(S_OK, disp->put_ClientHandle(9));
    LONG client = 0;
    EXPECT_EQ(S_OK, disp->get_ClientHandle(&client));
    EXPECT_EQ(client, 9);
}

TEST_F(ItemTest, UnimplementedSlots) {
    EXPECT_EQ(E_NOTIMPL, disp->Reserved1(0));
    EXPECT_EQ(E_NOTIMPL, disp->Reserved2(0));
    EXPECT_EQ(E_NOTIMPL, disp->Reserved3(0));
    // The Value property can be read but not set; a value goes to the server through Write.
    EXPECT_EQ(E_NOTIMPL, disp->put_Value(V(OwnedVariant::I4(1))));
    EXPECT_EQ(conn.Log().Size(), 0u);
}

TEST_F(ItemTest, ValueIsACopy) {
    VARIANT text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"abc");
    item->UpdateCache(&text, item->Quality(), item->TimeStamp());
    OwnedVariant value;
    EXPECT_EQ(S_OK, disp->get_Value(value.put()));
    EXPECT_EQ(value.Text(), "VT_BSTR:\"abc\"");
    // The caller gets a BSTR of its own. If both shared one pointer, the caller freeing its value
    // would leave the cache with a dead string.
    EXPECT_NE(value.get()->bstrVal, item->Value().bstrVal);
}

TEST_F(ItemTest, FinalReleaseLetsGoOfTheOpcGroup) {
    const ULONG refs = conn.fake->RefCount();
    // Both counts are taken before the release. After disp.reset() the item is gone, and item must
    // not be used again.
    const long live = TalvornLiveObjectCount();
    disp.reset();
    EXPECT_EQ(conn.fake->RefCount(), refs - 1);
    EXPECT_EQ(TalvornLiveObjectCount(), live - 1);
}

TEST_F(ItemTest, AnswersIDispatchAndItsOwnInterfaceWithOnePart) {
    ComPtr<IDispatch> d;
    ComPtr<IUnknown> u;
    ASSERT_EQ(S_OK, disp->QueryInterface(IID_IDispatch, d.put_void()));
    ASSERT_EQ(S_OK, disp->QueryInterface(IID_IUnknown, u.put_void()));
    // One pointer answers for IUnknown, IDispatch and the item's own interface. The fixture leans
    // on this when it casts the result of GetIDispatch straight to IOPCItemDisp.
    EXPECT_EQ(static_cast<void*>(d.get()), static_cast<void*>(disp.get()));
    EXPECT_EQ(static_cast<void*>(u.get()), static_cast<void*>(disp.get()));
    ComPtr<ITypeInfo> ti;
    EXPECT_EQ(S_OK, disp->GetTypeInfo(0, 9, ti.put()));
    EXPECT_EQ(ti.get(), item->TypeInfo());
}

}  // namespace
}  // namespace talvorn::test
