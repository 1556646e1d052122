// The "input" block of settings.json: what reading applies and skips, what writing gives back,
// and the player's overrides of data-defined bindings per context.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "input/InputMap.h"

using namespace kx;
using json = nlohmann::json;

namespace {

// Fire has a plain key and a gamepad binding with its own dead zone and trigger, which lets the
// tests see whether an override keeps those lists. Aim is a single string, the short form of a
// list of one.
const char* const kWalk = R"({"contexts": {"walk": {"actions": {
    "fire": ["key:E", {"binding": "pad:rt", "modifiers": ["deadzone", 0.3], "triggers": "pressed"}],
    "aim": "mouse:right"}}}})";

// A fatal assertion needs a function returning void, and it leaves this helper, not the calling
// test.
void Load(InputMap& map, const char* definitions) {
    std::string error;
    ASSERT_TRUE(map.actions.Load(json::parse(definitions), &error)) << error;
}

// Returns a reference into the map's own entries, so fetch it again after anything that may
// rebuild them, such as ReadSettings. An unknown context throws: its negative index becomes a huge
// one and at() rejects it.
const ContextEntry& EntryOf(const InputMap& map, const char* context, const char* action) {
    const InputContext& c = map.actions.contexts.at(static_cast<size_t>(map.actions.FindContext(context)));
    const int32_t index = map.actions.FindAction(action);
    // Searches from the back, so the last entry wins when an action has several in the context.
    for (auto it = c.entries.rbegin(); it != c.entries.rend(); ++it)
        if (it->action == index) return *it;
    // Records the failure without stopping, and a reference still has to be returned. The context
    // must therefore have at least one entry.
    ADD_FAILURE() << "no entry for " << action;
    return c.entries.front();
}

std::vector<std::string> Texts(const ContextEntry& entry) {
    std::vector<std::string> texts;
    for (const InputBinding& b : entry.bindings) texts.push_back(b.text);
    return texts;
}

} // namespace

// Defaults are written out too, not only what the player changed. The overrides are the exception:
// "actions" holds differences from the definitions and is an empty object here.
TEST(InputSettings, AFreshMapWritesEveryKeyWithItsDefault) {
    InputMap map;
    const json block = map.WriteSettings();
    // The JSON object iterates in alphabetical order, so the expected list is sorted and says
    // nothing about the order of writing.
    std::vector<std::string> keys;
    for (const auto& [key, value] : block.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"actions", "bindings", "hold_to_toggle", "invert_y",
                                              "mouse_sensitivity", "preset", "stick_sensitivity"}));
    EXPECT_EQ(block["actions"], json::object());
    // One row for each built-in action, changed or not.
    EXPECT_EQ(block["bindings"].size(), 22u);
    EXPECT_EQ(block["bindings"]["jump"], json({32, -1, -1, 0}));
    EXPECT_EQ(block["bindings"]["flashlight"], json({76, -1, -1, -1}));
    EXPECT_EQ(block["hold_to_toggle"], json::array());
    EXPECT_EQ(block["invert_y"], false);
    // The shortest decimal of the float, not its widened binary value.
    EXPECT_EQ(block["mouse_sensitivity"].get<double>(), 0.1);
    EXPECT_EQ(block["stick_sensitivity"].get<double>(), 160.0);
    EXPECT_EQ(block["preset"], "default");
}

