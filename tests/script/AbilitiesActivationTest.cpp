// The abilities script's abilities: definitions with costs and cooldowns, the activation checks
// in their order, the running instance (waits, commit, end and cancel), the targeting functions
// over a stand-in raycast, and the binding to input actions with the HUD lines.
#include <gtest/gtest.h>

#include <string>

#include "ScriptTestHost.h"
#include "script/SubsystemBindings.h"

using scripttest::Host;

namespace {

// A level with `hero` (also the local player) and `foe`.
struct ActivationHost : Host {
    // The three entities have to be Lua globals before Run names one of them. The hero alone gets
    // an ability system here; foe and player stay without one until a test sets it up, and several
    // expectations rest on that difference.
    ActivationHost() {
        Start();
        SetEntity("hero", scene.CreateEntity("Hero", kx::Transform{}));
        SetEntity("foe", scene.CreateEntity("Foe", kx::Transform{}));
        SetEntity("player", scene.CreateEntity("Player", kx::Transform{}));
        Run("hero:abilities{}");
    }
    // Waits and cooldowns move by these calls, so a test decides exactly how much game time
    // passes: Tick(0.5f, 3) is three steps of half a second, 1.5 s in all, while Tick(1.5f) would
    // be a single step.
    void Tick(float dt, int times = 1) {
        for (int i = 0; i < times; ++i) kx::TickAbilities(L(), dt);
    }
};

// A stand-in for the engine's raycast over spheres of radius 0.5 around the bodies the test
// places (`bodies`: {entity, position}); it honours the length and the entity to ignore.
const char* const kStandInRaycast = R"lua(
bodies = {}
casts = 0
function raycast(origin, dir, length, ignore)
  casts = casts + 1
  local best
  for _, b in ipairs(bodies) do
    if not (ignore and b.entity.key == ignore.key) then
      local to = b.position - origin
      local along = to:dot(dir)
      local off = (to - dir * along):length()
      if along > 0 and off <= 0.5 then
        local d = along - math.sqrt(0.25 - off * off)
        if d >= 0 and d <= length and (not best or d < best.distance) then
          best = {entity = b.entity, point = origin + dir * d, normal = dir * -1, distance = d}
        end
      end
    end
  end
  return best
end
)lua";

} // namespace

// The cooldown is followed in steps of 0.5 s, which a binary float holds exactly, so the remaining
// time can be compared as text without rounding noise.
TEST(AbilitiesActivation, ADashPaysItsCostAndWaitsOutItsCooldown) {
    ActivationHost h;
    // Run answers an empty string on success and the error text otherwise, so comparing with ""
    // checks the setup and prints the Lua error if it failed.
    ASSERT_EQ(h.Run("abilities.define('dash', {cost = {stamina = 20}, cooldown = 2})\n"
                    "hero:give_ability('dash')"),
              "");
    EXPECT_EQ(h.Eval("hero:activate('dash')"), "true");
    // No starting stamina is given, so 80 also pins the default: 100 less the cost of 20, taken
    // once.
    EXPECT_EQ(h.Eval("hero:attr('stamina')"), "80");
    // The refusal's reason is the second return value; select(2, ...) drops the boolean in front
    // of it.
    EXPECT_EQ(h.Eval("select(2, hero:can_activate('dash'))"), "cooldown");
    EXPECT_EQ(h.Eval("select(2, hero:activate('dash'))"), "cooldown");
    EXPECT_EQ(h.Eval("hero:has_tag('Cooldown.dash')"), "true");
    h.Tick(0.5f);
    EXPECT_EQ(h.Eval("table.concat({hero:cooldown('dash')}, ' ')"), "1.5 2");
    // With the first half second this makes exactly 2.0 s, so the ability must be ready on the
    // tick that reaches the boundary, not one tick later.
    h.Tick(0.5f, 3);
    EXPECT_EQ(h.Eval("hero:can_activate('dash')"), "true");
    // The second number is the full length of the cooldown and stays 2 when nothing remains.
    EXPECT_EQ(h.Eval("table.concat({hero:cooldown('dash')}, ' ')"), "0 2");
    // Two refusals were answered above, but one came from can_activate, which merely asks. Just
    // the refused activate counts as denied.
    EXPECT_EQ(h.Eval("abilities.stats.activated .. ' ' .. abilities.stats.denied"), "1 1");
    EXPECT_EQ(h.Eval("table.concat({foe:cooldown('dash')}, ' ')"), "0 0") << "without a system";
    // Granting an undefined name raises a Lua error that names the ability, rather than granting
    // something that could never run.
    EXPECT_NE(h.Run("hero:give_ability('fly')").find("no ability \"fly\" (abilities.define first)"), std::string::npos);
}

