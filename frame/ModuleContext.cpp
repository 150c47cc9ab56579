#include "frame/ModuleContext.h"

namespace talvorn {

namespace {
ModuleState g_moduleState;
thread_local ModuleState* t_pCurrent = nullptr;
}  // namespace

ModuleState* GetModuleState() { return &g_moduleState; }

ModuleState* CurrentModuleState() { return t_pCurrent; }

AutoModuleContext::AutoModuleContext(ModuleState* state) : m_pPrevious(t_pCurrent) {
    t_pCurrent = state;
}

AutoModuleContext::~AutoModuleContext() { t_pCurrent = m_pPrevious; }

}  // namespace talvorn
