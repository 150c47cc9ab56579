/*
 * Builds an expected NDR buffer value by value and compares a captured one with it. Each append
 * extends two vectors of equal length, the bytes and the kind of each byte, and Matches uses the
 * kind to decide how strictly to compare. Values must be appended in wire order, since padding
 * depends on the length so far.
 */
#include "NdrBytes.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace talvorn::test {

namespace {

constexpr uint32_t kFirstPointerId = 0x00020000;

std::string Hex(const std::vector<unsigned char>& bytes) {
    std::string out;
    char cell[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i && i % 4 == 0) out += ' ';
        snprintf(cell, sizeof cell, "%02x", bytes[i]);
        out += cell;
    }
    return out;
}

}  // namespace

void NdrBytes::Align4() {
    while (m_bytes.size() % 4) {
        m_bytes.push_back(0);
        m_kinds.push_back(Kind::Padding);
    }
}

void NdrBytes::Raw(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    m_bytes.insert(m_bytes.end(), p, p + size);
    m_kinds.insert(m_kinds.end(), size, Kind::Exact);
}

void NdrBytes::Long(uint32_t value) {
    Align4();
    const unsigned char le[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                 static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    Raw(le, 4);
}

// The bits are copied unchanged: 2.5f is 0x40200000 and goes out as 00 00 20 40.
void NdrBytes::Float(float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    Long(bits);
}

void NdrBytes::UniquePointerId(bool present) {
    Long(present ? kFirstPointerId : 0);
    // Long has just tagged its four bytes Exact. A present id is retagged, while a null one stays
    // Exact and must be zero on the wire.
    if (present) {
        for (size_t i = m_kinds.size() - 4; i < m_kinds.size(); ++i) m_kinds[i] = Kind::PointerId;
    }
}

// Both counts include the terminator: L"Ab" gives 3, 0, 3 and six bytes, 18 in all from an aligned
// start, so a following Long pads two.
void NdrBytes::ConformantString(const wchar_t* text) {
    const uint32_t count = static_cast<uint32_t>(wcslen(text) + 1);
    Long(count);
    Long(0);
    Long(count);
    for (uint32_t i = 0; i < count; ++i) {
        const auto c = static_cast<uint16_t>(text[i]);
        const unsigned char le[2] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8)};
        Raw(le, 2);
    }
}

::testing::AssertionResult NdrBytes::Matches(const std::vector<unsigned char>& wire) const {
    // A buffer ends with its last value: trailing padding is not sent.
    size_t end = m_bytes.size();
    while (end && m_kinds[end - 1] == Kind::Padding) --end;
    // Settling the length first keeps the loops below from indexing past wire.
    bool same = wire.size() == end;
    for (size_t i = 0; same && i < end; ++i) {
        if (m_kinds[i] == Kind::Exact) same = wire[i] == m_bytes[i];
    }
    for (size_t i = 0; same && i + 3 < end; ++i) {
        // The previous kind shows where an id starts, so its four bytes are tested together: 00 00
        // 02 00 passes.
        if (m_kinds[i] == Kind::PointerId && (i == 0 || m_kinds[i - 1] != Kind::PointerId)) {
            same = wire[i] || wire[i + 1] || wire[i + 2] || wire[i + 3];
        }
    }
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\n  on the wire: " << Hex(wire) << "\n  expected:    " << Hex(m_bytes)
                                         << "\n  (padding may differ; a pointer id may be any non-zero value)";
}

}  // namespace talvorn::test