// Each row leaves 'x' in a state where one particular check refuses it, and the expected text
// tells which check that was. A new check needs a row of its own, set up so that the other checks
// pass.
TEST(AbilitiesActivation, TheChecksAnswerInTheirOrder) {
    // Tags match by their parents: blocked 'state' catches 'state.stunned', and block_tags
    // 'Ability.Fire' catches 'Ability.Fire.Big'. The cost rows cover too little (15 of 20) and an
    // attribute that was never set. A can_activate function that gives no reason of its own gets
    // "can't", and multi lifts the "active" refusal.
    const struct {
        const char* setup;
        const char* reason;
    } cases[] = {
        {"", "unknown"},  // 'x' is not defined
        {"abilities.define('x', {})", "not granted"},
        {"abilities.define('x', {activate = function(ab) ab:wait(5) end}) hero:give_ability('x') hero:activate('x')", "active"},
        {"abilities.define('x', {cooldown = 3}) hero:give_ability('x') hero:activate('x')", "cooldown"},
        {"abilities.define('x', {required_tags = 'state.ready'}) hero:give_ability('x')", "requirements"},
        {"abilities.define('x', {blocked_tags = 'state'}) hero:give_ability('x') tags.add(hero, 'state.stunned')", "blocked"},
        {"abilities.define('big', {tags = 'Ability.Fire.Big'}) abilities.define('x', {tags = 'Ability.Fire.Big'})"
         " abilities.define('hold', {block_tags = 'Ability.Fire', activate = function(ab) ab:wait(5) end})"
         " hero:give_ability('hold') hero:give_ability('x') hero:activate('hold')",
         "blocked by hold"},
        {"abilities.define('x', {cost = {mana = 20}}) hero:give_ability('x') hero:attr('mana', 15)", "cost"},
        {"abilities.define('x', {cost = {mana = 20}}) hero:give_ability('x')", "cost"},  // no mana at all
        {"abilities.define('x', {can_activate = function(o) return false, 'too tired' end}) hero:give_ability('x')",
         "too tired"},
        {"abilities.define('x', {can_activate = function(o) return false end}) hero:give_ability('x')", "can't"},
        {"abilities.define('x', {multi = true, activate = function(ab) ab:wait(5) end}) hero:give_ability('x')"
         " hero:activate('x')",
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        // Definitions, grants and running instances would carry over from row to row, so each one
        // starts with a new host.
        ActivationHost h;
        ASSERT_EQ(h.Run(c.setup), "");
        // A successful activate gives no second value, select then yields nil, and the "or" turns
        // that into 'ok'.
        EXPECT_EQ(h.Eval("select(2, hero:activate('x')) or 'ok'"), c.reason);
    }
}

// 'bolt' pays at activation, while 'slow' chooses its own moment. Calling commit twice in a row
// covers the rule that one run pays once, however often it commits.
TEST(AbilitiesActivation, CostsComeOffAtTheCommit) {
    ActivationHost h;
    ASSERT_EQ(h.Run("abilities.define('bolt', {cost = {mana = 20}}) hero:give_ability('bolt') hero:attr('mana', 20)\n"
                    "abilities.define('slow', {cost = {mana = 5}, commit = 'manual',"
                    " activate = function(ab) ab:wait(1) ab:commit() ab:commit() ab:wait(1) end})\n"
                    "hero:give_ability('slow')"),
              "");
    EXPECT_EQ(h.Eval("hero:activate('bolt')"), "true");
    // Mana equal to the cost is enough: 20 of 20 is accepted and leaves 0.
    EXPECT_EQ(h.Eval("hero:attr('mana')"), "0");
    // Mana is set again because bolt used it up, and 12 would cover the cost of 5 twice, so a
    // double payment would show as 2 instead of 7.
    h.Run("hero:attr('mana', 12) hero:activate('slow')");
    h.Tick(0.5f);
    EXPECT_EQ(h.Eval("hero:attr('mana')"), "12") << "a manual commit pays only when it commits";
    h.Tick(0.5f);
    EXPECT_EQ(h.Eval("hero:attr('mana')"), "7") << "once";
    // This second finishes the wait after the commits. The function then returns, which ends the
    // instance without a call to end it.
    h.Tick(1.0f);
    EXPECT_EQ(h.Eval("hero:ability_active('slow')"), "false");
    // The 7 mana left would pay the 5, so an unchanged 7 further down comes from the cancel and
    // not from a lack of mana.
    h.Run("hero:activate('slow')");
    h.Tick(0.5f);
    // The answer is the number of instances canceled.
    EXPECT_EQ(h.Eval("hero:cancel_ability('slow')"), "1");
    // Half a second had passed before the cancel, so this tick goes well beyond the moment at
    // which the commit was due.
    h.Tick(1.0f);
    EXPECT_EQ(h.Eval("hero:attr('mana')"), "7") << "canceled before its commit, it never pays";
}

// Every route stops an instance that is suspended in the middle of its wait. What must hold
// afterwards is the same for all of them: on_end has run, the owned tag is gone, and the rest of
// the function stays unexecuted. The flag given to on_end is the one thing that differs.
TEST(AbilitiesActivation, ARunningInstanceIsCanceledInsideItsWaitByEveryRoute) {
    const struct {
        const char* route;
        const char* canceled;
    } cases[] = {
        {"hero:cancel_ability('channel')", "true"},
        {"hero:cancel_ability('Ability.Magic')", "true"},  // by a tag that matches
        {"hero:remove_ability('channel')", "true"},
        {"hero:activate('interrupt')", "true"},  // its cancel_tags
        {"handle:cancel()", "true"},
        {"handle:end_ability()", "false"},
    };
    // The ability's function stores its own handle in a global, so that the handle routes can
    // reach the running instance from outside. 'interrupt' needs no function, as its cancel_tags
    // do the work when it activates.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        ActivationHost h;
        ASSERT_EQ(h.Run("ended, after = nil, 0\n"
                        "abilities.define('channel', {tags = 'Ability.Magic.Channel', owned_tags = 'state.channeling',"
                        " montage = 'cast', activate = function(ab) handle = ab ab:wait(10) after = after + 1 end,"
                        " on_end = function(ab, canceled) ended = canceled end})\n"
                        "abilities.define('interrupt', {cancel_tags = 'Ability.Magic'})\n"
                        "hero:give_ability('channel') hero:give_ability('interrupt')\n"
                        "hero:activate('channel')"),
                  "");
        // One second of the ten has passed, so the instance is certainly inside its wait when the
        // route is taken.
        h.Tick(1.0f);
        EXPECT_EQ(h.Eval("hero:has_tag('state.channeling')"), "true");
        EXPECT_EQ(h.Eval("hero:ability_active('channel')"), "true");
        ASSERT_EQ(h.Run(c.route), "");
        // tostring keeps three outcomes apart: "nil" if on_end never ran, "true" after a cancel
        // and "false" after a regular end.
        EXPECT_EQ(h.Eval("tostring(ended)"), c.canceled);
        EXPECT_EQ(h.Eval("hero:has_tag('state.channeling')"), "false") << "its owned tags go with it";
        EXPECT_EQ(h.Eval("hero:ability_active('channel')"), "false");
        // Twenty more seconds are twice the wait. A coroutine that was still scheduled would have
        // been resumed by now and would have raised the counter.
        h.Tick(10.0f, 2);
        EXPECT_EQ(h.Eval("after"), "0") << "it is never resumed again";
    }
}

