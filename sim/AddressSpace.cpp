/*
 * Turns a configuration into a fixed tree of items, then computes or stores their values. Build
 * passes each ID to AddItem, which creates the branches on its path and enters items and branches
 * in maps under lower-case keys; FindItem and FindBranch search those maps. Sample works out
 * value, quality and timestamp for a given tick count, and Write changes what later samples
 * return, by replacing the stored value or by shifting a flat item's offset. Build fills the
 * containers without taking m_lock, so it must finish before other threads look anything up.
 */
#include "AddressSpace.h"

#include <cmath>
#include <cwctype>

#include "Clock.h"
#include "Stats.h"
#include "TypedFlat.h"
#include "Values.h"
#include "opcda.h"

namespace talvorn::sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A well-mixed 64-bit hash (splitmix64), so random items are a pure function
// of item and step and all clients agree on them.
uint64_t Mix(uint64_t x) {
    // The constant is added first because the xor and multiply steps map 0 to 0, and item 0 at
    // step 0 passes in exactly 0.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

FILETIME TicksToTime(int64_t ticks) { return Clock::ToFileTime(ticks < 0 ? 0 : ticks); }

void FromDouble(double d, VARTYPE vt, VARIANT* out) {
    // Uses the same ConvertValue as client writes, so simulated values are converted to the item's
    // type by the same rules.
    VARIANT src;
    VariantInit(&src);
    src.vt = VT_R8;
    src.dblVal = d;
    if (FAILED(ConvertValue(src, vt, out))) {
        VariantClear(out);
        out->vt = vt;  // zero of the type
    }
}

// An integer wrapped into the range of an integer type.
void FromWrappedInteger(int64_t n, VARTYPE vt, VARIANT* out) {
    // The casts keep the low bits of n: 300 becomes 44 as VT_UI1, and 200 becomes -56 as VT_I1.
    // Types not listed go through FromDouble and do not wrap.
    VariantClear(out);
    out->vt = vt;
    switch (vt) {
    case VT_I1: out->cVal = static_cast<CHAR>(static_cast<int8_t>(n)); break;
    case VT_UI1: out->bVal = static_cast<BYTE>(n); break;
    case VT_I2: out->iVal = static_cast<SHORT>(n); break;
    case VT_UI2: out->uiVal = static_cast<USHORT>(n); break;
    case VT_I4: case VT_INT: out->lVal = static_cast<LONG>(n); break;
    case VT_UI4: case VT_UINT: out->ulVal = static_cast<ULONG>(n); break;
    case VT_I8: out->llVal = n; break;
    case VT_UI8: out->ullVal = static_cast<ULONGLONG>(n); break;
    default: FromDouble(static_cast<double>(n), vt, out); break;
    }
}

DATE LocalDate(const FILETIME& utc) {
    FILETIME local;
    SYSTEMTIME st;
    DATE d = 0;
    // FileTimeToLocalFileTime applies the time zone and daylight saving settings in force now, not
    // those of the date converted. If a step fails, the result is 0.
    if (FileTimeToLocalFileTime(&utc, &local) && FileTimeToSystemTime(&local, &st)) SystemTimeToVariantTime(&st, &d);
    return d;
}

}  // namespace

