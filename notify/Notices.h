// Records handed from the callback fan-out to the server object's invokers,
// and the block a group's advise sink posts to the notification window.
//
// Ownership: a notice owns its callback reference and its arrays; the
// notice itself is handed to the invoker in a std::unique_ptr, so whoever
// holds it last frees all of it, on every path. A PostedStream
// belongs to the posted message; the receiving handler gives it back to its
// group's spares after decoding, or frees it with FreePostedStream (without
// decoding, when its group is no longer one of the server object's).
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <memory>

#include "frame/ComPtr.h"
#include "frame/DateTime.h"
#include "frame/Scoped.h"

namespace talvorn {

class NoticeArrays;

// The callback reference is declared first, so that it goes last, after
// the arrays. A notice with pArrays gives its arrays back there when it
// goes (notify/NoticeArrays.h) instead of destroying them.
struct DataChangeNotice {
    DataChangeNotice() = default;
    ~DataChangeNotice();
    DataChangeNotice(const DataChangeNotice&) = delete;
    DataChangeNotice& operator=(const DataChangeNotice&) = delete;

    ComPtr<IDispatch> pCallback;
    std::shared_ptr<NoticeArrays> pArrays;
    LONG hClientGroup = 0;
    DateTime dtNotice;
    LONG lCount = 0;
    ScopedSafeArray psaClientHandles; // VT_I4
    ScopedSafeArray psaValues;        // VT_VARIANT
    ScopedSafeArray psaQualities;     // VT_I4
    ScopedSafeArray psaTimeStamps;    // VT_DATE
};

struct WriteCompleteNotice {
    ComPtr<IDispatch> pCallback;
    LONG hClientGroup = 0;
    LONG lCount = 0;
    ScopedSafeArray psaClientHandles; // VT_I4
    ScopedSafeArray psaErrors;        // VT_I4
};

// The exact bytes of one received stream, with their length.
struct PostedStream {
    size_t cb;
    // The room of bytes[], cb or more: a block kept for later copies
    // (notify/SpareStreams.h) holds streams up to this size.
    size_t cbBlock;
    // The posting group's m_dwNotifyTag: a copy is decoded only by the group
    // that posted it, never by a later one at the same address.
    DWORD dwGroupTag;
    // Nonzero for a subscription update that later ones of its group may be
    // merged into while it waits (see notify/UpdateMailbox.h).
    DWORD dwUpdateSerial;
    BYTE bytes[1];
};

// A new copy of cb bytes (dwGroupTag and dwUpdateSerial 0), or null when out
// of memory; with src null the bytes are left for the caller to write.
// cbBlock: the room to make, when more than cb.
PostedStream* AllocPostedStream(const BYTE* src, size_t cb, size_t cbBlock = 0);
void FreePostedStream(PostedStream* p);

}  // namespace talvorn
