// A client whose OPC server process dies under it. The client activates
// TALVORN in process by its ProgID, which starts talvorn-sim.exe; it holds
// the server object with its three interfaces, groups with subscribed
// active items and both kinds of callback registered, reads, writes and a
// refresh still pending at the OPC server, the server's group enumerator
// and a copy of it, each group's item enumerator and a copy, a browse
// enumerator over the OPC server's strings, and the item objects. Then the
// server process is killed (found by image name, TerminateProcess).
//
// What must hold after the death:
//   - every call that needs the OPC server fails, and every call returns
//     within 2 s; members that by their rules answer from the layer's own
//     state may succeed, and their rows say why;
//   - no callback runs once what was already posted is drained;
//   - releasing everything works, in whatever order the client chooses;
//   - nothing leaks: task memory (malloc spy), live layer objects (with the
//     layer's own copy, --layer=core), and every group lets go of its
//     callback objects (both layers);
//   - a client that removes its groups or releases everything while the
//     server dies ends cleanly too.
//
// Each scenario needs a fresh server process, and Wine fails every
// activation in a session once a local server of it died: run-scenarios.sh
// runs one scenario per Wine session. Each prints one line of figures
// ("serverdeath-figures ...") that the script collects.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "DyingServer.h"
#include "frame/Scoped.h"
#include "opcda.h"
#include "support/LeakCheckedTest.h"
#include "support/MessageBoxWatcher.h"

namespace talvorn::serverdeath {
namespace {

using talvorn::ScopedBstr;
using talvorn::test::LeakCheckedTest;
using talvorn::test::MessageBoxWatcher;
using talvorn::test::PumpPendingMessages;

// Locale id handed to AddGroup, GetErrorString and put_LCID, so calls made before and after the
// death ask for the same language.
const LONG kEnglishUs = 0x409;
const SHORT kCache = OPC_DS_CACHE;
const SHORT kDevice = OPC_DS_DEVICE;
// Kind numbers for RegisterCallback. AddGroup registers one callback object under each kind, so a
// group's data changes and write completions are counted on separate objects and KillServer can
// look at the writes alone.
const LONG kWriteCompleteKind = 3;
const LONG kDataChangeKind = 0;
// Two limits guard each timed call. A call that returns after 2000 ms or more fails its
// expectation and the scenario goes on. A call still running at ten times that, 20000 ms, is ended
// by the watchdog together with the process, because no expectation can be checked while the call
// has not returned.
const double kCallLimitMs = 2000.0;
const DWORD kHangLimitMs = 20000;

// The items of a subscribed group: two signals that change every few tens
// of milliseconds (so updates keep coming until the death) and two
// registers (written asynchronously).
struct ItemSpec {
    // Item id as AddGroup puts it into the BSTR array for AddItems; it must exist in the server's
    // address space, since AddGroup asserts that an item object comes back for each entry.
    const wchar_t* id;
    bool writable;
    // Type of value WriteValues builds for this item. It is VT_EMPTY where writable is false,
    // which is harmless because just the indexes collected in HeldGroup::writable are ever looked
    // up.
    VARTYPE writeType;
};
// Indexed by group number. In both lists the signals come first and the registers last, so
// AddGroup fills writable with {2, 3} for each of these groups, and the pending write and the
// write rows carry two values for four items.
const std::vector<ItemSpec> kGroupItems[2] = {
    {{L"Signals.Counter3", false, VT_EMPTY},
     {L"Signals.Ramp3", false, VT_EMPTY},
     {L"Registers.Int4", true, VT_I4},
     {L"Registers.Real8", true, VT_R8}},
    {{L"Signals.Counter1", false, VT_EMPTY},
     {L"Signals.Sine2", false, VT_EMPTY},
     {L"Registers.Int2", true, VT_I2},
     {L"Registers.String", true, VT_BSTR}},
};
// Further groups, for the teardown scenarios: more work to be in the middle
// of when the server dies.
const std::vector<ItemSpec> kExtraGroupItems = {{L"Signals.Counter2", false, VT_EMPTY},
                                                {L"Registers.UInt4", true, VT_UI4}};

// Builds a write value of the item's own type from a small number. With n = 7 the results are I2
// 7, R8 7.5, the string "value 7", or I4 7. Types without a case of their own fall to I4; that
// includes VT_UI4, which occurs just in the extra groups, and no scenario writes to those.
OwnedVariant ValueFor(VARTYPE vt, LONG n) {
    switch (vt) {
    case VT_I2: return OwnedVariant::I2(static_cast<SHORT>(n));
    case VT_R8: return OwnedVariant::R8(n + 0.5);
    case VT_BSTR: return OwnedVariant::Str(L"value " + std::to_wstring(n));
    default: return OwnedVariant::I4(n);
    }
}

// What RunRows checks about a row's HRESULT. The enumerator's number also indexes the name table
// in RunRows, so a new rule has to be added at the same position in both places.
enum class Rule {
    Fails,    // needs the OPC server (or is not implemented): a failure HRESULT
    Local,    // answers from the layer's own state by its rules: succeeds
    Either,   // by its rules may fail or succeed: only its time is checked
};

// One call of the table with its expected outcome. The function is run later than it is built and
// usually holds raw interface pointers, which add no reference, so the fixture must still own
// those objects when RunRows reaches the row.
struct Row {
    std::string label;
    Rule rule;
    // Streamed into the failure message for Local rows alone, so Fails rows may leave it null; a
    // Local row needs real text here. Just the pointer is stored, so it has to be a string literal
    // or something that lives equally long.
    const char* why;   // for Local rows: what it answers from
    std::function<HRESULT()> call;
};

// One entry per timed call, the release steps included. Finish searches them for the slowest call
// and reports how many there were.
struct CallRecord {
    std::string label;
    HRESULT hr;
    double ms;
};

// The orders ReleaseAll can follow. Each one covers the same five groups of references; what
// differs is which object outlives which, and so which destructor runs while the server is already
// gone.
enum class Order {
    ChildrenFirst,   // items, enumerators, groups, then the server object
    ServerFirst,     // the server object (and what holds it), then groups, enumerators, items
    GroupsFirst,     // groups, then the server object, then items and enumerators
};

// Fixture shared by the scenarios. SetUp activates the server, Build creates groups and pending
// I/O, and then KillServer, KillProcess or a Killer ends the process. DrainWhatWasPosted sets the
// baseline for late callbacks and must come after the process death. ReleaseAll drops the client's
// references, and Finish, which relies on that, checks callbacks, references and leaks. The rows
// run between the drain and the release, while the fixture still holds the objects they point to.
class ServerDeathTest : public LeakCheckedTest {
protected:
    // A failed assertion here makes googletest skip the test body but still run TearDown, so
    // ReleaseAll must cope with a client that holds nothing yet. The process id is looked up last
    // because the server process starts with the activation.
    void SetUp() override {
        CLSID clsid{};
        ASSERT_EQ(S_OK, CLSIDFromProgID(L"OPC.Corvalinte", &clsid)) << "the ProgID is registered in this prefix";
        ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCServerDisp,
                                         c.server.put_void()));
        ScopedBstr vendor;
        ASSERT_EQ(S_OK, c.server->get_VendorInfo(vendor.put())) << "the server object is connected";
        m_simPid = FindSimProcess();
        ASSERT_NE(0u, m_simPid) << "talvorn-sim.exe runs";
    }

    // This also runs after a scenario that went through Finish. By then the pointers are empty and
    // c.groups has no entries, so the second ReleaseAll finds nothing to let go of. Its timings
    // are recorded after the figures were printed and so do not show up in them.
    void TearDown() override {
        // A scenario that stopped half way still lets go of everything
        // before the leak check.
        ReleaseAll(Order::ChildrenFirst);
        // The fixture's own references go last, after the groups have dropped theirs, so a
        // callback object stays valid for as long as a group might still call it.
        m_callbacks.clear();
    }

    // ---- building the client's world ----

