// talvorn-register.exe from the outside: exit codes, messages, and the
// registry before and after. Bad input must change nothing, in either scope.
// Install/uninstall round trips run only in the per-user scope: the
// machine registration made before the test run is what every other test
// program uses, concurrently, so these tests only read it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>

#include "ChildProcess.h"
#include "RegisteredIds.h"
#include "RegistrySnapshot.h"

using namespace talvorn::testing;

namespace {

// An empty second part gives the first back unchanged, so no key path ends in a stray backslash.
// With both parts, Key(L"CLSID", kClsid) gives CLSID\{3784CDD9-...}, relative to the classes root.
std::wstring Key(const std::wstring& a, const std::wstring& b = L"") { return b.empty() ? a : a + L"\\" + b; }

// Everything the tool can write under HKLM\Software\Classes.
std::vector<std::wstring> MachineKeys() {
    // The machine snapshot sees just the subtrees named here. A key that the tool starts writing
    // elsewhere under the classes root has to be added, or the nothing-changed checks will pass
    // without looking at it.
    std::vector<std::wstring> keys = {Key(L"CLSID", kClsid), L"OPC.Corvalinte", Key(L"TypeLib", kClsid),
                                      Key(L"CLSID", kSimClsid), L"TALVORN.Simulation", L"TALVORN.Simulation.1",
                                      Key(L"CLSID", kProxyIid)};
    // Both ends count: 0x5F - 0x4D + 1 = 19 interface keys, from {39C13A4D-...} to {39C13A5F-...}.
    // kProxyIid (4D) and kServerDispIid (57) fall inside the range.
    for (int i = 0x4D; i <= 0x5F; ++i) {
        wchar_t iid[64];
        swprintf(iid, 64, L"Interface\\{39C13A%02X-011E-11D0-9675-0020AFD8ADB3}", i);
        keys.push_back(iid);
    }
    return keys;
}

// The lambda is called on the spot to put the classes path in front of each key. The keys are
// listed, rather than the whole HKLM classes tree read, because other test programs may write
// there at the same time; the script host tests, for one, register their probe class under it.
// Reading HKLM itself instead of HKEY_CLASSES_ROOT keeps per-user entries out of the result.
RegistrySnapshot MachineState() { return TakeSnapshot(HKEY_LOCAL_MACHINE, [] {
    std::vector<std::wstring> keys;
    for (const std::wstring& k : MachineKeys()) keys.push_back(L"Software\\Classes\\" + k);
    return keys;
}()); }
// The per-user root. Its CLSID, Interface and TypeLib containers are left
// out when they are empty: the tool creates them when it registers into an
// empty root and removes them when they are empty again, whether or not they
// were there (empty) before.
RegistrySnapshot UserState() {
    // A fresh prefix has no per-user classes root at all; every Windows
    // profile has one. Make sure it is there, so the first --user install
    // creating it does not count as a change.
    HKEY root = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0, KEY_READ, nullptr, &root, nullptr) ==
        ERROR_SUCCESS)
        RegCloseKey(root);
    RegistrySnapshot snap = TakeSnapshot(HKEY_CURRENT_USER, {L"Software\\Classes"});
    for (const wchar_t* container : {L"CLSID", L"Interface", L"TypeLib"}) {
        std::wstring key = std::wstring(L"Software\\Classes\\") + container;
        bool empty = true;
        // Entries are spelled path|value. Something below the container starts with its path and a
        // backslash, and a named value with its path, a bar and at least one more character. The
        // container's own entry, such as Software\Classes\CLSID|, ends at the bar and so does not
        // count as content.
        for (const auto& entry : snap)
            if (entry.first.compare(0, key.size() + 1, key + L"\\") == 0 ||
                (entry.first.compare(0, key.size() + 1, key + L"|") == 0 && entry.first.size() > key.size() + 1))
                empty = false;
        if (empty) snap.erase(key + L"|");
    }
    return snap;
}

