/*
 * Stores a baseline in the constructor and measures against it in the destructor, which first
 * pumps the thread's messages, then builds a report and fails the test if it is not empty. The
 * baseline is one allocation serial and two object counts.
 */
#include "support/LeakCheckedTest.h"

#include <windows.h>

#include "frame/LiveObjects.h"
#include "support/FakeOpcWorld.h"
#include "support/MallocSpy.h"
#include "support/MessageBoxWatcher.h"

namespace talvorn::test {

int PumpPendingMessages(int max) {
    int n = 0;
    MSG msg;
    // The limit is tested first, so a message beyond it stays in the queue instead of being
    // removed undispatched.
    while (n < max && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        ++n;
    }
    return n;
}

LeakCheckedTest::LeakCheckedTest() {
    EXPECT_TRUE(MallocSpy::Installed()) << "the test main installs the malloc spy";
    MessageBoxWatcher::Global().Clear();
    ResetLeakBaseline();
}

void LeakCheckedTest::ResetLeakBaseline() {
    m_firstSerial = MallocSpy::NextSerial();
    m_liveObjects = TalvornLiveObjectCount();
    m_liveFakes = FakeLiveObjectCount();
}

std::string LeakCheckedTest::LeakReport() const {
    std::string report;
    std::vector<SpiedBlock> blocks = MallocSpy::Outstanding(m_firstSerial);
    if (!blocks.empty()) {
        size_t bytes = 0;
        for (const SpiedBlock& b : blocks) bytes += b.size;
        report += "task memory leaked: " + std::to_string(blocks.size()) + " block(s), " + std::to_string(bytes) +
                  " bytes\n";
        size_t shown = 0;
        for (const SpiedBlock& b : blocks) {
            // With 25 blocks, 20 are described and then the ellipsis ends the list; the totals
            // above still cover all 25.
            if (++shown > 20) {
                report += "  ...\n";
                break;
            }
            report += "  " + MallocSpy::Describe(b) + "\n";
        }
    }
    // A negative difference is reported too: an object alive at the baseline has gone since.
    long live = TalvornLiveObjectCount() - m_liveObjects;
    if (live != 0) report += "automation objects still alive: " + std::to_string(live) + "\n";
    long fakes = FakeLiveObjectCount() - m_liveFakes;
    if (fakes != 0) {
        report += "fake OPC objects still alive: " + std::to_string(fakes) + "\n";
        for (const std::string& name : FakeLiveObjectNames()) report += "  " + name + "\n";
    }
    return report;
}

LeakCheckedTest::~LeakCheckedTest() {
    PumpPendingMessages();
    std::string report = LeakReport();
    if (!report.empty()) {
        ADD_FAILURE() << "the test leaked:\n" << report;
        // Comes after the report is built, so that the report still names the fakes these sinks
        // may keep alive.
        ReleaseSinksOfLiveFakeGroups();
    }
}

}  // namespace talvorn::test
