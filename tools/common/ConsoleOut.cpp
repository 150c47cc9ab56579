/*
 * Sends text to standard output or standard error and picks the form by what the handle turns out
 * to be. WriteLine adds the line end and calls Write, which takes the one process-wide lock, looks
 * up the handle and passes it to WriteHandle.
 */
#include "tools/common/ConsoleOut.h"

#include <windows.h>

namespace talvorn::tools {
namespace {

CRITICAL_SECTION* OutputLock() {
    // Initialised on first use; never deleted (the process ends with it).
    static CRITICAL_SECTION* lock = [] {
        // A function-local static is initialised exactly once even when threads race here, so no
        // thread can enter the section before it is ready.
        static CRITICAL_SECTION cs;
        InitializeCriticalSection(&cs);
        return &cs;
    }();
    return lock;
}

void WriteHandle(HANDLE h, const std::wstring& text) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD mode = 0;
    // This call succeeds only for a console handle, which is how pipes and files fall through to
    // UTF-8.
    if (GetConsoleMode(h, &mode)) {
        DWORD written = 0;
        WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    std::string bytes = ToUtf8(text);
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        // A pipe may take part of the data: with 10 bytes left and 4 written, the loop goes on
        // with 6. Stopping at zero written prevents an endless loop.
        if (!WriteFile(h, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) return;
        p += written;
        left -= written;
    }
    // WriteFile is unbuffered; FlushFileBuffers would block on a pipe until
    // the reader has drained it.
}

}  // namespace

std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

void Write(Stream stream, const std::wstring& text) {
    EnterCriticalSection(OutputLock());
    WriteHandle(GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), text);
    LeaveCriticalSection(OutputLock());
}

void WriteLine(Stream stream, const std::wstring& text) { Write(stream, text + L"\r\n"); }

}  // namespace talvorn::tools
