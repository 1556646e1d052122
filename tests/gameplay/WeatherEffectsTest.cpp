// The weather's precipitation, splashes and dust emitters around the camera, and its lightning:
// the bolt's path and branches, the scorch on what it strikes, and the timed entities.
#include <gtest/gtest.h>

#include <cmath>

#include "../scene/BoxEntity.h"
#include "gameplay/Decals.h"
#include "gameplay/Weather.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Effects.h"
#include "scene/components/Render.h"

namespace kx {
namespace {

// Steps a Weather by hand over a small scene and then reads what it left in the registry:
// emitters, transforms and decals. Start turns the level's weather on with a preset and comes
// before Run, which advances it in fixed steps around the member camera. The lookup helpers then
// find the results by entity name. Scene, weather and camera carry over between the Run calls of
// one test, while gtest builds a new fixture for the next. The glyph atlas and bolt path tests
// need no scene and call their functions directly.
class WeatherEffectsTest : public ::testing::Test {
protected:
    // GlRendererActive is not a fixture member, so a value set earlier in the process would carry
    // over if it weren't set before each test.
    void SetUp() override { GlRendererActive = false; }
    void Start(const char* preset) {
        scene.environment.weather = true;
        scene.environment.weather_preset = preset;
        weather.Start(scene);
    }
    // Steps are always whole: Run(0.2f) takes two of 0.1 s, and 0.25 s would take three. The 1e-4
    // margin stops an extra step when the rounded sum lands a hair below the end.
    void Run(float seconds, float dt = 0.1f, const PhysicsWorld* physics = nullptr) {
        for (float t = 0.0f; t < seconds - 1e-4f; t += dt) weather.Step(scene, physics, nullptr, camera, dt);
    }
    // Null means either no such entity or one without an emitter. The pointer goes into registry
    // storage, so look it up again after a Run, which may add or remove emitters.
    const ParticleEmitter* EmitterNamed(const char* name) {
        const entt::entity e = scene.FindEntity(name);
        return e == entt::null ? nullptr : scene.registry.try_get<ParticleEmitter>(e);
    }
    // Has no null check, so the entity must exist and have a Transform. It reads the local
    // position, not the world matrix.
    glm::vec3 PositionOf(const char* name) { return scene.registry.get<Transform>(scene.FindEntity(name)).position; }
    // Several entities can share a name, which FindEntity can't show. Emitters that have stopped
    // emitting but still exist are counted too.
    int CountNamed(const std::string& name) {
        int n = 0;
        scene.registry.view<NameComponent>().each([&](entt::entity, NameComponent& c) { n += c.name == name; });
        return n;
    }
    // The order is the registry's, so a caller can't take the first entry for the trunk and must
    // tell bolts apart by their values.
    std::vector<const ParticleEmitter*> Bolts() {
        std::vector<const ParticleEmitter*> out;
        scene.registry.view<NameComponent, ParticleEmitter>().each(
            [&](entt::entity, NameComponent& c, ParticleEmitter& m) {
                if (c.name == "lightning bolt") out.push_back(&m);
            });
        return out;
    }

