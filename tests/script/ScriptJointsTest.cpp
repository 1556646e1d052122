// Joints and ropes from scripts against a real physics world: what joint{} stores, rope{}
// hanging a lamp from a beam, the drawn rope lines, and the Entity members that read, retune and
// break joints.
#include <gtest/gtest.h>

#include <cmath>

#include "ScriptTestHost.h"
#include "physics/PhysicsWorld.h"
#include "physics/RopeLine.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "../scene/BoxEntity.h"

using namespace kx;
using scripttest::Host;

namespace {

// The search goes on one character after each hit, so overlapping matches are counted too.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A floor, a fixed beam 3 m up, a lamp under it, a crate, a door beside a post and a marker
// without a body (engine axes: Y up).
struct JointLevel : Host {
    PhysicsWorld physics;
    // Step needs a movement input. This one keeps its default values throughout, so only the
    // bodies' own physics is at work.
    MoveIntent move;
    entt::entity beam, lamp, crate, door, post, marker;

    // `half` holds half extents in engine axes: the crate with 0.5 is a cube of 1 m.
    entt::entity Box(const std::string& name, glm::vec3 position, glm::vec3 half, BodyMotion motion, float mass = 1.0f) {
        return test::AddBoxEntity(scene, name, position, half, motion, {BodyShape::Box, mass});
    }
    JointLevel() {
        // These tests create no GL context, so the flag is cleared before anything could make a
        // mesh.
        GlRendererActive = false;
        // The floor's centre is half a metre down, which puts its top at y = 0.
        Box("Floor", {0, -0.5f, 0}, {50, 0.5f, 50}, BodyMotion::Static);
        beam = Box("Beam", {0, 3, 0}, {1, 0.1f, 0.1f}, BodyMotion::Static);
        lamp = Box("Lamp", {0, 2, 0}, glm::vec3(0.1f), BodyMotion::Dynamic, 2.0f);
        crate = Box("Crate", {5, 0.5f, 0}, glm::vec3(0.5f), BodyMotion::Dynamic, 10.0f);
        post = Box("Post", {-5, 1, 0}, {0.1f, 1, 0.1f}, BodyMotion::Static);
        // The door reaches from x = -4.85 to -4.05 and the post ends at -4.9, so they stand 5 cm
        // apart and don't touch.
        door = Box("Door", {-4.45f, 1, 0}, {0.4f, 0.9f, 0.05f}, BodyMotion::Dynamic, 5.0f);
        Transform t;
        t.position = {0, 0, 5};
        marker = scene.CreateEntity("Marker", t);
        // The order counts: the world transforms are brought up to date before the physics world
        // is built from the scene, and the context gets that world before Start, so that the
        // scripts have it from the beginning.
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        context.physics = &physics;
        Start();
        // The objects become Lua globals under these names, which the script texts in the tests
        // rely on. This needs the Lua state that Start made.
        for (auto [name, e] : {std::pair{"beam", beam}, {"lamp", lamp}, {"crate", crate}, {"door", door},
                               {"post", post}, {"marker", marker}})
            SetEntity(name, e);
    }
    void Frames(int n) {
        for (int i = 0; i < n; ++i) {
            // A frame steps the physics, then carries the new poses into the world transforms,
            // then runs the scripts, so scripts see the poses of the same frame. Sixty frames are
            // one second.
            physics.Step(1.0f / 60.0f, scene, move);
            scene.UpdateWorldTransforms();
            scripts.Update(1.0f / 60.0f);
        }
    }
    // The global must hold an entity with a Joint. The reference points into the registry, so it
    // must not be kept once joints are removed.
    const Joint& JointOf(const std::string& global) {
        entt::entity e = entt::null;
        lua_getglobal(L(), global.c_str());
        ScriptSystem::Impl::ToEntity(L(), -1, e);
        lua_pop(L(), 1);
        return scene.registry.get<Joint>(e);
    }
    float Height(entt::entity e) { return scene.WorldMatrix(e)[3].y; }
};

TEST(ScriptJoints, JointStoresWhatItsOptionsSay) {
    JointLevel level;
    struct Case {
        // `options` is the text between the braces of joint{}. The checks are plain function
        // pointers, so their lambdas can't capture anything.
        const char* options;
        void (*check)(const Joint&);
    };
    const Case cases[] = {
        {"type = 'hinge', a = door, b = post, min = 10", [](const Joint& j) {
             EXPECT_EQ(j.kind, kx::JointKind::Hinge);
             // One limit is enough to switch the pair on. The missing one is 0, and the two are
             // not swapped even though min is then above max.
             EXPECT_TRUE(j.has_ang_limits);
             EXPECT_FLOAT_EQ(j.ang_min, 10.0f);
             EXPECT_FLOAT_EQ(j.ang_max, 0.0f);
             EXPECT_FALSE(j.has_lin_limits);
             EXPECT_FALSE(j.frame_from_node);
             // The hinge turns about the last slot: script up is engine up.
             EXPECT_NEAR(j.up.y, 1.0f, 1e-6f);
             EXPECT_NEAR(j.axis.z, -1.0f, 1e-6f);   // the normal: axis x engine X (axis is vertical)
         }},
        {"a = door, b = post", [](const Joint& j) {   // a point joint keeps the axis first
             EXPECT_EQ(j.kind, kx::JointKind::Point);
             EXPECT_NEAR(j.axis.y, 1.0f, 1e-6f);
             EXPECT_NEAR(glm::dot(j.axis, j.normal), 0.0f, 1e-6f);
             // Axis, normal and up form a right-handed frame of unit vectors: up is the cross
             // product of the other two.
             EXPECT_NEAR(glm::length(glm::cross(j.axis, j.normal) - j.up), 0.0f, 1e-6f);
             EXPECT_NEAR(j.pivot.x, -4.45f, 1e-5f);   // at defaults to a's position
         }},
        {"type = 'slider', a = door, max = 2, axis = vec3(1, 0, 0)", [](const Joint& j) {
             // The same `min` and `max` options are lengths for a slider and angles for a hinge,
             // so here they land in the linear limits.
             EXPECT_TRUE(j.has_lin_limits);
             EXPECT_FLOAT_EQ(j.lin_min, 0.0f);
             EXPECT_FLOAT_EQ(j.lin_max, 2.0f);
             EXPECT_NEAR(j.axis.x, 1.0f, 1e-6f);
             // A horizontal axis is crossed with engine up: (1, 0, 0) x (0, 1, 0) = (0, 0, 1),
             // which has no y part. For a vertical axis that product would be zero, so the hinge
             // above uses engine X instead.
             EXPECT_NEAR(j.normal.y, 0.0f, 1e-6f);   // reference axis was engine up
         }},
        {"a = door, axis = vec3(0, 0, 0), at = vec3(0/0, 1, 1)", [](const Joint& j) {
             EXPECT_NEAR(j.axis.y, 1.0f, 1e-6f);     // a null axis is engine up
             EXPECT_NEAR(j.pivot.x, -4.45f, 1e-5f);  // a NaN anchor counts as absent
         }},
        {"type = 'distance', a = door, length = -3, solver_steps = 100, break_impulse = -1, motor_max = -5, "
         "collide = 1, swing = 20",
         [](const Joint& j) {
             EXPECT_FALSE(j.has_lin_limits);   // length doesn't enable the limits
             EXPECT_FLOAT_EQ(j.lin_max, 0.0f);
             // The steps are held between 0 and 64: 100 becomes 64 here, and -2 becomes 0 in the
             // next case. A negative length, break impulse or motor limit becomes 0.
             EXPECT_EQ(j.solver_steps, 64);
             EXPECT_FLOAT_EQ(j.break_force, 0.0f);
             EXPECT_FLOAT_EQ(j.motor_max, 0.0f);
             EXPECT_FALSE(j.collide);          // only a boolean counts
             // Giving swing alone leaves twist at 0. The next case gives neither, and swing is
             // then 45.
             EXPECT_FLOAT_EQ(j.swing, 20.0f);
             EXPECT_FLOAT_EQ(j.twist, 0.0f);
         }},
        {"a = door, solver_steps = -2, collide = true, length = 0/0", [](const Joint& j) {
             EXPECT_EQ(j.solver_steps, 0);
             EXPECT_TRUE(j.collide);
             EXPECT_FLOAT_EQ(j.swing, 45.0f);
         }},
    };
    for (const Case& c : cases) {
        // Run returns an empty text on success. `j` is overwritten in each round, so JointOf reads
        // the joint just made.
        ASSERT_EQ(level.Run(std::string("j = joint{") + c.options + "}"), "") << c.options;
        ASSERT_EQ(level.Eval("j"), "Entity(Joint)") << c.options;
        // The expectations sit in the lambdas above, so without this trace a failure wouldn't say
        // which options it belongs to.
        SCOPED_TRACE(c.options);
        c.check(level.JointOf("j"));
    }
    EXPECT_EQ(level.Eval("joint{a = door, name = 'Latch'}"), "Entity(Latch)");
}

TEST(ScriptJoints, JointRefusesUnknownKindsMissingEndsAndBodilessOnes) {
    JointLevel level;
    // The number of Joint components is compared at the end, so a refused call must not leave a
    // half-made joint behind.
    const size_t joints_before = level.scene.registry.storage<Joint>().size();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(level.Eval("joint{type = 'spring', a = door}"), "nil");
    EXPECT_EQ(level.Eval("joint{b = door}"), "nil");
    EXPECT_EQ(level.Eval("joint()"), "nil");
    // The marker is a real entity with a transform, but it has no body for the physics to hold on
    // to.
    EXPECT_EQ(level.Eval("joint{a = door, b = marker}"), "nil");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "[Quillmoor] warn  joint{}: Marker has no body (a collider, or a limp character's part after :ragdoll{})"), 1u) << log;
    // The whole message and its prefix are each found once, so the three refusals before it log
    // nothing under this prefix and only return nil.
    EXPECT_EQ(Count(log, "joint{}"), 1u) << log;
    EXPECT_EQ(level.scene.registry.storage<Joint>().size(), joints_before);
}

