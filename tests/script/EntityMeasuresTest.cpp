// Measurements of what entities draw (bounds, skinned points), light blocking, surface state,
// detail levels, and the world calls whose body is the call layer's.
#include <gtest/gtest.h>

#include "ScriptTestHost.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "../scene/BoxEntity.h"

using namespace kx;
using scripttest::Host;

namespace {

// Host supplies the scene, the script context and Start; the constructor fills the scene, builds
// the physics world from it, starts the scripts and then hands them the entities by name. Each
// test makes its own level, so component and context writes don't carry over.
struct MeasureLevel : Host {
    PhysicsWorld physics;
    entt::entity crate, group, arm, body_less;

    // The position is local to the parent, and the part gets no material. Inside this struct the
    // name Mesh means this function, which is why MakeArm has to write kx::Mesh for the type.
    entt::entity Mesh(const std::string& name, glm::vec3 position, glm::vec3 half, entt::entity parent = entt::null) {
        Transform t;
        t.position = position;
        const entt::entity e = scene.CreateEntity(name, t);
        if (parent != entt::null) scene.registry.emplace<Parent>(e, Parent{parent});
        MeshRenderer renderer;
        renderer.parts.push_back(MeshPart{MakeBoxMesh(half, 1.0f), nullptr});
        scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
        return e;
    }

    MeasureLevel() {
        GlRendererActive = false;
        crate = test::AddBoxEntity(scene, "Crate", {5, 0.5f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic, {BodyShape::Box, 10.0f});
        // The offset puts it well clear of the crate's unit box, so counting it would change both
        // the size and the centre.
        Mesh("Sticker", {5, 3, 0}, glm::vec3(0.1f), crate);   // a child the crate's bounds ignore
        group = scene.CreateEntity("Group");
        Mesh("Left", {-1, 0, 0}, glm::vec3(0.5f), group);
        const entt::entity piece = Mesh("Piece", {0, 0, 5}, glm::vec3(0.5f), group);
        scene.registry.emplace<BreakablePiece>(piece);
        // Right's world centre is (0, 0, 5) + (1, 2, -5) = (1, 2, 0). Piece spans engine z 4.5 to
        // 5.5, far enough out to show in the group's bounds if it were counted.
        Mesh("Right", {1, 2, -5}, glm::vec3(0.5f), piece);       // under a piece: still measured
        body_less = scene.CreateEntity("Empty");
        MakeArm();
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        context.physics = &physics;
        Start();
        for (auto [name, e] : {std::pair{"crate", crate}, {"group", group}, {"arm", arm}, {"empty", body_less}})
            SetEntity(name, e);
    }

    // A skinned arm: joints Upper > Hand > Finger; vertex k is driven by the joints the table
    // gives (engine axes; the inverse binds are identities, so a vertex sits where it is).
    void MakeArm() {
        arm = scene.CreateEntity("Arm");
        const entt::entity upper = scene.CreateEntity("Upper");
        scene.registry.emplace<Parent>(upper, Parent{arm});
        const entt::entity hand = scene.CreateEntity("Hand");
        scene.registry.emplace<Parent>(hand, Parent{upper});
        const entt::entity finger = scene.CreateEntity("Finger");
        scene.registry.emplace<Parent>(finger, Parent{hand});
        std::vector<Vertex> vertices(4);
        // The numbers index skin.joints below: 0 is Upper, 1 Hand, 2 Finger. Vertex 3 is split,
        // 0.7 Upper and 0.3 Hand; unused slots name joint 0 with weight 0. Reordering skin.joints
        // would change the counts the tests expect.
        const glm::vec4 joints[] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {0, 1, 0, 0}};
        const glm::vec4 weights[] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {0.7f, 0.3f, 0, 0}};
        for (int k = 0; k < 4; ++k) {
            vertices[k].position = glm::vec3(static_cast<float>(k), 0, 0);
            vertices[k].joints = joints[k];
            vertices[k].weights = weights[k];
        }
        const entt::entity skinned = scene.CreateEntity("ArmMesh");
        scene.registry.emplace<Parent>(skinned, Parent{arm});
        MeshRenderer renderer;
        renderer.parts.push_back(MeshPart{std::make_shared<kx::Mesh>(vertices, std::vector<uint32_t>{0, 1, 2, 1, 2, 3}), nullptr});
        scene.registry.emplace<MeshRenderer>(skinned, std::move(renderer));
        Skin skin;
        skin.joints = {upper, hand, finger};
        skin.inverse_bind = {glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f)};
        scene.registry.emplace<Skin>(skinned, skin);
    }
};

