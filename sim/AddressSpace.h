// The simulated address space: item definitions and the browse tree, built
// once from the configuration before any client connects, and the values:
// signals are computed from the clock (so every client sees the same value
// at the same moment and nothing runs while nobody asks), registers are
// stored.
// Threading: the structure is immutable after Build(). Stored register
// values are guarded by one reader-writer lock, flat-item counters are
// atomic; every member is callable from any thread.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Com.h"
#include "Config.h"

namespace talvorn::sim {

struct ItemDef {
    std::wstring id;           // fully qualified, as configured
    std::wstring name;         // last segment
    const ItemConfig* cfg;      // shared by all flat items
    uint32_t index;            // position in the address space; seeds randomness
    // Stored value of a register or constant, guarded by the space's lock.
    Variant stored;
    FILETIME storedTime{};
    // Flat items: value = offset + counts since start.
    std::atomic<int32_t> flatOffset{0};
    uint32_t flatPhaseMs = 0;

    VARTYPE vt() const { return cfg->vt; }
    DWORD access() const { return cfg->access; }
    bool AcceptsPath(const wchar_t* path) const;
};

struct Branch {
    std::wstring name;  // last segment; "" for the root
    std::wstring id;    // fully qualified; "" for the root
    const Branch* parent = nullptr;
    std::vector<std::unique_ptr<Branch>> branches;  // in configuration order
    std::vector<const ItemDef*> leaves;             // in configuration order

    const Branch* FindBranch(const std::wstring& name) const;  // case-insensitive
    const ItemDef* FindLeaf(const std::wstring& name) const;   // case-insensitive
};

class AddressSpace {
public:
    static AddressSpace& Instance();

    // Builds the space; called once at start.
    void Build(Config config);

    const Settings& settings() const { return m_config.settings; }
    const Branch* Root() const { return &m_root; }
    // Case-insensitive lookups of fully qualified IDs.
    const ItemDef* FindItem(const std::wstring& id) const;
    const Branch* FindBranch(const std::wstring& id) const;
    size_t ItemCount() const { return m_items.size(); }

    // The item's current value (canonical type), quality and timestamp at
    // `now` (Clock ticks).
    void Sample(const ItemDef& item, int64_t now, VARIANT* value, WORD* quality, FILETIME* timestamp) const;

    // Writes a client value. S_OK, OPC_E_BADRIGHTS (not writable),
    // OPC_E_BADTYPE (not convertible), OPC_E_RANGE (outside the type or the
    // register's limits).
    HRESULT Write(const ItemDef& item, const VARIANT& value);

private:
    AddressSpace();
    ItemDef* AddItem(std::wstring id, const ItemConfig* cfg);

    Config m_config;
    ItemConfig m_flatConfig;
    // One per type of each typed branch; the branch's items share them.
    std::vector<std::unique_ptr<ItemConfig>> m_typedConfigs;
    Branch m_root;
    std::vector<std::unique_ptr<ItemDef>> m_items;
    std::unordered_map<std::wstring, ItemDef*> m_byId;         // lower-case keys
    std::unordered_map<std::wstring, const Branch*> m_branches;  // lower-case keys
    mutable SRWLOCK m_lock = SRWLOCK_INIT;
};

// Wildcard match of browse filters: '*' any run, '?' one character,
// case-insensitive. An empty pattern matches everything.
bool MatchesFilter(const std::wstring& name, const wchar_t* pattern);

std::wstring LowerCase(std::wstring s);

}  // namespace talvorn::sim
