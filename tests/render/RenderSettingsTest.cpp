// Render settings without a GPU: quality tiers, the first-run tier from GPU names, the name
// tables, white balance, the settings by key, and the small helpers both renderers share.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "render/GpuTimers.h"
#include "render_data/Material.h"
#include "scene/Camera.h"
#include "scene/components/Render.h"
#include "render/RenderSettings.h"
#include "render/Renderer.h"
#include "ScopedEnv.h"

namespace kx {
namespace {

using nlohmann::json;

using rendertest::ScopedEnv;

// Tiers here are indices: 0 low, 1 medium, 2 high. Names that match no known pattern get 2, so a
// new discrete card is not held back, while software rasterisers and the phone and Apple names
// listed get 0.
TEST(QualityForGpu, FirstRunTierFromRendererAndVendor) {
    struct Case {
        const char* renderer;
        const char* vendor;
        int tier;
    };
    // Several rows differ by one word, so the order of the name checks matters. "Radeon(TM)
    // Graphics" without a model number is 0, "780M" is 1 and "RX 7900 XTX" is 2, yet "RX Vega 8"
    // is 0 despite its RX. Likewise Arc "A770" is 2, but "140V" and a bare "Arc Graphics" are 1.
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa", 0},
        {"SoftPipe", "Mesa", 0},
        {"Microsoft Basic Render Driver", "Microsoft", 0},
        {"GDI Generic", "Microsoft Corporation", 0},
        {"Adreno (TM) 740", "Qualcomm", 0},
        {"Mali-G710", "ARM", 0},
        {"Apple M2", "Apple", 0},
        {"AMD Radeon 780M Graphics", "AMD", 1},
        {"AMD Radeon 8060S", "Advanced Micro Devices, Inc.", 1},
        {"AMD Radeon(TM) Graphics", "ATI Technologies Inc.", 0},
        {"Radeon RX Vega 8", "AMD", 0},
        {"AMD Radeon RX 7900 XTX", "AMD", 2},
        {"Radeon RX 6600", "ATI Technologies Inc.", 2},
        {"Intel(R) Arc(TM) A770 Graphics", "Intel", 2},
        {"Intel(R) Arc(TM) B580 Graphics", "Intel", 2},
        {"Intel(R) Arc(TM) 140V GPU", "Intel", 1},
        {"Intel(R) Arc(TM) Graphics", "Intel", 1},
        {"Intel(R) UHD Graphics 770", "Intel", 0},
        {"Mesa Intel(R) Xe Graphics (TGL GT2)", "Intel", 0},
        {"Some Arc GPU", "Intel Corporation", 1},          // vendor decides it is Intel
        {"NVIDIA GeForce MX450/PCIe/SSE2", "NVIDIA Corporation", 1},
        {"NVIDIA GeForce RTX 4090/PCIe/SSE2", "NVIDIA Corporation", 2},
        {"Quadro MX350", "NVIDIA Corporation", 1},
        {"Unknown GPU", "Unknown vendor", 2},
        {"", "", 2},
        {"Generic GPU", "Patient", 2},                     // "ati" only as a whole word
    };
    for (const Case& c : cases)
        EXPECT_EQ(QualityForGpu(c.renderer, c.vendor), c.tier) << c.renderer << " / " << c.vendor;
}

TEST(QualityForGpu, LeanShadingFollowsKxLeanThenTheTier) {
    const std::string soft = "llvmpipe (LLVM 15.0.6, 256 bits)";
    const std::string fast = "NVIDIA GeForce RTX 4090";
    {
        // A null value stands for KX_LEAN not being set, so the GPU decides: llvmpipe, tier 0 in
        // the table above, gets lean shading and the RTX 4090, tier 2, does not.
        ScopedEnv env("KX_LEAN", nullptr);
        EXPECT_TRUE(UseLeanShading(soft, "Mesa"));
        EXPECT_FALSE(UseLeanShading(fast, "NVIDIA Corporation"));
    }
    {
        ScopedEnv env("KX_LEAN", "");
        EXPECT_TRUE(UseLeanShading(fast, "NVIDIA Corporation"));
    }
    {
        // The variable wins over the tier in both directions: "0" turns lean shading off even on a
        // software rasteriser that would otherwise get it.
        ScopedEnv env("KX_LEAN", "0");
        EXPECT_FALSE(UseLeanShading(soft, "Mesa"));
    }
    {
        // The value is compared as text, not read as a number: "00" is not "0", so it switches
        // lean shading on.
        ScopedEnv env("KX_LEAN", "00");
        EXPECT_TRUE(UseLeanShading(fast, "NVIDIA Corporation"));
    }
}

// Quality() stores no tier of its own that a later edit could leave stale: changing a single field
// is enough to move the answer from a preset to custom.
TEST(QualityTiers, EachPresetIsRecognisedAndOneChangeMakesItCustom) {
    RenderSettings fresh;
    EXPECT_EQ(fresh.Quality(), kQualityHigh);

    for (int tier = 0; tier < 4; ++tier) {
        RenderSettings s;
        // Spoiling these two first proves that ApplyQuality writes them itself. Without this the
        // checks below could pass on the defaults alone.
        s.aa = 0;
        s.bloom = false;
        s.ApplyQuality(tier);
        EXPECT_EQ(s.Quality(), tier) << QualityName(tier);
        EXPECT_EQ(s.aa, 2);
        EXPECT_TRUE(s.bloom && s.sun_shadows);
    }

    RenderSettings s;
    s.ApplyQuality(kQualityUltra);
    s.contact_shadows = false;
    EXPECT_EQ(s.Quality(), kQualityCustom);

    s.ApplyQuality(kQualityMedium);
    // The scale is matched with a small tolerance, so a slider that lands slightly off still reads
    // as the preset: 0.853 counts as medium, 0.86 no longer does.
    s.render_scale = 0.853f;
    EXPECT_EQ(s.Quality(), kQualityMedium);
    s.render_scale = 0.86f;
    EXPECT_EQ(s.Quality(), kQualityCustom);

    s.ApplyQuality(kQualityLow);
    // The anti-aliasing mode counts as part of a preset, because ApplyQuality sets it to 2 for
    // each of the four tiers.
    s.aa = 1;
    EXPECT_EQ(s.Quality(), kQualityCustom);

    s.ApplyQuality(kQualityLow);
    EXPECT_EQ(s.shadow_resolution, 1024);
    EXPECT_FLOAT_EQ(s.render_scale, 0.67f);
    s.ApplyQuality(kQualityCustom);   // changes nothing
    EXPECT_EQ(s.Quality(), kQualityLow);
    s.lods = false;   // not part of any preset
    EXPECT_EQ(s.Quality(), kQualityLow);
}

// Parsing ignores case but does not trim: "ultra " with its trailing space is refused. "custom" is
// refused too, since it describes a mix of settings and has no values to apply.
TEST(QualityTiers, NamesParseCaseInsensitivelyButNotCustom) {
    struct Case {
        const char* text;
        bool ok;
        int tier;
    };
    const Case cases[] = {{"low", true, 0}, {"Medium", true, 1}, {"HIGH", true, 2}, {"ULTRA", true, 3},
                          {"custom", false, 0}, {"", false, 0}, {"ultra ", false, 0}};
    for (const Case& c : cases) {
        // The odd start value shows whether a failed parse writes to its output. It must still be
        // -7 afterwards, so callers can pass in their current tier and keep it on failure.
        int tier = -7;
        EXPECT_EQ(ParseQuality(c.text, tier), c.ok) << c.text;
        EXPECT_EQ(tier, c.ok ? c.tier : -7) << c.text;
    }
    EXPECT_STREQ(QualityName(0), "low");
    EXPECT_STREQ(QualityName(3), "ultra");
    // Indices on either side of 0 to 3 are named "custom" rather than read past the name table.
    EXPECT_STREQ(QualityName(4), "custom");
    EXPECT_STREQ(QualityName(-1), "custom");
}

TEST(UpscaleModes, NamesScalesAndTheModeOfAScale) {
    struct Mode {
        int index;
        const char* name;
        float scale;
        bool parses;
    };
    // The scale is the rendered share of the output size per axis, so "performance" at 0.5 draws a
    // quarter of the pixels. The custom row has a name and a neutral scale of 1.0, but cannot be
    // parsed.
    const Mode modes[] = {{0, "native", 1.0f, true},
                          {1, "quality", 2.0f / 3.0f, true},
                          {2, "balanced", 1.0f / 1.7f, true},
                          {3, "performance", 0.5f, true},
                          {4, "ultra_performance", 1.0f / 3.0f, true},
                          {5, "custom", 1.0f, false}};
    for (const Mode& m : modes) {
        EXPECT_STREQ(UpscaleModeName(m.index), m.name);
        EXPECT_NEAR(UpscaleModeScale(m.index), m.scale, 1e-6f) << m.name;
        int parsed = -1;
        EXPECT_EQ(ParseUpscaleMode(m.name, parsed), m.parses) << m.name;
        // The custom row is left out of the reverse lookup because its scale of 1.0 is also that
        // of native, and UpscaleModeFor(1.0) answers 0.
        if (m.parses) {
            EXPECT_EQ(parsed, m.index);
            EXPECT_EQ(UpscaleModeFor(m.scale), m.index) << m.name;
        }
    }
    int parsed = -1;
    EXPECT_FALSE(ParseUpscaleMode("Quality", parsed));   // case-sensitive

    struct Scale {
        float scale;
        int mode;
    };
    // These rows bracket a tolerance of about 0.005 around each mode's scale. Quality is 0.66667,
    // so 0.6716 is 0.0049 away and matches, while 0.6717 is 0.0050 away, just past the limit, and
    // becomes custom. 0.59 lies 0.0018 from balanced (0.5882), and 0.996 lies 0.004 from native.
    const Scale scales[] = {{0.59f, 2}, {0.75f, 5}, {0.6716f, 1}, {0.6717f, 5}, {0.996f, 0}, {1.2f, 5}, {0.0f, 5}};
    for (const Scale& s : scales) EXPECT_EQ(UpscaleModeFor(s.scale), s.mode) << s.scale;
}

TEST(UpscalerKinds, NamesParseExactlyAndSetTheSliderMinimum) {
    struct Case {
        const char* text;
        bool ok;
        int kind;
    };
    // "fsr3" is a second spelling of kind 1; UpscalerName gives back "fsr" for it, so a saved
    // setting ends up with the short form. Upper case is refused, unlike the quality names.
    const Case cases[] = {{"taa", true, 0}, {"fsr", true, 1}, {"fsr3", true, 1}, {"xess", true, 2},
                          {"dlss", true, 3}, {"FSR", false, 0}, {"", false, 0}};
    for (const Case& c : cases) {
        int kind = -1;
        EXPECT_EQ(ParseUpscaler(c.text, kind), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(kind, c.kind) << c.text;
        }
    }
    EXPECT_STREQ(UpscalerName(0), "taa");
    EXPECT_STREQ(UpscalerName(1), "fsr");
    EXPECT_STREQ(UpscalerName(3), "dlss");
    // An index without a name falls back to "taa", the name of kind 0.
    EXPECT_STREQ(UpscalerName(9), "taa");
    // The lower limit depends on the upscaler: TAA stops at half size, while kind 2 may go down to
    // one third, the scale of the ultra_performance mode.
    EXPECT_FLOAT_EQ(MinRenderScale(0), 0.5f);
    EXPECT_NEAR(MinRenderScale(2), 1.0f / 3.0f, 1e-6f);
}

// Rec. 709 weights for linear colour. They add up to 1, so gains of (1, 1, 1) have a luminance of
// exactly the 1.0 the test below expects.
float Luminance(glm::vec3 c) {
    return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
}

TEST(WhiteBalance, GainsKeepLuminanceAndFollowTheTemperature) {
    const glm::vec3 neutral = WhiteBalance(6500.0f, 0.0f);
    EXPECT_NEAR(neutral.r, 1.0f, 1e-5f);
    EXPECT_NEAR(neutral.g, 1.0f, 1e-5f);
    EXPECT_NEAR(neutral.b, 1.0f, 1e-5f);

    struct Case {
        float kelvin, tint;
    };
    // The rows at 20 K and 40000 K lie at the extremes on purpose: the black-body curve takes
    // logarithms and powers of the temperature, which would give infinities or NaN without a
    // clamp.
    const Case cases[] = {{1000, 0}, {3200, 0}, {5000, 20}, {6500, -40}, {9000, 0}, {40000, 100}, {20, 0}};
    for (const Case& c : cases) {
        const glm::vec3 g = WhiteBalance(c.kelvin, c.tint);
        // The gains are scaled so that white keeps its luminance. Changing the temperature or tint
        // therefore shifts colour without also acting as an exposure change.
        EXPECT_NEAR(Luminance(g), 1.0f, 1e-4f) << c.kelvin << " K, tint " << c.tint;
        EXPECT_TRUE(std::isfinite(g.r) && std::isfinite(g.g) && std::isfinite(g.b)) << c.kelvin;
    }
    // A warm light is corrected towards blue, a cold one towards red.
    const glm::vec3 warm = WhiteBalance(3200.0f, 0.0f), cold = WhiteBalance(12000.0f, 0.0f);
    EXPECT_GT(warm.b, warm.r);
    EXPECT_GT(cold.r, cold.b);
    // The tint only moves green and is clamped to -100 .. 100.
    const glm::vec3 tint100 = WhiteBalance(6500.0f, 100.0f), tint500 = WhiteBalance(6500.0f, 500.0f);
    // Exact equality is intended: both tints are clamped to 100 before any arithmetic, so the
    // results are the same bit for bit.
    EXPECT_EQ(tint100, tint500);
    // Green is judged relative to red because the luminance scaling afterwards moves all three
    // channels together. A positive tint lowers the green share, towards magenta.
    EXPECT_LT(tint100.g / tint100.r, 1.0f);
    EXPECT_EQ(WhiteBalance(6500.0f, -500.0f), WhiteBalance(6500.0f, -100.0f));
    // Temperatures beyond the table are clamped.
    EXPECT_EQ(WhiteBalance(500.0f, 0.0f), WhiteBalance(1000.0f, 0.0f));
}

TEST(WhiteBalance, BlackBodyColours) {
    struct Case {
        float kelvin;
        glm::vec3 rgb;   // before the 2.2 power
    };
    // The curve works on the temperature divided by 100, so 1000 K enters as 10 and 6500 K as 65.
    // Blue uses that number less 10 (55 at 6500 K), and the hot branch uses it less 60 (40 at
    // 10000 K). At 6500 K green comes to about 0.9965 and blue to about 0.981 before the power.
    const Case cases[] = {
        {1000.0f, {1.0f, (99.4708f * std::log(10.0f) - 161.11957f) / 255.0f, 0.001f}},
        {6500.0f,
         {1.0f, (99.4708f * std::log(65.0f) - 161.11957f) / 255.0f, (138.51773f * std::log(55.0f) - 305.0448f) / 255.0f}},
        {10000.0f, {329.69873f * std::pow(40.0f, -0.13320476f) / 255.0f, 288.12216f * std::pow(40.0f, -0.075514846f) / 255.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        const glm::vec3 got = KelvinToRgb(c.kelvin);
        // The curve yields display-encoded colour, and the 2.2 power makes it linear. Comparing
        // without it would fail for channels other than 0 and 1.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], std::pow(c.rgb[i], 2.2f), 1e-4f) << c.kelvin << " channel " << i;
    }
}

TEST(SettingsByKey, EveryKeyRoundTripsItsOwnValue) {
    RenderSettings s;
    // Guards against an empty or cut-off key list, with which the loop below would pass without
    // checking anything.
    ASSERT_GT(RenderSettingKeys().size(), 70u);
    for (const char* key : RenderSettingKeys()) {
        // Null is the answer for a key that is not known, so a key in the list without a matching
        // reader is caught here.
        const json value = RenderSettingValue(s, key);
        ASSERT_FALSE(value.is_null()) << key;
        std::string expected;
        // The form a key is read in must also be one it accepts, whether that is a name, a number,
        // a flag or an array. A value altered by clamping would show up in the comparison after
        // this.
        EXPECT_EQ(SetRenderSetting(s, key, value, &expected), SettingResult::Set) << key << ": " << expected;
        EXPECT_EQ(RenderSettingValue(s, key), value) << key;
    }
    // All keys were written with their own values, so the preset must still be recognised. A key
    // that wrote into another key's field could break this.
    EXPECT_EQ(s.Quality(), kQualityHigh);
}

TEST(SettingsByKey, ChangedSettingsSurviveAJsonRoundTrip) {
    RenderSettings a;
    a.ApplyQuality(kQualityLow);
    a.aa = 1;
    a.upscaler = 3;
    a.hdr = 2;
    a.debug_view = 4;
    a.occlusion_auto = true;
    a.vt_pages = 64;
    a.gi_settings.counts[1] = 40;
    a.hair_lod_bias = 0.5f;
    a.cloth_lods = false;
    // Going through text and back gives the same value types a saved file would give, not just a
    // copy of the objects in memory.
    const json saved = json::parse(RenderSettingsJson(a).dump());

    RenderSettings b;
    ReadRenderSettings(saved, b);
    EXPECT_EQ(RenderSettingsJson(b), saved);
    // The fields are checked directly as well, because a setting left out by both the writer and
    // the reader would still compare equal as JSON.
    EXPECT_EQ(b.aa, 1);
    EXPECT_EQ(b.upscaler, 3);
    EXPECT_EQ(b.gi_settings.counts[1], 40);
    EXPECT_FALSE(b.cloth_lods);
    // Choices are stored by name rather than index, so 3 is written as "dlss" and 4 as "normals".
    // Occlusion holds a flag or the word "auto" under one key, although the struct has
    // occlusion_auto as a separate field.
    EXPECT_EQ(saved["upscaler"], "dlss");
    EXPECT_EQ(saved["debug_view"], "normals");
    EXPECT_EQ(saved["occlusion"], "auto");

    // A chosen subset, unknown keys left out.
    const char* keys[] = {"ssao", "no_such_key", "shadow_resolution"};
    // Both values come from the low preset applied at the top: no ambient occlusion and a 1024
    // shadow map.
    EXPECT_EQ(RenderSettingsJson(a, keys), json({{"ssao", false}, {"shadow_resolution", 1024}}));
}

TEST(SettingsByKey, WrongTypesAreRefusedAndNumbersClamped) {
    struct Case {
        const char* key;
        json value;
        SettingResult result;
        json stored;   // the key's value afterwards
    };
    // A wrong type is refused and leaves the default, while a number out of range is accepted and
    // clamped: vt_pages 5 becomes 16 and 99999 becomes 4096. Flags take no numbers, so 0 is not
    // false. NaN is refused because it has no place in a range. In gi_counts each element is
    // rounded and clamped (1, 100, 12.4 give 4, 64, 12), but one bad element or a wrong length
    // refuses the whole array. Some names are accepted and read back differently, such as "sdr" as
    // "off".
    const Case cases[] = {
        {"ssr", "yes", SettingResult::BadValue, true},
        {"ssr", 0, SettingResult::BadValue, true},
        {"ssr", false, SettingResult::Set, false},
        {"vt_pages", 5, SettingResult::Set, 16},
        {"vt_pages", 99999, SettingResult::Set, 4096},
        {"vt_pages", "many", SettingResult::BadValue, 1024},
        {"vt_bake", 0, SettingResult::Set, 1},
        {"vt_page_size", 100.0, SettingResult::Set, 64.0f},
        {"shadow_distance", 0.2, SettingResult::Set, 1.0f},
        {"hair_lod_bias", -3, SettingResult::Set, 0.01f},
        {"gi_cascades", 9, SettingResult::Set, 4},
        {"gi_cascades", -9, SettingResult::Set, -1},
        {"gi_spacing", -1, SettingResult::Set, 0.0f},
        {"gi_counts", json::array({1, 100, 12.4}), SettingResult::Set, json::array({4, 64, 12})},
        {"gi_counts", json::array({8, 8}), SettingResult::BadValue, json::array({24, 12, 24})},
        {"gi_counts", json::array({8, "x", 8}), SettingResult::BadValue, json::array({24, 12, 24})},
        {"render_scale", std::nan(""), SettingResult::BadValue, 1.0f},
        {"render_scale", true, SettingResult::BadValue, 1.0f},
        {"fps_limit", -30, SettingResult::Set, 0.0f},
        {"aa", "msaa", SettingResult::Set, "msaa"},
        {"aa", "fxaa", SettingResult::BadValue, "taa"},
        {"aa", 1, SettingResult::BadValue, "taa"},
        {"upscaler", "fsr3", SettingResult::Set, "fsr"},
        {"upscaler", "DLSS", SettingResult::BadValue, "taa"},
        {"hdr", "sdr", SettingResult::Set, "off"},
        {"hdr", "hdr10", SettingResult::Set, "hdr10"},
        {"low_latency", "boost", SettingResult::Set, "boost"},
        {"frame_generator", "dlss", SettingResult::Set, "dlss"},
        {"debug_view", "albedo", SettingResult::Set, "albedo"},
        {"debug_view", "wireframe", SettingResult::Set, "none"},
        {"occlusion", "auto", SettingResult::Set, "auto"},
        {"occlusion", false, SettingResult::Set, false},
        {"occlusion", "sometimes", SettingResult::BadValue, "auto"},
        {"physics_lods", false, SettingResult::Set, false},
        {"no_such_key", 1, SettingResult::UnknownKey, nullptr},
    };
    for (const Case& c : cases) {
        // Fresh settings for each row, so the stored value of a refused row is the default and
        // rows do not depend on their order.
        RenderSettings s;
        std::string expected;
        EXPECT_EQ(SetRenderSetting(s, c.key, c.value, &expected), c.result) << c.key << " = " << c.value.dump();
        // A refusal must say what the key would have taken, so that a caller can put it in its
        // message.
        if (c.result == SettingResult::BadValue) {
            EXPECT_FALSE(expected.empty()) << c.key;
        }
        // JSON numbers compare by value across integer and float, so a stored 64.0 matches
        // whichever kind the setting is kept as. For the unknown key both sides are null.
        EXPECT_EQ(RenderSettingValue(s, c.key), c.stored) << c.key << " = " << c.value.dump();
    }
    RenderSettings s;
    // A key need not carry the name of its field: "physics_lods" writes cloth_lods.
    SetRenderSetting(s, "physics_lods", false);
    EXPECT_FALSE(s.cloth_lods);
}

TEST(SettingsByKey, ReadingAnObjectSkipsBadValuesWithAWarning) {
    RenderSettings s;
    testing::internal::CaptureStderr();
    // One object mixes a bad value, two good ones and an unknown key, to show that a bad entry
    // neither stops the reading nor affects its neighbours.
    ReadRenderSettings(json{{"ssao", "off"}, {"bloom", false}, {"vt_pages", 32}, {"mystery", 3}}, s);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.ssao);
    EXPECT_FALSE(s.bloom);
    EXPECT_EQ(s.vt_pages, 32);
    // The warning names the key, what it takes and the value that stays in force.
    EXPECT_NE(log.find("warn  Graphics settings: \"ssao\" takes true or false; keeping true"), std::string::npos)
        << log;
    // Unknown keys are passed over silently, unlike bad values, so an object with foreign entries
    // does not fill the log.
    EXPECT_EQ(log.find("mystery"), std::string::npos) << log;

    RenderSettings untouched;
    // A root that is not an object is ignored as a whole, leaving the settings as they were
    // instead of throwing.
    ReadRenderSettings(json::array({1, 2}), untouched);
    ReadRenderSettings(json("graphics"), untouched);
    EXPECT_EQ(RenderSettingsJson(untouched), RenderSettingsJson(RenderSettings{}));
}

TEST(SharedHelpers, BoxInFrustumAgainstAUnitCube) {
    // Inward planes of the cube -1 .. 1.
    const glm::vec4 planes[6] = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}};
    struct Case {
        glm::vec3 centre, half;
        bool inside;
    };
    // A plane rejects a box when the centre lies further outside than the box reaches along the
    // normal. With the centre at x = 1.5 the +x plane gives -0.5: a half size of 0.6 reaches back
    // in, 0.4 does not. The last box has all its corners outside the cube and still counts, which
    // a test of corners alone would miss.
    const Case cases[] = {{{0, 0, 0}, {0.1f, 0.1f, 0.1f}, true},
                          {{1.5f, 0, 0}, {0.6f, 0.1f, 0.1f}, true},    // overlaps the +x face
                          {{1.5f, 0, 0}, {0.4f, 0.1f, 0.1f}, false},
                          {{0, -3, 0}, {0.1f, 0.1f, 0.1f}, false},
                          {{0, 0, 0}, {10, 10, 10}, true}};
    for (const Case& c : cases)
        EXPECT_EQ(BoxInFrustum(planes, c.centre, c.half), c.inside) << c.centre.x << "," << c.centre.y;
}

