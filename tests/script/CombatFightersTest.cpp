// The built-in combat AI: fighters' options, sight, hearing, memory, states, squads, the sense
// budget, tactics with cover, shots, falling back, gone brains and client runs.
#include <gtest/gtest.h>

#include <string>

#include "ScriptTestHost.h"
#include "script/SubsystemBindings.h"

using namespace kx;
using scripttest::Host;

namespace {

// A level with fighters; targets come from the option "targets" reading the global `targets`.
struct FightHost : Host {
    FightHost() {
        // Full ambient light keeps darkness from shortening sight; with ambient 0 the range falls
        // to 35%, as LightAndFogShortenSight checks.
        scene.environment.ambient = 1.0f;
        Start();
        EXPECT_EQ(Run("targets = {}\n"
                      "function list() return targets end\n"
                      "shots = {}\n"
                      "function shot(e, t, info) shots[#shots + 1] = info end"),
                  "");
    }
    // A fighter entity at the script point (x, y, z) made the global `name`.
    entt::entity Fighter(const char* name, float x, float y, float z = 0.0f) {
        Transform t;
        // Scripts have z up and the engine has y up, so the axes are swapped and one is negated:
        // the script point (0, 10, 0) becomes (0, 0, -10) in the engine.
        t.position = glm::vec3(x, z, -y);
        const entt::entity e = scene.CreateEntity(name, t);
        // The global has the same name as the entity, so the Lua chunks in the tests can use it
        // directly.
        SetEntity(name, e);
        return e;
    }
    // The game clock moves before each update, so the scripts see the time of the frame they run
    // in. With the default step, Tick(3) is 0.3 s, which is longer than a brain's sense interval
    // of 0.2 s and so gives it a chance to look and listen.
    void Tick(int frames, float dt = 0.1f) {
        for (int i = 0; i < frames; ++i) {
            context.game_time += dt;  // the game clock the shots' timers run on
            scripts.Update(dt);
        }
    }
};

// The brain of `fighter` with the options in `opts` (a Lua table's inside).
std::string Attach(const std::string& fighter, const std::string& opts) {
    // The brain lands in the global b and replaces the one before, so tests with several brains
    // copy it after each call. Empty opts leave a trailing comma in the table, which Lua allows.
    // The function list is called for the targets, so a test can replace the global targets after
    // attaching.
    return "b = combat.attach(" + fighter + ", {targets = list, shoot = shot, " + opts + "})";
}

} // namespace

