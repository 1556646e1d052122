// The fluid's level field and its coupling with the bodies: the container's box, the cell grown
// past 200,000 samples, the key, the signed distances, the first bake and the rebake when the
// level changes, the colliders, values that turn the coupling off, and contacts that float and
// push a crate.
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "../scene/BoxEntity.h"
#include "gameplay/FluidField.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Effects.h"

namespace kx {
namespace {

// The tests first check the parts on their own: the container's box, the cell size, the signed
// distances and the values read from the environment. The FluidCoupling fixture then joins them in
// a small level, where static bodies near the pool are baked into a distance field and the dynamic
// crate becomes a collider. UpdateFluidCoupling starts a rebake in the background and takes the
// result in on a later call, so tests must call it again before they look at the new field. Much
// of the behaviour is checked by counting phrases in the captured log.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(FluidField, ContainerBoundsHoldTheTurnedBox) {
    // The box's half size along a world axis is the sum of its own half sizes, each times the size
    // of its matrix entry. At 45 degrees that is 0.7071 + 0.7071 = 1.4142 along x and z, and at 90
    // degrees the halves 1 and 3 change places.
    struct Case {
        const char* what;
        glm::mat4 world;
        glm::vec3 half, min, max;
    } cases[] = {
        {"at rest", glm::mat4(1.0f), {1, 2, 3}, {-1, -2, -3}, {1, 2, 3}},
        {"moved", glm::translate(glm::mat4(1.0f), {5, 0, -1}), {1, 1, 1}, {4, -1, -2}, {6, 1, 0}},
        {"turned 90 degrees about y", glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), {0, 1, 0}), {1, 1, 3},
         {-3, -1, -1}, {3, 1, 1}},
        {"turned 45 degrees about y", glm::rotate(glm::mat4(1.0f), glm::radians(45.0f), {0, 1, 0}), {1, 1, 1},
         {-1.4142136f, -1, -1.4142136f}, {1.4142136f, 1, 1.4142136f}},
        {"scaled", glm::scale(glm::mat4(1.0f), {2, 1, 1}), {1, 1, 1}, {-2, -1, -1}, {2, 1, 1}},
    };
    for (const Case& c : cases) {
        const auto [min, max] = ContainerBounds(c.world, c.half);
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(min[a], c.min[a], 1e-5f) << c.what;
            EXPECT_NEAR(max[a], c.max[a], 1e-5f) << c.what;
        }
    }
}

// Ten metres at 0.1 would take 101 samples along each axis, 1030301 in all, about 5.15 times the
// limit. The cube root of that is 1.727, so the cell must be at least 0.173. The trough would take
// 40001 x 3 x 3 = 360009 samples, and its thin axes have few to give up, so the long axis has to
// take most of the cut.
TEST(FluidField, TheCellGrowsPastTwoHundredThousandSamples) {
    struct Case {
        const char* what;
        glm::vec3 size;
        float spacing, least, most;   // the cell's range
    } cases[] = {
        {"a small pool keeps its spacing", {1, 1, 1}, 0.1f, 0.1f, 0.1f},
        {"a spacing under 5 mm is 5 mm", {0.1f, 0.1f, 0.1f}, 0.001f, 0.005f, 0.005f},
        {"ten metres at 0.1: the cube root of the excess", {10, 10, 10}, 0.1f, 0.1f * std::cbrt(101.0f * 101 * 101 / 200000.0f),
         0.2f},
        {"a kilometre", {1000, 1000, 1000}, 0.1f, 17.0f, 20.0f},
        {"a long thin trough", {2000, 0.1f, 0.1f}, 0.05f, 0.05f, 1.0f},
    };
    for (const Case& c : cases) {
        const float cell = FluidFieldCell(glm::vec3(0.0f), c.size, c.spacing);
        EXPECT_GE(cell, c.least * 0.9999f) << c.what;
        EXPECT_LE(cell, c.most * 1.0001f) << c.what;
        const FluidBakeBox box = FluidBakeBoxOf(glm::vec3(0.0f), c.size, c.spacing);
        const glm::ivec3 n = FluidFieldSamples(box.lo, box.hi, box.cell);
        // The limit must hold for the box that is really baked, not just for the container's size.
        // The product is taken in double so that a count far over the limit fails the check
        // instead of overflowing an int.
        EXPECT_LE(double(n.x) * n.y * n.z, kMostFluidFieldSamples) << c.what;
        // The band spans at least four cells: 0.4 for a cell of 0.1, but the floor of 0.3 for a
        // cell of 0.005.
        EXPECT_FLOAT_EQ(box.band, std::max(0.3f, 4.0f * box.cell)) << c.what;
    }
}

