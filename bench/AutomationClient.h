// The automation path: a C++ late-binding client of the TALVORN objects.
// Every measured call goes through IDispatch::Invoke with the argument forms
// a careful client passes: input arrays by reference (VT_BYREF|VT_ARRAY, as
// Visual Basic passes a typed array to a VARIANT parameter, so the
// dispatcher does not copy them), result arrays dimensioned by the caller
// and passed as a VT_BYREF|VT_VARIANT, as a script variable arrives. Set-up
// and tear-down use the dual interfaces' vtables.
//
// The subscription callback is a C++ IDispatch object answering
// "OnDataChange"; it touches every value of every call and notes it in the
// client's own cache (SubscriptionTally).
//
// Ownership: an AutomationGroup holds one reference on each part of its
// group object; Release() removes the group from its server object.
// Threading: the bench's apartment thread; the callback runs on it while it
// dispatches messages.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/Tally.h"
#include "frame/ComPtr.h"
#include "frame/Scoped.h"
#include "talvorn.h"

namespace bench {

// A SAFEARRAY vector of one element type, destroyed with its owner.
class Vector {
public:
    Vector() = default;
    Vector(VARTYPE vt, ULONG n) : m_psa(SafeArrayCreateVector(vt, 0, n)), m_vt(vt) {}
    ~Vector() { reset(); }
    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;
    Vector(Vector&& o) noexcept : m_psa(o.m_psa), m_vt(o.m_vt) { o.m_psa = nullptr; }
    Vector& operator=(Vector&& o) noexcept {
        if (this != &o) {
            reset();
            m_psa = o.m_psa;
            m_vt = o.m_vt;
            o.m_psa = nullptr;
        }
        return *this;
    }
    void reset() {
        if (m_psa) SafeArrayDestroy(m_psa);
        m_psa = nullptr;
    }
    SAFEARRAY* get() const { return m_psa; }
    SAFEARRAY** address() { return &m_psa; }
    VARTYPE vt() const { return m_vt; }
    template <class T>
    T* Data() const {
        return m_psa ? static_cast<T*>(m_psa->pvData) : nullptr;
    }

private:
    SAFEARRAY* m_psa = nullptr;
    VARTYPE m_vt = VT_EMPTY;
};

// An array argument in a VARIANT of its own, passed on as VT_BYREF|VT_VARIANT.
class OutArray {
public:
    OutArray(VARTYPE vt, ULONG n);
    ~OutArray() { VariantClear(&m_holder); }
    OutArray(const OutArray&) = delete;
    OutArray& operator=(const OutArray&) = delete;
    VARIANT Arg() {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BYREF | VT_VARIANT;
        v.pvarVal = &m_holder;
        return v;
    }
    template <class T>
    T* Data() const {
        return m_holder.parray ? static_cast<T*>(m_holder.parray->pvData) : nullptr;
    }

private:
    VARIANT m_holder;
};

// The client's "OnDataChange" callback object.
class DataChangeCallback final : public IDispatch {
public:
    // timeHandle: the client handle of the server's time item (-1: none),
    // read into the tally's transit times rather than noted.
    DataChangeCallback(SubscriptionTally* tally, size_t expected, LONG timeHandle = -1)
        : m_tally(tally), m_expected(expected), m_timeHandle(timeHandle) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                        UINT*) override;

private:
    volatile LONG m_refs = 1;
    SubscriptionTally* m_tally;
    size_t m_expected;
    LONG m_timeHandle;
};

class AutomationServer {
public:
    // In-process activation of TALVORN's class through the registry
    // (TALVORN.dll), or, with the layer linked into the bench, through its
    // own class factory after recording connectTo as the requested class.
    HRESULT CreateFromDll();
    HRESULT CreateLinked(REFCLSID connectTo);
    void Release() { m_server.reset(); m_dispatch.reset(); }
    IOPCServerDisp* Server() const { return m_server.get(); }

private:
    talvorn::ComPtr<IDispatch> m_dispatch;
    talvorn::ComPtr<IOPCServerDisp> m_server;
};

class AutomationGroup {
public:
    AutomationGroup() = default;
    ~AutomationGroup() { Release(); }
    AutomationGroup(const AutomationGroup&) = delete;
    AutomationGroup& operator=(const AutomationGroup&) = delete;

    HRESULT Create(AutomationServer& server, const wchar_t* name, BOOL active, LONG updateRate);

    // Prepares the arguments of AddItems (not measured): item IDs, active
    // states, client handles 0..n-1 and the result arrays.
    HRESULT PrepareAddItems(const std::vector<std::wstring>& ids, BOOL active);
    // IOPCItemMgtDisp::AddItems by Invoke, with the prepared arguments.
    HRESULT InvokeAddItems();
    // Drops the item objects AddItems handed out and keeps the server
    // handles for Read.
    void KeepHandlesOnly();
    // Prepares the Read arguments for every added item.
    HRESULT PrepareRead();
    // IOPCSyncIODisp::Read by Invoke; *checksum sums the values read.
    HRESULT InvokeRead(short source, LONGLONG* checksum);
    HRESULT SetActive(BOOL active);
    HRESULT RegisterCallback(IDispatch* callback);
    void Release();

    LONG ServerHandle() const { return m_hServerGroup; }
    LONG Count() const { return m_count; }

private:
    talvorn::ComPtr<IOPCServerDisp> m_server;
    talvorn::ComPtr<IDispatch> m_group;
    talvorn::ComPtr<IOPCItemMgtDisp> m_itemMgt;
    talvorn::ComPtr<IOPCSyncIODisp> m_syncIO;
    talvorn::ComPtr<IOPCAsyncIODisp> m_asyncIO;
    talvorn::ComPtr<IOPCGroupStateMgtDisp> m_state;
    DISPID m_dispAddItems = DISPID_UNKNOWN, m_dispRead = DISPID_UNKNOWN;
    LONG m_hServerGroup = 0;
    LONG m_count = 0;
    Vector m_ids, m_actives, m_clients, m_handles;
    std::unique_ptr<OutArray> m_outServerHandles, m_outErrors, m_outItems;
    std::unique_ptr<OutArray> m_readValues, m_readQualities, m_readTimes, m_readErrors;
};

}  // namespace bench
