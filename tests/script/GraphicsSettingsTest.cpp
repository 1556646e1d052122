// graphics{...} over the render settings: the presets first, every other key in its order with
// its clamps and warnings, and what the run offers (HDR modes, upscalers, the quality in force).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ScriptTestHost.h"
#include "render/Renderer.h"

using namespace kx;
using scripttest::Host;

namespace {

// The context keeps a pointer to the member renderer, so a copied host would still drive the
// original's settings. Tests take a fresh host wherever they need the default settings back.
struct GraphicsHost : Host {
    Renderer renderer;
    GraphicsHost() {
        context.renderer = &renderer;
        Start();
    }
    // The call's warnings (standard error) while it runs; the call must not fail.
    std::string Warnings(const std::string& code) {
        // Google Test allows one stderr capture at a time, so no caller may have its own capture
        // open. A script error comes back from Run as text and an empty string means success. The
        // check is an EXPECT because an ASSERT can't be used in a function that returns a value.
        testing::internal::CaptureStderr();
        const std::string error = Run(code);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, "") << code;
        return log;
    }
};

// Comparing this JSON before and after a call shows that nothing in it moved, without the test
// naming each setting.
nlohmann::json Everything(const RenderSettings& s) { return RenderSettingsJson(s); }

} // namespace

// Each row gets a new host, so nothing carries over from one preset to the next.
TEST(GraphicsSettings, PresetsSetTheirRowFirstAndTheQualityNamesThemUntilARowSettingMoves) {
    // `word` is what the script passes and `quality` what graphics_quality() answers. They differ
    // in case for "Medium" and "ULTRA", which pins that preset names ignore case while the answer
    // is in small letters.
    struct Row {
        const char* word;
        bool ssao, ssr, volumetrics, motion_blur, dof, shadows, vrs, contact_shadows, gi;
        int32_t shadow_map;
        float shadow_distance, render_scale;
        const char* quality;
    };
    // High and ultra share the 2048 shadow map and the full render scale; what separates them is
    // contact shadows, GI and a shadow distance of 200 instead of 120.
    const Row rows[] = {
        {"low", false, false, false, false, false, false, false, false, false, 1024, 60, 0.67f, "low"},
        {"Medium", true, false, true, false, true, true, true, false, false, 1536, 90, 0.85f, "medium"},
        {"high", true, true, true, true, true, true, true, false, false, 2048, 120, 1.0f, "high"},
        {"ULTRA", true, true, true, true, true, true, true, true, true, 2048, 200, 1.0f, "ultra"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.word);
        GraphicsHost h;
        RenderSettings& s = h.renderer;
        // These three are moved off the values expected further down, so the checks for aa 2,
        // bloom and sun shadows pass only if the preset itself writes them.
        s.aa = 0;
        s.bloom = s.sun_shadows = false;
        ASSERT_EQ(h.Run(std::string("graphics{preset = '") + row.word + "'}"), "");
        EXPECT_EQ(s.ssao, row.ssao);
        EXPECT_EQ(s.ssr, row.ssr);
        EXPECT_EQ(s.volumetrics, row.volumetrics);
        EXPECT_EQ(s.motion_blur, row.motion_blur);
        EXPECT_EQ(s.dof, row.dof);
        EXPECT_EQ(s.shadows, row.shadows);
        EXPECT_EQ(s.vrs, row.vrs);
        EXPECT_EQ(s.contact_shadows, row.contact_shadows);
        EXPECT_EQ(s.gi, row.gi);
        EXPECT_EQ(s.shadow_resolution, row.shadow_map);
        EXPECT_EQ(s.shadow_distance, row.shadow_distance);
        // 0.67 and 0.85 have no exact float form, hence the tolerant comparison; the shadow
        // distances are whole numbers and compare exactly.
        EXPECT_FLOAT_EQ(s.render_scale, row.render_scale);
        EXPECT_EQ(s.aa, 2);
        EXPECT_TRUE(s.bloom && s.sun_shadows);
        EXPECT_EQ(h.Eval("graphics_quality()"), row.quality);
        // 75 is no preset's distance (60, 90, 120 and 200 are), so the settings no longer match a
        // row and the quality must read "custom".
        ASSERT_EQ(h.Run("graphics{shadow_distance = 75}"), "");
        EXPECT_EQ(h.Eval("graphics_quality()"), "custom");
    }

    // The other keys of the same call override the preset.
    GraphicsHost h;
    // Ultra alone would switch ssao on, so false proves the key is applied after the preset, and
    // gi proves the preset was still applied. One differing setting is enough to lose the name
    // "ultra".
    ASSERT_EQ(h.Run("graphics{preset = 'ultra', ssao = false}"), "");
    EXPECT_FALSE(h.renderer.ssao);
    EXPECT_TRUE(h.renderer.gi);
    EXPECT_EQ(h.Eval("graphics_quality()"), "custom");

    // An unknown preset changes nothing; the rest of the call still applies.
    const nlohmann::json before = Everything(h.renderer);
    EXPECT_NE(h.Warnings("graphics{preset = 'extreme'}")
                  .find("[Quillmoor] warn  graphics{preset=...}: use \"low\", \"medium\", \"high\" or \"ultra\"\n"),
              std::string::npos);
    EXPECT_EQ(Everything(h.renderer), before);
    // "custom" is an answer of graphics_quality() and not one of the four preset names, yet
    // passing it back doesn't fail the call or stop the other keys.
    ASSERT_EQ(h.Run("graphics{preset = 'custom', bloom = false}"), "");
    EXPECT_FALSE(h.renderer.bloom);
}

