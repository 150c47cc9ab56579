// ServerTest: the fixture of the server-object tests. It registers the fake
// OPC server under a class of its own, makes a server object through the
// layer's own construction (which connects to the fake), and adds groups and
// items through the automation members as an early-bound client would.
//
// Ownership: the fixture holds the client's references (server object,
// groups, items) and drops them, then the fake registration, before the leak
// check of its base; a test may drop them earlier.
// Threading: the test's apartment thread.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "group/OPCGroup.h"
#include "server/OPCServer.h"
#include "support/FakeOpcRegistration.h"
#include "support/LeakCheckedTest.h"
#include "support/OwnedVariant.h"

namespace talvorn::test {

class ServerTest : public LeakCheckedTest {
protected:
    ~ServerTest() override;

    // A server object connected to a new fake server; onCreate programs the
    // fake before the layer's first call on it.
    void Connect(std::function<void(FakeOpcServer&)> onCreate = {});
    // A server object whose class is not registered anywhere: no connection.
    void ConnectNowhere();
    void DropServer() {
        m_server = nullptr;
        m_serverDisp.reset();
    }

    struct GroupArgs {
        const wchar_t* name = L"G";
        VARIANT_BOOL active = VARIANT_TRUE;
        LONG updateRate = 1000;
        LONG clientHandle = 7;
        float* deadband = nullptr;
        LONG lcid = 0;
        VARIANT* timeBias = nullptr;
    };
    // AddGroup through the dual interface's slot; the group (if any) is kept
    // in m_groups and returned through *group when asked.
    HRESULT AddGroup(const GroupArgs& args, IDispatch** group = nullptr, LONG* hServer = nullptr);
    // AddGroup with a name that must succeed; returns the group object.
    OPCGroup* AddNamedGroup(const wchar_t* name);
    // AddItems of n items "<prefix>0".. on the group (the client's item
    // references are kept in m_items).
    void AddItems(OPCGroup* group, int n, const std::wstring& prefix = L"Tag");

    FakeOpcServer& Fake() { return m_reg->LastServer(); }
    FakeCallLog& Log() { return m_reg->Log(); }
    OPCServer::XServer& Server() { return m_server->ServerPart(); }
    // The listed groups, head to tail.
    std::vector<OPCGroup*> Listed() const;

    std::unique_ptr<FakeOpcRegistration> m_reg;
    OPCServer* m_server = nullptr;
    ComPtr<IDispatch> m_serverDisp;
    std::vector<ComPtr<IDispatch>> m_groups;
    std::vector<ComPtr<IDispatch>> m_items;
};

// The group object behind a dispatch pointer the layer handed out.
OPCGroup* GroupOf(IDispatch* dispatch);
// "VT_DISPATCH:server1.group2"-like labels are not available for our own
// objects; this gives the group's name for a VT_DISPATCH element.
std::wstring GroupNameOf(const VARIANT& v);

}  // namespace talvorn::test
