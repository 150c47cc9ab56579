#include "notify/StreamLayout.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace talvorn {

namespace {

// One layout's reading of a stream while it is being judged.
struct Reading {
    const WriterLayout* layout;
    ParseResult result = ParseResult::Ok;  // the first record it refuses
    bool holds = true;                     // every payload so far ends where the next record starts
    // Some record it cannot rebuild as an array while the other reading
    // rebuilds it: its descriptor is the other layout's, when the other
    // reading parses whole.
    bool arrayOfOther = false;
    size_t payloads = 0;
};

// Whether a payload ending at end before the next record (at next) holds
// together: not past it, and short of it by less than the slack.
bool EndsAtNext(size_t end, size_t next) { return end <= next && next - end < kLayoutSlack; }

// Judges a stream whose header was accepted: both readings in one pass over
// the item headers, storing no record. The next record after a payload is
// the nearest higher dwValueOffset, or dwSize; the offsets are the same in
// both readings. Writers lay the records out in item order, so the next
// item's offset is that record whenever the offsets rise throughout; for
// any other order they are sorted once (the only allocation here; false
// when it fails).
bool JudgeRecords(const BYTE* stream, const DataStreamHeader& header, Reading* r32, Reading* r64) {
    const size_t count = header.dwItemCount;
    bool rising = true;
    for (size_t i = 1; i < count && rising; ++i)
        rising = ReadValueOffset(stream, i - 1) < ReadValueOffset(stream, i);
    std::vector<size_t> starts;
    if (!rising) {
        try {
            starts.reserve(count);
            for (size_t i = 0; i < count; ++i) starts.push_back(ReadValueOffset(stream, i));
        } catch (...) {
            return false;
        }
        std::sort(starts.begin(), starts.end());
    }
    auto nextRecord = [&](size_t i, size_t offset) -> size_t {
        size_t next = header.dwSize;
        if (rising) {
            if (i + 1 < count) next = ReadValueOffset(stream, i + 1);
        } else {
            const auto later = std::upper_bound(starts.begin(), starts.end(), offset);
            if (later != starts.end()) next = *later;
        }
        return std::min<size_t>(next, header.dwSize);
    };

    // The item header reads the same in both layouts: read once, and each
    // reading parses only its value record. Only the form and the extent
    // of each value are looked at, which every value read sets. A value
    // whose vt carries no payload tells the layouts apart by nothing but
    // whether its image fits before dwSize: that is all that is checked of
    // it (its form, whatever it is, is no array in either reading).
    ParsedDataItem head;
    ParsedValue a, b;
    for (size_t i = 0; i < count && (r32->result == ParseResult::Ok || r64->result == ParseResult::Ok); ++i) {
        ParsedValue* value[2] = {&a, &b};
        Reading* reading[2] = {r32, r64};
        DWORD valueOffset = 0;
        const ParseResult headResult = ReadDataItemHeader(stream, header, i, &head, &valueOffset);
        bool plain = false;
        if (headResult == ParseResult::Ok &&
            static_cast<unsigned long long>(valueOffset) + sizeof(VARTYPE) <= header.dwSize) {
            VARTYPE vt;
            std::memcpy(&vt, stream + valueOffset, sizeof(vt));
            plain = !CarriesPayload(vt);
        }
        for (int k = 0; k < 2; ++k) {
            Reading* r = reading[k];
            if (r->result != ParseResult::Ok) continue;
            if (headResult != ParseResult::Ok) {
                r->result = headResult;
            } else if (plain) {
                value[k]->form = ValueForm::Unrebuildable;
                if (!ValueImageFits(header, valueOffset, *r->layout)) r->result = ParseResult::ValueOutOfBounds;
            } else {
                r->result = ReadDataValue(stream, header, valueOffset, *r->layout, value[k]);
            }
        }
        if (r32->result == ParseResult::Ok && r64->result == ParseResult::Ok) {
            if (a.form == ValueForm::Unrebuildable && b.form == ValueForm::Array) r32->arrayOfOther = true;
            if (b.form == ValueForm::Unrebuildable && a.form == ValueForm::Array) r64->arrayOfOther = true;
        }
        for (int k = 0; k < 2; ++k) {
            Reading* r = reading[k];
            const ParsedValue& v = *value[k];
            if (r->result != ParseResult::Ok || !r->holds) continue;
            if (v.form != ValueForm::String && v.form != ValueForm::Array) continue;
            if (!EndsAtNext(v.recordEnd, nextRecord(i, v.recordOffset)))
                r->holds = false;
            else
                ++r->payloads;
        }
    }
    return true;
}

// The verdict on a stream and the parse result of each reading; false when
// judging it ran out of memory.
bool Judge(const BYTE* stream, size_t size, DataStreamHeader* header, ParseResult* result32,
           ParseResult* result64, LayoutVerdict* verdict) {
    *verdict = LayoutVerdict();
    const ParseResult headerResult = ReadDataStreamHeader(stream, size, header);
    *result32 = *result64 = headerResult;
    if (headerResult != ParseResult::Ok) return true;
    Reading r32{&kWriterLayout32}, r64{&kWriterLayout64};
    if (!JudgeRecords(stream, *header, &r32, &r64)) return false;
    *result32 = r32.result;
    *result64 = r64.result;
    const bool ok32 = r32.result == ParseResult::Ok, ok64 = r64.result == ParseResult::Ok;
    verdict->fits32 = ok32 && r32.holds && !(ok64 && r32.arrayOfOther);
    verdict->fits64 = ok64 && r64.holds && !(ok32 && r64.arrayOfOther);
    verdict->payloads32 = verdict->fits32 ? r32.payloads : 0;
    verdict->payloads64 = verdict->fits64 ? r64.payloads : 0;
    return true;
}

}  // namespace

