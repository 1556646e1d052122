// The shared readers of clip options and clip sets, and the level-wide clip functions that use
// them.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "ScriptTestHost.h"
#include "scene/AnimationClip.h"

using namespace kx;
using scripttest::Host;

namespace {

// The value of a Lua expression, read by `read` while it is on the stack.
template <class Read> auto ReadValue(Host& h, const std::string& expression, Read read) {
    // A non-fatal check, because gtest's ASSERT macros need a function returning void. The call
    // asks for one result, which stays on the stack for the reader.
    EXPECT_EQ(h.Call("return " + expression, 1), "") << expression;
    // The absolute index stays right even if the reader pushes values of its own, which -1 would
    // not.
    auto result = read(h.L(), lua_gettop(h.L()));
    lua_pop(h.L(), 1);
    return result;
}

} // namespace

TEST(AnimationTables, ClipOptionsComeFromATableOrABooleanWithItsSpeed) {
    Host h;
    h.Start();
    struct Case {
        const char* options;
        // The separate speed argument; `rate` is the speed the options should end up with.
        std::optional<float> speed;
        bool loop;
        float rate;
        float fade;
        bool root_motion;
    };
    // Only a real boolean counts as a flag, so 1 and 'yes' leave loop false although Lua treats
    // them as true, and the string '2' is not converted to a number. The separate speed is used
    // with a boolean alone: with nil, 3 or 'loop' the 2 is dropped and the rate stays 1.
    const Case cases[] = {
        {"true", 2.0f, true, 2.0f, 0.0f, false},
        {"false", 3.0f, false, 3.0f, 0.0f, false},
        {"true", std::nullopt, true, 1.0f, 0.0f, false},
        // The table wins and has no speed of its own: the separate one is ignored.
        {"{loop = true}", 2.0f, true, 1.0f, 0.0f, false},
        {"{loop = 1}", std::nullopt, false, 1.0f, 0.0f, false},
        {"{speed = 0.5, fade = 0.25, root_motion = true, loop = 'yes'}", 4.0f, false, 0.5f, 0.25f, true},
        {"{speed = '2', fade = true, root_motion = 1}", std::nullopt, false, 1.0f, 0.0f, false},
        {"nil", 2.0f, false, 1.0f, 0.0f, false},
        {"3", 2.0f, false, 1.0f, 0.0f, false},
        {"'loop'", 2.0f, false, 1.0f, 0.0f, false},
        {"vec3(1, 2, 3)", 2.0f, false, 1.0f, 0.0f, false},   // read like a table that has none of the keys
    };
    for (const Case& c : cases) {
        const AnimationOptions o = ReadValue(h, c.options, [&](lua_State* L, int index) {
            return ScriptSystem::Impl::ReadAnimationOptions(L, index, c.speed);
        });
        EXPECT_EQ(o.loop, c.loop) << c.options;
        EXPECT_FLOAT_EQ(o.speed, c.rate) << c.options;
        EXPECT_FLOAT_EQ(o.fade, c.fade) << c.options;
        EXPECT_EQ(o.root_motion, c.root_motion) << c.options;
    }
}

