// A minute of notifications against the two clients that used to nest one
// delivery inside the next until the thread's stack was gone: a callback
// that dispatches messages for longer than the update rate, and callbacks
// that fail while failure boxes stay open for a while. Streams come from a
// thread of their own every 50 ms, as an OPC server's would. Through the
// whole minute no delivery may start inside another, what waits and the heap
// must stay flat, and no completion may be lost, merged or reordered.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NotifyFixture.h"
#include "frame/MessageBox.h"
#include "frame/Scoped.h"
#include "module/Module.h"
#include "support/GroupTestAccess.h"
#include "support/MessageBoxWatcher.h"
#include "tools/common/HeapBytes.h"

namespace talvorn::test {
namespace {

const DWORD kRunMs = 60000;
const DWORD kUpdateMs = 50;
const DWORD kReadCompletionBase = 1000000;
// A completion of each kind every 2 s: a client's own requests, at a pace it
// keeps up with; every one must get a delivery of its own.
const LONG kCompletionTicks = 40;
const DWORD kMaxCompletions = kRunMs / kUpdateMs / kCompletionTicks + 5;

// Calls a sink as the OPC server's thread would, with a medium of its own.
void CallSink(IAdviseSink* sink, UINT cf, const std::vector<BYTE>& bytes) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!h) return;
    std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
    GlobalUnlock(h);
    FORMATETC format = {static_cast<CLIPFORMAT>(cf), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = h;
    sink->OnDataChange(&format, &medium);
    GlobalFree(h);
}

// Every 50 ms an update of items 1000 and 1001 (values: the tick) to the
// first sink and an empty update to the others; every 40th tick a read
// completion (item 1000 = base + transaction), every 40th tick + 20 a write
// completion, both to the first sink, with transactions 1, 2, ...
class Feeder {
public:
    explicit Feeder(std::vector<IAdviseSink*> sinks) : m_sinks(std::move(sinks)) {}
    ~Feeder() { Stop(); }
    void Start() {
        m_thread = std::thread([this] { Run(); });
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    LONG LastTick() const { return m_tick; }
    DWORD Reads() const { return m_reads; }
    DWORD Writes() const { return m_writes; }

private:
    void Run() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        while (!m_stop) {
            const LONG tick = ++m_tick;
            CallSink(m_sinks[0], CfDataTime(),
                     DataStreamBuilder().Item(1000, OwnedVariant::I4(tick)).Item(1001, OwnedVariant::I4(-tick)).Build());
            for (size_t i = 1; i < m_sinks.size(); ++i) CallSink(m_sinks[i], CfDataTime(), DataStreamBuilder().Build());
            if (tick % kCompletionTicks == 0 && m_reads < kMaxCompletions) {
                const DWORD tid = ++m_reads;
                CallSink(m_sinks[0], CfDataTime(),
                         DataStreamBuilder()
                             .Transaction(tid)
                             .Item(1000, OwnedVariant::I4(static_cast<LONG>(kReadCompletionBase + tid)))
                             .Build());
            }
            if (tick % kCompletionTicks == kCompletionTicks / 2 && m_writes < kMaxCompletions) {
                const DWORD tid = ++m_writes;
                CallSink(m_sinks[0], CfWriteComplete(), WriteCompleteStreamBuilder().Transaction(tid).Item(1001).Build());
            }
            Sleep(kUpdateMs);
        }
        CoUninitialize();
    }

