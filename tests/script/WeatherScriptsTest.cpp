// The `weather` and `time_of_day` tables over the engine's weather: presets and palettes defined
// and read back, the clock set and read, changes of preset, and the rules for outside input.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gameplay/Weather.h"
#include "ScriptTestHost.h"

using namespace kx;
using scripttest::Host;

namespace {

struct WeatherHost : Host {
    Weather weather;
    explicit WeatherHost(bool with_weather = true) {
        if (with_weather) {
            weather.Start(scene);
            context.weather = &weather;
        }
        Start();
    }
    const WeatherPreset& Preset(const std::string& name) { return weather.presets.at(name); }
};

const WeatherPreset& BuiltinClear() { return BuiltInPresets().at("clear"); }

} // namespace

TEST(WeatherPresetScripts, EveryFieldIsClampedOnDefine) {
    struct Case {
        const char* options;
        float WeatherPreset::*field;
        float expected;
    };
    const Case cases[] = {
        {"cover = 2", &WeatherPreset::cover, 1.3f},          {"cover = -1", &WeatherPreset::cover, 0.0f},
        {"density = -1", &WeatherPreset::density, 0.0f},     {"fog = -1", &WeatherPreset::fog, 0.0f},
        {"rain = 3", &WeatherPreset::rain, 1.0f},            {"snow = -1", &WeatherPreset::snow, 0.0f},
        {"wind = -2", &WeatherPreset::wind, 0.0f},           {"light = -1", &WeatherPreset::light, 0.0f},
        {"sky = -1", &WeatherPreset::sky, 0.0f},             {"saturation = -1", &WeatherPreset::saturation, 0.0f},
        {"lightning = -4", &WeatherPreset::lightning, 0.0f}, {"lightning = 7", &WeatherPreset::lightning, 7.0f},
        {"rain_glow = -1", &WeatherPreset::rain_glow, 0.0f}, {"dust = 2", &WeatherPreset::dust, 1.0f},
        {"wet = 2", &WeatherPreset::wet, 1.0f},              {"cirrus = 2", &WeatherPreset::cirrus, 1.0f},
        {"towers = 10", &WeatherPreset::towers, 4.0f},       {"towers = 0", &WeatherPreset::towers, 0.2f},
        {"rain_size = 0", &WeatherPreset::rain_size, 0.1f},  {"rain_size = 9", &WeatherPreset::rain_size, 8.0f},
        {"rain_area = 500", &WeatherPreset::rain_area, 200.0f},
        {"rain_area = -3", &WeatherPreset::rain_area, 0.0f},
        {"rain_distance = 5000", &WeatherPreset::rain_distance, 2000.0f},
        {"rain_distance = -5", &WeatherPreset::rain_distance, -5.0f},
        {"dust_size = 0", &WeatherPreset::dust_size, 0.1f},  {"dust_size = 20", &WeatherPreset::dust_size, 8.0f},
        {"dust_glow = -1", &WeatherPreset::dust_glow, 0.0f},
        {"rain_glyphs = 0.3", &WeatherPreset::rain_glyphs, 0.3f},
        {"rain_glyphs = true", &WeatherPreset::rain_glyphs, 1.0f},
        {"dust_glyphs = 5", &WeatherPreset::dust_glyphs, 1.0f},
        {"cover = 'thick'", &WeatherPreset::cover, BuiltinClear().cover},
    };
    WeatherHost h;
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "case" + std::to_string(n++);
        ASSERT_EQ(h.Run("weather.define('" + name + "', {" + c.options + "})"), "") << c.options;
        EXPECT_FLOAT_EQ(h.Preset(name).*c.field, c.expected) << c.options;
    }
}

TEST(WeatherPresetScripts, UngivenFieldsComeFromTheBuiltInClearThenFromTheNamedPreset) {
    WeatherHost h;
    ASSERT_EQ(h.Run("weather.define('fresh', {})"), "");
    const WeatherPreset& fresh = h.Preset("fresh");
    for (int f = 0; f < WeatherPreset::kFields; ++f) EXPECT_EQ(fresh[f], BuiltinClear()[f]) << "field " << f;

    ASSERT_EQ(h.Run("weather.define('clear', {cover = 0.9, fog = 0.3})"), "");
    ASSERT_EQ(h.Run("weather.define('mist', {fog = 0.1})"), "");
    EXPECT_FLOAT_EQ(h.Preset("mist").cover, BuiltinClear().cover) << "not the level's redefined clear";
    ASSERT_EQ(h.Run("weather.define('mist', {wind = 2})"), "");
    EXPECT_FLOAT_EQ(h.Preset("mist").fog, 0.1f) << "a redefinition keeps what it doesn't give";
    EXPECT_FLOAT_EQ(h.Preset("mist").wind, 2.0f);

    const size_t count = h.weather.presets.size();
    ASSERT_EQ(h.Run("weather.define('', {cover = 1}) weather.define('__from', {cover = 1})"), "");
    EXPECT_EQ(h.weather.presets.size(), count);
    EXPECT_NE(h.Run("weather.define(5, {})"), "");
    EXPECT_NE(h.Run("weather.define('x', 5)").find("value is not a table or a userdata that can behave like one"),
              std::string::npos);
}