    void Connect(size_t extraGroups) {
        // A failed ASSERT leaves just the function it stands in. Build therefore asks
        // HasFatalFailure after this call, and the group loop below asks it after each AddGroup;
        // without those checks the next step would use null interfaces.
        ASSERT_EQ(S_OK, c.server.query(IID_IOPCServerPublicGroupsDisp, &c.publicGroups));
        ASSERT_EQ(S_OK, c.server.query(IID_IOPCBrowseServerAddressSpaceDisp, &c.browse));

        // A browse result held by the server object and an enumerator over it.
        ScopedBstr criteria(L"");
        // The data type filter is passed as a 16-bit number inside the VARIANT. The number is
        // VT_EMPTY, which in OPC means no filter on type, so items of each type are returned.
        VARIANT noType;
        VariantInit(&noType);
        noType.vt = VT_I2;
        noType.iVal = VT_EMPTY;
        // The browse has to come before get__NewEnum, which wraps the result the object is
        // holding. That result is also what the two "browse result held" rows rely on after the
        // death, so no other browse may be made between here and the kill.
        ASSERT_EQ(S_OK, c.browse->BrowseOPCItemIDs(OPC_FLAT, criteria.get(), noType, 0));
        ComPtr<IUnknown> unknown;
        ASSERT_EQ(S_OK, c.browse->get__NewEnum(unknown.put()));
        ASSERT_EQ(S_OK, unknown.query(IID_IEnumVARIANT, &c.browseEnum));
        {
            // Fetching one string while the server lives proves that the enumerator works. When
            // browseEnum.Next fails later, the death is the reason and not an enumerator that was
            // empty or broken from the start.
            OwnedVariant first;
            ULONG got = 0;
            ASSERT_EQ(S_OK, c.browseEnum->Next(1, first.put(), &got));
            ASSERT_EQ(VT_BSTR, first.vt());
        }

        // Groups 0 and 1 take their own item lists, later ones share the extra list. Build(4)
        // gives 2 + 4 = 6 groups, Build(6) gives 8, and a plain Build() gives 2.
        for (size_t i = 0; i < 2 + extraGroups; ++i) {
            AddGroup(i < 2 ? kGroupItems[i] : kExtraGroupItems, i);
            if (HasFatalFailure()) return;
        }

        // Taken once the groups exist. Reset puts the cursor at the start, and Clone copies the
        // position, so both enumerators begin at the first group. With two groups, the Next and
        // Skip of EnumRows then use up exactly the two entries.
        ASSERT_EQ(S_OK, c.server.query(IID_IEnumVARIANT, &c.groupEnum));
        ASSERT_EQ(S_OK, c.groupEnum->Reset());
        ASSERT_EQ(S_OK, c.groupEnum->Clone(c.groupEnumClone.put()));
    }

    void AddGroup(const std::vector<ItemSpec>& specs, size_t index) {
        HeldGroup g;
        g.name = L"Group" + std::to_wstring(index);
        // Group 0 gets client handle 100, group 1 gets 101, and so on. The items below are
        // numbered from 1 within their group, so the two kinds of handle do not overlap here.
        g.clientHandle = 100 + static_cast<LONG>(index);
        float deadband = 0.0f;
        LONG revised = 0;
        VARIANT bias;
        VariantInit(&bias);
        bias.vt = VT_I4;
        bias.lVal = 0;
        ComPtr<IDispatch> dispatch;
        ScopedBstr name(g.name);
        // Asks for an active group with an update rate of 100 ms. The server handle stored in g is
        // what the scenarios later pass to RemoveGroup and GetGroupByHandle.
        ASSERT_EQ(S_OK, c.server->AddGroup(name.get(), VARIANT_TRUE, 100, g.clientHandle, &deadband, kEnglishUs,
                                           &g.serverHandle, &revised, &bias, dispatch.put()));
        ASSERT_TRUE(dispatch);
        // The five interfaces are queried while the server is alive and kept as separate
        // references. Letting go of a group therefore means dropping all five, which is what
        // HeldGroup::ReleaseInterfaces is for.
        ASSERT_EQ(S_OK, dispatch.query(IID_IOPCItemMgtDisp, &g.itemMgt));
        ASSERT_EQ(S_OK, dispatch.query(IID_IOPCGroupStateMgtDisp, &g.state));
        ASSERT_EQ(S_OK, dispatch.query(IID_IOPCSyncIODisp, &g.sync));
        ASSERT_EQ(S_OK, dispatch.query(IID_IOPCAsyncIODisp, &g.async));
        ASSERT_EQ(S_OK, dispatch.query(IID_IOPCPublicGroupStateMgtDisp, &g.publicState));

        g.onData = CountingCallback::Create();
        g.onWrite = CountingCallback::Create();
        // A reference besides the one in g. It outlives c.groups, so ExpectCallbacksLetGo can
        // still read the reference count after the group has been released.
        m_callbacks.push_back(g.onData);
        m_callbacks.push_back(g.onWrite);
        ASSERT_EQ(S_OK, g.async->RegisterCallback(kDataChangeKind, g.onData.get(), &g.dataCookie));
        ASSERT_EQ(S_OK, g.async->RegisterCallback(kWriteCompleteKind, g.onWrite.get(), &g.writeCookie));

        // The arrays start at index 0, so the loop variable serves both as SAFEARRAY index and as
        // position in specs.
        const LONG n = static_cast<LONG>(specs.size());
        OwnedVariant ids = NewArray(VT_BSTR, n), actives = NewArray(VT_BOOL, n), clients = NewArray(VT_I4, n);
        for (LONG i = 0; i < n; ++i) {
            ScopedBstr id(specs[static_cast<size_t>(i)].id);
            // SafeArrayPutElement stores a copy of the string, so the array and the ScopedBstr
            // each free their own. A BSTR is passed as the pointer itself, while the BOOL and LONG
            // elements below are passed by address.
            SafeArrayPutElement(ids.get()->parray, &i, id.get());
            VARIANT_BOOL on = VARIANT_TRUE;
            SafeArrayPutElement(actives.get()->parray, &i, &on);
            LONG client = 1 + i;
            SafeArrayPutElement(clients.get()->parray, &i, &client);
        }
        // The caller supplies the result arrays already sized to n elements; the loop below reads
        // the handles and the item objects back from them by the same index as the input.
        OwnedVariant handles = NewArray(VT_I4, n), errors = NewArray(VT_I4, n), objects = NewArray(VT_DISPATCH, n);
        ASSERT_EQ(S_OK, g.itemMgt->AddItems(n, *ids.get(), *actives.get(), *clients.get(), handles.get(),
                                            errors.get(), objects.get(), *Omitted().get(), *Omitted().get(), 0,
                                            nullptr, nullptr));
        for (LONG i = 0; i < n; ++i) {
            LONG h = 0;
            SafeArrayGetElement(handles.get()->parray, &i, &h);
            IDispatch* item = nullptr;
            SafeArrayGetElement(objects.get()->parray, &i, &item);
            ASSERT_NE(nullptr, item);
            // SafeArrayGetElement has already added a reference for the pointer it hands out.
            // Attach takes that reference over; a ComPtr that added another would leave the item
            // object alive for good, and the leak check would report it.
            ComPtr<IDispatch> owned = ComPtr<IDispatch>::Attach(item);
            ComPtr<IOPCItemDisp> itemDisp;
            ASSERT_EQ(S_OK, owned.query(IID_IOPCItemDisp, &itemDisp));
            // items and itemHandles grow together, and writable stores positions in both. An
            // item's index thus finds its object, its server handle and, through m_writeTypes, its
            // value type.
            g.items.push_back(itemDisp);
            g.itemHandles.push_back(h);
            if (specs[static_cast<size_t>(i)].writable) g.writable.push_back(static_cast<size_t>(i));
        }

        ComPtr<IUnknown> unknown;
        ASSERT_EQ(S_OK, g.itemMgt->get__NewEnum(unknown.put()));
        ASSERT_EQ(S_OK, unknown.query(IID_IEnumVARIANT, &g.itemEnum));
        ASSERT_EQ(S_OK, g.itemEnum->Clone(g.itemEnumClone.put()));
        // Pushed in the same step as the group itself, so m_writeTypes[i] always describes
        // c.groups[i]. If an assertion above returns early, neither is entered, and g drops what
        // it had gathered on the way out.
        m_writeTypes.push_back(specs);
        c.groups.push_back(std::move(g));
    }

    // Subscription updates reach both subscribed groups' callbacks.
    void WaitForUpdates() {
        // Callbacks are dispatched on this thread, so the wait has to pump messages in slices of
        // 20 ms instead of sleeping. It ends when both groups have had an update or after 10
        // seconds, and the assertions then tell which of the two it was.
        const double end = NowMs() + 10000;
        while (NowMs() < end &&
               (c.groups[0].onData->DataChanges() == 0 || c.groups[1].onData->DataChanges() == 0))
            PumpFor(20);
        ASSERT_GT(c.groups[0].onData->DataChanges(), 0) << "updates before the death";
        ASSERT_GT(c.groups[1].onData->DataChanges(), 0) << "updates before the death";
    }