TEST(GraphicsSettings, KeysApplyInOrderWithTheirClampsAndReadOnlyTheirOwnType) {
    GraphicsHost h;
    RenderSettings& s = h.renderer;
    // 20 is set by hand so that a count the script's list doesn't reach can be told from one that
    // was rewritten.
    s.gi_settings.counts[2] = 20;
    // A Lua table has no dependable key order, so the order tested is the one graphics{} itself
    // follows. That is why upscaler_quality and cloth_lods can be written first here and still be
    // applied in the order the checks below expect.
    ASSERT_EQ(h.Run("graphics{upscaler_quality = 'performance', render_scale = 0.8, cloth_lods = true, "
                    "physics_lods = false, gi_counts = {100, 2}, vt_pages = 8, vt_page_size = 100, "
                    "hair_lod_bias = 0, shadow_distance = 0.5, gi_cascades = 9, vt_bake = 300, gi_spacing = -3, "
                    "texture_budget_mb = 100.6, gi_budget = -4}"),
              "");
    EXPECT_EQ(s.render_scale, 0.5f) << "upscaler_quality comes after render_scale";
    EXPECT_FALSE(s.cloth_lods) << "physics_lods comes after cloth_lods";
    // The two entries given hit both limits: 100 comes down to 64 and 2 comes up to 4.
    EXPECT_EQ(s.gi_settings.counts[0], 64);
    EXPECT_EQ(s.gi_settings.counts[1], 4);
    EXPECT_EQ(s.gi_settings.counts[2], 20) << "a missing entry keeps its count";
    EXPECT_EQ(s.vt_pages, 16);
    EXPECT_EQ(s.vt_page_size, 64.0f);
    EXPECT_EQ(s.hair_lod_bias, 0.01f);
    EXPECT_EQ(s.shadow_distance, 1.0f);
    EXPECT_EQ(s.gi_settings.cascades, 4);
    EXPECT_EQ(s.vt_bake, 256);
    EXPECT_EQ(s.gi_settings.spacing, 0.0f);
    // 100.6 ends at 101, where cutting off the fraction would give 100.
    EXPECT_EQ(s.texture_budget_mb, 101) << "integers round";
    EXPECT_EQ(s.gi_settings.budget, 0);
    // A bad entry is skipped without shifting the ones after it: the string and the NaN leave
    // their counts alone and 30 still lands at index 2. With the 9 above, -5 shows both limits of
    // the cascades, -1 and 4.
    ASSERT_EQ(h.Run("graphics{gi_cascades = -5, gi_counts = {'a', 0/0, 30}}"), "");
    EXPECT_EQ(s.gi_settings.cascades, -1);
    EXPECT_EQ(s.gi_settings.counts[0], 64);
    EXPECT_EQ(s.gi_settings.counts[2], 30);

    // Values of another type, and numbers that aren't finite, leave their settings silently.
    const nlohmann::json before = Everything(s);
    // In Lua 0/0 is a NaN and math.huge is infinity. The empty log matters as much as the
    // unchanged settings: a wrong type or an unknown key is passed over without a warning, unlike
    // an unknown word.
    EXPECT_EQ(h.Warnings("graphics{ssao = 1, bloom = 'no', render_scale = 0/0, lod_bias = math.huge, "
                         "vt_pages = -math.huge, upscaler = 3, occlusion = 4, debug_view = true, gi_counts = 5, "
                         "nonsense = true}"),
              "");
    EXPECT_EQ(Everything(s), before);
    EXPECT_NE(h.Run("graphics('low')"), "") << "the options must be a table";
    EXPECT_NE(h.Run("graphics()"), "");
}

