// The process's IMallocSpy: records every task-memory block (CoTaskMemAlloc,
// and so every BSTR and SAFEARRAY of oleaut32) that is allocated while it is
// installed and not yet freed, each with a serial number, its size and the
// allocating thread.
//
// BSTRs: oleaut32 keeps freed strings in a cache and hands them out again
// without telling IMalloc, which would make every freed BSTR look leaked (and
// every leaked one look like a cache entry). Install() switches the cache off
// through oleaut32's SetOaNoCache (exported by Wine's oleaut32 and by
// Windows'); the environment variable OANOCACHE would have to be set before
// oleaut32 loads, which for a program importing it is before main. With the
// cache off, Wine's SysAllocString/SysFreeString go straight to
// CoTaskMemAlloc/CoTaskMemFree, so the spy sees each BSTR as one block.
//
// Counting and failing (the allocation-failure sweep): Arm() picks the
// calling thread; from then on every task-memory allocation made on that
// thread (IMalloc::Alloc, and IMalloc::Realloc to a non-zero size) is
// counted, and the failAt-th of them fails: PreAlloc / PreRealloc answer 0,
// which makes Wine's IMalloc return NULL at once without allocating (and
// without calling PostAlloc / PostRealloc; a failed Realloc leaves the old
// block allocated and recorded). Requests for 0 bytes are neither counted
// nor failed: IMalloc does not let a spy fail them. Allocations on every
// other thread (gtest's, the message-box watcher's, Wine's own) go through
// untouched. Only one thread is armed at a time.
//
// What goes through IMalloc under Wine 8 (measured by tests/allocfail's
// AllocationRoutesTest): with the BSTR cache off every BSTR (SysAllocString*,
// SysReAllocString*, the strings VariantCopy and VariantChangeType make),
// every SAFEARRAY block (SafeArrayCreate: descriptor and data, two blocks;
// SafeArrayCreateVector: one; SafeArrayCopy), and LoadRegTypeLib: one block
// while the library is still referenced, and a BSTR per name (185 for
// TALVORN's) when it has to read the file again because nothing held it.
// What does not: ITypeLib::GetTypeInfoOfGuid, DispGetIDsOfNames, DispInvoke
// of a plain property, GlobalAlloc, windows and posted messages, and the C++
// heap. Two failures hide: a failed VariantCopy of a string returns
// E_OUTOFMEMORY but leaves VT_BSTR with a null string in the target, and
// SafeArrayCopy of a VARIANT array returns S_OK when an element's copy failed.
//
// Ownership: one process-wide instance, installed once by the test main and
// never revoked (revoking with blocks outstanding is refused anyway).
// Threading: the spy is called on every thread that allocates; its table is
// locked. IMalloc calls it inside its own lock, so it calls nothing back.
#pragma once
#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace talvorn::test {

struct SpiedBlock {
    const void* address = nullptr;  // as the caller sees it
    size_t size = 0;
    unsigned long long serial = 0;
    DWORD thread = 0;
};

class MallocSpy {
public:
    // Switches the BSTR cache off and registers the spy; idempotent.
    // Returns the result of CoRegisterMallocSpy (S_OK also when already in).
    static HRESULT Install();
    static bool Installed();
    // True when SetOaNoCache was found and called.
    static bool BstrCacheOff();

    // The serial the next block will get: blocks allocated from now on have
    // serials >= this.
    static unsigned long long NextSerial();
    // Blocks still allocated that have serial >= `fromSerial`, in
    // allocation order.
    static std::vector<SpiedBlock> Outstanding(unsigned long long fromSerial);
    // "32 bytes (#117, thread 0x2c): BSTR \"hello\"" or a hex preview.
    static std::string Describe(const SpiedBlock& block);

    // Arms counting on the calling thread; failAt 0 counts only, n > 0 makes
    // the n-th counted allocation fail. Re-arming restarts the count.
    static void Arm(unsigned long failAt = 0);
    // Ends the armed window; returns how many allocations it counted.
    static unsigned long Disarm();
    // Whether the armed window (current or last) failed its failAt-th
    // allocation, i.e. the failure was injected.
    static bool Injected();
    // True while the spy runs its own bookkeeping on the calling thread: a
    // fault injector of the C++ heap must neither count nor fail what the
    // spy allocates for its table.
    static bool InOwnBookkeeping();
};

}  // namespace talvorn::test
