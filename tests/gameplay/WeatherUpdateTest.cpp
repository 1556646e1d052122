// The weather's frame over a small level: the level's values driven and given back, the blend,
// the changes by itself, wetness and snow, thunder after strikes, the rain and wind loops, the
// clock steering the sun and the moon, and the renderers' block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <glm/gtc/quaternion.hpp>

#include "../scene/BoxEntity.h"
#include "gameplay/Weather.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace kx {
namespace {

// Sounds that only remember what was asked of them.
class RecordedSounds : public WeatherSounds {
public:
    // Used for both lists: in shots it is a sound played once, in loops a voice whose volume is
    // the last one set.
    struct OneShot {
        std::string path;
        float volume;
        std::int32_t bus;
    };
    // Each request is noted before the check for a missing file, so failed ones can be counted
    // too. The number returned indexes both loops and playing, which grow together. A new voice is
    // silent and doesn't play until Resume.
    std::int32_t MakeLoop(const std::string& path, std::int32_t bus) override {
        loops_asked.push_back(path);
        // Just the file name after the last slash is looked up. Without a slash rfind gives npos,
        // and adding 1 wraps to 0, so the whole path is compared.
        if (missing.count(path.substr(path.rfind('/') + 1))) return -1;
        loops.push_back({path, 0.0f, bus});
        playing.push_back(false);
        return static_cast<std::int32_t>(loops.size() - 1);
    }
    void PlayOnce(const std::string& path, float volume, std::int32_t bus) override {
        shots.push_back({path, volume, bus});
    }
    // Voice numbers are used as indices without a check, so the -1 of a failed MakeLoop must not
    // be passed to this or the methods below.
    bool IsPlaying(std::int32_t v) const override { return playing[static_cast<size_t>(v)]; }
    void Resume(std::int32_t v) override {
        playing[static_cast<size_t>(v)] = true;
        ++resumes;
    }
    void SetVolume(std::int32_t v, float volume) override { loops[static_cast<size_t>(v)].volume = volume; }
    // The entry stays in its list, so the voice number remains valid and can be resumed later.
    void Stop(std::int32_t v) override { playing[static_cast<size_t>(v)] = false; }

    std::set<std::string> missing;
    std::vector<std::string> loops_asked;
    std::vector<OneShot> loops, shots;
    std::vector<bool> playing;
    int resumes = 0;
};

class WeatherUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This flag isn't part of the fixture and would carry over from one test to the next, so
        // each test sets it anew.
        GlRendererActive = false;
        WorldSettings& level = scene.environment;
        level.cloud_cover = 0.3f;
        level.cloud_density = 0.9f;
        level.fog = 0.001f;
        level.wind_strength = 0.2f;
        level.sky_strength = 0.8f;
        level.saturation = 1.1f;
        level.clouds = CloudMode::Layer;
        level.sky_dust = 1.5f;
        level.cirrus_cover = 0.1f;
        level.cloud_thickness = 900.0f;
        level.sky_physical = false;
    }
    entt::entity AddSun() {
        const entt::entity e = scene.CreateEntity("Sun");
        Light light;
        light.kind = LightKind::Sun;
        light.color = {1.0f, 0.9f, 0.8f};
        light.intensity = 5.0f;
        light.sun_angle = 0.01f;
        scene.registry.emplace<Light>(e, light);
        return e;
    }
    void Run(float seconds, float dt = 1.0f, const PhysicsWorld* physics = nullptr) {
        // The small margin keeps rounding from adding a step: ten sums of 0.1 can end just below
        // 1, and without it Run(1, 0.1) could then take an eleventh. Without physics the weather
        // sees no geometry, which the tests use as open sky.
        for (float t = 0.0f; t < seconds - 1e-4f; t += dt) weather.Step(scene, physics, &sounds, camera, dt);
    }
    const Light& LightOf(entt::entity e) { return scene.registry.get<Light>(e); }

    Scene scene;
    Weather weather;
    RecordedSounds sounds;
    glm::vec3 camera{0.0f, 1.7f, 0.0f};
};

