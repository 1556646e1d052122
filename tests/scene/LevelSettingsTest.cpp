// The level's environment settings read from its glTF scene's custom properties.
#include <unistd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "scene/GltfDocument.h"
#include "scene/LevelSettings.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using kx::WorldSettings;

// The process id gives test processes running at the same time different names. Nothing here
// creates the folder, as the path cases only compare the resolved text.
const std::string kFolder = (fs::temp_directory_path() / ("kx_level_settings_" + std::to_string(::getpid())) / "level").string();

// Reads `extras` (JSON text) into a fresh scene whose record was first changed by `before`.
WorldSettings Read(const std::string& extras, const std::function<void(WorldSettings&)>& before = {}) {
    kx::Scene scene;
    // An empty std::function throws when called, so the default argument must be tested first. The
    // change has to happen before the read, because the tests check what the read leaves of it.
    if (before) before(scene.environment);
    kx::gltf::Model model;
    kx::Loader loader(scene, model, kFolder, {}, nullptr);
    // json::parse throws on malformed text, so `extras` must be valid JSON even when its values
    // have the wrong type.
    kx::ReadSceneSettings(loader, json::parse(extras));
    // A member of a local is not moved by a plain return, and `scene` dies here, so its record is
    // moved out explicitly.
    return std::move(scene.environment);
}

// The margin is absolute because angles turned into vectors miss zero slightly: the cosine of 90
// degrees in float is about -4e-8. A NaN component makes the comparison false, so it fails the
// check.
bool Near(glm::vec2 a, glm::vec2 b) { return std::fabs(a.x - b.x) < 1e-5f && std::fabs(a.y - b.y) < 1e-5f; }
bool Near(glm::vec3 a, glm::vec3 b) {
    return std::fabs(a.x - b.x) < 1e-5f && std::fabs(a.y - b.y) < 1e-5f && std::fabs(a.z - b.z) < 1e-5f;
}

TEST(LevelSettings, NoExtrasKeepEveryDefault) {
    // Null and an array are valid JSON without keys; both must act like an empty object and not
    // throw.
    for (const char* extras : {"null", "{}", "[1,2]"}) {
        SCOPED_TRACE(extras);
        WorldSettings w = Read(extras);
        // An untouched record supplies the expected values, so most defaults can change without
        // editing this test. Those written out below are pinned.
        WorldSettings d;
        EXPECT_TRUE(w.player);
        EXPECT_TRUE(w.filmic);
        EXPECT_EQ(w.gravity, d.gravity);
        EXPECT_EQ(w.draw_distance, d.draw_distance);
        EXPECT_EQ(w.wind_direction, d.wind_direction);
        EXPECT_EQ(w.occlusion, kx::LevelOcclusion::Unset);
        EXPECT_EQ(w.reverb_default, "none");
        EXPECT_EQ(w.sky_sun_dir, d.sky_sun_dir);
        EXPECT_EQ(w.cloud_wind, d.cloud_wind);
        EXPECT_FLOAT_EQ(w.ocean_direction, 0.0f);
        EXPECT_FALSE(w.camera_set);
    }
}

struct KeyCase {
    const char* extras;
    std::function<bool(const WorldSettings&)> holds;
};