// A bad value costs only itself: its neighbours in the same block are still applied, and the
// setting it was meant for keeps what it had before.
TEST(InputSettings, ReadingAppliesWhatIsThereAndSkipsWhatIsWrong) {
    InputMap map;
    // Set before reading and left out of the list below, to show that the list replaces the flags
    // and isn't added to them.
    map.hold_to_toggle[kActionSprint] = true;
    map.ReadSettings(json::parse(R"({
        "bindings": {"jump": [75, -1, -1, 3], "crouch": [1, 2, 3], "use": [69, "x", -1, 2],
                     "grab": [1e20, -1e20, 0, 5], "nonsense": [1, 2, 3, 4], "back": {"0": 1}},
        "hold_to_toggle": ["crouch", "aim", 5],
        "preset": "left_hand",
        "mouse_sensitivity": "fast",
        "stick_sensitivity": 90,
        "invert_y": "yes"
    })"));
    EXPECT_EQ(map.bindings[kActionJump], (BindingSlots{75, -1, -1, 3}));
    // Three numbers are no row. The row is refused whole, and the first three slots aren't taken
    // over.
    EXPECT_EQ(map.bindings[kActionCrouch], (BindingSlots{341, -1, -1, 1}));
    EXPECT_EQ(map.bindings[kActionUse], (BindingSlots{69, -1, -1, 2}));
    // Numbers outside the 32-bit range are clamped to its ends, as converting them directly would
    // be undefined. The lowest value is written as a subtraction because 2147483648 doesn't fit an
    // int literal.
    EXPECT_EQ(map.bindings[kActionGrab], (BindingSlots{2147483647, -2147483647 - 1, 0, 5}));
    EXPECT_EQ(map.bindings[kActionBack], (BindingSlots{83, 264, -1, -1}));
    EXPECT_EQ(map.bindings[kActionForward], (BindingSlots{87, 265, -1, -1}));   // the preset is only a name
    EXPECT_EQ(map.preset, "left_hand");
    EXPECT_FLOAT_EQ(map.mouse_sensitivity, 0.1f);
    EXPECT_FLOAT_EQ(map.stick_sensitivity, 90.0f);
    EXPECT_FALSE(map.invert_y);
    EXPECT_TRUE(map.hold_to_toggle[kActionCrouch]);
    EXPECT_FALSE(map.hold_to_toggle[kActionSprint]);   // the list replaces the built-in flags
    EXPECT_TRUE(map.actions.HoldToToggle("aim"));   // pending until a level defines it

    // A level that then defines aim gets it in toggle mode; writing lists crouch, then aim.
    Load(map, kWalk);
    // "aim" is no built-in action, so reading could only remember the name. Loading the
    // definitions has to apply it to the action then created.
    EXPECT_TRUE(map.actions.actions[static_cast<size_t>(map.actions.FindAction("aim"))].toggle_mode);
    const json block = map.WriteSettings();
    // Built-in actions come first, then the data-defined ones. The 5 from the list read above is
    // gone.
    EXPECT_EQ(block["hold_to_toggle"], json({"crouch", "aim"}));
    EXPECT_EQ(block["bindings"]["jump"], json({75, -1, -1, 3}));
    EXPECT_EQ(block["preset"], "left_hand");

    // Values that aren't objects are no settings.
    for (const char* other : {"null", "[1]", "\"input\"", "7"}) {
        SCOPED_TRACE(other);
        InputMap untouched;
        untouched.ReadSettings(json::parse(other));
        // The written block serves as a picture of all the settings: equal to a fresh map's block
        // means nothing was changed.
        EXPECT_EQ(untouched.WriteSettings(), InputMap().WriteSettings());
    }
    InputMap kept;
    // The same one level down: each known key is there with a value of the wrong type, and each
    // keeps its default.
    kept.ReadSettings(json::parse(R"({"bindings": [1, 2], "hold_to_toggle": "crouch", "preset": 3})"));
    EXPECT_EQ(kept.WriteSettings(), InputMap().WriteSettings());
}