TEST_F(WeatherUpdateTest, TurningTheWeatherAndClockOffGivesTheLevelItsOwnValuesBack) {
    const entt::entity sun = AddSun();
    // Copied before the weather and the clock are switched on, so it holds the level's own values.
    const WorldSettings before = scene.environment;
    scene.environment.weather = true;
    scene.environment.time_of_day = true;
    scene.environment.weather_preset = "storm";
    weather.Start(scene);
    Run(5.0f);
    // A reference, so the checks after the second Run read the values as they are then.
    const WorldSettings& level = scene.environment;
    EXPECT_NE(level.cloud_cover, before.cloud_cover) << "the storm drives the clouds";
    EXPECT_EQ(level.clouds, CloudMode::Layer) << "the level's own mode kept";
    // The preset's towers scale the level's own thickness instead of replacing it: 2.4 x 900 =
    // 2160.
    EXPECT_FLOAT_EQ(level.cloud_thickness, 2.4f * 900.0f);
    EXPECT_TRUE(level.sky_physical) << "the clock turns the physical sky on";

    // Both are turned off on the weather itself while the level's switches stay true, and it takes
    // one more step for the values to be given back.
    weather.enabled = false;
    weather.clock.enabled = false;
    Run(1.0f);
    // The comparisons are exact: the values have to come back from a kept copy, as working
    // backwards from the driven ones could leave rounding errors.
    EXPECT_EQ(level.cloud_cover, before.cloud_cover);
    EXPECT_EQ(level.cloud_density, before.cloud_density);
    EXPECT_EQ(level.clouds, before.clouds);
    EXPECT_EQ(level.fog, before.fog);
    EXPECT_EQ(level.wind_strength, before.wind_strength);
    EXPECT_EQ(level.sky_strength, before.sky_strength);
    EXPECT_EQ(level.saturation, before.saturation);
    EXPECT_EQ(level.sky_physical, before.sky_physical);
    EXPECT_EQ(level.sky_dust, before.sky_dust);
    EXPECT_EQ(level.cirrus_cover, before.cirrus_cover);
    EXPECT_EQ(level.cloud_thickness, before.cloud_thickness);
    EXPECT_EQ(level.cloud_towers, 1.0f);
    EXPECT_EQ(level.night, 0.0f);
    EXPECT_EQ(level.day_angle, 0.0f);
    EXPECT_EQ(LightOf(sun).color, glm::vec3(1.0f, 0.9f, 0.8f));
    EXPECT_EQ(LightOf(sun).intensity, 5.0f);
    EXPECT_EQ(LightOf(sun).sun_angle, 0.01f);
}

TEST_F(WeatherUpdateTest, TurningOnlyTheWeatherOffDriesTheGroundAndRestoresTheClouds) {
    scene.environment.weather = true;
    scene.environment.weather_preset = "snow";
    weather.Start(scene);
    EXPECT_EQ(weather.snow_cover, 1.0f) << "a snowy start is white at once";
    // The clock goes on running, so the weather has to give back its own part while the level is
    // still being driven.
    weather.clock.enabled = true;
    Run(2.0f);
    weather.enabled = false;
    Run(1.0f);
    EXPECT_EQ(scene.environment.cloud_cover, 0.3f);
    EXPECT_EQ(scene.environment.fog, 0.001f);
    // One second is enough here, although melting takes 240 seconds while the weather is on:
    // turning it off clears the ground at once.
    EXPECT_EQ(weather.snow_cover, 0.0f);
    EXPECT_EQ(weather.wetness, 0.0f);
}

