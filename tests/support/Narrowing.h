// Narrow (8-bit) copies of wide strings for test messages, names and
// comparisons. Each form is named for what it does with a character outside
// its range, because the callers rely on different answers: a generated
// test name must stay the exact low bytes of an ASCII member name, a log
// line must show '?' for what it cannot print, a registry value is compared
// as UTF-8.
// Header-only, so test programs that do not link the test support library
// (the registration and activation tests) use the same forms.
// Threading: pure functions; any thread.
#pragma once
#include <windows.h>

#include <string>

namespace talvorn::test {

// The low byte of every UTF-16 unit, unchecked: for text known to be ASCII
// (interface and member names, type names, file names of the tree).
inline std::string LowBytes(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s) out += static_cast<char>(c);
    return out;
}
inline std::string LowBytes(const wchar_t* s) { return LowBytes(std::wstring(s)); }

// ASCII kept, every other unit '?'.
inline std::string AsciiOrQuestion(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Printable ASCII (0x20..0x7E) kept, every other unit '?' (control
// characters too), for one-line logs.
inline std::string PrintableOrQuestion(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s) out += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    return out;
}

// UTF-8.
inline std::string Utf8(const std::wstring& s) {
    if (s.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n, nullptr, nullptr);
    return out;
}
// A null pointer gives "<null>".
inline std::string Utf8(const wchar_t* s) {
    if (!s) return "<null>";
    return Utf8(std::wstring(s));
}

}  // namespace talvorn::test
