#include "notify/Notices.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace talvorn {

PostedStream* AllocPostedStream(const BYTE* src, size_t cb) {
    const size_t header = offsetof(PostedStream, bytes);
    if (cb > static_cast<size_t>(-1) - sizeof(PostedStream)) return nullptr;
    void* block = ::operator new(header + (cb ? cb : 1), std::nothrow);
    if (!block) return nullptr;
    auto* p = static_cast<PostedStream*>(block);
    p->cb = cb;
    p->dwGroupTag = 0;
    p->dwUpdateSerial = 0;
    if (cb && src) std::memcpy(p->bytes, src, cb);
    return p;
}

void FreePostedStream(PostedStream* p) { ::operator delete(p); }

}  // namespace talvorn
