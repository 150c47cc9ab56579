// TALVORN driven as a typed-array late-bound client (VB, VBA) drives it,
// through real activation: the server object comes from
// CoCreateInstance(CLSIDFromProgID("OPC.Corvalinte"), CLSCTX_INPROC_SERVER),
// which loads the registered TALVORN.dll, and that object reaches the
// simulation OPC server registered as the same class's local server. Every
// member is reached through GetIDsOfNames and Invoke only; the group's other
// dual interfaces are asked for by identifier, as `Dim x As IOPCSyncIODisp:
// Set x = group` does, and then used through their IDispatch.
//
// Arrays are what such a client makes: typed elements (VT_BSTR item IDs,
// VT_BOOL active states, VT_I4 handles, VT_VARIANT values, VT_I2 qualities,
// VT_DATE timestamps, VT_DISPATCH item objects), dimensioned `(1 To n)`,
// passed by value as input and by reference as result. Through Invoke a
// member's S_FALSE arrives as S_OK; what failed per item is in the Errors
// array, which is what these tests look at.
//
// Each test starts from a new server object and ends with every object
// released: the last Release of the server object returns 0 (as do those of
// a removed group and of a callback object once unregistered), no message
// box was shown, and the leak fixture finds no task memory of the test still
// allocated in this process. (TALVORN.dll answers DllCanUnloadNow with
// S_FALSE for good once a server object was made, so that says nothing.)
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CallbackRecorder.h"
#include "LateBound.h"
#include "frame/Scoped.h"
#include "opcda.h"
#include "support/LeakCheckedTest.h"
#include "support/MessageBoxWatcher.h"
#include "talvorn.h"

namespace talvorn::latebound {
namespace {

using talvorn::test::LeakCheckedTest;
using talvorn::test::MessageBoxWatcher;

const wchar_t kProgId[] = L"OPC.Corvalinte";
const SHORT OPC_DS_CACHE_ = 1;
const SHORT OPC_DS_DEVICE_ = 2;
const LONG kWriteCompleteKind = 3;
const LONG kDataChangeKind = 0;
const LONG kEnglishUs = 0x409;
const DWORD kCallbackWaitMs = 5000;

// A value of a result array that the member has not written.
const LONG kUntouched = 0x5A5A5A5A;

std::wstring ClassesValue(const std::wstring& path) {
    wchar_t buf[1024];
    LONG size = sizeof(buf);
    if (RegQueryValueW(HKEY_CLASSES_ROOT, path.c_str(), buf, &size) != ERROR_SUCCESS) return L"";
    return buf;
}

std::wstring Text(const OwnedVariant& v) {
    return v.vt() == VT_BSTR && v.get().bstrVal ? std::wstring(v.get().bstrVal) : L"<not a string>";
}

LONG Long(const OwnedVariant& v) {
    EXPECT_EQ(VT_I4, v.vt());
    return v.vt() == VT_I4 ? v.get().lVal : kUntouched;
}

// Same type tag and the same value, compared field by field: Wine's VarCmp
// does not find equal VT_I1, VT_UI2 or VT_UI4 values equal.
bool SameValue(const OwnedVariant& want, const OwnedVariant& got) {
    const VARIANT& a = want.get();
    const VARIANT& b = got.get();
    if (a.vt != b.vt) return false;
    switch (a.vt) {
        case VT_I1: return a.cVal == b.cVal;
        case VT_UI1: return a.bVal == b.bVal;
        case VT_I2: return a.iVal == b.iVal;
        case VT_UI2: return a.uiVal == b.uiVal;
        case VT_I4: return a.lVal == b.lVal;
        case VT_UI4: return a.ulVal == b.ulVal;
        case VT_R4: return a.fltVal == b.fltVal;
        case VT_R8: return a.dblVal == b.dblVal;
        case VT_CY: return a.cyVal.int64 == b.cyVal.int64;
        case VT_DATE: return a.date == b.date;
        case VT_BOOL: return a.boolVal == b.boolVal;
        case VT_BSTR:
            return SysStringLen(a.bstrVal) == SysStringLen(b.bstrVal) &&
                   std::wstring(a.bstrVal ? a.bstrVal : L"") == std::wstring(b.bstrVal ? b.bstrVal : L"");
        default: return false;
    }
}

DATE DateOf(const OwnedVariant& v) {
    EXPECT_EQ(VT_DATE, v.vt());
    return v.vt() == VT_DATE ? v.get().date : -1;
}

std::string Describe(const OwnedVariant& value) {
    const VARIANT& v = value.get();
    VARIANT s;
    VariantInit(&s);
    std::string text = "vt " + std::to_string(v.vt);
    if (SUCCEEDED(VariantChangeType(&s, const_cast<VARIANT*>(&v), VARIANT_ALPHABOOL, VT_BSTR)))
        text += " \"" + AsciiOrQuestion(s.bstrVal) + "\"";
    VariantClear(&s);
    return text;
}

struct AddedGroup {
    ComPtr<IDispatch> group;
    LONG serverHandle = kUntouched;
    LONG revisedRate = kUntouched;
    Outcome outcome;
};

// AddItems' results, `Dim h(1 To n) As Long, e(1 To n) As Long, o(1 To n)
// As Object`, with h and e prefilled so an element left alone shows.
struct AddedItems {
    explicit AddedItems(ULONG n) : serverHandles(VT_I4, n), errors(VT_I4, n), objects(VT_DISPATCH, n) {
        for (LONG i = 1; i <= static_cast<LONG>(n); ++i) {
            serverHandles.PutI4(i, kUntouched);
            errors.PutI4(i, kUntouched);
        }
    }
    VbArray serverHandles, errors, objects;
    Outcome outcome;
};

class LateBoundClientTest : public LeakCheckedTest {
protected:
    void SetUp() override {
        const std::wstring clsid = L"CLSID\\{3784CDD9-8BD1-4797-817B-32E9A687FA8C}";
        std::string missing;
        if (ClassesValue(clsid + L"\\InprocServer32").empty()) missing += " InprocServer32";
        if (ClassesValue(clsid + L"\\LocalServer32").empty()) missing += " LocalServer32";
        if (ClassesValue(std::wstring(kProgId) + L"\\CLSID").empty()) missing += " ProgID";
        if (!missing.empty())
            GTEST_SKIP() << "registration not there yet in this prefix (missing:" << missing
                         << "); ./run test registers TALVORN.dll and the OPC server before ctest";
        CLSID id{};
        ASSERT_EQ(S_OK, CLSIDFromProgID(kProgId, &id));
        ASSERT_EQ(S_OK, CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, m_server.put_void()));
        ASSERT_TRUE(m_server);
    }