    std::vector<IAdviseSink*> m_sinks;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<LONG> m_tick{0};
    std::atomic<DWORD> m_reads{0}, m_writes{0};
};

// Closes the boxes of this process only after each has been open for a
// while, and counts how many are open at once.
class SlowBoxCloser {
public:
    explicit SlowBoxCloser(DWORD openMs) : m_openMs(openMs) {
        MessageBoxWatcher::Global().Stop();
        m_thread = std::thread([this] { Run(); });
    }
    ~SlowBoxCloser() {
        m_stop = true;
        m_thread.join();
        MessageBoxWatcher::Global().Start();
    }
    size_t MostOpenAtOnce() const { return m_mostOpen; }
    size_t Shown() const { return m_seen.size(); }
    std::set<std::wstring> Texts() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_texts;
    }

private:
    struct Scan {
        SlowBoxCloser* self;
        std::vector<HWND> open;
    };
    static BOOL CALLBACK OnWindow(HWND hwnd, LPARAM param) {
        auto* scan = reinterpret_cast<Scan*>(param);
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        wchar_t cls[16] = {};
        GetClassNameW(hwnd, cls, 16);
        if (pid == GetCurrentProcessId() && lstrcmpW(cls, L"#32770") == 0 && IsWindowVisible(hwnd))
            scan->open.push_back(hwnd);
        return TRUE;
    }
    void Run() {
        while (!m_stop) {
            Scan scan{this, {}};
            EnumWindows(&OnWindow, reinterpret_cast<LPARAM>(&scan));
            m_mostOpen = std::max(m_mostOpen.load(), scan.open.size());
            const DWORD now = GetTickCount();
            for (HWND hwnd : scan.open) {
                auto seen = m_seen.emplace(hwnd, now);
                if (seen.second) {
                    wchar_t text[128] = {};
                    if (HWND t = GetDlgItem(hwnd, 0xFFFF)) GetWindowTextW(t, text, 128);
                    std::lock_guard<std::mutex> hold(m_lock);
                    m_texts.insert(text);
                } else if (now - seen.first->second >= m_openMs) {
                    PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                }
            }
            Sleep(5);
        }
        // Nothing may stay open behind the test.
        for (;;) {
            Scan scan{this, {}};
            EnumWindows(&OnWindow, reinterpret_cast<LPARAM>(&scan));
            if (scan.open.empty()) break;
            for (HWND hwnd : scan.open) PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            Sleep(5);
        }
    }

    DWORD m_openMs;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_mostOpen{0};
    std::map<HWND, DWORD> m_seen;  // the closer's thread only
    mutable std::mutex m_lock;
    std::set<std::wstring> m_texts;
};

// Dispatches the thread's messages for about ms (a message that runs long
// makes it longer).
void PumpFor(DWORD ms) {
    const DWORD start = GetTickCount();
    MSG msg;
    while (GetTickCount() - start < ms) {
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        } else {
            Sleep(1);
        }
    }
}

class AttackTest : public NotifyTest {
protected:
    void SetUp() override {
        AddGroup(true);
        AddItems(2);
        for (DWORD tid = 1; tid <= kMaxCompletions; ++tid) {
            GroupTestAccess::PendingReads(m_group).insert(tid);
            GroupTestAccess::PendingWrites(m_group).insert(tid);
        }
        m_watch = NewCallback();
        m_watch->onCall = [this](const RecordingCallback::Call& call) { Watch(call); };
        m_watch->calls.reserve(1);
        Register(m_watch.get(), 0);
        m_writes = NewCallback();
        m_writes->onCall = [this](const RecordingCallback::Call&) {
            ++m_writeCount;
            m_writes->calls.clear();
        };
        Register(m_writes.get(), 3);
    }

    // Records what each data-change delivery shows and how deep it runs.
    void Watch(const RecordingCallback::Call& call) {
        m_watch->calls.clear();  // the recorder keeps nothing for a minute
        volatile char marker = 0;
        const uintptr_t sp = reinterpret_cast<uintptr_t>(&marker);
        if (!m_firstSp) m_firstSp = sp;
        m_deepestSp = std::min(m_deepestSp, sp);
        m_mostWaiting = std::max(m_mostWaiting, m_server->WaitingStreams().size());
        m_maxDepth = std::max(m_maxDepth, ++m_depth);
        const std::string values = call.args[3].Text();
        const std::string prefix = "VT_ARRAY|VT_VARIANT:[VT_I4:";
        if (values.compare(0, prefix.size(), prefix) == 0) {
            const long first = std::stol(values.substr(prefix.size()));
            if (first >= static_cast<long>(kReadCompletionBase))
                m_reads.push_back(static_cast<DWORD>(first - static_cast<long>(kReadCompletionBase)));
            else
                m_lastTick = first;
        }
        if (m_during) m_during();
        --m_depth;
    }

