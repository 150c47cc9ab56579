// ErrorInfo: the descriptions that accompany failing members, through the
// standard error-information mechanism (SetErrorInfo / GetErrorInfo, and
// ISupportErrorInfo on every object).
//
// Ownership: the error object made by ReportError belongs to the thread's
// error-information slot (SetErrorInfo takes its own reference); the BSTRs
// the Describe functions return are the caller's.
//
// Threading: the report counter and the pending flag are per thread, as the
// error-information slot itself is (they live in the thread's frame state,
// beside the current module context). A member reports on the thread it runs
// on; nothing is shared between threads.
//
// Two rules keep descriptions honest:
// - every member clears, on entry, what an earlier report of this module
//   left in the slot unread (MemberEntry), so a member that fails without a
//   report of its own never hands an early-bound caller someone else's text;
// - IDispatch::Invoke (DualPart) notices, through the counter, whether the
//   failing member reported during the call, and otherwise fills the
//   exception information itself from the object's describer.
// The success path pays one flag test on member entry: the guard already
// holds the thread's frame state for the module context.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include "frame/ModuleContext.h"

namespace talvorn {

// The source every report names: the server object's ProgID.
extern const wchar_t kErrorSource[];

// Texts of our own for failures the OPC server has no code for.
extern const wchar_t kTextNoConnection[];
extern const wchar_t kTextGroupRemoved[];
extern const wchar_t kTextItemRemoved[];
extern const wchar_t kTextNoResults[];

// Puts an error object (description, kErrorSource, the interface iid) into
// this thread's error-information slot and returns hr unchanged, so a
// failure path reads `return ReportError(E_FAIL, text, iid);`. If the error
// object cannot be made, the slot is cleared and hr is still returned.
HRESULT ReportError(HRESULT hr, const wchar_t* description, REFIID iid);
// As above with a description the caller owns (may be null: then the
// system's text for hr is used).
HRESULT ReportErrorBstr(HRESULT hr, BSTR description, REFIID iid);

// Reports made on this thread so far (wraps around; only compared).
DWORD ErrorReportCount();

// Empties this thread's slot and the pending flag (set by every report
// until a member guard or Invoke has dealt with it).
void ForgetReportedError();

// True for the codes of the OPC interfaces (facility ITF).
bool IsOpcCode(HRESULT hr);

// True for the standard codes that the script engines turn into runtime
// errors of their own (E_NOTIMPL into VBScript's 445, say) - but only when
// the exception information carries no description. A description we
// added to one of these would change the error number a script sees, so
// these are left undescribed unless a member states a reason of its own.
bool ScriptEnginesTranslate(HRESULT hr);

// A sentence for hr: the system's message text when it has one, else one
// naming the code; always followed by the code, "(0x80004005)". New BSTR,
// null only without memory.
BSTR DescribeHresult(HRESULT hr);
// "<prefix>: <the system's text for hr> (0x........)"; without a system
// text "<prefix> (0x........)". New BSTR or null.
BSTR DescribeWithCode(const wchar_t* prefix, HRESULT hr);

// Fills an EXCEPINFO for a failed member: scode hr, source kErrorSource,
// the description (taken over; freed if excepinfo is null); a null
// description leaves only scode. Whatever the structure held before is
// freed first.
void FillExcepInfo(EXCEPINFO* excepinfo, HRESULT hr, BSTR description);

// The guard opened by every interface member from slot 7 on: the module
// context of the owner, and no stale report of ours left in the slot.
class MemberEntry : public AutoModuleContext {
public:
    explicit MemberEntry(ModuleState* state) : AutoModuleContext(state) {
        if (m_pThread->bErrorPending) ForgetReportedError();
    }
};

}  // namespace talvorn
