// The access table over the application's accessibility settings, captions and narrator: the
// settings by name, the captions in script axes, the narrator's lines only while narration is
// on, and the neutral answers of a run without them.
#include <gtest/gtest.h>

#include "ScriptTestHost.h"
#include "ui/AccessibilitySettings.h"
#include "ui/Captions.h"
#include "ui/Narrator.h"

namespace kx {
namespace {

using scripttest::Host;

// Runs Lua expressions through a script host and checks both the text they return and the C++
// objects they change. The fixture hangs its own settings, captions and narrator on the host's
// context and only then starts the scripts, so a test can write on one side and read on the other.
// The host is declared last and so destroyed first, while the objects it points to still exist.
// The final test uses a bare host with none of them.
class AccessTable : public testing::Test {
protected:
    void SetUp() override {
        h.context.accessibility = &settings;
        h.context.captions = &captions;
        h.context.narrator = &narrator;
        h.Start();
    }
    AccessibilitySettings settings;
    Captions captions;
    Narrator narrator{true, nullptr};   // a test run's: lines are recorded
    Host h;
};

TEST_F(AccessTable, SettingsByName) {
    EXPECT_EQ(h.Eval("access.get('captions')"), "false");
    EXPECT_EQ(h.Eval("access.get('nope')"), "nil");
    // The table is keyed by name, so # would not count it; pairs walks the entries instead.
    EXPECT_EQ(h.Eval("(function() local n = 0; for _ in pairs(access.get()) do n = n + 1 end; return n end)()"), "27");
    EXPECT_EQ(h.Eval("#access.names()"), "27");
    EXPECT_EQ(h.Eval("access.names()[8]"), "color_filter");
    // A number out of range is accepted and held at the limit: 5 is stored as 2, and the call
    // still answers true.
    EXPECT_EQ(h.Eval("access.set('subtitle_size', 5)"), "true");
    EXPECT_EQ(h.Eval("access.get('subtitle_size')"), "2.0");
    EXPECT_EQ(h.Eval("access.set('subtitle_size', 'big')"), "false");
    EXPECT_EQ(h.Eval("access.set('nope', 1)"), "false");
    EXPECT_EQ(h.Eval("access.set('text_scale', 0/0)"), "false") << "NaN keeps the old value";
    EXPECT_FLOAT_EQ(settings.text_scale, 1.0f);
    // Refused calls leave no trace here: of the sets so far only the clamped subtitle_size went
    // through.
    EXPECT_EQ(settings.changed_keys, (std::vector<std::string>{"subtitle_size"}));
    EXPECT_EQ(h.Eval("access.set('captions', print)"), "false") << "a function is null as JSON";
    settings.timing_scale = 2.5f;
    EXPECT_EQ(h.Eval("access.timing()"), "2.5");
}

TEST_F(AccessTable, CaptionsAreQueuedWhateverTheSettingAndListed) {
    // The answer tells whether captions are shown, not whether this one was stored. Script (x, y,
    // z) becomes engine (x, z, -y), so (1, 2, 3) arrives as (1, 3, -2).
    EXPECT_EQ(h.Eval("access.caption('[Thunder]', vec3(1, 2, 3), {seconds = 1})"), "false") << "captions are off";
    ASSERT_EQ(captions.items.size(), 1u);
    EXPECT_EQ(captions.items[0].position, glm::vec3(1, 3, -2)) << "engine axes";
    EXPECT_TRUE(captions.items[0].positional);
    EXPECT_FLOAT_EQ(captions.items[0].time_left, 1.0f);
    settings.captions = true;
    EXPECT_EQ(h.Eval("access.caption('[Rain]', nil, {color = vec3(0, 1, 0), seconds = 'x'})"), "true");
    EXPECT_EQ(captions.items[1].color, (Rgba{0, 1, 0, 1}));
    EXPECT_FLOAT_EQ(captions.items[1].time_left, 3.0f) << "a seconds that is no number is missing";
    EXPECT_EQ(h.Eval("access.captions()[1].text .. ' ' .. tostring(access.captions()[1].positional) .. ' ' .. "
                     "tostring(access.captions()[2].positional)"),
              "[Thunder] true false");
    EXPECT_EQ(h.Eval("access.captions()[2].seconds_left"), "3.0");
}

TEST_F(AccessTable, TheNarratorHearsLinesOnlyWhileNarrationIsOn) {
    EXPECT_EQ(h.Eval("access.say('Hello')"), "false");
    EXPECT_EQ(h.Eval("#access.spoken()"), "0");
    settings.narration = true;
    EXPECT_EQ(h.Eval("access.say('')"), "true");
    EXPECT_EQ(h.Eval("#access.spoken()"), "0") << "an empty line is said but not kept";
    ASSERT_EQ(h.Run("for i = 1, 33 do access.say('line ' .. i) end"), "");
    EXPECT_EQ(h.Eval("#access.spoken()"), "32");
    EXPECT_EQ(h.Eval("access.spoken()[1]"), "line 2");
}

TEST(AccessTableWithoutServices, NeutralAnswers) {
    Host h;
    h.Start();
    EXPECT_EQ(h.Eval("access.get('captions')"), "nil");
    EXPECT_EQ(h.Eval("access.set('captions', true)"), "false");
    EXPECT_EQ(h.Eval("#access.names()"), "27") << "the names need no settings";
    EXPECT_EQ(h.Eval("access.timing()"), "1.0");
    EXPECT_EQ(h.Eval("access.caption('[Thunder]')"), "false");
    EXPECT_EQ(h.Eval("#access.captions()"), "0");
    EXPECT_EQ(h.Eval("access.say('x')"), "false");
    EXPECT_EQ(h.Eval("#access.spoken()"), "0");
}

} // namespace
} // namespace kx
