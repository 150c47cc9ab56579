// What the cross-process host serves and the test expects back: one table
// for both sides, so that the test checks that every value crossed the
// process boundary intact. Non-ASCII characters prove the strings travel as
// UTF-16.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace crossproc {

// The host's class: registered only as LocalServer32 of the host executable,
// by the test itself.
const CLSID kHostClsid = {0xe249f761, 0xc1d4, 0x4849, {0x98, 0xb5, 0xe4, 0x65, 0x39, 0x4a, 0x45, 0x5e}};
constexpr const wchar_t* kHostExe = L"talvorn-crossproc-host.exe";

// GetStatus: the vendor text ends in " pid <host process id>".
constexpr const wchar_t* kVendorPrefix = L"Crossproc host \u00e9\u00b4\u4e2d";
constexpr WORD kMajor = 3;
constexpr WORD kMinor = 4;
constexpr WORD kBuild = 5678;

// GetErrorString(kEchoLastAddItems) answers with the host's log entry of the
// last IOPCItemMgt::AddItems call: what the host received, as text.
constexpr HRESULT kEchoLastAddItems = static_cast<HRESULT>(0x20000001L);

// Items: a string, an array of VT_I2 with lower bound 1, an item the host
// refuses, and a plain one.
constexpr const wchar_t* kTextItem = L"Text.Item";
constexpr const wchar_t* kTextValue = L"Wide \u00e9 text \u4e2d\u00b4";
constexpr const wchar_t* kArrayItem = L"Array.Item";
const std::vector<SHORT> kArrayValue = {1, -2, 3, 32767};
constexpr LONG kArrayLowerBound = 1;
constexpr const wchar_t* kBadItem = L"Bad.Item";
constexpr const wchar_t* kPlainItem = L"Plain.Item";
constexpr WORD kTextQuality = 0xC0;
constexpr WORD kArrayQuality = 0x44;

// BrowseOPCItemIDs enumerates these.
const std::vector<std::wstring> kBrowseStrings = {L"Area1.Pump", L"Area1.Valve \u00e9", L"Area2.Tank \u4e2d"};

// 2021-03-04 05:06:07 UTC, the timestamp of both items.
FILETIME ItemTimeStamp();

}  // namespace crossproc
