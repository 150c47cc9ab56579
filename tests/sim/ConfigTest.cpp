// The configuration language of the simulation server, parsed in this
// process (the server's own parser, linked in), and the executable's
// --check mode on files.
#include <gtest/gtest.h>

#include <set>

#include "AddressSpace.h"
#include "Config.h"
#include "SimClient.h"
#include "opcda.h"

using namespace talvorn::sim;

namespace {

// Feeds configuration text to the parser in this process and inspects the resulting Config or the
// error message, then runs the server executable on files and looks at its exit code. Parse and
// Find serve the parsing tests: text goes in, and items are fetched by ID for closer checks. The
// filter matcher and the ID syntax check are called directly with small tables. The in-process
// tests need no running server and share no state, as each uses its own Config.
bool Parse(const std::wstring& text, Config* c, std::wstring* error) { return ParseConfig(text, c, error); }

// Compares IDs exactly, including case, although the parser treats IDs that differ only in case as
// duplicates. Returns null when nothing matches; otherwise the pointer refers into c.items and is
// valid only while that vector lives unchanged.
const ItemConfig* Find(const Config& c, const wchar_t* id) {
    for (const auto& i : c.items)
        if (i.id == id) return &i;
    return nullptr;
}

}  // namespace

TEST(ConfigTest, TheBuiltInAddressSpaceParses) {
    Config c;
    std::wstring error;
    ASSERT_TRUE(Parse(L"", &c, &error)) << error.c_str();
    // The flat branch is not part of this count: its 1000 items exist here only as a setting, not
    // as entries in c.items. Adding or removing a built-in item means changing this number and the
    // totals in the two tests that follow.
    EXPECT_EQ(49u, c.items.size());
    std::set<std::wstring> ids;
    for (const auto& i : c.items) ids.insert(i.id);
    // The set drops repeats, so equal sizes prove that no ID occurs twice.
    EXPECT_EQ(c.items.size(), ids.size());
    // Every simple automation type has a register, and the arrays are there.
    const VARTYPE types[] = {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_BOOL,
                             VT_ARRAY | VT_I2, VT_ARRAY | VT_R8, VT_ARRAY | VT_UI1};
    for (VARTYPE vt : types) {
        bool found = false;
        // The type alone is not enough: the item must be a register and writable, so a signal of
        // the same type does not count.
        for (const auto& i : c.items)
            if (i.behaviour == Behaviour::Register && i.vt == vt && (i.access & OPC_WRITEABLE)) found = true;
        EXPECT_TRUE(found) << std::hex << vt;
    }
    const ItemConfig* limited = Find(c, L"Registers.Limited");
    ASSERT_NE(nullptr, limited);
    EXPECT_TRUE(limited->hasLimits);
    EXPECT_EQ(1000u, c.settings.flatSize);
}

TEST(ConfigTest, SettingsAloneKeepTheBuiltInItems) {
    Config c;
    std::wstring error;
    // Mixes CRLF and LF line ends, and equals signs with and without spaces, since the parser must
    // accept them side by side. The text has no item line, which is why the 49 built-in items
    // stay.
    ASSERT_TRUE(Parse(L"# settings only\r\nflat.size = 100000\r\nflat.branch = Bulk\nflat.period=250\n"
                      L"update.min = 20\nupdate.step = 5\nasync.delay = 0\nlinger = 1\n",
                      &c, &error))
        << error.c_str();
    EXPECT_EQ(49u, c.items.size());
    EXPECT_EQ(100000u, c.settings.flatSize);
    EXPECT_EQ(L"Bulk", c.settings.flatBranch);
    EXPECT_EQ(250u, c.settings.flatPeriodMs);
    EXPECT_EQ(20u, c.settings.minUpdateRateMs);
    EXPECT_EQ(5u, c.settings.updateStepMs);
    EXPECT_EQ(0u, c.settings.asyncDelayMs);
    EXPECT_EQ(1u, c.settings.lingerMs);
}