    // Builds one value for each index in which, in that order. For group 0 with {2, 3} and seed 7
    // the array holds I4 7 and R8 7.5; for group 1 it holds I2 7 and "value 7".
    OwnedVariant WriteValues(size_t groupIndex, const std::vector<size_t>& which, LONG seed) {
        std::vector<OwnedVariant> values;
        for (size_t i : which) values.push_back(ValueFor(m_writeTypes[groupIndex][i].writeType, seed));
        return VariantArray(values);
    }

    // Keeps the order of which, as WriteValues does, so the handle at position k belongs to the
    // value at position k. A write needs both calls to be given the same index list.
    std::vector<LONG> HandlesOf(const HeldGroup& g, const std::vector<size_t>& which) {
        std::vector<LONG> out;
        for (size_t i : which) out.push_back(g.itemHandles[i]);
        return out;
    }

    // An asynchronous read, write and refresh per subscribed group, all
    // pending when the server dies (its completions are configured to come
    // minutes later).
    void StartPendingIo() {
        // The transaction numbers are kept in the HeldGroup because the Cancel rows need them
        // after the death. Extra groups get no pending I/O, which is enough for the teardown
        // scenarios.
        for (size_t gi = 0; gi < 2; ++gi) {
            HeldGroup& g = c.groups[gi];
            const LONG n = static_cast<LONG>(g.itemHandles.size());
            OwnedVariant errors = NewArray(VT_I4, n);
            // The array made by I4Array is a temporary that lives until the end of the whole
            // statement, so it is still valid during the call. Storing the result of its get() in
            // a variable first would leave a dangling pointer.
            ASSERT_EQ(S_OK, g.async->Read(kDevice, n, *I4Array(g.itemHandles).get(), errors.get(),
                                          &g.readTransaction));
            const LONG w = static_cast<LONG>(g.writable.size());
            OwnedVariant writeErrors = NewArray(VT_I4, w);
            ASSERT_EQ(S_OK, g.async->Write(w, *I4Array(HandlesOf(g, g.writable)).get(),
                                           *WriteValues(gi, g.writable, 7).get(), writeErrors.get(),
                                           &g.writeTransaction));
            ASSERT_EQ(S_OK, g.async->Refresh(kCache, &g.refreshTransaction));
        }
    }

    // The steps depend on each other: StartPendingIo needs the handles from Connect, and
    // WaitForUpdates has to see data first, so that silence after the death means something. The
    // callers check HasFatalFailure again, because a return from here does not stop the test body.
    void Build(size_t extraGroups = 0) {
        Connect(extraGroups);
        if (HasFatalFailure()) return;
        WaitForUpdates();
        if (HasFatalFailure()) return;
        StartPendingIo();
    }

    // ---- the death ----

    void KillServer() {
        // If a write had already completed, the scenario would no longer test a death with work
        // outstanding. Counting on onWrite shows this directly, as that object is registered for
        // write completions and nothing else.
        for (size_t gi = 0; gi < 2; ++gi)
            EXPECT_EQ(0, c.groups[gi].onWrite->WriteCompletions()) << "group " << gi << "'s write is still pending";
        // KillProcess waits up to 10 seconds for the end of the process. The lookup by image name
        // after it confirms that no second server process is running which could go on answering
        // calls.
        ASSERT_TRUE(KillProcess(m_simPid, 10000)) << "talvorn-sim.exe was killed and ended";
        ASSERT_EQ(0u, FindSimProcess()) << "no server process is left";
    }

    // Lets what the server sent before it died reach the client, then
    // takes the count from which every further callback is one too many.
    void DrainWhatWasPosted() {
        // Pumps until 300 ms have passed without a message, for 5 seconds at most. The total is
        // then the baseline: with 40 calls counted here and 41 at the end, CallbacksAfterDeath
        // reports 1. This is right only once the process has ended; taken earlier, genuine updates
        // would count as late ones.
        PumpUntilQuiet(300, 5000);
        m_callbacksAtDeath = CountingCallback::TotalCalls();
        m_drained = true;
    }

    // Returns 0 until the baseline has been taken, since the total up to then consists of ordinary
    // updates. The count covers the whole process, so a late call to the extra callback objects of
    // the RegisterCallback rows is noticed as well.
    long CallbacksAfterDeath() const { return m_drained ? CountingCallback::TotalCalls() - m_callbacksAtDeath : 0; }

    // ---- timed calls ----

    HRESULT Timed(const std::string& label, const std::function<HRESULT()>& call) {
        // The watchdog is armed around the call alone, so it names this label if the call never
        // returns. A slow call is recorded and fails an EXPECT, not an ASSERT, so the remaining
        // calls are still made and measured.
        m_watchdog.Arm(label, kHangLimitMs);
        const double start = NowMs();
        const HRESULT hr = call();
        const double ms = NowMs() - start;
        m_watchdog.Disarm();
        m_calls.push_back({label, hr, ms});
        EXPECT_LT(ms, kCallLimitMs) << label << " took " << ms << " ms";
        return hr;
    }

