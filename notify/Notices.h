// Records handed from the callback fan-out to the server object's invokers,
// and the block a group's advise sink posts to the notification window.
//
// Ownership: a notice and its arrays belong to the invoker from the moment
// it is handed over; the invoker frees them after the call. A PostedStream
// belongs to the posted message; the receiving handler frees it with
// FreePostedStream after decoding (or without decoding, when its group is no
// longer one of the server object's).
#pragma once
#include <windows.h>
#include <oaidl.h>

#include "frame/DateTime.h"

namespace talvorn {

struct DataChangeNotice {
    IDispatch* pCallback;        // one reference, released by the invoker
    LONG hClientGroup;
    DateTime dtNotice;
    LONG lCount;
    SAFEARRAY* psaClientHandles; // VT_I4
    SAFEARRAY* psaValues;        // VT_VARIANT
    SAFEARRAY* psaQualities;     // VT_I4
    SAFEARRAY* psaTimeStamps;    // VT_DATE
};

struct WriteCompleteNotice {
    IDispatch* pCallback;        // one reference, released by the invoker
    LONG hClientGroup;
    LONG lCount;
    SAFEARRAY* psaClientHandles; // VT_I4
    SAFEARRAY* psaErrors;        // VT_I4
};

// The exact bytes of one received stream, with their length.
struct PostedStream {
    size_t cb;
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
PostedStream* AllocPostedStream(const BYTE* src, size_t cb);
void FreePostedStream(PostedStream* p);

// Frees a notice with its arrays and its callback reference.
void FreeNotice(DataChangeNotice* notice);
void FreeNotice(WriteCompleteNotice* notice);

// Frees a notice when the scope ends.
template <class Notice>
class NoticeOwner {
public:
    explicit NoticeOwner(Notice* notice) : m_p(notice) {}
    ~NoticeOwner() {
        if (m_p) FreeNotice(m_p);
    }
    NoticeOwner(const NoticeOwner&) = delete;
    NoticeOwner& operator=(const NoticeOwner&) = delete;
    Notice* get() const { return m_p; }
    Notice* release() {
        Notice* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    Notice* m_p;
};

}  // namespace talvorn
