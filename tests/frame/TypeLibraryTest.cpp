// The type library that TALVORN.dll carries, compared member by member with
// the table written down independently in typelib/expected_members.h. Any
// drift (a renamed, moved, retyped or missing member, an extra interface, a
// changed identifier) fails here before it reaches a late-bound client.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>

#include "frame/ComPtr.h"
#include "tests/frame/ExpectedConstants.h"
#include "typelib/expected_members.h"
#include "support/Narrowing.h"

namespace {

using talvorn::test::LowBytes;

using talvorn::ComPtr;
namespace ex = talvorn::expected;

// The directory of the running test program, since a null module means the executable. The last
// separator is kept, so a file name can be appended directly: C:\\t\\tests.exe gives C:\\t\\. The
// library under test is therefore the one beside the program.
std::wstring ModuleDirectory() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

std::wstring GuidString(const GUID& g) {
    // The text of a GUID with braces and hyphens takes 38 characters and a terminator, so 40 is
    // enough.
    wchar_t buf[40];
    StringFromGUID2(g, buf, 40);
    return buf;
}

// Spells a type as the expected table does. Pointers recurse to the type they point at and add one
// star per level, so a pointer to a pointer to VARIANT reads VARIANT**. A type without a case here
// shows its number, as in VT19 for VT_UI4, so it still gives a definite text to compare.
std::wstring TypeName(const TYPEDESC& td) {
    switch (td.vt) {
        case VT_PTR: return TypeName(*td.lptdesc) + L"*";
        case VT_I2: return L"I2";
        case VT_I4: return L"I4";
        case VT_R4: return L"R4";
        case VT_DATE: return L"DATE";
        case VT_BSTR: return L"BSTR";
        case VT_BOOL: return L"BOOL";
        case VT_VARIANT: return L"VARIANT";
        case VT_DISPATCH: return L"DISPATCH";
        case VT_UNKNOWN: return L"UNKNOWN";
        default: return L"VT" + std::to_wstring(td.vt);
    }
}

// Joins the flags and type of each parameter into one comparable line. An input long followed by a
// returned string reads "in I4, out retval BSTR*". The order of the flag words is fixed by this
// code, so it must stay in step with the expected table.
std::wstring Signature(const FUNCDESC* fd) {
    std::wstring sig;
    for (SHORT i = 0; i < fd->cParams; ++i) {
        const ELEMDESC& e = fd->lprgelemdescParam[i];
        const USHORT f = e.paramdesc.wParamFlags;
        if (i) sig += L", ";
        if (f & PARAMFLAG_FIN) sig += L"in ";
        if (f & PARAMFLAG_FOUT) sig += L"out ";
        if (f & PARAMFLAG_FOPT) sig += L"opt ";
        if (f & PARAMFLAG_FHASDEFAULT) sig += L"def ";
        if (f & PARAMFLAG_FRETVAL) sig += L"retval ";
        sig += TypeName(e.tdesc);
    }
    return sig;
}

class TypeLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::wstring path = ModuleDirectory() + L"TALVORN.dll";
        // REGKIND_NONE loads the library without registering it, so the run leaves the registry as
        // it was.
        HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.put());
        ASSERT_EQ(S_OK, hr) << "no type library in " << LowBytes(path);
    }
    ComPtr<ITypeLib> lib;
};

TEST_F(TypeLibraryTest, LibraryIdentity) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(S_OK, lib->GetLibAttr(&attr));
    EXPECT_EQ(ex::kLibraryId, GuidString(attr->guid));
    EXPECT_EQ(ex::kLibraryMajor, attr->wMajorVerNum);
    EXPECT_EQ(ex::kLibraryMinor, attr->wMinorVerNum);
    EXPECT_EQ(ex::kLibraryLcid, attr->lcid);
    // The attribute block belongs to the type library and must be handed back, so every field is
    // compared before this call.
    lib->ReleaseTLibAttr(attr);
    BSTR name = nullptr;
    // Index -1 asks for the documentation of the library itself and not of one of its types.
    ASSERT_EQ(S_OK, lib->GetDocumentation(-1, &name, nullptr, nullptr, nullptr));
    EXPECT_STREQ(ex::kLibraryName, name);
    SysFreeString(name);
}

