#include "notify/ServerImage.h"

#include <cstring>
#include <cwchar>

namespace talvorn {

namespace {

// Room for a LocalServer32 command line; a longer one is not followed.
const DWORD kLineChars = 2048;

// The PE machine of the image at path, or 0 when it is not one.
WORD PeMachineOf(const wchar_t* path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    WORD machine = 0;
    BYTE dos[64];
    DWORD got = 0;
    if (ReadFile(file, dos, sizeof dos, &got, nullptr) && got == sizeof dos && dos[0] == 'M' && dos[1] == 'Z') {
        LONG peOffset = 0;
        std::memcpy(&peOffset, dos + 0x3C, sizeof peOffset);
        BYTE pe[6];
        if (peOffset > 0 && SetFilePointer(file, peOffset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
            ReadFile(file, pe, sizeof pe, &got, nullptr) && got == sizeof pe && pe[0] == 'P' && pe[1] == 'E' &&
            pe[2] == 0 && pe[3] == 0)
            std::memcpy(&machine, pe + 4, sizeof machine);
    }
    CloseHandle(file);
    return machine;
}

// The executable a LocalServer32 command line starts: the quoted part, or
// the shortest prefix ending before a blank (or at the end) that names a
// file, as CreateProcess takes an unquoted path with blanks. The line is
// cut in place. No heap is used: this runs inside the server object's
// construction, which must not throw.
WORD MachineOfCommandLine(wchar_t* line) {
    while (*line == L' ') ++line;
    if (*line == L'"') {
        wchar_t* close = std::wcschr(line + 1, L'"');
        if (close) *close = L'\0';
        return PeMachineOf(line + 1);
    }
    for (wchar_t* end = line;; ++end) {
        if (*end != L' ' && *end != L'\0') continue;
        const wchar_t kept = *end;
        *end = L'\0';
        const DWORD attributes = GetFileAttributesW(line);
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return PeMachineOf(line);
        *end = kept;
        if (kept == L'\0') return 0;
    }
}

}  // namespace

StreamLayout LayoutOfPeMachine(WORD machine) {
    switch (machine) {
    case 0x014C:  // x86
    case 0x01C4:  // ARM (Thumb-2)
        return StreamLayout::Win32;
    case 0x8664:  // x64
    case 0xAA64:  // ARM64
    case 0x0200:  // IA-64
        return StreamLayout::Win64;
    default:
        return StreamLayout::Unknown;
    }
}

StreamLayout RegisteredServerLayout(REFCLSID clsid) {
    wchar_t key[80] = L"CLSID\\";
    if (!StringFromGUID2(clsid, key + 6, 40)) return StreamLayout::Unknown;
    std::wcscat(key, L"\\LocalServer32");
    HKEY hkey = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_QUERY_VALUE, &hkey) != ERROR_SUCCESS)
        return StreamLayout::Unknown;
    wchar_t value[kLineChars] = {};
    DWORD type = 0, bytes = sizeof(value) - sizeof(wchar_t);
    const LONG read = RegQueryValueExW(hkey, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
    RegCloseKey(hkey);
    if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return StreamLayout::Unknown;
    value[bytes / sizeof(wchar_t)] = L'\0';
    if (type == REG_EXPAND_SZ || std::wcschr(value, L'%')) {
        wchar_t expanded[kLineChars] = {};
        const DWORD n = ExpandEnvironmentStringsW(value, expanded, kLineChars);
        if (!n || n > kLineChars) return StreamLayout::Unknown;
        return LayoutOfPeMachine(MachineOfCommandLine(expanded));
    }
    return LayoutOfPeMachine(MachineOfCommandLine(value));
}

}  // namespace talvorn