TEST(SharedHelpers, CameraCutsOnTheFlagADistanceOrATurn) {
    Camera c;   // looks along -Z
    const glm::vec3 ahead(0, 0, -1);
    struct Case {
        const char* what;
        glm::vec3 previous_position, previous_forward;
        bool cut_flag, cut;
    };
    // The pairs bracket the limits of about 4 metres and 40 degrees; 0.6807 and 0.7156 radians are
    // 39 and 41 degrees. Any one of flag, distance or turn is enough for a cut.
    const Case cases[] = {
        {"still", c.position, ahead, false, false},
        {"the flag", c.position, ahead, true, true},
        {"3.9 m", c.position + glm::vec3(3.9f, 0, 0), ahead, false, false},
        {"4.1 m", c.position + glm::vec3(0, 4.1f, 0), ahead, false, true},
        {"39 degrees", c.position, glm::vec3(std::sin(0.6807f), 0, -std::cos(0.6807f)), false, false},
        {"41 degrees", c.position, glm::vec3(std::sin(0.7156f), 0, -std::cos(0.7156f)), false, true},
    };
    for (const Case& k : cases) {
        c.cut = k.cut_flag;
        EXPECT_EQ(CameraCut(c, k.previous_position, k.previous_forward), k.cut) << k.what;
    }
    c.fov = 90.0f;
    // The field of view is the full vertical angle in degrees: 2 * 3 * tan(45°) = 6. An
    // orthographic camera has the same height at any distance, as checked next.
    EXPECT_NEAR(ViewHeightAt(c, 3.0f), 6.0f, 1e-4f);
    c.orthographic = true;
    EXPECT_EQ(ViewHeightAt(c, 3.0f), c.ortho_height);
}