// Units and axes change on the way in. A gravity of 3.7 or -3.7 gives a y of -3.7, the sign being
// dropped. A wind direction of 90 degrees gives (0, -1), which fits (cos, -sin), and an ocean
// direction of 90 becomes about -1.5708 radians. A sun direction of [0, 1, 1] arrives as (0, 1,
// -1), and a cloud wind of [3, 4, 0] as (3, -4).
TEST(LevelSettings, KeysConvertAndClamp) {
    // Draw distance is held between 10 and 100000, and 1e300, too large for a float, still ends at
    // the upper bound. A boolean passes as a number and a number as a flag, but text such as "3.7"
    // or "true" is not converted. Names are case-sensitive: "Standard" leaves filmic on. Unknown
    // words differ by key: "maybe" gives Auto for occlusion, "puffy" gives None for clouds.
    const KeyCase cases[] = {
        {R"j({"kx_gravity": 3.7})j", [](auto& w) { return Near(w.gravity, {0, -3.7f, 0}); }},
        {R"j({"kx_gravity": -3.7})j", [](auto& w) { return Near(w.gravity, {0, -3.7f, 0}); }},
        {R"j({"kx_gravity": "3.7"})j", [](auto& w) { return Near(w.gravity, {0, -9.81f, 0}); }},
        {R"j({"kx_gravity": true})j", [](auto& w) { return Near(w.gravity, {0, -1, 0}); }},
        {R"j({"kx_draw_distance": 5})j", [](auto& w) { return w.draw_distance == 10.0f; }},
        {R"j({"kx_draw_distance": 1e6})j", [](auto& w) { return w.draw_distance == 100000.0f; }},
        {R"j({"kx_draw_distance": 1e300})j", [](auto& w) { return w.draw_distance == 100000.0f; }},
        {R"j({"kx_draw_distance": [500]})j", [](auto& w) { return w.draw_distance == 1000.0f; }},
        {R"j({"kx_wind_direction": 90})j", [](auto& w) { return Near(w.wind_direction, {0, -1}); }},
        {R"j({"kx_wind_direction": "90"})j", [](auto& w) { return Near(w.wind_direction, {1, 0}); }},
        {R"j({"kx_ocean_direction": 90})j", [](auto& w) { return std::fabs(w.ocean_direction + 1.5708f) < 1e-4f; }},
        {R"j({"kx_sky_sun_dir": [0, 1, 1]})j", [](auto& w) { return Near(w.sky_sun_dir, {0, 1, -1}); }},
        {R"j({"kx_sky_sun_dir": [0, 1]})j", [](auto& w) { return Near(w.sky_sun_dir, {0, 0, 0}); }},
        {R"j({"kx_cloud_wind": [3, 4, 0]})j", [](auto& w) { return Near(w.cloud_wind, {3, -4}); }},
        {R"j({"kx_cloud_wind": [3, "4", 0]})j", [](auto& w) { return Near(w.cloud_wind, {6, 2}); }},
        {R"j({"kx_sky_zenith": [1, 2, 3]})j", [](auto& w) { return Near(w.sky_zenith, {1, 2, 3}); }},
        {R"j({"kx_tonemap": "Standard"})j", [](auto& w) { return w.filmic; }},
        {R"j({"kx_tonemap": "standard"})j", [](auto& w) { return !w.filmic; }},
        {R"j({"kx_occlusion": "maybe"})j", [](auto& w) { return w.occlusion == kx::LevelOcclusion::Auto; }},
        {R"j({"kx_occlusion": "off"})j", [](auto& w) { return w.occlusion == kx::LevelOcclusion::Off; }},
        {R"j({"kx_occlusion": "on"})j", [](auto& w) { return w.occlusion == kx::LevelOcclusion::On; }},
        {R"j({"kx_occlusion": ""})j", [](auto& w) { return w.occlusion == kx::LevelOcclusion::Unset; }},
        {R"j({"kx_clouds": "layer"})j", [](auto& w) { return w.clouds == kx::CloudMode::Layer; }},
        {R"j({"kx_clouds": "volumetric"})j", [](auto& w) { return w.clouds == kx::CloudMode::Volumetric; }},
        {R"j({"kx_clouds": "puffy"})j", [](auto& w) { return w.clouds == kx::CloudMode::None; }},
        {R"j({"kx_cloud_type": "cumulonimbus"})j", [](auto& w) { return w.cloud_type == kx::CloudType::Cumulonimbus; }},
        {R"j({"kx_cloud_type": "Stratus"})j", [](auto& w) { return w.cloud_type == kx::CloudType::Auto; }},
        {R"j({"kx_day_of_year": 200.9})j", [](auto& w) { return w.day_of_year == 200; }},
        {R"j({"kx_ocean": 1})j", [](auto& w) { return w.ocean; }},
        {R"j({"kx_ocean": "true"})j", [](auto& w) { return !w.ocean; }},
        {R"j({"kx_autoplay": 0})j", [](auto& w) { return !w.autoplay; }},
        {R"j({"kx_reverb_default": 3})j", [](auto& w) { return w.reverb_default == "none"; }},
        {R"j({"kx_reverb_default": "cave"})j", [](auto& w) { return w.reverb_default == "cave"; }},
        {R"j({"kx_rain_colors": [[1, 0, 0], [0.5], "red", [0, 0, 1, 9], [1, "x", 0], [true, false, 1]]})j",
         [](auto& w) {
             // Three of the six entries survive, in their order. [0.5], "red" and [1, "x", 0] are
             // dropped whole, [0, 0, 1, 9] loses its fourth number, and [true, false, 1] reads as
             // (1, 0, 1). The size is checked first so that the indexing stays in range.
             return w.rain_colors.size() == 3 && Near(w.rain_colors[0], {1, 0, 0}) &&
                    Near(w.rain_colors[1], {0, 0, 1}) && Near(w.rain_colors[2], {1, 0, 1});
         }},
        {R"j({"kx_exposure_bias": 1.5, "kx_auto_exposure": true})j",
         [](auto& w) { return w.auto_exposure && w.exposure_bias == 1.5f; }},
        {R"j({"kx_sky_texture": "sky.png"})j",
         [](auto& w) { return fs::path(w.sky_texture) == fs::path(kFolder) / "sky.png"; }},
        {R"j({"kx_sky_texture": "../skies/sky.png"})j",
         [](auto& w) { return fs::path(w.sky_texture) == (fs::path(kFolder) / "../skies/sky.png").lexically_normal(); }},
        {R"j({"kx_lightmap": "/baked/level.hdr"})j", [](auto& w) { return w.lightmap == "/baked/level.hdr"; }},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.extras);
        EXPECT_TRUE(c.holds(Read(c.extras)));
    }
}