// Makes the keys of both lookup maps; insertion and search must both go through it, or IDs that
// differ only in case would not be found.
std::wstring LowerCase(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

bool MatchesFilter(const std::wstring& name, const wchar_t* pattern) {
    if (!pattern || !*pattern) return true;
    // Iterative match with back-tracking to the last '*'.
    const wchar_t* s = name.c_str();
    const wchar_t* p = pattern;
    const wchar_t* star = nullptr;
    const wchar_t* resume = nullptr;
    while (*s) {
        if (*p == L'*') {
            // The star first matches nothing; resume remembers where its run would grow from. A
            // later star replaces an earlier one, which need not be revisited.
            star = p++;
            resume = s;
        } else if (*p == L'?' || (*p && std::towlower(*p) == std::towlower(*s))) {
            ++p;
            ++s;
        } else if (star) {
            // Mismatch after a star: let the star take one more character and retry the rest. With
            // "*ab" on "aab", 'b' fails against the second 'a', so matching restarts there and
            // succeeds.
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*p == L'*') ++p;
    // The name is used up, so only trailing stars may remain: "ab*" matches "ab", "ab?" does not.
    return *p == 0;
}

// An empty or null path is accepted for every item; an item with no configured paths rejects all
// others.
bool ItemDef::AcceptsPath(const wchar_t* path) const {
    if (!path || !*path) return true;
    for (const auto& p : cfg->paths)
        if (_wcsicmp(p.c_str(), path) == 0) return true;
    return false;
}

// Searches direct children only and returns the first match. AddItem relies on the
// case-insensitive comparison to reuse a branch spelled differently; the first spelling stays.
const Branch* Branch::FindBranch(const std::wstring& n) const {
    for (const auto& b : branches)
        if (_wcsicmp(b->name.c_str(), n.c_str()) == 0) return b.get();
    return nullptr;
}

const ItemDef* Branch::FindLeaf(const std::wstring& n) const {
    for (const auto* l : leaves)
        if (_wcsicmp(l->name.c_str(), n.c_str()) == 0) return l;
    return nullptr;
}

AddressSpace& AddressSpace::Instance() {
    // Constructed on the first call; C++ guarantees that concurrent first calls construct it once.
    static AddressSpace space;
    return space;
}

AddressSpace::AddressSpace() {
    m_flatConfig.vt = VT_I4;
    m_flatConfig.behaviour = Behaviour::Flat;
    m_flatConfig.access = OPC_READABLE | OPC_WRITEABLE;
}

// Keeps cfg as a plain pointer, so the configuration must stay at its address as long as the item
// is used.
ItemDef* AddressSpace::AddItem(std::wstring id, const ItemConfig* cfg) {
    auto def = std::make_unique<ItemDef>();
    def->id = std::move(id);
    def->cfg = cfg;
    // Feeds the random and typed flat values, so inserting an item earlier in the configuration
    // changes the values of those after it.
    def->index = static_cast<uint32_t>(m_items.size());
    // Walk or create the branches of the ID.
    Branch* branch = &m_root;
    size_t start = 0;
    // "Plant.Line1.Temp" has dots at 5 and 11: the loop yields branch "Plant", then "Line1" with
    // ID "Plant.Line1", and leaves start at 12, so the item's name is "Temp". An ID without a dot
    // goes directly under the root.
    for (size_t dot = def->id.find(L'.'); dot != std::wstring::npos; dot = def->id.find(L'.', start)) {
        const std::wstring segment = def->id.substr(start, dot - start);
        Branch* next = const_cast<Branch*>(branch->FindBranch(segment));
        if (!next) {
            auto b = std::make_unique<Branch>();
            b->name = segment;
            b->id = def->id.substr(0, dot);
            b->parent = branch;
            next = b.get();
            // next was taken before the unique_ptr is moved into the tree; the Branch itself stays
            // at the same address, so the map's pointer remains valid.
            m_branches.emplace(LowerCase(b->id), next);
            branch->branches.push_back(std::move(b));
        }
        branch = next;
        start = dot + 1;
    }
    def->name = def->id.substr(start);
    def->storedTime = Clock::StartTime();
    ItemDef* raw = def.get();
    branch->leaves.push_back(raw);
    // emplace does not replace an existing key, so with a repeated ID FindItem returns the item
    // added first.
    m_byId.emplace(LowerCase(raw->id), raw);
    m_items.push_back(std::move(def));
    return raw;
}

void AddressSpace::Build(Config config) {
    // Must come before the items are added: they point at elements of m_config.items, which must
    // not be changed afterwards.
    m_config = std::move(config);
    for (const auto& cfg : m_config.items) {
        ItemDef* def = AddItem(cfg.id, &cfg);
        def->stored = cfg.initial;
    }
    const DWORD n = m_config.settings.flatSize;
    if (n > 0) {
        // Names keep five digits up to 100,000 items, so benchmarks of 10,000
        // and 100,000 items address them the same way.
        int width = 5;
        // n - 1 is the highest number to print: 100,000 items end at 99999 and keep five digits,
        // 100,001 items need six. The width test stops the loop once limit would no longer fit a
        // DWORD.
        for (DWORD limit = 100000; n - 1 >= limit && width < 10; limit *= 10) ++width;
        m_items.reserve(m_items.size() + n);
        const DWORD period = m_config.settings.flatPeriodMs;
        wchar_t digits[16];
        for (DWORD i = 0; i < n; ++i) {
            swprintf(digits, 16, L"%0*lu", width, static_cast<unsigned long>(i));
            ItemDef* def = AddItem(m_config.settings.flatBranch + L".Item" + digits, &m_flatConfig);
            // Spread the counting instants over the period, so every update
            // of a large subscription carries a share of the items.
            def->flatPhaseMs = static_cast<uint32_t>(static_cast<uint64_t>(i) * period / n);
        }
    }
    for (const TypedBranch& b : m_config.typedBranches) {
        std::vector<const ItemConfig*> configs;
        for (VARTYPE vt : b.types) {
            auto cfg = std::make_unique<ItemConfig>(m_flatConfig);
            cfg->vt = vt;
            // Being read-only, these items are turned away at the top of Write and never reach its
            // flat branch, which handles only the VT_I4 counter.
            cfg->access = OPC_READABLE;
            configs.push_back(cfg.get());
            m_typedConfigs.push_back(std::move(cfg));
        }
        const DWORD period = m_config.settings.flatPeriodMs;
        wchar_t digits[16];
        for (DWORD i = 0; i < b.size; ++i) {
            swprintf(digits, 16, L"%05lu", static_cast<unsigned long>(i));
            // Types are dealt out in turn: with three types, items 0, 3 and 6 share the first
            // one's configuration.
            ItemDef* def = AddItem(b.name + L".Item" + digits, configs[i % configs.size()]);
            // With a period of 1000 ms and four items the phases are 0, 250, 500 and 750. The
            // product is formed in 64 bits because i * period can exceed 32.
            def->flatPhaseMs = static_cast<uint32_t>(static_cast<uint64_t>(i) * period / b.size);
        }
    }
}

const ItemDef* AddressSpace::FindItem(const std::wstring& id) const {
    auto it = m_byId.find(LowerCase(id));
    return it == m_byId.end() ? nullptr : it->second;
}

const Branch* AddressSpace::FindBranch(const std::wstring& id) const {
    // The root is not in m_branches, so the empty ID is answered here.
    if (id.empty()) return &m_root;
    auto it = m_branches.find(LowerCase(id));
    return it == m_branches.end() ? nullptr : it->second;
}

void AddressSpace::Sample(const ItemDef& item, int64_t now, VARIANT* value, WORD* quality,
                          FILETIME* timestamp) const {
    const ItemConfig& s = *item.cfg;
    // value must hold an initialised VARIANT on entry. Most signals below are computed from the
    // start of the current step rather than from now, so calls within one step agree on value and
    // timestamp.
    VariantClear(value);
    int64_t changed = 0;  // ticks of the last value change
    const int64_t step = static_cast<int64_t>(s.stepMs) * Clock::kTicksPerMs;
    const int64_t cycle = static_cast<int64_t>(s.cycleMs) * Clock::kTicksPerMs;
    switch (s.behaviour) {
    case Behaviour::Register:
    case Behaviour::Constant: {
        // Value and time are copied under one lock, so they always belong to the same write.
        AcquireSRWLockShared(&m_lock);
        VariantCopy(value, const_cast<VARIANT*>(&item.stored.get()));
        *timestamp = item.storedTime;
        ReleaseSRWLockShared(&m_lock);
        // Marks the timestamp as already filled in, so the last line of the function leaves the
        // stored time alone.
        changed = -1;
        break;
    }
    case Behaviour::Ramp: {
        // Integer division rounds down to the step: in ms, now 250 with step 100 gives 200. With
        // cycle 1000, frac is then 0.2, so a ramp from 0 to 50 stands at 10. frac stays below 1,
        // then falls back to 0.
        changed = now / step * step;
        const double frac = static_cast<double>(changed % cycle) / static_cast<double>(cycle);
        FromDouble(s.min + (s.max - s.min) * frac, s.vt, value);
        break;
    }
    case Behaviour::Sine: {
        changed = now / step * step;
        const double phase = static_cast<double>(changed % cycle) / static_cast<double>(cycle);
        FromDouble(s.offset + s.amplitude * std::sin(2 * kPi * phase), s.vt, value);
        break;
    }
    case Behaviour::Square: {
        // At least one tick, so the division below cannot be by zero. The signal follows the half
        // cycle, not stepMs, and starts low.
        const int64_t half = cycle / 2 > 0 ? cycle / 2 : 1;
        const int64_t k = now / half;
        changed = k * half;
        FromDouble(k % 2 == 0 ? s.low : s.high, s.vt, value);
        break;
    }
    case Behaviour::Random: {
        const int64_t k = now / step;
        changed = k * step;
        // The item index sits above the low 40 bits that hold the step, so items get different
        // sequences. The shift leaves 53 bits, as many as a double holds exactly.
        const double r = static_cast<double>(Mix((static_cast<uint64_t>(item.index) << 40) ^ static_cast<uint64_t>(k)) >> 11) /
                         9007199254740992.0;  // [0, 1)
        double v = s.min + (s.max - s.min) * r;
        // For whole-number types the range is widened by one before rounding down, so both ends
        // are as likely as the rest: for 1 to 6, r = 0.99 gives 6.94 and thus 6.
        if (!(s.vt == VT_R4 || s.vt == VT_R8 || s.vt == VT_CY)) v = std::floor(s.min + (s.max - s.min + 1) * r);
        if (v > s.max) v = s.max;
        FromDouble(v, s.vt, value);
        break;
    }
    case Behaviour::Counter: {
        const int64_t k = now / step;
        changed = k * step;
        // The increment may be fractional: step 3 times 0.5 is 1.5, cut to 1. The result then
        // wraps in the item's type instead of failing.
        FromWrappedInteger(static_cast<int64_t>(static_cast<double>(k) * s.increment), s.vt, value);
        break;
    }
    case Behaviour::Text: {
        const int64_t k = now / step;
        changed = k * step;
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocString((L"Tick " + std::to_wstring(k)).c_str());
        break;
    }
    case Behaviour::Clock: {
        changed = now / step * step;
        value->vt = VT_DATE;
        value->date = LocalDate(TicksToTime(changed));
        break;
    }
    case Behaviour::Wave: {
        changed = now / step * step;
        const ULONG n = s.count;
        // The mask strips the array flag to get the element type. If the array cannot be created,
        // value stays empty while quality and timestamp are still set.
        SAFEARRAY* psa = SafeArrayCreateVector(static_cast<VARTYPE>(s.vt & VT_TYPEMASK), 0, n);
        if (psa) {
            const double shift = static_cast<double>(changed % cycle) / static_cast<double>(cycle);
            for (ULONG i = 0; i < n; ++i) {
                Variant e;
                // The n elements span one full sine period, moved along by shift: with four
                // elements and shift 0 they are 0, amplitude, 0, -amplitude; with shift 0.25 they
                // start at the amplitude.
                FromDouble(s.amplitude * std::sin(2 * kPi * (static_cast<double>(i) / n + shift)),
                           static_cast<VARTYPE>(s.vt & VT_TYPEMASK), e.put());
                LONG at = static_cast<LONG>(i);
                // The plain numeric members of a VARIANT share one address, so &bVal points at the
                // element's data whichever of them was set.
                SafeArrayPutElement(psa, &at, &e.ptr()->bVal);
            }
            value->vt = s.vt;
            value->parray = psa;
        }
        break;
    }
    case Behaviour::Stat: {
        long n = 0;
        switch (s.stat) {
        case StatKind::Connections: n = Stats::connections.load(); break;
        case StatKind::Groups: n = Stats::groups.load(); break;
        case StatKind::Stalled: n = Stats::stalled.load(); break;
        case StatKind::Sent: n = static_cast<long>(Stats::itemValuesSent.load()); break;
        case StatKind::Time: break;
        }
        if (s.stat == StatKind::Time) {
            value->vt = VT_R8;
            // A FILETIME counts units of 100 ns, so dividing by 1e4 gives milliseconds.
            value->dblVal = static_cast<double>(Clock::ToUInt64(TicksToTime(now))) / 1e4;
        } else {
            FromWrappedInteger(n, s.vt, value);
        }
        // These numbers follow no step and can change at any moment, so the sample time itself is
        // reported.
        changed = now;
        break;
    }
    case Behaviour::Flat: {
        const int64_t period = static_cast<int64_t>(m_config.settings.flatPeriodMs) * Clock::kTicksPerMs;
        const int64_t phase = static_cast<int64_t>(item.flatPhaseMs) * Clock::kTicksPerMs;
        // The phase moves each item's counting instants forward: in ms, with period 1000 and phase
        // 250, now 800 gives k = 1 and changed = 750, the next change being at 1750.
        const int64_t k = (now + phase) / period;
        changed = k * period - phase;
        // Plain flat items all share m_flatConfig itself, so its address tells them from items of
        // typed branches, which use copies.
        if (&s != &m_flatConfig) {
            TypedFlatValue(s.vt, item.index, static_cast<uint32_t>(k), value);
            break;
        }
        value->vt = VT_I4;
        // Added as unsigned, so the counter wraps around; signed overflow would be undefined.
        value->lVal = static_cast<LONG>(static_cast<uint32_t>(item.flatOffset.load()) + static_cast<uint32_t>(k));
        break;
    }
    }
    WORD q = s.quality;
    if (s.qualityCycles) {
        static const WORD kCycle[3] = {OPC_QUALITY_GOOD, OPC_QUALITY_LAST_USABLE, OPC_QUALITY_COMM_FAILURE};
        const int64_t qstep = static_cast<int64_t>(s.qualityCycleMs) * Clock::kTicksPerMs;
        const int64_t k = now / qstep;
        q = kCycle[k % 3];
        // The timestamp says when value or quality last changed.
        const int64_t qchanged = k * qstep;
        // Stored items carry their time in *timestamp, so the quality change is compared with that
        // and the later one wins; computed signals compare ticks. With a 5000 ms cycle at 12,000
        // ms, quality last changed at 10,000, so a value change at 11,000 keeps its time.
        if (changed < 0) {
            if (Clock::ToUInt64(Clock::ToFileTime(qchanged)) > Clock::ToUInt64(*timestamp))
                *timestamp = Clock::ToFileTime(qchanged);
        } else if (qchanged > changed) {
            changed = qchanged;
        }
    }
    *quality = q;
    if (changed >= 0) *timestamp = TicksToTime(changed);
}

// Checks rights, then type, then limits, and changes nothing until all have passed.
HRESULT AddressSpace::Write(const ItemDef& item, const VARIANT& value) {
    const ItemConfig& s = *item.cfg;
    if (!(s.access & OPC_WRITEABLE)) return OPC_E_BADRIGHTS;
    Variant converted;
    const HRESULT hr = ConvertValue(value, s.vt, converted.put());
    if (hr == DISP_E_OVERFLOW) return OPC_E_RANGE;
    if (FAILED(hr)) return hr == E_OUTOFMEMORY ? E_OUTOFMEMORY : OPC_E_BADTYPE;
    if (s.hasLimits) {
        // Judge the value as written, so 100.4 is out of 0..100 even where
        // the register itself would round it to 100.
        Variant asDouble;
        if (FAILED(ConvertValue(value, VT_R8, asDouble.put()))) return OPC_E_BADTYPE;
        const double d = asDouble.get().dblVal;
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused too.
        if (!(d >= s.limitLow && d <= s.limitHigh)) return OPC_E_RANGE;
    }
    if (s.behaviour == Behaviour::Flat) {
        const int64_t period = static_cast<int64_t>(m_config.settings.flatPeriodMs) * Clock::kTicksPerMs;
        // Uses the same k as Sample, so the written value reads back and counting goes on from it:
        // writing 500 at k = 7 stores offset 493, and at k = 8 the item reads 501.
        const int64_t k = (Clock::Now() + static_cast<int64_t>(item.flatPhaseMs) * Clock::kTicksPerMs) / period;
        const_cast<ItemDef&>(item).flatOffset.store(
            static_cast<int32_t>(static_cast<uint32_t>(converted.get().lVal) - static_cast<uint32_t>(k)));
        return S_OK;
    }
    ItemDef& target = const_cast<ItemDef&>(item);
    const FILETIME now = Clock::ToFileTime(Clock::Now());
    // Conversion is already done, so the lock covers only the exchange of value and time, which
    // readers must see together.
    AcquireSRWLockExclusive(&m_lock);
    target.stored = std::move(converted);
    target.storedTime = now;
    ReleaseSRWLockExclusive(&m_lock);
    return S_OK;
}

}  // namespace talvorn::sim
