// The value kinds the bench's subscriptions and reads carry, the item IDs
// that give them on both servers, and reading back the count a value
// stands for, the same way on both paths.
//
// Every item of the bench counts (the simulation server's flat and typed
// branches on their own clock, the fast server once per delivery or read),
// and each type carries the count in a form a client can read back:
// VT_I4 and VT_I2 the count (VT_I2 wrapped), VT_R8 count + 0.25, VT_DATE
// 2000-01-01 plus count seconds, VT_BSTR "#<count>" padded with '.' to 8
// to 32 characters, VT_ARRAY|VT_I2 four elements from the count; VT_BOOL
// (odd counts true) carries no count the client can check and reads as 0.
// Threading: pure functions, any thread.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

enum class ValueKind {
    Integers,   // "Flat.Item<n>", VT_I4
    Strings,    // "Strings.Item<n>", VT_BSTR
    Mixed,      // "Mixed.Item<n>", item n of type kMixedTypes[n % 7]
};

// The order of the mixed branch's types, the same on both servers.
extern const VARTYPE kMixedTypes[7];

// The canonical type of item `index` of a kind.
VARTYPE KindType(ValueKind kind, DWORD index);
// The branch of a kind ("Flat", "Strings", "Mixed"), and the ID of item
// index ("Mixed.Item00042").
const wchar_t* KindBranch(ValueKind kind);
std::wstring KindItemId(ValueKind kind, DWORD index);
std::vector<std::wstring> KindIds(ValueKind kind, DWORD count);
// ", strings" / ", mixed types" for a scenario's name; "" for integers.
std::string KindLabel(ValueKind kind);

// The count a value stands for (0 for what carries none).
LONG CountOf(const VARIANT& v);
// The same from the value record at `offset` of an "OPCSTMFORMATDATATIME"
// stream of `size` bytes, read in place; false if the record overruns the
// stream.
bool CountOfRecord(const BYTE* stream, size_t size, size_t offset, LONG* count);

// The characters of the fast server's string value of count k for item
// `index`: "#<k>" padded with '.' to 8 + index % 25 characters (the
// simulation server's strings have the same form and lengths; it counts
// the index over its whole address space).
size_t StringLength(DWORD index);
void FormatCount(DWORD index, LONG k, wchar_t* out);

// The system time in milliseconds since 1601 (UTC), the clock the
// simulation server's time item is read against.
double SystemTimeMs();

}  // namespace bench