    void TearDown() override {
        if (!m_server) return;
        for (LONG handle : m_groupHandles) {
            Args a;
            a.I4(handle).Bool(false);
            EXPECT_EQ(S_OK, Call(m_server.get(), L"RemoveGroup", a).invoke);
        }
        EXPECT_EQ(0, Long(Get(m_server.get(), L"Count"))) << "groups left at the server object";
        EXPECT_EQ(0u, m_server.detach()->Release()) << "the server object outlives its last reference";
        EXPECT_TRUE(MessageBoxWatcher::Global().Texts().empty()) << "a message box was shown";
    }

    // AddGroup with every argument as a VB client passes it: the name and
    // numbers by value, deadband as a Single variable, the [out] longs as
    // Long variables, TimeBias as a Variant variable holding a Long.
    AddedGroup AddGroup(const wchar_t* name, bool active, LONG rate, LONG clientHandle, float deadband = 0.0f,
                        LONG timeBias = 0) {
        AddedGroup g;
        VARIANT bias;
        VariantInit(&bias);
        bias.vt = VT_I4;
        bias.lVal = timeBias;
        Args a;
        a.Str(name).Bool(active).I4(rate).I4(clientHandle).RefR4(&deadband).I4(kEnglishUs);
        a.RefI4(&g.serverHandle).RefI4(&g.revisedRate).RefVariant(&bias);
        OwnedVariant result;
        g.outcome = Call(m_server.get(), L"AddGroup", a, result.put());
        if (result.vt() == VT_DISPATCH) g.group = ComPtr<IDispatch>(result.get()->pdispVal);
        if (g.group) m_groupHandles.push_back(g.serverHandle);
        return g;
    }

    // AddItems of active items with `(1 To n)` arrays; the optional access
    // paths and requested types omitted, access rights asked for when given.
    AddedItems AddItems(IDispatch* group, const std::vector<const wchar_t*>& ids,
                        const std::vector<LONG>& clientHandles, VbArray* accessRights = nullptr) {
        const ULONG n = static_cast<ULONG>(ids.size());
        VbArray itemIDs(VT_BSTR, n), actives(VT_BOOL, n), handles(VT_I4, n);
        for (LONG i = 1; i <= static_cast<LONG>(n); ++i) {
            itemIDs.PutString(i, ids[i - 1]);
            actives.PutBool(i, true);
            handles.PutI4(i, clientHandles[i - 1]);
        }
        AddedItems r(n);
        Args a;
        a.I4(static_cast<LONG>(n)).In(itemIDs).In(actives).In(handles);
        a.Out(r.serverHandles).Out(r.errors).Out(r.objects);
        if (accessRights) a.Missing().Missing().I4(0).Missing().Out(*accessRights);
        r.outcome = Call(group, L"AddItems", a);
        return r;
    }

    // One `(1 To n)` array of server handles.
    static VbArray Handles(std::initializer_list<LONG> handles) {
        VbArray h(VT_I4, static_cast<ULONG>(handles.size()));
        LONG i = 1;
        for (LONG v : handles) h.PutI4(i++, v);
        return h;
    }

