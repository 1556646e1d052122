// Data-defined actions and contexts: the definitions format and how it merges, the messages of
// refused definitions, the context stack, consumption, exclusive contexts and captures.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "InputRig.h"

using namespace kx;
using inputtest::Rig;
using json = nlohmann::json;

namespace {

// Raw key codes in the numbering that binding strings resolve to, so a test can press a key
// without going through the parser.
constexpr int kW = 87, kE = 69, kSpace = 32, kEnter = 257, kEscape = 256;
constexpr int kPadStart = 7;

// json::parse throws on malformed text, so a false result here means that the JSON was well formed
// and the definitions themselves were refused.
bool Load(InputActions& actions, const char* text, std::string* error = nullptr) {
    return actions.Load(json::parse(text), error);
}

// Looks up an action that the test expects to exist. EXPECT is used because a fatal ASSERT cannot
// return from a function with a result. After a failed lookup the function falls back to index 0
// to have something to refer to, and at() throws if there are no actions at all.
const InputAction& ActionNamed(const InputActions& actions, const char* name) {
    const int32_t index = actions.FindAction(name);
    EXPECT_GE(index, 0) << name;
    return actions.actions.at(static_cast<size_t>(index < 0 ? 0 : index));
}

} // namespace

TEST(InputActions, ActionsMergeWhereGivenAndAreNeverDeleted) {
    InputActions a;
    // The default nlohmann::json object keeps its members sorted by key, so "a" gets the lower
    // index although "b" is written first.
    ASSERT_TRUE(Load(a, R"({"actions": {"b": {}, "a": {}}})"));
    EXPECT_EQ(a.FindAction("a"), 0);   // members are visited in key order
    EXPECT_EQ(a.FindAction("b"), 1);

    // Adds a third action without naming the first two, which stay. Without a label, one is made
    // from the name: the underscore becomes a space and the first letter a capital, "Fire weapon".
    // The array ["hold", 0.2] is one trigger with its time, and "invert" alone is a list of one
    // modifier.
    ASSERT_TRUE(Load(a, R"({"actions": {"fire_weapon": {"type": "Axis2D", "actuation": 0.3,
                                                          "triggers": ["hold", 0.2], "modifiers": "invert"}}})"));
    // This reference is used across the loads below that only redefine the action. The load that
    // also adds "zoom" could move the stored actions, and from there on the action is looked up
    // again.
    const InputAction& fire = ActionNamed(a, "fire_weapon");
    EXPECT_EQ(fire.label, "Fire weapon");
    EXPECT_EQ(fire.type, ValueType::Axis2D);
    EXPECT_FLOAT_EQ(fire.actuation, 0.3f);
    ASSERT_EQ(fire.triggers.size(), 1u);
    EXPECT_FLOAT_EQ(fire.triggers[0].time, 0.2f);
    ASSERT_EQ(fire.modifiers.size(), 1u);

    // Defined again: only what is given changes.
    ASSERT_TRUE(Load(a, R"({"actions": {"fire_weapon": {"label": ""}}})"));
    EXPECT_EQ(fire.label, "Fire weapon");
    EXPECT_EQ(fire.type, ValueType::Axis2D);
    EXPECT_EQ(fire.triggers.size(), 1u);
    // An empty list counts as given and clears the triggers. The modifiers are not mentioned, so
    // the one from the first definition survives.
    ASSERT_TRUE(Load(a, R"({"actions": {"fire_weapon": {"label": "Shoot", "triggers": []}}})"));
    EXPECT_EQ(fire.label, "Shoot");
    EXPECT_TRUE(fire.triggers.empty());
    EXPECT_EQ(fire.modifiers.size(), 1u);
    // Type names are read without regard to case.
    ASSERT_TRUE(Load(a, R"({"actions": {"fire_weapon": {"type": "BUTTON"}}})"));
    EXPECT_EQ(fire.type, ValueType::Button);
    ASSERT_TRUE(Load(a, R"({"actions": {"fire_weapon": {"type": 3}}})"));   // not a name: a button
    EXPECT_EQ(fire.type, ValueType::Button);
    // The list form merges by name just like the object form, and "vec2" is another name for
    // Axis2D. The new "zoom" gets index 3, after a, b and fire_weapon.
    ASSERT_TRUE(Load(a, R"({"actions": [{"name": "fire_weapon", "type": "vec2"}, {"name": "zoom"}]})"));
    EXPECT_EQ(ActionNamed(a, "fire_weapon").type, ValueType::Axis2D);
    EXPECT_EQ(a.FindAction("zoom"), 3);

    // A mirrored built-in action keeps its type whatever the definitions say.
    Rig rig;
    rig.Frame();
    // Only the type is held back for a built-in action. The label in the same definition is
    // applied.
    rig.Load(R"({"actions": {"jump": {"type": "axis2d", "label": "Leap"}}})");
    EXPECT_EQ(ActionNamed(rig.map.actions, "jump").type, ValueType::Button);
    EXPECT_EQ(ActionNamed(rig.map.actions, "jump").label, "Leap");
}

