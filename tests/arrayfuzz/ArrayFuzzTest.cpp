// Array arguments under fire: every member that takes arrays is called with
// random VARIANTs (tags, element types, dimensions, bounds, feature flags,
// data blocks, counts), through its vtable slot as an early-bound client
// calls it and through IDispatch::Invoke as a script does, against the fake
// OPC server. For every call:
//  - nothing crashes;
//  - every array is unlocked afterwards and its owner can destroy it;
//  - when the generator made an argument lie (its array holds another
//    element type than the parameter's, carries a foreign resource flag, is
//    too small for Count, is missing although required), the member refuses
//    with E_INVALIDARG and nothing reaches the OPC server;
//  - when every argument is sound, the member does not refuse them.
// Arguments the generator cannot judge by itself (hand-built descriptors of
// the right element size, dropped type records) are only held to the first
// two. The run is seeded: the seed is printed first, and a failure, or a
// crash, names the seed, the iteration and the arguments.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "GroupFixture.h"
#include "frame/Scoped.h"

namespace talvorn::test {
namespace {

// ---- what the generator knows about an argument ----

enum class Verdict { Sound, Unknown, Lying };

Verdict Worst(Verdict a, Verdict b) { return a > b ? a : b; }

const char* Text(Verdict v) {
    switch (v) {
        case Verdict::Sound: return "sound";
        case Verdict::Unknown: return "unknown";
        default: return "lying";
    }
}

ULONG Width(VARTYPE t) {
    switch (t) {
        case VT_I1: case VT_UI1: return 1;
        case VT_I2: case VT_BOOL: case VT_UI2: return 2;
        case VT_I4: case VT_UI4: case VT_R4: case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: case VT_ERROR: return 4;
        case VT_DATE: case VT_R8: case VT_CY: return 8;
        case VT_VARIANT: case VT_DECIMAL: return 16;
        default: return 0;
    }
}

// The last call about to be made, for a crash report.
char g_lastCall[2048] = "";

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info) {
    std::fprintf(stderr, "\narrayfuzz: exception 0x%08lx during %s\n",
                 info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0ul, g_lastCall);
    std::fflush(stderr);
    return EXCEPTION_CONTINUE_SEARCH;
}

// Owns everything one call's arguments point at: the arrays (with the
// features and element size they were made with, put back before they are
// destroyed), the variables a by-reference argument points at, and the
// array pointers a VT_ARRAY|VT_BYREF points at.
class Arena {
public:
    ~Arena() { Destroy(); }

