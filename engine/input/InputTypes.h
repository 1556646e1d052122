#pragma once
// The records of data-defined input: one device input, a binding of one input or a composite of
// several, the modifiers that shape a binding's value and the triggers that decide when it
// fires, and the events an action reports. Key codes are GLFW's; gamepad buttons and axes follow
// GLFW's gamepad order.
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <nlohmann/json_fwd.hpp>

namespace kx {

enum class InputDevice : uint8_t {
    None = 0,
    Key = 1,          // GLFW key code
    MouseButton = 2,  // 0..7
    MouseAxis = 3,    // 0 x, 1 y, 2 delta (both)
    MouseWheel = 4,   // 0 the wheel's value, 3 wheel up, 4 wheel down
    PadButton = 5,    // 0..14
    PadAxis = 6,      // 0..5 single axes, 100 left stick, 101 right stick, 102 d-pad as a stick
    Vr = 7,           // 0..11
    Touch = 8,        // 0 left stick, 1 right stick, 2 tap
    Action = 9,       // 0..21 a built-in action, 200 move, 201 look
};

struct DeviceInput {
    InputDevice device = InputDevice::None;
    int32_t code = -1;
};

inline bool operator==(const DeviceInput& a, const DeviceInput& b) {
    return a.device == b.device && a.code == b.code;
}

// Codes of the Action inputs that mirror the two built-in vectors.
inline constexpr int32_t kMoveInput = 200;
inline constexpr int32_t kLookInput = 201;

enum class ValueType : int32_t { Button = 0, Axis1D = 1, Axis2D = 2 };

enum class ModifierKind : int32_t { Deadzone = 0, Invert = 1, Swizzle = 2, Scale = 3, Smooth = 4, Curve = 5 };

// a and b: Deadzone lower and upper, Scale x and y factors, Smooth time, Curve exponent.
struct InputModifier {
    ModifierKind kind = ModifierKind::Deadzone;
    float a = 0.2f;
    float b = 1.0f;
    bool radial = true;
    bool invert_x = true;
    bool invert_y = true;
};

enum class TriggerKind : int32_t {
    Down = 0, Pressed = 1, Released = 2, Hold = 3, HoldRelease = 4, Tap = 5, DoubleTap = 6, Pulse = 7, Chord = 8,
};

struct InputTrigger {
    TriggerKind kind = TriggerKind::Down;
    float time = 0.5f;   // hold and tap times, double-tap and pulse intervals
    float delay = 0.0f;  // the pulse's first period
    bool once = true;    // a hold fires once per press
    int32_t limit = 0;   // pulses per press, 0 unlimited
    std::string action;  // the action a chord wants held
};

// One input, or two (positive/negative) or four (up/down/left/right) keys of a composite.
struct InputBinding {
    std::vector<DeviceInput> inputs;
    bool composite = false;
    std::vector<InputModifier> modifiers;
    std::vector<InputTrigger> triggers;  // empty: the action's triggers apply
    std::string text;                    // as written, case kept

    // Run-time state of evaluation.
    glm::vec2 value{0.0f};
    glm::vec2 smoothed{0.0f};
    bool actuated = false;
    bool was_actuated = false;
    float held_time = 0.0f;
    float released_time = 1.0e9f;
    float pulse_timer = 0.0f;
    int32_t tap_state = 0;
    int32_t pulse_count = 0;
    bool raw_held = false;    // pushed contexts: an input is physically past half, consumed or not
    bool blocked = false;    // a press that starts while raw_held was set is swallowed
    bool hold_fired = false;
};

// The device family of an input; None for Action inputs and bindings without inputs.
enum class InputClass : int32_t { None = -1, KeyboardMouse = 0, Gamepad = 1, Vr = 2, Touch = 3 };

// Whose names and pictures to show for an input.
enum class DeviceKind : int32_t { Keyboard = 0, Xbox = 1, PlayStation = 2, Quest = 3, Touch = 4 };

enum ActionEventKind : uint32_t {
    kEventStarted = 1,
    kEventOngoing = 2,
    kEventTriggered = 4,
    kEventCompleted = 8,
    kEventCanceled = 16,
};

// What the player sees of an input or an action: whose names the text uses, the binding string
// of the input shown (empty when none), the label to draw and, for a composite, its parts.
struct InputGlyph {
    DeviceKind kind = DeviceKind::Keyboard;
    std::string id;
    std::string text;
    std::vector<std::string> parts;
};

// The name of a device kind: "keyboard", "xbox", "playstation", "quest", "touch" ("keyboard" for
// any other value).
const char* DeviceName(DeviceKind kind);

struct ActionEvent {
    int32_t action = -1;
    uint32_t kind = 0;  // one ActionEventKind bit
    float x = 0.0f;     // the action's value after its modifiers
    float y = 0.0f;
};

// --- binding text ---

// The GLFW code of a key name (case-insensitive: "e", "f12", "num7", "shift", "page_up" ...),
// or -1 when there is no such key.
int32_t ParseKeyName(const std::string& name);
// The name written after "key:" for a code ("E", "F12", "Num7", "Shift", "Page_up", "Key999");
// ParseKeyName reads it back to the same code.
std::string KeyToken(int32_t key);
// The name a player sees of a key: the layout's letter (while a window's OpenGL context is
// current), digits, "F12", "Num 7", the named keys' names ("Esc", "Page Up", "R-Shift", "-"),
// else "Key " and the code.
std::string KeyDisplayName(int32_t key);
// The label of a built-in action's key slot: "" for -1, the layout's name, else "Space", "Esc",
// "Enter", "Tab", "Backspace", the arrows, "F1".."F25", "Shift", "Ctrl", "Alt", "R-Shift",
// "R-Ctrl", else "Key " and the code.
std::string KeyLabel(int32_t key);
// The binding string of one input ("key:E", "pad:left_stick", "mouse:wheel_up"); empty for None.
std::string BindingString(const DeviceInput& input);
InputClass DeviceClass(const DeviceInput& input);
// The family of the binding's first input, None when it has none.
InputClass BindingDeviceClass(const InputBinding& binding);

// --- modifier and trigger lists ---

// Append the items of a list (null: nothing; one item alone; or an array of items) and return
// true, or return false with "<owner>: <message>" in `error`; items before the failing one stay.
bool ParseModifierList(const nlohmann::json& value, std::vector<InputModifier>& out, const std::string& owner,
                       std::string* error);
bool ParseTriggerList(const nlohmann::json& value, std::vector<InputTrigger>& out, const std::string& owner,
                      std::string* error);
bool ParseModifier(const nlohmann::json& item, InputModifier& out, std::string* error);
bool ParseTrigger(const nlohmann::json& item, InputTrigger& out, std::string* error);

// Applies modifiers in list order; smoothing advances `smoothed` by `frame_time` seconds.
glm::vec2 ApplyModifiers(const std::vector<InputModifier>& modifiers, glm::vec2 value, glm::vec2& smoothed,
                         float frame_time);

} // namespace kx
