// The fake OPC server answers as programmed, logs what it was asked, and
// hands out task memory the way a server does: these tests make the calls
// the automation layer makes, directly.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include "frame/ComPtr.h"
#include "opcda.h"
#include "support/FakeOpcRegistration.h"
#include "support/LeakCheckedTest.h"
#include "support/MallocSpy.h"
#include "support/StreamBuilder.h"

namespace {

using talvorn::ComPtr;
using talvorn::test::FakeOpcGroup;
using talvorn::test::FakeOpcRegistration;
using talvorn::test::FakeOpcServer;
using talvorn::test::OwnedVariant;

const CLSID kFakeClsid = {0x0c7c4a42, 0x90b8, 0x4dac, {0x89, 0x1b, 0x75, 0x9c, 0x8f, 0x8a, 0x44, 0x51}};

// Each test starts with one activated server, held through IUnknown and IOPCServer, and with an
// empty call log. Tests that need a group call AddGroup() first, which empties the log again.
class FakeServerTest : public talvorn::test::LeakCheckedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, CoCreateInstance(kFakeClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, m_unknown.put_void()));
        ASSERT_EQ(S_OK, m_unknown->QueryInterface(IID_IOPCServer, m_server.put_void()));
        // Drops the entries made by activation and the query above, so a test can compare the
        // whole log with just its own calls.
        m_reg.Log().Clear();
    }

    // AddGroup as the layer calls it; the group's IOPCItemMgt into m_itemMgt.
    void AddGroup(const wchar_t* name = L"G") {
        LONG bias = 0;
        float deadband = 0;
        OPCHANDLE hGroup = 0;
        DWORD revised = 0;
        ComPtr<IUnknown> unk;
        ASSERT_EQ(S_OK, m_server->AddGroup(name, TRUE, 500, 77, &bias, &deadband, 0x409, &hGroup, &revised,
                                           IID_IOPCItemMgt, unk.put()));
        // AddGroup returns the requested interface through an IUnknown pointer. Asking again gives
        // a properly typed pointer with its own reference, which keeps the group usable after unk
        // goes out of scope.
        ASSERT_EQ(S_OK, unk->QueryInterface(IID_IOPCItemMgt, m_itemMgt.put_void()));
        m_reg.Log().Clear();
    }

    // The tests in this fixture activate once, in SetUp, so the last server is the one behind
    // m_server.
    FakeOpcServer& Fake() { return m_reg.LastServer(); }

    // Declared first on purpose of order: the class is registered before SetUp activates it, and
    // since members are destroyed in reverse, the interface pointers below are released while the
    // registration still exists.
    FakeOpcRegistration m_reg{kFakeClsid, FakeOpcRegistration::Apartment::Caller};
    ComPtr<IUnknown> m_unknown;
    ComPtr<IOPCServer> m_server;
    ComPtr<IOPCItemMgt> m_itemMgt;
};

TEST_F(FakeServerTest, StatusRecordIsTaskMemoryTheCallerMustFree) {
    // Marks a point in the allocation sequence. Outstanding(before) then reports just the blocks
    // allocated from here on and not yet freed, so what the fixture allocated does not disturb the
    // counts.
    unsigned long long before = talvorn::test::MallocSpy::NextSerial();
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(S_OK, m_server->GetStatus(&status));
    ASSERT_NE(nullptr, status);
    EXPECT_STREQ(L"Fake OPC Server", status->szVendorInfo);
    EXPECT_EQ(2u, talvorn::test::MallocSpy::Outstanding(before).size()) << "the record and its vendor string";
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    EXPECT_TRUE(talvorn::test::MallocSpy::Outstanding(before).empty());

    // Without a vendor the record carries a null string, leaving one block to free instead of two.
    Fake().getStatus.status.vendor.reset();
    ASSERT_EQ(S_OK, m_server->GetStatus(&status));
    EXPECT_EQ(nullptr, status->szVendorInfo);
    CoTaskMemFree(status);

    // status still holds the address freed above, so the null check after the call proves that the
    // out parameter is written even when the call fails.
    Fake().getStatus.hr = E_FAIL;
    Fake().getStatus.nullRecord = true;
    EXPECT_EQ(E_FAIL, m_server->GetStatus(&status));
    EXPECT_EQ(nullptr, status);
    // The failed call is logged like the two that succeeded.
    EXPECT_EQ(3u, m_reg.Log().Count("IOPCServer::GetStatus"));
}