StreamLayout LayoutVerdict::Decided() const {
    if (fits32 && fits64) {
        if (payloads32 == payloads64) return StreamLayout::Unknown;
        return payloads32 > payloads64 ? StreamLayout::Win32 : StreamLayout::Win64;
    }
    if (fits32) return StreamLayout::Win32;
    if (fits64) return StreamLayout::Win64;
    return StreamLayout::Unknown;
}

LayoutVerdict JudgeDataStream(const BYTE* stream, size_t size) {
    DataStreamHeader header;
    ParseResult result32, result64;
    LayoutVerdict verdict;
    if (!Judge(stream, size, &header, &result32, &result64, &verdict)) return LayoutVerdict();
    return verdict;
}

ParseResult ScanDataStreamOfEitherLayout(const BYTE* stream, size_t size, StreamLayout fallback,
                                         DataStreamHeader* header, StreamLayout* used, bool* decided) {
    *header = DataStreamHeader();
    if (used) *used = StreamLayout::Unknown;
    if (decided) *decided = false;
    DataStreamHeader read;
    ParseResult result32, result64;
    LayoutVerdict verdict;
    if (!Judge(stream, size, &read, &result32, &result64, &verdict)) return ParseResult::OutOfMemory;

    const StreamLayout own = verdict.Decided();
    if (fallback == StreamLayout::Unknown) fallback = OwnStreamLayout();
    const StreamLayout layout = own != StreamLayout::Unknown ? own : fallback;
    const bool fits = layout == StreamLayout::Win64 ? verdict.fits64 : verdict.fits32;
    if (!fits) {
        const ParseResult result = layout == StreamLayout::Win64 ? result64 : result32;
        return result == ParseResult::Ok ? ParseResult::Inconsistent : result;
    }
    *header = read;
    if (used) *used = layout;
    if (decided) *decided = own != StreamLayout::Unknown;
    return ParseResult::Ok;
}

ParseResult ParseDataStreamOfEitherLayout(const BYTE* stream, size_t size, StreamLayout fallback,
                                          ParsedDataStream* out, StreamLayout* used, bool* decided) {
    out->dwTransactionID = 0;
    out->dwSize = 0;
    out->items.clear();
    if (used) *used = StreamLayout::Unknown;
    if (decided) *decided = false;
    DataStreamHeader header;
    StreamLayout layout = StreamLayout::Unknown;
    bool own = false;
    const ParseResult scanned = ScanDataStreamOfEitherLayout(stream, size, fallback, &header, &layout, &own);
    if (scanned != ParseResult::Ok) return scanned;
    // Parses whole in the layout the scan chose, since it fits there.
    const ParseResult parsed = ParseDataStream(stream, size, layout, out);
    if (parsed != ParseResult::Ok) return parsed;
    if (used) *used = layout;
    if (decided) *decided = own;
    return ParseResult::Ok;
}

StreamLayout StreamLayoutMemory::Fallback() const {
    const StreamLayout last = Last();
    if (last != StreamLayout::Unknown) return last;
    const StreamLayout registered = Registered();
    return registered != StreamLayout::Unknown ? registered : OwnStreamLayout();
}

ParseResult StreamLayoutMemory::Parse(const BYTE* stream, size_t size, ParsedDataStream* out, StreamLayout* used) {
    StreamLayout layout = StreamLayout::Unknown;
    bool decided = false;
    const ParseResult result = ParseDataStreamOfEitherLayout(stream, size, Fallback(), out, &layout, &decided);
    if (decided) m_last.store(layout, std::memory_order_relaxed);
    if (used) *used = layout;
    return result;
}

ParseResult StreamLayoutMemory::Scan(const BYTE* stream, size_t size, DataStreamHeader* header, StreamLayout* used) {
    StreamLayout layout = StreamLayout::Unknown;
    bool decided = false;
    const ParseResult result = ScanDataStreamOfEitherLayout(stream, size, Fallback(), header, &layout, &decided);
    if (decided) m_last.store(layout, std::memory_order_relaxed);
    if (used) *used = layout;
    return result;
}

}  // namespace talvorn
