// ArrayRefusal: the sentence that goes with an array argument the list
// methods refused (E_INVALIDARG), so that the caller learns which rule the
// argument broke rather than just "invalid argument".
//
// Ownership: none held. Threading: the calling thread, for one call.
#pragma once
#include <windows.h>
#include <oaidl.h>

namespace talvorn {

// Looks at the refused argument again, reports why it was refused with
// ReportError(hr, ..., iid) and returns hr.
HRESULT ReportArrayRefusal(HRESULT hr, const VARIANT* arg, VARTYPE elementType, bool omittable, LONG count,
                           REFIID iid);

}  // namespace talvorn
