// Binding strings: the key table, every device's input names and aliases, composites of two or
// four keys, and the binding entries of input definitions.
#include <algorithm>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "input/InputActions.h"
#include "input/InputMap.h"
#include "input/InputText.h"

namespace kx {

using input_detail::Fail;
using input_detail::Lower;
using json = nlohmann::json;

namespace {

// Translates between binding strings such as "key:E" or "pad:left_stick" and the device and code
// pairs that the input system works with. Text goes in through ParseBindingEntry, ParseBinding and
// ParseDeviceInput, which split off the device and leave the name to ResolveInput and the tables;
// BindingString and KeyToken go the other way. The parsers build their result in a local value and
// assign it at the end, so a failed parse leaves the caller's output as it was. Names are compared
// in lower case, so the tables must be written in lower case as well.
struct NamedCode {
    const char* name;
    int32_t code;
};

// The named keys; for a code with several names the first is the one written back.
constexpr NamedCode kKeyNames[] = {
    {"space", 32},         {"enter", 257},        {"return", 257},       {"escape", 256},
    {"esc", 256},          {"tab", 258},          {"backspace", 259},    {"insert", 260},
    {"delete", 261},       {"right", 262},        {"left", 263},         {"down", 264},
    {"up", 265},           {"page_up", 266},      {"page_down", 267},    {"home", 268},
    {"end", 269},          {"caps_lock", 280},    {"shift", 340},        {"left_shift", 340},
    {"right_shift", 344},  {"ctrl", 341},         {"control", 341},      {"left_ctrl", 341},
    {"right_ctrl", 345},   {"alt", 342},          {"left_alt", 342},     {"right_alt", 346},
    {"minus", 45},         {"equal", 61},         {"left_bracket", 91},  {"right_bracket", 93},
    {"backslash", 92},     {"semicolon", 59},     {"apostrophe", 39},    {"comma", 44},
    {"period", 46},        {"slash", 47},         {"grave", 96},
};

// The position in the array is the button's code, so the order is part of the meaning: "4" is code
// 3.
constexpr const char* kMouseButtonNames[8] = {"left", "right", "middle", "4", "5", "6", "7", "8"};
constexpr const char* kMouseAxisNames[3] = {"x", "y", "delta"};

// Pad buttons by code, with their aliases.
constexpr NamedCode kPadButtonNames[] = {
    {"a", 0},      {"cross", 0},  {"b", 1},      {"circle", 1},   {"x", 2},       {"square", 2},
    {"y", 3},      {"triangle", 3}, {"lb", 4},   {"l1", 4},       {"rb", 5},      {"r1", 5},
    {"back", 6},   {"view", 6},   {"select", 6}, {"share", 6},    {"start", 7},   {"menu", 7},
    {"options", 7}, {"guide", 8}, {"l3", 9},     {"ls", 9},       {"r3", 10},     {"rs", 10},
    {"dpad_up", 11}, {"dpad_right", 12}, {"dpad_down", 13}, {"dpad_left", 14},
};
// The name written for each pad button code.
constexpr const char* kPadButtonWritten[15] = {"a",  "b",  "x",       "y",          "lb",        "rb",
                                               "back", "start", "guide", "l3",      "r3",        "dpad_up",
                                               "dpad_right", "dpad_down", "dpad_left"};

// Codes 0 to 5 are single axes; 100 to 102 stand for a stick or the pad's cross as a whole. For
// codes with two names, BindingString writes the first row's name, so "l2" comes back as "lt".
constexpr NamedCode kPadAxisNames[] = {
    {"left_x", 0}, {"left_y", 1}, {"right_x", 2},       {"right_y", 3},      {"lt", 4}, {"l2", 4},
    {"rt", 5},     {"r2", 5},     {"left_stick", 100}, {"right_stick", 101}, {"dpad", 102},
};

// The position is the code. The display names in BindingText.cpp are indexed with the same codes,
// so both arrays must keep one order.
constexpr const char* kVrNames[12] = {"left_trigger", "right_trigger", "left_grip", "right_grip",
                                      "a",            "b",             "x",         "y",
                                      "left_stick_click", "right_stick_click", "left_stick", "right_stick"};

constexpr const char* kTouchNames[3] = {"left_stick", "right_stick", "tap"};

template <size_t N>
int32_t FindCode(const NamedCode (&table)[N], const std::string& name) {
    for (const NamedCode& row : table)
        if (name == row.name) return row.code;
    // No table holds a negative code, so -1 can stand for "not found".
    return -1;
}

template <size_t N>
int32_t FindIndex(const char* const (&names)[N], const std::string& name) {
    for (size_t i = 0; i < N; ++i)
        if (name == names[i]) return static_cast<int32_t>(i);
    return -1;
}

// Used when writing names, so that a code outside a table picks its nearest end instead of reading
// past it.
int32_t ClampCode(int32_t code, int32_t last) { return std::clamp(code, 0, last); }

// Resolves the name part of one device input; false with the bare message.
bool ResolveInput(const std::string& device, const std::string& name, DeviceInput& out, std::string& message) {
    const auto give = [&out](InputDevice kind, int32_t code) {
        out = {kind, code};
        return true;
    };
    int32_t code = -1;
    if (device == "key") {
        if ((code = ParseKeyName(name)) >= 0) return give(InputDevice::Key, code);
        message = "no such key";
    } else if (device == "mouse") {
        // A failed lookup leaves -1 in code and the next table is tried. The mouse's button and
        // axis names don't overlap, so the order doesn't change a result.
        if ((code = FindIndex(kMouseButtonNames, name)) >= 0) return give(InputDevice::MouseButton, code);
        if ((code = FindIndex(kMouseAxisNames, name)) >= 0) return give(InputDevice::MouseAxis, code);
        // The wheel's codes are 0 for the wheel as a whole, 3 for up and 4 for down; BindingString
        // tests for the same numbers.
        if (name == "wheel") return give(InputDevice::MouseWheel, 0);
        if (name == "wheel_up") return give(InputDevice::MouseWheel, 3);
        if (name == "wheel_down") return give(InputDevice::MouseWheel, 4);
        message = "no such mouse button or axis (left, right, middle, x, y, delta, wheel, wheel_up, wheel_down)";
    } else if (device == "pad" || device == "gamepad") {
        if ((code = FindCode(kPadButtonNames, name)) >= 0) return give(InputDevice::PadButton, code);
        if ((code = FindCode(kPadAxisNames, name)) >= 0) return give(InputDevice::PadAxis, code);
        message = "no such gamepad button or axis";
    } else if (device == "vr") {
        if ((code = FindIndex(kVrNames, name)) >= 0) return give(InputDevice::Vr, code);
        message = "no such VR controller input";
    } else if (device == "touch") {
        if ((code = FindIndex(kTouchNames, name)) >= 0) return give(InputDevice::Touch, code);
        message = "no such touch input (left_stick, right_stick, tap)";
    } else if (device == "action") {
        // Move and look have codes of their own and are tested before the lookup of the single
        // built-in actions.
        if (name == "move") return give(InputDevice::Action, kMoveInput);
        if (name == "look") return give(InputDevice::Action, kLookInput);
        if (ActionIndex(name, code)) return give(InputDevice::Action, code);
        message = "no such built-in action";
    } else {
        message = "unknown device (key, mouse, pad, vr, touch, action)";
    }
    return false;
}

const char* const kBindingShape = "a binding is a string (\"key:E\") or {binding = \"pad:left_stick\", modifiers = {...}}";

} // namespace

// Returns the key's code, or -1 for an unknown name. Single characters, function keys and the
// number pad are computed; the other names come from the table.
int32_t ParseKeyName(const std::string& given) {
    const std::string name = Lower(given);
    if (name.size() == 1) {
        const char c = name[0];
        // Letters are stored by their capital's character code: both "e" and "E" give 69. Digits
        // are their own character code.
        if (c >= 'a' && c <= 'z') return 'A' + (c - 'a');
        if (c >= '0' && c <= '9') return c;
    }
    // A lone "f" is the letter and was returned above, hence the length test.
    if (name.size() > 1 && name[0] == 'f') {
        // A number too long for an int is no function key (and no other key either).
        int32_t n = 0;
        const char* first = name.data() + 1;
        const char* last = name.data() + name.size();
        const auto [ptr, ec] = std::from_chars(first, last, n);
        // The whole rest must be a number, so "f1x" is refused. F1 to F25 become 290 to 314: "f12"
        // gives 301.
        if (ec == std::errc() && ptr == last && n >= 1 && n <= 25) return 289 + n;
    }
    // Exactly one digit may follow: "num4" gives 324, while "num12" goes on to the table and isn't
    // found.
    if (name.size() == 4 && name.compare(0, 3, "num") == 0 && name[3] >= '0' && name[3] <= '9')
        return 320 + (name[3] - '0');
    return FindCode(kKeyNames, name);
}

// The reverse of ParseKeyName: 301 becomes "F12", which reads back as 301. The ranges must match
// the ones used there.
std::string KeyToken(int32_t key) {
    if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9')) return std::string(1, static_cast<char>(key));
    if (key >= 290 && key <= 314) return "F" + std::to_string(key - 289);
    if (key >= 320 && key <= 329) return "Num" + std::to_string(key - 320);
    for (const NamedCode& row : kKeyNames) {
        // The first row with the code wins, so 257 is written "Enter" and not "Return", and 340
        // "Shift" and not "Left_shift".
        if (row.code != key) continue;
        std::string token = row.name;
        // Capitalizes by arithmetic, which requires each name in the table to start with a letter
        // from a to z.
        token[0] = static_cast<char>(token[0] - 'a' + 'A');
        return token;
    }
    return "Key" + std::to_string(key);
}

// Writes one preferred spelling per input, so an alias isn't preserved: "gamepad:cross" is read as
// button 0 and written as "pad:a".
std::string BindingString(const DeviceInput& input) {
    const int32_t code = input.code;
    switch (input.device) {
    case InputDevice::Key: return "key:" + KeyToken(code);
    case InputDevice::MouseButton: return std::string("mouse:") + kMouseButtonNames[ClampCode(code, 7)];
    case InputDevice::MouseAxis: return std::string("mouse:") + kMouseAxisNames[ClampCode(code, 2)];
    case InputDevice::MouseWheel:
        return code == 3 ? "mouse:wheel_up" : code == 4 ? "mouse:wheel_down" : "mouse:wheel";
    case InputDevice::PadButton: return std::string("pad:") + kPadButtonWritten[ClampCode(code, 14)];
    case InputDevice::PadAxis:
        // Searched by code rather than indexed, because the axis codes jump from 5 to 100.
        for (const NamedCode& row : kPadAxisNames)
            if (row.code == code) return std::string("pad:") + row.name;
        return "pad:?";
    case InputDevice::Vr: return code >= 0 && code < 12 ? std::string("vr:") + kVrNames[code] : "vr:?";
    case InputDevice::Touch: return std::string("touch:") + kTouchNames[ClampCode(code, 2)];
    case InputDevice::Action:
        if (code == kMoveInput) return "action:move";
        if (code == kLookInput) return "action:look";
        if (code >= 0 && code < kBuiltinActionCount) return std::string("action:") + ActionName(code);
        return "action:?";
    case InputDevice::None: break;
    }
    return "";
}

// Groups inputs into families so that the keyboard and the mouse count as one. An action input
// falls to the default and has no family of its own.
InputClass DeviceClass(const DeviceInput& input) {
    switch (input.device) {
    case InputDevice::Key:
    case InputDevice::MouseButton:
    case InputDevice::MouseAxis:
    case InputDevice::MouseWheel: return InputClass::KeyboardMouse;
    case InputDevice::PadButton:
    case InputDevice::PadAxis: return InputClass::Gamepad;
    case InputDevice::Vr: return InputClass::Vr;
    case InputDevice::Touch: return InputClass::Touch;
    default: return InputClass::None;
    }
}

InputClass BindingDeviceClass(const InputBinding& binding) {
    // The first input speaks for the whole binding, also for a composite whose parts name
    // different devices.
    return binding.inputs.empty() ? InputClass::None : DeviceClass(binding.inputs.front());
}

bool InputActions::ParseDeviceInput(const std::string& text, DeviceInput& out, std::string* error) {
    const std::string lower = Lower(text);
    // Splits at the first colon only; whatever follows belongs to the name. The message quotes the
    // text as it was given, not in lower case.
    const size_t colon = lower.find(':');
    std::string message;
    DeviceInput parsed;
    if (colon == std::string::npos) {
        message = "wants a device, like key:E or pad:a";
    } else if (ResolveInput(lower.substr(0, colon), lower.substr(colon + 1), parsed, message)) {
        out = parsed;
        return true;
    }
    return Fail(error, "\"" + text + "\": " + message);
}

bool InputActions::ParseBinding(const std::string& text, InputBinding& out, std::string* error) {
    InputBinding parsed;
    parsed.text = text;
    // The prefix marks a composite. The length test is there for the five characters compared, and
    // "keys:" alone passes it but then fails on its empty part.
    if (text.size() > 4 && Lower(text.substr(0, 5)) == "keys:") {
        const std::string rest = text.substr(5);
        size_t start = 0;
        while (true) {
            // The slash separates the parts, so the slash key itself has to be written by its
            // name, as in "keys:slash/minus". A trailing slash leaves an empty part, which is no
            // key and fails.
            const size_t slash = rest.find('/', start);
            const std::string part = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            DeviceInput input;
            // A part without a device is a key, and one with a colon keeps its own device:
            // "keys:W/S" and "keys:pad:lb/pad:rb" both work.
            if (!ParseDeviceInput(part.find(':') == std::string::npos ? "key:" + part : part, input, error))
                return false;
            parsed.inputs.push_back(input);
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        // The order of the parts carries their meaning, so one or three parts can't be assigned
        // and are refused.
        if (parsed.inputs.size() != 2 && parsed.inputs.size() != 4)
            return Fail(error, "\"" + text +
                                   "\": a composite is 2 keys (positive/negative) or 4 (up/down/left/right)");
        parsed.composite = true;
    } else {
        DeviceInput input;
        if (!ParseDeviceInput(text, input, error)) return false;
        parsed.inputs.push_back(input);
    }
    out = std::move(parsed);
    return true;
}

bool InputActions::ParseBindingEntry(const json& element, InputBinding& out, std::string* error) {
    if (element.is_string()) return ParseBinding(element.get<std::string>(), out, error);
    if (!element.is_object()) return Fail(error, kBindingShape);
    // An object may give its text under "binding" or as its first positional element, under the
    // key "1"; "binding" wins when both are there. With neither, the text stays empty and
    // ParseBinding refuses it.
    const char* textKey = element.contains("binding") ? "binding" : element.contains("1") ? "1" : nullptr;
    std::string text;
    if (textKey) {
        const json& given = element[textKey];
        if (!given.is_string()) return Fail(error, kBindingShape);
        text = given.get<std::string>();
    }
    InputBinding parsed;
    if (!ParseBinding(text, parsed, error)) return false;
    // The lists are parsed after the binding's text, which is passed along with them. An error in
    // either list rejects the entire entry.
    if (const auto it = element.find("modifiers"); it != element.end())
        if (!ParseModifierList(*it, parsed.modifiers, text, error)) return false;
    if (const auto it = element.find("triggers"); it != element.end())
        if (!ParseTriggerList(*it, parsed.triggers, text, error)) return false;
    out = std::move(parsed);
    return true;
}

// Flattens the entry's bindings in order; an input used by two bindings appears twice.
std::vector<DeviceInput> InputActions::InputsOf(const ContextEntry& entry) {
    std::vector<DeviceInput> inputs;
    for (const InputBinding& binding : entry.bindings)
        inputs.insert(inputs.end(), binding.inputs.begin(), binding.inputs.end());
    return inputs;
}

void InputActions::InheritBindingLists(const InputBinding& old, InputClass family, InputBinding& replacement) {
    // Lists pass only between bindings of one family, so a keyboard binding's modifiers don't end
    // up on a gamepad stick. An old binding without inputs belongs to no family and passes its
    // lists on to any.
    if (!old.inputs.empty() && DeviceClass(old.inputs.front()) != family) return;
    // Each list is inherited on its own: a replacement that brings its own modifiers can still
    // take over the old triggers.
    if (replacement.modifiers.empty()) replacement.modifiers = old.modifiers;
    if (replacement.triggers.empty()) replacement.triggers = old.triggers;
}

} // namespace kx