// One coroutine goes through the kinds of wait in turn and logs after each. The log therefore
// shows on which tick each wait let go, and that one resume runs on until the next wait that
// really suspends.
TEST(AbilitiesActivation, WaitsResumeOnTimeOnConditionAndOnTheNextTick) {
    ActivationHost h;
    ASSERT_EQ(h.Run("log_ = {}\n"
                    "abilities.define('combo', {activate = function(ab)\n"
                    "  log_[#log_ + 1] = 'start'\n"
                    "  ab:wait(1) log_[#log_ + 1] = 'waited'\n"
                    "  ab:wait_until(function() return go end) log_[#log_ + 1] = 'went'\n"
                    "  ab:wait() log_[#log_ + 1] = 'tick'\n"
                    "  ab:wait_release() log_[#log_ + 1] = 'released'\n"
                    "  error('boom')\n"
                    "end, on_end = function(ab, canceled) log_[#log_ + 1] = 'end ' .. tostring(canceled) end})\n"
                    "hero:give_ability('combo') hero:activate('combo')"),
              "");
    // Activation runs the function at once up to its first wait, so 'start' is there before any
    // tick.
    EXPECT_EQ(h.Eval("table.concat(log_, ',')"), "start");
    h.Tick(0.5f);
    EXPECT_EQ(h.Eval("table.concat(log_, ',')"), "start");
    h.Tick(0.5f);
    EXPECT_EQ(h.Eval("table.concat(log_, ',')"), "start,waited");
    // wait_until has no time limit: its function still answers nil because go isn't set, and the
    // instance stays where it is.
    h.Tick(0.5f);
    EXPECT_EQ(h.Eval("table.concat(log_, ',')"), "start,waited");
    h.Run("go = true");
    // The condition is noticed on the next tick, not when go is set. The bare wait that follows
    // suspends again, so 'tick' must not appear yet.
    h.Tick(0.1f);
    EXPECT_EQ(h.Eval("table.concat(log_, ',')"), "start,waited,went");
    // The capture spans just the tick that raises the error. GetCapturedStderr also ends the
    // capture, so it has to come before the expectations for their own output to be seen.
    testing::internal::CaptureStderr();
    h.Tick(0.1f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.Eval("table.concat(log_, ',')"), "start,waited,went,tick,released,end true")
        << "wait_release without an input returns at once; an error cancels";
    // The error is caught and reported under the ability's name instead of escaping from the tick,
    // and on_end still runs with canceled set.
    EXPECT_NE(err.find("abilities: combo: "), std::string::npos) << err;
    EXPECT_NE(err.find("boom"), std::string::npos) << err;
}

