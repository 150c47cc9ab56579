// IOPCAsyncIODisp of OPCGroup: callback registration, and asynchronous
// reads, writes and refreshes with their transaction tables.
//
// A transaction identifier is recorded only after the OPC server's call has
// returned and accepted the request; the completion stream (decoded on the
// notification window's thread) or Cancel removes it again. Every call asks
// the OPC group for IOPCAsyncIO anew and releases it right after.
//
// Arrays the OPC server returns carry no length of their own: exactly Count
// elements are read from an array that came back, and an array that did not
// come back is never touched. An optional result array may be omitted as
// VT_EMPTY or VT_ERROR (what DispInvoke passes for a missing argument) or,
// by an early-bound caller, as a null pointer.
#include <new>

#include "frame/ArrayArgument.h"
#include "frame/ComPtr.h"
#include "frame/Result.h"
#include "frame/Scoped.h"
#include "group/ListCopies.h"
#include "group/OPCGroup.h"

namespace talvorn {

namespace {

// Records an accepted transaction in table; E_FAIL (the existing entry
// stays) when the identifier is still pending there. Without memory for
// the entry, the member's catch-all answers E_OUTOFMEMORY.
HRESULT RecordTransaction(std::unordered_set<DWORD>* table, DWORD transaction) {
    if (!table->insert(transaction).second)
        return ReportError(E_FAIL, L"the OPC server gave a transaction identifier that is still pending",
                           IID_IOPCAsyncIODisp);
    return S_OK;
}

// The result of a Read or Write once the OPC server has answered: copies the
// per-item errors out and records the transaction when it was accepted.
HRESULT FinishTransaction(OPCGroup* g, HRESULT hr, const CoTaskMemPtr<HRESULT>& errors, LONG count, LONG* outErrors,
                          std::unordered_set<DWORD>* table, DWORD transaction, LONG* TransactionID) {
    if (!errors)
        return (hr == S_OK || hr == S_FALSE) ? ReportError(E_FAIL, kTextNoResults, IID_IOPCAsyncIODisp)
                                             : g->Forward(hr, IID_IOPCAsyncIODisp);
    if (outErrors)
        for (LONG i = 0; i < count; ++i) outErrors[i] = errors[i];
    if (hr != S_OK && hr != S_FALSE) return g->Forward(hr, IID_IOPCAsyncIODisp);
    HRESULT rec = RecordTransaction(table, transaction);
    if (FAILED(rec)) return rec;
    *TransactionID = static_cast<LONG>(transaction);
    return hr;
}

}  // namespace

STDMETHODIMP OPCGroup::XAsyncIO::RegisterCallback(LONG Kind, IDispatch* Callback, LONG* Cookie) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCAsyncIODisp));
    // Refused before the cookie counter moves: nothing changes.
    if (!Callback) return E_INVALIDARG;
    if (!Cookie) return E_POINTER;

    const DWORD cookie = g->m_dwNextCookie++;
    std::unique_ptr<CallbackEntry> made(new (std::nothrow) CallbackEntry());
    if (!made) return E_OUTOFMEMORY;
    made->lKind = Kind;
    // Only after the counter has wrapped can a cookie still be in use.
    if (g->m_mapCallbacks.count(cookie)) return E_FAIL;
    CallbackEntry* entry = made.get();
    try {
        g->m_mapCallbacks.emplace(cookie, std::move(made));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // The registration's own reference: a client that drops its callback
    // object without unregistering cannot leave an entry that points to a
    // destroyed object.
    entry->pCallback = ComPtr<IDispatch>(Callback);
    *Cookie = static_cast<LONG>(cookie);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XAsyncIO::UnregisterCallback(LONG Cookie) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCAsyncIODisp));
    auto it = g->m_mapCallbacks.find(static_cast<DWORD>(Cookie));
    if (it == g->m_mapCallbacks.end())
        return ReportError(E_FAIL, L"no callback is registered with that cookie", IID_IOPCAsyncIODisp);
    std::unique_ptr<CallbackEntry> entry = std::move(it->second);
    g->m_mapCallbacks.erase(it);
    // The entry is out of the table before the client's object may run its
    // own teardown in Release.
    entry.reset();
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XAsyncIO::Read(short Source, LONG Count, VARIANT ServerHandles, VARIANT* Errors,
                                      LONG* TransactionID) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCAsyncIODisp));

    ArrayArgumentSet args(IID_IOPCAsyncIODisp);
    LONG* handles = nullptr;
    LONG* outErrors = nullptr;
    if (FAILED(args.Access(&ServerHandles, VT_I4, false, Count, &handles))) return E_INVALIDARG;
    if (Errors && FAILED(args.Access(Errors, VT_I4, true, Count, &outErrors))) return E_INVALIDARG;
    if (!TransactionID) return E_POINTER;

    HandleCopy handleCopy;
    HRESULT hr = handleCopy.Init(handles, Count);
    if (FAILED(hr)) return hr;

    ComPtr<IOPCAsyncIO> asyncIO;
    HRESULT queried = S_OK;
    hr = QueryOpcInterface(g->m_pItemMgt, IID_IOPCAsyncIO, &asyncIO, &queried);
    // Whatever else the OPC group answers goes back to the caller as it is.
    if (queried != S_OK) return queried;
    TALVORN_RETURN_IF_FAILED(hr);

    DWORD transaction = 0;
    CoTaskMemPtr<HRESULT> errors;
    hr = asyncIO->Read(g->m_dwConnDataTime, static_cast<OPCDATASOURCE>(static_cast<LONG>(Source)),
                       static_cast<DWORD>(Count), handleCopy.get(), &transaction, errors.put());
    asyncIO.reset();
    return FinishTransaction(g, hr, errors, Count, outErrors, &g->m_mapReadTransactions, transaction, TransactionID);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XAsyncIO::Write(LONG Count, VARIANT ServerHandles, VARIANT Values, VARIANT* Errors,
                                       LONG* TransactionID) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCAsyncIODisp));

    ArrayArgumentSet args(IID_IOPCAsyncIODisp);
    LONG* handles = nullptr;
    VARIANT* values = nullptr;
    LONG* outErrors = nullptr;
    if (FAILED(args.Access(&ServerHandles, VT_I4, false, Count, &handles))) return E_INVALIDARG;
    if (FAILED(args.Access(&Values, VT_VARIANT, false, Count, &values))) return E_INVALIDARG;
    if (Errors && FAILED(args.Access(Errors, VT_I4, true, Count, &outErrors))) return E_INVALIDARG;
    if (!TransactionID) return E_POINTER;

    HandleCopy handleCopy;
    HRESULT hr = handleCopy.Init(handles, Count);
    if (FAILED(hr)) return hr;
    ValueCopy valueCopy;
    hr = valueCopy.Init(values, Count);
    if (FAILED(hr)) return hr;

    ComPtr<IOPCAsyncIO> asyncIO;
    HRESULT queried = S_OK;
    hr = QueryOpcInterface(g->m_pItemMgt, IID_IOPCAsyncIO, &asyncIO, &queried);
    // Whatever else the OPC group answers goes back to the caller as it is.
    if (queried != S_OK) return queried;
    TALVORN_RETURN_IF_FAILED(hr);

    DWORD transaction = 0;
    CoTaskMemPtr<HRESULT> errors;
    hr = asyncIO->Write(g->m_dwConnWriteComplete, static_cast<DWORD>(Count), handleCopy.get(), valueCopy.get(),
                        &transaction, errors.put());
    asyncIO.reset();
    return FinishTransaction(g, hr, errors, Count, outErrors, &g->m_mapWriteTransactions, transaction,
                             TransactionID);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XAsyncIO::Cancel(LONG TransactionID) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCAsyncIODisp));

    // The local entry goes first and stays gone whatever the server answers,
    // so a completion the server still delivers is ignored.
    const DWORD transaction = static_cast<DWORD>(TransactionID);
    if (!g->m_mapWriteTransactions.erase(transaction) && !g->m_mapReadTransactions.erase(transaction))
        return ReportError(E_FAIL, L"no transaction with that identifier is pending", IID_IOPCAsyncIODisp);

    ComPtr<IOPCAsyncIO> asyncIO;
    TALVORN_RETURN_IF_FAILED(QueryOpcInterface(g->m_pItemMgt, IID_IOPCAsyncIO, &asyncIO));
    return g->Forward(asyncIO->Cancel(transaction), IID_IOPCAsyncIODisp);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XAsyncIO::Refresh(short Source, LONG* TransactionID) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCAsyncIODisp));
    if (!TransactionID) return E_POINTER;

    ComPtr<IOPCAsyncIO> asyncIO;
    TALVORN_RETURN_IF_FAILED(QueryOpcInterface(g->m_pItemMgt, IID_IOPCAsyncIO, &asyncIO));

    // Written whatever the result: after a failure it is what the server left
    // in its out argument, 0 when it left nothing.
    DWORD transaction = 0;
    HRESULT hr = asyncIO->Refresh(g->m_dwConnDataTime, static_cast<OPCDATASOURCE>(static_cast<LONG>(Source)),
                                  &transaction);
    asyncIO.reset();
    *TransactionID = static_cast<LONG>(transaction);
    if (hr != S_OK) return g->Forward(hr, IID_IOPCAsyncIODisp);
    return RecordTransaction(&g->m_mapReadTransactions, transaction);
} TALVORN_CATCH_ALL

}  // namespace talvorn
