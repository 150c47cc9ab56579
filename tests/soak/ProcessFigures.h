// The client process's own figures, as the soak samples them: private
// bytes, kernel handles, heap in use and task memory outstanding.
//
// Under Wine two of the usual sources answer nothing (measured here):
// GetProcessMemoryInfo leaves PROCESS_MEMORY_COUNTERS_EX.PrivateUsage at 0,
// and its PagefileUsage is the Unix process's resident anonymous memory
// (RssAnon + VmSwap), Wine's own Unix-side memory included; and
// GetProcessHandleCount succeeds with 0. Private bytes are therefore, when
// PrivateUsage is 0, what Windows counts under that name: the committed
// private regions of the address space, summed by VirtualQuery. Handles are
// counted in NtQuerySystemInformation(SystemHandleInformation), which Wine
// fills from its server's handle tables, when GetProcessHandleCount says 0.
// Sources() names the ones taken.
//
// Threading: any thread; the heap walk locks each heap for its duration.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

namespace talvorn::soak {

struct ProcessFigures {
    uint64_t privateBytes = 0;
    uint64_t pagefileBytes = 0;     // PagefileUsage as the system reports it (shown only)
    long handles = -1;              // -1: no source answered
    // Threads of the process. Wine commits a thread's whole stack (2 MB, the
    // soak's default) and a 1 MB kernel stack above it, and its RPC runtime
    // runs each incoming call on a thread-pool worker, adding one when two
    // calls overlap (now and then, at any time of a run): 3 MB of private
    // bytes, sometimes a handle, that are no growth of anything the client
    // keeps.
    long threads = 0;
    uint64_t heapBytes = 0;         // busy heap blocks with their overhead, every heap
    uint64_t taskBlocks = 0;        // task memory outstanding (the malloc spy), blocks
    uint64_t taskBytes = 0;
};

ProcessFigures TakeProcessFigures();
// "private bytes: ...; handles: ..." for the head of the report.
std::string Sources();

}  // namespace talvorn::soak
