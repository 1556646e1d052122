// Calls into scripts from outside their callbacks: another entity's script function through
// Entity:call, and the developer console's lines and completions.
#include <gtest/gtest.h>

#include <string>

#include <glm/gtc/matrix_transform.hpp>
#include <vector>

#include "ScriptTestHost.h"
#include "scene/components/Transform.h"
#include "scene/components/Characters.h"
#include "scene/components/World.h"

namespace {

using scripttest::Host;

constexpr const char* kCpuText = "over its CPU budget";

// Three targets for Entity:call: one with a script component, one with no script, and one whose
// script belongs to a mod. The component is in place before Start(), while the mod's instance is
// started by hand afterwards.
struct Doors {
    Host host;
    entt::entity door = entt::null;
    entt::entity modded = entt::null;

    Doors() {
        door = host.scene.CreateEntity("Door");
        // The script offers one of each kind of target: a function with two results, a plain value
        // under a name, and a function that raises.
        host.scene.registry.emplace<kx::Script>(
            door, kx::Script{"door.lua",
                             "function open(n) return n * 10, 'second' end\nspeed = 3\n"
                             "function boom() error('door broke') end",
                             ""});
        host.scene.CreateEntity("Plain");
        modded = host.scene.CreateEntity("Modded");
        host.Start();
        // The last argument marks the instance as the property of mod m1, which is what puts "mod
        // m1" into its error text.
        host.impl().StartInstance(modded, "m1 (spin.lua)", "function spin() while true do end end", "", "m1");
    }
    std::string LastError() const {
        return host.context.script_errors.empty() ? "" : host.context.script_errors.back();
    }
};

TEST(ScriptCalls, CallRunsTheOtherScriptsFunctionAndNeverRaisesIntoTheCaller) {
    Doors d;
    struct Case {
        const char* call;
        const char* result;
        const char* error;  // a part of the error reported; "" for none
    };
    // open gives 2 * 10 = 20 and its second result is dropped. A name the script lacks and an
    // entity without a script both give nil in silence, but calling a value that is no function is
    // reported, as are a raised error and an endless loop.
    const Case cases[] = {
        {"find('Door'):call('open', 2)", "20", ""},
        {"find('Door'):call('missing')", "nil", ""},
        {"find('Door'):call('speed')", "nil", "door.lua: "},
        {"find('Door'):call('boom')", "nil", "door broke"},
        {"find('Plain'):call('open', 2)", "nil", ""},
        {"find('Modded'):call('spin')", "nil", kCpuText},
    };
    for (const Case& c : cases) {
        // Cleared for each row, as LastError() reads the newest entry and would otherwise find the
        // one from the row before.
        d.host.context.script_errors.clear();
        EXPECT_EQ(d.host.Eval(c.call), c.result) << c.call;
        if (*c.error) {
            EXPECT_NE(d.LastError().find(c.error), std::string::npos) << c.call << ": " << d.LastError();
        } else {
            EXPECT_EQ(d.LastError(), "") << c.call;
        }
    }
    // The mod's endless function was ended as the mod's.
    d.host.context.script_errors.clear();
    // This is the second call into the endless function: being stopped once does not keep the
    // instance from being called, and stopped, again.
    d.host.Eval("find('Modded'):call('spin')");
    EXPECT_NE(d.LastError().find("m1 (spin.lua): mod m1: "), std::string::npos) << d.LastError();
}

TEST(ScriptCalls, ConsoleLinesShowTheirValuesAndWhatTheyPrint) {
    Host host;
    host.Start();
    kx::ScriptSystem& s = host.scripts;
    // An expression shows its values one to a line, with strings in quotes; a statement shows what
    // it prints and returns. Tables are shown two levels deep and cut after 12 entries. The order
    // of the rows matters: "x" finds the 5 that "x = 5" stored.
    const std::pair<const char*, const char*> lines[] = {
        {"1 + 1", "2\n"},
        {"'hi'", "\"hi\"\n"},
        {"nil", "nil\n"},
        {"x = 5", ""},
        {"x", "5\n"},
        {"1, 2, 3", "1\n2\n3\n"},
        {"print('a') return 'b'", "a\n\"b\"\n"},
        {"error('bad')", "error: console:1: bad\n"},
        {"{a = {b = {c = 1}}}", "{a = {b = {...}}}\n"},
        {"{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}", "{[1] = 1, [2] = 2, [3] = 3, [4] = 4, [5] = 5, [6] = 6, [7] = 7, "
                                                       "[8] = 8, [9] = 9, [10] = 10, [11] = 11, [12] = 12, ...}\n"},
    };
    for (const auto& [line, output] : lines) EXPECT_EQ(s.RunConsole(line), output) << line;
    // Just the start is compared, since the rest of a syntax error is Lua's own wording.
    EXPECT_EQ(s.RunConsole("+").rfind("error: console:1:", 0), 0u);
    EXPECT_EQ(host.Eval("x"), "nil");  // the console's assignment made no global
    EXPECT_EQ(host.Eval("console.run('1 + 1')"), "2\n");
    // A completion is the whole line with its last word finished, not the word alone.
    EXPECT_EQ(s.Complete("x = string.up"), std::vector<std::string>{"x = string.upper"});
    const std::vector<std::string> globals = s.Complete("pri");
    EXPECT_EQ(globals, std::vector<std::string>{"print"});
    s.Stop();
    EXPECT_EQ(s.RunConsole("1"), "(no level running)\n");
}

TEST(ScriptCalls, InspectingAnEntityNamesItsPartsAndScriptAndHandsItToTheConsole) {
    Doors d;
    kx::Registry& registry = d.host.scene.registry;
    registry.emplace<kx::NavAgent>(d.door);
    registry.emplace<kx::AimTarget>(d.door);
    kx::ScriptSystem& s = d.host.scripts;
    // Inspecting also sets _e for the console, which the next line depends on.
    EXPECT_EQ(s.InspectEntity(d.door), "_e = Entity Door (script, agent, aim target)\n  its script: door.lua\n");
    EXPECT_EQ(s.RunConsole("_e:call('open', 1)"), "10\n");  // the first result only
    const entt::entity bare = d.host.scene.CreateEntity("Bare");
    EXPECT_EQ(s.InspectEntity(bare), "_e = Entity Bare\n");
    // The handle outlives its entity, so inspection has to check that it is still valid before it
    // looks for a name.
    registry.destroy(bare);
    EXPECT_EQ(s.InspectEntity(bare), "(nothing there)\n");
}

TEST(ScriptCalls, HapticPulsesQueueWithTheirHandAndDefaults) {
    Host host;
    host.Start();
    // 'x' is no number, so the first pulse gets the default strength 0.5 but keeps its 0.3
    // seconds. The last one gives a strength and gets the default 0.1 seconds.
    ASSERT_EQ(host.Run("vr.haptic('left', 'x', 0.3) vr.haptic('Left') vr.haptic('right', 0.9)"), "");
    const std::vector<kx::GameContext::VrPulse>& q = host.context.vr_haptics;
    ASSERT_EQ(q.size(), 3u);
    EXPECT_FLOAT_EQ(q[0].seconds, 0.3f);
    EXPECT_FLOAT_EQ(q[0].strength, 0.5f);
    EXPECT_EQ(q[0].right, 0);
    EXPECT_EQ(q[1].right, 1);  // the comparison is exact
    EXPECT_FLOAT_EQ(q[2].strength, 0.9f);
    EXPECT_FLOAT_EQ(q[2].seconds, 0.1f);
    // The counters are indexed by hand, 0 for left and 1 for right. 'Left' does not match "left"
    // and counts as right, so the right hand has two.
    EXPECT_EQ(host.impl().haptic_pulses[0], 1);
    EXPECT_EQ(host.impl().haptic_pulses[1], 2);
    host.context.vr_default_hand = 0;
    EXPECT_EQ(host.Eval("vr.aim_hand() .. tostring(vr.active())"), "leftfalse");
}

// What the VR input step stored reaches scripts in their axes; the snap request holds the point
// in the entity's own frame and lets go with anything but a live entity and a point.
TEST(ScriptCalls, VrHandsPointerAndSnapRequests) {
    Host host;
    const entt::entity handle = host.scene.CreateEntity("Handle");
    // The world matrix is written directly, 10 m along x, so that the snap below has a frame that
    // differs from the world's.
    host.scene.registry.emplace_or_replace<kx::WorldTransform>(handle).world =
        glm::translate(glm::mat4(1.0f), glm::vec3(10.0f, 0.0f, 0.0f));
    host.Start();
    kx::GameContext& c = host.context;
    kx::GameContext::VrHandState& left = c.vr_hands[0];
    left.active = true;
    left.position = glm::vec3(1.0f, 2.0f, 3.0f);
    left.trigger = 0.5f;
    left.curl[4] = 0.75f;  // the fifth slot is the first finger scripts see
    // Gap slot 0 shows up on the second finger scripts see; the first finger has no gap and gives
    // nil.
    left.gap[0] = 0.25f;
    left.wrap_recomputes = 4;
    // 'Left' means the right hand here too, so r is the right hand, with two pulses against the
    // left's one.
    ASSERT_EQ(host.Run("vr.haptic('left') vr.haptic('right') vr.haptic('Left') h = vr.hand('left') r = vr.hand('Left')"), "");
    const struct {
        const char* expression;
        const char* value;
    } cases[] = {
        {"tostring(h.active) .. tostring(r.active)", "truefalse"},
        {"h.position.x .. ' ' .. h.position.y .. ' ' .. h.position.z", "1.0 -3.0 2.0"},
        {"h.trigger .. ' ' .. h.haptics .. ' ' .. r.haptics .. ' ' .. h.wrap_recomputes", "0.5 1 2 4"},
        {"#h.fingers .. ' ' .. h.fingers[1].curl .. ' ' .. h.fingers[2].gap .. ' ' .. tostring(h.fingers[1].gap)",
         "5 0.75 0.25 nil"},
        {"tostring(h.snapped) .. tostring(h.busy) .. h.aim_forward.y", "falsefalse1.0"},
        {"select('#', vr.pointer()) .. tostring(vr.pointer())", "2nil"},
        {"tostring(vr.hand_busy('Left', true)) .. tostring(vr.hand_busy('left')) .. tostring(vr.hand('right').busy)",
         "truefalsetrue"},
    };
    // The rows run in order. The last one marks the right hand busy through 'Left' and then reads
    // that back within the same expression, relying on Lua calling the parts from left to right.
    for (const auto& k : cases) EXPECT_EQ(host.Eval(k.expression), k.value) << k.expression;

    // The hit is given to the right hand alone. Asked without a hand the pointer finds it, and
    // asked for the left it gives nil.
    c.vr_active = true;
    c.vr_hands[1].pointer_hit = true;
    c.vr_hands[1].pointer_x = 640.0f;
    c.vr_hands[1].pointer_y = 360.0f;
    EXPECT_EQ(host.Eval("table.concat({vr.pointer()}, ' ') .. tostring(vr.pointer('left'))"), "640.0 360.0nil");

    // EntityObject leaves the script's object for the entity on the Lua stack, and lua_setglobal
    // takes it off again.
    kx::ScriptSystem::Impl::EntityObject(host.L(), handle);
    lua_setglobal(host.L(), "handle");
    ASSERT_EQ(host.Run("vr.snap_hand('right', handle, vec3(11, 0, 0), {trigger = true, palm = vec3(0, 0, 2)})"), "");
    // A reference, so the checks after the second request see the same slot as it stands then.
    const kx::GameContext::VrSnapRequest& snap = c.vr_snap[1];
    EXPECT_TRUE(snap.valid && snap.trigger_only && snap.palm_given && !snap.fingers_given);
    // The handle stands at x = 10, so world x = 11 is 1 in its own frame. The palm, script +z of
    // length 2, becomes engine +y of length 1.
    EXPECT_NEAR(snap.point.x, 1.0f, 1e-5f);
    EXPECT_NEAR(snap.palm.y, 1.0f, 1e-5f);
    EXPECT_EQ(host.Eval("vr.hand('right').snapped"), "true");
    ASSERT_EQ(host.Run("vr.snap_hand('right', handle)"), "");  // no point: let go
    EXPECT_EQ(snap.entity, entt::null);
    // Letting go counts as a request too: one for the snap and one for the release.
    EXPECT_EQ(c.vr_hand_requests[1], 2u);
    EXPECT_NE(host.Run("vr.snap_hand(5, handle, vec3(0, 0, 0))"), "");
}

// A wrap request names a live entity with a transform and counts like a snap; the hands model
// takes a path, false for the built-in hands and anything else for the body's own.
TEST(ScriptCalls, VrWrapHandAndHandsModel) {
    Host host;
    const entt::entity bottle = host.scene.CreateEntity("Bottle");
    host.Start();
    kx::GameContext& c = host.context;
    kx::ScriptSystem::Impl::EntityObject(host.L(), bottle);
    lua_setglobal(host.L(), "bottle");
    ASSERT_EQ(host.Run("vr.wrap_hand('right', bottle, {trigger = true})"), "");
    EXPECT_EQ(c.vr_wrap[1].entity, bottle);
    EXPECT_TRUE(c.vr_wrap[1].trigger_only);
    EXPECT_EQ(c.vr_hand_requests[1], 1u);
    ASSERT_EQ(host.Run("vr.wrap_hand('right', bottle, {trigger = 1})"), "");   // only true counts
    EXPECT_FALSE(c.vr_wrap[1].trigger_only);
    // The script's global still holds the old handle, so the next wrap names a dead entity. It
    // clears the slot and still raises the counter, to 3.
    host.scene.DestroyTree(bottle);
    ASSERT_EQ(host.Run("vr.wrap_hand('right', bottle)"), "");
    EXPECT_EQ(c.vr_wrap[1].entity, entt::null);
    EXPECT_EQ(c.vr_hand_requests[1], 3u);
    EXPECT_EQ(c.vr_hand_requests[0], 0u);
    // Two snaps raise the counter by two even when the second can't hold anything.
    ASSERT_EQ(host.Run("vr.snap_hand('left', bottle, vec3(0, 0, 0)) vr.snap_hand('left', nil)"), "");
    EXPECT_EQ(c.vr_hand_requests[0], 2u);
    EXPECT_EQ(host.Eval("tostring(vr.hand('left').snapped)"), "false");

    const struct {
        const char* call;
        const char* stored;
    } cases[] = {{"vr.hands(false)", "gloves"}, {"vr.hands(nil)", ""}, {"vr.hands(true)", ""}, {"vr.hands(3)", ""}};
    for (const auto& k : cases) {
        // A marker, so that a call which left the model alone would not pass for one that stored
        // an empty name.
        c.vr_hands_model = "before";
        ASSERT_EQ(host.Run(k.call), "") << k.call;
        EXPECT_EQ(c.vr_hands_model, k.stored) << k.call;
    }
    ASSERT_EQ(host.Run("vr.hands('gloves_test.glb')"), "");
    EXPECT_NE(c.vr_hands_model.find("gloves_test.glb"), std::string::npos);
}

} // namespace
