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
    // With `with_weather` false this object is neither started nor put into the context, so such a
    // test has to read its results back through the scripts and not from here.
    Weather weather;
    explicit WeatherHost(bool with_weather = true) {
        if (with_weather) {
            // The weather is started and in the context before Host's Start runs, so the scripts
            // find it from the beginning.
            weather.Start(scene);
            context.weather = &weather;
        }
        Start();
    }
    // `at` throws for a name that isn't there, so a definition that stored nothing fails the test
    // instead of yielding a default preset.
    const WeatherPreset& Preset(const std::string& name) { return weather.presets.at(name); }
};

// Taken from the built-in table and not from the level's `presets`, so it stays the yardstick
// after a script has redefined `clear`.
const WeatherPreset& BuiltinClear() { return BuiltInPresets().at("clear"); }

} // namespace

TEST(WeatherPresetScripts, EveryFieldIsClampedOnDefine) {
    struct Case {
        const char* options;
        // A pointer to member, so that one loop can check a different field in each case.
        float WeatherPreset::*field;
        float expected;
    };
    // The limits aren't the same on both sides for every field: `lightning` stops at 0 but keeps
    // 7, `rain_distance` is cut at 2000 but keeps -5, and `towers` stays within 0.2 to 4. A value
    // of the wrong type, such as 'thick', raises no error and leaves the built-in value.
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
        // A new name each time: defining an existing preset again keeps its other fields, so a
        // shared name would carry values from one case into the next.
        const std::string name = "case" + std::to_string(n++);
        ASSERT_EQ(h.Run("weather.define('" + name + "', {" + c.options + "})"), "") << c.options;
        // The dot binds tighter than `.*`, so this reads as `(h.Preset(name)).*(c.field)`.
        EXPECT_FLOAT_EQ(h.Preset(name).*c.field, c.expected) << c.options;
    }
}

TEST(WeatherPresetScripts, UngivenFieldsComeFromTheBuiltInClearThenFromTheNamedPreset) {
    WeatherHost h;
    ASSERT_EQ(h.Run("weather.define('fresh', {})"), "");
    const WeatherPreset& fresh = h.Preset("fresh");
    // Compared exactly, by index, since an empty table leaves plain copies of the built-in values;
    // a field added to the preset is covered by itself.
    for (int f = 0; f < WeatherPreset::kFields; ++f) EXPECT_EQ(fresh[f], BuiltinClear()[f]) << "field " << f;

    // Gives the level's `clear` a cover of 0.9, so that the next definition shows which `clear` a
    // new preset starts from: `mist` must get the built-in cover.
    ASSERT_EQ(h.Run("weather.define('clear', {cover = 0.9, fog = 0.3})"), "");
    ASSERT_EQ(h.Run("weather.define('mist', {fog = 0.1})"), "");
    EXPECT_FLOAT_EQ(h.Preset("mist").cover, BuiltinClear().cover) << "not the level's redefined clear";
    // `mist` exists by now, so this definition starts from `mist` itself and changes just the
    // wind.
    ASSERT_EQ(h.Run("weather.define('mist', {wind = 2})"), "");
    EXPECT_FLOAT_EQ(h.Preset("mist").fog, 0.1f) << "a redefinition keeps what it doesn't give";
    EXPECT_FLOAT_EQ(h.Preset("mist").wind, 2.0f);

    // Taken first because the names below are passed over without an error; the unchanged count is
    // the sign that nothing was stored. `__from` is the name under which a change of weather keeps
    // its snapshot.
    const size_t count = h.weather.presets.size();
    ASSERT_EQ(h.Run("weather.define('', {cover = 1}) weather.define('__from', {cover = 1})"), "");
    EXPECT_EQ(h.weather.presets.size(), count);
    // A name or options of the wrong type do raise an error, unlike a wrong type inside the table.
    EXPECT_NE(h.Run("weather.define(5, {})"), "");
    EXPECT_NE(h.Run("weather.define('x', 5)").find("value is not a table or a userdata that can behave like one"),
              std::string::npos);
}