// The ability stores everything it learns from its handle in globals, which Eval reads after the
// run. The function never waits, so the whole run is over when activate returns and no tick is
// needed.
TEST(AbilitiesActivation, HandleAppliesEffectsAndTellsItsAimAndAuthority) {
    ActivationHost h;
    ASSERT_EQ(h.Run("abilities.effect('burn', {modifiers = {{'health', 'add', -10}}})\n"
                    "abilities.define('zap', {activate = function(ab)\n"
                    "  answer = {ab:apply('burn', foe)} auth = ab:authority() lvl = ab.level\n"
                    "  local o, d = ab:aim() aim_z = o.z\n"
                    "  mine = ab:attr('health') ab:cue('zap.hit', foe, {at = o})\n"
                    "end})\n"
                    "abilities.on_cue('zap', function(t, ev, p) cued = p.source == hero end)\n"
                    "hero:give_ability('zap', {level = 3}) hero:activate('zap')"),
              "");
    // An effect without a duration answers 0 instead of a handle that could be removed later, and
    // it changes the number for good: 100 - 10 = 90.
    EXPECT_EQ(h.Eval("answer[1]"), "0");
    EXPECT_EQ(h.Eval("foe:attr('health')"), "90");
    EXPECT_EQ(h.Eval("auth"), "true") << "alone, every run has the authority";
    // The level comes from the grant, not from the definition, so two owners can hold one ability
    // at different levels.
    EXPECT_EQ(h.Eval("lvl"), "3");
    EXPECT_EQ(h.Eval("aim_z"), "1.5") << "an object's aim starts 1.5 m up";
    // Attributes read through the handle are the owner's; the burn went to foe, so the hero still
    // has 100.
    EXPECT_EQ(h.Eval("mine"), "100");
    // The listener is registered for 'zap' and the cue is 'zap.hit', so this needs the match by
    // parent tag as well as the source filled in from the ability's owner.
    EXPECT_EQ(h.Eval("cued"), "true");
}