TEST_F(WeatherUpdateTest, ThunderComesAtTheSpeedOfSoundAndTwelveSecondsAtMost) {
    struct Case {
        float distance;
        int frames;   // of half a second, after the strike's own frame
    };
    // At 343 m/s, 3430 m take 10 s, which is 20 frames of half a second. 5000 m would take 14.6 s,
    // so the limit of 12 s applies and gives 24 frames.
    for (const Case c : {Case{3430.0f, 20}, Case{5000.0f, 24}}) {
        SCOPED_TRACE(c.distance);
        Scene s;
        Weather w;
        RecordedSounds heard;
        s.environment.weather = true;
        // No preset is named, so the weather starts as clear, which has no lightning of its own.
        // The strike made by hand is therefore the only one.
        w.Start(s);
        w.StrikeAt(camera + glm::vec3(c.distance, 0.0f, 0.0f));
        // This step takes up the strike and puts its thunder in the queue. The frames counted in
        // the table start after it.
        w.Step(s, nullptr, &heard, camera, 0.5f);
        ASSERT_EQ(w.thunder.size(), 1u);
        for (int i = 0; i < c.frames - 1; ++i) w.Step(s, nullptr, &heard, camera, 0.5f);
        EXPECT_TRUE(heard.shots.empty()) << "not yet";
        w.Step(s, nullptr, &heard, camera, 0.5f);
        ASSERT_EQ(heard.shots.size(), 1u);
        EXPECT_EQ(w.strikes, 1);
    }
}

TEST_F(WeatherUpdateTest, AStormsThunderPlaysOneOfTheTwoFilesOnTheWeathersBus) {
    weather.game_folder = "/games/moor";
    scene.environment.weather = true;
    scene.environment.weather_preset = "storm";
    weather.Start(scene);
    // Ten minutes at four strikes a minute give about 40, so asking for more than 10 leaves ample
    // room for chance. The test passes no physics, hence the full volume below.
    Run(600.0f, 0.25f);
    ASSERT_GT(weather.strikes, 10) << "four strikes a minute";
    ASSERT_FALSE(sounds.shots.empty());
    std::set<std::string> files;
    for (const auto& shot : sounds.shots) {
        files.insert(shot.path);
        EXPECT_EQ(shot.bus, 4);
        EXPECT_FLOAT_EQ(shot.volume, 1.0f) << "open sky: full volume";
    }
    // The game folder is put in front of the path. Either file will do, as which one plays is
    // drawn at random.
    for (const std::string& f : files)
        EXPECT_TRUE(f == "/games/moor/sounds/thunder_1.wav" || f == "/games/moor/sounds/thunder_2.wav") << f;
}

TEST_F(WeatherUpdateTest, AThirtySecondBlendIsHalfWayAtFifteen) {
    scene.environment.weather = true;
    weather.Start(scene);
    ASSERT_TRUE(weather.SetPreset("overcast", 30.0f));
    const float from = BuiltInPresets().at("clear").cover, to = BuiltInPresets().at("overcast").cover;
    // Thirty steps of half a second out of sixty give 0.5, and the cover is then half way between
    // 0.12 and 1.1, which is 0.61.
    Run(15.0f, 0.5f);
    EXPECT_NEAR(weather.blend, 0.5f, 1e-5f);
    EXPECT_NEAR(scene.environment.cloud_cover, 0.5f * (from + to), 1e-5f);
    // One step more than the rest of the blend, so that rounding in the sum can't leave it just
    // short of 1. Past its end the blend has to stay at exactly 1.
    Run(15.5f, 0.5f);
    EXPECT_EQ(weather.blend, 1.0f);
    EXPECT_FLOAT_EQ(scene.environment.cloud_cover, to);
}

TEST_F(WeatherUpdateTest, ChangesByItselfWaitAtLeastAQuarterOfTheInterval) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        Scene s;
        Weather w;
        s.environment.weather = true;
        // The interval is in minutes: ten are 600 seconds, and a quarter of that is the 150
        // checked below.
        s.environment.weather_change = 10.0f;
        w.Start(s);
        // Seeded after Start, so the draws of the steps below depend on this seed whatever Start
        // did with the generator.
        w.random.seed(seed);
        // With storm as the only candidate a change is sure to leave clear. A draw that picked
        // clear again would go unnoticed by the loop.
        w.climate_weights = {{"storm", 1.0f}};
        int seconds = 0;
        // The limit, more than 33 intervals long, ends the loop even if the weather never changes.
        while (w.name == "clear" && seconds < 20000) {
            w.Step(s, nullptr, nullptr, camera, 1.0f);
            ++seconds;
        }
        EXPECT_GE(seconds, 150) << "seed " << seed;
        EXPECT_LT(seconds, 20000) << "seed " << seed << ": it changes in the end";
    }
}

