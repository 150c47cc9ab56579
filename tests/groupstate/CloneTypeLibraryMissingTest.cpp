// Cloning while the type library is missing: every object the clone makes
// shows "Can´t find type library!", and a client callback dispatched by one
// of those boxes may remove the source group. These cases unregister the
// shared prefix's type library for a moment and run alone (CMakeLists.txt).
#include <gtest/gtest.h>

#include "GroupFixture.h"
#include "support/BoxReentry.h"
#include "support/MessageBoxWatcher.h"
#include "support/TypeLibraryAbsence.h"

namespace talvorn::test {
namespace {

class TypeLibraryMissingClone : public GroupTest {};

// Box 1 is the clone group's own, boxes 2 and 3 those of the two item
// copies. The source, removed inside any of them (and with its items no
// longer held by anyone else), yields no clone and nothing listed.
TEST_F(TypeLibraryMissingClone, SourceRemovedInsideABoxOfTheClone) {
    for (size_t atBox : {1u, 2u, 3u}) {
        SCOPED_TRACE(atBox);
        OPCGroup* g = AddGroup(L"Source");
        AddItems(2, 500, g);
        m_items.clear();
        MessageBoxWatcher::Global().Clear();
        BoxReentry reentry(atBox, [this, g] {
            m_server->ServerPart().RemoveGroup(static_cast<LONG>(g->ServerGroupHandle()), VARIANT_TRUE);
        });
        OwnedVariant name = OwnedVariant::Str(L"Copy");
        IDispatch* clone = reinterpret_cast<IDispatch*>(1);
        HRESULT hr = E_UNEXPECTED;
        WithoutTypeLibrary([&] { hr = g->GroupStatePart().CloneGroup(*name.get(), &clone); });
        EXPECT_TRUE(reentry.Ran());
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(clone, nullptr);
        EXPECT_TRUE(m_server->Groups().empty());
        EXPECT_EQ(MessageBoxWatcher::Global().Texts().size(), atBox) << "objects made after the removal";
    }
}

}  // namespace
}  // namespace talvorn::test
