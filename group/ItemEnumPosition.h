// Position of an enumeration over a group's items.
//
// Reset takes a snapshot of the item table's keys; Next and Skip walk the
// snapshot and pass over handles that have left the table since, so a
// position never refers to a removed entry and items added after Reset are
// not delivered until the next Reset. "At the end" is the state after
// construction and after the walk has run out.
// Threading: the group's thread.
#pragma once
#include <windows.h>

#include <cstddef>
#include <vector>

namespace talvorn {

struct ItemEnumPosition {
    std::vector<DWORD> keys;   // snapshot taken at Reset
    size_t next = 0;           // index of the entry the next step delivers
    bool AtEnd() const { return next >= keys.size(); }
    void SetEnd() { keys.clear(); next = 0; }
};

}  // namespace talvorn