    SAFEARRAY* Keep(SAFEARRAY* psa) {
        if (psa) m_arrays.push_back(Made{psa, psa->fFeatures, psa->cbElements});
        return psa;
    }
    VARIANT* Variable() {
        m_variables.emplace_back();
        VariantInit(&m_variables.back());
        return &m_variables.back();
    }
    SAFEARRAY** Slot(SAFEARRAY* psa) {
        m_slots.push_back(psa);
        return &m_slots.back();
    }
    BSTR Str(const std::wstring& s) {
        m_strings.emplace_back(SysAllocString(s.c_str()));
        return m_strings.back().get();
    }
    // Arrays still locked after the call.
    std::string LockedArrays() const {
        std::ostringstream os;
        for (size_t i = 0; i < m_arrays.size(); ++i)
            if (m_arrays[i].psa->cLocks) os << " array " << i << " has " << m_arrays[i].psa->cLocks << " locks;";
        return os.str();
    }
    // Destroys every array; the text of any the platform refused.
    std::string Destroy() {
        std::ostringstream os;
        for (size_t i = 0; i < m_arrays.size(); ++i) {
            Made& m = m_arrays[i];
            m.psa->fFeatures = m.features;
            m.psa->cbElements = m.cbElements;
            HRESULT hr = SafeArrayDestroy(m.psa);
            if (FAILED(hr)) os << " array " << i << " not destroyed: 0x" << std::hex << hr << std::dec << ";";
        }
        m_arrays.clear();
        m_variables.clear();
        m_slots.clear();
        m_strings.clear();
        return os.str();
    }

private:
    struct Made {
        SAFEARRAY* psa;
        USHORT features;
        ULONG cbElements;
    };
    std::vector<Made> m_arrays;
    std::deque<VARIANT> m_variables;
    std::deque<SAFEARRAY*> m_slots;
    std::deque<ScopedBstr> m_strings;
};

// ---- the members that take arrays ----

enum class Slot { Count, Array, Source, Active, Force, Reserved, Blob, Transaction };

struct Param {
    Slot slot;
    VARTYPE type = VT_EMPTY;   // Slot::Array: the element type expected
    bool optional = false;
    bool out = false;          // a VARIANT* result array
};

enum class Which { AddItems, ValidateItems, RemoveItems, SetActiveState, SetClientHandles, SetDatatypes,
                   SyncRead, SyncWrite, AsyncRead, AsyncWrite };

struct Member {
    const char* label;
    Which which;
    const IID* iid;
    const wchar_t* name;
    std::vector<Param> params;   // in the order of the type library
    bool callsServer;            // a sound call always reaches the OPC server
};

Param A(VARTYPE t, bool optional = false, bool out = false) { return Param{Slot::Array, t, optional, out}; }
Param Out(VARTYPE t, bool optional = false) { return A(t, optional, true); }
Param S(Slot s) { return Param{s}; }

const std::vector<Member>& Members() {
    static const std::vector<Member> members = {
        {"AddItems", Which::AddItems, &IID_IOPCItemMgtDisp, L"AddItems",
         {S(Slot::Count), A(VT_BSTR), A(VT_BOOL), A(VT_I4), Out(VT_I4), Out(VT_I4), Out(VT_DISPATCH),
          A(VT_BSTR, true), A(VT_I4, true), S(Slot::Reserved), Out(VT_I4, true), Out(VT_I4, true)},
         true},
        {"ValidateItems", Which::ValidateItems, &IID_IOPCItemMgtDisp, L"ValidateItems",
         {S(Slot::Count), A(VT_BSTR), Out(VT_I4), A(VT_BSTR, true), A(VT_I4, true), S(Slot::Blob),
          S(Slot::Reserved), Out(VT_I4, true), Out(VT_I4, true)},
         true},
        {"RemoveItems", Which::RemoveItems, &IID_IOPCItemMgtDisp, L"RemoveItems",
         {S(Slot::Count), A(VT_I4), Out(VT_I4), S(Slot::Force)}, true},
        {"SetActiveState", Which::SetActiveState, &IID_IOPCItemMgtDisp, L"SetActiveState",
         {S(Slot::Count), A(VT_I4), S(Slot::Active), Out(VT_I4)}, true},
        {"SetClientHandles", Which::SetClientHandles, &IID_IOPCItemMgtDisp, L"SetClientHandles",
         {S(Slot::Count), A(VT_I4), A(VT_I4), Out(VT_I4)}, false},
        {"SetDatatypes", Which::SetDatatypes, &IID_IOPCItemMgtDisp, L"SetDatatypes",
         {S(Slot::Count), A(VT_I4), A(VT_I4), Out(VT_I4)}, true},
        {"SyncIO Read", Which::SyncRead, &IID_IOPCSyncIODisp, L"Read",
         {S(Slot::Source), S(Slot::Count), A(VT_I4), Out(VT_VARIANT), Out(VT_I2, true), Out(VT_DATE, true),
          Out(VT_I4, true)},
         true},
        {"SyncIO Write", Which::SyncWrite, &IID_IOPCSyncIODisp, L"Write",
         {S(Slot::Count), A(VT_I4), A(VT_VARIANT), Out(VT_I4, true)}, true},
        {"AsyncIO Read", Which::AsyncRead, &IID_IOPCAsyncIODisp, L"Read",
         {S(Slot::Source), S(Slot::Count), A(VT_I4), Out(VT_I4, true), S(Slot::Transaction)}, true},
        {"AsyncIO Write", Which::AsyncWrite, &IID_IOPCAsyncIODisp, L"Write",
         {S(Slot::Count), A(VT_I4), A(VT_VARIANT), Out(VT_I4, true), S(Slot::Transaction)}, true},
    };
    return members;
}

// ---- the generator ----

const VARTYPE kElementTypes[] = {VT_I2, VT_I4, VT_BOOL, VT_DATE, VT_BSTR, VT_VARIANT, VT_DISPATCH,
                                 VT_UNKNOWN, VT_R8, VT_UI4, VT_DECIMAL, VT_I1, VT_R4, VT_ERROR};

class Generator {
public:
    Generator(uint32_t seed, bool lateBound, Arena* arena) : m_rng(seed), m_late(lateBound), m_arena(arena) {}

