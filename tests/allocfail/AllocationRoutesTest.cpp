// What the sweep's two injectors rely on, measured on the platform: that a
// spy answering 0 makes Wine's IMalloc fail the allocation (for plain task
// memory, for BSTRs with the cache off, for SAFEARRAYs), that only the armed
// thread is touched, and which OLE Automation services allocate through
// IMalloc at all. The last test prints the routes as figures.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "HeapFault.h"
#include "frame/ComPtr.h"
#include "module/Module.h"
#include "module/ModuleIds.h"
#include "server/OPCServer.h"
#include "support/LeakCheckedTest.h"
#include "support/MallocSpy.h"

namespace talvorn::test {
namespace {

class AllocationRoutesTest : public LeakCheckedTest {};

// A class registered nowhere: a server object made for it has no
// connection and makes no OPC call.
const CLSID kNowhere = {0x6d2e41a1, 0x5b7c, 0x4f19, {0x9a, 0x3e, 0x21, 0xc4, 0x7b, 0x80, 0x5d, 0x16}};

// Keeps the compiler from eliding a new/delete pair whose pointer goes
// nowhere, which would leave the allocation function uncalled.
template <class T>
T* Escape(T* p) {
    asm volatile("" : : "r"(p) : "memory");
    return p;
}

// Task-memory allocations `op` makes on this thread.
unsigned long TaskAllocations(const std::function<void()>& op) {
    MallocSpy::Arm();
    op();
    return MallocSpy::Disarm();
}

TEST_F(AllocationRoutesTest, AFailedPreAllocMakesCoTaskMemAllocReturnNullAndRecordsNothing) {
    const unsigned long long before = MallocSpy::NextSerial();
    MallocSpy::Arm(1);
    void* p = CoTaskMemAlloc(40);
    const unsigned long counted = MallocSpy::Disarm();
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(counted, 1u);
    EXPECT_TRUE(MallocSpy::Injected());
    EXPECT_TRUE(MallocSpy::Outstanding(before).empty());
    CoTaskMemFree(p);

    // Only the chosen one fails.
    MallocSpy::Arm(2);
    void* first = CoTaskMemAlloc(8);
    void* second = CoTaskMemAlloc(8);
    void* third = CoTaskMemAlloc(8);
    EXPECT_EQ(MallocSpy::Disarm(), 3u);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    CoTaskMemFree(first);
    CoTaskMemFree(third);
}

TEST_F(AllocationRoutesTest, AFailedReallocKeepsTheOldBlockAllocatedAndCounted) {
    auto* p = static_cast<char*>(CoTaskMemAlloc(16));
    ASSERT_NE(p, nullptr);
    p[0] = 'x';
    MallocSpy::Arm(1);
    void* bigger = CoTaskMemRealloc(p, 4096);
    EXPECT_EQ(MallocSpy::Disarm(), 1u);
    EXPECT_EQ(bigger, nullptr);
    EXPECT_EQ(p[0], 'x');
    ASSERT_NE(LeakReport().find("16 bytes"), std::string::npos) << "the old block is still counted";
    CoTaskMemFree(p);
}

TEST_F(AllocationRoutesTest, ZeroByteRequestsAreNotCounted) {
    // IMalloc does not let a spy fail them, so the sweep must not count them.
    MallocSpy::Arm(1);
    void* p = CoTaskMemAlloc(0);
    EXPECT_EQ(MallocSpy::Disarm(), 0u);
    EXPECT_FALSE(MallocSpy::Injected());
    CoTaskMemFree(p);
}

TEST_F(AllocationRoutesTest, OnlyTheArmedThreadIsCountedOrFailed) {
    MallocSpy::Arm(1);
    void* other = nullptr;
    std::thread t([&] { other = CoTaskMemAlloc(24); });
    t.join();
    const unsigned long counted = MallocSpy::Disarm();
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(counted, 0u);
    EXPECT_FALSE(MallocSpy::Injected());
    CoTaskMemFree(other);
}

// Rows: one OLE Automation service each, how many blocks it takes, and that
// failing each of them makes the service report the failure cleanly.
struct FailRow {
    const char* name;
    unsigned long blocks;
    std::function<bool()> succeeds;   // runs the service, frees what it made
};

TEST_F(AllocationRoutesTest, BstrsAndSafeArraysAreTaskMemoryAndFailCleanly) {
    ASSERT_TRUE(MallocSpy::BstrCacheOff());
    BSTR source = SysAllocString(L"abc");
    ResetLeakBaseline();   // the source string is freed at the end
    const std::vector<FailRow> rows = {
        {"SysAllocString", 1,
         [] {
             BSTR b = SysAllocString(L"text");
             SysFreeString(b);
             return b != nullptr;
         }},
        {"SysAllocStringLen", 1,
         [] {
             BSTR b = SysAllocStringLen(L"text", 4);
             SysFreeString(b);
             return b != nullptr;
         }},
        {"SafeArrayCreate (descriptor, data)", 2,
         [] {
             SAFEARRAYBOUND bound = {5, 0};
             SAFEARRAY* psa = SafeArrayCreate(VT_I4, 1, &bound);
             if (psa) SafeArrayDestroy(psa);
             return psa != nullptr;
         }},
        {"SafeArrayCreateVector", 1,
         [] {
             SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 3);
             if (psa) SafeArrayDestroy(psa);
             return psa != nullptr;
         }},
        {"VariantCopy of a BSTR", 1,
         [source] {
             VARIANT src, dst;
             VariantInit(&dst);
             src.vt = VT_BSTR;
             src.bstrVal = source;
             HRESULT hr = VariantCopy(&dst, &src);
             VariantClear(&dst);
             return SUCCEEDED(hr);
         }},
    };
    for (const FailRow& row : rows) {
        SCOPED_TRACE(row.name);
        const unsigned long total = TaskAllocations([&] { EXPECT_TRUE(row.succeeds()); });
        EXPECT_EQ(total, row.blocks);
        for (unsigned long i = 1; i <= total; ++i) {
            MallocSpy::Arm(i);
            const bool ok = row.succeeds();
            MallocSpy::Disarm();
            EXPECT_TRUE(MallocSpy::Injected()) << "allocation " << i;
            EXPECT_FALSE(ok) << "allocation " << i << " failed, the service still reported success";
            EXPECT_EQ(LeakReport(), "") << "allocation " << i;
        }
    }
    SysFreeString(source);
    ResetLeakBaseline();
}

TEST_F(AllocationRoutesTest, HeapFaultFailsTheChosenOperatorNewOnTheArmedThreadOnly) {
    heapfault::Arm(2);
    int* first = Escape(new (std::nothrow) int(1));
    int* second = Escape(new (std::nothrow) int(2));
    bool threw = false;
    try {
        heapfault::Arm(1);
        int* third = Escape(new int(3));
        delete third;
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    // The other thread exists before the window opens and allocates inside it.
    std::atomic<bool> go{false};
    int* otherThread = nullptr;
    std::thread t([&] {
        while (!go.load()) Sleep(1);
        otherThread = Escape(new int(4));
    });
    heapfault::Arm(1);
    go.store(true);
    t.join();
    const unsigned long counted = heapfault::Disarm();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(threw);
    EXPECT_NE(otherThread, nullptr);
    EXPECT_EQ(counted, 0u);
    delete first;
    delete otherThread;
}

TEST_F(AllocationRoutesTest, TheSpysOwnTableIsNoHeapAllocationOfTheArmedThread) {
    heapfault::Arm(1);
    MallocSpy::Arm();
    void* p = CoTaskMemAlloc(12);   // the spy records it in a std::map
    const unsigned long task = MallocSpy::Disarm();
    const unsigned long heap = heapfault::Disarm();
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(task, 1u);
    EXPECT_EQ(heap, 0u);
    EXPECT_FALSE(heapfault::Injected());
    CoTaskMemFree(p);
}

// Two ways a failed string copy shows, which the layer must look for: a
// failed VariantCopy leaves the source's type tag with a null string (a
// VARIANT that passes for an empty string), and Wine's SafeArrayCopy of a
// VARIANT array reports success when an element's copy failed.
TEST_F(AllocationRoutesTest, AFailedStringCopyLeavesANullStringBehind) {
    BSTR text = SysAllocString(L"text");
    VARIANT src;
    src.vt = VT_BSTR;
    src.bstrVal = text;
    VARIANT dst;
    VariantInit(&dst);
    MallocSpy::Arm(1);
    const HRESULT hr = VariantCopy(&dst, &src);
    MallocSpy::Disarm();
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(dst.vt, VT_BSTR);
    EXPECT_EQ(dst.bstrVal, nullptr);
    VariantClear(&dst);

    SAFEARRAY* values = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    LONG index = 0;
    SafeArrayPutElement(values, &index, &src);
    const unsigned long n = TaskAllocations([&] {
        SAFEARRAY* copy = nullptr;
        EXPECT_EQ(SafeArrayCopy(values, &copy), S_OK);
        SafeArrayDestroy(copy);
    });
    bool silent = false;
    for (unsigned long i = 1; i <= n; ++i) {
        SAFEARRAY* copy = nullptr;
        MallocSpy::Arm(i);
        const HRESULT copied = SafeArrayCopy(values, &copy);
        MallocSpy::Disarm();
        if (copied == S_OK && copy) {
            const VARIANT& element = static_cast<VARIANT*>(copy->pvData)[0];
            if (element.vt == VT_BSTR && !element.bstrVal) silent = true;
        }
        if (copy) SafeArrayDestroy(copy);
    }
    EXPECT_TRUE(silent) << "SafeArrayCopy now reports a failed element copy; CopyValueArray's note is out of date";
    SafeArrayDestroy(values);
    SysFreeString(text);
}

// The figures behind MallocSpy.h's list of what goes through IMalloc.
TEST_F(AllocationRoutesTest, RoutesOfTheServicesTheLayerUses) {
    struct Route {
        const char* name;
        unsigned long taskBlocks;
    };
    std::vector<Route> routes;
    auto measure = [&](const char* name, const std::function<void()>& op) {
        routes.push_back({name, TaskAllocations(op)});
    };

    BSTR abc = SysAllocString(L"abc");
    measure("SysReAllocString (longer)", [&] { SysReAllocString(&abc, L"abcdefghijklmnop"); });
    SAFEARRAY* vec = SafeArrayCreateVector(VT_I4, 0, 4);
    SAFEARRAY* copy = nullptr;
    measure("SafeArrayCopy (VT_I4 x4)", [&] { SafeArrayCopy(vec, &copy); });
    VARIANT number, text;
    VariantInit(&text);
    number.vt = VT_I4;
    number.lVal = 42;
    measure("VariantChangeType VT_I4 -> VT_BSTR", [&] { VariantChangeType(&text, &number, 0, VT_BSTR); });

    // Wine keeps a loaded library only while something references it; a
    // load after the last reference went reads the file again.
    ComPtr<ITypeLib> lib;
    measure("LoadRegTypeLib (no reference held)",
            [&] { ASSERT_EQ(LoadRegTypeLib(LIBID_TALVORN, 1, 0, 9, lib.put()), S_OK); });
    ComPtr<ITypeLib> again;
    measure("LoadRegTypeLib (library still referenced)",
            [&] { LoadRegTypeLib(LIBID_TALVORN, 1, 0, 9, again.put()); });
    ComPtr<ITypeInfo> info;
    measure("ITypeLib::GetTypeInfoOfGuid", [&] { lib->GetTypeInfoOfGuid(IID_IOPCServerDisp, info.put()); });
    DISPID dispid = 0;
    wchar_t vendorName[] = L"VendorInfo";
    LPOLESTR names[] = {vendorName};
    measure("DispGetIDsOfNames", [&] { DispGetIDsOfNames(info.get(), names, 1, &dispid); });
    // A call through type information, as an automation client makes it:
    // Count of a server object that has no connection.
    g_clsidRequested = kNowhere;
    OPCServer* server = new OPCServer(g_clsidRequested);
    ComPtr<IDispatch> serverRef = ComPtr<IDispatch>::Attach(server->GetIDispatch());
    wchar_t countName[] = L"Count";
    LPOLESTR countNames[] = {countName};
    DISPID countId = 0;
    DispGetIDsOfNames(info.get(), countNames, 1, &countId);
    VARIANT result;
    VariantInit(&result);
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    measure("DispInvoke (a property get of a long)", [&] {
        DispInvoke(&server->ServerPart(), info.get(), countId, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
    });
    HGLOBAL global = nullptr;
    measure("GlobalAlloc", [&] { global = GlobalAlloc(GMEM_MOVEABLE, 256); });
    HWND window = nullptr;
    measure("CreateWindowExW (edit) and PostMessageW", [&] {
        window = CreateWindowExW(0, L"edit", nullptr, 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        if (window) PostMessageW(window, WM_USER + 7, 0, 0);
    });
    std::string* heapString = nullptr;
    measure("operator new (a std::string)", [&] { heapString = Escape(new std::string(100, 'x')); });

    EXPECT_GE(routes[0].taskBlocks, 1u) << "a BSTR that grows is a new task-memory block";
    EXPECT_GE(routes[1].taskBlocks, 1u) << "a SAFEARRAY copy is task memory";
    EXPECT_GE(routes[2].taskBlocks, 1u) << "a converted BSTR is task memory";
    EXPECT_EQ(routes.back().taskBlocks, 0u) << "the C++ heap is not task memory";
    std::printf("task-memory blocks per service (Wine's IMalloc):\n");
    for (const Route& r : routes) std::printf("  %-42s %lu\n", r.name, r.taskBlocks);

    serverRef.reset();
    delete heapString;
    if (window) DestroyWindow(window);
    PumpPendingMessages();
    if (global) GlobalFree(global);
    VariantClear(&text);
    SafeArrayDestroy(copy);
    SafeArrayDestroy(vec);
    SysFreeString(abc);
}

}  // namespace
}  // namespace talvorn::test
