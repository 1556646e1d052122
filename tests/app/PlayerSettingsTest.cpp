// settings.json: reading with its defaults and clamps, the one-run overrides, and saves that keep
// what they don't own.
#include "app/PlayerSettings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/AppOptions.h"
#include "render/RenderSettings.h"

using nlohmann::json;
using namespace kx;

namespace {

// Stands in for the process environment: a name not in the map gives nullptr, as getenv does. The
// map is held through a shared_ptr so that every copy of the reader looks into the same strings;
// the pointers it hands out stay valid as long as one copy lives, even if the copy that was called
// is gone.
EnvReader Env(std::map<std::string, std::string> values) {
    auto held = std::make_shared<std::map<std::string, std::string>>(std::move(values));
    return [held](const char* name) -> const char* {
        auto it = held->find(name);
        return it == held->end() ? nullptr : it->second.c_str();
    };
}

} // namespace

// Each case feeds one key to settings with known starting values, then checks both the resulting
// value and what was logged. Names that aren't known are handled key by key and without a warning:
// upscaler and hdr keep their value, while frame_generator falls back to 0 and aa to 2.
TEST(PlayerSettings, GraphicsValuesOutOfRangeAreClampedAndWrongTypesKeepTheCurrentValue) {
    struct Case {
        const char* name;
        json graphics;
        // Returns double so that ints, floats and bools go through one comparison; a bool counts
        // as 0 or 1.
        std::function<double(const RenderSettings&)> read;
        double expected;
        const char* warning;  // the one line logged about it, empty for none
    };
    // The cases that keep a value expect what the loop below sets beforehand, such as 0.8, 1024 or
    // upscaler 1, so the two must be changed together. In the braces, {"key", value} pairs become
    // a JSON object, while {1, 2} becomes the list [1,2] because its first element isn't a string.
    const std::vector<Case> cases = {
        {"gi_cascades above", {{"gi_cascades", 9}}, [](auto& r) { return r.gi_settings.cascades; }, 4,
         "settings.json: \"graphics.gi_cascades\" is 9, outside -1 to 4: 4 is used"},
        {"gi_cascades below", {{"gi_cascades", -5}}, [](auto& r) { return r.gi_settings.cascades; }, -1,
         "settings.json: \"graphics.gi_cascades\" is -5, outside -1 to 4: -1 is used"},
        {"gi_cascades within", {{"gi_cascades", 2}}, [](auto& r) { return r.gi_settings.cascades; }, 2, ""},
        {"render_scale as text", {{"render_scale", "big"}}, [](auto& r) { return r.render_scale; }, 0.8,
         "settings.json: \"graphics.render_scale\" should be a number, not \"big\": 0.8 is kept"},
        {"render_scale huge", {{"render_scale", 1e9}}, [](auto& r) { return r.render_scale; }, 2.0,
         "settings.json: \"graphics.render_scale\" is 1000000000.0, outside 0.25 to 2: 2 is used"},
        {"shadow_distance negative", {{"shadow_distance", -3}}, [](auto& r) { return r.shadow_distance; }, 1.0,
         "settings.json: \"graphics.shadow_distance\" is -3, below 1: 1 is used"},
        {"shadow_resolution as bool", {{"shadow_resolution", true}}, [](auto& r) { return r.shadow_resolution; }, 1024,
         "settings.json: \"graphics.shadow_resolution\" should be a number, not true: 1024 is kept"},
        {"ssao as text", {{"ssao", "yes"}}, [](auto& r) { return r.ssao; }, 0,
         "settings.json: \"graphics.ssao\" should be true or false, not \"yes\": false is kept"},
        {"texture_streaming as null", {{"texture_streaming", nullptr}}, [](auto& r) { return r.texture_streaming; }, 0,
         "settings.json: \"graphics.texture_streaming\" should be true or false, not null: false is kept"},
        {"fps_limit negative", {{"fps_limit", -20}}, [](auto& r) { return r.fps_limit; }, 0,
         "settings.json: \"graphics.fps_limit\" is -20, outside 0 to 1000: 0 is used"},
        {"unknown upscaler keeps", {{"upscaler", "magic"}}, [](auto& r) { return r.upscaler; }, 1, ""},
        {"upscaler as a list", {{"upscaler", {1, 2}}}, [](auto& r) { return r.upscaler; }, 1,
         "settings.json: \"graphics.upscaler\" should be a text, not [1,2]: \"fsr\" is kept"},
        {"known upscaler", {{"upscaler", "dlss"}}, [](auto& r) { return r.upscaler; }, 3, ""},
        {"hdr sdr is off", {{"hdr", "sdr"}}, [](auto& r) { return r.hdr; }, 0, ""},
        {"unknown hdr keeps", {{"hdr", "vivid"}}, [](auto& r) { return r.hdr; }, 1, ""},
        {"low latency boost", {{"low_latency", "boost"}}, [](auto& r) { return r.low_latency; }, 2, ""},
        {"frame generator other is auto", {{"frame_generator", "x"}}, [](auto& r) { return r.frame_generator; }, 0, ""},
        {"aa as a number keeps", {{"aa", 1}}, [](auto& r) { return r.aa; }, 0,
         "settings.json: \"graphics.aa\" should be a text, not 1: \"off\" is kept"},
        {"aa msaa", {{"aa", "msaa"}}, [](auto& r) { return r.aa; }, 1, ""},
        {"aa other is taa", {{"aa", "smaa"}}, [](auto& r) { return r.aa; }, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderSettings r;
        r.render_scale = 0.8f;
        r.shadow_resolution = 1024;
        r.ssao = false;
        r.texture_streaming = false;
        r.upscaler = 1;
        r.hdr = 1;
        r.aa = 0;
        PlayerPrefs prefs;
        // The capture spans both readers, so a warning given once by each of them for the same key
        // would be caught as two.
        testing::internal::CaptureStderr();
        ReadGraphicsSettings(c.graphics, r, prefs, nullptr);
        ReadAaSetting(c.graphics, r);
        const std::string err = testing::internal::GetCapturedStderr();
        // The tolerance is needed because 0.8f widened to double is about 0.800000012, not 0.8.
        EXPECT_NEAR(c.read(r), c.expected, 1e-6);
        if (*c.warning) {
            EXPECT_NE(err.find(std::string("warn  ") + c.warning + "\n"), std::string::npos) << err;
            // The first and the last place it is found are the same only if the text occurs once.
            EXPECT_EQ(err.find("settings.json"), err.rfind("settings.json")) << err;  // one line
        } else {
            EXPECT_EQ(err.find("settings.json"), std::string::npos) << err;
        }
    }
}

TEST(PlayerSettings, EveryNumberTheFileReadsIsHeldToTheRenderSettingsRange) {
    // The file reads some of the render settings' number keys; each one it reads must land where
    // the render settings' table (which graphics{} reads too) puts the value.
    int read = 0;
    for (const char* key : RenderSettingKeys()) {
        const RenderSettingKey& row = *FindRenderSettingKey(key);
        if (row.kind != RenderSettingKind::Int && row.kind != RenderSettingKind::Float) continue;
        bool changed = false;
        // Both ends are tried because a value already resting on one limit doesn't move there:
        // with fps_limit's range of 0 to 1000, a value of 0 stays 0 for -1e12 but becomes 1000 for
        // 1e12.
        for (const double value : {-1e12, 1e12}) {
            SCOPED_TRACE(std::string(key) + " = " + std::to_string(value));
            RenderSettings fresh, file, table;
            PlayerPrefs prefs;
            testing::internal::CaptureStderr();
            ReadGraphicsSettings(json{{key, value}}, file, prefs, nullptr);
            testing::internal::GetCapturedStderr();
            // The table has to accept the huge number and bring it into range itself; if it
            // refused, there would be no value to compare the file's with.
            ASSERT_EQ(SetRenderSetting(table, key, value), SettingResult::Set);
            // A value equal to the fresh one is taken to mean that the file doesn't read this key,
            // or that this end leaves it where it was. Neither case is compared.
            if (RenderSettingValue(file, key) == RenderSettingValue(fresh, key)) continue;
            changed = true;
            EXPECT_EQ(RenderSettingValue(file, key), RenderSettingValue(table, key));
        }
        // Adds one per key, however many of the two values moved it.
        read += changed;
    }
    // Guards against an empty pass: if the reader ignored every key, each comparison above would
    // be skipped and nothing would fail.
    EXPECT_GE(read, 9) << "render_scale, fps_limit, the HDR levels, the shadows' and GI's numbers";
}

// Two reads with different rules for the buses: a "volumes" object sets the buses it doesn't name
// to 1.0, while a "volumes" of the wrong type leaves all of them alone.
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
    // "loud" isn't a number, so the volume keeps the value it had before the read.
    EXPECT_FLOAT_EQ(prefs.volume, 1.0f);
    EXPECT_FLOAT_EQ(prefs.buses[0], 0.5f);
    EXPECT_FLOAT_EQ(prefs.buses[1], 1.0f);   // clamped
    EXPECT_FLOAT_EQ(prefs.buses[2], 1.0f);   // not named: 1.0, not the previous value
    EXPECT_FLOAT_EQ(prefs.fov, 150.0f);
    EXPECT_EQ(prefs.language, "");
    EXPECT_TRUE(prefs.smooth_turn);
    EXPECT_TRUE(prefs.mods_download);
    // The optional tells a file that says nothing usable about the window from one that says
    // false. The check has to stop the test, since reading an empty optional is undefined.
    ASSERT_TRUE(prefs.fullscreen.has_value());
    EXPECT_TRUE(*prefs.fullscreen);
    EXPECT_EQ(prefs.mods["enabled"]["a"], true);

    PlayerPrefs untouched;
    untouched.fov = 80.0f;
    testing::internal::CaptureStderr();
    // 1e300 doesn't fit in a float, so it has to be held to the range while still a double. The
    // list of thirty sevens would print as 61 characters; the warning shows only its beginning,
    // which keeps a huge value from filling the log.
    ReadPlayerPrefs(json{{"fov", nullptr}, {"volumes", "all"}, {"fullscreen", 1}, {"vr_turn_speed", 1e300},
                         {"language", std::vector<int>(30, 7)}},
                    untouched);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* warning : {
             "settings.json: \"fov\" should be a number, not null: 80 is kept\n",
             "settings.json: \"volumes\" should be an object, not \"all\": every bus's volume is kept\n",
             "settings.json: \"fullscreen\" should be true or false, not 1: the window as it is is kept\n",
             "settings.json: \"vr_turn_speed\" is 1e+300, outside 1 to 720: 720 is used\n",
             "settings.json: \"language\" should be a text, not [7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,...: \"\" is kept\n",
         })
        EXPECT_NE(err.find(warning), std::string::npos) << warning << "\n" << err;
    EXPECT_FLOAT_EQ(untouched.fov, 80.0f);   // the camera's current value stays
    EXPECT_FALSE(untouched.fullscreen.has_value());
    EXPECT_FLOAT_EQ(untouched.buses[0], 1.0f);
}

