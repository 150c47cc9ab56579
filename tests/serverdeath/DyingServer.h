// The pieces of the dying-server scenarios: which copy of the automation
// layer answers the activation, a client callback object that counts the
// calls it gets, the simulation server's process (found by image name and
// killed), a thread that kills it on a signal, a watchdog that ends a run
// whose call hangs, and the whole set of objects a client holds.
//
// Layer: with Layer::Dll, CoCreateInstance of "OPC.Corvalinte" loads the
// registered TALVORN.dll, and live layer objects cannot be counted (the
// count lives in the DLL). With Layer::Core the same activation is answered
// by this program's own copy of the layer (its class object registered for
// in-process activation before the tests run), so TalvornLiveObjectCount(),
// which the leak fixture checks, sees every server, group, item and
// enumerator object.
//
// Ownership: HeldClient and HeldGroup own one reference per pointer they
// hold; Release() drops them. A CountingCallback is created with one
// reference for its creator; groups take their own when it is registered.
// Threading: everything runs on the test's apartment thread, except the
// Killer's and the Watchdog's own threads, which touch only processes and
// their own flags.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/ComPtr.h"
#include "support/CallbackDispatch.h"
#include "support/OwnedVariant.h"
#include "talvorn.h"
#include "support/Narrowing.h"
#include "support/ArrayArgs.h"
#include "support/FakeDescribe.h"

namespace talvorn::serverdeath {

using talvorn::test::AsciiOrQuestion;

using talvorn::ComPtr;
using talvorn::test::OwnedVariant;

enum class Layer { Dll, Core };
Layer ActiveLayer();
void SetActiveLayer(Layer layer);
const char* LayerName();

// Milliseconds of a monotonic clock with sub-millisecond resolution.
double NowMs();

// Dispatches this thread's messages for `ms`, waiting in between.
void PumpFor(DWORD ms);
// Dispatches until no message has arrived for `quietMs` (at most `maxMs`).
void PumpUntilQuiet(DWORD quietMs, DWORD maxMs);

using talvorn::test::HrText;

// A client's callback object as a script's class with "OnDataChange" and
// "OnAsyncWriteComplete" would be; counts each call, and all calls of all
// such objects of the process together.
class CountingCallback : public talvorn::test::CallbackDispatch {
public:
    static ComPtr<CountingCallback> Create();
    static long TotalCalls();

    long DataChanges() const { return m_dataChanges; }
    long WriteCompletions() const { return m_writeCompletions; }
    long Refs() const { return static_cast<long>(talvorn::test::CallbackDispatch::Refs()); }

private:
    CountingCallback() = default;
    ~CountingCallback() override = default;
    HRESULT OnCall(DISPID id, WORD flags, DISPPARAMS* params) override;
    long m_dataChanges = 0;
    long m_writeCompletions = 0;
};

// The simulation server's process in this Wine session.
DWORD FindSimProcess();
// TerminateProcess, then (waitMs > 0) waits for the process to end. False
// when it could not be opened, terminated or did not end in time.
bool KillProcess(DWORD pid, DWORD waitMs);

// A thread that kills a process when signalled, so the kill lands while
// the test thread is busy. Join() waits for the kill and the process end.
class Killer {
public:
    explicit Killer(DWORD pid);
    ~Killer();
    Killer(const Killer&) = delete;
    Killer& operator=(const Killer&) = delete;

    void Fire();
    bool Join();   // true when the process was killed and has ended
    // Set once TerminateProcess has returned.
    bool Fired() const { return m_done; }
    double FiredAtMs() const { return m_firedAt; }

private:
    DWORD m_pid;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_signalled = false;
    std::atomic<bool> m_done{false};
    std::atomic<double> m_firedAt{0};
    bool m_ok = false;
    std::thread m_thread;
};

// Ends the process (exit code 3, after saying which call hung) when a call
// it watches takes longer than its limit: a hung call would otherwise hold
// the whole run until the test's timeout, naming nothing.
class Watchdog {
public:
    Watchdog();
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    void Arm(const std::string& what, DWORD limitMs);
    void Disarm();

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::string m_what;
    double m_deadline = 0;
    bool m_stop = false;
    std::thread m_thread;
};

// Arrays as a typed-array client passes them (lower bound 0 here).
using talvorn::test::NewArray;
OwnedVariant I4Array(const std::vector<LONG>& values);
using talvorn::test::Omitted;
using talvorn::test::VariantArray;

struct HeldGroup {
    std::wstring name;
    LONG clientHandle = 0;
    LONG serverHandle = 0;
    ComPtr<IOPCItemMgtDisp> itemMgt;
    ComPtr<IOPCGroupStateMgtDisp> state;
    ComPtr<IOPCSyncIODisp> sync;
    ComPtr<IOPCAsyncIODisp> async;
    ComPtr<IOPCPublicGroupStateMgtDisp> publicState;
    ComPtr<IEnumVARIANT> itemEnum;        // the group's own enumerator
    ComPtr<IEnumVARIANT> itemEnumClone;   // an enumerator object of its own
    std::vector<ComPtr<IOPCItemDisp>> items;
    std::vector<LONG> itemHandles;        // server handles, in item order
    std::vector<size_t> writable;         // indexes of the register items
    ComPtr<CountingCallback> onData, onWrite;
    LONG dataCookie = 0, writeCookie = 0;
    LONG readTransaction = 0, writeTransaction = 0, refreshTransaction = 0;

    // The group's own interfaces (not its items, enumerators or callbacks).
    void ReleaseInterfaces();
    void ReleaseItems() { items.clear(); }
    void ReleaseEnumerators();
};

struct HeldClient {
    ComPtr<IOPCServerDisp> server;
    ComPtr<IOPCServerPublicGroupsDisp> publicGroups;
    ComPtr<IOPCBrowseServerAddressSpaceDisp> browse;
    ComPtr<IEnumVARIANT> groupEnum;        // the server object's own
    ComPtr<IEnumVARIANT> groupEnumClone;   // holds the server object
    ComPtr<IEnumVARIANT> browseEnum;       // over the OPC server's IEnumString
    std::vector<HeldGroup> groups;

    void ReleaseServerInterfaces();
    void ReleaseServerEnumerators();
};

}  // namespace talvorn::serverdeath
