// The `ground` table over the engine's ground system: settings and their clamps, deformable
// materials, presses, depths, what lies under a point, prints, the counters and clearing, and
// its answers without a scene or a physics world.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../scene/BoxEntity.h"
#include "gameplay/Ground.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Render.h"
#include "ScriptTestHost.h"

using namespace kx;
using scripttest::Host;

namespace {

// The context is given pointers to these members, and the floor, its material and the physics
// level are all in place before the script starts. The two switches take away the context's
// pointers, not the objects.
struct GroundHost : Host {
    Ground ground;
    PhysicsWorld physics;
    // Shared with the floor's mesh part, so a test can read here what a script call wrote to the
    // material.
    std::shared_ptr<Material> snow = std::make_shared<Material>();

    // A 20 m floor (its top at script z = 0) of material "Snow"; with physics when asked.
    explicit GroundHost(bool with_physics = true, bool with_scene = true) {
        GlRendererActive = false;
        snow->name = "Snow";
        // The box is centred at engine y -0.5 with a half height of 0.5, which puts its top at 0;
        // the half width of 10 gives the 20 m.
        const entt::entity floor = test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {10, 0.5f, 10}, BodyMotion::Static);
        scene.registry.get<MeshRenderer>(floor).parts[0].material = snow;
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        context.ground = &ground;
        if (with_physics) context.physics = &physics;
        if (!with_scene) context.scene = nullptr;
        Start();
    }
    // Passes the context's physics and not the member, so a host made without physics also updates
    // without it.
    void Frame() { ground.Update(scene, context.physics, nullptr, nullptr, glm::vec3(0.0f, 1.7f, 0.0f), 0.016f); }
};

} // namespace

TEST(GroundScripts, SettingsKeepTheirClampsAndReportKindsByName) {
    GroundHost h;
    // `s` is a script global, so the table that settings{} returned can still be read further
    // down.
    ASSERT_EQ(h.Run("s = ground.settings{print_limit = 0, dry_time = 0, clean_time = -5, range = -1, "
                    "print_life = 0/0, dusty = 'dirt', deform = 1, prints = false}"),
              "");
    EXPECT_EQ(h.ground.print_limit, 1);
    EXPECT_FLOAT_EQ(h.ground.dry_time, 0.1f);
    EXPECT_FLOAT_EQ(h.ground.clean_time, 0.1f);
    EXPECT_EQ(h.ground.range, 0.0f);
    EXPECT_EQ(h.ground.print_life, 90.0f) << "a NaN is refused";
    EXPECT_TRUE(h.ground.deform) << "1 isn't a boolean";
    EXPECT_FALSE(h.ground.prints);
    EXPECT_EQ(h.Eval("s.dusty"), "sand");
    // 2.5 rounds up to 3, and the text is "3" and not "3.0" because Lua is handed an integer.
    EXPECT_EQ(h.Eval("ground.settings{print_limit = 2.5}.print_limit"), "3");
    EXPECT_EQ(h.Eval("ground.settings{dusty = 'Snow'}.dusty"), "sand") << "an unknown name keeps the kind";
    EXPECT_EQ(h.Eval("ground.settings{dusty = true}.dusty"), "sand");
    EXPECT_EQ(h.Eval("ground.settings{dusty = false}.dusty"), "false");
    // Without an argument the call just reports. The limit is still 3 because the calls in between
    // named only `dusty`, and a key left out keeps its value.
    EXPECT_EQ(h.Eval("ground.settings().print_limit"), "3");
}

TEST(GroundScripts, DeformableMaterialsByNameAndKind) {
    GroundHost h;
    // The answer is the number of materials matched. In the vector x is the depth, y the refill
    // and z the kind, with snow as 0.
    EXPECT_EQ(h.Eval("ground.deformable('Snow', {depth = 0.1, refill = 30, kind = 'snow'})"), "1");
    EXPECT_EQ(h.snow->deform, glm::vec4(0.1f, 30.0f, 0.0f, 0.0f));
    // The earlier 0.1 and 30 don't survive: a table without depth and refill goes back to 0.06 and
    // 120.
    EXPECT_EQ(h.Eval("ground.deformable('Snow', {kind = 'Snow'})"), "1");
    EXPECT_EQ(h.snow->deform, glm::vec4(0.06f, 120.0f, float(kGroundSand), 0.0f)) << "a capital letter keeps sand";
    EXPECT_EQ(h.Eval("ground.deformable('Snow', false)"), "1");
    EXPECT_EQ(h.snow->deform, glm::vec4(0.0f));
    EXPECT_TRUE(h.ground.deformable.empty());
    // A value that is neither a table nor false counts as no options and gives the defaults. A
    // depth of 0, tried next, has the same effect on the material as false.
    EXPECT_EQ(h.Eval("ground.deformable('Snow', 7)"), "1");
    EXPECT_EQ(h.snow->deform.x, 0.06f);
    EXPECT_EQ(h.Eval("ground.deformable('Snow', {depth = 0})"), "1");
    EXPECT_EQ(h.snow->deform, glm::vec4(0.0f));
    EXPECT_EQ(h.Eval("ground.deformable('Ice')"), "0");
    EXPECT_NE(h.Run("ground.deformable(5)"), "");
}

