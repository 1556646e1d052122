// Weather presets and looks: the built-in records and palettes, the blend of two records, the
// colour slots, the travel order, the level's style overrides, setting a target and the changes
// the weather makes by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "gameplay/WeatherPresets.h"

namespace kx {
namespace {

using namespace preset_field;

TEST(WeatherPresets, TheBuiltInPresetsHoldTheirTableAndDefaultsElsewhere) {
    struct Row {
        const char* name;
        float cover, density, fog, rain, snow, wind, light, sky, saturation, lightning, cirrus, towers;
    };
    const Row rows[] = {
        {"clear", 0.12f, 0.8f, 0, 0, 0, 0.25f, 1, 1, 1, 0, 0.35f, 1.0f},
        {"cloudy", 0.55f, 1.0f, 0, 0, 0, 0.4f, 1, 0.95f, 0.95f, 0, 0.5f, 1.2f},
        {"overcast", 1.1f, 1.4f, 0.006f, 0, 0, 0.5f, 0.8f, 0.7f, 0.8f, 0, 0.85f, 1.1f},
        {"foggy", 1.05f, 1.2f, 0.05f, 0, 0, 0.08f, 0.75f, 0.75f, 0.75f, 0, 0.2f, 0.6f},
        {"rain", 1.15f, 1.7f, 0.012f, 0.6f, 0, 0.6f, 0.6f, 0.6f, 0.75f, 0, 0.7f, 1.5f},
        {"storm", 1.3f, 2.3f, 0.02f, 1.0f, 0, 1.0f, 0.4f, 0.45f, 0.65f, 4, 0.9f, 2.4f},
        {"snow", 1.1f, 1.4f, 0.015f, 0, 0.6f, 0.3f, 0.6f, 0.85f, 0.8f, 0, 0.75f, 1.1f},
        {"blizzard", 1.3f, 2.0f, 0.06f, 0, 1.0f, 1.2f, 0.55f, 0.8f, 0.7f, 0, 0.8f, 1.3f},
    };
    const PresetMap& presets = BuiltInPresets();
    ASSERT_EQ(presets.size(), 8u);
    EXPECT_EQ(&presets, &BuiltInPresets()) << "made once";
    const WeatherPreset defaults;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const WeatherPreset& p = presets.at(row.name);
        // The table's first ten numbers stand in the order of the record's own indices, so p[0]
        // must be the cover and p[9] the lightning. Cirrus and towers lie outside that run and are
        // compared by name.
        const float expected[] = {row.cover, row.density, row.fog, row.rain, row.snow, row.wind,
                                  row.light, row.sky, row.saturation, row.lightning};
        for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(p[i], expected[i]) << PresetFieldKey(i);
        EXPECT_FLOAT_EQ(p.cirrus, row.cirrus);
        EXPECT_FLOAT_EQ(p.towers, row.towers);
        // Fields 10 up to kCirrus must equal a default record exactly, so a built-in preset that
        // sets one of them fails here with its index.
        for (int i = 10; i < kCirrus; ++i) EXPECT_EQ(p[i], defaults[i]) << "field " << i;
    }
    EXPECT_FLOAT_EQ(defaults.rain_distance, -1.0f);
    EXPECT_FLOAT_EQ(defaults.wet, 1.0f);
    EXPECT_FLOAT_EQ(defaults.RainColour(7).z, 0.85f);
    EXPECT_FLOAT_EQ(defaults.DustColour(7).x, 0.78f);
}

TEST(WeatherPresets, ThePalettesInterleaveNeonAndRedWhiteBlue) {
    const PaletteMap& p = BuiltInPalettes();
    ASSERT_EQ(p.size(), 5u);
    const auto& mixed = p.at("neon_rwb");
    ASSERT_EQ(mixed.size(), 6u);
    // Even slots come from neon and odd ones from red_white_blue: i = 1 compares slot 2 with
    // neon's second colour and slot 3 with the second of red_white_blue.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(mixed[2 * i], p.at("neon")[i]);
        EXPECT_EQ(mixed[2 * i + 1], p.at("red_white_blue")[i]);
    }
    EXPECT_EQ(p.at("sand")[1], glm::vec3(0.7f, 0.52f, 0.34f));
    EXPECT_EQ(p.at("toxic")[2], glm::vec3(0.75f, 1.0f, 0.2f));
}

