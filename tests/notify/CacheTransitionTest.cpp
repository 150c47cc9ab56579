// One item's cache through a sequence of value types, each delivered in a
// stream: plain scalars overwrite the cache in place, values that own
// memory (strings, arrays) must be freed when the next value replaces them
// and must never be shared with a callback's arrays. The fixture's leak
// check catches a string or array left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NotifyFixture.h"
#include "item/OPCItem.h"

namespace talvorn::test {
namespace {

class CacheTransitionTest : public NotifyTest {
protected:
    void SetUp() override {
        AddGroup(true, 77);
        AddItems(1, 500);
    }
};

OwnedVariant Decimal() {
    VARIANT v;
    VariantInit(&v);
    v.decVal.scale = 2;
    v.decVal.sign = DECIMAL_NEG;
    v.decVal.Hi32 = 0;
    v.decVal.Lo64 = 12345;
    v.vt = VT_DECIMAL;
    return OwnedVariant(v);
}

TEST_F(CacheTransitionTest, EachValueReplacesTheLastWhateverTheTypesAndNothingIsLeftBehind) {
    auto cb = NewCallback();
    Register(cb.get(), 0);
    const struct {
        const char* label;
        OwnedVariant value;
    } rows[] = {
        {"number", OwnedVariant::I4(7)},
        {"string after number", OwnedVariant::Str(L"first")},
        {"string after string", OwnedVariant::Str(L"second")},
        {"double after string", OwnedVariant::R8(2.5)},
        {"array after double", OwnedVariant::I4Array({1, 2, 3})},
        {"decimal after array", Decimal()},
        {"array after decimal", OwnedVariant::I2Array({4, 5})},
        {"string after array", OwnedVariant::Str(L"third")},
        {"empty after string", OwnedVariant()},
        {"boolean after empty", OwnedVariant::Bool(true)},
        {"date after boolean", OwnedVariant::Date(45000.25)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        cb->calls.clear();
        DeliverData(DataStreamBuilder().Item(1000, row.value, OPC_QUALITY_GOOD).Build());
        OPCItem* item = ItemByServerHandle(1000);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(OwnedVariant(item->Value()).Text(), row.value.Text());
        EXPECT_EQ(item->Quality(), OPC_QUALITY_GOOD);
        ASSERT_EQ(cb->calls.size(), 1u);
        ASSERT_EQ(cb->calls[0].args.size(), 7u);
        // The values array, position 4: its one element is the value sent.
        const OwnedVariant& arg = cb->calls[0].args[3];
        const VARIANT& values = arg.get();
        ASSERT_EQ(values.vt, VT_ARRAY | VT_VARIANT);
        VARIANT* data = nullptr;
        ASSERT_EQ(SafeArrayAccessData(values.parray, reinterpret_cast<void**>(&data)), S_OK);
        EXPECT_EQ(OwnedVariant(data[0]).Text(), row.value.Text());
        SafeArrayUnaccessData(values.parray);
    }
}

}  // namespace
}  // namespace talvorn::test