TEST_F(WeatherUpdateTest, TheGroundDriesAndTheSnowMelts) {
    struct Case {
        const char* what;
        const char* preset;
        bool clock;
        float hour;
        float wetness, snow;
        float seconds;   // until both are gone
    };
    // The same ground takes 180 s to dry at noon and 600 s at midnight. The third row runs the
    // snow alone.
    const Case cases[] = {
        {"drying in full sun", "clear", false, 12.0f, 1.0f, 0.0f, 180.0f},
        {"drying at night", "clear", true, 0.0f, 1.0f, 0.0f, 600.0f},
        {"snow melting", "clear", false, 12.0f, 0.0f, 1.0f, 240.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        Weather w;
        s.environment.weather = true;
        s.environment.weather_preset = c.preset;
        s.environment.time_of_day = c.clock;
        s.environment.time_hour = c.hour;
        // A day of 0 minutes holds the clock at its hour. Otherwise the night could turn into
        // morning during the 600 seconds.
        s.environment.day_minutes = 0.0f;
        w.Start(s);
        // Set after Start, because Start chooses the ground's first state itself, as a snowy
        // preset shows.
        w.wetness = c.wetness;
        w.snow_cover = c.snow;
        // Stops two seconds early, so a little must be left: after 178 of 180 seconds about 2/180.
        // The three steps that follow pass the end by one second, which allows for rounding.
        for (int i = 0; i < static_cast<int>(c.seconds) - 2; ++i) w.Step(s, nullptr, nullptr, camera, 1.0f);
        EXPECT_GT(w.wetness + w.snow_cover, 0.0f) << "not before its time";
        for (int i = 0; i < 3; ++i) w.Step(s, nullptr, nullptr, camera, 1.0f);
        EXPECT_EQ(w.wetness, 0.0f);
        EXPECT_EQ(w.snow_cover, 0.0f);
    }
    // Under rain of 1 the snow goes four times as fast, and the ground wets up to the rain's own.
    Scene s;
    Weather w;
    s.environment.weather = true;
    w.Start(s);
    WeatherPreset downpour;
    downpour.rain = 1.0f;
    downpour.wet = 0.8f;
    w.presets["downpour"] = downpour;
    // Both ends of the blend name the same record, so the rain has its full strength from the
    // first step, without SetPreset and its blend time.
    w.name = w.from = "downpour";
    w.snow_cover = 1.0f;
    // Four times 1/240 a second melts the snow in 60 seconds. After 58 steps some is left, and
    // after 61 there is none.
    for (int i = 0; i < 58; ++i) w.Step(s, nullptr, nullptr, camera, 1.0f);
    EXPECT_GT(w.snow_cover, 0.0f);
    EXPECT_NEAR(w.wetness, 0.8f, 1e-6f) << "40 s to soak, then held";
    for (int i = 0; i < 3; ++i) w.Step(s, nullptr, nullptr, camera, 1.0f);
    EXPECT_EQ(w.snow_cover, 0.0f);
}

TEST_F(WeatherUpdateTest, TheRainLoopFollowsTheRainAndAMissingFileIsntAskedForEveryFrame) {
    scene.environment.weather = true;
    scene.environment.weather_preset = "rain";
    weather.Start(scene);
    Run(10.0f, 0.1f);
    ASSERT_EQ(sounds.loops.size(), 2u) << "rain and wind";
    EXPECT_EQ(sounds.loops[0].path, "sounds/rain_loop.wav");
    EXPECT_EQ(sounds.loops[0].bus, 4);
    EXPECT_TRUE(sounds.playing[0]);
    // The target is 0.48. The volume moves towards it over several frames, so the tolerance covers
    // what remains of the fade after ten seconds.
    EXPECT_NEAR(sounds.loops[0].volume, 0.6f * 0.8f, 1e-3f) << "rain 0.6 in the open";
    // The count is compared across ten more frames: resuming in each of them would add ten per
    // loop.
    const int resumes = sounds.resumes;
    Run(1.0f, 0.1f);
    EXPECT_EQ(sounds.resumes, resumes) << "a playing loop isn't started again";

    weather.enabled = false;
    Run(10.0f, 0.1f);
    EXPECT_FALSE(sounds.playing[0]) << "faded out and stopped";
    EXPECT_EQ(sounds.loops.size(), 2u) << "the voices last the level";

    Scene s;
    Weather w;
    RecordedSounds none;
    // Only the rain's file is missing, and MakeLoop answers -1 for it while the wind still gets a
    // voice.
    none.missing = {"rain_loop.wav"};
    s.environment.weather = true;
    s.environment.weather_preset = "rain";
    w.Start(s);
    for (int i = 0; i < 30; ++i) w.Step(s, nullptr, &none, camera, 0.1f);
    size_t rainAsks = 0;
    // The comparison adds 1 for a rain request and 0 for another. Thirty frames cover three
    // seconds, so one request a second makes three, or two if rounding pushes the last one out.
    // Asking in every frame would make thirty.
    for (const std::string& p : none.loops_asked) rainAsks += p.find("rain_loop") != std::string::npos;
    EXPECT_LE(rainAsks, 3u) << "three seconds: asked again at most once a second";
    EXPECT_GE(rainAsks, 2u);
}

TEST_F(WeatherUpdateTest, TheClockTurnsTheSunByDayAndTheMoonByNight) {
    const entt::entity sun = AddSun();
    scene.environment.time_of_day = true;
    scene.environment.day_minutes = 0.0f;
    weather.Start(scene);
    ASSERT_EQ(weather.sun, sun);
    struct Case {
        float hour;
        bool moon;
        float intensity;   // of the light's own 5
    };
    // Morning comes after midnight on purpose: the sun's own colour, angle and full intensity must
    // return once the moon has used the same light. At night that light has 0.12 x 5 = 0.6.
    const Case cases[] = {{12.0f, false, 5.0f}, {0.0f, true, 0.12f * 5.0f}, {9.0f, false, 5.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hour);
        weather.clock.hour = c.hour;
        Run(1.0f);
        const glm::vec3 towards = c.moon ? weather.clock.MoonDirection() : weather.clock.SunDirection();
        // The rotated Z axis is what points at the sun or the moon in the sky.
        const glm::vec3 z = glm::mat3_cast(scene.registry.get<Transform>(sun).rotation) * glm::vec3(0, 0, 1);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(z[i], towards[i], 1e-5f) << "its +Z at the sky";
        EXPECT_NEAR(LightOf(sun).intensity, c.intensity, 1e-4f);
        EXPECT_EQ(LightOf(sun).color, c.moon ? glm::vec3(0.55f, 0.66f, 1.0f) : glm::vec3(1.0f, 0.9f, 0.8f));
        EXPECT_EQ(LightOf(sun).sun_angle, c.moon ? 0.009250244f : 0.01f);
        // The weather is off, so only the clock scales the level's own 0.8: it stays 0.8 by day
        // and becomes 0.15 x 0.8 = 0.12 by night.
        EXPECT_FLOAT_EQ(scene.environment.sky_strength, (c.moon ? 0.15f : 1.0f) * 0.8f);
        EXPECT_FLOAT_EQ(scene.environment.night, c.moon ? 1.0f : 0.0f);
        // The hour as a part of a full turn: 9 o'clock gives 9 / 24 x 6.283 = 2.356.
        EXPECT_FLOAT_EQ(scene.environment.day_angle, c.hour / 24.0f * 6.2831855f);
    }
    // Across twilight: the sun's light until -6 degrees, then the moon's, never above 0.12.
    for (float hour = 18.0f; hour < 24.0f; hour += 0.05f) {
        weather.clock.hour = hour;
        // The height may be read before the step, because the clock stands still and the step uses
        // the same hour.
        const float h = weather.clock.SunHeight();
        Run(1.0f);
        // The one light serves both, so its colour tells which of them it is at the moment.
        const bool moon = LightOf(sun).color == glm::vec3(0.55f, 0.66f, 1.0f);
        EXPECT_EQ(moon, h <= -6.0f) << hour;
        if (moon) {
            EXPECT_LE(LightOf(sun).intensity, 0.12f * 5.0f + 1e-6f);
        }
    }
}

TEST_F(WeatherUpdateTest, AClockWithoutALevelSunMakesOneOnceAndASkyTextureStays) {
    scene.environment.time_of_day = true;
    // In the first test of this fixture the clock turns the physical sky on. A level with its own
    // sky texture must be left without it.
    scene.environment.sky_texture = "sky.hdr";
    weather.Start(scene);
    Run(3.0f);
    const entt::entity made = scene.FindEntity("Sun (time of day)");
    ASSERT_NE(made, entt::null);
    EXPECT_EQ(weather.sun, made);
    EXPECT_TRUE(weather.sun_made);
    EXPECT_EQ(LightOf(made).kind, LightKind::Sun);
    // The ramp's argument is 0 at -6 degrees and 1 at 2 degrees. At -2 degrees, for example, it is
    // (-2 + 6) / 8 = 0.5.
    EXPECT_FLOAT_EQ(LightOf(made).intensity, 4.0f * SmoothUnit((weather.clock.SunHeight() + 6.0f) / 8.0f));
    EXPECT_FALSE(scene.environment.sky_physical) << "the level names a sky picture";
    // The weather still holds this entity when it is destroyed, so the next step has to cope with
    // a handle that is no longer valid, and may not make a second sun.
    scene.DestroyTree(made);
    Run(1.0f);
    EXPECT_EQ(scene.FindEntity("Sun (time of day)"), entt::null) << "made once a level";
}

TEST_F(WeatherUpdateTest, WithTheClockOffOnlyTheWeatherLightsTheSun) {
    const entt::entity sun = AddSun();
    scene.environment.weather = true;
    scene.environment.weather_preset = "storm";
    weather.Start(scene);
    Run(1.0f);
    EXPECT_FLOAT_EQ(LightOf(sun).intensity, 5.0f * 0.4f) << "the storm's light";
    EXPECT_EQ(scene.registry.get<Transform>(sun).rotation, glm::quat(1, 0, 0, 0)) << "not turned";
    EXPECT_EQ(scene.environment.night, 0.0f);
    EXPECT_EQ(scene.environment.day_angle, 0.0f) << "no star rotation without the clock";
    weather.drive_sun = false;
    // With drive_sun off, an intensity set from outside has to stay. Driven by the storm it would
    // not remain 7.
    scene.registry.get<Light>(sun).intensity = 7.0f;
    Run(1.0f);
    EXPECT_EQ(LightOf(sun).intensity, 7.0f);
}

TEST_F(WeatherUpdateTest, TheRenderersBlockHoldsTheGridTheGroundAndTheGlow) {
    // The boxes are given by centre and half size: the floor's top is at -0.5 + 0.5 = 0 and the
    // roof's at 4 + 0.2 = 4.2, the heights expected below.
    test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {40, 0.5f, 40}, BodyMotion::Static);
    test::AddBoxEntity(scene, "Roof", {0, 4, 0}, {3, 0.2f, 3}, BodyMotion::Static);
    scene.UpdateWorldTransforms();
    PhysicsWorld physics;
    physics.BuildLevel(scene);
    scene.environment.weather = true;
    scene.environment.weather_preset = "rain";
    scene.environment.rain_colors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 0, 1}};
    scene.environment.rain_style = "glowing";
    // A negative z tells rounding down from cutting off: -5 / 0.75 = -6.67 has to become cell -7,
    // not -6.
    camera = {10.0f, 1.7f, -5.0f};
    weather.Start(scene);
    const std::uint64_t started = weather.GpuVersion();
    // At 256 columns a frame the 4096 cells need 16 frames, so after 20 the whole grid is known.
    Run(20.0f, 1.0f, &physics);
    EXPECT_GT(weather.GpuVersion(), started);
    // That is 1030 vectors of 16 bytes: two at the front, 1024 that hold four heights each, and
    // four at the end. The glow therefore starts at index 1026.
    ASSERT_EQ(sizeof(Weather::GpuBlock), 16480u);
    const Weather::GpuBlock& b = weather.Gpu();
    // The camera's cell less half the grid of 64: 13 - 32 = -19 and -7 - 32 = -39.
    const glm::ivec2 origin(static_cast<int>(std::floor(10.0f / 0.75f)) - 32, static_cast<int>(std::floor(-5.0f / 0.75f)) - 32);
    EXPECT_EQ(b[0], glm::vec4(origin.x * 0.75f, origin.y * 0.75f, 0.75f, 64.0f));
    EXPECT_EQ(b[1], glm::vec4(weather.wetness, weather.snow_cover, 1.0f, 1.0f));
    const float* heights = &b[2].x;
    const auto heightAt = [&](float x, float z) {
        const int dx = static_cast<int>(std::floor(x / 0.75f)) - origin.x, dz = static_cast<int>(std::floor(z / 0.75f)) - origin.y;
        // The heights lie row by row along x. For the roof at (0.3, 0.3) the cell is 19 across and
        // 39 down, so the index is 39 x 64 + 19 = 2515.
        return heights[dz * 64 + dx];
    };
    EXPECT_NEAR(heightAt(10.0f, -5.0f), 0.0f, 1e-4f) << "the floor under the camera";
    EXPECT_NEAR(heightAt(0.3f, 0.3f), 4.2f, 1e-4f) << "the roof";
    EXPECT_EQ(b[1026], glm::vec4(weather.shader_rain_glow, weather.shader_rain, weather.shader_time, 0.0f));
    EXPECT_FLOAT_EQ(b[1026].x, 0.6f) << "glowing rain at the level's glow";
    EXPECT_FLOAT_EQ(b[1026].y, 0.6f) << "the rain's amount";
    // Glow colours: slots 0, n / 3 and 2n / 3 of the six.
    EXPECT_EQ(b[1027], glm::vec4(1, 0, 0, 0));
    // With six colours the slots are 0, 2 and 4: red, blue and cyan.
    EXPECT_EQ(b[1028], glm::vec4(0, 0, 1, 0));
    EXPECT_EQ(b[1029], glm::vec4(0, 1, 1, 0));

    // Cells not known yet hold the mark of none.
    Weather fresh;
    // Cleared before Start, so the new weather begins without colours from the level.
    scene.environment.rain_colors.clear();
    fresh.Start(scene);
    fresh.Step(scene, &physics, nullptr, camera, 0.1f);
    int none = 0;
    for (int i = 0; i < 4096; ++i) none += (&fresh.Gpu()[2].x)[i] == -1000000.0f;
    EXPECT_EQ(none, 4096 - 256) << "one frame: 256 columns";
    EXPECT_EQ(fresh.Gpu()[1027], glm::vec4(0.75f, 0.8f, 0.85f, 0.0f)) << "no colours: the rain's own";

    // Off: the first 32 bytes become zero, once; the rest is left.
    weather.enabled = false;
    // Read before the step that turns the weather off. That step changes the block once and raises
    // the version by one, and the next finds nothing to change.
    const std::uint64_t on = weather.GpuVersion();
    Run(1.0f, 1.0f, &physics);
    EXPECT_EQ(weather.GpuVersion(), on + 1);
    EXPECT_EQ(b[0], glm::vec4(0.0f));
    EXPECT_EQ(b[1], glm::vec4(0.0f));
    // The heights are kept although the weather is off. Since b refers to the weather's own block,
    // it shows the state after the last step.
    EXPECT_NEAR(heightAt(0.3f, 0.3f), 4.2f, 1e-4f);
    Run(1.0f, 1.0f, &physics);
    EXPECT_EQ(weather.GpuVersion(), on + 1) << "unchanged: the same version";
}