    ComPtr<IDispatch> m_server;
    std::vector<LONG> m_groupHandles;
};

// ---------------------------------------------------------------- groups

TEST_F(LateBoundClientTest, AddGroupFillsTheOutArgumentsAndTakesDeadbandAndTimeBiasByReference) {
    AddedGroup g = AddGroup(L"LbGroup", true, 250, 7, 2.5f, 60);
    ASSERT_EQ(S_OK, g.outcome.invoke) << "scode " << HrText(g.outcome.scode);
    ASSERT_TRUE(g.group);
    EXPECT_NE(kUntouched, g.serverHandle) << "ServerGroupHandle (VT_BYREF|VT_I4) not written";
    EXPECT_NE(0, g.serverHandle);
    EXPECT_NE(kUntouched, g.revisedRate) << "RevisedUpdateRate (VT_BYREF|VT_I4) not written";
    EXPECT_GE(g.revisedRate, 250);

    ComPtr<IDispatch> state = As(g.group.get(), IID_IOPCGroupStateMgtDisp);
    ASSERT_TRUE(state);
    EXPECT_EQ(L"LbGroup", Text(Get(state.get(), L"Name")));
    const OwnedVariant active = Get(state.get(), L"Active");
    EXPECT_TRUE(active.vt() == VT_BOOL && active.get().boolVal == VARIANT_TRUE);
    EXPECT_EQ(7, Long(Get(state.get(), L"ClientHandle")));
    EXPECT_EQ(g.serverHandle, Long(Get(state.get(), L"ServerHandle")));
    EXPECT_EQ(g.revisedRate, Long(Get(state.get(), L"UpdateRate")));
    const OwnedVariant deadband = Get(state.get(), L"PercentDeadband");
    EXPECT_TRUE(deadband.vt() == VT_R4 && deadband.get().fltVal == 2.5f) << deadband.Text();
    EXPECT_EQ(60, Long(Get(state.get(), L"TimeBias"))) << "TimeBias passed as VT_BYREF|VT_VARIANT";
    EXPECT_EQ(kEnglishUs, Long(Get(state.get(), L"LCID")));

    EXPECT_EQ(1, Long(Get(m_server.get(), L"Count")));
    Args byHandle;
    byHandle.I4(g.serverHandle);
    OwnedVariant found;
    EXPECT_EQ(S_OK, Call(m_server.get(), L"GetGroupByHandle", byHandle, found.put()).invoke);
    ASSERT_EQ(VT_DISPATCH, found.vt());
    ASSERT_TRUE(found.get()->pdispVal);
    EXPECT_EQ(7, Long(Get(As(found.get()->pdispVal, IID_IOPCGroupStateMgtDisp).get(), L"ClientHandle")));
}

// What DispInvoke makes of the forms a VB client can hand to AddGroup's
// [out] long* ServerGroupHandle: only a Long variable is written; a Variant
// variable is refused before the member runs, and a value is accepted and its
// result dropped.
TEST_F(LateBoundClientTest, OutLongArgumentForms) {
    struct Row {
        const char* label;
        VARTYPE vt;
        HRESULT invoke;   // what Invoke returns
        bool written;     // whether the caller's storage changed
    } rows[] = {
        {"Dim h As Long (VT_BYREF|VT_I4)", VT_BYREF | VT_I4, S_OK, true},
        {"Dim h As Variant (VT_BYREF|VT_VARIANT)", VT_BYREF | VT_VARIANT, DISP_E_TYPEMISMATCH, false},
        {"a value, (h) (VT_I4)", VT_I4, S_OK, false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        LONG h = kUntouched, rate = kUntouched;
        float deadband = 0.0f;
        VARIANT var;
        VariantInit(&var);
        VARIANT arg;
        VariantInit(&arg);
        arg.vt = row.vt;
        if (row.vt == (VT_BYREF | VT_I4)) arg.plVal = &h;
        if (row.vt == (VT_BYREF | VT_VARIANT)) arg.pvarVal = &var;
        if (row.vt == VT_I4) arg.lVal = h;
        std::wstring name = L"Form" + std::to_wstring(++n);
        Args a;
        a.Str(name.c_str()).Bool(true).I4(500).I4(n).RefR4(&deadband).I4(0);
        a.Value(arg).RefI4(&rate).Missing();
        OwnedVariant result;
        Outcome o = Call(m_server.get(), L"AddGroup", a, result.put());
        EXPECT_EQ(row.invoke, o.invoke) << "got " << HrText(o.invoke) << " scode " << HrText(o.scode);
        const bool written = row.vt == (VT_BYREF | VT_I4) ? h != kUntouched : var.vt != VT_EMPTY;
        EXPECT_EQ(row.written, written) << "h " << h << ", the Variant variable holds vt " << var.vt;
        VariantClear(&var);
        if (result.vt() == VT_DISPATCH && result.get()->pdispVal) {
            ComPtr<IDispatch> state = As(result.get()->pdispVal, IID_IOPCGroupStateMgtDisp);
            m_groupHandles.push_back(Long(Get(state.get(), L"ServerHandle")));
        }
    }
}

// ---------------------------------------------------------------- items

TEST_F(LateBoundClientTest, AddItemsFillsLowerBoundOneResultArrays) {
    AddedGroup g = AddGroup(L"LbItems", true, 500, 1);
    ASSERT_TRUE(g.group);
    VbArray rights(VT_I4, 3);
    AddedItems r = AddItems(g.group.get(), {L"Registers.Int4", L"Access.ReadOnly", L"NoSuch.Item"}, {11, 12, 13},
                            &rights);
    // The member's S_FALSE (one item failed) arrives as S_OK.
    EXPECT_EQ(S_OK, r.outcome.invoke) << "scode " << HrText(r.outcome.scode);

    for (VbArray* a : {&r.serverHandles, &r.errors, &r.objects, &rights}) {
        EXPECT_EQ(1, a->LowerBound());
        EXPECT_EQ(3, a->UpperBound());
    }
    EXPECT_EQ(DISP_E_BADINDEX, r.errors.Probe(0)) << "the member redimensioned the caller's array";
    EXPECT_EQ(S_OK, r.errors.I4(1));
    EXPECT_EQ(S_OK, r.errors.I4(2));
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, r.errors.I4(3));
    EXPECT_NE(kUntouched, r.serverHandles.I4(1));
    EXPECT_NE(kUntouched, r.serverHandles.I4(2));
    EXPECT_NE(r.serverHandles.I4(1), r.serverHandles.I4(2));
    EXPECT_EQ(OPC_READABLE | OPC_WRITEABLE, rights.I4(1));
    EXPECT_EQ(OPC_READABLE, rights.I4(2));

    // Element 1 is the first item: its object, ID and handles.
    struct Row {
        LONG index;
        const wchar_t* id;
        LONG clientHandle;
    } rows[] = {{1, L"Registers.Int4", 11}, {2, L"Access.ReadOnly", 12}};
    for (const Row& row : rows) {
        SCOPED_TRACE(AsciiOrQuestion(row.id));
        ComPtr<IDispatch> item = r.objects.Dispatch(row.index);
        ASSERT_TRUE(item);
        EXPECT_EQ(row.id, Text(Get(item.get(), L"ItemID")));
        EXPECT_EQ(row.clientHandle, Long(Get(item.get(), L"ClientHandle")));
        EXPECT_EQ(r.serverHandles.I4(row.index), Long(Get(item.get(), L"ServerHandle")));
    }
    EXPECT_FALSE(r.objects.Dispatch(3)) << "an object for the rejected item";
    EXPECT_EQ(2, Long(Get(g.group.get(), L"Count")));

    Args byHandle;
    byHandle.I4(r.serverHandles.I4(2));
    OwnedVariant item;
    EXPECT_EQ(S_OK, Call(g.group.get(), L"Item", byHandle, item.put()).invoke);
    ASSERT_EQ(VT_DISPATCH, item.vt());
    EXPECT_EQ(L"Access.ReadOnly", Text(Get(item.get()->pdispVal, L"ItemID")));
}

// The array forms a VB client can produce, on SetClientHandles (an input
// list of server handles, an input list of client handles and a result list
// of errors) for two valid handles and one unknown.
TEST_F(LateBoundClientTest, ArrayArgumentForms) {
    AddedGroup g = AddGroup(L"LbForms", false, 1000, 1);
    ASSERT_TRUE(g.group);
    AddedItems r = AddItems(g.group.get(), {L"Registers.Int4", L"Registers.Real8"}, {1, 2});
    ASSERT_EQ(S_OK, r.outcome.invoke);
    const LONG h1 = r.serverHandles.I4(1), h2 = r.serverHandles.I4(2);
    const LONG unknownHandle = h1 + h2 + 1000;

    enum Form { kTyped, kTypedByRef, kVariantVariable, kResultByValue, kShortElements, kTooShort, kUndimensioned,
                kTwoDimensions, kVariantElements };
    struct Row {
        const char* label;
        Form form;
        HRESULT seen;       // the member's result as the client sees it
        bool errorsWritten;
    } rows[] = {
        {"input (1 To 3) As Long by value, Errors (1 To 3) As Long by reference", kTyped, S_OK, true},
        {"input arrays passed as variables (VT_ARRAY|VT_BYREF|VT_I4)", kTypedByRef, S_OK, true},
        {"Errors a Variant variable holding the array (VT_BYREF|VT_VARIANT)", kVariantVariable, S_OK, true},
        // Wine's Invoke hands the member the caller's own VARIANT here, so
        // the writes land in the caller's array all the same.
        {"Errors passed as (errs), by value (VT_ARRAY|VT_I4)", kResultByValue, S_OK, true},
        {"Errors (1 To 3) As Integer", kShortElements, E_INVALIDARG, false},
        {"Errors (1 To 2) As Long for Count 3", kTooShort, E_INVALIDARG, false},
        {"Errors () As Long never dimensioned", kUndimensioned, E_INVALIDARG, false},
        {"Errors (1 To 3, 1 To 1) As Long", kTwoDimensions, S_OK, true},
        {"server handles from Array(...) (VT_ARRAY|VT_VARIANT)", kVariantElements, E_INVALIDARG, false},
    };
    LONG next = 100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        VbArray handles = Handles({h1, h2, unknownHandle});
        VbArray clients = Handles({next, next + 1, next + 2});
        VbArray variants(VT_VARIANT, 3);
        for (LONG i = 1; i <= 3; ++i) variants.PutVariant(i, OwnedVariant::I4(handles.I4(i)));
        VbArray errors = row.form == kShortElements ? VbArray(VT_I2, 3)
                         : row.form == kTooShort     ? VbArray(VT_I4, 2)
                         : row.form == kUndimensioned ? VbArray::Undimensioned(VT_I4)
                         : row.form == kTwoDimensions ? VbArray::Matrix(VT_I4, 3, 1)
                                                      : VbArray(VT_I4, 3);
        if (errors.ElementType() == VT_I4 && errors.get() && row.form != kTwoDimensions)
            for (LONG i = 1; i <= errors.UpperBound(); ++i) errors.PutI4(i, kUntouched);
        if (row.form == kTwoDimensions) {
            ScopedSafeArrayLock<LONG> data(errors.get());
            for (int i = 0; i < 3; ++i) data[i] = kUntouched;
        }
        VARIANT holder;   // `Dim errs As Variant: errs = <a Long array>`
        VariantInit(&holder);
        holder.vt = VT_ARRAY | VT_I4;
        holder.parray = errors.get();

        Args a;
        a.I4(3);
        if (row.form == kTypedByRef) a.InByRef(handles).InByRef(clients);
        else if (row.form == kVariantElements) a.In(variants).In(clients);
        else a.In(handles).In(clients);
        if (row.form == kVariantVariable) a.RefVariant(&holder);
        else if (row.form == kResultByValue) a.In(errors);
        else a.Out(errors);
        Outcome o = Call(g.group.get(), L"SetClientHandles", a);
        EXPECT_EQ(row.seen, o.Seen()) << "got " << HrText(o.invoke) << " scode " << HrText(o.scode);

        LONG first = kUntouched, third = kUntouched;
        if (errors.get() && errors.ElementType() == VT_I4) {
            ScopedSafeArrayLock<LONG> data(errors.get());
            first = data[0];
            if (row.form != kTooShort) third = data[2];
        }
        EXPECT_EQ(row.errorsWritten, first == S_OK) << "first element " << HrText(first);
        EXPECT_EQ(row.errorsWritten, third == OPC_E_INVALIDHANDLE) << "third element " << HrText(third);
        if (row.errorsWritten) {
            EXPECT_EQ(1, errors.LowerBound());
            if (row.form != kTwoDimensions) {
                EXPECT_EQ(3, errors.UpperBound());
            }
        }
        if (row.seen == S_OK && row.errorsWritten) {
            ComPtr<IDispatch> item = r.objects.Dispatch(2);
            EXPECT_EQ(next + 1, Long(Get(item.get(), L"ClientHandle"))) << "element 2 is the second item";
        }
        next += 10;
    }
}

