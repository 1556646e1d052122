// Binding strings: every device's names and aliases, composites, the messages of bad strings,
// the binding entries of definitions, and the text written back for each input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "input/InputActions.h"
#include "input/InputMap.h"

using namespace kx;
using json = nlohmann::json;

namespace {

// Pairs a device with a code so that each table row stays on one line. The code only means
// something together with its device: 0 is the left button under MouseButton, the wheel under
// MouseWheel and "a" under PadButton.
DeviceInput In(InputDevice device, int32_t code) { return {device, code}; }

} // namespace

// A plain string gives exactly one input and is not a composite. Letters and digits use their
// upper-case character codes (E is 69, 7 is 55), and function keys count up from F1 at 290, so F12
// is 290 + 11 = 301 and F25 is 314.
TEST(BindingStrings, DeviceInputsOfEveryDeviceAndAlias) {
    struct Case {
        const char* text;
        DeviceInput expected;
    };
    // The prefix alone does not settle the device: "mouse:left" is a MouseButton, "mouse:y" a
    // MouseAxis and "mouse:wheel" a MouseWheel, while "pad:l2" is an axis beside the pad's
    // buttons. Numbered mouse buttons count from 1 in text and from 0 in code, so "mouse:8" is 7.
    // A whole stick or dpad on the pad has a code from 100 up, apart from single axes such as 3
    // for "pad:right_y".
    const Case cases[] = {
        {"KEY:E", In(InputDevice::Key, 69)},
        {"key:e", In(InputDevice::Key, 69)},
        {"Key:E", In(InputDevice::Key, 69)},
        {"key:7", In(InputDevice::Key, 55)},
        {"key:f1", In(InputDevice::Key, 290)},
        {"key:f12", In(InputDevice::Key, 301)},
        {"key:F25", In(InputDevice::Key, 314)},
        {"key:num7", In(InputDevice::Key, 327)},
        {"key:space", In(InputDevice::Key, 32)},
        {"key:return", In(InputDevice::Key, 257)},
        {"key:esc", In(InputDevice::Key, 256)},
        {"key:control", In(InputDevice::Key, 341)},
        {"key:left_shift", In(InputDevice::Key, 340)},
        {"key:right_alt", In(InputDevice::Key, 346)},
        {"key:page_down", In(InputDevice::Key, 267)},
        {"key:grave", In(InputDevice::Key, 96)},
        {"mouse:left", In(InputDevice::MouseButton, 0)},
        {"mouse:8", In(InputDevice::MouseButton, 7)},
        {"mouse:y", In(InputDevice::MouseAxis, 1)},
        {"mouse:delta", In(InputDevice::MouseAxis, 2)},
        {"mouse:wheel", In(InputDevice::MouseWheel, 0)},
        {"mouse:wheel_up", In(InputDevice::MouseWheel, 3)},
        {"mouse:wheel_down", In(InputDevice::MouseWheel, 4)},
        {"pad:a", In(InputDevice::PadButton, 0)},
        {"gamepad:cross", In(InputDevice::PadButton, 0)},
        {"pad:share", In(InputDevice::PadButton, 6)},
        {"pad:options", In(InputDevice::PadButton, 7)},
        {"pad:rs", In(InputDevice::PadButton, 10)},
        {"pad:dpad_left", In(InputDevice::PadButton, 14)},
        {"pad:l2", In(InputDevice::PadAxis, 4)},
        {"pad:rt", In(InputDevice::PadAxis, 5)},
        {"pad:right_y", In(InputDevice::PadAxis, 3)},
        {"pad:left_stick", In(InputDevice::PadAxis, 100)},
        {"pad:dpad", In(InputDevice::PadAxis, 102)},
        {"vr:right_grip", In(InputDevice::Vr, 3)},
        {"vr:y", In(InputDevice::Vr, 7)},
        {"vr:right_stick", In(InputDevice::Vr, 11)},
        {"touch:tap", In(InputDevice::Touch, 2)},
        {"action:move", In(InputDevice::Action, 200)},
        {"action:look", In(InputDevice::Action, 201)},
        {"action:jump", In(InputDevice::Action, 4)},
        {"action:flashlight", In(InputDevice::Action, 21)},
        {"Action:Jump", In(InputDevice::Action, 4)},   // device and input names are read in lower case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new binding for each row, so that an input left by the row before cannot satisfy the
        // checks.
        InputBinding b;
        std::string error;
        ASSERT_TRUE(InputActions::ParseBinding(c.text, b, &error)) << error;
        // Stops the test here if the list is empty, since the next line indexes it.
        ASSERT_EQ(b.inputs.size(), 1u);
        EXPECT_EQ(b.inputs[0], c.expected);
        EXPECT_FALSE(b.composite);
        EXPECT_EQ(b.text, c.text);   // the case it was written in
    }
}