TEST(EntityMeasures, BoundsMeasureWhatIsDrawn) {
    MeasureLevel level;
    // The crate alone (its child sticker is not measured): a unit box around (5, 0, 0.5).
    EXPECT_EQ(level.Eval("crate.bounds.size"), "vec3(1.000, 1.000, 1.000)");
    // Engine (x, y, z) reads as (x, -z, y) in scripts, so the engine centre (5, 0.5, 0) comes out
    // as (5, 0, 0.5).
    EXPECT_EQ(level.Eval("crate.bounds.center"), "vec3(5.000, 0.000, 0.500)");
    // The group draws nothing itself: its children, and the child under the breakable piece.
    EXPECT_EQ(level.Eval("group.bounds.min"), "vec3(-1.500, -0.500, -0.500)");
    // Left and Right together span engine x -1.5 to 1.5, y -0.5 to 2.5 and z -0.5 to 0.5; engine y
    // becomes script z, hence the 2.5. Counting Piece would pull the script y of the minimum down
    // to -5.5.
    EXPECT_EQ(level.Eval("group.bounds.max"), "vec3(1.500, 0.500, 2.500)");
    EXPECT_EQ(level.Eval("empty.bounds"), "nil");
    // A skinned mesh counts its posed vertices: x from 0 to 3.
    EXPECT_EQ(level.Eval("arm.bounds.size.x"), "3.0");
}

TEST(EntityMeasures, SkinnedPointsOfABone) {
    MeasureLevel level;
    // Vertex 3 gives Hand a weight of 0.3: the default threshold drops it, min_weight = 0.3 keeps
    // it, so the bound is inclusive, and 0 passes even vertices Hand doesn't move. An unknown bone
    // or mesh name gives an empty table. In the last row the script y is the negated engine z of
    // 0, which prints as -0.000.
    const std::pair<const char*, const char*> cases[] = {
        {"#arm:skinned_points('Hand')", "2"},                           // hand and finger vertices
        {"#arm:skinned_points('Hand', {children = false})", "1"},
        {"#arm:skinned_points('Hand', {min_weight = 0})", "4"},          // every vertex of the mesh
        {"#arm:skinned_points('Hand', {min_weight = 0.3, children = false})", "2"},
        {"#arm:skinned_points('Nose')", "0"},
        {"#arm:skinned_points('Hand', {mesh = 'Arm'})", "2"},            // the parent's name
        {"#arm:skinned_points('Hand', {mesh = 'Leg'})", "0"},
        {"arm:skinned_points('Hand', {children = false})[1]", "vec3(1.000, -0.000, 0.000)"},
    };
    for (auto [expression, value] : cases) EXPECT_EQ(level.Eval(expression), value) << expression;
}

TEST(EntityMeasures, LightBlockingHairSurfaceAndDetail) {
    MeasureLevel level;
    ASSERT_EQ(level.Run("empty.blocks_light = false; crate.blocks_light = false"), "");
    // Empty has no mesh: the write raises no error but leaves nothing behind, and it still reads
    // as blocking.
    EXPECT_EQ(level.Eval("empty.blocks_light"), "true");
    EXPECT_EQ(level.Eval("crate.blocks_light"), "false");
    EXPECT_EQ(level.Eval("crate.hair_visible"), "nil");
    EXPECT_EQ(level.Eval("crate:hair_points()"), "nil");
    HairGroom& groom = level.scene.registry.emplace<HairGroom>(level.body_less);
    groom.world_points = {{1, 2, 3}};
    groom.hair_points = {{0, 0, 1}};
    ASSERT_EQ(level.Run("empty.hair_visible = false"), "");
    EXPECT_FALSE(groom.visible);
    // Both point lists are turned into script axes: (1, 2, 3) reads as (1, -3, 2). The argument
    // true picks hair_points instead of world_points.
    EXPECT_EQ(level.Eval("empty:hair_points()[1]"), "vec3(1.000, -3.000, 2.000)");
    EXPECT_EQ(level.Eval("empty:hair_points(true)[1]"), "vec3(0.000, -1.000, 0.000)");

    struct Case {
        const char* call;
        const char* read;
        const char* value;
    };
    // The rows run in order on one crate. Setting wet without a wet_line leaves the line at 1.0,
    // while a wet_line given along with it wins. Dust 7 is clamped to 1 and a NaN mud is ignored.
    // The long decimals are floats such as 1.8f widened to Lua's doubles.
    const Case surfaces[] = {
        {"crate:surface()", "s.wet .. ' ' .. s.wet_line .. ' ' .. tostring(s.auto) .. ' ' .. s.height .. ' ' .. s.feet .. ' ' .. tostring(s.ground)",
         "0.0 0.0 true 1.7999999523163 0.0 nil"},
        {"crate:surface{wet = 0.5}", "s.wet .. ' ' .. s.wet_line", "0.5 1.0"},
        {"crate:surface{wet = 0}", "s.wet .. ' ' .. s.wet_line", "0.0 1.0"},
        {"crate:surface{wet = 0.5, wet_line = 0.3}", "s.wet_line", "0.30000001192093"},
        {"crate:surface{dust = 7, mud = 0/0, auto = false}", "s.dust .. ' ' .. s.mud .. ' ' .. tostring(s.auto)", "1.0 0.0 false"},
    };
    for (const Case& c : surfaces)
        EXPECT_EQ(level.Eval(std::string("(function() local s = ") + c.call + " return " + c.read + " end)()"),
                  c.value)
            << c.call;
    // The group finds the state of a descendant before it makes its own.
    const entt::entity left = level.scene.FindEntity("Left");
    level.scene.registry.emplace<SurfaceState>(left).ground_kind = 1;
    // The write has to land on Left's state; a second one on the group would leave two states for
    // one object.
    EXPECT_EQ(level.Eval("group:surface{mud = 0.25}.ground"), "mud");
    EXPECT_FLOAT_EQ(level.scene.registry.get<SurfaceState>(left).mud, 0.25f);
    EXPECT_FALSE(level.scene.registry.all_of<SurfaceState>(level.group));

    EXPECT_EQ(level.Eval("empty:lod_info().levels .. ' ' .. tostring(empty:lod_info().impostor)"), "0 false");
    MeshRenderer& renderer = level.scene.registry.get<MeshRenderer>(level.crate);
    auto impostor = std::make_shared<Material>();
    impostor->motion.x = MotionImpostorOct;
    renderer.lods.push_back(MeshLod{renderer.parts, 0.25f});
    renderer.lods.push_back(MeshLod{{MeshPart{renderer.parts[0].mesh, impostor}}, 0.05f});
    // The count covers the two entries in lods and not the base parts. The impostor answer comes
    // from the flag in motion.x of the last level's material.
    EXPECT_EQ(level.Eval("crate:lod_info().levels .. ' ' .. tostring(crate:lod_info().impostor)"), "2 true");
}