TEST_F(FakeServerTest, AddGroupLogsItsArgumentsAndCreatesAGroup) {
    LONG bias = -60;
    float deadband = 2.5f;
    OPCHANDLE hGroup = 0;
    DWORD revised = 0;
    ComPtr<IUnknown> unk;
    ASSERT_EQ(S_OK, m_server->AddGroup(L"Boiler", FALSE, 250, 9, &bias, &deadband, 1033, &hGroup, &revised,
                                       IID_IOPCItemMgt, unk.put()));
    // Group handles start at 1, and the requested update rate of 250 is granted as it stands.
    EXPECT_EQ(1u, hGroup);
    EXPECT_EQ(250u, revised);
    talvorn::test::FakeCall call = m_reg.Log().Last("IOPCServer::AddGroup");
    // The log keeps arguments as text: FALSE becomes 0, the values behind pointers are written
    // out, and interface IDs appear by name.
    EXPECT_EQ("Boiler", call.Arg("szName"));
    EXPECT_EQ("0", call.Arg("bActive"));
    EXPECT_EQ("-60", call.Arg("pTimeBias"));
    EXPECT_EQ("2.5", call.Arg("pPercentDeadband"));
    EXPECT_EQ("IOPCItemMgt", call.Arg("riid"));
    ASSERT_EQ(1u, Fake().GroupCount());
    FakeOpcGroup& g = Fake().LastGroup();
    EXPECT_EQ(L"Boiler", g.name);
    EXPECT_EQ(9u, g.hClientGroup);
    EXPECT_TRUE(g.Alive());

    // The server's own hand-out of riid is not a client QueryInterface.
    EXPECT_EQ(m_reg.Log().Names(), std::vector<std::string>{"IOPCServer::AddGroup"});

    // The programmed result makes the next AddGroup fail before a group is added, so the count
    // stays at the one created above.
    Fake().addGroup.hr = E_OUTOFMEMORY;
    ComPtr<IUnknown> none;
    EXPECT_EQ(E_OUTOFMEMORY, m_server->AddGroup(L"X", TRUE, 0, 0, &bias, &deadband, 0, &hGroup, &revised,
                                                IID_IOPCItemMgt, none.put()));
    EXPECT_EQ(1u, Fake().GroupCount()) << "a failed AddGroup creates nothing";

    // The literal 1 is Boiler's handle. hGroup is not used here because the failed AddGroup was
    // also given it as an out parameter.
    EXPECT_EQ(S_OK, m_server->RemoveGroup(1, TRUE));
    EXPECT_TRUE(g.removed);
    EXPECT_EQ(E_INVALIDARG, m_server->RemoveGroup(1, TRUE)) << "already removed";
}