TEST(InputActions, ContextsReplaceByNameAndTheDefaultContextStays) {
    InputActions a;
    ASSERT_TRUE(Load(a, R"({"contexts": {"walk": {"label": "Walking", "priority": 3, "consume": false,
                                                   "exclusive": true, "actions": {"run": "key:Shift"}}}})"));
    // The default context occupies index 0 before anything is loaded, so the first defined context
    // gets 1. Other tests here rely on this when they read contexts[1].
    const int32_t walk = a.FindContext("walk");
    ASSERT_EQ(walk, 1);
    EXPECT_EQ(a.contexts[1].label, "Walking");
    EXPECT_EQ(a.contexts[1].priority, 3);
    EXPECT_FALSE(a.contexts[1].consume);
    EXPECT_TRUE(a.contexts[1].exclusive);

    // Members are visited as default, walk, walk_fast. The definition of "default" is ignored
    // without an error, "walk" is replaced in its own slot, and "walk_fast" is appended at index
    // 2.
    ASSERT_TRUE(Load(a, R"({"contexts": {"walk_fast": {}, "walk": {"actions": {"jog": "key:J", "hop": "key:H"}},
                                         "default": {"actions": {"x": "key:X"}}}})"));
    EXPECT_EQ(a.FindContext("walk"), walk);   // kept its index
    const InputContext& again = a.contexts[1];
    // Unlike actions, contexts do not merge. Whatever the second definition leaves out returns to
    // its default: the label made from the name, priority 0 and consuming.
    EXPECT_EQ(again.label, "Walk");
    EXPECT_EQ(again.priority, 0);
    EXPECT_TRUE(again.consume);
    ASSERT_EQ(again.entries.size(), 2u);   // only the second definition's, in key order
    // An entry stores an index into the actions rather than a name, so the name has to be looked
    // up through it. "hop" sorts before "jog".
    EXPECT_EQ(a.actions[static_cast<size_t>(again.entries[0].action)].name, "hop");
    EXPECT_EQ(a.contexts[0].name, "default");
    EXPECT_TRUE(a.contexts[0].entries.empty());
    EXPECT_EQ(a.FindContext("walk_fast"), 2);
    // A context entry naming an action nobody defined makes a button labelled from its name.
    EXPECT_EQ(ActionNamed(a, "hop").type, ValueType::Button);
    EXPECT_EQ(ActionNamed(a, "hop").label, "Hop");

    // A failing third context leaves the first two registered.
    std::string error;
    // Contexts are registered one by one in key order, and a failure does not undo those already
    // done. "nope" has no device, so "c3" fails while its binding is being read.
    EXPECT_FALSE(Load(a, R"({"contexts": {"c1": {}, "c2": {}, "c3": {"actions": {"x": "nope"}}}})", &error));
    EXPECT_GE(a.FindContext("c1"), 0);
    EXPECT_GE(a.FindContext("c2"), 0);
    EXPECT_EQ(a.FindContext("c3"), -1);
}

