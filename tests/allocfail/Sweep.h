// The allocation-failure sweep: one row per member's main path. For each
// row and each of the two heaps (task memory through the malloc spy, the
// C++ heap through HeapFault), the row runs once on a fresh scene counting
// the allocations N its call makes, then N more times with the i-th of them
// failing. Every run must end without a crash, without an exception leaving
// the member, without a leak once the scene is gone (task memory, live
// automation objects, live fake objects), with a result the member's rules
// allow when an allocation failed, and with the object still working: the
// same call, nothing failing, succeeds with the right result.
//
// A row runs in four steps, all but `call` outside the armed window:
//   setup(scene)        builds what the call needs (server, group, items,
//                       arguments, the result arrays);
//   call(scene)         the swept call; it may touch only what setup made;
//   normal(scene, hr)   nothing failed: "" or what is wrong;
//   failed(scene, hr)   one allocation failed: "" when the outcome is one the
//                       member's rules allow;
//   again(scene)        after a failed run, nothing failing: "" when the
//                       object still works (default: call + normal).
// The outputs of each call (Scene's result owners) are released before the
// next step.
//
// Threading: the test's apartment thread; only it is ever armed.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "Scene.h"

namespace talvorn::test::sweep {

struct Row {
    std::string name;   // the gtest label: letters, digits, underscores
    std::function<void(Scene&)> setup;
    std::function<HRESULT(Scene&)> call;
    std::function<std::string(Scene&, HRESULT)> normal;
    std::function<std::string(Scene&, HRESULT)> failed;
    std::function<std::string(Scene&)> again;   // optional
    // Message boxes the member's rules show when an allocation fails there
    // (a type library that cannot be loaded); any other box is a fault.
    std::vector<std::wstring> boxes;
};

// The tables, one per area of the layer.
std::vector<Row> ServerRows();
std::vector<Row> BrowseRows();
std::vector<Row> GroupRows();
std::vector<Row> ItemMgtRows();
std::vector<Row> IoRows();
std::vector<Row> ItemRows();
std::vector<Row> NotifyRows();

// Findings of one check: each failed condition adds a line.
class Findings {
public:
    Findings& Check(bool ok, const std::string& what) {
        if (!ok) m_text += (m_text.empty() ? "" : "; ") + what;
        return *this;
    }
    // hr must be one of `allowed`.
    Findings& Result(HRESULT hr, std::initializer_list<HRESULT> allowed);
    const std::string& Text() const { return m_text; }
    operator std::string() const { return m_text; }

private:
    std::string m_text;
};

// The texts the type-library box shows.
extern const wchar_t kTypeLibraryBox[];

}  // namespace talvorn::test::sweep
