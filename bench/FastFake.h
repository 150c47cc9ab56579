// A minimal OPC DA 1.0 server living in the bench process, for measuring
// the automation layer without the cost of marshalling: every call is
// answered at once from a few preallocated tables, and subscription updates
// are delivered only when the bench asks (FastGroup::Deliver), straight into
// the advised sinks on the calling thread.
//
// Address space: the items "<prefix><digits>" ("Flat.Item00042") with an
// index below the server's capacity; the server handle of an item is its
// index + 1. A group's per-item state (added, active, client handle) sits
// in arrays of the full capacity made when the group is created, so adding
// items allocates nothing that stays: the memory the bench measures while
// items are added is the client's alone.
//
// Values: item h has the count h + n, where n counts the group's
// deliveries and synchronous reads, so every delivery changes every item
// by exactly one. "Flat.Item<n>" items carry it as VT_I4, "Strings.Item<n>"
// and "Mixed.Item<n>" in the types and forms of bench/Values.h. A group
// serves the kind of the items it was given last (the bench never mixes
// kinds in one group).
//
// Ownership: reference-counted COM objects; the server holds each of its
// groups until RemoveGroup or its own end; a group holds each advised sink
// until DUnadvise or its own end.
// Threading: the bench's apartment thread only.
#pragma once
#include <windows.h>
#include <objidl.h>

#include <map>
#include <string>
#include <vector>

#include "bench/Values.h"
#include "frame/ComPtr.h"
#include "opcda.h"

namespace bench {

class FastGroup;

class FastServer final : public IOPCServer {
public:
    explicit FastServer(DWORD capacity) : m_capacity(capacity) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                          LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                          DWORD* pRevisedUpdateRate, REFIID riid, LPUNKNOWN* ppUnk) override;
    STDMETHODIMP GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override;
    STDMETHODIMP GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
    STDMETHODIMP GetStatus(OPCSERVERSTATUS** ppServerStatus) override;
    STDMETHODIMP RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
    STDMETHODIMP CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override;

    // The live group with this server handle, or null.
    FastGroup* Group(OPCHANDLE hServerGroup) const;

private:
    ~FastServer();
    volatile LONG m_refs = 1;
    DWORD m_capacity;
    OPCHANDLE m_lastGroup = 0;
    std::map<OPCHANDLE, FastGroup*> m_groups;   // one reference each
};

class FastGroup final : public IOPCItemMgt, public IOPCSyncIO, public IOPCGroupStateMgt, public IDataObject {
public:
    FastGroup(DWORD capacity, OPCHANDLE hServerGroup, OPCHANDLE hClientGroup, BOOL active, DWORD updateRate);

    // Sends one update of every added, active item to the advised
    // "OPCSTMFORMATDATATIME" sinks; returns the number of items in it.
    DWORD Deliver();
    // NowSec() just before the last delivery reached its first sink.
    double LastSentSec() const { return m_lastSentSec; }
    // Off: every item of a delivery or a read carries the same timestamp
    // (the best case for a client that converts each distinct one once).
    // On: item k of a delivery or read is stamped k milliseconds after the
    // first, as items sampled one by one are.
    void SetDistinctTimestamps(bool on) { m_bDistinctStamps = on; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IOPCItemMgt
    STDMETHODIMP AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                          HRESULT** ppErrors) override;
    STDMETHODIMP ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                               OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override;
    STDMETHODIMP RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;
    STDMETHODIMP SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) override;
    STDMETHODIMP SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                  HRESULT** ppErrors) override;
    STDMETHODIMP SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                              HRESULT** ppErrors) override;
    STDMETHODIMP CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override;

    // IOPCSyncIO
    STDMETHODIMP Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                      HRESULT** ppErrors) override;
    STDMETHODIMP Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) override;

    // IOPCGroupStateMgt
    STDMETHODIMP GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                          FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                          OPCHANDLE* phServerGroup) override;
    STDMETHODIMP SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                          FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) override;
    STDMETHODIMP SetName(LPCWSTR szName) override;
    STDMETHODIMP CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;

    // IDataObject: only the advises are served.
    STDMETHODIMP GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override;
    STDMETHODIMP GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override;
    STDMETHODIMP QueryGetData(FORMATETC* pformatetc) override;
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) override;
    STDMETHODIMP SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) override;
    STDMETHODIMP EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) override;
    STDMETHODIMP DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) override;
    STDMETHODIMP DUnadvise(DWORD dwConnection) override;
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA** ppenumAdvise) override;

    // Drops every advise (the server's RemoveGroup and teardown).
    void DropAdvises();

