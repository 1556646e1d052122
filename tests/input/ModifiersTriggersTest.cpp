// Modifiers and triggers: their JSON forms and defaults, the arithmetic of the modifiers, each
// trigger's events over a scripted press, and how bindings combine into an action's value.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "InputRig.h"

using namespace kx;
using inputtest::Rig;
using json = nlohmann::json;

namespace {

constexpr int kF = 70, kQ = 81;
// Four steps make the default hold time of 0.5 s, two the default tap time of 0.25 s.
constexpr float kStep = 0.125f;   // exact in binary, so hold and tap times land on frames

// The events of one frame as letters: Started, Ongoing, Triggered, Completed, canceled (X).
std::string Letters(uint32_t flags) {
    // The letters come in a fixed order, whatever the order of the events, so a press that fires
    // at once reads "ST".
    std::string s;
    if (flags & kEventStarted) s += 'S';
    if (flags & kEventOngoing) s += 'O';
    if (flags & kEventTriggered) s += 'T';
    if (flags & kEventCompleted) s += 'C';
    if (flags & kEventCanceled) s += 'X';
    return s;
}

// Runs F held ('#') or up ('.') frame by frame and returns the action "fire"'s events.
std::vector<std::string> Script(const char* triggers, const char* keys) {
    // A new rig for each script, so no timer or press is carried over from the case before.
    Rig rig;
    // The triggers text is pasted in as JSON, so a bare name has to bring its own quotes:
    // "\"tap\"", not "tap".
    rig.Load((std::string(R"({"contexts": {"play": {"actions": {"fire": {"bindings": "key:F", "triggers": )") +
              triggers + "}}}}}")
                 .c_str());
    // Loading only defines the context; its bindings are read once it is pushed.
    rig.map.actions.Push("play", 0);
    std::vector<std::string> events;
    for (const char* k = keys; *k; ++k) {
        rig.Key(kF, *k == '#');
        rig.Frame(kStep);
        events.push_back(Letters(rig.Events("fire")));
    }
    return events;
}

} // namespace

TEST(Triggers, EachTriggersEventsOverAScriptedPress) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        const char* triggers;
        const char* keys;
        V events;
    };
    // The frame of the press counts as time, so a hold reaches 0.5 s in its fourth frame and a tap
    // held for two frames, 0.25 s, is already canceled. A pulse fires at once, after the delay and
    // then at every interval: with 0.5 and 0.25 that is frames 0, 4 and 6, where the limit of 3
    // ends it. A wait broken off ends in X, a trigger that had fired in C.
    const Case cases[] = {
        {"none: down while actuated", "[]", "##..", V{"ST", "T", "C", ""}},
        {"pressed", R"("pressed")", "###.", V{"ST", "C", "", ""}},
        {"released", R"("release")", "##..", V{"", "", "ST", "C"}},
        {"hold fires once at 0.5 s", R"("hold")", "######..", V{"SO", "O", "O", "T", "C", "", "", ""}},
        {"hold without once fires every frame", R"(["hold", 0.5, false])", "#####.", V{"SO", "O", "O", "T", "T", "C"}},
        {"hold released early is canceled", R"("hold")", "##..", V{"SO", "O", "X", ""}},
        {"hold_release", R"("hold_release")", "#####..", V{"SO", "O", "O", "O", "O", "T", "C"}},
        {"hold_release too short", R"("hold_release")", "##..", V{"SO", "O", "X", ""}},
        {"tap", R"("tap")", "#...", V{"SO", "T", "C", ""}},
        {"tap held too long", R"("tap")", "####.", V{"SO", "X", "", "", ""}},
        {"double tap", R"("double_tap")", "#.#..", V{"SO", "O", "T", "C", ""}},
        {"second press too late starts a new first tap", R"("double_tap")", "#....#",
         V{"SO", "O", "O", "O", "X", "SO"}},
        {"pulse with limit 3", R"({"kind": "pulse", "interval": 0.25, "delay": 0.5, "limit": 3})", "##########.",
         V{"ST", "O", "O", "O", "T", "O", "T", "O", "O", "O", "X"}},
        {"pulse without a first delay", R"(["pulse", 0.25, 0])", "####.", V{"ST", "O", "T", "O", "X"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Script(c.triggers, c.keys), c.events);
    }
}