TEST(WeatherPresets, ColoursFillTheEightSlotsInTurn) {
    const std::vector<glm::vec3> three = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    WeatherPreset p;
    p.SetRainColours(three);
    EXPECT_FLOAT_EQ(p.rain_color_count, 3.0f);
    // Three colours repeat until all eight slots are full, so slot 7 takes colour 7 % 3 = 1, the
    // green.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(p.RainColour(k), three[static_cast<size_t>(k % 3)]) << k;

    std::vector<glm::vec3> ten(10, glm::vec3(0.5f));
    // The ninth colour stands out on purpose: if the surplus wrapped round into the first slots,
    // slot 0 would read 9 instead of 0.5.
    ten[8] = glm::vec3(9.0f);
    p.SetDustColours(ten);
    EXPECT_FLOAT_EQ(p.dust_color_count, 8.0f) << "at most eight";
    for (int k = 0; k < 8; ++k) EXPECT_EQ(p.DustColour(k), glm::vec3(0.5f));

    // With a count of 0 the slots must answer from rain_color, not from the three colours set
    // earlier in this test.
    p.rain_color[0] = 0.2f;
    p.SetRainColours({});
    EXPECT_FLOAT_EQ(p.rain_color_count, 0.0f);
    for (int k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(p.RainColour(k).x, 0.2f) << "without colours: the record's own";
}

TEST(WeatherPresets, PalettesThatArentAreSkippedAndReported) {
    const PaletteMap& palettes = BuiltInPalettes();
    std::vector<glm::vec3> colours;
    // One unknown name turns the result false but doesn't stop the loop over the names: neon fills
    // 0 to 2 and toxic goes on at 3.
    EXPECT_FALSE(AppendPaletteColours(palettes, {"neon", "no_such", "toxic"}, colours));
    ASSERT_EQ(colours.size(), 6u) << "the other names still count";
    EXPECT_EQ(colours[3], palettes.at("toxic")[0]);
    // The list still holds six colours, and appending doesn't clear it, so just two of the six in
    // neon_rwb fit. Cutting the rest off doesn't count as a failure.
    EXPECT_TRUE(AppendPaletteColours(palettes, {"neon_rwb"}, colours));
    EXPECT_EQ(colours.size(), 8u) << "appending stops at eight";

    EXPECT_EQ(ResolvePaletteColours(palettes, "sand", {}), palettes.at("sand"));
    const std::vector<glm::vec3> own = {{0.1f, 0.2f, 0.3f}};
    EXPECT_EQ(ResolvePaletteColours(palettes, "sand", own), own) << "given colours win";
    EXPECT_TRUE(ResolvePaletteColours(palettes, "", {}).empty());
    // The limit of eight holds for given colours too: eleven come back as eight.
    EXPECT_EQ(ResolvePaletteColours(palettes, "", std::vector<glm::vec3>(11)).size(), 8u);
}

TEST(WeatherPresets, BlendingIsLinearButColourSetsOfOtherCountsSwitchWhole) {
    WeatherPreset a, b;
    a.fog = 0.0f;
    b.fog = 1.0f;
    a.cirrus = 0.2f;
    b.cirrus = 0.6f;
    // The rain sets differ in count, 1 against 2, and so must switch whole. The dust sets have one
    // colour each and must mix.
    a.SetRainColours({{1, 0, 0}});
    b.SetRainColours({{0, 0, 1}, {0, 1, 0}});
    a.dust_style = 0.0f;
    b.dust_style = 2.0f;
    a.SetDustColours({{1, 1, 1}});
    b.SetDustColours({{0, 0, 0}});
    struct Case {
        float t;
        float fog, cirrus, rainCount, dustStyle;
        glm::vec3 rain0, dust0;
    };
    // The rows at 0.49 and 0.5 pin the switch: just below half everything that can't be mixed is
    // still a's, and at exactly half it is b's. The linear fields go on evenly, as cirrus does
    // with 0.2 + 0.49 x 0.4 = 0.396.
    const Case cases[] = {
        {0.0f, 0.0f, 0.2f, 1, 0, {1, 0, 0}, {1, 1, 1}},
        {0.49f, 0.49f, 0.396f, 1, 0, {1, 0, 0}, {0.51f, 0.51f, 0.51f}},
        {0.5f, 0.5f, 0.4f, 2, 2, {0, 0, 1}, {0.5f, 0.5f, 0.5f}},
        {1.0f, 1.0f, 0.6f, 2, 2, {0, 0, 1}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const WeatherPreset out = BlendPresets(a, b, c.t);
        EXPECT_NEAR(out.fog, c.fog, 1e-6f);
        EXPECT_NEAR(out.cirrus, c.cirrus, 1e-6f);
        EXPECT_EQ(out.rain_color_count, c.rainCount) << "counts differ: the nearer side's whole set";
        // A style is a choice and not an amount: mixing 0 and 2 half way would give 1, which is a
        // third style that neither side asked for.
        EXPECT_EQ(out.dust_style, c.dustStyle);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(out.RainColour(0)[i], c.rain0[i], 1e-6f);
            EXPECT_NEAR(out.DustColour(0)[i], c.dust0[i], 1e-6f) << "same counts: linear";
        }
    }
}

TEST(WeatherPresets, TheRainBoxAndReachBlendBetweenTheirEffectiveValues) {
    struct Case {
        const char* what;
        float rain, snow, glyphs, area, distance;
        float effectiveArea, effectiveDistance;
    };
    // An area of 0 and a distance of -1 mean "not given", and the value then depends on what
    // falls: 16 and 120 for drops, 30 and 150 for glyphs, and no distance where snow outweighs
    // rain. The last row shows that given numbers win even for glyphs.
    const Case cases[] = {
        {"drops", 1.0f, 0.0f, 0.0f, 0.0f, -1.0f, 16.0f, 120.0f},
        {"glyph rain", 1.0f, 0.0f, 1.0f, 0.0f, -1.0f, 30.0f, 150.0f},
        {"more snow than rain", 0.2f, 0.6f, 0.0f, 0.0f, -1.0f, 16.0f, 0.0f},
        {"given values", 1.0f, 0.0f, 1.0f, 8.0f, 40.0f, 8.0f, 40.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WeatherPreset p;
        p.rain = c.rain;
        p.snow = c.snow;
        p.rain_glyphs = c.glyphs;
        p.rain_area = c.area;
        p.rain_distance = c.distance;
        // Blending a record with itself brings out its effective values, since any t between two
        // equal ends gives the same number.
        const WeatherPreset same = BlendPresets(p, p, 0.3f);
        EXPECT_FLOAT_EQ(same.rain_area, c.effectiveArea);
        EXPECT_FLOAT_EQ(same.rain_distance, c.effectiveDistance);
    }
    WeatherPreset drops, snow;
    drops.rain = 1.0f;
    snow.snow = 1.0f;
    // The drops reach 120 and the snow 0, so a quarter of the way is 120 x 0.75 = 90. Mixing the
    // stored values, both -1, would just give -1 again.
    EXPECT_FLOAT_EQ(BlendPresets(drops, snow, 0.25f).rain_distance, 90.0f);
}

TEST(WeatherPresets, TheTravelOrderIsEveryFieldButCirrusAndTowersOnce) {
    const auto& order = PresetFieldOrder();
    // The set drops repeats, so its size counts distinct fields.
    std::set<int> seen(order.begin(), order.end());
    EXPECT_EQ(seen.size(), 79u);
    EXPECT_FALSE(seen.count(kCirrus));
    EXPECT_FALSE(seen.count(kTowers));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(order[20], kDustGlyphs);
    EXPECT_EQ(order[21], kRainColourCount);
    // The 24 floats of the rain colours travel in two parts. The first nine fill places 22 to 30,
    // other rain fields follow at 31 to 33, and the remaining fifteen run from 34 to 48, which is
    // why the tail starts at 49.
    EXPECT_EQ(order[22], kRainColours);
    EXPECT_EQ(order[31], kRainSize);
    EXPECT_EQ(order[33], kRainDistance);
    EXPECT_EQ(order[34], kRainColours + 9);
    const int tail[] = {kRainStyleLocked, kDustStyle, kDustSize, kDustGlow, kDustStyleLocked, kDustColourCount};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(order[49 + i], tail[i]);
    EXPECT_EQ(order[55], kDustColours);
    EXPECT_EQ(order[78], kDustColours + 23);
    // Accepted lengths end where a group ends: 31 stops before kRainSize, 34 before the tenth
    // colour float, 49 before kRainStyleLocked, and 79 is the whole order. A length of 33 would
    // stop just short of kRainDistance.
    for (size_t n : {10u, 19u, 21u, 31u, 34u, 49u, 79u}) EXPECT_TRUE(IsPresetListLength(n)) << n;
    for (size_t n : {0u, 33u, 80u, 81u}) EXPECT_FALSE(IsPresetListLength(n)) << n;
}

TEST(WeatherPresets, TheStyleNamesReadCharactersBeforeGrains) {
    struct Case {
        float glyphs, style;
        const char* name;
    };
    // Characters can be asked for in two ways, by style 2 or by the glyph field, and the glyph
    // field wins over style 0.
    const Case dust[] = {{0, 0, "puffs"}, {0, 1, "grains"}, {0, 2, "characters"}, {1, 0, "characters"}};
    for (const Case& c : dust) {
        WeatherPreset p;
        p.dust_glyphs = c.glyphs;
        p.dust_style = c.style;
        EXPECT_STREQ(DustStyleName(p), c.name) << c.style;
    }
    WeatherPreset p;
    EXPECT_STREQ(RainStyleName(p), "drops");
    p.rain_glow = 0.5f;
    EXPECT_STREQ(RainStyleName(p), "glowing");
    // The glow of 0.5 is still set here, so this checks that characters come before glowing.
    p.rain_glyphs = 1.0f;
    EXPECT_STREQ(RainStyleName(p), "characters");
}

} // namespace
} // namespace kx
