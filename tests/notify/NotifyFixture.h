// NotifyTest: the fixture of the notification tests. It connects a server
// object to the fake OPC server through the layer's own activation, adds one
// group (AddGroup, so the notification window exists and both advises are
// made) and, on request, items through AddItems, and gives the tests the
// real group and items to inspect. Streams are delivered by the fake group
// to the advised sink and reach the cache when the test dispatches the
// thread's messages (Pump).
//
// Ownership: the fixture holds the client's references (server, group,
// items, callbacks) and drops them before the leak check of its base; a test
// may drop them earlier with the Drop* helpers.
// Threading: the test's apartment thread.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "RecordingCallback.h"
#include "frame/ComPtr.h"
#include "group/OPCGroup.h"
#include "item/OPCItem.h"
#include "server/OPCServer.h"
#include "support/FakeOpcRegistration.h"
#include "support/LeakCheckedTest.h"
#include "support/StreamBuilder.h"

namespace talvorn::test {

// Releases a RecordingCallback the test created.
struct CallbackRelease {
    void operator()(RecordingCallback* p) const { p->Release(); }
};
using CallbackPtr = std::unique_ptr<RecordingCallback, CallbackRelease>;

class NotifyTest : public LeakCheckedTest {
protected:
    NotifyTest();
    ~NotifyTest() override;

    // A server object connected to a new fake server.
    void Connect();
    // Connect() if needed, then AddGroup(active, client handle 77).
    void AddGroup(bool active = true, LONG clientGroupHandle = 77);
    // AddItems of n items "Tag0".."Tag<n-1>" with client handles
    // clientBase + i; the fake gives server handles 1000, 1001, ...
    void AddItems(int n, LONG clientBase = 500);

    // The item whose server handle is h (null when the group has none).
    OPCItem* ItemByServerHandle(DWORD h) const;
    FakeOpcGroup& Fake();

    // A callback registered in m_mapCallbacks with kind; returns its cookie.
    DWORD Register(RecordingCallback* cb, LONG kind);
    CallbackPtr NewCallback(RecordingCallback::Names names = RecordingCallback::Names::ByGetIDsOfNames);

    // Delivers bytes through the fake group's advised sink and dispatches
    // the thread's messages.
    void Deliver(UINT cf, const std::vector<BYTE>& bytes);
    void DeliverData(const std::vector<BYTE>& bytes) { Deliver(CfDataTime(), bytes); }
    void DeliverWrite(const std::vector<BYTE>& bytes) { Deliver(CfWriteComplete(), bytes); }
    static int Pump() { return PumpPendingMessages(); }

    // Drops the client's references early (a test about lifetimes).
    void DropItems() { m_items.clear(); }
    void DropGroup() {
        m_group = nullptr;
        m_groupDisp.reset();
    }
    void DropServer() {
        m_server = nullptr;
        m_serverDisp.reset();
    }

    std::unique_ptr<FakeOpcRegistration> m_reg;
    ComPtr<IDispatch> m_serverDisp;
    OPCServer* m_server = nullptr;
    ComPtr<IDispatch> m_groupDisp;
    OPCGroup* m_group = nullptr;
    std::vector<ComPtr<IDispatch>> m_items;
};

// The elements of a one-dimensional SAFEARRAY of T.
template <class T>
std::vector<T> ArrayElements(const SAFEARRAY* psa) {
    std::vector<T> out;
    if (!psa) return out;
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(const_cast<SAFEARRAY*>(psa), 1, &lo);
    SafeArrayGetUBound(const_cast<SAFEARRAY*>(psa), 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
        T v{};
        SafeArrayGetElement(const_cast<SAFEARRAY*>(psa), &i, &v);
        out.push_back(v);
    }
    return out;
}

}  // namespace talvorn::test
