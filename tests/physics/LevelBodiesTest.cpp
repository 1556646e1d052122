// The level's bodies: the layer rules, what each collider becomes, bodies made, parked and
// removed one by one, and the world's reset between levels.
#include <algorithm>
#include <cmath>
#include <limits>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "PhysicsScene.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "scene/Gltf.h"
#include "scene/Loader.h"
#include "physics/Ragdolls.h"
#include "scene/NodeExtras.h"
#include "physics/RagdollImpl.h"
#include "scene/components/Characters.h"
#include "scene/components/Vehicles.h"
#include "scene/components/World.h"

namespace physics_test {
namespace {

using namespace kx::physics;

// Adds to the shared scene fixture a check that makes a body's shape again from its entity's
// present state and compares it with the shape the live body holds. The tests of shapes built
// ahead lean on it: a shape taken from the wrong entity, or built from outdated inputs, shows up
// as a difference.
class LevelBodies : public PhysicsScene {
protected:
    // The body's shape is the one its own mesh, scale and kind make now (a moving or sensing
    // mesh body's kind is a hull).
    void ExpectItsOwnShape(entt::entity e, const kx::BodyRecord& record) {
        const kx::PhysicsBody& pb = scene.registry.get<kx::PhysicsBody>(e);
        // The scale comes from the world matrix, so a parent's scale counts too. A caller that has
        // just changed a transform or a parent must refresh the world transforms first, or the
        // comparison is made against an old size.
        const kx::Transform pose = kx::Transform::FromMatrix(scene.WorldMatrix(e));
        BodyShape kind = pb.shape;
        const bool moving = pb.motion == BodyMotion::Dynamic || pb.motion == BodyMotion::Trigger;
        // Mesh with Dynamic or Trigger motion becomes Convex, while a static mesh body stays a
        // Mesh. Without this step the expected shape would be of another kind than the live one.
        if (kind == BodyShape::Mesh && moving) kind = BodyShape::Convex;
        const ShapeResult own = MakeColliderShape(scene.registry.try_get<kx::MeshRenderer>(e), nullptr, pose.scale, kind,
                                                  nullptr, nullptr);
        const ColliderShape& got = *Impl().Slot(record)->shape;
        // A fatal check in a helper leaves the helper, not the test that called it. Here it keeps
        // the lines below from reading through a null shape; the calling test carries on with its
        // next body.
        ASSERT_TRUE(own.shape);
        // Compared exactly, without a tolerance: the same mesh, scale and kind are expected to
        // give the very same numbers, whichever thread built the shape and whenever it did.
        EXPECT_EQ(got.mesh_points, own.shape->mesh_points);
        EXPECT_EQ(got.mesh_indices, own.shape->mesh_indices);
        EXPECT_EQ(got.bounds_min, own.shape->bounds_min);
        EXPECT_EQ(got.bounds_max, own.shape->bounds_max);
        EXPECT_EQ(got.principal_inertia, own.shape->principal_inertia);
        // The piece counts must agree before the loop, which indexes both lists by the length of
        // the first.
        ASSERT_EQ(got.pieces.size(), own.shape->pieces.size());
        for (size_t k = 0; k < got.pieces.size(); ++k) EXPECT_EQ(got.pieces[k].hull_points, own.shape->pieces[k].hull_points);
    }
};

// The table is symmetric, and the loops ask for both orders of each pair, so a rule that depended
// on which body comes first would fail.
TEST(PhysicsLayers, EachPairOfLayersMeetsAsTheRulesSay) {
    // Rows and columns: static, moving, hitbox, hair.
    const bool meets[4][4] = {
        {false, true, false, false},
        {true, true, false, false},
        {false, false, false, true},
        {false, false, true, false},
    };
    // The layers are passed as the plain numbers 0 to 3, so the rows and columns of the table must
    // follow the layers' numeric values. A renumbered layer means reordering the table.
    for (std::uint16_t a = 0; a < 4; ++a)
        for (std::uint16_t b = 0; b < 4; ++b) EXPECT_EQ(PairCollides(a, b), meets[a][b]) << a << " with " << b;
    EXPECT_STREQ(BroadPhaseName(BroadPhaseOf(kStaticLayer)), "Static");
    EXPECT_STREQ(BroadPhaseName(BroadPhaseOf(kHairLayer)), "Moving");
}

// Gives bodies different reasons to be moved from outside (a clip, a script, a navigation agent, a
// bone) and compares kind, layer and Bullet flags after the build. The components and the clip
// must be in the scene before Build, which is where the bodies are sorted.
TEST_F(LevelBodies, WhatSomethingElseMovesBecomesKinematicAndTheRestKeepsItsKind) {
    Floor();
    const entt::entity animated_root = scene.CreateEntity("Lift");
    const entt::entity on_lift = Box("OnLift", {0, 1, 0}, glm::vec3(0.5f), BodyMotion::Static);
    // The box itself is declared Static and no clip names it; it is its parent, the clip's target,
    // that makes it kinematic. The door panel below gets the same result from a script on its
    // parent.
    scene.registry.emplace<kx::Parent>(on_lift, kx::Parent{animated_root});
    const entt::entity scripted_root = scene.CreateEntity("Door");
    scene.registry.emplace<kx::Script>(scripted_root);
    const entt::entity door = Box("DoorPanel", {2, 1, 0}, glm::vec3(0.5f), BodyMotion::Static);
    scene.registry.emplace<kx::Parent>(door, kx::Parent{scripted_root});
    const entt::entity agent_static = Box("Guard", {4, 1, 0}, glm::vec3(0.5f), BodyMotion::Static);
    const entt::entity agent_dynamic = Box("Dog", {6, 1, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    const entt::entity agent_trigger = Box("Aura", {8, 1, 0}, glm::vec3(0.5f), BodyMotion::Trigger);
    // The agent component sits on the bodies themselves. It turns both the static and the dynamic
    // one kinematic, but the trigger stays a trigger on the static layer.
    for (entt::entity e : {agent_static, agent_dynamic, agent_trigger}) scene.registry.emplace<kx::NavAgent>(e);
    const entt::entity moving_trigger = Box("Beam", {0, 3, 0}, glm::vec3(0.5f), BodyMotion::Trigger);
    scene.registry.emplace<kx::Parent>(moving_trigger, kx::Parent{animated_root});
    const entt::entity still_trigger = Box("Zone", {0, 5, 0}, glm::vec3(0.5f), BodyMotion::Trigger);
    const entt::entity hitbox = Box("Hand", {0, 7, 0}, glm::vec3(0.1f), BodyMotion::Kinematic);
    // The body is Kinematic either way; this flag is what puts it on the hitbox layer instead of
    // the moving one.
    scene.registry.get<kx::PhysicsBody>(hitbox).on_bone = true;
    const entt::entity none = Box("Prop", {0, 9, 0}, glm::vec3(0.5f), BodyMotion::Static);
    scene.registry.emplace<kx::Template>(none);
    const entt::entity far = Box("FarHouse", {0, 11, 0}, glm::vec3(0.5f), BodyMotion::Static);
    scene.registry.emplace<kx::StandIn>(far);
    // One channel aimed at the lift's root is enough for what hangs below it to count as animated.
    // The channel carries no keys, so it is the target that matters here and not any motion.
    kx::Clip clip;
    kx::Clip::Channel channel;
    channel.target = animated_root;
    clip.channels.push_back(channel);
    scene.clips.push_back(clip);
    Build();

    // The last two fields are read from the Bullet body and not from the record: the kinematic
    // flag, and whether the body lacks contact response, which is how a sensor shows.
    struct Case {
        entt::entity e;
        kx::BodyMotion kind;
        std::uint16_t layer;
        bool kinematic, sensor;
    };
    constexpr kx::BodyMotion kKinematic = kx::BodyMotion::Kinematic, kTrigger = kx::BodyMotion::Trigger;
    // The two triggers without an agent differ only in their parent. Both keep the kind Trigger,
    // but the one under the animated root goes to the moving layer and is kinematic, while the
    // still one stays on the static layer and is not.
    const Case cases[] = {
        {on_lift, kKinematic, kMovingLayer, true, false},
        {door, kKinematic, kMovingLayer, true, false},
        {agent_static, kKinematic, kMovingLayer, true, false},
        {agent_dynamic, kKinematic, kMovingLayer, true, false},
        {agent_trigger, kTrigger, kStaticLayer, false, true},
        {moving_trigger, kTrigger, kMovingLayer, true, true},
        {still_trigger, kTrigger, kStaticLayer, false, true},
        {hitbox, kKinematic, kHitboxLayer, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(scene.NameOf(c.e));
        const kx::BodyRecord* r = Impl().FindBody(c.e);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kind, c.kind);
        EXPECT_EQ(LayerOf(c.e), c.layer);
        EXPECT_EQ(Body(c.e)->isKinematicObject(), c.kinematic);
        EXPECT_EQ(!Body(c.e)->hasContactResponse(), c.sensor);
    }
    // A Template and a StandIn get no body at all, although both carry a static collider like the
    // others.
    EXPECT_FALSE(physics.HasBody(none));
    EXPECT_FALSE(physics.HasBody(far));
    EXPECT_EQ(physics.BodyCount(), 9u);
}

TEST_F(LevelBodies, ADynamicBodyLeavesItsParentKeepingItsWorldPose) {
    kx::Transform shelf;
    shelf.position = glm::vec3(5.0f, 2.0f, 0.0f);
    shelf.rotation = glm::angleAxis(0.5f, glm::vec3(0, 1, 0));
    const entt::entity parent = scene.CreateEntity("Shelf", shelf);
    const entt::entity jar = Box("Jar", {1, 0, 0}, glm::vec3(0.1f), BodyMotion::Dynamic);
    scene.registry.emplace<kx::Parent>(jar, kx::Parent{parent});
    // The matrix must be fresh before it is kept as the expected pose. The jar's local (1, 0, 0),
    // turned 0.5 radians about y and moved by (5, 2, 0), comes to about (5.88, 2, -0.48) in the
    // world.
    scene.UpdateWorldTransforms();
    const glm::mat4 before = scene.WorldMatrix(jar);
    Build();
    // With the parent gone, the jar's own transform has to hold what was its world pose; the
    // matrix comparison below would otherwise find it near (1, 0, 0).
    EXPECT_FALSE(scene.registry.all_of<kx::Parent>(jar));
    const glm::mat4 after = scene.WorldMatrix(jar);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(after[c][r], before[c][r], 1e-5f);
    // The build also writes the id back into the entity's component, which has to agree with the
    // id in the world's own record.
    EXPECT_EQ(scene.registry.get<kx::PhysicsBody>(jar).body_id, static_cast<std::int32_t>(Impl().FindBody(jar)->body));
}

// A body starts at its entity's world pose and is built at its world scale, whether the entity
// stands alone (its own transform) or under a parent, mirrored, with a rotation of any length, or
// so small that its matrix can't be taken apart (which counts as no transform at all).
TEST_F(LevelBodies, ABodyStartsAtItsEntitysWorldPoseAndScale) {
    struct Case {
        const char* name;
        glm::vec3 scale;
        glm::quat rotation;
        bool under_parent;
    };
    const glm::quat turned = glm::angleAxis(0.7f, glm::normalize(glm::vec3(1, 2, 3)));
    const Case cases[] = {
        {"Alone", glm::vec3(1.3f, 0.7f, 2.1f), turned, false},
        {"Mirrored", glm::vec3(-1.0f, 1.0f, 1.0f), turned, false},
        {"LongRotation", glm::vec3(1.0f), turned * 2.0f, false},
        {"Tiny", glm::vec3(1e-3f), turned, false},
        {"UnderParent", glm::vec3(0.5f, 1.5f, 1.0f), turned, true},
    };
    kx::Transform shelf;
    shelf.position = glm::vec3(5.0f, 2.0f, 0.0f);
    shelf.rotation = glm::angleAxis(0.5f, glm::vec3(0, 1, 0));
    // The parent's scale is even, so the turned child is not sheared and its world matrix still
    // splits into a scale and a rotation. The child's (0.5, 1.5, 1) becomes (1, 3, 2) in the
    // world.
    shelf.scale = glm::vec3(2.0f);
    const entt::entity parent = scene.CreateEntity("Shelf", shelf);
    std::vector<entt::entity> made;
    for (const Case& c : cases) {
        const entt::entity e = Box(c.name, {float(made.size()) * 3.0f, 1, 0}, glm::vec3(0.5f), BodyMotion::Static,
                                   BodyShape::Box, 1.0f, c.rotation);
        // Box takes a half size and a rotation but no scale, so the scale is written into the
        // transform afterwards. It must be there before Build, which reads it.
        scene.registry.get<kx::Transform>(e).scale = c.scale;
        if (c.under_parent) scene.registry.emplace<kx::Parent>(e, kx::Parent{parent});
        made.push_back(e);
    }
    Build();
    for (const entt::entity e : made) {
        SCOPED_TRACE(scene.NameOf(e));
        const kx::BodyRecord* record = Impl().FindBody(e);
        ASSERT_NE(record, nullptr);
        const ColliderShape& shape = *Impl().Slot(*record)->shape;
        // The expected pose goes through the same FromMatrix split for each case. For the tiny
        // box, whose scale of 0.001 on each axis gives a determinant of only 1e-9, the expectation
        // is therefore whatever that split gives back, not the numbers in the table.
        const kx::Transform pose = kx::Transform::FromMatrix(scene.WorldMatrix(e));
        // The body's frame depends on its shape as well as on the entity's pose, so the expected
        // frame is worked out from the shape the body really holds.
        const btTransform want = Impl().BodyFrameFor(shape, pose.position, pose.rotation);
        const btTransform& got = Body(e)->getWorldTransform();
        // Rotations are compared as matrices, since a quaternion and its negative are the same
        // turn and would differ number by number.
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(got.getOrigin()[axis], want.getOrigin()[axis], 1e-5f);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.getBasis()[axis][k], want.getBasis()[axis][k], 1e-5f);
        }
        const ShapeResult own =
            MakeColliderShape(scene.registry.try_get<kx::MeshRenderer>(e), nullptr, pose.scale, BodyShape::Box, nullptr, nullptr);
        ASSERT_TRUE(own.shape);
        // A tolerance is used here, unlike in ExpectItsOwnShape, because a scale split out of a
        // matrix carries rounding that the entity's own scale does not.
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(shape.bounds_min[axis], own.shape->bounds_min[axis], 1e-5f);
            EXPECT_NEAR(shape.bounds_max[axis], own.shape->bounds_max[axis], 1e-5f);
        }
    }
}

// The level's shapes are built ahead on the job pool; each body still gets the shape its own
// inputs make, also when making an earlier body changed them (a scaled child of a dynamic body,
// which leaves its parent first), and the bodies keep the level's order.
TEST_F(LevelBodies, ShapesBuiltAheadAreTheOnesEachBodyWouldBuild) {
    kx::Transform crate;
    crate.position = glm::vec3(0.0f, 3.0f, 0.0f);
    crate.rotation = glm::angleAxis(0.7f, glm::normalize(glm::vec3(1, 2, 3)));
    crate.scale = glm::vec3(1.3f, 0.7f, 2.1f);
    const entt::entity holder = Box("Crate", crate.position, glm::vec3(0.5f), BodyMotion::Dynamic);
    // Replaces the whole transform that Box made, so that the holder has an uneven scale as well
    // as a turn, and its children inherit both.
    scene.registry.get<kx::Transform>(holder) = crate;
    std::vector<entt::entity> made = {holder};
    for (int i = 0; i < 40; ++i) {
        // Each wall has its own half size, from 0.5 for the first to 4.4 for the last, so a body
        // given another wall's shape can't pass. Every third wall is dynamic and convex, the
        // others are static meshes.
        const entt::entity e = Box("Wall" + std::to_string(i), {float(i), 1, 0}, glm::vec3(0.5f + 0.1f * float(i)),
                                   i % 3 ? BodyMotion::Static : BodyMotion::Dynamic, i % 3 ? BodyShape::Mesh : BodyShape::Convex);
        // Walls 0 to 3 hang under the holder: 0 and 3 are dynamic, 1 and 2 static, so both kinds
        // are tried under a scaled, turned parent.
        if (i < 4) scene.registry.emplace<kx::Parent>(e, kx::Parent{holder});
        made.push_back(e);
    }
    Build();
    std::vector<std::pair<kx::PhysicsBodyId, entt::entity>> order;
    for (entt::entity e : made) {
        SCOPED_TRACE(scene.NameOf(e));
        const kx::BodyRecord* record = Impl().FindBody(e);
        ASSERT_NE(record, nullptr);
        // The id comes first in the pair because the sort below puts the bodies in the order of
        // their ids.
        order.emplace_back(record->body, e);
        ExpectItsOwnShape(e, *record);
    }
    // Made in the order the level's bodies are visited: ids rise along that order.
    std::vector<entt::entity> visited;
    scene.registry.view<kx::PhysicsBody>().each([&](entt::entity e, kx::PhysicsBody&) { visited.push_back(e); });
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Equal sizes keep the loop's index within both lists. No floor is built in this test, so the
    // holder and the walls are the scene's only bodies.
    ASSERT_EQ(order.size(), visited.size());
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i].second, visited[i]);
}