// ------------------------------------------------------- synchronous I/O

struct RegisterRow {
    const char* label;
    const wchar_t* itemID;
    OwnedVariant first, second;   // two values that differ, written in turn
};

OwnedVariant Typed(VARTYPE vt, double number) {
    OwnedVariant v = OwnedVariant::R8(number);
    EXPECT_EQ(S_OK, VariantChangeType(v.get(), v.get(), 0, vt));
    return v;
}

OwnedVariant Currency(LONGLONG tenThousandths) {
    OwnedVariant v;
    v.get()->vt = VT_CY;
    v.get()->cyVal.int64 = tenThousandths;
    return v;
}

std::vector<RegisterRow> RegisterRows() {
    // Varied per run, so a value left from an earlier run cannot pass.
    const LONG s = static_cast<LONG>((GetTickCount() / 16) % 50) + 1;
    const std::wstring text = L"Gr\u00fc\u00dfe " + std::to_wstring(s);
    std::vector<RegisterRow> rows;
    rows.push_back({"VT_I1", L"Registers.Int1", Typed(VT_I1, -s), Typed(VT_I1, 50 + s)});
    rows.push_back({"VT_UI1", L"Registers.UInt1", Typed(VT_UI1, 200 + s), Typed(VT_UI1, s)});
    rows.push_back({"VT_I2", L"Registers.Int2", Typed(VT_I2, -1000 - s), Typed(VT_I2, 30000 + s)});
    rows.push_back({"VT_UI2", L"Registers.UInt2", Typed(VT_UI2, 60000 + s), Typed(VT_UI2, s)});
    rows.push_back({"VT_I4", L"Registers.Int4", Typed(VT_I4, -100000 - s), Typed(VT_I4, 2000000000 + s)});
    rows.push_back({"VT_UI4", L"Registers.UInt4", Typed(VT_UI4, 4000000000.0 + s), Typed(VT_UI4, s)});
    rows.push_back({"VT_R4", L"Registers.Real4", Typed(VT_R4, 1.5 + s), Typed(VT_R4, -0.25 - s)});
    rows.push_back({"VT_R8", L"Registers.Real8", Typed(VT_R8, 3.125 + s), Typed(VT_R8, -1e100 * s)});
    rows.push_back({"VT_CY", L"Registers.Money", Currency((12 + s) * 10000LL + 3456), Currency(-s * 10000LL - 1)});
    rows.push_back({"VT_DATE", L"Registers.Date", Typed(VT_DATE, 45000.5 + s), Typed(VT_DATE, 36526.25 - s)});
    rows.push_back({"VT_BSTR", L"Registers.String", OwnedVariant::Str(text), OwnedVariant::Str(L"")});
    rows.push_back({"VT_BOOL", L"Registers.Bool", OwnedVariant::Bool(true), OwnedVariant::Bool(false)});
    return rows;
}