// Values nested deep inside a kept block would be written back at every save, each level
// indented further (a 1 MB file grew to 100 MB): the blocks keep only what their readers take.
TEST(PlayerSettings, KeptBlocksHoldOnlyWhatTheirReadersTake) {
    // Ninety lists, one inside the other. It is placed beside good values in each block, to show
    // that only the nested part is lost.
    const json deep = json::parse(std::string(90, '[') + std::string(90, ']'));
    json file = {{"accessibility", {{"subtitles", false}, {"text_scale", 1.5}, {"crosshair", "dot"},
                                    {"extra", {"a", deep, "b"}}, {"junk", {{"x", deep}}}}},
                 {"mods", {{"enabled", {{"m", true}, {"n", deep}}}, {"order", {"m", deep}}, {"junk", deep}}},
                 {"fullscreen", deep},
                 {"launcher", {{"mode", "opengl"}, {"remember", true}, {"junk", deep}}}};
    PlayerPrefs prefs;
    ReadPlayerPrefs(file, prefs);
    // "n" goes because its value isn't a bool, and the nested entry leaves "order" with just "m".
    // The unknown "junk" goes whole.
    EXPECT_EQ(prefs.mods, json::parse(R"({"enabled": {"m": true}, "order": ["m"]})"));
    RenderSettings r;
    WritePlayerPrefs(file, prefs, r, false, std::nullopt, nullptr, nullptr);
    // "extra" isn't dropped as a whole: its plain texts stay and only the nested element between
    // them goes. "junk" held nothing but a nested value, so nothing of it remains.
    EXPECT_EQ(file["accessibility"],
              json::parse(R"({"subtitles": false, "text_scale": 1.5, "crosshair": "dot", "extra": ["a", "b"]})"));
    EXPECT_EQ(file["mods"], json::parse(R"({"enabled": {"m": true}, "order": ["m"]})"));
    // The reader found no bool here, so the prefs hold no window mode and the save removes the key
    // instead of leaving the nested value behind.
    EXPECT_FALSE(file.contains("fullscreen"));
    // The launcher's remembered choice outlives the game's own saves.
    EXPECT_EQ(file["launcher"], json::parse(R"({"mode": "opengl", "remember": true})"));
    // Saves once more over the file just saved, now with the flag set; the mods block must come
    // out the same either way.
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
    // Starts as true so that the false below can only have come from the file. The other calls
    // pass nullptr, so this output is optional.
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
    // A reference into the saved file, not a copy. As it is const, operator[] may be used only for
    // keys that exist, so a key that might be absent is asked for with contains first.
    const json& g = file["graphics"];
    // Both keys were read as false above, yet the save leaves them out, so a value put in the file
    // by hand lasts only until the next save.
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
    // Comparing the JSON covers every key the save writes, the preset too, which is worked out
    // again from the settings that were read back.
    EXPECT_EQ(GraphicsSettingsJson(back, backPrefs), g);
}