// Every message has the same parts: the path of the setting, the type expected, the value found as
// JSON, and what stays in force. The map is new in each case, so the values kept are the defaults.
TEST(InputSettings, EveryValueSkippedIsToldInOneWarningNamingWhatIsKept) {
    struct Case {
        const char* block;
        const char* warning;
    };
    // An empty warning means that reading must stay silent; the last case has good values only.
    const Case cases[] = {
        {R"({"mouse_sensitivity": "fast"})",
         "settings.json: \"input.mouse_sensitivity\" should be a number, not \"fast\": 0.1 is kept"},
        {R"({"invert_y": "yes"})", "settings.json: \"input.invert_y\" should be true or false, not \"yes\": false is kept"},
        {R"({"preset": 3})", "settings.json: \"input.preset\" should be a text, not 3: \"default\" is kept"},
        {R"({"hold_to_toggle": "crouch"})",
         "settings.json: \"input.hold_to_toggle\" should be a list of action names, not \"crouch\": the toggles as "
         "they are is kept"},
        {R"({"hold_to_toggle": [5]})", "settings.json: \"input.hold_to_toggle\" should be an action name, not 5: nothing is kept"},
        {R"({"bindings": [1, 2]})", "settings.json: \"input.bindings\" should be an object, not [1,2]: the bindings as they are is kept"},
        {R"({"bindings": {"jump": [1, 2, 3]}})",
         "settings.json: \"input.bindings.jump\" should be four numbers, not [1,2,3]: [32,-1,-1,0] is kept"},
        {R"({"actions": 4})", "settings.json: \"input.actions\" should be an object, not 4: the game's own bindings is kept"},
        {R"("input")", "settings.json: \"input\" should be an object, not \"input\": every input setting as it is is kept"},
        {R"({"stick_sensitivity": 90, "bindings": {"jump": [75, -1, -1, 3]}})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        InputMap map;
        // Capturing starts after the map is built and ends right after reading, so no other output
        // is looked at. Each capture must be fetched before the next one starts.
        testing::internal::CaptureStderr();
        map.ReadSettings(json::parse(c.block));
        const std::string err = testing::internal::GetCapturedStderr();
        if (*c.warning) {
            EXPECT_NE(err.find(std::string("warn  ") + c.warning + "\n"), std::string::npos) << err;
            // The first and last occurrence being at the same place means that the file is named
            // once, so there was a single message.
            EXPECT_EQ(err.find("settings.json"), err.rfind("settings.json")) << err;   // one line
        } else {
            EXPECT_EQ(err.find("settings.json"), std::string::npos) << err;
        }
    }
}

TEST(InputSettings, OverridesMeetContextsDefinedBeforeAndAfterReading) {
    // Read first, then the level defines its context: the override replaces fire's bindings,
    // dropping what doesn't parse; a plain gamepad string keeps the definitions' gamepad lists.
    InputMap map;
    // No context exists yet, so the overrides have to be kept until one is defined. Fire mixes
    // good and bad items, "nobody" is an action walk doesn't have, and cave is not defined in this
    // test.
    map.ReadSettings(json::parse(R"({"actions": {
        "walk": {"fire": ["key:F", 5, "key:nosuch", "pad:lt"], "nobody": ["key:X"], "aim": "mouse:left"},
        "cave": {"light": ["key:L"]}}})"));
    Load(map, kWalk);
    const ContextEntry& fire = EntryOf(map, "walk", "fire");
    EXPECT_EQ(Texts(fire), (std::vector<std::string>{"key:F", "pad:lt"}));
    // The definitions gave their modifiers and trigger to pad:rt, yet pad:lt gets them: they pass
    // from gamepad binding to gamepad binding whatever the button. The key gets none.
    ASSERT_EQ(fire.bindings[1].modifiers.size(), 1u);
    EXPECT_FLOAT_EQ(fire.bindings[1].modifiers[0].a, 0.3f);
    ASSERT_EQ(fire.bindings[1].triggers.size(), 1u);
    EXPECT_TRUE(fire.bindings[0].modifiers.empty());
    EXPECT_EQ(Texts(EntryOf(map, "walk", "aim")), std::vector<std::string>{"mouse:right"});   // not an array
    EXPECT_EQ(Texts(fire).size(), 2u);

    // Written back: this level's change and the other level's context; unknown actions of a
    // context defined in this run go.
    json actions = map.WriteSettings()["actions"];
    // Fire is written as it was applied, without the two items dropped. Cave can't be checked
    // against a definition, so it is carried through untouched; losing it would erase the player's
    // changes for that level.
    EXPECT_EQ(actions, json::parse(R"({"walk": {"fire": ["key:F", "pad:lt"]}, "cave": {"light": ["key:L"]}})"));

    // Back at its defaults, the context leaves "actions"; the other level's stays.
    ContextEntry& editable = const_cast<ContextEntry&>(EntryOf(map, "walk", "fire"));
    // Defaults holds the bindings as the definitions gave them. WriteSettings compares against it,
    // so equal lists mean there is nothing to store.
    editable.bindings = editable.defaults;
    actions = map.WriteSettings()["actions"];
    EXPECT_EQ(actions, json::parse(R"({"cave": {"light": ["key:L"]}})"));

    // Reading again reapplies to the contexts already defined.
    map.actions.dirty = true;
    map.ReadSettings(json::parse(R"({"actions": {"walk": {"aim": [], "fire": ["pad:a"]}}})"));
    // An empty list is a valid override that leaves the action unbound; it differs from a missing
    // one, which keeps the definitions.
    EXPECT_TRUE(Texts(EntryOf(map, "walk", "aim")).empty());
    EXPECT_EQ(Texts(EntryOf(map, "walk", "fire")), std::vector<std::string>{"pad:a"});
    EXPECT_EQ(EntryOf(map, "walk", "fire").bindings[0].triggers.size(), 1u);
    EXPECT_FALSE(map.actions.dirty);
    map.ReadSettings(json::parse(R"({"actions": "none"})"));   // not an object: no overrides
    // Without overrides the defined contexts go back to their defaults, so the changes of the
    // previous read must not linger: aim and fire were both different a moment ago.
    EXPECT_EQ(Texts(EntryOf(map, "walk", "fire")), (std::vector<std::string>{"key:E", "pad:rt"}));
    EXPECT_EQ(map.WriteSettings()["actions"], json::object());
}

// Jump_high is declared but walk has no entry for it, so there are no bindings to replace and the
// override must create the entry. The context is defined before reading here.
TEST(InputSettings, AnOverrideForAnActionWithoutAnEntryAddsOne) {
    InputMap map;
    Load(map, R"({"actions": {"jump_high": {}}, "contexts": {"walk": {"actions": {"fire": "key:E"}}}})");
    map.ReadSettings(json::parse(R"({"actions": {"walk": {"jump_high": ["key:J"]}}})"));
    EXPECT_EQ(Texts(EntryOf(map, "walk", "jump_high")), std::vector<std::string>{"key:J"});
    // The definitions give this action nothing in walk, so its bindings count as a change and
    // survive the next save.
    EXPECT_EQ(map.WriteSettings()["actions"], json::parse(R"({"walk": {"jump_high": ["key:J"]}})"));
}
