// Configuration file format (talvorn-sim.cfg, UTF-8 or ASCII; one statement
// per line; '#' starts a comment line):
//
//   <setting> = <value>
//       flat.size = 1000        items in the large flat branch (0: no branch)
//       flat.branch = Flat      name of that branch
//       flat.period = 1000      ms between two counts of one flat item
//       update.min = 50         fastest group update rate, ms
//       update.step = 10        update rates are rounded up to multiples of this, ms
//       async.delay = 20        ms from an asynchronous call to its completion
//       linger = 5000           ms the process stays after its last object went
//
//   item <ItemID> <type> <behaviour> [<option>=<value> ...]
//       type: I1 UI1 I2 UI2 I4 UI4 R4 R8 CY DATE BSTR BOOL, or an array of a
//             fixed-size type written with "[]" (I2[], R8[], UI1[], ...)
//       behaviour and its options (times in ms):
//         register  value=<v> limits=<lo>:<hi>   stored, writable by default
//         constant  value=<v>
//         ramp      min= max= cycle= step=       min..max over one cycle
//         sine      amplitude= offset= cycle= step=
//         square    low= high= cycle=            low for half a cycle, then high
//         random    min= max= step=              a new value every step
//         counter   step= increment=             wraps around its type's range
//         text      step=                        the string "Tick <n>"
//         clock     step=                        the current local time
//         wave      amplitude= count= cycle= step=   an array of sine samples
//         stat      what=connections|groups|stalled|sent|time  the server's own figures
//                   (sent: item values delivered in data streams; time, of
//                   type R8: the sampling instant in ms since 1601, UTC)
//       options of every item:
//         access=r|w|rw          default rw for registers, r otherwise
//         eu=<lo>:<hi>           analog range; the group's percent deadband applies
//         paths=<a>,<b>          access paths the item accepts
//         quality=good|bad|uncertain|<0xNN>|cycle   cycle: good, uncertain, bad
//         qcycle=<ms>            time per quality of a cycling item
//       values: numbers with '.', true/false, dates as YYYY-MM-DD[THH:MM:SS],
//       arrays as comma-separated elements, strings in double quotes if they
//       contain spaces.
//
//   typed-branch <Name> <size> <type>[,<type>...]
//       a generated branch of counting items of those types in turn
//       (read-only; values in TypedFlat.h)
//
//   default-items
//       the built-in address space; implied when a file has no item lines.
#include "Config.h"

#include <cwchar>
#include <cwctype>
#include <map>
#include <set>

#include "TypedFlat.h"
#include "Values.h"
#include "opcda.h"

