#pragma once
// The application's input object: the player's 22 built-in actions with four binding slots
// each, the gamepad, VR-controller and touch state gathered once a frame, the look and move
// vectors, the sensitivities and the accessibility options, and the data-defined layer
// InputActions. The application owns one and calls Update in the frame's "Input" phase; the
// avatar, the player's features, the menus and the scripts read it afterwards. Main thread only.
//
// A slot is -1 when empty. Slots 0 and 1 hold GLFW key codes, slot 2 a mouse button, slot 3 a
// gamepad input: 0..14 a GLFW gamepad button, 100 the left trigger, 101 the right trigger.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/Window.h"
#include "input/InputActions.h"

namespace kx {

inline constexpr int kBuiltinActionCount = 22;
inline constexpr int kBindingSlots = 4;

// Indices of the built-in actions.
enum BuiltinAction : int32_t {
    kActionForward, kActionBack, kActionLeft, kActionRight, kActionJump, kActionSprint, kActionUse,
    kActionGrab, kActionThrow, kActionFly, kActionFlyUp, kActionFlyDown, kActionRespawn, kActionPause,
    kActionView, kActionCrouch, kActionHolster, kActionSwitchWeapon, kActionGrapple, kActionJournal,
    kActionCharacter, kActionFlashlight,
};

// Pad slot values of the two triggers.
inline constexpr int32_t kPadSlotLeftTrigger = 100;
inline constexpr int32_t kPadSlotRightTrigger = 101;

using BindingSlots = std::array<int32_t, kBindingSlots>;

struct VrControllerState {
    bool present = false;  // a headset's controllers or the desktop headset simulation feed input
    float trigger[2] = {0.0f, 0.0f};  // left, right hand
    float grip[2] = {0.0f, 0.0f};
    bool lower_button[2] = {false, false};  // left X, right A
    bool upper_button[2] = {false, false};  // left Y, right B
    bool stick_click[2] = {false, false};
    glm::vec2 stick[2] = {glm::vec2(0.0f), glm::vec2(0.0f)};
};

// A simulated gamepad, merged into the real one each update. Its triggers use GLFW's scale, at
// rest -1.
struct InjectedPad {
    bool active = false;
    bool in_use = false;  // a script pressed or moved something on it since it was cleared
    std::array<bool, 16> buttons{};
    std::array<float, 4> sticks{};  // left x, left y, right x, right y
    std::array<float, 2> triggers{-1.0f, -1.0f};
    std::string name;
};

// A preset row: an action's slots 0..2 (the gamepad slot is left alone).
struct BindingPresetRow {
    int32_t action = 0;
    int32_t slots[3] = {-1, -1, -1};
};

struct BindingPreset {
    std::string name;
    std::vector<BindingPresetRow> rows;
};

// "default", "left_hand", "right_hand", built once.
const std::vector<BindingPreset>& BindingPresets();
// The preset names in order, then null.
const char* const* PresetNames();
// Exact, case-sensitive look-up among the 22 names.
bool ActionIndex(const std::string& name, int32_t& index);
const char* ActionName(int32_t index);  // index 0..21
// The VR input code (vr:a is 4 ...) that drives a built-in action, or -1.
int32_t BuiltinVrInput(int32_t index);

class InputMap;
// The display name of the control that drives a built-in action: the VR controller's with `vr`,
// else the gamepad's when one is connected, else the keyboard's and mouse's.
std::string ControlName(const InputMap& map, int32_t index, bool vr);
// The pad slot of a built-in action: "LT", "RT", "A" .. "D-Left", else "-".
std::string PadButtonName(const InputMap& map, int32_t index);
// The fixed VR controller control of a built-in action ("Left Stick", "A", ... ), else "-".
const char* VrControlName(int32_t index);

class InputMap {
public:
    // What the pad hook sees and may replace (the window's record, which replays store too).
    using PadState = kx::PadState;

    InputMap();
    ~InputMap();
    InputMap(const InputMap&) = delete;
    InputMap& operator=(const InputMap&) = delete;