    int Below(int n) { return static_cast<int>(m_rng() % static_cast<uint32_t>(n)); }
    bool Chance(int percent) { return Below(100) < percent; }

    // Some calls are made of sound arguments only, so that as many calls
    // reach the OPC server, with arrays in every accepted form and shape, as
    // are refused.
    void SoundCall(bool sound) { m_soundCall = sound; }

    LONG Count() {
        const int r = m_soundCall ? 0 : Below(100);
        if (r < 75) return Below(4);
        if (r < 83) return Below(2) ? -1 : LONG(0x80000000);
        if (r < 93) return 4 + Below(3);
        return 0x7FFFFFFF;
    }

    // One array argument for a parameter expecting `expected`, with Count
    // `count`: the VARIANT the member gets (`*arg`), or no VARIANT at all
    // (`*absent`, early bound only, for a VARIANT* parameter).
    Verdict Array(const Param& p, LONG count, VARIANT* arg, bool* absent, std::string* what) {
        VariantInit(arg);
        *absent = false;
        std::ostringstream os;
        Verdict v = Verdict::Sound;
        // In a sound call every argument is one of the accepted forms.
        const int r = m_soundCall ? (p.optional && Chance(20) ? 45 : 0) : Below(100);
        if (r < 40) {
            // The element type the parameter expects, large enough or not.
            const ULONG n = SoundLength(count);
            SAFEARRAY* psa = Create(p.type, Dims(), n, &os);
            Fill(psa, p.type);
            v = Fits(psa, count);
            Wrap(psa, p.type, arg, &os);
        } else if (r < 50) {
            if (!m_late && p.out && Chance(30)) {
                *absent = true;
                os << "null pointer";
            } else if (Chance(50)) {
                arg->vt = VT_EMPTY;
                os << "VT_EMPTY";
            } else {
                arg->vt = VT_ERROR;
                arg->scode = Chance(70) ? DISP_E_PARAMNOTFOUND : static_cast<SCODE>(m_rng());
                os << "VT_ERROR";
            }
            v = p.optional ? Verdict::Sound : Verdict::Lying;
        } else if (r < 68) {
            // An array of another element type under the expected tag.
            VARTYPE other;
            do other = kElementTypes[Below(sizeof kElementTypes / sizeof kElementTypes[0])];
            while (other == p.type);
            SAFEARRAY* psa = Create(other, Dims(), SoundLength(count), &os);
            Fill(psa, other);
            Wrap(psa, p.type, arg, &os);
            v = Verdict::Lying;
            // Without a type record an array of plain elements of the same
            // size cannot be told from the expected one.
            if (psa && Untyped(psa) && psa->cbElements == Width(p.type) && !ResourceOf(p.type) &&
                !(psa->fFeatures & (FADF_BSTR | FADF_VARIANT | FADF_DISPATCH | FADF_UNKNOWN)))
                v = Verdict::Unknown;
        } else if (r < 76) {
            // The expected or another type, zero-filled, with a resource flag
            // added whose elements fit the element size, so that whatever
            // frees the array by its flags finds only null elements.
            VARTYPE t = Chance(50) ? p.type : kElementTypes[Below(sizeof kElementTypes / sizeof kElementTypes[0])];
            SAFEARRAY* psa = Create(t, Dims(), SoundLength(count), &os);
            const USHORT flag = ForeignFlag(psa);
            psa->fFeatures |= flag;
            os << " +features 0x" << std::hex << flag << std::dec;
            Wrap(psa, p.type, arg, &os);
            const USHORT own = psa->fFeatures & (FADF_BSTR | FADF_VARIANT | FADF_DISPATCH | FADF_UNKNOWN);
            v = (t != p.type || (flag && own != flag) || (own & ~ResourceOf(p.type))) ? Verdict::Lying
                                                                                        : Fits(psa, count);
            // Without its type record the array is what its size and flags
            // say, which may be just what the parameter expects.
            if (v == Verdict::Lying && psa && Untyped(psa) && psa->cbElements == Width(p.type) &&
                own == ResourceOf(p.type))
                v = Verdict::Unknown;
        } else if (r < 84) {
            // A descriptor built by hand, without a recorded type.
            SAFEARRAY* psa = nullptr;
            const USHORT dims = static_cast<USHORT>(1 + Below(2));
            SafeArrayAllocDescriptor(dims, &psa);
            m_arena->Keep(psa);
            static const ULONG sizes[] = {1, 2, 4, 8, 16};
            psa->cbElements = 16;
            for (USHORT d = 0; d < dims; ++d) psa->rgsabound[d] = SAFEARRAYBOUND{ULONG(Below(4)), LONG(Below(5) - 2)};
            SafeArrayAllocData(psa);
            psa->cbElements = sizes[Below(5)];
            if (Chance(40) && psa->cbElements == Width(p.type)) psa->fFeatures |= ResourceOf(p.type);
            os << "hand-built dims " << dims << " cb " << psa->cbElements << " features 0x" << std::hex
               << psa->fFeatures << std::dec;
            Wrap(psa, p.type, arg, &os);
            v = psa->cbElements != Width(p.type) ? Verdict::Lying : Verdict::Unknown;
        } else if (r < 90) {
            // The expected type's descriptor with no data block.
            SAFEARRAY* psa = nullptr;
            SafeArrayAllocDescriptorEx(p.type, 1, &psa);
            m_arena->Keep(psa);
            psa->rgsabound[0] = SAFEARRAYBOUND{ULONG(Below(4)), 0};
            os << "no data block, " << psa->rgsabound[0].cElements << " claimed";
            Wrap(psa, p.type, arg, &os);
            v = count != 0 ? Verdict::Lying : Verdict::Sound;
            // A late-bound call hands the member a copy of an input array,
            // which may get a data block of its own.
            if (m_late && !p.out) v = Verdict::Unknown;
        } else if (r < 95) {
            const int k = Below(3);
            if (k == 0) {
                arg->vt = VT_ARRAY | p.type;
                arg->parray = nullptr;
                os << "null array";
            } else if (k == 1) {
                arg->vt = VT_ARRAY | VT_BYREF | p.type;
                arg->pparray = m_arena->Slot(nullptr);
                os << "reference to a null array";
            } else {
                arg->vt = VT_BYREF | VT_VARIANT;
                VARIANT* var = m_arena->Variable();
                var->vt = VT_ARRAY | p.type;
                var->parray = nullptr;
                arg->pvarVal = var;
                os << "variable holding a null array";
            }
            v = Verdict::Lying;
        } else {
            // A sound array under a tag that is not one of the accepted forms.
            SAFEARRAY* psa = Create(p.type, 1, SoundLength(count), &os);
            Fill(psa, p.type);
            static const VARTYPE extra[] = {VT_VECTOR, VT_RESERVED, 0};
            // Invoke refuses the extra bits itself (DISP_E_BADVARTYPE) before
            // any member runs, and leaks the copies it made of the earlier
            // arguments; only the early-bound path gets them.
            const int k = m_late ? 2 : Below(3);
            if (k < 2) {
                arg->vt = static_cast<VARTYPE>(VT_ARRAY | extra[k] | p.type);
                arg->parray = psa;
            } else {
                arg->vt = static_cast<VARTYPE>(VT_ARRAY | VT_VARIANT);
                arg->parray = psa;
                if (p.type == VT_VARIANT) arg->vt = VT_ARRAY | VT_I4;
            }
            os << " tag 0x" << std::hex << arg->vt << std::dec;
            v = Verdict::Lying;
        }
        if (m_late && p.out && arg->vt != (VT_BYREF | VT_VARIANT)) {
            // Invoke coerces any other form given for a VARIANT* parameter
            // into a copy that it writes back over the caller's VARIANT
            // afterwards, freeing what that held: a late-bound caller that
            // wants the member to fill its own array passes it in a
            // variable, as script engines do.
            VARIANT* var = m_arena->Variable();
            *var = *arg;
            arg->vt = VT_BYREF | VT_VARIANT;
            arg->pvarVal = var;
            os << ", passed in a variable";
        }
        *what = os.str();
        return v;
    }

private:
    ULONG SoundLength(LONG count) {
        const ULONG base = count >= 0 && count < 16 ? static_cast<ULONG>(count) : ULONG(Below(4));
        const int r = Below(m_soundCall ? 9 : 10);
        if (r < 6) return base;
        if (r < 9) return base + 1 + Below(2);
        return base ? base - 1 : 0;
    }
    USHORT Dims() { return Chance(80) ? 1 : static_cast<USHORT>(2 + Below(2)); }