TEST(AbilitiesTargeting, RaysPassTheOwnersBodyAndThroughTags) {
    ActivationHost h;
    ASSERT_EQ(h.Run(kStandInRaycast), "");
    ASSERT_EQ(h.Run("abilities.define('shot', {range = 30, activate = function(ab)\n"
                    "  hit = ab:line(nil, {through = 'team.blue'}) ally = ab:line()\n"
                    "  far = ab:line(5, {through = 'team.blue'}) strict = ab:line(nil, {any = false, through = 'team.blue'})\n"
                    "end})\n"
                    "hero:give_ability('shot')"),
              "");
    const entt::entity arm = h.scene.CreateEntity("Arm", kx::Transform{});
    const entt::entity wall = h.scene.CreateEntity("Wall", kx::Transform{});
    h.SetEntity("arm", arm);
    h.SetEntity("wall", wall);
    // hero at the origin aims +y from 1.5 m up: its own arm, a blue ally, then the wall at 10 m.
    ASSERT_EQ(h.Run("arm:set_parent(hero)\n"
                    "foe:abilities{} tags.add(foe, 'team.blue')\n"
                    "bodies = {{entity = arm, position = vec3(0, 1, 1.5)}, {entity = foe, position = vec3(0, 4, 1.5)},"
                    " {entity = wall, position = vec3(0, 10.5, 1.5)}}\n"
                    "hero:activate('shot')"),
              "");
    // The guard "hit and" makes a miss read as nil in the failure message instead of raising an
    // index error.
    EXPECT_EQ(h.Eval("hit and hit.obj == wall"), "true");
    // The sphere's centre is at 10.5 m and its radius is 0.5, so the ray enters at 10.00. A
    // distance counted from the last restart would be shorter.
    EXPECT_EQ(h.Eval("hit and string.format('%.2f', hit.distance)"), "10.00") << "measured from the first origin";
    EXPECT_EQ(h.Eval("ally and ally.obj == foe"), "true") << "without through tags the ally counts";
    // The arm is met at 0.5 m and the ally at 3.5 m, and both are passed. The wall at 10 m is out
    // of reach, so restarting must not renew the 5 m.
    EXPECT_EQ(h.Eval("far"), "nil") << "nothing within 5 m but passed bodies";
    EXPECT_EQ(h.Eval("strict"), "nil") << "any = false: the wall has no ability system";
}

// Candidates are objects with an ability system, and the owner is left out though it has one. foe
// has none: its sphere merely plays the wall, at a place given in bodies that is independent of
// where the entity itself stands.
TEST(AbilitiesTargeting, ConesAndSpheresKeepTheirCandidatesNearestFirst) {
    ActivationHost h;
    ASSERT_EQ(h.Run(kStandInRaycast), "");
    const entt::entity a = h.scene.CreateEntity("A", kx::Transform{});
    const entt::entity b = h.scene.CreateEntity("B", kx::Transform{});
    const entt::entity c = h.scene.CreateEntity("C", kx::Transform{});
    h.SetEntity("a", a);
    h.SetEntity("b", b);
    // The wall stands at 6 of c's 8 m and below the aim's height, because the line of sight falls
    // on its way to c. Moving c or the sphere alone can open the view and change the first count.
    h.SetEntity("c", c);
    // From the hero's aim (+y), a stands 20 degrees off at 5 m, b 40 degrees off, c straight ahead at 8 m
    // but behind a wall.
    ASSERT_EQ(h.Run("local r = math.rad\n"
                    "a.position = vec3(5 * math.sin(r(20)), 5 * math.cos(r(20)), -0.5)\n"
                    "b.position = vec3(4 * math.sin(r(40)), 4 * math.cos(r(40)), -0.5)\n"
                    "c.position = vec3(0, 8, -0.5)\n"
                    "for _, o in ipairs({a, b, c}) do o:abilities{} end\n"
                    "bodies = {{entity = foe, position = vec3(0, 6, 0.75)}}\n"
                    "abilities.define('fan', {activate = function(ab)\n"
                    "  cone = ab:cone(20, 30) blind = ab:cone(20, 30, {sight = false}) short = ab:cone(4.5, 30)\n"
                    "  ring = ab:sphere(6) picky = ab:sphere(10, nil, {filter = function(o) return o == b end})\n"
                    "end})\n"
                    "hero:give_ability('fan') hero:activate('fan')"),
              "");
    EXPECT_EQ(h.Eval("#cone .. ' ' .. tostring(cone[1].obj == a)"), "1 true") << "b is 40 degrees off, c behind the wall";
    // Without the sight check c counts as well, and a at 5 m comes before c at 8 m.
    EXPECT_EQ(h.Eval("#blind .. ' ' .. tostring(blind[1].obj == a) .. ' ' .. tostring(blind[2].obj == c)"), "2 true true");
    // Each fails for a reason of its own: a is beyond 4.5 m, b is near enough but outside the 30
    // degrees, and c is too far.
    EXPECT_EQ(h.Eval("#short"), "0");
    // A sphere has no angle, so b joins in and comes first with its 4 m; c at 8 m lies outside the
    // 6.
    EXPECT_EQ(h.Eval("#ring .. ' ' .. tostring(ring[1].obj == b) .. ' ' .. tostring(ring[2].obj == a)"), "2 true true");
    // The radius of 10 m takes in all three, so the filter alone brings the list down to b.
    EXPECT_EQ(h.Eval("#picky .. ' ' .. tostring(picky[1].obj == b)"), "1 true");
}

