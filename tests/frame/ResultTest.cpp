// The error idiom of frame/Result.h: what leaves a COM member written as a
// function-try-block when its body throws, how an OPC interface query maps
// the OPC side's answers, and the connection guard.
#include <windows.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "frame/Result.h"

namespace {

using talvorn::ComPtr;

// What Member is told to do. The three throwing values cover each way an exception can be sorted:
// out of memory, some other standard exception, and a type outside the std::exception family.
enum class Throw { Nothing, BadAlloc, LengthError, Int };

// A COM member the way the layer writes them, with a body that throws what
// it is told to (the way a growing container or string does).
STDMETHODIMP Member(Throw what, int* reached) try {
    switch (what) {
        case Throw::Nothing: break;
        case Throw::BadAlloc: throw std::bad_alloc();
        // Asking for one element more than max_size() makes reserve throw std::length_error
        // without trying to allocate, so this case cannot turn into a bad_alloc.
        case Throw::LengthError: { std::vector<int> v; v.reserve(v.max_size() + 1); break; }
        case Throw::Int: throw 7;
    }
    // Reached only when the switch ends without a throw. The counter belongs to the caller, so it
    // can still be read after the exception has been turned into a code.
    ++*reached;
    // S_FALSE and not S_OK, so the test can tell the body's own success code from a plain S_OK.
    return S_FALSE;
} TALVORN_CATCH_ALL

STDMETHODIMP_(ULONG) CountingMember(bool fail) try {
    if (fail) throw std::runtime_error("teardown");
    return 3;
} TALVORN_CATCH_ALL_COUNT

TEST(ResultTest, CatchAllMapsWhatTheBodyThrows) {
    struct Row {
        const char* label;
        Throw what;
        HRESULT expected;
    };
    const Row rows[] = {
        {"no exception: the body's own result", Throw::Nothing, S_FALSE},
        {"std::bad_alloc", Throw::BadAlloc, E_OUTOFMEMORY},
        {"another standard exception", Throw::LengthError, E_FAIL},
        {"not a standard exception at all", Throw::Int, E_FAIL},
    };
    for (const Row& row : rows) {
        int reached = 0;
        EXPECT_EQ(Member(row.what, &reached), row.expected) << row.label;
        EXPECT_EQ(reached, row.what == Throw::Nothing ? 1 : 0) << row.label;
    }
}

TEST(ResultTest, CountMembersAnswerZeroWhenTheyThrow) {
    EXPECT_EQ(CountingMember(false), 3u);
    EXPECT_EQ(CountingMember(true), 0u);
}

// Counts the guards that were passed: ran ends at 0 when first fails, at 1 when second fails and
// at 2 when neither does.
HRESULT Steps(HRESULT first, HRESULT second, int* ran) {
    TALVORN_RETURN_IF_FAILED(first);
    ++*ran;
    TALVORN_RETURN_IF_FAILED(second);
    ++*ran;
    return S_OK;
}

TEST(ResultTest, ReturnIfFailedStopsAtTheFirstFailureAndPassesItOn) {
    int ran = 0;
    // S_FALSE is a success code, so the guard lets it through. The result is the final S_OK, not
    // the S_FALSE of the first step.
    EXPECT_EQ(Steps(S_FALSE, S_OK, &ran), S_OK);
    EXPECT_EQ(ran, 2);
    ran = 0;
    EXPECT_EQ(Steps(E_NOINTERFACE, S_OK, &ran), E_NOINTERFACE);
    EXPECT_EQ(ran, 0);
    ran = 0;
    EXPECT_EQ(Steps(S_OK, DISP_E_TYPEMISMATCH, &ran), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(ran, 1);
}

// Answers QueryInterface as it is told: a code, and whether it hands out
// itself. Counts references so the query's owner can be checked.
class ScriptedUnknown : public IUnknown {
public:
    ScriptedUnknown(HRESULT answer, bool handsOut) : m_answer(answer), m_handsOut(handsOut) {}
    // The pointer and the code are set independently, which allows contradictory answers such as
    // S_OK with null. A reference is added only when a pointer goes out, so the receiver owes
    // exactly one Release for it.
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = m_handsOut ? static_cast<IUnknown*>(this) : nullptr;
        if (m_handsOut) AddRef();
        return m_answer;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    // Counts down without deleting: the object lives on the test's stack, and m_refs must stay
    // readable after the last Release.
    STDMETHODIMP_(ULONG) Release() override { return --m_refs; }
    ULONG m_refs = 1;

private:
    HRESULT m_answer;
    bool m_handsOut;
};

TEST(ResultTest, QueryOpcInterfaceHoldsAnInterfaceOnlyOnSuccess) {
    struct Row {
        const char* label;
        HRESULT answer;
        bool handsOut;
        HRESULT expected;
    };
    const Row rows[] = {
        {"S_OK with an interface", S_OK, true, S_OK},
        {"another success with an interface", S_FALSE, true, S_OK},
        {"S_OK with nothing", S_OK, false, E_FAIL},
        {"E_NOINTERFACE", E_NOINTERFACE, false, E_FAIL},
        {"E_OUTOFMEMORY", E_OUTOFMEMORY, false, E_FAIL},
        {"a failure that still hands out one", E_UNEXPECTED, true, E_FAIL},
    };
    for (const Row& row : rows) {
        ScriptedUnknown from(row.answer, row.handsOut);
        ComPtr<IUnknown> out;
        // Preset to a value that no row answers, so the comparison below proves that the query
        // stored the code it got.
        HRESULT queried = 0x12345678;
        EXPECT_EQ(talvorn::QueryOpcInterface(&from, IID_IUnknown, &out, &queried), row.expected) << row.label;
        EXPECT_EQ(queried, row.answer) << row.label;
        EXPECT_EQ(static_cast<bool>(out), row.expected == S_OK) << row.label;
        // After a success this gives back the reference held by out, taking the count from 2 to 1.
        // In the E_UNEXPECTED row out is already empty, so a count of 1 there means the query
        // itself released what it was handed.
        out.reset();
        EXPECT_EQ(from.m_refs, 1u) << row.label << ": every reference the query gave is released";
    }
}

struct Connectable {
    HRESULT NotConnected(REFIID iid) {
        ++calls;
        lastIid = iid;
        return E_FAIL;
    }
    int calls = 0;
    IID lastIid = IID_NULL;
};

TEST(ResultTest, RequireConnectionAsksTheObjectOnlyWithoutOne) {
    Connectable object;
    // Only the address matters: a non-null pointer of any type counts as a connection, and the int
    // is never a real interface.
    int held = 0;
    EXPECT_EQ(talvorn::RequireConnection(&object, &held, IID_IDispatch), S_OK);
    EXPECT_EQ(object.calls, 0);
    ComPtr<IUnknown> none;
    // The E_FAIL is the answer of NotConnected passed on, and lastIid shows that the caller's
    // interface identifier reached it.
    EXPECT_EQ(talvorn::RequireConnection(&object, none, IID_IDispatch), E_FAIL);
    EXPECT_EQ(object.calls, 1);
    EXPECT_TRUE(IsEqualIID(object.lastIid, IID_IDispatch));
}

}  // namespace
