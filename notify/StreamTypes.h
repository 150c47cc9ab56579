// The few platform types and VARTYPE constants the stream parser reads, so
// that the parser also builds natively (clang on Linux) for the stream
// fuzzer. On Windows they are the platform's own; elsewhere they are
// declared here with the sizes they have in the 32-bit Windows ABI, since
// the streams were laid out with those sizes: LONG-sized types are 32 bits
// (not the 64-bit unsigned long of LP64) and a wide character is 16 bits.
// Nothing but the parser and native test code includes this on Linux.
//
// The writer layouts at the end are the memory images a stream's writer
// puts in it, which are the writer's and not this reader's: a 64-bit OPC
// server writes its 24-byte VARIANTs into a stream a 32-bit layer reads, and
// the other way round, so nothing here is taken from the host's sizeof.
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

// The memory layout of a stream's writer: how its VARIANT and the
// one-dimensional SAFEARRAY descriptor after it lie in a value record. A
// VARIANT's vt is at 0 and its value at 8 in both; what differs is the
// stride of the VARIANT (and so where a string's length or an array's
// descriptor starts) and the pointer fields inside the descriptor.
namespace talvorn {

enum class StreamLayout : unsigned char {
    Unknown = 0,  // not decided (yet); never used to read a stream
    Win32 = 1,    // a 32-bit writer
    Win64 = 2,    // a 64-bit writer
};

struct WriterLayout {
    unsigned variantSize;     // the VARIANT image: 16 / 24
    unsigned pointerSize;     // a BSTR or pvData pointer: 4 / 8
    unsigned pvDataOffset;    // in the descriptor: 12 / 16
    unsigned boundsOffset;    // rgsabound[0] in the descriptor: 16 / 24
    unsigned descriptorSize;  // the descriptor with its one bound: 24 / 32
};

// Descriptor fields at the same place in both layouts.
const unsigned kDescriptorDimsOffset = 0;        // cDims
const unsigned kDescriptorElementSizeOffset = 4; // cbElements

const WriterLayout kWriterLayout32 = {16, 4, 12, 16, 24};
const WriterLayout kWriterLayout64 = {24, 8, 16, 24, 32};

// The layout of a known writer (Unknown reads as a 32-bit one, the layout
// DA 1.0 servers were written for; callers decide before they read).
inline const WriterLayout& LayoutOf(StreamLayout layout) {
    return layout == StreamLayout::Win64 ? kWriterLayout64 : kWriterLayout32;
}

// The layout of the process this is compiled into: what a server of the
// same bitness writes.
inline StreamLayout OwnStreamLayout() { return sizeof(void*) == 8 ? StreamLayout::Win64 : StreamLayout::Win32; }

}  // namespace talvorn
