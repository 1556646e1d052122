/*
 * Checks how the viewer's stage settings become what is drawn: ApplyLighting writes the sky for
 * the chosen mode, ApplyPictureLook then lays exposure, bloom and depth of field over it, and
 * ApplySun turns and sets the sun with the help of SunRotation. A ViewerStageState holds the
 * panel's choices and a copy of the environment the file came with. The two look functions write
 * into a separate WorldSettings, so the saved copy stays whole and the file's own look can be
 * brought back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "viewer/ViewerLook.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/World.h"

namespace kx {
namespace {

// What a level file set for its sky, unlike the viewer's own.
WorldSettings FilesEnvironment() {
    WorldSettings saved;
    saved.sky_texture = "/levels/dusk.hdr";
    saved.sky_physical = true;
    saved.sky_zenith = {0.1f, 0.2f, 0.3f};
    saved.sky_horizon = {0.4f, 0.5f, 0.6f};
    saved.ground = {0.7f, 0.8f, 0.9f};
    saved.sky_strength = 2.5f;
    saved.fog = 0.02f;
    return saved;
}

TEST(ViewerLook, LightingModesWriteTheSky) {
    ViewerStageState state;
    state.saved_environment = FilesEnvironment();
    state.sky_strength = 1.5f;
    state.hdri_path = "/pics/noon.hdr";
    // One environment goes through all four modes in turn, so a mode also has to clear what the
    // one before it left. HdriImage must switch off the physical sky from SkyAndSun, and FilesOwn
    // must remove the picture's path again.
    WorldSettings environment = state.saved_environment;

    state.lighting = LightingMode::Studio;
    ApplyLighting(state, environment);
    EXPECT_EQ(environment.sky_zenith, kStudioZenith);
    EXPECT_EQ(environment.sky_horizon, kStudioHorizon);
    EXPECT_EQ(environment.ground, kStudioGround);
    EXPECT_FALSE(environment.sky_physical);
    EXPECT_EQ(environment.sky_texture, "");
    EXPECT_EQ(environment.fog, 0.0f);
    // The strength is the panel's 1.5 and not the file's 2.5; the file's value returns only with
    // FilesOwn.
    EXPECT_EQ(environment.sky_strength, 1.5f);

    // Sky and sun keeps the studio's greys, with the physical sky on and no fog.
    state.lighting = LightingMode::SkyAndSun;
    ApplyLighting(state, environment);
    EXPECT_EQ(environment.sky_zenith, kStudioZenith);
    EXPECT_EQ(environment.ground, kStudioGround);
    EXPECT_TRUE(environment.sky_physical);
    EXPECT_EQ(environment.sky_texture, "");
    EXPECT_EQ(environment.fog, 0.0f);

    state.lighting = LightingMode::HdriImage;
    ApplyLighting(state, environment);
    EXPECT_EQ(environment.sky_texture, "/pics/noon.hdr");
    EXPECT_FALSE(environment.sky_physical);

    // The file's own comes back exactly as it loaded.
    state.lighting = LightingMode::FilesOwn;
    ApplyLighting(state, environment);
    const WorldSettings saved = FilesEnvironment();
    EXPECT_EQ(environment.sky_texture, saved.sky_texture);
    EXPECT_EQ(environment.sky_physical, saved.sky_physical);
    EXPECT_EQ(environment.sky_zenith, saved.sky_zenith);
    EXPECT_EQ(environment.sky_horizon, saved.sky_horizon);
    EXPECT_EQ(environment.ground, saved.ground);
    EXPECT_EQ(environment.sky_strength, saved.sky_strength);
    EXPECT_EQ(environment.fog, saved.fog);
}

TEST(ViewerLook, ThePanelsPictureLookHoldsInEveryModeAndFocusesOnTheTarget) {
    ViewerStageState state;
    state.saved_environment = FilesEnvironment();
    // Set apart from the panel's 0.7, so that a file value getting through would be seen.
    state.saved_environment.exposure = 3.0f;
    state.exposure = 0.7f;
    state.bloom = 1.2f;
    state.depth_of_field = true;
    state.f_stop = 5.6f;
    state.distance = 7.5f;
    for (LightingMode mode : {LightingMode::Studio, LightingMode::FilesOwn}) {
        state.lighting = mode;
        WorldSettings environment = state.saved_environment;
        ApplyLighting(state, environment);
        // Runs after ApplyLighting so that the panel's values have the last word in the file's own
        // mode as well.
        ApplyPictureLook(state, environment);
        EXPECT_EQ(environment.exposure, 0.7f);
        EXPECT_EQ(environment.bloom, 1.2f);
        EXPECT_TRUE(environment.dof);
        // The focus is the orbit distance, which is how far the camera stands from its target.
        EXPECT_EQ(environment.dof_focus, 7.5f);
        EXPECT_EQ(environment.dof_fstop, 5.6f);
    }
}

// The light's forward (-Z) points from the sun at azimuth r, elevation h towards the ground.
TEST(ViewerLook, SunRotationPointsTheLightFromItsRoundAndHeight) {
    struct Case { float round, height; };
    // Includes the zenith, where cos(h) is 0 and the azimuth no longer matters, a height just
    // short of it, and negative angles for both.
    const Case cases[] = {{35, 50}, {0, 0}, {90, 30}, {-180, 10}, {120, -10}, {0, 90}, {45, 89.5f}};
    for (const Case& c : cases) {
        const float r = glm::radians(c.round), h = glm::radians(c.height);
        // The vector in brackets points from the ground to the sun, and the light travels the
        // other way. For round 90 and height 30 the sun stands at (0.866, 0.5, 0), so the light
        // goes along (-0.866, -0.5, 0).
        const glm::vec3 expected = -glm::vec3(std::sin(r) * std::cos(h), std::sin(h), std::cos(r) * std::cos(h));
        const glm::quat rotation = SunRotation(c.round, c.height);
        const glm::vec3 forward = rotation * glm::vec3(0.0f, 0.0f, -1.0f);
        EXPECT_NEAR(glm::length(rotation), 1.0f, 1e-4f) << c.round << " " << c.height;
        EXPECT_NEAR(forward.x, expected.x, 1e-4f) << c.round << " " << c.height;
        EXPECT_NEAR(forward.y, expected.y, 1e-4f) << c.round << " " << c.height;
        EXPECT_NEAR(forward.z, expected.z, 1e-4f) << c.round << " " << c.height;
    }
    // At -10 degrees the sun's y is about -0.17, so the light's own y is about +0.17: the height
    // isn't clamped at the horizon.
    EXPECT_GT((SunRotation(0.0f, -10.0f) * glm::vec3(0.0f, 0.0f, -1.0f)).y, 0.0f) << "just below the horizon: light from beneath";
}

TEST(ViewerLook, TheSunInUseTurnsAndTakesItsStrength) {
    Scene scene;
    ViewerStageState state;
    state.sun_round = 90.0f;
    state.sun_height = 30.0f;
    state.sun_strength = 7.0f;
    // The file's own sun is turned too, whatever its intensity was.
    state.sun_entity = scene.CreateEntity("File Sun");
    Light light;
    light.kind = LightKind::Sun;
    light.intensity = 2.0f;
    scene.registry.emplace<Light>(state.sun_entity, light);
    ApplySun(state, scene);
    const glm::quat rotation = scene.registry.get<Transform>(state.sun_entity).rotation;
    const glm::quat expected = SunRotation(90.0f, 30.0f);
    // Compared without the sign, since q and -q turn the light alike.
    EXPECT_NEAR(std::abs(glm::dot(rotation, expected)), 1.0f, 1e-5f);
    EXPECT_EQ(scene.registry.get<Light>(state.sun_entity).intensity, 7.0f);
    // No sun (an entity removed with its level) is left alone.
    state.sun_entity = entt::null;
    // Passes if it returns at all: looking up a component of the null entity is not allowed, so
    // the function has to check first.
    ApplySun(state, scene);
}

}  // namespace
}  // namespace kx
