// The torture run against the simulation OPC server in its own process,
// through real activation: TALVORN.dll as the registered in-process server
// of ProgID "OPC.Corvalinte", talvorn-sim.exe as its registered local server.
// Every call to the OPC server crosses the process boundary, and every
// notification comes from the server's own threads through its proxies.
//
// The items are the server's `register` items, which only this test writes:
// every value a callback or a synchronous read delivers must be the item's
// value when the run began or one the test wrote to it. Each written value
// is new (a counter per item), so a value also tells when it was written:
// within the stream of one group's item a value written synchronously (or
// the first one) may never follow a value written after it; a value written
// asynchronously is exempt, since the server applies it when its
// transaction runs, possibly after later synchronous writes.
//
// At the end, after every reference was dropped: no callback object is
// alive, the task memory of the test is back, and the server counts one
// connection and no group besides the checker's own.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "Torture.h"
#include "frame/ComPtr.h"
#include "frame/Scoped.h"
#include "support/LeakCheckedTest.h"
#include "support/MessageBoxWatcher.h"

namespace talvorn::torture {
namespace {

const wchar_t kProgId[] = L"OPC.Corvalinte";

struct Register {
    const wchar_t* id;
    VARTYPE vt;
};

const Register kRegisters[] = {
    {L"Registers.Int4", VT_I4},
    {L"Registers.UInt4", VT_UI4},
    {L"Registers.Real8", VT_R8},
    {L"Registers.Int2", VT_I2},
};

HRESULT NewSimServer(ComPtr<IOPCServerDisp>* out) {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(kProgId, &clsid);
    if (FAILED(hr)) return hr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCServerDisp, out->put_void());
}

bool AsNumber(const VARIANT& v, double* out) {
    VARIANT r;
    VariantInit(&r);
    if (FAILED(VariantChangeType(&r, const_cast<VARIANT*>(&v), 0, VT_R8))) return false;
    *out = r.dblVal;
    return true;
}

// Reads the items' current values through a group of a server object of
// its own (the first value of each item, or the count of a stat item).
bool ReadNow(const std::vector<std::wstring>& ids, std::vector<double>* values) {
    ComPtr<IOPCServerDisp> server;
    if (FAILED(NewSimServer(&server)) || !server) return false;
    ScopedBstr name(L"TortureProbe");
    float deadband = 0.0f;
    LONG hServer = 0, revised = 0;
    VARIANT bias;
    VariantInit(&bias);
    IDispatch* g = nullptr;
    if (FAILED(server->AddGroup(name.get(), VARIANT_TRUE, 1000, 1, &deadband, 0x409, &hServer, &revised, &bias, &g)))
        return false;
    ComPtr<IDispatch> group = ComPtr<IDispatch>::Attach(g);
    ComPtr<IOPCItemMgtDisp> mgt;
    ComPtr<IOPCSyncIODisp> sync;
    group->QueryInterface(IID_IOPCItemMgtDisp, mgt.put_void());
    group->QueryInterface(IID_IOPCSyncIODisp, sync.put_void());
    if (!mgt || !sync) return false;
    const LONG n = static_cast<LONG>(ids.size());
    VARIANT idArray, activeArray, clientArray, handles, errors, objects, omitted, values_, qualities;
    idArray.vt = VT_ARRAY | VT_BSTR;
    idArray.parray = SafeArrayCreateVector(VT_BSTR, 0, n);
    activeArray.vt = VT_ARRAY | VT_BOOL;
    activeArray.parray = SafeArrayCreateVector(VT_BOOL, 0, n);
    clientArray.vt = VT_ARRAY | VT_I4;
    clientArray.parray = SafeArrayCreateVector(VT_I4, 0, n);
    handles.vt = VT_ARRAY | VT_I4;
    handles.parray = SafeArrayCreateVector(VT_I4, 0, n);
    errors.vt = VT_ARRAY | VT_I4;
    errors.parray = SafeArrayCreateVector(VT_I4, 0, n);
    objects.vt = VT_ARRAY | VT_DISPATCH;
    objects.parray = SafeArrayCreateVector(VT_DISPATCH, 0, n);
    values_.vt = VT_ARRAY | VT_VARIANT;
    values_.parray = SafeArrayCreateVector(VT_VARIANT, 0, n);
    qualities.vt = VT_ARRAY | VT_I2;
    qualities.parray = SafeArrayCreateVector(VT_I2, 0, n);
    VariantInit(&omitted);
    omitted.vt = VT_ERROR;
    omitted.scode = DISP_E_PARAMNOTFOUND;
    for (LONG i = 0; i < n; ++i) {
        ScopedBstr id(ids[i].c_str());
        SafeArrayPutElement(idArray.parray, &i, id.get());
        VARIANT_BOOL on = VARIANT_TRUE;
        SafeArrayPutElement(activeArray.parray, &i, &on);
        SafeArrayPutElement(clientArray.parray, &i, &i);
    }
    bool ok = mgt->AddItems(n, idArray, activeArray, clientArray, &handles, &errors, &objects, omitted, omitted, 0,
                            nullptr, nullptr) == S_OK &&
              sync->Read(OPC_DS_DEVICE, n, handles, &values_, &qualities, nullptr, nullptr) == S_OK;
    values->clear();
    for (LONG i = 0; ok && i < n; ++i) {
        VARIANT v;
        VariantInit(&v);
        SafeArrayGetElement(values_.parray, &i, &v);
        double d = 0;
        ok = AsNumber(v, &d);
        values->push_back(d);
        VariantClear(&v);
    }
    for (VARIANT* v : {&idArray, &activeArray, &clientArray, &handles, &errors, &objects, &values_, &qualities})
        VariantClear(v);
    mgt.reset();
    sync.reset();
    group.reset();
    server->RemoveGroup(hServer, VARIANT_TRUE);
    return ok;
}

class SimTorture : public Torture {
public:
    SimTorture(Options options, const std::vector<double>& initial) : Torture(options) {
        for (size_t i = 0; i < initial.size(); ++i) {
            Item& item = m_items[kRegisters[i].id];
            item.vt = kRegisters[i].vt;
            item.initial = initial[i];
            // Written values lie clear of the first one.
            item.base = (initial[i] >= 10000 && initial[i] < 20000) ? 1000 : 10000;
        }
    }

protected:
    HRESULT NewServer(ComPtr<IOPCServerDisp>* server, void** world) override {
        *world = nullptr;
        return NewSimServer(server);
    }