TEST_F(FakeServerTest, AddItemsDefaultsAndPerItemRules) {
    AddGroup();
    FakeOpcGroup& g = Fake().LastGroup();
    // Rules are keyed by item ID and change only what they name. A has no rule and gets the
    // defaults: server handle 1000, VT_I4, readable and writeable.
    g.itemRules[L"Bad"].error = OPC_E_UNKNOWNITEMID;
    g.itemRules[L"Chosen"].hServer = 7;
    g.itemRules[L"Chosen"].canonicalType = VT_BSTR;

    OPCITEMDEF defs[3] = {};
    const wchar_t* ids[3] = {L"A", L"Bad", L"Chosen"};
    for (int i = 0; i < 3; ++i) {
        // The structure declares its strings as non-const, hence the casts.
        defs[i].szAccessPath = const_cast<wchar_t*>(L"");
        defs[i].szItemID = const_cast<wchar_t*>(ids[i]);
        // The client handles become 10, 11 and 12, so the log can show which array element an
        // argument came from.
        defs[i].hClient = 10 + i;
        defs[i].vtRequestedDataType = VT_R8;
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    // One rejected item out of three turns the result into S_FALSE, yet both arrays are delivered.
    // They run parallel to defs, so index 1 is Bad in each of them, and the caller has to free
    // both.
    ASSERT_EQ(S_FALSE, m_itemMgt->AddItems(3, defs, &results, &errors));
    ASSERT_NE(nullptr, results);
    ASSERT_NE(nullptr, errors);
    EXPECT_EQ(1000u, results[0].hServer);
    EXPECT_EQ(VT_I4, results[0].vtCanonicalDataType);
    EXPECT_EQ(static_cast<DWORD>(OPC_READABLE | OPC_WRITEABLE), results[0].dwAccessRights);
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, errors[1]);
    EXPECT_EQ(7u, results[2].hServer);
    EXPECT_EQ(VT_BSTR, results[2].vtCanonicalDataType);
    CoTaskMemFree(results);
    CoTaskMemFree(errors);

    talvorn::test::FakeCall call = m_reg.Log().Last("IOPCItemMgt::AddItems");
    EXPECT_EQ("3", call.Arg("dwCount"));
    EXPECT_EQ("Bad", call.Arg("pItemArray[1].szItemID"));
    EXPECT_EQ("11", call.Arg("pItemArray[1].hClient"));
    // VT_R8 has the numeric value 5, which is how the log writes it.
    EXPECT_EQ("5", call.Arg("pItemArray[2].vtRequestedDataType"));
    // Bad never enters the group's table: three requested, one refused, two kept.
    EXPECT_EQ(2u, g.Items().size());

    // The handle-list methods answer from the table.
    OPCHANDLE handles[2] = {1000, 1001};
    // The same array serves as server handles and as new client handles. 1000 is item A, whose
    // client handle changes from 10 to 1000; 1001 was never handed out, so it gets an error and
    // the call returns S_FALSE.
    ASSERT_EQ(S_FALSE, m_itemMgt->SetClientHandles(2, handles, handles, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    CoTaskMemFree(errors);
    EXPECT_EQ(1000u, g.FindItem(1000)->hClient);

    // S_OK without the error array.
    g.setActiveState.omitErrors = true;
    // errors points at freed memory before this call, so the null check shows that the fake clears
    // it. The state change still takes effect without the array.
    EXPECT_EQ(S_OK, m_itemMgt->SetActiveState(1, handles, TRUE, &errors));
    EXPECT_EQ(nullptr, errors);
    EXPECT_TRUE(g.FindItem(1000)->active);
}

TEST_F(FakeServerTest, SyncReadReturnsProgrammedValuesAsTaskMemory) {
    AddGroup();
    FakeOpcGroup& g = Fake().LastGroup();
    // AddItemDirect fills the table without a client call, so no AddItems entry appears in the log
    // checked below.
    g.AddItemDirect(1000, L"S", 1000).value = OwnedVariant::Str(L"hello");
    g.AddItemDirect(1001, L"A", 1001).value = OwnedVariant::I2Array({1, -2, 3});
    // Handle 1002 is not in the table. Forcing its error to S_OK keeps the whole read at S_OK, and
    // its state comes back with the server handle as client handle and an empty value.
    g.syncRead.errors[1002] = S_OK;  // known to the server only as a success
    ComPtr<IOPCSyncIO> sync;
    ASSERT_EQ(S_OK, m_itemMgt->QueryInterface(IID_IOPCSyncIO, sync.put_void()));
    OPCHANDLE handles[3] = {1000, 1001, 1002};
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    // Taken after the items are set up, so the values stored in the fake are not counted, only
    // what Read hands out.
    unsigned long long before = talvorn::test::MallocSpy::NextSerial();
    ASSERT_EQ(S_OK, sync->Read(OPC_DS_DEVICE, 3, handles, &states, &errors));
    // Two arrays, a BSTR and a SAFEARRAY (descriptor and data) to free.
    EXPECT_EQ(5u, talvorn::test::MallocSpy::Outstanding(before).size());
    EXPECT_EQ(VT_BSTR, states[0].vDataValue.vt);
    EXPECT_STREQ(L"hello", states[0].vDataValue.bstrVal);
    EXPECT_EQ(VT_ARRAY | VT_I2, states[1].vDataValue.vt);
    EXPECT_EQ(1002u, states[2].hClient);
    EXPECT_EQ(VT_EMPTY, states[2].vDataValue.vt);
    // The variants must be cleared before the array is freed, because the only pointers to the
    // BSTR and the SAFEARRAY are inside it.
    for (int i = 0; i < 3; ++i) VariantClear(&states[i].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    EXPECT_TRUE(talvorn::test::MallocSpy::Outstanding(before).empty());
    EXPECT_EQ(m_reg.Log().Names(), (std::vector<std::string>{"IOPCItemMgt::QueryInterface(IOPCSyncIO)",
                                                            "IOPCSyncIO::Read"}));
    EXPECT_EQ("[1000,1001,1002]", m_reg.Log().Last("IOPCSyncIO::Read").Arg("phServer"));
}

TEST_F(FakeServerTest, AdvisedSinkReceivesCraftedStreams) {
    AddGroup();
    FakeOpcGroup& g = Fake().LastGroup();

    // Records the last delivery for the checks below. It lives on the stack, so Release only
    // counts and never deletes, and the advise connection has to end before the test returns.
    struct Sink final : IAdviseSink {
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
            if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAdviseSink)) {
                *ppv = this;
                AddRef();
                return S_OK;
            }
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
        STDMETHODIMP_(ULONG) Release() override { return --refs; }
        STDMETHODIMP_(void) OnDataChange(FORMATETC* fe, STGMEDIUM* stg) override {
            // Counted before the null check, so a delivery without format or medium would still be
            // seen as a call.
            ++calls;
            if (!fe || !stg) return;
            cf = fe->cfFormat;
            tymed = stg->tymed;
            // Only global memory is copied. For another medium just its type is recorded, and
            // bytes keeps the content of the previous delivery.
            if (stg->tymed == TYMED_HGLOBAL) {
                const BYTE* p = static_cast<const BYTE*>(GlobalLock(stg->hGlobal));
                bytes.assign(p, p + GlobalSize(stg->hGlobal));
                GlobalUnlock(stg->hGlobal);
            }
        }
        STDMETHODIMP_(void) OnViewChange(DWORD, LONG) override {}
        STDMETHODIMP_(void) OnRename(IMoniker*) override {}
        STDMETHODIMP_(void) OnSave() override {}
        STDMETHODIMP_(void) OnClose() override {}
        // Starts at 1 for the test's own hold, so whatever is above that belongs to the server.
        ULONG refs = 1;
        int calls = 0;
        UINT cf = 0;
        DWORD tymed = 0;
        std::vector<BYTE> bytes;
    } sink;

    ComPtr<IDataObject> data;
    ASSERT_EQ(S_OK, m_itemMgt->QueryInterface(IID_IDataObject, data.put_void()));
    FORMATETC fe{static_cast<CLIPFORMAT>(talvorn::test::CfDataTime()), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    DWORD connData = 0;
    ASSERT_EQ(S_OK, data->DAdvise(&fe, 0, &sink, &connData));
    // Refusals are keyed by clipboard format, so the data connection made above is untouched and
    // only the write-complete advise fails.
    g.dAdvise.refuse[talvorn::test::CfWriteComplete()] = E_FAIL;
    fe.cfFormat = static_cast<CLIPFORMAT>(talvorn::test::CfWriteComplete());
    // A nonzero start value shows that the refused call sets the connection to 0.
    DWORD connWrite = 99;
    EXPECT_EQ(E_FAIL, data->DAdvise(&fe, 0, &sink, &connWrite));
    EXPECT_EQ(0u, connWrite);
    EXPECT_EQ(1u, connData);
    // One reference is the test's and one belongs to the accepted advise; the refused advise must
    // not leave a third.
    EXPECT_EQ(2u, sink.refs) << "the server holds the sink while advised";
    // Two DAdvise calls are logged by now. Index 0 picks the accepted one, while Last() would
    // return the refused one.
    EXPECT_EQ("OPCSTMFORMATDATATIME", m_reg.Log().Nth("IDataObject::DAdvise", 0).Arg("cfFormat"));

    std::vector<BYTE> stream = talvorn::test::DataStreamBuilder().Item(1000, OwnedVariant::I4(5)).Build();
    EXPECT_EQ(S_OK, g.DeliverStream(talvorn::test::CfDataTime(), stream));
    EXPECT_EQ(1, sink.calls);
    EXPECT_EQ(talvorn::test::CfDataTime(), sink.cf);
    EXPECT_EQ(static_cast<DWORD>(TYMED_HGLOBAL), sink.tymed);
    // GlobalSize may report more than was asked for, so the received block can be longer than the
    // stream. Only the leading stream.size() bytes are compared.
    ASSERT_GE(sink.bytes.size(), stream.size());
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), sink.bytes.begin()));
    EXPECT_EQ(E_FAIL, g.DeliverStream(talvorn::test::CfWriteComplete(), stream)) << "no sink for that format";

    // Deliver takes the format that selects the sink separately from the delivery itself, so a
    // test can hand the sink a medium it did not ask for: this one was advised for TYMED_HGLOBAL
    // and gets TYMED_ISTREAM.
    talvorn::test::FakeDelivery odd;
    odd.cfFormat = talvorn::test::CfDataTime();
    odd.tymed = TYMED_ISTREAM;
    odd.bytes = stream;
    EXPECT_EQ(S_OK, g.Deliver(talvorn::test::CfDataTime(), odd));
    EXPECT_EQ(static_cast<DWORD>(TYMED_ISTREAM), sink.tymed);

    // Ending the connection releases the server's reference, 2 back to 1. The connection number is
    // then unknown, so using it again reports OLE_E_NOCONNECTION.
    EXPECT_EQ(S_OK, data->DUnadvise(connData));
    EXPECT_EQ(1u, sink.refs);
    EXPECT_EQ(OLE_E_NOCONNECTION, data->DUnadvise(connData));
}