// The library holds exactly the nine dual interfaces and the expected
// enumerations of constants, nothing else.
TEST_F(TypeLibraryTest, HoldsOnlyTheExpectedInterfaces) {
    const UINT count = lib->GetTypeInfoCount();
    // The loop below only finds entries that should not be there; this count is what notices one
    // that is missing.
    EXPECT_EQ(static_cast<UINT>(ex::kInterfaceCount + ex::kEnumerationCount), count);
    for (UINT i = 0; i < count; ++i) {
        ComPtr<ITypeInfo> ti;
        ASSERT_EQ(S_OK, lib->GetTypeInfo(i, ti.put()));
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(S_OK, ti->GetTypeAttr(&ta));
        // The fields are copied out first because ta may not be read after ReleaseTypeAttr.
        const std::wstring iid = GuidString(ta->guid);
        const TYPEKIND kind = ta->typekind;
        const WORD flags = ta->wTypeFlags;
        ti->ReleaseTypeAttr(ta);
        // Enumerations are recognised by name, interfaces by identifier. The continue keeps an
        // enumeration away from the dual interface checks, which it could not pass.
        if (kind == TKIND_ENUM) {
            BSTR name = nullptr;
            ASSERT_EQ(S_OK, ti->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr));
            bool expected = false;
            for (const ex::ExpectedEnumeration& e : ex::kEnumerations) expected |= wcscmp(e.name, name) == 0;
            EXPECT_TRUE(expected) << "unexpected enumeration " << LowBytes(name);
            SysFreeString(name);
            continue;
        }
        bool known = false;
        for (int k = 0; k < ex::kInterfaceCount; ++k) known |= iid == ex::kInterfaces[k].iid;
        EXPECT_TRUE(known) << "unexpected type " << LowBytes(iid);
        // A type library lists a dual interface as its dispatch view with the dual flag set. The
        // vtable view is reached from there, as the next test does.
        EXPECT_EQ(TKIND_DISPATCH, kind) << LowBytes(iid);
        EXPECT_TRUE(flags & TYPEFLAG_FDUAL) << LowBytes(iid) << " is not dual";
    }
}

// One member as read from the library. It holds copies, so the BSTR and the FUNCDESC can be
// released before the comparisons are made.
struct Member {
    std::wstring name;
    int invkind;
    int slot;
    int params;   // the retval argument not counted
    int memid;
    std::wstring signature;
};

