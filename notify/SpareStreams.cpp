#include "notify/SpareStreams.h"

#include <cstring>

#include "frame/LockHold.h"

namespace talvorn {

namespace {

// A block of this size or less is never too large to keep: below it the
// heap serves blocks from its own pages.
const size_t kAlwaysKept = 64 * 1024;

}  // namespace

SpareStreams::SpareStreams() { InitializeCriticalSection(&m_lock); }

SpareStreams::~SpareStreams() {
    for (PostedStream* block : m_spares)
        if (block) FreePostedStream(block);
    DeleteCriticalSection(&m_lock);
}

bool SpareStreams::TooLarge(const PostedStream* block) const {
    return block->cbBlock > kAlwaysKept && block->cbBlock / 4 > m_cbRecent;
}

PostedStream* SpareStreams::Copy(const BYTE* src, size_t cb) {
    PostedStream* block = nullptr;
    PostedStream* letGo[kMaxSpares] = {};
    {
        LockHold hold(&m_lock);
        // Falls to an eighth of a large size in about eighteen copies.
        const size_t decayed = m_cbRecent - m_cbRecent / 8;
        m_cbRecent = cb > decayed ? cb : decayed;
        // The smallest kept block that holds the stream; a kept block too
        // small for it, or far too large for the streams of late, is let go
        // so that its memory can serve the new one.
        size_t best = kMaxSpares;
        for (size_t i = 0; i < kMaxSpares; ++i) {
            const PostedStream* spare = m_spares[i];
            if (spare && spare->cbBlock >= cb && !TooLarge(spare) &&
                (best == kMaxSpares || spare->cbBlock < m_spares[best]->cbBlock))
                best = i;
        }
        for (size_t i = 0; i < kMaxSpares; ++i) {
            if (!m_spares[i]) continue;
            if (i == best) {
                block = m_spares[i];
            } else if (best == kMaxSpares || TooLarge(m_spares[i])) {
                letGo[i] = m_spares[i];
            } else {
                continue;
            }
            m_spares[i] = nullptr;
        }
    }
    for (PostedStream* old : letGo)
        if (old) FreePostedStream(old);
    if (!block) {
        const size_t room = cb + cb / 8;
        return AllocPostedStream(src, cb, room >= cb ? room : cb);
    }
    block->cb = cb;
    block->dwGroupTag = 0;
    block->dwUpdateSerial = 0;
    if (cb && src) std::memcpy(block->bytes, src, cb);
    return block;
}

void SpareStreams::GiveBack(PostedStream* copy) {
    if (!copy) return;
    {
        LockHold hold(&m_lock);
        if (!TooLarge(copy)) {
            for (PostedStream*& spare : m_spares) {
                if (spare) continue;
                spare = copy;
                return;
            }
        }
    }
    FreePostedStream(copy);
}

size_t SpareStreams::Count() const {
    LockHold hold(&m_lock);
    size_t n = 0;
    for (const PostedStream* block : m_spares)
        if (block) ++n;
    return n;
}

}  // namespace talvorn
