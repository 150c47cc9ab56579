/*
 * Walks a fixed list of items and hands out their attributes in task memory that the caller must
 * free. Calls arrive at the facet, which turns exceptions into HRESULTs and forwards to the
 * object's Do methods; these log through Enter before they act on the position. Clones share the
 * unchanging list and differ in their position. The first reference belongs to whoever receives
 * the new enumerator.
 */
#include "support/FakeEnumItemAttributes.h"

#include <cstring>

#include "support/FakeComObject.h"
#include "support/FakeDescribe.h"

namespace talvorn::test {
namespace {

// Frees what the record points to, not the record, which is part of a larger block. CoTaskMemFree
// accepts null, so a partly filled record can be passed.
void FreeAttributes(OPCITEMATTRIBUTES* a) {
    CoTaskMemFree(a->szAccessPath);
    CoTaskMemFree(a->szItemID);
    CoTaskMemFree(a->pBlob);
    VariantClear(&a->vEUInfo);
}

class FakeItemAttributesObject final : public FakeComObject {
public:
    FakeItemAttributesObject(std::shared_ptr<FakeOpcWorld> world, std::string label,
                             std::shared_ptr<const std::vector<FakeItem>> items, size_t start)
        : FakeComObject(std::move(world), std::move(label), "IEnumOPCItemAttributes"),
          m_items(std::move(items)), m_pos(start), m_enum(this, "IEnumOPCItemAttributes") {}

    // Adds no reference, so a creator that hands this out passes on the one the object was born
    // with.
    IEnumOPCItemAttributes* Enum() { return &m_enum; }

protected:
    IUnknown* FindFacet(REFIID riid) override {
        // One facet serves both interfaces, so a query for IUnknown gives the same pointer each
        // time, as COM identity requires.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumOPCItemAttributes)) return &m_enum;
        return nullptr;
    }
    bool Refuses(REFIID) const override { return false; }

private:
    class EnumFacet final : public FakeFacet<IEnumOPCItemAttributes, FakeItemAttributesObject> {
    public:
        using FakeFacet::FakeFacet;

        STDMETHODIMP Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override {
            return FakeGuard([&] { return m_owner->DoNext(celt, ppItemArray, pceltFetched); });
        }
        STDMETHODIMP Skip(ULONG celt) override {
            return FakeGuard([&] { return m_owner->DoSkip(celt); });
        }
        STDMETHODIMP Reset() override {
            return FakeGuard([&] { return m_owner->DoReset(); });
        }
        STDMETHODIMP Clone(IEnumOPCItemAttributes** ppenum) override {
            return FakeGuard([&] { return m_owner->DoClone(ppenum); });
        }
    };

    HRESULT DoNext(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) {
        FakeCall call = NewCall("IEnumOPCItemAttributes::Next");
        call.Add("celt", static_cast<unsigned long>(celt));
        // Cleared before Enter, so the caller finds null and 0 on the failure paths below too.
        if (ppItemArray) *ppItemArray = nullptr;
        if (pceltFetched) *pceltFetched = 0;
        if (Enter(call)) return kServerDied;
        if (!ppItemArray || !pceltFetched) return E_INVALIDARG;
        // Cannot wrap, since the position never passes the end of the list.
        const size_t left = m_items->size() - m_pos;
        // With 5 items, position 3 and celt 4, left is 2 and n is 2: two records go out, the
        // position becomes 5 and the result is S_FALSE. The next call finds n at 0 and leaves the
        // array null.
        const ULONG n = celt < left ? celt : static_cast<ULONG>(left);
        if (n == 0) return celt == 0 ? S_OK : S_FALSE;
        auto* array = static_cast<OPCITEMATTRIBUTES*>(CoTaskMemAlloc(sizeof(OPCITEMATTRIBUTES) * n));
        if (!array) return E_OUTOFMEMORY;
        // Gives FreeAttributes null pointers for whatever a record has not been given yet, and
        // leaves pBlob null for good.
        std::memset(array, 0, sizeof(OPCITEMATTRIBUTES) * n);
        for (ULONG i = 0; i < n; ++i) {
            const FakeItem& item = (*m_items)[m_pos + i];
            OPCITEMATTRIBUTES& a = array[i];
            a.szAccessPath = CoTaskStrDup(item.accessPath);
            a.szItemID = CoTaskStrDup(item.itemID);
            a.bActive = item.active;
            a.hClient = item.hClient;
            a.hServer = item.hServer;
            a.dwAccessRights = item.accessRights;
            a.vtRequestedDataType = item.requestedType;
            a.vtCanonicalDataType = item.canonicalType;
            a.dwEUType = OPC_NOENUM;
            VariantInit(&a.vEUInfo);
            if (!a.szAccessPath || !a.szItemID) {
                // Without memory nothing is handed out and the position stays.
                for (ULONG j = 0; j <= i; ++j) FreeAttributes(&array[j]);
                CoTaskMemFree(array);
                return E_OUTOFMEMORY;
            }
        }
        // Moved once the whole array is complete, so a failed call can be repeated from the same
        // item.
        m_pos += n;
        *ppItemArray = array;
        *pceltFetched = n;
        return n == celt ? S_OK : S_FALSE;
    }

    HRESULT DoSkip(ULONG celt) {
        FakeCall call = NewCall("IEnumOPCItemAttributes::Skip");
        call.Add("celt", static_cast<unsigned long>(celt));
        if (Enter(call)) return kServerDied;
        const size_t left = m_items->size() - m_pos;
        // From position 3 of 5, skipping 2 reaches the end with S_OK; skipping 3 stops there as
        // well but gives S_FALSE.
        if (celt > left) {
            m_pos = m_items->size();
            return S_FALSE;
        }
        m_pos += celt;
        return S_OK;
    }

    HRESULT DoReset() {
        if (Enter(NewCall("IEnumOPCItemAttributes::Reset"))) return kServerDied;
        m_pos = 0;
        return S_OK;
    }

    HRESULT DoClone(IEnumOPCItemAttributes** ppenum) {
        FakeCall call = NewCall("IEnumOPCItemAttributes::Clone");
        if (ppenum) *ppenum = nullptr;
        if (Enter(call)) return kServerDied;
        if (!ppenum) return E_INVALIDARG;
        // The clone starts at the current position and then moves on its own. If new throws,
        // FakeGuard returns E_OUTOFMEMORY and *ppenum is already null.
        auto* clone = new FakeItemAttributesObject(WorldPtr(), Label() + ".clone", m_items, m_pos);
        *ppenum = clone->Enum();
        return S_OK;
    }

    std::shared_ptr<const std::vector<FakeItem>> m_items;
    // Index of the next item, from 0 to the list's size; the size means the end.
    size_t m_pos;
    EnumFacet m_enum;
};

}  // namespace

// ppEnum must not be null. Running out of memory leaves here as an exception, so a COM method
// calling this needs a guard around it.
void CreateFakeEnumItemAttributes(const std::shared_ptr<FakeOpcWorld>& world, const std::string& label,
                                  std::vector<FakeItem> items, IEnumOPCItemAttributes** ppEnum) {
    auto shared = std::make_shared<const std::vector<FakeItem>>(std::move(items));
    auto* obj = new FakeItemAttributesObject(world, label, std::move(shared), 0);
    *ppEnum = obj->Enum();  // the object's initial reference
}

}  // namespace talvorn::test
