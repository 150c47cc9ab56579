// Value records of the data stream as a 32-bit or a 64-bit writer lays them
// out, for DataStreamBuilder::RawItem: the VARIANT image (16 or 24 bytes,
// vt at 0, value at 8, pointers poisoned), a string's length, characters and
// terminator after it, an array's one-dimensional descriptor (24 or 32
// bytes, cbElements at 4, the bound at 16 or 24) and its elements.
// Written out here rather than taken from the parser's declarations, so that
// a slip there does not repeat in what the tests feed it.
// Threading: none.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <cstring>
#include <string>
#include <vector>

namespace talvorn::test {

struct Writer {
    const char* name;
    size_t stride;      // VARIANT image
    size_t descriptor;  // SAFEARRAY with one bound
    size_t bound;       // rgsabound[0] inside it
    size_t pointer;
};

const Writer kWriter32 = {"32-bit writer", 16, 24, 16, 4};
const Writer kWriter64 = {"64-bit writer", 24, 32, 24, 8};

inline void PutAt(std::vector<BYTE>& b, size_t at, const void* p, size_t n) { std::memcpy(b.data() + at, p, n); }

// The image of a scalar: vt and n value bytes at 8.
inline std::vector<BYTE> ScalarRecord(const Writer& w, VARTYPE vt, const void* value, size_t n) {
    std::vector<BYTE> r(w.stride, 0);
    PutAt(r, 0, &vt, 2);
    PutAt(r, 8, value, n);
    return r;
}

inline std::vector<BYTE> PoisonedImage(const Writer& w, VARTYPE vt) {
    std::vector<BYTE> r(w.stride, 0);
    PutAt(r, 0, &vt, 2);
    std::memset(r.data() + 8, 0xAD, w.pointer);  // a BSTR or SAFEARRAY pointer
    return r;
}

inline std::vector<BYTE> StringRecord(const Writer& w, const std::wstring& s) {
    std::vector<BYTE> r = PoisonedImage(w, VT_BSTR);
    const DWORD bytes = static_cast<DWORD>(s.size() * sizeof(WCHAR));
    r.resize(w.stride + 4 + bytes + 2, 0);
    PutAt(r, w.stride, &bytes, 4);
    if (bytes) PutAt(r, w.stride + 4, s.data(), bytes);
    return r;
}

inline std::vector<BYTE> ArrayRecord(const Writer& w, VARTYPE elementVt, DWORD cbElements, DWORD cElements,
                                     LONG lLbound, const void* data) {
    std::vector<BYTE> r = PoisonedImage(w, static_cast<VARTYPE>(VT_ARRAY | elementVt));
    const size_t bytes = static_cast<size_t>(cbElements) * cElements;
    r.resize(w.stride + w.descriptor + bytes, 0);
    const size_t d = w.stride;
    const WORD cDims = 1;
    PutAt(r, d, &cDims, 2);
    PutAt(r, d + 4, &cbElements, 4);
    std::memset(r.data() + d + w.descriptor - 8 - w.pointer, 0xAD, w.pointer);  // pvData, before the bound
    PutAt(r, d + w.bound, &cElements, 4);
    PutAt(r, d + w.bound + 4, &lLbound, 4);
    if (bytes) PutAt(r, d + w.descriptor, data, bytes);
    return r;
}

// A 64-bit writer's record of the string "ok" whose union carries 12 where a
// 32-bit reader takes the length: read either way it ends after 34 bytes, so
// it does not tell the two apart. A 32-bit reader gets 6 characters from it.
inline std::vector<BYTE> AmbiguousStringRecord() {
    std::vector<BYTE> r = StringRecord(kWriter64, L"ok");
    const DWORD twelve = 12;
    PutAt(r, 16, &twelve, 4);
    return r;
}

}  // namespace talvorn::test