// Reads one string value, or the key's default value when name is null. A failure, such as a
// REG_DWORD value or a text that does not fit the 1024 characters, comes back as the marker
// <missing>, which a failed comparison then shows in its message.
std::wstring ReadString(HKEY root, const std::wstring& path, const wchar_t* name = nullptr) {
    wchar_t buf[1024] = {};
    DWORD size = sizeof buf;
    if (RegGetValueW(root, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return L"<missing>";
    return buf;
}
bool KeyExists(HKEY root, const std::wstring& path) {
    HKEY k;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// Input files made from the built ones: each wrong in exactly one way.
struct Fixtures {
    std::wstring bin, tool, dll, proxy, exe;
    TempDir dir;
    // x64Dll and truncatedDll stay empty if the DLL image turns out too small to patch;
    // FixturesAreWhatTheTableSays fails in that case.
    std::wstring textDll, textExe, x64Dll, truncatedDll, noRegisterProxy, noUnregisterProxy;

    Fixtures() {
        bin = BinDirectory();
        tool = bin + L"talvorn-register.exe";
        dll = bin + L"TALVORN.dll";
        proxy = bin + L"opcproxy.dll";
        exe = tool;   // some 32-bit executable
        textDll = dir.File(L"notes.dll");
        textExe = dir.File(L"notes.exe");
        WriteFileText(textDll, "This is a text file that was renamed.\r\n");
        WriteFileText(textExe, "This is a text file that was renamed.\r\n");

        std::vector<unsigned char> image;
        ReadFileBytes(dll, &image);
        if (image.size() > 0x200) {
            std::vector<unsigned char> x64 = image;
            DWORD peOffset;
            // Offset 0x3C of the DOS header (e_lfanew) holds the file offset of the PE signature.
            // The signature takes 4 bytes and the header behind it starts with the 2-byte Machine
            // field, hence peOffset + 4 below. memcpy is used because a byte buffer gives no
            // alignment guarantee for a DWORD.
            std::memcpy(&peOffset, &x64[0x3C], 4);
            WORD amd64 = IMAGE_FILE_MACHINE_AMD64;
            std::memcpy(&x64[peOffset + 4], &amd64, 2);   // IMAGE_FILE_HEADER::Machine
            x64Dll = dir.File(L"x64.dll");
            WriteFileBytes(x64Dll, x64.data(), x64.size());
            truncatedDll = dir.File(L"truncated.dll");
            // The first 256 bytes still begin with MZ, so this file gets past the check that stops
            // the renamed text file. Its table row therefore asks just for "not a PE image".
            WriteFileBytes(truncatedDll, image.data(), 0x100);
        }
        std::vector<unsigned char> proxyImage;
        ReadFileBytes(proxy, &proxyImage);
        noRegisterProxy = RenameExport(proxyImage, "DllRegisterServer", L"noregister.dll");
        noUnregisterProxy = RenameExport(proxyImage, "DllUnregisterServer", L"nounregister.dll");
    }

    // A copy of the image with one export name changed in its string table.
    std::wstring RenameExport(std::vector<unsigned char> image, const char* name, const wchar_t* file) {
        size_t len = std::strlen(name) + 1;   // with the NUL, so "DllRegisterServer" does not match inside "DllUnregisterServer"
        // Starts at 1 because the byte before the match is examined: it must be NUL, so that name
        // is a whole string and not the tail of a longer one. An empty image, or one shorter than
        // the name, skips the loop.
        for (size_t i = 1; i + len <= image.size(); ++i) {
            if (image[i - 1] == 0 && std::memcmp(&image[i], name, len) == 0) {
                // len counts the NUL, so i + len - 2 is the last letter: DllRegisterServer has 17
                // letters, len is 18, and i + 16 turns it into DllRegisterServeX. The length stays
                // the same, so no offset in the image has to be adjusted.
                image[i + len - 2] = 'X';
                std::wstring path = dir.File(file);
                WriteFileBytes(path, image.data(), image.size());
                return path;
            }
        }
        // The name was not found. The path returned is one that is not written here, so
        // FixturesAreWhatTheTableSays reports the fixture as absent.
        return dir.File(L"missing-export-fixture.dll");
    }

    // The case table is built before any fixture exists, so it holds tokens that are turned into
    // paths here when a test runs. An argument must equal a token completely; anything else, such
    // as an option or a real path, passes through unchanged.
    std::wstring Expand(const std::wstring& arg) const {
        static const std::pair<const wchar_t*, std::wstring Fixtures::*> names[] = {
            {L"$DLL", &Fixtures::dll}, {L"$PROXY", &Fixtures::proxy}, {L"$EXE", &Fixtures::exe},
            {L"$TEXTDLL", &Fixtures::textDll}, {L"$TEXTEXE", &Fixtures::textExe}, {L"$X64DLL", &Fixtures::x64Dll},
            {L"$TRUNCATED", &Fixtures::truncatedDll}, {L"$NOREGPROXY", &Fixtures::noRegisterProxy},
            {L"$NOUNREGPROXY", &Fixtures::noUnregisterProxy}, {L"$BIN", &Fixtures::bin}};
        for (const auto& [token, member] : names)
            if (arg == token) return this->*member;
        if (arg == L"$MISSING") return bin + L"no-such-file.dll";
        return arg;
    }
};

Fixtures* g_fixtures;

class RegisterTool : public ::testing::Test {
protected:
    // RegisterToolBadInput inherits these functions but is a suite of its own, so the files are
    // built once for each of the two suites, not once per test.
    static void SetUpTestSuite() { g_fixtures = new Fixtures; }
    static void TearDownTestSuite() { delete g_fixtures; g_fixtures = nullptr; }
    const Fixtures& fx() const { return *g_fixtures; }

    ChildResult Run(const std::vector<std::wstring>& args) const {
        std::vector<std::wstring> expanded;
        for (const std::wstring& a : args) expanded.push_back(fx().Expand(a));
        return RunChild(fx().tool, expanded, 60000);
    }
};

struct BadInputCase {
    const char* label;
    std::vector<std::wstring> args;   // without --user; $NAMES are fixture files
    DWORD exitCode;
    const char* message;              // expected in stderr
};

// In the rows with exit code 3 the other files given are good ones, so the expected message can
// come from just the one under test. dll_without_type_library passes the proxy as the DLL because
// it is a real 32-bit DLL that gets as far as the type library check. In option_without_value
// --dll comes last, and the message must name the lacking value rather than claim that --dll was
// not given.
const BadInputCase kBadInput[] = {
    {"dll_missing", {L"install", L"--dll", L"$MISSING", L"--proxy", L"$PROXY"}, 3, "file not found"},
    {"proxy_missing", {L"install", L"--dll", L"$DLL", L"--proxy", L"$MISSING"}, 3, "file not found"},
    {"local_server_missing", {L"install", L"--dll", L"$DLL", L"--proxy", L"$PROXY", L"--local-server", L"$MISSING"}, 3, "file not found"},
    {"dll_is_a_directory", {L"install", L"--dll", L"$BIN", L"--proxy", L"$PROXY"}, 3, "is a directory"},
    {"dll_is_a_renamed_text_file", {L"install", L"--dll", L"$TEXTDLL", L"--proxy", L"$PROXY"}, 3, "not a PE image (no MZ header)"},
    {"proxy_is_a_renamed_text_file", {L"install", L"--dll", L"$DLL", L"--proxy", L"$TEXTDLL"}, 3, "not a PE image (no MZ header)"},
    {"dll_is_truncated", {L"install", L"--dll", L"$TRUNCATED", L"--proxy", L"$PROXY"}, 3, "not a PE image"},
    {"dll_is_64_bit", {L"install", L"--dll", L"$X64DLL", L"--proxy", L"$PROXY"}, 3, "not a 32-bit x86 image (machine x64)"},
    {"dll_is_an_exe", {L"install", L"--dll", L"$EXE", L"--proxy", L"$PROXY"}, 3, "not a DLL"},
    {"dll_without_type_library", {L"install", L"--dll", L"$PROXY", L"--proxy", L"$PROXY"}, 3, "carries no type library"},
    {"proxy_without_DllRegisterServer", {L"install", L"--dll", L"$DLL", L"--proxy", L"$NOREGPROXY"}, 3, "does not export DllRegisterServer"},
    {"proxy_without_DllUnregisterServer", {L"install", L"--dll", L"$DLL", L"--proxy", L"$NOUNREGPROXY"}, 3, "does not export DllUnregisterServer"},
    {"local_server_is_a_dll", {L"install", L"--dll", L"$DLL", L"--proxy", L"$PROXY", L"--local-server", L"$DLL"}, 3, "not an executable"},
    {"local_server_is_a_text_file", {L"install", L"--dll", L"$DLL", L"--proxy", L"$PROXY", L"--local-server", L"$TEXTEXE"}, 3, "not a PE image"},
    {"uninstall_proxy_is_a_text_file", {L"uninstall", L"--proxy", L"$TEXTDLL"}, 3, "not a PE image"},
    {"install_without_proxy", {L"install", L"--dll", L"$DLL"}, 2, "install needs --proxy"},
    {"install_without_dll", {L"install", L"--proxy", L"$PROXY"}, 2, "install needs --dll"},
    {"option_without_value", {L"install", L"--proxy", L"$PROXY", L"--dll"}, 2, "--dll needs a value"},
    {"simulation_without_local_server", {L"install", L"--dll", L"$DLL", L"--proxy", L"$PROXY", L"--simulation"}, 2, "--simulation needs --local-server"},
    {"unknown_option", {L"install", L"--dll", L"$DLL", L"--proxy", L"$PROXY", L"--frobnicate"}, 2, "unknown option '--frobnicate'"},
    {"unknown_command", {L"register"}, 2, "unknown command 'register'"},
    {"no_command", {}, 2, "no command given"},
};

void PrintTo(const BadInputCase& row, std::ostream* os) { *os << row.label; }

class RegisterToolBadInput : public RegisterTool,
                             public ::testing::WithParamInterface<std::tuple<BadInputCase, bool>> {};

TEST_P(RegisterToolBadInput, FailsWithMessageAndChangesNothing) {
    const auto& [row, user] = GetParam();
    std::vector<std::wstring> args = row.args;
    // The option goes right behind the command: install --dll ... becomes install --user --dll
    // .... With no_command there is nothing to put it behind, and begin() + 1 would lie past the
    // end, so both of its variants run with an empty command line.
    if (user && !args.empty()) args.insert(args.begin() + 1, L"--user");
    // Both scopes are recorded whichever one is being tested, so a run that writes to the wrong
    // one is caught as well.
    RegistrySnapshot machineBefore = MachineState(), userBefore = UserState();

    ChildResult r = Run(args);

    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << "stderr: " << r.err;
    if (row.exitCode == 3) {
        EXPECT_NE(r.err.find("(nothing was changed)"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(DescribeDifference(machineBefore, MachineState()), "") << "HKLM\\Software\\Classes changed";
    EXPECT_EQ(DescribeDifference(userBefore, UserState()), "") << "HKCU\\Software\\Classes changed";
}

// 22 rows times two scopes make 44 tests, with names such as dll_missing_user. googletest accepts
// letters, digits and underscores here and wants unique names, which the labels have to respect.
INSTANTIATE_TEST_SUITE_P(Table, RegisterToolBadInput,
                         ::testing::Combine(::testing::ValuesIn(kBadInput), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<BadInputCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) ? "_user" : "_machine");
                         });

TEST_F(RegisterTool, FixturesAreWhatTheTableSays) {
    // A fixture that failed to build would make its row pass for the wrong
    // reason ("file not found").
    for (const std::wstring* f : {&fx().x64Dll, &fx().truncatedDll, &fx().noRegisterProxy, &fx().noUnregisterProxy}) {
        EXPECT_NE(GetFileAttributesW(f->c_str()), INVALID_FILE_ATTRIBUTES) << Utf8(*f);
    }
}

TEST_F(RegisterTool, HelpPrintsUsageAndSucceeds) {
    ChildResult r = Run({L"--help"});
    // Asking for help is not an error: the text goes to standard output and standard error stays
    // empty, the reverse of what the bad input rows expect.
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_NE(r.out.find("talvorn-register.exe install --dll"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--local-server"), std::string::npos);
    EXPECT_NE(r.out.find("--user"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

struct ExpectedValue {
    std::wstring key;
    const wchar_t* name;
    std::wstring value;
};

void ExpectValues(HKEY root, const std::wstring& base, const std::vector<ExpectedValue>& values) {
    for (const ExpectedValue& v : values)
        EXPECT_EQ(Utf8(ReadString(root, base + v.key, v.name)), Utf8(v.value))
            << Utf8(v.key) << " " << (v.name ? Utf8(v.name) : "(default)");
}

TEST_F(RegisterTool, UserInstallWritesEverythingAndUninstallLeavesTheRootAsFound) {
    RegistrySnapshot machineBefore = MachineState(), userBefore = UserState();

    // The local server here is the register tool under its own name, so --simulation is what asks
    // for the simulation class; a later test covers the case where the file name does.
    ChildResult in = Run({L"install", L"--user", L"--dll", L"$DLL", L"--proxy", L"$PROXY", L"--local-server", L"$EXE",
                          L"--simulation"});
    ASSERT_EQ(in.exitCode, 0u) << in.err;
    EXPECT_EQ(in.out + in.err, "") << "install is quiet without --verbose";

    const std::wstring base = L"Software\\Classes\\";
    const std::wstring cls = Key(L"CLSID", kClsid), sim = Key(L"CLSID", kSimClsid);
    ExpectValues(HKEY_CURRENT_USER, base, {
        {cls + L"\\InprocServer32", nullptr, fx().dll},
        {cls + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
        {cls + L"\\LocalServer32", nullptr, fx().exe},
        {cls + L"\\ProgID", nullptr, L"OPC.Corvalinte"},
        {L"OPC.Corvalinte\\CLSID", nullptr, kClsid},
        {Key(L"TypeLib", kClsid) + L"\\1.0\\9\\win32", nullptr, fx().dll},
        // The neutral locale, where the marshaller of the dual interfaces
        // looks the library up for clients in other apartments.
        {Key(L"TypeLib", kClsid) + L"\\1.0\\0\\win32", nullptr, fx().dll},
        {Key(L"Interface", kServerDispIid) + L"\\TypeLib", nullptr, kClsid},
        {Key(L"Interface", kProxyIid) + L"\\ProxyStubClsid32", nullptr, kProxyIid},
        {Key(L"CLSID", kProxyIid) + L"\\InprocServer32", nullptr, fx().proxy},
        {sim + L"\\LocalServer32", nullptr, fx().exe},
        {sim + L"\\ProgID", nullptr, L"TALVORN.Simulation.1"},
        {sim + L"\\VersionIndependentProgID", nullptr, L"TALVORN.Simulation"},
        {L"TALVORN.Simulation.1\\CLSID", nullptr, kSimClsid},
        {L"TALVORN.Simulation\\CLSID", nullptr, kSimClsid},
        {L"TALVORN.Simulation\\CurVer", nullptr, L"TALVORN.Simulation.1"},
    });
    EXPECT_EQ(DescribeDifference(machineBefore, MachineState()), "") << "a --user install wrote to HKLM";

    // No file is named: the tool has to find out by itself what to remove.
    ChildResult un = Run({L"uninstall", L"--user"});
    EXPECT_EQ(un.exitCode, 0u) << un.err;
    EXPECT_EQ(DescribeDifference(userBefore, UserState()), "");
    EXPECT_EQ(DescribeDifference(machineBefore, MachineState()), "") << "a --user uninstall touched HKLM";

    ChildResult again = Run({L"uninstall", L"--user"});
    EXPECT_EQ(again.exitCode, 0u) << "uninstalling what is not there is not an error: " << again.err;
}

TEST_F(RegisterTool, ReinstallReplacesTheLocalServerAndDropsItWhenNotGiven) {
    // The per-user tests work on the same root, so each of them uninstalls at the end and checks
    // that the state it found is back.
    RegistrySnapshot userBefore = UserState();
    const std::wstring local = L"Software\\Classes\\CLSID\\" + std::wstring(kClsid) + L"\\LocalServer32";
    ASSERT_EQ(Run({L"install", L"--user", L"--dll", L"$DLL", L"--proxy", L"$PROXY", L"--local-server", L"$EXE"}).exitCode, 0u);
    EXPECT_EQ(Utf8(ReadString(HKEY_CURRENT_USER, local)), Utf8(fx().exe));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\" + std::wstring(kSimClsid)))
        << "the simulation class only for the simulation server";

    ASSERT_EQ(Run({L"install", L"--user", L"--dll", L"$DLL", L"--proxy", L"$PROXY"}).exitCode, 0u);
    // Checks the key rather than its value, so an emptied LocalServer32 that was left standing
    // also fails.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, local));
    EXPECT_EQ(Utf8(ReadString(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\" + std::wstring(kClsid) + L"\\InprocServer32")),
              Utf8(fx().dll));

    EXPECT_EQ(Run({L"uninstall", L"--user"}).exitCode, 0u);
    EXPECT_EQ(DescribeDifference(userBefore, UserState()), "");
}

TEST_F(RegisterTool, LocalServerNamedLikeTheSimulationServerRegistersItsClass) {
    RegistrySnapshot userBefore = UserState();
    TempDir dir;
    std::wstring simExe = dir.File(L"TALVORN-SIM.EXE");   // the name decides, in any case
    // The copy has the bytes of the register tool and --simulation is not given, so the file name
    // is all that can mark it as the simulation server.
    ASSERT_TRUE(CopyFileW(fx().exe.c_str(), simExe.c_str(), FALSE));

    ChildResult in = Run({L"install", L"--user", L"--dll", L"$DLL", L"--proxy", L"$PROXY", L"--local-server", simExe});
    ASSERT_EQ(in.exitCode, 0u) << in.err;
    EXPECT_EQ(Utf8(ReadString(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\" + std::wstring(kSimClsid) + L"\\LocalServer32")),
              Utf8(simExe));
    EXPECT_EQ(Utf8(ReadString(HKEY_CURRENT_USER, L"Software\\Classes\\TALVORN.Simulation\\CLSID")), Utf8(kSimClsid));

    EXPECT_EQ(Run({L"uninstall", L"--user"}).exitCode, 0u);
    EXPECT_EQ(DescribeDifference(userBefore, UserState()), "");
}

TEST_F(RegisterTool, UninstallRemovesEverythingWhenTheDllsAreGone) {
    // UnRegisterTypeLib and the proxy's DllUnregisterServer both need their
    // files; the tool must clean up without them.
    RegistrySnapshot userBefore = UserState();
    TempDir dir;
    std::wstring dll = dir.File(L"TALVORN.dll"), proxy = dir.File(L"opcproxy.dll");
    // Copies are registered because the files are deleted further down, and the built ones must
    // stay for the other tests.
    ASSERT_TRUE(CopyFileW(fx().dll.c_str(), dll.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(fx().proxy.c_str(), proxy.c_str(), FALSE));
    ChildResult in = Run({L"install", L"--user", L"--dll", dll, L"--proxy", proxy});
    ASSERT_EQ(in.exitCode, 0u) << in.err;
    // ASSERT, because with a file still in place the uninstall would not meet the situation under
    // test.
    ASSERT_TRUE(DeleteFileW(dll.c_str()));
    ASSERT_TRUE(DeleteFileW(proxy.c_str()));

    ChildResult un = Run({L"uninstall", L"--user"});
    EXPECT_EQ(un.exitCode, 0u) << un.err;
    EXPECT_EQ(DescribeDifference(userBefore, UserState()), "");
}

TEST_F(RegisterTool, MachineRegistrationOfThisBuildIsInPlace) {
    // ./run test registers the build before the tests run; every test that
    // activates TALVORN relies on these entries.
    const std::wstring base = L"Software\\Classes\\";
    const std::wstring cls = Key(L"CLSID", kClsid);
    // Paths are compared as text, so the registration must have been made with the same directory,
    // spelled the same way, that BinDirectory() gives.
    std::vector<ExpectedValue> values = {
        {cls + L"\\InprocServer32", nullptr, fx().dll},
        {cls + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
        {L"OPC.Corvalinte\\CLSID", nullptr, kClsid},
        {Key(L"TypeLib", kClsid) + L"\\1.0\\9\\win32", nullptr, fx().dll},
        {Key(L"TypeLib", kClsid) + L"\\1.0\\0\\win32", nullptr, fx().dll},
        {Key(L"CLSID", kProxyIid) + L"\\InprocServer32", nullptr, fx().proxy},
    };
    std::wstring sim = fx().bin + L"talvorn-sim.exe";
    // If the simulation server was not built, its two LocalServer32 entries are not demanded.
    if (GetFileAttributesW(sim.c_str()) != INVALID_FILE_ATTRIBUTES) {
        values.push_back({cls + L"\\LocalServer32", nullptr, sim});
        values.push_back({Key(L"CLSID", kSimClsid) + L"\\LocalServer32", nullptr, sim});
    }
    ExpectValues(HKEY_LOCAL_MACHINE, base, values);
}

}  // namespace
