/*
 * Flattens registry subtrees into one sorted map and compares two such maps entry by entry.
 * TakeSnapshot walks the requested paths through the recursive ReadTree, which records the keys
 * and values it can read; DescribeDifference then needs no more than map lookups. Two snapshots
 * are comparable only if taken with the same root and view, as the entries name neither.
 */
#include "RegistrySnapshot.h"

#include "ChildProcess.h"

namespace talvorn::testing {
namespace {

void ReadTree(HKEY root, const std::wstring& path, REGSAM view, RegistrySnapshot* snap) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return;
    (*snap)[path + L"|"] = L"";
    wchar_t name[16384];
    std::vector<BYTE> data(65536);
    for (DWORD i = 0;; ++i) {
        // The call overwrites both lengths with what it returned, so they are set to the full
        // buffer sizes again in each round.
        DWORD nameLen = 16384, type = 0, size = static_cast<DWORD>(data.size());
        if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
        // The type goes first, so a change of type alone shows: REG_SZ "1" gives 1:1, REG_DWORD 1
        // gives 4:1,0,0,0, instead.
        std::wstring text = std::to_wstring(type) + L":";
        if (type == REG_SZ || type == REG_EXPAND_SZ)
            text.append(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
        else
            for (DWORD b = 0; b < size; ++b) text += std::to_wstring(data[b]) + L",";
        (*snap)[path + L"|" + std::wstring(name, nameLen)] = text;
    }
    // Names are collected first so that the key can be closed before the recursion, which keeps
    // one handle open at a time.
    std::vector<std::wstring> children;
    for (DWORD i = 0;; ++i) {
        DWORD nameLen = 16384;
        if (RegEnumKeyExW(key, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        children.emplace_back(name, nameLen);
    }
    RegCloseKey(key);
    for (const std::wstring& c : children) ReadTree(root, path + L"\\" + c, view, snap);
}

}  // namespace

RegistrySnapshot TakeSnapshot(HKEY root, const std::vector<std::wstring>& paths, REGSAM view) {
    RegistrySnapshot snap;
    for (const std::wstring& p : paths) ReadTree(root, p, view, &snap);
    return snap;
}

std::string DescribeDifference(const RegistrySnapshot& before, const RegistrySnapshot& after) {
    std::string out;
    for (const auto& [k, v] : before) {
        auto it = after.find(k);
        if (it == after.end()) out += "- " + Utf8(k) + " = " + Utf8(v) + "\n";
        else if (it->second != v) out += "~ " + Utf8(k) + " = " + Utf8(v) + " -> " + Utf8(it->second) + "\n";
    }
    for (const auto& [k, v] : after)
        if (!before.count(k)) out += "+ " + Utf8(k) + " = " + Utf8(v) + "\n";
    return out;
}

}  // namespace talvorn::testing
