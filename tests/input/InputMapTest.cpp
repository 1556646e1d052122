// The built-in actions: the default table and presets, held, down and pressed states, the move
// and look vectors, hold-to-toggle, auto-sprint, touch emulation, the mirroring into the
// default context and the detection of the device in use.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "InputRig.h"

using namespace kx;
using inputtest::kDt;
using inputtest::Rig;

namespace {

// These are GLFW key codes, the same numbers the binding slots hold: letters and Space share their
// ASCII values, the other keys lie above 255. A test presses an action by injecting the code in
// its slot, so kSpace (32) holds jump, whose first slot is 32.
constexpr int kW = 87, kA = 65, kE = 69, kK = 75, kSpace = 32, kEscape = 256, kLeftShift = 340, kLeftCtrl = 341;
// Gamepad button indices, as stored in the fourth slot of a binding row. Jump's row ends in 0,
// which is why pressing kPadA holds it.
constexpr int kPadA = 0, kPadStart = 7;

} // namespace

// Checks the table twice: as the signature text the map keeps for it, and as the entries the
// mirror adds to the default context. The mirror is built by Update, so a frame has to run before
// either can be read.
TEST(InputMap, ANewMapHasTheDefaultTableMirroredIntoTheDefaultContext) {
    Rig rig;
    EXPECT_EQ(rig.map.preset, "default");
    rig.Frame();
    // One row per built-in action in index order: key, second key, mouse button, gamepad button,
    // with -1 for an empty slot. Row 4, "32,-1,-1,0", is jump on Space or pad button 0. Changing a
    // default binding or the order of the actions changes this text.
    const std::string signature =
        "87,265,-1,-1;83,264,-1,-1;65,263,-1,-1;68,262,-1,-1;32,-1,-1,0;340,-1,-1,9;69,-1,-1,2;-1,-1,0,5;"
        "-1,-1,1,101;86,-1,-1,11;69,32,-1,0;81,341,-1,1;82,-1,-1,6;256,-1,-1,7;67,-1,-1,10;341,-1,-1,1;"
        "72,-1,-1,13;81,-1,-1,3;70,-1,-1,4;74,-1,-1,14;75,-1,-1,12;76,-1,-1,-1;";
    EXPECT_EQ(signature.size(), 260u);
    EXPECT_EQ(rig.map.actions.builtin_signature, signature);

    const InputContext& defaults = rig.map.actions.contexts[0];
    // The 22 built-in actions plus the two vectors, move and look.
    ASSERT_EQ(defaults.entries.size(), 24u);
    // The link ties a mirrored action to its source. For a button it is the row in the table, so
    // jump has 4 and flashlight, the last row, 21; move and look have no row and use 200 and 201.
    const struct {
        const char* name;
        int32_t link;
        ValueType type;
        const char* text;
    } mirrored[] = {{"forward", 0, ValueType::Button, "action:forward"},
                    {"jump", 4, ValueType::Button, "action:jump"},
                    {"flashlight", 21, ValueType::Button, "action:flashlight"},
                    {"move", 200, ValueType::Axis2D, "action:move"},
                    {"look", 201, ValueType::Axis2D, "action:look"}};
    for (const auto& m : mirrored) {
        SCOPED_TRACE(m.name);
        const int32_t index = rig.Action(m.name);
        // A name that isn't found gives a negative index. The test has to stop here, as the cast
        // below would turn it into a huge subscript.
        ASSERT_GE(index, 0);
        const InputAction& action = rig.map.actions.actions[static_cast<size_t>(index)];
        EXPECT_EQ(action.built_in_link, m.link);
        EXPECT_EQ(action.type, m.type);
        const auto entry = std::find_if(defaults.entries.begin(), defaults.entries.end(),
                                        [&](const ContextEntry& e) { return e.action == index; });
        ASSERT_NE(entry, defaults.entries.end());
        // The mirrored entry points back at the built-in action by name and doesn't copy its keys.
        // One binding therefore covers all four slots, and jump still has one although it has both
        // a key and a pad button.
        ASSERT_EQ(entry->bindings.size(), 1u);
        EXPECT_EQ(entry->bindings[0].text, m.text);
    }

    // Jump is held by Space or pad A, and by neither while a capture runs.
    rig.Key(kSpace, true);
    rig.Frame();
    EXPECT_TRUE(rig.map.ActionHeld(kActionJump));
    EXPECT_TRUE(rig.map.actions.Triggered(rig.Action("jump")));   // the mirrored action reads it
    rig.Key(kSpace, false);
    rig.PadButton(kPadA, true);
    rig.Frame();
    EXPECT_TRUE(rig.map.ActionHeld(kActionJump));
    EXPECT_TRUE(rig.map.Down(kActionFlyUp));   // pad A serves both actions
    // Pad A is still down and no frame runs before the next check, so starting a capture must
    // silence ActionHeld at once, not from the next update on.
    rig.map.SetCapture(kActionJump, false);
    EXPECT_FALSE(rig.map.ActionHeld(kActionJump));
    // Built-in indices run from 0 to 21. The values just outside on both sides are expected to
    // read as not held.
    EXPECT_FALSE(rig.map.ActionHeld(-1));
    EXPECT_FALSE(rig.map.ActionHeld(22));
}

