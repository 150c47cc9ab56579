/*
 * Keeps a posted message circulating through a hidden window until enough message boxes have been
 * seen, then runs the action once from whichever message loop dispatched it.
 */
#include "support/BoxReentry.h"

#include <gtest/gtest.h>

#include "support/MessageBoxWatcher.h"

namespace talvorn::test {

namespace {
const UINT kRun = WM_APP + 17;
}  // namespace

BoxReentry::BoxReentry(size_t atBox, std::function<void()> action) : m_atBox(atBox), m_action(std::move(action)) {
    m_hwnd = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(m_hwnd, nullptr) << "no window for the re-entry, error " << GetLastError();
    if (!m_hwnd) return;
    // Stored before the procedure is swapped in, so Proc finds its object from the first message
    // it handles.
    SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(m_hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&BoxReentry::Proc));
    PostMessageW(m_hwnd, kRun, 0, 0);
}

BoxReentry::~BoxReentry() {
    if (m_hwnd) DestroyWindow(m_hwnd);
}

LRESULT CALLBACK BoxReentry::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<BoxReentry*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg != kRun || !self) return DefWindowProcW(hwnd, msg, wp, lp);
    if (self->m_ran) return 0;
    if (MessageBoxWatcher::Global().Texts().size() < self->m_atBox) {
        PostMessageW(hwnd, kRun, 0, 0);
        return 0;
    }
    // Set before the action, which may itself dispatch messages and so re-enter Proc.
    self->m_ran = true;
    self->m_action();
    return 0;
}

}  // namespace talvorn::test
