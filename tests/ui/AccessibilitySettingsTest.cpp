// The accessibility settings as settings.json and the scripts give them: the type rules of
// reading and setting, the validation, the changed keys, the crosshair colour and the colour
// filter matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "ui/AccessibilitySettings.h"

namespace kx {
namespace {

using json = nlohmann::json;

// Each case loads one object into a fresh record, then checks a single key and what was logged. A
// value of the wrong type leaves the setting as it was ("big" keeps 1.0), while one of the right
// type but out of range is pulled to the nearest end (5 becomes 2).
TEST(AccessibilitySettings, ReadingTakesOnlyValuesOfTheRightTypeThenValidates) {
    const AccessibilitySettings defaults;
    struct Case {
        const char* name;
        json file;
        const char* key;
        // Compared as JSON, where whole and fractional numbers of equal value are equal, so 2 and
        // 2.0 match.
        json expected;
        const char* warning;   // the one line logged about it, empty for none
    };
    // A NaN put in from code is still a number to the JSON library but is written out as null,
    // which is why the expected warning says "not null".
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"no accessibility object", json::object(), "subtitle_size", 1.0, ""},
        {"not an object", json::array({1, 2}), "captions", false,
         "settings.json: \"accessibility\" should be an object, not [1,2]: every setting as it is is kept"},
        {"a string size", {{"subtitle_size", "big"}}, "subtitle_size", 1.0,
         "settings.json: \"accessibility.subtitle_size\" should be a number, not \"big\": 1.0 is kept"},
        {"a size past its range", {{"subtitle_size", 5}}, "subtitle_size", 2.0,
         "settings.json: \"accessibility.subtitle_size\" is 5, outside 0.75 to 2: 2 is used"},
        {"a rate below its range", {{"narration_rate", -20}}, "narration_rate", -10.0,
         "settings.json: \"accessibility.narration_rate\" is -20, outside -10 to 10: -10 is used"},
        {"integer 2 as text scale", {{"text_scale", 2}}, "text_scale", 2.0, ""},
        {"a NaN text scale", {{"text_scale", nan}}, "text_scale", 1.0,
         "settings.json: \"accessibility.text_scale\" should be a number, not null: 1.0 is kept"},
        {"a capital P", {{"color_filter", "Protanopia"}}, "color_filter", "none",
         "settings.json: \"accessibility.color_filter\" is \"Protanopia\", not one of \"none\", \"protanopia\", "
         "\"deuteranopia\", \"tritanopia\": \"none\" is used"},
        {"an unknown mode", {{"color_filter_mode", "fix"}}, "color_filter_mode", "correct",
         "settings.json: \"accessibility.color_filter_mode\" is \"fix\", not one of \"correct\", \"simulate\": "
         "\"correct\" is used"},
        {"a colour word", {{"crosshair_color", "red"}}, "crosshair_color", "#ffffff",
         "settings.json: \"accessibility.crosshair_color\" is \"red\", not one of the colours written "
         "\"#rrggbb\": \"#ffffff\" is used"},
        {"seven characters kept", {{"crosshair_color", "#zzzzzz"}}, "crosshair_color", "#zzzzzz", ""},
        {"a flag from a number", {{"captions", 1}}, "captions", false,
         "settings.json: \"accessibility.captions\" should be true or false, not 1: false is kept"},
        {"a flag", {{"captions", true}}, "captions", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessibilitySettings a;
        // The capture starts right before Load and is taken right after it, so the text holds only
        // what this case logged.
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(a.Load(c.file));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(a.Get(c.key), c.expected);
        EXPECT_TRUE(a.changed_keys.empty()) << "reading records no change";
        if (*c.warning) {
            // The level before the text and the newline after it are part of the match, so a
            // longer message or another level fails.
            EXPECT_NE(err.find(std::string("warn  ") + c.warning + "\n"), std::string::npos) << err;
            // The first and last places of "settings.json" are the same only when it occurs once.
            EXPECT_EQ(err.find("settings.json"), err.rfind("settings.json")) << err;   // one line
        } else {
            EXPECT_EQ(err.find("settings.json"), std::string::npos) << err;
        }
    }
    // An unknown key reads as JSON null and doesn't throw.
    EXPECT_EQ(defaults.Get("no_such_setting"), json(nullptr));
    // A setting added or removed changes this count and the size of the saved object in the round
    // trip test. It is an ASSERT because front() and back() need a list that isn't empty.
    ASSERT_EQ(AccessibilitySettings::Keys().size(), 27u);
    EXPECT_EQ(AccessibilitySettings::Keys().front(), "subtitles");
    EXPECT_EQ(AccessibilitySettings::Keys().back(), "narration_volume");
}

// A refused Set returns false and records no key. One whose value is only clamped counts as
// accepted: it returns true and its key is recorded.
TEST(AccessibilitySettings, SettingValidatesAndRemembersEachKeyOnceInOrder) {
    AccessibilitySettings a;
    EXPECT_FALSE(a.Set("subtitle_size", "big")) << "a string for a number";
    EXPECT_FALSE(a.Set("nope", true));
    EXPECT_FALSE(a.Set("text_scale", std::numeric_limits<double>::quiet_NaN())) << "not a finite number";
    EXPECT_TRUE(a.changed_keys.empty());
    // Still the default, so none of the refused calls wrote part of its value.
    EXPECT_FLOAT_EQ(a.text_scale, 1.0f);

    // "narration" is set before and after "subtitle_size". Its key keeps the place of the first
    // call, so the list reads narration, subtitle_size and has no third entry.
    EXPECT_TRUE(a.Set("narration", true));
    EXPECT_TRUE(a.Set("subtitle_size", 5));
    EXPECT_TRUE(a.Set("narration", false));
    EXPECT_EQ(a.Get("subtitle_size"), 2.0);
    // Taking the keys also empties the list, which the last check of this test relies on.
    EXPECT_EQ(a.TakeChangedKeys(), (std::vector<std::string>{"narration", "subtitle_size"}));
    EXPECT_EQ(a.Get("narration"), false) << "the last value of the two";
    EXPECT_TRUE(a.changed_keys.empty());
}

// The four values cover a word, a fraction, a flag and a negative whole number, all inside their
// ranges, so validation on loading has nothing to alter.
TEST(AccessibilitySettings, ARoundTripGivesTheSameRecord) {
    AccessibilitySettings a;
    a.Set("color_filter", "tritanopia");
    a.Set("crosshair_size", 2.5);
    a.Set("high_contrast", true);
    a.Set("narration_rate", -3);
    const json saved = a.ToJson();
    ASSERT_EQ(saved.size(), 27u);
    // The type is checked by itself because 1 and 1.0 compare equal as JSON, so the comparison at
    // the end wouldn't notice a size saved as a whole number.
    EXPECT_TRUE(saved["subtitle_size"].is_number_float());
    AccessibilitySettings b;
    b.Load(saved);
    // Comparing the two saved objects covers all 27 settings at once.
    EXPECT_EQ(b.ToJson(), saved);
}

// Each pair of digits is read on its own and one that doesn't read gives 1.0. "#00zz40" therefore
// becomes 0, 1 and 64/255, with the good pairs around the bad one kept.
TEST(AccessibilitySettings, CrosshairColourReadsEachHexPairThatReads) {
    struct Case {
        const char* text;
        float r, g, b;
    };
    for (const Case& c : {Case{"#ff8000", 1.0f, 128 / 255.0f, 0.0f}, Case{"#zzzzzz", 1.0f, 1.0f, 1.0f},
                          Case{"#00zz40", 0.0f, 1.0f, 64 / 255.0f}}) {
        SCOPED_TRACE(c.text);
        AccessibilitySettings a;
        // Validation lets "#zzzzzz" through, as the reading test shows, so CrosshairColor has to
        // cope with digits that aren't hex.
        a.Set("crosshair_color", c.text);
        const auto rgba = a.CrosshairColor();
        EXPECT_NEAR(rgba[0], c.r, 1e-6);
        EXPECT_NEAR(rgba[1], c.g, 1e-6);
        EXPECT_NEAR(rgba[2], c.b, 1e-6);
        // The text carries no alpha; the result has the same 230/255, about 0.9, for each of the
        // three colours.
        EXPECT_NEAR(rgba[3], 230 / 255.0f, 1e-6);
    }
}

// (row, column) of a matrix stored column by column.
float At(const FilterMatrix& m, int row, int column) { return m[static_cast<size_t>(column * 3 + row)]; }

TEST(AccessibilitySettings, ColourFilterMatrices) {
    const auto identity = [](const FilterMatrix& m) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                if (std::fabs(At(m, r, c) - (r == c ? 1.0f : 0.0f)) > 1e-6f) return false;
        return true;
    };
    for (const char* filter : {"protanopia", "deuteranopia", "tritanopia"}) {
        SCOPED_TRACE(filter);
        EXPECT_TRUE(identity(ColorFilterMatrix(filter, "correct", 0.0f))) << "strength 0";
        // Without the clamp a strength of -1 would go past the identity to the side away from the
        // filter.
        EXPECT_TRUE(identity(ColorFilterMatrix(filter, "simulate", -1.0f))) << "strength clamped to 0";
        // Full strength has to differ from the identity, or the two checks above would also pass
        // for a function that ignores its filter.
        EXPECT_FALSE(identity(ColorFilterMatrix(filter, "simulate", 1.0f)));
    }
    EXPECT_TRUE(identity(ColorFilterMatrix("none", "simulate", 1.0f)));
    // Filter names match by exact case; one that isn't known gives the identity, as "none" does.
    EXPECT_TRUE(identity(ColorFilterMatrix("Protanopia", "correct", 1.0f)));

    // Correcting protanopia keeps red's own row: red stays exactly (1, 0, 0).
    const FilterMatrix correct = ColorFilterMatrix("protanopia", "correct", 1.0f);
    // Compared exactly, not within a tolerance: the blend at full strength may not leave a
    // rounding error in this row.
    EXPECT_EQ(At(correct, 0, 0), 1.0f);
    EXPECT_EQ(At(correct, 0, 1), 0.0f);
    EXPECT_EQ(At(correct, 0, 2), 0.0f);
    // Simulating it is the simulation matrix itself, column by column.
    const FilterMatrix simulate = ColorFilterMatrix("protanopia", "simulate", 1.0f);
    // Row 0, column 1 is element 3 of the array, and row 1, column 0 is element 1. Storing the
    // matrix row by row would swap these two values, so the pair catches a transposed matrix.
    EXPECT_FLOAT_EQ(At(simulate, 0, 1), 1.052583f);
    EXPECT_FLOAT_EQ(At(simulate, 1, 0), 0.114503f);
    // Half strength is halfway to the identity.
    EXPECT_NEAR(At(ColorFilterMatrix("protanopia", "simulate", 0.5f), 0, 1), 0.5f * 1.052583f, 1e-6);
}

} // namespace
} // namespace kx