// The aim runs level at 1.5 m, far above the floor's sphere, so it hits nothing on its way. The
// floor is found by a second look, straight down from the end of the range.
TEST(AbilitiesTargeting, GroundFindsTheFloorBelowWhereTheAimEnds) {
    ActivationHost h;
    ASSERT_EQ(h.Run(kStandInRaycast), "");
    const entt::entity floor = h.scene.CreateEntity("Floor", kx::Transform{});
    h.SetEntity("floor", floor);
    ASSERT_EQ(h.Run("bodies = {{entity = floor, position = vec3(0, 20, -3)}}\n"
                    "abilities.define('drop', {activate = function(ab) spot = ab:ground(20) miss = ab:ground(12) end})\n"
                    "hero:give_ability('drop') hero:activate('drop')"),
              "");
    // The sphere's centre is at z = -3 and its radius is 0.5, so its top is at -2.5, 4 m below the
    // aim.
    EXPECT_EQ(h.Eval("string.format('%.1f %.1f %.1f', spot.x, spot.y, spot.z)"), "0.0 20.0 -2.5");
    EXPECT_EQ(h.Eval("string.format('%.1f %.1f %.1f', miss.x, miss.y, miss.z)"), "0.0 12.0 1.5")
        << "no floor below: the point at the full range";
}