TEST_F(LateBoundClientTest, SyncWriteThenDeviceReadOfEveryRegisterType) {
    // Inactive: the item cache can only change by the reads below.
    AddedGroup g = AddGroup(L"LbSync", false, 1000, 3);
    ASSERT_TRUE(g.group);
    std::vector<RegisterRow> rows = RegisterRows();
    std::vector<const wchar_t*> ids;
    std::vector<LONG> clients;
    for (size_t i = 0; i < rows.size(); ++i) {
        ids.push_back(rows[i].itemID);
        clients.push_back(static_cast<LONG>(i + 1));
    }
    AddedItems r = AddItems(g.group.get(), ids, clients);
    ASSERT_EQ(S_OK, r.outcome.invoke);
    const ULONG n = static_cast<ULONG>(rows.size());
    const LONG count = static_cast<LONG>(n);
    VbArray handles(VT_I4, n);
    for (LONG i = 1; i <= count; ++i) {
        ASSERT_EQ(S_OK, r.errors.I4(i)) << rows[i - 1].label;
        handles.PutI4(i, r.serverHandles.I4(i));
    }
    ComPtr<IDispatch> sync = As(g.group.get(), IID_IOPCSyncIODisp);
    ASSERT_TRUE(sync);

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first values" : "second values");
        VbArray values(VT_VARIANT, n), writeErrors(VT_I4, n);
        for (LONG i = 1; i <= count; ++i) {
            values.PutVariant(i, pass == 0 ? rows[i - 1].first : rows[i - 1].second);
            writeErrors.PutI4(i, kUntouched);
        }
        Args w;
        w.I4(count).In(handles).In(values).Out(writeErrors);
        Outcome wo = Call(sync.get(), L"Write", w);
        EXPECT_EQ(S_OK, wo.invoke) << "scode " << HrText(wo.scode);

        const DATE before = [] {
            SYSTEMTIME st;
            GetLocalTime(&st);
            DATE d = 0;
            SystemTimeToVariantTime(&st, &d);
            return d;
        }();
        VbArray readValues(VT_VARIANT, n), qualities(VT_I2, n), stamps(VT_DATE, n), readErrors(VT_I4, n);
        for (LONG i = 1; i <= count; ++i) readErrors.PutI4(i, kUntouched);
        Args rd;
        rd.I2(OPC_DS_DEVICE_).I4(count).In(handles).Out(readValues).Out(qualities).Out(stamps).Out(readErrors);
        Outcome ro = Call(sync.get(), L"Read", rd);
        EXPECT_EQ(S_OK, ro.invoke) << "scode " << HrText(ro.scode);
        EXPECT_EQ(1, readValues.LowerBound());

        for (LONG i = 1; i <= count; ++i) {
            const RegisterRow& row = rows[i - 1];
            SCOPED_TRACE(row.label);
            const OwnedVariant& want = pass == 0 ? row.first : row.second;
            EXPECT_EQ(S_OK, writeErrors.I4(i)) << "write error";
            EXPECT_EQ(S_OK, readErrors.I4(i)) << "read error";
            OwnedVariant got = readValues.Variant(i);
            EXPECT_TRUE(SameValue(want, got)) << "wrote " << Describe(want) << ", read " << Describe(got);
            EXPECT_EQ(OPC_QUALITY_GOOD, qualities.I2(i) & 0xFF);
            // The device read stamps the value now (local time, a minute's
            // slack either way for the clocks of two processes).
            EXPECT_NEAR(before, stamps.Date(i), 1.0 / (24 * 60));

            // The item's cache took the same value, quality and stamp.
            ComPtr<IDispatch> item = r.objects.Dispatch(i);
            ASSERT_TRUE(item);
            OwnedVariant cached = Get(item.get(), L"Value");
            EXPECT_TRUE(SameValue(want, cached)) << "cached " << Describe(cached);
            const OwnedVariant quality = Get(item.get(), L"Quality");
            EXPECT_TRUE(quality.vt() == VT_I2 && quality.get().iVal == qualities.I2(i)) << quality.Text();
            const OwnedVariant stamp = Get(item.get(), L"TimeStamp");
            EXPECT_TRUE(stamp.vt() == VT_DATE && stamp.get().date == stamps.Date(i)) << stamp.Text();
            EXPECT_EQ(S_OK, Long(Get(item.get(), L"ReadError")));
            EXPECT_EQ(S_OK, Long(Get(item.get(), L"WriteError")));
        }
    }

    // A cache read answers from the item cache: the second values.
    VbArray cacheValues(VT_VARIANT, n);
    Args rc;
    rc.I2(OPC_DS_CACHE_).I4(count).In(handles).Out(cacheValues);
    EXPECT_EQ(S_OK, Call(sync.get(), L"Read", rc).invoke);
    for (LONG i = 1; i <= count; ++i) {
        SCOPED_TRACE(rows[i - 1].label);
        EXPECT_TRUE(SameValue(rows[i - 1].second, cacheValues.Variant(i))) << Describe(cacheValues.Variant(i));
    }
}

