// talvorn-register given the x86 and the x64 build: every file is checked
// for the registry view it goes to (a client only ever loads the DLL of its
// own bitness), and on a 64-bit Windows an install fills both views under
// the one class while an uninstall empties both.
// The machine round trip puts back exactly the registration ./run made:
// the tests that run after it activate TALVORN through it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "RegisteredIds.h"
#include "RegistrySnapshot.h"

using namespace talvorn::testing;

namespace {

// Class id of the system's Automation marshaler, expected as the ProxyStubClsid32 of the dispatch
// interface: that interface is marshaled from its type library, not through opcproxy.dll.
const wchar_t kTypeLibMarshaler[] = L"{00020424-0000-0000-C000-000000000046}";
// Key paths in these tests are written relative to this prefix; MachineState and Read put it in
// front.
const wchar_t kClasses[] = L"Software\\Classes\\";

// The flags select a view explicitly, so the same keys are reached whether the test program itself
// is 32-bit or 64-bit.
const REGSAM kViews[] = {KEY_WOW64_32KEY, KEY_WOW64_64KEY};

// A 64-bit process can only run on a 64-bit Windows. A 32-bit one has to ask whether it runs under
// WOW64, and a failed query counts as no second view.
bool Has64BitView() {
    if (sizeof(void*) == 8) return true;
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

std::wstring ClassKey(const wchar_t* clsid) { return std::wstring(L"CLSID\\") + clsid; }

// Everything the tool can write under a classes root, in one view.
RegistrySnapshot MachineState(REGSAM view) {
    std::vector<std::wstring> keys = {ClassKey(kClsid),      L"OPC.Corvalinte",       std::wstring(L"TypeLib\\") + kClsid,
                                      ClassKey(kSimClsid),   L"TALVORN.Simulation",   L"TALVORN.Simulation.1",
                                      ClassKey(kProxyIid)};
    // Nineteen consecutive interface ids differ only in the last byte of their first group: 0x4D
    // gives {39C13A4D-...}, 0x5F gives {39C13A5F-...}.
    for (int i = 0x4D; i <= 0x5F; ++i) {
        wchar_t iid[64];
        swprintf(iid, 64, L"Interface\\{39C13A%02X-011E-11D0-9675-0020AFD8ADB3}", i);
        keys.push_back(iid);
    }
    for (std::wstring& k : keys) k = kClasses + k;
    return TakeSnapshot(HKEY_LOCAL_MACHINE, keys, view);
}

// Returns the key's default value when name is null. A key that cannot be opened, an absent value,
// a type other than REG_SZ and a value too long for the buffer all give "<missing>", so a
// comparison fails with readable text.
std::wstring Read(HKEY root, REGSAM view, const std::wstring& path, const wchar_t* name = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, (kClasses + path).c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return L"<missing>";
    wchar_t buf[1024] = {};
    // One character of the zeroed buffer is withheld from the query (2046 of 2048 bytes), so buf
    // stays terminated even if the stored string has no terminator.
    DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
    LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_SZ ? std::wstring(buf) : L"<missing>";
}

// Paths of the tool and of both builds. They are known only at run time, so the static tables
// write $DLL, $PROXY64 and so on, and Run replaces them.
struct Files {
    std::wstring bin, tool, dll, proxy, dll64, proxy64;
    Files() {
        bin = BinDirectory();
        tool = bin + L"talvorn-register.exe";
        dll = bin + L"TALVORN.dll";
        proxy = bin + L"opcproxy.dll";
        // ./run builds the x64 tree in x64\ under the x86 build directory;
        // the tool registers full paths, so this is one too.
        wchar_t full[MAX_PATH * 2] = {};
        GetFullPathNameW((bin + L"..\\x64\\bin\\").c_str(), MAX_PATH * 2, full, nullptr);
        const std::wstring bin64 = full;
        dll64 = bin64 + L"TALVORN.dll";
        proxy64 = bin64 + L"opcproxy.dll";
    }
    // Only an argument that is a placeholder as a whole is replaced; options such as --dll pass
    // through unchanged.
    std::wstring Expand(const std::wstring& arg) const {
        if (arg == L"$DLL") return dll;
        if (arg == L"$PROXY") return proxy;
        if (arg == L"$DLL64") return dll64;
        if (arg == L"$PROXY64") return proxy64;
        return arg;
    }
    ChildResult Run(const std::vector<std::wstring>& args) const {
        std::vector<std::wstring> expanded;
        for (const std::wstring& a : args) expanded.push_back(Expand(a));
        return RunChild(tool, expanded, 60000);
    }
};

class BothViews : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so a missing x64
        // file is reported here and not as a puzzling tool error later.
        for (const std::wstring* f : {&files.dll64, &files.proxy64})
            ASSERT_NE(GetFileAttributesW(f->c_str()), INVALID_FILE_ATTRIBUTES)
                << Utf8(*f) << ": the x64 build is missing (./run builds it)";
    }
    Files files;
};

