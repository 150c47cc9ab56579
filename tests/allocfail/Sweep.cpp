// The sweep itself: the parameterised test over every row, the runs, and the
// figures printed at the end of the program.
#include "Sweep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>

#include "HeapFault.h"
#include "support/FakeDescribe.h"
#include "support/FakeOpcWorld.h"
#include "support/LeakCheckedTest.h"
#include "support/MallocSpy.h"
#include "support/MessageBoxWatcher.h"

namespace talvorn::test::sweep {

// The accent is U+00B4, not an apostrophe. Run compares box texts with ==, so a row that lists
// this text matches only a box spelled exactly the same. The extern declaration in the header
// gives this const array external linkage.
const wchar_t kTypeLibraryBox[] = L"Can\u00B4t find type library!";

// A match leaves the findings untouched, so calls can be chained. Otherwise the allowed codes are
// joined with " or " and handed to Check as a condition that has already failed.
Findings& Findings::Result(HRESULT hr, std::initializer_list<HRESULT> allowed) {
    for (HRESULT a : allowed)
        if (hr == a) return *this;
    std::string want;
    for (HRESULT a : allowed) want += (want.empty() ? "" : " or ") + HrText(a);
    return Check(false, "result " + HrText(hr) + ", expected " + want);
}

// gtest finds this overload by argument-dependent lookup. Without it a failing parameter would be
// printed as the raw bytes of the Row.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

namespace {

enum class Heap { Task, Cpp };

const char* HeapName(Heap heap) { return heap == Heap::Task ? "task memory" : "C++ heap"; }

void Arm(Heap heap, unsigned long failAt) {
    if (heap == Heap::Task)
        MallocSpy::Arm(failAt);
    else
        heapfault::Arm(failAt);
}
unsigned long Disarm(Heap heap) { return heap == Heap::Task ? MallocSpy::Disarm() : heapfault::Disarm(); }
// Run asks this after Disarm, so the answer has to outlast the armed window.
bool Injected(Heap heap) { return heap == Heap::Task ? MallocSpy::Injected() : heapfault::Injected(); }

// The figures of the whole program, printed when it ends.
struct Totals {
    // Suite and row name joined by a slash, each held once although both heaps sweep the row.
    std::vector<std::string> rows;
    // Index 0 is task memory and 1 the C++ heap, as in Sweep; the same holds for the arrays below.
    unsigned long runs[2] = {0, 0};        // failing runs per heap
    unsigned long absorbed[2] = {0, 0};    // of those, without effect on the result
    unsigned long rowsWithAllocations[2] = {0, 0};
};
Totals& TheTotals() {
    static Totals totals;
    return totals;
}

// gtest owns the registered instance and deletes it, so nothing here may.
class FiguresPrinter : public ::testing::Environment {
public:
    // Runs after the last test. Without a completed sweep, for instance when a filter left them
    // all out, it prints nothing.
    void TearDown() override {
        const Totals& t = TheTotals();
        if (t.rows.empty()) return;
        std::printf("allocation-failure sweep: %zu rows; task memory: %lu allocations failed one at a time "
                    "(%lu rows allocate, %lu failures without effect); C++ heap: %lu (%lu rows, %lu without "
                    "effect)\n",
                    t.rows.size(), t.runs[0], t.rowsWithAllocations[0], t.absorbed[0], t.runs[1],
                    t.rowsWithAllocations[1], t.absorbed[1]);
    }
};
::testing::Environment* const g_figures = ::testing::AddGlobalTestEnvironment(new FiguresPrinter);

}  // namespace

class AllocFailSweep : public LeakCheckedTest, public ::testing::WithParamInterface<Row> {
protected:
    struct Outcome {
        unsigned long counted = 0;
        bool injected = false;
        bool absorbed = false;   // failed, yet the normal result in full
        HRESULT hr = S_OK;       // what the call returned
        std::string problem;
    };