TEST_F(FakeServerTest, BrowseEnumeratorHandsOutTaskMemoryStrings) {
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    ASSERT_EQ(S_OK, m_unknown->QueryInterface(IID_IOPCBrowseServerAddressSpace, browse.put_void()));
    ComPtr<IEnumString> e;
    ASSERT_EQ(S_OK, browse->BrowseOPCItemIDs(OPC_FLAT, L"", VT_EMPTY, 0, e.put()));
    LPOLESTR s[2] = {};
    ULONG fetched = 0;
    // The default address space has three tags. Taking two leaves the enumerator in front of Tag3,
    // the position that the clone copies.
    ASSERT_EQ(S_OK, e->Next(2, s, &fetched));
    EXPECT_EQ(2u, fetched);
    EXPECT_STREQ(L"Tag1", s[0]);
    CoTaskMemFree(s[0]);
    CoTaskMemFree(s[1]);
    ComPtr<IEnumString> clone;
    ASSERT_EQ(S_OK, e->Clone(clone.put()));
    // Only one tag is left, so skipping two yields S_FALSE. Moving the original to its end before
    // reading the clone shows that the two positions are independent.
    EXPECT_EQ(S_FALSE, e->Skip(2));
    // The fetched count may be null only when a single element is requested.
    ASSERT_EQ(S_OK, clone->Next(1, s, nullptr));
    EXPECT_STREQ(L"Tag3", s[0]) << "the clone starts where the original stood";
    CoTaskMemFree(s[0]);
    EXPECT_EQ(S_FALSE, clone->Next(1, s, &fetched));
    EXPECT_EQ(0u, fetched);
    EXPECT_EQ(S_OK, e->Reset());

    // An entry without a value makes GetItemID succeed with a null string. An ID with no entry,
    // such as echo below, is returned as it came, in memory the caller frees.
    Fake().getItemID.ids[L"x"] = std::nullopt;
    // Any non-null start value will do; it is never dereferenced, and shows that the call writes
    // the null itself.
    LPWSTR id = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(S_OK, browse->GetItemID(const_cast<wchar_t*>(L"x"), &id));
    EXPECT_EQ(nullptr, id);
    EXPECT_EQ(S_OK, browse->GetItemID(const_cast<wchar_t*>(L"echo"), &id));
    EXPECT_STREQ(L"echo", id);
    CoTaskMemFree(id);
}

