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
};

}  // namespace talvorn::test
