// Keeping the navigation mesh current: which objects count as moving, rebuilds at once and on
// tasks, doors opening and closing their floor, and resting bodies carved out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <glm/gtc/quaternion.hpp>

#include "NavLevel.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/World.h"

namespace {

using namespace kx;
using test::NavLevel;

// Small levels made of boxes are changed under a navigation mesh, and the mesh is then asked what
// it noticed. A test edits a Transform or an entity, writes the world transforms, and calls
// Update, RebuildArea or RebuildAreaAsync with FinishRebuilds. NearestPoint, FindPath and the
// counters show the result. DoorLevel and CrateLevel wrap the frame order in their Frames methods,
// because a pose edited in the scene has to reach the world transforms before the mesh looks at
// it.
constexpr float kDt = 1.0f / 60.0f;

// Depth is the number of Parent links between the asked entity and the one with the Script. Depth
// 0 asks the scripted entity itself, and 63 is the last depth that counts, so the rule looks at 64
// entities in all and a script at depth 64 goes unseen.
TEST(NavigationMoves, AScriptUpToSixtyThreeAncestorsAboveCounts) {
    const struct {
        int depth;
        bool moves;
    } cases[] = {{0, true}, {1, true}, {63, true}, {64, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        Scene scene;
        entt::entity e = scene.CreateEntity("Root");
        scene.registry.emplace<Script>(e);
        // Each pass hangs a new entity under the last one, so the script stays at the root while e
        // ends as the deepest link.
        for (int i = 0; i < c.depth; ++i) {
            const entt::entity child = scene.CreateEntity("Link");
            scene.registry.emplace<Parent>(child, Parent{e});
            e = child;
        }
        EXPECT_EQ(MovesRule(scene)(e), c.moves);
    }
    Scene scene;
    const entt::entity still = scene.CreateEntity("Still");
    const entt::entity animatedParent = scene.CreateEntity("Hinge");
    const entt::entity child = scene.CreateEntity("Leaf");
    scene.registry.emplace<Parent>(child, Parent{animatedParent});
    // No Script is involved here: the parent counts because an animation channel targets it, and
    // the child counts through its Parent link.
    scene.clips.emplace_back().channels.emplace_back().target = animatedParent;
    const MovesRuleFn moves = MovesRule(scene);
    EXPECT_FALSE(moves(still));
    EXPECT_TRUE(moves(child));
    EXPECT_FALSE(moves(entt::null));
}

// A floor split by a wall along x = 0 with a doorway at |z| < 1 holding a kinematic door.
struct DoorLevel : NavLevel {
    entt::entity door{entt::null};
    const glm::vec3 west{-4.0f, 0.0f, 0.0f}, east{4.0f, 0.0f, 0.0f};
    void SetUp() override {
        NavLevel::SetUp();
        Floor();
        Box("WallNorth", {0.0f, 1.0f, -5.5f}, {0.2f, 1.0f, 4.5f});
        Box("WallSouth", {0.0f, 1.0f, 5.5f}, {0.2f, 1.0f, 4.5f});
        // The door spans y 0 to 2.2 and z -1 to 1, which fills the gap between the walls exactly.
        // Any path from west to east has to pass through the floor under it.
        door = Box("Door", {0.0f, 1.1f, 0.0f}, {0.15f, 1.1f, 1.0f}, BodyMotion::Kinematic);
        ASSERT_TRUE(Build());
    }
    // DoorPose changes only the local Transform, so the world transforms are written first; in the
    // other order Update would work from last frame's pose. The door tests pass no physics world.
    void Frames(int n, PhysicsWorld* physics = nullptr) {
        for (int i = 0; i < n; ++i) {
            scene.UpdateWorldTransforms();
            nav.Update(scene, physics, kDt);
        }
    }
    // FindPath can return a path that stops short of a blocked target, so a path that isn't empty
    // proves nothing. Its last point must also lie within 0.3 m of the goal.
    bool Reaches(const glm::vec3& from, const glm::vec3& to) {
        const std::vector<glm::vec3> path = nav.FindPath(from, to);
        return !path.empty() && glm::length(path.back() - to) < 0.3f;
    }
    Transform& DoorPose() { return scene.registry.get<Transform>(door); }
};

// The first checks run before any frame, so the door's closed state comes from Build alone.
TEST_F(DoorLevel, AClosedDoorBlocksAndARaisedOneLetsThrough) {
    EXPECT_NE(log.find("  nav obstacle 'Door': "), std::string::npos) << log;
    EXPECT_NE(log.find(" polygons, closed"), std::string::npos) << log;
    ASSERT_EQ(nav.ClosedObstacleCount(), 1);
    const std::vector<glm::vec3> blocked = nav.FindPath(west, east);
    ASSERT_FALSE(blocked.empty());
    EXPECT_LT(blocked.back().x, -0.2f) << "the path ends before the door";
    EXPECT_TRUE(Reaches(west, {-1.0f, 0.0f, 3.0f})) << "the near side is walkable";

    // The rows run in order on one door, and the last shows that it can close again. In the swung
    // row the quarter turn swaps the door's half extents to 1.0 along x and 0.15 along z. Centred
    // at z = 1 it covers only z 0.85 to 1.15, and the rest of the doorway is free.
    const struct {
        const char* motion;
        glm::vec3 offset;
        glm::quat turn;
        bool closed;
    } poses[] = {{"raised 4 m", {0, 4, 0}, glm::quat(1, 0, 0, 0), false},
                 {"raised 2 m", {0, 2, 0}, glm::quat(1, 0, 0, 0), false},
                 {"lifted 0.3 m", {0, 0.3f, 0}, glm::quat(1, 0, 0, 0), true},
                 {"swung 90 degrees about its hinge", {0.95f, 0, 1.0f},
                  glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0)), false},
                 {"back in its frame", {0, 0, 0}, glm::quat(1, 0, 0, 0), true}};
    // Copied before the loop, so each offset counts from the closed pose and the moves don't add
    // up.
    const glm::vec3 rest = DoorPose().position;
    for (const auto& p : poses) {
        SCOPED_TRACE(p.motion);
        DoorPose().position = rest + p.offset;
        DoorPose().rotation = p.turn;
        Frames(1);
        EXPECT_EQ(nav.ClosedObstacleCount(), p.closed ? 1 : 0);
        EXPECT_EQ(Reaches(west, east), !p.closed);
        // This counts edges, not polygons, and several edges may share a polygon, so only zero or
        // more than zero has a meaning.
        int flagged = 0;
        for (const NavEdge& e : nav.edges) flagged += nav.PolygonFlagged(e.polygon);
        EXPECT_EQ(flagged > 0, p.closed);
    }
}