TEST(CombatFighters, TheScriptLoadsAndAttachDefaults) {
    FightHost h;
    h.Fighter("red", 0, 0);
    ASSERT_EQ(h.Run("b = red:combat{}"), "");
    // The rows are read from a brain made with an empty options table. sense_left is compared with
    // the interval and not with one value, and attaching to an entity that already has a brain
    // gives back the same one.
    const struct {
        const char* field;
        const char* value;
    } cases[] = {
        {"b.team", "enemies"}, {"b.role", "assault"}, {"b.accuracy", "0.5"}, {"b.aggression", "0.5"},
        {"b.health", "1"},     {"b.retreat_at", "0.5"}, {"b.ideal", "12"},    {"b.use_cover", "true"},
        {"b.memory", "10"},    {"b.hearing", "1"},      {"b.sight.fov", "120"}, {"b.sight.range", "40"},
        {"b.eye", "1.6"},      {"b.crouch_eye", "1.0"}, {"b.walk_speed", "1.5"}, {"b.state", "idle"},
        {"b.key", "brain1"},   {"b.alive", "true"},    {"b.side", "-1"},      {"b.passive", "false"},
        {"b.sense_dt", "0.2"}, {"b.sense_left < 0.2", "true"}, {"combat.brain(red) == b", "true"},
        {"#combat.brains()", "1"}, {"combat.attach(red) == b", "true"}, {"b.home == red.position", "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.Eval(c.field), c.value) << c.field;
    // Passing false removes the brain and returns nil. The script's own reference b stays readable
    // afterwards, and its alive field tells that the brain is gone.
    EXPECT_EQ(h.Eval("combat.attach(red, false)"), "nil");
    EXPECT_EQ(h.Eval("#combat.brains()"), "0");
    EXPECT_EQ(h.Eval("b.alive"), "false");
}

TEST(CombatFighters, OptionsOfTheWrongTypeFallBackWithAWarning) {
    FightHost h;
    h.Fighter("red", 0, 0);
    // Two kinds of bad value are told apart. A wrong type, a NaN (0/0) or an infinity (1/0) gives
    // the default and a warning naming the option, whereas a finite number out of range is clamped
    // silently, 5 to 1 and -2 to 0. A bad field inside sight falls back alone: fov returns to 120
    // while the range of 20 is kept. Numeric strings such as '1.7' are not converted.
    const struct {
        const char* option;
        const char* field;
        const char* value;
        const char* warning;  // "" when none is due
    } cases[] = {
        {"accuracy = 'high'", "b.accuracy", "0.5", "'accuracy'"},
        {"accuracy = 5", "b.accuracy", "1", ""},
        {"aggression = -2", "b.aggression", "0", ""},
        {"aggression = 0/0", "b.aggression", "0.5", "'aggression'"},
        {"ideal = 1/0", "b.ideal", "12", "'ideal'"},
        {"team = 7", "b.team", "enemies", "'team'"},
        {"cover = 'no'", "b.use_cover", "true", "'cover'"},
        {"sight = {fov = 'wide', range = 20}", "b.sight.fov .. ' ' .. b.sight.range", "120 20", "'sight.fov'"},
        {"memory = 3", "b.memory", "3", ""},
        {"sight = {eye = 1.7}, crouch_eye = 0.9", "b.eye .. ' ' .. b.crouch_eye", "1.7 0.9", ""},
        {"eye = '1.7'", "b.eye", "1.6", "'eye'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(h.Run(std::string("b = combat.attach(red, {") + c.option + "})"), "");
        // Both output streams are joined, so the check holds whichever of them the warning is
        // written to.
        const std::string log = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(h.Eval(c.field), c.value);
        if (*c.warning) EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        else EXPECT_EQ(log.find("combat.attach"), std::string::npos) << log;
        // The brain is removed after each row because attaching to an entity that has one returns
        // the existing brain, and the next row needs a new one.
        ASSERT_EQ(h.Run("combat.attach(red, false)"), "");
    }
}

// The brain faces the scripts' forward of an unturned entity; points are placed along it.
TEST(CombatFighters, TheSightConesEdge) {
    FightHost h;
    h.Fighter("red", 0, 0);
    ASSERT_EQ(h.Run(Attach("red", "sight = {light = false}") + "\n"
                    "f = red.forward\n"
                    "function at(angle, d)\n"
                    "  local a = math.rad(angle)\n"
                    "  local x = f.x * math.cos(a) - f.y * math.sin(a)\n"
                    "  local y = f.x * math.sin(a) + f.y * math.cos(a)\n"
                    "  return vec3(x * d, y * d, 0)\n"
                    "end"),
              "");
    // The cone of 120 degrees reaches 60 to either side, so 55 is seen and 65 is not. Straight
    // behind, a point is still noticed at 2 m but not at 3. Along the axis the limit is the range
    // of 40 m, tried from both sides with 39 and 41.
    const struct {
        double angle, distance;
        const char* seen;
    } cases[] = {
        {0, 10, "true"},   {55, 10, "true"},  {-55, 10, "true"}, {65, 10, "false"}, {-65, 10, "false"},
        {180, 2, "true"},  {180, 3, "false"}, {0, 39, "true"},   {0, 41, "false"},
    };
    for (const auto& c : cases) {
        const std::string call = "b:sees(at(" + std::to_string(c.angle) + ", " + std::to_string(c.distance) + "))";
        EXPECT_EQ(h.Eval(call), c.seen) << call;
    }
    // Fighting widens the cone to 220 degrees and the range by half.
    ASSERT_EQ(h.Run("b.state = 'combat'"), "");
    // The state is written directly, and sees() reads it on the next call without a tick. The cone
    // now reaches 110 degrees to either side, so 100 is seen and 120 is not, and the range is 40 *
    // 1.5 = 60 m.
    EXPECT_EQ(h.Eval("b:sees(at(100, 10))"), "true");
    EXPECT_EQ(h.Eval("b:sees(at(120, 10))"), "false");
    EXPECT_EQ(h.Eval("b:sees(at(0, 59))"), "true");
}

TEST(CombatFighters, LightAndFogShortenSight) {
    FightHost h;
    h.Fighter("red", 0, 0);
    ASSERT_EQ(h.Run(Attach("red", "") + "\nf = red.forward\nfunction at(d) return vec3(f.x * d, f.y * d, 0) end"), "");
    // Each row brackets a computed range. Darkness gives 40 * 0.35 = 14 m; crouching makes it 14 *
    // 0.6 = 8.4, running 14 * 1.25 = 17.5, thick fog 14 * 0.25 = 3.5 and light fog 14 * exp(-0.3),
    // about 10.4.
    const struct {
        float ambient, fog;
        const char* target;
        double seen_at, unseen_at;
    } cases[] = {
        {0.0f, 0.0f, "", 13.5, 14.5},                         // dark: 35% of 40 m
        {0.0f, 0.0f, "crouching = true,", 8.2, 8.6},          // crouched: 60% of that
        {0.0f, 0.0f, "speed = 3,", 17.0, 18.0},               // running: a quarter farther
        {0.0f, 0.05f, "", 3.3, 3.7},                          // thick fog: a quarter of what is left
        {0.0f, 0.01f, "", 10.2, 10.6},                        // light fog: exp(-0.3)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " fog " + std::to_string(c.fog));
        h.scene.environment.ambient = c.ambient;
        h.scene.environment.fog = c.fog;
        h.Tick(6);  // the light cache ages out
        // The light must really read 0 here, or the distances below would be measured against a
        // value left from before the change.
        ASSERT_EQ(h.Eval("perception.light(at(14))"), "0.0");
        for (const auto& [d, seen] : {std::pair{c.seen_at, "true"}, std::pair{c.unseen_at, "false"}}) {
            const std::string call = "b:sees({" + std::string(c.target) + " pos = at(" + std::to_string(d) + ")})";
            EXPECT_EQ(h.Eval(call), seen) << call;
        }
    }
    // perception.sees tests the same way for anyone: from a point, all round, lit 0 here.
    EXPECT_EQ(h.Eval("perception.sees(vec3(0, 0, 1.6), vec3(0, -10, 0), {fov = 360})"), "true");
    // The third result is the distance: the points (0, 0) and (3, 4) lie 5 m apart.
    EXPECT_EQ(h.Eval("select(3, perception.sees(vec3(0, 0, 0), vec3(3, 4, 0)))"), "5.0");
    // A missing observer gives a plain false and raises no error.
    EXPECT_EQ(h.Eval("perception.sees(nil, vec3(0, 0, 0))"), "false");
}

TEST(CombatFighters, StatesMoveFromCalmToAlertToEngagedAndBack) {
    FightHost h;
    h.Fighter("red", 0, 0);
    // The target stands 20 m behind the brain, far beyond the 2 m or so at which something behind
    // is noticed. The on_state callback collects every change as "old>new" for the check of the
    // whole path at the end.
    ASSERT_EQ(h.Run(Attach("red", "sight = {light = false}, memory = 2") + "\n"
                    "f = red.forward\n"
                    "behind = vec3(-f.x * 20, -f.y * 20, 0)\n"
                    "targets = {{id = 'blue', pos = behind}}\n"
                    "states = {} b.opts.on_state = function(e, new, old) states[#states + 1] = old .. '>' .. new end"),
              "");
    h.Tick(3);
    EXPECT_EQ(h.Eval("b.state"), "idle") << "behind it, out of sight and quiet";
    // This noise names no source, so the brain learns a place but no target and becomes alert
    // instead of engaging. The place is square to its forward direction.
    ASSERT_EQ(h.Run("side = vec3(f.y * 20, -f.x * 20, 0) combat.noise(side, 1, 'clatter')"), "");
    h.Tick(3);
    EXPECT_EQ(h.Eval("b.state"), "alert");
    EXPECT_EQ(h.Eval("b.events.hear"), "1");
    EXPECT_EQ(h.Eval("b.alert_pos == side"), "true") << "it turns to the noise, its back still to the target";
    const double alerted_at = std::stod(h.Eval("b.state_at"));
    h.Tick(8);
    EXPECT_EQ(h.Eval("b.state"), "alert") << "it pauses at least 0.8 s";
    // Together with the 8 frames before, at least 1.8 s have passed since the alert, which is more
    // than the longest pause of 1.6 s.
    h.Tick(10);
    EXPECT_EQ(h.Eval("b.state"), "investigate") << "and at most 1.6 s";
    EXPECT_GT(std::stod(h.Eval("b.state_at")), alerted_at + 0.8);
    // A gunshot from the target engages at once, and it shares nothing: no squad.
    ASSERT_EQ(h.Run("combat.noise(behind, 1, 'gunshot', targets[1])"), "");
    h.Tick(3);
    EXPECT_EQ(h.Eval("b.state"), "combat");
    EXPECT_EQ(h.Eval("b.known.blue ~= nil"), "true");
    // Once it is forgotten, the brain searches its last known place and goes back to idle.
    ASSERT_EQ(h.Run("b.blind_eyes = true b.deaf = true"), "");
    h.Tick(25);
    EXPECT_EQ(h.Eval("b.known.blue"), "nil") << "forgotten after its memory";
    EXPECT_EQ(h.Eval("b.events.forget"), "1");
    // Either state is accepted here because the search may already be over. The list of changes
    // below proves that it took place.
    EXPECT_EQ(h.Eval("b.state == 'search' or b.state == 'idle'"), "true");
    h.Tick(60);
    EXPECT_EQ(h.Eval("b.state"), "idle");
    EXPECT_EQ(h.Eval("table.concat(states, ' ')"),
              "idle>alert alert>investigate investigate>combat combat>search search>idle");
    // engage() works although the brain is still blind and deaf, since the target is handed to it.
    // calm() then empties what it knows and leaves it passive.
    ASSERT_EQ(h.Run("b:engage(targets[1])"), "");
    EXPECT_EQ(h.Eval("b.state"), "combat");
    ASSERT_EQ(h.Run("b:calm()"), "");
    EXPECT_EQ(h.Eval("b.state .. ' ' .. tostring(b.passive) .. ' ' .. tostring(next(b.known))"), "idle true nil");
}

TEST(CombatFighters, MemoryDecaysAndTheSquadShares) {
    FightHost h;
    h.Fighter("red1", 0, 0);
    h.Fighter("red2", 30, 0);
    // The second brain is blind and stands 30 m from the first, so it learns of the target through
    // the squad, within the 45 m over which mates share.
    ASSERT_EQ(h.Run(Attach("red1", "squad = 'a', memory = 3, sight = {light = false}") + " b1 = b\n" +
                    Attach("red2", "squad = 'a', memory = 3, blind_eyes = true") + " b2 = b\n"
                    "f = red1.forward\n"
                    "targets = {{id = 'blue', pos = vec3(f.x * 4, f.y * 4, 0)}}"),
              "");
    h.Tick(3);
    EXPECT_EQ(h.Eval("b1.state"), "combat") << "within 5 m it is noticed at once";
    EXPECT_EQ(h.Eval("b2.state"), "combat") << "its squad mate within 45 m engages too";
    EXPECT_EQ(h.Eval("combat.squad('a').known.blue.position == targets[1].pos"), "true");
    EXPECT_EQ(h.Eval("#combat.squad('a').members"), "2");
    EXPECT_EQ(h.Eval("combat.squad('b')"), "nil");
    // The ears are closed too, or a sound could renew the memory of 3 s. The checks then fall on
    // either side of that limit, at 2.0 s and at 3.5 s.
    ASSERT_EQ(h.Run("b1.blind_eyes = true b1.deaf = true b2.deaf = true"), "");
    h.Tick(20);
    EXPECT_EQ(h.Eval("b1.known.blue ~= nil"), "true") << "2 s after it last saw";
    h.Tick(15);
    EXPECT_EQ(h.Eval("b1.known.blue"), "nil") << "3.5 s: forgotten";
    EXPECT_EQ(h.Eval("combat.squad('a').known.blue ~= nil"), "true") << "the squad's record only ages";
}

TEST(CombatFighters, TheSensePassTakesAtMost64BrainsAFrame) {
    FightHost h;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "f" + std::to_string(i);
        h.Fighter(name.c_str(), float(i), 0);
        ASSERT_EQ(h.Run("combat.attach(" + name + ", {deaf = false})"), "");
    }
    // The noise is too faint and far to matter, but a brain that has had its sense pass sets
    // heard_to to 1, whether or not it heard anything. That makes the field a count of the brains
    // served.
    ASSERT_EQ(h.Run("combat.noise(vec3(500, 500, 0), 0.01)"), "");
    // A single step of 0.5 s is longer than the sense interval of 0.2 s, so all 100 brains are due
    // in the same frame and the limit of 64 decides who is served.
    h.Tick(1, 0.5f);
    EXPECT_EQ(h.Eval("(function() local n = 0 for _, b in ipairs(combat.brains()) do "
                     "if b.heard_to == 1 then n = n + 1 end end return n end)()"),
              "64");
    // No time passes in this frame, so no new turn can come due. The 36 brains served now are
    // those left waiting by the frame before.
    h.Tick(1, 0.0f);
    EXPECT_EQ(h.Eval("(function() local n = 0 for _, b in ipairs(combat.brains()) do "
                     "if b.heard_to == 1 then n = n + 1 end end return n end)()"),
              "100")
        << "the rest on the next frame";
}

TEST(CombatFighters, ADestroyedBrainIsDroppedWithItsClaimAndMemory) {
    FightHost h;
    const entt::entity red = h.Fighter("red", 0, 0);
    h.Fighter("blue", 0, 10);
    // The brain's key is planted in each place that can outlive the entity: the owner of the cover
    // point, the squad's known targets and the other brain's own memory. The tick after the
    // destruction has to clear all three.
    ASSERT_EQ(h.Run(Attach("red", "team = 'red', squad = 'a'") + " r = b\n" +
                    "q = combat.attach(blue, {team = 'blue', squad = 'a', fight_teams = true, targets = list})\n"
                    "p = cover.add{position = vec3(1, 0, 0)}\n"
                    "cover.claim(p, r.key)\n"
                    "r.cover = cover.get(p)\n"
                    "combat.squad('a').known[r.key] = {position = vec3(0, 0, 0), time = 0}\n"
                    "q.known[r.key] = {pos = vec3(0, 0, 0), time = 0}"),
              "");
    EXPECT_EQ(h.Eval("cover.owner(p)"), "brain1");
    // The entity goes straight out of the registry without a detach call, so the combat script has
    // to notice it by itself. The Lua table r survives, and its key still serves for the lookups
    // below.
    h.scene.registry.destroy(red);
    h.Tick(1);
    EXPECT_EQ(h.Eval("#combat.brains()"), "1");
    EXPECT_EQ(h.Eval("r.alive"), "false");
    EXPECT_EQ(h.Eval("cover.owner(p)"), "nil");
    EXPECT_EQ(h.Eval("combat.squad('a').known[r.key]"), "nil");
    EXPECT_EQ(h.Eval("q.known[r.key]"), "nil");
    h.Tick(5);  // nothing reads the gone entity
    EXPECT_EQ(h.Eval("#combat.brains()"), "1");
}

TEST(CombatFighters, AClientRunTicksNoBrains) {
    FightHost h;
    h.Fighter("red", 0, 0);
    // The client check is replaced after the brain is attached, so an existing brain has to stop
    // as well. The noise is 3 m away, close enough to alert it once it thinks again.
    ASSERT_EQ(h.Run(Attach("red", "") + "\nnet.is_client = function() return true end\n"
                    "combat.noise(red.position + vec3(3, 0, 0), 1)"),
              "");
    h.Tick(5);
    EXPECT_EQ(h.Eval("b.state .. ' ' .. b.events.hear"), "idle 0");
    EXPECT_NEAR(std::stod(h.Eval("combat.time()")), 0.5, 1e-5) << "the clock goes on";
    ASSERT_EQ(h.Run("net.is_client = function() return false end"), "");
    // The noise from the start of the test is still waiting and is heard as soon as brains run
    // again; nothing new was made in between.
    h.Tick(3);
    EXPECT_EQ(h.Eval("b.state"), "alert");
}

TEST(CombatFighters, ABrokenCombatScriptIsLoggedAndTheGameGoesOn) {
    FightHost h;
    // The first text fails while it is compiled and the second while it runs. Both must end in a
    // log line starting with the script's name and not in an error that reaches the caller.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"this is not lua", "combat.lua: "},
        {"error('no fighters today')", "no fighters today"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        RunCombatScript(h.L(), c.text);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("combat.lua: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
    }
    h.Tick(2);
    // The fighters' functions come from the load done when the host started, and a later failed
    // run does not take them away.
    EXPECT_EQ(h.Eval("type(combat._tick)"), "function") << "the built-in script is still there";
    EXPECT_EQ(h.Eval("1 + 1"), "2");
}

TEST(CombatFighters, ABrainTakesCoverPeeksAndShoots) {
    FightHost h;
    h.Fighter("red", 0, 0);
    // The cover point lies 2 m from the brain and faces the target, which stands 12 m beyond it.
    // The callback joins each tactic with its reason, so a move towards cover is stored as
    // "movecover", while "cover" and "peek" come without one.
    ASSERT_EQ(h.Run(Attach("red", "sight = {light = false}, aggression = 0.5") + "\n"
                    "p = cover.add{position = vec3(2, 0, 0), dir = vec3(0, 1, 0), height = 'low'}\n"
                    "targets = {{id = 'blue', pos = vec3(2, 12, 0)}}\n"
                    "tactics = {} b.opts.on_tactic = function(e, t, why) tactics[#tactics + 1] = t .. (why or '') end\n"
                    "b:engage(targets[1])"),
              "");
    h.Tick(2);
    EXPECT_EQ(h.Eval("cover.owner(p)"), "brain1");
    EXPECT_EQ(h.Eval("b.cover.id == p and b.cover_why"), "cover");
    h.Tick(60);
    EXPECT_GE(std::stoi(h.Eval("#shots")), 1);
    EXPECT_EQ(h.Eval("shots[1].suppress"), "false");
    EXPECT_EQ(h.Eval("shots[1].visible"), "true");
    // The chance is the default accuracy of 0.5 lowered by distance: 0.5 * (1 - 12 / 50) = 0.38,
    // with 0.05 allowed because the brain may stand a little off the point.
    EXPECT_NEAR(std::stod(h.Eval("shots[1].chance")), 0.5 * (1 - 12.0 / 50), 0.05);
    EXPECT_EQ(h.Eval("tactics[1] .. ' ' .. tactics[2] .. ' ' .. tactics[3]"), "movecover cover peek");
    EXPECT_GE(std::stoi(h.Eval("b.tactics_seen.peek")), 1);
    // Hurt below retreat_at it falls back once, with less nerve.
    ASSERT_EQ(h.Run("q = cover.add{position = vec3(2, -8, 0), dir = vec3(0, 1, 0)}\n"
                    "b.tactic = 'cover' b.busy_until = 0 b:hurt(0.4)"),
              "");
    h.Tick(2);
    EXPECT_EQ(h.Eval("b.retreated"), "true");
    EXPECT_NEAR(std::stod(h.Eval("b.aggression")), 0.3, 1e-6);
    EXPECT_EQ(h.Eval("b.events.retreat"), "1");
    EXPECT_EQ(h.Eval("cover.owner(q)"), "brain1");
    EXPECT_EQ(h.Eval("b.cover_why"), "retreat");
}

TEST(CombatFighters, WithoutCoverItFightsInTheOpen) {
    FightHost h;
    h.Fighter("red", 0, 0);
    // A free cover point stands 2 m away and facing the target's side, so the missing owner below
    // shows that the option kept the brain from it and not a lack of cover.
    ASSERT_EQ(h.Run(Attach("red", "cover = false, sight = {light = false}") + "\n"
                    "p = cover.add{position = vec3(2, 0, 0), dir = vec3(0, 1, 0)}\n"
                    "targets = {{id = 'blue', pos = vec3(0, 8, 0)}}\n"
                    "b:engage(targets[1])"),
              "");
    h.Tick(40);
    EXPECT_EQ(h.Eval("b.tactic"), "open");
    EXPECT_EQ(h.Eval("cover.owner(p)"), "nil");
    EXPECT_GE(std::stoi(h.Eval("#shots")), 1);
}

TEST(CombatFighters, SquadsSplitRoles) {
    // A lone fighter assaults. Three of middling aggression take one role each, while at full
    // aggression the assault place becomes a second flank, giving 1, 2 and 0.
    const struct {
        double aggression;
        int members;
        const char* roles;  // suppress, flank, assault counts
    } cases[] = {
        {0.5, 1, "0 0 1"},
        {0.5, 3, "1 1 1"},
        {1.0, 3, "1 2 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        FightHost h;
        for (int i = 0; i < c.members; ++i) {
            const std::string name = "r" + std::to_string(i);
            h.Fighter(name.c_str(), float(i) * 2, 0);
            ASSERT_EQ(h.Run(Attach(name, "squad = 'a', cover = false, aggression = " + std::to_string(c.aggression))), "");
        }
        // All members are engaged by hand, so the split does not depend on who sees the target
        // first.
        ASSERT_EQ(h.Run("targets = {{id = 'blue', pos = vec3(0, 20, 0)}} for _, b in ipairs(combat.brains()) do b:engage(targets[1]) end"), "");
        h.Tick(2);
        // The table holds just these three roles. A brain with another role would make Lua add to
        // nil and raise, so the row would fail instead of miscounting.
        EXPECT_EQ(h.Eval("(function() local n = {suppress = 0, flank = 0, assault = 0} "
                         "for _, b in ipairs(combat.brains()) do n[b.role] = n[b.role] + 1 end "
                         "return n.suppress .. ' ' .. n.flank .. ' ' .. n.assault end)()"),
                  c.roles);
    }
}

TEST(CombatFighters, ThreatCountsTheFightingNearAPoint) {
    FightHost h;
    h.Fighter("red", 0, 0);
    h.Fighter("far", 200, 0);
    ASSERT_EQ(h.Run(Attach("red", "") + " r = b\n" + Attach("far", "") + " q = b"), "");
    EXPECT_EQ(h.Eval("combat.threat(vec3(0, 0, 0))"), "0");
    ASSERT_EQ(h.Run("r:alert(vec3(5, 5, 0))"), "");
    // One alert brain near the point gives 0.55, and the same brain engaged gives 1. The idle
    // brain 200 m away adds nothing to either.
    EXPECT_EQ(h.Eval("combat.threat(vec3(0, 0, 0))"), "0.55");
    ASSERT_EQ(h.Run("r:engage({id = 'blue', pos = vec3(0, 5, 0)})"), "");
    EXPECT_EQ(h.Eval("combat.threat(vec3(0, 0, 0))"), "1");
    EXPECT_EQ(h.Eval("select(2, combat.threat(vec3(0, 0, 0))).fighting"), "1");
    // The second argument is the radius. Within 10 m of this point stands just the idle brain, and
    // the fighting one is 200 m off.
    EXPECT_EQ(h.Eval("select(2, combat.threat(vec3(200, 0, 0), 10)).fighting"), "0");
    EXPECT_EQ(h.Eval("combat.is_suppressed('blue')"), "false");
    // The table holds the time until which a target counts as suppressed, on the combat clock, so
    // one second ahead makes it true now.
    ASSERT_EQ(h.Run("combat.suppressed.blue = combat.time() + 1"), "");
    EXPECT_EQ(h.Eval("combat.is_suppressed('blue')"), "true");
}

TEST(CombatFighters, TargetsMakeFootstepsByTheirPace) {
    // Standing still makes no sound, and crouching cuts the loudness to a quarter, from 0.12 to
    // 0.03. The target is 1.5 m away so that even the faintest step is heard.
    const struct {
        const char* target;
        const char* heard;  // the loudness of the footsteps it heard, or "none"
    } cases[] = {
        {"speed = 0", "none"},
        {"speed = 3", "0.12"},
        {"speed = 3, crouching = true", "0.03"},
        {"speed = 5", "0.25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        FightHost h;
        h.Fighter("red", 0, 0);
        // The blind brain can notice the target by ear alone, and being passive it reports the
        // sound through on_hear without leaving idle. The callback ignores other kinds of noise.
        ASSERT_EQ(h.Run(Attach("red", "passive = true, blind_eyes = true") + "\n"
                        "heard = 'none' b.opts.on_hear = function(e, n) if n.kind == 'footsteps' then heard = n.loudness end end\n"
                        "targets = {{id = 'blue', pos = vec3(1.5, 0, 0), " + c.target + "}}"),
                  "");
        h.Tick(5);
        EXPECT_EQ(h.Eval("tostring(heard)"), c.heard);
        EXPECT_EQ(h.Eval("b.state"), "idle") << "a passive brain hears but does not react";
    }
}

TEST(CombatFighters, ABrainWhoseThinkingFailsStopsAloneAndTheOthersGoOn) {
    FightHost h;
    h.Fighter("red", 0, 0);
    h.Fighter("green", 5, 0);
    // Replacing the sight table by a number makes the red brain raise an error as soon as it reads
    // a field of it. The target stands 4 m from red and 1 m from green, so both have cause to
    // look.
    ASSERT_EQ(h.Run(Attach("red", "") + " r = b\n" + Attach("green", "") + " g = b\n"
                    "r.sight = 5\n"
                    "targets = {{id = 'blue', pos = vec3(4, 0, 0)}}"),
              "");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    h.Tick(5);
    const std::string log = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("combat: red#1: "), std::string::npos) << log;
    EXPECT_EQ(h.Eval("r.alive"), "false");
    // A failed brain is marked as not alive but keeps its place, unlike a detached brain or one
    // whose entity is gone, which leave the list.
    EXPECT_EQ(h.Eval("#combat.brains()"), "2") << "it stays in the list";
    EXPECT_EQ(h.Eval("g.state"), "combat") << "the other saw the target beside it";
}
