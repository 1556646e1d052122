// The consumption pass over the pushed contexts, the consumed-input table and the detection of
// the device the player is using.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include <glm/geometric.hpp>

#include "input/InputMap.h"

namespace kx {

namespace {

// Guards the indexing of the consumed table: a negative code, or one equal to or above count, is
// refused before it can become an index.
bool InRange(int32_t code, int32_t count) { return code >= 0 && code < count; }

constexpr int kPadAxisLeftX = 0, kPadAxisLeftY = 1, kPadAxisRightX = 2, kPadAxisRightY = 3;
constexpr int kPadAxisLeftTrigger = 4, kPadAxisRightTrigger = 5;
// The four d-pad buttons are consecutive, which lets code 102, the whole d-pad, be marked and
// tested by one loop from 11 to 14.
constexpr int kDpadFirstButton = 11, kDpadLastButton = 14;
// Offsets within the VR slots; they equal the codes 10 and 11 under which RawValue reads the two
// controller sticks.
constexpr int kVrLeftStick = 10, kVrRightStick = 11;
constexpr uint16_t kSonyVendor = 0x054C;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The vendor id of a GUID that GLFW made from a pad's bus, vendor, product and version (each a
// little-endian 16-bit word followed by a zero word); 0 when the GUID holds none (GLFW then
// fills it from the pad's name).
uint16_t GuidVendor(const std::string& guid) {
    // The fixed offsets used below are valid only in a text of exactly 32 characters.
    if (guid.size() != 32) return 0;
    for (char c : guid)
        if (HexDigit(c) < 0) return 0;
    // The vendor word takes characters 8 to 11 and the product word 16 to 19, so the zero words to
    // look for start at 12 and 20.
    if (guid.compare(12, 4, "0000") != 0 || guid.compare(20, 4, "0000") != 0) return 0;
    const auto byte = [&](size_t at) { return HexDigit(guid[at]) * 16 + HexDigit(guid[at + 1]); };
    // The low byte comes first in the text: "4c05" at offset 8 gives 0x4C | 0x05 << 8 = 0x054C,
    // which equals kSonyVendor.
    return static_cast<uint16_t>(byte(8) | byte(10) << 8);
}

// The cast matters because std::isalnum is undefined for negative values other than EOF, and a
// byte of a non-ASCII name can be negative where char is signed.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Compares a word with a lower-case text, ignoring the word's case.
bool WordIs(std::string_view word, std::string_view lower) {
    if (word.size() != lower.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(word[i])) != lower[i]) return false;
    return true;
}

// "ps" alone or with the console's number, as in "PS4 Controller".
bool IsPsWord(std::string_view word) {
    if (word.size() < 2 || !WordIs(word.substr(0, 2), "ps")) return false;
    // all_of is true for an empty range, so a bare "ps" passes; "ps5" passes too, while "psx"
    // fails on its last letter.
    return std::all_of(word.begin() + 2, word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The markers of a PlayStation pad among the words of its name (runs of letters and digits).
// Read every frame while a pad is in use, so nothing is allocated.
bool NameSaysPlayStation(const std::string& name) {
    // Holds the word before the current one, for the two-word marker: in "Wireless Controller" the
    // match comes at the second word, while "Wireless Pad Controller" has "Pad" as the previous
    // word and does not match.
    std::string_view previous;
    size_t at = 0;
    while (true) {
        while (at < name.size() && !IsWordChar(name[at])) ++at;
        const size_t start = at;
        while (at < name.size() && IsWordChar(name[at])) ++at;
        // No word started before the end of the name, which ends the loop for an empty name as
        // well as for one with trailing separators.
        if (at == start) return false;
        const std::string_view word(name.data() + start, at - start);
        if (IsPsWord(word) || WordIs(word, "dualsense") || WordIs(word, "dualshock") || WordIs(word, "sony"))
            return true;
        if (WordIs(previous, "wireless") && WordIs(word, "controller")) return true;
        previous = word;
    }
}

} // namespace

// A vendor id found in the GUID decides alone, and the name is read only when GuidVendor returns
// 0. Xbox is also the answer for a pad that neither test recognises.
DeviceKind PadKindOf(const std::string& name, const std::string& guid) {
    if (const uint16_t vendor = GuidVendor(guid))
        return vendor == kSonyVendor ? DeviceKind::PlayStation : DeviceKind::Xbox;
    return NameSaysPlayStation(name) ? DeviceKind::PlayStation : DeviceKind::Xbox;
}

// Fills binding.value and binding.raw_held for the stacked contexts, which Evaluate then uses
// without reading those bindings again. It therefore has to run before Evaluate in a frame; it
// also sets the frame_time that BindingValue hands to the modifiers.
void InputActions::ConsumePass(InputMap& map, float dt) {
    frame_time = dt;
    // Marks last from one pass to the next, so the table left here still filters the reads that
    // Evaluate makes for contexts[0].
    consumed.fill(0);
    exclusive_block = false;
    DetectDevice(map);
    if (capture_context >= 0) {
        CaptureStep(map);
        exclusive_block = true;  // nothing reads input while a capture listens
    }
    // A higher context reads its inputs before it marks them, so every lower one finds them used.
    for (const ContextStackEntry& stacked : stack) {
        InputContext& context = contexts[static_cast<size_t>(stacked.context)];
        for (ContextEntry& entry : context.entries) {
            for (InputBinding& binding : entry.bindings) {
                binding.value = BindingValue(map, binding);
                // With bypass set, IsConsumed answers false for every input, so this second read
                // gives the device's real state even under an exclusive block. It must be cleared
                // again before the next BindingValue call, or lower contexts would see consumed
                // inputs.
                bypass = true;
                float strongest = 0.0f;
                for (const DeviceInput& input : binding.inputs)
                    strongest = std::max(strongest, glm::length(RawValue(map, input)));
                bypass = false;
                // TrackActuation copies this into blocked. A key held while a capture or a higher
                // context hides it is thus known to be down already, and does not count as a fresh
                // press once it becomes readable.
                binding.raw_held = strongest >= 0.5f;
            }
        }
        // Inputs are marked whether or not they are down, so a consuming context hides its bound
        // inputs from the contexts after it even while they are idle.
        if (context.consume) {
            for (const ContextEntry& entry : context.entries)
                for (const InputBinding& binding : entry.bindings)
                    for (const DeviceInput& input : binding.inputs) MarkConsumed(input, map);
        }
        // Set only after this context has read its own inputs: it keeps them, while the contexts
        // later in the stack and contexts[0] read zero for everything.
        if (context.exclusive) exclusive_block = true;
    }
}

namespace {

// These are GLFW key codes. Esc lies inside the captured range, which is why CaptureStep tests for
// it before calling CapturedKeyboardInput.
constexpr int kEscapeKey = 256;
constexpr int kFirstCapturedKey = 32;
constexpr int kLastCapturedKey = 348;

// The binding names of the pad buttons, by GLFW's button order.
constexpr const char* kCapturedPadButtons[15] = {"a",     "b",  "x",  "y",       "lb",         "rb",
                                                 "back",  "start", "guide", "l3", "r3", "dpad_up",
                                                 "dpad_right", "dpad_down", "dpad_left"};

// The text of the pad input that went down this frame for an action of `type` (part -1: the
// whole binding may take a stick); empty when none did.
std::string CapturedPadInput(const InputMap::Pad& pad, ValueType type, int32_t part) {
    // Comparing with the previous frame's buttons keeps one that was already held when the capture
    // began from being taken. The lowest index wins if several go down together.
    for (size_t b = 0; b < 15; ++b)
        if (pad.buttons[b] && !pad.prev_buttons[b]) return std::string("pad:") + kCapturedPadButtons[b];
    // Trigger axes run from -1 at rest to 1, so a value above 0 means pulled more than halfway.
    if (pad.axes[4] > 0.0f) return "pad:lt";
    if (pad.axes[5] > 0.0f) return "pad:rt";
    if (type == ValueType::Button || part != -1) return {};
    for (int stick = 0; stick < 2; ++stick) {
        const glm::vec2 v(pad.axes[static_cast<size_t>(2 * stick)], pad.axes[static_cast<size_t>(2 * stick + 1)]);
        // The high threshold keeps drift or a light touch from being captured as a stick.
        if (glm::length(v) < 0.6f) continue;
        const std::string side = stick == 0 ? "left_" : "right_";
        if (type == ValueType::Axis2D) return "pad:" + side + "stick";
        // A one-dimensional action gets the axis that was pushed further: (0.3, 0.7) has a length
        // of about 0.76 and yields "y". A tie also yields "y".
        return "pad:" + side + (std::fabs(v.x) > std::fabs(v.y) ? "x" : "y");
    }
    return {};
}

// The text of the key or mouse input that went down this frame; empty when none did.
std::string CapturedKeyboardInput(const Window& window, ValueType type, int32_t part) {
    // Keys are scanned in code order and before the mouse, so a key wins over a mouse button
    // pressed in the same frame.
    for (int key = kFirstCapturedKey; key <= kLastCapturedKey; ++key)
        if (window.KeyPressed(key)) return "key:" + KeyToken(key);
    static constexpr const char* kButtons[3] = {"left", "right", "middle"};
    for (int button = 0; button <= 2; ++button)
        if (window.MousePressed(button)) return std::string("mouse:") + kButtons[button];
    // The wheel directions are on/off inputs and are offered only to Button actions.
    if (type == ValueType::Button && window.scroll.y != 0.0f)
        return window.scroll.y > 0.0f ? "mouse:wheel_up" : "mouse:wheel_down";
    // Requires a large movement within one frame, so that a small nudge of the mouse while the
    // player is choosing a key is not captured.
    if (type == ValueType::Axis2D && part == -1 && glm::length(window.mouse_delta) > 25.0f) return "mouse:delta";
    return {};
}

// The binding string of a composite whose inputs changed: "keys:" and each input's name.
std::string CompositeText(const InputBinding& binding) {
    std::string text = "keys:";
    for (size_t i = 0; i < binding.inputs.size(); ++i) {
        const std::string one = BindingString(binding.inputs[i]);
        if (i > 0) text += '/';
        // Drops the device prefix: inputs named "key:w" and "key:s" give "keys:w/s". For a name
        // without a colon, find returns npos, npos + 1 wraps to 0 and the whole name is kept.
        text += one.substr(one.find(':') + 1);
    }
    return text;
}

} // namespace

// Runs once per ConsumePass while a capture is active, and either leaves it waiting or ends it
// through CancelCapture. An input that is found goes to Rebind for a whole binding, or replaces
// one input of a composite.
void InputActions::CaptureStep(InputMap& map) {
    // The pass that brings the delay to 0 also returns, so a delay of 2 skips two passes and
    // presses made during them are not captured.
    if (capture_delay > 0) {
        --capture_delay;
        return;
    }
    if (capture_action < 0 || static_cast<size_t>(capture_action) >= actions.size() || !map.window) {
        CancelCapture();
        return;
    }
    const ValueType type = actions[static_cast<size_t>(capture_action)].type;
    std::string text;
    if (capture_gamepad) {
        // A missing pad leaves the capture waiting rather than ending it.
        if (!map.pad.connected) return;
        text = CapturedPadInput(map.pad, type, capture_part);
    } else {
        // Esc keeps what the binding was.
        if (map.window->KeyPressed(kEscapeKey)) {
            CancelCapture();
            return;
        }
        text = CapturedKeyboardInput(*map.window, type, capture_part);
    }
    if (text.empty()) return;

    // The request is copied first, so the code after CancelCapture does not depend on what that
    // call does to the capture fields.
    const int32_t context = capture_context, action = capture_action, slot = capture_slot, part = capture_part;
    CancelCapture();
    if (context < 0 || static_cast<size_t>(context) >= contexts.size()) return;
    if (part < 0) {
        Rebind(context, action, slot, text);
        return;
    }
    // One input of a composite: only keys and mouse inputs replace it.
    DeviceInput input;
    // The capture has already ended here, so an input of another class leaves the composite as it
    // was.
    if (!ParseDeviceInput(text, input) || DeviceClass(input) != InputClass::KeyboardMouse) return;
    for (ContextEntry& entry : contexts[static_cast<size_t>(context)].entries) {
        if (entry.action != action || slot < 0 || static_cast<size_t>(slot) >= entry.bindings.size()) continue;
        InputBinding& binding = entry.bindings[static_cast<size_t>(slot)];
        // A part beyond the existing inputs is skipped: a capture replaces an input and never
        // lengthens the composite.
        if (binding.inputs.size() <= static_cast<size_t>(part)) continue;
        binding.inputs[static_cast<size_t>(part)] = input;
        // The text is rebuilt from all the inputs after the replacement, so it stays in step with
        // them.
        binding.text = CompositeText(binding);
        dirty = true;
    }
}

// Input seen this frame decides first, in the order pad, VR, keyboard or mouse. With none active
// the last device stays, unless the hardware behind it has gone or a headset is present while the
// keyboard was current.
void InputActions::DetectDevice(const InputMap& map) {
    // An empty name leaves pad_kind at its last value.
    if (!map.pad_name.empty()) pad_kind = PadKindOf(map.pad_name, map.pad_guid);

    bool keyboardActive = false;
    if (const Window* window = map.window) {
        for (int key = 32; key <= 348 && !keyboardActive; ++key) keyboardActive = window->KeyPressed(key);
        for (int button = 0; button <= 2 && !keyboardActive; ++button) keyboardActive = window->MousePressed(button);
        // The threshold of 3 keeps slight mouse jitter from taking the device away from a pad that
        // is momentarily idle.
        if (!keyboardActive) keyboardActive = glm::length(window->mouse_delta) > 3.0f;
    }

    bool padActive = false;
    if (map.pad.connected) {
        for (size_t b = 0; b < 15 && !padActive; ++b) padActive = map.pad.buttons[b] && !map.pad.prev_buttons[b];
        // Half deflection is required, so a stick that rests slightly off centre does not count as
        // use.
        for (int a = kPadAxisLeftX; a <= kPadAxisRightY && !padActive; ++a) padActive = std::fabs(map.pad.axes[a]) > 0.5f;
        if (!padActive) padActive = map.pad.axes[kPadAxisLeftTrigger] > 0.0f || map.pad.axes[kPadAxisRightTrigger] > 0.0f;
    }

    const VrControllerState& vr = map.vr;
    bool vrActive = false;
    if (vr.present) {
        for (int hand = 0; hand < 2 && !vrActive; ++hand)
            vrActive = vr.trigger[hand] > 0.5f || vr.lower_button[hand] || vr.upper_button[hand] ||
                       glm::length(vr.stick[hand]) > 0.5f;
    }

    if (padActive)
        current_device = pad_kind;
    else if (vrActive)
        current_device = DeviceKind::Quest;
    else if (keyboardActive)
        current_device = map.touch_mode ? DeviceKind::Touch : DeviceKind::Keyboard;
    else if (vr.present && current_device == DeviceKind::Keyboard)
        current_device = DeviceKind::Quest;
    else if (!vr.present && current_device == DeviceKind::Quest)
        current_device = DeviceKind::Keyboard;

    // Also refreshes the kind without any input, so swapping one pad for another of a different
    // kind updates the device at once.
    if (current_device == DeviceKind::Xbox || current_device == DeviceKind::PlayStation) {
        if (!map.pad.connected)
            current_device = map.touch_mode ? DeviceKind::Touch : DeviceKind::Keyboard;
        else
            current_device = pad_kind;
    }
    // Comes last because VR mode overrides whatever was detected above.
    if (map.vr_mode) current_device = DeviceKind::Quest;
}

// RawValue asks with respectExclusive set, so an exclusive block hides every input from it. A
// caller passing false learns only what the table says.
bool InputActions::IsConsumed(DeviceInput input, bool respectExclusive) const {
    if (bypass) return false;
    if (respectExclusive && exclusive_block) return true;
    const auto flag = [this](int slot) { return consumed[static_cast<size_t>(slot)] != 0; };
    const int32_t code = input.code;
    switch (input.device) {
    case InputDevice::Key: return InRange(code, 512) && flag(kConsumedKeys + code);
    case InputDevice::MouseButton: return InRange(code, 8) && flag(kConsumedMouseButtons + code);
    case InputDevice::MouseAxis: {
        // Slot 2 stands for the whole mouse movement. Marking it uses up both axes, and marking
        // either axis uses up the combined movement, but marking x alone leaves y readable.
        const bool delta = flag(kConsumedMouseAxes + 2);
        if (code == 2) return delta || flag(kConsumedMouseAxes) || flag(kConsumedMouseAxes + 1);
        return InRange(code, 2) && (delta || flag(kConsumedMouseAxes + code));
    }
    case InputDevice::PadButton: return InRange(code, 16) && flag(kConsumedPadButtons + code);
    case InputDevice::PadAxis:
        if (InRange(code, 6)) return flag(kConsumedPadAxes + code);
        // A whole stick counts as used once either of its axes is, since its two-dimensional value
        // would otherwise carry the used axis.
        if (code == 100) return flag(kConsumedPadAxes + kPadAxisLeftX) || flag(kConsumedPadAxes + kPadAxisLeftY);
        if (code == 101) return flag(kConsumedPadAxes + kPadAxisRightX) || flag(kConsumedPadAxes + kPadAxisRightY);
        if (code == 102) {
            for (int b = kDpadFirstButton; b <= kDpadLastButton; ++b)
                if (flag(kConsumedPadButtons + b)) return true;
        }
        return false;
    case InputDevice::Vr: return InRange(code, 24) && flag(kConsumedVr + code);
    case InputDevice::Touch: return InRange(code, 4) && flag(kConsumedTouch + code);
    case InputDevice::Action: return InRange(code, 64) && flag(kConsumedActions + code);
    default: return false;
    }
}

// Writes the slots that IsConsumed reads. Whole sticks and the d-pad have no slot of their own and
// are expanded into their axes or buttons, so overlapping bindings meet in the same slots.
void InputActions::MarkConsumed(DeviceInput input, const InputMap& map) {
    const auto mark = [this](int slot) { consumed[static_cast<size_t>(slot)] = 1; };
    const int32_t code = input.code;
    switch (input.device) {
    case InputDevice::Key:
        if (InRange(code, 512)) mark(kConsumedKeys + code);
        break;
    case InputDevice::MouseButton:
        if (InRange(code, 8)) mark(kConsumedMouseButtons + code);
        break;
    case InputDevice::MouseAxis: mark(kConsumedMouseAxes + std::clamp(code, 0, 2)); break;
    case InputDevice::PadButton:
        if (InRange(code, 16)) mark(kConsumedPadButtons + code);
        break;
    case InputDevice::PadAxis:
        if (InRange(code, 6)) {
            mark(kConsumedPadAxes + code);
        } else if (code == 100) {
            mark(kConsumedPadAxes + kPadAxisLeftX);
            mark(kConsumedPadAxes + kPadAxisLeftY);
        } else if (code == 101) {
            mark(kConsumedPadAxes + kPadAxisRightX);
            mark(kConsumedPadAxes + kPadAxisRightY);
        } else if (code == 102) {
            for (int b = kDpadFirstButton; b <= kDpadLastButton; ++b) mark(kConsumedPadButtons + b);
        }
        break;
    case InputDevice::Vr:
        if (InRange(code, 24)) mark(kConsumedVr + code);
        break;
    case InputDevice::Touch:
        if (InRange(code, 4)) mark(kConsumedTouch + code);
        break;
    case InputDevice::Action:
        if (code == kMoveInput) {
            // Relies on the action ids from kActionForward to kActionRight being consecutive.
            for (int32_t a = kActionForward; a <= kActionRight; ++a) MarkBuiltinConsumed(a, map);
            mark(kConsumedPadAxes + kPadAxisLeftX);
            mark(kConsumedPadAxes + kPadAxisLeftY);
            mark(kConsumedVr + kVrLeftStick);
        } else if (code == kLookInput) {
            // Looking uses the whole mouse movement, the right pad stick and the right VR stick,
            // so all three are marked together.
            mark(kConsumedMouseAxes + 2);
            mark(kConsumedPadAxes + kPadAxisRightX);
            mark(kConsumedPadAxes + kPadAxisRightY);
            mark(kConsumedVr + kVrRightStick);
        } else {
            MarkBuiltinConsumed(code, map);
        }
        break;
    default: break;
    }
}

// Marks the built-in action itself and the physical inputs bound to it, so that a lower binding
// made directly on one of those keys or buttons also finds it used.
void InputActions::MarkBuiltinConsumed(int32_t builtin, const InputMap& map) {
    if (!InRange(builtin, kBuiltinActionCount)) return;
    const auto mark = [this](int slot) { consumed[static_cast<size_t>(slot)] = 1; };
    mark(kConsumedActions + builtin);
    const BindingSlots& slots = map.bindings[static_cast<size_t>(builtin)];
    // Slots 0 and 1 hold keys, slot 2 a mouse button and slot 3 a pad input; a value out of range
    // marks nothing.
    for (int s = 0; s < 2; ++s)
        if (InRange(slots[static_cast<size_t>(s)], 512)) mark(kConsumedKeys + slots[static_cast<size_t>(s)]);
    if (InRange(slots[2], 8)) mark(kConsumedMouseButtons + slots[2]);
    // Triggers are axes on the pad, so their two special slot values go to axis slots instead of
    // button slots.
    if (slots[3] == kPadSlotLeftTrigger)
        mark(kConsumedPadAxes + kPadAxisLeftTrigger);
    else if (slots[3] == kPadSlotRightTrigger)
        mark(kConsumedPadAxes + kPadAxisRightTrigger);
    else if (InRange(slots[3], 16))
        mark(kConsumedPadButtons + slots[3]);
    const int32_t vr = BuiltinVrInput(builtin);
    if (vr >= 0) mark(kConsumedVr + vr);
}

} // namespace kx
