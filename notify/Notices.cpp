/*
 * Allocates and frees the variable-length blocks that hold stream copies, and hands a data-change
 * notice's arrays back to their shared store when the notice is destroyed.
 */
#include "notify/Notices.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "notify/NoticeArrays.h"

namespace talvorn {

DataChangeNotice::~DataChangeNotice() {
    if (!pArrays) return;
    ScopedSafeArray* const arrays[NoticeArrays::kSlots] = {&psaClientHandles, &psaValues, &psaQualities,
                                                           &psaTimeStamps};
    // Runs before the members are destroyed, so the arrays still exist; their order must match the
    // Slot enum.
    pArrays->Keep(arrays);
}

PostedStream* AllocPostedStream(const BYTE* src, size_t cb, size_t cbBlock) {
    const size_t header = offsetof(PostedStream, bytes);
    if (cbBlock < cb) cbBlock = cb;
    // Keeps the size sum below from wrapping, since sizeof(PostedStream) exceeds the header offset
    // by at least one byte.
    if (cbBlock > static_cast<size_t>(-1) - sizeof(PostedStream)) return nullptr;
    void* block = ::operator new(header + (cbBlock ? cbBlock : 1), std::nothrow);
    if (!block) return nullptr;
    auto* p = static_cast<PostedStream*>(block);
    p->cb = cb;
    p->cbBlock = cbBlock;
    p->dwGroupTag = 0;
    p->dwUpdateSerial = 0;
    if (cb && src) std::memcpy(p->bytes, src, cb);
    return p;
}

void FreePostedStream(PostedStream* p) { ::operator delete(p); }

}  // namespace talvorn