// Checks the many ways to write an entry. An entry value that is a number, null or a boolean still
// makes an entry, just without bindings, whereas a number given as "bindings" is an error, as the
// test of refused definitions shows.
TEST(InputActions, EntryValuesAndListForms) {
    struct Case {
        const char* value;  // the entry value of action "act" in context "ctx"
        size_t bindings;
    };
    // Numbered members are read from "1" upwards until one is missing: with "1", "2" and "4" the
    // gap at 3 ends the list, leaving two bindings. Inside "bindings" an object works as a list
    // whatever its member names are, so "z" and "y" both count.
    const Case cases[] = {
        {R"("key:E")", 1},
        {R"(["key:E", "pad:a"])", 2},
        {R"({"bindings": ["key:E", "pad:a"]})", 2},
        {R"({"bindings": {"z": "key:E", "y": "pad:a"}})", 2},
        {R"({"bindings": "key:E"})", 1},
        {R"({"bindings": null})", 0},
        {R"({"1": "key:E", "2": "pad:a", "4": "pad:b"})", 2},
        {R"(5)", 0},
        {R"(null)", 0},
        {R"(true)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        InputActions a;
        std::string error;
        // The raw string opens four objects around the value and the tail closes the same four, so
        // each row only has to supply the value itself.
        ASSERT_TRUE(a.Load(json::parse(std::string(R"({"contexts": {"ctx": {"actions": {"act": )") + c.value + "}}}}"),
                           &error))
            << error;
        const InputContext& ctx = a.contexts[1];
        ASSERT_EQ(ctx.entries.size(), 1u);
        EXPECT_EQ(ctx.entries[0].bindings.size(), c.bindings);
        // Right after loading, the defaults hold as many bindings as the active list, including
        // none at all.
        EXPECT_EQ(ctx.entries[0].defaults.size(), c.bindings);
    }

    // Three list forms of the same entry.
    for (const char* element : {R"(["jump", "key:E"])", R"({"1": "jump", "2": "key:E"})",
                                R"({"name": "jump", "bindings": ["key:E"]})"}) {
        SCOPED_TRACE(element);
        InputActions a;
        std::string error;
        ASSERT_TRUE(a.Load(json::parse(std::string(R"({"contexts": {"ctx": {"actions": [)") + element + "]}}}"),
                           &error))
            << error;
        const InputContext& ctx = a.contexts[1];
        ASSERT_EQ(ctx.entries.size(), 1u);
        EXPECT_EQ(a.actions[static_cast<size_t>(ctx.entries[0].action)].name, "jump");
        ASSERT_EQ(ctx.entries[0].bindings.size(), 1u);
        EXPECT_EQ(ctx.entries[0].bindings[0].text, "key:E");
        // Actions given as an array are also recorded by name in list_order.
        EXPECT_EQ(ctx.list_order, std::vector<std::string>{"jump"});
    }

    // Triggers of an entry go to its bindings that have none of their own.
    InputActions a;
    // The entry's "tap" works as a fallback: "key:E" has no triggers and receives it, while
    // "pad:a" keeps its own "hold".
    ASSERT_TRUE(Load(a, R"({"contexts": {"ctx": {"actions": {"act": {"triggers": "tap",
        "bindings": ["key:E", {"binding": "pad:a", "triggers": "hold"}]}}}}})"));
    const ContextEntry& entry = a.contexts[1].entries[0];
    EXPECT_EQ(entry.bindings[0].triggers.at(0).kind, TriggerKind::Tap);
    EXPECT_EQ(entry.bindings[1].triggers.at(0).kind, TriggerKind::Hold);
}

