// What the player sees of inputs: the display names of keys, mouse, pad, VR and touch inputs, the
// glyph record of one input and of a whole binding, the glyph of an action for a device, and the
// labels of the built-in actions' slots on the pause menu.
#include <algorithm>

#include "base/Window.h"
#include "input/InputActions.h"
#include "input/InputMap.h"
#include "input/InputText.h"

namespace kx {

using input_detail::Lower;

namespace {

// Turns input codes and action bindings into the text a player reads, such as "Space", "LT" or
// "WASD". Glyph is the way in for named actions: it settles the device to show, searches the
// contexts for a binding of that device's family and hands it to BindingDisplay, which uses
// BindingText for single inputs and BuiltinDisplay for bindings that refer to a built-in action.
// KeyboardLabel, PadButtonName and VrControlName serve the built-in actions' slots directly, and
// ControlName chooses among them. The arrays are indexed by the codes of the binding grammar, so
// their order must follow it.
struct KeyName {
    int32_t code;
    const char* display;
};

// The display names of the named keys of the binding grammar, by code.
constexpr KeyName kKeyDisplayNames[] = {
    {32, "Space"},     {257, "Enter"},     {256, "Esc"},        {258, "Tab"},       {259, "Backspace"},
    {260, "Insert"},   {261, "Delete"},    {262, "Right"},      {263, "Left"},      {264, "Down"},
    {265, "Up"},       {266, "Page Up"},   {267, "Page Down"},  {268, "Home"},      {269, "End"},
    {280, "Caps Lock"}, {340, "Shift"},    {344, "R-Shift"},    {341, "Ctrl"},      {345, "R-Ctrl"},
    {342, "Alt"},      {346, "R-Alt"},     {45, "-"},           {61, "="},          {91, "["},
    {93, "]"},         {92, "\\"},         {59, ";"},           {39, "'"},          {44, ","},
    {46, "."},         {47, "/"},          {96, "`"},
};

// Only the first three buttons have names; BindingText numbers the others.
constexpr const char* kMouseButtonDisplay[3] = {"Left Mouse", "Right Mouse", "Middle Mouse"};

// Indexed by pad button code, like the PlayStation names below: code 0 is "A" here and "Cross"
// there. A new code needs an entry at the same position in both.
constexpr const char* kXboxButtons[15] = {"A",  "B",     "X",     "Y",  "LB", "RB",
                                          "View", "Menu", "Guide", "LS", "RS", "D-Pad Up",
                                          "D-Pad Right", "D-Pad Down", "D-Pad Left"};
constexpr const char* kPlayStationButtons[15] = {"Cross", "Circle",  "Square", "Triangle", "L1",
                                                 "R1",    "Share",   "Options", "PS",      "L3",
                                                 "R3",    "D-Pad Up", "D-Pad Right", "D-Pad Down", "D-Pad Left"};

constexpr const char* kVrDisplay[12] = {"Left Trigger", "Right Trigger", "Left Grip", "Right Grip",
                                        "A",            "B",             "X",         "Y",
                                        "Left Stick Click", "Right Stick Click", "Left Stick", "Right Stick"};
constexpr const char* kTouchDisplay[3] = {"Left Thumb", "Right Thumb", "Tap"};

// The built-in actions' pad slot names (0..14), as the controls table shows them.
constexpr const char* kPadSlotNames[15] = {"A",  "B",  "X",    "Y",    "LB",      "RB",     "Back", "Start",
                                           "Guide", "L3", "R3", "D-Up", "D-Right", "D-Down", "D-Left"};

const char* FindKeyDisplay(int32_t key) {
    for (const KeyName& row : kKeyDisplayNames)
        if (row.code == key) return row.display;
    // Null tells KeyDisplayName to fall back to the key's number.
    return nullptr;
}

InputClass FamilyOf(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::Keyboard: return InputClass::KeyboardMouse;
    case DeviceKind::Xbox:
    case DeviceKind::PlayStation: return InputClass::Gamepad;
    case DeviceKind::Quest: return InputClass::Vr;
    case DeviceKind::Touch: return InputClass::Touch;
    }
    // Reached when the value is none of the named kinds, which can happen because Glyph casts
    // plain integers to DeviceKind.
    return InputClass::KeyboardMouse;
}

// A stick's single axes and the stick as a whole share one name: 0, 1 and 100 are all the left
// stick.
const char* PadAxisDisplay(int32_t code, bool playStation) {
    switch (code) {
    case 0:
    case 1:
    case 100: return playStation ? "L Stick" : "Left Stick";
    case 2:
    case 3:
    case 101: return playStation ? "R Stick" : "Right Stick";
    case 4: return playStation ? "L2" : "LT";
    case 5: return playStation ? "R2" : "RT";
    case 102: return "D-Pad";
    default: return "?";
    }
}

} // namespace