    Scene scene;
    Weather weather;
    glm::vec3 camera{0.0f, 1.7f, 0.0f};
};

TEST_F(WeatherEffectsTest, TheSnowPresetsBoxRateAndLife) {
    Start("snow");
    Run(0.2f);
    const ParticleEmitter* snow = EmitterNamed("Weather (rain and snow)");
    ASSERT_NE(snow, nullptr);
    EXPECT_EQ(snow->box, glm::vec3(16.0f, 4.0f, 16.0f));  // 32 m square, 8 m deep
    EXPECT_NEAR(snow->rate, 540.0f, 1e-3f);                 // the cap (about 1007) doesn't bind
    EXPECT_FLOAT_EQ(snow->life, 13.0f);
    EXPECT_FLOAT_EQ(snow->size_start, 0.035f);
    EXPECT_EQ(snow->max_particles, 16000);
    EXPECT_TRUE(snow->weather_shelter);
    // The box values are half sizes, so with the centre 12 m up the flakes start between 8 and 16
    // m above the camera.
    EXPECT_NEAR(PositionOf("Weather (rain and snow)").y, camera.y + 12.0f, 1e-4f);
    EXPECT_EQ(EmitterNamed("Weather (splashes)"), nullptr);  // no splashes in snow
    EXPECT_EQ(EmitterNamed("Weather (far rain)"), nullptr);   // snow reaches no farther
}

TEST_F(WeatherEffectsTest, AnEightyMetreJumpDragsNothing) {
    Start("rain");
    for (int i = 0; i < 20; ++i) {
        camera.x += 0.5f;  // 5 m/s
        Run(0.1f);
    }
    // The bound is 2 rather than the real 5 m/s, so the test doesn't hang on how fast
    // camera_motion catches up.
    EXPECT_GT(weather.camera_motion.x, 2.0f);
    // 9 m within one 0.1 s step counts as a jump. The motion must drop to exactly zero, not fade,
    // or the two seconds of movement before it would still show.
    camera.x += 9.0f;  // 90 m/s
    Run(0.1f);
    EXPECT_EQ(weather.camera_motion, glm::vec3(0.0f));
}

TEST_F(WeatherEffectsTest, FarRainOnlyWhenItReachesPastTheNearBox) {
    struct Case {
        float distance;
        bool drawn;
    };
    // At 10 m the band would end inside its own inner edge, 0.66 x 16 = 10.56 m, so there is
    // nothing left to fill.
    for (const Case c : {Case{100.0f, true}, Case{10.0f, false}}) {
        // Both cases share one fixture. The weather is replaced along with the scene because it
        // holds entity handles, such as far_emitters, that the clearing makes stale.
        scene.Clear();
        weather = Weather{};
        Start("rain");
        weather.presets["rain"].rain_distance = c.distance;
        Run(0.2f);
        const ParticleEmitter* far = EmitterNamed("Weather (far rain)");
        if (!c.drawn) {
            // Both outcomes are right: the emitter was never made, or it exists and is silent.
            EXPECT_TRUE(far == nullptr || !far->emitting) << c.distance;
            continue;
        }
        ASSERT_NE(far, nullptr);
        // One emitter for each side of the square around the camera, all under the same name.
        EXPECT_EQ(CountNamed("Weather (far rain)"), 4);
        EXPECT_TRUE(far->emitting);
        EXPECT_GT(far->rate, 0.0f);
        EXPECT_FLOAT_EQ(far->life_rand, 0.0f);
        // The first side, +X: a band from 0.66 x 16 m out to 100 m, 18 m up (0.06 x 100 + 12),
        // its box across the band and along the side; a wind along X turns nothing onto Z.
        const float a = 0.66f * 16.0f, b = 100.0f;
        // FindEntity may return any of the four, so the geometry is checked on the first handle,
        // known to be the +X side.
        far = &scene.registry.get<ParticleEmitter>(weather.far_emitters[0]);
        // With these numbers the half width is (100 - 10.56) / 2 = 44.72 m, and the centre checked
        // below lies at (10.56 + 100) / 2 = 55.28 m.
        EXPECT_NEAR(far->box.x, (b - a) * 0.5f, 1e-3f);
        EXPECT_FLOAT_EQ(far->box.y, 3.0f);
        EXPECT_FLOAT_EQ(far->box.z, b);
        // Distances are taken from the near emitter, not the camera, so a shift common to both
        // cancels out.
        const glm::vec3 near = PositionOf("Weather (rain and snow)");
        const glm::vec3 side = scene.registry.get<Transform>(weather.far_emitters[0]).position;
        EXPECT_NEAR(side.x - near.x, (a + b) * 0.5f, 1e-3f);
        EXPECT_NEAR(side.y - near.y, 18.0f, 1e-3f);
    }
}

TEST_F(WeatherEffectsTest, EmittersGoFifteenSecondsAfterTheRainAndComeBack) {
    Start("rain");
    // The longer distance brings in the far rain as well, so its removal can be checked at the
    // end.
    weather.presets["rain"].rain_distance = 100.0f;
    Run(0.5f);
    ASSERT_NE(EmitterNamed("Weather (rain and snow)"), nullptr);
    ASSERT_NE(EmitterNamed("Weather (splashes)"), nullptr);
    // A change over zero seconds has no blend, so the rain is gone from the next step and the
    // fifteen seconds start there.
    ASSERT_TRUE(weather.SetPreset("clear", 0.0f));
    Run(1.0f);
    ASSERT_NE(EmitterNamed("Weather (rain and snow)"), nullptr);
    // The entity outlives its emission: it is switched off first and removed later, so the two
    // states are checked separately.
    EXPECT_FALSE(EmitterNamed("Weather (rain and snow)")->emitting);
    EXPECT_FALSE(EmitterNamed("Weather (splashes)")->emitting);
    // Together with the second before, this makes 15.5 s, just past the limit.
    Run(14.5f);
    EXPECT_EQ(EmitterNamed("Weather (rain and snow)"), nullptr);
    EXPECT_EQ(CountNamed("Weather (far rain)"), 0);
    ASSERT_TRUE(weather.SetPreset("rain", 0.0f));
    Run(0.2f);
    ASSERT_NE(EmitterNamed("Weather (rain and snow)"), nullptr);
    EXPECT_TRUE(EmitterNamed("Weather (rain and snow)")->emitting);
}

TEST_F(WeatherEffectsTest, AnEmitterDestroyedElsewhereIsMadeAgain) {
    Start("rain");
    Run(0.2f);
    // Destroyed straight through the registry, so the weather isn't told and has to notice by
    // itself on a later step.
    scene.registry.destroy(scene.FindEntity("Weather (rain and snow)"));
    scene.registry.destroy(scene.FindEntity("Weather (splashes)"));
    Run(0.2f);
    EXPECT_NE(EmitterNamed("Weather (rain and snow)"), nullptr);
    EXPECT_NE(EmitterNamed("Weather (splashes)"), nullptr);
}

TEST_F(WeatherEffectsTest, WindlessDustBlowsAlongPlusX) {
    Start("clear");
    weather.presets["clear"].dust = 0.5f;
    // A zero vector has no direction to normalise, so this takes the path that falls back to +X.
    scene.environment.wind_direction = glm::vec2(0.0f);
    Run(0.2f);
    const ParticleEmitter* dust = EmitterNamed("Weather (dust)");
    ASSERT_NE(dust, nullptr);
    const entt::entity e = scene.FindEntity("Weather (dust)");
    const Transform& t = scene.registry.get<Transform>(e);
    // Particles leave along the emitter's local +Y, so the rotation has to carry +Y onto the
    // wind's direction.
    EXPECT_NEAR(glm::distance(t.rotation * glm::vec3(0, 1, 0), glm::vec3(1, 0, 0)), 0.0f, 1e-5f);
    const float speed = weather.CurrentLook().wind * 14.0f + 6.0f;
    EXPECT_FLOAT_EQ(dust->speed, speed);
    // The emitter stands 1.75 s of travel upwind, so the dust blows across the camera. At a wind
    // of 0.5 the speed would be 13 m/s and the offset 22.75 m.
    EXPECT_NEAR(t.position.x, camera.x - speed * 1.75f, 1e-4f);
    EXPECT_NEAR(t.position.y, camera.y + 2.0f, 1e-4f);
    EXPECT_EQ(dust->box, glm::vec3(14.0f, 1.0f, 14.0f));
    weather.presets["clear"].dust = 0.0f;
    Run(8.5f);
    EXPECT_EQ(EmitterNamed("Weather (dust)"), nullptr);
}

TEST(GlyphAtlas, FiftyFourSoftGlyphsNineAcross) {
    const std::vector<std::uint8_t> p = GlyphAtlasPixels();
    // Nine cells of 32 texels make 288 across and six rows make 192 down, with four bytes per
    // texel.
    ASSERT_EQ(p.size(), 288u * 192u * 4u);
    auto alpha = [&](int x, int y) { return p[static_cast<size_t>(y * 288 + x) * 4 + 3]; };
    // "A": its top row lights columns 1 to 3, so the dot at column 0, row 0 is dark and column 1 lit.
    EXPECT_EQ(alpha(8, 4), 0);
    // Dots lie 4 texels apart starting at x = 8, y = 4 in the cell, so x = 12 is column 1 and y =
    // 12 is the third row.
    EXPECT_EQ(alpha(12, 4), 255);
    // Between cells there is nothing.
    EXPECT_EQ(alpha(31, 20), 0);
    // "=" (the last glyph, row 5 column 8) lights its third row all across.
    EXPECT_EQ(alpha(8 * 32 + 8, 5 * 32 + 12), 255);
    EXPECT_EQ(alpha(8 * 32 + 8, 5 * 32 + 4), 0);
    // A soft edge: 2.5 texels right of the row's last lit dot, two thirds.
    EXPECT_EQ(alpha(22, 4), 169);  // 255 x 2/3, truncated
    EXPECT_EQ(p[0], 255);
}

class LightningTest : public WeatherEffectsTest {
protected:
    void SetUp() override {
        // The override hides the base version, so it is called by hand, and before Start.
        WeatherEffectsTest::SetUp();
        Start("clear");
    }
};

TEST_F(LightningTest, APointStrikeOnARoofEndsThereAndScorchesTheRoof) {
    test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {50, 0.5f, 50}, BodyMotion::Static);
    // The sizes are half extents: the roof's top is at 8 + 0.5 = 8.5 and spans x 16 to 24, so the
    // strike point lies on it. The floor's top is at 0.
    test::AddBoxEntity(scene, "Roof", {20, 8, 0}, {4, 0.5f, 4}, BodyMotion::Static);
    scene.UpdateWorldTransforms();
    PhysicsWorld physics;
    physics.BuildLevel(scene);
    const glm::vec3 roof(20.5f, 8.5f, 0.25f);
    // StrikeAt only asks for the strike; the bolt, scorch and sparks appear in the next step.
    weather.StrikeAt(roof);
    Run(0.1f, 0.1f, &physics);
    const auto bolts = Bolts();
    ASSERT_GE(bolts.size(), 2u);
    for (const ParticleEmitter* b : bolts) EXPECT_EQ(b->render, ParticleRender::Ribbon);
    EXPECT_EQ(scene.registry.get<Transform>(scene.FindEntity("lightning bolt")).position, roof);
    EXPECT_EQ(bolts[0]->ribbon_trail.empty(), false);
    ASSERT_EQ(DecalCount(scene), 1);
    const entt::entity scorch = DecalPoolOf(scene).decals.front();
    // Reads the translation of the world matrix, which holds whether or not the decal hangs under
    // a parent.
    const glm::vec3 at(scene.WorldMatrix(scorch)[3]);
    // 8.5 is the roof's top. A scorch on the floor below would be at 0.
    EXPECT_NEAR(at.y, 8.5f, 1e-3f);
    EXPECT_EQ(scene.registry.get<Decal>(scorch).material->name, "lightning scorch");
    EXPECT_FLOAT_EQ(scene.registry.get<Decal>(scorch).lifetime, 90.0f);
    EXPECT_EQ(CountNamed("lightning sparks"), 1);
    EXPECT_EQ(CountNamed("lightning dust"), 1);
    EXPECT_NEAR(PositionOf("lightning sparks").y, 8.65f, 1e-3f);
}

TEST_F(LightningTest, ARandomBoltWithoutPhysicsEndsTwoMetresBelowTheCamera) {
    camera = {3.0f, 40.0f, -7.0f};
    weather.AddRandomStrike();
    Run(0.1f);
    // Without physics there is no ground to look for, so the end is 40 - 2 = 38 m high.
    EXPECT_FLOAT_EQ(weather.last_bolt.y, 38.0f);
    // Only the horizontal distance is bounded, so height is left out.
    const float d = glm::length(glm::vec2(weather.last_bolt.x - camera.x, weather.last_bolt.z - camera.z));
    EXPECT_TRUE(d >= 400.0f - 1e-2f && d <= 1600.0f + 1e-2f) << d;
    EXPECT_FLOAT_EQ(scene.registry.get<Transform>(scene.FindEntity("lightning bolt")).position.y, 38.0f);
}

TEST_F(LightningTest, BranchesStartFromTheThirdPointAndAreNeverShorterThanThreeMetres) {
    // Paths and branches are random, so several strikes are tried.
    for (int strike = 0; strike < 6; ++strike) {
        weather.AddRandomStrike();
        Run(0.1f);
        const ParticleEmitter* main = nullptr;
        const ParticleEmitter* first = nullptr;
        for (const ParticleEmitter* b : Bolts()) {
            // The trunk is the bolt with brightness 40 and 65 points, which is 64 segments. The
            // branches that fork from it are told by brightness 26.
            if (b->brightness == 40.0f && b->ribbon_trail.size() == 65u) main = b;
            if (b->brightness == 26.0f) first = b;
        }
        ASSERT_NE(main, nullptr);
        EXPECT_LE(weather.last_bolt_branches, 60);
        // A strike may grow no such branch, and then there is nothing to measure.
        if (first) {
            const auto& pts = first->ribbon_trail;
            for (size_t i = 0; i < pts.size(); ++i) {
                // One emitter holds many branches end to end, and a point with breaks set starts
                // the next one.
                if (!pts[i].breaks) continue;
                size_t end = i + 1;
                while (end < pts.size() && !pts[end].breaks) ++end;
                // This is the straight distance between a branch's two ends, not its length along
                // the zigzag.
                EXPECT_GE(glm::distance(pts[i].position, pts[end - 1].position), 3.0f - 1e-3f);
                size_t at = 0;
                while (at < 65 && main->ribbon_trail[at].position != pts[i].position) ++at;
                // The exact comparison above finds the trunk point the branch starts from. Index 2
                // is the third point, and 65 would mean that no trunk point matched.
                EXPECT_GE(at, 2u);
                EXPECT_LT(at, 65u);
            }
        }
        // Longer than a bolt lasts, so the next round finds only its own.
        Run(1.0f);
    }
}

TEST_F(LightningTest, BoltsGoAfterSixTenthsAndSparksAndDustAfterFour) {
    weather.AddRandomStrike();
    // The checks below fall at 0.1, 0.5, 0.7, 3.9 and 4.1 s, on either side of the limits of 0.6
    // and 4 s.
    Run(0.1f);
    EXPECT_GE(CountNamed("lightning bolt"), 2);
    Run(0.4f);
    EXPECT_GE(CountNamed("lightning bolt"), 2);
    Run(0.2f);
    EXPECT_EQ(CountNamed("lightning bolt"), 0);
    EXPECT_EQ(CountNamed("lightning sparks"), 1);
    Run(3.2f);
    EXPECT_EQ(CountNamed("lightning sparks"), 1);
    Run(0.2f);
    EXPECT_EQ(CountNamed("lightning sparks"), 0);
    EXPECT_EQ(CountNamed("lightning dust"), 0);
    EXPECT_EQ(DecalCount(scene), 1);  // the scorch stays for 90 s
}

TEST(BoltPath, SubdividingDoublesTheSegmentsAndKeepsTheEnds) {
    // A fixed seed makes the path the same on every run.
    std::mt19937 random(3u);
    const glm::vec3 a(0, 100, 0), b(5, 0, 2);
    const std::vector<glm::vec3> path = SubdivideBolt(a, b, 6, 0.16f, random);
    // Six rounds turn one segment into 64, which is 65 points; two rounds make 4 segments and 5
    // points.
    ASSERT_EQ(path.size(), 65u);
    // The ends must match exactly, or the bolt would miss the point it strikes.
    EXPECT_EQ(path.front(), a);
    EXPECT_EQ(path.back(), b);
    // A vertical segment takes world X for its cross products, and stays finite.
    const std::vector<glm::vec3> straight = SubdivideBolt({0, 10, 0}, {0, 0, 0}, 2, 0.2f, random);
    ASSERT_EQ(straight.size(), 5u);
    for (const glm::vec3& p : straight) EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.z));
    ParticleEmitter bolt;
    bolt.life = 0.4f;
    std::vector<glm::vec3> many(4100, glm::vec3(0.0f));
    AddBoltPoints(bolt, path);
    AddBoltPoints(bolt, many);
    // 65 + 4100 points exceed the limit of 4000, so the second path is cut short, not refused
    // whole.
    EXPECT_EQ(bolt.ribbon_trail.size(), 4000u);
    EXPECT_TRUE(bolt.ribbon_trail[0].breaks);
    EXPECT_FALSE(bolt.ribbon_trail[1].breaks);
    // Index 65 is the second path's first point. Without the break the ribbon would draw a line
    // from the end of one path to the start of the other.
    EXPECT_TRUE(bolt.ribbon_trail[65].breaks);
    EXPECT_FLOAT_EQ(bolt.ribbon_trail[3].lifetime, 0.4f);
}

} // namespace
} // namespace kx