// A floor triangle pair at y = 0 over x, z in -1..1, its face up.
std::vector<glm::vec3> Floor() {
    // The order of the corners carries the direction: the first two edges, (0, 0, 2) and (2, 0,
    // 2), have a cross product along +y. Reversing a triangle would swap inside and outside in the
    // test below.
    return {{-1, 0, -1}, {-1, 0, 1}, {1, 0, 1}, {-1, 0, -1}, {1, 0, 1}, {1, 0, -1}};
}

TEST(FluidField, DistancesAreSignedByTheSideAndFarSamplesHoldTheBand) {
    const glm::vec3 lo(-0.5f, -0.5f, -0.5f), hi(0.5f, 0.5f, 0.5f);
    const FluidField field = BakeFluidField(Floor(), lo, hi, 0.25f, 0.3f);
    EXPECT_EQ(field.samples, glm::ivec3(5, 5, 5));
    ASSERT_EQ(field.distances.size(), 125u);
    // Samples run along x first, then y, then z. With five samples 0.25 apart from -0.5, index 2
    // is coordinate 0, so at(2, 3, 2) is the point 0.25 above the floor's middle.
    const auto at = [&](int x, int y, int z) { return field.distances[size_t((5 * z + y) * 5 + x)]; };
    EXPECT_FLOAT_EQ(at(2, 2, 2), 0.0f);     // on the floor
    EXPECT_FLOAT_EQ(at(2, 3, 2), 0.25f);    // above it
    EXPECT_FLOAT_EQ(at(1, 1, 3), -0.25f);   // under it: inside
    EXPECT_FLOAT_EQ(at(2, 4, 2), 0.3f);     // past the band
    // This sample is 0.5 below the floor yet holds +0.3, because past the band the side is no
    // longer recorded. A negative value therefore means inside and near a surface.
    EXPECT_FLOAT_EQ(at(2, 0, 2), 0.3f);

    // A trailing incomplete triangle and a degenerate one change nothing.
    std::vector<glm::vec3> more = Floor();
    // Three equal points form the degenerate triangle and the last two are the incomplete one.
    // Both lie within the band of some samples, so counting either would change the distances.
    more.insert(more.end(), {{0, 0.1f, 0}, {0, 0.1f, 0}, {0, 0.1f, 0}, {0, 0.25f, 0}, {0.1f, 0.25f, 0}});
    EXPECT_EQ(BakeFluidField(more, lo, hi, 0.25f, 0.3f).distances, field.distances);
    // No triangles: the band everywhere.
    const FluidField empty = BakeFluidField({}, lo, hi, 0.25f, 0.3f);
    for (float v : empty.distances) EXPECT_FLOAT_EQ(v, 0.3f);
}

