// The engine's events reach the scripts: every Fire… entry point, who hears it and with what.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "physics/PhysicsWorld.h"
#include "ScriptTestHost.h"
#include "scene/components/World.h"

namespace {

using scripttest::Host;

// Every callback writes one line into the global `heard`: its name, self's name (or "-") and
// what it was given.
constexpr const char* kListener = R"lua(
local function name(e) return e and e.name or 'nil' end
local function hear(...) heard[#heard + 1] = table.concat({...}, ' ') end
function on_break(self) hear('break', name(self)) end
function on_damage(self, info) hear('damage', name(self), info.health) end
function on_anim_event(self, event, clip) hear('anim', name(self), event, clip) end
function on_anim_state(self, state, layer) hear('state', name(self), state, layer) end
function on_montage_end(self, clip, interrupted) hear('montage', name(self), clip, tostring(interrupted)) end
function on_trigger_enter(self, other) hear('enter', name(self), name(other)) end
function on_trigger_exit(self, other) hear('exit', name(self), name(other)) end
function on_interact(self, player) hear('interact', name(self), name(player)) end
function on_collision(self, other, impulse, point, speed) hear('collision', name(self), name(other), impulse, speed) end
function on_joint_break(self, joint) hear('joint', name(self), name(joint)) end
function on_teleport(self, who, from, to) hear('teleport', name(self), name(who), name(from), name(to)) end
function on_bot_shot(self, player, info) hear('shot', name(self), player, info and name(info.entity) or 'miss') end
collision_speed = 0 / 0
)lua";

// The entity-less listener hears only the broadcasts, without self.
constexpr const char* kSceneWide = R"lua(
local function name(e) return e and e.name or 'nil' end
local function hear(...) heard[#heard + 1] = table.concat({...}, ' ') end
function on_joint_break(joint) hear('joint', '-', name(joint)) end
function on_teleport(who, from, to) hear('teleport', '-', name(who), name(from), name(to)) end
function on_bot_shot(player, info) hear('shot', '-', player, info and 'hit' or 'miss') end
function on_collision() hear('never') end
)lua";

// A running level with three parties: Door, whose script is kListener; Knob, its child without a
// script; and kSceneWide, which belongs to no entity. An event aimed at Knob therefore shows
// whether it climbs to the parent, and a line with "-" shows that the entity-less script was
// called.
struct EventLevel {
    Host host;
    entt::entity door = entt::null;
    entt::entity knob = entt::null;

