// A look given to an extra view: the grading and exposure option values read over the level's
// current grading, and the file name of a grading table.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ScriptTestHost.h"
#include "script/Grading.h"

using namespace kx;
using scripttest::Host;

namespace {

// A level whose grading differs from a fresh record's in every field.
struct GradedHost : Host {
    GradedHost() {
        WorldSettings& w = scene.environment;
        w.saturation = 0.5f;
        w.contrast = 1.25f;
        w.temperature = 5000.0f;
        w.tint = 0.1f;
        w.vignette = 0.2f;
        w.filmic = true;
        w.grade_lut = "level.png";
        w.auto_exposure = true;
        w.exposure = 1.5f;
        w.exposure_bias = 0.5f;
        w.exposure_range = 3.0f;
        // Relative names of grading tables are joined to this folder.
        scene.level_folder = "/games/castle";
        Start();
    }
    // The look after applying the value of `expression` to a record that starts as `start`.
    ShotLook Apply(const std::string& expression, bool exposure, ShotLook start = {}) {
        // Leaves the value on top of the stack, where the readers take it at index -1.
        EXPECT_EQ(luaL_dostring(L(), ("return " + expression).c_str()), LUA_OK);
        if (exposure)
            ApplyExposureValue(L(), -1, context, start);
        else
            ApplyGradingValue(L(), -1, context, start);
        // One host serves a whole table of cases, so the stack has to be level again after each.
        lua_pop(L(), 1);
        // `start` is a copy, so the caller's record is untouched and the result comes back by
        // value.
        return start;
    }
};

void ExpectLevelColour(const ShotLook& look) {
    // The values are copied from the level, so exact comparison holds. The table's file name and
    // the flags are left out because the cases differ in them.
    EXPECT_EQ(look.saturation, 0.5f);
    EXPECT_EQ(look.contrast, 1.25f);
    EXPECT_EQ(look.temperature, 5000.0f);
    EXPECT_EQ(look.tint, 0.1f);
    EXPECT_EQ(look.vignette, 0.2f);
    EXPECT_TRUE(look.filmic);
}

} // namespace

TEST(Grading, ColourValuesOverTheLevelsGrading) {
    struct Case {
        const char* value;
        std::function<void(const ShotLook&)> check;
    };
    // Each value is laid over the level's grading, so what it doesn't name keeps the level's
    // number. A value of the wrong kind, such as the text '9000' or a bare 7, changes nothing, and
    // numbers are taken without clamping.
    const std::vector<Case> cases = {
        {"'level'", [](const ShotLook& l) {
             ExpectLevelColour(l);
             EXPECT_EQ(l.lut, "level.png");
             EXPECT_FALSE(l.keep_grading);
         }},
        {"nil", [](const ShotLook& l) {
             ExpectLevelColour(l);
             EXPECT_EQ(l.lut, "level.png");
             EXPECT_FALSE(l.keep_grading);
         }},
        {"'view'", [](const ShotLook& l) {
             // 'view' still fills in the level's colours and only raises the flag.
             ExpectLevelColour(l);
             EXPECT_TRUE(l.keep_grading);
         }},
        {"'grades/warm.png'", [](const ShotLook& l) {
             // A bare text is a table's file name, joined to the level's folder; an absolute one
             // is kept as it is.
             ExpectLevelColour(l);
             EXPECT_EQ(l.lut, "/games/castle/grades/warm.png");
         }},
        {"'/abs/warm.png'", [](const ShotLook& l) { EXPECT_EQ(l.lut, "/abs/warm.png"); }},
        {"{lut = '../up.png'}", [](const ShotLook& l) { EXPECT_EQ(l.lut, "/games/castle/../up.png") << "not normalised"; }},
        {"{tonemap = 'Standard'}", [](const ShotLook& l) { EXPECT_TRUE(l.filmic); }},
        {"{tonemap = 'standard'}", [](const ShotLook& l) { EXPECT_FALSE(l.filmic); }},
        {"{saturation = 0}", [](const ShotLook& l) {
             // 0 is a real setting here, and the flag tells it apart from a saturation that wasn't
             // given.
             EXPECT_EQ(l.saturation, 0.0f);
             EXPECT_TRUE(l.saturation_given);
         }},
        {"{contrast = 3}", [](const ShotLook& l) {
             EXPECT_EQ(l.contrast, 3.0f) << "not clamped";
             EXPECT_EQ(l.saturation, 0.5f);
             EXPECT_FALSE(l.saturation_given);
         }},
        {"{temperature = '9000'}", [](const ShotLook& l) { EXPECT_EQ(l.temperature, 5000.0f); }},
        {"{vignette = -2, tint = 4}", [](const ShotLook& l) {
             EXPECT_EQ(l.vignette, -2.0f);
             EXPECT_EQ(l.tint, 4.0f);
         }},
        {"7", [](const ShotLook& l) { ExpectLevelColour(l); }},
    };
    GradedHost h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ShotLook start;
        start.saturation_given = start.keep_grading = true;   // both are cleared first
        // A name no case uses, so a table left over from before would show in the checks of lut.
        start.lut = "old.png";
        c.check(h.Apply(c.value, false, start));
    }
}

