// The input table over a headless window and an input map: the three steps of down and pressed,
// the pointer's sources, every group of simulate, presets, the data-defined actions with their
// lookups, callbacks and rebinding, the file rules of load and save, and the neutral answers of
// a run without an input map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptTestHost.h"
#include "base/Window.h"
#include "input/InputMap.h"

namespace kx {
namespace {

using scripttest::Host;

// The window and the input map are declared before the host, which holds pointers to both, so they
// are destroyed after it; moving h above them would leave it with dangling pointers during
// teardown.
class InputTable : public testing::Test {
protected:
    void SetUp() override {
        window.InitHeadless(640, 360);
        h.context.window = &window;
        h.context.input = &input;
        h.Start();
        Frame();  // the built-in actions are mirrored into the first context
    }
    // Takes injected input up as a frame would.
    void Frame() {
        // The window polls first because the map's update is handed the window to read. The step
        // is a fixed 1/60 s, so the tests don't depend on real time.
        window.PollInput();
        input.Update(&window, 1.0f / 60.0f);
    }
    // Gives the newest warning, or an empty string when there is none, since calling back() on an
    // empty vector is undefined. A test that expects a warning then fails with a readable
    // comparison.
    std::string LastError() const {
        return h.context.script_errors.empty() ? std::string() : h.context.script_errors.back();
    }
    // Counts since the host was made or the list was last cleared, so a test that has already
    // caused warnings compares with an earlier count instead of 0.
    size_t Errors() const { return h.context.script_errors.size(); }