    // An array of `t` holding `n` elements in all: the first dimension
    // takes them, the others are 1 long; random lower bounds.
    SAFEARRAY* Create(VARTYPE t, USHORT dims, ULONG n, std::ostringstream* os) {
        SAFEARRAYBOUND b[3];
        for (USHORT d = 0; d < dims; ++d) b[d] = SAFEARRAYBOUND{d == 0 ? n : 1, LONG(Below(5) - 2)};
        SAFEARRAY* psa = m_arena->Keep(SafeArrayCreate(t, dims, b));
        *os << "array of vt " << t << " dims " << dims << " n " << n;
        if (psa && Chance(15)) {
            // Typed arrays may also lose their type record.
            psa->fFeatures &= ~FADF_HAVEVARTYPE;
            *os << " untyped";
        }
        return psa;
    }

    static bool Untyped(const SAFEARRAY* psa) {
        return !(psa->fFeatures & (FADF_HAVEVARTYPE | FADF_HAVEIID | FADF_RECORD));
    }
    USHORT ResourceOf(VARTYPE t) const {
        return t == VT_BSTR ? FADF_BSTR : t == VT_VARIANT ? FADF_VARIANT : t == VT_DISPATCH ? FADF_DISPATCH : 0;
    }
    USHORT ForeignFlag(SAFEARRAY* psa) {
        if (!psa) return 0;
        if (psa->cbElements == 16) return FADF_VARIANT;
        if (psa->cbElements == sizeof(void*)) {
            static const USHORT flags[] = {FADF_BSTR, FADF_DISPATCH, FADF_UNKNOWN};
            return flags[Below(3)];
        }
        return 0;
    }