private:
    ~FastGroup();
    // The item index named by an item ID, or -1; *kind says which branch.
    LONG IndexOf(const wchar_t* id, ValueKind* kind) const;
    // Writes the count of item index into the value record at p (typed
    // kinds; the record's size was laid out for it).
    void WriteRecord(BYTE* p, DWORD index, LONG count) const;
    bool Added(OPCHANDLE h) const { return h >= 1 && h <= m_capacity && (m_state[h - 1] & kAdded); }
    // Lays out the stream of the current item set in m_stream.
    bool BuildStream();

    static const BYTE kAdded = 1, kActive = 2;
    struct Advise {
        DWORD connection;
        CLIPFORMAT format;
        IAdviseSink* sink;   // one reference
    };

    volatile LONG m_refs = 1;
    DWORD m_capacity;
    OPCHANDLE m_hServerGroup, m_hClientGroup;
    BOOL m_bActive;
    DWORD m_dwUpdateRate;
    std::vector<BYTE> m_state;            // per item index: kAdded | kActive
    std::vector<OPCHANDLE> m_clientHandles;
    LONG m_sequence = 0;
    std::vector<Advise> m_advises;
    DWORD m_lastConnection = 0;
    // The stream of the current item set: rebuilt when the set changes,
    // only values and timestamps rewritten for each delivery.
    HGLOBAL m_stream = nullptr;
    bool m_streamDirty = true;
    DWORD m_streamItems = 0;
    ValueKind m_kind = ValueKind::Integers;
    // Typed kinds: the item index and value offset of each record.
    std::vector<DWORD> m_recordIndex, m_recordOffset;
    CLIPFORMAT m_cfDataTime;
    double m_lastSentSec = 0;
    bool m_bDistinctStamps = false;
};

// The class factory of the fast server, registered for a class of the
// bench's own in this process (CoRegisterClassObject, CLSCTX_LOCAL_SERVER),
// so that the automation layer reaches it through its normal activation.
// It is registered twice: in the caller's apartment, so that the raw client
// there calls the fast server directly, and in the multithreaded apartment
// (a keeper thread holds that registration), where the layer activates and
// calls its OPC server: each side gets direct pointers and the figures
// carry no marshalling. The layer's calls then run on its own call thread
// while the bench waits for them, never at the same time as the bench's.
class FastRegistration {
public:
    FastRegistration(REFCLSID clsid, DWORD capacity);
    ~FastRegistration();
    FastRegistration(const FastRegistration&) = delete;
    FastRegistration& operator=(const FastRegistration&) = delete;

    HRESULT Result() const { return FAILED(m_hr) ? m_hr : m_hrMta; }
    // Every connection made so far, in order (a reference each).
    const std::vector<talvorn::ComPtr<IOPCServer>>& Servers() const;

private:
    class Factory;
    static DWORD WINAPI Keeper(void* param);
    Factory* m_factory = nullptr;
    CLSID m_clsid{};
    DWORD m_cookie = 0, m_mtaCookie = 0;
    HRESULT m_hr = E_FAIL, m_hrMta = E_FAIL;
    HANDLE m_hStarted = nullptr, m_hStop = nullptr, m_hKeeper = nullptr;
};

// The fast server behind an IOPCServer obtained from a FastRegistration.
FastServer* AsFastServer(IOPCServer* server);

}  // namespace bench