TEST(AnimationTables, ClipSetsKeepTheirRolesAndHoldTheirNumbersInRange) {
    Host h;
    h.Start();
    testing::internal::CaptureStderr();
    // Out-of-range numbers move to the nearest limit: walk 0.1 to 0.3, run 500 to 100, sprint_from
    // -5 to 0 and scale 0 to 0.05. Entries of the wrong type or with an unknown role are left out,
    // here swim, the clip walk = 5 and the sprint speed 'fast'.
    const ClipSet set = ReadValue(h, R"({clips = {idle = 'Idle', swim = 'Swim', walk = 5},
        speeds = {walk = 0.1, run = 500, sprint = 'fast'}, sprint_from = -5, scale = 0})",
                                  [](lua_State* L, int index) { return ScriptSystem::Impl::ReadClipSet(L, index, "player_body"); });
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(set.clips, (std::map<std::string, std::string>{{"idle", "Idle"}}));
    EXPECT_EQ(set.speeds, (std::map<std::string, float>{{"walk", 0.3f}, {"run", 100.0f}}));
    EXPECT_EQ(set.sprint_from, 0.0f);
    EXPECT_EQ(set.scale, 0.05f);
    const char* swim = "warn  player_body: clips = {...} takes idle, walk, run, sprint, crouch, crouch_walk, jump and fly "
                       "(each a clip's name); \"swim\" isn't one\n";
    EXPECT_NE(warnings.find(swim), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("; \"walk\" isn't one"), std::string::npos) << warnings;   // a role without a name

    struct Case {
        const char* table;
        size_t clips;
        float sprint_from;
        float scale;
        const char* warning;   // null: none
    };
    // The upper limits show in 300 becoming 200 and 50 becoming 20. NaN has no nearest limit, so
    // it gives the defaults 0 and 1, as does a string or nil in place of the table.
    const Case cases[] = {
        {"{clips = {'Idle'}}", 0, 0.0f, 1.0f, "net.look: clips = {...}"},   // an array: the key is "?"
        {"{speeds = {walk = 2}}", 0, 0.0f, 1.0f, nullptr},
        {"{clips = {crouch_walk = 'Sneak', fly = 'Fly'}, sprint_from = 300, scale = 50}", 2, 200.0f, 20.0f, nullptr},
        {"{sprint_from = 0/0, scale = 0/0}", 0, 0.0f, 1.0f, nullptr},
        {"{sprint_from = 6.5, scale = 1.5}", 0, 6.5f, 1.5f, nullptr},
        {"'player'", 0, 0.0f, 1.0f, nullptr},
        {"nil", 0, 0.0f, 1.0f, nullptr},
    };
    for (const Case& c : cases) {
        // Captured anew for each case, so one case's warning can't satisfy or spoil the next.
        testing::internal::CaptureStderr();
        const ClipSet s = ReadValue(h, c.table, [](lua_State* L, int index) {
            return ScriptSystem::Impl::ReadClipSet(L, index, "net.look");
        });
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.clips.size(), c.clips) << c.table;
        EXPECT_EQ(s.sprint_from, c.sprint_from) << c.table;
        EXPECT_EQ(s.scale, c.scale) << c.table;
        if (c.warning) {
            EXPECT_NE(log.find(std::string(c.warning)), std::string::npos) << c.table << log;
            EXPECT_NE(log.find("\"?\" isn't one"), std::string::npos) << c.table << log;
        } else {
            // Only the clips warning is ruled out; other lines on stderr would pass.
            EXPECT_EQ(log.find("clips = {...}"), std::string::npos) << c.table << log;
        }
    }
}

TEST(AnimationTables, PlayAnimationPlaysAnyClipOfThatNameWithItsOptions) {
    Host h;
    h.Start();
    const entt::entity lift = h.scene.CreateEntity("Lift");
    scripttest::AddRisingClip(h.scene, "Rise", lift, 2.0f);
    struct Case {
        const char* call;
        bool loop;
        float speed;
    };
    // The third argument counts only beside a boolean: with nil the 3 is ignored, and a table
    // without a speed plays at 1 rather than 5.
    const Case cases[] = {
        {"play_animation('Rise', nil, 3)", false, 1.0f},
        {"play_animation('Rise', true, 2)", true, 2.0f},
        {"play_animation('Rise', {loop = true, speed = 0.5}, 5)", true, 0.5f},
        {"play_animation('Rise', {loop = true}, 5)", true, 1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(h.Eval(c.call), "true") << c.call;
        // Still one after each call: playing the clip again replaces the entry instead of adding a
        // second.
        ASSERT_EQ(h.scene.playing.size(), 1u);
        EXPECT_EQ(h.scene.playing[0].loop, c.loop) << c.call;
        EXPECT_FLOAT_EQ(h.scene.playing[0].speed, c.speed) << c.call;
    }
    EXPECT_EQ(h.Eval("play_animation('Sink', true)"), "false");
    // The name must be a real string: 5 raises an error, whereas an unknown name just answers
    // false.
    EXPECT_NE(h.Run("play_animation(5)").find("expected string"), std::string::npos);
}