TEST(WeatherPresetScripts, StylesAndLookFlags) {
    struct Case {
        const char* options;
        // All floats, like the preset's own fields; the last two are 1 when the options gave
        // something of the rain's or the dust's look.
        float rain_glyphs, rain_glow, dust_glyphs, dust_style, rain_look_set, dust_look_set;
    };
    // The style decides over the single values: 'drops' drops a glow of 0.5, and 'grains' wins
    // over `dust_glyphs = true`. 'glowing' brings a glow of 0.6 unless one is given, and a given 0
    // counts. `dust_glyphs = true` alone selects the same style 2 as 'characters'. A colour is
    // enough to mark the look as set; `cover` isn't.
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
    // `p` is a global, so it is still there for the Eval calls that follow.
    ASSERT_EQ(h.Run("weather.define('half', {rain_glyphs = 0.3, rain_glow = 0.2}) p = weather.preset('half')"), "");
    // The preset stores 0.3, but a script reads the field back as a boolean, and 0.3 comes out as
    // false. The glow of 0.2 then makes the style 'glowing'.
    EXPECT_EQ(h.Eval("p.rain_glyphs"), "false");
    EXPECT_EQ(h.Eval("p.rain_style"), "glowing");
}

TEST(WeatherPresetScripts, PalettesOfNoneOneAndEightColours) {
    struct Case {
        const char* list;
        int count;
        // Slots past the end of the palette start again from the front: with the three colours of
        // 'sand', slot 7 is 7 % 3 = 1, the second colour.
        glm::vec3 slot0, slot1, slot7;
    };
    // What each slot gives while the palette is empty.
    const glm::vec3 rain_default(0.75f, 0.8f, 0.85f);
    const glm::vec3 red(1, 0, 0), blue(0, 0, 1);
    // The list of ten is cut to eight, and its eighth colour, (0, 0, -1), comes back as black
    // because a negative channel is raised to 0. In the last case the unknown name and the number
    // are skipped, leaving blue as the single colour.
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
        // The count is kept as a float, like the preset's other fields, hence the cast.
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
    // No `dust_color` was given, so the palette's first colour takes its place.
    EXPECT_EQ(glm::vec3(d.dust_color[0], d.dust_color[1], d.dust_color[2]), glm::vec3(1, 0, 0));
    EXPECT_EQ(d.dust_color_count, 2.0f);
    // Two colours over eight slots alternate: red on even slots, blue on odd ones.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(d.DustColour(k), k % 2 ? glm::vec3(0, 0, 1) : glm::vec3(1, 0, 0));

    // Gives all three options at once to show how they combine: the named palette comes first and
    // the list is appended, so slot 3 holds the list's only colour.
    ASSERT_EQ(h.Run("weather.define('e', {dust_palette = 'toxic', dust_colors = {vec3(0, 1, 1)}, "
                    "dust_color = vec3(0.5, 0.5, 0.5)})"),
              "");
    const WeatherPreset& e = h.Preset("e");
    EXPECT_EQ(e.dust_color_count, 4.0f) << "the named palette's three and the list's one";
    EXPECT_EQ(e.dust_color[0], 0.5f) << "a given dust_color stays";
    EXPECT_EQ(e.DustColour(3), glm::vec3(0, 1, 1));

    // A palette needs at least one usable colour. An empty list and a list with nothing but an
    // unknown name are both refused with false, and nothing is stored under the name.
    EXPECT_EQ(h.Eval("weather.define_palette('p', {})"), "false");
    EXPECT_EQ(h.Eval("weather.define_palette('p', {'no_such_palette'})"), "false");
    EXPECT_EQ(h.weather.palettes.count("p"), 0u);
    // A palette may take in another by name: one colour of its own and the three of 'neon' make 4.
    EXPECT_EQ(h.Eval("weather.define_palette('p', {vec3(0.1, 0.2, 0.3), 'neon'})"), "true");
    EXPECT_EQ(h.weather.palettes.at("p").size(), 4u);
    EXPECT_EQ(h.Eval("#weather.palettes().p .. ' ' .. weather.palettes().p[1].z"), "4 0.30000001192093");
    // A palette defined by a script can then be named in a preset just like a built-in one.
    ASSERT_EQ(h.Run("weather.define('f', {rain_palette = 'p'})"), "");
    EXPECT_EQ(h.Preset("f").rain_color_count, 4.0f);
}