TEST(GroundScripts, APressLeavesAHollowWithARimThatNeverFillsBack) {
    GroundHost h;
    ASSERT_EQ(h.Run("ground.press(vec3(0.03, 0.03, 0), {depth = 0.06})"), "");
    EXPECT_EQ(h.Eval("ground.info().presses"), "0") << "before the window exists nothing is pressed";
    h.Frame();
    // The same press as before, now after a frame, is the first to be counted.
    ASSERT_EQ(h.Run("ground.press(vec3(0.03, 0.03, 0), {depth = 0.06})"), "");
    EXPECT_EQ(h.Eval("ground.info().presses"), "1");
    // Depth is positive below the surface and negative where the ground is raised, which is how
    // the hollow and its rim are told apart.
    EXPECT_EQ(h.Eval("ground.depth(vec3(0.03, 0.03, 0)) > 0.02"), "true");
    // Default yaw: the hollow runs along script y (0.15 m half length), so 0.18 m ahead lies on its rim.
    EXPECT_EQ(h.Eval("ground.depth(vec3(0.03, 0.21, 0)) < 0"), "true") << "the rim ahead";
    // Two hundred steps of one second each, after which the hollow must still be there.
    for (int i = 0; i < 200; ++i) h.ground.Update(h.scene, &h.physics, nullptr, nullptr, glm::vec3(0, 1.7f, 0), 1.0f);
    EXPECT_EQ(h.Eval("ground.depth(vec3(0.03, 0.03, 0)) > 0.02"), "true");
    EXPECT_EQ(h.Eval("ground.info().on"), "true");
    EXPECT_NE(h.Eval("ground.info().pressed"), "0");
    ASSERT_EQ(h.Run("ground.press(vec3(1, 1, 0), {depth = 0/0})"), "");
    EXPECT_EQ(h.Eval("ground.info().presses"), "1") << "a NaN depth drops the press";
    // With deformation switched off a press is still a valid call, but it is dropped and the
    // counter stays at 1.
    h.ground.deform = false;
    ASSERT_EQ(h.Run("ground.press(vec3(2, 2, 0))"), "");
    EXPECT_EQ(h.Eval("ground.info().presses"), "1");
    EXPECT_NE(h.Run("ground.press(5)"), "");
}

TEST(GroundScripts, UnderNamesTheKindBelowAPoint) {
    GroundHost h;
    EXPECT_EQ(h.Eval("ground.under(vec3(0, 0, 0.5))"), "nil") << "plain ground";
    ASSERT_EQ(h.Run("ground.deformable('Snow', {kind = 'mud'})"), "");
    EXPECT_EQ(h.Eval("ground.under(vec3(0, 0, 0.5))"), "mud");
    // The floor is still mud here, so nil comes from the distance alone.
    EXPECT_EQ(h.Eval("ground.under(vec3(0, 0, 5))"), "nil") << "2.3 m down reaches nothing";
    // Same scene and same floor; the one difference is the context's null physics pointer.
    GroundHost plain(false);
    plain.Run("ground.deformable('Snow', {kind = 'mud'})");
    EXPECT_EQ(plain.Eval("ground.under(vec3(0, 0, 0.5))"), "nil") << "no physics world";
}

TEST(GroundScripts, PrintsCountByKindAndClearKeepsTheRunsCounters) {
    GroundHost h;
    h.Frame();
    // The paw and the print without a kind are both counted as boot prints, hence 2, while `made`
    // counts all three.
    ASSERT_EQ(h.Run("ground.print(vec3(0, 0, 0), {kind = 'hoof'}) ground.print(vec3(1, 0, 0), {kind = 'paw'}) "
                    "ground.print(vec3(2, 0, 0))"),
              "");
    EXPECT_EQ(h.Eval("ground.info().hoof_prints"), "1");
    EXPECT_EQ(h.Eval("ground.info().boot_prints"), "2");
    EXPECT_EQ(h.Eval("ground.info().made"), "3");
    ASSERT_EQ(h.Run("ground.press(vec3(0.03, 0.03, 0))"), "");
    // `made` and `presses` are running totals and outlive the clear; `pressed`, `prints` and
    // `characters` describe what is on the ground now and drop to 0.
    ASSERT_EQ(h.Run("ground.clear()"), "");
    EXPECT_EQ(h.Eval("ground.info().made"), "3");
    EXPECT_EQ(h.Eval("ground.info().presses"), "1");
    EXPECT_EQ(h.Eval("ground.info().pressed"), "0");
    EXPECT_EQ(h.Eval("ground.info().prints"), "0");
    EXPECT_EQ(h.Eval("ground.info().characters"), "0");
}

TEST(GroundScripts, WithoutASceneOnlyTheGroundSystemAnswers) {
    // Physics stays available, so these answers come from the missing scene alone. Calls that
    // would change the ground must pass without an error and make nothing.
    GroundHost h(true, false);
    EXPECT_EQ(h.Eval("ground.deformable('Snow')"), "0");
    EXPECT_EQ(h.Eval("ground.under(vec3(0, 0, 0.5))"), "nil");
    ASSERT_EQ(h.Run("ground.press(vec3(0, 0, 0)) ground.print(vec3(0, 0, 0)) ground.clear()"), "");
    EXPECT_EQ(h.Eval("ground.info().made"), "0");
    EXPECT_EQ(h.Eval("ground.depth(vec3(0, 0, 0))"), "0.0");
    EXPECT_EQ(h.Eval("ground.settings{range = 10}.range"), "10.0");
}
