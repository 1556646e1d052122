// Bodies made again after edits, the navigation area they mark, and stale far versions.
#include <gtest/gtest.h>

#include "LiveEditRig.h"

namespace kx {
namespace {

using test::LiveEditRig;

// Rebuilds physics bodies through LiveEdits and checks what the edit leaves behind: the body
// itself, the count of colliders and the box of navigation to be made again. The usual path is to
// place boxes in a LiveEditRig, update the world transforms, build the physics level and then call
// RebuildColliders with a list of entities. Results add up in the rig's edits object, so the
// tables of cases make a new rig for each row. The last test leaves physics aside and checks how
// NoteStaleStandIn finds the streaming cell above an edited object.
TEST(LiveColliders, BodiesAreMadeAgainAndWalkableOnesMarkTheNavigation) {
    const struct {
        const char* what;
        BodyMotion motion;
        bool navIgnore;
        bool twice;
        bool dirty;
    } cases[] = {
        {"static", BodyMotion::Static, false, false, true},
        {"kinematic", BodyMotion::Kinematic, false, false, true},
        {"the same static twice", BodyMotion::Static, false, true, true},
        {"dynamic", BodyMotion::Dynamic, false, false, false},
        {"nav-ignored static", BodyMotion::Static, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEditRig rig;
        const entt::entity e = rig.Box("Block", {0, 1, 0}, c.motion);
        rig.scene.registry.get<PhysicsBody>(e).nav_ignore = c.navIgnore;
        // The order matters: world transforms are brought up to date first, so the level is built
        // with the box in its place.
        rig.scene.UpdateWorldTransforms();
        rig.physics.BuildLevel(rig.scene);
        std::vector<entt::entity> list{e};
        // The same entity listed twice must be rebuilt and counted once, and mark the navigation
        // once.
        if (c.twice) list.push_back(e);
        rig.edits.RebuildColliders(list, rig.context);
        EXPECT_EQ(rig.edits.colliders, 1);
        EXPECT_TRUE(rig.physics.HasBody(e));
        EXPECT_EQ(rig.edits.nav_out_of_date, c.dirty);
        // A dynamic or nav-ignored body is still made again, as the checks above show, but leaves
        // the navigation unmarked.
        EXPECT_EQ(rig.edits.nav_dirty, c.dirty ? 1 : 0);
    }
}

TEST(LiveColliders, AMovedStaticBoxMarksItsOldAndNewPlaces) {
    LiveEditRig rig;
    const entt::entity e = rig.Box("Wall", {0, 1, 0});
    rig.scene.UpdateWorldTransforms();
    rig.physics.BuildLevel(rig.scene);
    // Just the local transform changes here and the test doesn't update the world transforms
    // again, so RebuildColliders has to do it before it makes the new body.
    rig.scene.registry.get<Transform>(e).position.x = 10.0f;
    rig.edits.RebuildColliders({e}, rig.context);
    // The marked box joins both places: the half size of 0.5 gives -0.5 to 0.5 at the old x of 0
    // and 9.5 to 10.5 at the new x of 10, so -0.5 to 10.5 together. It counts as one mark.
    EXPECT_NEAR(rig.edits.nav_min.x, -0.5f, 1e-3f);
    EXPECT_NEAR(rig.edits.nav_max.x, 10.5f, 1e-3f);
    EXPECT_EQ(rig.edits.nav_dirty, 1);
}

TEST(LiveColliders, AnEntityWithoutBodyOrColliderChangesNothing) {
    LiveEditRig rig;
    const entt::entity e = rig.scene.CreateEntity("Marker");
    // A null entity in the list is passed over like one that has nothing to rebuild.
    rig.edits.RebuildColliders({e, entt::null}, rig.context);
    EXPECT_EQ(rig.edits.colliders, 0);
    EXPECT_FALSE(rig.edits.nav_out_of_date);
}

// A dynamic body takes its entity off its parent as it is made: the world transforms the next
// body is made with show the entity at the root, and a list whose bodies change nothing is
// brought up to date once.
TEST(LiveColliders, TheNextBodySeesTheWorldAsTheLastBodyLeftIt) {
    const struct {
        const char* what;
        BodyMotion crate;
        bool lidFirst;
        bool crateAtRoot;    // after the edit, in the stored world transform
        // How far the scene's transform_pass rises during the one RebuildColliders call.
        uint32_t passes;
    } cases[] = {
        {"a dynamic crate before its lid", BodyMotion::Dynamic, false, true, 2},
        {"the lid before a dynamic crate", BodyMotion::Dynamic, true, false, 1},
        {"a static crate before its lid", BodyMotion::Static, false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEditRig rig;
        rig.physics.BuildLevel(rig.scene);  // the world, before the level's objects are there
        Transform shelfAt;
        shelfAt.position = {4, 0, 0};
        // A quarter turn about y takes the crate's local x offset of 1 to -1 in z. With the shelf
        // at (4, 0, 0) the crate stands at (4, 1, -1) and the lid, one higher, at (4, 2, -1).
        shelfAt.rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
        const entt::entity shelf = rig.scene.CreateEntity("Shelf", shelfAt);
        const entt::entity crate = test::AddBoxEntity(rig.scene, "Crate", {1, 1, 0}, glm::vec3(0.5f), c.crate, {.parent = shelf});
        const entt::entity lid = test::AddBoxEntity(rig.scene, "Lid", {0, 1, 0}, glm::vec3(0.5f), BodyMotion::Static, {.parent = crate});
        rig.scene.UpdateWorldTransforms();
        const std::vector<entt::entity> list = c.lidFirst ? std::vector{lid, crate} : std::vector{crate, lid};
        const uint32_t before = rig.scene.transform_pass;
        rig.edits.RebuildColliders(list, rig.context);
        // With the dynamic crate first, a second pass is needed after it leaves the shelf, before
        // the lid's body is made. With the lid first, the crate leaves last and no later body in
        // the list needs another pass.
        EXPECT_EQ(rig.scene.transform_pass - before, c.passes);
        EXPECT_EQ(rig.edits.colliders, 2);
        EXPECT_EQ(rig.scene.ParentOf(crate) == entt::null, c.crate == BodyMotion::Dynamic);
        const WorldTransform& crateWorld = rig.scene.registry.get<WorldTransform>(crate);
        // The stored world transform may lag behind ParentOf: when the crate comes last it has
        // already left the shelf, yet the stored parent is still the shelf.
        EXPECT_EQ(crateWorld.parent == entt::null, c.crateAtRoot);
        if (c.crateAtRoot) {
            EXPECT_TRUE(crateWorld.local == rig.scene.registry.get<Transform>(crate));
        }
        // Wherever the crate hangs, the lid's stored world and both bodies are where the lid is.
        const glm::vec3 lidAt(rig.scene.WorldMatrix(lid)[3]);
        EXPECT_NEAR(glm::distance(glm::vec3(rig.scene.registry.get<WorldTransform>(lid).world[3]), lidAt), 0.0f, 1e-4f);
        EXPECT_NEAR(glm::distance(lidAt, glm::vec3(4, 2, -1)), 0.0f, 1e-4f);
        glm::vec3 lo, hi;
        ASSERT_TRUE(rig.physics.GetBodyBounds(lid, lo, hi));
        // The middle of the bounds is compared, so padding that is equal on both sides doesn't
        // matter.
        EXPECT_NEAR(glm::distance((lo + hi) * 0.5f, lidAt), 0.0f, 0.05f);
        ASSERT_TRUE(rig.physics.GetBodyBounds(crate, lo, hi));
        EXPECT_NEAR(glm::distance((lo + hi) * 0.5f, glm::vec3(4, 1, -1)), 0.0f, 0.05f);
    }
}

TEST(LiveColliders, AStaleFarVersionIsNotedOncePerCell) {
    const struct {
        const char* what;
        bool inCell;
        bool farVersions;
        std::size_t noted;
    } cases[] = {
        {"two edits in one cell", true, true, 1},
        {"outside any cell", false, true, 0},
        {"a level without far versions", true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEditRig rig;
        const entt::entity cell = rig.scene.CreateEntity("Cell_2_3");
        rig.scene.registry.emplace<StreamCellRoot>(cell);
        // The far version is an entity of its own, not a child of the cell. Without one in the
        // scene, nothing is noted even for an edit inside a cell.
        if (c.farVersions) rig.scene.registry.emplace<StreamFar>(rig.scene.CreateEntity("Cell_2_3_far"));
        const entt::entity group = rig.scene.CreateEntity("Group");
        // The edited objects hang two steps below the cell, so the search has to climb through the
        // group. Without this link the climb ends at a root that is no cell.
        if (c.inCell) rig.scene.registry.emplace<Parent>(group, Parent{cell});
        const entt::entity a = rig.scene.CreateEntity("Hut");
        const entt::entity b = rig.scene.CreateEntity("Well");
        rig.scene.registry.emplace<Parent>(a, Parent{group});
        rig.scene.registry.emplace<Parent>(b, Parent{group});
        rig.edits.NoteStaleStandIn(rig.context, a);
        rig.edits.NoteStaleStandIn(rig.context, b);
        EXPECT_EQ(rig.edits.stale_stand_ins.size(), c.noted);
        if (c.noted) {
            // The note carries the name of the cell root, not that of its far version, and the
            // second edit adds no duplicate.
            EXPECT_EQ(*rig.edits.stale_stand_ins.begin(), "Cell_2_3");
            EXPECT_EQ(rig.edits.StatsJson()["stale_stand_ins"], nlohmann::json::array({"Cell_2_3"}));
        }
    }
}

} // namespace
} // namespace kx