TEST(PlayerSettings, PresetNamesTheMatchingTierOrCustom) {
    RenderSettings r;
    PlayerPrefs prefs;
    r.ApplyQuality(kQualityHigh);
    EXPECT_EQ(GraphicsSettingsJson(r, prefs)["preset"], "high");
    // Flipping three switches takes the settings off the high tier. The expected name is asked of
    // Quality() and not spelled out, so the test still holds if a tier's own values change.
    r.ssao = !r.ssao;
    r.bloom = !r.bloom;
    r.shadows = !r.shadows;
    EXPECT_EQ(GraphicsSettingsJson(r, prefs)["preset"], QualityName(r.Quality()));
}

// The first part checks which options and variables count as forcing the settings for this run;
// the second applies a mix of both and checks where each value lands.
TEST(PlayerSettings, OverridesForOneRunAndWhetherTheyBlockTheSave) {
    struct Case {
        const char* name;
        std::function<void(AppOptions&)> set;
        std::map<std::string, std::string> env;
        bool forced;
    };
    // Being given is what counts, not the value: "--ssr 0" and KX_VRS "0" force the settings even
    // though they switch something off. So an ssr option that wasn't given must differ from 0, or
    // the plain run would count as forced.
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
        // Fresh options for each case, so that one case's setting can't make the next one count as
        // forced.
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
    // Set to the opposite of the option, so the true checked below can only come from the
    // override.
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
