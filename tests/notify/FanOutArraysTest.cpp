// The arrays of one data-change fan-out: every callback receives arrays no
// other callback and no cache shares, whatever a callback does to the
// arrays it was handed (a C++ client may write into them, free the strings
// in them, or keep them past the call in its own right).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NotifyFixture.h"
#include "item/OPCItem.h"
#include "support/CallbackDispatch.h"

namespace talvorn::test {
namespace {

// A callback that records the handles and values it was handed and then
// overwrites every element of its four arrays in place, freeing the strings
// among the values.
class ScribblingCallback : public CallbackDispatchOf<IDispatch> {
public:
    std::vector<std::vector<LONG>> handles;
    std::vector<std::vector<std::wstring>> values;
    bool scribble = true;

private:
    ~ScribblingCallback() override = default;
    HRESULT OnCall(DISPID dispid, WORD, DISPPARAMS* params) override {
        if (dispid != kDispOnDataChange || !params || params->cArgs != 7) return S_OK;
        SAFEARRAY* stamps = params->rgvarg[0].parray;
        SAFEARRAY* qualities = params->rgvarg[2].parray;
        SAFEARRAY* vals = params->rgvarg[3].parray;
        SAFEARRAY* hs = params->rgvarg[4].parray;
        handles.push_back(ArrayElements<LONG>(hs));
        std::vector<std::wstring> seen;
        VARIANT* v = nullptr;
        LONG* h = nullptr;
        LONG* q = nullptr;
        DATE* t = nullptr;
        if (FAILED(SafeArrayAccessData(vals, reinterpret_cast<void**>(&v)))) return S_OK;
        SafeArrayAccessData(hs, reinterpret_cast<void**>(&h));
        SafeArrayAccessData(qualities, reinterpret_cast<void**>(&q));
        SafeArrayAccessData(stamps, reinterpret_cast<void**>(&t));
        const ULONG n = vals->rgsabound[0].cElements;
        for (ULONG i = 0; i < n; ++i) {
            seen.push_back(v[i].vt == VT_BSTR ? std::wstring(v[i].bstrVal ? v[i].bstrVal : L"(null)")
                                              : L"vt" + std::to_wstring(v[i].vt));
            if (!scribble) continue;
            VariantClear(&v[i]);
            v[i].vt = VT_I4;
            v[i].lVal = -7;
            h[i] = -7;
            q[i] = -7;
            t[i] = -7.0;
        }
        SafeArrayUnaccessData(stamps);
        SafeArrayUnaccessData(qualities);
        SafeArrayUnaccessData(hs);
        SafeArrayUnaccessData(vals);
        values.push_back(seen);
        return S_OK;
    }
};

struct ScribblerRelease {
    void operator()(ScribblingCallback* p) const { p->Release(); }
};
using ScribblerPtr = std::unique_ptr<ScribblingCallback, ScribblerRelease>;

class FanOutArraysTest : public NotifyTest {
protected:
    void SetUp() override {
        AddGroup(true, 77);
        AddItems(2, 500);
    }
    LONG RegisterScribbler(ScribblingCallback* cb) {
        LONG cookie = 0;
        EXPECT_EQ(m_group->AsyncIOPart().RegisterCallback(0, cb, &cookie), S_OK);
        return cookie;
    }
    std::vector<BYTE> Stream(const wchar_t* text) const {
        return DataStreamBuilder().Item(1001, OwnedVariant::Str(text)).Item(1000, OwnedVariant::I4(5)).Build();
    }
};

TEST_F(FanOutArraysTest, NoCallbackSeesWhatAnotherDidToItsArraysNorDoesTheCache) {
    // Row: which of the three registrations write into their arrays (the
    // fan-out's order is the group's, so each one writing alone is a row).
    const struct {
        const char* label;
        bool scribbles[3];
    } rows[] = {
        {"the first registered writes", {true, false, false}},
        {"the second registered writes", {false, true, false}},
        {"the third registered writes", {false, false, true}},
        {"all write", {true, true, true}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ScribblerPtr cbs[3] = {ScribblerPtr(new ScribblingCallback()), ScribblerPtr(new ScribblingCallback()),
                               ScribblerPtr(new ScribblingCallback())};
        LONG cookies[3] = {};
        for (int k = 0; k < 3; ++k) {
            cbs[k]->scribble = row.scribbles[k];
            cookies[k] = RegisterScribbler(cbs[k].get());
        }
        DeliverData(Stream(L"first"));
        DeliverData(Stream(L"second"));
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(cbs[k]->values.size(), 2u) << "callback " << k;
            EXPECT_EQ(cbs[k]->values[0], (std::vector<std::wstring>{L"first", L"vt3"})) << "callback " << k;
            EXPECT_EQ(cbs[k]->values[1], (std::vector<std::wstring>{L"second", L"vt3"})) << "callback " << k;
            EXPECT_EQ(cbs[k]->handles[1], (std::vector<LONG>{501, 500})) << "callback " << k;
        }
        OPCItem* text = ItemByServerHandle(1001);
        ASSERT_NE(text, nullptr);
        ASSERT_EQ(text->Value().vt, VT_BSTR);
        EXPECT_STREQ(text->Value().bstrVal, L"second");
        EXPECT_EQ(text->Quality(), OPC_QUALITY_GOOD);
        for (LONG cookie : cookies) EXPECT_EQ(m_group->AsyncIOPart().UnregisterCallback(cookie), S_OK);
    }
}

}  // namespace
}  // namespace talvorn::test