TEST(ScriptJoints, RopeHangsTheLampDrawsItAndBreaks) {
    JointLevel level;
    ASSERT_EQ(level.Run("r = rope{a = lamp, b = beam, length = 1}"), "");
    EXPECT_EQ(level.Eval("r"), "Entity(Rope)");
    EXPECT_EQ(level.Eval("r.joint.type"), "distance");
    // A rope is an entity with an ordinary distance joint. Its length becomes the upper linear
    // limit, and it gets 16 solver steps.
    const Joint& joint = level.JointOf("r");
    EXPECT_EQ(joint.solver_steps, 16);
    EXPECT_FLOAT_EQ(joint.lin_max, 1.0f);
    // Two seconds give the lamp time to settle, or to fall to the floor if the rope doesn't hold.
    level.Frames(120);
    EXPECT_NEAR(level.Height(level.lamp), 2.0f, 0.1f);   // about 1 m under the beam, not on the floor
    // The ends are stored the other way round: the call gave the lamp as `a`, but the joint reads
    // the beam as `a` and the lamp as `b`.
    EXPECT_EQ(level.Eval("r.joint.built and not r.joint.broken and r.joint.a == beam and r.joint.b == lamp"), "true");
    // The drawn line is keyed by "rope:" and the number of the rope's entity, and its first
    // segment is named "Rope " plus that key. That is how the test finds it in the scene.
    const std::string key = "Rope rope:" + std::to_string(static_cast<uint32_t>(level.scene.FindEntity("Rope")));
    const entt::entity line = level.scene.FindEntity(key);
    ASSERT_NE(line, entt::null) << key;
    EXPECT_TRUE(level.scene.registry.get<MeshRenderer>(line).visible);

    EXPECT_EQ(level.Eval("r:break_joint()"), "true");
    // The second call returns false because the joint is already broken, so a script can tell
    // whether its own call did it.
    EXPECT_EQ(level.Eval("r:break_joint()"), "false");
    level.Frames(60);
    // One second is enough to fall the roughly 2 m to the floor, where the lamp's centre rests
    // near 0.1.
    EXPECT_LT(level.Height(level.lamp), 0.5f);
    EXPECT_EQ(level.Eval("r.joint.built and r.joint.broken"), "true");
    // The rope's entity and its joint can still be read after the break, but the drawn line is
    // destroyed and the rope leaves the drawer's list.
    EXPECT_FALSE(level.scene.registry.valid(line));
    EXPECT_TRUE(level.impl().ropes.empty());
}

