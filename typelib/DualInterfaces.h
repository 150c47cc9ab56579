// The nine dual interfaces of the type library, by the names clients use
// for them (the script companion's Interface and InvokeMember take these
// names). Plain constants; nothing is owned.
#pragma once
#include <windows.h>

#include "talvorn.h"

namespace talvorn {

struct NamedInterface {
    const wchar_t* name;
    const IID* iid;
};

inline const NamedInterface kDualInterfaces[] = {
    {L"IOPCServerDisp", &IID_IOPCServerDisp},
    {L"IOPCServerPublicGroupsDisp", &IID_IOPCServerPublicGroupsDisp},
    {L"IOPCBrowseServerAddressSpaceDisp", &IID_IOPCBrowseServerAddressSpaceDisp},
    {L"IOPCItemMgtDisp", &IID_IOPCItemMgtDisp},
    {L"IOPCGroupStateMgtDisp", &IID_IOPCGroupStateMgtDisp},
    {L"IOPCSyncIODisp", &IID_IOPCSyncIODisp},
    {L"IOPCAsyncIODisp", &IID_IOPCAsyncIODisp},
    {L"IOPCPublicGroupStateMgtDisp", &IID_IOPCPublicGroupStateMgtDisp},
    {L"IOPCItemDisp", &IID_IOPCItemDisp},
};

}  // namespace talvorn