// Every interface: found by its identifier, its name, and its members in the
// vtable view exactly as expected, in slot order; the dispatch view agrees on
// names, ids and argument counts.
TEST_F(TypeLibraryTest, EveryInterfaceMatchesTheTable) {
    for (int k = 0; k < ex::kInterfaceCount; ++k) {
        const ex::ExpectedInterface& want = ex::kInterfaces[k];
        SCOPED_TRACE(LowBytes(want.name));
        IID iid;
        ASSERT_EQ(S_OK, IIDFromString(const_cast<LPOLESTR>(want.iid), &iid));

        ComPtr<ITypeInfo> disp;
        ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(iid, disp.put()));
        BSTR name = nullptr;
        ASSERT_EQ(S_OK, disp->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr));
        EXPECT_STREQ(want.name, name);
        SysFreeString(name);

        // The vtable view of the dual interface.
        HREFTYPE ref = 0;
        // Index -1 is the way to ask a dual interface's dispatch view for its vtable partner; for
        // an interface that is not dual the call fails.
        ASSERT_EQ(S_OK, disp->GetRefTypeOfImplType(-1, &ref));
        ComPtr<ITypeInfo> vt;
        ASSERT_EQ(S_OK, disp->GetRefTypeInfo(ref, vt.put()));
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(S_OK, vt->GetTypeAttr(&ta));
        EXPECT_EQ(TKIND_INTERFACE, ta->typekind);
        EXPECT_EQ(want.iid, GuidString(ta->guid));
        const int funcs = ta->cFuncs;
        vt->ReleaseTypeAttr(ta);
        // Must stop the test on a mismatch: the loop below uses the library's own count to index
        // want.members, and a larger count would read past the table.
        ASSERT_EQ(want.memberCount, funcs);

        for (int i = 0; i < funcs; ++i) {
            const ex::ExpectedMember& m = want.members[i];
            SCOPED_TRACE(LowBytes(m.name) + " (slot " + std::to_string(m.slot) + ")");
            FUNCDESC* fd = nullptr;
            ASSERT_EQ(S_OK, vt->GetFuncDesc(i, &fd));
            BSTR fname = nullptr;
            UINT got = 0;
            vt->GetNames(fd->memid, &fname, 1, &got);
            // oVft is a byte offset: one pointer per slot, 4 or 8 bytes.
            Member have{fname ? fname : L"", fd->invkind, fd->oVft / static_cast<int>(sizeof(void*)),
                        fd->cParams, static_cast<int>(fd->memid), Signature(fd)};
            // The returned value is the last parameter in the vtable view. With "in I4, out retval
            // BSTR*" cParams is 2 and params becomes 1, the count the dispatch view reports for
            // the same member. The signature still shows both.
            if (fd->cParams > 0 &&
                (fd->lprgelemdescParam[fd->cParams - 1].paramdesc.wParamFlags & PARAMFLAG_FRETVAL))
                --have.params;
            SysFreeString(fname);
            EXPECT_EQ(FUNC_PUREVIRTUAL, fd->funckind);
            EXPECT_EQ(CC_STDCALL, fd->callconv);
            EXPECT_EQ(VT_HRESULT, fd->elemdescFunc.tdesc.vt);
            vt->ReleaseFuncDesc(fd);

            EXPECT_EQ(m.name, have.name);
            EXPECT_EQ(m.invkind, have.invkind);
            EXPECT_EQ(m.slot, have.slot);
            EXPECT_EQ(m.params, have.params);
            EXPECT_EQ(m.memid, have.memid);
            EXPECT_EQ(m.signature, have.signature) << LowBytes(have.signature);

            // The dispatch view: the member a late-bound caller sees.
            MEMBERID id = 0;
            LPOLESTR names[] = {const_cast<LPOLESTR>(m.name)};
            // Looks the member up as a late-bound caller does, by name alone. This confirms the id
            // but not the kind of call, since a property's get and put share one name and id.
            EXPECT_EQ(S_OK, disp->GetIDsOfNames(names, 1, &id));
            EXPECT_EQ(m.memid, static_cast<int>(id));
        }

        // Dispatch view: the seven inherited members, then the same members.
        TYPEATTR* da = nullptr;
        ASSERT_EQ(S_OK, disp->GetTypeAttr(&da));
        const int dfuncs = da->cFuncs;
        disp->ReleaseTypeAttr(da);
        // The seven are three from IUnknown and four from IDispatch, which this view lists first.
        // An interface with 5 members of its own therefore shows 12 functions, and index 7 pairs
        // with members[0].
        EXPECT_EQ(want.memberCount + 7, dfuncs);
        // The count check above does not stop the test, so the second condition keeps the index
        // inside the expected table when the counts differ.
        for (int i = 7; i < dfuncs && i - 7 < want.memberCount; ++i) {
            const ex::ExpectedMember& m = want.members[i - 7];
            SCOPED_TRACE(LowBytes(m.name) + " (dispatch view)");
            FUNCDESC* fd = nullptr;
            ASSERT_EQ(S_OK, disp->GetFuncDesc(i, &fd));
            EXPECT_EQ(m.memid, static_cast<int>(fd->memid));
            EXPECT_EQ(m.invkind, fd->invkind);
            // No adjustment for the returned value here: the dispatch view turns it into the
            // function's return type and leaves it out of cParams.
            EXPECT_EQ(m.params, fd->cParams);
            disp->ReleaseFuncDesc(fd);
        }
    }
}

}  // namespace