TEST(ScriptJoints, RopeErrorsAndThePlayerEnd) {
    JointLevel level;
    ::testing::internal::CaptureStderr();
    // The same object at both ends and a missing end are refused with the same message, hence the
    // count of two.
    EXPECT_EQ(level.Eval("rope{a = lamp, b = lamp}"), "nil");
    EXPECT_EQ(level.Eval("rope{a = lamp}"), "nil");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "[Quillmoor] error Script rope: needs two different objects, a= and b="), 2u) << log;

    // The crate takes the part of the player. A rope with the player at one end makes no joint and
    // isn't listed: the call returns the entity at the other end, here the post.
    level.context.player_entity = level.crate;
    level.SetEntity("player", level.crate);
    const size_t joints_before = level.scene.registry.storage<Joint>().size();
    EXPECT_EQ(level.Eval("rope{a = player, b = post}"), "Entity(Post)");
    EXPECT_EQ(level.scene.registry.storage<Joint>().size(), joints_before);
    EXPECT_TRUE(level.impl().ropes.empty());
}

TEST(ScriptJoints, TheDrawerSagsASlackRope) {
    JointLevel level;
    // Ends 3 m apart on a 5 m rope: sag 0.5 * sqrt(25 - 9) = 2.
    ASSERT_EQ(level.Run("lamp.position = vec3(3, 0, 3)"), "");
    // The lamp was moved by a script and no frame runs here, so the world transforms are updated
    // by hand. A physics step would let the lamp fall and change the 3 m distance.
    level.scene.UpdateWorldTransforms();
    ASSERT_EQ(level.Run("r = rope{a = lamp, b = beam, length = 5, color = vec3(1, 0, 0)}"), "");
    // While draw_rope is the engine's own the drawer doesn't call it: what it draws is kept to
    // compare with a call through Lua below.
    level.impl().RunFrameHooks();
    const std::string key = "rope:" + std::to_string(static_cast<uint32_t>(level.scene.FindEntity("Rope")));
    // The transforms are copied, because the second drawing reuses the same entities and would
    // overwrite what is to be compared.
    const auto drawn = [&] {
        std::vector<Transform> parts;
        for (entt::entity e : level.impl().drawn_ropes.at(key).segments) parts.push_back(level.scene.registry.get<Transform>(e));
        return parts;
    };
    const std::vector<Transform> own = drawn();
    // A sagging rope is drawn through nine points, which gives eight segments.
    ASSERT_EQ(own.size(), 8u);
    // The new draw_rope notes what it was given and passes it on to the saved one. The drawer has
    // to notice that the global was replaced and call it through Lua.
    ASSERT_EQ(level.Run("seen = {}; local draw = draw_rope; "
                        "draw_rope = function(k, a, b, s) seen = {key = k, sag = s.sag, width = s.width, red = s.color.x}; "
                        "draw(k, a, b, s) end"),
              "");
    level.impl().RunFrameHooks();
    EXPECT_EQ(level.Eval("seen.sag"), "2.0");
    // The width comes from a float, and 0.03 has no exact float, so it is compared with a
    // tolerance. The sag of 2 is exact.
    EXPECT_EQ(level.Eval("math.abs(seen.width - 0.03) < 1e-6"), "true");
    EXPECT_EQ(level.Eval("seen.red"), "1.0");
    const std::vector<Transform> called = drawn();
    ASSERT_EQ(called.size(), own.size());
    for (size_t i = 0; i < own.size(); ++i) {
        // The comparison is exact: both ways of drawing must come to the same numbers, not just to
        // similar ones.
        EXPECT_EQ(called[i].position, own[i].position) << i;
        EXPECT_EQ(called[i].rotation, own[i].rotation) << i;
        EXPECT_EQ(called[i].scale, own[i].scale) << i;
    }
    EXPECT_EQ(level.Eval("seen.key == 'rope:' .. tostring(" +
                         std::to_string(static_cast<uint32_t>(level.scene.FindEntity("Rope"))) + ")"), "true");
    // A drawer that fails is quiet, and the rope stays listed.
    ASSERT_EQ(level.Run("draw_rope = function() error('no') end"), "");
    level.impl().RunFrameHooks();
    EXPECT_EQ(level.impl().ropes.size(), 1u);
    // Without its Joint the rope has nothing left to follow, and the next run of the hooks takes
    // it off the list.
    level.scene.registry.remove<Joint>(level.scene.FindEntity("Rope"));
    level.impl().RunFrameHooks();
    EXPECT_TRUE(level.impl().ropes.empty());
}

