/*
 * Hands a client lists of strings, interface pointers or item attributes through COM enumerators.
 * Each Create function moves its vector into a shared constant snapshot, so an enumeration is not
 * affected by later changes to the lists it came from. The enumerator classes turn entries into
 * COM form in Next and leave the position to Snapshot. Clone shares the vector but gives the copy
 * its own position. Enumerators attach to the connection they are given, so MarkDead can
 * disconnect them too.
 */
#include "Enumerators.h"

#include <algorithm>

#include "Connection.h"

namespace talvorn::sim {
namespace {

// Shared position logic; Element copies one snapshot entry out.
template <class T>
class Snapshot {
public:
    // pos must not exceed the number of items, because Take and Skip subtract it from the unsigned
    // size. The Create functions pass 0, and Clone passes a position already kept in range.
    explicit Snapshot(std::shared_ptr<const std::vector<T>> items, size_t pos = 0) : m_items(std::move(items)), m_pos(pos) {}

    // Positions of the next up to `celt` elements; advances.
    size_t Take(ULONG celt, size_t* first) {
        // Reading and advancing the position form one step, so two threads calling Next on the
        // same enumerator get separate ranges.
        std::lock_guard<std::mutex> hold(m_lock);
        *first = m_pos;
        // With 5 items at position 3, asking for 4 gives 2 and leaves the position at 5; from then
        // on the result is 0 until Reset.
        const size_t n = std::min<size_t>(celt, m_items->size() - m_pos);
        m_pos += n;
        return n;
    }
    bool Skip(ULONG celt) {
        std::lock_guard<std::mutex> hold(m_lock);
        const size_t n = std::min<size_t>(celt, m_items->size() - m_pos);
        m_pos += n;
        // Skipping too far still moves to the end and reports false; skipping 0 is true even
        // there.
        return n == celt;
    }
    void Reset() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_pos = 0;
    }
    size_t Position() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_pos;
    }
    // Needs no lock: the pointer is not changed after construction and the vector is const.
    const std::shared_ptr<const std::vector<T>>& items() const { return m_items; }

private:
    std::shared_ptr<const std::vector<T>> m_items;
    size_t m_pos;
    // Guards m_pos only.
    std::mutex m_lock;
};

class StringEnum final : public IEnumString, public ObjectBase {
public:
    StringEnum(std::shared_ptr<const std::vector<std::wstring>> items, size_t pos, std::shared_ptr<Connection> conn)
        : m_snapshot(std::move(items), pos) { AttachTo(conn); }
    // Uses the same base as QueryInterface does for IID_IUnknown, so MarkDead disconnects the
    // object by the identity COM knows it by.
    IUnknown* Identity() override { return static_cast<IEnumString*>(this); }
    SIM_IUNKNOWN_DECL

    STDMETHODIMP Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override {
        return Guarded([&] {
            if (pceltFetched) *pceltFetched = 0;
            // The count may be omitted only for a request of at most one element, where S_OK or
            // S_FALSE alone tells whether it was delivered.
            if (!rgelt || (celt > 1 && !pceltFetched)) return E_INVALIDARG;
            size_t first = 0;
            const size_t n = m_snapshot.Take(celt, &first);
            const auto& items = *m_snapshot.items();
            for (size_t i = 0; i < n; ++i) {
                // The client gets its own copy in COM task memory and frees it, so the snapshot's
                // string is never exposed.
                rgelt[i] = TaskString(items[first + i]);
                if (!rgelt[i]) {
                    // Frees the copies made before the failure and nulls their slots, so the
                    // caller cannot free them again. The fetched count is still 0 from the start
                    // of the call.
                    for (size_t j = 0; j < i; ++j) { CoTaskMemFree(rgelt[j]); rgelt[j] = nullptr; }
                    return E_OUTOFMEMORY;
                }
            }
            if (pceltFetched) *pceltFetched = static_cast<ULONG>(n);
            // Five strings read three at a time give 3 with S_OK, then 2 with S_FALSE; the short
            // read already signals the end.
            return n == celt ? S_OK : S_FALSE;
        });
    }
    STDMETHODIMP Skip(ULONG celt) override {
        return Guarded([&]() -> HRESULT { return m_snapshot.Skip(celt) ? S_OK : S_FALSE; });
    }
    STDMETHODIMP Reset() override { return Guarded([&]() -> HRESULT { m_snapshot.Reset(); return S_OK; }); }
    STDMETHODIMP Clone(IEnumString** ppenum) override {
        return Guarded([&] {
            if (!ppenum) return E_INVALIDARG;
            *ppenum = nullptr;
            // The clone starts where this enumerator stands now and then moves independently.
            // Passing the connection on registers the clone as well.
            auto* e = new StringEnum(m_snapshot.items(), m_snapshot.Position(), connection());
                        *ppenum = e;
            return S_OK;
        });
    }

private:
    Snapshot<std::wstring> m_snapshot;
};

