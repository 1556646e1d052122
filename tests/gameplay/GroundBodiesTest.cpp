// The characters the ground tracks: finding them and their feet, steps that land (and the ones
// that don't: a planted foot, a slide), and the wet, dusty and muddy surfaces from rain, water,
// the ground walked on and time, copied into the meshes' tints.
#include <algorithm>
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "../scene/BoxEntity.h"
#include "WalkRig.h"
#include "gameplay/Ground.h"
#include "gameplay/Weather.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"

namespace kx {
namespace {

// Water whose surface lies at one height everywhere.
class StillWater : public WaterSampler {
public:
    explicit StillWater(float h) : height(h) {}
    bool Any() const override { return true; }
    bool Sample(float, float, WaterSample& out) const override {
        out.height = height;
        return true;
    }
    float height;
};

// Tests call Build before Step, since Build makes the floor and the physics level the feet are
// cast against. A component that must become a physics body goes on the hero before Build, because
// BuildLevel reads the scene at that moment.
class GroundBodiesTest : public ::testing::Test {
protected:
    void SetUp() override { GlRendererActive = false; }
    // The rig's hero on a 40 m floor with its top at y = 0; snow unless `plain`.
    void Build(bool plain = false) {
        GlRendererActive = false;
        Scene& scene = rig.scene;
        // The box takes half extents: a centre at y = -0.5 with a half height of 0.5 puts the top
        // at 0, and 20 each way makes the 40 m.
        const entt::entity floor = test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {20, 0.5f, 20}, BodyMotion::Static);
        snow = std::make_shared<Material>();
        snow->name = "Snow";
        // x is the depth in metres, y the refill time and z the kind. A plain floor skips this but
        // keeps the name "Snow", so the tests on plain ground also show that the name alone
        // presses nothing.
        if (!plain) snow->deform = glm::vec4(0.1f, 0.0f, float(kGroundSnow), 0.0f);
        scene.registry.get<MeshRenderer>(floor).parts[0].material = snow;
        scene.registry.emplace<CharacterAnimation>(rig.hero);
        scene.registry.emplace<MeshRenderer>(rig.body);
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
    }
    void Step(float dt = 0.016f, const Weather* weather = nullptr, const WaterSampler* water = nullptr) {
        // MoveHero and LiftFoot write local transforms, so the world transforms are brought up to
        // date before the ground looks for the feet.
        rig.scene.UpdateWorldTransforms();
        ground.Update(rig.scene, &physics, weather, water, camera, dt);
    }
    void MoveHero(glm::vec3 by) { rig.scene.registry.get<Transform>(rig.hero).position += by; }
    void LiftFoot(int side, float by) { rig.scene.registry.get<Transform>(rig.foot[side]).position.y += by; }
    // registry.get needs the component to exist, so read this after a Step, or after putting a
    // SurfaceState on the hero by hand.
    SurfaceState& Surface() { return rig.scene.registry.get<SurfaceState>(rig.hero); }