TEST(WeatherPresetScripts, StylesAndLookFlags) {
    struct Case {
        const char* options;
        float rain_glyphs, rain_glow, dust_glyphs, dust_style, rain_look_set, dust_look_set;
    };
    const Case cases[] = {
        {"rain_style = 'drops', rain_glow = 0.5", 0, 0, 0, 0, 1, 0},
        {"rain_style = 'glowing'", 0, 0.6f, 0, 0, 1, 0},
        {"rain_style = 'glowing', rain_glow = 0", 0, 0, 0, 0, 1, 0},
        {"rain_style = 'characters'", 1, 0, 0, 0, 1, 0},
        {"dust_style = 'grains', dust_glyphs = true", 0, 0, 0, 1, 0, 1},
        {"dust_style = 'characters'", 0, 0, 1, 2, 0, 1},
        {"dust_glyphs = true", 0, 0, 1, 2, 0, 1},
        {"dust_color = vec3(1, 0, 0)", 0, 0, 0, 0, 0, 1},
        {"cover = 1", 0, 0, 0, 0, 0, 0},
    };
    WeatherHost h;
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "style" + std::to_string(n++);
        ASSERT_EQ(h.Run("weather.define('" + name + "', {" + c.options + "})"), "") << c.options;
        const WeatherPreset& p = h.Preset(name);
        EXPECT_FLOAT_EQ(p.rain_glyphs, c.rain_glyphs) << c.options;
        EXPECT_FLOAT_EQ(p.rain_glow, c.rain_glow) << c.options;
        EXPECT_FLOAT_EQ(p.dust_glyphs, c.dust_glyphs) << c.options;
        EXPECT_FLOAT_EQ(p.dust_style, c.dust_style) << c.options;
        EXPECT_EQ(p.rain_style_locked, c.rain_look_set) << c.options;
        EXPECT_EQ(p.dust_style_locked, c.dust_look_set) << c.options;
    }
    ASSERT_EQ(h.Run("weather.define('half', {rain_glyphs = 0.3, rain_glow = 0.2}) p = weather.preset('half')"), "");
    EXPECT_EQ(h.Eval("p.rain_glyphs"), "false");
    EXPECT_EQ(h.Eval("p.rain_style"), "glowing");
}

TEST(WeatherPresetScripts, PalettesOfNoneOneAndEightColours) {
    struct Case {
        const char* list;
        int count;
        glm::vec3 slot0, slot1, slot7;
    };
    const glm::vec3 rain_default(0.75f, 0.8f, 0.85f);
    const glm::vec3 red(1, 0, 0), blue(0, 0, 1);
    const Case cases[] = {
        {"{}", 0, rain_default, rain_default, rain_default},
        {"{vec3(1, 0, 0)}", 1, red, red, red},
        {"{vec3(1,0,0), vec3(0,0,1), vec3(1,0,0), vec3(0,0,1), vec3(1,0,0), vec3(0,0,1), vec3(1,0,0), "
         "vec3(0,0,-1), vec3(0,1,0), vec3(0,1,0)}",
         8, red, blue, glm::vec3(0)},
        {"{'sand'}", 3, glm::vec3(0.82f, 0.66f, 0.45f), glm::vec3(0.7f, 0.52f, 0.34f), glm::vec3(0.7f, 0.52f, 0.34f)},
        {"{'no_such_palette', 7, vec3(0, 0, 1)}", 1, blue, blue, blue},
    };
    WeatherHost h;
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "pal" + std::to_string(n++);
        ASSERT_EQ(h.Run("weather.define('" + name + "', {rain_colors = " + c.list + "})"), "") << c.list;
        const WeatherPreset& p = h.Preset(name);
        EXPECT_EQ(p.rain_color_count, static_cast<float>(c.count)) << c.list;
        EXPECT_EQ(p.RainColour(0), c.slot0) << c.list;
        EXPECT_EQ(p.RainColour(1), c.slot1) << c.list;
        EXPECT_EQ(p.RainColour(7), c.slot7) << c.list;
        EXPECT_EQ(h.Eval("#weather.preset('" + name + "').rain_colors"), std::to_string(c.count)) << c.list;
    }
}

