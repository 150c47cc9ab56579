// The decision which writer layout a data stream was written in: what each
// stream says by itself, the fallback order where it says nothing, the merge
// of updates from writers of either bitness, and the registered server
// image's machine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "WriterRecords.h"
#include "notify/Notices.h"
#include "notify/ServerImage.h"
#include "notify/StreamLayout.h"
#include "notify/StreamMerge.h"
#include "notify/StreamParser.h"
#include "support/LeakCheckedTest.h"
#include "support/StreamBuilder.h"

namespace talvorn::test {
namespace {

// Builds data streams in the binary form of a 32-bit or a 64-bit writer and checks that the two
// are told apart, or that the fallback is predictable where they cannot be. Bytes go from the
// record helpers through DataStreamBuilder into JudgeDataStream, which says which readings fit,
// and into the either-layout parser, which acts on that. StreamLayoutMemory carries a decision
// from one stream to the next, so the order of parses matters wherever it is used. The last two
// tests cover the other source of a layout, the machine field of a server's executable.
class StreamLayoutTest : public LeakCheckedTest {};

const SHORT kShorts[3] = {7, -8, 9};
const LONG kLong = 42;

// Adds `extra` bytes behind a record, as alignment between records would. The fill is 0xCC and not
// zero, so a reading that strays into the gap does not find a plausible zero length or count
// there.
std::vector<BYTE> Padded(std::vector<BYTE> record, size_t extra) {
    record.resize(record.size() + extra, 0xCC);
    return record;
}

// Comparing these texts with EXPECT_STREQ makes a failed layout check print words instead of a
// bare enum value.
const char* Name(StreamLayout l) {
    return l == StreamLayout::Win32 ? "Win32" : l == StreamLayout::Win64 ? "Win64" : "Unknown";
}

// A string may stop up to 7 bytes short of the next record, which leaves room for padding to 8,
// while a gap of 8 fits neither reading. In the aligned row a 64-bit L"abc" takes 24 + 4 + 6 + 2 =
// 36 bytes and gets 4 more to reach 40. A scalar has no such limit: the 24 bytes of a 64-bit one
// also pass as a 16-byte image, so a scalar speaks against 64-bit just where fewer than 24 bytes
// are left.
TEST_F(StreamLayoutTest, EachStreamSaysWhichLayoutItsPayloadsHoldTogetherIn) {
    struct Row {
        const char* label;
        std::vector<BYTE> stream;
        // Both true means the bytes give no hint, both false that no single layout explains the
        // whole stream. The verdict is Unknown either way, so the flags are checked as well: the
        // parser must accept the first case and refuse the second.
        bool fits32, fits64;
        StreamLayout decided;
    } rows[] = {
        {"32-bit string", DataStreamBuilder().RawItem(1, StringRecord(kWriter32, L"hello")).Build(), true, false,
         StreamLayout::Win32},
        {"64-bit string", DataStreamBuilder().RawItem(1, StringRecord(kWriter64, L"hello")).Build(), false, true,
         StreamLayout::Win64},
        {"64-bit empty string", DataStreamBuilder().RawItem(1, StringRecord(kWriter64, L"")).Build(), false, true,
         StreamLayout::Win64},
        {"32-bit array", DataStreamBuilder().RawItem(1, ArrayRecord(kWriter32, VT_I2, 2, 3, 0, kShorts)).Build(),
         true, false, StreamLayout::Win32},
        // Read as a 32-bit writer's, the descriptor has no dimension: an
        // array that the other reading rebuilds does not fit this one.
        {"64-bit array", DataStreamBuilder().RawItem(1, ArrayRecord(kWriter64, VT_I2, 2, 3, 0, kShorts)).Build(),
         false, true, StreamLayout::Win64},
        {"64-bit records aligned to 8",
         DataStreamBuilder()
             .RawItem(1, Padded(StringRecord(kWriter64, L"abc"), 4))
             .RawItem(2, Padded(ArrayRecord(kWriter64, VT_I2, 2, 3, 0, kShorts), 2))
             .RawItem(3, ScalarRecord(kWriter64, VT_I4, &kLong, 4))
             .Build(),
         false, true, StreamLayout::Win64},
        {"64-bit string and 32-bit array", DataStreamBuilder()
                                               .RawItem(1, StringRecord(kWriter64, L"abc"))
                                               .RawItem(2, ArrayRecord(kWriter32, VT_I2, 2, 3, 0, kShorts))
                                               .Build(),
         false, false, StreamLayout::Unknown},
        {"scalars only", DataStreamBuilder().RawItem(1, ScalarRecord(kWriter64, VT_I4, &kLong, 4)).Build(), true,
         true, StreamLayout::Unknown},
        {"no items", DataStreamBuilder().Build(), true, true, StreamLayout::Unknown},
        // A 32-bit writer's last scalar is 16 bytes: no 24-byte image fits.
        {"32-bit scalar last", DataStreamBuilder().RawItem(1, ScalarRecord(kWriter32, VT_I4, &kLong, 4)).Build(),
         true, false, StreamLayout::Win32},
        {"a string that fits both", DataStreamBuilder().RawItem(1, AmbiguousStringRecord()).Build(), true, true,
         StreamLayout::Unknown},
        {"string 8 bytes short of the next record",
         DataStreamBuilder()
             .RawItem(1, Padded(StringRecord(kWriter32, L"abc"), 8))
             .RawItem(2, ScalarRecord(kWriter32, VT_I4, &kLong, 4))
             .Build(),
         false, false, StreamLayout::Unknown},
        {"string 7 bytes short of the next record",
         DataStreamBuilder()
             .RawItem(1, Padded(StringRecord(kWriter32, L"abc"), 7))
             .RawItem(2, ScalarRecord(kWriter32, VT_I4, &kLong, 4))
             .Build(),
         true, false, StreamLayout::Win32},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const LayoutVerdict v = JudgeDataStream(row.stream.data(), row.stream.size());
        EXPECT_EQ(v.fits32, row.fits32);
        EXPECT_EQ(v.fits64, row.fits64);
        EXPECT_STREQ(Name(v.Decided()), Name(row.decided));
        // A stream that fits neither is refused whatever the fallback.
        for (StreamLayout fallback : {StreamLayout::Win32, StreamLayout::Win64}) {
            ParsedDataStream parsed;
            // Starts as Unknown so that a parse returning Ok without reporting its layout fails
            // the comparison below.
            StreamLayout used = StreamLayout::Unknown;
            const ParseResult r =
                ParseDataStreamOfEitherLayout(row.stream.data(), row.stream.size(), fallback, &parsed, &used);
            if (!row.fits32 && !row.fits64) {
                EXPECT_NE(r, ParseResult::Ok);
                EXPECT_TRUE(parsed.items.empty());
            } else {
                EXPECT_EQ(r, ParseResult::Ok);
                // What the stream decides wins over the fallback. The 64-bit string gives Win64
                // even with a Win32 fallback, while the scalars-only stream gives whichever
                // fallback the loop passes.
                EXPECT_STREQ(Name(used), Name(row.decided != StreamLayout::Unknown ? row.decided : fallback));
            }
        }
    }
}

// Each value kind, read as the layout its writer used, gives the same
// parsed record whichever writer wrote it.
TEST_F(StreamLayoutTest, BothLayoutsParseToTheSameRecords) {
    // Each entry builds one kind of record for the writer it is given, so the narrow and the wide
    // stream differ in layout and not in meaning. The lambdas capture nothing, which lets them
    // convert to plain function pointers; a new entry may use globals such as kShorts but no local
    // of this test.
    std::vector<BYTE> (*records[])(const Writer&) = {
        [](const Writer& w) { return ScalarRecord(w, VT_I4, &kLong, 4); },
        [](const Writer& w) { return StringRecord(w, L"text"); },
        [](const Writer& w) { return StringRecord(w, L""); },
        [](const Writer& w) { return ArrayRecord(w, VT_I2, 2, 3, -4, kShorts); },
        [](const Writer& w) { return ArrayRecord(w, VT_I4, 4, 0, 0, nullptr); },
        // Not rebuilt from either: an array of strings, a 2-dimensional one.
        [](const Writer& w) { return ArrayRecord(w, VT_BSTR, static_cast<DWORD>(w.pointer), 1, 0, kShorts); },
        [](const Writer& w) {
            auto r = ArrayRecord(w, VT_I2, 2, 1, 0, kShorts);
            // The descriptor starts w.stride bytes in, right behind the VARIANT image, and its
            // first field is the number of dimensions. That field is little-endian, so writing its
            // low byte is enough to turn 1 into 2.
            r[w.stride] = 2;
            return r;
        },
    };
    for (size_t k = 0; k < sizeof records / sizeof records[0]; ++k) {
        SCOPED_TRACE("record kind " + std::to_string(k));
        ParsedDataStream narrow, wide;
        // The trailing string is what settles the layout. A 64-bit scalar alone would fit both
        // readings, and the parse would then follow the fallback.
        auto s32 = DataStreamBuilder().RawItem(1, records[k](kWriter32)).RawItem(2, StringRecord(kWriter32, L"x")).Build();
        auto s64 = DataStreamBuilder().RawItem(1, records[k](kWriter64)).RawItem(2, StringRecord(kWriter64, L"x")).Build();
        StreamLayout used32, used64;
        // The fallback passed is the opposite of the writer's layout here and in the next parse,
        // so the right records come out just if the stream's own evidence overrides it.
        ASSERT_EQ(ParseDataStreamOfEitherLayout(s32.data(), s32.size(), StreamLayout::Win64, &narrow, &used32),
                  ParseResult::Ok);
        ASSERT_EQ(ParseDataStreamOfEitherLayout(s64.data(), s64.size(), StreamLayout::Win32, &wide, &used64),
                  ParseResult::Ok);
        EXPECT_EQ(used32, StreamLayout::Win32);
        EXPECT_EQ(used64, StreamLayout::Win64);
        ASSERT_EQ(narrow.items.size(), 2u);
        ASSERT_EQ(wide.items.size(), 2u);
        const ParsedValue& a = narrow.items[0].value;
        const ParsedValue& b = wide.items[0].value;
        EXPECT_EQ(a.form, b.form);
        EXPECT_EQ(a.vt, b.vt);
        EXPECT_EQ(std::memcmp(a.image, b.image, 2), 0);
        // In an image, bytes 8 to 15 are the value itself and lie at the same place in both
        // layouts. In the other forms they belong to the writer's pointer field, which means
        // nothing to a reader, so they are not compared.
        if (a.form == ValueForm::Image) {
            EXPECT_EQ(std::memcmp(a.image + 8, b.image + 8, 8), 0);
        }
        EXPECT_EQ(a.chars, b.chars);
        EXPECT_EQ(a.cElements, b.cElements);
        EXPECT_EQ(a.cbElements, b.cbElements);
        // Widening cElements before the product keeps it from wrapping in a 64-bit build. A length
        // of zero, as for the empty string or the array without elements, skips memcmp, so payload
        // need not be a valid pointer then.
        const size_t bytes = a.form == ValueForm::String ? a.chars * 2u : size_t(a.cElements) * a.cbElements;
        if (bytes) {
            EXPECT_EQ(std::memcmp(a.payload, b.payload, bytes), 0);
        }
    }
}

// Where a stream says nothing: the layout the connection last decided, then
// the registered image's, then this process's own.
TEST_F(StreamLayoutTest, UndecidedStreamsFallBackOnTheLastDecisionThenTheRegisteredImage) {
    const auto ambiguous = DataStreamBuilder().RawItem(1, AmbiguousStringRecord()).Build();
    const auto narrow = DataStreamBuilder().RawItem(1, StringRecord(kWriter32, L"n")).Build();
    const auto wide = DataStreamBuilder().RawItem(1, StringRecord(kWriter64, L"w")).Build();
    // Returns how many characters the ambiguous record yields through `m`, which reveals the
    // layout the memory chose. The bytes are the same on each call, so a different count must come
    // from state kept in `m`. An empty result gives 0, which matches neither expected count.
    // ASSERT cannot be used here because the lambda returns a value.
    auto charsOf = [&](StreamLayoutMemory& m) {
        ParsedDataStream parsed;
        EXPECT_EQ(m.Parse(ambiguous.data(), ambiguous.size(), &parsed), ParseResult::Ok);
        return parsed.items.empty() ? 0u : parsed.items[0].value.chars;
    };
    // Both readings end at the same byte: six characters behind a 16-byte image take 16 + 4 + 12 +
    // 2 = 34 bytes, and two behind a 24-byte image take 24 + 4 + 4 + 2 = 34. The end of the record
    // therefore rules out neither.
    const ULONG k32 = 6, k64 = 2;  // the ambiguous record read each way

    StreamLayoutMemory fresh;
    // With nothing decided and nothing registered, the running process's own layout is what
    // remains, so the expected count depends on the bitness of the test build.
    EXPECT_EQ(charsOf(fresh), OwnStreamLayout() == StreamLayout::Win64 ? k64 : k32);
    EXPECT_EQ(fresh.Last(), StreamLayout::Unknown) << "an undecided stream decided something";

    for (StreamLayout registered : {StreamLayout::Win32, StreamLayout::Win64}) {
        SCOPED_TRACE(std::string("registered ") + Name(registered));
        StreamLayoutMemory m;
        // Both values are tried, so one of them differs from the process's own layout and shows
        // that the registration comes before it.
        m.SetRegistered(registered);
        EXPECT_EQ(charsOf(m), registered == StreamLayout::Win64 ? k64 : k32);
        ParsedDataStream parsed;
        // From here on decided streams outrank the registration. Narrow, wide, narrow makes the
        // memory change in both directions, and the repeated read after the wide stream shows that
        // an undecided stream does not overwrite what was kept.
        ASSERT_EQ(m.Parse(narrow.data(), narrow.size(), &parsed), ParseResult::Ok);
        EXPECT_EQ(charsOf(m), k32) << "after a 32-bit writer's stream";
        ASSERT_EQ(m.Parse(wide.data(), wide.size(), &parsed), ParseResult::Ok);
        EXPECT_EQ(charsOf(m), k64) << "after a 64-bit writer's stream";
        EXPECT_EQ(charsOf(m), k64) << "an undecided stream keeps the last decision";
        ASSERT_EQ(m.Parse(narrow.data(), narrow.size(), &parsed), ParseResult::Ok);
        EXPECT_EQ(charsOf(m), k32) << "back to the 32-bit writer";
    }
}

// Frees its stream on leaving scope, also when a failed ASSERT returns early. One constructor
// allocates a stream from bytes, the other takes over a pointer that must then not be freed
// elsewhere. Copying is deleted because two owners would free the same stream twice.
struct OwnedCopy {
    explicit OwnedCopy(const std::vector<BYTE>& b) : p(AllocPostedStream(b.data(), b.size())) {}
    explicit OwnedCopy(PostedStream* q) : p(q) {}
    ~OwnedCopy() {
        if (p) FreePostedStream(p);
    }
    OwnedCopy(const OwnedCopy&) = delete;
    OwnedCopy& operator=(const OwnedCopy&) = delete;
    PostedStream* p;
};

// Updates of a server replaced between them merge into one stream in the
// newer one's layout that holds every item's latest value.
TEST_F(StreamLayoutTest, UpdatesOfWritersOfEitherBitnessMergeInTheNewerLayout) {
    // The four pairs cover merges within one layout as well as conversion in either direction.
    for (const Writer* older : {&kWriter32, &kWriter64}) {
        for (const Writer* newer : {&kWriter32, &kWriter64}) {
            SCOPED_TRACE(std::string(older->name) + " then " + newer->name);
            OwnedCopy a(DataStreamBuilder()
                            .RawItem(1000, StringRecord(*older, L"first"))
                            .RawItem(1001, ScalarRecord(*older, VT_I4, &kLong, 4))
                            .Build());
            OwnedCopy b(DataStreamBuilder().RawItem(1002, ArrayRecord(*newer, VT_I2, 2, 3, 0, kShorts)).Build());
            // Starts without any decision, which is enough: the older stream holds a string and
            // the newer one an array, so each settles its own layout.
            StreamLayoutMemory layouts;
            PostedStream* out = nullptr;
            ASSERT_EQ(MergeDataStreams(*a.p, *b.p, &layouts, &out), MergeOutcome::Merged);
            OwnedCopy merged(out);
            const LayoutVerdict v = JudgeDataStream(merged.p->bytes, merged.p->cb);
            // When the writers differ, the older string and scalar have to be rewritten. Left in
            // their old form beside the newer array, they would share no layout with it and the
            // verdict would be Unknown, as in the mixed row of the first test.
            EXPECT_STREQ(Name(v.Decided()), newer == &kWriter64 ? "Win64" : "Win32");
            ParsedDataStream parsed;
            ASSERT_EQ(ParseDataStreamOfEitherLayout(merged.p->bytes, merged.p->cb, StreamLayout::Unknown, &parsed),
                      ParseResult::Ok);
            // The two inputs have no item number in common, so nothing is replaced: the older
            // stream's two items come first, then the newer one's.
            ASSERT_EQ(parsed.items.size(), 3u);
            EXPECT_EQ(parsed.items[0].value.form, ValueForm::String);
            EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(parsed.items[0].value.payload),
                                   parsed.items[0].value.chars),
                      L"first");
            LONG l = 0;
            std::memcpy(&l, parsed.items[1].value.image + 8, 4);
            EXPECT_EQ(l, kLong);
            EXPECT_EQ(parsed.items[2].value.form, ValueForm::Array);
            EXPECT_EQ(std::memcmp(parsed.items[2].value.payload, kShorts, sizeof kShorts), 0);
        }
    }
}

