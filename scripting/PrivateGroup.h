// PrivateGroup: the one group per server object behind the companion's
// Read and Write, which take item IDs instead of handles.
//
// It is an ordinary TALVORN group of that server object, named
// kPrivateGroupName, so it lives and ends with the server object: the
// server object's final release disconnects it and removes it from the OPC
// server like any of its groups. It is therefore also in the server
// object's Count, its for-each and GetGroupByName. Items are added on first
// use and kept by ID (exactly as given) with their server handle, or with
// the error the OPC server refused them with, which is then reported again
// without asking the server again.
//
// Ownership: the table holds one reference to each private group object
// (never to the server object) and is emptied when the last companion
// object goes. An entry whose group is disconnected (its server object
// went, or the script removed the group) is dropped on the next lookup, so
// a server object made later at the same address gets a group of its own.
// Threading: apartment-threaded like the objects it holds; the table is
// guarded for the rare process with several script threads.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "frame/ComPtr.h"
#include "talvorn.h"

namespace talvorn_script {

extern const wchar_t kPrivateGroupName[];

struct PrivateItem {
    LONG serverHandle = 0;
    HRESULT error = S_OK;   // the OPC server's refusal; then no handle
};

class PrivateGroup {
public:
    // The private group of that server object, made (and its items found
    // again, when a group of that name exists already) on first use. A
    // failure carries its description in the thread's error object.
    static HRESULT Of(IOPCServerDisp* server, PrivateGroup** group);
    // Drops every entry (the last companion object went).
    static void ReleaseAll();

    // The item of each ID, adding those not seen yet in one AddItems call.
    HRESULT Items(const std::vector<std::wstring>& ids, std::vector<PrivateItem>* items);
    // Makes the group active (a cache read needs an active group).
    HRESULT Activate();

    IOPCSyncIODisp* Sync() const { return m_sync.get(); }
    IOPCItemMgtDisp* Mgt() const { return m_mgt.get(); }

    ~PrivateGroup();

private:
    PrivateGroup() = default;
    PrivateGroup(const PrivateGroup&) = delete;
    PrivateGroup& operator=(const PrivateGroup&) = delete;
    bool Connected() const;
    HRESULT Attach(IDispatch* group);
    HRESULT FindExistingItems();

    talvorn::ComPtr<IOPCItemMgtDisp> m_mgt;
    talvorn::ComPtr<IOPCSyncIODisp> m_sync;
    talvorn::ComPtr<IOPCGroupStateMgtDisp> m_state;
    bool m_active = false;
    std::unordered_map<std::wstring, PrivateItem> m_items;
};

}  // namespace talvorn_script