    std::wstring PickItemId() override {
        if (R().Chance(4)) return L"No.Such.Item";
        return kRegisters[R().Below(4)].id;
    }

    OwnedVariant WriteValue(const std::wstring& itemId, bool async) override {
        auto it = m_items.find(itemId);
        if (it == m_items.end()) return OwnedVariant::I4(0);
        Item& item = it->second;
        const int seq = ++item.lastSeq;
        const double v = item.base + seq;
        item.written[v] = {seq, async};
        OwnedVariant out;
        VARIANT* p = out.put();
        p->vt = item.vt;
        switch (item.vt) {
        case VT_I4: p->lVal = static_cast<LONG>(v); break;
        case VT_UI4: p->ulVal = static_cast<ULONG>(v); break;
        case VT_R8: p->dblVal = v; break;
        default: p->iVal = static_cast<SHORT>(v); break;
        }
        return out;
    }

    // The server sends what changed: the step is a write, a while later.
    void ServerStep(GroupModel* target) override {
        if (R().Chance(50))
            OpSyncWrite(target);
        else
            OpAsyncWrite(target);
        Pump(static_cast<int>(R().Below(20)));
    }

    void Pump(int maxMs) override {
        const DWORD start = GetTickCount();
        for (;;) {
            DispatchQueued(1000);
            const DWORD elapsed = GetTickCount() - start;
            if (elapsed >= static_cast<DWORD>(maxMs)) break;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(maxMs) - elapsed, QS_ALLINPUT);
        }
    }

    void CheckDataElement(const GroupModel& g, OPCHANDLE hServer, const VARIANT& value, LONG, DATE, int,
                          size_t index, size_t) override {
        Judge(g, hServer, value, "OnDataChange element " + std::to_string(index), true);
    }

    void CheckWriteElement(const GroupModel& g, OPCHANDLE hServer, LONG error, int, size_t index, size_t) override {
        if (error != S_OK)
            Fail("OnAsyncWriteComplete element " + std::to_string(index) + " of group " + std::to_string(g.id) +
                 " item " + std::to_string(hServer) + " reports " + std::to_string(error) +
                 " for a write of a register");
    }

    void CheckReadValue(const GroupModel& g, OPCHANDLE hServer, const VARIANT& value) override {
        Judge(g, hServer, value, "a synchronous read", false);
    }

    std::string Figures() const override {
        size_t writes = 0;
        for (const auto& entry : m_items) writes += entry.second.written.size();
        return ", " + std::to_string(writes) + " values written, " + std::to_string(m_judged) + " judged";
    }

private:
    struct Written {
        int seq;
        bool async;
    };
    struct Item {
        VARTYPE vt = VT_I4;
        double initial = 0;
        double base = 0;
        int lastSeq = 0;
        std::map<double, Written> written;
    };

