// GroupTest: the fixture of the group I/O, group-state and late-binding
// tests. It connects a server object to the fake OPC server through the
// layer's own activation, adds groups with the server's AddGroup (so the
// notification window exists and both advises are made) and items with the
// group's AddItems, and hands the tests the real objects to inspect.
//
// Also here: a callback object that records the by-name calls it receives,
// SAFEARRAY helpers, and a late-bound caller (GetIDsOfNames + Invoke, as an
// automation client calls a member).
//
// Ownership: the fixture holds the client's references (server, groups,
// items) and drops them, then the fake registration, before the leak check
// of its base.
// Threading: the test's apartment thread.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "group/OPCGroup.h"
#include "item/OPCItem.h"
#include "server/OPCServer.h"
#include "support/CallbackDispatch.h"
#include "support/FakeOpcRegistration.h"
#include "support/LeakCheckedTest.h"
#include "support/OwnedVariant.h"
#include "support/StreamBuilder.h"
#include "support/ArrayArgs.h"

namespace talvorn::test {

// A client callback object: answers GetIDsOfNames for "OnDataChange" and
// "OnAsyncWriteComplete" and records each call (method, argument count,
// group handle, item client handles). `alive`, when given, is cleared when
// the object is destroyed, so a test can see who still holds it.
class TestCallback : public CallbackDispatch {
public:
    struct Call {
        std::wstring method;
        UINT args = 0;
        LONG groupHandle = 0;
        std::vector<LONG> clientHandles;
    };

    explicit TestCallback(bool* alive = nullptr) : m_alive(alive) {
        if (m_alive) *m_alive = true;
    }

    std::vector<Call> calls;
    size_t CountOf(const wchar_t* method) const;

private:
    ~TestCallback() override {
        if (m_alive) *m_alive = false;
    }
    HRESULT OnCall(DISPID dispid, WORD flags, DISPPARAMS* params) override;
    bool* m_alive;
};

// The test's own reference to a TestCallback.
struct TestCallbackRelease {
    void operator()(TestCallback* p) const { p->Release(); }
};
using TestCallbackPtr = std::unique_ptr<TestCallback, TestCallbackRelease>;

// A VARIANT that refers to `target` (VT_BYREF | target's type, or
// VT_BYREF|VT_VARIANT when asVariant).
VARIANT ByRef(VARIANT* target, bool asVariant);

// Elements of the array a VARIANT holds (directly or by reference).
template <class T>
std::vector<T> Elements(const VARIANT& v) {
    std::vector<T> out;
    SAFEARRAY* psa = (v.vt & VT_BYREF) ? (v.pparray ? *v.pparray : nullptr) : v.parray;
    if (!psa) return out;
    T* data = nullptr;
    if (FAILED(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)))) return out;
    out.assign(data, data + psa->rgsabound[0].cElements);
    SafeArrayUnaccessData(psa);
    return out;
}
std::vector<LONG> I4s(const OwnedVariant& v);
// VariantText of each element of a VT_ARRAY|VT_VARIANT.
std::vector<std::string> VariantTexts(const OwnedVariant& v);

// A late-bound call: GetIDsOfNames for `name` (on `names` when given, else
// on `target`), then Invoke on `target` with `args` in positional order
// (first argument first). A property put passes its value as the one named
// argument DISPID_PROPERTYPUT.
struct LateCall {
    HRESULT hr = E_UNEXPECTED;   // of Invoke (or of the name lookup)
    HRESULT member = E_UNEXPECTED;  // the member's own result: EXCEPINFO.scode under DISP_E_EXCEPTION
    DISPID dispid = DISPID_UNKNOWN;
    OwnedVariant result;
};
LateCall CallByName(IDispatch* target, const wchar_t* name, WORD flags, std::vector<VARIANT> args,
                    ITypeInfo* names = nullptr);

class GroupTest : public LeakCheckedTest {
protected:
    GroupTest() = default;
    ~GroupTest() override;

    // A server object connected to a new fake server.
    void Connect();
    // Connect() if needed, then AddGroup with these values; the new group
    // is m_groups.back() (and m_group for the first).
    OPCGroup* AddGroup(const wchar_t* name = L"IoGroup", bool active = true, LONG clientGroupHandle = 77,
                       LONG updateRate = 1000);
    // AddItems of n items "Tag0".."Tag<n-1>" (active), client handles
    // clientBase + i; the fake gives server handles 1000, 1001, ...
    void AddItems(int n, LONG clientBase = 500, OPCGroup* group = nullptr);

    OPCItem* Item(DWORD serverHandle, OPCGroup* group = nullptr) const;
    // The fake group behind the i-th group added.
    FakeOpcGroup& Fake(size_t i = 0);
    FakeOpcServer& FakeServer() { return m_reg->LastServer(); }
    FakeCallLog& Log() { return m_reg->Log(); }
    // Delivers nothing itself: dispatches the thread's pending messages, so
    // posted streams reach the cache and the callbacks.
    static int Pump() { return PumpPendingMessages(); }

    // Ends the group's tie to the OPC group the way the server object's
    // RemoveGroup does; the client keeps its reference.
    void RemoveGroup(OPCGroup* group);

    std::unique_ptr<FakeOpcRegistration> m_reg;
    ComPtr<IDispatch> m_serverDisp;
    OPCServer* m_server = nullptr;
    std::vector<ComPtr<IDispatch>> m_groupDisps;
    std::vector<OPCGroup*> m_groups;
    OPCGroup* m_group = nullptr;
    std::vector<ComPtr<IDispatch>> m_items;
};

}  // namespace talvorn::test
