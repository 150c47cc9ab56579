// What the group and item tests share: a fake OPC server with one group,
// reached directly (no class registration), and an OPCGroup connected to
// that fake group the way AttachOPCGroup leaves a group (item management,
// data object, both advises), so that item management, enumeration and
// disconnection are tested on their own. Also array helpers for the list
// methods' VARIANT arguments.
//
// Ownership: FakeGroupConnection holds the fake server and group through its
// interface pointers; TestGroup holds the group object's construction
// reference and, at its end, disconnects the group (ending the advises that
// hold it) and releases it. Declare a TestGroup after the connection it uses,
// so that it goes first.
// Threading: the test's apartment thread.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "group/OPCGroup.h"
#include "item/OPCItem.h"
#include "module/Module.h"
#include "notify/StreamFormats.h"
#include "opcda.h"
#include "server/OPCServer.h"
#include "support/ArrayArgs.h"
#include "support/FakeOpcServer.h"
#include "support/FakeOpcWorld.h"
#include "support/GroupTestAccess.h"
#include "support/OwnedVariant.h"
#include "talvorn.h"

namespace talvorn::test {

struct FakeGroupConnection {
    std::shared_ptr<FakeOpcWorld> world = FakeOpcWorld::Create();
    std::shared_ptr<FakeOpcServer> server;
    ComPtr<IOPCServer> opcServer;
    ComPtr<IOPCItemMgt> itemMgt;
    FakeOpcGroup* fake = nullptr;

    FakeGroupConnection() {
        IUnknown* unk = nullptr;
        server = FakeOpcServer::Create(world, &unk);
        ComPtr<IUnknown> identity = ComPtr<IUnknown>::Attach(unk);
        EXPECT_EQ(S_OK, identity.query(IID_IOPCServer, &opcServer));
        OPCHANDLE hServerGroup = 0;
        DWORD revised = 0;
        IUnknown* group = nullptr;
        EXPECT_EQ(S_OK, opcServer->AddGroup(L"fake", FALSE, 1000, 0, nullptr, nullptr, 0, &hServerGroup, &revised,
                                            IID_IOPCItemMgt, &group));
        itemMgt = ComPtr<IOPCItemMgt>::Attach(static_cast<IOPCItemMgt*>(group));
        fake = &server->LastGroup();
        world->Log().Clear();
    }
    FakeCallLog& Log() { return world->Log(); }
};

// An OPCGroup made with the creation constructor and connected to the
// connection's fake group.
class TestGroup {
public:
    explicit TestGroup(FakeGroupConnection& c, bool advise = true)
        : m_group(new OPCGroup(c.opcServer.get(), VARIANT_TRUE, 1000, 7, L"TestGroup", nullptr)) {
        OPCGroup* g = m_group;
        g->SetDispatch(g->GetIDispatch());
        ComPtr<IDataObject> dataObject;
        EXPECT_EQ(S_OK, c.itemMgt->QueryInterface(IID_IDataObject, dataObject.put_void()));
        DWORD connDataTime = 0, connWriteComplete = 0;
        if (advise) {
            FORMATETC fe{static_cast<CLIPFORMAT>(talvorn::DataTimeFormat()), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
            EXPECT_EQ(S_OK, dataObject->DAdvise(&fe, 0, &g->AdviseSinkPart(), &connDataTime));
            fe.cfFormat = static_cast<CLIPFORMAT>(talvorn::WriteCompleteFormat());
            EXPECT_EQ(S_OK, dataObject->DAdvise(&fe, 0, &g->AdviseSinkPart(), &connWriteComplete));
        }
        GroupTestAccess::AdoptConnection(g, c.itemMgt.get(), c.fake->hServerGroup, dataObject.get(), connDataTime,
                                         connWriteComplete);
        c.Log().Clear();
    }
    ~TestGroup() {
        if (!m_group) return;
        m_group->Disconnect();
        m_group->GetIDispatch()->Release();
    }
    TestGroup(const TestGroup&) = delete;
    TestGroup& operator=(const TestGroup&) = delete;

    OPCGroup* get() const { return m_group; }
    OPCGroup* operator->() const { return m_group; }
    IOPCItemMgtDisp* Mgt() const { return &m_group->ItemMgtPart(); }
    IEnumVARIANT* Enum() const { return &m_group->EnumPart(); }
    // Hands the construction reference over (for final-release tests).
    OPCGroup* release() {
        OPCGroup* g = m_group;
        m_group = nullptr;
        return g;
    }

private:
    OPCGroup* m_group;
};

// A zero-filled one-dimensional array of `count` elements.
inline OwnedVariant ZeroArray(VARTYPE vt, ULONG count) {
    std::vector<BYTE> zeros(count * 16 + 16, 0);
    return OwnedVariant::Array(vt, zeros.data(), count);
}

inline OwnedVariant BoolArray(std::initializer_list<bool> values) {
    std::vector<VARIANT_BOOL> v;
    for (bool b : values) v.push_back(b ? VARIANT_TRUE : VARIANT_FALSE);
    return OwnedVariant::Array(VT_BOOL, v.data(), static_cast<ULONG>(v.size()));
}

// A by-value VARIANT argument from an owner (a shallow copy; the owner keeps
// the content).
inline VARIANT V(const OwnedVariant& o) { return o.get(); }

template <class T>
std::vector<T> Elements(const OwnedVariant& v) {
    std::vector<T> out;
    SAFEARRAY* psa = v.get().parray;
    T* data = nullptr;
    if (!psa || FAILED(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)))) return out;
    out.assign(data, data + psa->rgsabound[0].cElements);
    SafeArrayUnaccessData(psa);
    return out;
}

inline std::vector<LONG> I4s(const OwnedVariant& v) { return Elements<LONG>(v); }

// The arguments of one AddItems call, with result arrays of `count` elements.
struct AddItemsArgs {
    OwnedVariant itemIDs, activeStates, clientHandles;
    OwnedVariant serverHandles, errors, itemObjects;
    OwnedVariant accessPaths, requestedTypes;
    OwnedVariant canonicalTypes, accessRights;

    AddItemsArgs(std::initializer_list<const wchar_t*> ids, std::initializer_list<bool> active,
                 std::initializer_list<LONG> clients)
        : itemIDs(OwnedVariant::StrArray(ids)), activeStates(BoolArray(active)),
          clientHandles(OwnedVariant::I4Array(clients)),
          serverHandles(ZeroArray(VT_I4, static_cast<ULONG>(ids.size()))),
          errors(ZeroArray(VT_I4, static_cast<ULONG>(ids.size()))),
          itemObjects(ZeroArray(VT_DISPATCH, static_cast<ULONG>(ids.size()))),
          canonicalTypes(ZeroArray(VT_I4, static_cast<ULONG>(ids.size()))),
          accessRights(ZeroArray(VT_I4, static_cast<ULONG>(ids.size()))) {}

    HRESULT Call(IOPCItemMgtDisp* mgt, LONG count) {
        return mgt->AddItems(count, V(itemIDs), V(activeStates), V(clientHandles), serverHandles.get(),
                             errors.get(), itemObjects.get(), V(accessPaths), V(requestedTypes), 0,
                             canonicalTypes.get(), accessRights.get());
    }
    IDispatch* Object(size_t i) const { return Elements<IDispatch*>(itemObjects).at(i); }
};

// The group's item with that server handle, or null.
inline OPCItem* TableItem(OPCGroup* g, DWORD hServer) {
    auto it = g->Items().find(hServer);
    return it == g->Items().end() ? nullptr : it->second.get();
}

}  // namespace talvorn::test