namespace talvorn::sim {
namespace {

// Written in the same statement format as a configuration file and run through ParseLines by
// ParseConfig, so a slip in this text shows up only at run time, as an error starting with
// "built-in items".
const wchar_t kBuiltInItems[] = LR"(
# Signals: read-only values following a function of time.
item Signals.Ramp1    R8   ramp    min=0 max=100 cycle=10000 step=100 eu=0:100
item Signals.Ramp2    I4   ramp    min=0 max=1000 cycle=60000 step=1000 eu=0:1000
item Signals.Ramp3    R4   ramp    min=-1 max=1 cycle=2000 step=50 eu=-1:1
item Signals.Sine1    R8   sine    amplitude=100 cycle=10000 step=100 eu=-100:100
item Signals.Sine2    R4   sine    amplitude=1 cycle=1000 step=50 eu=-1:1
item Signals.Square1  BOOL square  low=0 high=1 cycle=2000
item Signals.Square2  I2   square  low=0 high=100 cycle=5000
item Signals.Random1  R8   random  min=0 max=1 step=500 eu=0:1
item Signals.Random2  I4   random  min=0 max=1000 step=1000
item Signals.Random3  UI1  random  min=0 max=255 step=200
item Signals.Counter1 UI1  counter step=100
item Signals.Counter2 I2   counter step=1000
item Signals.Counter3 I4   counter step=50
item Signals.Counter4 UI4  counter step=10000
item Signals.Text     BSTR text    step=1000
item Signals.Clock    DATE clock   step=1000
item Signals.Wave     R8[] wave    amplitude=1 count=16 cycle=4000 step=500

# Registers: one writable item of every simple automation type, and arrays.
item Registers.Int1       I1    register value=0
item Registers.UInt1      UI1   register value=0
item Registers.Int2       I2    register value=0
item Registers.UInt2      UI2   register value=0
item Registers.Int4       I4    register value=0
item Registers.UInt4      UI4   register value=0
item Registers.Real4      R4    register value=0
item Registers.Real8      R8    register value=0
item Registers.Money      CY    register value=0
item Registers.Date       DATE  register value=2000-01-01T00:00:00
item Registers.String     BSTR  register value=""
item Registers.Bool       BOOL  register value=false
item Registers.ArrayInt2  I2[]  register value=0,0,0,0
item Registers.ArrayReal8 R8[]  register value=0,0,0,0
item Registers.ArrayUInt1 UI1[] register value=0,0,0,0,0,0,0,0
item Registers.Limited    I4    register value=50 limits=0:100
item Registers.Analog     R8    register value=0 eu=0:100

# Access rights.
item Access.ReadOnly  I4 constant value=1234
item Access.WriteOnly I4 register value=0 access=w

# Quality.
item Quality.Bad     R8 constant value=0 quality=0x08
item Quality.Cycling I4 constant value=7 quality=cycle qcycle=2000

# A small plant, three levels deep; the temperatures and setpoints have
# access paths.
item Plant.Line1.Temperature R8   sine     offset=20 amplitude=5 cycle=30000 step=500 eu=0:100 paths=Primary,Backup
item Plant.Line1.Pressure    R4   random   min=1 max=2 step=1000 eu=0:10
item Plant.Line1.Running     BOOL square   low=0 high=1 cycle=20000
item Plant.Line1.Setpoint    R8   register value=20 limits=0:100 eu=0:100 paths=Primary,Backup
item Plant.Line2.Temperature R8   sine     offset=25 amplitude=5 cycle=45000 step=500 eu=0:100 paths=Primary,Backup
item Plant.Line2.Pressure    R4   random   min=1.5 max=2.5 step=1000 eu=0:10
item Plant.Line2.Running     BOOL square   low=0 high=1 cycle=30000
item Plant.Line2.Setpoint    R8   register value=25 limits=0:100 eu=0:100 paths=Primary,Backup

# The server's own figures.
item Server.Connections   I4 stat what=connections
item Server.Groups        I4 stat what=groups
item Server.StalledGroups I4 stat what=stalled
)";

// What ParseLines learns from one text beyond the Config it fills; ParseConfig reads the two flags
// afterwards to decide whether the built-in items are needed.
struct ParseState {
    bool sawItems = false;
    bool wantDefaults = false;
    // Ordered, because ClashesWithTree finds the IDs below a branch with lower_bound.
    std::set<std::wstring> ids;  // lower-case
};

std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

// Text of white space only gives an empty string. Trimming also removes the carriage return of a
// line that ends in CR LF.
std::wstring Trim(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::iswspace(s[b])) ++b;
    while (e > b && std::iswspace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Splits on white space; double quotes group (and are removed).
bool Tokenize(const std::wstring& line, std::vector<std::wstring>* tokens) {
    std::wstring cur;
    // have tells an empty quoted token from no token at all: "" on its own yields one empty token,
    // while a run of spaces yields none. Quotes may open in mid-token, so value="a b" becomes the
    // single token value=a b. There is no escape, so a token cannot contain a quote.
    bool inQuotes = false, have = false;
    for (wchar_t c : line) {
        if (c == L'"') { inQuotes = !inQuotes; have = true; continue; }
        if (!inQuotes && std::iswspace(c)) {
            if (have) tokens->push_back(cur);
            cur.clear();
            have = false;
            continue;
        }
        cur += c;
        have = true;
    }
    if (inQuotes) return false;
    if (have) tokens->push_back(cur);
    return true;
}

// The whole text must be a number: 12x stops at the x and fails. The empty text is refused up
// front because wcstod would answer 0 with nothing left over.
bool ParseDouble(const std::wstring& s, double* out) {
    if (s.empty()) return false;
    wchar_t* end = nullptr;
    *out = std::wcstod(s.c_str(), &end);
    return end && *end == 0;
}

// Also reads plain counts such as count= and flat.size. The first character must be a digit
// because wcstoull would skip white space and accept a sign. A number too long for 64 bits comes
// back as the largest one and fails the upper bound. *out changes only on success.
bool ParseMs(const std::wstring& s, DWORD* out, DWORD minimum = 1) {
    if (s.empty() || !std::iswdigit(s[0])) return false;
    wchar_t* end = nullptr;
    const unsigned long long v = std::wcstoull(s.c_str(), &end, 10);
    if (!end || *end || v < minimum || v > 0x7FFFFFFF) return false;
    *out = static_cast<DWORD>(v);
    return true;
}

// Requires lo strictly below hi, so 5:5 fails. For -1:1 the colon is found at index 2, giving -1
// and 1; :5 fails because the search starts at index 1. lo and hi may already be written when the
// answer is false.
bool ParseRange(const std::wstring& s, double* lo, double* hi) {
    const size_t colon = s.find(L':', 1);  // a leading '-' is a sign
    if (colon == std::wstring::npos) return false;
    return ParseDouble(s.substr(0, colon), lo) && ParseDouble(s.substr(colon + 1), hi) && *lo < *hi;
}

bool ParseDate(const std::wstring& s, DATE* out) {
    SYSTEMTIME st = {};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    wchar_t sep = 0;
    // The count of converted fields tells the two forms apart: a date alone gives 3, a date with
    // separator and time gives 7, and anything between is an incomplete time.
    const int n = swscanf(s.c_str(), L"%4d-%2d-%2d%lc%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &sec);
    if (n != 3 && n != 7) return false;
    if (n == 7 && sep != L'T' && sep != L' ') return false;
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(sec);
    return SystemTimeToVariantTime(&st, out) != 0;
}

// One scalar value of type vt from its text.
bool ParseScalar(const std::wstring& text, VARTYPE vt, VARIANT* out) {
    // Initialises without clearing, so out must not own anything yet; ParseValue ensures this by
    // passing put().
    VariantInit(out);
    if (vt == VT_BSTR) {
        out->vt = VT_BSTR;
        out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return out->bstrVal != nullptr;
    }
    // Only the words are handled here; any other text, such as 1 or 0, goes on to the numeric path
    // below.
    if (vt == VT_BOOL) {
        const std::wstring l = Lower(text);
        if (l == L"true" || l == L"false") {
            out->vt = VT_BOOL;
            out->boolVal = l == L"true" ? VARIANT_TRUE : VARIANT_FALSE;
            return true;
        }
    }
    if (vt == VT_DATE) {
        out->vt = VT_DATE;
        return ParseDate(text, &out->date);
    }
    double d = 0;
    if (!ParseDouble(text, &d)) return false;
    VARIANT src;
    VariantInit(&src);
    src.vt = VT_R8;
    src.dblVal = d;
    return SUCCEEDED(ConvertValue(src, vt, out));
}

// Scalars go straight to ParseScalar. An array is split at commas, each part trimmed and parsed as
// the element type: 0,0,0,0 gives four elements, and 1,,2 fails for a numeric type because its
// middle part is empty.
bool ParseValue(const std::wstring& text, VARTYPE vt, Variant* out) {
    if (!(vt & VT_ARRAY)) return ParseScalar(text, vt, out->put());
    const VARTYPE elem = static_cast<VARTYPE>(vt & VT_TYPEMASK);
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(L',', start);
        parts.push_back(Trim(text.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start)));
        if (comma == std::wstring::npos) break;
        start = comma + 1;
    }
    // The loop yields one empty part even for empty text; dropping it makes an array of no
    // elements, the start value of an array item without value=.
    if (text.empty()) parts.clear();
    SAFEARRAY* psa = SafeArrayCreateVector(elem, 0, static_cast<ULONG>(parts.size()));
    if (!psa) return false;
    for (size_t i = 0; i < parts.size(); ++i) {
        Variant e;
        LONG at = static_cast<LONG>(i);
        // The simple members of the VARIANT's value union start at one address, so the address of
        // bVal serves for each fixed-size element type. SafeArrayPutElement copies the element
        // from there.
        if (!ParseScalar(parts[i], elem, e.put()) || FAILED(SafeArrayPutElement(psa, &at, &e.ptr()->bVal))) {
            // Until it is stored in *out the array has no owner that would free it, so it must be
            // destroyed by hand.
            SafeArrayDestroy(psa);
            return false;
        }
    }
    // put() frees the previous value; from here the Variant owns the array.
    VARIANT* v = out->put();
    v->vt = vt;
    v->parray = psa;
    return true;
}

bool ParseBehaviour(const std::wstring& s, Behaviour* b) {
    static const std::map<std::wstring, Behaviour> names = {
        {L"register", Behaviour::Register}, {L"constant", Behaviour::Constant},
        {L"ramp", Behaviour::Ramp},         {L"sine", Behaviour::Sine},
        {L"square", Behaviour::Square},     {L"random", Behaviour::Random},
        {L"counter", Behaviour::Counter},   {L"text", Behaviour::Text},
        {L"clock", Behaviour::Clock},       {L"wave", Behaviour::Wave},
        {L"stat", Behaviour::Stat}};
    auto it = names.find(Lower(s));
    if (it == names.end()) return false;
    *b = it->second;
    return true;
}

bool IsIntegerType(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_INT: case VT_UINT: case VT_I8: case VT_UI8:
        return true;
    default:
        return false;
    }
}