    // Runs the rows strictly in order, which matters because some of them change what later ones
    // find: a failed status fetch or browse drops the record or result that earlier rows answered
    // from. Either rows get no check here beyond the time limit in Timed.
    void RunRows(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            const HRESULT hr = Timed(row.label, row.call);
            // Messages between the calls: a callback would run here.
            PumpPendingMessages();
            if (row.rule == Rule::Fails) {
                EXPECT_TRUE(FAILED(hr)) << row.label << " returned " << HrText(hr) << " after the death";
            } else if (row.rule == Rule::Local) {
                EXPECT_TRUE(SUCCEEDED(hr)) << row.label << " (" << row.why << ") returned " << HrText(hr);
            }
            // Indexed by the number of the Rule, so the names must stay in the order of the enum.
            // m_calls.back() is the entry Timed has just added for this row.
            static const char* const kRuleNames[] = {"fails", "local", "either"};
            std::printf("  %-62s %-6s %s %8.3f ms\n", row.label.c_str(), kRuleNames[static_cast<int>(row.rule)],
                        HrText(hr).c_str(), m_calls.back().ms);
        }
    }

    // ---- releasing ----

    void ReleaseGroupInterfaces() {
        for (HeldGroup& g : c.groups) g.ReleaseInterfaces();
    }
    void ReleaseItems() {
        for (HeldGroup& g : c.groups) g.ReleaseItems();
    }
    void ReleaseGroupEnumerators() {
        for (HeldGroup& g : c.groups) g.ReleaseEnumerators();
    }
    // The group enumerator and its clone go along with the interfaces. The clone holds the server
    // object, so if it were left out, the object would live on and its final release would happen
    // in some later step.
    void ReleaseServer() {
        c.ReleaseServerInterfaces();
        c.groupEnum.reset();
        c.groupEnumClone.reset();
    }
    // m_lateEnums holds the enumerators that the _NewEnum rows obtained after the death. They wrap
    // the same kind of browse result as browseEnum, so they are released in the same step.
    void ReleaseBrowseEnumerators() {
        c.browseEnum.reset();
        m_lateEnums.clear();
    }

    // Lets a release go through Timed like any other call by returning S_OK for it, so a
    // destructor that blocks on the dead server is caught by the time limit and by the watchdog.
    // The pump afterwards dispatches what the release itself caused.
    void TimedRelease(const char* what, const std::function<void()>& step) {
        Timed(std::string("release ") + what, [&] {
            step();
            return S_OK;
        });
        PumpPendingMessages();
    }

    // May be called when parts are already released, as several scenarios do: a step that finds
    // its pointers empty has nothing to do. The order then applies to whatever is still held.
    void ReleaseAll(Order order) {
        switch (order) {
        case Order::ChildrenFirst:
            TimedRelease("items", [this] { ReleaseItems(); });
            TimedRelease("item enumerators", [this] { ReleaseGroupEnumerators(); });
            TimedRelease("browse enumerators", [this] { ReleaseBrowseEnumerators(); });
            TimedRelease("groups", [this] { ReleaseGroupInterfaces(); });
            TimedRelease("server object", [this] { ReleaseServer(); });
            break;
        case Order::ServerFirst:
            TimedRelease("server object", [this] { ReleaseServer(); });
            TimedRelease("groups", [this] { ReleaseGroupInterfaces(); });
            TimedRelease("browse enumerators", [this] { ReleaseBrowseEnumerators(); });
            TimedRelease("item enumerators", [this] { ReleaseGroupEnumerators(); });
            TimedRelease("items", [this] { ReleaseItems(); });
            break;
        case Order::GroupsFirst:
            TimedRelease("groups", [this] { ReleaseGroupInterfaces(); });
            TimedRelease("item enumerators", [this] { ReleaseGroupEnumerators(); });
            TimedRelease("server object", [this] { ReleaseServer(); });
            TimedRelease("items", [this] { ReleaseItems(); });
            TimedRelease("browse enumerators", [this] { ReleaseBrowseEnumerators(); });
            break;
        }
        // Drops what the steps leave in each HeldGroup, above all its own references to the
        // callback objects. Without this, ExpectCallbacksLetGo would find 2 references, one here
        // and one in m_callbacks, where it demands 1.
        c.groups.clear();
    }

    // Every group has ended and let go of its callback objects: only this
    // fixture's own reference is left on each.
    void ExpectCallbacksLetGo() {
        // Meaningful only between ReleaseAll, which drops the client's references, and
        // m_callbacks.clear(), which empties the list. A count above 1 means that some group still
        // owns its callback object.
        for (size_t i = 0; i < m_callbacks.size(); ++i)
            EXPECT_EQ(1, m_callbacks[i]->Refs()) << "callback object " << i << " is still held by a group";
    }

    // Pumps a while longer, checks what must hold at the end of every
    // scenario and prints its figures.
    void Finish(const char* scenario) {
        // The order of the steps matters. The extra half second gives late callbacks time to show,
        // the reference counts are read while m_callbacks still holds the objects, and the list is
        // cleared before LeakReport so that the fixture's own objects are not taken for leaks.
        PumpFor(500);
        const long late = CallbacksAfterDeath();
        EXPECT_EQ(0, late) << "callbacks ran after the server died";
        ExpectCallbacksLetGo();
        m_callbacks.clear();
        EXPECT_TRUE(MessageBoxWatcher::Global().Texts().empty()) << "a message box was shown";
        PumpPendingMessages();
        std::string leaks = LeakReport();
        EXPECT_TRUE(leaks.empty()) << leaks;

        // Finds the longest call; the first one wins a tie. The pointer stays null when no call
        // was recorded, and the line below then prints 0.0 and a dash.
        const CallRecord* slowest = nullptr;
        for (const CallRecord& r : m_calls)
            if (!slowest || r.ms > slowest->ms) slowest = &r;
        std::string leakText = leaks.empty() ? "none" : "LEAKED";
        std::printf("serverdeath-figures scenario=%s layer=%s calls=%zu slowest_ms=%.3f slowest=\"%s\" "
                    "callbacks_after_death=%ld leaks=%s live_objects_counted=%s\n",
                    scenario, LayerName(), m_calls.size(), slowest ? slowest->ms : 0.0,
                    slowest ? slowest->label.c_str() : "-", late, leakText.c_str(),
                    ActiveLayer() == Layer::Core ? "yes" : "no");
    }

    // ---- the table of calls after the death ----

    std::vector<Row> ServerRows() {
        // Rows for the server object and its public groups interface. Their order carries meaning:
        // the status getters come before the failing CurrentTime, and the _NewEnum row before the
        // browse rows, whose failures take the held result away.
        std::vector<Row> rows;
        // A raw pointer, so copying it into the lambdas adds no reference that could keep the
        // server object alive. The rows must therefore run before ReleaseServer.
        IOPCServerDisp* s = c.server.get();
        const LONG groups = static_cast<LONG>(c.groups.size());
        const LONG first = c.groups[0].serverHandle;
        const std::wstring secondName = c.groups[1].name;
        // The out value starts at -1, which no real count can be. A call that reports success
        // without writing its result is thus caught by the comparison inside the row.
        rows.push_back({"server.Count", Rule::Local, "its own group list", [=] {
                            LONG n = -1;
                            HRESULT hr = s->get_Count(&n);
                            EXPECT_EQ(groups, n);
                            return hr;
                        }});
        rows.push_back({"server.StartTime", Rule::Local, "the status record fetched at connection", [=] {
                            DATE d = 0;
                            return s->get_StartTime(&d);
                        }});
        rows.push_back({"server.MajorVersion", Rule::Local, "the held status record", [=] {
                            SHORT v = 0;
                            return s->get_MajorVersion(&v);
                        }});
        rows.push_back({"server.MinorVersion", Rule::Local, "the held status record", [=] {
                            SHORT v = 0;
                            return s->get_MinorVersion(&v);
                        }});
        rows.push_back({"server.BuildNumber", Rule::Local, "the held status record", [=] {
                            SHORT v = 0;
                            return s->get_BuildNumber(&v);
                        }});
        rows.push_back({"server.VendorInfo", Rule::Local, "the held status record", [=] {
                            ScopedBstr b;
                            return s->get_VendorInfo(b.put());
                        }});
        rows.push_back({"server.GetGroupByHandle", Rule::Local, "its own group list", [=] {
                            VARIANT h;
                            VariantInit(&h);
                            h.vt = VT_I4;
                            h.lVal = first;
                            ComPtr<IDispatch> g;
                            HRESULT hr = s->GetGroupByHandle(h, g.put());
                            EXPECT_TRUE(g);
                            return hr;
                        }});
        rows.push_back({"server.GetGroupByName", Rule::Local, "its own group list", [=] {
                            ScopedBstr name(secondName);
                            ComPtr<IDispatch> g;
                            HRESULT hr = s->GetGroupByName(name.get(), g.put());
                            EXPECT_TRUE(g);
                            return hr;
                        }});
        rows.push_back({"server._NewEnum (browse result held)", Rule::Local, "wraps the browse result it holds", [=] {
                            ComPtr<IUnknown> e;
                            HRESULT hr = s->get__NewEnum(e.put());
                            ComPtr<IEnumVARIANT> ev;
                            // Kept past the row so that EnumeratorRows can call Next on it. The
                            // BrowseRows version does the same, so up to two enumerators gather
                            // here, and ReleaseBrowseEnumerators has to drop them.
                            if (e && SUCCEEDED(e.query(IID_IEnumVARIANT, &ev))) m_lateEnums.push_back(ev);
                            return hr;
                        }});
        // The turning point for the status record. The getters above answered from the record
        // fetched earlier; this call needs a fresh one, fails, and leaves none, so the same
        // getters are listed again below under the opposite rule.
        rows.push_back({"server.CurrentTime", Rule::Fails, nullptr, [=] {
                            DATE d = 0;
                            return s->get_CurrentTime(&d);
                        }});
        rows.push_back({"server.LastUpdateTime", Rule::Fails, nullptr, [=] {
                            DATE d = 0;
                            return s->get_LastUpdateTime(&d);
                        }});
        // The failed fetch left no record: these report E_FAIL now.
        rows.push_back({"server.StartTime (no record after the failed fetch)", Rule::Fails, nullptr, [=] {
                            DATE d = 0;
                            return s->get_StartTime(&d);
                        }});
        rows.push_back({"server.MajorVersion (no record)", Rule::Fails, nullptr, [=] {
                            SHORT v = 0;
                            return s->get_MajorVersion(&v);
                        }});
        rows.push_back({"server.VendorInfo (no record)", Rule::Fails, nullptr, [=] {
                            ScopedBstr b;
                            return s->get_VendorInfo(b.put());
                        }});
        rows.push_back({"server.AddGroup", Rule::Fails, nullptr, [=] {
                            ScopedBstr name(L"AfterDeath");
                            float deadband = 0;
                            LONG h = 0, rate = 0;
                            VARIANT bias;
                            VariantInit(&bias);
                            ComPtr<IDispatch> g;
                            HRESULT hr = s->AddGroup(name.get(), VARIANT_TRUE, 100, 9, &deadband, kEnglishUs, &h,
                                                     &rate, &bias, g.put());
                            // The failure code is not enough: a half-made group could still be
                            // returned or entered in the list. The row checks that no pointer came
                            // out and that Count is unchanged, which is 2 in the scenario that
                            // runs it.
                            EXPECT_FALSE(g) << "AddGroup handed out a group after the death";
                            LONG n = -1;
                            s->get_Count(&n);
                            EXPECT_EQ(groups, n) << "AddGroup listed a group after the death";
                            return hr;
                        }});
        rows.push_back({"server.GetErrorString", Rule::Fails, nullptr, [=] {
                            ScopedBstr text;
                            return s->GetErrorString(E_FAIL, kEnglishUs, text.put());
                        }});
        rows.push_back({"server.Reserved1", Rule::Fails, nullptr, [=] { return s->Reserved1(0); }});
        rows.push_back({"server.Reserved2", Rule::Fails, nullptr, [=] { return s->Reserved2(0); }});
        rows.push_back({"server.Reserved3", Rule::Local, "does nothing", [=] { return s->Reserved3(0, 0); }});
        IOPCServerPublicGroupsDisp* p = c.publicGroups.get();
        rows.push_back({"publicGroups.GetPublicGroupByName", Rule::Fails, nullptr,
                        [=] { return p->GetPublicGroupByName(0, 0); }});
        rows.push_back({"publicGroups.RemovePublicGroup", Rule::Fails, nullptr,
                        [=] { return p->RemovePublicGroup(0, 0); }});
        return rows;
    }

    // Goes from a held browse result to none. The first row wraps the result from Connect,
    // BrowseAccessPaths fails and drops it, and the next _NewEnum has nothing to wrap. Moving the
    // first row below the browse would turn its expected success into a failure.
    std::vector<Row> BrowseRows() {
        std::vector<Row> rows;
        IOPCBrowseServerAddressSpaceDisp* b = c.browse.get();
        IOPCServerDisp* s = c.server.get();
        rows.push_back({"browse._NewEnum (browse result held)", Rule::Local, "wraps the browse result it holds", [=] {
                            ComPtr<IUnknown> e;
                            HRESULT hr = b->get__NewEnum(e.put());
                            ComPtr<IEnumVARIANT> ev;
                            if (e && SUCCEEDED(e.query(IID_IEnumVARIANT, &ev))) m_lateEnums.push_back(ev);
                            return hr;
                        }});
        rows.push_back({"browse.QueryOrganization", Rule::Fails, nullptr, [=] {
                            LONG type = 0;
                            return b->QueryOrganization(&type);
                        }});
        rows.push_back({"browse.ChangeBrowsePosition", Rule::Fails, nullptr, [=] {
                            ScopedBstr name(L"Signals");
                            return b->ChangeBrowsePosition(OPC_BROWSE_DOWN, name.get());
                        }});
        rows.push_back({"browse.GetItemID", Rule::Fails, nullptr, [=] {
                            ScopedBstr id(L"Ramp1"), out;
                            return b->GetItemID(id.get(), out.put());
                        }});
        rows.push_back({"browse.BrowseAccessPaths", Rule::Fails, nullptr, [=] {
                            ScopedBstr id(L"Plant.Line1.Temperature");
                            return b->BrowseAccessPaths(id.get());
                        }});
        rows.push_back({"browse._NewEnum (no result after the failed browse)", Rule::Fails, nullptr, [=] {
                            ComPtr<IUnknown> e;
                            return b->get__NewEnum(e.put());
                        }});
        rows.push_back({"browse.BrowseOPCItemIDs", Rule::Fails, nullptr, [=] {
                            ScopedBstr criteria(L"");
                            VARIANT t;
                            VariantInit(&t);
                            t.vt = VT_I2;
                            return b->BrowseOPCItemIDs(OPC_FLAT, criteria.get(), t, 0);
                        }});
        // The same method as in ServerRows with a different answer: with no browse result left,
        // the server object's _NewEnum falls back to its group enumerator. This works just after
        // the failed browses above.
        rows.push_back({"server._NewEnum (groups again)", Rule::Local, "resets its own group enumerator", [=] {
                            ComPtr<IUnknown> e;
                            return s->get__NewEnum(e.put());
                        }});
        return rows;
    }

    // Adds four rows for one enumerator. The rule given applies to Next and Skip, which may have
    // to reach the OPC server; Reset and Clone touch the enumerator's own cursor and are expected
    // to succeed for each kind, the browse enumerator included.
    static void EnumRows(std::vector<Row>* rows, const std::string& tag, IEnumVARIANT* e, Rule rule,
                         const char* why) {
        rows->push_back({tag + ".Next", rule, why, [=] {
                             OwnedVariant v;
                             ULONG got = 0;
                             return e->Next(1, v.put(), &got);
                         }});
        rows->push_back({tag + ".Skip", rule, why, [=] { return e->Skip(1); }});
        rows->push_back({tag + ".Reset", Rule::Local, "its own cursor", [=] { return e->Reset(); }});
        rows->push_back({tag + ".Clone", Rule::Local, "a copy of its own cursor", [=] {
                             ComPtr<IEnumVARIANT> copy;
                             HRESULT hr = e->Clone(copy.put());
                             // Next on the copy is called but its result is not judged, because
                             // for a browse enumerator it fails while Clone itself succeeds. The
                             // copy is released when the lambda ends, so it does not keep its
                             // source's owner alive into the release steps.
                             if (copy) {
                                 OwnedVariant v;
                                 ULONG got = 0;
                                 copy->Next(1, v.put(), &got);
                             }
                             return hr;
                         }});
    }

    std::vector<Row> EnumeratorRows() {
        std::vector<Row> rows;
        EnumRows(&rows, "browseEnum", c.browseEnum.get(), Rule::Fails, nullptr);
        // Reads m_lateEnums while the rows are being built. This function must therefore be called
        // after the _NewEnum rows have run; called earlier, it would find the list empty and leave
        // these rows out silently.
        for (size_t i = 0; i < m_lateEnums.size(); ++i)
            rows.push_back({"browse enumerator made after the death " + std::to_string(i) + ".Next", Rule::Fails,
                            nullptr, [e = m_lateEnums[i].get()] {
                                OwnedVariant v;
                                ULONG got = 0;
                                return e->Next(1, v.put(), &got);
                            }});
        EnumRows(&rows, "groupEnum", c.groupEnum.get(), Rule::Local, "the server object's own group list");
        EnumRows(&rows, "groupEnumClone", c.groupEnumClone.get(), Rule::Local, "the server object's own group list");
        return rows;
    }

    std::vector<Row> GroupRows(size_t gi) {
        std::vector<Row> rows;
        // The lambdas below copy each variable they name. Naming g in one would copy the whole
        // HeldGroup, with a reference on each interface, so the pointers and handle lists are
        // taken out here first and writable is reached through c.groups[gi].
        HeldGroup& g = c.groups[gi];
        const std::string t = "group" + std::to_string(gi);
        IOPCItemMgtDisp* m = g.itemMgt.get();
        IOPCGroupStateMgtDisp* st = g.state.get();
        IOPCSyncIODisp* sy = g.sync.get();
        IOPCAsyncIODisp* as = g.async.get();
        IOPCPublicGroupStateMgtDisp* ps = g.publicState.get();
        IOPCServerDisp* s = c.server.get();
        const std::vector<LONG> handles = g.itemHandles;
        const LONG n = static_cast<LONG>(handles.size());
        const std::vector<LONG> writeHandles = HandlesOf(g, g.writable);
        const LONG w = static_cast<LONG>(writeHandles.size());
        const size_t serverGroups = c.groups.size();

        // Item management.
        rows.push_back({t + ".itemMgt.Count", Rule::Local, "its own item table", [=] {
                            LONG count = -1;
                            HRESULT hr = m->get_Count(&count);
                            EXPECT_EQ(n, count);
                            return hr;
                        }});
        rows.push_back({t + ".itemMgt._NewEnum", Rule::Local, "resets its own item enumerator", [=] {
                            ComPtr<IUnknown> e;
                            return m->get__NewEnum(e.put());
                        }});
        rows.push_back({t + ".itemMgt.Item", Rule::Local, "its own item table", [=] {
                            ComPtr<IDispatch> item;
                            // Item is given the server handle, not a position, wrapped as an I4
                            // VARIANT. The expected object comes from the group's own table and
                            // needs no server.
                            HRESULT hr = m->Item(*OwnedVariant::I4(handles[0]).get(), item.put());
                            EXPECT_TRUE(item);
                            return hr;
                        }});
        rows.push_back({t + ".itemMgt.AddItems", Rule::Fails, nullptr, [=] {
                            OwnedVariant ids = NewArray(VT_BSTR, 1), actives = NewArray(VT_BOOL, 1);
                            LONG i = 0;
                            ScopedBstr id(L"Registers.Int1");
                            SafeArrayPutElement(ids.get()->parray, &i, id.get());
                            VARIANT_BOOL on = VARIANT_TRUE;
                            SafeArrayPutElement(actives.get()->parray, &i, &on);
                            OwnedVariant sh = NewArray(VT_I4, 1), er = NewArray(VT_I4, 1),
                                         ob = NewArray(VT_DISPATCH, 1);
                            HRESULT hr = m->AddItems(1, *ids.get(), *actives.get(), *I4Array({9}).get(), sh.get(),
                                                     er.get(), ob.get(), *Omitted().get(), *Omitted().get(), 0,
                                                     nullptr, nullptr);
                            // Looks for an item that was entered even though the call failed. The
                            // group had four items from AddGroup, so Count must still say 4.
                            LONG count = -1;
                            m->get_Count(&count);
                            EXPECT_EQ(n, count) << "AddItems entered an item after the death";
                            return hr;
                        }});
        rows.push_back({t + ".itemMgt.ValidateItems", Rule::Fails, nullptr, [=] {
                            OwnedVariant ids = NewArray(VT_BSTR, 1), er = NewArray(VT_I4, 1);
                            LONG i = 0;
                            ScopedBstr id(L"Registers.Int1");
                            SafeArrayPutElement(ids.get()->parray, &i, id.get());
                            return m->ValidateItems(1, *ids.get(), er.get(), *Omitted().get(), *Omitted().get(),
                                                    *OwnedVariant::I4(0).get(), 0, nullptr, nullptr);
                        }});
        rows.push_back({t + ".itemMgt.SetActiveState", Rule::Fails, nullptr, [=] {
                            OwnedVariant er = NewArray(VT_I4, n);
                            return m->SetActiveState(n, *I4Array(handles).get(), VARIANT_FALSE, er.get());
                        }});
        // Expected to succeed where the neighbouring setters fail: a client handle is a number the
        // layer keeps for the client, while active state and data type have to be changed at the
        // OPC server.
        rows.push_back({t + ".itemMgt.SetClientHandles", Rule::Local, "changes the items' own handles", [=] {
                            OwnedVariant er = NewArray(VT_I4, 1);
                            return m->SetClientHandles(1, *I4Array({handles[0]}).get(), *I4Array({41}).get(),
                                                       er.get());
                        }});
        rows.push_back({t + ".itemMgt.SetDatatypes", Rule::Fails, nullptr, [=] {
                            OwnedVariant er = NewArray(VT_I4, 1);
                            return m->SetDatatypes(1, *I4Array({handles[0]}).get(), *I4Array({VT_R8}).get(),
                                                   er.get());
                        }});

        // Group state.
        rows.push_back({t + ".state.Active get", Rule::Local, "cached", [=] {
                            VARIANT_BOOL v = 0;
                            return st->get_Active(&v);
                        }});
        rows.push_back({t + ".state.Active put", Rule::Fails, nullptr, [=] { return st->put_Active(VARIANT_FALSE); }});
        rows.push_back({t + ".state.ClientHandle get", Rule::Local, "cached", [=] {
                            LONG v = 0;
                            return st->get_ClientHandle(&v);
                        }});
        rows.push_back({t + ".state.ClientHandle put", Rule::Local, "stored in the group only",
                        [=] { return st->put_ClientHandle(77); }});
        rows.push_back({t + ".state.ServerHandle get", Rule::Local, "cached", [=] {
                            LONG v = 0;
                            return st->get_ServerHandle(&v);
                        }});
        rows.push_back({t + ".state.Name get", Rule::Local, "cached", [=] {
                            ScopedBstr b;
                            return st->get_Name(b.put());
                        }});
        rows.push_back({t + ".state.Name put", Rule::Fails, nullptr, [=] {
                            ScopedBstr b(L"Renamed");
                            return st->put_Name(b.get());
                        }});
        rows.push_back({t + ".state.UpdateRate get", Rule::Local, "cached", [=] {
                            LONG v = 0;
                            return st->get_UpdateRate(&v);
                        }});
        rows.push_back({t + ".state.UpdateRate put", Rule::Either,
                        "E_FAIL without the OPC group's state interface, else S_OK whatever SetState returned",
                        [=] { return st->put_UpdateRate(200); }});
        rows.push_back({t + ".state.TimeBias get", Rule::Local, "cached", [=] {
                            LONG v = 0;
                            return st->get_TimeBias(&v);
                        }});
        rows.push_back({t + ".state.TimeBias put", Rule::Fails, nullptr, [=] { return st->put_TimeBias(5); }});
        rows.push_back({t + ".state.PercentDeadband get", Rule::Local, "cached", [=] {
                            float v = 0;
                            return st->get_PercentDeadband(&v);
                        }});
        rows.push_back({t + ".state.PercentDeadband put", Rule::Fails, nullptr,
                        [=] { return st->put_PercentDeadband(1.5f); }});
        rows.push_back({t + ".state.LCID get", Rule::Local, "cached", [=] {
                            LONG v = 0;
                            return st->get_LCID(&v);
                        }});
        rows.push_back({t + ".state.LCID put", Rule::Fails, nullptr, [=] { return st->put_LCID(kEnglishUs); }});
        rows.push_back({t + ".state.CloneGroup", Rule::Fails, nullptr, [=] {
                            ComPtr<IDispatch> clone;
                            HRESULT hr = st->CloneGroup(*OwnedVariant::Str(L"Clone").get(), clone.put());
                            EXPECT_FALSE(clone) << "CloneGroup handed out a group after the death";
                            LONG count = -1;
                            s->get_Count(&count);
                            EXPECT_EQ(static_cast<LONG>(serverGroups), count) << "CloneGroup listed a group";
                            return hr;
                        }});

        // Synchronous I/O.
        for (SHORT source : {kDevice, kCache}) {
            // Both sources are expected to fail, because a group's synchronous read goes to the
            // OPC server even for cached values. The item's own "Read cache" row in AddItemRows
            // differs: it answers from the item object.
            rows.push_back({t + ".sync.Read " + (source == kDevice ? "device" : "cache"), Rule::Fails, nullptr, [=] {
                                OwnedVariant values = NewArray(VT_VARIANT, n), qualities = NewArray(VT_I2, n),
                                             stamps = NewArray(VT_DATE, n), errors = NewArray(VT_I4, n);
                                return sy->Read(source, n, *I4Array(handles).get(), values.get(), qualities.get(),
                                                stamps.get(), errors.get());
                            }});
        }
        rows.push_back({t + ".sync.Write", Rule::Fails, nullptr, [=] {
                            OwnedVariant errors = NewArray(VT_I4, w);
                            return sy->Write(w, *I4Array(writeHandles).get(),
                                             *WriteValues(gi, c.groups[gi].writable, 11).get(), errors.get());
                        }});

        // Asynchronous I/O.
        rows.push_back({t + ".async.RegisterCallback", Rule::Local, "enters its own table", [=] {
                            ComPtr<CountingCallback> extra = CountingCallback::Create();
                            // Entered in m_callbacks so that the final reference check covers this
                            // object too. If the group kept it after UnregisterCallback and its
                            // own release, the count at the end would be above 1.
                            m_callbacks.push_back(extra);
                            return as->RegisterCallback(kDataChangeKind, extra.get(), &m_extraCookie);
                        }});
        rows.push_back({t + ".async.UnregisterCallback", Rule::Local, "leaves its own table",
                        [=] { return as->UnregisterCallback(m_extraCookie); }});
        rows.push_back({t + ".async.Read", Rule::Fails, nullptr, [=] {
                            OwnedVariant errors = NewArray(VT_I4, n);
                            LONG tid = 0;
                            return as->Read(kDevice, n, *I4Array(handles).get(), errors.get(), &tid);
                        }});
        rows.push_back({t + ".async.Write", Rule::Fails, nullptr, [=] {
                            OwnedVariant errors = NewArray(VT_I4, w);
                            LONG tid = 0;
                            return as->Write(w, *I4Array(writeHandles).get(),
                                             *WriteValues(gi, c.groups[gi].writable, 12).get(), errors.get(), &tid);
                        }});
        rows.push_back({t + ".async.Refresh", Rule::Fails, nullptr, [=] {
                            LONG tid = 0;
                            return as->Refresh(kDevice, &tid);
                        }});
        // Numbers of the transactions StartPendingIo began. They were never completed, so each
        // Cancel is a request about real outstanding work and has to fail because the server is
        // gone.
        const LONG reads = g.readTransaction, writes = g.writeTransaction, refreshes = g.refreshTransaction;
        rows.push_back({t + ".async.Cancel pending read", Rule::Fails, nullptr, [=] { return as->Cancel(reads); }});
        rows.push_back({t + ".async.Cancel pending write", Rule::Fails, nullptr, [=] { return as->Cancel(writes); }});
        rows.push_back({t + ".async.Cancel pending refresh", Rule::Fails, nullptr,
                        [=] { return as->Cancel(refreshes); }});

        rows.push_back({t + ".publicState.GetState", Rule::Fails, nullptr, [=] { return ps->GetState(0); }});
        rows.push_back({t + ".publicState.MoveToPublic", Rule::Fails, nullptr, [=] { return ps->MoveToPublic(); }});

        EnumRows(&rows, t + ".itemEnum", g.itemEnum.get(), Rule::Local, "the group's own item table");
        EnumRows(&rows, t + ".itemEnumClone", g.itemEnumClone.get(), Rule::Local, "the group's own item table");

        // Picks one item of each sort: index 0 is a signal and writable[0] the first register. For
        // group 0 these are items 0 and 2, labelled group0.item0 and group0.item2.
        for (size_t ii : {size_t{0}, g.writable[0]}) AddItemRows(&rows, t + ".item" + std::to_string(ii), g.items[ii]);

        // Placed last, after the rows that use the items and their enumerators. It names the last
        // handle, which is not the handle of either item tested above.
        rows.push_back({t + ".itemMgt.RemoveItems", Rule::Fails, nullptr, [=] {
                            OwnedVariant errors = NewArray(VT_I4, 1);
                            return m->RemoveItems(1, *I4Array({handles.back()}).get(), errors.get(), 0);
                        }});
        return rows;
    }

    // Rows for one item object. Getters are expected to answer from what the item has stored,
    // setters to fail because they must reach the OPC server. The client handle is the exception,
    // as it is stored in the item alone. The raw pointer relies on c.groups still holding the
    // item.
    static void AddItemRows(std::vector<Row>* rows, const std::string& t, const ComPtr<IOPCItemDisp>& item) {
        IOPCItemDisp* it = item.get();
        rows->push_back({t + ".ItemID", Rule::Local, "cached", [=] {
                             ScopedBstr b;
                             return it->get_ItemID(b.put());
                         }});
        rows->push_back({t + ".AccessPath", Rule::Local, "cached", [=] {
                             ScopedBstr b;
                             return it->get_AccessPath(b.put());
                         }});
        rows->push_back({t + ".AccessRights", Rule::Local, "cached", [=] {
                             LONG v = 0;
                             return it->get_AccessRights(&v);
                         }});
        rows->push_back({t + ".Active get", Rule::Local, "cached", [=] {
                             VARIANT_BOOL v = 0;
                             return it->get_Active(&v);
                         }});
        rows->push_back({t + ".Active put", Rule::Fails, nullptr, [=] { return it->put_Active(VARIANT_FALSE); }});
        rows->push_back({t + ".ClientHandle get", Rule::Local, "cached", [=] {
                             LONG v = 0;
                             return it->get_ClientHandle(&v);
                         }});
        rows->push_back({t + ".ClientHandle put", Rule::Local, "stored in the item only",
                         [=] { return it->put_ClientHandle(55); }});
        rows->push_back({t + ".ServerHandle", Rule::Local, "cached", [=] {
                             LONG v = 0;
                             return it->get_ServerHandle(&v);
                         }});
        rows->push_back({t + ".RequestedDataType get", Rule::Local, "cached", [=] {
                             SHORT v = 0;
                             return it->get_RequestedDataType(&v);
                         }});
        rows->push_back({t + ".RequestedDataType put", Rule::Fails, nullptr,
                         [=] { return it->put_RequestedDataType(VT_R8); }});
        rows->push_back({t + ".Value get", Rule::Local, "cached", [=] {
                             OwnedVariant v;
                             return it->get_Value(v.put());
                         }});
        rows->push_back({t + ".Value put", Rule::Fails, nullptr,
                         [=] { return it->put_Value(*OwnedVariant::I4(1).get()); }});
        rows->push_back({t + ".Quality", Rule::Local, "cached", [=] {
                             SHORT v = 0;
                             return it->get_Quality(&v);
                         }});
        rows->push_back({t + ".TimeStamp", Rule::Local, "cached", [=] {
                             DATE v = 0;
                             return it->get_TimeStamp(&v);
                         }});
        rows->push_back({t + ".ReadError", Rule::Local, "cached", [=] {
                             LONG v = 0;
                             return it->get_ReadError(&v);
                         }});
        rows->push_back({t + ".WriteError", Rule::Local, "cached", [=] {
                             LONG v = 0;
                             return it->get_WriteError(&v);
                         }});
        rows->push_back({t + ".Read device", Rule::Fails, nullptr, [=] {
                             OwnedVariant v, q, ts;
                             return it->Read(kDevice, v.put(), q.put(), ts.put());
                         }});
        // Succeeds where "Read device" fails: the source argument alone decides whether the item
        // asks the server or hands back its last stored value, quality and time stamp.
        rows->push_back({t + ".Read cache", Rule::Local, "answers from the item's cache", [=] {
                             OwnedVariant v, q, ts;
                             return it->Read(kCache, v.put(), q.put(), ts.put());
                         }});
        rows->push_back({t + ".Write", Rule::Fails, nullptr, [=] { return it->Write(*OwnedVariant::I4(3).get()); }});
    }

    // Owns the client's references to the server object, its enumerators and its groups. The rows
    // work with raw pointers taken from here.
    HeldClient c;
    DWORD m_simPid = 0;
    Watchdog m_watchdog;
    std::vector<CallRecord> m_calls;
    // One reference for each callback object ever created, those of the RegisterCallback rows
    // included. It has to be emptied before the leak report.
    std::vector<ComPtr<CountingCallback>> m_callbacks;
    std::vector<ComPtr<IEnumVARIANT>> m_lateEnums;
    // Item specs by group index, parallel to c.groups. ReleaseAll clears c.groups but not this
    // list, so groups must not be added to a fixture after a release.
    std::vector<std::vector<ItemSpec>> m_writeTypes;
    LONG m_extraCookie = 0;
    long m_callbacksAtDeath = 0;
    // Set by DrainWhatWasPosted. Until then m_callbacksAtDeath has no meaning and
    // CallbacksAfterDeath reports 0, so a scenario that never drains would pass the late callback
    // check without testing anything.
    bool m_drained = false;
};

