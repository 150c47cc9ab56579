/*
 * Helpers that let the tests act as a real OPC client against a server in another process. Set-up
 * comes first: the configuration is written, then RegisterServer registers the proxy and the
 * server, and only then can Client connect. Client makes groups, items and subscriptions, and
 * RecordingSink stores what the server sends back. Those callbacks arrive as messages on the
 * apartment's thread, so a test has to wait with PumpUntil or PumpFor to see them. ReadOne bundles
 * the steps for reading a single item.
 */
#include "SimClient.h"

#include <cstdio>
#include <cstring>

namespace simtest {

// Keeps the trailing separator, so callers append a file name directly.
std::wstring BinDir() {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring path(buf, n);
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::wstring WriteTestConfig(const std::string& text) {
    const std::wstring path = BinDir() + L"test_sim.cfg";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(h);
    }
    return path;
}

// Gives the exit code of the process, or 0xFFFFFFFF if it could not be started and 0xFFFFFFFE if
// it outlived the timeout. In the last case the process is left running.
DWORD RunAndWait(const std::wstring& commandLine, DWORD timeoutMs) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into its command line, so it gets a copy it can change.
    std::wstring cmd = commandLine;
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0xFFFFFFFF;
    DWORD code = 0xFFFFFFFE;
    if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// The order matters: the proxy is needed for calls between the processes, and /RegServer must have
// written LocalServer32 before that value can be copied to TALVORN's class. On failure, why names
// the step that stopped it.
HRESULT RegisterServer(const std::wstring& serverOptions, std::wstring* why) {
    HMODULE proxy = LoadLibraryW((BinDir() + L"opcproxy.dll").c_str());
    if (!proxy) { *why = L"cannot load opcproxy.dll"; return E_FAIL; }
    auto reg = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(proxy, "DllRegisterServer")));
    HRESULT hr = reg ? reg() : E_FAIL;
    if (FAILED(hr)) { *why = L"DllRegisterServer of opcproxy.dll failed"; return hr; }
    const std::wstring exe = L"\"" + BinDir() + L"talvorn-sim.exe\"";
    if (RunAndWait(exe + L" /RegServer " + serverOptions, 30000) != 0) { *why = L"talvorn-sim.exe /RegServer failed"; return E_FAIL; }
    // TALVORN's class with the same local server, as the registration tool
    // makes it.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{C002B3E0-C88D-4F99-A5CD-5D2F0B7F4A8C}\\LocalServer32", 0, KEY_READ, &key))
        { *why = L"no LocalServer32 after /RegServer"; return E_FAIL; }
    wchar_t value[2048];
    DWORD size = sizeof value;
    // size goes in as the room in the buffer and comes out as the bytes stored. It is passed on
    // unchanged below, so the copy matches the original, options included.
    const LONG rc = RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (rc) { *why = L"cannot read LocalServer32"; return E_FAIL; }
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{3784CDD9-8BD1-4797-817B-32E9A687FA8C}\\LocalServer32", 0, nullptr, 0,
                        KEY_WRITE, nullptr, &key, nullptr))
        { *why = L"cannot write TALVORN's LocalServer32"; return E_FAIL; }
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<BYTE*>(value), size);
    RegCloseKey(key);
    return S_OK;
}

double NowMs() {
    static LARGE_INTEGER freq = [] { LARGE_INTEGER f; QueryPerformanceFrequency(&f); return f; }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(freq.QuadPart);
}

// Dispatches waiting messages, then tests the condition, so a callback that has just arrived
// counts at once. The condition is tested at least once even with a timeout of 0, and once more
// when time runs out.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    const double end = NowMs() + timeoutMs;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done()) return true;
        const double left = end - NowMs();
        if (left <= 0) return done();
        // Sleeps until a message comes, but at most 5 ms, so a condition that changes without a
        // message is noticed too. Near the end the rest is rounded up, for example 2.3 ms to 3, so
        // that the loop does not spin on a zero wait. MWMO_INPUTAVAILABLE also wakes it for input
        // already in the queue.
        MsgWaitForMultipleObjectsEx(0, nullptr, left < 5 ? static_cast<DWORD>(left) + 1 : 5, QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
    }
}

// The condition is never true, so this lasts the full time. Unlike Sleep it keeps delivering calls
// to the sinks.
void PumpFor(DWORD ms) { PumpUntil([] { return false; }, ms); }

// Windows gives the same number to every process that registers the same name, which is how client
// and server agree on these formats.
CLIPFORMAT FormatData() { return static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATA")); }
CLIPFORMAT FormatDataTime() { return static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME")); }
CLIPFORMAT FormatWriteComplete() {
    return static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATWRITECOMPLETE"));
}

Ptr<RecordingSink> RecordingSink::Create() {
    Ptr<RecordingSink> p;
    *p.put() = new RecordingSink();
    return p;
}

STDMETHODIMP RecordingSink::QueryInterface(REFIID riid, void** ppv) {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IAdviseSink) return E_NOINTERFACE;
    *ppv = static_cast<IAdviseSink*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) RecordingSink::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs)); }