// After the destroy the mesh still knows the door by an id that is no longer valid. Update has to
// notice that and open the floor, or the doorway would stay shut for good.
TEST_F(DoorLevel, ADeletedDoorIsOpen) {
    scene.registry.destroy(door);
    Frames(1);
    EXPECT_EQ(nav.ClosedObstacleCount(), 0);
    EXPECT_TRUE(Reaches(west, east));
    for (const NavEdge& e : nav.edges) EXPECT_FALSE(nav.PolygonFlagged(e.polygon));
}

TEST_F(DoorLevel, ARebuildKeepsTheDoorsState) {
    // A rebuild makes new polygons, which have to be given the door's state again. No frame runs
    // between the rebuild and the checks, so RebuildArea itself must do it.
    EXPECT_GT(nav.RebuildArea(scene, {-1.0f, -1.0f, -1.0f}, {1.0f, 1.0f, 1.0f}), 0);
    EXPECT_EQ(nav.ClosedObstacleCount(), 1);
    EXPECT_FALSE(Reaches(west, east));
    DoorPose().position.y += 4.0f;
    Frames(1);
    EXPECT_GT(nav.RebuildArea(scene, {-1.0f, -1.0f, -1.0f}, {1.0f, 1.0f, 1.0f}), 0);
    EXPECT_TRUE(Reaches(west, east)) << "the rebuilt tiles take the door's open state";
}