// Bad definitions must come back as false with an exact message, never as an exception, even where
// a member has a JSON type that a direct conversion would throw on.
TEST(InputActions, RefusedDefinitionsSayWhatFailedAndNeverThrow) {
    struct Case {
        const char* definitions;
        const char* message;
    };
    // The prefix names whatever owns the fault. A bad binding gives context and action
    // ("walk.fire"), a bad type, trigger or modifier gives the action alone ("fire"), and a bad
    // context member gives the context ("menu"). An unnamed element of the top-level action list
    // has no owner to name, so its message has no prefix.
    const Case cases[] = {
        {R"({"contexts": {"menu": {"actions": [[]]}}})", "menu: an action in a list wants a name"},
        {R"({"contexts": {"menu": {"actions": [[5, "key:E"]]}}})", "menu: an action in a list wants a name"},
        {R"({"contexts": {"menu": {"actions": [{"name": 5}]}}})", "menu: an action in a list wants a name"},
        {R"({"contexts": {"walk": {"actions": {"fire": "e"}}}})",
         "walk.fire: \"e\": wants a device, like key:E or pad:a"},
        {R"({"contexts": {"walk": {"actions": {"strafe": {"type": "axis1d", "bindings": "keys:W/S/A"}}}}})",
         "walk.strafe: \"keys:W/S/A\": a composite is 2 keys (positive/negative) or 4 (up/down/left/right)"},
        {R"({"contexts": {"walk": {"actions": {"fire": {"bindings": 5}}}}})",
         "walk.fire: a binding is a string (\"key:E\") or {binding = \"pad:left_stick\", modifiers = {...}}"},
        {R"({"actions": {"b": {"type": "trigger"}}})", "b: unknown type (button, axis1d, axis2d)"},
        {R"({"contexts": {"walk": {"actions": {"b": {"type": "trigger"}}}}})", "b: unknown type (button, axis1d, axis2d)"},
        {R"({"actions": [{"label": "no name"}]})", "an action in a list wants a name"},
        {R"({"actions": [["fire"]]})", "an action in a list wants a name"},
        {R"([1, 2])", "input definitions are an object: {\"actions\": {...}, \"contexts\": {...}}"},
        {R"({"actions": {"fire": {"triggers": ["pulse", 0.2], "modifiers": "wobble"}}})",
         "fire: unknown modifier \"wobble\" (deadzone, deadzone_axial, invert, invert_x, invert_y, swizzle, scale, "
         "smooth, curve, squared, cubic)"},
        {R"({"contexts": {"walk": {"actions": {"fire": {"binding": "key:E", "triggers": "chord"}}}}})",
         "fire: a chord wants the action held with it: {\"chord\", \"aim\"}"},
        // Members of the wrong JSON type.
        {R"({"contexts": {"menu": {"priority": "high"}}})", "menu: \"priority\" wants a number"},
        {R"({"contexts": {"menu": {"consume": "yes"}}})", "menu: \"consume\" wants true or false"},
        {R"({"contexts": {"menu": {"label": 7}}})", "menu: \"label\" wants a text"},
        {R"({"contexts": {"menu": "key:E"}})", "menu: a context is an object with its \"actions\""},
        {R"({"actions": {"fire": {"actuation": "full"}}})", "fire: \"actuation\" wants a number"},
        {R"({"actions": {"fire": {"label": ["Fire"]}}})", "fire: \"label\" wants a text"},
        {R"({"actions": {"fire": {"triggers": {"kind": "hold", "time": "long"}}}})", "fire: \"time\" wants a number"},
        {R"({"actions": {"fire": {"modifiers": {"kind": "deadzone", "radial": 1}}}})",
         "fire: \"radial\" wants true or false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.definitions);
        InputActions a;
        std::string error;
        // Starts as true so that a throw, which skips the assignment, also fails the check for
        // false and cannot pass as a refusal.
        bool loaded = true;
        EXPECT_NO_THROW(loaded = Load(a, c.definitions, &error));
        EXPECT_FALSE(loaded);
        EXPECT_EQ(error, c.message);
    }
    // What is ignored rather than refused.
    InputActions a;
    // A top-level "actions" may be a list, but "contexts" in list form is skipped, as are a number
    // and an unknown member. Nothing is registered here, so "menu" below gets index 1.
    EXPECT_TRUE(Load(a, R"({"actions": 5, "contexts": [1], "other": {}})"));
    // 1e12 does not fit into 32 bits, whose largest signed value is 2147483647. A context whose
    // "actions" is a number is still registered, with no entries.
    EXPECT_TRUE(Load(a, R"({"contexts": {"menu": {"actions": 5, "priority": 1e12}}})"));
    EXPECT_EQ(a.contexts[1].priority, std::numeric_limits<int32_t>::max());   // clamped, not wrapped
    EXPECT_TRUE(a.contexts[1].entries.empty());
}

// Push refuses unknown names and the default context, which is in the stack's listing without
// being pushed. Pop refuses a context that is not on the stack, even if it is defined.
TEST(InputActions, TheStackOrdersByPriorityThenTheLaterPush) {
    InputActions a;
    ASSERT_TRUE(Load(a, R"({"contexts": {"a": {}, "b": {}, "c": {"priority": 5}}})"));
    EXPECT_FALSE(a.Push("nope", 0));
    EXPECT_FALSE(a.Push("default", 0));
    EXPECT_FALSE(a.Pop("nope"));
    EXPECT_FALSE(a.Pop("a"));   // not pushed

    ASSERT_TRUE(a.Push("a", 0));
    ASSERT_TRUE(a.Push("b", 0));
    // The list runs from the context read first to the one read last. Both have priority 0, so the
    // later push, b, leads, and the default context closes the list.
    EXPECT_EQ(a.ActiveContexts(), (std::vector<std::string>{"b", "a", "default"}));
    ASSERT_TRUE(a.Push("a", 0));   // pushed again: ahead of b, and on the stack once
    EXPECT_EQ(a.ActiveContexts(), (std::vector<std::string>{"a", "b", "default"}));
    // The smallest int32 value stands for "use the priority from the definition", which puts c at
    // 5. A priority given with the push counts instead of the defined one: at -1, b drops below a
    // but still stays above the default context.
    ASSERT_TRUE(a.Push("c", std::numeric_limits<int32_t>::min()));   // its own priority, 5
    ASSERT_TRUE(a.Push("b", -1));
    EXPECT_EQ(a.ActiveContexts(), (std::vector<std::string>{"c", "a", "b", "default"}));
    EXPECT_TRUE(a.IsContextActive("default"));
    EXPECT_TRUE(a.IsContextActive("c"));
    EXPECT_FALSE(a.IsContextActive("nope"));

    EXPECT_TRUE(a.Pop("c"));
    EXPECT_FALSE(a.IsContextActive("c"));
    // Remembered to show that Reset does not restart the counter. The sequence is what ranks
    // pushes of equal priority, with the later and higher number ahead.
    const int32_t sequence = a.sequence;
    // The capture fields are set by hand to imitate a running capture, which Reset has to end
    // together with the stack.
    a.capture_context = 1;
    a.capture_delay = 2;
    a.Reset();
    EXPECT_EQ(a.ActiveContexts(), std::vector<std::string>{"default"});
    EXPECT_FALSE(a.CaptureRunning());
    EXPECT_EQ(a.capture_delay, 0);
    ASSERT_TRUE(a.Push("a", 0));
    EXPECT_EQ(a.stack[0].sequence, sequence + 1);   // the counter keeps counting

    // Queries outside the actions answer nothing.
    EXPECT_FALSE(a.Triggered(-1));
    // This test defines no actions, so both -1 and 99 are out of range. FindAction returns -1 for
    // an unknown name, so its result can be passed straight to these queries.
    EXPECT_FALSE(a.Started(99));
    EXPECT_FALSE(a.Ongoing(99));
    EXPECT_FALSE(a.Completed(99));
    EXPECT_EQ(a.Held(99), 0.0f);
    EXPECT_EQ(a.Value(99), glm::vec2(0.0f));
}

TEST(InputActions, AConsumingContextTakesItsInputsFromEverythingBelow) {
    Rig rig;
    // "high" leaves out "consume" and so consumes by default, taking a key, a built-in button and
    // a built-in axis. "low" wants the same E but does not consume, so whatever is missing in the
    // contexts below can only have been taken by "high".
    rig.Load(R"({"contexts": {"high": {"priority": 5, "actions": {"grab_e": "key:E", "go": "action:jump",
                                                                   "steer": {"type": "axis2d", "bindings": "action:move"}}},
                              "low": {"consume": false,
                                      "actions": {"hit": {"bindings": "key:E", "triggers": "pressed"}}}}})");
    rig.Frame();
    rig.map.actions.Push("low", 0);
    // Pushed second, "high" would be ahead of "low" even at equal priority.
    rig.map.actions.Push("high", 0);
    rig.Key(kE, true);
    rig.Key(kSpace, true);
    rig.Key(kW, true);
    rig.Stick(0, 1.0f);
    rig.Frame();
    EXPECT_TRUE(rig.map.actions.Triggered(rig.Action("grab_e")));
    EXPECT_TRUE(rig.map.actions.Triggered(rig.Action("go")));
    // It read W and the stick before marking them.
    EXPECT_NEAR(rig.map.actions.Value(rig.Action("steer")).x, 0.70711f, 1e-4);
    // W gives 1 on y and the stick 1 on x. The vector (1, 1) has length 1.41421 and is scaled back
    // to length 1, so each part is 1 / 1.41421 = 0.70711.
    EXPECT_NEAR(rig.map.actions.Value(rig.Action("steer")).y, 0.70711f, 1e-4);
    EXPECT_FALSE(rig.map.actions.Triggered(rig.Action("hit")));
    EXPECT_FALSE(rig.map.ActionHeld(kActionUse));
    // The built-in action and its data-defined mirror must agree, so the consumed E is checked
    // through both.
    EXPECT_FALSE(rig.map.actions.Triggered(rig.Action("use")));
    EXPECT_FALSE(rig.map.Down(kActionJump));   // "action:jump" blocks the built-in action
    EXPECT_EQ(rig.map.MoveValue(), glm::vec2(0.0f));   // "action:move" takes the keys and the stick
    // held keeps the raw state before consumption, while ActionHeld and Down answer with what the
    // contexts left over.
    EXPECT_TRUE(rig.map.held[kActionUse]);   // physically held all the same

    // Popped: E is free next frame. The lower context saw it held all along and makes no press;
    // the default context's binding does see one.
    rig.map.actions.Pop("high");
    rig.Frame();
    EXPECT_TRUE(rig.map.ActionHeld(kActionUse));
    EXPECT_TRUE(rig.map.actions.Started(rig.Action("use")));
    // "hit" has a pressed trigger and needs a change from up to down. E never went up, so being
    // freed by the pop must not look like a new press.
    EXPECT_FALSE(rig.map.actions.Triggered(rig.Action("hit")));
    EXPECT_EQ(rig.Events("hit"), 0u);
    EXPECT_TRUE(rig.map.Down(kActionJump));
    // The release needs a frame of its own. Without it the contexts would never see E up, and the
    // next press would be no change.
    rig.Key(kE, false);
    rig.Frame();
    rig.Key(kE, true);
    rig.Frame();
    EXPECT_TRUE(rig.map.actions.Triggered(rig.Action("hit")));
}