    // failAt counts from 1; 0 lets every allocation succeed and only counts them.
    Outcome Run(Heap heap, unsigned long failAt);
    void Sweep(Heap heap);
};

AllocFailSweep::Outcome AllocFailSweep::Run(Heap heap, unsigned long failAt) {
    const Row& row = GetParam();
    Outcome o;
    std::string problem;
    // Taken before the scene exists, so whatever the scene leaves behind counts as a leak too.
    ResetLeakBaseline();
    MessageBoxWatcher::Global().Clear();
    {
        Scene scene;
        row.setup(scene);
        PumpPendingMessages();
        // Drops boxes raised during setup, which would otherwise be charged to the call.
        MessageBoxWatcher::Global().Clear();
        if (!scene.problem.empty()) {
            o.problem = "setup: " + scene.problem;
            return o;
        }

        // Stays in place when the call throws, so Sweep tallies such a run under E_UNEXPECTED.
        HRESULT hr = E_UNEXPECTED;
        std::string escaped;
        // Only the row's call belongs between here and Disarm: any other allocation in between
        // would shift the numbering that failAt relies on.
        Arm(heap, failAt);
        try {
            hr = row.call(scene);
        } catch (const std::exception& e) {
            escaped = e.what();
        } catch (...) {
            escaped = "unknown";
        }
        o.counted = Disarm(heap);
        o.injected = Injected(heap);
        o.hr = hr;
        const bool failedRun = failAt != 0 && o.injected;
        // If the counting run saw 5 allocations and this one makes only 4, failAt 5 hits nothing.
        // The run is then judged as a normal one as well.
        if (failAt != 0 && !o.injected)
            problem += "allocation " + std::to_string(failAt) + " was never reached (the path is not repeatable); ";
        if (!escaped.empty()) {
            problem += "an exception (" + escaped + ") left the member; ";
        } else {
            // A run whose result is the normal one in every respect lost an
            // allocation the call could do without (a size hint, a log
            // text): nothing to object to. Otherwise the member's rules for
            // a failure decide.
            std::string verdict = row.normal(scene, hr);
            if (failedRun && verdict.empty()) o.absorbed = true;
            if (failedRun && !verdict.empty()) verdict = row.failed(scene, hr);
            if (!verdict.empty()) problem += (failedRun ? "failed run: " : "normal run: ") + verdict + "; ";
        }
        // Listed boxes are excused only when an allocation really failed; in a normal run every
        // box is a problem.
        for (const std::wstring& box : MessageBoxWatcher::Global().TakeTexts()) {
            bool allowed = false;
            for (const std::wstring& b : row.boxes) allowed = allowed || (failedRun && b == box);
            if (!allowed) problem += "message box \"" + Utf8(box) + "\"; ";
        }
        // The outputs must go before the second call fills the same owners again.
        scene.ReleaseOutputs();

        // The heap is disarmed by now, so this shows whether the failure left the object usable.
        // After an escaped exception the check is skipped.
        if (failedRun && escaped.empty()) {
            std::string again;
            if (row.again) {
                again = row.again(scene);
            } else {
                const HRESULT hrAgain = row.call(scene);
                again = row.normal(scene, hrAgain);
            }
            scene.ReleaseOutputs();
            for (const std::wstring& box : MessageBoxWatcher::Global().TakeTexts())
                again += "message box \"" + Utf8(box) + "\"; ";
            if (!again.empty()) problem += "afterwards, nothing failing: " + again + "; ";
        }
        problem += scene.Teardown();
    }
    // The scene is gone here. Messages still queued are dispatched first, so that what they hold
    // is not reported as leaked.
    PumpPendingMessages();
    const std::string leaks = LeakReport();
    if (!leaks.empty()) {
        problem += "leaked:\n" + leaks;
        // Comes after the report was taken, so the text still describes the leak as found.
        ReleaseSinksOfLiveFakeGroups();
    }
    o.problem = problem;
    return o;
}

void AllocFailSweep::Sweep(Heap heap) {
    const Row& row = GetParam();
    const int h = heap == Heap::Task ? 0 : 1;
    // The first run settles what the platform does once per process; the
    // second gives the count the failing runs go by.
    Outcome first = Run(heap, 0);
    // A failed assertion leaves Sweep at once: no allocation is failed and the row adds nothing to
    // the totals.
    ASSERT_EQ(first.problem, "") << row.name << ", " << HeapName(heap) << ", nothing failing";
    Outcome counting = Run(heap, 0);
    ASSERT_EQ(counting.problem, "") << row.name << ", " << HeapName(heap) << ", nothing failing";
    const unsigned long n = counting.counted;

    int reported = 0;
    unsigned long faulty = 0, absorbed = 0;
    std::map<HRESULT, unsigned long> results;   // of the failing runs
    // With n = 12 the row runs 14 times in all, two of them without a failure. With n = 0 the loop
    // is skipped, yet the row is still recorded.
    for (unsigned long i = 1; i <= n; ++i) {
        Outcome o = Run(heap, i);
        if (o.absorbed) ++absorbed;
        // Faulty runs are tallied too; one that stopped in setup counts as S_OK, the default of
        // Outcome.
        ++results[o.hr];
        if (o.problem.empty()) continue;
        ++faulty;
        // With 20 faulty runs, 8 are reported in detail and the line after the loop mentions the
        // other 12.
        if (++reported <= 8)
            ADD_FAILURE() << row.name << ", " << HeapName(heap) << ": allocation " << i << " of " << n
                          << " failing: " << o.problem;
    }
    if (reported > 8) ADD_FAILURE() << row.name << ": " << (reported - 8) << " more failing runs not shown";

    Totals& t = TheTotals();
    // The suite name carries the instantiation prefix, such as Server, so equal row names in two
    // tables stay apart.
    const std::string key =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) + "/" + row.name;
    bool known = false;
    for (const std::string& r : t.rows) known = known || r == key;
    if (!known) t.rows.push_back(key);
    t.runs[h] += n;
    t.absorbed[h] += absorbed;
    if (n) ++t.rowsWithAllocations[h];
    std::string seen;
    // The map is ordered by signed value, so failure codes, being negative, come before S_OK.
    for (const auto& r : results) seen += " " + HrText(r.first) + "x" + std::to_string(r.second);
    std::printf("  %-30s %-11s %4lu swept, %3lu without effect, %lu faulty;%s\n", row.name.c_str(), HeapName(heap), n,
                absorbed, faulty, seen.c_str());
}