STDMETHODIMP StringEnum::QueryInterface(REFIID riid, void** ppv) {
    return Guarded([&]() -> HRESULT {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IEnumString) *ppv = static_cast<IEnumString*>(this);
        else return E_NOINTERFACE;
        AddRef();
        return S_OK;
    });
}

class UnknownEnum final : public IEnumUnknown, public ObjectBase {
public:
    UnknownEnum(std::shared_ptr<const std::vector<ComPtr<IUnknown>>> items, size_t pos, std::shared_ptr<Connection> conn)
        : m_snapshot(std::move(items), pos) { AttachTo(conn); }
    IUnknown* Identity() override { return static_cast<IEnumUnknown*>(this); }
    SIM_IUNKNOWN_DECL

    STDMETHODIMP Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) override {
        return Guarded([&] {
            if (pceltFetched) *pceltFetched = 0;
            if (!rgelt || (celt > 1 && !pceltFetched)) return E_INVALIDARG;
            size_t first = 0;
            const size_t n = m_snapshot.Take(celt, &first);
            const auto& items = *m_snapshot.items();
            for (size_t i = 0; i < n; ++i) {
                rgelt[i] = items[first + i].get();
                // This reference belongs to the caller; the snapshot keeps its own. Entries must
                // be non-null, as they are used unchecked.
                rgelt[i]->AddRef();
            }
            if (pceltFetched) *pceltFetched = static_cast<ULONG>(n);
            return n == celt ? S_OK : S_FALSE;
        });
    }
    STDMETHODIMP Skip(ULONG celt) override {
        return Guarded([&]() -> HRESULT { return m_snapshot.Skip(celt) ? S_OK : S_FALSE; });
    }
    STDMETHODIMP Reset() override { return Guarded([&]() -> HRESULT { m_snapshot.Reset(); return S_OK; }); }
    STDMETHODIMP Clone(IEnumUnknown** ppenum) override {
        return Guarded([&] {
            if (!ppenum) return E_INVALIDARG;
            *ppenum = nullptr;
            auto* e = new UnknownEnum(m_snapshot.items(), m_snapshot.Position(), connection());
                        *ppenum = e;
            return S_OK;
        });
    }

private:
    // Holds one reference per object, shared by all clones, so the objects live at least until the
    // last enumerator over this vector is gone.
    Snapshot<ComPtr<IUnknown>> m_snapshot;
};

STDMETHODIMP UnknownEnum::QueryInterface(REFIID riid, void** ppv) {
    return Guarded([&]() -> HRESULT {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IEnumUnknown) *ppv = static_cast<IEnumUnknown*>(this);
        else return E_NOINTERFACE;
        AddRef();
        return S_OK;
    });
}

// Fills one entry. A failed string copy does not stop it: the remaining fields are still set and
// the strings are checked at the end, so FreeAttributes can be used on an entry that failed.
HRESULT FillAttributes(const ItemAttributes& a, OPCITEMATTRIBUTES* out) {
    out->szAccessPath = TaskString(a.accessPath);
    out->szItemID = TaskString(a.itemId);
    out->bActive = a.active;
    out->hClient = a.hClient;
    out->hServer = a.hServer;
    out->dwAccessRights = a.accessRights;
    out->dwBlobSize = 0;
    out->pBlob = nullptr;
    out->vtRequestedDataType = a.requested;
    out->vtCanonicalDataType = a.canonical;
    out->dwEUType = a.analog ? OPC_ANALOG : OPC_NOENUM;
    // Must come before the early return below, because the cleanup calls VariantClear on this
    // field.
    VariantInit(&out->vEUInfo);
    if (a.analog) {
        // Analog items describe their range as a two-element array: low, high.
        SAFEARRAY* psa = SafeArrayCreateVector(VT_R8, 0, 2);
        if (!psa) return E_OUTOFMEMORY;
        // The array is new and not yet shared, so its data is written directly. A range of -50 to
        // 150 is stored as element 0 = -50 and element 1 = 150.
        static_cast<double*>(psa->pvData)[0] = a.euLow;
        static_cast<double*>(psa->pvData)[1] = a.euHigh;
        // From here the variant owns the array, and VariantClear destroys it.
        out->vEUInfo.vt = VT_ARRAY | VT_R8;
        out->vEUInfo.parray = psa;
    }
    return out->szAccessPath && out->szItemID ? S_OK : E_OUTOFMEMORY;
}