    // The item ID of a group's item: the model's table, or what the group was
    // given it under before (a clone's item, a removed one).
    const std::wstring* ItemIdOf(const GroupModel& g, OPCHANDLE hServer) {
        auto it = g.items.find(hServer);
        if (it != g.items.end()) {
            m_ids[{g.id, hServer}] = it->second.itemId;
            return &it->second.itemId;
        }
        auto known = m_ids.find({g.id, hServer});
        return known == m_ids.end() ? nullptr : &known->second;
    }

    void Judge(const GroupModel& g, OPCHANDLE hServer, const VARIANT& value, const std::string& where, bool stream) {
        const std::wstring* id = ItemIdOf(g, hServer);
        if (!id) return;
        auto it = m_items.find(*id);
        if (it == m_items.end()) return;
        ++m_judged;
        const Item& item = it->second;
        double v = 0;
        if (!AsNumber(value, &v)) {
            Fail(where + ": group " + std::to_string(g.id) + " item " + std::to_string(hServer) +
                 " delivers a value that is no number (vt " + std::to_string(value.vt) + ")");
            return;
        }
        int seq;
        bool async;
        if (v == item.initial) {
            seq = -1;
            async = false;
        } else {
            auto w = item.written.find(v);
            if (w == item.written.end()) {
                Fail(where + ": group " + std::to_string(g.id) + " item " + std::to_string(hServer) + " delivers " +
                     std::to_string(v) + ", which nobody wrote");
                return;
            }
            seq = w->second.seq;
            async = w->second.async;
        }
        if (!stream) return;
        int& last = m_lastSeen[{g.id, hServer}];
        if (last == 0) last = -1;
        if (!async && seq < last)
            Fail(where + ": group " + std::to_string(g.id) + " item " + std::to_string(hServer) + " delivers value #" +
                 std::to_string(seq) + " after value #" + std::to_string(last) + " had arrived");
        if (seq > last) last = seq;
    }

    std::map<std::wstring, Item> m_items;
    std::map<std::pair<int, OPCHANDLE>, std::wstring> m_ids;
    std::map<std::pair<int, OPCHANDLE>, int> m_lastSeen;
    size_t m_judged = 0;
};

class SimTortureTest : public talvorn::test::LeakCheckedTest {
protected:
    std::string RunSequence(uint64_t seed, int operations) {
        std::vector<std::wstring> ids;
        for (const Register& r : kRegisters) ids.push_back(r.id);
        std::vector<double> initial;
        if (!ReadNow(ids, &initial)) return "the register items could not be read through a server object";
        Torture::Options options;
        options.seed = seed;
        options.operations = operations;
        options.strictResults = false;
        std::string report;
        {
            SimTorture run(options, initial);
            report = run.Run();
        }
        // The server sees what the layer still holds: one connection (the
        // probe's own) and its one group, once the layer let go of all.
        std::vector<double> stats;
        for (int attempt = 0; attempt < 30; ++attempt) {
            if (!ReadNow({L"Server.Connections", L"Server.Groups"}, &stats)) break;
            if (stats.size() == 2 && stats[0] == 1 && stats[1] == 1) break;
            Sleep(100);
        }
        if (stats.size() != 2 || stats[0] != 1 || stats[1] != 1)
            report += "the simulation server still counts " +
                      (stats.empty() ? std::string("?") : std::to_string(stats[0])) +
                      " connections and " + (stats.size() < 2 ? std::string("?") : std::to_string(stats[1])) +
                      " groups (1 and 1 are the probe's own)\n";
        return report;
    }
};

struct SimRow {
    const char* label;
    uint64_t seed;
    int operations;
};

void PrintTo(const SimRow& row, std::ostream* os) { *os << row.label; }

const SimRow kSimRows[] = {
    {"Seed1", 1, 2000},
    {"Seed4242", 4242, 2000},
};

class SimTortureSeeds : public SimTortureTest, public ::testing::WithParamInterface<SimRow> {};

TEST_P(SimTortureSeeds, InvariantsHoldAcrossTheProcessBoundary) {
    InstallCrashReport();
    const SimRow& row = GetParam();
    EXPECT_EQ(RunSequence(row.seed, OpsFromEnvironment(row.operations)), "");
    EXPECT_TRUE(talvorn::test::MessageBoxWatcher::Global().Texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, SimTortureSeeds, ::testing::ValuesIn(kSimRows),
                         [](const ::testing::TestParamInfo<SimRow>& info) { return std::string(info.param.label); });

TEST_F(SimTortureTest, FromEnvironment) {
    uint64_t seed = 0;
    if (!SeedFromEnvironment(&seed)) GTEST_SKIP() << "TALVORN_TORTURE_SEED is not set";
    InstallCrashReport();
    EXPECT_EQ(RunSequence(seed, OpsFromEnvironment(300)), "");
}

}  // namespace
}  // namespace talvorn::torture
