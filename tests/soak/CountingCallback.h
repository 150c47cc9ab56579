// The soak's callback object, as a client's class with the two methods
// "OnDataChange" and "OnAsyncWriteComplete" would be: it answers
// GetIDsOfNames for both names and counts what each call brings, checking
// the arguments' forms and that every value is what the flat items give.
//
// A data-change call is either a subscription update or the completion of
// an asynchronous read; the call does not say which. The soak reads its
// items in descending handle order while the server sends updates in the
// order the items were added (ascending client handles), so a call whose
// first two client handles descend is a read completion.
//
// Ownership: reference counted, created with one reference for its creator.
// Threading: called on the apartment thread while it dispatches messages.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include "support/CallbackDispatch.h"

namespace talvorn::soak {

struct Tally {
    unsigned long long updates = 0, updateValues = 0;        // subscription updates
    unsigned long long readCompletions = 0, readValues = 0;  // asynchronous read completions
    unsigned long long writeCompletions = 0, writeValues = 0, writeErrors = 0;
    unsigned long long badCalls = 0;   // wrong argument count, forms or group handle
    unsigned long long badValues = 0;  // a value not VT_I4, a quality not good, no timestamp
    // Every value a data-change call brought, updates and completions.
    unsigned long long DataValues() const { return updateValues + readValues; }
};

class CountingCallback final : public talvorn::test::CallbackDispatch {
public:
    explicit CountingCallback(LONG clientGroup) : m_clientGroup(clientGroup) {}

    const Tally& tally() const { return m_tally; }

private:
    ~CountingCallback() override = default;
    HRESULT OnCall(DISPID id, WORD flags, DISPPARAMS* params) override;
    HRESULT OnDataChange(const DISPPARAMS& p);
    HRESULT OnAsyncWriteComplete(const DISPPARAMS& p);

    const LONG m_clientGroup;
    Tally m_tally;
};

}  // namespace talvorn::soak