// (a), (b), (c: items, enumerators, groups, then the server object), (d).
TEST_F(ServerDeathTest, EveryCallAfterTheDeathFailsFastAndNoCallbackRuns) {
    Build();
    ASSERT_FALSE(HasFatalFailure());
    KillServer();
    ASSERT_FALSE(HasFatalFailure());
    DrainWhatWasPosted();

    // The server rows go first because they need the browse result that the browse rows then lose.
    // Both lists are built before either runs, which is fine as neither depends on objects the
    // other creates.
    std::vector<Row> rows = ServerRows();
    for (Row& r : BrowseRows()) rows.push_back(std::move(r));
    RunRows(rows);
    // A separate run, since EnumeratorRows has to be built after the rows above have filled
    // m_lateEnums.
    RunRows(EnumeratorRows());
    for (size_t gi = 0; gi < 2; ++gi) RunRows(GroupRows(gi));

    // Removal talks to the dead server too, whose answer its rules ignore.
    IOPCServerDisp* s = c.server.get();
    // Handles and raw pointers are read before the removal. c.groups[1] keeps its references, so
    // the removed group and its item remain valid objects that can be called, even though the
    // server object no longer lists them.
    const LONG second = c.groups[1].serverHandle, first = c.groups[0].serverHandle;
    IOPCItemMgtDisp* removed = c.groups[1].itemMgt.get();
    IOPCItemDisp* removedItem = c.groups[1].items[0].get();
    RunRows({
        {"server.RemoveGroup (not forced)", Rule::Local, "the OPC server's answer is ignored",
         [=] { return s->RemoveGroup(second, VARIANT_FALSE); }},
        {"server.Count after the removal", Rule::Local, "its own group list", [=] {
             LONG n = -1;
             HRESULT hr = s->get_Count(&n);
             // Two groups less the one just removed leaves 1. The forced removal further down
             // takes the last one.
             EXPECT_EQ(1, n);
             return hr;
         }},
        {"removed group.itemMgt.AddItems", Rule::Fails, nullptr, [=] {
             OwnedVariant ids = NewArray(VT_BSTR, 1), actives = NewArray(VT_BOOL, 1), sh = NewArray(VT_I4, 1),
                          er = NewArray(VT_I4, 1), ob = NewArray(VT_DISPATCH, 1);
             return removed->AddItems(1, *ids.get(), *actives.get(), *I4Array({1}).get(), sh.get(), er.get(),
                                      ob.get(), *Omitted().get(), *Omitted().get(), 0, nullptr, nullptr);
         }},
        {"removed group's item.Read device", Rule::Fails, nullptr, [=] {
             OwnedVariant v;
             return removedItem->Read(kDevice, v.put(), nullptr, nullptr);
         }},
        {"server.RemoveGroup (forced)", Rule::Local, "the OPC server's answer is ignored",
         [=] { return s->RemoveGroup(first, 1); }},
    });

    // A further second of dispatching, so that a callback set off by one of the calls is seen
    // here, before the releases, and can be told apart from one that a release causes.
    PumpFor(1000);
    EXPECT_EQ(0, CallbacksAfterDeath()) << "callbacks ran while the calls were made";
    ReleaseAll(Order::ChildrenFirst);
    Finish("every-call-after-death");
}