// -------------------------------------------------------- asynchronous I/O

class LateBoundCallbackTest : public LateBoundClientTest {
protected:
    void SetUp() override {
        LateBoundClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_recorder = ComPtr<CallbackRecorder>::Attach(new CallbackRecorder);
        // Inactive: no data change but the read's completion reaches the
        // callback.
        m_added = AddGroup(L"LbAsync", false, 100, 41);
        ASSERT_TRUE(m_added.group);
        m_items = std::make_unique<AddedItems>(AddItems(m_added.group.get(), {L"Registers.Int4"}, {501}));
        ASSERT_EQ(S_OK, m_items->outcome.invoke);
        ASSERT_EQ(S_OK, m_items->errors.I4(1));
        m_async = As(m_added.group.get(), IID_IOPCAsyncIODisp);
        ASSERT_TRUE(m_async);
    }

    void TearDown() override {
        for (LONG cookie : m_cookies) {
            Args a;
            a.I4(cookie);
            EXPECT_EQ(S_OK, Call(m_async.get(), L"UnregisterCallback", a).invoke);
        }
        m_async.reset();
        m_items.reset();
        m_added.group.reset();
        LateBoundClientTest::TearDown();
        if (m_recorder) {
            EXPECT_EQ(0u, m_recorder.detach()->Release()) << "the group kept the callback object";
        }
    }

    LONG Register(LONG kind) {
        Args a;
        a.I4(kind).Dispatch(m_recorder.get());
        OwnedVariant cookie;
        Outcome o = Call(m_async.get(), L"RegisterCallback", a, cookie.put());
        EXPECT_EQ(S_OK, o.invoke) << "scode " << HrText(o.scode);
        m_cookies.push_back(Long(cookie));
        return m_cookies.back();
    }

    ComPtr<CallbackRecorder> m_recorder;
    AddedGroup m_added;
    std::unique_ptr<AddedItems> m_items;
    ComPtr<IDispatch> m_async;
    std::vector<LONG> m_cookies;
};

TEST_F(LateBoundCallbackTest, AsyncWriteCompletesThroughOnAsyncWriteComplete) {
    Register(kWriteCompleteKind);
    const LONG value = 7000 + static_cast<LONG>(GetTickCount() % 1000);
    VbArray handles = Handles({m_items->serverHandles.I4(1)});
    VbArray values(VT_VARIANT, 1), errors(VT_I4, 1);
    values.PutVariant(1, OwnedVariant::I4(value));
    errors.PutI4(1, kUntouched);
    LONG transaction = kUntouched;
    Args a;
    a.I4(1).In(handles).In(values).Out(errors).RefI4(&transaction);
    Outcome o = Call(m_async.get(), L"Write", a);
    ASSERT_EQ(S_OK, o.invoke) << "scode " << HrText(o.scode);
    EXPECT_EQ(S_OK, errors.I4(1));
    EXPECT_NE(kUntouched, transaction) << "TransactionID (VT_BYREF|VT_I4) not written";

    ASSERT_TRUE(PumpUntil([&] { return !m_recorder->writeCompletions.empty(); }, kCallbackWaitMs))
        << "no OnAsyncWriteComplete";
    const WriteCompleteCall& c = m_recorder->writeCompletions.front();
    EXPECT_EQ(VT_I4, c.groupVt);
    EXPECT_EQ(41, c.clientGroup);
    EXPECT_EQ(VT_I4, c.countVt);
    EXPECT_EQ(1, c.count);
    EXPECT_EQ(VT_ARRAY | VT_I4, c.clientHandles.vt);
    EXPECT_EQ(VT_ARRAY | VT_I4, c.errors.vt);
    ASSERT_EQ(1u, c.clientHandles.elements.size());
    ASSERT_EQ(1u, c.errors.elements.size());
    EXPECT_EQ(501, c.clientHandles.elements[0].get().lVal);
    EXPECT_EQ(S_OK, c.errors.elements[0].get().lVal);
    EXPECT_EQ(0, m_recorder->badCalls);
    EXPECT_TRUE(m_recorder->dataChanges.empty()) << "a data change for an inactive group";

    // The value reached the device.
    VbArray readValues(VT_VARIANT, 1);
    Args rd;
    rd.I2(OPC_DS_DEVICE_).I4(1).In(handles).Out(readValues);
    EXPECT_EQ(S_OK, Call(As(m_added.group.get(), IID_IOPCSyncIODisp).get(), L"Read", rd).invoke);
    EXPECT_TRUE(SameValue(OwnedVariant::I4(value), readValues.Variant(1)));
}

