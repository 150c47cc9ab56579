/*
 * Samples memory, handle, thread and heap figures of the running process, with a second way of
 * counting where a system call fails or reports zero. TakeProcessFigures fills one struct from its
 * sources in turn and notes in two file-wide flags which of them it used. Sources turns those
 * flags into text, so it describes the latest sample; called before one, it names the direct
 * sources.
 */
#include "ProcessFigures.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <vector>

#include "support/MallocSpy.h"
#include "tools/common/HeapBytes.h"

namespace talvorn::soak {

namespace {

// The published layout of SystemHandleInformation (class 16): a count, then
// one entry per open handle of the whole system.
struct HandleEntry {
    USHORT processId;
    USHORT creatorBackTraceIndex;
    UCHAR objectType;
    UCHAR attributes;
    USHORT handle;
    PVOID object;
    ULONG grantedAccess;
};
struct HandleTable {
    ULONG count;
    HandleEntry entries[1];
};
const ULONG kSystemHandleInformation = 16;
const LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// Committed private memory of the whole address space, as Windows counts
// private bytes.
uint64_t PrivateCommit() {
    uint64_t committed = 0;
    MEMORY_BASIC_INFORMATION mbi = {};
    // Starts at address 0 and ends when VirtualQuery no longer fills the whole structure, as
    // happens past the last user address. A region at 0x10000 of size 0x3000 sends the walk on to
    // 0x13000.
    for (const BYTE* at = nullptr; VirtualQuery(at, &mbi, sizeof mbi) == sizeof mbi;) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) committed += mbi.RegionSize;
        const BYTE* next = static_cast<const BYTE*>(mbi.BaseAddress) + mbi.RegionSize;
        // An address that does not advance, as after a wrap at the top, would keep the loop going
        // forever.
        if (next <= at) break;
        at = next;
    }
    return committed;
}

bool g_privateFromWalk = false;
bool g_handlesFromTable = false;

long HandlesInSystemTable() {
    // Looked up once, on the first call. A null result is kept too, so later calls also return -1.
    static const auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return -1;
    // Static, so the size reached in one sample is where the next one starts.
    static std::vector<BYTE> buffer(256 * 1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        const LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == kStatusInfoLengthMismatch) {
            // Takes the doubled size if it exceeds what was asked for, else the request plus 4096
            // spare bytes, since the table can grow between two queries. From 262144 bytes, a need
            // of 300000 gives 524288 and a need of 600000 gives 604096.
            buffer.resize(buffer.size() * 2 > needed ? buffer.size() * 2 : needed + 4096);
            continue;
        }
        if (status < 0) return -1;
        const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
        // Caps the reported count at the whole entries the buffer can hold, so the loop below
        // stays inside it.
        const size_t room = (buffer.size() - offsetof(HandleTable, entries)) / sizeof(HandleEntry);
        const size_t n = table->count < room ? table->count : room;
        // The entry holds the process id in 16 bits.
        const USHORT self = static_cast<USHORT>(GetCurrentProcessId());
        long mine = 0;
        for (size_t i = 0; i < n; ++i)
            if (table->entries[i].processId == self) ++mine;
        return mine;
    }
    return -1;
}

}  // namespace

ProcessFigures TakeProcessFigures() {
    ProcessFigures f;
    PROCESS_MEMORY_COUNTERS_EX pmc = {};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc)) {
        f.pagefileBytes = pmc.PagefileUsage;
        f.privateBytes = pmc.PrivateUsage;
    }
    // A failed call leaves the initial 0, so it leads to the walk just as a PrivateUsage of 0
    // does.
    g_privateFromWalk = f.privateBytes == 0;
    if (g_privateFromWalk) f.privateBytes = PrivateCommit();
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles != 0) {
        g_handlesFromTable = false;
        f.handles = static_cast<long>(handles);
    } else {
        g_handlesFromTable = true;
        f.handles = HandlesInSystemTable();
    }

    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check in the loop.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 te = {};
        te.dwSize = sizeof te;
        for (BOOL more = Thread32First(snapshot, &te); more; more = Thread32Next(snapshot, &te))
            if (te.th32OwnerProcessID == GetCurrentProcessId()) ++f.threads;
        CloseHandle(snapshot);
    }

    f.heapBytes = talvorn::tools::ProcessHeapBytesInUse();

    // Without the spy both task figures stay 0; Sources then says "not spied", which tells this
    // from a true zero.
    if (test::MallocSpy::Installed()) {
        for (const test::SpiedBlock& b : test::MallocSpy::Outstanding(0)) {
            ++f.taskBlocks;
            f.taskBytes += b.size;
        }
    }
    return f;
}

std::string Sources() {
    std::string s = g_privateFromWalk ? "private bytes: committed MEM_PRIVATE regions by VirtualQuery (Wine leaves "
                                        "PrivateUsage 0)"
                                      : "private bytes: PrivateUsage";
    s += g_handlesFromTable ? "; handles: NtQuerySystemInformation(SystemHandleInformation) entries of this process "
                              "(GetProcessHandleCount answers 0)"
                            : "; handles: GetProcessHandleCount";
    s += test::MallocSpy::Installed() ? "; task memory: IMallocSpy, BSTR cache off" : "; task memory: not spied";
    return s;
}

}  // namespace talvorn::soak