TEST(Triggers, AChordFiresOnlyWhileItsActionWasActuated) {
    Rig rig;
    // "lost" names an action that doesn't exist. The definitions still load, and such a chord just
    // doesn't fire.
    rig.Load(R"({"contexts": {"play": {"actions": {"aim": "key:Q",
                                                   "fire": {"bindings": "key:F", "triggers": ["chord", "aim"]},
                                                   "lost": {"bindings": "key:F", "triggers": ["chord", "nobody"]}}}}})");
    rig.map.actions.Push("play", 0);
    const char* aim = ".###...";
    const char* fire = "#.####.";
    // The chord looks at what aim was in the frame before. In frame 4 aim is already up but fire
    // still triggers, and it completes in frame 5. In frame 0 fire alone gives nothing.
    const std::vector<std::string> expected = {"", "", "ST", "T", "T", "C", ""};
    for (size_t f = 0; aim[f]; ++f) {
        SCOPED_TRACE(f);
        rig.Key(kQ, aim[f] == '#');
        rig.Key(kF, fire[f] == '#');
        rig.Frame();
        EXPECT_EQ(Letters(rig.Events("fire")), expected[f]);
        EXPECT_EQ(rig.Events("lost"), 0u);
    }
}

TEST(Triggers, ToggleModeTurnsOnAndOffAtPressesAndIsNeverOngoing) {
    Rig rig;
    // The flag is set before the action exists and must be found again when Load creates it.
    rig.map.actions.SetHoldToToggle("shield", true);   // pending until defined
    EXPECT_TRUE(rig.map.actions.HoldToToggle("shield"));
    rig.Load(R"({"contexts": {"play": {"actions": {"shield": {"bindings": "key:F", "triggers": "hold"}}}}})");
    rig.map.actions.Push("play", 0);
    const char* keys = "##..#..";
    // The press in frame 0 turns it on, the release changes nothing, and the press in frame 4
    // turns it off.
    const char* on = "####...";
    for (size_t f = 0; keys[f]; ++f) {
        SCOPED_TRACE(f);
        rig.Key(kF, keys[f] == '#');
        // One frame lasts the whole default hold time, so the hold is reached in the frame of the
        // press.
        rig.Frame(0.5f);
        EXPECT_EQ(rig.map.actions.Triggered(rig.Action("shield")), on[f] == '#');
        // Without toggle mode a hold trigger reports Ongoing while it waits; in toggle mode it
        // must not.
        EXPECT_FALSE(rig.map.actions.Ongoing(rig.Action("shield")));
    }
}