TEST_F(FakeServerTest, HooksRunInsideTheCallAndADeadServerFailsEverything) {
    AddGroup();
    int seen = 0;
    // The hook runs on the named call after its arguments are recorded and before the answer is
    // chosen. It refers to locals of this test, so the calls that trigger it must be made while
    // those are in scope.
    m_reg.Hook("IOPCItemMgt::RemoveItems", [&](const talvorn::test::FakeCall& call) {
        ++seen;
        EXPECT_EQ("[1000]", call.Arg("phServer"));
        // Reprogramming from inside the call changes this very answer.
        Fake().LastGroup().removeItems.hr = E_ABORT;
    });
    OPCHANDLE h = 1000;
    HRESULT* errors = nullptr;
    EXPECT_EQ(E_ABORT, m_itemMgt->RemoveItems(1, &h, &errors));
    EXPECT_EQ(1, seen);

    // From here on the dead state takes precedence over the E_ABORT programmed by the hook, and
    // QueryInterface fails the same way. The hook runs once more for RemoveItems, taking seen from
    // 1 to 2.
    m_reg.World().SetDied(true);
    EXPECT_EQ(talvorn::test::kServerDied, m_itemMgt->RemoveItems(1, &h, &errors));
    ComPtr<IOPCSyncIO> sync;
    EXPECT_EQ(talvorn::test::kServerDied, m_itemMgt->QueryInterface(IID_IOPCSyncIO, sync.put_void()));
    EXPECT_EQ(2, seen) << "calls of a dead server are still logged and hooked";
}

