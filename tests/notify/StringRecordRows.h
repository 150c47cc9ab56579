// String records whose byte length L says how many characters the value
// holds: L / 2, an odd L rounding down. The parser's and the decoder's
// tests walk these one rows, so both read a string record the same way.
// Threading: none.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace talvorn::test {

struct StringRecordRow {
    const char* label;
    std::wstring chars;   // the characters written after L
    DWORD byteLength;     // L
    std::wstring expected;
};

inline const std::vector<StringRecordRow>& StringRecordRows() {
    static const std::vector<StringRecordRow> rows = {
        {"L=10 gives 5 characters", L"hello", 10, L"hello"},
        {"L=10 of other characters", L"abcde", 10, L"abcde"},
        {"L=0 gives an empty string", L"", 0, L""},
        {"odd L=7 gives 3 characters", L"abcd", 7, L"abc"},
    };
    return rows;
}

}  // namespace talvorn::test
