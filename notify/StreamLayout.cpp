#include "notify/StreamLayout.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace talvorn {

namespace {

// Whether every string and array payload of a parsed stream ends where the
// next record starts, within the slack; *count receives how many there are.
// The next record is the nearest higher dwValueOffset, or dwSize. An array
// that this reading cannot rebuild while the other reading (null when the
// stream does not parse that way) rebuilds it does not hold together here
// either: its descriptor is the other layout's.
bool PayloadsHoldTogether(const ParsedDataStream& parsed, const ParsedDataStream* other, size_t* count,
                          bool* outOfMemory) {
    *count = 0;
    std::vector<size_t> starts;
    try {
        starts.reserve(parsed.items.size());
        for (const ParsedDataItem& item : parsed.items) starts.push_back(item.value.recordOffset);
    } catch (...) {
        *outOfMemory = true;
        return false;
    }
    std::sort(starts.begin(), starts.end());
    for (size_t i = 0; i < parsed.items.size(); ++i) {
        const ParsedValue& v = parsed.items[i].value;
        if (other && v.form == ValueForm::Unrebuildable && other->items[i].value.form == ValueForm::Array)
            return false;
        if (v.form != ValueForm::String && v.form != ValueForm::Array) continue;
        const auto later = std::upper_bound(starts.begin(), starts.end(), v.recordOffset);
        const size_t next = later == starts.end() ? parsed.dwSize : std::min<size_t>(*later, parsed.dwSize);
        if (v.recordEnd > next || next - v.recordEnd >= kLayoutSlack) return false;
        ++*count;
    }
    return true;
}

struct Readings {
    ParseResult result32 = ParseResult::HeaderTruncated;
    ParseResult result64 = ParseResult::HeaderTruncated;
    ParsedDataStream parsed32;
    ParsedDataStream parsed64;
    LayoutVerdict verdict;
    bool outOfMemory = false;
};

void ReadBoth(const BYTE* stream, size_t size, Readings* r) {
    r->result32 = ParseDataStream(stream, size, StreamLayout::Win32, &r->parsed32);
    r->result64 = ParseDataStream(stream, size, StreamLayout::Win64, &r->parsed64);
    if (r->result32 == ParseResult::OutOfMemory || r->result64 == ParseResult::OutOfMemory) r->outOfMemory = true;
    const bool ok32 = r->result32 == ParseResult::Ok, ok64 = r->result64 == ParseResult::Ok;
    r->verdict.fits32 = ok32 && PayloadsHoldTogether(r->parsed32, ok64 ? &r->parsed64 : nullptr,
                                                     &r->verdict.payloads32, &r->outOfMemory);
    r->verdict.fits64 = ok64 && PayloadsHoldTogether(r->parsed64, ok32 ? &r->parsed32 : nullptr,
                                                     &r->verdict.payloads64, &r->outOfMemory);
    if (!r->verdict.fits32) r->verdict.payloads32 = 0;
    if (!r->verdict.fits64) r->verdict.payloads64 = 0;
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
    Readings r;
    ReadBoth(stream, size, &r);
    return r.verdict;
}

ParseResult ParseDataStreamOfEitherLayout(const BYTE* stream, size_t size, StreamLayout fallback,
                                          ParsedDataStream* out, StreamLayout* used, bool* decided) {
    out->dwTransactionID = 0;
    out->dwSize = 0;
    out->items.clear();
    if (used) *used = StreamLayout::Unknown;
    if (decided) *decided = false;
    Readings r;
    ReadBoth(stream, size, &r);
    if (r.outOfMemory) return ParseResult::OutOfMemory;

    const StreamLayout own = r.verdict.Decided();
    if (fallback == StreamLayout::Unknown) fallback = OwnStreamLayout();
    const StreamLayout layout = own != StreamLayout::Unknown ? own : fallback;
    const bool fits = layout == StreamLayout::Win64 ? r.verdict.fits64 : r.verdict.fits32;
    if (!fits) {
        const ParseResult result = layout == StreamLayout::Win64 ? r.result64 : r.result32;
        return result == ParseResult::Ok ? ParseResult::Inconsistent : result;
    }
    *out = std::move(layout == StreamLayout::Win64 ? r.parsed64 : r.parsed32);
    if (used) *used = layout;
    if (decided) *decided = own != StreamLayout::Unknown;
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

}  // namespace talvorn