// Shapes built ahead for bodies made one by one later (a live edit's bodies made again): each
// body gets the shape its inputs make when it is made, also when they changed after the shapes
// were built; one that would take its kept shape still shares that one; dropping them lets them go.
TEST_F(LevelBodies, ShapesPreparedForLaterBodiesAreTheOnesEachBodyWouldBuild) {
    Floor();
    // The level is built with the floor alone. The bodies below come after it, so they go through
    // EnsureBody one by one and not through the level's own pass.
    Build();
    const entt::entity holder = Box("Holder", {0, 3, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    scene.registry.get<kx::Transform>(holder).scale = glm::vec3(1.3f, 0.7f, 2.1f);
    std::vector<entt::entity> made = {holder};
    for (int i = 0; i < 12; ++i) {
        const entt::entity e = Box("Wall" + std::to_string(i), {float(i), 1, 0}, glm::vec3(0.5f + 0.1f * float(i)),
                                   i % 3 ? BodyMotion::Static : BodyMotion::Dynamic, i % 3 ? BodyShape::Mesh : BodyShape::Convex);
        if (i < 4) scene.registry.emplace<kx::Parent>(e, kx::Parent{holder});
        made.push_back(e);
    }
    // The holder is made[0], so made[5] is Wall4 and made[8] is Wall7. Both are static meshes
    // without a parent, which leaves the kept shape and the changed scale as the only things
    // special about them.
    const entt::entity kept = made[5];
    const entt::entity grown = made[8];
    scene.UpdateWorldTransforms();
    physics.KeepShapes(scene, {kept}, scene.registry.get<kx::PhysicsBody>(kept));
    // The test holds its own reference to the kept shape, so the pointer comparison further down
    // is against an object that is still alive.
    const std::shared_ptr<ColliderShape> keptShape = Impl().kept_shapes.at(kept).shape();
    physics.PrepareShapes(scene, made);
    // An entity with a kept shape is passed over when shapes are prepared: of the 13 bodies, 12
    // get one.
    EXPECT_EQ(Impl().prepared_shapes.count(kept), 0u);
    EXPECT_EQ(Impl().prepared_shapes.size(), made.size() - 1);
    scene.registry.get<kx::Transform>(grown).scale = glm::vec3(2.0f);   // its inputs change after
    scene.UpdateWorldTransforms();
    for (entt::entity e : made) {
        SCOPED_TRACE(scene.NameOf(e));
        ASSERT_TRUE(physics.EnsureBody(scene, e));
        // Making a dynamic body takes it from its parent and rewrites its transform, so the world
        // matrices are refreshed before the shape check, and the next body, read them.
        scene.UpdateWorldTransforms();
        const kx::BodyRecord* record = Impl().FindBody(e);
        ASSERT_NE(record, nullptr);
        ExpectItsOwnShape(e, *record);
    }
    // The same object, not merely an equal one: equal contents would also pass if the shape had
    // been built a second time.
    EXPECT_EQ(Impl().Slot(*Impl().FindBody(kept))->shape, keptShape);
    // The 13 bodies made here and the floor.
    EXPECT_EQ(physics.BodyCount(), made.size() + 1);
    physics.DropPreparedShapes();
    EXPECT_TRUE(Impl().prepared_shapes.empty());
}

// A file of four nodes over one tetrahedron: a static mesh body under a parent scaled 3, a
// dynamic one stretched, a trigger, and one under a turned, unevenly scaled parent (whose world
// scale the prediction leaves to the spawn).
std::string FourBodyFile(const std::filesystem::path& dir) {
    const float points[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    const uint32_t triangles[] = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    // Points first, then triangles, with nothing between: 48 bytes of each, which is why the
    // second buffer view starts at the size of the points. The stream is a temporary, so the file
    // is closed at the end of this statement, before anyone reads it.
    std::ofstream(dir / "tetra.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(points), sizeof points)
        .write(reinterpret_cast<const char*>(triangles), sizeof triangles);
    nlohmann::json doc;
    doc["asset"] = {{"version", "2.0"}};
    doc["buffers"] = nlohmann::json::array({{{"byteLength", sizeof points + sizeof triangles}, {"uri", "tetra.bin"}}});
    doc["bufferViews"] = nlohmann::json::array({{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", sizeof points}},
                                                {{"buffer", 0}, {"byteOffset", sizeof points}, {"byteLength", sizeof triangles}}});
    doc["accessors"] = nlohmann::json::array(
        {{{"bufferView", 0}, {"componentType", 5126}, {"count", 4}, {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {1, 1, 1}}},
         {{"bufferView", 1}, {"componentType", 5125}, {"count", 12}, {"type", "SCALAR"}}});
    doc["meshes"] = nlohmann::json::array(
        {{{"primitives", nlohmann::json::array({{{"attributes", {{"POSITION", 0}}}, {"indices", 1}}})}}});
    // Nodes refer to each other by their place in this list: Big (0) holds Rock (1), and Tilted
    // (4) holds Leaning (5). Rock and Leaning have no extras, yet a mesh node like that still gets
    // a body.
    doc["nodes"] = nlohmann::json::array({
        {{"name", "Big"}, {"children", {1}}, {"scale", {3, 3, 3}}},
        {{"name", "Rock"}, {"mesh", 0}, {"translation", {0, 0, 5}}},
        {{"name", "Crate"}, {"mesh", 0}, {"scale", {1, 2, 0.5}}, {"extras", {{"kx_body", "dynamic"}}}},
        {{"name", "Zone"}, {"mesh", 0}, {"translation", {4, 0, 0}}, {"extras", {{"kx_body", "trigger"}}}},
        {{"name", "Tilted"}, {"children", {5}}, {"scale", {1, 2, 3}}, {"rotation", {0, 0.7071068, 0, 0.7071068}}},
        {{"name", "Leaning"}, {"mesh", 0}, {"translation", {9, 0, 0}}},
    });
    // Only the roots are listed; nodes 1 and 5 are reached through their parents.
    doc["scenes"] = nlohmann::json::array({{{"nodes", {0, 2, 3, 4}}}});
    doc["scene"] = 0;
    const std::filesystem::path file = dir / "cell_0_0.gltf";
    std::ofstream(file) << doc.dump();
    return file.string();
}

// A streamed cell's shapes made ahead from its prepared meshes, on another thread: each body
// takes the one made for it, the same shape it would build itself; a node whose world scale isn't
// worked out ahead builds its own.
TEST_F(LevelBodies, ShapesMadeAheadOfASpawnAreTheOnesItsBodiesWouldBuild) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kx_shapes_ahead";
    // Clears what an earlier run may have left: a fatal check below leaves the test before the
    // removal at its end.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Floor();
    Build();
    const std::shared_ptr<kx::PreparedGltf> prepared = kx::PrepareGltf(FourBodyFile(dir));
    ASSERT_TRUE(prepared);
    // The four mesh nodes share mesh 0, the only one in the file, so making that one covers them.
    ASSERT_TRUE(kx::MakePreparedMesh(scene, *prepared, 0));
    const std::vector<kx::BodyShapeRequest> requests = kx::PreparedBodyRequests(*prepared);
    // Leaning is the node left out, because of its turned and unevenly scaled parent. The requests
    // follow the order of the nodes: Rock comes first with its parent's scale of 3, then Crate
    // with its own (1, 2, 0.5).
    ASSERT_EQ(requests.size(), 3u) << "the rock, the crate and the zone";
    EXPECT_EQ(requests[0].size, glm::vec3(3.0f));
    EXPECT_EQ(requests[1].size, glm::vec3(1, 2, 0.5f));
    std::shared_ptr<const kx::PreparedBodyShapes> ahead;
    // Joined at once, so nothing runs side by side here. What is tried is that the shapes can be
    // made on a thread other than the one that owns the scene, and the join makes the result ready
    // to read.
    std::thread([&] { ahead = kx::PhysicsWorld::MakeShapesAhead(requests); }).join();

    const entt::entity root = scene.CreateEntity("Cell cell_0_0");
    ASSERT_FALSE(kx::SpawnPreparedGltf(scene, prepared, root).empty());
    std::vector<entt::entity> bodies;
    // The floor already has its body from Build, so it is left out and the four bodies of the file
    // remain.
    scene.registry.view<kx::PhysicsBody>().each([&](entt::entity e, kx::PhysicsBody&) {
        if (scene.NameOf(e) != "Floor") bodies.push_back(e);
    });
    ASSERT_EQ(bodies.size(), 4u);
    // A raw pointer is handed over, while the shared one stays in this test until its end, past
    // the last body made from these shapes.
    physics.PrepareShapes(scene, bodies, ahead.get());
    // Three of the four: Leaning had no request, so no shape made ahead exists for it, and the
    // loop below checks the one it gets in another way.
    EXPECT_EQ(physics.ShapesTakenAhead(), 3u);
    for (entt::entity e : bodies) {
        SCOPED_TRACE(scene.NameOf(e));
        ASSERT_TRUE(physics.EnsureBody(scene, e));
        ExpectItsOwnShape(e, *Impl().FindBody(e));
    }
    physics.DropPreparedShapes();
    std::filesystem::remove_all(dir);
}

// Follows one crate through its whole life: made, asked for again, parked, brought back, made anew
// and removed. The count of objects in the Bullet world is followed beside the count of records,
// since a parked body leaves the first but can still be found by its entity.
TEST_F(LevelBodies, BodiesAreMadeParkedAndRemovedOneByOne) {
    Floor();
    Build();
    const entt::entity crate = Box("Crate", {0, 0.5f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    EXPECT_TRUE(physics.EnsureBody(scene, crate));
    // Kept to show that parking does not change the id, and later that the id finds nothing once
    // the body is gone.
    const kx::PhysicsBodyId id = Impl().FindBody(crate)->body;
    EXPECT_TRUE(physics.EnsureBody(scene, crate));   // nothing new
    EXPECT_EQ(physics.BodyCount(), 2u);

    // Parked twice in a row: done once; it comes back with its id at its pose.
    const int bodies_in_world = Impl().world->getNumCollisionObjects();
    physics.SetBodyEnabled(crate, false);
    physics.SetBodyEnabled(crate, false);
    // One less and not two: the second call must find the body already parked.
    EXPECT_EQ(Impl().world->getNumCollisionObjects(), bodies_in_world - 1);
    EXPECT_FALSE(physics.IsBodyEnabled(crate));
    EXPECT_EQ(Impl().JointBodyOf(crate), kx::kNoBody);   // joints don't hold a parked body
    Run(30);
    physics.SetBodyEnabled(crate, true);
    EXPECT_EQ(Impl().FindBody(crate)->body, id);
    EXPECT_EQ(Impl().JointBodyOf(crate), id);
    EXPECT_NEAR(Position(crate).y, 0.5f, 1e-3f);

    // Made again, it replaces its body: none is left behind in the simulation.
    const int in_world = Impl().world->getNumCollisionObjects();
    ASSERT_TRUE(physics.CreateCollider(scene, crate, false).made);
    // The old body is gone from the body store as well, or the store would hold one more than
    // BodyCount. The new one is stored but not yet in the world, hence the drop by one below.
    EXPECT_EQ(Impl().bodies.Count(), physics.BodyCount());
    EXPECT_EQ(Impl().world->getNumCollisionObjects(), in_world - 1);   // the caller adds the new one

    physics.RemoveBody(crate);
    EXPECT_FALSE(physics.HasBody(crate));
    EXPECT_EQ(Impl().bodies.Find(id), nullptr);   // (its first id, long gone)
    EXPECT_EQ(physics.BodyCount(), 1u);
    physics.RemoveBody(crate);   // no body: nothing
}

TEST_F(LevelBodies, AColliderThatFailsIsLoggedByNameOrStandIn) {
    // Three vertices and one triangle with two corners the same: it has no area, so no usable
    // triangle is left for a mesh shape.
    auto line = std::make_shared<kx::Mesh>(std::vector<kx::Vertex>(3), std::vector<uint32_t>{0, 1, 1});
    const entt::entity named = scene.CreateEntity("Wire");
    const entt::entity unnamed = scene.NewEntity();
    for (entt::entity e : {named, unnamed}) {
        scene.registry.emplace_or_replace<kx::Transform>(e);
        kx::MeshRenderer r;
        r.parts.push_back(kx::MeshPart{line, nullptr});
        scene.registry.emplace<kx::MeshRenderer>(e, r);
        scene.registry.emplace<kx::PhysicsBody>(e);
    }
    // Stderr is captured around Build alone, and each log is checked afterwards, so a failed check
    // can print the whole of it.
    testing::internal::CaptureStderr();
    Build();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("warn  Collider for 'Wire' failed: a mesh shape needs at least one triangle"), std::string::npos)
        << log;
    // An entity without a name is told by its number, taken without the version part of its
    // handle.
    EXPECT_NE(log.find("Collider for 'entity " + std::to_string(entt::to_entity(unnamed)) + "' failed"),
              std::string::npos)
        << log;
    // A collider that fails does not stop the build: the summary line still comes, with no bodies
    // counted.
    EXPECT_NE(log.find("info  Physics: 0 bodies, 0 vehicles"), std::string::npos) << log;
}

TEST_F(LevelBodies, TheWorldHoldsAtMostSixtyFiveThousandFiveHundredAndThirtySixBodies) {
    // Each collider past the limit is told, up to a thousand lines; one more line counts the rest,
    // for the level's own colliders and for those made later, at the next step.
    auto collider = [&](int i) {
        const entt::entity e = scene.NewEntity();
        kx::Transform t;
        // A grid 256 wide with 2 between neighbours, so that the bodies don't pile up in one
        // place. Number 300, for example, lands at x = 88, z = 2.
        t.position = glm::vec3(static_cast<float>(i % 256) * 2.0f, 0.0f, static_cast<float>(i / 256) * 2.0f);
        scene.registry.emplace<kx::Transform>(e, t);
        scene.registry.emplace<kx::PhysicsBody>(e);
        return e;
    };
    // 1002 more than fit: 1000 are told one by one, and the last 2 are left for the line that
    // counts the rest.
    for (int i = 0; i < 65536 + 1002; ++i) collider(i);
    testing::internal::CaptureStderr();
    Build();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(physics.BodyCount(), 65536u);
    EXPECT_EQ(Count(log, "[Quillmoor] warn  Out of physics bodies\n"), 1000u);
    // On failure only the last 400 characters are printed, as the log has over a thousand lines.
    EXPECT_EQ(Count(log, "[Quillmoor] warn  Physics: 2 more colliders past the body limit were left out (only the first "
                         "1000 are told one by one)\n"),
              1u)
        << log.substr(log.size() - std::min<size_t>(log.size(), 400));

    const entt::entity later[] = {collider(0), collider(1), collider(2)};
    testing::internal::CaptureStderr();
    // The lines for single colliders are used up by the level, so these three failures are silent
    // at first and only counted.
    for (entt::entity e : later) EXPECT_FALSE(physics.EnsureBody(scene, e));
    Run(1);
    // The second step must add nothing: the count is told once and then starts again. That is also
    // why the line says 3 and not 5, the level's own 2 having been told already.
    Run(1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "Out of physics bodies"), 0u) << log;
    EXPECT_EQ(Count(log, "Physics: 3 more colliders past the body limit were left out"), 1u) << log;
}

TEST_F(LevelBodies, OutOfRangeMaterialsAreToldAndClampedAndNothingTurnsToNaN) {
    Floor();
    const float huge = std::numeric_limits<float>::infinity();   // as a level's 1e39 reads
    const float nan = std::nanf("");
    // Holds the values put in, the exact warning expected, and the values the body must end up
    // with.
    struct Case {
        const char* name;
        float mass, friction, restitution;
        const char* told;
        float used_friction, used_restitution, used_mass;
    };
    // A value too large or too small goes to the nearer end of its range, so an infinite friction
    // becomes 100 and a restitution of -2 becomes 0. A NaN has no nearer end, and friction then
    // falls back to 0.6.
    const Case cases[] = {
        {"Sticky", 1, huge, 0.1f, "Physics: 'Sticky' friction inf is out of range (0 to 100); 100 is used", 100, 0.1f, 1},
        {"Bouncy", 1, 0.6f, huge, "Physics: 'Bouncy' restitution inf is out of range (0 to 1); 1 is used", 0.6f, 1, 1},
        {"Heavy", huge, 0.6f, 0.1f, "Physics: 'Heavy' mass inf is out of range (0.01 to 1e+07); 1e+07 is used", 0.6f,
         0.1f, 1e7f},
        {"Unset", 1, nan, 0.1f, "Physics: 'Unset' friction nan is out of range (0 to 100); 0.6 is used", 0.6f, 0.1f, 1},
        {"Dull", 1, 0.6f, -2.0f, "Physics: 'Dull' restitution -2 is out of range (0 to 1); 0 is used", 0.6f, 0, 1},
    };
    std::vector<entt::entity> boxes;
    for (const Case& c : cases) {
        const entt::entity e = Box(c.name, {3.0f * static_cast<float>(boxes.size()), 2, 0}, glm::vec3(0.5f),
                                   BodyMotion::Dynamic, BodyShape::Box, c.mass);
        kx::PhysicsBody& body = scene.registry.get<kx::PhysicsBody>(e);
        body.friction = c.friction;
        body.restitution = c.restitution;
        boxes.push_back(e);
    }
    // A car on infinite springs and torque, a motor told to turn infinitely fast.
    const entt::entity car = Box("Racer", {-8, 1.2f, 0}, glm::vec3(0.9f, 0.3f, 2.0f), BodyMotion::Dynamic,
                                 BodyShape::Box, 1000.0f);
    kx::Vehicle racer;
    racer.damping = racer.stiffness = racer.torque = huge;
    racer.throttle_input = 1.0f;
    scene.registry.emplace<kx::Vehicle>(car, racer);
    // Four wheels at the corners, in the car's own space. Being children of the car is what ties
    // them to it, so the infinite springs have wheels to act through.
    for (const glm::vec3 at : {glm::vec3(-0.9f, -0.4f, -1.4f), glm::vec3(0.9f, -0.4f, -1.4f), glm::vec3(-0.9f, -0.4f, 1.4f),
                               glm::vec3(0.9f, -0.4f, 1.4f)}) {
        kx::Transform t;
        t.position = at;
        const entt::entity w = scene.CreateEntity("RacerWheel", t);
        scene.registry.emplace<kx::Wheel>(w);
        scene.registry.emplace<kx::Parent>(w, kx::Parent{car});
    }
    const entt::entity wheel = Box("Spinner", {-8, 5, 8}, glm::vec3(0.3f), BodyMotion::Dynamic, BodyShape::Sphere);
    kx::Joint motor;
    motor.kind = kx::JointKind::Motor;
    motor.a = "Spinner";
    motor.motor = huge;
    // The joint finds its body by name and stands at the same point as the spinner.
    scene.registry.emplace<kx::Joint>(scene.CreateEntity("SpinnerMotor", kx::Transform{glm::vec3(-8, 5, 8)}), motor);

    testing::internal::CaptureStderr();
    Build();
    const std::string log = testing::internal::GetCapturedStderr();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The whole line is matched, from its prefix to the line break, and exactly once: a
        // warning repeated for the same value would fail.
        EXPECT_EQ(Count(log, std::string("[Quillmoor] warn  ") + c.told + "\n"), 1u) << log;
        EXPECT_FLOAT_EQ(Body(boxes[i])->getFriction(), c.used_friction);
        EXPECT_FLOAT_EQ(Body(boxes[i])->getRestitution(), c.used_restitution);
        EXPECT_FLOAT_EQ(physics.GetMass(boxes[i]), c.used_mass);
    }
    for (const char* told : {"Physics: 'Racer' torque inf is out of range (-100000 to 100000); 100000 is used",
                             "Physics: 'Racer' stiffness inf is out of range (-10 to 10); 10 is used",
                             "Physics: 'Racer' damping inf is out of range (-3 to 3); 3 is used",
                             "Physics: 'SpinnerMotor' motor inf is out of range (-100000 to 100000); 100000 is used"})
        EXPECT_EQ(Count(log, told), 1u) << told << "\n" << log;
    Run(120);
    // Any comparison with NaN is false, so this one check catches both a box that fell through and
    // one whose position is broken. At rest the centre is at 0.5.
    for (entt::entity e : boxes) EXPECT_GT(Position(e).y, 0.3f) << scene.NameOf(e);   // on the floor, not NaN
    for (entt::entity e : {car, wheel}) {
        const glm::vec3 p = Position(e);
        EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << scene.NameOf(e);
        EXPECT_LT(p.y, 20.0f) << scene.NameOf(e);   // not thrown up by its springs
    }
}

TEST_F(LevelBodies, BoxesLandOnAPileOfCoincidentStaticBodies) {
    // Many static slabs in one place, added together at level start: a box dropped onto them and
    // one resting on them from the first frame both stay on top.
    const int slabs = 1200;
    for (int i = 0; i < slabs; ++i)
        Box("Slab", glm::vec3(0.0f, -0.5f, 0.0f), glm::vec3(4.0f, 0.5f, 4.0f), BodyMotion::Static);
    const entt::entity dropped = Box("Dropped", {-1.5f, 3.0f, 0.0f}, glm::vec3(0.5f), BodyMotion::Dynamic);
    const entt::entity resting = Box("Resting", {1.5f, 0.5f, 0.0f}, glm::vec3(0.5f), BodyMotion::Dynamic);
    Build();
    EXPECT_EQ(physics.BodyCount(), static_cast<size_t>(slabs + 2));
    Run(120);
    EXPECT_NEAR(Position(dropped).y, 0.5f, 0.05f);
    EXPECT_NEAR(Position(resting).y, 0.5f, 0.05f);
}

TEST_F(LevelBodies, EveryLevelStartsAFreshWorldAndTellsTheRagdolls) {
    Floor();
    Box("Crate", {0, 3, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    // Adding entities makes no bodies, and the simulation itself does not exist before the first
    // Build.
    EXPECT_EQ(physics.BodyCount(), 0u);
    EXPECT_EQ(physics.JoltSystem(), nullptr);
    {
        // Declared in an inner block so that it is destroyed before the physics world, and the
        // hook can be checked afterwards.
        kx::Ragdolls ragdolls;
        ragdolls.Attach(physics);
        // An empty instance is put straight into the list as a marker. If a reset did not reach
        // the ragdolls, it would still be there after Build.
        ragdolls.impl->instances.push_back(std::make_unique<kx::RagdollInstance>());
        Build();
        EXPECT_TRUE(ragdolls.impl->instances.empty());   // the reset forgot them
        Run(20);
        ragdolls.impl->instances.push_back(std::make_unique<kx::RagdollInstance>());
        Build();                                 // the same level again
        EXPECT_TRUE(ragdolls.impl->instances.empty());
        // Still the floor and the crate: building the same scene again must not leave the first
        // build's bodies beside the new ones, in the records or in the Bullet world.
        EXPECT_EQ(physics.BodyCount(), 2u);
        EXPECT_EQ(physics.JoltSystem()->getNumCollisionObjects(), 2);
    }
    // The ragdolls went first and took their hook with them.
    EXPECT_FALSE(static_cast<bool>(physics.reset_hook));
    scene.Clear();
    // An empty scene after a full one: the old bodies must go even with no hook set and nothing
    // new to build.
    Build();
    EXPECT_EQ(physics.BodyCount(), 0u);
}

} // namespace
} // namespace physics_test