TEST_F(WeatherUpdateTest, LevelNumbersThatArentFiniteTakeTheirDefaults) {
    // Every comparison with NaN is false, so limiting a value to a range may let it through. It
    // has to be tested for on its own.
    const float nan = std::nanf("");
    WorldSettings& level = scene.environment;
    level.weather = true;
    level.weather_blend = nan;
    level.weather_change = std::numeric_limits<float>::infinity();
    level.rain_size = nan;
    level.dust_size = -nan;
    level.rain_glow = nan;
    level.time_hour = nan;
    weather.Start(scene);
    EXPECT_EQ(weather.blend_time, 30.0f);
    EXPECT_EQ(weather.change_interval, 0.0f);
    EXPECT_EQ(weather.rain_size, 1.0f);
    EXPECT_EQ(weather.dust_size, 1.0f);
    EXPECT_EQ(weather.rain_glow, 0.6f);
    EXPECT_EQ(weather.clock.hour, 12.0f);
    // Finite numbers outside the range go to its nearest end instead of the default: 20 becomes 8,
    // and 0 becomes 0.1. Start reads the level again each time.
    level.rain_size = 20.0f;
    level.dust_size = 0.0f;
    weather.Start(scene);
    EXPECT_EQ(weather.rain_size, 8.0f) << "kept to 0.1..8";
    EXPECT_EQ(weather.dust_size, 0.1f);
}