// One refused command line. The message is a fragment searched for in standard error, not the
// whole output.
struct MismatchCase {
    const char* label;
    std::vector<std::wstring> args;
    DWORD exitCode;
    const char* message;
};

// Each row has a single thing wrong, so its message can only come from that. Exit code 3 goes with
// an image of the wrong machine, 2 with half of a --dll64/--proxy64 pair. Labels become test names
// and may hold only letters, digits and underscores.
const MismatchCase kMismatches[] = {
    {"x64_dll_for_the_32_bit_view", {L"install", L"--dll", L"$DLL64", L"--proxy", L"$PROXY"}, 3,
     "not a 32-bit x86 image (machine x64), which the 32-bit registry view needs"},
    {"x64_proxy_for_the_32_bit_view", {L"install", L"--dll", L"$DLL", L"--proxy", L"$PROXY64"}, 3,
     "not a 32-bit x86 image (machine x64), which the 32-bit registry view needs"},
    {"x86_dll_for_the_64_bit_view",
     {L"install", L"--dll", L"$DLL", L"--proxy", L"$PROXY", L"--dll64", L"$DLL", L"--proxy64", L"$PROXY64"}, 3,
     "not a 64-bit x64 image (machine i386), which the 64-bit registry view needs"},
    {"x86_proxy_for_the_64_bit_view", {L"install", L"--dll64", L"$DLL64", L"--proxy64", L"$PROXY"}, 3,
     "not a 64-bit x64 image (machine i386), which the 64-bit registry view needs"},
    {"dll64_without_proxy64", {L"install", L"--dll64", L"$DLL64"}, 2, "--dll64 needs --proxy64"},
    {"proxy64_without_dll64", {L"install", L"--dll", L"$DLL", L"--proxy", L"$PROXY", L"--proxy64", L"$PROXY64"}, 2,
     "--proxy64 needs --dll64"},
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of a dump of the
// struct's bytes.
void PrintTo(const MismatchCase& row, std::ostream* os) { *os << row.label; }

class BothViewsMismatch : public BothViews, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(BothViewsMismatch, IsRefusedAndChangesNeitherView) {
    const MismatchCase& row = GetParam();
    // Both views are recorded even when the fault concerns one. The x86_dll_for_the_64_bit_view
    // row carries a valid 32-bit pair, which must not be written before the 64-bit pair is
    // refused.
    RegistrySnapshot before32 = MachineState(KEY_WOW64_32KEY), before64 = MachineState(KEY_WOW64_64KEY);

    ChildResult r = files.Run(row.args);

    // Without a started child the exit code is just the default 0 and the error text is empty, so
    // the checks below would mislead.
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << "stderr: " << r.err;
    EXPECT_EQ(DescribeDifference(before32, MachineState(KEY_WOW64_32KEY)), "") << "the 32-bit view changed";
    EXPECT_EQ(DescribeDifference(before64, MachineState(KEY_WOW64_64KEY)), "") << "the 64-bit view changed";
}

INSTANTIATE_TEST_SUITE_P(Table, BothViewsMismatch, ::testing::ValuesIn(kMismatches),
                         [](const ::testing::TestParamInfo<MismatchCase>& info) { return info.param.label; });

TEST_F(BothViews, MachineInstallFillsBothViewsAndUninstallEmptiesBoth) {
    if (!Has64BitView()) GTEST_SKIP() << "a 32-bit Windows has only one registry view";
    const std::wstring cls = ClassKey(kClsid);
    // What ./run registered, to be put back: the local server of each view.
    const std::wstring local32 = Read(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, cls + L"\\LocalServer32");
    const std::wstring local64 = Read(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, cls + L"\\LocalServer32");
    // Checked before the uninstall, so a machine that lacks either registration is left as it was
    // found.
    ASSERT_NE(local32, L"<missing>") << "./run registers both builds before the tests";
    ASSERT_NE(local64, L"<missing>");
    // The baseline for the final comparison; it has to be taken before the uninstall below.
    RegistrySnapshot before32 = MachineState(KEY_WOW64_32KEY), before64 = MachineState(KEY_WOW64_64KEY);

    ChildResult un = files.Run({L"uninstall"});
    EXPECT_EQ(un.exitCode, 0u) << un.err;
    // Compared with an empty snapshot, any key or value still present shows up as a difference.
    for (REGSAM view : kViews)
        EXPECT_EQ(DescribeDifference({}, MachineState(view)), "")
            << (view == KEY_WOW64_64KEY ? "64" : "32") << "-bit view: entries left after uninstall";

    // The local server strings read above are handed back as arguments. RunChild quotes them, so
    // spaces and quotation marks inside them reach the tool intact.
    ChildResult in = files.Run({L"install", L"--dll", L"$DLL", L"--proxy", L"$PROXY", L"--dll64", L"$DLL64",
                                L"--proxy64", L"$PROXY64", L"--local-server", local32, L"--local-server64", local64});
    ASSERT_EQ(in.exitCode, 0u) << in.err;

    struct Expected {
        REGSAM view;
        std::wstring key;
        std::wstring value;
    };
    const std::wstring lib = std::wstring(L"TypeLib\\") + kClsid + L"\\1.0\\";
    const std::wstring disp = std::wstring(L"Interface\\") + kServerDispIid;
    // Beyond each view's own DLLs, the 64-bit view's type library entry names both builds: win32
    // leads to the x86 DLL and win64 to the x64 one.
    const Expected expected[] = {
        {KEY_WOW64_32KEY, cls + L"\\InprocServer32", files.dll},
        {KEY_WOW64_64KEY, cls + L"\\InprocServer32", files.dll64},
        {KEY_WOW64_32KEY, cls + L"\\LocalServer32", local32},
        {KEY_WOW64_64KEY, cls + L"\\LocalServer32", local64},
        {KEY_WOW64_64KEY, L"OPC.Corvalinte\\CLSID", kClsid},
        {KEY_WOW64_32KEY, ClassKey(kProxyIid) + L"\\InprocServer32", files.proxy},
        {KEY_WOW64_64KEY, ClassKey(kProxyIid) + L"\\InprocServer32", files.proxy64},
        {KEY_WOW64_64KEY, std::wstring(L"Interface\\") + kProxyIid + L"\\ProxyStubClsid32", kProxyIid},
        {KEY_WOW64_64KEY, lib + L"9\\win32", files.dll},
        {KEY_WOW64_64KEY, lib + L"9\\win64", files.dll64},
        {KEY_WOW64_64KEY, lib + L"0\\win64", files.dll64},
        {KEY_WOW64_64KEY, disp + L"\\ProxyStubClsid32", kTypeLibMarshaler},
        {KEY_WOW64_64KEY, disp + L"\\TypeLib", kClsid},
        {KEY_WOW64_32KEY, disp + L"\\ProxyStubClsid32", kTypeLibMarshaler},
    };
    // Values are compared with the default value of each key. EXPECT lets the loop go on, so one
    // run reports every wrong entry.
    for (const Expected& e : expected)
        EXPECT_EQ(Utf8(Read(HKEY_LOCAL_MACHINE, e.view, e.key)), Utf8(e.value))
            << (e.view == KEY_WOW64_64KEY ? "64" : "32") << "-bit view: " << Utf8(e.key);
    // The same command as ./run's: the registration is back as it was.
    EXPECT_EQ(DescribeDifference(before32, MachineState(KEY_WOW64_32KEY)), "");
    EXPECT_EQ(DescribeDifference(before64, MachineState(KEY_WOW64_64KEY)), "");
}

}  // namespace