TEST_F(LateBoundCallbackTest, AsyncReadCompletesThroughOnDataChange) {
    Register(kDataChangeKind);
    const LONG value = 9000 + static_cast<LONG>(GetTickCount() % 1000);
    ComPtr<IDispatch> item = m_items->objects.Dispatch(1);
    ASSERT_TRUE(item);
    Args w;
    w.Value(OwnedVariant::I4(value));
    ASSERT_EQ(S_OK, Call(item.get(), L"Write", w).invoke);

    VbArray handles = Handles({m_items->serverHandles.I4(1)});
    VbArray errors(VT_I4, 1);
    errors.PutI4(1, kUntouched);
    LONG transaction = kUntouched;
    Args a;
    a.I2(OPC_DS_DEVICE_).I4(1).In(handles).Out(errors).RefI4(&transaction);
    Outcome o = Call(m_async.get(), L"Read", a);
    ASSERT_EQ(S_OK, o.invoke) << "scode " << HrText(o.scode);
    EXPECT_EQ(S_OK, errors.I4(1));
    EXPECT_NE(kUntouched, transaction);

    ASSERT_TRUE(PumpUntil([&] { return !m_recorder->dataChanges.empty(); }, kCallbackWaitMs)) << "no OnDataChange";
    const DataChangeCall& c = m_recorder->dataChanges.front();
    EXPECT_EQ(VT_I4, c.groupVt);
    EXPECT_EQ(41, c.clientGroup);
    EXPECT_EQ(1, c.count);
    EXPECT_EQ(VT_ARRAY | VT_I4, c.clientHandles.vt);
    EXPECT_EQ(VT_ARRAY | VT_VARIANT, c.values.vt);
    EXPECT_EQ(VT_ARRAY | VT_I4, c.qualities.vt);
    EXPECT_EQ(VT_DATE, c.noticeTimeVt);
    EXPECT_EQ(VT_ARRAY | VT_DATE, c.timeStamps.vt);
    ASSERT_EQ(1u, c.values.elements.size());
    ASSERT_EQ(1u, c.clientHandles.elements.size());
    ASSERT_EQ(1u, c.qualities.elements.size());
    ASSERT_EQ(1u, c.timeStamps.elements.size());
    EXPECT_EQ(501, c.clientHandles.elements[0].get().lVal);
    EXPECT_TRUE(SameValue(OwnedVariant::I4(value), c.values.elements[0])) << Describe(c.values.elements[0]);
    EXPECT_EQ(OPC_QUALITY_GOOD, c.qualities.elements[0].get().lVal & 0xFF);
    EXPECT_GT(c.timeStamps.elements[0].get().date, 0.0);
    EXPECT_GE(c.noticeTime, c.timeStamps.elements[0].get().date - 1.0 / (24 * 60));
    EXPECT_EQ(0, m_recorder->badCalls);

    // The completion updated the item's cache before the callback ran.
    EXPECT_TRUE(SameValue(OwnedVariant::I4(value), Get(item.get(), L"Value")));
    EXPECT_EQ(c.timeStamps.elements[0].get().date, DateOf(Get(item.get(), L"TimeStamp")));
}

// A clone made through CloneGroup is a group of its own at the OPC server:
// once activated, the simulation server's updates for it arrive through the
// clone's own callbacks, with the items the clone copied from its source.
TEST_F(LateBoundCallbackTest, CloneReceivesItsOwnUpdates) {
    AddedGroup source = AddGroup(L"LbCloneSource", true, 100, 61);
    ASSERT_TRUE(source.group);
    AddedItems items = AddItems(source.group.get(), {L"Signals.Counter3"}, {601});
    ASSERT_EQ(S_OK, items.outcome.invoke);
    ASSERT_EQ(S_OK, items.errors.I4(1));

    ComPtr<IDispatch> sourceState = As(source.group.get(), IID_IOPCGroupStateMgtDisp);
    Args c;
    c.Str(L"LbClone");
    OwnedVariant cloneResult;
    Outcome o = Call(sourceState.get(), L"CloneGroup", c, cloneResult.put());
    ASSERT_EQ(S_OK, o.invoke) << "scode " << HrText(o.scode);
    ASSERT_EQ(VT_DISPATCH, cloneResult.vt());
    ComPtr<IDispatch> clone(cloneResult.get()->pdispVal);
    ASSERT_TRUE(clone);
    EXPECT_EQ(1, Long(Get(clone.get(), L"Count"))) << "the clone copies the source's items";

    ComPtr<IDispatch> cloneState = As(clone.get(), IID_IOPCGroupStateMgtDisp);
    m_groupHandles.push_back(Long(Get(cloneState.get(), L"ServerHandle")));
    OwnedVariant active = Get(cloneState.get(), L"Active");
    EXPECT_EQ(VT_BOOL, active.vt());
    EXPECT_EQ(VARIANT_FALSE, active.get()->boolVal) << "a clone starts inactive";

    // Nothing arrives for the inactive clone; its own callback then receives
    // its updates once it is active.
    ComPtr<IDispatch> cloneAsync = As(clone.get(), IID_IOPCAsyncIODisp);
    auto recorder = ComPtr<CallbackRecorder>::Attach(new CallbackRecorder);
    Args r;
    r.I4(kDataChangeKind).Dispatch(recorder.get());
    OwnedVariant cookie;
    ASSERT_EQ(S_OK, Call(cloneAsync.get(), L"RegisterCallback", r, cookie.put()).invoke);
    PumpUntil([] { return false; }, 400);
    EXPECT_TRUE(recorder->dataChanges.empty()) << "an update for an inactive clone";

    VARIANT on;
    VariantInit(&on);
    on.vt = VT_BOOL;
    on.boolVal = VARIANT_TRUE;
    ASSERT_EQ(S_OK, Put(cloneState.get(), L"Active", on).invoke);
    ASSERT_TRUE(PumpUntil([&] { return recorder->dataChanges.size() >= 2; }, kCallbackWaitMs))
        << "no subscription updates for the clone";
    const DataChangeCall& first = recorder->dataChanges.front();
    ASSERT_EQ(1u, first.clientHandles.elements.size());
    EXPECT_EQ(601, first.clientHandles.elements[0].get().lVal) << "the copied item's client handle";
    EXPECT_EQ(0, recorder->badCalls);

    Args u;
    u.I4(Long(cookie));
    EXPECT_EQ(S_OK, Call(cloneAsync.get(), L"UnregisterCallback", u).invoke);
    EXPECT_EQ(0u, recorder.detach()->Release()) << "the clone kept the callback object";
}

