#include "frame/ModuleContext.h"

namespace talvorn {

namespace {
ModuleState g_moduleState;
thread_local FrameThreadState t_frame;
}  // namespace

ModuleState* GetModuleState() { return &g_moduleState; }

FrameThreadState* ThisThreadFrame() { return &t_frame; }

ModuleState* CurrentModuleState() { return t_frame.pCurrent; }

AutoModuleContext::AutoModuleContext(ModuleState* state) : m_pThread(&t_frame), m_pPrevious(m_pThread->pCurrent) {
    m_pThread->pCurrent = state;
}

// The guard's own thread: the frame state found at construction is this
// thread's.
AutoModuleContext::~AutoModuleContext() { m_pThread->pCurrent = m_pPrevious; }

}  // namespace talvorn
