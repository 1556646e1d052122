// The VR graphics set: what entering VR changes in the render settings, what light graphics
// change on top, and the desktop's values given back when VR stops.
#include <gtest/gtest.h>

#include "app/Application.h"

namespace kx {
namespace {

// Takes one RenderSettings object through keep, apply and restore, and checks the values at both
// ends, then covers what stopping VR does without a session and where carried items go. The
// desktop values must be kept before the VR set is applied, since the set overwrites them in
// place. Items held in VR go back to the bone of the hand that carried them, or are just forgotten
// if that hand has none.
struct Desktop {
    int32_t aa;
    float scale;
    int32_t shadow_resolution;
    float shadow_distance;
};

struct ProfileCase {
    const char* name;
    Desktop desktop;
    bool light;
    // The shadow values expected while VR is on; after the restore the desktop's count again.
    int32_t vr_shadow_resolution;
    float vr_shadow_distance;
};

class VrRenderProfile : public testing::TestWithParam<ProfileCase> {
protected:
    Application app;
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

TEST_P(VrRenderProfile, EntersWithTheVrSetAndLeavesWithTheDesktopValues) {
    const ProfileCase& c = GetParam();
    // A reference to the live settings, so the checks below see each change without fetching them
    // again.
    RenderSettings& s = app.renderer.settings();
    s.aa = c.desktop.aa;
    s.render_scale = c.desktop.scale;
    s.shadow_resolution = c.desktop.shadow_resolution;
    s.shadow_distance = c.desktop.shadow_distance;
    // All switches start on, so one turned off by VR shows, and so does one that isn't given back.
    s.ssao = s.contact_shadows = s.gi = s.volumetrics = true;
    s.ssr = s.motion_blur = s.dof = s.vrs = s.occlusion = true;
    app.xr_play.vr_graphics = c.light;

    app.xr_play.KeepDesktopRenderSettings();
    app.xr_play.ApplyVrRenderProfile();
    EXPECT_EQ(s.aa, 1);
    EXPECT_FLOAT_EQ(s.render_scale, 1.0f);
    // These five go off with full graphics too; light graphics only decide the group checked
    // further down.
    EXPECT_FALSE(s.ssr || s.motion_blur || s.dof || s.vrs || s.occlusion);
    EXPECT_TRUE(s.vr);
    EXPECT_EQ(s.shadow_resolution, c.vr_shadow_resolution);
    EXPECT_FLOAT_EQ(s.shadow_distance, c.vr_shadow_distance);
    EXPECT_EQ(s.ssao, !c.light);
    EXPECT_EQ(s.contact_shadows, !c.light);
    EXPECT_EQ(s.gi, !c.light);
    EXPECT_EQ(s.volumetrics, !c.light);
    EXPECT_EQ(s.fast_shadows, c.light);
    // Light graphics raise the cutoff tenfold. The test never sets it, so the 0.003 expected after
    // the restore is the value it started with.
    EXPECT_FLOAT_EQ(s.light_cutoff, c.light ? 0.03f : 0.003f);

    app.xr_play.RestoreDesktopRenderSettings();
    EXPECT_EQ(s.aa, c.desktop.aa);
    EXPECT_FLOAT_EQ(s.render_scale, c.desktop.scale);
    EXPECT_EQ(s.shadow_resolution, c.desktop.shadow_resolution);
    EXPECT_FLOAT_EQ(s.shadow_distance, c.desktop.shadow_distance);
    EXPECT_TRUE(s.ssao && s.contact_shadows && s.gi && s.volumetrics);
    EXPECT_TRUE(s.ssr && s.motion_blur && s.dof && s.vrs && s.occlusion);
    EXPECT_FALSE(s.vr);
    EXPECT_FALSE(s.fast_shadows);
    EXPECT_FLOAT_EQ(s.light_cutoff, 0.003f);
}

// Light graphics cap shadows at 1024 and 60 m but never raise them: 4096 and 200 m come down,
// while 512 and 30 m stay. The last case also starts below the VR values for aa and scale, so
// those are set, not just lowered.
INSTANTIATE_TEST_SUITE_P(Cases, VrRenderProfile,
                         testing::Values(ProfileCase{"Light", {2, 1.5f, 4096, 200.0f}, true, 1024, 60.0f},
                                         ProfileCase{"Full", {2, 1.5f, 4096, 200.0f}, false, 4096, 200.0f},
                                         ProfileCase{"SmallShadowsStay", {0, 0.75f, 512, 30.0f}, true, 512, 30.0f}),
                         [](const testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

TEST(VrStop, WithoutASessionChangesAndLogsNothing) {
    Application app;
    // This and the gap are markers: neither the restore of settings nor a reset of the hands may
    // touch them when VR never ran.
    app.renderer.settings().aa = 2;
    app.context.vr_hands[0].gap[2] = 0.5f;
    testing::internal::CaptureStderr();
    app.xr_play.StopVr();
    // The second call shows that stopping again is as harmless as the first.
    app.xr_play.StopVr();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("VR: off"), std::string::npos) << log;
    EXPECT_EQ(app.renderer.settings().aa, 2);
    EXPECT_FLOAT_EQ(app.context.vr_hands[0].gap[2], 0.5f);
}

TEST(VrStop, CarriedItemsWithoutABodyHandAreDropped) {
    Application app;
    const entt::entity item = app.scene.registry.create();
    app.xr_play.vr_carried.push_back({0, item, Transform{}, glm::vec3(1.0f)});
    app.xr_play.vr_carried_taken = true;
    app.xr_play.ReturnHeldItemsToBody();
    EXPECT_TRUE(app.xr_play.vr_carried.empty());
    EXPECT_FALSE(app.xr_play.vr_carried_taken);
    // The item had no Parent to begin with, and dropping it must not add one.
    EXPECT_FALSE(app.scene.registry.all_of<Parent>(item));
}

TEST(VrStop, CarriedItemsGoBackToTheBodyHand) {
    Application app;
    auto& registry = app.scene.registry;
    const entt::entity bone = registry.create();
    const entt::entity item = registry.create();
    registry.emplace<Parent>(item, Parent{entt::null});
    // The local transform stored with the carried entry. The item has no Transform of its own
    // here, so the one read at the end must have been put there by the return.
    Transform before;
    before.position = glm::vec3(0.1f, 0.2f, 0.3f);
    app.xr_play.vr_body_hand_bones[1] = bone;
    // The entry's hand index, 1, picks the bone from vr_body_hand_bones.
    app.xr_play.vr_carried.push_back({1, item, before, glm::vec3(1.0f)});
    app.xr_play.ReturnHeldItemsToBody();
    EXPECT_EQ(registry.get<Parent>(item).parent, bone);
    EXPECT_FLOAT_EQ(registry.get<Transform>(item).position.y, 0.2f);
    EXPECT_TRUE(app.xr_play.vr_carried.empty());
}

} // namespace
} // namespace kx