// Whether a behaviour can produce values of type vt.
bool BehaviourAllowsType(Behaviour b, VARTYPE vt) {
    switch (b) {
    case Behaviour::Register:
    case Behaviour::Constant: return true;
    case Behaviour::Ramp:
    case Behaviour::Sine:
    case Behaviour::Random: return IsNumericType(vt);
    case Behaviour::Square: return IsNumericType(vt) || vt == VT_BOOL;
    case Behaviour::Counter:
    // The options are not read yet when this is asked, so R8 passes for every stat; ParseItem ties
    // it to what=time later.
    case Behaviour::Stat: return IsIntegerType(vt) || vt == VT_R8;  // R8: what=time only
    case Behaviour::Text: return vt == VT_BSTR;
    case Behaviour::Clock: return vt == VT_DATE;
    case Behaviour::Wave: return (vt & VT_ARRAY) && IsNumericType(static_cast<VARTYPE>(vt & VT_TYPEMASK));
    case Behaviour::Flat: return false;  // generated, never configured per item
    }
    return false;
}

// A clash between an item and a branch of the same name (an ID may not be
// both) or a duplicate.
bool ClashesWithTree(const std::wstring& lowerId, const std::set<std::wstring>& ids) {
    // Both sides must already be lower case, since the comparison is exact. With plant.line1 in
    // the set, plant.line1.speed clashes because its prefix up to the second dot is an item.
    if (ids.count(lowerId)) return true;
    // An existing item that is a prefix branch of this one, or the reverse.
    for (size_t dot = lowerId.find(L'.'); dot != std::wstring::npos; dot = lowerId.find(L'.', dot + 1))
        if (ids.count(lowerId.substr(0, dot))) return true;
    // The first ID not below "plant." starts with that prefix if any ID does, so one look-up
    // settles the reverse case. The dot keeps plant2 from counting as lying below plant.
    auto it = ids.lower_bound(lowerId + L".");
    return it != ids.end() && it->compare(0, lowerId.size() + 1, lowerId + L".") == 0;
}

