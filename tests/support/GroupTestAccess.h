// GroupTestAccess: the one way in for tests that stage a group's state
// without the OPC calls that would have made it: transactions awaited as if
// an asynchronous read or write had started, and a connection whose advises
// the test made itself. Production code has no such way; the group names
// this type as its friend and nothing else.
// Ownership: as the group's own members (see group/OPCGroup.h).
// Threading: the test's apartment thread.
#pragma once
#include <unordered_set>

#include "frame/ComPtr.h"
#include "group/OPCGroup.h"

namespace talvorn {

struct GroupTestAccess {
    // The identifiers whose completion the group awaits, to add to or clear.
    static std::unordered_set<DWORD>& PendingReads(OPCGroup* g) { return g->m_mapReadTransactions; }
    static std::unordered_set<DWORD>& PendingWrites(OPCGroup* g) { return g->m_mapWriteTransactions; }

    // Takes over a connection whose advises were made elsewhere (with the
    // group's own IAdviseSink part): one new reference on itemMgt and on
    // dataObject, the handle and the two connection numbers.
    static void AdoptConnection(OPCGroup* g, IOPCItemMgt* itemMgt, OPCHANDLE hServerGroup, IDataObject* dataObject,
                                DWORD connDataTime, DWORD connWriteComplete) {
        g->m_pItemMgt = ComPtr<IOPCItemMgt>(itemMgt);
        g->m_hServerGroup = hServerGroup;
        g->m_pDataObject = ComPtr<IDataObject>(dataObject);
        g->m_dwConnDataTime = connDataTime;
        g->m_dwConnWriteComplete = connWriteComplete;
    }
};

}  // namespace talvorn