// A closed cube: the sample at its middle lies inside, one outside near a corner stays outside.
TEST(FluidField, ACornerKeepsTheSignOfTheFaceSeenMostSquarely) {
    const FluidField cube = [] {
        std::vector<glm::vec3> t;
        // Splits a quad into a, b, c and a, c, d, which keeps its winding. The corners below are
        // listed so that the faces point outwards.
        const auto quad = [&](glm::vec3 a, glm::vec3 b, glm::vec3 c, glm::vec3 d) { t.insert(t.end(), {a, b, c, a, c, d}); };
        const float h = 0.5f;
        quad({-h, -h, h}, {h, -h, h}, {h, h, h}, {-h, h, h});       // +z
        quad({h, -h, -h}, {-h, -h, -h}, {-h, h, -h}, {h, h, -h});   // -z
        quad({h, -h, h}, {h, -h, -h}, {h, h, -h}, {h, h, h});       // +x
        quad({-h, -h, -h}, {-h, -h, h}, {-h, h, h}, {-h, h, -h});   // -x
        quad({-h, h, h}, {h, h, h}, {h, h, -h}, {-h, h, -h});       // +y
        quad({-h, -h, -h}, {h, -h, -h}, {h, -h, h}, {-h, -h, h});   // -y
        return BakeFluidField(t, glm::vec3(-1.0f), glm::vec3(1.0f), 0.25f, 0.6f);
    }();
    // Nine samples per axis, 0.25 apart from -1, put index 4 at the centre and index 7 at 0.75.
    // The centre is 0.5 from the faces, which stays unclamped because the band here is 0.6.
    const auto at = [&](int x, int y, int z) { return cube.distances[size_t((9 * z + y) * 9 + x)]; };
    EXPECT_FLOAT_EQ(at(4, 4, 4), -0.5f);   // the middle
    EXPECT_FLOAT_EQ(at(3, 3, 3), -0.25f);
    EXPECT_GT(at(7, 7, 7), 0.0f);          // beyond a corner
    // The sample is 0.25 past the corner along each of the three axes. Beyond an edge just two
    // axes count, which gives the square root of 2 x 0.0625.
    EXPECT_NEAR(at(7, 7, 7), std::sqrt(3.0f) * 0.25f, 1e-5f);
    EXPECT_NEAR(at(7, 7, 4), std::sqrt(0.125f), 1e-5f);   // beyond an edge
}

TEST(FluidField, ValuesReadFromTheEnvironment) {
    struct Rebake {
        // Null stands for an unset variable. Exactly "0" turns rebaking off; "00", "no" and an
        // empty value leave it on.
        const char* value;
        bool on;
    } rebakes[] = {{nullptr, true}, {"0", false}, {"00", true}, {"no", true}, {"", true}};
    for (const Rebake& r : rebakes) EXPECT_EQ(FluidRebakeFromValue(r.value), r.on) << (r.value ? r.value : "unset");
    // Numbers above 64 and negative ones give 64, but text that isn't wholly a number gives 0, so
    // "5x" is not read as 5.
    struct Limit {
        const char* value;
        int limit;
    } limits[] = {{nullptr, 64}, {"0", 0}, {"10", 10}, {"100", 64}, {"-3", 64}, {"lots", 0}, {"5x", 0}};
    for (const Limit& l : limits) EXPECT_EQ(FluidColliderLimitFromValue(l.value), l.limit) << (l.value ? l.value : "unset");
}

class FluidCoupling : public ::testing::Test {
protected:
    void SetUp() override { GlRendererActive = false; }
    // A pool 2 m wide over a static ramp, a crate inside it and a post far away.
    void BuildLevel() {
        ramp = test::AddBoxEntity(scene, "Ramp", {0, -0.6f, 0}, {2, 0.1f, 2}, BodyMotion::Static,
                                  {BodyShape::Box, 1.0f, glm::angleAxis(0.2f, glm::vec3(0, 0, 1))});
        crate = test::AddBoxEntity(scene, "Crate", {0.3f, 0.0f, 0.0f}, {0.25f, 0.25f, 0.25f}, BodyMotion::Dynamic,
                                   {BodyShape::Box, 10.0f});
        post = test::AddBoxEntity(scene, "Post", {30, 0, 0}, {0.2f, 2, 0.2f}, BodyMotion::Static);
        Transform t;
        pool = scene.CreateEntity("Pool", t);
        ParticleEmitter e;
        e.fluid = true;
        e.fluid_collide = true;
        e.container = {1, 1, 1};
        e.fluid_spacing = 0.1f;
        scene.registry.emplace<ParticleEmitter>(pool, e);
        // The entities need their world transforms before the physics world is built from them, so
        // this order matters.
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
    }
    // Looked up on each call because a test may clear the scene and build another pool, which
    // would leave a stored reference dangling.
    ParticleEmitter& Emitter() { return scene.registry.get<ParticleEmitter>(pool); }
    // Couples until the running rebake (if any) is taken in, keeping the log.
    void Couple(int frames = 1) {
        testing::internal::CaptureStderr();
        for (int i = 0; i < frames; ++i) UpdateFluidCoupling(scene, physics);
        // Waits about five seconds at most for a bake to be taken in. The entity is checked first
        // because a destroyed pool has no emitter to read.
        for (int i = 0; i < 5000 && scene.registry.valid(pool) && Emitter().running_bake; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            UpdateFluidCoupling(scene, physics);
        }
        // Appended, not replaced, so a count of 1 after several calls shows that a message wasn't
        // repeated later.
        log += testing::internal::GetCapturedStderr();
    }
    void Step(int frames) {
        MoveIntent move;
        for (int i = 0; i < frames; ++i) physics.Step(1.0f / 60.0f, scene, move);
    }
    Scene scene;
    // Members are destroyed in reverse order, so the physics world goes before the scene it was
    // built from.
    PhysicsWorld physics;
    entt::entity ramp{entt::null}, crate{entt::null}, post{entt::null}, pool{entt::null};
    std::string log;
};