// Zero and a machine that is not recognised must give Unknown rather than either layout, so that a
// guess is not taken for a registered fact.
TEST_F(StreamLayoutTest, PeMachinesGiveTheirProcessLayout) {
    struct Row {
        WORD machine;
        StreamLayout layout;
    } rows[] = {{0x014C, StreamLayout::Win32}, {0x01C4, StreamLayout::Win32}, {0x8664, StreamLayout::Win64},
                {0xAA64, StreamLayout::Win64}, {0x0200, StreamLayout::Win64}, {0x0000, StreamLayout::Unknown},
                {0x0166, StreamLayout::Unknown}};
    for (const Row& row : rows) EXPECT_EQ(LayoutOfPeMachine(row.machine), row.layout) << std::hex << row.machine;
}

// A class whose LocalServer32 names a file this test writes: quoted or not,
// with arguments, a missing file, a file that is no PE image.
TEST_F(StreamLayoutTest, TheRegisteredImageIsReadFromLocalServer32) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // The blanks in the directory name matter. The unquoted row's path contains them, so cutting
    // the command at its first blank would name a file that does not exist.
    const std::wstring dir = std::wstring(temp) + L"talvorn layout test";
    // The result is ignored because the directory may remain from an earlier run. If it really
    // cannot be made, creating the first file fails.
    CreateDirectoryW(dir.c_str(), nullptr);
    // Writes a minimal image: "MZ" at 0, the header offset 0x40 stored at 0x3C, the signature at
    // 0x40 and the machine at 0x44, in 0x48 bytes. Without `pe` the signature stays zero but the
    // machine is still written, so a reader that skipped the signature would report a layout for
    // notpe.exe.
    auto writeImage = [&](const std::wstring& name, WORD machine, bool pe) {
        std::vector<BYTE> bytes(0x48, 0);
        bytes[0] = 'M';
        bytes[1] = 'Z';
        const LONG at = 0x40;
        std::memcpy(bytes.data() + 0x3C, &at, 4);
        if (pe) std::memcpy(bytes.data() + 0x40, "PE\0\0", 4);
        std::memcpy(bytes.data() + 0x44, &machine, 2);
        const std::wstring path = dir + L"\\" + name;
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        EXPECT_NE(f, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        // The file was opened without sharing, so it has to be closed before the lookup can open
        // it.
        CloseHandle(f);
        return path;
    };
    const std::wstring x64 = writeImage(L"server64.exe", 0x8664, true);
    const std::wstring x86 = writeImage(L"server32.exe", 0x014C, true);
    const std::wstring notPe = writeImage(L"notpe.exe", 0x8664, false);

    // {6B1C2A3E-5D4F-4E70-9A81-1C0FFEE0DA7A}: no class of anyone's.
    const CLSID clsid = {0x6b1c2a3e, 0x5d4f, 0x4e70, {0x9a, 0x81, 0x1c, 0x0f, 0xfe, 0xe0, 0xda, 0x7a}};
    // Must spell the same class as `clsid`: the test writes under this text, while the lookup is
    // given the binary form.
    const wchar_t* key = L"CLSID\\{6B1C2A3E-5D4F-4E70-9A81-1C0FFEE0DA7A}";
    struct Row {
        const char* label;
        std::wstring command;
        StreamLayout layout;
    } rows[] = {
        {"quoted, with arguments", L"\"" + x64 + L"\" /Automation", StreamLayout::Win64},
        {"unquoted path with a blank, with arguments", x64 + L" -Embedding", StreamLayout::Win64},
        {"unquoted, alone", x86, StreamLayout::Win32},
        {"not a PE image", L"\"" + notPe + L"\"", StreamLayout::Unknown},
        {"missing file", L"\"" + dir + L"\\none.exe\"", StreamLayout::Unknown},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        HKEY k = nullptr;
        // Opens the key if an earlier row created it, so each row replaces the command of the one
        // before.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::wstring(key) + L"\\LocalServer32").c_str(), 0, nullptr,
                                  0, KEY_SET_VALUE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // The null name addresses the key's default value. The size is in bytes and includes the
        // terminator, as REG_SZ requires.
        RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(row.command.c_str()),
                       static_cast<DWORD>((row.command.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
        EXPECT_EQ(RegisteredServerLayout(clsid), row.layout);
    }
    // Serves as cleanup and as the setup of the last case. The whole tree goes, since
    // LocalServer32 is a subkey of the class.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
    EXPECT_EQ(RegisteredServerLayout(clsid), StreamLayout::Unknown) << "no LocalServer32";
    // The files go first because RemoveDirectoryW removes only an empty directory.
    for (const std::wstring& p : {x64, x86, notPe}) DeleteFileW(p.c_str());
    RemoveDirectoryW(dir.c_str());
}

}  // namespace
}  // namespace talvorn::test