// The names returned here are all accepted by ParseDevice, so a kind survives being written and
// read back. An unknown kind is written as the keyboard.
const char* DeviceName(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::Xbox: return "xbox";
    case DeviceKind::PlayStation: return "playstation";
    case DeviceKind::Quest: return "quest";
    case DeviceKind::Touch: return "touch";
    default: return "keyboard";
    }
}

// Several names lead to one kind, for example "mouse" to Keyboard. An unknown name returns false
// and leaves out unchanged.
bool InputActions::ParseDevice(const std::string& name, DeviceKind& out) {
    const std::string n = Lower(name);
    if (n == "keyboard" || n == "mouse") {
        out = DeviceKind::Keyboard;
    } else if (n == "xbox" || n == "gamepad") {
        out = DeviceKind::Xbox;
    } else if (n == "playstation" || n == "ps" || n == "dualsense") {
        out = DeviceKind::PlayStation;
    } else if (n == "quest" || n == "vr") {
        out = DeviceKind::Quest;
    } else if (n == "touch") {
        out = DeviceKind::Touch;
    } else {
        return false;
    }
    return true;
}

std::string KeyDisplayName(int32_t key) {
    if (key >= 'A' && key <= 'Z') {
        // The layout's own letter when the window system knows it (an AZERTY A reads Q).
        std::string layout = Window::KeyLayoutName(key);
        // An empty name means that the layout has no answer; the code itself is then the letter to
        // show.
        if (!layout.empty()) return layout;
        return std::string(1, static_cast<char>(key));
    }
    if (key >= '0' && key <= '9') return std::string(1, static_cast<char>(key));
    if (key >= 290 && key <= 314) return "F" + std::to_string(key - 289);
    if (key >= 320 && key <= 329) return "Num " + std::to_string(key - 320);
    // Keys outside the computed ranges are looked up by code, and one without a name still gets a
    // distinct text, such as "Key 400".
    if (const char* name = FindKeyDisplay(key)) return name;
    return "Key " + std::to_string(key);
}

// Unlike KeyDisplayName, this asks the keyboard layout first for any key, not just for letters.
// Code -1 is an unbound slot and gives an empty string, which KeyboardLabel relies on.
std::string KeyLabel(int32_t key) {
    if (key == -1) return {};
    std::string layout = Window::KeyLayoutName(key);
    if (!layout.empty()) return layout;
    switch (key) {
    case 32: return "Space";
    case 256: return "Esc";
    case 257: return "Enter";
    case 258: return "Tab";
    case 259: return "Backspace";
    case 262: return "Right";
    case 263: return "Left";
    case 264: return "Down";
    case 265: return "Up";
    case 340: return "Shift";
    case 341: return "Ctrl";
    case 342: return "Alt";
    case 344: return "R-Shift";
    case 345: return "R-Ctrl";
    default: break;
    }
    if (key >= 290 && key <= 314) return "F" + std::to_string(key - 289);
    return "Key " + std::to_string(key);
}

std::string InputMap::KeyboardLabel(int32_t index) const {
    if (index < 0 || index >= kBuiltinActionCount) return "-";
    // Of an action's slots, 0 and 1 are keys, 2 is a mouse button and 3 is the pad's. A negative
    // value means unbound.
    const BindingSlots& slots = bindings[static_cast<size_t>(index)];
    // A bound mouse button hides the keys: the label then shows the button alone.
    if (slots[2] >= 0) return slots[2] < 2 ? kMouseButtonDisplay[slots[2]] : kMouseButtonDisplay[2];
    std::string label = KeyLabel(slots[0]);
    if (slots[1] >= 0) {
        // The separator is added only after a first label: E and F give "E / F", while a lone
        // second key gives "F" without a slash in front.
        if (!label.empty()) label += " / ";
        label += KeyLabel(slots[1]);
    }
    if (label.empty()) return "-";
    return label;
}

