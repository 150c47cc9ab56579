/*
 * Enumerates a fixed list of strings, copying each one into task memory that the caller must free.
 * The facet receives the COM calls, converts exceptions to HRESULTs and forwards to the Do
 * methods, which log through Enter before they touch the position. Clones share the list but keep
 * their own position.
 */
#include "support/FakeEnumString.h"

#include "support/FakeComObject.h"
#include "support/FakeDescribe.h"

namespace talvorn::test {
namespace {

class FakeEnumObject final : public FakeComObject {
public:
    // start must not exceed the number of strings, because DoNext and DoSkip rely on the position
    // staying within the list.
    FakeEnumObject(std::shared_ptr<FakeOpcWorld> world, std::string label,
                   std::shared_ptr<const std::vector<std::wstring>> strings, size_t start)
        : FakeComObject(std::move(world), std::move(label), "IEnumString"),
          m_strings(std::move(strings)), m_pos(start), m_enum(this, "IEnumString") {}

    IEnumString* Enum() { return &m_enum; }

protected:
    IUnknown* FindFacet(REFIID riid) override {
        // Both interfaces lead to the one facet, so a query through it is logged under
        // "IEnumString" even when the caller holds it as IUnknown.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumString)) return &m_enum;
        return nullptr;
    }
    bool Refuses(REFIID) const override { return false; }

private:
    class EnumFacet final : public FakeFacet<IEnumString, FakeEnumObject> {
    public:
        using FakeFacet::FakeFacet;

        STDMETHODIMP Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override {
            return FakeGuard([&] { return m_owner->DoNext(celt, rgelt, pceltFetched); });
        }
        STDMETHODIMP Skip(ULONG celt) override {
            return FakeGuard([&] { return m_owner->DoSkip(celt); });
        }
        STDMETHODIMP Reset() override {
            return FakeGuard([&] { return m_owner->DoReset(); });
        }
        STDMETHODIMP Clone(IEnumString** ppenum) override {
            return FakeGuard([&] { return m_owner->DoClone(ppenum); });
        }
    };

    HRESULT DoNext(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) {
        FakeCall call = NewCall("IEnumString::Next");
        call.Add("celt", static_cast<unsigned long>(celt));
        call.Add("rgelt", PtrText(rgelt));
        call.Add("pceltFetched", PtrText(pceltFetched));
        // Set to 0 ahead of the early returns, so a failed call reports nothing fetched. The
        // pointer may be null whatever celt is; rgelt may not.
        if (pceltFetched) *pceltFetched = 0;
        if (Enter(call)) return kServerDied;
        if (!rgelt) return E_POINTER;
        ULONG fetched = 0;
        // With 3 strings, position 1 and celt 5, two strings are copied, the position becomes 3,
        // slots 2 to 4 are set to null and the result is S_FALSE.
        while (fetched < celt && m_pos < m_strings->size()) {
            rgelt[fetched] = CoTaskStrDup((*m_strings)[m_pos]);
            if (!rgelt[fetched]) {
                // Without memory nothing is handed out and the position
                // stays where it was.
                for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(rgelt[i]);
                // Also clears the slots freed just above, so the caller cannot free them a second
                // time.
                for (ULONG i = 0; i < celt; ++i) rgelt[i] = nullptr;
                // The position moved once per copied string, so taking off fetched restores the
                // value it had on entry.
                m_pos -= fetched;
                return E_OUTOFMEMORY;
            }
            ++fetched;
            ++m_pos;
        }
        for (ULONG i = fetched; i < celt; ++i) rgelt[i] = nullptr;
        if (pceltFetched) *pceltFetched = fetched;
        // A celt of 0 gives S_OK, even at the end of the list.
        return fetched == celt ? S_OK : S_FALSE;
    }

    HRESULT DoSkip(ULONG celt) {
        FakeCall call = NewCall("IEnumString::Skip");
        call.Add("celt", static_cast<unsigned long>(celt));
        if (Enter(call)) return kServerDied;
        size_t left = m_strings->size() - m_pos;
        // Compared with what is left rather than added first, so a huge celt cannot overflow the
        // position; it stops at the end with S_FALSE.
        if (celt > left) {
            m_pos = m_strings->size();
            return S_FALSE;
        }
        m_pos += celt;
        return S_OK;
    }

    HRESULT DoReset() {
        if (Enter(NewCall("IEnumString::Reset"))) return kServerDied;
        m_pos = 0;
        return S_OK;
    }

    HRESULT DoClone(IEnumString** ppenum) {
        FakeCall call = NewCall("IEnumString::Clone");
        call.Add("ppenum", PtrText(ppenum));
        if (ppenum) *ppenum = nullptr;
        if (Enter(call)) return kServerDied;
        if (!ppenum) return E_POINTER;
        // Shares the list and copies the position, so reading from one enumerator does not move
        // the other. Its label grows by ".clone", which tells the two apart in the log.
        auto* clone = new FakeEnumObject(WorldPtr(), Label() + ".clone", m_strings, m_pos);
        *ppenum = clone->Enum();
        return S_OK;
    }

    // Const and shared, so it lives until the last enumerator using it is gone.
    std::shared_ptr<const std::vector<std::wstring>> m_strings;
    size_t m_pos;
    EnumFacet m_enum;
};

}  // namespace

void CreateFakeEnumString(const std::shared_ptr<FakeOpcWorld>& world, const std::string& label,
                          std::vector<std::wstring> strings, IEnumString** ppEnum, size_t start) {
    // Takes over the caller's vector, so later changes on the caller's side do not reach the
    // enumerator.
    auto shared = std::make_shared<const std::vector<std::wstring>>(std::move(strings));
    auto* obj = new FakeEnumObject(world, label, std::move(shared), start);
    *ppEnum = obj->Enum();  // the object's initial reference
}

}  // namespace talvorn::test

