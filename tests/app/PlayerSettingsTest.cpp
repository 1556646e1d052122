// settings.json: reading with its defaults and clamps, the one-run overrides, and saves that keep
// what they don't own.
#include "core/PlayerSettings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/AppOptions.h"
#include "render/RenderSettings.h"

using nlohmann::json;
using namespace kx;

namespace {

EnvReader Env(std::map<std::string, std::string> values) {
    auto held = std::make_shared<std::map<std::string, std::string>>(std::move(values));
    return [held](const char* name) -> const char* {
        auto it = held->find(name);
        return it == held->end() ? nullptr : it->second.c_str();
    };
}

} // namespace

TEST(PlayerSettings, GraphicsValuesOutOfRangeAreClampedAndWrongTypesKeepTheCurrentValue) {
    struct Case {
        const char* name;
        json graphics;
        std::function<double(const RenderSettings&)> read;
        double expected;
    };
    const std::vector<Case> cases = {
        {"gi_cascades above", {{"gi_cascades", 9}}, [](auto& r) { return r.gi_settings.cascades; }, 4},
        {"gi_cascades below", {{"gi_cascades", -5}}, [](auto& r) { return r.gi_settings.cascades; }, -1},
        {"render_scale as text", {{"render_scale", "big"}}, [](auto& r) { return r.render_scale; }, 0.8},
        {"render_scale huge", {{"render_scale", 1e9}}, [](auto& r) { return r.render_scale; }, 2.0},
        {"shadow_distance negative", {{"shadow_distance", -3}}, [](auto& r) { return r.shadow_distance; }, 1.0},
        {"shadow_resolution as bool", {{"shadow_resolution", true}}, [](auto& r) { return r.shadow_resolution; }, 1024},
        {"ssao as text", {{"ssao", "yes"}}, [](auto& r) { return r.ssao; }, 0},
        {"fps_limit negative", {{"fps_limit", -20}}, [](auto& r) { return r.fps_limit; }, 0},
        {"unknown upscaler keeps", {{"upscaler", "magic"}}, [](auto& r) { return r.upscaler; }, 1},
        {"known upscaler", {{"upscaler", "dlss"}}, [](auto& r) { return r.upscaler; }, 3},
        {"hdr sdr is off", {{"hdr", "sdr"}}, [](auto& r) { return r.hdr; }, 0},
        {"unknown hdr keeps", {{"hdr", "vivid"}}, [](auto& r) { return r.hdr; }, 1},
        {"low latency boost", {{"low_latency", "boost"}}, [](auto& r) { return r.low_latency; }, 2},
        {"frame generator other is auto", {{"frame_generator", "x"}}, [](auto& r) { return r.frame_generator; }, 0},
        {"aa as a number keeps", {{"aa", 1}}, [](auto& r) { return r.aa; }, 0},
        {"aa msaa", {{"aa", "msaa"}}, [](auto& r) { return r.aa; }, 1},
        {"aa other is taa", {{"aa", "smaa"}}, [](auto& r) { return r.aa; }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderSettings r;
        r.render_scale = 0.8f;
        r.shadow_resolution = 1024;
        r.ssao = false;
        r.upscaler = 1;
        r.hdr = 1;
        r.aa = 0;
        PlayerPrefs prefs;
        ReadGraphicsSettings(c.graphics, r, prefs, nullptr);
        ReadAaSetting(c.graphics, r);
        EXPECT_NEAR(c.read(r), c.expected, 1e-6);
    }
}

TEST(PlayerSettings, TopLevelDefaultsWrongTypesAndVolumes) {
    PlayerPrefs prefs;
    prefs.fov = 80.0f;
    prefs.buses[2] = 0.3f;   // a previous voice volume
    ReadPlayerPrefs(json{{"volume", "loud"},
                         {"volumes", {{"music", 0.5}, {"effects", 7}}},
                         {"fov", 1000},
                         {"language", 12},
                         {"vr_turn", "smooth"},
                         {"mods_download", "no"},
                         {"fullscreen", true},
                         {"mods", {{"enabled", {{"a", true}}}}}},
                    prefs);
    EXPECT_FLOAT_EQ(prefs.volume, 1.0f);
    EXPECT_FLOAT_EQ(prefs.buses[0], 0.5f);
    EXPECT_FLOAT_EQ(prefs.buses[1], 1.0f);   // clamped
    EXPECT_FLOAT_EQ(prefs.buses[2], 1.0f);   // not named: 1.0, not the previous value
    EXPECT_FLOAT_EQ(prefs.fov, 150.0f);
    EXPECT_EQ(prefs.language, "");
    EXPECT_TRUE(prefs.smooth_turn);
    EXPECT_TRUE(prefs.mods_download);
    ASSERT_TRUE(prefs.fullscreen.has_value());
    EXPECT_TRUE(*prefs.fullscreen);
    EXPECT_EQ(prefs.mods["enabled"]["a"], true);

    PlayerPrefs untouched;
    untouched.fov = 80.0f;
    ReadPlayerPrefs(json{{"fov", nullptr}, {"volumes", "all"}}, untouched);
    EXPECT_FLOAT_EQ(untouched.fov, 80.0f);   // the camera's current value stays
    EXPECT_FALSE(untouched.fullscreen.has_value());
    EXPECT_FLOAT_EQ(untouched.buses[0], 1.0f);
}

// Values nested deep inside a kept block would be written back at every save, each level
// indented further (a 1 MB file grew to 100 MB): the blocks keep only what their readers take.
TEST(PlayerSettings, KeptBlocksHoldOnlyWhatTheirReadersTake) {
    const json deep = json::parse(std::string(90, '[') + std::string(90, ']'));
    json file = {{"accessibility", {{"subtitles", false}, {"text_scale", 1.5}, {"crosshair", "dot"},
                                    {"extra", {"a", deep, "b"}}, {"junk", {{"x", deep}}}}},
                 {"mods", {{"enabled", {{"m", true}, {"n", deep}}}, {"order", {"m", deep}}, {"junk", deep}}},
                 {"fullscreen", deep}};
    PlayerPrefs prefs;
    ReadPlayerPrefs(file, prefs);
    EXPECT_EQ(prefs.mods, json::parse(R"({"enabled": {"m": true}, "order": ["m"]})"));
    RenderSettings r;
    WritePlayerPrefs(file, prefs, r, false, std::nullopt, nullptr, nullptr);
    EXPECT_EQ(file["accessibility"],
              json::parse(R"({"subtitles": false, "text_scale": 1.5, "crosshair": "dot", "extra": ["a", "b"]})"));
    EXPECT_EQ(file["mods"], json::parse(R"({"enabled": {"m": true}, "order": ["m"]})"));
    EXPECT_FALSE(file.contains("fullscreen"));
    WritePlayerPrefs(file, prefs, r, true, std::nullopt, nullptr, nullptr);
    EXPECT_EQ(file["mods"], json::parse(R"({"enabled": {"m": true}, "order": ["m"]})"));
}

TEST(PlayerSettings, SaveKeepsTheBlocksItDoesNotOwnAndDropsWhatItDoesNotRead) {
    json file = json::parse(R"({
        "input": {"bindings": {"jump": "Space"}},
        "accessibility": {"subtitles": false},
        "achievements": [1, 2, 3],
        "mods": {"enabled": {"m": true}},
        "graphics": {"ssao": false, "texture_streaming": false, "multiview": false, "gi_cascades": 2}
    })");
    RenderSettings r;
    PlayerPrefs prefs;
    bool streaming = true;
    ReadGraphicsSettings(file["graphics"], r, prefs, &streaming);
    EXPECT_FALSE(streaming);
    EXPECT_FALSE(r.texture_streaming);
    EXPECT_FALSE(r.multiview);

    WritePlayerPrefs(file, prefs, r, false, std::nullopt, nullptr, nullptr);
    EXPECT_EQ(file["input"]["bindings"]["jump"], "Space");
    EXPECT_EQ(file["accessibility"]["subtitles"], false);
    EXPECT_FALSE(file.contains("achievements")) << "a key the engine doesn't read is not written back";
    EXPECT_EQ(file["mods"]["enabled"]["m"], true);   // not written, so kept
    EXPECT_FALSE(file.contains("fullscreen"));
    const json& g = file["graphics"];
    EXPECT_FALSE(g.contains("texture_streaming"));
    EXPECT_FALSE(g.contains("multiview"));
    EXPECT_EQ(g["ssao"], false);
    EXPECT_EQ(g["gi_cascades"], 2);
    EXPECT_EQ(g["vr_graphics"], "light");
    ASSERT_TRUE(g.contains("preset"));

    // What the save wrote reads back to the same settings.
    RenderSettings back;
    PlayerPrefs backPrefs;
    ReadGraphicsSettings(g, back, backPrefs, nullptr);
    ReadAaSetting(g, back);
    EXPECT_EQ(GraphicsSettingsJson(back, backPrefs), g);
}

