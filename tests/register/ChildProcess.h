// Runs a program as a child process with its standard output and error
// captured, for tests that check a tool from the outside: exit code, the
// bytes it printed, and whether it had to be killed.
// Ownership: RunChild returns plain values; no handle outlives the call.
// Threading: any thread; each call uses its own pipes and reader threads.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "support/Narrowing.h"

namespace talvorn::testing {

using talvorn::test::Utf8;

struct ChildResult {
    bool started = false;
    bool timedOut = false;   // killed after the time limit
    DWORD exitCode = 0;
    std::string out;         // raw bytes of standard output
    std::string err;         // raw bytes of standard error
    DWORD elapsedMs = 0;
};

// Quotes one argument for CommandLineToArgvW-style parsing.
std::wstring QuoteArgument(const std::wstring& arg);

// Runs `program` with `args` (quoted as needed); kills it after timeoutMs.
ChildResult RunChild(const std::wstring& program, const std::vector<std::wstring>& args, DWORD timeoutMs = 60000);

// Directory of the running test program (the build's bin directory, where
// the tools and DLLs are), with a trailing backslash.
std::wstring BinDirectory();

// A fresh directory under the temp directory, removed with its files by
// the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::wstring& path() const { return m_path; }   // with trailing backslash
    std::wstring File(const std::wstring& name) const { return m_path + name; }

private:
    std::wstring m_path;
};

bool ReadFileBytes(const std::wstring& path, std::vector<unsigned char>* bytes);
bool WriteFileBytes(const std::wstring& path, const void* data, size_t size);
inline bool WriteFileText(const std::wstring& path, const std::string& text) {
    return WriteFileBytes(path, text.data(), text.size());
}

std::wstring Widen(const std::string& s);    // from UTF-8

}  // namespace talvorn::testing
