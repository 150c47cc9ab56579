/*
 * Sums block sizes over the heaps, and sizes the handle table before the first heap is locked.
 */
#include "tools/common/HeapBytes.h"

#include <windows.h>

#include <vector>

namespace talvorn::tools {

size_t ProcessHeapBytesInUse() {
    size_t bytes = 0;
    std::vector<HANDLE> heaps(64);
    DWORD n = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    // With 70 heaps the first call returns 70, the count needed, so the table grows and is fetched
    // again.
    if (n > heaps.size()) {
        heaps.resize(n);
        n = GetProcessHeaps(n, heaps.data());
    }
    for (DWORD i = 0; i < n && i < heaps.size(); ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY e = {};
        while (HeapWalk(heaps[i], &e))
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) bytes += e.cbData + e.cbOverhead;
        HeapUnlock(heaps[i]);
    }
    return bytes;
}

}  // namespace talvorn::tools