// Builds the item in a local cfg and touches state and config only after the last check, so a
// rejected line adds nothing. *why is set on each refusal. Checks that relate options to each
// other wait until all of them are read, because options may come in any order.
bool ParseItem(const std::vector<std::wstring>& tok, ParseState* state, Config* config, std::wstring* why) {
    if (tok.size() < 4) { *why = L"expected: item <ItemID> <type> <behaviour> [options]"; return false; }
    ItemConfig cfg;
    cfg.id = tok[1];
    if (!IsValidItemIdSyntax(cfg.id)) { *why = L"invalid item ID \"" + cfg.id + L"\""; return false; }
    const std::wstring lowerId = Lower(cfg.id);
    if (ClashesWithTree(lowerId, state->ids)) {
        *why = L"item ID \"" + cfg.id + L"\" repeats or clashes with a branch";
        return false;
    }
    if (!ParseTypeName(tok[2], &cfg.vt)) { *why = L"unknown type \"" + tok[2] + L"\""; return false; }
    if (!ParseBehaviour(tok[3], &cfg.behaviour)) { *why = L"unknown behaviour \"" + tok[3] + L"\""; return false; }
    if (!BehaviourAllowsType(cfg.behaviour, cfg.vt)) {
        *why = L"behaviour " + tok[3] + L" cannot produce type " + tok[2];
        return false;
    }
    // Set before the options are read, so that access= overrides it.
    cfg.access = cfg.behaviour == Behaviour::Register ? (OPC_READABLE | OPC_WRITEABLE) : OPC_READABLE;
    std::wstring valueText;
    bool haveValue = false;
    for (size_t i = 4; i < tok.size(); ++i) {
        // Only the first = separates, so a value may contain more of them. An = in front leaves no
        // option name.
        const size_t eq = tok[i].find(L'=');
        if (eq == std::wstring::npos || eq == 0) { *why = L"expected <option>=<value>: \"" + tok[i] + L"\""; return false; }
        const std::wstring key = Lower(tok[i].substr(0, eq));
        const std::wstring val = tok[i].substr(eq + 1);
        bool ok = true;
        if (key == L"value") { valueText = val; haveValue = true; }
        else if (key == L"access") {
            const std::wstring a = Lower(val);
            if (a == L"r") cfg.access = OPC_READABLE;
            else if (a == L"w") cfg.access = OPC_WRITEABLE;
            else if (a == L"rw") cfg.access = OPC_READABLE | OPC_WRITEABLE;
            else ok = false;
        }
        else if (key == L"limits") { ok = ParseRange(val, &cfg.limitLow, &cfg.limitHigh); cfg.hasLimits = ok; }
        else if (key == L"eu") { ok = ParseRange(val, &cfg.euLow, &cfg.euHigh); cfg.analog = ok; }
        else if (key == L"paths") {
            // Empty names are refused, so A,,B and a trailing comma both fail. A second paths=
            // option adds to the list instead of replacing it.
            size_t start = 0;
            while (ok) {
                const size_t comma = val.find(L',', start);
                std::wstring p = val.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
                if (p.empty()) ok = false; else cfg.paths.push_back(p);
                if (comma == std::wstring::npos) break;
                start = comma + 1;
            }
        }
        else if (key == L"quality") {
            const std::wstring q = Lower(val);
            // The two top bits of the low byte carry the main OPC quality: 0xC0 good, 0x40
            // uncertain, 0x00 bad.
            if (q == L"good") cfg.quality = 0xC0;
            else if (q == L"bad") cfg.quality = 0x00;
            else if (q == L"uncertain") cfg.quality = 0x40;
            else if (q == L"cycle") cfg.qualityCycles = true;
            else {
                wchar_t* end = nullptr;
                // Base 0 takes the radix from the prefix, so 0x08 and 8 mean the same. Values
                // above 0xFF are refused; what is stored in that case does not matter, as the item
                // is then dropped.
                const unsigned long v = std::wcstoul(val.c_str(), &end, 0);
                ok = end && !*end && !val.empty() && v <= 0xFF;
                cfg.quality = static_cast<WORD>(v);
            }
        }
        else if (key == L"qcycle") ok = ParseMs(val, &cfg.qualityCycleMs);
        else if (key == L"min") ok = ParseDouble(val, &cfg.min);
        else if (key == L"max") ok = ParseDouble(val, &cfg.max);
        else if (key == L"amplitude") ok = ParseDouble(val, &cfg.amplitude);
        else if (key == L"offset") ok = ParseDouble(val, &cfg.offset);
        else if (key == L"increment") ok = ParseDouble(val, &cfg.increment);
        else if (key == L"low") ok = ParseDouble(val, &cfg.low);
        else if (key == L"high") ok = ParseDouble(val, &cfg.high);
        else if (key == L"cycle") ok = ParseMs(val, &cfg.cycleMs);
        else if (key == L"step") ok = ParseMs(val, &cfg.stepMs);
        else if (key == L"count") ok = ParseMs(val, &cfg.count) && cfg.count <= 65536;
        else if (key == L"what") {
            const std::wstring w = Lower(val);
            if (w == L"connections") cfg.stat = StatKind::Connections;
            else if (w == L"groups") cfg.stat = StatKind::Groups;
            else if (w == L"stalled") cfg.stat = StatKind::Stalled;
            else if (w == L"sent") cfg.stat = StatKind::Sent;
            else if (w == L"time") cfg.stat = StatKind::Time;
            else ok = false;
        }
        else { *why = L"unknown option \"" + key + L"\""; return false; }
        if (!ok) { *why = L"bad value for " + key + L": \"" + val + L"\""; return false; }
    }
    // The two tests must agree: what=time with I4 gives true against false and fails, and so does
    // what=groups with R8.
    if (cfg.behaviour == Behaviour::Stat && (cfg.stat == StatKind::Time) != (cfg.vt == VT_R8)) {
        *why = L"stat what=time needs type R8, the other figures an integer type";
        return false;
    }
    const bool stored = cfg.behaviour == Behaviour::Register || cfg.behaviour == Behaviour::Constant;
    if ((cfg.access & OPC_WRITEABLE) && cfg.behaviour != Behaviour::Register) {
        *why = L"only registers can be written";
        return false;
    }
    if (haveValue && !stored) { *why = L"value= applies to registers and constants only"; return false; }
    if (stored) {
        // BOOL needs no text of its own, since ParseScalar takes 0 for it through the numeric
        // path, and 1899-12-30 is the day a DATE counts as 0.
        if (!haveValue) {
            // A neutral start value of the type: 0, "", false, empty array.
            if (!ParseValue(cfg.vt == VT_BSTR || (cfg.vt & VT_ARRAY) ? L"" : cfg.vt == VT_DATE ? L"1899-12-30" : L"0",
                            cfg.vt, &cfg.initial)) {
                *why = L"no start value";
                return false;
            }
        } else if (!ParseValue(valueText, cfg.vt, &cfg.initial)) {
            *why = L"value \"" + valueText + L"\" is not a " + TypeName(cfg.vt);
            return false;
        }
    }
    if ((cfg.hasLimits || cfg.analog) && !IsNumericType(cfg.vt)) {
        *why = L"limits= and eu= need a numeric type";
        return false;
    }
    // Both limits are allowed values: with limits=0:100, 0 and 100 pass and 101 fails. A value
    // that AsDouble cannot read is not compared.
    if (cfg.hasLimits && haveValue) {
        double d = 0;
        if (AsDouble(cfg.initial.get(), &d) && (d < cfg.limitLow || d > cfg.limitHigh)) {
            *why = L"value outside limits";
            return false;
        }
    }
    // Recorded in lower case, so Plant.A and plant.a count as the same ID, while cfg keeps the
    // spelling of the file.
    state->ids.insert(lowerId);
    state->sawItems = true;
    config->items.push_back(std::move(cfg));
    return true;
}