TEST(Grading, ExposureValuesOverTheLevelsExposure) {
    struct Case {
        const char* value;
        bool auto_exposure;
        float exposure, bias, range;
        bool keep;
    };
    // A bare number switches auto off and is raised to at least 0, NaN included. In a table the
    // exposure stays at -1 and auto keeps the level's true, since only a boolean `auto` changes
    // it.
    const std::vector<Case> cases = {
        {"nil", true, 1.5f, 0.5f, 3.0f, false},
        {"2", false, 2.0f, 0.5f, 3.0f, false},
        {"-1", false, 0.0f, 0.5f, 3.0f, false},
        {"0/0", false, 0.0f, 0.5f, 3.0f, false},
        {"{exposure = -1}", true, -1.0f, 0.5f, 3.0f, false},
        {"{auto = false, bias = -2, range = 9}", false, 1.5f, -2.0f, 9.0f, false},
        {"{auto = 1}", true, 1.5f, 0.5f, 3.0f, false},
        {"'auto'", true, 1.5f, 0.5f, 3.0f, false},
        {"'view'", true, 1.5f, 0.5f, 3.0f, true},
        {"true", true, 1.5f, 0.5f, 3.0f, false},
    };
    GradedHost h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ShotLook start;
        // Starts raised, so the rows that expect false show that it is cleared first.
        start.keep_exposure = true;
        const ShotLook l = h.Apply(c.value, true, start);
        EXPECT_EQ(l.auto_exposure, c.auto_exposure);
        EXPECT_EQ(l.exposure, c.exposure);
        EXPECT_EQ(l.exposure_bias, c.bias);
        EXPECT_EQ(l.exposure_range, c.range);
        EXPECT_EQ(l.keep_exposure, c.keep);
        // 1.0 is a fresh record's saturation and the level has 0.5, so copying the level's colours
        // here would be noticed.
        EXPECT_EQ(l.saturation, 1.0f) << "the colour part is left alone";
    }
}

TEST(Grading, AnOptionsTableStartsFromAFreshRecordAndReadsBothValues) {
    GradedHost h;
    ShotLook look;
    // Raised beforehand, so that the flags found down below come from the reading and not from the
    // record's defaults.
    look.keep_grading = look.keep_exposure = look.saturation_given = true;
    ASSERT_EQ(luaL_dostring(h.L(), "return {grading = {saturation = 2}, exposure = 3}"), LUA_OK);
    ReadGradingTable(h.L(), -1, h.context, look);
    lua_pop(h.L(), 1);
    EXPECT_EQ(look.saturation, 2.0f);
    EXPECT_TRUE(look.saturation_given);
    // Not named in the table, so it is the level's and not a fresh record's.
    EXPECT_EQ(look.contrast, 1.25f);
    // The bare 3 took auto off, as it does when read by itself.
    EXPECT_FALSE(look.auto_exposure);
    EXPECT_EQ(look.exposure, 3.0f);
    EXPECT_FALSE(look.keep_grading);
    EXPECT_FALSE(look.keep_exposure);

    ASSERT_EQ(luaL_dostring(h.L(), "return 5"), LUA_OK);   // not a table: the level's look
    // The record still holds the saturation 2 and exposure 3 from above, so getting the level's
    // values shows that nothing is carried over.
    ReadGradingTable(h.L(), -1, h.context, look);
    lua_pop(h.L(), 1);
    ExpectLevelColour(look);
    EXPECT_FALSE(look.saturation_given);
    EXPECT_EQ(look.exposure, 1.5f);
}

TEST(Grading, GradingTableNamesWithoutALevel) {
    GameContext context;   // no scene: a relative name stays as given
    // With a level the same kind of name would be joined to its folder, as in
    // "/games/castle/grades/warm.png".
    EXPECT_EQ(ResolveLutPath(context, "grades/a.png"), "grades/a.png");
    EXPECT_EQ(ResolveLutPath(context, ""), "");
}
