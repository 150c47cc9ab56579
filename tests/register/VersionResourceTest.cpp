// The version resource of the built TALVORN.dll, read the way installers
// and support staff read it.
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "ChildProcess.h"

using namespace talvorn::testing;

namespace {

class VersionResource : public ::testing::Test {
protected:
    void SetUp() override {
        std::wstring dll = BinDirectory() + L"TALVORN.dll";
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeW(dll.c_str(), &ignored);
        // ASSERT in SetUp ends the test here and its body is not run, so the tests below can count
        // on a filled m_block.
        ASSERT_GT(size, 0u) << "no version resource, error " << GetLastError();
        m_block.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(dll.c_str(), 0, size, m_block.data()));
    }
    // The pointer handed back leads into m_block: it is not to be freed, and it holds as long as
    // the vector is neither resized nor destroyed.
    bool Query(const wchar_t* path, void** data, UINT* len) {
        return VerQueryValueW(m_block.data(), path, data, len) != FALSE;
    }
    std::vector<BYTE> m_block;
};

TEST_F(VersionResource, FixedPartSaysVersion1001For32BitWindowsDll) {
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    ASSERT_TRUE(Query(L"\\", reinterpret_cast<void**>(&info), &len));
    ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
    // Each DWORD packs two 16-bit parts, the high word first: 0x00010000 is 1.0 and 0x00000001 is
    // 0.1, together 1.0.0.1.
    EXPECT_EQ(info->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(info->dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(info->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(info->dwProductVersionLS, 0x00000001u);
    EXPECT_EQ(info->dwFileType, static_cast<DWORD>(VFT_DLL));
    EXPECT_EQ(info->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
}

TEST_F(VersionResource, OneUsEnglishUnicodeTranslation) {
    WORD* pair = nullptr;
    UINT len = 0;
    ASSERT_TRUE(Query(L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pair), &len));
    // len is in bytes: one language and code page pair is two WORDs, so a second translation would
    // give 8. 0x04B0 is 1200, the code page number of UTF-16.
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(pair[0], 0x0409);
    EXPECT_EQ(pair[1], 0x04B0);
}

struct StringCase {
    const char* label;
    const wchar_t* name;
    const wchar_t* value;
};

const StringCase kStrings[] = {
    {"FileDescription", L"FileDescription", L"TALVORN DLL"},
    {"FileVersion", L"FileVersion", L"1, 0, 0, 1"},
    {"InternalName", L"InternalName", L"TALVORN"},
    {"OriginalFilename", L"OriginalFilename", L"TALVORN.DLL"},
    {"ProductName", L"ProductName", L"TALVORN Dynamic Link Library"},
    {"ProductVersion", L"ProductVersion", L"1, 0, 0, 1"},
    {"LegalTrademarks", L"LegalTrademarks", L""},
};

class VersionString : public VersionResource, public ::testing::WithParamInterface<StringCase> {};

TEST_P(VersionString, HoldsItsText) {
    // The block name is the translation pair from the test above in hex, 0409 and 04B0 run
    // together.
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + GetParam().name;
    wchar_t* text = nullptr;
    UINT len = 0;
    ASSERT_TRUE(Query(path.c_str(), reinterpret_cast<void**>(&text), &len)) << "no " << GetParam().label << " entry";
    // For a string entry len is in characters and may include the NUL, which wcsnlen leaves off; a
    // zero length gives an empty string without text being read.
    std::wstring value = text && len ? std::wstring(text, wcsnlen(text, len)) : std::wstring();
    EXPECT_EQ(Utf8(value), Utf8(GetParam().value));
}

INSTANTIATE_TEST_SUITE_P(Table, VersionString, ::testing::ValuesIn(kStrings),
                         [](const ::testing::TestParamInfo<StringCase>& info) { return std::string(info.param.label); });

}  // namespace
