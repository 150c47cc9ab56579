// LockHold: a critical section held for one scope.
// Ownership: holds the section from construction to destruction; the
// section itself belongs to whoever made it and outlives the hold.
// Threading: the thread that made the hold leaves the section.
#pragma once

#include <windows.h>

namespace talvorn {

class LockHold {
public:
    explicit LockHold(CRITICAL_SECTION* lock) : m_lock(lock) { EnterCriticalSection(m_lock); }
    ~LockHold() { LeaveCriticalSection(m_lock); }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

private:
    CRITICAL_SECTION* m_lock;
};

}  // namespace talvorn
