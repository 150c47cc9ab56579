// The `WScript` object scripts see: Echo, Sleep, Quit, Arguments,
// ScriptName, ScriptFullName, CreateObject, and a few descriptive
// properties (Name, FullName, Path, Version, Interactive, Timeout).
//   Echo(args...)      the arguments as text, joined by spaces, one line on
//                      standard output
//   Sleep(ms)          waits while dispatching window messages, so COM calls
//                      and posted messages reach the script's objects
//   Quit([code])       ends the script with that exit code (default 0)
//   Arguments          collection: Count, Length, Item(i) (default), for-each
//   CreateObject(id)   ProgID or "{CLSID}", CoCreateInstance CLSCTX_ALL
// Ownership: reference counted (DispatchObject); holds the arguments and
// names by value, and the HostState by pointer (owned by main).
// Threading: the script thread only.
#pragma once
#include <activscp.h>

#include <string>
#include <vector>

#include "tools/scripthost/Dispatch.h"
#include "tools/scripthost/HostState.h"

namespace talvorn::tools {

enum class ScriptLanguage { VBScript, JScript };

struct ScriptInfo {
    std::wstring fullName;                // full path of the script file
    std::vector<std::wstring> arguments;  // after the script path on the command line
    ScriptLanguage language = ScriptLanguage::VBScript;
    double timeoutSeconds = 0;            // 0: no limit
};

class WScriptObject : public DispatchObject {
public:
    static WScriptObject* Create(const ScriptInfo& info, HostState* state);

    // The running engine, for Quit to ask it to stop (where the engine can).
    void SetEngine(IActiveScript* engine) { m_engine = engine; }

protected:
    const std::vector<Member>& Members() const override;
    HRESULT Call(DISPID id, WORD flags, const std::vector<VARIANT*>& args, VARIANT* put, VARIANT* result,
                 EXCEPINFO* excep) override;

private:
    WScriptObject(const ScriptInfo& info, HostState* state) : m_info(info), m_state(state) {}

    HRESULT Echo(const std::vector<VARIANT*>& args, EXCEPINFO* excep);
    HRESULT Sleep(const std::vector<VARIANT*>& args, EXCEPINFO* excep);
    HRESULT Quit(const std::vector<VARIANT*>& args, EXCEPINFO* excep);
    HRESULT CreateObject(const std::vector<VARIANT*>& args, VARIANT* result, EXCEPINFO* excep);
    HRESULT EchoText(const VARIANT* v, std::wstring* out) const;

    ScriptInfo m_info;
    HostState* m_state;
    IActiveScript* m_engine = nullptr;   // not owned: the engine owns us
};

// Dispatches the queued messages of this thread, all of them, or until
// deadline (GetTickCount64) has passed when it is not 0: a queue that
// never empties (a callback slower than the notifications that call it)
// must not keep a Sleep from ending. False when WM_QUIT was seen (it is
// posted again for the outer loop).
bool PumpMessages(ULONGLONG deadline = 0);

}  // namespace talvorn::tools
