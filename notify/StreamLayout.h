// Which writer layout (notify/StreamTypes.h) an "OPCSTMFORMATDATATIME"
// stream was written in, decided from the stream itself.
//
// The OPC interfaces say nothing of the server process's bitness, and the
// registered executable tells only what the next start will be: a server
// replaced under a running connection goes on writing its old layout. So
// each stream is judged on its own. A layout fits a stream when the stream
// parses whole in it and every string and array payload it reads there ends
// where the next value record (or the stream's dwSize) begins, give or take
// the few bytes of alignment a writer puts between records. Read in the
// other layout, a string's length or an array's descriptor comes from
// other bytes, and its payload either overruns or stops short of the next
// record by at least the 8 bytes the strides differ by; an array that one
// reading cannot rebuild (no single dimension where it looks) while the
// other can does not fit the first either.
//
// A layout under which more payloads hold together than under the other
// decides the stream. A stream without such payloads reads the same in both
// (its values are at offset 8 either way), and one that fits both equally is
// read in the fallback: the layout the connection last decided, then the
// layout of the registered server image, then this process's own. A stream
// that fits neither is malformed and refused whole.
//
// Threading: the functions are pure; StreamLayoutMemory is safe on any
// thread (the advise sink merges updates on COM's thread while the window's
// thread decodes). Nothing here uses COM, so the native fuzzer builds it.
#pragma once
#include <atomic>
#include <cstddef>

#include "notify/StreamParser.h"

namespace talvorn {

// What a stream says of its writer's layout.
struct LayoutVerdict {
    bool fits32 = false;     // parses whole as a 32-bit writer's, payloads consistent
    bool fits64 = false;     // the same as a 64-bit writer's
    size_t payloads32 = 0;   // consistent string and array payloads when it fits
    size_t payloads64 = 0;
    // The layout the stream decides by itself, or Unknown when it fits both
    // equally (no payload tells them apart) or neither.
    StreamLayout Decided() const;
};

// The gap a writer may leave between the end of a payload and the next
// record (alignment); the strides differ by this much.
const size_t kLayoutSlack = 8;

LayoutVerdict JudgeDataStream(const BYTE* stream, size_t size);

// Parses a data stream in the layout it decides, or in fallback where it
// decides none. *used (may be null) receives the layout it was read in and
// *decided whether the stream decided it itself. A stream that fits neither
// layout gives the parse result of its fallback reading (never Ok), or
// Inconsistent when that reading parsed but its payloads do not hold
// together.
ParseResult ParseDataStreamOfEitherLayout(const BYTE* stream, size_t size, StreamLayout fallback,
                                          ParsedDataStream* out, StreamLayout* used = nullptr,
                                          bool* decided = nullptr);

// The layouts one connection's streams were last decided in, and the
// registered image's. Streams that decide nothing are read in the last
// decided layout, so that a server replaced by one of the other bitness is
// followed from its first stream that tells.
class StreamLayoutMemory {
public:
    void SetRegistered(StreamLayout layout) { m_registered.store(layout, std::memory_order_relaxed); }
    StreamLayout Registered() const { return m_registered.load(std::memory_order_relaxed); }
    StreamLayout Last() const { return m_last.load(std::memory_order_relaxed); }

    // The layout to read an undecided stream in.
    StreamLayout Fallback() const;

    // ParseDataStreamOfEitherLayout with this connection's fallback; a
    // stream that decides its layout becomes the last decision.
    ParseResult Parse(const BYTE* stream, size_t size, ParsedDataStream* out, StreamLayout* used = nullptr);

private:
    std::atomic<StreamLayout> m_last{StreamLayout::Unknown};
    std::atomic<StreamLayout> m_registered{StreamLayout::Unknown};
};

}  // namespace talvorn