TEST_F(FluidCoupling, TheLevelIsBakedOnceAndAgainWhenAStaticBodyThereMoves) {
    BuildLevel();
    Couple();
    ParticleEmitter& e = Emitter();
    ASSERT_TRUE(e.field_baked);
    ASSERT_TRUE(e.fluid_field);
    // The first bake is version 0, and a rebake that has been taken in raises it by one.
    EXPECT_EQ(e.field_version, 0);
    EXPECT_EQ(Count(log, "Fluid Pool: the level as a "), 1u) << log;
    // The ramp's top and bottom: its sides lie outside the box the level is asked for.
    EXPECT_EQ(Count(log, "(0.100 m cells) from 4 triangles, "), 1u) << log;
    const FluidField& field = *e.fluid_field;
    EXPECT_TRUE(std::any_of(field.distances.begin(), field.distances.end(), [](float v) { return v < 0.0f; }));
    // The static ramp is in the field and the post is far outside the pool, which leaves the crate
    // as the one collider.
    ASSERT_EQ(e.colliders.size(), 1u);
    EXPECT_EQ(e.colliders[0].entity, crate);
    EXPECT_EQ(e.colliders[0].shape, FluidColliderShape::Box);
    const std::uint64_t key = e.field_key;

    // A dynamic body moving, or a static one far away, changes nothing.
    physics.Teleport(crate, {-0.3f, 0.2f, 0.1f}, glm::quat(1, 0, 0, 0));
    physics.Teleport(post, {31, 0, 0}, glm::quat(1, 0, 0, 0));
    Couple(3);
    EXPECT_EQ(e.field_key, key);
    EXPECT_EQ(e.field_version, 0);
    EXPECT_FALSE(e.running_bake);

    // The ramp moving rebakes once, in the background.
    physics.Teleport(ramp, {0, -0.4f, 0}, glm::angleAxis(0.2f, glm::vec3(0, 0, 1)));
    // Called directly because Couple would wait for the bake to end, and running_bake could then
    // no longer be seen set.
    UpdateFluidCoupling(scene, physics);
    EXPECT_TRUE(e.running_bake);
    // The further updates also show that an unchanged level starts no second rebake, since the
    // version must be exactly 1.
    Couple(3);
    EXPECT_EQ(e.field_version, 1);
    EXPECT_NE(e.field_key, key);
    EXPECT_EQ(Count(log, " (rebaked: the level changed)"), 1u) << log;
}

TEST_F(FluidCoupling, TheKeyFollowsTheBakeBoxByWholeCells) {
    BuildLevel();
    Couple();
    const std::uint64_t key = Emitter().field_key;
    struct Case {
        // The cell is 0.1, so a move of 0.01 leaves the box on the same cells while 0.5 shifts it
        // by five. Both keys are compared with the one from the start.
        float move;
        bool changes;
    } cases[] = {{0.01f, false}, {0.5f, true}};
    for (const Case& c : cases) {
        scene.registry.get<Transform>(pool).position.x = c.move;
        scene.UpdateWorldTransforms();
        Couple();
        EXPECT_EQ(Emitter().field_key != key, c.changes) << c.move;
    }
}