STDMETHODIMP_(ULONG) RecordingSink::Release() {
    // The count is kept in a local because refs is gone once the object has deleted itself.
    const LONG n = InterlockedDecrement(&refs);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

// Copies the stream out, because the medium belongs to the caller and may be gone after the call.
// A medium that is not global memory is still recorded, with no bytes, so the number of callbacks
// stays right.
STDMETHODIMP_(void) RecordingSink::OnDataChange(FORMATETC* format, STGMEDIUM* medium) {
    Received r;
    r.format = format ? format->cfFormat : 0;
    r.atMs = NowMs();
    if (medium && medium->tymed == TYMED_HGLOBAL && medium->hGlobal) {
        const SIZE_T size = GlobalSize(medium->hGlobal);
        const BYTE* p = static_cast<const BYTE*>(GlobalLock(medium->hGlobal));
        if (p) {
            // The block may be larger than the stream: keep what the stream
            // says it is, as a client must.
            size_t n = size;
            // A write-complete stream starts with its item count, not its size, so the length is
            // worked out as a 16-byte header and 8 bytes per item: 3 items give 40 bytes. The
            // other formats start with their total size.
            if (r.format == FormatWriteComplete() && size >= 4) {
                DWORD count;
                std::memcpy(&count, p, 4);
                n = 16 + 8 * static_cast<size_t>(count);
            } else if (size >= 4) {
                DWORD dwSize;
                std::memcpy(&dwSize, p, 4);
                n = dwSize;
            }
            // A stream that claims more than the block holds is cut to the block, so the copy
            // cannot read past its end.
            if (n > size) n = size;
            r.bytes.assign(p, p + n);
            GlobalUnlock(medium->hGlobal);
        }
    }
    received.push_back(std::move(r));
}

HRESULT Client::Connect(const CLSID& clsid) {
    return CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer, server.put_void());
}

// Empties out first, so a failed call leaves no old interfaces in it. The success code is passed
// on as it came, because OPC_S_UNSUPPORTEDRATE matters to callers. The null bias leaves the time
// zone to the server.
HRESULT Client::AddGroup(const wchar_t* name, BOOL active, DWORD rate, OPCHANDLE hClientGroup, Group* out,
                         FLOAT deadband) {
    *out = Group{};
    FLOAT db = deadband;
    HRESULT hr = server->AddGroup(name, active, rate, hClientGroup, nullptr, &db, 0x409, &out->hServer,
                                  &out->revisedRate, IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(out->items.put()));
    if (FAILED(hr)) return hr;
    out->items.As(IID_IOPCGroupStateMgt, &out->state);
    out->items.As(IID_IOPCSyncIO, &out->sync);
    out->items.As(IID_IOPCAsyncIO, &out->async);
    out->items.As(IID_IDataObject, &out->data);
    return hr;
}

// Returns server handles in the order of ids, with 0 for an item that was refused. Client handles
// count up from clientBase: with a base of 100 the third item gets 102.
std::vector<OPCHANDLE> Client::AddItems(Group& g, const std::vector<std::wstring>& ids, std::vector<HRESULT>* errors,
                                        VARTYPE requested, BOOL active, OPCHANDLE clientBase) {
    std::vector<OPCITEMDEF> defs(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        defs[i].szAccessPath = const_cast<wchar_t*>(L"");
        defs[i].szItemID = const_cast<wchar_t*>(ids[i].c_str());
        defs[i].bActive = active;
        defs[i].hClient = clientBase + static_cast<OPCHANDLE>(i);
        defs[i].vtRequestedDataType = requested;
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errs = nullptr;
    std::vector<OPCHANDLE> handles(ids.size(), 0);
    const HRESULT hr = g.items->AddItems(static_cast<DWORD>(ids.size()), defs.data(), &results, &errs);
    // Filled with the overall result first, so errors has an entry per item even if the whole call
    // failed; item results then replace it.
    if (errors) errors->assign(ids.size(), hr);
    if (SUCCEEDED(hr) && results && errs) {
        for (size_t i = 0; i < ids.size(); ++i) {
            if (SUCCEEDED(errs[i])) handles[i] = results[i].hServer;
            if (errors) (*errors)[i] = errs[i];
        }
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errs);
    return handles;
}

HRESULT Client::Advise(Group& g, CLIPFORMAT format, RecordingSink* sink, DWORD* connection) {
    FORMATETC fe = {format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    return g.data->DAdvise(&fe, 0, sink, connection);
}

void Client::Disconnect() { server.reset(); }

// Reads one item through a temporary group, which is removed on failure as well as on success.
// value must be an initialised VARIANT, because VariantCopy clears it before copying.
HRESULT ReadOne(Client& c, const wchar_t* id, VARIANT* value, WORD* quality) {
    Group g;
    HRESULT hr = c.AddGroup(L"", TRUE, 1000, 0, &g);
    if (FAILED(hr)) return hr;
    std::vector<HRESULT> errors;
    auto handles = c.AddItems(g, {id}, &errors);
    if (FAILED(errors[0])) {
        c.server->RemoveGroup(g.hServer, TRUE);
        return errors[0];
    }
    ItemStates states;
    HRESULT* errs = nullptr;
    hr = g.sync->Read(OPC_DS_DEVICE, 1, handles.data(), states.put(1), &errs);
    if (SUCCEEDED(hr)) {
        hr = errs[0];
        VariantCopy(value, const_cast<VARIANT*>(&states[0].vDataValue));
        *quality = states[0].wQuality;
    }
    CoTaskMemFree(errs);
    // The handle is saved, then the interfaces are released, then the group is removed, so that
    // nothing of it is left in use.
    const OPCHANDLE h = g.hServer;
    g = Group{};
    c.server->RemoveGroup(h, TRUE);
    return hr;
}

// Pads the index to five digits with zeros: 7 becomes Flat.Item00007.
std::wstring FlatId(DWORD index) {
    wchar_t buf[32];
    swprintf(buf, 32, L"Flat.Item%05lu", static_cast<unsigned long>(index));
    return buf;
}

}  // namespace simtest
