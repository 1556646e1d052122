// How lit a spot is: the ambient by the clock and the weather, the fog, the sun and the lamps,
// each with its line of light.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "CoverLevel.h"
#include "gameplay/Weather.h"
#include "scene/components/Render.h"

namespace kx::test {

namespace {

// The light a result stands for (the inverse of 1 - e^(-w / 0.6)).
double LightOf(float result) { return -0.6 * std::log(1.0 - double(result)); }

// Shining straight down.
const glm::quat kDown = glm::angleAxis(-1.5707963f, glm::vec3(1, 0, 0));

// The fixture for the tests below: a test puts lamps into the scene, calls StartWith, then reads
// cover.SceneLightAt. The cover looks at the scene and the weather through pointers, so later
// edits to fog, a light or the hour show in the next reading without another start.
struct LightLevel : CoverLevel {
    Weather weather;

    void SetUp() override {
        CoverLevel::SetUp();
        // Ambient and fog go to zero after the base's SetUp, so a reading holds just what a test
        // adds itself. Tests about the sky or fog set their own values.
        scene.environment.ambient = 0.0f;
        scene.environment.fog = 0.0f;
    }
    // The rotation matters for the kinds with a direction, Sun and Spot, and defaults to straight
    // down. The returned entity lets a test change the light or its Transform later.
    entt::entity Lamp(LightKind kind, glm::vec3 at, float intensity, glm::quat rotation = kDown) {
        Transform t;
        t.position = at;
        t.rotation = rotation;
        const entt::entity e = scene.CreateEntity("Lamp", t);
        Light& light = scene.registry.emplace<Light>(e);
        light.kind = kind;
        light.intensity = intensity;
        return e;
    }
    // A null weather means none: the scene's own ambient and sun then count unscaled. The fixture
    // owns everything the cover is pointed at.
    void StartWith(Weather* w) {
        Start(false);
        CoverWorld world;
        world.scene = &scene;
        world.physics = &physics;
        world.weather = w;
        world.player = &player;
        cover.Reset(world);
    }
};

} // namespace

TEST_F(LightLevel, DarkIsExactlyNothingAndBrightSaturates) {
    StartWith(nullptr);
    EXPECT_EQ(cover.SceneLightAt({0, 0, 0}), 0.0f) << "no lights, no ambient, no weather";
    Lamp(LightKind::Sun, {0, 10, 0}, 1000.0f);
    StartWith(nullptr);
    // The exact 1 comes from float rounding: once the summed light passes about 10.4, e^(-w / 0.6)
    // is too small to change 1.0f.
    EXPECT_EQ(cover.SceneLightAt({0, 0, 0}), 1.0f);
}

TEST_F(LightLevel, OnlyTheFirstSunCounts) {
    // One sun shines up, from below the horizon, and gives nothing; the other shines down.
    const entt::entity below = Lamp(LightKind::Sun, {0, 10, 0}, 1.0f, glm::angleAxis(1.5707963f, glm::vec3(1, 0, 0)));
    const entt::entity above = Lamp(LightKind::Sun, {0, 10, 0}, 5.0f);
    StartWith(nullptr);
    // The registry promises no creation order for a view, so the test asks which sun comes first
    // and expects darkness or light accordingly.
    const entt::entity first = *scene.registry.view<WorldTransform, Light>().begin();
    ASSERT_TRUE(first == below || first == above);
    const float lit = cover.SceneLightAt({0, 0, 0});
    if (first == below) {
        EXPECT_EQ(lit, 0.0f) << "the first sun is below the horizon: the second is ignored";
    } else {
        EXPECT_GT(lit, 0.9f);
    }
    // The view's first now the one below the horizon, whichever order the registry keeps.
    scene.registry.get<Light>(first).intensity = 1.0f;
    // Replacing a component keeps the entity's place in the view, so the same sun stays first
    // while the two swap roles where needed.
    scene.registry.replace<Transform>(first, Transform{{0, 10, 0}, glm::angleAxis(1.5707963f, glm::vec3(1, 0, 0)), {1, 1, 1}});
    const entt::entity second = first == below ? above : below;
    scene.registry.get<Light>(second).intensity = 5.0f;
    scene.registry.replace<Transform>(second, Transform{{0, 10, 0}, kDown, {1, 1, 1}});
    // Light directions come from the world transforms, so the replaced rotations have no effect
    // until this runs.
    scene.UpdateWorldTransforms();
    EXPECT_EQ(cover.SceneLightAt({0, 0, 0}), 0.0f) << "only the first sun counts, even below the horizon";
}

TEST_F(LightLevel, LampsFallOffByDistanceRangeAndCone) {
    const entt::entity lamp = Lamp(LightKind::Point, {0, 1.1f, 0}, 10.0f);
    StartWith(nullptr);
    Light& light = scene.registry.get<Light>(lamp);
    const double close = LightOf(cover.SceneLightAt({0, 0, 0}));
    // The sample lies 1 m above the asked point, at y = 1, so the lamp at 1.1 is 0.1 m off. The
    // distance is held to at least 0.5 m, whose square is the 0.25 here: 10 / 3.14 = 3.18.
    EXPECT_NEAR(close, 10.0 / (4.0 * M_PI * 0.25), 1e-4) << "0.1 m away counts as 0.5 m";

    const glm::vec3 six_away(6, 0.1f, 0);   // the sample, 1 m above, is 6 m from the lamp
    light.range = 5.0f;
    EXPECT_EQ(cover.SceneLightAt(six_away), 0.0f) << "beyond its range";
    // A range of 0 means no limit. The inverse square then gives 100 / (4 pi x 36) = 0.22.
    light.range = 0.0f;
    light.intensity = 100.0f;
    EXPECT_NEAR(LightOf(cover.SceneLightAt(six_away)), 100.0 / (4.0 * M_PI * 36.0), 1e-3);

    // A spot 4 m above the sample, shining down with its cone between 0.3 and 0.5 rad.
    scene.registry.replace<Transform>(lamp, Transform{{0, 5, 0}, kDown, {1, 1, 1}});
    scene.UpdateWorldTransforms();
    light.kind = LightKind::Spot;
    light.inner_cone = 0.3f;
    light.outer_cone = 0.5f;
    // A share of -1 marks the angle between the two cones, where only bounds are checked and not
    // an exact value.
    const struct {
        float off_axis;   // radians from the spot's axis
        double share;
    } cone[] = {{0.0f, 1.0}, {0.29f, 1.0}, {0.4f, -1.0}, {0.51f, 0.0}};
    for (const auto& c : cone) {
        SCOPED_TRACE(c.off_axis);
        // The sample moves sideways instead of the spot turning. For 0.4 rad, x is 1.69 and the
        // squared distance 16 + 2.86 = 18.86; dividing by the inverse square at that distance
        // leaves the cone's share alone.
        const float x = 4.0f * std::tan(c.off_axis);
        const double distance_sq = 16.0 + double(x) * x;
        const double got = LightOf(cover.SceneLightAt({x, 0, 0})) / (100.0 / (4.0 * M_PI * distance_sq));
        if (c.share >= 0.0) {
            EXPECT_NEAR(got, c.share, 1e-3);
        } else {
            EXPECT_GT(got, 0.05);
            EXPECT_LT(got, 0.95) << "smooth between the angles";
        }
    }
}

TEST_F(LightLevel, GlassLetsLightThroughAWallStopsItAgentsNever) {
    Lamp(LightKind::Point, {0, 5, 0}, 200.0f);
    const entt::entity pane = Box("Pane", {0, 3, 0}, {1, 0.02f, 1});
    StartWith(nullptr);
    EXPECT_EQ(cover.SceneLightAt({0, 0, 0}), 0.0f) << "a wall";
    scene.registry.get<PhysicsBody>(pane).blocks_light = false;
    const float glass = cover.SceneLightAt({0, 0, 0});
    // Blocking is switched back on first, so that only the NavAgent can explain the light that
    // comes through.
    scene.registry.get<PhysicsBody>(pane).blocks_light = true;
    scene.registry.emplace<NavAgent>(pane);
    EXPECT_EQ(cover.SceneLightAt({0, 0, 0}), glass) << "an agent's body never blocks light";
    // Taking the body out of the physics gives the unobstructed value, 200 / (4 pi x 16) = 0.99 of
    // light or a result near 0.81. Glass must match it exactly.
    physics.RemoveBody(pane);
    const float open = cover.SceneLightAt({0, 0, 0});
    EXPECT_GT(open, 0.5f);
    EXPECT_EQ(glass, open) << "glass lets it all through";
}

TEST_F(LightLevel, FogDimsTheSunMoreThanTheSky) {
    Lamp(LightKind::Sun, {0, 10, 0}, 0.5f);
    StartWith(nullptr);
    const double sun_clear = LightOf(cover.SceneLightAt({0, 0, 0}));
    scene.environment.fog = 0.05f;
    // At this density the sun keeps e^-4, about 0.018 of its light, while the sky below keeps
    // e^-1, about 0.37.
    EXPECT_NEAR(LightOf(cover.SceneLightAt({0, 0, 0})) / sun_clear, std::exp(-4.0), 1e-4);
    EXPECT_NEAR(cover.FogDensity(), 0.05f, 1e-7f);
    scene.environment.fog = -1.0f;
    EXPECT_EQ(cover.FogDensity(), 0.0f) << "a negative density is none";

    Scene sky_only;
    sky_only.environment.ambient = 1.0f;
    sky_only.environment.fog = 0.0f;
    CoverSystem sky;
    // A second scene without a sun isolates the sky. Its light needs nothing but the scene, so the
    // other four pointers stay null.
    sky.Reset(CoverWorld{&sky_only, nullptr, nullptr, nullptr, nullptr});
    const double clear = LightOf(sky.SceneLightAt({0, 0, 0}));
    // The weights are the Rec. 709 luminance of the colour (0.22, 0.42, 0.78), which is 0.403; a
    // quarter of it is 0.101.
    EXPECT_NEAR(clear, 0.25 * (0.2126 * 0.22 + 0.7152 * 0.42 + 0.0722 * 0.78), 1e-5) << "the zenith's luminance";
    sky_only.environment.fog = 0.05f;
    EXPECT_NEAR(LightOf(sky.SceneLightAt({0, 0, 0})) / clear, std::exp(-1.0), 1e-4);
}

TEST_F(LightLevel, NoonOutshinesMidnightAndAClosedBox) {
    Lamp(LightKind::Sun, {0, 10, 0}, 1.0f);
    scene.environment.ambient = 1.0f;
    weather.clock.enabled = true;
    StartWith(&weather);
    weather.clock.hour = 12.0f;
    const float noon = cover.SceneLightAt({0, 0, 0});
    weather.clock.hour = 0.0f;
    // An ASSERT, because the midnight shares checked further down hold only with the sun this low.
    ASSERT_LT(weather.clock.SunHeight(), -12.0f);
    const float midnight = cover.SceneLightAt({0, 0, 0});
    EXPECT_GT(noon, midnight);

    // At midnight the sky gives its least (0.03) and the sun 0.08 of its strength.
    weather.clock.enabled = false;
    // With the clock off, neither part is scaled by the hour. Subtracting the known sky from this
    // total leaves the sun's part, so the test needs no figure for it.
    const double whole = LightOf(cover.SceneLightAt({0, 0, 0}));
    const double sky = 0.25 * (0.2126 * 0.22 + 0.7152 * 0.42 + 0.0722 * 0.78);
    EXPECT_NEAR(LightOf(midnight), 0.03 * sky + 0.08 * (whole - sky), 1e-4);

    weather.clock.enabled = true;
    weather.clock.hour = 12.0f;
    // The roof lies between the sample at 1 m and the sun. It is added after the first start, so
    // StartWith runs again before the reading.
    Box("Roof", {0, 3, 0}, {3, 0.1f, 3});
    StartWith(&weather);
    EXPECT_LT(cover.SceneLightAt({0, 0, 0}), noon) << "under a roof the sun gives 0.15 of itself";
}

} // namespace kx::test