TEST(WeatherPresetScripts, DustPaletteSetsTheDustColourAndNamedPalettesCombine) {
    WeatherHost h;
    ASSERT_EQ(h.Run("weather.define('d', {dust_palette = {vec3(1, 0, 0), vec3(0, 0, 1)}})"), "");
    const WeatherPreset& d = h.Preset("d");
    EXPECT_EQ(glm::vec3(d.dust_color[0], d.dust_color[1], d.dust_color[2]), glm::vec3(1, 0, 0));
    EXPECT_EQ(d.dust_color_count, 2.0f);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(d.DustColour(k), k % 2 ? glm::vec3(0, 0, 1) : glm::vec3(1, 0, 0));

    ASSERT_EQ(h.Run("weather.define('e', {dust_palette = 'toxic', dust_colors = {vec3(0, 1, 1)}, "
                    "dust_color = vec3(0.5, 0.5, 0.5)})"),
              "");
    const WeatherPreset& e = h.Preset("e");
    EXPECT_EQ(e.dust_color_count, 4.0f) << "the named palette's three and the list's one";
    EXPECT_EQ(e.dust_color[0], 0.5f) << "a given dust_color stays";
    EXPECT_EQ(e.DustColour(3), glm::vec3(0, 1, 1));

    EXPECT_EQ(h.Eval("weather.define_palette('p', {})"), "false");
    EXPECT_EQ(h.Eval("weather.define_palette('p', {'no_such_palette'})"), "false");
    EXPECT_EQ(h.weather.palettes.count("p"), 0u);
    EXPECT_EQ(h.Eval("weather.define_palette('p', {vec3(0.1, 0.2, 0.3), 'neon'})"), "true");
    EXPECT_EQ(h.weather.palettes.at("p").size(), 4u);
    EXPECT_EQ(h.Eval("#weather.palettes().p .. ' ' .. weather.palettes().p[1].z"), "4 0.30000001192093");
    ASSERT_EQ(h.Run("weather.define('f', {rain_palette = 'p'})"), "");
    EXPECT_EQ(h.Preset("f").rain_color_count, 4.0f);
}

TEST(WeatherPresetScripts, ListsAndReadsPresetsWithoutTheSnapshot) {
    WeatherHost h;
    ASSERT_EQ(h.Run("weather.define('bar_storm', {cover = 1, rain = 1, lightning = 0.5})"), "");
    ASSERT_EQ(h.Run("weather.set('storm', 10)"), "");
    ASSERT_EQ(h.weather.presets.count("__from"), 1u) << "the change keeps a snapshot";
    EXPECT_EQ(h.Eval("weather.preset('__from')"), "nil");
    EXPECT_EQ(h.Eval("weather.preset('nothing')"), "nil");
    ASSERT_EQ(h.Run("names = table.concat(weather.presets(), ',')"), "");
    const std::string names = h.Eval("names");
    EXPECT_EQ(names.find("__from"), std::string::npos);
    for (const char* p : {"bar_storm", "blizzard", "clear", "cloudy", "foggy", "overcast", "rain", "snow", "storm"})
        EXPECT_NE(names.find(p), std::string::npos) << p;
    EXPECT_EQ(h.Eval("weather.preset('bar_storm').lightning .. weather.preset('storm').rain_style"), "0.5drops");
    EXPECT_EQ(h.Eval("weather.preset('clear').rain_color.y"), "0.80000001192093");
}

TEST(WeatherPresetScripts, NonFiniteNumbersAreRefusedByName) {
    WeatherHost h;
    for (const char* options : {"cover = 0/0", "towers = 1/0", "rain_glyphs = -1/0", "rain_color = vec3(0/0, 0, 0)",
                                "rain_colors = {vec3(1/0, 0, 0)}"}) {
        const std::string error = h.Run(std::string("weather.define('bad', {") + options + "})");
        EXPECT_NE(error.find("finite"), std::string::npos) << options << ": " << error;
        EXPECT_EQ(h.weather.presets.count("bad"), 0u) << options;
    }
    EXPECT_NE(h.Run("weather.define('bad', {cover = 0/0})").find("'cover'"), std::string::npos);
    EXPECT_NE(h.Run("time_of_day.set{hour = 1/0}").find("'hour'"), std::string::npos);
    EXPECT_NE(h.Run("weather.ground{wet = 0/0}").find("'wet'"), std::string::npos);
}

TEST(WeatherPresetScripts, ABuiltInRedefinedLastsOnlyForTheLevel) {
    WeatherHost h;
    ASSERT_EQ(h.Run("weather.define('clear', {cover = 1})"), "");
    EXPECT_EQ(h.Preset("clear").cover, 1.0f);
    EXPECT_FLOAT_EQ(BuiltinClear().cover, 0.12f);
    h.weather.Start(h.scene);
    EXPECT_FLOAT_EQ(h.Preset("clear").cover, 0.12f);
}