// SetRenderSetting is the reference, so no range is written down here and a number key added to
// the table is tested without touching this test.
TEST(GraphicsSettings, EveryNumberKeyIsHeldToTheRangeTheSettingsFileGivesIt) {
    // graphics{} has no key for the shadow map's resolution; every other number key of the
    // render settings' table must end where the settings file's reading puts it.
    int compared = 0;
    for (const char* key : RenderSettingKeys()) {
        const RenderSettingKey& row = *FindRenderSettingKey(key);
        if (row.kind != RenderSettingKind::Int && row.kind != RenderSettingKind::Float) continue;
        if (std::string(key) == "shadow_resolution") continue;
        // The huge values overshoot in both directions; the fractions probe rounding and the
        // limits near zero. std::to_string writes plain decimals without an exponent, so the
        // script reads the same number the file side is given.
        for (const double value : {-1e12, -0.37, 0.37, 3.5, 1e12}) {
            SCOPED_TRACE(std::string(key) + " = " + std::to_string(value));
            GraphicsHost h;
            ASSERT_EQ(h.Run("graphics{" + std::string(key) + " = " + std::to_string(value) + "}"), "");
            // Both sides start from default settings for each value, so a result can't be left
            // over from the previous one.
            RenderSettings file;
            ASSERT_EQ(SetRenderSetting(file, key, value), SettingResult::Set);
            const nlohmann::json got = RenderSettingValue(h.renderer, key), want = RenderSettingValue(file, key);
            EXPECT_EQ(got, want);
        }
        ++compared;
    }
    // Guards against a vacuous pass: with an empty key table or a filter that skips too much, the
    // loop would succeed having compared nothing.
    EXPECT_GT(compared, 20);
}

