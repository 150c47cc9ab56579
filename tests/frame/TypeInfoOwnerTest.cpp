// Each automation object holds exactly one reference on the type
// information of each of its dual interfaces while it lives and gives every
// one back when it ends, whatever else holds the same type information (the
// module-wide cache, an older object, a client).
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <vector>

#include "frame/ComPtr.h"
#include "group/OPCGroup.h"
#include "item/OPCItem.h"
#include "server/OPCServer.h"
#include "support/LeakCheckedTest.h"

namespace {

using talvorn::CmdTarget;
using talvorn::ComPtr;
using talvorn::OPCGroup;
using talvorn::OPCItem;
using talvorn::OPCServer;

// No server is registered under it: the server object is made without a
// connection, which loads its type information all the same.
const CLSID kNowhereClsid = {0x6A1F0C45, 0x2B7D, 0x4E55, {0x9C, 0x10, 0x3E, 0x44, 0x8A, 0x71, 0x05, 0xD2}};

ULONG Refs(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

struct Row {
    const char* label;
    CmdTarget* (*make)();
    std::vector<ITypeInfo*> (*infos)(CmdTarget*);
};

const Row kRows[] = {
    {"server", []() -> CmdTarget* { return new OPCServer(kNowhereClsid); },
     [](CmdTarget* p) {
         auto* s = static_cast<OPCServer*>(p);
         return std::vector<ITypeInfo*>{s->ServerTypeInfo(), s->BrowseTypeInfo(), s->PublicGroupsTypeInfo()};
     }},
    {"group", []() -> CmdTarget* { return new OPCGroup(nullptr, VARIANT_TRUE, 1000, 1, L"G", nullptr); },
     [](CmdTarget* p) {
         auto* g = static_cast<OPCGroup*>(p);
         return std::vector<ITypeInfo*>{g->ItemMgtTypeInfo(), g->GroupStateTypeInfo(), g->SyncIOTypeInfo(),
                                        g->AsyncIOTypeInfo(), g->PublicGroupStateTypeInfo()};
     }},
    {"item", []() -> CmdTarget* { return new OPCItem(); },
     [](CmdTarget* p) { return std::vector<ITypeInfo*>{static_cast<OPCItem*>(p)->TypeInfo()}; }},
};

class TypeInfoOwnerTest : public talvorn::test::LeakCheckedTest {};

TEST_F(TypeInfoOwnerTest, AnObjectGivesBackWhatItTook) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.label);
        // Alive throughout, so the cache keeps what the second object takes
        // from it; the test holds a reference of its own to count on.
        CmdTarget* keeper = row.make();
        std::vector<ComPtr<ITypeInfo>> held;
        for (ITypeInfo* ti : row.infos(keeper)) {
            ASSERT_TRUE(ti) << "type library not registered in this prefix";
            held.emplace_back(ti);
        }
        std::vector<ULONG> before;
        for (const ComPtr<ITypeInfo>& ti : held) before.push_back(Refs(ti.get()));

        CmdTarget* other = row.make();
        const std::vector<ITypeInfo*> taken = row.infos(other);
        ASSERT_EQ(taken.size(), held.size());
        for (size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(taken[i], held[i].get()) << "slot " << i;
            EXPECT_EQ(Refs(held[i].get()), before[i] + 1) << "slot " << i;
        }
        EXPECT_EQ(0u, other->GetControllingUnknown()->Release());
        for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(Refs(held[i].get()), before[i]) << "slot " << i;

        EXPECT_EQ(0u, keeper->GetControllingUnknown()->Release());
    }
}

}  // namespace