    Verdict Fits(SAFEARRAY* psa, LONG count) const {
        if (!psa || count < 0) return Verdict::Lying;
        ULONGLONG n = 1;
        for (USHORT d = 0; d < psa->cDims; ++d) n *= psa->rgsabound[d].cElements;
        if (static_cast<ULONGLONG>(count) > n) return Verdict::Lying;
        // A typed array whose type record was dropped: judged by its flags,
        // which the generator leaves to the access.
        if (Untyped(psa)) return Verdict::Unknown;
        return Verdict::Sound;
    }

    // Content that fits the array's own type: handles for integers,
    // strings, values.
    void Fill(SAFEARRAY* psa, VARTYPE t) {
        if (!psa || !psa->pvData) return;
        ULONG n = 1;
        for (USHORT d = 0; d < psa->cDims; ++d) n *= psa->rgsabound[d].cElements;
        for (ULONG i = 0; i < n; ++i) {
            switch (t) {
                case VT_I4: case VT_UI4: case VT_ERROR:
                    static_cast<LONG*>(psa->pvData)[i] = Chance(80) ? 1000 + Below(4) : static_cast<LONG>(m_rng());
                    break;
                case VT_BOOL: static_cast<VARIANT_BOOL*>(psa->pvData)[i] = static_cast<VARIANT_BOOL>(Below(3) - 1); break;
                case VT_BSTR:
                    static_cast<BSTR*>(psa->pvData)[i] = SysAllocString((L"Tag" + std::to_wstring(Below(4))).c_str());
                    break;
                case VT_VARIANT: {
                    VARIANT* e = &static_cast<VARIANT*>(psa->pvData)[i];
                    if (Chance(70)) {
                        e->vt = VT_I4;
                        e->lVal = static_cast<LONG>(m_rng());
                    } else {
                        e->vt = VT_BSTR;
                        e->bstrVal = SysAllocString(L"value");
                    }
                    break;
                }
                default: break;   // zeroes
            }
        }
    }

    // The argument in one of the accepted forms around a VT_ARRAY|expected
    // tag: direct, by reference, or a script variable holding either.
    void Wrap(SAFEARRAY* psa, VARTYPE expected, VARIANT* arg, std::ostringstream* os) {
        const int form = Below(10);
        VARIANT* target = arg;
        if (form >= 7) {
            target = m_arena->Variable();
            arg->vt = VT_BYREF | VT_VARIANT;
            arg->pvarVal = target;
            *os << ", in a variable";
        }
        if (form == 5 || form == 6 || form == 9) {
            target->vt = static_cast<VARTYPE>(VT_ARRAY | VT_BYREF | expected);
            target->pparray = m_arena->Slot(psa);
            *os << ", by reference";
        } else {
            target->vt = static_cast<VARTYPE>(VT_ARRAY | expected);
            target->parray = psa;
        }
    }

