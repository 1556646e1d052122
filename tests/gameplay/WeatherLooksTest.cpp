// The weather's looks: setting a target, the level's style overrides, the digital colours, the
// blend's curve and the changes the weather makes by itself.
#include <gtest/gtest.h>

#include <set>

#include "gameplay/Weather.h"

namespace kx {
namespace {

// A weather holding the built-in presets, as a level start leaves it.
Weather FreshWeather() {
    Weather w;
    // Filled by hand instead of through Start, so no scene is needed. The name and blend keep
    // their defaults, "clear" and 1.
    w.presets = BuiltInPresets();
    w.palettes = BuiltInPalettes();
    return w;
}

TEST(WeatherLooks, SettingATarget) {
    Weather w = FreshWeather();
    EXPECT_FALSE(w.SetPreset("monsoon", 10.0f)) << "not a preset";
    EXPECT_EQ(w.name, "clear");
    // "__from" is the entry that holds the look a blend starts from. A refused name must not leave
    // one behind.
    EXPECT_FALSE(w.presets.count("__from"));

    EXPECT_TRUE(w.SetPreset("clear", 10.0f));
    EXPECT_EQ(w.from, "clear") << "the preset already shown: nothing happens";
    EXPECT_EQ(w.blend, 1.0f);

    EXPECT_TRUE(w.SetPreset("storm", 10.0f));
    EXPECT_EQ(w.from, "__from");
    EXPECT_EQ(w.blend, 0.0f);
    // The rate is progress per second: 1 / 10 here, 1 / 4 for the second change below.
    EXPECT_FLOAT_EQ(w.blend_rate, 0.1f);
    w.blend = 0.5f;
    // Copied before the next call, because SetPreset overwrites "__from" and sets the progress
    // back to 0.
    const WeatherPreset halfway = w.CurrentLook();
    EXPECT_TRUE(w.SetPreset("storm", 4.0f)) << "again mid-way: starts over from the look shown";
    EXPECT_EQ(w.blend, 0.0f);
    EXPECT_FLOAT_EQ(w.blend_rate, 0.25f);
    EXPECT_FLOAT_EQ(w.presets.at("__from").cover, halfway.cover);
    // At progress 0 the look shown is the stored one, so restarting causes no visible jump.
    EXPECT_FLOAT_EQ(w.CurrentLook().cover, halfway.cover);

    w.blend_time = 20.0f;
    // With blend_time at 20 the rate is 1 / 20 = 0.05.
    EXPECT_TRUE(w.SetPreset("cloudy", -1.0f));
    EXPECT_FLOAT_EQ(w.blend_rate, 0.05f) << "negative seconds: the level's blend";
}

TEST(WeatherLooks, AnImmediateChangeWetsTheGroundAtOnce) {
    struct Case {
        float rain, wet, snow, wetBefore;
        float wetness, snowCover;
    };
    // The new wetness is the larger of the old one and w x wet, where w is twice the rain, at most
    // 1. In the second row that is 0.4 x 1 = 0.4, above the old 0.1; in the third the old 0.9
    // wins.
    const Case cases[] = {
        {1.0f, 0.8f, 0.0f, 0.0f, 0.8f, 0.0f},   // heavy rain: w = 1
        {0.2f, 1.0f, 0.0f, 0.1f, 0.4f, 0.0f},   // light rain: w = 2 x rain
        {0.2f, 1.0f, 0.0f, 0.9f, 0.9f, 0.0f},   // never drier than it was
        {0.0f, 1.0f, 0.5f, 0.3f, 0.3f, 1.0f},   // snow covers at once
    };
    for (const Case& c : cases) {
        Weather w = FreshWeather();
        WeatherPreset p;
        p.rain = c.rain;
        p.wet = c.wet;
        p.snow = c.snow;
        w.presets["test"] = p;
        w.wetness = c.wetBefore;
        ASSERT_TRUE(w.SetPreset("test", 0.0f));
        EXPECT_EQ(w.blend, 1.0f);
        // Nothing is left to advance, so the rate is zero along with the full blend.
        EXPECT_EQ(w.blend_rate, 0.0f);
        EXPECT_FLOAT_EQ(w.wetness, c.wetness) << c.rain;
        EXPECT_FLOAT_EQ(w.snow_cover, c.snowCover);
    }
}

TEST(WeatherLooks, TheLevelsStylesOverrideUnlockedPresets) {
    Weather w = FreshWeather();
    // Style 2 gives glyphs, as the flag below shows, while dust style 1 sets no glyph flag.
    w.rain_style = 2;
    w.rain_glow = 1.5f;
    w.rain_size = 3.0f;
    w.rain_palette = {{1, 0, 0}, {0, 1, 0}};
    w.dust_style = 1;
    w.dust_size = 2.0f;
    const WeatherPreset rain = w.PresetLook("rain");
    EXPECT_EQ(rain.rain_glyphs, 1.0f);
    EXPECT_EQ(rain.rain_glow, 1.5f);
    EXPECT_EQ(rain.rain_size, 3.0f);
    EXPECT_EQ(rain.rain_color_count, 2.0f);
    // The colours lie flat, three floats each, so the first one is elements 0 to 2.
    EXPECT_EQ(glm::vec3(rain.rain_color[0], rain.rain_color[1], rain.rain_color[2]), glm::vec3(1, 0, 0));
    EXPECT_EQ(rain.dust_style, 1.0f);
    EXPECT_EQ(rain.dust_glyphs, 0.0f);
    EXPECT_EQ(rain.dust_size, 2.0f);

    // Taken from the built-in table, since PresetLook's result already carries the level's
    // overrides.
    WeatherPreset locked = BuiltInPresets().at("rain");
    locked.rain_style_locked = 1.0f;
    w.presets["locked"] = locked;
    EXPECT_EQ(w.PresetLook("locked").rain_glyphs, 0.0f) << "a locked preset keeps its rain";
    EXPECT_EQ(w.PresetLook("locked").dust_style, 1.0f) << "but not its dust";

    w.rain_style = 0;
    // rain_glow is still 1.5 on the weather, but style 0 doesn't use it.
    EXPECT_EQ(w.PresetLook("rain").rain_glow, 0.0f) << "drops don't glow";
    EXPECT_EQ(w.PresetLook("nothing").cover, WeatherPreset{}.cover) << "an absent name: a default record";
}

TEST(WeatherLooks, GlyphRainWithoutColoursTakesTheDigitalOnes) {
    Weather w = FreshWeather();
    WeatherPreset glyphs;
    glyphs.rain_glyphs = 1.0f;
    w.presets["glyphs"] = glyphs;
    // With both names the same, CurrentLook has nothing to blend with.
    w.name = w.from = "glyphs";
    w.digital_colors = BuiltInPalettes().at("neon");
    const WeatherPreset look = w.CurrentLook();
    EXPECT_EQ(look.rain_color_count, 3.0f);
    // Colour indices wrap around: 4 modulo 3 colours is 1.
    EXPECT_EQ(look.RainColour(4), BuiltInPalettes().at("neon")[1]);
}

TEST(WeatherLooks, TheBlendFollowsASmoothstepOfTheProgress) {
    Weather w = FreshWeather();
    ASSERT_TRUE(w.SetPreset("storm", 30.0f));
    // Read while the progress is still 0, so this is the fog the blend starts from.
    const float from = w.CurrentLook().fog;
    const float to = BuiltInPresets().at("storm").fog;
    struct Case {
        float progress, share;
    };
    // The shares are p x p x (3 - 2p): for 0.25 that is 0.0625 x 2.5 = 0.15625, and 0.75 gives
    // 0.5625 x 1.5 = 0.84375.
    for (const Case c : {Case{0.25f, 0.15625f}, Case{0.5f, 0.5f}, Case{0.75f, 0.84375f}}) {
        // Set directly, so no steps are needed and no step error gets in.
        w.blend = c.progress;
        EXPECT_NEAR(w.CurrentLook().fog, from + (to - from) * c.share, 1e-6f) << c.progress;
    }
}

TEST(WeatherLooks, ChangesByItselfFollowTheClimate) {
    // Weights that sum to nothing: the weather stays.
    Weather w = FreshWeather();
    // A zero weight, a negative one and a name that isn't a preset all count as nothing, even
    // though the plain sum is positive.
    w.climate_weights = {{"storm", 0.0f}, {"rain", -2.0f}, {"monsoon", 5.0f}};
    // The choice is random, so one call staying put would prove little.
    for (int i = 0; i < 50; ++i) w.PickNextPreset();
    EXPECT_EQ(w.name, "clear");

    // Only one candidate weighs anything.
    w.climate_weights = {{"storm", 0.0f}, {"snow", 1.0f}};
    w.PickNextPreset();
    EXPECT_EQ(w.name, "snow");

    // The table: from overcast a cold climate snows and never rains, a dry one rarely turns.
    struct Case {
        const char* climate;
        const char* never;
        const char* sometimes;
    };
    for (const Case& c : {Case{"cold", "rain", "snow"}, Case{"temperate", "snow", "rain"}}) {
        Weather t = FreshWeather();
        t.climate = c.climate;
        std::set<std::string> reached;
        // Enough draws that a possible preset is all but sure to turn up, which the check on
        // "sometimes" relies on.
        for (int i = 0; i < 200; ++i) {
            // Each draw starts again from a settled overcast. Otherwise it would start from the
            // last pick, which has other candidates.
            t.name = t.from = "overcast";
            t.blend = 1.0f;
            t.PickNextPreset();
            reached.insert(t.name);
        }
        EXPECT_FALSE(reached.count(c.never)) << c.climate;
        EXPECT_TRUE(reached.count(c.sometimes)) << c.climate;
        EXPECT_FALSE(reached.count("clear")) << "not a candidate from overcast";
    }
    Weather dry = FreshWeather();
    dry.climate = "dry";
    for (int i = 0; i < 200; ++i) {
        dry.name = dry.from = "clear";
        // The progress goes back to 1 as well, so that each draw starts from a finished change.
        dry.blend = 1.0f;
        dry.PickNextPreset();
        EXPECT_NE(dry.name, "foggy") << "a dry clear sky never turns foggy";
    }
}

} // namespace
} // namespace kx