TEST_F(FakeServerTest, AsyncTransactionsCountUpOrFollowTheProgram) {
    AddGroup();
    FakeOpcGroup& g = Fake().LastGroup();
    g.AddItemDirect(1000, L"A", 1000);
    ComPtr<IOPCAsyncIO> async;
    ASSERT_EQ(S_OK, m_itemMgt->QueryInterface(IID_IOPCAsyncIO, async.put_void()));
    OPCHANDLE h = 1000;
    DWORD tid = 0;
    HRESULT* errors = nullptr;
    // The connection number 3 is just passed through to the log; no sink was advised in this test
    // and the call still succeeds.
    ASSERT_EQ(S_OK, async->Read(3, OPC_DS_CACHE, 1, &h, &tid, &errors));
    CoTaskMemFree(errors);
    EXPECT_EQ(1u, tid);
    // Programmed IDs are used up in order, one for each transaction, and do not advance the
    // counter. It stood at 1 after the Read, so once both nines are gone the next ID is 2.
    g.transactionIds = {9, 9};
    ASSERT_EQ(S_OK, async->Refresh(3, OPC_DS_CACHE, &tid));
    EXPECT_EQ(9u, tid);
    ASSERT_EQ(S_OK, async->Refresh(3, OPC_DS_CACHE, &tid));
    EXPECT_EQ(9u, tid) << "a duplicate, as programmed";
    ASSERT_EQ(S_OK, async->Refresh(3, OPC_DS_CACHE, &tid));
    EXPECT_EQ(2u, tid) << "then the counter again";
    // Cancel finds the transaction by its ID and succeeds once for it.
    EXPECT_EQ(S_OK, async->Cancel(2));
    EXPECT_EQ(E_FAIL, async->Cancel(2)) << "already cancelled";
    // One Read and three Refresh calls make four. The cancelled transaction stays in the list.
    EXPECT_EQ(4u, g.Transactions().size());
    EXPECT_EQ("3", m_reg.Log().Last("IOPCAsyncIO::Read").Arg("dwConnection"));
}

}  // namespace