    testing_rig::WalkRig rig{true};
    PhysicsWorld physics;
    Ground ground;
    std::shared_ptr<Material> snow;
    glm::vec3 camera{0.0f, 1.7f, 3.0f};
};

TEST_F(GroundBodiesTest, TheCharacterIsFoundOnceWithItsBootsHeightAndTintedMeshes) {
    Build();
    rig.scene.registry.emplace<CharacterAnimation>(rig.hips);   // a rig part animated on its own
    Step();
    ASSERT_EQ(ground.bodies.size(), 1u);
    const TrackedBody& body = ground.bodies[0];
    EXPECT_EQ(body.entity, rig.hero);
    ASSERT_EQ(body.feet.size(), 2u);
    EXPECT_EQ(body.feet[0].bone, rig.foot[0]);
    EXPECT_EQ(body.feet[1].toe, rig.toe[1]);
    EXPECT_FALSE(body.feet[0].hoof);
    // Head 1.6 m up, feet 0.08 m: (1.6 - 0.08) x 1.12.
    EXPECT_NEAR(body.height, 1.52f * 1.12f, 1e-3f);
    EXPECT_EQ(rig.scene.registry.get<SurfaceTint>(rig.body).owner, rig.hero);
}

TEST_F(GroundBodiesTest, StandingStillLeavesOnePrintPerFootAndAStepLeavesAnother) {
    Build();
    // 60 steps of 0.016 s are about 1 s of standing. A foot that landed anew each frame would give
    // 120 prints instead of 2.
    for (int i = 0; i < 60; ++i) Step();
    EXPECT_EQ(ground.boot_prints, 2) << "both feet landed once and stay planted";
    EXPECT_GT(ground.PressedCells(), 0);
    EXPECT_NEAR(ground.DepthAt(rig.At(rig.foot[0]).x, rig.At(rig.foot[0]).z - 0.06f), 0.075f, 0.01f)
        << "0.75 of the snow's depth, a little ahead of the foot";
    // The left foot rises clear, the body moves on 0.4 m, the foot comes down again.
    LiftFoot(0, 0.1f);
    // This Step lets the ground see the foot in the air. Without it the rise and the fall would
    // cancel out between two updates and no new landing could be noticed.
    Step();
    MoveHero({0, 0, -0.4f});
    // 0.4 m in 0.5 s is 0.8 m/s, and the foot then comes down without moving sideways, so the
    // landing isn't taken for a slide. The right foot is carried along with the body but never
    // lifted, which is why the count goes from 2 to 3 and not to 4.
    Step(0.5f);
    LiftFoot(0, -0.1f);
    Step(0.5f);
    EXPECT_EQ(ground.boot_prints, 3);
    EXPECT_EQ(ground.made, 3);
}

TEST_F(GroundBodiesTest, TheFeetLookPastTheCharactersOwnBody) {
    // A kinematic box round the ankles (its top 0.2 m up, under the rays' start), as a
    // character controller gives one.
    MeshRenderer box;
    box.parts.push_back(MeshPart{MakeBoxMesh({0.3f, 0.2f, 0.3f}, 1.0f), nullptr});
    rig.scene.registry.emplace<MeshRenderer>(rig.hero, std::move(box));
    rig.scene.registry.emplace<PhysicsBody>(rig.hero).motion = BodyMotion::Kinematic;
    Build();
    Step();
    EXPECT_EQ(ground.boot_prints, 2);
    EXPECT_EQ(ground.presses, 2) << "the steps' presses find the snow too";
    // The box's part has no material, so a ray stopped by its top could not report snow here.
    EXPECT_EQ(Surface().ground_kind, kGroundSnow);
}

TEST_F(GroundBodiesTest, AFootSlidingDownFastLeavesNoPrint) {
    Build();
    Step();
    LiftFoot(0, 0.1f);
    // The foot must be seen lifted first; only then is the fast descent below judged as a landing.
    Step();
    const int before = ground.boot_prints;
    // Down again while moving 0.05 m in 0.01 s: 5 m/s at contact, above 1.3 m/s.
    MoveHero({0.05f, 0, 0});
    LiftFoot(0, -0.1f);
    Step(0.01f);
    EXPECT_EQ(ground.boot_prints, before);
    EXPECT_FALSE(ground.bodies[0].feet[0].planted);
}

TEST_F(GroundBodiesTest, OutOfRangeNothingIsPressedButRainStillWets) {
    Build();
    camera = glm::vec3(200, 0, 0);
    Weather rain;
    rain.enabled = true;
    rain.wetness = 1.0f;
    // Ten steps of 0.5 s are 5 s of rain. At wetness 1 and full exposure that gives 5 / 25 = 0.2,
    // although the camera is too far away for any print.
    for (int i = 0; i < 10; ++i) Step(0.5f, &rain);
    EXPECT_EQ(ground.boot_prints, 0);
    EXPECT_EQ(ground.presses, 0);
    EXPECT_NEAR(Surface().wet, 5.0f / 25.0f, 1e-4f) << "dt x wetness x exposure / 25";
    // Rain wets the whole figure, so the line stands at the top, 1, while water raises it only as
    // far as its own surface reaches.
    EXPECT_EQ(Surface().wet_line, 1.0f);
    const SurfaceTint& tint = rig.scene.registry.get<SurfaceTint>(rig.body);
    EXPECT_EQ(tint.on, 1.0f);
    EXPECT_NEAR(tint.wet, Surface().wet, 1e-6f);
    EXPECT_EQ(tint.height, ground.bodies[0].height);
    EXPECT_EQ(ground.tinted, 1);
}

TEST_F(GroundBodiesTest, WaterToMidHeightSoaksAndTheWetDriesOverTheDryTime) {
    Build(true);
    // The first Step finds the body and gives the hero its SurfaceState; the feet and height read
    // next come from it.
    Step();
    const float feet = Surface().feet, height = ground.bodies[0].height;
    const StillWater water(feet + 0.5f * height);
    Step(0.016f, nullptr, &water);
    // One step of 16 ms is enough: water soaks at once, where rain adds up over time.
    EXPECT_EQ(Surface().wet, 1.0f);
    EXPECT_GE(Surface().wet_line, 0.5f - 1e-5f);
    for (int i = 0; i < 45; ++i) Step(1.0f);
    EXPECT_NEAR(Surface().wet, 0.5f, 1e-3f) << "90 s from soaked to dry";
    EXPECT_GT(Surface().wet_line, 0.0f);
    // 45 + 46 = 91 s, one more than the 90 s needed, so rounding can't leave a trace and the exact
    // zeros below hold.
    for (int i = 0; i < 46; ++i) Step(1.0f);
    EXPECT_EQ(Surface().wet, 0.0f);
    EXPECT_EQ(Surface().wet_line, 0.0f);
    EXPECT_EQ(rig.scene.registry.get<SurfaceTint>(rig.body).on, 0.0f);
}

TEST_F(GroundBodiesTest, WalkingOnDustySandGathersDustAndStandingLosesIt) {
    Build(true);
    ground.dusty = kGroundSand;
    Step();
    // Ten moves of 0.1 m in 0.1 s each make 1 m walked in 1 s, which gathers 0.006 of dust.
    for (int i = 0; i < 10; ++i) {
        MoveHero({0.1f, 0, 0});
        Step(0.1f);   // 1 m/s
    }
    EXPECT_NEAR(Surface().dust, 1.0f * 0.006f, 2e-4f);
    EXPECT_EQ(Surface().ground_kind, kGroundSand);
    const float dusty = Surface().dust;
    Step(0.5f);
    EXPECT_NEAR(Surface().dust, dusty - 0.5f / 240.0f, 1e-5f) << "standing it loses dust over clean_time";
    // The floor has no kind of its own, so the kind reported for it follows this setting from the
    // next update on.
    ground.dusty = kGroundNone;
    Step(0.1f);
    EXPECT_EQ(Surface().ground_kind, kGroundNone);
}

TEST_F(GroundBodiesTest, ScriptHeldSurfacesStayAsSet) {
    Build(true);
    // Put on before the first Step, so the ground meets a state that is already held. With
    // automatic off it must leave the mud alone for the 10 s that follow.
    rig.scene.registry.emplace<SurfaceState>(rig.hero, SurfaceState{.mud = 0.5f, .automatic = false});
    for (int i = 0; i < 10; ++i) Step(1.0f);
    EXPECT_EQ(Surface().mud, 0.5f);
    // Holding the state stops its changes, not the copying: the mesh still gets the tint.
    EXPECT_EQ(rig.scene.registry.get<SurfaceTint>(rig.body).mud, 0.5f);
}

TEST(GroundAnimals, HoovesAreFoundByNameAtMostFourAndTheHeightIsAHorses) {
    GlRendererActive = false;
    Scene scene;
    const entt::entity horse = scene.CreateEntity("Horse", Transform{});
    scene.registry.emplace<GaitAnimation>(horse);
    const char* names[] = {"Hoof.FL", "MCH-hoof.FR", "leg_HOOF.FR", "hoof.BL", "ORG_hoof", "hoof.BR", "hoof.extra"};
    std::vector<entt::entity> bones;
    for (const char* name : names) {
        const entt::entity bone = scene.CreateEntity(name, Transform{});
        scene.registry.emplace<Parent>(bone, Parent{horse});
        bones.push_back(bone);
    }
    Ground ground;
    ground.RebuildBodies(scene);
    ASSERT_EQ(ground.bodies.size(), 1u);
    const TrackedBody& body = ground.bodies[0];
    // Without the mch and org bones five names are left, one more than the limit. Lower-case
    // "hoof" alone would match only three of them, so reaching four also shows that case is
    // ignored.
    ASSERT_EQ(body.feet.size(), 4u);
    for (const TrackedFoot& foot : body.feet) {
        EXPECT_TRUE(foot.hoof);
        EXPECT_NE(foot.bone, bones[1]) << "mch bones are the rig's helpers";
        EXPECT_NE(foot.bone, bones[4]) << "so are org bones";
    }
    // All the bones lie at the origin, so this height can't have been measured from them; it is
    // the fixed one for hoofed bodies.
    EXPECT_EQ(body.height, 1.6f);
    EXPECT_TRUE(body.configured);
}

} // namespace
} // namespace kx