// The order of the parts carries the meaning: positive then negative for two, and up, down, left,
// right for four. So "keys:W/S" must give 87 before 83. A part without a device is read as a key,
// while a part with its own prefix, such as "pad:dpad_up", keeps that device.
TEST(BindingStrings, CompositesOfTwoOrFourParts) {
    struct Case {
        const char* text;
        std::vector<DeviceInput> inputs;
    };
    const Case cases[] = {
        {"keys:W/S", {In(InputDevice::Key, 87), In(InputDevice::Key, 83)}},
        {"KEYS:up/down/left/right",
         {In(InputDevice::Key, 265), In(InputDevice::Key, 264), In(InputDevice::Key, 263), In(InputDevice::Key, 262)}},
        {"keys:pad:dpad_up/pad:dpad_down", {In(InputDevice::PadButton, 11), In(InputDevice::PadButton, 13)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        InputBinding b;
        std::string error;
        ASSERT_TRUE(InputActions::ParseBinding(c.text, b, &error)) << error;
        EXPECT_TRUE(b.composite);
        // The loop indexes b.inputs by the expected count, so a shorter list has to end the test
        // first.
        ASSERT_EQ(b.inputs.size(), c.inputs.size());
        for (size_t i = 0; i < c.inputs.size(); ++i) EXPECT_EQ(b.inputs[i], c.inputs[i]);
    }
}

// A refused string must change nothing in its output argument. Each row therefore parses into a
// binding that already holds a good value and checks that value afterwards.
TEST(BindingStrings, BadStringsFailWithTheirMessageAndLeaveTheBindingAlone) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The key rows probe the edges of the ranges: f0 and f26 lie just outside F1 to F25, and num10
    // just past num9. Messages quote the string in the case it was written in, as "Mouse:Side"
    // shows. One part and three parts are both refused as composites, with the same message.
    const Case cases[] = {
        {"e", "\"e\": wants a device, like key:E or pad:a"},
        {"key:f26", "\"key:f26\": no such key"},
        {"key:f0", "\"key:f0\": no such key"},
        // Far too long for an int: still just no such key.
        {"key:f99999999999", "\"key:f99999999999\": no such key"},
        {"key:f-3", "\"key:f-3\": no such key"},
        {"key:num10", "\"key:num10\": no such key"},
        {"key:-", "\"key:-\": no such key"},
        {"key:", "\"key:\": no such key"},
        {"Mouse:Side", "\"Mouse:Side\": no such mouse button or axis (left, right, middle, x, y, delta, wheel, "
                       "wheel_up, wheel_down)"},
        {"pad:z", "\"pad:z\": no such gamepad button or axis"},
        {"vr:trigger", "\"vr:trigger\": no such VR controller input"},
        {"touch:swipe", "\"touch:swipe\": no such touch input (left_stick, right_stick, tap)"},
        {"action:fire", "\"action:fire\": no such built-in action"},
        {"joystick:1", "\"joystick:1\": unknown device (key, mouse, pad, vr, touch, action)"},
        {"keys:W/S/A", "\"keys:W/S/A\": a composite is 2 keys (positive/negative) or 4 (up/down/left/right)"},
        {"keys:W", "\"keys:W\": a composite is 2 keys (positive/negative) or 4 (up/down/left/right)"},
        // A part without a device reports itself with the prefix it was given.
        {"keys:q/zz", "\"key:zz\": no such key"},
        {"keys:q/pad:zz", "\"pad:zz\": no such gamepad button or axis"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        InputBinding b;
        // Gives the binding a known content, key 81, which the failing parse below must leave in
        // place.
        ASSERT_TRUE(InputActions::ParseBinding("key:Q", b));
        std::string error;
        EXPECT_FALSE(InputActions::ParseBinding(c.text, b, &error));
        // The error string is declared inside the loop, so this text can only come from the parse
        // of this row.
        EXPECT_EQ(error, c.message);
        // The text and the inputs are checked separately, because a parse that stored one of them
        // before finding the fault would spoil only that one.
        EXPECT_EQ(b.text, "key:Q");
        ASSERT_EQ(b.inputs.size(), 1u);
        EXPECT_EQ(b.inputs[0], In(InputDevice::Key, 81));
    }
}

// Goes from code to text and back to the same code. The reverse trip does not keep the spelling,
// because several names share a code: "pad:share" reads as 6, which is written "pad:back", and
// "pad:l2" reads as 4, which is written "pad:lt".
TEST(BindingStrings, EveryWrittenInputReadsBackToItself) {
    struct Case {
        DeviceInput input;
        const char* text;
    };
    // Key names are written with a capital first letter only, as in "Right_shift", and the names
    // of the other devices in lower case. Both read back because the parser ignores case.
    const Case cases[] = {
        {In(InputDevice::Key, 340), "key:Shift"},
        {In(InputDevice::Key, 344), "key:Right_shift"},
        {In(InputDevice::Key, 341), "key:Ctrl"},
        {In(InputDevice::Key, 257), "key:Enter"},
        {In(InputDevice::Key, 256), "key:Escape"},
        {In(InputDevice::Key, 266), "key:Page_up"},
        {In(InputDevice::Key, 96), "key:Grave"},
        {In(InputDevice::Key, 69), "key:E"},
        {In(InputDevice::Key, 48), "key:0"},
        {In(InputDevice::Key, 314), "key:F25"},
        {In(InputDevice::Key, 329), "key:Num9"},
        {In(InputDevice::MouseButton, 4), "mouse:5"},
        {In(InputDevice::MouseAxis, 2), "mouse:delta"},
        {In(InputDevice::MouseWheel, 0), "mouse:wheel"},
        {In(InputDevice::MouseWheel, 4), "mouse:wheel_down"},
        {In(InputDevice::PadButton, 6), "pad:back"},
        {In(InputDevice::PadButton, 12), "pad:dpad_right"},
        {In(InputDevice::PadAxis, 4), "pad:lt"},
        {In(InputDevice::PadAxis, 5), "pad:rt"},
        {In(InputDevice::PadAxis, 101), "pad:right_stick"},
        {In(InputDevice::PadAxis, 102), "pad:dpad"},
        {In(InputDevice::Vr, 8), "vr:left_stick_click"},
        {In(InputDevice::Touch, 1), "touch:right_stick"},
        {In(InputDevice::Action, 17), "action:switch_weapon"},
        {In(InputDevice::Action, 200), "action:move"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares the exact spelling first. The round trip below would also pass with an alias,
        // since an alias leads to the same code.
        EXPECT_EQ(BindingString(c.input), c.text);
        DeviceInput back;
        ASSERT_TRUE(InputActions::ParseDeviceInput(c.text, back));
        EXPECT_EQ(back, c.input);
    }
    // Codes without a name.
    EXPECT_EQ(BindingString(In(InputDevice::Key, 161)), "key:Key161");
    // An unknown key still shows its number, but on these devices an unknown code becomes a
    // question mark behind the device's prefix. The None device writes an empty text with no
    // prefix.
    EXPECT_EQ(BindingString(In(InputDevice::PadAxis, 7)), "pad:?");
    EXPECT_EQ(BindingString(In(InputDevice::Vr, 12)), "vr:?");
    EXPECT_EQ(BindingString(In(InputDevice::None, 0)), "");
}

// Several devices fold into one family: a wheel step counts as KeyboardMouse and a whole stick as
// Gamepad. A reference to a built-in action belongs to no family.
TEST(BindingStrings, DeviceFamilies) {
    EXPECT_EQ(DeviceClass(In(InputDevice::MouseWheel, 3)), InputClass::KeyboardMouse);
    EXPECT_EQ(DeviceClass(In(InputDevice::PadAxis, 100)), InputClass::Gamepad);
    EXPECT_EQ(DeviceClass(In(InputDevice::Vr, 0)), InputClass::Vr);
    EXPECT_EQ(DeviceClass(In(InputDevice::Touch, 2)), InputClass::Touch);
    EXPECT_EQ(DeviceClass(In(InputDevice::Action, 4)), InputClass::None);
    // A binding without inputs has to answer None, so the lookup must cope with an empty input
    // list.
    InputBinding none;
    EXPECT_EQ(BindingDeviceClass(none), InputClass::None);
    // The "keys:" prefix only marks a composite. Its parts decide the family, so two pad buttons
    // make it Gamepad.
    ASSERT_TRUE(InputActions::ParseBinding("keys:pad:a/pad:b", none));
    EXPECT_EQ(BindingDeviceClass(none), InputClass::Gamepad);
}

TEST(BindingStrings, BindingEntriesOfDefinitions) {
    InputBinding b;
    std::string error;
    // The array ["deadzone", 0.3] is one modifier followed by its argument, not a list of two, so
    // a single modifier with a = 0.3 is expected. The bare string "pressed" makes a list of one
    // trigger.
    ASSERT_TRUE(InputActions::ParseBindingEntry(
        json::parse(R"({"binding": "pad:left_stick", "modifiers": ["deadzone", 0.3], "triggers": "pressed"})"), b,
        &error))
        << error;
    EXPECT_EQ(b.inputs[0], In(InputDevice::PadAxis, 100));
    ASSERT_EQ(b.modifiers.size(), 1u);
    EXPECT_FLOAT_EQ(b.modifiers[0].a, 0.3f);
    ASSERT_EQ(b.triggers.size(), 1u);
    EXPECT_EQ(b.triggers[0].kind, TriggerKind::Pressed);

    // A member named "1" serves as the binding itself. The same b is parsed into again, so the
    // dead zone from the entry above must be gone: a successful parse replaces the lists as well
    // as the inputs.
    ASSERT_TRUE(InputActions::ParseBindingEntry(json::parse(R"({"1": "key:E"})"), b, &error));
    EXPECT_EQ(b.inputs[0], In(InputDevice::Key, 69));
    EXPECT_TRUE(b.modifiers.empty());

    const std::string shape = "a binding is a string (\"key:E\") or {binding = \"pad:left_stick\", modifiers = {...}}";
    // Each of these is valid JSON of the wrong shape. An array is refused even though the string
    // inside it would be a good binding on its own.
    for (const char* bad : {"5", "null", "[\"key:E\"]", "{\"binding\": 3}"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(InputActions::ParseBindingEntry(json::parse(bad), b, &error));
        EXPECT_EQ(error, shape);
    }
    // A list inside a binding names the binding as its owner.
    EXPECT_FALSE(InputActions::ParseBindingEntry(json::parse(R"({"binding": "key:E", "triggers": "wobble"})"), b,
                                                 &error));
    // The owner before the message is the binding's text, "key:E", which tells the reader which
    // binding of a longer list has the bad trigger.
    EXPECT_EQ(error, "key:E: unknown trigger \"wobble\" (down, pressed, released, hold, hold_release, tap, "
                     "double_tap, pulse, chord)");
}

// Lists pass from an old binding to its replacement only when the old binding belongs to the
// family asked for. The key binding carries a modifier and the pad binding a trigger, so whatever
// arrives shows which of them it came from.
TEST(BindingStrings, InheritingListsFromTheOldBindingOfTheSameFamily) {
    InputBinding pad, key, replacement;
    ASSERT_TRUE(InputActions::ParseBinding("pad:a", pad));
    InputTrigger hold;
    hold.kind = TriggerKind::Hold;
    pad.triggers.push_back(hold);
    ASSERT_TRUE(InputActions::ParseBinding("key:E", key));
    InputModifier invert;
    invert.kind = ModifierKind::Invert;
    key.modifiers.push_back(invert);
    ASSERT_TRUE(InputActions::ParseBinding("pad:b", replacement));
    // The key binding is KeyboardMouse and the call asks for Gamepad, so its invert must not reach
    // the replacement.
    InputActions::InheritBindingLists(key, InputClass::Gamepad, replacement);  // another family
    EXPECT_TRUE(replacement.modifiers.empty());
    // Now the family matches, and the replacement, which has no triggers of its own, takes over
    // the hold.
    InputActions::InheritBindingLists(pad, InputClass::Gamepad, replacement);
    ASSERT_EQ(replacement.triggers.size(), 1u);
    EXPECT_EQ(replacement.triggers[0].kind, TriggerKind::Hold);

    ContextEntry entry;
    entry.bindings = {key, pad};
    // Collects the inputs of all bindings of the entry in binding order: key E comes first, so
    // index 1 is the pad's "a", code 0.
    const std::vector<DeviceInput> inputs = InputActions::InputsOf(entry);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[1], In(InputDevice::PadButton, 0));
}