TEST(WeatherPresetScripts, ListsAndReadsPresetsWithoutTheSnapshot) {
    WeatherHost h;
    ASSERT_EQ(h.Run("weather.define('bar_storm', {cover = 1, rain = 1, lightning = 0.5})"), "");
    // Starts a change, because that is what puts the snapshot among the presets; the checks below
    // would prove nothing without it.
    ASSERT_EQ(h.Run("weather.set('storm', 10)"), "");
    ASSERT_EQ(h.weather.presets.count("__from"), 1u) << "the change keeps a snapshot";
    EXPECT_EQ(h.Eval("weather.preset('__from')"), "nil");
    EXPECT_EQ(h.Eval("weather.preset('nothing')"), "nil");
    ASSERT_EQ(h.Run("names = table.concat(weather.presets(), ',')"), "");
    const std::string names = h.Eval("names");
    EXPECT_EQ(names.find("__from"), std::string::npos);
    for (const char* p : {"bar_storm", "blizzard", "clear", "cloudy", "foggy", "overcast", "rain", "snow", "storm"})
        EXPECT_NE(names.find(p), std::string::npos) << p;
    // Two reads joined into one text: 0.5 from the script's preset, then "drops" from the built-in
    // storm.
    EXPECT_EQ(h.Eval("weather.preset('bar_storm').lightning .. weather.preset('storm').rain_style"), "0.5drops");
    // 0.8 kept as a 32-bit float and printed with Lua's longer precision.
    EXPECT_EQ(h.Eval("weather.preset('clear').rain_color.y"), "0.80000001192093");
}

TEST(WeatherPresetScripts, NonFiniteNumbersAreRefusedByName) {
    WeatherHost h;
    // Covers a plain number, a switch, a colour and a colour inside a list, each with NaN or an
    // infinity. None of these may be clamped or ignored the way other odd values are.
    for (const char* options : {"cover = 0/0", "towers = 1/0", "rain_glyphs = -1/0", "rain_color = vec3(0/0, 0, 0)",
                                "rain_colors = {vec3(1/0, 0, 0)}"}) {
        const std::string error = h.Run(std::string("weather.define('bad', {") + options + "})");
        EXPECT_NE(error.find("finite"), std::string::npos) << options << ": " << error;
        // The whole definition is refused; no half-filled preset is left behind.
        EXPECT_EQ(h.weather.presets.count("bad"), 0u) << options;
    }
    // From here on the message must also quote the option or argument at fault, so that the
    // script's author can find it.
    EXPECT_NE(h.Run("weather.define('bad', {cover = 0/0})").find("'cover'"), std::string::npos);
    EXPECT_NE(h.Run("time_of_day.set{hour = 1/0}").find("'hour'"), std::string::npos);
    EXPECT_NE(h.Run("weather.ground{wet = 0/0}").find("'wet'"), std::string::npos);
    EXPECT_NE(h.Run("weather.exposure(vec3(0/0, 0, 0))").find("'position'"), std::string::npos);
    EXPECT_NE(h.Run("weather.lightning{at = vec3(1/0, 0, 0)}").find("'at'"), std::string::npos);
    // The strike with an infinite position was refused before it was counted.
    EXPECT_EQ(h.weather.strikes, 0);
    // Sets a weight first, so that there is something to lose: the table has to be checked in full
    // before the old weights are replaced.
    ASSERT_EQ(h.Run("weather.climate{snow = 1}"), "");
    EXPECT_NE(h.Run("weather.climate{rain = 0/0}").find("'rain'"), std::string::npos);
    EXPECT_EQ(h.weather.climate_weights.count("snow"), 1u) << "a refused table changes nothing";
}

