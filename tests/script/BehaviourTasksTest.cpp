// The behaviour runtime's built-in tasks and services, run on stand-in objects that record what
// they are told: waiting, walking, turning, animation, speech, barks, the blackboard, calls, the
// combat brain and the senses.
#include <gtest/gtest.h>

#include <string>

#include "BehaviourTestRuntime.h"

using behaviourtest::Runtime;

namespace {

// `bot`: a stand-in object at the origin facing +Y, writing the calls it is given into `told`;
// `player` a stand-in player; `raycast` hits nothing unless `wall` is set.
struct TaskRuntime : Runtime {
    // The Lua functions only note what they are told. move_to never changes bot.position, so a
    // walking bot stays put until a test moves it. The player starts 10 m behind the bot.
    // ticks_until_done counts ticks until the tree has finished once, and stops at `most` so that
    // a task that never ends can't hang the test.
    TaskRuntime() {
        Run(R"(
told = {}
local function note(text) told[#told + 1] = text end
local function v(x, y, z) return {x = x, y = y, z = z} end
bot = {name = 'Bot', valid = true, position = v(0, 0, 0), rotation = v(0, 0, 0), forward = v(0, 1, 0), moving = false}
function bot:move_to(p) note(('move_to %g %g'):format(p.x, p.y)) end
function bot:stop() note('stop') end
function bot:play_animation(clip, o) note(('play %s %s %g %g'):format(clip, tostring(o.loop), o.fade, o.speed)) end
function bot:stop_animation(clip) note('stop_animation ' .. clip) end
function bot:animation_length() return 0.5 end
function bot:say(line, o) note(('say %s %s'):format(line, o.priority)) end
function bot:call(name, ...) note('call ' .. name .. ' ' .. tostring((...))) return true end
player = {position = v(0, -10, 0), velocity = v(0, 0, 0)}
function raycast(from, dir, length, o) note('ray ' .. table.concat(o.mask, '+')) if wall then return {distance = 0.2} end end
function ticks_until_done(dt, most) local n = 0 repeat behaviour._tick(dt) n = n + 1 until a.finished > 0 or n >= most return n end
)");
    }
    // The agent goes into the global `a`, which ticks_until_done and the checks read. A failed
    // assertion here leaves only this helper, not the test that called it.
    void Attach(const std::string& graph) { ASSERT_EQ(Run("a = behaviour.attach(bot, " + graph + ")"), ""); }
    // Reading empties the list, so each check covers just the calls made since the one before.
    std::string Told() { return Eval("(function() local t = table.concat(told, ', ') told = {} return t end)()"); }
};

} // namespace

TEST(BehaviourTasks, WaitLastsItsTimeAndARandomShare) {
    // Several seeds try different random shares. The wait lasts between 2 and 3 seconds, and with
    // the first tick passing no time that is 21 to 31 ticks of 0.1.
    for (int seed = 1; seed <= 5; ++seed) {
        TaskRuntime rt;
        rt.Run("math.randomseed(" + std::to_string(seed) + ")");
        rt.Attach("{'wait', time = 2, random = 1}");
        const int ticks = std::stoi(rt.Eval("ticks_until_done(0.1, 100)"));
        EXPECT_GE(ticks, 21) << "the first tick passes no time";
        EXPECT_LE(ticks, 31);
    }
}

TEST(BehaviourTasks, MoveToWalksFollowsAndGivesUp) {
    TaskRuntime rt;
    // The goal is about 0.42 m away (the root of 0.09 + 0.09), near enough to count as reached
    // without a step.
    rt.Attach("{'move_to', to = {0.3, 0.3, 0}}");
    rt.Run("behaviour._tick(0.1)");
    EXPECT_EQ(rt.Eval("a.last_result"), "success");
    EXPECT_EQ(rt.Told(), "") << "already there: no move_to";

    TaskRuntime stuck;
    stuck.Attach("{'move_to', to = {10, 0, 0}, run = true}");
    const int stuck_ticks = std::stoi(stuck.Eval("ticks_until_done(0.1, 100)"));
    // 1.5 s is 15 ticks after the first; summing 0.1 may fall just short of the limit and cost one
    // more, so both counts are accepted.
    EXPECT_TRUE(stuck_ticks == 16 || stuck_ticks == 17) << stuck_ticks << ": failure once 1.5 s have passed since the start";
    EXPECT_EQ(stuck.Eval("a.last_result .. ' ' .. bot.nav_speed"), "failure 3.5");
    EXPECT_EQ(stuck.Told(), "move_to 10 0");

    TaskRuntime follow;
    follow.Run("target = {valid = true, position = {x = 5, y = 0, z = 0}}");
    follow.Attach("{'move_to', target = '$goal', follow = true}");
    // '$goal' is read from the blackboard when the node runs, so setting it after attaching still
    // works as long as it comes before the first tick. The 40 ticks last 8 s, far beyond the 1.5 s
    // that made the plain walk fail.
    follow.Run("a.bb.goal = target; for i = 1, 4 do behaviour._tick(0.2) end; target.position = {x = 8, y = 0, z = 0}; "
               "for i = 1, 40 do behaviour._tick(0.2) end");
    EXPECT_EQ(follow.Eval("a.finished"), "0") << "a followed target never fails for want of moving";
    // A new move_to is sent when the target has moved, from 5 to 8, and not on each tick.
    EXPECT_EQ(follow.Told(), "move_to 5 0, move_to 8 0");
    // The bot is now 0.2 m from the target, so the task succeeds and tells it to stop, unlike the
    // first case where it had never set off.
    follow.Run("bot.position = {x = 8, y = 0.2, z = 0}; behaviour._tick(0.2)");
    EXPECT_EQ(follow.Eval("a.last_result"), "success");
    EXPECT_EQ(follow.Told(), "stop");
    // The finished tree starts over in this tick and walks again from the origin; a:stop() then
    // aborts it in mid-walk, and the abort has to halt the bot.
    follow.Run("bot.position = {x = 0, y = 0, z = 0}; behaviour._tick(0.2); a:stop()");
    EXPECT_EQ(follow.Told(), "move_to 8 0, stop") << "stopped on abort";

    // An engine object without a navigation agent reads `arrived` as true: the task fails at
    // once, even at the goal, and says why once however often the tree tries.
    TaskRuntime agentless;
    agentless.Run("bot.has_agent = false; bot.arrived = true");
    agentless.Attach("{'move_to', to = {10, 0, 0}}");
    agentless.Run("for i = 1, 3 do behaviour._tick(0.1) end");
    EXPECT_EQ(agentless.Told(), "") << "never told to walk";
    // Each of the three ticks starts and fails the task, so failures are counted three times while
    // the message is printed once.
    EXPECT_EQ(agentless.Eval("a.finished .. ' ' .. a.last_result"), "3 failure") << "a finished tree starts again";
    EXPECT_EQ(agentless.Printed(), "behaviour: Bot: move_to: no agent: add kx_ai_agent or add_agent{}\n");
}

TEST(BehaviourTasks, FaceTurnsAtItsSpeed) {
    TaskRuntime rt;
    rt.Attach("{'face', to = {0, -10, 0}}");  // straight behind: d = -180
    EXPECT_EQ(rt.Eval("ticks_until_done(0.1, 100)"), "6");
    // The exact value shows that the last step lands on the wanted heading and does not overshoot
    // it.
    EXPECT_EQ(rt.Eval("bot.rotation.z"), "180.0");
    TaskRuntime turned;
    // The direction -X is heading 90 when +Y is 0. The body's turn of 90 is taken off, which
    // leaves the present rotation, so one tick is enough.
    turned.Run("bot.body_turn = 90");
    turned.Attach("{'face', to = {-10, 0, 0}, speed = 90}");  // heading 90, less the body's turn: 0
    EXPECT_EQ(turned.Eval("ticks_until_done(0.1, 100)"), "1");
}

TEST(BehaviourTasks, PlaySayBarkSetAndLog) {
    TaskRuntime rt;
    rt.Attach("{'play', animation = 'wave', loop = true}");
    // The node succeeds at once for a looping clip, and the stop afterwards must not produce a
    // stop_animation.
    rt.Run("behaviour._tick(0.1); a:stop()");
    EXPECT_EQ(rt.Eval("a.last_result"), "success");
    EXPECT_EQ(rt.Told(), "play wave true 0.2 1") << "a looping clip keeps playing after the node";

    TaskRuntime once;
    // `clip` is accepted in place of `animation`.
    once.Attach("{'play', clip = 'bow'}");
    const int clip_ticks = std::stoi(once.Eval("ticks_until_done(0.1, 100)"));
    // The length of 0.5 s is 5 ticks after the first, with one more allowed for rounding.
    EXPECT_TRUE(clip_ticks == 6 || clip_ticks == 7) << clip_ticks << ": the clip's own length";

    TaskRuntime say;
    say.Attach("{'say', line = '12345678901234567890'}");
    // The line has 20 bytes: 0.6 + 20 x 0.06 = 1.8 s, which is 18 ticks after the first.
    EXPECT_EQ(say.Eval("ticks_until_done(0.1, 100)"), "19") << "0.6 s and 0.06 s a byte";
    EXPECT_EQ(say.Told(), "say 12345678901234567890 1");

    // A bark that the trigger turns down still counts as success unless `required` is set, but a
    // missing barks table is always a failure here. The last three nodes lack a line, a clip or a
    // target that can be found.
    const struct {
        const char* setup;
        const char* node;
        const char* result;
    } cases[] = {
        {"barks = nil", "{'bark', event = 'hello'}", "failure"},
        {"barks = {trigger = function() return false end}", "{'bark', event = 'hello'}", "success"},
        {"barks = {trigger = function() return false end}", "{'bark', event = 'hello', required = true}", "failure"},
        {"barks = {trigger = function(o, e, opt) return e == 'hi' and opt.to == 'P' end}", "{'bark', bark = 'hi', to = 'P', required = true}",
         "success"},
        {"", "{'say'}", "failure"},
        {"", "{'play'}", "failure"},
        {"", "{'move_to', to = 'Nobody'}", "failure"},
    };
    for (const auto& c : cases) {
        TaskRuntime t;
        t.Run(c.setup);
        t.Attach(c.node);
        t.Run("behaviour._tick(0.1)");
        EXPECT_EQ(t.Eval("a.last_result"), c.result) << c.setup << " " << c.node;
    }

    TaskRuntime set;
    // The steps feed each other: b is copied from a, and the log prints b. All four finish within
    // one tick, and the result reads 1, 1, the bot's x of 0, then success.
    set.Attach("{'sequence', {'set', key = 'a', value = 1}, {'set', key = 'b', value = 1, from = '$a'}, "
               "{'set', key = 'c', position_of = 'self'}, {'log', text = '$b'}}");
    set.Run("behaviour._tick(0.1)");
    EXPECT_EQ(set.Eval("a.bb.a .. a.bb.b .. a.bb.c.x .. a.last_result"), "110success");
    EXPECT_EQ(set.Printed(), "behaviour: Bot: 1\n");
}

TEST(BehaviourTasks, CallFindsItsFunctionAndMapsTheResult) {
    // A dotted name is looked up through the globals first; if there is no table on the way, as
    // with ai = 5, the object's own script is called. Only false, an error or a missing function
    // fail: a number counts as success. The nil in "call ai.patrol nil" is the absent first
    // argument.
    const struct {
        const char* setup;
        const char* fn;
        const char* result;
        const char* told;
    } cases[] = {
        {"", "'ai.patrol'", "success", "call ai.patrol nil"},           // no global ai: the object's own script
        {"ai = {patrol = function() return false end}", "'ai.patrol'", "failure", ""},
        {"ai = 5", "'ai.patrol'", "success", "call ai.patrol nil"},
        {"", "function(o, bb, ag, args) return args == nil and 'success' end", "success", ""},
        {"", "function() return 3 end", "success", ""},
        {"bot.call = nil", "'missing'", "failure", ""},
        {"", "function() error('bad') end", "failure", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fn);
        TaskRuntime rt;
        rt.Run(c.setup);
        rt.Attach(std::string("{'call', fn = ") + c.fn + "}");
        rt.Run("behaviour._tick(0.1)");
        EXPECT_EQ(rt.Eval("a.last_result"), c.result);
        EXPECT_EQ(rt.Told(), c.told);
    }
    TaskRuntime missing;
    missing.Run("bot.call = nil");
    missing.Attach("{'call', fn = 'nothing.here'}");
    missing.Run("behaviour._tick(0.1)");
    EXPECT_EQ(missing.Printed(), "behaviour: Bot: no function \"nothing.here\"\n");

    TaskRuntime running;
    running.Run("n = 0");
    running.Attach("{'call', fn = 'step'}");
    // A function registered on the agent under the name is used too. It is added after attaching,
    // since `a` doesn't exist before.
    running.Run("a.functions.step = function(o, bb, ag, args, dt) n = n + 1 if n < 4 then return 'running' end end");
    // The first tick calls the function twice and the next two once each, so n goes 2, 3, 4. The
    // fourth call returns nothing, which ends the task with success.
    running.Run("behaviour._tick(0.1); first = n; behaviour._tick(0.1); behaviour._tick(0.1)");
    EXPECT_EQ(running.Eval("first .. ' ' .. n .. ' ' .. a.last_result"), "2 4 success");
}

TEST(BehaviourTasks, CombatDrivesTheBrain) {
    TaskRuntime rt;
    // The brain starts passive so that the test can see the task switch that off. bot:combat would
    // note 'new' if it were given options; no such entry appears below, so the existing brain is
    // used as it is.
    rt.Run(R"(brain = {alive = true, state = 'idle', passive = true}
function brain:calm() told[#told + 1] = 'calm' self.state = 'idle' end
function brain:engage() told[#told + 1] = 'engage' self.state = 'combat' end
function brain:alert(p) told[#told + 1] = 'alert ' .. p.x end
function brain:set(o) told[#told + 1] = 'set cover ' .. tostring(o.cover) end
function bot:combat(options) if options then told[#told + 1] = 'new ' .. options.team end return brain end)");
    rt.Attach("{'combat', tactic = 'alert'}");
    rt.Run("behaviour._tick(0.1)");
    EXPECT_EQ(rt.Eval("a.last_result"), "failure") << "no threat on the blackboard";
    // The failed tree starts again in this tick and now finds the threat, so one alert is enough
    // to finish it.
    rt.Run("a.bb.threat = {x = 4, y = 0, z = 0}; behaviour._tick(0.1)");
    EXPECT_EQ(rt.Eval("a.last_result .. ' ' .. tostring(brain.passive)"), "success false");
    EXPECT_EQ(rt.Told(), "alert 4");
    // engage sets the state to 'combat', so the idle state has to be put back after the tick;
    // doing it before would be overwritten.
    rt.Run("a:set_graph({'combat', tactic = 'hold'}); behaviour._tick(0.1); brain.state = 'idle'");
    EXPECT_EQ(rt.Told(), "set cover false, engage");
    // Two ticks of 0.3 s pass the half second out of combat. The count of 3 is the failed alert,
    // the good alert and this hold.
    rt.Run("behaviour._tick(0.3); behaviour._tick(0.3)");
    EXPECT_EQ(rt.Eval("a.finished .. ' ' .. a.last_result"), "3 success") << "out of combat: done after half a second";
    rt.Run("a:set_graph({'combat'}); behaviour._tick(0.1); a:stop()");
    EXPECT_EQ(rt.Told(), "engage, calm") << "calm on abort";
}

TEST(BehaviourTasks, TheSenses) {
    // The rows work in pairs around a limit: 1 m behind is seen but 10 m behind is not, and 7 m is
    // near but 9 m is not. A wall blocks sight even at 1 m. Hearing needs a moving player, and at
    // 9 m a wall or crouching silences the steps. The distance to {3, 4, 0} is 5.
    const struct {
        const char* setup;
        const char* key;
        const char* value;
    } cases[] = {
        {"player.position = {x = 0, y = -10, z = 0}", "sees_player", "false"},  // behind, outside the cone
        {"player.position = {x = 0, y = -1, z = 0}", "sees_player", "true"},    // behind, but within 1.5 m
        {"player.position = {x = 0, y = -1, z = 0}; wall = true", "sees_player", "false"},
        {"player.position = {x = 0, y = 10, z = 0}", "sees_player", "true"},
        {"player.position = {x = 0, y = 39, z = 0}", "sees_player", "false"},  // a still player: range × 0.8
        {"player.position = {x = 0, y = 3, z = 0}", "hears_player", "false"},  // standing still
        {"player.position = {x = 0, y = 3, z = 0}; player.velocity = {x = 2, y = 0, z = 0}", "hears_player", "true"},
        {"player.position = {x = 0, y = 9, z = 0}; player.velocity = {x = 2, y = 0, z = 0}; wall = true", "hears_player", "false"},
        {"player.position = {x = 0, y = 9, z = 0}; player.velocity = {x = 2, y = 0, z = 0}; player_crouching = function() return true end",
         "hears_player", "false"},
        {"player.position = {x = 0, y = 7, z = 0}", "player_near", "true"},
        {"player.position = {x = 0, y = 9, z = 0}", "player_near", "false"},
        {"time_of_day = {hour = function() return 7.5 end}", "hour", "7.5"},
        {"time_of_day = nil", "hour", "nil"},
        {"", "distance", "5.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        TaskRuntime rt;
        rt.Run(c.setup);
        // Services are normally given by name, and the name is also the blackboard key. The hour
        // is the exception, written by 'clock', and distance needs a second entry that says where
        // to measure to.
        rt.Attach(std::string("{'wait', time = 10, services = {'") +
                  (std::string(c.key) == "hour" ? "clock" : c.key) + "'" +
                  (std::string(c.key) == "distance" ? ", {type = 'distance', to = {3, 4, 0}}" : "") + "}}");
        // One tick is enough because the services already run in the node's first tick; the long
        // wait keeps the node active.
        rt.Run("behaviour._tick(0.1)");
        EXPECT_EQ(rt.Eval(std::string("a.bb['") + c.key + "']"), c.value) << rt.Printed();
    }
    TaskRuntime kept;
    kept.Run("player.position = {x = 0, y = 5, z = 0}");
    // The interval equals the tick, so the service runs again in the second tick and notices that
    // the player has gone.
    kept.Attach("{'wait', time = 10, services = {{type = 'sees_player', interval = 0.1}}}");
    kept.Run("behaviour._tick(0.1); player.position = {x = 0, y = -20, z = 0}; behaviour._tick(0.1)");
    // sees_player turns false, but the last place seen stays at y = 5 and does not follow the
    // player to -20.
    EXPECT_EQ(kept.Eval("tostring(a.bb.sees_player) .. ' ' .. a.bb.sees_player_at.y"), "false 5") << "the place is kept";
    EXPECT_NE(kept.Told().find("ray static+dynamic+kinematic"), std::string::npos);
}