    // The Script and Parent components are added before Start, so that Start finds the door's
    // script and the tree is complete when the first event fires.
    EventLevel() {
        door = host.scene.CreateEntity("Door");
        host.scene.registry.emplace<kx::Script>(door, kx::Script{"door.lua", kListener, ""});
        knob = host.scene.CreateEntity("Knob");
        host.scene.registry.emplace<kx::Parent>(knob, kx::Parent{door});
        host.Start({{"scene.lua", kSceneWide}});
    }
    // What the event made the scripts hear, one line each.
    std::string Heard(const std::function<void(kx::ScriptSystem&)>& fire) {
        // The listeners append to `heard` without creating it, so the table must exist before an
        // event fires. A fresh one for each call also keeps the lines of an earlier event out of
        // the result.
        host.Run("heard = {}");
        fire(host.scripts);
        // An empty table joins to "", so an expected "" means that nothing was written.
        return host.Eval("table.concat(heard, '; ')");
    }
};

// The cases share one level and run in order, so each one also needs the door to be still running
// after those before it.
TEST(ScriptEvents, EachEntryPointCallsItsCallbackInTheInstancesItConcerns) {
    EventLevel level;
    const entt::entity door = level.door, knob = level.knob;
    struct Case {
        const char* name;
        std::function<void(kx::ScriptSystem&)> fire;
        const char* heard;
    };
    // Lua prints floats with a fraction and integers without, hence "2.0 1.0" for the collision
    // and a plain 5 for the health. The collision at speed 1.0 meets the threshold of 1 and is
    // heard, the one at 0.5 isn't. In the two bot shots the last flag decides whether the
    // listeners get an info value: without one, `info and ... or 'miss'` ends in "miss".
    const Case cases[] = {
        {"FireEvent", [&](kx::ScriptSystem& s) { s.FireEvent(door, "on_break"); }, "break Door"},
        {"FireEventWith", [&](kx::ScriptSystem& s) { s.FireEventWith(door, "on_damage", {{"health", 5}}); }, "damage Door 5"},
        {"FireAnimEvent from a child without a script",
         [&](kx::ScriptSystem& s) { s.FireAnimEvent(knob, "step", "walk"); }, "anim Door step walk"},
        {"FireAnimState", [&](kx::ScriptSystem& s) { s.FireAnimState(door, "run", "base"); }, "state Door run base"},
        {"FireMontageEnd", [&](kx::ScriptSystem& s) { s.FireMontageEnd(knob, "wave", true); }, "montage Door wave true"},
        {"FireTrigger entered", [&](kx::ScriptSystem& s) { s.FireTrigger(kx::SensorEvent{door, knob, true}); },
         "enter Door Knob"},
        {"FireTrigger left", [&](kx::ScriptSystem& s) { s.FireTrigger(kx::SensorEvent{door, knob, false}); },
         "exit Door Knob"},
        {"FireInteract", [&](kx::ScriptSystem& s) { s.FireInteract(door); }, "interact Door nil"},
        {"FireCollision at its collision_speed (a NaN counts as absent: 1)",
         [&](kx::ScriptSystem& s) { s.FireCollision({door, knob, glm::vec3(1, 2, 3), 2.0f, 1.0f}); },
         "collision Door Knob 2.0 1.0"},
        {"FireCollision below it", [&](kx::ScriptSystem& s) { s.FireCollision({door, knob, glm::vec3(0), 2.0f, 0.5f}); },
         ""},
        {"FireJointBreak", [&](kx::ScriptSystem& s) { s.FireJointBreak(knob); }, "joint - Knob; joint Door Knob"},
        {"FireTeleport to another level",
         [&](kx::ScriptSystem& s) { s.FireTeleport({knob, door, entt::null}); },
         "teleport - Knob Door nil; teleport Door Knob Door nil"},
        {"FireBotShot that hit",
         [&](kx::ScriptSystem& s) { s.FireBotShot({3, door, glm::vec3(0), glm::vec3(0, 1, 0), 4.0f, glm::vec3(1, 0, 0), false}); },
         "shot - 3 hit; shot Door 3 Door"},
        {"FireBotShot that missed", [&](kx::ScriptSystem& s) { s.FireBotShot({3, door, {}, {}, 0.0f, {}, true}); },
         "shot - 3 miss; shot Door 3 miss"},
    };
    for (const Case& c : cases) EXPECT_EQ(level.Heard(c.fire), c.heard) << c.name;
    // kListener sets collision_speed to 0 / 0. Ordered comparisons with a NaN are false, so it
    // couldn't sort speeds as a threshold; 1 takes its place.
    EXPECT_EQ(level.host.scripts.CollisionSpeedThreshold(), 1.0f);
}

// on_break raises through FireEvent and the instance goes on; on_collision raises through
// FireCollision and sets `stopped`. The order matters, since the door has to be still running when
// the collision comes.
TEST(ScriptEvents, ADirectEventsErrorLeavesTheInstanceAndAnInstanceCallsStopsIt) {
    EventLevel level;
    ASSERT_EQ(level.host.Run("heard = {}"), "");
    kx::ScriptInstance* door = level.host.impl().FindInstance(level.door);
    ASSERT_TRUE(door);
    // Push leaves the instance's environment table on the Lua stack and lua_setglobal pops it
    // again, so the stack stays level. The callbacks must be replaced in this table, because the
    // door finds its own on_break there before a global of that name.
    door->env.Push(level.host.L());
    lua_setglobal(level.host.L(), "door_env");
    ASSERT_EQ(level.host.Run("door_env.on_break = function() error('cracked') end\n"
                             "door_env.on_collision = function() error('dented') end"),
              "");
    level.host.scripts.FireEvent(level.door, "on_break");
    EXPECT_FALSE(door->stopped);
    // The speed 5.0 lies above the threshold of 1, so the door's on_collision is really called.
    level.host.scripts.FireCollision({level.door, level.knob, glm::vec3(0), 1.0f, 5.0f});
    EXPECT_TRUE(door->stopped);
    EXPECT_EQ(level.Heard([&](kx::ScriptSystem& s) { s.FireEvent(level.door, "on_break"); }), "");
}

TEST(ScriptEvents, AModsCallbackRunsUnderItsBudgetInEveryEvent) {
    Host host;
    const entt::entity modded = host.scene.CreateEntity("Modded");
    host.Start();
    // Modded has no Script component, so its instance is started by hand after Start. The last
    // argument is the mod's id, which comes back in the error text as "mod m1: ". Both callbacks
    // loop for ever, so the test can end only because something cuts them off.
    ASSERT_TRUE(host.impl().StartInstance(modded, "m1 (spin.lua)",
                                          "function on_break() while true do end end\n"
                                          "function on_joint_break() while true do end end",
                                          "", "m1"));
    host.scripts.FireEvent(modded, "on_break");
    // Calling back() on an empty list is undefined behaviour, hence ASSERT rather than EXPECT.
    ASSERT_FALSE(host.context.script_errors.empty());
    EXPECT_NE(host.context.script_errors.back().find("m1 (spin.lua): mod m1: "), std::string::npos)
        << host.context.script_errors.back();
    host.scripts.FireJointBreak(modded);
    EXPECT_NE(host.context.script_errors.back().find("over its CPU budget"), std::string::npos);
    EXPECT_TRUE(host.impl().FindInstance(modded)->stopped);
}

} // namespace

