// NdrBytes: the bytes a call should put on the wire, written by hand from
// the NDR rules (little-endian, each 4-byte value aligned to 4), so that
// what opcproxy.dll marshals can be compared with what the published
// interface declaration implies without asking the same engine.
//
//   NdrBytes reply;
//   reply.UniquePointerId(true);   // any non-zero id on the wire
//   reply.ConformantString(L"abc");
//   reply.Long(S_OK);
//   EXPECT_TRUE(reply.Matches(channel.LastReply()));
//
// Alignment padding and pointer ids are what the rules leave open: Matches
// accepts any padding byte and any non-zero id where a non-null unique
// pointer stands. Bytes() gives a buffer with zero padding and the id
// 0x00020000, for feeding a proxy a reply.
//
// Value type; no threading concerns.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace talvorn::test {

class NdrBytes {
public:
    void Long(uint32_t value);
    void Float(float value);
    // A unique pointer's id: non-zero for a pointer that follows, 0 for NULL.
    void UniquePointerId(bool present);
    // A conformant varying wide string with its terminator: maximum count,
    // offset 0, actual count, then the characters.
    void ConformantString(const wchar_t* text);

    const std::vector<unsigned char>& Bytes() const { return m_bytes; }
    ::testing::AssertionResult Matches(const std::vector<unsigned char>& wire) const;

private:
    void Align4();
    void Raw(const void* data, size_t size);

    enum class Kind : unsigned char { Exact, Padding, PointerId };
    std::vector<unsigned char> m_bytes;
    std::vector<Kind> m_kinds;
};

}  // namespace talvorn::test