// The mirror follows the table by comparing signatures, so a rebuild must update existing actions
// in place. Code that looked up an index before the change would otherwise read another action
// after it.
TEST(InputMap, ABindingChangeRebuildsTheMirrorKeepingActionIndices) {
    Rig rig;
    rig.Frame();
    const int32_t jump = rig.Action("jump");
    const size_t actionCount = rig.map.actions.actions.size();
    // The slot is written straight into the table and nothing is called to announce it; the next
    // Update has to notice by itself.
    rig.map.bindings[kActionJump][0] = kK;
    rig.Frame();
    // K is also the default key of row 20, but that row ends in 12, so this text can match nothing
    // but jump's new row.
    EXPECT_NE(rig.map.actions.builtin_signature.find("75,-1,-1,0;"), std::string::npos);
    EXPECT_EQ(rig.Action("jump"), jump);
    EXPECT_EQ(rig.map.actions.actions.size(), actionCount);
    rig.Key(kK, true);
    rig.Frame();
    EXPECT_TRUE(rig.map.Down(kActionJump));
    EXPECT_TRUE(rig.map.actions.Triggered(jump));
}

// A preset replaces both key slots of the actions it has a row for and leaves their gamepad slot
// at the default. With left_hand, pause goes from 256,-1,-1,7 to 256,258,-1,7, and forward loses
// its second key 265.
TEST(InputMap, PresetsRewriteKeyAndMouseSlotsOnly) {
    struct Case {
        const char* preset;
        bool accepted;
        int32_t action;
        BindingSlots slots;
    };
    // The slots are the whole row expected after the call. The last two cases are refused names:
    // matching is case-sensitive and the empty name is no preset, so their rows are the defaults.
    const Case cases[] = {
        {"left_hand", true, kActionPause, {256, 258, -1, 7}},
        {"left_hand", true, kActionForward, {87, -1, -1, -1}},
        {"left_hand", true, kActionCharacter, {88, -1, -1, 12}},
        {"left_hand", true, kActionGrab, {-1, -1, 0, 5}},   // no row: keeps its mouse button
        {"right_hand", true, kActionJump, {320, 345, -1, 0}},
        {"right_hand", true, kActionCrouch, {330, 261, -1, 1}},
        {"right_hand", true, kActionThrow, {-1, -1, 1, 101}},
        {"default", true, kActionPause, {256, -1, -1, 7}},
        {"Left_Hand", false, kActionPause, {256, -1, -1, 7}},
        {"", false, kActionForward, {87, 265, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " " + ActionName(c.action));
        // Each case needs a new map, since an accepted preset would change the starting point of
        // the next one.
        InputMap map;
        map.bindings[kActionFlashlight][3] = 3;   // a gamepad slot the player chose
        // A refused name must change nothing at all: the slots, the preset's name and the player's
        // own gamepad slot are each checked below.
        EXPECT_EQ(map.ApplyPreset(c.preset), c.accepted);
        EXPECT_EQ(map.bindings[static_cast<size_t>(c.action)], c.slots);
        EXPECT_EQ(map.preset, c.accepted ? c.preset : "default");
        EXPECT_EQ(map.bindings[kActionFlashlight][3], c.accepted ? -1 : 3);   // a preset starts from the defaults
    }
    // The list ends with a null pointer, so callers can walk it without a count. A new preset
    // moves that end and the last check here.
    const char* const* names = PresetNames();
    EXPECT_STREQ(names[0], "default");
    EXPECT_STREQ(names[2], "right_hand");
    EXPECT_EQ(names[3], nullptr);
}

// Pressed is the edge and Down the state. The hard case is a key that was held all along while a
// context consumed it: once the context goes, the state comes back without a new press by the
// player.
TEST(InputMap, APressIsOneFrameAndNotCountedWhenABlockEnds) {
    Rig rig;
    // The menu context binds Space as well, so while it is pushed it takes the key away from jump.
    rig.Load(R"({"contexts": {"menu": {"actions": {"ok": "key:Space"}}}})");
    rig.Frame();
    rig.Key(kSpace, true);
    rig.Frame();
    EXPECT_TRUE(rig.map.Pressed(kActionJump));
    rig.Frame();
    EXPECT_FALSE(rig.map.Pressed(kActionJump));
    EXPECT_TRUE(rig.map.Down(kActionJump));

    // Held while a consuming context used Space: when it goes, jump is down but not pressed.
    for (bool toggle : {false, true}) {
        SCOPED_TRACE(toggle ? "hold-to-toggle" : "held");
        // Both rounds start with Space physically down. In hold mode jump simply follows the key
        // again after the Pop. In toggle mode the key's return turns jump on, and that does count
        // as pressed.
        rig.map.SetHoldToToggle(kActionJump, toggle);
        ASSERT_TRUE(rig.map.actions.Push("menu", 0));
        rig.Frame();
        EXPECT_FALSE(rig.map.Down(kActionJump));
        rig.map.actions.Pop("menu");
        rig.Frame();
        EXPECT_TRUE(rig.map.Down(kActionJump));
        EXPECT_EQ(rig.map.Pressed(kActionJump), toggle);
        // Prepares the next round. Two frames with the key up let jump settle, then Space goes
        // down again without a frame, so the next round's first frame sees the press and the
        // pushed menu together.
        rig.Key(kSpace, false);
        rig.Frames(2);
        rig.Key(kSpace, true);
        rig.map.SetHoldToToggle(kActionJump, false);
    }
}

// The sources are added and the sum is shortened to length 1 when it is longer, so W plus a stick
// fully right gives (1, 1) and then (0.7071, 0.7071), not a faster diagonal.
TEST(InputMap, MoveCombinesKeysStickAndVrStickUpToLengthOne) {
    struct Case {
        const char* name;
        bool forwardKey;
        glm::vec2 leftStick;  // GLFW's axes: y down
        glm::vec2 vrStick;
        glm::vec2 expected;
    };
    // The sticks pass a dead zone of 0.2 and are rescaled over what remains: (0.6 - 0.2) / (1 -
    // 0.2) = 0.5. The pad's y is flipped to make up positive, while the VR stick already has y up
    // and keeps its sign.
    const Case cases[] = {
        {"W alone", true, {0, 0}, {0, 0}, {0, 1}},
        {"W and the stick fully right: normalised", true, {1, 0}, {0, 0}, {0.70711f, 0.70711f}},
        {"stick inside the dead zone", false, {0.2f, 0}, {0, 0}, {0, 0}},
        {"stick at 0.6 ramps to 0.5", false, {0.6f, 0}, {0, 0}, {0.5f, 0}},
        {"stick up is forward", false, {0, -1}, {0, 0}, {0, 1}},
        {"VR stick at 0.6 back", false, {0, 0}, {0, -0.6f}, {0, -0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.Key(kW, c.forwardKey);
        rig.Stick(0, c.leftStick.x);
        rig.Stick(1, c.leftStick.y);
        // The VR stick has no injection helper in the rig. It is a plain field of the map that
        // Update reads, so it must be set before the frame.
        rig.map.vr_move = c.vrStick;
        rig.Frame();
        const glm::vec2 move = rig.map.MoveValue();
        EXPECT_NEAR(move.x, c.expected.x, 1e-4);
        EXPECT_NEAR(move.y, c.expected.y, 1e-4);
        // The same vector read by way of the actions must not be shaped a second time: the VR
        // stick's -0.6 becomes -0.5 once, where another dead zone would make it -0.375.
        const glm::vec2 fromActions = rig.map.MoveFromActions();
        EXPECT_NEAR(fromActions.y, c.expected.y, 1e-4);
    }
}

// Mouse motion is a distance and is multiplied by the sensitivity alone, while the stick is a rate
// and is multiplied by the frame time too. With the default 0.1, a motion of (10, 5) gives (1,
// 0.5).
TEST(InputMap, LookFromMouseAndRightStick) {
    struct Case {
        const char* name;
        bool fromCursor;
        glm::vec2 rightStick;
        bool invert;
        glm::vec2 expected;
    };
    // What one frame at full deflection adds: the default stick sensitivity of 160 per second over
    // 1/60 s, about 2.667.
    const float full = 160.0f * kDt;
    // The injected motion of 2 pixels adds 0.2 to x in every row but the first, where the whole
    // mouse motion is used instead. On the diagonal the stick adds 0.7071 * 2.667, about 1.886, to
    // both components. Inverting changes the sign of the stick's y here.
    const Case cases[] = {
        {"the whole mouse motion", true, {0, 0}, false, {1.0f, 0.5f}},
        {"only the injected motion", false, {0, 0}, false, {0.2f, 0.0f}},
        {"stick at 0.15 adds nothing", false, {0.15f, 0}, false, {0.2f, 0.0f}},
        {"stick at full deflection", false, {0, 1}, false, {0.2f, full}},
        {"stick at full deflection, inverted", false, {0, 1}, true, {0.2f, -full}},
        {"diagonal: per component of the unit direction", false, {0.70711f, 0.70711f}, false,
         {0.2f + 0.70711f * full, 0.70711f * full}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.map.mouse_look_from_cursor = c.fromCursor;
        rig.map.invert_y = c.invert;
        rig.Stick(2, c.rightStick.x);
        rig.Stick(3, c.rightStick.y);
        // The frame is stepped by hand because the motion fields have to be written between the
        // poll and the update; Rig::Frame leaves no room for that.
        rig.window.PollInput();
        rig.window.mouse_delta = {10.0f, 5.0f};           // captured cursor plus injected
        rig.window.last_injected_motion = {2.0f, 0.0f};   // injected alone
        rig.map.Update(&rig.window, kDt);
        const glm::vec2 look = rig.map.Look(kDt);
        EXPECT_NEAR(look.x, c.expected.x, 1e-4);
        EXPECT_NEAR(look.y, c.expected.y, 1e-4);
        const glm::vec2 value = rig.map.LookValue();   // what action:look reads: y up
        EXPECT_NEAR(value.y, -look.y, 1e-6);
    }
    // Scale comes before offset: 10 pixels * 0.1 * 2 + 1 = 3. Adding the offset first would give
    // 4. The y component shows the offset alone, -1.
    Rig scaled;
    scaled.map.look_scale = 2.0f;
    scaled.map.look_offset = {1.0f, -1.0f};
    scaled.window.injected_motion = {10.0f, 0.0f};
    scaled.Frame();
    EXPECT_NEAR(scaled.map.Look(kDt).x, 3.0f, 1e-5);
    EXPECT_NEAR(scaled.map.Look(kDt).y, -1.0f, 1e-5);
    // A capture silences the whole look, the fixed offset included, and does so without a frame in
    // between.
    scaled.map.SetCapture(kActionUse, true);
    EXPECT_EQ(scaled.map.Look(kDt), glm::vec2(0.0f));
}

// Axes 0 and 1 are the left stick, 2 and 3 the right. A fully pushed left stick proves that the
// pad is connected but doesn't make it active; 0.2 on the right stick is enough.
TEST(InputMap, OnlyTheRightStickMakesThePadActive) {
    Rig rig;
    rig.Stick(0, 1.0f);
    rig.Frame();
    EXPECT_TRUE(rig.map.pad.connected);
    EXPECT_FALSE(rig.map.PadActive());
    rig.Stick(2, 0.2f);
    rig.Frame();
    EXPECT_TRUE(rig.map.PadActive());
}

// Read the two strings as one column per frame. The press in frame 0 turns crouch on, the release
// in frame 2 leaves it on, and the press in frame 5 turns it off at once although the key stays
// down in frame 6.
TEST(InputMap, HoldToToggleKeepsAnActionDownUntilTheNextPress) {
    Rig rig;
    rig.map.SetHoldToToggle(kActionCrouch, true);
    const char* keys = "##...##..";
    const char* downs = "#####....";
    for (size_t f = 0; keys[f]; ++f) {
        SCOPED_TRACE(f);
        rig.Key(kLeftCtrl, keys[f] == '#');
        rig.Frame();
        EXPECT_EQ(rig.map.Down(kActionCrouch), downs[f] == '#');
        // The toggle belongs to the action, not to the key: fly down has the same key in its
        // second slot and still follows it frame by frame.
        EXPECT_EQ(rig.map.Down(kActionFlyDown), keys[f] == '#');   // Left Control's other action holds
    }
    // A third press turns crouch on again, so there is a toggled state to clear.
    rig.Key(kLeftCtrl, true);
    rig.Frame();
    ASSERT_TRUE(rig.map.Down(kActionCrouch));
    rig.map.SetHoldToToggle(kActionCrouch, false);   // switching it off clears the toggled state
    rig.Key(kLeftCtrl, false);
    rig.Frame();
    EXPECT_FALSE(rig.map.Down(kActionCrouch));
}

// With auto-sprint on and forward held, the sprint key works the other way round; in all other
// cases it works normally. Down gives this effective result, so in the second case it is false
// although Shift is held.
TEST(InputMap, AutoSprintSprintsForwardAndTheSprintKeyThenWalks) {
    struct Case {
        const char* name;
        bool forward, sprintKey, auto_sprint, sprinting;
    };
    const Case cases[] = {
        {"forward sprints", true, false, true, true},
        {"forward with the sprint key walks", true, true, true, false},
        {"standing still, the key sprints", false, true, true, true},
        {"off: forward alone walks", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.map.auto_sprint = c.auto_sprint;
        rig.Key(kW, c.forward);
        rig.Key(kLeftShift, c.sprintKey);
        rig.Frame();
        EXPECT_EQ(rig.map.Down(kActionSprint), c.sprinting);
    }
}

// The flags in vr_actions hold an action just as a key would. What a context can consume is the VR
// input behind the action, so an action without one can't be blocked by a binding.
TEST(InputMap, VrControllersHoldTheirBuiltInActions) {
    Rig rig;
    rig.map.vr_actions[kActionJump] = true;
    rig.map.vr_actions[kActionFly] = true;   // no VR input of its own
    rig.Frame();
    EXPECT_TRUE(rig.map.Down(kActionJump));
    EXPECT_TRUE(rig.map.Down(kActionFly));
    // The VR input a built-in action is tied to, or -1 for none. It is what lets "vr:a" in a
    // context take jump away.
    EXPECT_EQ(BuiltinVrInput(kActionJump), 4);
    EXPECT_EQ(BuiltinVrInput(kActionFly), -1);

    // A consuming context binding vr:a blocks jump; only an exclusive one blocks fly.
    rig.Load(R"({"contexts": {"ride": {"actions": {"hop": "vr:a"}},
                              "menu": {"exclusive": true, "actions": {"ok": "key:Enter"}}}})");
    // Both flags stay set from here on, so a change in Down comes from the contexts alone.
    rig.map.actions.Push("ride", 0);
    rig.Frame();
    EXPECT_FALSE(rig.map.Down(kActionJump));
    EXPECT_TRUE(rig.map.Down(kActionFly));
    // The menu binds nothing but Enter, which has no tie to fly. Fly goes because the context is
    // exclusive, not because an input was consumed.
    rig.map.actions.Push("menu", 0);
    rig.Frame();
    EXPECT_FALSE(rig.map.Down(kActionFly));
}

TEST(InputMap, TouchEmulationGivesSticksAndTaps) {
    Rig rig;   // 1920 x 1080: the stick's radius is 129.6 pixels
    rig.map.touch_mode = true;
    // Mouse button 0 plays the finger. The cursor is set after the poll and before Update, so the
    // map sees exactly this position in this frame.
    const auto frame = [&](bool down, double x, double y) {
        rig.Mouse(0, down);
        rig.window.PollInput();
        rig.window.cursor = {x, y};
        rig.map.Update(&rig.window, kDt);
    };
    // A short press that barely moves is one frame of tap.
    frame(true, 400, 500);
    // The half of the window touched first gives the side: 0 for left, 1 for right, -1 for no
    // touch. The middle is at x = 960.
    EXPECT_EQ(rig.map.touch_side, 0);
    // Five pixels still count as barely moved. The tap can't be known before the finger lifts, so
    // it is reported in the frame of the release.
    frame(true, 405, 500);
    EXPECT_FALSE(rig.map.touch_tap);
    frame(false, 405, 500);
    EXPECT_TRUE(rig.map.touch_tap);
    EXPECT_EQ(rig.map.touch_side, -1);
    frame(false, 405, 500);
    EXPECT_FALSE(rig.map.touch_tap);

    // A drag of 80 pixels to the right on the right half.
    frame(true, 1200, 500);
    EXPECT_EQ(rig.map.touch_side, 1);
    // The stick measures the drag from where the finger went down, not from a fixed centre: 80 /
    // 129.6 = 0.6173. The left stick must stay at zero meanwhile.
    frame(true, 1280, 500);
    EXPECT_NEAR(rig.map.touch_stick[1].x, 80.0f / 129.6f, 1e-4);
    EXPECT_EQ(rig.map.touch_stick[0], glm::vec2(0.0f));
    InputBinding rightThumb;
    // A data-defined binding reads the same stick by name, and RawValue gives it as it is, with no
    // dead zone applied.
    ASSERT_TRUE(InputActions::ParseBinding("touch:right_stick", rightThumb));
    EXPECT_NEAR(rig.map.actions.RawValue(rig.map, rightThumb.inputs[0]).x, 0.6173f, 1e-3);
    // 400 pixels up from the start would be about 3.09 radii, so the vector is shortened to 1.
    // Screen y grows downwards, so an upward drag has to come out as positive y.
    frame(true, 1200, 100);   // far up: the stick stays within length 1
    EXPECT_NEAR(glm::length(rig.map.touch_stick[1]), 1.0f, 1e-5);
    EXPECT_GT(rig.map.touch_stick[1].y, 0.99f);
    frame(false, 1200, 100);
    EXPECT_FALSE(rig.map.touch_tap);   // it moved

    rig.map.touch_mode = false;
    // With touch mode off the same press is an ordinary mouse button and starts no touch.
    frame(true, 100, 100);
    EXPECT_EQ(rig.map.touch_side, -1);
}

// Activity decides between pad and keyboard or mouse, while touch and VR mode override it. The
// steps build on each other: buttons, sticks and modes set earlier stay set in the later frames.
TEST(InputMap, TheDeviceInUseFollowsTheLastActivity) {
    Rig rig;
    rig.Frame();
    EXPECT_EQ(rig.map.actions.current_device, DeviceKind::Keyboard);
    rig.map.injected_pad.name = "DualSense Wireless Controller";
    rig.PadButton(kPadA, true);
    rig.Frame();
    EXPECT_EQ(rig.map.actions.current_device, DeviceKind::PlayStation);
    // A mouse moved 2 pixels doesn't take the device away from the pad; 4 pixels does.
    rig.window.injected_motion = {2.0f, 0.0f};
    rig.Frame();
    EXPECT_EQ(rig.map.actions.current_device, DeviceKind::PlayStation);
    // Pad A is still held here. A button that merely stays down doesn't keep the device for the
    // pad against enough mouse motion.
    rig.window.injected_motion = {4.0f, 0.0f};
    rig.Frame();
    EXPECT_EQ(rig.map.actions.current_device, DeviceKind::Keyboard);
    // A pad renamed while in use changes the kind at once.
    rig.Stick(0, 0.9f);
    rig.Frame();
    rig.map.injected_pad.name = "Xbox Controller";
    rig.Frame();
    EXPECT_EQ(rig.map.actions.current_device, DeviceKind::Xbox);
    // A default pad is not active, so it reads as disconnected. The device falls back to the
    // keyboard even though no key was touched.
    rig.map.injected_pad = InjectedPad{};
    rig.Frame();
    EXPECT_EQ(rig.map.actions.current_device, DeviceKind::Keyboard);   // the pad is gone
    rig.map.touch_mode = true;
    // E is keyboard activity and would select the keyboard; touch mode has to win over it.
    rig.Key(kE, true);
    rig.Frame();
    EXPECT_EQ(rig.map.actions.current_device, DeviceKind::Touch);
    // Touch mode is still on, so this also shows that VR outranks touch.
    rig.map.vr_mode = true;
    rig.Frame();
    EXPECT_EQ(rig.map.actions.current_device, DeviceKind::Quest);
}

TEST(InputMap, PadKindFromTheVendorIdElseFromWholeWordsOfTheName) {
    struct Case {
        const char* name;
        const char* guid;
        DeviceKind kind;
    };
    // Names are matched without regard to case, and Xbox is the answer when no marker is found.
    // "Generic PS Pad" would be PlayStation by its name, but its vendor id makes it Xbox; "Retro
    // Pad" is the opposite case. An empty or malformed GUID leaves the decision to the name.
    const Case cases[] = {
        {"PS4 Controller", "", DeviceKind::PlayStation},
        {"ps5 controller", "", DeviceKind::PlayStation},
        {"Sony DualSense", "", DeviceKind::PlayStation},
        {"DUALSHOCK 3", "", DeviceKind::PlayStation},
        {"Wireless Controller", "", DeviceKind::PlayStation},
        {"Xbox Controller", "", DeviceKind::Xbox},
        // The markers inside other words are no markers.
        {"8BitDo Lite SE (upside-down pad)", "", DeviceKind::Xbox},
        {"Gamesir-T4pro", "", DeviceKind::Xbox},
        {"Mayflash GPS Wheel", "", DeviceKind::Xbox},
        {"Sonyx Pad", "", DeviceKind::Xbox},
        // The vendor id in the GUID decides: Sony's id is 054c, Microsoft's 045e.
        {"Xbox Wireless Controller", "030000005e040000130b000011050000", DeviceKind::Xbox},
        {"Generic PS Pad", "030000005e0400008e02000014010000", DeviceKind::Xbox},
        {"Retro Pad", "050000004c050000cc09000000810000", DeviceKind::PlayStation},
        // A GUID made from the name holds no vendor id: the name decides.
        {"PS3 Controller", "0300000050532033436f6e74726f6c00", DeviceKind::PlayStation},
        {"PS3 Controller", "not a guid", DeviceKind::PlayStation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.guid);
        EXPECT_EQ(PadKindOf(c.name, c.guid), c.kind);
    }
}