// Guards against the key that opened a menu also confirming in it: a press or hold that began
// before the push must not count for the pushed context.
TEST(InputActions, APushedContextIgnoresInputsAlreadyHeld) {
    Rig rig;
    rig.Load(R"({"contexts": {"menu": {"actions": {"ok": {"bindings": "key:Enter", "triggers": "pressed"},
                                                   "hold_ok": {"bindings": "key:Enter", "triggers": "hold"}}}}})");
    // Enter goes down two frames before the push, so it is clearly an old press by the time the
    // menu starts reading.
    rig.Key(kEnter, true);
    rig.Frames(2);
    rig.map.actions.Push("menu", 0);
    // Both triggers are checked on every frame, since a hold that wrongly counted its time would
    // fire only some way into the loop.
    for (int f = 0; f < 40; ++f) {
        rig.Frame();
        EXPECT_EQ(rig.Events("ok"), 0u);
        EXPECT_FALSE(rig.map.actions.Triggered(rig.Action("hold_ok")));   // a hold already held never fires
    }
    // One frame with the key up ends the ignoring, and the next press counts as new.
    rig.Key(kEnter, false);
    rig.Frame();
    rig.Key(kEnter, true);
    rig.Frame();
    EXPECT_TRUE(rig.map.actions.Triggered(rig.Action("ok")));
}