TEST(PlayerSettings, PresetNamesTheMatchingTierOrCustom) {
    RenderSettings r;
    PlayerPrefs prefs;
    r.ApplyQuality(kQualityHigh);
    EXPECT_EQ(GraphicsSettingsJson(r, prefs)["preset"], "high");
    r.ssao = !r.ssao;
    r.bloom = !r.bloom;
    r.shadows = !r.shadows;
    EXPECT_EQ(GraphicsSettingsJson(r, prefs)["preset"], QualityName(r.Quality()));
}

TEST(PlayerSettings, OverridesForOneRunAndWhetherTheyBlockTheSave) {
    struct Case {
        const char* name;
        std::function<void(AppOptions&)> set;
        std::map<std::string, std::string> env;
        bool forced;
    };
    const std::vector<Case> cases = {
        {"plain run", [](AppOptions&) {}, {}, false},
        {"a script", [](AppOptions& o) { o.scripts = {"t.lua"}; }, {}, true},
        {"benchmark", [](AppOptions& o) { o.benchmark = true; }, {}, true},
        {"--aa off", [](AppOptions& o) { o.aa = "off"; }, {}, true},
        {"--ssr 0", [](AppOptions& o) { o.ssr = 0; }, {}, true},
        {"KX_VRS", [](AppOptions&) {}, {{"KX_VRS", "0"}}, true},
        {"KX_RENDER_SCALE", [](AppOptions&) {}, {{"KX_RENDER_SCALE", "0.5"}}, true},
        {"KX_HDR does not block", [](AppOptions&) {}, {{"KX_HDR", "hdr10"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppOptions o;
        c.set(o);
        EXPECT_EQ(SettingsForcedForRun(o, Env(c.env)), c.forced);
    }

    AppOptions o;
    o.aa = "off";
    o.ssr = 1;
    o.vr_graphics = "full";
    o.vr_turn = "smooth";
    o.vr_scale = 1.4f;
    RenderSettings r;
    r.ssr = false;
    PlayerPrefs prefs;
    ApplySettingsOverrides(o, Env({{"KX_VRS", "0"}, {"KX_RENDER_SCALE", "0.5"}, {"KX_UPSCALER", "fsr"},
                                   {"KX_LOW_LATENCY", "nonsense"}, {"KX_FPS_LIMIT", "72"}, {"KX_HDR", "scrgb"},
                                   {"KX_FRAME_GENERATION", "1"}}),
                           r, prefs);
    EXPECT_EQ(r.aa, 0);
    EXPECT_TRUE(r.ssr);
    EXPECT_FALSE(r.vrs);
    EXPECT_FLOAT_EQ(r.render_scale, 0.5f);
    EXPECT_EQ(r.upscaler, 1);
    EXPECT_EQ(r.low_latency, 0);   // an unknown name keeps the value
    EXPECT_FLOAT_EQ(r.fps_limit, 72.0f);
    EXPECT_EQ(r.hdr, 2);
    EXPECT_TRUE(r.frame_generation);
    EXPECT_TRUE(prefs.vr_full);
    EXPECT_TRUE(prefs.smooth_turn);
    EXPECT_FLOAT_EQ(prefs.vr_scale, 1.4f);
}