    Window window;
    InputMap input;
    Host h;
};

TEST_F(InputTable, DownAndPressedReadActionsMouseButtonsAndKeys) {
    // Without a value simulate presses; the release further down has to pass false, because an
    // injected key stays held from frame to frame.
    ASSERT_EQ(h.Run("input.simulate('jump')"), "");
    EXPECT_EQ(h.Eval("input.down('jump')"), "false") << "injected input counts from the next frame";
    Frame();
    EXPECT_EQ(h.Eval("input.down('jump')"), "true");
    EXPECT_EQ(h.Eval("input.down('space')"), "true") << "the key of jump";
    EXPECT_EQ(h.Eval("input.pressed('jump')"), "true");
    // Nothing new is injected here: the second frame only ends the press edge, while the key
    // itself stays down.
    Frame();
    EXPECT_EQ(h.Eval("input.pressed('jump')"), "false") << "down, no longer pressed";
    ASSERT_EQ(h.Run("input.simulate('jump', false)"), "");
    Frame();
    EXPECT_EQ(h.Eval("input.down('jump')"), "false");

    // These two go straight into the window and not through simulate. Button 0 there is mouse1 in
    // scripts, which count from 1.
    window.InjectMouseButton(0, true);
    window.InjectKey('F', true);
    Frame();
    EXPECT_EQ(h.Eval("input.down('mouse1')"), "true") << "MOUSE1 in any case";
    EXPECT_EQ(h.Eval("input.down('MOUSE2')"), "false");
    EXPECT_EQ(h.Eval("input.down('f')"), "true");
    EXPECT_EQ(h.Eval("input.down('no such key')"), "false");
    EXPECT_EQ(h.Eval("input.pressed('key:E')"), "false") << "a binding is no key name";
    EXPECT_EQ(Errors(), 0u) << "an unknown key name is no warning here";
    // select('#') counts the returned values, so this checks that move gives two numbers whatever
    // they are.
    EXPECT_EQ(h.Eval("select('#', input.move())"), "2");
}

TEST_F(InputTable, ThePointerIsTheSimulatedOneThenAVrHandThenTheCursor) {
    window.cursor = {5.0, 6.0};
    EXPECT_EQ(h.Eval("table.concat({input.pointer()}, ' ')"), "5.0 6.0 mouse");
    h.context.vr_active = true;
    // Both hands hit at the same time, so the order of preference decides. The x tells them apart:
    // 100 + 0 for the left and 100 + 1 = 101 for the right.
    for (int hand : {0, 1}) {
        h.context.vr_hands[hand].pointer_hit = true;
        h.context.vr_hands[hand].pointer_x = 100.0f + hand;
        h.context.vr_hands[hand].pointer_y = 50.0f;
    }
    EXPECT_EQ(h.Eval("table.concat({input.pointer()}, ' ')"), "101.0 50.0 right") << "the right hand first";
    // No frame is needed in this test: the pointer is read at the call, unlike simulated keys,
    // which count from the next frame.
    ASSERT_EQ(h.Run("input.simulate('pointer', 10, 20)"), "");
    EXPECT_EQ(h.Eval("table.concat({input.pointer()}, ' ')"), "10.0 20.0 mouse") << "even in VR";
    // Without coordinates the simulated pointer is taken away and the real sources answer again.
    // The hands still have their hits, so VR is switched off next to get back to the cursor.
    ASSERT_EQ(h.Run("input.simulate('pointer')"), "");
    h.context.vr_active = false;
    EXPECT_EQ(h.Eval("table.concat({input.pointer()}, ' ')"), "5.0 6.0 mouse");
}

// No frame runs in this test. The checks read what simulate stored in the map and the window,
// before a poll takes it up.
TEST_F(InputTable, SimulateFakesPadsVrAndTheWheelAndWarnsForWhatItCannot) {
    // A trigger is given as 0 to 1 but stored as -1 to 1: a full pull is 1 x 2 - 1 = 1, and a
    // released one is 0 x 2 - 1 = -1, so a stored 0 would be half pulled.
    ASSERT_EQ(h.Run("input.simulate('pad:lt')"), "");
    EXPECT_FLOAT_EQ(input.injected_pad.triggers[0], 1.0f);
    EXPECT_TRUE(input.injected_pad.active && input.injected_pad.in_use);
    ASSERT_EQ(h.Run("input.simulate('pad:lt', 0)"), "");
    EXPECT_FLOAT_EQ(input.injected_pad.triggers[0], -1.0f) << "value x 2 - 1";
    // Scripts count up as positive and the stored axis counts it as negative, so y = 1 is kept as
    // -1. The same flip holds when one axis is named alone, as with right_y: 0.5 becomes -0.5.
    ASSERT_EQ(h.Run("input.simulate('pad:left_stick', 0, 1)"), "");
    EXPECT_FLOAT_EQ(input.injected_pad.sticks[1], -1.0f) << "the stick pushed up";
    ASSERT_EQ(h.Run("input.simulate('pad:right_y', 0.5)"), "");
    EXPECT_FLOAT_EQ(input.injected_pad.sticks[3], -0.5f);
    ASSERT_EQ(h.Run("input.simulate('pad:dpad_up')"), "");
    EXPECT_TRUE(input.injected_pad.buttons[11]);
    ASSERT_EQ(h.Run("input.simulate('pad_name', 'DualSense')"), "");
    EXPECT_EQ(input.injected_pad.name, "DualSense");
    // Index 1 is the right hand in the VR arrays, and the button named a lands on that hand too.
    // Simulating any of these also marks the VR input as present.
    ASSERT_EQ(h.Run("input.simulate('vr:right_trigger', 0.7); input.simulate('vr:a', true)"), "");
    EXPECT_TRUE(input.vr.present);
    EXPECT_FLOAT_EQ(input.vr.trigger[1], 0.7f);
    EXPECT_TRUE(input.vr.lower_button[1]);
    ASSERT_EQ(h.Run("input.simulate('mouse:wheel', -2)"), "");
    EXPECT_FLOAT_EQ(window.injected_scroll.y, -2.0f) << "scrolled down by 2";
    // The missing second number counts as 0, so only x moves.
    ASSERT_EQ(h.Run("input.simulate('look', 3)"), "");
    EXPECT_EQ(window.injected_motion, glm::vec2(3.0f, 0.0f));
    // A 0 for the whole pad disconnects it and puts its axes at rest, which for a trigger is -1
    // and not 0.
    ASSERT_EQ(h.Run("input.simulate('pad', 0)"), "");
    EXPECT_FALSE(input.injected_pad.active);
    EXPECT_FLOAT_EQ(input.injected_pad.triggers[0], -1.0f) << "cleared";

    struct Case {
        const char* call;
        const char* warning;
    };
    const Case cases[] = {
        {"input.simulate('pad:dpad')", "Script input.simulate: the d-pad is its buttons: pad:dpad_up ..."},
        {"input.simulate('mouse:wheel_up')",
         "Script input.simulate: \"mouse:wheel_up\": a key or a mouse button (or \"look\" for the mouse)"},
        {"input.simulate('nope')", "Script input.simulate: unknown key \"nope\""},
        {"input.simulate('key:Key999')", "Script input.simulate: \"key:Key999\": no such key"},
    };
    // A wrong name is only a warning: the script runs on, so Run returns an empty string and the
    // text is found in the error list. The list keeps it without the leading "Script ", which is
    // added here for the comparison.
    for (const Case& c : cases) {
        ASSERT_EQ(h.Run(c.call), "") << c.call;
        EXPECT_EQ("Script " + LastError(), c.warning);
    }
    // Leaving the value out means pressed, but a nil written out raises a script error, so a
    // variable that was never set can't press a button by accident.
    EXPECT_NE(h.Run("input.simulate('pad:a', nil)"), "") << "an explicit nil is no value";
}

TEST_F(InputTable, PresetsAndLabels) {
    // An unknown preset changes nothing: the call warns and returns the preset still in use.
    // Without an argument it is a plain query.
    EXPECT_EQ(h.Eval("input.preset('lefty')"), "default");
    EXPECT_EQ(LastError(), "input.preset: no preset \"lefty\"");
    EXPECT_EQ(h.Eval("input.preset('left_hand')"), "left_hand");
    EXPECT_EQ(h.Eval("input.preset()"), "left_hand");
    EXPECT_EQ(h.Eval("input.label('nothing defined')"), "?");
}

TEST_F(InputTable, ActionsAreDefinedLookedUpAndCalledBack) {
    EXPECT_EQ(h.Eval("input.define_action('wave')"), "true") << "the loader's defaults";
    EXPECT_EQ(h.Eval("input.define_action('aim', {type = 'axis2d'})"), "true");
    EXPECT_EQ(h.Eval("input.has_action('wave')"), "true");
    // The action's type decides how many values come back, so callers of an axis2d action can
    // unpack two numbers even while it is idle.
    EXPECT_EQ(h.Eval("select('#', input.action('aim'))"), "2") << "two numbers for a two-axis action";
    EXPECT_EQ(h.Eval("input.action('nope')"), "false");
    EXPECT_EQ(LastError(), "input.action: no input action \"nope\"");
    EXPECT_EQ(h.Eval("input.triggered('nope')"), "false");
    EXPECT_EQ(LastError(), "input.triggered: no input action \"nope\"");

    // 0 says that nothing was subscribed. The refused call uses up no id, as the next one still
    // gets 1.
    EXPECT_EQ(h.Eval("input.on_action('nope', print)"), "0");
    EXPECT_EQ(LastError(), "input.on_action: no input action \"nope\"");
    EXPECT_EQ(h.Eval("input.on_action('wave', print)"), "1") << "ids start at 1";
    EXPECT_EQ(h.Eval("input.on_action('wave', print, 'canceled')"), "2");
    EXPECT_EQ(h.Eval("input.on_action('wave', print, 'released')"), "3");
    EXPECT_EQ(h.Eval("input.on_action('wave', print, 'started and completed')"), "4");
    // The phases are a bit mask built from the phase names found in the text: 'canceled' is 16,
    // and 'started and completed' is 1 + 8 = 9. 'released' names no phase, so it falls back to 4
    // as if nothing had been given.
    ASSERT_EQ(h.impl().action_subscriptions.size(), 4u);
    EXPECT_EQ(h.impl().action_subscriptions[0].phases, 4u) << "triggered when none is named";
    EXPECT_EQ(h.impl().action_subscriptions[1].phases, 16u);
    EXPECT_EQ(h.impl().action_subscriptions[2].phases, 4u);
    EXPECT_EQ(h.impl().action_subscriptions[3].phases, 9u);
    // An id that isn't subscribed is ignored without an error, so a handler may be taken off
    // twice.
    ASSERT_EQ(h.Run("input.off(2); input.off(99)"), "");
    EXPECT_EQ(h.impl().action_subscriptions.size(), 3u);
    EXPECT_NE(h.Run("input.off(2.5)"), "") << "an id is an integer";
    // Three subscriptions are left at this point, yet the next id is 5: it comes from a running
    // counter and not from the size of the list. A stale id therefore can't take off a newer
    // handler.
    EXPECT_EQ(h.Eval("input.on_action('wave', print)"), "5") << "ids are never reused";
}

// A handler a mod hands over is that mod's whatever it is, so its later calls are budgeted.
TEST_F(InputTable, AModsActionHandlerIsHeldAsThatMods) {
    ASSERT_EQ(h.Eval("input.define_action('wave')"), "true");
    // coroutine.wrap returns a C function, which has no Lua chunk of its own to tell the owner by,
    // so the mod has to come from the instance that makes the call.
    ASSERT_TRUE(h.impl().StartInstance(entt::null, "m1 (t.lua)",
                                       "input.on_action('wave', coroutine.wrap(function() end))", "", "m1"));
    ASSERT_EQ(h.Eval("input.on_action('wave', print)"), "2");
    ASSERT_EQ(h.impl().action_subscriptions.size(), 2u);
    EXPECT_EQ(h.impl().action_subscriptions[0].handler.mod, "m1");
    EXPECT_EQ(h.impl().action_subscriptions[1].handler.mod, "");
}

TEST_F(InputTable, ContextsBindingsRebindingAndCapture) {
    // 'close' is not among the actions, only bound in the context, and still works as one below.
    // Both actions share key:O on purpose, to give conflicts something to find.
    ASSERT_EQ(h.Eval("input.define({actions = {open = {}}, contexts = {menu = {actions = {open = {'key:O'}, "
                     "close = {'key:O', 'key:Escape'}}}}})"),
              "true");
    EXPECT_EQ(h.Eval("table.concat(input.active(), ',')"), "default") << "nothing pushed: the first context only";
    EXPECT_EQ(h.Eval("input.push('nowhere')"), "false");
    EXPECT_EQ(LastError(), "input.push: no input context \"nowhere\" (input.define_context first)");
    EXPECT_EQ(h.Eval("input.push('menu')"), "true");
    // The context pushed last comes first, and the built-in one stays at the end.
    EXPECT_EQ(h.Eval("table.concat(input.active(), ',')"), "menu,default");
    EXPECT_EQ(h.Eval("table.concat(input.bindings('close'), ',')"), "key:O,key:Escape");
    // Conflicts are the other actions of the same context that share an input. Once open moves to
    // key:P, the shared key:O is gone and the list is empty.
    EXPECT_EQ(h.Eval("table.concat(input.conflicts('menu', 'open'), ',')"), "close");
    EXPECT_EQ(h.Eval("input.rebind('menu', 'open', 'key:P')"), "true");
    EXPECT_EQ(h.Eval("table.concat(input.bindings('open', 'menu'), ',')"), "key:P");
    EXPECT_EQ(h.Eval("#input.conflicts('menu', 'open')"), "0");
    EXPECT_EQ(h.Eval("input.pop('menu')"), "true");
    // The context was popped just before, so rebinding and resetting work on its definition
    // whether or not it is active.
    ASSERT_EQ(h.Run("input.reset('menu')"), "");
    EXPECT_EQ(h.Eval("table.concat(input.bindings('open', 'menu'), ',')"), "key:O") << "back to its definition";

    // The first context is the built-in table.
    EXPECT_EQ(h.Eval("input.rebind('default', 'jump', 'pad:rt')"), "true");
    // A built-in action has a fixed slot for each kind of input: the gamepad button goes to slot 3
    // and the key to slot 0, so rebinding one leaves the other alone.
    EXPECT_EQ(input.bindings[kActionJump][3], kPadSlotRightTrigger);
    EXPECT_EQ(h.Eval("input.rebind('default', 'jump', 'mouse:delta')"), "false");
    EXPECT_EQ(LastError(), "input.rebind: the built-in actions take a key, a mouse button or a gamepad button");
    EXPECT_EQ(h.Eval("input.rebind('default', 'jump', 'key:J')"), "true");
    EXPECT_EQ(input.bindings[kActionJump][0], 'J');
    const size_t before = Errors();
    EXPECT_EQ(h.Eval("input.capture('default', 'jump')"), "false");
    EXPECT_EQ(Errors(), before) << "the first context is not captured, without a warning";
    EXPECT_EQ(h.Eval("input.capture('menu', 'nope')"), "false");
    EXPECT_EQ(LastError(), "input.capture: no input action \"nope\"");
    ASSERT_EQ(h.Run("input.reset('default')"), "");
    EXPECT_EQ(input.bindings[kActionJump][0], 32) << "the default preset again";
}

TEST_F(InputTable, DevicesHoldToToggleAndPrompts) {
    EXPECT_EQ(h.Eval("input.device()"), "keyboard");
    ASSERT_EQ(h.Run("input.set_device('quest')"), "");
    // The forced device is kept as the enum's number, and -1 means that none is forced.
    EXPECT_EQ(input.actions.forced_device, static_cast<int32_t>(DeviceKind::Quest));
    ASSERT_EQ(h.Run("input.set_device()"), "");
    EXPECT_EQ(input.actions.forced_device, -1);
    ASSERT_EQ(h.Run("input.set_device('joystick')"), "");
    EXPECT_EQ(LastError(), "input.set_device: unknown device joystick");
    // With a second argument the call sets the state and returns the new one; without it, it only
    // reads.
    EXPECT_EQ(h.Eval("input.hold_to_toggle('sprint', true)"), "true");
    EXPECT_EQ(h.Eval("input.hold_to_toggle('sprint')"), "true");
    EXPECT_EQ(h.Eval("input.hold_to_toggle('later', true)"), "true") << "pending until it is defined";
    EXPECT_EQ(h.Eval("input.hold_to_toggle('later', false)"), "false");
    EXPECT_EQ(h.Eval("input.plain('Press {@jump} to jump')"), "Press [Space] to jump");
    // Without a file name nothing is written here: save only raises the flag checked below. With a
    // name, as in the next test, the file exists as soon as the call returns.
    EXPECT_EQ(h.Eval("input.save()"), "true");
    EXPECT_TRUE(h.context.settings_changed) << "the settings are written at the next frame";
}

// The checks are all EXPECT, so a failing one doesn't return early and the folder is still removed
// at the end.
TEST_F(InputTable, DefinitionFilesStayInsideTheGamesFolders) {
    const scripttest::fs::path folder = scripttest::FreshFolder();
    h.context.game_folder = folder.string();
    scripttest::WriteFile(folder / "broken.json", "{");
    scripttest::WriteFile(folder / "defs.json", R"({"actions": {"dance": {}}})");
    EXPECT_EQ(h.Eval("input.load('missing.json')"), "false");
    EXPECT_EQ(LastError(), "input.load: can't open missing.json");
    EXPECT_EQ(h.Eval("input.load('broken.json')"), "false");
    EXPECT_EQ(LastError(), "input.load: broken.json isn't JSON");
    EXPECT_EQ(h.Eval("input.load('defs.json')"), "true");
    EXPECT_EQ(h.Eval("input.has_action('dance')"), "true");
    // An absolute path outside the folder gets the usual message plus a second line with the
    // reason, separated by a newline.
    EXPECT_EQ(h.Eval("input.load('/etc/hostname')"), "false");
    EXPECT_EQ(LastError(), "input.load: can't open /etc/hostname\n/etc/hostname is outside the game's folder");
    EXPECT_EQ(h.Eval("input.save('bindings.json')"), "true");
    EXPECT_TRUE(scripttest::fs::exists(folder / "bindings.json"));
    EXPECT_EQ(h.Eval("input.load_bindings('bindings.json')"), "true");
    EXPECT_EQ(h.Eval("input.save('/tmp/kx_outside_bindings.json')"), "false");
    EXPECT_FALSE(scripttest::fs::exists("/tmp/kx_outside_bindings.json"));
    scripttest::fs::remove_all(folder);
}

TEST_F(InputTable, BindingsGivenToAnActionAreSaidAndTheDefinitionIsFalse) {
    // An action holds no bindings (a context binds them): each one given is named, with the
    // binding parser's own message when it doesn't read as one; the rest of the definition holds.
    const std::string unbound = "\" is not bound: a context binds an action's inputs (input.define_context)";
    struct Case {
        const char* definition;
        const char* result;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"{label = 'Open'}", "true", {}},
        {"{label = 'Open', bindings = {}}", "true", {}},
        {"{bindings = {'key:O'}}", "false", {"open: \"key:O" + unbound}},
        {"{bindings = 'key:O'}", "false", {"open: \"key:O" + unbound}},
        {"{'key:O', 'pad:a'}", "false", {"open: \"key:O" + unbound, "open: \"pad:a" + unbound}},
        {"{label = 'Open', bindings = {'key:O', 'key:nope'}}", "false", {"open: \"key:O" + unbound, "open: \"key:nope\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.definition);
        // The list is emptied for each case so that its size is the number of warnings from this
        // definition alone.
        h.context.script_errors.clear();
        EXPECT_EQ(h.Eval(std::string("input.define_action('open', ") + c.definition + ")"), c.result);
        EXPECT_EQ(h.Eval("input.has_action('open')"), "true");
        // This must stop the test when the sizes differ, because the loop below indexes the error
        // list by the expected count.
        ASSERT_EQ(Errors(), c.said.size());
        // rfind from position 0 is a test for "starts with". It lets the key:nope case name only
        // the beginning and leave the rest to the parser's own wording.
        for (size_t i = 0; i < c.said.size(); ++i)
            EXPECT_EQ(h.context.script_errors[i].rfind("input.define_action: " + c.said[i], 0), 0u)
                << h.context.script_errors[i];
    }
    const int32_t open = input.actions.FindAction("open");
    // FindAction answers with a negative number when there is no such action; cast to size_t, that
    // would index far outside the list.
    ASSERT_GE(open, 0);
    EXPECT_EQ(input.actions.actions[static_cast<size_t>(open)].label, "Open") << "kept with the dropped bindings";
}

TEST_F(InputTable, ScriptDefinedActionsAreCapped) {
    // The assert turns a refused definition into a script error, so an empty result means that all
    // 1024 were taken. The built-in actions mirrored in SetUp don't use up this room.
    ASSERT_EQ(h.Run("for i = 1, 1024 do assert(input.define_action('a' .. i)) end"), "");
    EXPECT_EQ(h.Eval("input.define_action('one too many')"), "false");
    EXPECT_EQ(LastError(), "input.define_action: one too many: no room for another input action (at most 1024)");
    EXPECT_EQ(h.Eval("input.define_action('a7', {type = 'axis1d'})"), "true") << "a defined one is still changed";
}

// A plain TEST without the fixture, so the context's input is never set and the functions have to
// answer without a map.
TEST(InputTableWithoutInput, EveryFunctionAnswersItsNeutralValue) {
    Host h;
    h.Start();
    struct Case {
        const char* expression;
        const char* value;
    };
    const Case cases[] = {
        {"input.down('jump')", "false"},
        {"input.preset('left_hand')", ""},
        {"input.label('jump')", "?"},
        {"table.concat({input.value('move')}, ',')", "0.0,0.0"},
        {"input.on_action('jump', print)", "0"},
        {"#input.active()", "0"},
        {"input.glyph_text('jump')", "?"},
        {"input.glyph_id('jump')", ""},
        {"input.plain('{@jump}')", "{@jump}"},
        {"input.hold_to_toggle('sprint', true)", "false"},
        {"input.save()", "false"},
        {"input.define_action('x')", "false"},
        {"input.action('jump')", "false"},
        {"input.device()", "keyboard"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.Eval(c.expression), c.value) << c.expression;
    EXPECT_TRUE(h.context.script_errors.empty()) << "no warnings without an input map";
    // push is kept out of the table because it does warn. The list was empty until here, so a size
    // of 1 is its warning alone.
    EXPECT_EQ(h.Eval("input.push('menu')"), "false");
    EXPECT_EQ(h.context.script_errors.size(), 1u) << "push warns";
}

} // namespace
} // namespace kx
