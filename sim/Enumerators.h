// The enumerators the server hands out: IEnumString (browse results, group
// names, access paths), IEnumUnknown (groups) and IEnumOPCItemAttributes
// (a group's items). Each enumerates a snapshot taken when it was made;
// clones share the snapshot and copy the position.
// Threading: a position is guarded by the enumerator's own lock, since a
// client may call one enumerator from several threads.
#pragma once
#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Com.h"
#include "Objects.h"
#include "opcda.h"

namespace talvorn::sim {

// Makes an IEnumString over the strings (registered with `connection` when
// given).
HRESULT CreateStringEnum(std::vector<std::wstring> strings, const std::shared_ptr<Connection>& connection,
                         IEnumString** out);

HRESULT CreateUnknownEnum(std::vector<ComPtr<IUnknown>> objects, const std::shared_ptr<Connection>& connection,
                          IEnumUnknown** out);

// One item's attributes, as the group saw them at snapshot time.
struct ItemAttributes {
    std::wstring accessPath, itemId;
    BOOL active = FALSE;
    OPCHANDLE hClient = 0, hServer = 0;
    DWORD accessRights = 0;
    VARTYPE requested = VT_EMPTY, canonical = VT_EMPTY;
    bool analog = false;
    double euLow = 0, euHigh = 0;
};

HRESULT CreateItemAttributesEnum(std::vector<ItemAttributes> items, const std::shared_ptr<Connection>& connection,
                                 IEnumOPCItemAttributes** out);

}  // namespace talvorn::sim
