// ConnectionState: what an object holding an OPC interface can learn about
// the connection behind that interface without calling the OPC server. The
// server object's connection answers IConnectionState from the interfaces
// it hands out (the stand-ins whose calls run within the call timeout); a
// group or item asks it of the interface it holds, so it can describe a
// failure as a dead connection without knowing who made the connection.
//
// Ownership: IsConnectionDead, ExpectOpcCall and DescribeDeadConnection add no reference
// that outlives the call; DescribeDeadConnection's BSTR is the caller's.
// Threading: any thread; the answer never waits on the OPC server.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <unknwn.h>

namespace talvorn {

// Private to this layer: never marshalled, never registered.
struct IConnectionState : public IUnknown {
    // TRUE once a call passed the bound: the connection is given up.
    virtual BOOL STDMETHODCALLTYPE Dead() = 0;
    // A new BSTR describing hr for a dead connection when hr is what a dead
    // connection answers (RPC_E_TIMEOUT, E_FAIL); null otherwise.
    virtual BSTR STDMETHODCALLTYPE DescribeDead(HRESULT hr) = 0;
    // A call into the OPC server follows shortly: the connection gets ready
    // for it meanwhile (its call thread, asleep after a pause, is woken).
    virtual void STDMETHODCALLTYPE ExpectCall() = 0;
};

inline constexpr IID kIID_IConnectionState = {0x5f0e1c3c, 0x7d42, 0x4b8e,
                                              {0x9a, 0x61, 0x2c, 0x84, 0x3e, 0x17, 0xd5, 0x09}};

// The connection state behind p (a reference for the caller), or null when p
// is none of the connection's interfaces.
inline IConnectionState* ConnectionStateOf(IUnknown* p) {
    void* out = nullptr;
    if (!p || FAILED(p->QueryInterface(kIID_IConnectionState, &out))) return nullptr;
    return static_cast<IConnectionState*>(out);
}

// True when p belongs to a connection that has died (a call passed the
// bound).
inline bool IsConnectionDead(IUnknown* p) {
    IConnectionState* state = ConnectionStateOf(p);
    if (!state) return false;
    const bool dead = state->Dead() != FALSE;
    state->Release();
    return dead;
}

// Tells the connection behind p that a call follows once the caller has
// done some work of its own (made the objects of an AddItems call): the
// connection's preparation overlaps that work instead of delaying the call.
inline void ExpectOpcCall(IUnknown* p) {
    IConnectionState* state = ConnectionStateOf(p);
    if (!state) return;
    state->ExpectCall();
    state->Release();
}

// The description of hr for an object that holds p: a new BSTR when p's
// connection is dead and hr is what a dead connection answers; null
// otherwise.
inline BSTR DescribeDeadConnection(IUnknown* p, HRESULT hr) {
    IConnectionState* state = ConnectionStateOf(p);
    if (!state) return nullptr;
    BSTR text = state->DescribeDead(hr);
    state->Release();
    return text;
}

}  // namespace talvorn