TEST(ScriptJoints, DrawRopePointsSegmentsAndRemoval) {
    JointLevel level;
    struct Case {
        const char* call;
        size_t visible;       // segments shown
        float middle_drop;    // engine y of the middle point below the straight line
    };
    // A straight rope needs one segment and a sagging one eight. A NaN sag counts as none. Script
    // z is engine y, so both ends are at a height of 1.
    const Case cases[] = {
        {"draw_rope('a', vec3(0, 0, 1), vec3(2, 0, 1))", 1, 0.0f},
        {"draw_rope('a', vec3(0, 0, 1), vec3(2, 0, 1), {sag = 0.5, hook = true})", 8, 0.5f},
        {"draw_rope('a', vec3(0, 0, 1), vec3(2, 0, 1), {sag = 0/0})", 1, 0.0f},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(level.Run(c.call), "") << c.call;
        const RopeLine& line = level.impl().drawn_ropes.at("a");
        size_t visible = 0;
        // All cases share the key 'a', so the last one still owns the eight segments of the case
        // before and shows one of them. The visible ones are counted, not the size of the list.
        for (entt::entity e : line.segments) visible += level.scene.registry.get<MeshRenderer>(e).visible;
        EXPECT_EQ(visible, c.visible) << c.call;
        if (c.visible == 8) {
            // Segment 3 (points 3 and 4) sits at the middle point, the pair's second.
            const glm::vec3 middle = level.scene.registry.get<Transform>(line.segments[3]).position;
            EXPECT_NEAR(middle.y, 1.0f - c.middle_drop, 1e-5f) << c.call;
            EXPECT_TRUE(level.scene.registry.get<MeshRenderer>(line.hook).visible);
        }
    }
    EXPECT_NE(level.scene.FindEntity("Rope a"), entt::null);
    EXPECT_NE(level.scene.FindEntity("Rope a Hook"), entt::null);
    // A call without the second end removes the rope together with its hook. Doing this for a key
    // that was never drawn is no error.
    ASSERT_EQ(level.Run("draw_rope('a', vec3(0, 0, 1))"), "");
    EXPECT_EQ(level.scene.FindEntity("Rope a"), entt::null);
    EXPECT_TRUE(level.impl().drawn_ropes.empty());
    EXPECT_EQ(level.Run("draw_rope('never')"), "");
    EXPECT_NE(level.Run("draw_rope(1, vec3(0, 0, 0))"), "");   // the key must be a string

    ASSERT_EQ(level.Run("draw_rope('b', vec3(0, 0, 1), vec3(2, 0, 1))"), "");
    // The scene outlives the scripts, so Stop must take away the ropes that are still drawn.
    level.scripts.Stop();
    EXPECT_EQ(level.scene.FindEntity("Rope b"), entt::null);
}