TEST_F(NavLevel, ARebuildFollowsTheGeometryUnderItsBox) {
    Floor();
    Box("Pillar", {-8.0f, 1.5f, -8.0f}, {0.5f, 1.5f, 0.5f});   // the world's heights reach 3 m
    ASSERT_TRUE(Build());
    const int polygons = nav.PolygonCount();
    // The block's top lies at 2 m, below the pillar's 3 m.
    const entt::entity block = Box("Block", {3.0f, 1.0f, 3.0f}, {1.5f, 1.0f, 1.5f});
    scene.UpdateWorldTransforms();
    ASSERT_TRUE(nav.NearestPoint({3.0f, 0.0f, 3.0f}).has_value());
    EXPECT_LT(glm::length(glm::vec2(nav.NearestPoint({3.0f, 0.0f, 3.0f})->x - 3.0f, nav.NearestPoint({3.0f, 0.0f, 3.0f})->z - 3.0f)),
              0.05f) << "not rebuilt yet";
    // Kept to show that a rebuild raises the version, by which a reader of the edges can tell that
    // its copy is out of date.
    const int32_t version = nav.edge_version;
    EXPECT_GT(nav.RebuildArea(scene, {2.0f, 0.0f, 2.0f}, {4.0f, 2.0f, 4.0f}), 0);
    EXPECT_GT(nav.edge_version, version);
    EXPECT_NE(nav.PolygonCount(), polygons);
    // Asked from 2.2 m, just above the block, so that its top is nearer than the floor around it.
    const std::optional<glm::vec3> top = nav.NearestPoint({3.0f, 2.2f, 3.0f});
    ASSERT_TRUE(top.has_value());
    EXPECT_NEAR(top->y, 2.0f, 0.2f) << "the block's top is walkable now";
    // With the block gone the same box is rebuilt, and the polygon count must return to the one
    // taken before the block existed.
    scene.registry.destroy(block);
    nav.RebuildArea(scene, {2.0f, 0.0f, 2.0f}, {4.0f, 2.0f, 4.0f});
    EXPECT_EQ(nav.PolygonCount(), polygons);
}

// The floors cover x -25 to -15 and 15 to 25. The box around the origin therefore lies inside the
// grid but over nothing, which must give 0 just as a box beyond the grid does.
TEST_F(NavLevel, AValidRangeWithoutGeometryIsLeftEmpty) {
    Box("West", {-20.0f, -0.1f, 0.0f}, {5.0f, 0.1f, 5.0f});
    Box("East", {20.0f, -0.1f, 0.0f}, {5.0f, 0.1f, 5.0f});
    ASSERT_TRUE(Build());
    const int polygons = nav.PolygonCount();
    EXPECT_EQ(nav.RebuildArea(scene, {-1.0f, 0.0f, -1.0f}, {1.0f, 0.0f, 1.0f}), 0);
    EXPECT_EQ(nav.PolygonCount(), polygons);
    EXPECT_EQ(nav.RebuildArea(scene, {500.0f, 0.0f, 500.0f}, {600.0f, 0.0f, 600.0f}), 0) << "outside the grid";
    Navigation empty;
    EXPECT_EQ(empty.RebuildArea(scene, {-1.0f, 0.0f, -1.0f}, {1.0f, 0.0f, 1.0f}), 0) << "nothing built";
    empty.RebuildAreaAsync(scene, {-1.0f, 0.0f, -1.0f}, {1.0f, 0.0f, 1.0f}, {});
    EXPECT_EQ(empty.RebuildsInFlight(), 0);
}