// Releases what an entry points to, not the entry itself. It copes with a partly filled entry:
// CoTaskMemFree accepts null, and clearing an empty variant does nothing.
void FreeAttributes(OPCITEMATTRIBUTES* a) {
    CoTaskMemFree(a->szAccessPath);
    CoTaskMemFree(a->szItemID);
    VariantClear(&a->vEUInfo);
}

// Unlike the other two enumerators, whose callers supply the element buffer, Next here allocates
// the array and hands it to the client.
class ItemAttributesEnum final : public IEnumOPCItemAttributes, public ObjectBase {
public:
    ItemAttributesEnum(std::shared_ptr<const std::vector<ItemAttributes>> items, size_t pos,
                       std::shared_ptr<Connection> conn)
        : m_snapshot(std::move(items), pos) { AttachTo(conn); }
    IUnknown* Identity() override { return static_cast<IEnumOPCItemAttributes*>(this); }
    SIM_IUNKNOWN_DECL

    STDMETHODIMP Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override {
        return Guarded([&] {
            if (ppItemArray) *ppItemArray = nullptr;
            if (pceltFetched) *pceltFetched = 0;
            // The count is required even for one element, since the client needs it to know how
            // many entries of the returned array to free.
            if (!ppItemArray || !pceltFetched) return E_INVALIDARG;
            size_t first = 0;
            const size_t n = m_snapshot.Take(celt, &first);
            // At the end no array is allocated and the pointer stays null, so the client has
            // nothing to free.
            if (n == 0) return celt == 0 ? S_OK : S_FALSE;
            TaskMem<OPCITEMATTRIBUTES> array;
            if (!array.Allocate(n)) return E_OUTOFMEMORY;
            const auto& items = *m_snapshot.items();
            for (size_t i = 0; i < n; ++i) {
                if (FAILED(FillAttributes(items[first + i], &array[i]))) {
                    // Includes entry i, which may hold one string or a range already. A failure at
                    // i = 2 frees entries 0, 1 and 2; later ones were never filled.
                    for (size_t j = 0; j <= i; ++j) FreeAttributes(&array[j]);
                    return E_OUTOFMEMORY;
                }
            }
            *ppItemArray = array.release();
            *pceltFetched = static_cast<ULONG>(n);
            return n == celt ? S_OK : S_FALSE;
        });
    }
    STDMETHODIMP Skip(ULONG celt) override {
        return Guarded([&]() -> HRESULT { return m_snapshot.Skip(celt) ? S_OK : S_FALSE; });
    }
    STDMETHODIMP Reset() override { return Guarded([&]() -> HRESULT { m_snapshot.Reset(); return S_OK; }); }
    STDMETHODIMP Clone(IEnumOPCItemAttributes** ppenum) override {
        return Guarded([&] {
            if (!ppenum) return E_INVALIDARG;
            *ppenum = nullptr;
            auto* e = new ItemAttributesEnum(m_snapshot.items(), m_snapshot.Position(), connection());
                        *ppenum = e;
            return S_OK;
        });
    }

private:
    Snapshot<ItemAttributes> m_snapshot;
};

STDMETHODIMP ItemAttributesEnum::QueryInterface(REFIID riid, void** ppv) {
    return Guarded([&]() -> HRESULT {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IEnumOPCItemAttributes) *ppv = static_cast<IEnumOPCItemAttributes*>(this);
        else return E_NOINTERFACE;
        AddRef();
        return S_OK;
    });
}

}  // namespace

// The caller receives the new object's reference through out, which must not be null. A failed
// allocation is thrown rather than returned, as S_OK is the only result.
HRESULT CreateStringEnum(std::vector<std::wstring> strings, const std::shared_ptr<Connection>& connection,
                         IEnumString** out) {
    auto* e = new StringEnum(std::make_shared<const std::vector<std::wstring>>(std::move(strings)), 0, connection);
    *out = e;
    return S_OK;
}

HRESULT CreateUnknownEnum(std::vector<ComPtr<IUnknown>> objects, const std::shared_ptr<Connection>& connection,
                          IEnumUnknown** out) {
    // Moving the vector carries its references into the snapshot without further AddRef or Release
    // calls.
    auto* e = new UnknownEnum(std::make_shared<const std::vector<ComPtr<IUnknown>>>(std::move(objects)), 0, connection);
    *out = e;
    return S_OK;
}

HRESULT CreateItemAttributesEnum(std::vector<ItemAttributes> items, const std::shared_ptr<Connection>& connection,
                                 IEnumOPCItemAttributes** out) {
    // The attributes are fixed at this point: an item activated or changed afterwards still shows
    // its earlier values in this enumerator and its clones.
    auto* e = new ItemAttributesEnum(std::make_shared<const std::vector<ItemAttributes>>(std::move(items)), 0, connection);
    *out = e;
    return S_OK;
}

}  // namespace talvorn::sim