std::string PadButtonName(const InputMap& map, int32_t index) {
    if (index < 0 || index >= kBuiltinActionCount) return "-";
    const int32_t slot = map.bindings[static_cast<size_t>(index)][3];
    // The triggers have slot values of their own, apart from the button codes, and are tested
    // before the array is indexed.
    if (slot == kPadSlotLeftTrigger) return "LT";
    if (slot == kPadSlotRightTrigger) return "RT";
    if (slot >= 0 && slot < 15) return kPadSlotNames[slot];
    return "-";
}

// The VR controls are fixed per action and don't come from the binding slots. The four directions
// share the left stick.
const char* VrControlName(int32_t index) {
    switch (index) {
    case kActionForward:
    case kActionBack:
    case kActionLeft:
    case kActionRight: return "Left Stick";
    case kActionJump: return "A";
    case kActionSprint: return "Left Stick Click";
    case kActionUse: return "Right Grip";
    case kActionGrab: return "Right Trigger";
    case kActionThrow: return "Left Trigger";
    case kActionRespawn: return "Left Grip";
    case kActionPause: return "Y";
    case kActionCrouch: return "B";
    case kActionHolster: return "X";
    case kActionSwitchWeapon: return "Right Stick Click";
    case kActionGrapple: return "Trigger (empty hand)";
    default: return "-";
    }
}

std::string ControlName(const InputMap& map, int32_t index, bool vr) {
    // VR comes first, then a connected pad, then the keyboard, so plugging in a pad changes the
    // labels even while the keyboard is in use.
    if (vr) return VrControlName(index);
    if (map.pad.connected) return PadButtonName(map, index);
    return map.KeyboardLabel(index);
}

InputGlyph InputActions::BindingText(const DeviceInput& input, DeviceKind kind) {
    InputGlyph glyph;
    // The requested kind is only a starting value. Each case below sets the kind the input really
    // belongs to, so a key asked for with an Xbox pad still comes back as a keyboard glyph.
    glyph.kind = kind;
    glyph.id = BindingString(input);
    const int32_t code = input.code;
    switch (input.device) {
    case InputDevice::Key:
        glyph.kind = DeviceKind::Keyboard;
        glyph.text = KeyDisplayName(code);
        break;
    case InputDevice::MouseButton:
        glyph.kind = DeviceKind::Keyboard;
        if (code >= 0 && code < 3)
            glyph.text = kMouseButtonDisplay[code];
        else
            glyph.text = "Mouse " + std::to_string(std::clamp(code, 0, 7) + 1);
        break;
    case InputDevice::MouseAxis:
        glyph.kind = DeviceKind::Keyboard;
        glyph.text = "Mouse";
        break;
    case InputDevice::MouseWheel:
        glyph.kind = DeviceKind::Keyboard;
        glyph.text = code == 3 ? "Wheel Up" : code == 4 ? "Wheel Down" : "Mouse Wheel";
        break;
    case InputDevice::PadButton: {
        const bool ps = kind == DeviceKind::PlayStation;
        // Of the requested kind only PlayStation matters here; with any other, a pad input gets
        // the Xbox names.
        glyph.kind = ps ? DeviceKind::PlayStation : DeviceKind::Xbox;
        // The clamp keeps an odd code inside the 15 names.
        const int button = std::clamp(code, 0, 14);
        glyph.text = ps ? kPlayStationButtons[button] : kXboxButtons[button];
        break;
    }
    case InputDevice::PadAxis: {
        const bool ps = kind == DeviceKind::PlayStation;
        glyph.kind = ps ? DeviceKind::PlayStation : DeviceKind::Xbox;
        glyph.text = PadAxisDisplay(code, ps);
        break;
    }
    case InputDevice::Vr:
        glyph.kind = DeviceKind::Quest;
        glyph.text = kVrDisplay[std::clamp(code, 0, 11)];
        break;
    case InputDevice::Touch:
        glyph.kind = DeviceKind::Touch;
        glyph.text = kTouchDisplay[std::clamp(code, 0, 2)];
        break;
    // Action inputs and empty ones have no picture of their own; BindingDisplay resolves actions
    // before it calls this.
    default: glyph.text = "?"; break;
    }
    return glyph;
}