TEST_F(NavLevel, AsyncRebuildsSwapInOldestFirstAndTheNewestWins) {
    const entt::entity floor = Floor();
    Box("Pillar", {-8.0f, 1.5f, -8.0f}, {0.5f, 1.5f, 0.5f});   // the world's heights reach 3 m
    ASSERT_TRUE(Build());
    const glm::vec3 lo(-2.0f, -1.0f, -2.0f), hi(2.0f, 3.0f, 2.0f);
    scene.registry.get<Transform>(floor).position.y = 0.5f;
    scene.UpdateWorldTransforms();
    // The two rebuilds cover the same box with the floor at 0.5 m and then at 1.0 m. If the older
    // one were swapped in last, the mesh would end near 0.6 m instead of 1.1 m.
    nav.RebuildAreaAsync(scene, lo, hi, {});
    scene.registry.get<Transform>(floor).position.y = 1.0f;
    scene.UpdateWorldTransforms();
    nav.RebuildAreaAsync(scene, lo, hi, {});
    EXPECT_EQ(nav.RebuildsInFlight(), 2);
    EXPECT_NEAR(nav.NearestPoint({0.0f, 0.0f, 0.0f})->y, 0.1f, 0.15f) << "the old tiles until the swap";
    int swapped = 0;
    // FinishRebuilds with false doesn't wait, so a pass may swap in none, one or both. The sum
    // checked in each pass shows that no rebuild is lost or counted twice. The limit of 2000
    // passes makes a stuck task fail the test instead of hanging it.
    for (int i = 0; i < 2000 && nav.RebuildsInFlight() > 0; ++i) {
        const int n = nav.FinishRebuilds(scene, false);
        swapped += n;
        EXPECT_EQ(swapped + nav.RebuildsInFlight(), 2);
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(swapped, 2);
    EXPECT_NEAR(nav.NearestPoint({0.0f, 1.0f, 0.0f})->y, 1.1f, 0.15f) << "the second rebuild's floor";
    EXPECT_EQ(nav.FinishRebuilds(scene, true), 0);
}

TEST_F(NavLevel, AnUnloadedCellsTilesComeBackEmpty) {
    Floor(20.0f);
    ASSERT_TRUE(Build());
    ASSERT_TRUE(nav.NearestPoint({13.0f, 0.0f, 13.0f}).has_value());
    // A false answer leaves the area empty. The tiles rebuilt around x = 13 begin east of x = 5,
    // so they get false although the floor is still in the scene.
    const NavAreaFilter unloaded = [](const glm::vec3& min, const glm::vec3&) { return min.x < 5.0f; };
    nav.RebuildAreaAsync(scene, {13.0f, -1.0f, 13.0f}, {14.0f, 1.0f, 14.0f}, unloaded);
    EXPECT_EQ(nav.FinishRebuilds(scene, true), 1);
    EXPECT_FALSE(nav.NearestPoint({13.0f, 0.0f, 13.0f}).has_value());
    EXPECT_TRUE(nav.NearestPoint({-10.0f, 0.0f, -10.0f}).has_value()) << "other tiles stay";
    nav.RebuildAreaAsync(scene, {13.0f, -1.0f, 13.0f}, {14.0f, 1.0f, 14.0f}, {});
    // This box touches no tile, so the 0 counts only its own work. Finishing the queue first
    // matters because an older queued result could otherwise replace the tiles of a newer direct
    // rebuild.
    EXPECT_EQ(nav.RebuildArea(scene, {-30.0f, -1.0f, -30.0f}, {-29.0f, 1.0f, -29.0f}), 0) << "drains the queue first";
    EXPECT_EQ(nav.RebuildsInFlight(), 0);
    EXPECT_TRUE(nav.NearestPoint({13.0f, 0.0f, 13.0f}).has_value()) << "the cell loaded again";
}

TEST_F(NavLevel, DestroyingDuringARebuildWaitsForIt) {
    Floor(20.0f);
    auto owned = std::make_unique<Navigation>();
    scene.UpdateWorldTransforms();
    ASSERT_TRUE(owned->Build(scene));
    for (int i = 0; i < 4; ++i) owned->RebuildAreaAsync(scene, {-20.0f, -1.0f, -20.0f}, {20.0f, 1.0f, 20.0f}, {});
    EXPECT_EQ(owned->RebuildsInFlight(), 4);
    // The destructor runs while up to four tasks may still be working. No value is compared
    // afterwards; the test passes by getting past this line without a crash or a hang.
    owned.reset();
    SUCCEED();
}

// ---- resting bodies

struct CrateLevel : NavLevel {
    PhysicsWorld physics;
    entt::entity crate{entt::null};
    // The crate's centre sits at its half height, so it stands on y = 0. Build leaves the Dynamic
    // crate out of the mesh; only later frames carve it.
    void Place(glm::vec3 half) {
        Floor();
        crate = Box("Crate", {2.0f, half.y, 2.0f}, half, BodyMotion::Dynamic);
        ASSERT_TRUE(Build());
        physics.BuildLevel(scene);
        ASSERT_TRUE(physics.HasBody(crate));
    }
    // Physics is handed to Update but never stepped, so the crate moves only through MoveCrate and
    // keeps whatever velocity a test sets.
    void Frames(int n) {
        for (int i = 0; i < n; ++i) {
            scene.UpdateWorldTransforms();
            nav.Update(scene, &physics, kDt);
        }
    }
    // How far the mesh's nearest point lies from a floor point.
    float Clearance(const glm::vec3& at) {
        const std::optional<glm::vec3> p = nav.NearestPoint(at);
        // Height is left out, since the mesh may float a little above the floor. With no point
        // found, 99 passes the "carved" checks and fails the "restored" ones.
        return p ? glm::length(glm::vec2(p->x - at.x, p->z - at.z)) : 99.0f;
    }
    void MoveCrate(glm::vec3 by) { scene.registry.get<Transform>(crate).position += by; }
};

TEST_F(CrateLevel, ACrateIsCarvedWhereItRests) {
    Place({0.5f, 0.5f, 0.5f});
    const glm::vec3 first(2.0f, 0.0f, 2.0f);
    EXPECT_LT(Clearance(first), 0.05f);
    Frames(10);
    EXPECT_EQ(nav.CarvedBodyCount(), 1);
    EXPECT_GT(Clearance(first), 0.5f) << "carved";
    // The obstacle's id tells a carving that was kept from one that was removed and made again at
    // the same place.
    const uint32_t obstacle = Impl().body_obstacles.at(crate).obstacle;

    MoveCrate({0.1f, 0.0f, 0.0f});   // nudged
    Frames(10);
    EXPECT_EQ(Impl().body_obstacles.at(crate).obstacle, obstacle);

    // With the nudge this adds up to 2.0 + 0.1 + 1.9 = 4.0, the x of the second place.
    MoveCrate({1.9f, 0.0f, 0.0f});   // pushed 2 m and resting again
    Frames(10);
    EXPECT_NE(Impl().body_obstacles.at(crate).obstacle, obstacle);
    EXPECT_LT(Clearance(first), 0.05f) << "the old place restored";
    const glm::vec3 second(4.0f, 0.0f, 2.0f);
    EXPECT_GT(Clearance(second), 0.5f);

    // The crate ends at (1, 0, -1) and its pose then stays still for ten frames. Only the velocity
    // says that it isn't resting, so nothing is carved there.
    physics.SetVelocity(crate, {5.0f, 0.0f, 0.0f});   // thrown
    MoveCrate({-3.0f, 0.0f, -3.0f});
    Frames(10);
    EXPECT_GT(Clearance(second), 0.5f) << "keeps its carving while it flies";
    EXPECT_LT(Clearance({1.0f, 0.0f, -1.0f}), 0.05f);

    // The velocity is cleared first, so being held is the only reason left not to carve. Unlike
    // flying, it also removes the old carving.
    physics.SetVelocity(crate, glm::vec3(0.0f));
    physics.held_entity = crate;   // picked up
    Frames(10);
    EXPECT_EQ(nav.CarvedBodyCount(), 0);
    EXPECT_LT(Clearance(second), 0.05f);
}

// A cube with 0.25 m edges rests just as long as the 1 m crate of the test above, so its size
// decides.
TEST_F(CrateLevel, ABodyTooSmallIsNeverCarved) {
    Place({0.125f, 0.125f, 0.125f});
    Frames(10);
    EXPECT_EQ(nav.CarvedBodyCount(), 0);
    EXPECT_LT(Clearance({2.0f, 0.0f, 2.0f}), 0.05f);
}

} // namespace