// The input and ui functions are replaced by recorders, so the test plays both the input system
// that calls the handler and the screen that receives the lines. 'late' is granted while
// has_action still denies it, to cover an action that appears after the grant.
TEST(AbilitiesInput, AGrantedAbilityBindsItsActionAndTheHudShowsItsState) {
    ActivationHost h;
    ASSERT_EQ(h.Run("handlers, lines, held = {}, {}, {}\n"
                    "input.has_action = function(a) return a == 'dash' or (a == 'late' and late_defined) end\n"
                    "input.on_action = function(a, fn, ev) handlers[#handlers + 1] = {a, fn, ev} end\n"
                    "input.value = function(a) return held[a] or false end\n"
                    "input.glyph = function(a) return '[' .. a .. ']' end\n"
                    "ui.set = function(k, t) lines[k] = t end\n"
                    "player:abilities{hud = true, attributes = {stamina = 30}}\n"
                    "abilities.define('dash', {input = 'dash', label = 'Dash', cost = {stamina = 20}, cooldown = 2.5,"
                    " activate = function(ab) ab:wait_release() released = true end})\n"
                    "abilities.define('late', {input = 'late'})\n"
                    "held.dash = 1\n"
                    "player:give_ability('dash') player:give_ability('late') foe:give_ability('dash')"),
              "");
    EXPECT_EQ(h.Eval("#handlers .. ' ' .. handlers[1][1] .. ' ' .. handlers[1][3]"), "1 dash triggered")
        << "once per action, for the player only";
    // The HUD line is written on a tick, so one must pass before there is anything to read.
    h.Tick(0.1f);
    EXPECT_EQ(h.Eval("lines['ability:dash']"), "[dash] Dash  ready");
    h.Run("handlers[1][2]()");
    // The player starts with 30 instead of the default, so one dash leaves 10, too little for a
    // second.
    EXPECT_EQ(h.Eval("player:attr('stamina')"), "10") << "the action activated it";
    h.Tick(0.1f);
    EXPECT_EQ(h.Eval("lines['ability:dash']"), "[dash] Dash  2.4s");
    EXPECT_EQ(h.Eval("released"), "nil") << "still held";
    // A released action reads 0 here, and 0 is true in Lua. wait_release therefore has to compare
    // the number rather than test it for truth.
    h.Run("held.dash = 0");
    h.Tick(0.1f);
    EXPECT_EQ(h.Eval("released"), "true");
    // These 2.5 s outlast what is left of the cooldown, so the line no longer counts down and the
    // missing stamina becomes visible.
    h.Tick(0.1f, 25);
    EXPECT_EQ(h.Eval("lines['ability:dash']"), "[dash] Dash  -") << "10 stamina can't pay 20";
    h.Run("late_defined = true");
    // The missing action is looked for again on a tick, without a second grant.
    h.Tick(0.1f);
    EXPECT_EQ(h.Eval("#handlers .. ' ' .. handlers[2][1]"), "2 late") << "an action defined later still binds";
    // held.dash is still 0 during activate and becomes 1 right after it. The run is found alive
    // later, so the release must be judged on the ticks and not at the activation.
    h.Run("player:attr('stamina', 50) player:activate('dash') held.dash = 1");
    // Three seconds are longer than the 2.5 s cooldown, so a countdown can't be what the line
    // shows.
    h.Tick(0.1f, 30);
    EXPECT_EQ(h.Eval("lines['ability:dash']"), "[dash] Dash  ...") << "running while held";
    h.Run("player:remove_ability('dash')");
    // Removing the ability clears its line at once, without waiting for a tick, although the
    // ability was still running.
    EXPECT_EQ(h.Eval("lines['ability:dash']"), "nil");
}

// The bodies are placed along the camera's own ray, so the numbers hold wherever the camera stands
// and looks.
TEST(AbilitiesTargeting, ThePlayersAimIsTheCamerasAndPassesThePlayersOwnCollider) {
    ActivationHost h;
    ASSERT_EQ(h.Run(kStandInRaycast), "");
    const entt::entity body = h.scene.CreateEntity("Collider", kx::Transform{});
    const entt::entity wall = h.scene.CreateEntity("Wall", kx::Transform{});
    h.SetEntity("collider", body);
    h.SetEntity("wall", wall);
    // The collider has to be a child of the player, because that is what makes it part of the
    // owner's body and lets the ray go on behind it.
    ASSERT_EQ(h.Run("collider:set_parent(player)\n"
                    "local o, d = camera.position(), camera.forward()\n"
                    "cam_o, cam_d = o, d\n"
                    "bodies = {{entity = collider, position = o + d * 5}, {entity = wall, position = o + d * 15.5}}\n"
                    "abilities.define('look', {activate = function(ab) hit = ab:line() ao, ad = ab:aim() end})\n"
                    "player:abilities{} player:give_ability('look') player:activate('look')"),
              "");
    EXPECT_EQ(h.Eval("ao == cam_o and ad == cam_d"), "true") << "the player aims from the camera";
    EXPECT_EQ(h.Eval("hit and hit.obj == wall"), "true");
    // The wall's centre is 15.5 m along the ray and its radius is 0.5, which gives 15.00 from the
    // camera even though the last cast began at the collider.
    EXPECT_EQ(h.Eval("hit and string.format('%.2f', hit.distance)"), "15.00");
    EXPECT_EQ(h.Eval("casts"), "2") << "one cast stopped at the collider, the next went on";
}
