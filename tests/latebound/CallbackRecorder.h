// A client's callback object as a VB class module with two public subs
// would be: an IDispatch that answers GetIDsOfNames for "OnDataChange" and
// "OnAsyncWriteComplete" and records each call's arguments as they arrived
// (their type tags, the arrays' bounds and contents).
//
// Ownership: reference counted; created with one reference for its creator.
// The group takes its own on RegisterCallback and drops it again, which a
// test sees in the count left when it releases its last one.
// Threading: called on the apartment thread while it dispatches messages.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <vector>

#include "support/CallbackDispatch.h"
#include "support/OwnedVariant.h"

namespace talvorn::latebound {

struct ArrayArg {
    VARTYPE vt = VT_EMPTY;   // the argument's tag, VT_ARRAY|T expected
    LONG lowerBound = -1;
    std::vector<talvorn::test::OwnedVariant> elements;  // each as a VARIANT of T
};

struct DataChangeCall {
    VARTYPE groupVt = VT_EMPTY, countVt = VT_EMPTY, noticeTimeVt = VT_EMPTY;
    LONG clientGroup = 0;
    LONG count = 0;
    ArrayArg clientHandles, values, qualities, timeStamps;
    DATE noticeTime = 0;
};

struct WriteCompleteCall {
    VARTYPE groupVt = VT_EMPTY, countVt = VT_EMPTY;
    LONG clientGroup = 0;
    LONG count = 0;
    ArrayArg clientHandles, errors;
};

class CallbackRecorder : public talvorn::test::CallbackDispatch {
public:
    CallbackRecorder() = default;

    std::vector<DataChangeCall> dataChanges;
    std::vector<WriteCompleteCall> writeCompletions;
    int badCalls = 0;   // calls with an unexpected argument count or flags

private:
    ~CallbackRecorder() override = default;
    HRESULT OnCall(DISPID id, WORD flags, DISPPARAMS* params) override;
};

}  // namespace talvorn::latebound