TEST(SharedHelpers, BlendedPartsAndPackedExtras) {
    // A part may have no material at all; it counts as opaque and must not be dereferenced.
    MeshPart none;
    EXPECT_FALSE(IsBlended(none));
    MeshPart part;
    part.material = std::make_shared<Material>();
    EXPECT_FALSE(IsBlended(part));
    part.material->transmission = 0.1f;
    EXPECT_TRUE(IsBlended(part));
    // Transmission is cleared first so that the alpha mode alone has to make the part blended.
    part.material->transmission = 0.0f;
    part.material->alpha_mode = 2;
    EXPECT_TRUE(IsBlended(part));

    Material m;
    glm::vec4 x[4];
    PackMaterialExtras(m, x);
    // The last component of x[2] tells whether any extra is in use: 0 for a plain material, 1 once
    // the values below are set.
    EXPECT_EQ(x[2].w, 0.0f);
    m.clearcoat = 0.5f;
    m.anisotropy_rotation = 1.25f;
    m.thin_color = {0.1f, 0.2f, 0.3f};
    PackMaterialExtras(m, x);
    // The positions within the four vectors are a fixed layout, so moving a value in
    // PackMaterialExtras also means changing whatever reads it.
    EXPECT_EQ(x[0], glm::vec4(0.5f, m.clearcoat_roughness, m.sheen_roughness, 0.0f));
    EXPECT_EQ(x[1].w, 1.25f);
    EXPECT_EQ(x[2].w, 1.0f);
    EXPECT_EQ(x[3], glm::vec4(0.1f, 0.2f, 0.3f, 0.0f));
}