TEST(ScriptJoints, DrawnRopesAreCapped) {
    JointLevel level;
    ::testing::internal::CaptureStderr();
    // The limit is 1024, so both k1025 and k1026 are refused. The warning comes once and names the
    // first of them.
    ASSERT_EQ(level.Run("for i = 1, 1026 do draw_rope('k' .. i, vec3(0, 0, 1), vec3(1, 0, 1)) end"), "");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(level.impl().drawn_ropes.size(), 1024u);
    EXPECT_EQ(Count(log, "draw_rope:"), 1u) << log;
    EXPECT_EQ(Count(log, "\"k1025\""), 1u) << log;
}

TEST(ScriptJoints, EntityJointMembers) {
    JointLevel level;
    // In engine axes the anchor is (-4.95, 1, 0), inside the post and at the height of its centre.
    ASSERT_EQ(level.Run("h = joint{type = 'hinge', a = door, b = post, at = vec3(-4.95, 0, 1)}"), "");
    // The checks on `built` come after the physics has stepped, not right after joint{}.
    level.Frames(2);
    EXPECT_EQ(level.Eval("h.joint.built"), "true");
    // set_joint treats its values as joint{} does: the negative motor limit and break impulse
    // become 0. Options that are left out are not part of the call.
    ASSERT_EQ(level.Run("ok = h:set_joint{motor = 30, motor_max = -5, break_impulse = -1, enabled = false}"), "");
    EXPECT_EQ(level.Eval("ok"), "true");
    const Joint& j = level.JointOf("h");
    EXPECT_FLOAT_EQ(j.motor, 30.0f);
    EXPECT_FLOAT_EQ(j.motor_max, 0.0f);
    EXPECT_FLOAT_EQ(j.break_force, 0.0f);
    EXPECT_FALSE(j.enabled);
    EXPECT_EQ(level.Eval("h.joint.enabled"), "false");
    // The crate has no Joint. Its members answer with false or nil instead of an error, while an
    // argument that is no table does raise one, as the last call shows.
    EXPECT_EQ(level.Eval("crate:set_joint{}"), "false");
    EXPECT_EQ(level.Eval("crate.joint"), "nil");
    EXPECT_EQ(level.Eval("crate:break_joint()"), "false");
    EXPECT_NE(level.Run("h:set_joint(1)"), "");

    // A joint whose body went still reads, without that end.
    ASSERT_EQ(level.Run("k = joint{a = crate, b = door}"), "");
    level.impl().DestroyEntityTree(level.crate);
    // The destroyed crate reads as nil and the other end is still reported, so a script can find
    // out which side is gone.
    EXPECT_EQ(level.Eval("k.joint.a"), "nil");
    EXPECT_EQ(level.Eval("k.joint.b == door"), "true");

    // Breakables queue their break; anything else refuses.
    level.scene.registry.emplace<Breakable>(level.lamp);
    EXPECT_EQ(level.Eval("lamp:break_apart()"), "true");
    EXPECT_EQ(level.Eval("lamp:break_apart(vec3(1, 2, 3), 50)"), "true");
    EXPECT_EQ(level.Eval("door:break_apart()"), "false");
    ASSERT_EQ(level.context.pending_breaks.size(), 2u);
    // Without arguments the break is placed at the object's world position with an impulse of 200.
    EXPECT_EQ(level.context.pending_breaks[0].point, glm::vec3(level.scene.WorldMatrix(level.lamp)[3]));
    EXPECT_FLOAT_EQ(level.context.pending_breaks[0].impulse, 200.0f);
    // Script (x, y, z) is engine (x, z, -y), so vec3(1, 2, 3) arrives as (1, 3, -2).
    EXPECT_EQ(level.context.pending_breaks[1].point, glm::vec3(1, 3, -2));
    EXPECT_FLOAT_EQ(level.context.pending_breaks[1].impulse, 50.0f);
    EXPECT_EQ(level.Eval("lamp.broken"), "false");
    // break_apart only puts a request in the queue, so `broken` was still false above. Nothing
    // works the queue off in this test, and the flag is set by hand to show that the member reads
    // the component.
    level.scene.registry.get<Breakable>(level.lamp).broken = true;
    EXPECT_EQ(level.Eval("lamp.broken"), "true");
}

