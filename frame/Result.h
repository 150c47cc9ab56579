// The layer's error idiom: HRESULTs returned early, one line per check.
// - TALVORN_RETURN_IF_FAILED(expr): returns the failure expr gave.
// - RequireConnection: the guard of a member that needs the OPC side.
// - QueryOpcInterface: the one way an OPC interface is asked for.
// - TALVORN_CATCH_ALL: closes every COM entry point (as a function-try-
//   block), so that no exception ever crosses the COM boundary.
// Ownership: none held. Threading: none; pure functions.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <new>

#include "frame/ComPtr.h"

namespace talvorn {

#define TALVORN_RETURN_IF_FAILED(expr)                 \
    do {                                               \
        const HRESULT talvornHr_ = (expr);             \
        if (FAILED(talvornHr_)) return talvornHr_;     \
    } while (0)

// S_OK when the member's object still holds its connection (held: the raw
// pointer or owner that stands for it); else the object's own failure for
// a member that needs it, with its description of why.
template <class Object, class Held>
HRESULT RequireConnection(Object* object, const Held& held, REFIID iid) {
    return held ? S_OK : object->NotConnected(iid);
}

// Asks from for the OPC interface iid: S_OK with *out holding it (any
// success code that hands one out counts), else E_FAIL with *out empty.
// *queryResult, when asked for, receives the query's own code, for the
// members that pass on whatever the OPC side answered instead of E_FAIL.
template <class T>
HRESULT QueryOpcInterface(IUnknown* from, REFIID iid, ComPtr<T>* out, HRESULT* queryResult = nullptr) {
    const HRESULT hr = from->QueryInterface(iid, out->put_void());
    if (queryResult) *queryResult = hr;
    if (SUCCEEDED(hr) && *out) return S_OK;
    out->reset();
    return E_FAIL;
}
template <class T, class U>
HRESULT QueryOpcInterface(const ComPtr<U>& from, REFIID iid, ComPtr<T>* out, HRESULT* queryResult = nullptr) {
    return QueryOpcInterface(static_cast<IUnknown*>(from.get()), iid, out, queryResult);
}

// The HRESULT for the exception being handled: E_OUTOFMEMORY for
// std::bad_alloc, E_FAIL for anything else. Only inside a catch block.
inline HRESULT HresultOfCaughtException() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// Closes a COM member written as a function-try-block:
//   STDMETHODIMP X::Member(...) try { ... } TALVORN_CATCH_ALL
// The body's locals (the member's module context among them) are gone by
// the time the handler runs, so it only maps the exception.
#define TALVORN_CATCH_ALL \
    catch (...) { return ::talvorn::HresultOfCaughtException(); }

// The same for AddRef and Release, which answer a count: they touch only
// the interlocked count and the object's teardown; should the teardown
// throw, the object is gone, and 0 says so.
#define TALVORN_CATCH_ALL_COUNT \
    catch (...) { return 0; }

// The same for the advise sink's notifications, which answer nothing: a
// notification that could not be handled is dropped.
#define TALVORN_CATCH_ALL_VOID \
    catch (...) {}

}  // namespace talvorn