TEST_F(FluidCoupling, BadContainerValuesTurnTheCouplingOffWithOneWarning) {
    // NaN compares false with everything, so a test for values at or below zero would not catch
    // it; infinity passes that test too.
    struct Case {
        const char* what;
        glm::vec3 container;
        float spacing;
    } cases[] = {{"a NaN extent", {1, std::nanf(""), 1}, 0.1f},
                 {"a negative extent", {1, -1, 1}, 0.1f},
                 {"an infinite spacing", {1, 1, 1}, INFINITY},
                 {"a zero spacing", {1, 1, 1}, 0.0f}};
    BuildLevel();
    for (const Case& c : cases) {
        // A new emitter drops the state left by the case before, so the warning is expected once
        // again for each case, although three updates run.
        Emitter() = ParticleEmitter{};
        Emitter().fluid = Emitter().fluid_collide = true;
        Emitter().container = c.container;
        Emitter().fluid_spacing = c.spacing;
        log.clear();
        Couple(3);
        EXPECT_EQ(Count(log, "Fluid Pool: its container"), 1u) << c.what << ": " << log;
        EXPECT_FALSE(Emitter().field_baked) << c.what;
        EXPECT_TRUE(Emitter().colliders.empty()) << c.what;
    }
}

// The crate is five times lighter than the water: the fluid about it floats it up to the
// surface; a contact with too few particles about it pushes it but leaves it to fall.
TEST_F(FluidCoupling, ContactsFloatTheCrateToTheSurfaceAndPushIt) {
    struct Case {
        int around;
        bool rises;
    } cases[] = {{12, true}, {2, false}};
    for (const Case& c : cases) {
        // Clearing destroys the old entities, and BuildLevel then stores new handles in crate and
        // pool, so both cases start from the same level.
        scene.Clear();
        BuildLevel();
        for (int frame = 0; frame < 90; ++frame) {
            FluidContact contact;
            contact.body = std::uint32_t(entt::to_integral(crate));
            contact.around = c.around;
            contact.surface_height = 1.0f;
            contact.density = 1000.0f;
            contact.impulse = glm::vec3(0.05f, 0.0f, 0.0f);
            Emitter().contacts.push_back(contact);
            Step(1);
            // The update uses up the contacts and empties the list, so the loop has to add a new
            // one for each of its 90 frames, 1.5 seconds in all.
            UpdateFluidCoupling(scene, physics);
            EXPECT_TRUE(Emitter().contacts.empty());
        }
        // What the last update applied to the crate moves it in a physics step, so one more runs
        // before the position is read.
        Step(1);
        const float y = scene.registry.get<Transform>(crate).position.y;
        if (c.rises) {
            // The crate starts at y = 0 and x = 0.3, so these limits ask for a clear rise towards
            // the surface at 1 and some movement along the push.
            EXPECT_GT(y, 0.5f) << "around " << c.around;
            EXPECT_GT(scene.registry.get<Transform>(crate).position.x, 0.3f) << "pushed along x";
        } else {
            EXPECT_LT(y, 0.0f) << "around " << c.around;
        }
    }
}

TEST_F(FluidCoupling, ARebakeWhoseEmitterWentIsDropped) {
    BuildLevel();
    Couple();
    physics.Teleport(ramp, {0, -0.3f, 0}, glm::quat(1, 0, 0, 0));
    UpdateFluidCoupling(scene, physics);
    // Without a bake under way, the rest of the test would prove nothing.
    ASSERT_TRUE(Emitter().running_bake);
    testing::internal::CaptureStderr();
    scene.registry.destroy(pool);   // its bake finishes into nothing
    // Gives the background bake time to finish, so that the update below meets a result whose
    // emitter no longer exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    UpdateFluidCoupling(scene, physics);
    EXPECT_EQ(Count(testing::internal::GetCapturedStderr(), "rebaked"), 0u);
}

} // namespace
} // namespace kx
