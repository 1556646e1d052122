// The "delete" edit, its children, its navigation mark and the records of streamed levels.
#include <gtest/gtest.h>

#include "LiveEditRig.h"

namespace kx {
namespace {

using nlohmann::json;
using test::LiveEditRig;

// Deletes objects by name through LiveEdits and checks which entities go, what is counted and what
// is recorded. DeleteObjects takes the request, the context and an optional entity list, returns
// an error text (empty on success) and puts the number of changed objects in the reply. The
// entities are destroyed through the context's script host, which the rig fills with its
// TreeRemover. A null list means a live edit, which counts and, on a streamed level, is recorded;
// a given list means a replay, which does neither. Child builds the small hierarchies these tests
// need.
entt::entity Child(LiveEditRig& rig, const std::string& name, entt::entity parent) {
    const entt::entity e = rig.scene.CreateEntity(name);
    rig.scene.registry.emplace<Parent>(e, Parent{parent});
    return e;
}

TEST(LiveDeletes, NumberedCopiesAndPiecesGoOtherChildrenStay) {
    LiveEditRig rig;
    const entt::entity tree = rig.scene.CreateEntity("Tree");
    const entt::entity copy = Child(rig, "Tree_1", tree);
    const entt::entity underCopy = Child(rig, "Nest", copy);
    // Starts like a numbered copy, but what follows the underscore isn't all digits, so it must
    // survive.
    const entt::entity leaf = Child(rig, "Tree_1_leaf", tree);
    const entt::entity branch = Child(rig, "Branch", tree);
    const entt::entity piece = Child(rig, "Chip", tree);
    // The piece goes because of this component; its name has nothing in common with the tree's.
    rig.scene.registry.emplace<BreakablePiece>(piece);
    json reply;
    EXPECT_EQ(rig.edits.DeleteObjects({{"objects", {"Tree"}}}, rig.context, nullptr, reply), "");
    // Counts the named object, not the four entities that went with it.
    EXPECT_EQ(reply["changed"], 1);
    for (entt::entity gone : {tree, copy, underCopy, piece}) EXPECT_FALSE(rig.scene.registry.valid(gone));
    for (entt::entity kept : {leaf, branch}) {
        ASSERT_TRUE(rig.scene.registry.valid(kept));
        // Children that stay are taken off the tree before it is destroyed and end as roots; still
        // attached, they would go with its tree.
        EXPECT_EQ(rig.scene.ParentOf(kept), entt::null);
    }
    EXPECT_EQ(rig.edits.deleted, 1);
}

TEST(LiveDeletes, ANameAlreadyTakenAlongIsNotCounted) {
    LiveEditRig rig;
    const entt::entity tree = rig.scene.CreateEntity("Tree");
    Child(rig, "Tree_2", tree);
    int changes = 0;
    rig.context.scene_changed = [&] { ++changes; };
    json reply;
    // "Tree_2" is already gone with "Tree" when its turn comes, and "Nothing" matches no entity,
    // so neither adds to the count. The scene change is reported once for the whole request.
    rig.edits.DeleteObjects({{"objects", {"Tree", "Tree_2", "Nothing"}}}, rig.context, nullptr, reply);
    EXPECT_EQ(reply["changed"], 1);
    EXPECT_EQ(changes, 1);
}

TEST(LiveDeletes, WithoutAScriptStateNothingIsDestroyedNorCounted) {
    LiveEditRig rig;
    // Destruction goes through this pointer. When it is null the request still returns no error,
    // and the zero in the reply is what shows that nothing happened.
    rig.context.scripts = nullptr;
    const entt::entity crate = rig.scene.CreateEntity("Crate");
    json reply;
    EXPECT_EQ(rig.edits.DeleteObjects({{"objects", {"Crate"}}}, rig.context, nullptr, reply), "");
    EXPECT_TRUE(rig.scene.registry.valid(crate));
    EXPECT_EQ(reply["changed"], 0);
    EXPECT_EQ(rig.edits.deleted, 0);
}

TEST(LiveDeletes, OnlyStaticWalkableBodiesMarkTheNavigation) {
    const struct {
        const char* what;
        BodyMotion motion;
        bool navIgnore;
        bool dirty;
    } cases[] = {
        {"static", BodyMotion::Static, false, true},
        {"dynamic", BodyMotion::Dynamic, false, false},
        {"nav-ignored static", BodyMotion::Static, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEditRig rig;
        const entt::entity e = rig.Box("Wall", {4, 1, 0}, c.motion);
        rig.scene.registry.get<PhysicsBody>(e).nav_ignore = c.navIgnore;
        rig.scene.UpdateWorldTransforms();
        rig.physics.BuildLevel(rig.scene);
        json reply;
        rig.edits.DeleteObjects({{"objects", {"Wall"}}}, rig.context, nullptr, reply);
        EXPECT_EQ(reply["changed"], 1);
        EXPECT_EQ(rig.edits.nav_out_of_date, c.dirty);
        EXPECT_EQ(rig.edits.nav_dirty, c.dirty ? 1 : 0);
        if (c.dirty) {
            // The marked area starts at the deleted box's edge: centre 4 less the half size of
            // 0.5.
            EXPECT_NEAR(rig.edits.nav_min.x, 3.5f, 1e-3f);
        }
    }
}

TEST(LiveDeletes, StreamedLevelsKeepOneRecordAfterADelete) {
    LiveEditRig rig;
    rig.Stream();
    auto mesh = std::make_shared<LiveEdits::MeshData>();
    // The three records take the numbers 1 to 3 from next_seq, so the delete below gets 4.
    rig.edits.RecordEdit("Rock", {++rig.edits.next_seq, mesh, nullptr, {{"op", "mesh"}, {"n", 1}}}, false);
    rig.edits.RecordEdit("Rock", {++rig.edits.next_seq, nullptr, nullptr, {{"op", "material"}}}, false);
    rig.edits.RecordEdit("Rock", {++rig.edits.next_seq, mesh, nullptr, {{"op", "mesh"}, {"n", 2}}}, false);
    ASSERT_EQ(rig.edits.recorded["Rock"].size(), 2u) << "a mesh record supersedes only the older mesh record";
    EXPECT_EQ(rig.edits.recorded["Rock"][0].message["op"], "material");
    EXPECT_EQ(rig.edits.recorded["Rock"][1].message["n"], 2);
    json reply;
    // No entity named "Rock" exists in this scene, yet the delete is recorded, and it replaces
    // both the material and the mesh record.
    rig.edits.DeleteObjects({{"op", "delete"}, {"objects", {"Rock"}}}, rig.context, nullptr, reply);
    ASSERT_EQ(rig.edits.recorded["Rock"].size(), 1u);
    EXPECT_EQ(rig.edits.recorded["Rock"][0].message["op"], "delete");
    EXPECT_EQ(rig.edits.recorded["Rock"][0].seq, 4);
}

TEST(LiveDeletes, AReplayRecordsNothingAndLeavesTheCountAlone) {
    LiveEditRig rig;
    rig.Stream();
    const entt::entity wall = rig.Box("Wall", {0, 1, 0});
    rig.scene.UpdateWorldTransforms();
    rig.physics.BuildLevel(rig.scene);
    // Handing over this list is what makes the call a replay.
    const LiveEdits::EntityList cell{wall};
    json reply;
    rig.edits.DeleteObjects({{"objects", {"Wall"}}}, rig.context, &cell, reply);
    EXPECT_EQ(reply["changed"], 1);
    EXPECT_TRUE(rig.edits.recorded.empty());
    EXPECT_EQ(rig.edits.deleted, 0);
    // The navigation is still marked in a replay, because a walkable body really went.
    EXPECT_EQ(rig.edits.nav_dirty, 1);
}

TEST(LiveDeletes, NumberedCopiesAreTheBaseAnUnderscoreAndDigits) {
    const struct {
        const char* name;
        bool copy;
    } cases[] = {{"Tree_2", true}, {"Tree_015", true}, {"Tree_", false}, {"Tree_2a", false},
                 {"Tree.001", false}, {"Tree", false}, {"Trees_2", false}};
    // The digits may have leading zeros, but there must be at least one and nothing after them.
    // The part before the underscore must be the whole base, so "Trees_2" is no copy of "Tree".
    for (const auto& c : cases) EXPECT_EQ(IsNumberedCopy(c.name, "Tree"), c.copy) << c.name;
}

} // namespace
} // namespace kx
