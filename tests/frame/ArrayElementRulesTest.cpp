// How elements of array arguments are read where the list methods use them:
// an active state is true for any non-zero VARIANT_BOOL (1 as well as -1),
// and a requested data type is the low 16 bits of its 32-bit element. Seen
// at the fake OPC server through a real server object, group and AddItems.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>

#include "frame/ComPtr.h"
#include "module/Module.h"
#include "module/ModuleIds.h"
#include "server/OPCServer.h"
#include "support/FakeOpcRegistration.h"
#include "support/LeakCheckedTest.h"
#include "support/OwnedVariant.h"

namespace {

using talvorn::ComPtr;
using talvorn::OPCServer;
using talvorn::test::FakeOpcRegistration;
using talvorn::test::OwnedVariant;

// A caller-dimensioned result array of `n` elements of `vt`, by reference.
struct ResultArray {
    ResultArray(VARTYPE vt, ULONG n) {
        SAFEARRAYBOUND b{n, 0};
        psa = SafeArrayCreate(vt, 1, &b);
        arg.vt = VT_ARRAY | VT_BYREF | vt;
        arg.pparray = &psa;
    }
    ~ResultArray() { SafeArrayDestroy(psa); }   // releases VT_DISPATCH elements
    SAFEARRAY* psa;
    VARIANT arg;
};

class ArrayElementRulesTest : public talvorn::test::LeakCheckedTest {
protected:
    void SetUp() override {
        g_clsidRequested = talvorn::ModuleClassId();
        server = new OPCServer(g_clsidRequested);
        owner = ComPtr<IUnknown>::Attach(server->GetControllingUnknown());
        float deadband = 0;
        LONG hServer = 0, revised = 0;
        VARIANT bias;
        bias.vt = VT_ERROR;
        bias.scode = DISP_E_PARAMNOTFOUND;
        ComPtr<IDispatch> group;
        ASSERT_EQ(S_OK, server->ServerPart().AddGroup(nullptr, VARIANT_TRUE, 1000, 7, &deadband, 0x409, &hServer,
                                                   &revised, &bias, group.put()));
        ASSERT_EQ(S_OK, group.query(IID_IOPCItemMgtDisp, &mgt));
    }

    FakeOpcRegistration reg{talvorn::ModuleClassId()};
    OPCServer* server = nullptr;
    ComPtr<IUnknown> owner;
    ComPtr<IOPCItemMgtDisp> mgt;
};

TEST_F(ArrayElementRulesTest, ActiveStateOneCountsAsTrueAndTypesUseTheLowWord) {
    const VARIANT_BOOL states[] = {1, 0, VARIANT_TRUE, 0x0100};
    OwnedVariant ids = OwnedVariant::StrArray({L"A", L"B", L"C", L"D"});
    OwnedVariant active = OwnedVariant::Array(VT_BOOL, states, 4);
    OwnedVariant clients = OwnedVariant::I4Array({1, 2, 3, 4});
    OwnedVariant types = OwnedVariant::I4Array({0x00010002, static_cast<LONG>(0xFFFF0005), VT_BSTR, 0x7FFF0003});
    ResultArray handles(VT_I4, 4), errors(VT_I4, 4), objects(VT_DISPATCH, 4);
    VARIANT omitted;
    omitted.vt = VT_ERROR;
    omitted.scode = DISP_E_PARAMNOTFOUND;
    ASSERT_EQ(S_OK, mgt->AddItems(4, *ids.get(), *active.get(), *clients.get(), &handles.arg, &errors.arg,
                                  &objects.arg, omitted, *types.get(), 0, &omitted, &omitted));

    const talvorn::test::FakeCall add = reg.Log().Last("IOPCItemMgt::AddItems");
    EXPECT_EQ("2", add.Arg("pItemArray[0].vtRequestedDataType"));
    EXPECT_EQ("5", add.Arg("pItemArray[1].vtRequestedDataType"));
    EXPECT_EQ("8", add.Arg("pItemArray[2].vtRequestedDataType"));
    EXPECT_EQ("3", add.Arg("pItemArray[3].vtRequestedDataType"));

    // Activated afterwards: every item whose state is non-zero.
    const LONG* h = static_cast<const LONG*>(handles.psa->pvData);
    const std::string want =
        "[" + std::to_string(h[0]) + "," + std::to_string(h[2]) + "," + std::to_string(h[3]) + "]";
    EXPECT_EQ(want, reg.Log().Last("IOPCItemMgt::SetActiveState").Arg("phServer"));
    EXPECT_EQ(0u, handles.psa->cLocks);
    EXPECT_EQ(0u, objects.psa->cLocks);
}

}  // namespace
