/*
 * Runs a child process with its output captured, and supplies the quoting, temporary directory and
 * whole-file helpers that go with it. RunChild opens one pipe each for standard output and error,
 * starts the child on their write ends and closes its own copies. A single loop then waits on both
 * pipes and the process, while PipeReader collects the bytes. A reader must be created, then
 * started, then completed once per signalled event. Before the collected text is moved into the
 * result, any read still outstanding is abandoned.
 */
#include "ChildProcess.h"

namespace talvorn::testing {
namespace {

// One owned kernel handle.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : m_h(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Both null and INVALID_HANDLE_VALUE mean "no handle", because CreateEventW reports failure
    // with the first and CreateFileW with the second.
    void reset(HANDLE h = nullptr) {
        if (m_h && m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
        m_h = h;
    }
    HANDLE get() const { return m_h; }
    HANDLE* put() { reset(); return &m_h; }

private:
    HANDLE m_h = nullptr;
};

// The read end of a pipe to the child, read with overlapped I/O so that one
// thread can wait for both pipes and the process at once, and give up on a
// pipe that a grandchild keeps open.
class PipeReader {
public:
    bool Create(const wchar_t* tag, Handle* childEnd, SECURITY_ATTRIBUTES* inherit) {
        static LONG serial = 0;
        wchar_t name[96];
        swprintf(name, 96, L"\\\\.\\pipe\\talvorn-test-%lu-%ls-%ld", GetCurrentProcessId(), tag,
                 InterlockedIncrement(&serial));
        // A named pipe, since anonymous pipes do not support overlapped reads. Process id, tag and
        // serial make the name unique. No security attributes are passed, so the child does not
        // inherit the read end.
        m_pipe.reset(CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                      4096, 4096, 0, nullptr));
        if (m_pipe.get() == INVALID_HANDLE_VALUE) return false;
        // Inheritable, and opened without FILE_FLAG_OVERLAPPED, so the child writes to it like any
        // ordinary output handle.
        childEnd->reset(CreateFileW(name, GENERIC_WRITE, 0, inherit, OPEN_EXISTING, 0, nullptr));
        m_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        return childEnd->get() != INVALID_HANDLE_VALUE && m_event.get();
    }
    // Starts a read, consuming what completes at once; false at end of pipe.
    bool Start() {
        while (!m_done) {
            ZeroMemory(&m_ov, sizeof m_ov);
            // The kernel uses m_ov and m_buf until the read finishes, so they are members and
            // neither may be touched while a read is pending.
            m_ov.hEvent = m_event.get();
            DWORD got = 0;
            if (ReadFile(m_pipe.get(), m_buf, sizeof m_buf, &got, &m_ov)) {
                m_data.append(m_buf, got);
                continue;
            }
            if (GetLastError() == ERROR_IO_PENDING) return true;
            // Any other error ends the stream; a broken pipe is the normal case, once all write
            // ends are closed.
            m_done = true;
        }
        return false;
    }
    // Called when the event is signalled.
    void Complete() {
        DWORD got = 0;
        // The event is already signalled, so the result is fetched without waiting. Start then
        // issues the next read, unless the pipe has ended.
        if (GetOverlappedResult(m_pipe.get(), &m_ov, &got, FALSE)) m_data.append(m_buf, got);
        else m_done = true;
        if (!m_done) Start();
    }
    void Abandon() {
        if (!m_done) {
            // CancelIo only requests cancellation, and only for reads issued by the calling
            // thread, so this must run on the thread that called Start. The waiting
            // GetOverlappedResult makes sure the kernel is finished with m_buf and m_ov before
            // they are destroyed.
            CancelIo(m_pipe.get());
            DWORD got = 0;
            GetOverlappedResult(m_pipe.get(), &m_ov, &got, TRUE);
            m_done = true;
        }
    }
    bool done() const { return m_done; }
    HANDLE event() const { return m_event.get(); }
    std::string& data() { return m_data; }

private:
    Handle m_pipe, m_event;
    OVERLAPPED m_ov = {};
    char m_buf[4096];
    std::string m_data;
    bool m_done = false;
};

}  // namespace

// Backslashes are special only in front of a quotation mark, so they are counted and written once
// the next character is known. An empty argument becomes "" so that it is not lost.
std::wstring QuoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Doubles the pending backslashes and adds one to escape the mark: say "hi" becomes "say
        // \"hi\"".
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

