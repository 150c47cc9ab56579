// The bytes of the process's heaps in use (busy blocks with their
// overhead), walked heap by heap.
// Threading: any thread; each heap is locked while it is walked.
#pragma once
#include <cstddef>

namespace talvorn::tools {

size_t ProcessHeapBytesInUse();

}  // namespace talvorn::tools