    std::mt19937 m_rng;
    bool m_soundCall = false;
    bool m_late;
    Arena* m_arena;
};

// ---- one call ----

struct Call {
    const Member* member = nullptr;
    bool lateBound = false;
    LONG count = 0;
    std::vector<VARIANT> values;    // one per parameter, in type-library order
    std::vector<bool> absent;       // a VARIANT* parameter passed as null
    Verdict verdict = Verdict::Sound;
    std::string text;
    LONG transaction = 0;
};

class ArrayFuzzTest : public GroupTest {
protected:
    void SetUp() override {
        AddGroup();
        AddItems(3);
        for (const Member& m : Members()) {
            ComPtr<IDispatch> d;
            ASSERT_EQ(m_groupDisps.at(0)->QueryInterface(*m.iid, d.put_void()), S_OK) << m.label;
            m_targets.push_back(std::move(d));
        }
    }
    void TearDown() override { m_targets.clear(); }

    HRESULT EarlyBound(Call& c) {
        OPCGroup* g = m_group;
        auto V = [&](size_t i) -> VARIANT& { return c.values[i]; };
        auto P = [&](size_t i) -> VARIANT* { return c.absent[i] ? nullptr : &c.values[i]; };
        switch (c.member->which) {
            case Which::AddItems:
                return g->ItemMgtPart().AddItems(c.count, V(1), V(2), V(3), P(4), P(5), P(6), V(7), V(8), 0, P(10),
                                              P(11));
            case Which::ValidateItems:
                return g->ItemMgtPart().ValidateItems(c.count, V(1), P(2), V(3), V(4), V(5), 0, P(7), P(8));
            case Which::RemoveItems: return g->ItemMgtPart().RemoveItems(c.count, V(1), P(2), 0);
            case Which::SetActiveState: return g->ItemMgtPart().SetActiveState(c.count, V(1), V(2).boolVal, P(3));
            case Which::SetClientHandles: return g->ItemMgtPart().SetClientHandles(c.count, V(1), V(2), P(3));
            case Which::SetDatatypes: return g->ItemMgtPart().SetDatatypes(c.count, V(1), V(2), P(3));
            case Which::SyncRead: return g->SyncIOPart().Read(V(0).iVal, c.count, V(2), P(3), P(4), P(5), P(6));
            case Which::SyncWrite: return g->SyncIOPart().Write(c.count, V(1), V(2), P(3));
            case Which::AsyncRead: return g->AsyncIOPart().Read(V(0).iVal, c.count, V(2), P(3), &c.transaction);
            case Which::AsyncWrite: return g->AsyncIOPart().Write(c.count, V(1), V(2), P(3), &c.transaction);
        }
        return E_UNEXPECTED;
    }

    LateCall LateBound(Call& c, IDispatch* target) {
        std::vector<VARIANT> args = c.values;
        for (size_t i = 0; i < args.size(); ++i) {
            if (c.member->params[i].slot == Slot::Transaction) {
                args[i].vt = VT_BYREF | VT_I4;
                args[i].plVal = &c.transaction;
            }
        }
        return CallByName(target, c.member->name, DISPATCH_METHOD, args);
    }

    std::vector<ComPtr<IDispatch>> m_targets;
};

uint32_t FromEnvironment(const char* name, uint32_t fallback) {
    const char* s = std::getenv(name);
    return s && *s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 0)) : fallback;
}

