// The few platform types and VARTYPE constants the stream parser reads, so
// that the parser also builds natively (clang on Linux) for the stream
// fuzzer. On Windows they are the platform's own; elsewhere they are
// declared here with the sizes they have in the 32-bit Windows ABI, since
// the streams were laid out with those sizes: LONG-sized types are 32 bits
// (not the 64-bit unsigned long of LP64) and a wide character is 16 bits.
// Nothing but the parser and native test code includes this on Linux.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <oaidl.h>
#else
#include <cstdint>

typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint16_t USHORT;
typedef std::uint32_t DWORD;
typedef std::uint32_t ULONG;
typedef std::int32_t LONG;
typedef std::int32_t HRESULT;
typedef std::uint16_t VARTYPE;
typedef char16_t WCHAR;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

#define S_OK ((HRESULT)0)

// The VARTYPE values of the automation type system: a plain enum as on
// Windows, so that expressions such as vt & ~VT_ARRAY promote the same way.
enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_RECORD = 36,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

static_assert(sizeof(FILETIME) == 8, "FILETIME as on Windows");
static_assert(sizeof(WCHAR) == 2, "UTF-16 code unit");
#endif