// Answers false for an unknown key and for a bad value alike; ParseLines reports both in one
// message. Passing 0 as the minimum allows zero for flat.size, async.delay and linger, while the
// other times must be at least 1.
bool ParseSetting(const std::wstring& key, const std::wstring& val, Settings* s) {
    const std::wstring k = Lower(key);
    if (k == L"flat.size") return ParseMs(val, &s->flatSize, 0) && s->flatSize <= 1000000;
    if (k == L"flat.branch") {
        // The dot separates levels, so a name containing one would be more than a single branch.
        if (!IsValidItemIdSyntax(val) || val.find(L'.') != std::wstring::npos) return false;
        s->flatBranch = val;
        return true;
    }
    if (k == L"flat.period") return ParseMs(val, &s->flatPeriodMs);
    if (k == L"update.min") return ParseMs(val, &s->minUpdateRateMs);
    if (k == L"update.step") return ParseMs(val, &s->updateStepMs);
    if (k == L"async.delay") return ParseMs(val, &s->asyncDelayMs, 0);
    if (k == L"linger") return ParseMs(val, &s->lingerMs, 0);
    return false;
}

// Stops at the first bad line, with its number in *error; what earlier lines added to config stays
// there.
bool ParseLines(const std::wstring& text, ParseState* state, Config* config, std::wstring* error) {
    size_t pos = 0;
    int lineNo = 0;
    // A last line without a line break still counts: nl becomes the text's length and pos then
    // passes it, which ends the loop.
    while (pos <= text.size()) {
        size_t nl = text.find(L'\n', pos);
        if (nl == std::wstring::npos) nl = text.size();
        const std::wstring line = Trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        ++lineNo;
        if (line.empty() || line[0] == L'#') continue;
        std::wstring why;
        bool ok = true;
        // Taken from the raw line rather than the tokens, because linger = 5000 falls into three
        // tokens but linger=5000 into one.
        const size_t eq = line.find(L'=');
        std::vector<std::wstring> tok;
        // The keywords are tested before settings, since an item line may contain an = too and
        // would be taken for one. tok[0] exists because the trimmed line is not empty.
        if (!Tokenize(line, &tok)) { ok = false; why = L"unbalanced quotes"; }
        else if (Lower(tok[0]) == L"item") ok = ParseItem(tok, state, config, &why);
        else if (Lower(tok[0]) == L"default-items" && tok.size() == 1) state->wantDefaults = true;
        else if (Lower(tok[0]) == L"typed-branch") {
            TypedBranch branch;
            ok = ParseTypedBranch(tok, &branch, &why);
            if (ok) config->typedBranches.push_back(std::move(branch));
        }
        else if (eq != std::wstring::npos) {
            const std::wstring key = Trim(line.substr(0, eq)), val = Trim(line.substr(eq + 1));
            ok = ParseSetting(key, val, &config->settings);
            if (!ok) why = L"unknown setting or bad value: \"" + line + L"\"";
        } else {
            ok = false;
            why = L"not understood: \"" + line + L"\"";
        }
        if (!ok) {
            *error = L"line " + std::to_wstring(lineNo) + L": " + why;
            return false;
        }
    }
    return true;
}

}  // namespace

