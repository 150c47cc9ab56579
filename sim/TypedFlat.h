// Typed flat branches: large generated branches like the flat one, whose
// items carry other types than VT_I4, for clients that measure strings and
// mixed types the way the flat branch lets them measure integers.
//
//   typed-branch <Name> <size> <type>[,<type>...]
//
// makes <size> items "<Name>.Item00000" ...; item i has the type
// types[i % count], counts like a flat item (flat.period, the counting
// instants spread over the period) and is read-only. Every value is a
// function of the item's count k, so a client can tell from a value which
// counts it missed:
//   integers  k (wrapped into the type)
//   R4, R8    k + 0.25
//   BOOL      true when k is odd
//   DATE      2000-01-01 plus k seconds
//   CY        k
//   BSTR      "#<k>" padded with '.' to 8 to 32 characters (8 + the
//             item's position in the address space modulo 25)
//   arrays    four elements k, k + 1, k + 2, k + 3 of the element type
// Threading: pure functions, any thread.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Config.h"

namespace talvorn::sim {

// Parses the tokens of one typed-branch line into *out; false with the
// reason in *why.
bool ParseTypedBranch(const std::vector<std::wstring>& tok, TypedBranch* out, std::wstring* why);

// The value of item `item` of a typed branch, of type vt, at count k, into
// *out (initialised by the caller; cleared first).
void TypedFlatValue(VARTYPE vt, uint32_t item, uint32_t k, VARIANT* out);

}  // namespace talvorn::sim