TEST(WeatherPresetScripts, ABuiltInRedefinedLastsOnlyForTheLevel) {
    WeatherHost h;
    ASSERT_EQ(h.Run("weather.define('clear', {cover = 1})"), "");
    EXPECT_EQ(h.Preset("clear").cover, 1.0f);
    // The redefinition went into the level's own presets and didn't touch the shared built-in
    // table.
    EXPECT_FLOAT_EQ(BuiltinClear().cover, 0.12f);
    // Starting the weather again, as for another level, brings the built-in presets back.
    h.weather.Start(h.scene);
    EXPECT_FLOAT_EQ(h.Preset("clear").cover, 0.12f);
}

TEST(TimeOfDayScripts, SetWrapsClampsAndKeepsWhatItDoesNotGive) {
    struct Case {
        const char* call;
        bool on;
        // Wrapped into the day: -1 becomes 23, 49.5 becomes 49.5 - 48 = 1.5, and 24 becomes 0.
        // Where the call gives no usable hour the level's 12 stays.
        float hour;
        // Clamped to 1 to 365 and not wrapped, so 400 gives 365. It must be a Lua integer: 100 is
        // taken, while 100.5 and even 100.0 leave the 172.
        int day_of_year;
        float latitude, day_minutes;
    };
    // Each case starts from the level's clock: off, 12 h, day 172, latitude 40, 24 minutes a day.
    const Case cases[] = {
        {"time_of_day.set(-1)", true, 23, 172, 40, 24},
        {"time_of_day.set(49.5)", true, 1.5f, 172, 40, 24},
        {"time_of_day.set{hour = 30}", true, 6, 172, 40, 24},
        {"time_of_day.set{hour = 24}", true, 0, 172, 40, 24},
        {"time_of_day.set{}", true, 12, 172, 40, 24},
        {"time_of_day.set('noon')", false, 12, 172, 40, 24},
        {"time_of_day.set()", false, 12, 172, 40, 24},
        {"time_of_day.set{on = false, hour = 8}", false, 8, 172, 40, 24},
        {"time_of_day.set{day_of_year = 400}", true, 12, 365, 40, 24},
        {"time_of_day.set{day_of_year = 0}", true, 12, 1, 40, 24},
        {"time_of_day.set{day_of_year = 100.5}", true, 12, 172, 40, 24},
        {"time_of_day.set{day_of_year = 100.0}", true, 12, 172, 40, 24},
        {"time_of_day.set{day_of_year = 100}", true, 12, 100, 40, 24},
        {"time_of_day.set{latitude = 95, day_minutes = -5}", true, 12, 172, 90, 0},
        {"time_of_day.set{latitude = 'north', day_minutes = 3}", true, 12, 172, 40, 3},
    };
    for (const Case& c : cases) {
        // A new host for each case, since the clock would otherwise carry the hour and day of one
        // call into the next. A table turns the clock on unless it says `on = false`, even an
        // empty one; no argument or a string leaves it off.
        WeatherHost h;
        ASSERT_FALSE(h.weather.clock.enabled);
        ASSERT_EQ(h.Run(c.call), "") << c.call;
        const TimeOfDay& t = h.weather.clock;
        EXPECT_EQ(t.enabled, c.on) << c.call;
        EXPECT_FLOAT_EQ(t.hour, c.hour) << c.call;
        EXPECT_EQ(t.day_of_year, c.day_of_year) << c.call;
        EXPECT_FLOAT_EQ(t.latitude, c.latitude) << c.call;
        EXPECT_FLOAT_EQ(t.day_minutes, c.day_minutes) << c.call;
        // The two ways to read the hour must agree, also in the cases where the clock is off.
        EXPECT_EQ(h.Eval("time_of_day.hour()"), h.Eval("time_of_day.get().hour")) << c.call;
    }
}

TEST(TimeOfDayScripts, AHugeHourIsReducedAtOnce) {
    WeatherHost h;
    // At this size neighbouring floats lie much further apart than 24, so taking off a day at a
    // time would never change the value and a loop doing so would hang. The second number is close
    // to the largest a 32-bit float can hold.
    ASSERT_EQ(h.Run("time_of_day.set(1e30) time_of_day.set{hour = -3e38}"), "");
    EXPECT_GE(h.weather.clock.hour, 0.0f);
    // Strictly below 24, because hour 24 is hour 0 of the day.
    EXPECT_LT(h.weather.clock.hour, 24.0f);
}