TEST_F(ArrayFuzzTest, RandomArrayArguments) {
    const uint32_t seed = FromEnvironment("TALVORN_ARRAYFUZZ_SEED", 20261225u);
    const uint32_t iterations = FromEnvironment("TALVORN_ARRAYFUZZ_ITERATIONS", 3000u);
    std::printf("arrayfuzz: seed %u, %u iterations (TALVORN_ARRAYFUZZ_SEED, TALVORN_ARRAYFUZZ_ITERATIONS)\n", seed,
                iterations);
    LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(ReportCrash);

    size_t refused = 0, reached = 0, failures = 0;
    for (uint32_t it = 0; it < iterations && failures < 5; ++it) {
        Arena arena;
        Call c;
        std::mt19937 pick(seed * 2654435761u + it);
        const size_t memberIndex = pick() % Members().size();
        c.member = &Members()[memberIndex];
        c.lateBound = (pick() & 1) != 0;
        Generator gen(static_cast<uint32_t>(pick()), c.lateBound, &arena);
        gen.SoundCall(pick() % 100 < 35);
        c.count = gen.Count();
        std::ostringstream text;
        text << "seed " << seed << " iteration " << it << ": " << c.member->label
             << (c.lateBound ? " through Invoke" : " through the vtable") << ", Count " << c.count;
        for (const Param& p : c.member->params) {
            VARIANT v;
            VariantInit(&v);
            bool absent = false;
            switch (p.slot) {
                case Slot::Count: v.vt = VT_I4; v.lVal = c.count; break;
                case Slot::Source: v.vt = VT_I2; v.iVal = static_cast<SHORT>(1 + gen.Below(2)); break;
                case Slot::Active: v.vt = VT_BOOL; v.boolVal = gen.Chance(50) ? VARIANT_TRUE : VARIANT_FALSE; break;
                case Slot::Force: v.vt = VT_I2; v.iVal = 0; break;
                case Slot::Reserved: v.vt = VT_I4; v.lVal = 0; break;
                case Slot::Blob: v.vt = VT_BOOL; v.boolVal = VARIANT_FALSE; break;
                case Slot::Transaction: v.vt = VT_I4; v.lVal = 0; break;
                case Slot::Array: {
                    std::string what;
                    const Verdict verdict = gen.Array(p, c.count, &v, &absent, &what);
                    c.verdict = Worst(c.verdict, verdict);
                    text << "\n  vt " << p.type << (p.out ? " out" : " in") << (p.optional ? " optional" : "")
                         << ": " << what << " [" << Text(verdict) << "]";
                    break;
                }
            }
            c.values.push_back(v);
            c.absent.push_back(absent);
        }
        c.text = text.str();
        std::snprintf(g_lastCall, sizeof g_lastCall, "%s", c.text.c_str());

        Log().Clear();
        HRESULT member = E_UNEXPECTED, invoke = S_OK;
        if (c.lateBound) {
            LateCall lc = LateBound(c, m_targets[memberIndex].get());
            invoke = lc.hr;
            member = lc.member;
        } else {
            member = EarlyBound(c);
        }
        const size_t serverCalls = Log().NamesWithoutQueryInterface().size();
        Pump();

        std::string problems;
        const std::string locked = arena.LockedArrays();
        if (!locked.empty()) problems += " still locked:" + locked;
        // A refusal of the platform's own argument coercion (late bound)
        // never reaches the member; any other answer is the member's.
        const bool memberRan = !c.lateBound || invoke == S_OK || invoke == DISP_E_EXCEPTION;
        if (c.verdict == Verdict::Lying) {
            if (memberRan && member != E_INVALIDARG) problems += " a lying argument was not refused;";
            if (serverCalls) problems += " a refused call reached the OPC server;";
        }
        if (c.verdict == Verdict::Sound) {
            if (!memberRan) problems += " the platform refused sound arguments;";
            if (member == E_INVALIDARG) problems += " sound arguments were refused;";
            if (c.member->callsServer && memberRan && !serverCalls) problems += " the OPC server was not called;";
        }
        if (member == E_INVALIDARG) ++refused;
        if (serverCalls) ++reached;
        const std::string destroyed = arena.Destroy();
        if (!destroyed.empty()) problems += destroyed;
        if (!problems.empty()) {
            ++failures;
            ADD_FAILURE() << c.text << "\n  Invoke 0x" << std::hex << invoke << ", member 0x" << member << std::dec
                          << ", " << serverCalls << " OPC calls:" << problems;
        }
    }
    SetUnhandledExceptionFilter(previous);
    std::printf("arrayfuzz: %zu refused as bad arguments, %zu reached the OPC server\n", refused, reached);
    // The run must exercise both sides, or it proves little.
    EXPECT_GT(refused, iterations / 10);
    EXPECT_GT(reached, iterations / 10);
}

}  // namespace
}  // namespace talvorn::test
