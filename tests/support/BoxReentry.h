// BoxReentry: runs a test's action from inside the loop of a modal message
// box, the way a client callback runs when a queued notification is
// dispatched while the layer shows a box.
//
// A hidden window of the test's thread receives a posted message. Each time
// it is dispatched before the watcher has seen `atBox` boxes, it posts
// itself again, so it waits in the queue until a box's loop dispatches it;
// once the watcher has seen that many (the box it counts is the one open),
// the action runs, once.
//
//   BoxReentry reentry(2, [&] { RemoveTheGroup(); });   // inside box 2
//   ... the call that shows boxes ...
//   EXPECT_TRUE(reentry.Ran());
//
// Ownership: the object owns its window, destroyed with it (a message still
// queued for it then goes with the window). Threading: the test's apartment
// thread, which must be the one that shows the boxes.
#pragma once
#include <windows.h>

#include <functional>

namespace talvorn::test {

class BoxReentry {
public:
    BoxReentry(size_t atBox, std::function<void()> action);
    ~BoxReentry();
    BoxReentry(const BoxReentry&) = delete;
    BoxReentry& operator=(const BoxReentry&) = delete;

    bool Ran() const { return m_ran; }

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

    size_t m_atBox;
    std::function<void()> m_action;
    bool m_ran = false;
    HWND m_hwnd = nullptr;
};

}  // namespace talvorn::test