TEST(Triggers, ParsedFormsAndTheirDefaults) {
    struct Case {
        const char* item;
        TriggerKind kind;
        float time, delay;
        bool once;
        int32_t limit;
        const char* action;
    };
    // The time left out depends on the kind: 0.25 for tap, 0.3 for double_tap, 0.15 for pulse,
    // which also has a delay of 0.4, and 0.5 for the others. Names ignore case and have aliases
    // such as press and repeat. "long" is no number, so hold keeps its 0.5 but still reads the
    // false after it. Limits lose their fraction, 3.9 to 3, and are clamped to the 32-bit range.
    const Case cases[] = {
        {R"("Down")", TriggerKind::Down, 0.5f, 0, true, 0, ""},
        {R"("press")", TriggerKind::Pressed, 0.5f, 0, true, 0, ""},
        {R"("hold")", TriggerKind::Hold, 0.5f, 0, true, 0, ""},
        {R"(["hold", 1.5, false])", TriggerKind::Hold, 1.5f, 0, false, 0, ""},
        {R"(["hold", "long", false])", TriggerKind::Hold, 0.5f, 0, false, 0, ""},
        {R"(["hold_release", 2])", TriggerKind::HoldRelease, 2.0f, 0, true, 0, ""},
        {R"("tap")", TriggerKind::Tap, 0.25f, 0, true, 0, ""},
        {R"("double_tap")", TriggerKind::DoubleTap, 0.3f, 0, true, 0, ""},
        {R"("repeat")", TriggerKind::Pulse, 0.15f, 0.4f, true, 0, ""},
        {R"(["pulse", 0.1, 0.2, 3.9])", TriggerKind::Pulse, 0.1f, 0.2f, true, 3, ""},
        {R"(["pulse", 0.1, 0.2, 1e30])", TriggerKind::Pulse, 0.1f, 0.2f, true, 2147483647, ""},
        {R"({"kind": "pulse", "interval": 0.3, "limit": -1e30})", TriggerKind::Pulse, 0.3f, 0.4f, true, -2147483647 - 1, ""},
        {R"({"kind": "hold", "time": 2, "interval": 9, "once": false})", TriggerKind::Hold, 2.0f, 0, false, 0, ""},
        {R"(["chord", "aim"])", TriggerKind::Chord, 0.5f, 0, true, 0, "aim"},
        {R"({"kind": "CHORD", "action": "aim"})", TriggerKind::Chord, 0.5f, 0, true, 0, "aim"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        InputTrigger t;
        std::string error;
        ASSERT_TRUE(ParseTrigger(json::parse(c.item), t, &error)) << error;
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_FLOAT_EQ(t.time, c.time);
        EXPECT_FLOAT_EQ(t.delay, c.delay);
        EXPECT_EQ(t.once, c.once);
        EXPECT_EQ(t.limit, c.limit);
        EXPECT_EQ(t.action, c.action);
    }
    InputTrigger t;
    std::string error;
    EXPECT_FALSE(ParseTrigger(json::parse("5"), t, &error));
    EXPECT_EQ(error, "a trigger is a name (\"pressed\") or {\"hold\", 0.5}");
    // A wrong time falls back to a default, but a chord without an action name would have no
    // meaning, so it is refused.
    EXPECT_FALSE(ParseTrigger(json::parse(R"(["chord", 1])"), t, &error));
    EXPECT_EQ(error, "a chord wants the action held with it: {\"chord\", \"aim\"}");
    // The name is put in lower case before it is looked up, and the message shows it in that form.
    EXPECT_FALSE(ParseTrigger(json::parse(R"("Spin")"), t, &error));
    EXPECT_EQ(error, "unknown trigger \"spin\" (down, pressed, released, hold, hold_release, tap, double_tap, pulse, chord)");
}

TEST(Modifiers, ParsedFormsAndTheirDefaults) {
    struct Case {
        const char* item;
        ModifierKind kind;
        float a, b;
        bool radial, invert_x, invert_y;
    };
    // a and b mean something else for each kind: the lower and upper bound of a dead zone, the x
    // and y factors of a scale, the time of smooth, the exponent of a curve. Kinds that don't use
    // them keep 0.2 and 1. In the list form numbers are taken in turn and other items skipped, so
    // the 0.9 after "x" is the upper bound. A single scale number serves both axes, but as an
    // object a missing axis stays 1.
    const Case cases[] = {
        {R"("deadzone")", ModifierKind::Deadzone, 0.2f, 1.0f, true, true, true},
        {R"(["dead_zone", 0.1, "x", 0.9])", ModifierKind::Deadzone, 0.1f, 0.9f, true, true, true},
        {R"("deadzone_axial")", ModifierKind::Deadzone, 0.2f, 1.0f, false, true, true},
        {R"({"kind": "deadzone", "lower": 0.3, "radial": false})", ModifierKind::Deadzone, 0.3f, 1.0f, false, true, true},
        {R"("negate")", ModifierKind::Invert, 0.2f, 1.0f, true, true, true},
        {R"("invert_x")", ModifierKind::Invert, 0.2f, 1.0f, true, true, false},
        {R"({"kind": "invert", "x": false})", ModifierKind::Invert, 0.2f, 1.0f, true, false, true},
        {R"("swizzle")", ModifierKind::Swizzle, 0.2f, 1.0f, true, true, true},
        {R"("scale")", ModifierKind::Scale, 1.0f, 1.0f, true, true, true},
        {R"(["scale", 3])", ModifierKind::Scale, 3.0f, 3.0f, true, true, true},
        {R"(["scale", 3, 4])", ModifierKind::Scale, 3.0f, 4.0f, true, true, true},
        {R"({"kind": "scale", "y": -1})", ModifierKind::Scale, 1.0f, -1.0f, true, true, true},
        {R"("smooth")", ModifierKind::Smooth, 0.1f, 0.0f, true, true, true},
        {R"(["response", 1.5])", ModifierKind::Curve, 1.5f, 0.0f, true, true, true},
        {R"("cubic")", ModifierKind::Curve, 3.0f, 0.0f, true, true, true},
        {R"({"kind": "Linear"})", ModifierKind::Curve, 1.0f, 0.0f, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        InputModifier m;
        std::string error;
        ASSERT_TRUE(ParseModifier(json::parse(c.item), m, &error)) << error;
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_FLOAT_EQ(m.a, c.a);
        EXPECT_FLOAT_EQ(m.b, c.b);
        EXPECT_EQ(m.radial, c.radial);
        EXPECT_EQ(m.invert_x, c.invert_x);
        EXPECT_EQ(m.invert_y, c.invert_y);
    }
    InputModifier m;
    std::string error;
    // Without a kind there is nothing to choose a modifier by, so the fields alone are refused.
    EXPECT_FALSE(ParseModifier(json::parse(R"({"lower": 0.2})"), m, &error));
    EXPECT_EQ(error, "a modifier is a name (\"invert\") or {\"deadzone\", 0.2}");
}

TEST(Modifiers, ListFormsAreOneItemOrAListOfItems) {
    struct Case {
        const char* value;
        size_t items;
    };
    // A list that starts with a name can be one item with arguments or several names; the second
    // element decides. A number or a boolean makes it an argument, as in "deadzone", 0.2, while a
    // second name makes it a list of two.
    const Case cases[] = {
        {"null", 0},
        {"[]", 0},
        {R"("invert")", 1},
        {R"(["deadzone", 0.2])", 1},
        {R"(["deadzone", true])", 1},
        {R"(["invert", "swizzle"])", 2},
        {R"([["deadzone", 0.1], "invert", {"kind": "scale", "x": 2}])", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<InputModifier> list;
        ASSERT_TRUE(ParseModifierList(json::parse(c.value), list, "stick", nullptr));
        EXPECT_EQ(list.size(), c.items);
    }
    // Chord is the exception to that rule: its second name is an argument, so this is one trigger.
    // Parsing adds to the list and doesn't clear it, which is how two calls give two.
    std::vector<InputTrigger> triggers;
    ASSERT_TRUE(ParseTriggerList(json::parse(R"(["hold", 0.5, false])"), triggers, "x", nullptr));
    ASSERT_TRUE(ParseTriggerList(json::parse(R"(["chord", "aim"])"), triggers, "x", nullptr));
    EXPECT_EQ(triggers.size(), 2u);
    // Items before a failing one stay; the message names the owner.
    std::vector<InputModifier> list;
    std::string error;
    EXPECT_FALSE(ParseModifierList(json::parse(R"(["invert", "spin", "swizzle"])"), list, "stick", &error));
    // Parsing stops at "spin": invert is already in the list and swizzle isn't reached.
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(error, "stick: unknown modifier \"spin\" (deadzone, deadzone_axial, invert, invert_x, invert_y, "
                     "swizzle, scale, smooth, curve, squared, cubic)");
}

TEST(Modifiers, ShapeValuesInListOrder) {
    struct Case {
        const char* modifiers;
        glm::vec2 in, out;
    };
    // The dead zone measures the length, so (0.1, 0.1) with 0.14 is inside 0.2; the axial form
    // treats x and y apart. With equal bounds the range is taken as 0.001, and 0.0005 above the
    // lower bound gives 0.5. In the last case the swap comes first: (1, 2) to (2, 1) to (4, 1),
    // where scaling first would give (2, 2).
    const Case cases[] = {
        {R"("deadzone")", {0.1f, 0.1f}, {0, 0}},
        {R"("deadzone")", {0.6f, 0.0f}, {0.5f, 0}},
        {R"("deadzone")", {2.0f, 0.0f}, {1.0f, 0}},
        {R"(["deadzone", 0])", {0, 0}, {0, 0}},   // a stick at rest stays at rest
        {R"(["deadzone", 0.5, 0.5])", {0.5005f, 0}, {0.5f, 0}},   // the range never reaches zero
        {R"("deadzone_axial")", {0.1f, -0.6f}, {0, -0.5f}},
        {R"("invert_y")", {1, 2}, {1, -2}},
        {R"("swizzle")", {1, 2}, {2, 1}},
        {R"(["scale", 2, 3])", {1, 2}, {2, 6}},
        {R"(["curve", 2])", {0.5f, 0}, {0.25f, 0}},
        {R"(["curve", 2])", {3, 4}, {3, 4}},   // longer than 1: unchanged
        {R"(["swizzle", ["scale", 2, 1]])", {1, 2}, {4, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modifiers);
        std::vector<InputModifier> list;
        ASSERT_TRUE(ParseModifierList(json::parse(c.modifiers), list, "m", nullptr));
        // The state of a smooth modifier lives with the caller and is updated by the call, so it
        // has to start at rest for each case.
        glm::vec2 smoothed(0.0f);
        const glm::vec2 out = ApplyModifiers(list, c.in, smoothed, 1.0f / 60.0f);
        EXPECT_NEAR(out.x, c.out.x, 1e-4);
        EXPECT_NEAR(out.y, c.out.y, 1e-4);
    }
    // Smoothing follows the time that passed, not the number of frames.
    std::vector<InputModifier> smooth;
    ASSERT_TRUE(ParseModifierList(json::parse(R"(["smooth", 0.2])"), smooth, "m", nullptr));
    glm::vec2 fine(0.0f), coarse(0.0f);
    // Each step leaves e^(-dt / 0.2) of the remaining distance. Four steps of 0.025 s leave
    // e^(-0.125) four times over, which is the e^(-0.5) that one step of 0.1 s leaves.
    for (int i = 0; i < 4; ++i) ApplyModifiers(smooth, {1, 0}, fine, 0.025f);
    const glm::vec2 once = ApplyModifiers(smooth, {1, 0}, coarse, 0.1f);
    EXPECT_NEAR(fine.x, once.x, 1e-5);
    EXPECT_NEAR(once.x, 1.0f - std::exp(-0.5f), 1e-5);
}

TEST(Bindings, CombineIntoTheActionsValue) {
    struct Case {
        const char* name;
        const char* action;  // the definition of "act" in the context "play"
        glm::vec2 leftStick, rightStick;
        std::vector<int> keys;
        glm::vec2 value;
        bool triggered;
    };
    // An axis adds its bindings, 0.8 + 0.8 = 1.6, while a button takes the largest. An axis
    // triggers at 0.13, but 0.4 is too little for a button, whose value then reads 0. That 0.13
    // arrives whole shows that such bindings have no dead zone unless one is listed. Opposite keys
    // cancel out and don't trigger. Action modifiers work on the sum: (0.25 + 0.25) * 2 = 1.
    const Case cases[] = {
        {"4-key composite, up and right", R"({"type": "axis2d", "bindings": "keys:W/S/A/D"})", {0, 0}, {0, 0},
         {87, 68}, {0.70711f, 0.70711f}, true},
        {"2-key composite, both down", R"({"type": "axis1d", "bindings": "keys:Q/E"})", {0, 0}, {0, 0}, {81, 69},
         {0, 0}, false},
        {"axes add up without clamping", R"({"type": "axis1d", "bindings": ["pad:left_x", "pad:right_x"]})",
         {0.8f, 0}, {0.8f, 0}, {}, {1.6f, 0}, true},
        {"a button takes its strongest binding", R"({"bindings": ["pad:left_x", "pad:right_x"]})", {0.6f, 0},
         {0.9f, 0}, {}, {0.9f, 0}, true},
        {"a button under its actuation", R"({"bindings": "pad:left_x"})", {0.4f, 0}, {0, 0}, {}, {0, 0}, false},
        {"an axis actuates at a quarter", R"({"type": "axis1d", "bindings": "pad:left_x"})", {0.13f, 0}, {0, 0}, {},
         {0.13f, 0}, true},
        {"actuation 0 still needs a value", R"({"actuation": 0, "bindings": "pad:left_x"})", {0, 0}, {0, 0}, {},
         {0, 0}, false},
        {"pad y is up", R"({"type": "axis2d", "bindings": "pad:left_stick"})", {0, -0.5f}, {0, 0}, {}, {0, 0.5f}, true},
        {"action modifiers shape the sum", R"({"type": "axis1d", "modifiers": ["scale", 2],
                                              "bindings": ["pad:left_x", "pad:right_x"]})",
         {0.25f, 0}, {0.25f, 0}, {}, {1.0f, 0}, true},
        {"axis1d keeps only x", R"({"type": "axis1d", "bindings": "pad:left_stick"})", {0.5f, -0.5f}, {0, 0}, {},
         {0.5f, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The action's definition is pasted in as JSON, so it has to be a complete object.
        rig.Load((std::string(R"({"contexts": {"play": {"actions": {"act": )") + c.action + "}}}}").c_str());
        rig.map.actions.Push("play", 0);
        rig.Stick(0, c.leftStick.x);
        rig.Stick(1, c.leftStick.y);
        rig.Stick(2, c.rightStick.x);
        for (int key : c.keys) rig.Key(key, true);
        rig.Frame();
        const glm::vec2 value = rig.map.actions.Value(rig.Action("act"));
        EXPECT_NEAR(value.x, c.value.x, 1e-4);
        EXPECT_NEAR(value.y, c.value.y, 1e-4);
        EXPECT_EQ(rig.map.actions.Triggered(rig.Action("act")), c.triggered);
    }
}

TEST(Bindings, EventsCarryTheValueAndHeldTimeCounts) {
    Rig rig;
    rig.Load(R"({"contexts": {"play": {"actions": {"steer": {"type": "axis1d", "bindings": "pad:left_x"}}}}})");
    rig.map.actions.Push("play", 0);
    rig.Stick(0, 0.5f);
    rig.Frames(3, 0.25f);
    const int32_t steer = rig.Action("steer");
    // Held adds up the frames' own times, 3 * 0.25, with the frame of the press included.
    EXPECT_FLOAT_EQ(rig.map.actions.Held(steer), 0.75f);
    const std::vector<ActionEvent>& events = rig.map.actions.events;
    // The list is read after the third frame. Steer was started two frames earlier, so its first
    // event here is Triggered.
    const auto it = std::find_if(events.begin(), events.end(), [&](const ActionEvent& e) { return e.action == steer; });
    ASSERT_NE(it, events.end());
    EXPECT_EQ(it->kind, static_cast<uint32_t>(kEventTriggered));
    EXPECT_FLOAT_EQ(it->x, 0.5f);
    rig.Stick(0, 0.0f);
    rig.Frame();
    // Completed and the reset of the held time fall in the same frame as the release, so Held
    // can't be used there to tell how long the press lasted.
    EXPECT_TRUE(rig.map.actions.Completed(steer));
    EXPECT_EQ(rig.map.actions.Held(steer), 0.0f);
}