TEST(SharedHelpers, StrongestShapeKeysKeepTheLargestAndFadeNearTheCut) {
    // Both arrays belong to the caller and need room for kMaxMorphKeys entries; the return value
    // says how many were filled. The cases below fit a limit of 23.
    int keys[kMaxMorphKeys];
    float w[kMaxMorphKeys];
    MorphWeights few;
    few.weights = {0.5f, 0.00005f, -0.25f, 0.9f};
    // Key by key: NaN leaves 0.5 alone, 0.0 replaces 0.00005 and drops the key, 0.75 replaces
    // -0.25, and the fourth key has no override and stays 0.9. That leaves keys 0, 2 and 3.
    few.extra_weights = {std::nanf(""), 0.0f, 0.75f};   // overrides where it has a number
    ASSERT_EQ(StrongestMorphWeights(few, 4, keys, w), 3);
    EXPECT_EQ((std::vector<int>(keys, keys + 3)), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ((std::vector<float>(w, w + 3)), (std::vector<float>{0.5f, 0.75f, 0.9f}));
    EXPECT_EQ(StrongestMorphWeights(few, 2, keys, w), 1);   // only the mesh's keys count
    // A weight left as NaN (a body's creator value that leaves it to others) draws as no weight.
    MorphWeights unset;
    unset.weights = {std::nanf(""), 0.3f};
    ASSERT_EQ(StrongestMorphWeights(unset, 2, keys, w), 1);
    EXPECT_EQ(keys[0], 1);

    // 25 keys: 23 at 0.8, then one at 0.1 (dropped) and one at -0.15 (dropped): every kept key is
    // at least twice the largest dropped magnitude and keeps its weight.
    MorphWeights many;
    many.weights.assign(23, 0.8f);
    many.weights.push_back(0.1f);
    many.weights.push_back(-0.15f);
    // Magnitude decides, so the largest dropped weight is 0.15, from -0.15. The distance (0.8 -
    // 0.15) / 0.15 is 4.3, well over 1, and no fading applies.
    ASSERT_EQ(StrongestMorphWeights(many, 25, keys, w), kMaxMorphKeys);
    for (int k = 0; k < kMaxMorphKeys; ++k) EXPECT_FLOAT_EQ(w[k], 0.8f);

    // A stronger late key replaces the weakest; a kept key just above the dropped one fades out.
    many.weights.assign(23, 0.8f);
    many.weights[5] = 0.31f;
    many.weights.push_back(0.9f);   // replaces key 5 (0.31 is then the dropped magnitude)
    many.weights.push_back(0.3f);   // dropped
    ASSERT_EQ(StrongestMorphWeights(many, 25, keys, w), kMaxMorphKeys);
    // The stronger key takes over the slot of the one it replaces, so the kept keys are not sorted
    // by index once there are more than fit.
    EXPECT_EQ(keys[5], 23);
    // The fade measures how far a weight lies above the largest dropped one, in units of that one.
    // Here it is 0.49 / 0.31 = 1.58, so the full 0.8 stays; below 1 a smoothstep scales it down. A
    // key near the cut is then almost at zero and can be swapped without a visible jump.
    const float t = (0.8f - 0.31f) / 0.31f;
    EXPECT_NEAR(w[0], t >= 1.0f ? 0.8f : 0.8f * t * t * (3 - 2 * t), 1e-5f);
    EXPECT_FLOAT_EQ(w[5], 0.9f);
    many.weights.assign(24, 0.8f);
    many.weights[0] = 0.81f;   // one key barely stronger than the one left out
    ASSERT_EQ(StrongestMorphWeights(many, 24, keys, w), kMaxMorphKeys);
    // With 0.8 dropped, t is 0.01 / 0.8 = 0.0125 and the smoothstep about 0.00047, which leaves
    // roughly 0.0004 of the 0.81. The key still counts in the returned number.
    EXPECT_LT(std::fabs(w[0]), 0.01f);
}

TEST(ScreenReadBack, TexelLookupFlipsVAndClamps) {
    Renderer r;
    glm::vec4 out;
    // Nothing has been read back yet, so the lookup reports failure instead of a colour.
    EXPECT_FALSE(r.ReadBackAt({0.5f, 0.5f}, out));
    r.readback_width = 3;
    r.readback_height = 2;
    // Each texel holds its own index, row by row: 0, 1, 2 in the first row and 3, 4, 5 in the
    // second.
    for (int i = 0; i < 6; ++i) r.readback.push_back(glm::vec4(float(i)));
    struct Case {
        glm::vec2 uv;
        float texel;
    };
    // V runs opposite to the rows, so uv (0, 0) lands in the second row at texel 3. For (0.5,
    // 0.75) the column is 1 and the row is (1 - 0.75) * 2 = 0.5, cut to 0, giving texel 1.
    // Coordinates outside 0 to 1 go to the nearest edge: (-4, 9) gives texel 0.
    const Case cases[] = {{{0, 0}, 3}, {{1, 1}, 2}, {{0.5f, 0.75f}, 1}, {{-4, 9}, 0}, {{0.99f, 0.01f}, 5}};
    for (const Case& c : cases) {
        ASSERT_TRUE(r.ReadBackAt(c.uv, out));
        EXPECT_EQ(out.x, c.texel) << c.uv.x << "," << c.uv.y;
    }
    // NaN passes through an ordinary clamp and has no valid texel index, so it has to be refused.
    EXPECT_FALSE(r.ReadBackAt({std::nanf(""), 0.5f}, out));
    r.readback.resize(4);   // shorter than its size says: no out-of-range read
    // This uv falls on column 2 of the second row, texel 5, which is beyond the four that remain.
    EXPECT_FALSE(r.ReadBackAt({0.9f, 0.1f}, out));
}

TEST(GpuZones, MovingAverageAndFirstSeenOrder) {
    GpuProfiler p;
    const char* labels[2] = {"Shadows", "Scene"};
    // Stamps are in nanoseconds and mark boundaries, so a frame with two zones needs three; a zone
    // lasts from its own stamp to the next.
    const uint64_t first[3] = {1000000, 3000000, 4000000};   // 2.0 ms, 1.0 ms
    const uint64_t later[3] = {0, 4000000, 5000000};         // 4.0 ms, 1.0 ms
    p.AddFrame(first, labels, 2);
    ASSERT_EQ(p.zones.size(), 2u);
    EXPECT_EQ(p.zones[0].name, "Shadows");
    EXPECT_FLOAT_EQ(p.zones[0].ms, 2.0f);
    p.AddFrame(later, labels, 2);
    // The first frame is taken as it is; later ones move the average by a twentieth of the
    // difference: 2.0 + 0.05 * (4.0 - 2.0) = 2.1.
    EXPECT_NEAR(p.zones[0].ms, 2.1f, 1e-5f);
    EXPECT_NEAR(p.zones[1].ms, 1.0f, 1e-5f);
    const char* other[1] = {"Sky"};
    p.AddFrame(first, other, 1);
    // Zones are matched by name and stay in the list when a frame lacks them; a new name is added
    // at the end.
    ASSERT_EQ(p.zones.size(), 3u);
    EXPECT_EQ(p.zones[2].name, "Sky");
}

// The run's summary is the median of the last 16 frames without the run's first ten (a slow
// first frame or a lone spike must not colour it), and the smoothed time before there are more.
TEST(GpuZones, SummaryIsTheMedianOfTheLastFramesAfterTheFirstTen) {
    GpuProfiler p;
    const char* labels[1] = {"sky + opaque"};
    auto frame = [&](double ms) {
        const uint64_t stamps[2] = {0, static_cast<uint64_t>(ms * 1e6)};
        p.AddFrame(stamps, labels, 1);
    };
    // With a single frame there is nothing settled yet, so the summary shows the smoothed time,
    // which starts at that frame's value.
    frame(500.0);
    EXPECT_EQ(GpuZoneSummary(p.zones), "sky + opaque 500.0");
    // Together with the first frame these make the ten that are left out, so neither 500 nor 400
    // may appear in the medians below.
    for (int i = 0; i < 9; ++i) frame(400.0);
    frame(4.0);
    frame(6.0);
    // Two frames count now, and an even number takes the mean of the middle two: (4 + 6) / 2 = 5.
    // The 90 after that makes three, and the median moves only to 6.
    EXPECT_DOUBLE_EQ(p.zones[0].SettledMs(), 5.0);
    frame(90.0);
    EXPECT_DOUBLE_EQ(p.zones[0].SettledMs(), 6.0);
    for (int i = 0; i < 20; ++i) frame(i % 2 ? 3.0 : 2.0);   // the older frames fall out of the last 16
    // The last 16 frames hold eight of 2.0 and eight of 3.0, so the middle two average 2.5.
    EXPECT_DOUBLE_EQ(p.zones[0].SettledMs(), 2.5);
    const char* two[2] = {"TAA", "tonemap"};
    const uint64_t both[3] = {0, 1000000, 3500000};
    p.AddFrame(both, two, 2);
    // The first zone keeps its settled value though this frame did not contain it. The two new
    // zones have one frame each and show their smoothed time.
    EXPECT_EQ(GpuZoneSummary(p.zones), "sky + opaque 2.5; TAA 1.0; tonemap 2.5");
}

TEST(Exposure, CallbackFirstElseOneWithoutTargets) {
    Renderer r;
    // Without a callback or render targets to measure from, the exposure is a neutral 1, so it can
    // be asked for before any graphics setup.
    EXPECT_EQ(r.Exposure(), 1.0f);
    r.exposure_source = [] { return 0.25f; };
    EXPECT_EQ(r.Exposure(), 0.25f);
}

} // namespace
} // namespace kx
