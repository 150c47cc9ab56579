// Client side of the simulation-server tests: COM owners, registration of
// the proxy/stub and the server in the test prefix, message pumping, an
// advise sink that records every stream it gets, and short forms of the
// OPC calls the tests make again and again.
// Threading: used on the test's single-threaded apartment thread; the sink
// is called on that thread while it pumps (PumpUntil).
#pragma once
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <olectl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "opcda.h"

namespace simtest {

constexpr CLSID kClsidSim = {0xC002B3E0, 0xC88D, 0x4F99, {0xA5, 0xCD, 0x5D, 0x2F, 0x0B, 0x7F, 0x4A, 0x8C}};
constexpr CLSID kClsidTalvorn = {0x3784CDD9, 0x8BD1, 0x4797, {0x81, 0x7B, 0x32, 0xE9, 0xA6, 0x87, 0xFA, 0x8C}};

template <class T>
class Ptr {
public:
    Ptr() = default;
    Ptr(const Ptr& o) : m_p(o.m_p) { if (m_p) m_p->AddRef(); }
    Ptr(Ptr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    ~Ptr() { reset(); }
    Ptr& operator=(Ptr o) { std::swap(m_p, o.m_p); return *this; }
    void reset() { if (m_p) { T* p = m_p; m_p = nullptr; p->Release(); } }
    T** put() { reset(); return &m_p; }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    template <class U>
    HRESULT As(const IID& iid, Ptr<U>* out) const { return m_p->QueryInterface(iid, out->put_void()); }

private:
    T* m_p = nullptr;
};

// Task memory returned by the server, freed on scope exit.
struct TaskFree {
    void operator()(void* p) const { CoTaskMemFree(p); }
};
template <class T>
using TaskPtr = std::unique_ptr<T, TaskFree>;

// OPCITEMSTATE arrays own VARIANTs too.
class ItemStates {
public:
    ItemStates() = default;
    ~ItemStates() { reset(); }
    ItemStates(const ItemStates&) = delete;
    ItemStates& operator=(const ItemStates&) = delete;
    OPCITEMSTATE** put(DWORD count) { reset(); m_count = count; return &m_p; }
    const OPCITEMSTATE& operator[](size_t i) const { return m_p[i]; }
    OPCITEMSTATE* get() const { return m_p; }
    void reset() {
        if (m_p) {
            for (DWORD i = 0; i < m_count; ++i) VariantClear(&m_p[i].vDataValue);
            CoTaskMemFree(m_p);
        }
        m_p = nullptr;
    }

private:
    OPCITEMSTATE* m_p = nullptr;
    DWORD m_count = 0;
};

class Var {
public:
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    Var(const Var& o) { VariantInit(&v); VariantCopy(&v, const_cast<VARIANT*>(&o.v)); }
    Var& operator=(const Var& o) { if (this != &o) { VariantClear(&v); VariantCopy(&v, const_cast<VARIANT*>(&o.v)); } return *this; }
    static Var I4(LONG x) { Var r; r.v.vt = VT_I4; r.v.lVal = x; return r; }
    static Var R8(double x) { Var r; r.v.vt = VT_R8; r.v.dblVal = x; return r; }
    static Var Str(const wchar_t* s) { Var r; r.v.vt = VT_BSTR; r.v.bstrVal = SysAllocString(s); return r; }
    VARIANT v;
};

// Paths and set-up.
std::wstring BinDir();                      // directory of the running executable
std::wstring WriteTestConfig(const std::string& text);  // writes test_sim.cfg next to it; returns the path
// Registers the proxy/stub (DllRegisterServer of opcproxy.dll), the server
// (talvorn-sim.exe /RegServer with the options given) and TALVORN's class
// with the same local server.
HRESULT RegisterServer(const std::wstring& serverOptions, std::wstring* why);
// Runs a program of the bin directory and waits for it; returns its exit code.
DWORD RunAndWait(const std::wstring& commandLine, DWORD timeoutMs);

// Milliseconds from a monotonic clock.
double NowMs();
// Dispatches messages until done() or the timeout; returns done().
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs);
void PumpFor(DWORD ms);

struct Received {
    CLIPFORMAT format;
    std::vector<BYTE> bytes;
    double atMs;
};

// Records every notification; a heap object with a reference count.
class RecordingSink final : public IAdviseSink {
public:
    static Ptr<RecordingSink> Create();
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP_(void) OnDataChange(FORMATETC* format, STGMEDIUM* medium) override;
    STDMETHODIMP_(void) OnViewChange(DWORD, LONG) override {}
    STDMETHODIMP_(void) OnRename(IMoniker*) override {}
    STDMETHODIMP_(void) OnSave() override {}
    STDMETHODIMP_(void) OnClose() override {}

    std::vector<Received> received;
    LONG refs = 1;
};

CLIPFORMAT FormatData();
CLIPFORMAT FormatDataTime();
CLIPFORMAT FormatWriteComplete();

struct Group {
    OPCHANDLE hServer = 0;
    DWORD revisedRate = 0;
    Ptr<IOPCItemMgt> items;
    Ptr<IOPCGroupStateMgt> state;
    Ptr<IOPCSyncIO> sync;
    Ptr<IOPCAsyncIO> async;
    Ptr<IDataObject> data;
};

class Client {
public:
    HRESULT Connect(const CLSID& clsid = kClsidSim);
    HRESULT AddGroup(const wchar_t* name, BOOL active, DWORD rate, OPCHANDLE hClientGroup, Group* out,
                     FLOAT deadband = 0.0f);
    // Adds items (client handle = index + base) and returns their server handles
    // (0 where failed); errors per item in *errors when given.
    std::vector<OPCHANDLE> AddItems(Group& g, const std::vector<std::wstring>& ids, std::vector<HRESULT>* errors = nullptr,
                                    VARTYPE requested = VT_EMPTY, BOOL active = TRUE, OPCHANDLE clientBase = 1000);
    HRESULT Advise(Group& g, CLIPFORMAT format, RecordingSink* sink, DWORD* connection);
    void Disconnect();

    Ptr<IOPCServer> server;
};

// Reads one item by ID (through a temporary group), from the device.
HRESULT ReadOne(Client& c, const wchar_t* id, VARIANT* value, WORD* quality);

std::wstring FlatId(DWORD index);

}  // namespace simtest
