// Expected shape of the TALVORN type library, written down member by member
// from the interface tables of the server, group and item objects, not
// derived from talvorn.idl.  A test loads the type library that TALVORN.dll
// carries and compares every interface against these tables, so that the
// library, the generated C++ abstract classes and what late-bound clients
// see cannot drift apart unnoticed.
//
// Plain data only: no Windows header is needed to include this file.  The
// strings are static; nothing here is owned or freed.
#ifndef TALVORN_TYPELIB_EXPECTED_MEMBERS_H
#define TALVORN_TYPELIB_EXPECTED_MEMBERS_H

namespace talvorn {
namespace expected {

// Numeric values of the INVOKEKIND members.  They share their names with
// the global enumerators of <oaidl.h>, so qualify them rather than pulling
// this namespace in with a using-directive next to Windows headers.
enum {
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4
};

// Dispatch id of every _NewEnum member (DISPID_NEWENUM).
const int kMemidNewEnum = -4;

// The library: identifier (also the server object's class identifier),
// version and locale under which it is registered and loaded.
const wchar_t kLibraryName[] = L"TALVORN";
const wchar_t kLibraryId[] = L"{3784CDD9-8BD1-4797-817B-32E9A687FA8C}";
const unsigned short kLibraryMajor = 1;
const unsigned short kLibraryMinor = 0;
const unsigned long kLibraryLcid = 9;

// One member as the interface's vtable (TKIND_INTERFACE) view describes it.
//
//   slot      vtable slot: FUNCDESC.oVft / 4.  Slots 0 to 6 are IUnknown and
//             IDispatch, so the first member is 7.
//   params    arguments a late-bound caller passes, the [out, retval]
//             argument NOT counted.  The vtable view's cParams is params + 1
//             when the signature ends in a "retval" argument; the dispatch
//             view's cParams equals params.
//   memid     dispatch id; a property get and put share one.
//   signature every argument in vtable order, the retval one included,
//             separated by ", ".  One argument is
//                 [in ][out ][opt ][def ][retval ]TYPE[*]
//             in/out/opt/def/retval stand for PARAMFLAG_FIN, FOUT, FOPT,
//             FHASDEFAULT and FRETVAL, always in this order; TYPE is the VARTYPE name
//             without VT_ (I2 I4 R4 DATE BSTR BOOL VARIANT DISPATCH
//             UNKNOWN); "*" marks one VT_PTR level.  A member without
//             arguments has an empty signature.
struct ExpectedMember {
    const wchar_t* name;
    int invkind;
    int slot;
    int params;
    int memid;
    const wchar_t* signature;
};

struct ExpectedInterface {
    const wchar_t* name;
    const wchar_t* iid;  // registry form, upper case
    const ExpectedMember* members;
    int memberCount;
};

// Server object, main interface.
const ExpectedMember kServerMembers[] = {
    {L"Count",            INVOKE_PROPERTYGET,  7, 0, 1,  L"out retval I4*"},
    {L"_NewEnum",         INVOKE_PROPERTYGET,  8, 0, kMemidNewEnum, L"out retval UNKNOWN*"},
    {L"StartTime",        INVOKE_PROPERTYGET,  9, 0, 2,  L"out retval DATE*"},
    {L"CurrentTime",      INVOKE_PROPERTYGET, 10, 0, 3,  L"out retval DATE*"},
    {L"LastUpdateTime",   INVOKE_PROPERTYGET, 11, 0, 4,  L"out retval DATE*"},
    {L"MajorVersion",     INVOKE_PROPERTYGET, 12, 0, 5,  L"out retval I2*"},
    {L"MinorVersion",     INVOKE_PROPERTYGET, 13, 0, 6,  L"out retval I2*"},
    {L"BuildNumber",      INVOKE_PROPERTYGET, 14, 0, 7,  L"out retval I2*"},
    {L"VendorInfo",       INVOKE_PROPERTYGET, 15, 0, 8,  L"out retval BSTR*"},
    {L"GetGroupByHandle", INVOKE_FUNC,        16, 1, 9,  L"in VARIANT, out retval DISPATCH*"},
    {L"AddGroup",         INVOKE_FUNC,        17, 9, 10,
     L"in BSTR, in BOOL, in I4, in I4, in R4*, in I4, out I4*, out I4*, "
     L"in VARIANT*, out retval DISPATCH*"},
    {L"GetErrorString",   INVOKE_FUNC,        18, 2, 11, L"in I4, in I4, out retval BSTR*"},
    {L"GetGroupByName",   INVOKE_FUNC,        19, 1, 12, L"in BSTR, out retval DISPATCH*"},
    {L"RemoveGroup",      INVOKE_FUNC,        20, 2, 13, L"in I4, in BOOL"},
    {L"Reserved1",        INVOKE_FUNC,        21, 1, 14, L"in I4"},
    {L"Reserved2",        INVOKE_FUNC,        22, 1, 15, L"in I4"},
    {L"Reserved3",        INVOKE_FUNC,        23, 2, 16, L"in I4, in I4"},
};

// Server object, public groups (not implemented).
const ExpectedMember kServerPublicGroupsMembers[] = {
    {L"GetPublicGroupByName", INVOKE_FUNC, 7, 2, 1, L"in I4, in I4"},
    {L"RemovePublicGroup",    INVOKE_FUNC, 8, 2, 2, L"in I4, in I4"},
};

// Server object, address-space browsing.
const ExpectedMember kBrowseMembers[] = {
    {L"_NewEnum",             INVOKE_PROPERTYGET,  7, 0, kMemidNewEnum, L"out retval UNKNOWN*"},
    {L"QueryOrganization",    INVOKE_FUNC,         8, 0, 1, L"out retval I4*"},
    {L"ChangeBrowsePosition", INVOKE_FUNC,         9, 2, 2, L"in I4, in BSTR"},
    {L"BrowseOPCItemIDs",     INVOKE_FUNC,        10, 4, 3, L"in I4, in BSTR, in VARIANT, in I4"},
    {L"GetItemID",            INVOKE_FUNC,        11, 1, 4, L"in BSTR, out retval BSTR*"},
    {L"BrowseAccessPaths",    INVOKE_FUNC,        12, 1, 5, L"in BSTR"},
};

// Group object, item management.  Result arrays are the caller's arrays,
// hence "in out VARIANT*"; input arrays are VARIANTs by value.  The ignored
// Reserved and BlobUpdate arguments default to 0, so that a late-bound
// caller may stop after the last argument it needs.
const ExpectedMember kItemMgtMembers[] = {
    {L"Count",            INVOKE_PROPERTYGET,  7, 0, 1, L"out retval I4*"},
    {L"_NewEnum",         INVOKE_PROPERTYGET,  8, 0, kMemidNewEnum, L"out retval UNKNOWN*"},
    {L"Item",             INVOKE_FUNC,         9, 1, 2, L"in VARIANT, out retval DISPATCH*"},
    {L"AddItems",         INVOKE_FUNC,        10, 12, 3,
     L"in I4, in VARIANT, in VARIANT, in VARIANT, in out VARIANT*, in out VARIANT*, "
     L"in out VARIANT*, in opt VARIANT, in opt VARIANT, in opt def I4, in out opt VARIANT*, "
     L"in out opt VARIANT*"},
    {L"ValidateItems",    INVOKE_FUNC,        11, 9, 4,
     L"in I4, in VARIANT, in out VARIANT*, in opt VARIANT, in opt VARIANT, in opt def VARIANT, "
     L"in opt def I4, in out opt VARIANT*, in out opt VARIANT*"},
    {L"RemoveItems",      INVOKE_FUNC,        12, 4, 5, L"in I4, in VARIANT, in out VARIANT*, in I2"},
    {L"SetActiveState",   INVOKE_FUNC,        13, 4, 6, L"in I4, in VARIANT, in BOOL, in out VARIANT*"},
    {L"SetClientHandles", INVOKE_FUNC,        14, 4, 7, L"in I4, in VARIANT, in VARIANT, in out VARIANT*"},
    {L"SetDatatypes",     INVOKE_FUNC,        15, 4, 8, L"in I4, in VARIANT, in VARIANT, in out VARIANT*"},
};

// Group object, group state.
const ExpectedMember kGroupStateMembers[] = {
    {L"Active",          INVOKE_PROPERTYGET,  7, 0, 1, L"out retval BOOL*"},
    {L"Active",          INVOKE_PROPERTYPUT,  8, 1, 1, L"in BOOL"},
    {L"ClientHandle",    INVOKE_PROPERTYGET,  9, 0, 2, L"out retval I4*"},
    {L"ClientHandle",    INVOKE_PROPERTYPUT, 10, 1, 2, L"in I4"},
    {L"ServerHandle",    INVOKE_PROPERTYGET, 11, 0, 3, L"out retval I4*"},
    {L"Name",            INVOKE_PROPERTYGET, 12, 0, 4, L"out retval BSTR*"},
    {L"Name",            INVOKE_PROPERTYPUT, 13, 1, 4, L"in BSTR"},
    {L"UpdateRate",      INVOKE_PROPERTYGET, 14, 0, 5, L"out retval I4*"},
    {L"UpdateRate",      INVOKE_PROPERTYPUT, 15, 1, 5, L"in I4"},
    {L"TimeBias",        INVOKE_PROPERTYGET, 16, 0, 6, L"out retval I4*"},
    {L"TimeBias",        INVOKE_PROPERTYPUT, 17, 1, 6, L"in I4"},
    {L"PercentDeadband", INVOKE_PROPERTYGET, 18, 0, 7, L"out retval R4*"},
    {L"PercentDeadband", INVOKE_PROPERTYPUT, 19, 1, 7, L"in R4"},
    {L"LCID",            INVOKE_PROPERTYGET, 20, 0, 8, L"out retval I4*"},
    {L"LCID",            INVOKE_PROPERTYPUT, 21, 1, 8, L"in I4"},
    {L"CloneGroup",      INVOKE_FUNC,        22, 1, 9, L"in VARIANT, out retval DISPATCH*"},
};

// Group object, synchronous input and output.
const ExpectedMember kSyncIOMembers[] = {
    {L"Read",  INVOKE_FUNC, 7, 7, 1,
     L"in I2, in I4, in VARIANT, in out VARIANT*, in out opt VARIANT*, "
     L"in out opt VARIANT*, in out opt VARIANT*"},
    {L"Write", INVOKE_FUNC, 8, 4, 2, L"in I4, in VARIANT, in VARIANT, in out opt VARIANT*"},
};

// Group object, asynchronous input and output.
const ExpectedMember kAsyncIOMembers[] = {
    {L"RegisterCallback",   INVOKE_FUNC,  7, 2, 1, L"in I4, in DISPATCH, out retval I4*"},
    {L"UnregisterCallback", INVOKE_FUNC,  8, 1, 2, L"in I4"},
    {L"Read",               INVOKE_FUNC,  9, 5, 3,
     L"in I2, in I4, in VARIANT, in out opt VARIANT*, out I4*"},
    {L"Write",              INVOKE_FUNC, 10, 5, 4,
     L"in I4, in VARIANT, in VARIANT, in out opt VARIANT*, out I4*"},
    {L"Cancel",             INVOKE_FUNC, 11, 1, 5, L"in I4"},
    {L"Refresh",            INVOKE_FUNC, 12, 1, 6, L"in I2, out retval I4*"},
};

// Group object, public group state (not implemented).
const ExpectedMember kPublicGroupStateMembers[] = {
    {L"GetState",     INVOKE_FUNC, 7, 1, 1, L"in I4"},
    {L"MoveToPublic", INVOKE_FUNC, 8, 0, 2, L""},
};

// Item object.
const ExpectedMember kItemMembers[] = {
    {L"AccessPath",        INVOKE_PROPERTYGET,  7, 0, 1,  L"out retval BSTR*"},
    {L"AccessRights",      INVOKE_PROPERTYGET,  8, 0, 2,  L"out retval I4*"},
    {L"Active",            INVOKE_PROPERTYGET,  9, 0, 3,  L"out retval BOOL*"},
    {L"Active",            INVOKE_PROPERTYPUT, 10, 1, 3,  L"in BOOL"},
    {L"Reserved1",         INVOKE_FUNC,        11, 1, 4,  L"in I4"},
    {L"ClientHandle",      INVOKE_PROPERTYGET, 12, 0, 5,  L"out retval I4*"},
    {L"ClientHandle",      INVOKE_PROPERTYPUT, 13, 1, 5,  L"in I4"},
    {L"ItemID",            INVOKE_PROPERTYGET, 14, 0, 6,  L"out retval BSTR*"},
    {L"ServerHandle",      INVOKE_PROPERTYGET, 15, 0, 7,  L"out retval I4*"},
    {L"RequestedDataType", INVOKE_PROPERTYGET, 16, 0, 8,  L"out retval I2*"},
    {L"RequestedDataType", INVOKE_PROPERTYPUT, 17, 1, 8,  L"in I2"},
    {L"Value",             INVOKE_PROPERTYGET, 18, 0, 9,  L"out retval VARIANT*"},
    {L"Value",             INVOKE_PROPERTYPUT, 19, 1, 9,  L"in VARIANT"},
    {L"Quality",           INVOKE_PROPERTYGET, 20, 0, 10, L"out retval I2*"},
    {L"TimeStamp",         INVOKE_PROPERTYGET, 21, 0, 11, L"out retval DATE*"},
    {L"ReadError",         INVOKE_PROPERTYGET, 22, 0, 12, L"out retval I4*"},
    {L"WriteError",        INVOKE_PROPERTYGET, 23, 0, 13, L"out retval I4*"},
    {L"Reserved2",         INVOKE_FUNC,        24, 1, 14, L"in I4"},
    {L"Reserved3",         INVOKE_FUNC,        25, 1, 15, L"in I4"},
    {L"Read",              INVOKE_FUNC,        26, 4, 16,
     L"in I2, in out opt VARIANT*, in out opt VARIANT*, in out opt VARIANT*"},
    {L"Write",             INVOKE_FUNC,        27, 1, 17, L"in VARIANT"},
};

#define TALVORN_EXPECTED_COUNT(a) static_cast<int>(sizeof(a) / sizeof((a)[0]))

// Every dual interface of the library, in IID order.
const ExpectedInterface kInterfaces[] = {
    {L"IOPCServerDisp", L"{39C13A57-011E-11D0-9675-0020AFD8ADB3}",
     kServerMembers, TALVORN_EXPECTED_COUNT(kServerMembers)},
    {L"IOPCServerPublicGroupsDisp", L"{39C13A58-011E-11D0-9675-0020AFD8ADB3}",
     kServerPublicGroupsMembers, TALVORN_EXPECTED_COUNT(kServerPublicGroupsMembers)},
    {L"IOPCBrowseServerAddressSpaceDisp", L"{39C13A59-011E-11D0-9675-0020AFD8ADB3}",
     kBrowseMembers, TALVORN_EXPECTED_COUNT(kBrowseMembers)},
    {L"IOPCItemMgtDisp", L"{39C13A5A-011E-11D0-9675-0020AFD8ADB3}",
     kItemMgtMembers, TALVORN_EXPECTED_COUNT(kItemMgtMembers)},
    {L"IOPCGroupStateMgtDisp", L"{39C13A5B-011E-11D0-9675-0020AFD8ADB3}",
     kGroupStateMembers, TALVORN_EXPECTED_COUNT(kGroupStateMembers)},
    {L"IOPCSyncIODisp", L"{39C13A5C-011E-11D0-9675-0020AFD8ADB3}",
     kSyncIOMembers, TALVORN_EXPECTED_COUNT(kSyncIOMembers)},
    {L"IOPCAsyncIODisp", L"{39C13A5D-011E-11D0-9675-0020AFD8ADB3}",
     kAsyncIOMembers, TALVORN_EXPECTED_COUNT(kAsyncIOMembers)},
    {L"IOPCPublicGroupStateMgtDisp", L"{39C13A5E-011E-11D0-9675-0020AFD8ADB3}",
     kPublicGroupStateMembers, TALVORN_EXPECTED_COUNT(kPublicGroupStateMembers)},
    {L"IOPCItemDisp", L"{39C13A5F-011E-11D0-9675-0020AFD8ADB3}",
     kItemMembers, TALVORN_EXPECTED_COUNT(kItemMembers)},
};

const int kInterfaceCount = TALVORN_EXPECTED_COUNT(kInterfaces);

#undef TALVORN_EXPECTED_COUNT

}  // namespace expected
}  // namespace talvorn

#endif  // TALVORN_TYPELIB_EXPECTED_MEMBERS_H