TEST(EntityMeasures, WorldCallsOfTheCallLayer) {
    MeasureLevel level;
    ASSERT_EQ(level.Run("destruction.anchor_field(vec3(1, 2, 3), vec3(-1, 2, -0.5))"), "");
    ASSERT_EQ(level.context.destruction_fields.size(), 1u);
    const DestructionField& field = level.context.destruction_fields[0];
    EXPECT_EQ(field.kind, 4);
    // The centre (1, 2, 3) is (1, 3, -2) in engine axes. The half size loses its signs and swaps y
    // and z to (1, 0.5, 2), so min is (0, 2.5, -4); without dropping the signs, min and max would
    // cross.
    EXPECT_EQ(field.min, glm::vec3(0, 2.5f, -4));
    EXPECT_EQ(field.max, glm::vec3(2, 3.5f, 0));
    EXPECT_EQ(field.owner, -1);
    EXPECT_FLOAT_EQ(field.expires_at, -1.0f);

    EXPECT_EQ(level.Eval("crowds.walkable(0, vec3(0, 0, 0))"), "0");
    EXPECT_EQ(level.Eval("crowds.centre(0)"), "vec3(0.000, 0.000, 0.000)");
    // A crowd index that names no crowd answers with zeros, but a fraction is a script error,
    // which Run returns as text.
    EXPECT_NE(level.Run("crowds.centre(1.5)"), "");
    EXPECT_EQ(level.Eval("water_height(vec3(0, 0, 0))"), "nil");
    EXPECT_EQ(level.Eval("water_flow(vec3(0, 0, 0))"), "nil");

    // No player: nothing stored; a point is stored in engine axes.
    ASSERT_EQ(level.Run("set_checkpoint()"), "");
    EXPECT_FALSE(level.context.checkpoint_set);
    ASSERT_EQ(level.Run("set_checkpoint(vec3(1, 2, 3))"), "");
    EXPECT_TRUE(level.context.checkpoint_set);
    EXPECT_EQ(level.context.checkpoint, glm::vec3(1, 3, -2));
    level.context.player_entity = level.crate;
    ASSERT_EQ(level.Run("set_checkpoint()"), "");
    // With a player set, the call without a point takes the player's position and replaces the
    // stored one.
    EXPECT_EQ(level.context.checkpoint, glm::vec3(5, 0.5f, 0));

    // A factor is kept under the handle, even a gone one's, until that entity is destroyed.
    ASSERT_EQ(level.Run("crate:buoyancy(0.5); group:buoyancy(0/0)"), "");
    EXPECT_FLOAT_EQ(level.physics.buoyancy.at(level.crate), 0.5f);
    // A NaN factor is dropped before it reaches the map, so the group has no entry at all.
    EXPECT_FALSE(level.physics.buoyancy.contains(level.group));
    level.impl().DestroyEntityTree(level.crate);
    EXPECT_FALSE(level.physics.buoyancy.contains(level.crate));
    // The script variable still holds the destroyed crate's handle, and the call stores a new
    // entry under it without an error.
    ASSERT_EQ(level.Run("crate:buoyancy(2)"), "");
    EXPECT_FLOAT_EQ(level.physics.buoyancy.at(level.crate), 2.0f);
}

} // namespace
