// The type information objects share is kept module-wide, but never longer
// than the registry has the library: an object built after the library was
// unregistered shows the box and has no type information even while older
// objects (and so the cached library) are alive, and an object built after it
// was registered again has its type information, however many objects saw
// it missing. These cases unregister the library for a while and run alone
// with the other TypeLibraryMissing cases (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "item/OPCItem.h"
#include "support/LeakCheckedTest.h"
#include "support/MessageBoxWatcher.h"
#include "support/TypeLibraryAbsence.h"

namespace talvorn::test {
namespace {

const wchar_t kNoTypeLibrary[] = L"Can\u00B4t find type library!";

class TypeLibraryMissingCache : public LeakCheckedTest {};

// Whether an item finds a member by name through its type information.
bool Typed(OPCItem* item) {
    DISPID id = 0;
    LPOLESTR name = const_cast<LPOLESTR>(L"ItemID");
    return item->TypeInfo() && item->GetIDispatch()->GetIDsOfNames(IID_NULL, &name, 1, 9, &id) == S_OK;
}

TEST_F(TypeLibraryMissingCache, ObjectsFollowTheRegistryWhileOthersLive) {
    // Alive throughout: what the module caches stays wanted.
    OPCItem* keeper = new OPCItem();
    ASSERT_TRUE(Typed(keeper));
    ASSERT_TRUE(MessageBoxWatcher::Global().Texts().empty());

    std::vector<OPCItem*> missing;
    WithoutTypeLibrary([&] {
        for (int i = 0; i < 2; ++i) missing.push_back(new OPCItem());
    });
    EXPECT_EQ(MessageBoxWatcher::Global().Texts(), (std::vector<std::wstring>{kNoTypeLibrary, kNoTypeLibrary}));
    for (OPCItem* item : missing) EXPECT_EQ(nullptr, item->TypeInfo());
    EXPECT_TRUE(Typed(keeper)) << "an object keeps what it had";

    // Registered again (WithoutTypeLibrary ends so): found at once, twice
    // over, with no further box.
    MessageBoxWatcher::Global().Clear();
    OPCItem* again = new OPCItem();
    OPCItem* againToo = new OPCItem();
    EXPECT_TRUE(Typed(again));
    EXPECT_TRUE(Typed(againToo));
    EXPECT_TRUE(MessageBoxWatcher::Global().Texts().empty());

    // And missing again after that, the cache refilled in between.
    std::vector<OPCItem*> missingAgain;
    WithoutTypeLibrary([&] { missingAgain.push_back(new OPCItem()); });
    EXPECT_EQ(MessageBoxWatcher::Global().Texts(), (std::vector<std::wstring>{kNoTypeLibrary}));
    EXPECT_EQ(nullptr, missingAgain[0]->TypeInfo());

    for (OPCItem* item : missing) item->GetIDispatch()->Release();
    for (OPCItem* item : missingAgain) item->GetIDispatch()->Release();
    again->GetIDispatch()->Release();
    againToo->GetIDispatch()->Release();
    keeper->GetIDispatch()->Release();
}

}  // namespace
}  // namespace talvorn::test