// (c): the server object goes first, while its groups, their items and the
// enumerators are still held; calls on what is left fail at once.
TEST_F(ServerDeathTest, ReleasingTheServerObjectFirstEndsEverything) {
    Build();
    ASSERT_FALSE(HasFatalFailure());
    KillServer();
    ASSERT_FALSE(HasFatalFailure());
    DrainWhatWasPosted();

    // After this step the groups, items and browse enumerator are all the client still holds. The
    // raw pointers used below come from c.groups, which has not been touched.
    TimedRelease("server object", [this] { ReleaseServer(); });
    std::vector<Row> rows;
    for (size_t gi = 0; gi < 2; ++gi) {
        HeldGroup& g = c.groups[gi];
        IOPCSyncIODisp* sy = g.sync.get();
        IOPCItemDisp* item = g.items[0].get();
        IOPCAsyncIODisp* as = g.async.get();
        const std::vector<LONG> handles = g.itemHandles;
        const std::string t = "group" + std::to_string(gi) + " without its server object";
        rows.push_back({t + ".sync.Read", Rule::Fails, nullptr, [=] {
                            const LONG n = static_cast<LONG>(handles.size());
                            OwnedVariant values = NewArray(VT_VARIANT, n);
                            return sy->Read(kDevice, n, *I4Array(handles).get(), values.get(), nullptr, nullptr,
                                            nullptr);
                        }});
        rows.push_back({t + ".async.Refresh", Rule::Fails, nullptr, [=] {
                            LONG tid = 0;
                            return as->Refresh(kCache, &tid);
                        }});
        rows.push_back({t + ".item.Write", Rule::Fails, nullptr,
                        [=] { return item->Write(*OwnedVariant::I4(1).get()); }});
    }
    // The browse enumerator is held separately from the server object and can still be called.
    // Next and Skip fail as before, and Reset and Clone are expected to work without the object
    // that made it.
    EnumRows(&rows, "browseEnum", c.browseEnum.get(), Rule::Fails, nullptr);
    RunRows(rows);
    // Its first step repeats the server release and finds nothing left. The remaining steps let go
    // of groups, browse enumerators, item enumerators and items, in that order.
    ReleaseAll(Order::ServerFirst);
    Finish("server-object-first");
}