TEST(TimeOfDayScripts, GetReportsTheSunAndNight) {
    WeatherHost h;
    // Day 172 is about the summer solstice, when the sun stands 23.4 degrees north of the equator.
    // At latitude 45 its noon height is 90 - 45 + 23.4 = 68.4 degrees.
    ASSERT_EQ(h.Run("time_of_day.set{hour = 12, latitude = 45, day_of_year = 172, north = 10} t = time_of_day.get()"),
              "");
    EXPECT_NEAR(std::stof(h.Eval("t.sun_height")), 68.4f, 0.6f);
    EXPECT_EQ(h.Eval("t.night"), "false");
    EXPECT_EQ(h.Eval("t.on and t.day == 0 and t.day_of_year == 172 and t.north == 10"), "true");
    // The sun's direction in the scripts' axes: its height is z.
    const glm::vec3 sun = h.weather.clock.SunDirection();
    EXPECT_NEAR(std::stof(h.Eval("t.sun.z")), sun.y, 1e-6f);
    // The engine has y up and the scripts z up, so the scripts' y is the engine's z with its sign
    // turned.
    EXPECT_NEAR(std::stof(h.Eval("t.sun.y")), -sun.z, 1e-6f);
    EXPECT_NEAR(std::stof(h.Eval("t.sun.x")), sun.x, 1e-6f);
    EXPECT_NEAR(std::stof(h.Eval("t.moon.z")), h.weather.clock.MoonDirection().y, 1e-6f);

    // Hours on both sides of dusk and dawn. Night begins with the sun more than 6 degrees below
    // the horizon, so the expected answer comes from the reported height and not from the hour.
    for (float hour : {0.0f, 4.0f, 5.5f, 6.0f, 19.0f, 21.0f, 23.5f}) {
        ASSERT_EQ(h.Run("time_of_day.set(" + std::to_string(hour) + ") t = time_of_day.get()"), "");
        const bool below = std::stof(h.Eval("t.sun_height")) < -6.0f;
        EXPECT_EQ(h.Eval("t.night"), below ? "true" : "false") << hour;
    }
    ASSERT_EQ(h.Run("time_of_day.set(0)"), "");
    // Stated outright, apart from the loop's own reckoning: at midnight here the sun is about 90 -
    // 45 - 23.4 = 21.6 degrees below the horizon.
    EXPECT_EQ(h.Eval("time_of_day.get().night"), "true");
    ASSERT_EQ(h.Run("time_of_day.off()"), "");
    EXPECT_FALSE(h.weather.clock.enabled);
    EXPECT_EQ(h.Eval("time_of_day.hour()"), "0.0");
}

TEST(WeatherScripts, SetChangesAtOnceWhileOffAndOverTheSecondsWhileOn) {
    WeatherHost h;
    ASSERT_FALSE(h.weather.enabled);
    // The 60 seconds are ignored here because the weather was off and has nothing to change from;
    // the same call with the weather on, below, does use them.
    EXPECT_EQ(h.Eval("weather.set('storm', 60)"), "true");
    EXPECT_TRUE(h.weather.enabled);
    EXPECT_EQ(h.weather.name, "storm");
    EXPECT_EQ(h.weather.blend, 1.0f) << "a weather that was off shows the storm at once";
    EXPECT_EQ(h.Eval("weather.get().rain"), "1.0");

    EXPECT_EQ(h.Eval("weather.set('clear', 60)"), "true");
    EXPECT_EQ(h.weather.blend, 0.0f);
    // The blend runs from 0 to 1, so its rate per second is one over the seconds asked for.
    EXPECT_FLOAT_EQ(h.weather.blend_rate, 1.0f / 60.0f);
    // `from` already equals `name` at the start of the change; it doesn't tell a script that the
    // storm came before.
    EXPECT_EQ(h.Eval("weather.get().from == weather.get().name"), "true");
    EXPECT_EQ(h.Eval("weather.set('cloudy')"), "true");
    EXPECT_FLOAT_EQ(h.weather.blend_rate, 1.0f / h.weather.blend_time) << "the level's blend time";
    // Seconds of the wrong type raise no error, though a name of the wrong type does, as the last
    // check shows.
    EXPECT_EQ(h.Eval("weather.set('cloudy', 'soon')"), "true") << "the shown preset again";

    // An unknown preset and the snapshot's name are both refused with false, and `cloudy` stays.
    EXPECT_EQ(h.Eval("weather.set('no_such')"), "false");
    EXPECT_EQ(h.Eval("weather.set('__from')"), "false");
    EXPECT_EQ(h.weather.name, "cloudy");
    EXPECT_NE(h.Run("weather.set(3)"), "");
}