// A chain of three links (index 0..2) and a reach joint at index 1 that is not a link: breaking
// it takes the links of higher index with it.
TEST(ScriptJoints, BreakingAChainJointBreaksItsLaterLinks) {
    JointLevel level;
    const entt::entity chain = level.scene.CreateEntity("Chain");
    Rope& rope = level.scene.registry.emplace<Rope>(chain);
    rope.length = 3.0f;
    rope.chain = true;
    struct Made {
        std::int32_t index;
        bool link;   // the component's reach flag marks the chain's links
    };
    // The last entry shares index 1 with a link but is not one itself. It is the joint that the
    // script breaks below.
    const Made made[] = {{0, true}, {1, true}, {2, true}, {1, false}};
    std::vector<entt::entity> joints;
    for (const Made& m : made) {
        const entt::entity e = level.scene.CreateEntity("ChainJoint");
        Joint j;
        j.chain = chain;
        j.chain_index = m.index;
        j.reach = m.link;
        j.a = "Door";
        level.scene.registry.emplace<Joint>(e, j);
        joints.push_back(e);
        rope.joints.push_back(e);
    }
    rope.pieces = {level.door, level.crate};
    level.SetEntity("c", chain);
    level.SetEntity("reach", joints[3]);
    EXPECT_EQ(level.Eval("reach:break_joint()"), "true");
    // Link 2 has a higher index than the broken joint and goes with it. Link 1 has the same index
    // and stays, as does link 0. The fourth entry is the broken joint itself.
    const bool broken[] = {false, false, true, true};
    for (size_t i = 0; i < joints.size(); ++i)
        EXPECT_EQ(level.scene.registry.get<Joint>(joints[i]).broken, broken[i]) << i;
    // The destroyed door drops out of the pieces a script sees, so the crate moves up to first
    // place. The joints are entities of their own and still count four, the broken ones included.
    level.impl().DestroyEntityTree(level.door);
    EXPECT_EQ(level.Eval("#c.rope.pieces .. ' ' .. #c.rope.joints .. ' ' .. c.rope.length .. ' ' .. tostring(c.rope.chain)"),
              "1 4 3.0 true");
    EXPECT_EQ(level.Eval("c.rope.pieces[1] == crate"), "true");
}