    // The frame's pass: pads, touch, mirroring, consumption, built-in states, then the
    // data-defined actions. `window` may be null (nothing reads as held).
    void Update(Window* window, float dt);
    void UpdateTouch(Window* window);

    void ResetToPreset();
    bool ApplyPreset(const std::string& name);

    bool Down(int32_t index) const { return index >= 0 && index < kBuiltinActionCount && down[static_cast<size_t>(index)]; }
    bool Pressed(int32_t index) const;
    // This frame's press of the action belongs to someone else: Pressed answers false until the
    // next update.
    void ConsumePress(int32_t index);
    // Held this frame, unless a capture runs or a higher context consumed it.
    bool ActionHeld(int32_t index) const;
    bool SlotsDown(const BindingSlots& slots, bool checkConsumed, bool respectExclusive = true) const;
    glm::vec2 Move(bool fromActions) const;  // x right, y forward, at most length 1
    glm::vec2 MoveValue() const { return Move(false); }
    glm::vec2 MoveFromActions() const { return Move(true); }
    glm::vec2 Look(float dt) const;
    glm::vec2 LookValue() const;
    bool PadActive() const;
    void SetHoldToToggle(int32_t index, bool on);
    // The next key or mouse button (pad: button or trigger) after two updates goes into the
    // action's slots; the capturing action reads -1 again once one did.
    void SetCapture(int32_t index, bool pad);
    // The key column's text of a built-in action: its mouse button, else its keys joined by
    // " / ", else "-".
    std::string KeyboardLabel(int32_t index) const;

    // The "input" block of settings.json.
    void ReadSettings(const nlohmann::json& block);
    nlohmann::json WriteSettings() const;
    // Its "hold_to_toggle" list and its "bindings" object.
    void ReadHoldToToggle(const nlohmann::json& names);
    void ReadBindings(const nlohmann::json& slots);

    // --- state, in this order ---
    VrControllerState vr;
    bool vr_mode = false;
    bool touch_mode = false;
    InputActions actions;
    std::function<void(PadState&)> pad_hook;
    InjectedPad injected_pad;
    bool auto_sprint = false;
    float look_scale = 1.0f;
    glm::vec2 look_offset{0.0f};
    std::array<BindingSlots, kBuiltinActionCount> bindings{};
    float mouse_sensitivity = 0.1f;
    bool mouse_look_from_cursor = true;
    float stick_sensitivity = 160.0f;
    bool invert_y = false;
    std::array<bool, kBuiltinActionCount> vr_actions{};
    glm::vec2 vr_move{0.0f};
    float frame_time = 1.0f / 60.0f;
    std::string pad_name;
    std::string pad_guid;  // GLFW's GUID of the real pad in use, empty for none or a simulated one
    glm::vec2 touch_stick[2] = {glm::vec2(0.0f), glm::vec2(0.0f)};
    glm::vec2 touch_start{0.0f};
    int32_t touch_side = -1;
    float touch_held = 0.0f;
    bool touch_tap = false;
    bool touch_moved = false;
    Window* window = nullptr;
    struct Pad {
        bool connected = false;
        std::array<bool, 16> buttons{};
        std::array<bool, 16> prev_buttons{};
        std::array<float, 6> axes{0.0f, 0.0f, 0.0f, 0.0f, -1.0f, -1.0f};
    } pad;
    std::array<bool, kBuiltinActionCount> down{};
    std::array<bool, kBuiltinActionCount> prev_down{};
    std::array<bool, kBuiltinActionCount> held{};
    std::array<bool, kBuiltinActionCount> prev_held{};
    std::array<bool, kBuiltinActionCount> hold_to_toggle{};
    std::array<bool, kBuiltinActionCount> toggle_state{};
    std::array<bool, kBuiltinActionCount> toggle_prev{};
    std::string preset = "default";
    int32_t capture_action = -1;
    bool capture_pad = false;
    int32_t capture_delay = 0;

private:
    void GatherPad(Window* window);
    // One frame of a capture of a built-in slot (the controls page starts them).
    void BuiltinCaptureStep();
    void UpdateBuiltinStates(bool capturing);
    GamepadReading real_pad_;
};

} // namespace kx