namespace {

TEST_F(NavLevel, ALayerTheTileCacheRefusesIsFreedAndCounted) {
    Floor();
    ASSERT_TRUE(Build());
    ASSERT_EQ(Impl().failed_tiles, 0);
    const int polygons = nav.PolygonCount();
    std::promise<NavTileLayers> done;
    NavTileLayers layers;
    // The block comes from Detour's own allocator because the layer list takes it over, and
    // whoever drops it must release it the matching way.
    auto* junk = static_cast<unsigned char*>(dtAlloc(64, DT_ALLOC_PERM));
    std::fill(junk, junk + 64, 0xab);   // no layer header's magic
    layers.layers.emplace_back(junk, 64);
    // The result is set before FinishRebuilds runs, so the call finds it ready although it doesn't
    // wait.
    done.set_value(std::move(layers));
    PendingRebuild& rebuild = Impl().pending.emplace_back();
    // The range includes both ends, so four zeros mean exactly one tile, at the grid's lowest
    // corner.
    rebuild.x0 = rebuild.z0 = rebuild.x1 = rebuild.z1 = 0;
    rebuild.task = done.get_future();
    // The rebuild still counts as finished. The tile's old layers are gone by the time the new one
    // is refused, which leaves a hole at (-8, -8) and fewer polygons.
    EXPECT_EQ(nav.FinishRebuilds(scene, false), 1);
    EXPECT_EQ(Impl().failed_tiles, 1);
    EXPECT_LT(nav.PolygonCount(), polygons) << "tile (0, 0) stays without layers";
    EXPECT_FALSE(nav.NearestPoint({-8.0f, 0.0f, -8.0f}).has_value());
}

} // namespace
