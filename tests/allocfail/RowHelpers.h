// Pieces the row tables share: the usual set-ups and verdicts.
#pragma once
#include <string>

#include "Sweep.h"
#include "support/FakeDescribe.h"
#include "support/StreamBuilder.h"

namespace talvorn::test::sweep {

// Set-ups.
inline void Connected(Scene& s) { s.Connect(); }
inline void WithGroup(Scene& s) {
    s.Connect();
    s.AddGroup();
}
// WithGroup has to run first, because AddItems works on groups[0] and only notes a problem when
// there is none.
inline void WithItems(Scene& s) {
    WithGroup(s);
    s.AddItems();
}

// Verdicts.
inline std::string OutOfMemory(Scene&, HRESULT hr) { return Findings().Result(hr, {E_OUTOFMEMORY}); }
inline std::string Succeeds(Scene&, HRESULT hr) { return Findings().Result(hr, {S_OK}); }

inline std::string Wide(const wchar_t* s) { return Utf8(s); }
// The counted length is compared, so characters behind an embedded null make the strings differ. A
// null BSTR matches nothing, not even an empty text.
inline bool IsString(const VARIANT& v, const wchar_t* s) {
    return v.vt == VT_BSTR && v.bstrVal && std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) == s;
}
inline bool IsString(BSTR b, const wchar_t* s) { return b && std::wstring(b, SysStringLen(b)) == s; }

}  // namespace talvorn::test::sweep
