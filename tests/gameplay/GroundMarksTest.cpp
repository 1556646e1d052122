// The ground's marks: the print pictures, the print list's limit and counters, the decal each
// print asks for, and the ruts a wheel presses as it rolls, jumps and leaves the ground.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "../scene/BoxEntity.h"
#include "gameplay/Decals.h"
#include "gameplay/Ground.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "scene/Scene.h"

namespace kx {
namespace {

constexpr int kSide = PrintPicture::kSide;

// The texel under (x across, y along), both -1..1.
int TexelAt(float x, float y) {
    // Maps -1..1 to 0..kSide, with y choosing the row and x the column: y = 0.5 gives row 0.75 x
    // kSide. The value 1 would land on kSide itself, one past the end, so both are clamped to
    // kSide - 1.
    const int i = std::clamp(int((y + 1.0f) * 0.5f * kSide), 0, kSide - 1);
    const int j = std::clamp(int((x + 1.0f) * 0.5f * kSide), 0, kSide - 1);
    return i * kSide + j;
}

TEST(GroundPrints, TheBootHasItsToeAheadAndTheHoofAnOpenHeel) {
    const PrintPicture boot = DrawPrintPicture(true), hoof = DrawPrintPicture(false);
    // Colour has four bytes a texel and height one float. Heights are 0 on flat ground and go down
    // to about -1 where the print is deepest.
    ASSERT_EQ(boot.colour.size(), size_t(kSide * kSide * 4));
    ASSERT_EQ(boot.height.size(), size_t(kSide * kSide));
    EXPECT_LT(boot.height[TexelAt(0.0f, 0.5f)], -0.5f) << "the sole ahead";
    EXPECT_LT(boot.height[TexelAt(0.0f, -0.68f)], -0.8f) << "the heel behind";
    EXPECT_EQ(boot.height[TexelAt(0.95f, 0.0f)], 0.0f) << "nothing at the side";
    EXPECT_EQ(hoof.height[TexelAt(0.0f, -0.6f)], 0.0f) << "the open heel";
    EXPECT_LT(hoof.height[TexelAt(0.0f, 0.64f)], -0.8f) << "the wall at the toe";
    // Colour: grey from the depth, alpha the depth; flat ground faces straight up.
    const int deep = TexelAt(0.0f, -0.68f);
    // Turned positive, the height serves as the opacity. The grey is 1 - 0.25 x depth raised to 1
    // / 2.2: a full depth of 1 gives 0.75, then 0.877, stored as 224.
    const float o = -boot.height[deep];
    EXPECT_EQ(boot.colour[deep * 4 + 3], uint8_t(std::lround(o * 255.0f)));
    EXPECT_EQ(boot.colour[deep * 4], uint8_t(std::lround(std::pow(1.0f - 0.25f * o, 0.45454544f) * 255.0f)));
    const int flat = TexelAt(-0.97f, -0.97f);
    EXPECT_EQ(boot.colour[flat * 4 + 3], 0);
    // A normal's -1..1 is stored as 0..255, so a sideways part of 0 becomes 128 and an upward part
    // of 1 becomes 255.
    EXPECT_EQ(boot.normal[flat * 4 + 0], 128);
    EXPECT_EQ(boot.normal[flat * 4 + 2], 255);
    const PrintPicture again = DrawPrintPicture(true);
    EXPECT_EQ(again.normal, boot.normal) << "the picture is the same every time";
}

TEST(GroundPrints, TheRequestTakesTheKindsColourTheOpacityAndTheLife) {
    Ground g;
    // Set by hand so that the request below can be seen to take its lifetime and fade from the
    // Ground.
    g.print_life = 30.0f;
    g.print_fade = 4.0f;
    struct Case {
        int32_t kind;
        glm::vec3 colour;
    } cases[] = {{kGroundSnow, {0.55f, 0.6f, 0.7f}}, {kGroundMud, {0.07f, 0.05f, 0.035f}},
                 {kGroundSand, {0.42f, 0.35f, 0.26f}}, {kGroundNone, {0.42f, 0.35f, 0.26f}}};
    for (const Case& c : cases) {
        const DecalRequest r = g.PrintRequest({1, 2, 3}, {0, 1, 0}, 0.5f, true, 2.0f, 0.3f, c.kind);
        EXPECT_EQ(glm::vec3(r.color), c.colour) << c.kind;
        EXPECT_FLOAT_EQ(r.color.a, 0.3f);
    }
    // An opacity of 7 is out of range and is held at 1, while the 0.3 above passes through
    // unchanged.
    const DecalRequest hoof = g.PrintRequest({1, 2, 3}, {0, 1, 0}, 0.5f, false, 2.0f, 7.0f, kGroundNone);
    EXPECT_EQ(hoof.size, glm::vec3(0.32f, 0.32f, 0.12f));
    EXPECT_EQ(hoof.color.a, 1.0f);
    EXPECT_EQ(hoof.rotation, 0.5f);
    EXPECT_EQ(hoof.lifetime, 30.0f);
    EXPECT_EQ(hoof.fade, 4.0f);
    EXPECT_FALSE(hoof.surface);
}

TEST(GroundPrints, TheLimitRemovesTheOldestAndTheMaterialsAreMadeOnce) {
    GlRendererActive = false;
    Scene scene;
    Ground g;
    // Bare entities are enough here: the limit goes by the order of print_list, where the first
    // entry is the oldest.
    for (int i = 0; i < 3; ++i) g.print_list.push_back(scene.CreateEntity("Print", Transform{}));
    const entt::entity oldest = g.print_list[0], newest = g.print_list[2];
    g.print_limit = 2;
    // Room is made before the new print is added: with a limit of 2 the list shrinks from three
    // entries to one, and the new print makes two again.
    g.AddPrint(scene, {0, 0, 0}, {0, 1, 0}, 0.0f, true, 1.0f, 0.4f, kGroundSnow);
    EXPECT_FALSE(scene.registry.valid(oldest));
    EXPECT_TRUE(scene.registry.valid(newest)) << "one below the limit stays";
    // The first print makes both materials, even though only a boot was asked for.
    const std::shared_ptr<Material> boot = g.boot_material;
    ASSERT_TRUE(boot && g.hoof_material);
    EXPECT_EQ(boot->name, "Boot print");
    EXPECT_EQ(g.hoof_material->name, "Hoof print");
    EXPECT_EQ(boot->alpha_mode, 2);
    EXPECT_FLOAT_EQ(boot->roughness, 0.95f);
    g.print_limit = 0;   // counts as 1
    // With the limit taken as 1, nothing may stay beside the new print, so the last of the three
    // starting entities goes too.
    g.AddPrint(scene, {0, 0, 0}, {0, 1, 0}, 0.0f, false, 1.0f, 0.4f, kGroundSnow);
    EXPECT_FALSE(scene.registry.valid(newest));
    // Reset drops the list of prints but keeps the materials and the counters, so the counts below
    // cover the three good calls on both sides of it.
    g.Reset();
    g.AddPrint(scene, {0, 0, 0}, {0, 1, 0}, 0.0f, true, 1.0f, 0.4f, kGroundSnow);
    EXPECT_EQ(g.boot_material, boot) << "the pictures are drawn once a run";
    EXPECT_EQ(g.made, 3);
    EXPECT_EQ(g.boot_prints, 2);
    EXPECT_EQ(g.hoof_prints, 1);
    g.AddPrint(scene, {0, 0, 0}, {0, 1, 0}, NAN, true, 1.0f, 0.4f, kGroundSnow);
    EXPECT_EQ(g.made, 3) << "a yaw that isn't a number is refused";
}

// Prints are decals of the scene's pool: the lower of the two limits holds, and the print limit
// takes only prints, never the other decals lying in the pool.
TEST(GroundPrints, TheLowerOfThePrintAndDecalLimitsHolds) {
    GlRendererActive = false;
    Scene scene;
    Ground g;
    SetDecalLimit(scene, 3);
    std::vector<entt::entity> prints;
    for (int i = 0; i < 6; ++i)
        prints.push_back(g.AddPrint(scene, {float(i), 0, 0}, {0, 1, 0}, 0.0f, true, 1.0f, 0.4f, kGroundSnow));
    EXPECT_EQ(DecalCount(scene), 3) << "the pool's limit is below the print limit of 160";
    // The pool gives up its oldest first, so prints 0 to 2 are gone and 3 to 5 remain. An entity
    // handle carries a version, so a removed print stays invalid even if its slot is used again.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(scene.registry.valid(prints[size_t(i)]), i >= 3) << i;

    // The pool and the print list are emptied together, so the second half starts with neither
    // decals nor remembered prints.
    ClearDecals(scene);
    g.Reset();
    SetDecalLimit(scene, 256);
    DecalRequest scorch;
    scorch.position = {0, 0, 5};
    // The scorch goes in before the prints and is the oldest decal in the pool. If the print limit
    // removed the pool's oldest instead of the list's, this would be the first to vanish.
    const entt::entity mark = AddDecal(scene, scorch);
    g.print_limit = 2;
    for (int i = 0; i < 5; ++i) g.AddPrint(scene, {float(i), 0, 0}, {0, 1, 0}, 0.0f, false, 1.0f, 0.4f, kGroundMud);
    EXPECT_EQ(DecalCount(scene), 3) << "two prints and the scorch";
    EXPECT_TRUE(scene.registry.valid(mark)) << "the print limit never takes another decal";
    // Boots and hooves share one limit: this boot print pushes out a hoof print, and the total
    // stays at two prints and the scorch.
    g.AddPrint(scene, {9, 0, 0}, {0, 1, 0}, 0.0f, true, 1.0f, 0.4f, kGroundMud);
    EXPECT_EQ(DecalCount(scene), 3);
}

class GroundWheelTest : public ::testing::Test {
protected:
    // A snow floor (depth 0.1 m) with its top at y = 0 and a wheel resting on it at (0, 0.35, 0).
    void SetUp() override {
        GlRendererActive = false;
        const entt::entity floor = test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {20, 0.5f, 20}, BodyMotion::Static);
        snow = std::make_shared<Material>();
        snow->name = "Snow";
        snow->deform = glm::vec4(0.1f, 0.0f, float(kGroundSnow), 0.0f);
        scene.registry.get<MeshRenderer>(floor).parts[0].material = snow;
        Transform t;
        t.position = {0.0f, 0.35f, 0.0f};
        wheel = scene.CreateEntity("Wheel", t);
        scene.registry.emplace<Wheel>(wheel);
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        // This first update places the window that presses need and gives the wheel its
        // WheelTrack, measured from what the wheel has at this point.
        ground.Update(scene, &physics, nullptr, nullptr, glm::vec3(0.0f), 0.016f);
    }
    // Only the wheels are updated here, without time passing or the window moving, so a change in
    // ground.ruts comes from this one roll. The default y is the radius of a wheel without a mesh,
    // which keeps it touching the floor.
    void RollTo(float x, float y = 0.35f) {
        scene.registry.get<Transform>(wheel).position = {x, y, 0.0f};
        scene.UpdateWorldTransforms();
        ground.UpdateWheels(scene, &physics, glm::vec3(0.0f));
    }