TEST(WeatherScripts, AScriptPresetShowsWithinAFrameAndARedefinitionAtOnce) {
    WeatherHost h;
    ASSERT_EQ(h.Run("weather.define('bar_storm', {cover = 1, rain = 1, lightning = 0.5}) weather.set('bar_storm', 0)"),
              "");
    // One frame of 1/60 s is enough for a change over 0 seconds to show in full.
    h.weather.Step(h.scene, nullptr, nullptr, glm::vec3(0), 1.0f / 60.0f);
    EXPECT_EQ(h.Eval("weather.get().name"), "bar_storm");
    EXPECT_EQ(h.Eval("weather.get().cover"), "1.0");
    // Redefines the preset being shown. No further Step follows, so the new cover must show at
    // once, while the rain it doesn't give stays at 1.
    ASSERT_EQ(h.Run("weather.define('bar_storm', {cover = 0.25})"), "");
    EXPECT_EQ(h.Eval("weather.get().cover"), "0.25");
    EXPECT_EQ(h.Eval("weather.get().rain"), "1.0");
}

TEST(WeatherScripts, ClimateAutoGroundSoundDriveAndPrecipitation) {
    WeatherHost h;
    // Entries count when the key is a name and the value a number: the text 'often' and the entry
    // with key 3 are left out, which leaves the weight of the rain.
    EXPECT_EQ(h.Eval("weather.climate{rain = 2, clear = 'often', [3] = 1}"), "custom");
    ASSERT_EQ(h.weather.climate_weights.size(), 1u);
    EXPECT_EQ(h.weather.climate_weights.at("rain"), 2.0f);
    EXPECT_EQ(h.Eval("weather.climate()"), "custom");
    EXPECT_EQ(h.Eval("weather.climate('cold')"), "cold");
    // A climate chosen by name throws away the weights of a custom one.
    EXPECT_TRUE(h.weather.climate_weights.empty());

    ASSERT_EQ(h.Run("weather.auto(-3)"), "");
    EXPECT_EQ(h.weather.change_interval, 0.0f);
    // The second argument is taken as a climate if it is a string; 7 is ignored, and "cold" from
    // above stays.
    ASSERT_EQ(h.Run("weather.auto(5, 7)"), "");
    EXPECT_EQ(h.weather.change_interval, 5.0f);
    EXPECT_EQ(h.weather.climate, "cold");
    ASSERT_EQ(h.Run("weather.auto(2, 'dry')"), "");
    // Climate and interval joined without a space: "dry" and 2.0.
    EXPECT_EQ(h.Eval("weather.get().climate .. weather.get().auto"), "dry2.0");
    EXPECT_NE(h.Run("weather.auto('often')"), "");

    // Both amounts are held within 0 to 1.
    ASSERT_EQ(h.Run("weather.ground{wet = 2, snow = -1}"), "");
    EXPECT_EQ(h.weather.wetness, 1.0f);
    EXPECT_EQ(h.weather.snow_cover, 0.0f);
    EXPECT_NE(h.Run("weather.ground(1)").find("value is not a table or a userdata that can behave like one"),
              std::string::npos);

    // The call returns the volumes after the change, so the 9 is seen cut to 4. 'loud' is ignored,
    // and the next line finds the wind still at 1.
    EXPECT_EQ(h.Eval("weather.sound{rain_volume = 9, wind_volume = 'loud'}.rain_volume"), "4.0");
    // Anything but a table just reads the volumes; the text is 1.0 twice, joined.
    EXPECT_EQ(h.Eval("weather.sound(5).wind_volume .. weather.sound().thunder_volume"), "1.01.0");

    // Only booleans are taken: `sun = 1` is no boolean, so the sun stays driven.
    EXPECT_EQ(h.Eval("weather.drive{sky = false, sun = 1}.sky"), "false");
    EXPECT_TRUE(h.weather.drive_sun);
    EXPECT_FALSE(h.weather.drive_sky);

    ASSERT_EQ(h.Run("weather.precipitation(false)"), "");
    EXPECT_FALSE(h.weather.precipitation_on);
    // 0 is refused with an error instead of being read as a truth value, and the earlier false
    // stays.
    EXPECT_NE(h.Run("weather.precipitation(0)"), "");
    EXPECT_FALSE(h.weather.precipitation_on);

    ASSERT_EQ(h.Run("weather.off()"), "");
    EXPECT_FALSE(h.weather.enabled);
    ASSERT_EQ(h.Run("weather.on()"), "");
    EXPECT_TRUE(h.weather.enabled);
}