TEST(ConfigTest, ItemLinesReplaceOrExtendTheBuiltInItems) {
    Config own;
    std::wstring error;
    // The first item line switches the built-in items off, so exactly these six remain. Quotes let
    // a value contain a space, and a type ending in [] takes a comma-separated list.
    ASSERT_TRUE(Parse(L"item Line.Speed R4 ramp min=0 max=10 cycle=1000 step=10 eu=0:10\n"
                      L"item Line.Name BSTR register value=\"Line one\" access=r\n"
                      L"item Line.Table UI1[] register value=1,2,3\n"
                      L"item Line.Start DATE constant value=2020-02-29T12:30:00\n"
                      L"item Line.Flags UI2 constant value=7 quality=0x44\n"
                      L"item Line.Sensor R8 sine paths=A,B quality=cycle qcycle=500\n",
                      &own, &error))
        << error.c_str();
    ASSERT_EQ(6u, own.items.size()) << "no built-in items";
    const ItemConfig* name = Find(own, L"Line.Name");
    ASSERT_NE(nullptr, name);
    EXPECT_STREQ(L"Line one", name->initial.get().bstrVal);
    EXPECT_EQ(static_cast<DWORD>(OPC_READABLE), name->access);
    const ItemConfig* table = Find(own, L"Line.Table");
    // The type is asserted before parray is read, because that member of the variant is meaningful
    // only for arrays. The list 1,2,3 must give three elements.
    ASSERT_EQ(VT_ARRAY | VT_UI1, table->initial.vt());
    EXPECT_EQ(3u, table->initial.get().parray->rgsabound[0].cElements);
    const ItemConfig* start = Find(own, L"Line.Start");
    SYSTEMTIME st;
    // The variant stores a date as a floating-point day count, so it is converted back to calendar
    // fields to compare. 29 February also checks that the leap day survives parsing.
    VariantTimeToSystemTime(start->initial.get().date, &st);
    EXPECT_EQ(2020, st.wYear);
    EXPECT_EQ(29, st.wDay);
    EXPECT_EQ(30, st.wMinute);
    EXPECT_EQ(0x44, Find(own, L"Line.Flags")->quality);
    const ItemConfig* sensor = Find(own, L"Line.Sensor");
    // "quality=cycle" sets a flag instead of a fixed quality code, and qcycle gives the period in
    // milliseconds; compare Line.Flags, where a hexadecimal code is stored as it is.
    EXPECT_TRUE(sensor->qualityCycles);
    EXPECT_EQ(500u, sensor->qualityCycleMs);
    // The extra parentheses are required: the preprocessor does not treat braces as grouping, so
    // the comma in the list would otherwise split the macro argument.
    EXPECT_EQ((std::vector<std::wstring>{L"A", L"B"}), sensor->paths);
    // The item has eu=0:10, and giving such a range is what marks it as analog.
    EXPECT_TRUE(Find(own, L"Line.Speed")->analog);

    Config both;
    // The default-items line keeps the built-in set next to the file's own items: 49 + 1 = 50.
    ASSERT_TRUE(Parse(L"default-items\nitem Extra.One I4 register\n", &both, &error)) << error.c_str();
    EXPECT_EQ(50u, both.items.size());
    EXPECT_NE(nullptr, Find(both, L"Extra.One"));
    EXPECT_NE(nullptr, Find(both, L"Signals.Ramp1"));
}

TEST(ConfigTest, MistakesAreReportedWithTheirLine) {
    struct Row {
        const char* label;
        const wchar_t* text;
        const wchar_t* fragment;
    };
    // Each fragment is a part of the message, not the whole, so wording around it may change.
    // Blank lines count towards the line number, as the second row shows. Duplicate IDs are found
    // regardless of case, and an ID may not be both an item and a branch, whichever line comes
    // first. Range checks use the item's type and limits: 300 does not fit UI1, which ends at 255,
    // and a start of 5 lies outside 10:20.
    const Row rows[] = {
        {"unknown type", L"item A.B I9 register", L"line 1: unknown type"},
        {"unknown behaviour", L"\nitem A.B I4 wobble", L"line 2: unknown behaviour"},
        {"behaviour cannot make the type", L"item A.B I4 text", L"cannot produce"},
        {"not an option", L"item A.B I4 register value", L"expected <option>=<value>"},
        {"unknown option", L"item A.B I4 register colour=red", L"unknown option"},
        {"value not of the type", L"item A.B I4 register value=abc", L"is not a I4"},
        {"value too big for the type", L"item A.B UI1 register value=300", L"is not a UI1"},
        {"writable signal", L"item A.B R8 ramp access=rw", L"only registers can be written"},
        {"duplicate ID", L"item A.B I4 register\nitem a.b I4 register", L"line 2: item ID"},
        {"item and branch", L"item A.B I4 register\nitem A.B.C I4 register", L"clashes with a branch"},
        {"branch and item", L"item A.B.C I4 register\nitem A.B I4 register", L"clashes with a branch"},
        {"clash with the defaults", L"default-items\nitem Signals.Ramp1 I4 register", L"clashes with the built-in"},
        {"bad ID", L"item A..B I4 register", L"invalid item ID"},
        {"unbalanced quotes", L"item A.B BSTR register value=\"open", L"unbalanced quotes"},
        {"unknown setting", L"flat.colour = blue", L"unknown setting"},
        {"negative size", L"flat.size = -1", L"unknown setting or bad value"},
        {"dotted flat branch", L"flat.branch = A.B", L"bad value"},
        {"limits on a string", L"item A.B BSTR register limits=0:1", L"numeric type"},
        {"start outside its limits", L"item A.B I4 register value=5 limits=10:20", L"outside limits"},
        {"empty range", L"item A.B R8 register eu=5:5", L"bad value for eu"},
        {"gibberish", L"hello", L"line 1: not understood"},
        {"typed branch without types", L"typed-branch A 10", L"expected: typed-branch"},
        {"typed branch of an unknown type", L"typed-branch A 10 I4,I9", L"unknown type \"I9\""},
        {"typed branch of no items", L"typed-branch A 0 I4", L"bad size"},
        {"typed branch of a negative size", L"typed-branch A -3 I4", L"bad size"},
        {"dotted typed branch", L"typed-branch A.B 5 I4", L"invalid branch name"},
        {"time as an integer", L"item A.B I4 stat what=time", L"needs type R8"},
        {"a count as a real", L"item A.B R8 stat what=groups", L"needs type R8"},
    };
    for (const Row& r : rows) {
        Config c;
        std::wstring error;
        EXPECT_FALSE(Parse(r.text, &c, &error)) << r.label;
        // The message is narrowed character by character just to print it in the failure text; the
        // comparison uses the wide string.
        EXPECT_NE(std::wstring::npos, error.find(r.fragment)) << r.label << ": " << std::string(error.begin(), error.end());
    }
}

