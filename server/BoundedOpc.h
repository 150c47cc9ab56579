// BoundedOpc: stands in for one object of the OPC server (the server, a
// group, an enumerator) on the client's side. Every method runs the real
// call on the connection's OpcWorker and waits for it within the bound, so
// the rest of the layer keeps calling plain OPC interfaces and never waits
// on a server that stopped answering. Interfaces that come back from a call
// (AddGroup's group, enumerators, QueryInterface results) come back wrapped
// too; the server object hands these out to clients as the OPC server's
// interfaces, so a client's thread never touches an interface that lives in
// the worker's apartment.
//
// Ownership: counted. Each object holds one reference on its worker and
// one on each real interface it has asked for; those are given back on the
// worker (waiting within the bound while the connection lives, queued
// without waiting once it is dead). Arguments are copied into the call and
// results handed over only when the call came back: a call the client
// stopped waiting for writes only to its own copies, and frees what it
// produced when it finally ends. The advise sinks handed to DAdvise are
// wrapped; the wrapper forwards nothing once the connection is dead, and
// its stubs are cut on the worker, in whose apartment they were made.
//
// Threading: used from the client's thread (and from the worker's own for
// re-entrant calls); the reference count is interlocked. Each stand-in
// answers IConnectionState (frame/ConnectionState.h), so the groups and
// items holding it learn of a dead connection without reaching server/.
#pragma once
#include <windows.h>
#include <objidl.h>

#include "frame/ConnectionState.h"
#include "opcda.h"

namespace talvorn {

class OpcWorker;

// Activates clsid on a new worker with the given bound and hands back the
// OPC server's IOPCServer wrapped, in *server. *hrActivate and
// *hrInterface report the two steps (the second is S_OK unless the
// activation succeeded and the object refused IOPCServer); the returned
// HRESULT is RPC_E_TIMEOUT when the activation did not come back in time.
HRESULT ActivateBoundedServer(REFCLSID clsid, DWORD timeoutMs, IOPCServer** server, HRESULT* hrActivate,
                              HRESULT* hrInterface);

// The OPC server's own interface riid that stand-in p forwards to (no
// reference added), or p itself when it is no stand-in: how a check tells
// which of the server's objects a stand-in reaches.
IUnknown* BoundedTarget(IUnknown* p, REFIID riid);

}  // namespace talvorn