TEST(GraphicsSettings, WordsAreExactAndAnUnknownOneWarnsAndKeepsItsSetting) {
    struct Case {
        const char* call;
        const char* warning;   // "" for none
        // A pointer to member lets one table check different settings; it is read below as
        // `h.renderer.*c.field`.
        int32_t RenderSettings::*field;
        int32_t expected;
    };
    // Unlike presets, these words are case-sensitive, so 'DLSS' and 'HDR10' are refused. A refused
    // word leaves the host's starting value, 2 for aa and 0 for the others. debug_view behaves
    // differently: 'wireframe' gives no warning and takes the view from 3 to 0.
    const Case cases[] = {
        {"upscaler = 'fsr3'", "", &RenderSettings::upscaler, 1},
        {"upscaler = 'DLSS'", "graphics{upscaler = \"DLSS\"}: taa, fsr, xess or dlss", &RenderSettings::upscaler, 0},
        {"frame_generator = 'dlss'", "", &RenderSettings::frame_generator, 2},
        {"frame_generator = 'x'", "graphics{frame_generator = \"x\"}: auto, fsr or dlss", &RenderSettings::frame_generator, 0},
        {"low_latency = 'boost'", "", &RenderSettings::low_latency, 2},
        {"low_latency = 'max'", "graphics{low_latency = \"max\"}: off, on or boost", &RenderSettings::low_latency, 0},
        {"hdr = 'scrgb'", "", &RenderSettings::hdr, 2},
        {"hdr = 'HDR10'", "graphics{hdr = \"HDR10\"}: off, hdr10 or scrgb", &RenderSettings::hdr, 0},
        {"aa = 'msaa'", "", &RenderSettings::aa, 1},
        {"aa = 'fxaa'", "graphics{aa=...}: use \"taa\", \"msaa\" or \"off\"", &RenderSettings::aa, 2},
        {"debug_view = 'normals'", "", &RenderSettings::debug_view, 4},
        {"debug_view = 'wireframe'", "", &RenderSettings::debug_view, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        GraphicsHost h;
        // 3 is the result of neither debug_view row, so both have to move it, to 4 and to 0.
        h.renderer.debug_view = 3;
        const std::string log = h.Warnings(std::string("graphics{") + c.call + "}");
        if (*c.warning) {
            EXPECT_NE(log.find(std::string("[Quillmoor] warn  ") + c.warning + "\n"), std::string::npos) << log;
        }
        else EXPECT_EQ(log, "");
        EXPECT_EQ(h.renderer.*c.field, c.expected);
    }

    GraphicsHost h;
    // upscaler_quality is applied after render_scale, so 0.7 survives only because a refused word
    // writes no scale at all.
    const std::string log = h.Warnings("graphics{upscaler_quality = 'custom', render_scale = 0.7}");
    EXPECT_NE(log.find("graphics{upscaler_quality = \"custom\"}: native, quality, balanced, performance or "
                       "ultra_performance\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(h.renderer.render_scale, 0.7f);
}

TEST(GraphicsSettings, OcclusionTakesWordsAndBooleansAndVirtualGeometryDropsTheSceneOnlyWhenItChanges) {
    struct Case {
        const char* value;
        bool on, automatic;
    };
    // Two fields carry the mode. 'off' and false both stop occlusion, but false also clears the
    // automatic flag while 'off' ends with it set; 'always' and true come out the same.
    for (const Case& c : {Case{"'auto'", true, true}, Case{"false", false, false}, Case{"'off'", false, true},
                          Case{"'always'", true, false}, Case{"true", true, false}}) {
        SCOPED_TRACE(c.value);
        GraphicsHost h;
        // Starting from the opposite of the expected value makes the call do the work.
        h.renderer.occlusion = !c.on;
        h.renderer.occlusion_auto = true;
        ASSERT_EQ(h.Run(std::string("graphics{occlusion = ") + c.value + "}"), "");
        EXPECT_EQ(h.renderer.occlusion, c.on);
        EXPECT_EQ(h.renderer.occlusion_auto, c.automatic);
    }

    GraphicsHost h;
    // The counts below rely on this default: with it on, the three calls that follow change
    // nothing and must not invalidate the scene.
    ASSERT_TRUE(h.renderer.virtual_geometry);
    ASSERT_EQ(h.Run("for i = 1, 3 do graphics{virtual_geometry = true} end"), "");
    EXPECT_EQ(h.renderer.scene_invalidations, 0u);
    // Only the first of these two calls is a change, so the counter, still 0 from above, ends at
    // 1.
    ASSERT_EQ(h.Run("graphics{virtual_geometry = false} graphics{virtual_geometry = false}"), "");
    EXPECT_FALSE(h.renderer.virtual_geometry);
    EXPECT_EQ(h.renderer.scene_invalidations, 1u);
}

TEST(GraphicsSettings, TheRunSaysWhichHdrModesAndUpscalersItOffers) {
    GraphicsHost h;
    // Lua's # binds tighter than .., so the text is the list's length followed by its first entry:
    // "1off" is a list holding just "off".
    EXPECT_EQ(h.Eval("#graphics_hdr_modes() .. graphics_hdr_modes()[1]"), "1off");
    EXPECT_EQ(h.Eval("#graphics_upscalers() .. graphics_upscalers()[1]"), "1taa");
    // Both are replaced after Start(), so the script functions must look at the context on each
    // call and not keep what they found at startup. The HDR modes come from a callback, the
    // upscalers from a plain list.
    h.context.hdr_modes = [] { return std::vector<std::string>{"off", "hdr10"}; };
    h.context.upscalers = {"taa", "fsr", "dlss"};
    EXPECT_EQ(h.Eval("table.concat(graphics_hdr_modes(), ',')"), "off,hdr10");
    EXPECT_EQ(h.Eval("table.concat(graphics_upscalers(), ',')"), "taa,fsr,dlss");

    // The navigation mesh's debug view takes a boolean only.
    EXPECT_EQ(h.Run("debug_navmesh(true)"), "");
    EXPECT_TRUE(h.context.navmesh_lines);
    // The refused call comes while the flag is on, so it would show if the error had cleared it.
    EXPECT_NE(h.Run("debug_navmesh(1)"), "");
    EXPECT_TRUE(h.context.navmesh_lines);
    EXPECT_EQ(h.Run("debug_navmesh(false)"), "");
    EXPECT_FALSE(h.context.navmesh_lines);
}