TEST(WeatherScripts, LightningStrikesWhereAsked) {
    struct Case {
        const char* call;
        int strikes;
    };
    // No argument, true or a position asks for a strike. A table is for settings and strikes only
    // when it holds `at`, so an empty one or one with just `bolts` adds none.
    const Case cases[] = {{"weather.lightning()", 1},
                          {"weather.lightning(true)", 1},
                          {"weather.lightning(vec3(1, 2, 3))", 1},
                          {"weather.lightning{}", 0},
                          {"weather.lightning{bolts = false}", 0},
                          {"weather.lightning{at = vec3(1, 2, 3)}", 1}};
    for (const Case& c : cases) {
        // Each case gets its own host so that the count of strikes begins at 0.
        WeatherHost h;
        ASSERT_EQ(h.Run(c.call), "") << c.call;
        EXPECT_EQ(h.Eval("weather.get().strikes"), std::to_string(c.strikes)) << c.call;
    }
    WeatherHost h;
    ASSERT_EQ(h.Run("weather.lightning{bolts = false}"), "");
    EXPECT_FALSE(h.weather.bolts_on);
    ASSERT_EQ(h.Run("weather.lightning{at = vec3(1, 2, 3), bolts = true}"), "");
    EXPECT_FALSE(h.weather.bolts_on) << "a strike doesn't read bolts";
    ASSERT_EQ(h.weather.strike_requests.size(), 1u);
    // The scripts' (x, y, z) becomes the engine's (x, z, -y), so (1, 2, 3) is stored as (1, 3,
    // -2).
    EXPECT_EQ(h.weather.strike_requests[0].point, glm::vec3(1, 3, -2));
    // Read back, the point is in the scripts' axes again; comparing with an evaluated vec3 avoids
    // depending on how a vector is printed.
    EXPECT_EQ(h.Eval("weather.get().bolt"), h.Eval("vec3(1, 2, 3)"));
}

TEST(WeatherScripts, ShelterFollowsExposure) {
    WeatherHost h;
    for (const char* at : {"vec3(0, 0, 0)", "vec3(100, -40, 3)"}) {
        const float exposure = std::stof(h.Eval(std::string("weather.exposure(") + at + ")"));
        // The threshold is an exposure of 0.5, with exactly 0.5 still counting as open. The
        // expected answer comes from the measured exposure, so the two functions are held to each
        // other and not to fixed values for the places.
        EXPECT_EQ(h.Eval(std::string("weather.sheltered(") + at + ")"), exposure < 0.5f ? "true" : "false") << at;
    }
    EXPECT_NE(h.Run("weather.exposure(1)"), "");
    EXPECT_NE(h.Run("weather.sheltered()"), "");
    // The scripts' figures must match the weather's own counters.
    EXPECT_EQ(h.Eval("weather.stats().rays .. ' ' .. weather.stats().cells"),
              std::to_string(h.weather.shelter.RaysThisFrame()) + " " + std::to_string(h.weather.CountShelterCells()));
}

