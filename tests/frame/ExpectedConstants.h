// Expected enumerations of the TALVORN type library, written down from the
// OPC DA 1.0 values and the callback kinds of RegisterCallback, not derived
// from talvorn.idl. Script and VBA clients bind these names through the
// type library, so a wrong value there is a wrong argument at the OPC
// server.
//
// Plain data only; nothing here is owned or freed.
#pragma once

namespace talvorn {
namespace expected {

// One name and value pair. The value is a signed long, so codes with the top bit set are stored as
// negative numbers.
struct ExpectedConstant {
    const wchar_t* name;
    long value;
};

// Points into one of the constant arrays below without copying it. The array carries no end
// marker, so a loop must stop at count.
struct ExpectedEnumeration {
    const wchar_t* name;
    const ExpectedConstant* constants;
    int count;
};

const ExpectedConstant kDataSource[] = {{L"OPC_DS_CACHE", 1}, {L"OPC_DS_DEVICE", 2}};
const ExpectedConstant kBrowseType[] = {{L"OPC_BRANCH", 1}, {L"OPC_LEAF", 2}, {L"OPC_FLAT", 3}};
const ExpectedConstant kBrowseDirection[] = {{L"OPC_BROWSE_UP", 1}, {L"OPC_BROWSE_DOWN", 2}};
// HIERARCHIAL is how OPC itself spells this name; correcting the spelling here would name a
// different constant.
const ExpectedConstant kNamespaceType[] = {{L"OPC_NS_HIERARCHIAL", 1}, {L"OPC_NS_FLAT", 2}};
// These are bits, not alternatives: an item that is both readable and writeable has 1 | 2 = 3.
const ExpectedConstant kAccessRights[] = {{L"OPC_READABLE", 1}, {L"OPC_WRITEABLE", 2}};
// Masks and plain values share this table, and some coincide: 0xC0 is both OPC_QUALITY_MASK and
// OPC_QUALITY_GOOD, so only the name identifies an entry. For example, 0x54 & OPC_QUALITY_MASK
// gives 0x40, uncertain.
const ExpectedConstant kQuality[] = {
    {L"OPC_QUALITY_MASK", 0xC0},           {L"OPC_STATUS_MASK", 0xFC},
    {L"OPC_LIMIT_MASK", 0x03},             {L"OPC_QUALITY_BAD", 0x00},
    {L"OPC_QUALITY_UNCERTAIN", 0x40},      {L"OPC_QUALITY_GOOD", 0xC0},
    {L"OPC_QUALITY_CONFIG_ERROR", 0x04},   {L"OPC_QUALITY_NOT_CONNECTED", 0x08},
    {L"OPC_QUALITY_DEVICE_FAILURE", 0x0C}, {L"OPC_QUALITY_SENSOR_FAILURE", 0x10},
    {L"OPC_QUALITY_LAST_KNOWN", 0x14},     {L"OPC_QUALITY_COMM_FAILURE", 0x18},
    {L"OPC_QUALITY_OUT_OF_SERVICE", 0x1C}, {L"OPC_QUALITY_LAST_USABLE", 0x44},
    {L"OPC_QUALITY_SENSOR_CAL", 0x50},     {L"OPC_QUALITY_EGU_EXCEEDED", 0x54},
    {L"OPC_QUALITY_SUB_NORMAL", 0x58},     {L"OPC_QUALITY_LOCAL_OVERRIDE", 0xD8},
    {L"OPC_LIMIT_OK", 0x00},               {L"OPC_LIMIT_LOW", 0x01},
    {L"OPC_LIMIT_HIGH", 0x02},             {L"OPC_LIMIT_CONST", 0x03},
};
const ExpectedConstant kCallbackKind[] = {{L"TALVORN_CALLBACK_DATACHANGE", 0}, {L"TALVORN_CALLBACK_WRITECOMPLETE", 3}};
// The 0xC004.... literals don't fit a 32-bit signed long, and brace initialization rejects that
// narrowing, hence the casts; 0xC0040001 becomes -1073479679. The OPC_S_ success codes have the
// top bit clear and need none.
const ExpectedConstant kError[] = {
    {L"OPC_E_INVALIDHANDLE", static_cast<long>(0xC0040001)}, {L"OPC_E_BADTYPE", static_cast<long>(0xC0040004)},
    {L"OPC_E_PUBLIC", static_cast<long>(0xC0040005)},        {L"OPC_E_BADRIGHTS", static_cast<long>(0xC0040006)},
    {L"OPC_E_UNKNOWNITEMID", static_cast<long>(0xC0040007)}, {L"OPC_E_INVALIDITEMID", static_cast<long>(0xC0040008)},
    {L"OPC_E_INVALIDFILTER", static_cast<long>(0xC0040009)}, {L"OPC_E_UNKNOWNPATH", static_cast<long>(0xC004000A)},
    {L"OPC_E_RANGE", static_cast<long>(0xC004000B)},         {L"OPC_E_DUPLICATENAME", static_cast<long>(0xC004000C)},
    {L"OPC_S_UNSUPPORTEDRATE", 0x0004000D},                  {L"OPC_S_CLAMP", 0x0004000E},
    {L"OPC_S_INUSE", 0x0004000F},
};

// The table argument must be the array itself: sizeof on a pointer would give a wrong count. For
// kDataSource it yields 2, and an added row is counted automatically.
#define TALVORN_EXPECTED_ENUM(name, table) {name, table, static_cast<int>(sizeof(table) / sizeof(table[0]))}
const ExpectedEnumeration kEnumerations[] = {
    TALVORN_EXPECTED_ENUM(L"OPCDataSource", kDataSource),
    TALVORN_EXPECTED_ENUM(L"OPCBrowseType", kBrowseType),
    TALVORN_EXPECTED_ENUM(L"OPCBrowseDirection", kBrowseDirection),
    TALVORN_EXPECTED_ENUM(L"OPCNamespaceType", kNamespaceType),
    TALVORN_EXPECTED_ENUM(L"OPCAccessRights", kAccessRights),
    TALVORN_EXPECTED_ENUM(L"OPCQuality", kQuality),
    TALVORN_EXPECTED_ENUM(L"TalvornCallbackKind", kCallbackKind),
    TALVORN_EXPECTED_ENUM(L"OPCError", kError),
};
#undef TALVORN_EXPECTED_ENUM
// Taken from the array, so it follows each added enumeration; now 8.
const int kEnumerationCount = static_cast<int>(sizeof(kEnumerations) / sizeof(kEnumerations[0]));

}  // namespace expected
}  // namespace talvorn