// Keys marked "current" keep a value set before the read when they are missing or mistyped;
// keys with a default of their own take it.
TEST(LevelSettings, MissingOrMistypedKeysKeepTheCurrentValue) {
    // The values differ from what a reset would give, such as a rain size of 3 against 1, so that
    // keeping and resetting can be told apart.
    auto changed = [](WorldSettings& w) {
        w.ambient = 0.25f;
        w.gravity = {1, -2, 3};
        w.wind_direction = {0, 1};
        w.ocean_direction = -0.5f;
        w.occlusion = kx::LevelOcclusion::On;
        w.weather_preset = "storm";
        w.vr_hands = "hands.glb";
        w.time_of_day = true;
        w.weather = true;
        w.rain_size = 3;
        w.rain_glow = 2;
        w.rain_style = "heavy";
        w.reverb_default = "hall";
    };
    // No rain or reverb key appears here, so for those both passes test a missing key, while the
    // others are tested both missing and mistyped.
    const char* mistyped = R"j({"kx_ambient": "1", "kx_gravity": null, "kx_wind_direction": [1],
        "kx_ocean_direction": {}, "kx_occlusion": 0, "kx_weather_preset": 5, "kx_vr_hands": "",
        "kx_time_of_day": "yes", "kx_weather": "yes"})j";
    for (const char* extras : {"{}", mistyped}) {
        SCOPED_TRACE(extras);
        WorldSettings w = Read(extras, changed);
        EXPECT_EQ(w.ambient, 0.25f);
        EXPECT_TRUE(Near(w.gravity, {1, -2, 3}));
        EXPECT_TRUE(Near(w.wind_direction, {0, 1}));
        EXPECT_NEAR(w.ocean_direction, -0.5f, 1e-6f);
        EXPECT_EQ(w.occlusion, kx::LevelOcclusion::On);
        EXPECT_EQ(w.weather_preset, "storm");
        EXPECT_EQ(w.vr_hands, "hands.glb");
        // Keys with their own default.
        EXPECT_FALSE(w.time_of_day);
        EXPECT_FALSE(w.weather);
        EXPECT_EQ(w.rain_size, 1.0f);
        EXPECT_FLOAT_EQ(w.rain_glow, 0.6f);
        EXPECT_TRUE(w.rain_style.empty());
        EXPECT_EQ(w.reverb_default, "none");
    }
}

TEST(LevelSettings, ColourListsAreCapped) {
    json extras;
    extras["kx_dust_colors"] = json::array();
    // A braced list of three numbers is pushed as one nested array, which is one colour. The 50
    // extra entries go past the cap.
    for (size_t i = 0; i < kx::kMaxLevelColours + 50; ++i) extras["kx_dust_colors"].push_back({0.1, 0.2, 0.3});
    std::vector<glm::vec3> list{{9, 9, 9}};
    kx::ReadColourList(extras, "kx_dust_colors", list);
    EXPECT_EQ(list.size(), kx::kMaxLevelColours);
    // The list is full at this point, so finding it empty afterwards shows that a missing key
    // clears old colours and does not keep them.
    kx::ReadColourList(extras, "kx_missing", list);
    EXPECT_TRUE(list.empty());
}

TEST(LevelSettings, EmbeddedJsonTextIsParsedWithinLimits) {
    json out;
    // The brackets stand inside a string and open no arrays, so they must not count as nesting.
    EXPECT_TRUE(kx::ParseLevelJson(R"j({"a": "[[[["})j", out));
    EXPECT_TRUE(out.is_object());
    EXPECT_FALSE(kx::ParseLevelJson("{not json", out));
    // `out` held an object from the call before; a failed parse resets it to null, so no stale
    // value is left to read.
    EXPECT_TRUE(out.is_null());
    // Every bracket is closed, so the text is well-formed and the refusal comes from a limit, not
    // from a syntax error.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_FALSE(kx::ParseLevelJson(deep, out));
}

} // namespace