// Dots separate the levels of the tree, so a dot at either end or two in a row would name an empty
// level. The wildcards * and ? are refused along with white space and quotes, which Tokenize gives
// a meaning of their own.
bool IsValidItemIdSyntax(const std::wstring& id) {
    if (id.empty() || id.size() > 255) return false;
    if (id.front() == L'.' || id.back() == L'.') return false;
    wchar_t prev = 0;
    for (wchar_t c : id) {
        if (c < 0x20 || c == 0x7F || std::iswspace(c) || c == L'*' || c == L'?' || c == L'"') return false;
        if (c == L'.' && prev == L'.') return false;
        prev = c;
    }
    return true;
}

const wchar_t* BuiltInItems() { return kBuiltInItems; }

// config may already hold items: their IDs are loaded first, so the new text is checked against
// them as well. The built-in items join when the text has no item line, even if it has settings or
// typed branches, or when it says default-items. On failure config can be left partly filled.
bool ParseConfig(const std::wstring& text, Config* config, std::wstring* error) {
    ParseState state;
    for (const auto& item : config->items) state.ids.insert(Lower(item.id));
    const size_t before = config->items.size();
    if (!ParseLines(text, &state, config, error)) return false;
    if (!state.sawItems || state.wantDefaults) {
        // The built-in items go first, so the default address space keeps
        // its order when a file adds to it.
        Config defaults;
        // The built-in text gets its own state and Config, so its flags and settings stay out of
        // the caller's.
        ParseState defaultState;
        std::wstring ignored;
        if (!ParseLines(kBuiltInItems, &defaultState, &defaults, &ignored)) {
            *error = L"built-in items: " + ignored;
            return false;
        }
        // The two texts were parsed apart, so clashes between them can only be found here.
        for (const auto& item : defaults.items) {
            if (ClashesWithTree(Lower(item.id), state.ids)) {
                *error = L"item \"" + item.id + L"\" clashes with the built-in address space";
                return false;
            }
        }
        // With 2 items held before the call and 3 from the text, the order becomes those 2, the
        // built-in ones, then the 3.
        std::vector<ItemConfig> merged;
        for (size_t i = 0; i < before; ++i) merged.push_back(std::move(config->items[i]));
        for (auto& item : defaults.items) merged.push_back(std::move(item));
        for (size_t i = before; i < config->items.size(); ++i) merged.push_back(std::move(config->items[i]));
        config->items = std::move(merged);
    }
    return true;
}

// Returns the text without a byte order mark. An empty file succeeds with empty text, while false
// means that the file could not be opened or converted.
bool ReadTextFile(const std::wstring& path, std::wstring* text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::string bytes;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) bytes.append(buf, got);
    CloseHandle(h);
    // Left in, the mark would become a character in front of the first statement, which would then
    // not match a keyword or #.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    text->clear();
    // MultiByteToWideChar fails for a length of 0, so an empty file must leave here.
    if (bytes.empty()) return true;
    // The first call only measures and the second converts. The explicit length means no
    // terminator is counted, so n is exactly the string's size.
    const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return false;
    text->resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &(*text)[0], n);
    return true;
}

}  // namespace talvorn::sim