// ------------------------------------------------------------ error paths

TEST_F(LateBoundClientTest, UnknownItemAndReadOnlyWriteShowInTheErrorsArrays) {
    AddedGroup g = AddGroup(L"LbErrors", true, 500, 5);
    ASSERT_TRUE(g.group);
    AddedItems r = AddItems(g.group.get(), {L"NoSuch.Item", L"Registers.Int4", L"Access.ReadOnly"}, {1, 2, 3});
    EXPECT_EQ(S_OK, r.outcome.invoke) << "S_FALSE arrives as S_OK";
    EXPECT_EQ(OPC_E_UNKNOWNITEMID, r.errors.I4(1));
    EXPECT_EQ(S_OK, r.errors.I4(2));
    EXPECT_EQ(S_OK, r.errors.I4(3));

    ComPtr<IDispatch> sync = As(g.group.get(), IID_IOPCSyncIODisp);
    ASSERT_TRUE(sync);
    VbArray handles = Handles({r.serverHandles.I4(2), r.serverHandles.I4(3)});
    VbArray values(VT_VARIANT, 2), errors(VT_I4, 2);
    values.PutVariant(1, OwnedVariant::I4(17));
    values.PutVariant(2, OwnedVariant::I4(18));
    errors.PutI4(1, kUntouched);
    errors.PutI4(2, kUntouched);
    Args w;
    w.I4(2).In(handles).In(values).Out(errors);
    EXPECT_EQ(S_OK, Call(sync.get(), L"Write", w).invoke) << "S_FALSE arrives as S_OK";
    EXPECT_EQ(S_OK, errors.I4(1));
    EXPECT_EQ(OPC_E_BADRIGHTS, errors.I4(2));

    // The read-only item's own Write gives the item's refusal, as an
    // exception the client sees, and keeps it in WriteError.
    ComPtr<IDispatch> readOnly = r.objects.Dispatch(3);
    ASSERT_TRUE(readOnly);
    Args one;
    one.Value(OwnedVariant::I4(19));
    Outcome o = Call(readOnly.get(), L"Write", one);
    EXPECT_EQ(DISP_E_EXCEPTION, o.invoke);
    EXPECT_EQ(OPC_E_BADRIGHTS, o.scode) << HrText(o.scode);
    EXPECT_EQ(OPC_E_BADRIGHTS, Long(Get(readOnly.get(), L"WriteError")));

    // Both codes have a text at the OPC server.
    for (HRESULT code : {OPC_E_UNKNOWNITEMID, OPC_E_BADRIGHTS}) {
        SCOPED_TRACE(HrText(code));
        Args a;
        a.I4(code).I4(kEnglishUs);
        OwnedVariant text;
        EXPECT_EQ(S_OK, Call(m_server.get(), L"GetErrorString", a, text.put()).invoke);
        EXPECT_FALSE(Text(text).empty());
    }

    // A Count beyond the arrays is refused before anything reaches the OPC
    // server: the errors stay as they were.
    errors.PutI4(1, kUntouched);
    Args tooMany;
    tooMany.I4(3).In(handles).In(values).Out(errors);
    Outcome t = Call(sync.get(), L"Write", tooMany);
    EXPECT_EQ(E_INVALIDARG, t.Seen()) << HrText(t.invoke) << " " << HrText(t.scode);
    EXPECT_EQ(kUntouched, errors.I4(1));
}

// ---------------------------------------------------------------- cleanup

TEST_F(LateBoundClientTest, RemovedGroupAnswersEFailAndEveryObjectEnds) {
    AddedGroup g = AddGroup(L"LbCleanup", true, 200, 9);
    ASSERT_TRUE(g.group);
    AddedItems r = AddItems(g.group.get(), {L"Signals.Ramp1", L"Registers.Real8"}, {1, 2});
    ASSERT_EQ(S_OK, r.outcome.invoke);
    ComPtr<IDispatch> item = r.objects.Dispatch(1);
    ComPtr<IDispatch> sync = As(g.group.get(), IID_IOPCSyncIODisp);

    Args remove;
    remove.I4(g.serverHandle).Bool(false);
    EXPECT_EQ(S_OK, Call(m_server.get(), L"RemoveGroup", remove).invoke);
    m_groupHandles.clear();
    EXPECT_EQ(0, Long(Get(m_server.get(), L"Count")));

    // The client's references still work as objects; their OPC members fail.
    OwnedVariant count;
    EXPECT_EQ(E_FAIL, TryGet(g.group.get(), L"Count", &count).Seen());
    VbArray handles = Handles({r.serverHandles.I4(1)});
    VbArray values(VT_VARIANT, 1);
    Args rd;
    rd.I2(OPC_DS_DEVICE_).I4(1).In(handles).Out(values);
    EXPECT_EQ(E_FAIL, Call(sync.get(), L"Read", rd).Seen());
    Args rdItem;
    rdItem.I2(OPC_DS_DEVICE_);
    EXPECT_EQ(E_FAIL, Call(item.get(), L"Read", rdItem).Seen());

    // Released in the order a VB client's variables go out of scope.
    sync.reset();
    item.reset();
    r.objects.Reset();
    // The OPC server's references on the group's advise sinks go when its
    // releases arrive, which this thread takes in while it dispatches.
    EXPECT_TRUE(PumpUntil([&] { g.group->AddRef(); return g.group->Release() == 1; }, kCallbackWaitMs));
    EXPECT_EQ(0u, g.group.detach()->Release()) << "the removed group outlives its last reference";
}

}  // namespace
}  // namespace talvorn::latebound