// (c): the groups go first (the server object still lists them), then the
// server object, then the items and enumerators.
TEST_F(ServerDeathTest, ReleasingTheGroupsFirstThenTheServerObjectEndsEverything) {
    Build();
    ASSERT_FALSE(HasFatalFailure());
    KillServer();
    ASSERT_FALSE(HasFatalFailure());
    DrainWhatWasPosted();
    ReleaseAll(Order::GroupsFirst);
    Finish("groups-first");
}

// (e): the server dies just before the client tears down: it removes its
// groups, forced and not, while the process may still be ending, then
// releases everything.
TEST_F(ServerDeathTest, RemovingTheGroupsRightAfterTheKillEndsCleanly) {
    Build(4);
    ASSERT_FALSE(HasFatalFailure());
    // Opened before the kill, because the process id may no longer be usable afterwards. The
    // handle keeps the process object available, so the wait further down works even if the
    // process has long ended by then.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, m_simPid);
    ASSERT_NE(nullptr, process);
    // With a wait of 0 the call returns once the process has been told to end. The removals start
    // at once and may meet a server that is still going down, unlike after KillServer, which waits
    // for the end.
    ASSERT_TRUE(KillProcess(m_simPid, 0));
    for (size_t gi = 0; gi < c.groups.size(); ++gi) {
        // Alternates by index: of the six groups, 0, 2 and 4 are removed without force and 1, 3
        // and 5 with it. S_OK is expected both ways, since the server's answer is ignored.
        const VARIANT_BOOL force = gi % 2 ? 1 : VARIANT_FALSE;
        const LONG handle = c.groups[gi].serverHandle;
        IOPCServerDisp* s = c.server.get();
        const HRESULT hr = Timed("server.RemoveGroup " + std::to_string(gi) + (force ? " forced" : ""),
                                 [=] { return s->RemoveGroup(handle, force); });
        EXPECT_EQ(S_OK, hr) << "RemoveGroup " << gi;
    }
    // All six groups must have left the list, including any whose removal found the server already
    // dead.
    LONG n = -1;
    EXPECT_EQ(S_OK, c.server->get_Count(&n));
    EXPECT_EQ(0, n);
    ReleaseAll(Order::ChildrenFirst);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 10000)) << "the server process ended";
    CloseHandle(process);
    // What the server sent before it died has been dispatched by now; from
    // here on nothing may come.
    DrainWhatWasPosted();
    Finish("remove-groups-right-after-kill");
}