ChildResult RunChild(const std::wstring& program, const std::vector<std::wstring>& args, DWORD timeoutMs) {
    ChildResult result;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    PipeReader out, err;
    Handle outChild, errChild, nul;
    if (!out.Create(L"out", &outChild, &inherit) || !err.Create(L"err", &errChild, &inherit)) return result;
    // A child that reads standard input gets end of file at once instead of waiting for the
    // console.
    nul.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));

    // The program name is repeated as the first argument, where a C program expects argv[0].
    // CreateProcessW may write to this buffer, so it has to be a mutable string.
    std::wstring cmd = QuoteArgument(program);
    for (const std::wstring& a : args) cmd += L" " + QuoteArgument(a);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.get();
    si.hStdOutput = outChild.get();
    si.hStdError = errChild.get();
    PROCESS_INFORMATION pi = {};
    DWORD start = GetTickCount();
    if (!CreateProcessW(program.c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return result;
    Handle process(pi.hProcess), thread(pi.hThread);
    result.started = true;
    // Our copies of the child's ends go, so the pipes end when the child (and
    // anything it started) has closed them.
    outChild.reset();
    errChild.reset();

    out.Start();
    err.Start();
    bool exited = false;
    DWORD exitedAt = 0;
    for (;;) {
        DWORD now = GetTickCount() - start;
        if (!exited && now >= timeoutMs) {
            result.timedOut = true;
            // Termination is asynchronous, hence the bounded wait. The exit code then normally
            // reads 259, so callers should look at timedOut first.
            TerminateProcess(process.get(), 259);
            WaitForSingleObject(process.get(), 5000);
            exited = true;
            exitedAt = now;
        }
        // Exit alone is not enough: output the child wrote just before it ended may still be in
        // the pipes.
        if (exited && out.done() && err.done()) break;
        // A grandchild holding the pipes open does not keep us waiting long.
        if (exited && GetTickCount() - start - exitedAt > 2000) break;
        HANDLE waits[3];
        DWORD n = 0;
        if (!out.done()) waits[n++] = out.event();
        if (!err.done()) waits[n++] = err.event();
        if (!exited) waits[n++] = process.get();
        // Waits at most 100 ms, or what is left of the limit: at 59950 of 60000 ms that is 50. The
        // subtraction cannot wrap, as a running child past its limit was handled above.
        DWORD slice = exited ? 100 : (timeoutMs - now < 100 ? timeoutMs - now : 100);
        DWORD w = n ? WaitForMultipleObjects(n, waits, FALSE, slice) : WAIT_TIMEOUT;
        if (w < WAIT_OBJECT_0 + n) {
            // Finished pipes drop out of the list and positions shift, so the source is recognised
            // by its handle, not its index.
            HANDLE h = waits[w - WAIT_OBJECT_0];
            if (h == out.event()) out.Complete();
            else if (h == err.event()) err.Complete();
        }
        // Asked separately because WaitForMultipleObjects reports the lowest signalled index, and
        // the process comes last; a busy pipe would otherwise hide its exit.
        if (!exited && WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
            exited = true;
            exitedAt = GetTickCount() - start;
        }
    }
    out.Abandon();
    err.Abandon();
    GetExitCodeProcess(process.get(), &result.exitCode);
    result.elapsedMs = GetTickCount() - start;
    result.out = std::move(out.data());
    result.err = std::move(err.data());
    return result;
}

std::wstring BinDirectory() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L'\\') + 1);
}

TempDir::TempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    // CreateDirectoryW fails for a name that exists, so a directory of another TempDir or an
    // earlier process with the same id is passed over by raising the suffix.
    for (unsigned i = 0;; ++i) {
        wchar_t name[64];
        swprintf(name, 64, L"talvorn-test-%lu-%u\\", GetCurrentProcessId(), i);
        m_path = std::wstring(base) + name;
        if (CreateDirectoryW(m_path.c_str(), nullptr)) break;
    }
}

TempDir::~TempDir() {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((m_path + L"*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((m_path + fd.cFileName).c_str());
        } while (FindNextFileW(h, &fd));
        // The search handle must be closed first, as it keeps the directory in use.
        // RemoveDirectoryW also needs it empty, and only plain files are deleted above.
        FindClose(h);
    }
    RemoveDirectoryW(m_path.c_str());
}

bool ReadFileBytes(const std::wstring& path, std::vector<unsigned char>* bytes) {
    Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h.get(), &size)) return false;
    bytes->resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    // An empty file succeeds without a read; otherwise a short read counts as failure.
    return bytes->empty() || (ReadFile(h.get(), bytes->data(), static_cast<DWORD>(bytes->size()), &got, nullptr) &&
                              got == bytes->size());
}

bool WriteFileBytes(const std::wstring& path, const void* data, size_t size) {
    Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    return size == 0 || (WriteFile(h.get(), data, static_cast<DWORD>(size), &put, nullptr) && put == size);
}

std::wstring Widen(const std::string& s) {
    // MultiByteToWideChar rejects a zero length, so empty input returns early. The explicit length
    // below keeps embedded zeros and adds no terminator to the count.
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n);
    return out;
}

}  // namespace talvorn::testing