TEST(WeatherScripts, AClientFollowsTheHostAndItsChangesAreRefused) {
    Weather host_weather;
    std::string state;
    ASSERT_TRUE(host_weather.WriteNetState(state));
    WeatherHost h;
    // Reading a host's state is what makes this weather a client's; from here on the scripts'
    // changes to it are refused.
    h.weather.ReadNetState(state);
    // Noted after the state was read, so that a difference later can come only from the script
    // calls.
    const std::string name = h.weather.name;
    const float hour = h.weather.clock.hour;
    const bool on = h.weather.enabled;
    EXPECT_EQ(h.Eval("weather.set('storm', 0)"), "false");
    // These are passed over without an error, so a script shared by host and client runs on; the
    // checks below show that none of them took effect.
    ASSERT_EQ(h.Run("time_of_day.set(3) weather.on() weather.auto(4) weather.lightning() weather.climate('dry')"), "");
    EXPECT_EQ(h.weather.name, name);
    EXPECT_EQ(h.weather.clock.hour, hour);
    EXPECT_EQ(h.weather.enabled, on);
    EXPECT_EQ(h.weather.change_interval, 0.0f);
    EXPECT_EQ(h.weather.strikes, 0);
    EXPECT_EQ(h.weather.climate, "temperate");
    EXPECT_EQ(h.Eval("weather.sound{rain_volume = 2}.rain_volume"), "2.0") << "the client's own volumes";
}

TEST(WeatherScripts, WithoutAWeatherSystemTheSpareKeepsWhatIsSet) {
    WeatherHost h(false);
    // Nothing is in the context here, so the values are kept elsewhere than in `h.weather` and
    // must last from this Run to the Eval calls below.
    ASSERT_EQ(h.Run("time_of_day.set{hour = 7.5} weather.define('mine', {fog = 0.2}) weather.ground{wet = 0.4}"), "");
    EXPECT_EQ(h.Eval("time_of_day.hour()"), "7.5");
    // 0.2 as a 32-bit float, shown with Lua's longer precision; the wetness of 0.4 below is the
    // same case.
    EXPECT_EQ(h.Eval("weather.preset('mine').fog"), "0.20000000298023");
    EXPECT_EQ(h.Eval("weather.get().wetness"), "0.40000000596046");
    EXPECT_EQ(h.Eval("weather.set('mine')"), "true");
}

TEST(WeatherPresetScripts, APresetReadBackDefinesTheSamePreset) {
    WeatherHost h;
    // Mixes what the built-in presets may not use together: a style by name, a named palette, a
    // list holding a palette's name and an area of its own.
    ASSERT_EQ(h.Run("weather.define('neon_rain', {rain = 0.7, rain_style = 'characters', rain_palette = 'neon', "
                    "dust = 0.3, dust_style = 'grains', dust_colors = {'sand'}, rain_area = 40})"),
              "");
    for (const char* name : {"clear", "overcast", "storm", "blizzard", "neon_rain"}) {
        const std::string copy = std::string(name) + "_copy";
        // Hands the table from `weather.preset` straight back to `weather.define`, so each field
        // it returns must be in a form that a definition accepts.
        ASSERT_EQ(h.Run("weather.define('" + copy + "', weather.preset('" + name + "'))"), "") << name;
        // Counts the entries a script sees. A field added to the table changes the 28 and should
        // also be readable by `define`, or the copy below will differ.
        EXPECT_EQ(h.Eval("(function() local n = 0 for _ in pairs(weather.preset('" + std::string(name) +
                         "')) do n = n + 1 end return n end)()"),
                  "28");
        const WeatherPreset& a = h.Preset(name);
        const WeatherPreset& b = h.Preset(copy);
        for (int f = 0; f < WeatherPreset::kFields; ++f) {
            // These two record whether a definition gave a look, not how the weather looks. The
            // table read back names its styles, so a copy's flags are set even where the source's
            // aren't.
            if (f == preset_field::kRainStyleLocked || f == preset_field::kDustStyleLocked) continue;
            EXPECT_FLOAT_EQ(b[f], a[f]) << name << " field " << f;
        }
        EXPECT_EQ(b.rain_style_locked, 1.0f) << "the table gives the rain look";
    }
}