// (e): another thread kills the server once the client has removed its
// first group; the other removals, forced and not, meet a dying or dead
// server.
TEST_F(ServerDeathTest, RemovingTheGroupsWhileAnotherThreadKillsTheServer) {
    Build(6);
    ASSERT_FALSE(HasFatalFailure());
    // The thread is started here and waits for Fire, so the delay between the signal and the kill
    // does not include creating a thread.
    Killer killer(m_simPid);
    size_t afterKill = 0;
    for (size_t gi = 0; gi < c.groups.size(); ++gi) {
        const VARIANT_BOOL force = gi % 2 ? 1 : VARIANT_FALSE;
        const LONG handle = c.groups[gi].serverHandle;
        IOPCServerDisp* s = c.server.get();
        // Counts the removals that certainly began after TerminateProcess had returned. One that
        // overlapped the kill is not counted, so the figure is printed for information and no
        // check depends on it, as the timing differs from run to run.
        if (killer.Fired()) ++afterKill;
        const HRESULT hr = Timed("server.RemoveGroup " + std::to_string(gi) + (force ? " forced" : ""),
                                 [=] { return s->RemoveGroup(handle, force); });
        EXPECT_EQ(S_OK, hr) << "RemoveGroup " << gi;
        // Fired after group 0 is gone, so the first removal meets a live server and the other
        // seven race with the kill.
        if (gi == 0) killer.Fire();
        // The group leaves for good whatever the server answered.
        c.groups[gi].ReleaseInterfaces();
        c.groups[gi].ReleaseEnumerators();
    }
    std::printf("  removals started after the kill had fired: %zu of %zu\n", afterKill, c.groups.size());
    ReleaseAll(Order::ChildrenFirst);
    // The join has to come before the drain. It waits until the process has ended, and only then
    // is the callback total a valid baseline.
    EXPECT_TRUE(killer.Join()) << "talvorn-sim.exe was killed and ended";
    DrainWhatWasPosted();
    Finish("remove-groups-while-killed");
}

// (e): the client lets go of everything but the server object, then another
// thread kills the server as the client drops the server object, whose
// final release removes every group from the dying server.
TEST_F(ServerDeathTest, ReleasingEverythingWhileAnotherThreadKillsTheServer) {
    Build(6);
    ASSERT_FALSE(HasFatalFailure());
    Killer killer(m_simPid);
    // The client's references to the groups go while the server is alive, but the groups stay in
    // the server object's list. The work of removing them is thereby left for the release of the
    // server object below.
    TimedRelease("items", [this] { ReleaseItems(); });
    TimedRelease("item enumerators", [this] { ReleaseGroupEnumerators(); });
    TimedRelease("browse enumerators", [this] { ReleaseBrowseEnumerators(); });
    TimedRelease("groups", [this] { ReleaseGroupInterfaces(); });
    // Fired immediately before the release. The start time is read after the signal, so the kill
    // may come before, during or after the release.
    killer.Fire();
    const double start = NowMs();
    TimedRelease("server object (final release of 8 groups)", [this] { ReleaseServer(); });
    const double end = NowMs();
    EXPECT_TRUE(killer.Join()) << "talvorn-sim.exe was killed and ended";
    // Printed after Join, when the time of the kill is settled. The first figure can be negative:
    // a kill at 1000.2 ms with a start at 1000.5 ms prints -0.300, meaning that the server was
    // killed before the release began.
    std::printf("  the kill fired %.3f ms into a final release of %.3f ms\n", killer.FiredAtMs() - start,
                end - start);
    // Most steps find nothing left to release. What still matters is the clearing of c.groups,
    // which drops the held references to the callback objects before Finish counts them.
    ReleaseAll(Order::ChildrenFirst);
    DrainWhatWasPosted();
    Finish("release-everything-while-killed");
}

}  // namespace
}  // namespace talvorn::serverdeath