    Scene scene;
    PhysicsWorld physics;
    Ground ground;
    std::shared_ptr<Material> snow;
    entt::entity wheel = entt::null;
};

TEST_F(GroundWheelTest, AWheelWithoutBoundsPressesOnceTheGapReachesFourCentimetres) {
    RollTo(0.0f);
    // A reference, so the checks further down see what later rolls write into the same track.
    const WheelTrack& track = scene.registry.get<WheelTrack>(wheel);
    EXPECT_EQ(track.radius, 0.35f);
    EXPECT_EQ(track.width, 0.1f);
    EXPECT_TRUE(track.has_last);
    RollTo(0.03f);
    EXPECT_EQ(ground.ruts, 0) << "3 cm: no press";
    // If the point moved along with every small roll, a slow wheel would never gather 4 cm and
    // would leave no rut at all.
    EXPECT_EQ(track.last_contact.x, 0.0f) << "and the old point stays";
    // The gap is measured from 0, not from 0.03, so the rut covers the whole way and its middle
    // lies at 0.25.
    RollTo(0.5f);
    EXPECT_EQ(ground.ruts, 1);
    EXPECT_NEAR(ground.DepthAt(0.25f, 0.0f), 0.085f, 1e-3f) << "0.85 of the snow's depth along the rut";
}

TEST_F(GroundWheelTest, AJumpOfThreeMetresOrLeavingTheGroundStartsANewRut) {
    struct Case {
        const char* what;
        float x, y;
        int ruts_after_jump;
    } cases[] = {{"a teleport of 3 m", 3.0f, 0.35f, 0}, {"airborne", 0.5f, 2.0f, 0}};
    for (const Case& c : cases) {
        // Each case starts without a last contact, so the end of one case can't join up with the
        // start of the next.
        scene.registry.remove<WheelTrack>(wheel);
        const int before = ground.ruts;
        RollTo(0.0f);
        RollTo(c.x, c.y);
        EXPECT_EQ(ground.ruts - before, c.ruts_after_jump) << c.what;
        // After the teleport the contact at 3 m is remembered, so rolling to 3.5 m presses one
        // rut. After the flight nothing is remembered: landing at 1 m only sets a new point and
        // the count stays at 0.
        RollTo(c.x + 0.5f);
        EXPECT_EQ(ground.ruts - before, c.y > 1.0f ? 0 : 1) << c.what << ": the next roll";
    }
    // 1.5 m is halfway between the teleport's two contacts, where a rut drawn across the jump
    // would show. No roll of either case passes over it on the ground.
    EXPECT_EQ(ground.DepthAt(1.5f, 0.0f), 0.0f) << "no trough joins the points of a jump";
}

TEST_F(GroundWheelTest, AMeshGivesTheWheelItsRadiusAndWidth) {
    MeshRenderer renderer;
    renderer.parts.push_back(MeshPart{MakeBoxMesh({0.15f, 0.3f, 0.3f}, 1.0f), nullptr});
    scene.registry.emplace<MeshRenderer>(wheel, std::move(renderer));
    // Only x is scaled: the smallest half extent, 0.15, becomes 0.3 and the width 0.6, while the
    // radius stays 0.3.
    scene.registry.get<Transform>(wheel).scale = {2.0f, 1.0f, 1.0f};
    scene.registry.remove<WheelTrack>(wheel);   // the first update measured it without a mesh
    // The wheel now stands 0.3 m up, its new radius, so that it rests on the floor.
    RollTo(0.0f, 0.3f);
    const WheelTrack& track = scene.registry.get<WheelTrack>(wheel);
    EXPECT_NEAR(track.radius, 0.3f, 1e-5f);
    EXPECT_NEAR(track.width, 0.6f, 1e-5f) << "twice the smallest half extent, scaled";
}

} // namespace
} // namespace kx