namespace {

TEST(ScriptEvents, BroadcastEventReachesInstancesTheGlobalOnceAndTheNetHandlers) {
    Host host;
    for (const char* name : {"A", "B", "C"}) {
        const entt::entity e = host.scene.CreateEntity(name);
        host.scene.registry.emplace<kx::Script>(e, kx::Script{std::string(name) + ".lua", "", ""});
    }
    // Own has an on_dawn in its own environment, which hides the global one defined below; it has
    // no on_hour and falls back to the global for that.
    const entt::entity own = host.scene.CreateEntity("Own");
    host.scene.registry.emplace<kx::Script>(
        own, kx::Script{"own.lua", "function on_dawn(self, hour) heard[#heard + 1] = 'own ' .. hour end", ""});
    host.Start();
    // on_hour tells its two kinds of caller apart. An entity's instance passes self, a userdata,
    // and the line starts with its name. The entity-less script passes no self, so the hour 7
    // lands in the parameter `self`, its type is "number", and the line becomes "alone 7".
    ASSERT_EQ(host.Run("heard = {}\n"
                       "function on_hour(self, hour) heard[#heard + 1] = (type(self) ~= 'userdata' and 'alone ' .. tostring(self) or\n"
                       "  self.name .. ' ' .. tostring(hour)) end\n"
                       "function on_dawn(hour) heard[#heard + 1] = 'global ' .. tostring(hour) end"),
              "");
    host.scripts.BroadcastEvent("on_hour", nlohmann::json::array({7}));
    // Every instance reads the global through its environment (the entity-less living-world
    // script first, then the objects, the latest added first): it runs for each, never alone.
    EXPECT_EQ(host.Eval("table.concat(heard, '; ')"), "alone 7; Own 7; C 7; B 7; A 7");
    host.Run("heard = {}");
    // This global takes only `hour`, so it shows the first argument of each caller: 6 from the
    // entity-less script, but self from the entities, which gives "global Entity(C)". Own runs its
    // on_dawn(self, hour) instead and writes "own 6".
    host.scripts.BroadcastEvent("on_dawn", nlohmann::json::array({6}));
    EXPECT_EQ(host.Eval("table.concat(heard, '; ')"), "global 6; own 6; global Entity(C); global Entity(B); global Entity(A)");

    // The network's events also reach net.on's handlers: "message" hears every message whole, a
    // message's own name hears (data, sender).
    host.Run("heard = {}\n"
             "function hear_all(name, data, sender) heard[#heard + 1] = 'all ' .. name .. ' ' .. data .. ' ' .. sender end\n"
             "function hear_score(data, sender) heard[#heard + 1] = 'score ' .. data .. ' ' .. sender end");
    kx::ScriptSystem::Impl& impl = host.impl();
    // The handler under "on_hour" is there to show that an ordinary broadcast of that name doesn't
    // call it.
    for (const auto& [kind, function] : {std::pair{"message", "hear_all"}, std::pair{"score", "hear_score"},
                                         std::pair{"on_hour", "hear_all"}}) {
        // lua_getglobal pushes the function, MakeProtected reads it at the top of the stack, and
        // the pop removes it, so each round leaves the stack as it was.
        lua_getglobal(host.L(), function);
        impl.net_handlers.push_back({impl.next_net_handler_id++, kind, kx::lua::MakeProtected(host.L(), -1)});
        lua_pop(host.L(), 1);
    }
    // The array holds the message's name, its data and the sender. "message" gets all three and
    // writes "all score 10 2"; the handler named "score" gets the last two and writes "score 10
    // 2".
    host.scripts.BroadcastEvent("on_net_message", nlohmann::json::array({"score", "10", 2}));
    EXPECT_EQ(host.Eval("table.concat(heard, '; ')"), "all score 10 2; score 10 2");
    host.Run("heard = {}");
    // With no arguments the hour is nil, which tostring in on_hour turns into text; joining nil
    // itself would raise an error. The five lines come from the entity-less script, Own, C, B and
    // A.
    host.scripts.BroadcastEvent("on_hour", nlohmann::json::array());
    EXPECT_EQ(host.Eval("#heard"), "5");  // the instances only: on_hour reaches no handler

    ASSERT_EQ(host.Run("abilities = {_message = function(name, data, sender) heard[#heard + 1] = name .. data.x .. sender end}\n"
                       "heard = {}"),
              "");
    // The JSON object reaches abilities._message as a Lua table, so data.x is 5; the name, 5 and
    // the sender 3 join to "__ab_cast53".
    host.scripts.DeliverAbilityMessage("__ab_cast", {{"x", 5}}, 3);
    EXPECT_EQ(host.Eval("heard[1]"), "__ab_cast53");
    host.scripts.Stop();
    host.scripts.BroadcastEvent("on_hour", nlohmann::json::array({1}));  // no level: nothing
}

} // namespace