TEST(RopeLines, SegmentsAreNamedReusedAndHidden) {
    GlRendererActive = false;
    Scene scene;
    RopeLine line;
    line.Create(scene, "Grapple Rope");
    std::vector<glm::vec3> nine;
    // Nine points make eight segments.
    for (int i = 0; i <= 8; ++i) nine.push_back({static_cast<float>(i), 0, 0});
    line.Draw(nine, RopeStyle{});
    ASSERT_EQ(line.segments.size(), 8u);
    // The first segment has the plain name and the others are numbered from 2, so the plain name
    // finds the start of the line.
    EXPECT_EQ(scene.NameOf(line.segments[0]), "Grapple Rope");
    EXPECT_EQ(scene.NameOf(line.segments[1]), "Grapple Rope 2");
    EXPECT_EQ(scene.NameOf(line.segments[7]), "Grapple Rope 8");
    const std::vector<glm::vec3> five(nine.begin(), nine.begin() + 5);
    // Five points need four segments. The other four are hidden and not destroyed, so a later,
    // longer line can use them again.
    line.Draw(five, RopeStyle{});
    ASSERT_EQ(line.segments.size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(scene.registry.get<MeshRenderer>(line.segments[i]).visible, i < 4) << i;

    // Two points 3 m apart, width 0.02, hook on: one segment and the hook at the first point;
    // a first pair that coincides gives neither.
    RopeStyle hooked;
    hooked.hook = true;
    const glm::vec3 two[] = {{0, 3, 0}, {0, 0, 0}};
    line.Draw(two, hooked);
    const Transform& t = scene.registry.get<Transform>(line.segments[0]);
    // The segment mesh is stretched to fit: the width goes into x and the distance between the
    // points into y.
    EXPECT_NEAR(t.scale.x, 0.02f, 1e-6f);
    EXPECT_NEAR(t.scale.y, 3.0f, 1e-5f);
    EXPECT_TRUE(scene.registry.get<MeshRenderer>(line.hook).visible);
    EXPECT_EQ(scene.registry.get<Transform>(line.hook).position, glm::vec3(0, 3, 0));
    // The first two points coincide, so there is no direction to place a hook or a segment by.
    // Only the pair from (1, 1, 1) to (2, 1, 1) is drawn.
    const glm::vec3 same[] = {{1, 1, 1}, {1, 1, 1}, {2, 1, 1}};
    line.Draw(same, hooked);
    EXPECT_FALSE(scene.registry.get<MeshRenderer>(line.hook).visible);
    size_t shown = 0;
    for (entt::entity e : line.segments) shown += scene.registry.get<MeshRenderer>(e).visible;
    EXPECT_EQ(shown, 1u);
    // Hide keeps the entities and only switches them off, while Destroy below removes the segments
    // and the hook from the scene.
    line.Hide();
    EXPECT_FALSE(scene.registry.get<MeshRenderer>(line.segments[0]).visible);
    line.Destroy();
    EXPECT_TRUE(line.segments.empty());
    EXPECT_EQ(scene.FindEntity("Grapple Rope"), entt::null);
    EXPECT_EQ(scene.FindEntity("Grapple Rope Hook"), entt::null);
}

TEST(RopeLines, TubeHasEighteenVerticesAndSixteenOutwardTriangles) {
    GlRendererActive = false;
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    // The identity matrix gives the tube in its own space, standing around the y axis.
    AppendTube(vertices, indices, glm::mat4(1.0f));
    // Eight sides need nine pairs of vertices, as the pair at the seam exists twice. Each side has
    // two triangles: 8 x 2 x 3 = 48 indices.
    ASSERT_EQ(vertices.size(), 18u);
    ASSERT_EQ(indices.size(), 48u);
    for (int h = 0; h < 2; ++h) {
        // Vertices 16 and 17 lie on top of 0 and 1 but have u = 1 instead of 0. With shared
        // vertices the last side would run its texture backwards from 7/8 to 0.
        EXPECT_NEAR(glm::distance(vertices[h].position, vertices[16 + h].position), 0.0f, 1e-6f);
        EXPECT_FLOAT_EQ(vertices[h].uv.x, 0.0f);
        EXPECT_FLOAT_EQ(vertices[16 + h].uv.x, 1.0f);
    }
    for (size_t t = 0; t < indices.size(); t += 3) {
        const glm::vec3 a = vertices[indices[t]].position, b = vertices[indices[t + 1]].position,
                        c = vertices[indices[t + 2]].position;
        const glm::vec3 centre = (a + b + c) / 3.0f;
        // The centre of a triangle without its y part points away from the axis. The cross product
        // of the edges must point the same way, which fixes the winding of all the triangles.
        const glm::vec3 outward(centre.x, 0.0f, centre.z);
        EXPECT_GT(glm::dot(glm::cross(b - a, c - a), outward), 0.0f) << t / 3;
    }
    // Repeated calls return the same mesh, so the segments of all ropes can share one.
    EXPECT_EQ(MakeRopeSegmentMesh(), MakeRopeSegmentMesh());
    EXPECT_EQ(MakeHookMesh(), MakeHookMesh());
}

} // namespace
