// Text output of the tools. A console gets the text through WriteConsoleW
// (the console converts it); a pipe or a file gets UTF-8 bytes, so text
// such as "Can´t" (U+00B4) reaches a test or a log the same way whatever the
// console code page is. Lines end in CR LF, as Windows console tools do.
// Threading: any thread; one lock keeps lines from different threads whole.
#pragma once
#include <string>

namespace talvorn::tools {

enum class Stream { Out, Err };

// Writes text as given (no line end added); nothing is buffered.
void Write(Stream stream, const std::wstring& text);
// Writes text and CR LF.
void WriteLine(Stream stream, const std::wstring& text);

std::string ToUtf8(const std::wstring& text);

}  // namespace talvorn::tools
