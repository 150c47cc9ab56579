// The arrays of one data-change fan-out: every callback receives arrays no
// other callback and no cache shares, whatever a callback does to the
// arrays it was handed (a C++ client may write into them, free the strings
// in them, or keep them past the call in its own right).
#include <gtest/gtest.h>

#include <functional>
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

// A callback that records what it was handed (handles, value texts,
// qualities) and then does `act` to its arguments.
class ActingCallback : public CallbackDispatchOf<IDispatch> {
public:
    struct Seen {
        std::vector<LONG> handles;
        std::vector<std::string> values;
        std::vector<LONG> qualities;
    };
    std::vector<Seen> seen;
    std::function<void(DISPPARAMS*)> act;

private:
    ~ActingCallback() override = default;
    HRESULT OnCall(DISPID dispid, WORD, DISPPARAMS* params) override {
        if (dispid != kDispOnDataChange || !params || params->cArgs != 7) return S_OK;
        Seen s;
        s.handles = ArrayElements<LONG>(params->rgvarg[4].parray);
        s.qualities = ArrayElements<LONG>(params->rgvarg[2].parray);
        for (const VARIANT& v : ArrayElements<VARIANT>(params->rgvarg[3].parray)) {
            OwnedVariant owned;
            *owned.get() = v;  // ArrayElements copied it; this owner frees it
            s.values.push_back(owned.Text());
        }
        seen.push_back(s);
        if (act) act(params);
        return S_OK;
    }
};

struct ActingRelease {
    void operator()(ActingCallback* p) const { p->Release(); }
};
using ActingPtr = std::unique_ptr<ActingCallback, ActingRelease>;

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

// The arrays a callback was handed serve the next delivery again only
// while they are as they were made; whatever the callback did to them, the
// next callback gets exactly the next stream's items.
TEST_F(FanOutArraysTest, WhatACallbackDidToItsArraysNeverReachesTheNextDelivery) {
    static SAFEARRAY* s_locked = nullptr;
    const struct {
        const char* label;
        std::function<void(DISPPARAMS*)> act;
    } rows[] = {
        {"leaves them", nullptr},
        {"writes strings into every value",
         [](DISPPARAMS* p) {
             VARIANT* v = nullptr;
             if (FAILED(SafeArrayAccessData(p->rgvarg[3].parray, reinterpret_cast<void**>(&v)))) return;
             for (ULONG i = 0; i < p->rgvarg[3].parray->rgsabound[0].cElements; ++i) {
                 VariantClear(&v[i]);
                 v[i].vt = VT_BSTR;
                 v[i].bstrVal = SysAllocString(L"left by the callback");
             }
             SafeArrayUnaccessData(p->rgvarg[3].parray);
         }},
        {"keeps the values locked",
         [](DISPPARAMS* p) {
             s_locked = p->rgvarg[3].parray;
             SafeArrayLock(s_locked);
         }},
        {"shifts the qualities' lower bound",
         [](DISPPARAMS* p) {
             SAFEARRAYBOUND bound = {p->rgvarg[2].parray->rgsabound[0].cElements, 3};
             SafeArrayRedim(p->rgvarg[2].parray, &bound);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ActingPtr cb(new ActingCallback());
        cb->act = row.act;
        LONG cookie = 0;
        ASSERT_EQ(m_group->AsyncIOPart().RegisterCallback(0, cb.get(), &cookie), S_OK);
        DeliverData(DataStreamBuilder().Item(1001, OwnedVariant::Str(L"a")).Item(1000, OwnedVariant::I4(1)).Build());
        std::vector<BYTE> locked;
        if (s_locked) {
            // What the callback kept, as it was handed over.
            for (const VARIANT& v : ArrayElements<VARIANT>(s_locked)) {
                OwnedVariant owned;
                *owned.get() = v;
                locked.push_back(owned.Text() == OwnedVariant::Str(L"a").Text() ? 1 : 0);
            }
        }
        cb->act = nullptr;
        DeliverData(DataStreamBuilder().Item(1000, OwnedVariant::R8(2.5), 0xC0).Item(1001, OwnedVariant::I2(3)).Build());
        DeliverData(DataStreamBuilder().Item(1001, OwnedVariant::Str(L"b"), 0x40).Build());
        ASSERT_EQ(cb->seen.size(), 3u);
        EXPECT_EQ(cb->seen[0].handles, (std::vector<LONG>{501, 500}));
        EXPECT_EQ(cb->seen[0].values, (std::vector<std::string>{OwnedVariant::Str(L"a").Text(),
                                                                 OwnedVariant::I4(1).Text()}));
        EXPECT_EQ(cb->seen[1].handles, (std::vector<LONG>{500, 501}));
        EXPECT_EQ(cb->seen[1].values, (std::vector<std::string>{OwnedVariant::R8(2.5).Text(),
                                                                 OwnedVariant::I2(3).Text()}));
        EXPECT_EQ(cb->seen[1].qualities, (std::vector<LONG>{0xC0, OPC_QUALITY_GOOD}));
        EXPECT_EQ(cb->seen[2].handles, (std::vector<LONG>{501}));
        EXPECT_EQ(cb->seen[2].values, (std::vector<std::string>{OwnedVariant::Str(L"b").Text()}));
        EXPECT_EQ(cb->seen[2].qualities, (std::vector<LONG>{0x40}));
        if (s_locked) {
            // Nothing wrote into the array the callback kept.
            std::vector<BYTE> after;
            for (const VARIANT& v : ArrayElements<VARIANT>(s_locked)) {
                OwnedVariant owned;
                *owned.get() = v;
                after.push_back(owned.Text() == OwnedVariant::Str(L"a").Text() ? 1 : 0);
            }
            EXPECT_EQ(after, locked);
            EXPECT_EQ(after, (std::vector<BYTE>{1, 0}));
            SafeArrayUnlock(s_locked);
            SafeArrayDestroy(s_locked);
            s_locked = nullptr;
        }
        EXPECT_EQ(m_group->AsyncIOPart().UnregisterCallback(cookie), S_OK);
    }
}

}  // namespace
}  // namespace talvorn::test