// One test per heap, so an assertion that ends one sweep does not stop the other.
TEST_P(AllocFailSweep, TaskMemory) { Sweep(Heap::Task); }
TEST_P(AllocFailSweep, CppHeap) { Sweep(Heap::Cpp); }

namespace {
// gtest requires these names to be unique within one instantiation.
std::string RowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }
}  // namespace

INSTANTIATE_TEST_SUITE_P(Server, AllocFailSweep, ::testing::ValuesIn(ServerRows()), RowName);
INSTANTIATE_TEST_SUITE_P(Browse, AllocFailSweep, ::testing::ValuesIn(BrowseRows()), RowName);
INSTANTIATE_TEST_SUITE_P(Group, AllocFailSweep, ::testing::ValuesIn(GroupRows()), RowName);
INSTANTIATE_TEST_SUITE_P(ItemMgt, AllocFailSweep, ::testing::ValuesIn(ItemMgtRows()), RowName);
INSTANTIATE_TEST_SUITE_P(Io, AllocFailSweep, ::testing::ValuesIn(IoRows()), RowName);
INSTANTIATE_TEST_SUITE_P(Item, AllocFailSweep, ::testing::ValuesIn(ItemRows()), RowName);
INSTANTIATE_TEST_SUITE_P(Notify, AllocFailSweep, ::testing::ValuesIn(NotifyRows()), RowName);

}  // namespace talvorn::test::sweep
