// The script functions of output, game time, the view, captures and the game's flow.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ScriptTestHost.h"

using namespace kx;
using scripttest::Host;

TEST(GameFlow, PrintJoinsItsPiecesWithTwoBlanks) {
    Host h;
    h.Start();
    std::string console;
    // The host keeps a pointer to a local that is destroyed before it, so the pointer is cleared
    // again below.
    h.impl().console_output = &console;
    testing::internal::CaptureStderr();
    h.Run("print('a', 1, nil, true)");
    h.Run("print('', 'x')");
    h.Run("log('x', '')");
    h.Run("print()");
    const std::string err = testing::internal::GetCapturedStderr();
    // The two blanks go in only once the line has some text: print('', 'x') gives "x", while
    // log('x', '') gives "x" and two blanks.
    for (const char* line : {"[Quillmoor] info  lua: a  1  nil  true\n", "[Quillmoor] info  lua: x\n",
                             "[Quillmoor] info  lua: x  \n", "[Quillmoor] info  lua: \n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
    EXPECT_EQ(console, "a  1  nil  true\nx\nx  \n\n");
    h.impl().console_output = nullptr;
    // The global tostring, looked up at the call; a failing one fails print.
    EXPECT_NE(h.Run("print(setmetatable({}, {__tostring = function() error('no text') end}))").find("no text"),
              std::string::npos);
    // The replacement is what print calls from here on, and as it returns a string the print
    // succeeds.
    EXPECT_EQ(h.Run("tostring = function() return 'mine' end; print(1)"), "");
}

TEST(GameFlow, TheTimeScaleStaysBetweenItsBounds) {
    Host h;
    h.Start();
    struct Case {
        const char* given;
        float scale;
    };
    // The order matters: NaN leaves the scale as it was, so its 0.5 comes from the row before.
    // Infinity is held to 4, which is also what time_scale() reads after the loop.
    const Case cases[] = {{"0", 0.02f}, {"10", 4.0f}, {"1", 1.0f}, {"0.5", 0.5f}, {"0/0", 0.5f}, {"1/0", 4.0f}};
    for (const Case& c : cases) {
        EXPECT_EQ(h.Run("set_time_scale(" + std::string(c.given) + ")"), "") << c.given;
        EXPECT_FLOAT_EQ(h.context.time_scale, c.scale) << c.given;
    }
    EXPECT_EQ(h.Eval("time_scale()"), "4.0");
    // Text isn't converted, even when it spells a number.
    EXPECT_EQ(h.Run("set_time_scale('2')"), "stack index 1, expected number, received string: not a numeric type ");
}

TEST(GameFlow, TheLevelsClipsPlayAndStopThroughTheScene) {
    Host h;
    h.Start();
    const entt::entity lift = h.scene.CreateEntity("Lift");
    Clip::Channel rise;
    rise.target = lift;
    rise.path = Clip::Path::Translation;
    rise.times = {0.0f, 1.0f};
    // Height 0 to 2 over one second, so half a second in the lift stands at 1.
    rise.values = {{0, 0, 0, 1}, {0, 2, 0, 1}};
    Clip clip;
    clip.name = "Rise";
    clip.duration = 1.0f;
    clip.channels.push_back(rise);
    h.scene.clips.push_back(clip);

    EXPECT_EQ(h.Eval("crossfade('Missing')"), "false");
    // With a fade of 0 the clip has its full weight at once, otherwise the height below would be
    // blended with the rest pose.
    EXPECT_EQ(h.Eval("crossfade('Rise', 0, false)"), "true");
    EXPECT_EQ(h.Eval("is_playing('Rise')"), "true");
    h.scene.UpdateAnimations(0.5f);
    EXPECT_NEAR(h.scene.registry.get<Transform>(lift).position.y, 1.0f, 1e-4f);
    ASSERT_EQ(h.Run("stop_animation('Rise')"), "");
    EXPECT_EQ(h.Eval("is_playing('Rise')"), "false");
}

TEST(GameFlow, RandomNumbersStayInTheirRangeAndRepeatWithTheSeed) {
    std::string first;
    for (int run = 0; run < 2; ++run) {
        Host h;
        // The seed has to be in the context before Start, where the scripts' generator takes it
        // up.
        h.context.level_seed = 1234;
        h.Start();
        // The asserts run in Lua, so a number out of range turns into an error text from Run. The
        // upper end is excluded, except that random(5, 5) has nothing to choose from and answers
        // 5.
        EXPECT_EQ(h.Run(R"(
for i = 1, 20000 do
    local a, b, c = random(), random(5), random(-2, 3)
    assert(a >= 0 and a < 1 and b >= 0 and b < 5 and c >= -2 and c < 3)
end
assert(random(5, 5) == 5)
)"),
                  "");
        // Drawn after the 60,000 numbers of the loop, so both runs must have followed the same
        // sequence all the way. math.random is held to the same seed.
        const std::string drawn = h.Eval("random() .. ' ' .. math.random(1000)");
        // The first run stores its text and so matches itself; the second is the real comparison.
        if (run == 0) first = drawn;
        EXPECT_EQ(drawn, first);
    }
}

TEST(GameFlow, LookQueuesForThePlayerViewOrTurnsTheFreeCamera) {
    Host h;
    h.Start();
    h.context.player_entity = entt::null;
    // Without a player the camera turns at once. A script yaw of 0 is the engine's -90.
    ASSERT_EQ(h.Run("look(0, 10)"), "");
    EXPECT_FLOAT_EQ(h.camera.yaw, -90.0f);
    EXPECT_FLOAT_EQ(h.camera.pitch, 10.0f);
    EXPECT_FALSE(h.context.look_given);

    h.context.player_entity = h.scene.CreateEntity("Player");
    h.context.player_view_takes_looks = true;
    ASSERT_EQ(h.Run("look(30, -5)"), "");
    EXPECT_TRUE(h.context.look_given);
    // Script yaw turns the other way: -90 - 30 = -120.
    EXPECT_FLOAT_EQ(h.context.look_yaw, -120.0f);
    EXPECT_FLOAT_EQ(h.context.look_pitch, -5.0f);
    // The look only waits in the context, so the camera still has the yaw of the first call.
    EXPECT_FLOAT_EQ(h.camera.yaw, -90.0f);
    EXPECT_NE(h.Run("look(1, 'up')").find("stack index 2, expected number"), std::string::npos);
}

TEST(GameFlow, RequestsAndTheCapturedScreen) {
    Host h;
    h.Start();
    ASSERT_EQ(h.Run("quit(); restart(); respawn(); capture_screen(); capture_scene()"), "");
    EXPECT_TRUE(h.context.quit_request && h.context.restart_request && h.context.respawn_request);
    EXPECT_TRUE(h.context.capture_screen_request && h.context.capture_scene_request);

    // There is no colour to read until a captured screen has arrived.
    EXPECT_EQ(h.Eval("screen_color(0.5, 0.5)"), "nil");
    // Two by two: the top row red and green, the bottom row blue and white.
    h.context.screen_width = 2;
    h.context.screen_height = 2;
    h.context.screen_pixels = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    struct Case {
        const char* uv;
        const char* rgb;
    };
    // v runs upwards while the rows are stored from the top, so (0, 0) is the bottom left, blue.
    // Coordinates are held to the picture: (-5, 7) reads as (0, 1), red, and (1, 1) stays on the
    // last column, green. NaN counts as 0, and a v of 0.5 falls in the bottom row.
    const Case cases[] = {{"0, 0", "0 0 1"}, {"1, 1", "0 1 0"}, {"0, 1", "1 0 0"}, {"0.99, 0.01", "1 1 1"},
                          {"-5, 7", "1 0 0"}, {"0/0, 0.5", "0 0 1"}};
    for (const Case& c : cases)
        EXPECT_EQ(h.Eval("(function() local v = screen_color(" + std::string(c.uv) +
                         ") return string.format('%g %g %g', v.x, v.y, v.z) end)()"),
                  c.rgb)
            << c.uv;
    EXPECT_EQ(h.Eval("select('#', scene_sample(0.5, 0.5))"), "2");
    // The first argument has to be a whole number, so 1.5 is refused and not rounded.
    EXPECT_NE(h.Run("spacewarp_sample(1.5, 0, 0)").find("fits exactly an integer"), std::string::npos);
}

TEST(GameFlow, TheAimRayIsTheTrackedHandsOrTheCamerasInScriptAxes) {
    Host h;
    h.Start();
    h.camera.position = {1.0f, 2.0f, 3.0f};
    h.camera.yaw = -90.0f;  // looking along engine -Z
    h.camera.pitch = 0.0f;
    // Rounding to thousandths hides the small remainders that the sine and cosine of the yaw leave
    // in the direction.
    const std::string aim = "(function(hand) local o, d = camera.aim(hand) "
                            "local function r(x) return math.floor(x * 1000 + 0.5) / 1000 + 0.0 end "
                            "return string.format('%g %g %g / %g %g %g', r(o.x), r(o.y), r(o.z), r(d.x), r(d.y), "
                            "r(d.z)) end)";
    // The engine's (x, y, z) is the script's (x, -z, y): (1, 2, 3) becomes (1, -3, 2), and looking
    // along -Z becomes +Y.
    EXPECT_EQ(h.Eval(aim + "()"), "1 -3 2 / 0 1 0");
    h.context.vr_active = true;
    // Slot 1 is the right hand. The left one stays untracked and so falls back to the camera's
    // ray.
    h.context.vr_hand_valid[1] = true;
    h.context.vr_aim_origin[1] = {0.0f, 1.0f, 0.0f};
    h.context.vr_aim_direction[1] = {1.0f, 0.0f, 0.0f};
    EXPECT_EQ(h.Eval(aim + "('left')"), "1 -3 2 / 0 1 0");  // the left hand isn't tracked
    EXPECT_EQ(h.Eval(aim + "('Left')"), "0 0 1 / 1 0 0");   // any other word is the right hand
}