// Pause is the one exception to the blocking, and it still gives way to the menu's own bindings.
// Taking Escape leaves Start working, whereas binding "action:pause" takes all inputs of pause,
// hence false for both in the last row.
TEST(InputActions, AnExclusiveContextBlocksEverythingButPause) {
    struct Case {
        const char* name;
        const char* menuActions;
        bool pauseByEscape;
        bool pauseByStart;
    };
    const Case cases[] = {
        {"Escape and Start still pause", R"({"ok": "key:Enter"})", true, true},
        {"unless the menu binds Escape", R"({"ok": "key:Enter", "back": "key:Escape"})", false, true},
        {"or the pause action", R"({"ok": "key:Enter", "back": "action:pause"})", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The string is assembled in a temporary, and c_str() stays valid because the temporary
        // lives until the whole call has finished. The "}}}" closes the menu, the contexts and the
        // outer object.
        rig.Load((std::string(R"({"contexts": {"walk": {"actions": {"step": "key:W"}},
                                               "menu": {"exclusive": true, "priority": 10, "actions": )") +
                  c.menuActions + "}}}")
                     .c_str());
        rig.Frame();
        rig.map.actions.Push("walk", 0);
        rig.map.actions.Push("menu", 0);
        // The menu binds neither W nor Space, so ordinary consumption would leave both to the
        // contexts below. Their silence comes from the exclusive flag alone.
        rig.Key(kW, true);
        rig.Key(kSpace, true);
        rig.Key(kEnter, true);
        rig.Stick(2, 1.0f);
        // Mouse motion is injected along with the stick, so Look has something to suppress and a
        // zero is not just the result of no input.
        rig.window.injected_motion = {30.0f, 0.0f};
        rig.Frame();
        EXPECT_TRUE(rig.map.actions.Triggered(rig.Action("ok")));   // the menu itself reads its inputs
        EXPECT_FALSE(rig.map.actions.Triggered(rig.Action("step")));
        EXPECT_FALSE(rig.map.Down(kActionJump));
        EXPECT_FALSE(rig.map.Down(kActionForward));
        EXPECT_EQ(rig.map.MoveValue(), glm::vec2(0.0f));
        EXPECT_EQ(rig.map.Look(inputtest::kDt), glm::vec2(0.0f));

        rig.Key(kEscape, true);
        rig.Frame();
        // Escape went down for this very frame, so Pressed can see the change if the menu lets it
        // through.
        EXPECT_EQ(rig.map.Pressed(kActionPause), c.pauseByEscape);
        // Escape is released before Start goes down, so the Down check depends on the pad button
        // alone.
        rig.Key(kEscape, false);
        rig.PadButton(kPadStart, true);
        rig.Frame();
        EXPECT_EQ(rig.map.Down(kActionPause), c.pauseByStart);
    }
}

// Two kinds of capture differ in reach: one on the data-defined layer silences all actions, one on
// a built-in slot silences only the built-in actions and their mirrors. The keys stay down
// throughout, so each false comes from the capture and not from a release.
TEST(InputActions, WhileACaptureListensNothingElseReadsInput) {
    Rig rig;
    rig.Load(R"({"contexts": {"menu": {"actions": {"ok": "key:Enter"}}}})");
    rig.map.actions.Push("menu", 0);
    rig.Key(kEnter, true);
    rig.Key(kSpace, true);
    rig.Key(kEscape, true);
    rig.window.injected_motion = {30.0f, 0.0f};

    // A capture of the data-defined layer: every action of every context reads zero.
    rig.map.actions.capture_context = 1;
    rig.map.actions.capture_action = rig.Action("ok");
    rig.Frame();
    // Even the action being rebound stays silent, though its key, Enter, is down and its context
    // is on the stack.
    EXPECT_FALSE(rig.map.actions.Triggered(rig.Action("ok")));
    EXPECT_FALSE(rig.map.actions.Triggered(rig.Action("jump")));
    EXPECT_FALSE(rig.map.Down(kActionJump));
    EXPECT_FALSE(rig.map.Down(kActionPause));
    // Ends the capture but also empties the stack, so the menu has to be pushed again for the
    // second half.
    rig.map.actions.Reset();

    // A capture of a built-in slot: the built-in actions and their mirrors are up and the look
    // is still; other actions go on.
    rig.map.actions.Push("menu", 0);
    rig.map.SetCapture(kActionJump, false);
    // Set again right before the frame, so that there is motion for the capture to hold back when
    // Look is read.
    rig.window.injected_motion = {30.0f, 0.0f};
    rig.Frame();
    EXPECT_TRUE(rig.map.actions.Triggered(rig.Action("ok")));
    EXPECT_FALSE(rig.map.actions.Triggered(rig.Action("jump")));
    EXPECT_FALSE(rig.map.Down(kActionPause));
    // Space is still down, yet held is false. A capture silences the raw state too, whereas
    // consumption by a context leaves it set.
    EXPECT_FALSE(rig.map.held[kActionJump]);
    EXPECT_EQ(rig.map.Look(inputtest::kDt), glm::vec2(0.0f));
}

// The cap belongs to the source of a definition, not to the total: a level may define 3000
// actions, and a script may then still add its own 1024.
TEST(InputActions, OnlyScriptsDefinitionsAreCapped) {
    using Source = InputActions::DefinitionSource;
    json many = {{"actions", json::object()}, {"contexts", json::object()}};
    // 3000 of each is well above the cap of 1024, so a limit wrongly applied to levels would make
    // the load below fail.
    for (int i = 0; i < 3000; ++i) {
        many["actions"]["a" + std::to_string(i)] = json::object();
        many["contexts"]["c" + std::to_string(i)] = {{"actions", json::object()}};
    }
    InputActions level;
    std::string error;
    EXPECT_TRUE(level.Load(many, &error, Source::Level)) << error;
    EXPECT_GE(level.FindAction("a2999"), 0);
    EXPECT_GE(level.FindContext("c2999"), 0);
    // A script adds its own on top of the level's, up to the cap.
    json scripts = {{"actions", json::object()}};
    // The loop runs up to and including the cap, which makes 1025 names, one more than a script
    // has room for.
    for (size_t i = 0; i <= InputActions::kMaxDefinedActions; ++i)
        scripts["actions"]["s" + std::to_string(i)] = json::object();
    // Actions from the level are already in the list, so only the growth from here on shows what
    // the script added.
    const size_t before = level.actions.size();
    EXPECT_FALSE(level.Load(scripts, &error, Source::Script));
    EXPECT_NE(error.find("no room for another input action (at most 1024)"), std::string::npos) << error;
    // The refusal comes at the 1025th new action. The 1024 accepted before it stay defined, as a
    // failing load does not undo what it has already done.
    EXPECT_EQ(level.actions.size() - before, InputActions::kMaxDefinedActions);
    // Redefining what exists takes no room.
    EXPECT_TRUE(level.Load(json{{"actions", {{"a5", {{"label", "Five"}}}}}}, &error, Source::Script)) << error;
}
