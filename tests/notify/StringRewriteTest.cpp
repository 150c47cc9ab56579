// Strings that arrive as long as the ones before them are written over the
// cached string and over the string of the kept notice array: every reader
// must still see exactly what each stream carried, and a copy taken out of
// the cache before must keep what it held.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "NotifyFixture.h"
#include "frame/DateTime.h"
#include "item/OPCItem.h"

namespace talvorn::test {
namespace {

const WORD kUncertain = 0x40;

class StringRewriteTest : public NotifyTest {
protected:
    void SetUp() override {
        AddGroup(true);
        AddItems(2);
        for (CallbackPtr& cb : cbs) {
            cb = NewCallback();
            Register(cb.get(), 0);
        }
    }
    // The value texts the callback's k-th call was handed.
    static std::vector<std::string> ValuesOf(const RecordingCallback& cb, size_t k) {
        std::vector<std::string> out;
        if (k >= cb.calls.size() || cb.calls[k].args.size() != 7) return out;
        for (const VARIANT& v : ArrayElements<VARIANT>(cb.calls[k].args[3].get().parray)) {
            OwnedVariant owned;
            *owned.get() = v;  // ArrayElements copied it; this owner frees it
            out.push_back(owned.Text());
        }
        return out;
    }
    // Callbacks registered first and last: the first gets copies, the last
    // the kept arrays themselves.
    CallbackPtr cbs[2];
};

TEST_F(StringRewriteTest, EveryReaderSeesEachStreamsStringWhateverItsLength) {
    struct Step {
        const wchar_t* text;     // null: the item carries the integer 7
        std::optional<DWORD> byteLength;
        WORD quality;
    };
    const struct {
        const char* label;
        std::vector<Step> steps;
    } rows[] = {
        {"the same length", {{L"abcd", {}, OPC_QUALITY_GOOD}, {L"wxyz", {}, kUncertain}, {L"1234", {}, OPC_QUALITY_GOOD}}},
        {"shorter, then longer", {{L"abcdef", {}, OPC_QUALITY_GOOD}, {L"ab", {}, OPC_QUALITY_GOOD}, {L"abcdefgh", {}, kUncertain}}},
        {"empty twice", {{L"", {}, OPC_QUALITY_GOOD}, {L"", {}, kUncertain}}},
        {"an odd byte length keeps whole units", {{L"abcd", 7, OPC_QUALITY_GOOD}, {L"wxyz", 7, kUncertain}}},
        {"a number in between", {{L"abcd", {}, OPC_QUALITY_GOOD}, {nullptr, {}, OPC_QUALITY_GOOD}, {L"wxyz", {}, kUncertain}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        for (CallbackPtr& cb : cbs) cb->calls.clear();
        OwnedVariant before;  // what a client took out of the cache before each step
        std::string beforeText;
        for (size_t k = 0; k < row.steps.size(); ++k) {
            const Step& step = row.steps[k];
            SCOPED_TRACE("step " + std::to_string(k));
            FILETIME stamp = {0x10000000u + static_cast<DWORD>(k), 0x01D00000u};
            DataStreamBuilder b;
            if (step.text)
                b.StringItem(1000, step.text, step.byteLength, step.quality, stamp);
            else
                b.Item(1000, OwnedVariant::I4(7), step.quality, stamp);
            b.StringItem(1001, L"same", std::nullopt);
            OPCItem* item = ItemByServerHandle(1000);
            ASSERT_NE(item, nullptr);
            ASSERT_EQ(VariantCopy(before.put(), const_cast<VARIANT*>(&item->Value())), S_OK);
            beforeText = before.Text();
            DeliverData(b.Build());

            std::wstring sent = step.text ? step.text : L"";
            if (step.byteLength) sent.resize(*step.byteLength / 2);
            const std::string expected = step.text ? OwnedVariant::Str(sent).Text() : OwnedVariant::I4(7).Text();
            EXPECT_EQ(OwnedVariant(item->Value()).Text(), expected);
            if (step.text) {
                ASSERT_EQ(item->Value().vt, VT_BSTR);
                EXPECT_EQ(SysStringLen(item->Value().bstrVal), sent.size());
            }
            EXPECT_EQ(item->Quality(), step.quality);
            DATE date = 0;
            ASSERT_TRUE(FileTimeToLocalDate(stamp, &date));
            EXPECT_EQ(item->TimeStamp().Date(), date);
            EXPECT_EQ(before.Text(), beforeText);
            for (CallbackPtr& cb : cbs) {
                ASSERT_EQ(cb->calls.size(), k + 1);
                EXPECT_EQ(ValuesOf(*cb, k), (std::vector<std::string>{expected, OwnedVariant::Str(L"same").Text()}));
            }
        }
    }
}

}  // namespace
}  // namespace talvorn::test