TEST_F(WeatherUpdateTest, TheFramesEventsFollowStrikesHoursDawnAndDusk) {
    scene.environment.weather = true;
    scene.environment.time_of_day = true;
    scene.environment.time_hour = 4.0f;
    weather.Start(scene);
    const auto names = [](const std::vector<Weather::FrameEvent>& events) {
        // The names are picked by the event's number, so they must stand in the same order as the
        // kinds. Arguments follow after colons: "hour:5:0" is hour 5 of day 0.
        static const char* const kNames[] = {"lightning", "hour", "dawn", "dusk"};
        std::string out;
        for (const auto& e : events) {
            out += std::string(out.empty() ? "" : " ") + kNames[static_cast<int>(e.what)];
            for (std::int64_t a : e.arguments) out += ":" + std::to_string(a);
        }
        return out;
    };
    EXPECT_EQ(names(weather.TakeFrameEvents()), "") << "the first frame only remembers";
    struct Case {
        const char* what;
        float hour;
        int strikes;
        const char* events;
    };
    // At latitude 40 in June the sun rises between 4:30 and 5:00 and sets between 19:00 and 19:30.
    const Case cases[] = {
        {"nothing changed", 4.0f, 0, ""},
        {"a strike", 4.2f, 1, "lightning"},
        {"the next hour, then sunrise", 5.0f, 1, "hour:5:0 dawn:0"},
        {"two strikes as one event", 5.5f, 3, "lightning"},
        {"sunset", 19.5f, 3, "hour:19:0 dusk:0"},
    };
    for (const Case& c : cases) {
        weather.clock.hour = c.hour;
        weather.strikes = c.strikes;
        // No step is taken in between: the events come from comparing the present hour, day and
        // strikes with those remembered at the last call.
        EXPECT_EQ(names(weather.TakeFrameEvents()), c.events) << c.what;
    }
    // The sun is down both at 19:30 and at 3:00, so there is neither dawn nor dusk.
    weather.clock.hour = 3.0f;
    weather.clock.day = 1;
    EXPECT_EQ(names(weather.TakeFrameEvents()), "hour:3:1") << "the next day";
    weather.clock.enabled = false;
    EXPECT_EQ(names(weather.TakeFrameEvents()), "");
    weather.clock.enabled = true;
    // Compared with the 3 o'clock remembered earlier, noon would give an hour and a dawn. Stopping
    // the clock must have dropped that memory.
    weather.clock.hour = 12.0f;
    EXPECT_EQ(names(weather.TakeFrameEvents()), "") << "after the clock stopped, the first frame only remembers";
}

TEST_F(WeatherUpdateTest, OutOfRangeColourCountsStayWithinTheSlots) {
    scene.environment.weather = true;
    weather.Start(scene);
    WeatherPreset odd;
    odd.rain_color_count = 40.0f;
    // Float 21 is the red of slot 7, the last one, which makes it differ from slot 5. Taking 40 as
    // it stands would give 2 x 40 / 3 = 26, beyond the slots, and holding that index to the last
    // slot would pick this red.
    odd.rain_colors[21] = 0.5f;
    weather.presets["odd"] = odd;
    weather.name = weather.from = "odd";
    Run(1.0f);
    EXPECT_EQ(weather.glow_colors[2], odd.RainColour(5)) << "counted as eight: slot 2 x 8 / 3";
}

} // namespace
} // namespace kx