    // Runs the feeder for the minute, pumping, then lets everything arrive.
    void RunTheMinute(Feeder& feeder) {
        feeder.Start();
        const DWORD start = GetTickCount();
        size_t heapAt10s = 0;
        while (GetTickCount() - start < kRunMs) {
            PumpFor(100);
            if (!heapAt10s && GetTickCount() - start >= 10000) heapAt10s = tools::ProcessHeapBytesInUse();
        }
        const size_t heapAtEnd = tools::ProcessHeapBytesInUse();
        feeder.Stop();
        m_during = nullptr;
        const DWORD drainStart = GetTickCount();
        while (GetTickCount() - drainStart < 10000 &&
               (m_reads.size() < feeder.Reads() || m_writeCount < feeder.Writes() ||
                m_lastTick != feeder.LastTick()))
            PumpFor(50);
        std::printf("[nesting] %ld updates, %lu read and %lu write completions; deepest delivery %d, stack %lu bytes, "
                    "at most %zu streams waiting; heap %zu bytes at 10 s, %zu at the end\n",
                    static_cast<long>(feeder.LastTick()), static_cast<unsigned long>(feeder.Reads()),
                    static_cast<unsigned long>(feeder.Writes()), m_maxDepth,
                    static_cast<unsigned long>(m_firstSp - m_deepestSp), m_mostWaiting, heapAt10s, heapAtEnd);

        EXPECT_EQ(m_maxDepth, 1) << "a delivery started inside another";
        EXPECT_LE(m_mostWaiting, 8u) << "streams piled up while deliveries ran";
        EXPECT_LT(heapAtEnd, heapAt10s + 512 * 1024) << "the heap grew between 10 s and 60 s";
        std::vector<DWORD> expected;
        for (DWORD tid = 1; tid <= feeder.Reads(); ++tid) expected.push_back(tid);
        EXPECT_EQ(m_reads, expected) << "read completions lost, merged or reordered";
        EXPECT_EQ(m_writeCount, feeder.Writes()) << "write completions lost or merged";
        EXPECT_EQ(m_lastTick, feeder.LastTick()) << "the latest update did not arrive";
        EXPECT_EQ(ItemByServerHandle(1001)->Value().lVal, -feeder.LastTick());
    }

    CallbackPtr m_watch, m_writes;
    std::function<void()> m_during;
    int m_depth = 0, m_maxDepth = 0;
    uintptr_t m_firstSp = 0, m_deepestSp = UINTPTR_MAX;
    size_t m_mostWaiting = 0;
    std::vector<DWORD> m_reads;
    DWORD m_writeCount = 0;
    long m_lastTick = 0;
};

// The script's "WScript.Sleep 200" in a 50 ms group: the callback dispatches
// messages four update periods long.
TEST_F(AttackTest, CallbackThatDispatchesLongerThanTheUpdateRate) {
    m_during = [] { PumpFor(200); };
    Feeder feeder({&m_group->AdviseSinkPart()});
    RunTheMinute(feeder);
}

// Callbacks that fail on two server objects of one thread, each failure box
// staying open for 200 ms: a box's modal loop dispatches the other server's
// notifications, whose callback fails in turn.
TEST_F(AttackTest, FailingCallbacksWhileTheirBoxesStayOpen) {
    // The recorders keep nothing for a minute: their heap is not the layer's.
    CallbackPtr failing = NewCallback();
    failing->invokeResult = E_FAIL;
    failing->onCall = [&failing](const RecordingCallback::Call&) { failing->calls.clear(); };
    Register(failing.get(), 0);

    auto* other = new OPCServer(g_clsidRequested);
    ComPtr<IDispatch> otherServer = ComPtr<IDispatch>::Attach(other->GetIDispatch());
    ScopedBstr name(L"Other");
    float deadband = 0.0f;
    LONG hServer = 0, revised = 0;
    IDispatch* groupDisp = nullptr;
    ASSERT_EQ(other->ServerPart().AddGroup(name.get(), VARIANT_TRUE, 50, 78, &deadband, 0, &hServer, &revised, nullptr,
                                        &groupDisp),
              S_OK);
    ComPtr<IDispatch> otherGroup = ComPtr<IDispatch>::Attach(groupDisp);
    OPCGroup* group2 = other->Groups().back().get();
    CallbackPtr failing2 = NewCallback();
    failing2->invokeResult = E_FAIL;
    failing2->onCall = [&failing2](const RecordingCallback::Call&) { failing2->calls.clear(); };
    LONG cookie = 0;
    ASSERT_EQ(group2->AsyncIOPart().RegisterCallback(0, failing2.get(), &cookie), S_OK);

    const long notShownBefore = MessageBoxesNotShown();
    {
        SlowBoxCloser closer(200);
        Feeder feeder({&m_group->AdviseSinkPart(), &group2->AdviseSinkPart()});
        RunTheMinute(feeder);
        std::printf("[nesting] %zu boxes shown, %ld failures behind an open box\n", closer.Shown(),
                    MessageBoxesNotShown() - notShownBefore);
        EXPECT_EQ(closer.MostOpenAtOnce(), 1u) << "a failure box opened while another was open";
        EXPECT_EQ(closer.Texts(), std::set<std::wstring>{L"Callback Invoke failed."});
        EXPECT_GT(closer.Shown(), 10u);
        EXPECT_GT(MessageBoxesNotShown(), notShownBefore) << "no failure came while a box was open";
    }
    otherGroup.reset();
    otherServer.reset();
    PumpPendingMessages();
}

}  // namespace
}  // namespace talvorn::test