TEST(ConfigTest, FilterWildcardsMatch) {
    struct Row {
        const wchar_t* name;
        const wchar_t* pattern;
        bool match;
    };
    // An empty or null pattern matches any name, and otherwise the pattern must cover the whole
    // name, ignoring case. "*abc" on "abcabc" needs a matcher that tries again: stopping at the
    // first "abc" leaves text over, so the star has to take three characters before the rest fits.
    // A "?" stands for exactly one character, so it does not match an empty name.
    const Row rows[] = {
        {L"Ramp1", L"", true},       {L"Ramp1", nullptr, true},  {L"Ramp1", L"*", true},
        {L"Ramp1", L"Ramp?", true},  {L"Ramp12", L"Ramp?", false}, {L"Ramp1", L"r*1", true},
        {L"Ramp1", L"*m*", true},    {L"Ramp1", L"*x*", false},  {L"abcabc", L"*abc", true},
        {L"abcab", L"*abc", false},  {L"", L"*", true},          {L"", L"?", false},
        {L"Flat.Item00012", L"Flat.*12", true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.match, MatchesFilter(r.name, r.pattern))
            << std::wstring(r.name).size() << " " << (r.pattern ? std::wstring(r.pattern).size() : 0);
}

TEST(ConfigTest, ItemIdSyntax) {
    EXPECT_TRUE(IsValidItemIdSyntax(L"Signals.Ramp1"));
    EXPECT_TRUE(IsValidItemIdSyntax(L"A"));
    // These cover empty parts between or beside dots, white space, the two filter wildcards and
    // the quote that delimits option values.
    for (const wchar_t* bad : {L"", L".A", L"A.", L"A..B", L"A B", L"A\tB", L"A*", L"A?", L"A\"B"})
        EXPECT_FALSE(IsValidItemIdSyntax(bad)) << std::wstring(bad).size();
    // Consists of plain letters, so length is the sole reason for refusal.
    EXPECT_FALSE(IsValidItemIdSyntax(std::wstring(256, L'x')));
}

TEST(ConfigTest, CheckModeReadsFilesAndReportsErrorsByExitCode) {
    // Quoted because the directory may contain spaces, which would otherwise split the command
    // line.
    const std::wstring exe = L"\"" + simtest::BinDir() + L"talvorn-sim.exe\"";
    auto write = [](const wchar_t* name, const char* text) {
        const std::wstring path = simtest::BinDir() + name;
        // CREATE_ALWAYS replaces a file left by an earlier run, so old content cannot affect the
        // result.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        WriteFile(h, text, static_cast<DWORD>(strlen(text)), &n, nullptr);
        // The file was opened with share mode 0, so the server process could not open it until
        // this handle is closed.
        CloseHandle(h);
        return path;
    };
    // The three leading bytes are the UTF-8 byte-order mark, which the reader must skip to see the
    // "#" as the start of a comment. The "#" also ends the last hex escape; a character such as
    // "f" there would be read as part of it.
    const std::wstring good = write(L"check_good.cfg", "\xEF\xBB\xBF# with a byte-order mark\nflat.size = 5\n");
    const std::wstring bad = write(L"check_bad.cfg", "item A.B I4 nonsense\n");
    // Exit code 0 means the configuration was accepted. The value 2 covers a parse error, a file
    // that does not exist and an unknown option alike, so callers cannot tell these apart by code.
    EXPECT_EQ(0u, simtest::RunAndWait(exe + L" --check --config \"" + good + L"\"", 30000));
    EXPECT_EQ(2u, simtest::RunAndWait(exe + L" --check --config \"" + bad + L"\"", 30000));
    EXPECT_EQ(2u, simtest::RunAndWait(exe + L" --check --config \"" + simtest::BinDir() + L"missing.cfg\"", 30000));
    EXPECT_EQ(2u, simtest::RunAndWait(exe + L" --no-such-option", 30000));
    // Without --config the check still runs, here with the flat size given on the command line.
    EXPECT_EQ(0u, simtest::RunAndWait(exe + L" --check --flat-size 100000", 30000));
}
