// HeapFault: the C++ heap side of the allocation-failure sweep. This test
// program replaces the global operator new and delete (all the plain, array
// and nothrow forms); while a thread is armed, every one of them called on
// that thread is counted, and the failAt-th fails as the standard says it
// would without memory: the throwing forms throw std::bad_alloc, the nothrow
// forms return null. Other threads, and the malloc spy's own table, are
// never counted nor failed.
//
// Threading: one armed thread at a time; the counters are touched only by
// it.
#pragma once

namespace talvorn::test::heapfault {

// Arms the calling thread; failAt 0 counts only. Re-arming restarts.
void Arm(unsigned long failAt = 0);
// Ends the armed window; the number of allocations it counted.
unsigned long Disarm();
// Whether the current or last window failed its failAt-th allocation.
bool Injected();

}  // namespace talvorn::test::heapfault