// Returns false when the binding has nothing to show for the family, and then leaves out
// untouched. Glyph depends on that to keep its fallback label through the misses.
bool InputActions::BindingDisplay(const InputBinding& binding, InputClass family, DeviceKind kind,
                                  InputGlyph& out) const {
    if (binding.inputs.empty()) return false;
    const DeviceInput& first = binding.inputs.front();
    // An action input has no device family, so it must be resolved before the family test, which
    // would reject it.
    if (first.device == InputDevice::Action) return BuiltinDisplay(first.code, family, kind, out);
    if (DeviceClass(first) != family) return false;
    if (!binding.composite || binding.inputs.size() < 2) {
        out = BindingText(first, kind);
        return true;
    }
    // The caller's glyph may already hold the action's label, and the text below is appended, so
    // it has to start empty.
    out = InputGlyph{};
    out.kind = DeviceKind::Keyboard;
    out.id = binding.text;
    // Four inputs are up, down, left, right; they read up, left, down, right (W A S D).
    static constexpr size_t kFourOrder[4] = {0, 2, 1, 3};
    const size_t count = binding.inputs.size();
    out.parts.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // "keys:W/S/A/D" is stored as up, down, left, right; taking inputs 0, 2, 1, 3 shows W, A,
        // S, D. Two inputs keep their order.
        const size_t from = count == 4 ? kFourOrder[i] : i;
        out.parts.push_back(BindingText(binding.inputs[from], kind).text);
    }
    for (size_t i = 0; i < out.parts.size(); ++i) {
        // Single characters run together and longer names are set apart: W, A, S, D give "WASD",
        // and the arrow keys give "Up/Left/Down/Right".
        if (i > 0 && out.parts[i].size() > 1) out.text += '/';
        out.text += out.parts[i];
    }
    return true;
}

bool InputActions::BuiltinDisplay(int32_t code, InputClass family, DeviceKind kind, InputGlyph& out) const {
    if (!input_map) return false;
    const bool move = code == kMoveInput, look = code == kLookInput;
    // Move and look aren't indexes into the bindings and are let through; any other code must be a
    // valid index before the lookups below.
    if (!move && !look && (code < 0 || code >= kBuiltinActionCount)) return false;
    const auto give = [&](DeviceInput input) {
        out = BindingText(input, kind);
        return true;
    };
    switch (family) {
    case InputClass::KeyboardMouse: {
        if (move) {
            // Cleared for the same reason as in BindingDisplay: the four key names are appended to
            // the text.
            out = InputGlyph{};
            out.kind = DeviceKind::Keyboard;
            out.id = "keys:W/S/A/D";
            for (const int32_t action : {kActionForward, kActionLeft, kActionBack, kActionRight}) {
                // Takes each direction's first key, so a rebound movement key shows up here, while
                // the id stays the same.
                out.parts.push_back(KeyDisplayName(input_map->bindings[static_cast<size_t>(action)][0]));
                out.text += out.parts.back();
            }
            return true;
        }
        // Axis 2 is the grammar's "delta", the mouse's movement as a whole.
        if (look) return give({InputDevice::MouseAxis, 2});
        const BindingSlots& slots = input_map->bindings[static_cast<size_t>(code)];
        // The mouse button goes before the key, as in KeyboardLabel, so both show the same choice
        // when both are bound. The second key isn't considered.
        if (slots[2] >= 0) return give({InputDevice::MouseButton, slots[2]});
        if (slots[0] >= 0) return give({InputDevice::Key, slots[0]});
        return false;
    }
    case InputClass::Gamepad: {
        if (move) return give({InputDevice::PadAxis, 100});
        if (look) return give({InputDevice::PadAxis, 101});
        const int32_t slot = input_map->bindings[static_cast<size_t>(code)][3];
        // The triggers are stored as special slot values but shown as axes 4 and 5, so they must
        // be sorted out before the general test, which would take a non-negative slot for a
        // button.
        if (slot == kPadSlotLeftTrigger) return give({InputDevice::PadAxis, 4});
        if (slot == kPadSlotRightTrigger) return give({InputDevice::PadAxis, 5});
        if (slot >= 0) return give({InputDevice::PadButton, slot});
        return false;
    }
    case InputClass::Vr: {
        // Inputs 10 and 11 are the left and right sticks in the VR name table.
        if (move) return give({InputDevice::Vr, 10});
        if (look) return give({InputDevice::Vr, 11});
        const int32_t vr = BuiltinVrInput(code);
        if (vr < 0) return false;
        return give({InputDevice::Vr, vr});
    }
    // On touch, move is the left thumb and look the right one; every other built-in action is
    // shown as a tap.
    case InputClass::Touch: return give({InputDevice::Touch, move ? 0 : look ? 1 : 2});
    case InputClass::None: break;
    }
    return false;
}

InputGlyph InputActions::Glyph(const std::string& name, int32_t kind, const std::string& context) const {
    // The caller's kind goes first, then a forced device, then the one in use; a negative number
    // means "not given".
    const DeviceKind shown = kind >= 0              ? static_cast<DeviceKind>(kind)
                             : forced_device >= 0 ? static_cast<DeviceKind>(forced_device)
                                                 : current_device;
    const InputClass family = FamilyOf(shown);
    InputGlyph glyph;
    glyph.kind = shown;
    const int32_t action = FindAction(name);
    if (action < 0) {
        // An unknown action shows its own name, so the player sees some text instead of a gap.
        glyph.text = name;
        return glyph;
    }
    // The label is what remains if no binding is found, or if the named context doesn't exist.
    glyph.text = actions[static_cast<size_t>(action)].label;

    // The contexts in the order they are searched: the one named, else the stack's, the default
    // context, then every other one by index.
    int32_t only = -1;
    if (!context.empty()) {
        only = FindContext(context);
        if (only < 0) return glyph;
    }
    // Both passes below go through this one function, so they search in the same order.
    const auto visit = [&](auto&& each) {
        if (only >= 0) {
            each(only);
            return;
        }
        for (const ContextStackEntry& stacked : stack) each(stacked.context);
        if (!contexts.empty()) each(0);
        for (int32_t c = 1; c < static_cast<int32_t>(contexts.size()); ++c) {
            // Contexts on the stack were visited already and are skipped. Context 0 may come up
            // twice, which does no harm: the second visit finds the same bindings.
            const bool stacked = std::any_of(stack.begin(), stack.end(),
                                             [c](const ContextStackEntry& s) { return s.context == c; });
            if (!stacked) each(c);
        }
    };

    bool found = false;
    visit([&](int32_t c) {
        // visit has no early exit, so the callback turns the remaining contexts away once
        // something is found. The range test protects the indexing from a context number that
        // doesn't exist.
        if (found || c < 0 || static_cast<size_t>(c) >= contexts.size()) return;
        for (const ContextEntry& entry : contexts[static_cast<size_t>(c)].entries) {
            if (entry.action != action) continue;
            // The first binding of the right family wins, so the order inside an entry decides
            // which of two keys is shown.
            for (const InputBinding& binding : entry.bindings)
                if (BindingDisplay(binding, family, shown, glyph)) {
                    found = true;
                    return;
                }
        }
    });
    if (found) return glyph;

    // Nothing for this device: the first input bound at all.
    visit([&](int32_t c) {
        if (found || c < 0 || static_cast<size_t>(c) >= contexts.size()) return;
        for (const ContextEntry& entry : contexts[static_cast<size_t>(c)].entries) {
            if (entry.action != action || entry.bindings.empty()) continue;
            const InputBinding& first = entry.bindings.front();
            // Action bindings are passed over: the first pass tried them for this device already,
            // and BindingText would only give "?" for them.
            if (first.inputs.empty() || first.inputs.front().device == InputDevice::Action) continue;
            // The glyph's kind then follows the input found. For an Xbox pad and an action bound
            // only to E, the result is a keyboard glyph reading "E".
            glyph = BindingText(first.inputs.front(), shown);
            found = true;
            return;
        }
    });
    return glyph;
}

std::string InputActions::GlyphText(const std::string& action, int32_t kind) const { return Glyph(action, kind).text; }

} // namespace kx
