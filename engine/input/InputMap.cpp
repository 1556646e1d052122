// The built-in actions: their default bindings and presets, the per-action queries, the move and
// look vectors, and the frame's update in its fixed order.
#include "input/InputMap.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace kx {

namespace {

constexpr const char* kActionNames[kBuiltinActionCount] = {
    "forward", "back", "left", "right", "jump", "sprint", "use", "grab", "throw", "fly", "fly_up",
    "fly_down", "respawn", "pause", "view", "crouch", "holster", "switch_weapon", "grapple", "journal",
    "character", "flashlight",
};

// Key slot 0, key slot 1, mouse button, gamepad input.
constexpr BindingSlots kDefaultBindings[kBuiltinActionCount] = {
    {87, 265, -1, -1},   // forward: W, Up
    {83, 264, -1, -1},   // back: S, Down
    {65, 263, -1, -1},   // left: A, Left
    {68, 262, -1, -1},   // right: D, Right
    {32, -1, -1, 0},     // jump: Space, pad A
    {340, -1, -1, 9},    // sprint: Left Shift, L3
    {69, -1, -1, 2},     // use: E, pad X
    {-1, -1, 0, 5},      // grab: left mouse, RB
    {-1, -1, 1, 101},    // throw: right mouse, right trigger
    {86, -1, -1, 11},    // fly: V, D-Up
    {69, 32, -1, 0},     // fly_up: E, Space, pad A
    {81, 341, -1, 1},    // fly_down: Q, Left Control, pad B
    {82, -1, -1, 6},     // respawn: R, Back
    {256, -1, -1, 7},    // pause: Escape, Start
    {67, -1, -1, 10},    // view: C, R3
    {341, -1, -1, 1},    // crouch: Left Control, pad B
    {72, -1, -1, 13},    // holster: H, D-Down
    {81, -1, -1, 3},     // switch_weapon: Q, pad Y
    {70, -1, -1, 4},     // grapple: F, LB
    {74, -1, -1, 14},    // journal: J, D-Left
    {75, -1, -1, 12},    // character: K, D-Right
    {76, -1, -1, -1},    // flashlight: L
};

constexpr const char* kPresetNames[] = {"default", "left_hand", "right_hand", nullptr};

constexpr float kTriggerHeld = 0.3f;  // a trigger slot is held above this (GLFW's -1..1)
constexpr float kMoveDeadZone = 0.2f;
constexpr float kLookDeadZone = 0.15f;

bool InRange(int32_t index) { return index >= 0 && index < kBuiltinActionCount; }

// The vector past a radial dead zone, ramping linearly from 0 at its edge to full length at 1.
glm::vec2 PastDeadZone(glm::vec2 v, float deadZone) {
    const float n = glm::length(v);
    if (n <= deadZone) return glm::vec2(0.0f);
    return v * (((n - deadZone) / (1.0f - deadZone)) / n);
}

} // namespace

const std::vector<BindingPreset>& BindingPresets() {
    static const std::vector<BindingPreset> presets = {
        {"default", {}},
        {"left_hand",
         {{kActionForward, {87, -1, -1}},
          {kActionBack, {83, -1, -1}},
          {kActionLeft, {65, -1, -1}},
          {kActionRight, {68, -1, -1}},
          {kActionPause, {256, 258, -1}},
          {kActionCrouch, {341, 90, -1}},
          {kActionHolster, {71, -1, -1}},
          {kActionJournal, {84, -1, -1}},
          {kActionCharacter, {88, -1, -1}}}},
        {"right_hand",
         {{kActionForward, {265, 328, -1}},
          {kActionBack, {264, 325, -1}},
          {kActionLeft, {263, 324, -1}},
          {kActionRight, {262, 326, -1}},
          {kActionJump, {320, 345, -1}},
          {kActionSprint, {344, 334, -1}},
          {kActionUse, {257, 335, -1}},
          {kActionFly, {329, -1, -1}},
          {kActionFlyUp, {320, -1, -1}},
          {kActionFlyDown, {330, -1, -1}},
          {kActionRespawn, {259, -1, -1}},
          {kActionPause, {256, 268, -1}},
          {kActionView, {269, -1, -1}},
          {kActionCrouch, {330, 261, -1}},
          {kActionHolster, {267, -1, -1}},
          {kActionSwitchWeapon, {266, -1, -1}},
          {kActionGrapple, {260, -1, -1}},
          {kActionJournal, {331, -1, -1}},
          {kActionCharacter, {332, -1, -1}}}},
    };
    return presets;
}

const char* const* PresetNames() { return kPresetNames; }

bool ActionIndex(const std::string& name, int32_t& index) {
    for (int32_t i = 0; i < kBuiltinActionCount; ++i) {
        if (name == kActionNames[i]) {
            index = i;
            return true;
        }
    }
    return false;
}

const char* ActionName(int32_t index) { return InRange(index) ? kActionNames[index] : ""; }

int32_t BuiltinVrInput(int32_t index) {
    switch (index) {
    case kActionJump: return 4;           // a
    case kActionSprint: return 8;         // left_stick_click
    case kActionUse: return 3;            // right_grip
    case kActionGrab: return 1;           // right_trigger
    case kActionThrow: return 0;          // left_trigger
    case kActionRespawn: return 2;        // left_grip
    case kActionPause: return 7;          // y
    case kActionCrouch: return 5;         // b
    case kActionHolster: return 6;        // x
    case kActionSwitchWeapon: return 9;   // right_stick_click
    default: return -1;
    }
}

InputMap::InputMap() {
    for (BindingSlots& slots : bindings) slots.fill(-1);
    ResetToPreset();
}

InputMap::~InputMap() = default;

void InputMap::ResetToPreset() {
    preset = "default";
    std::copy(std::begin(kDefaultBindings), std::end(kDefaultBindings), bindings.begin());
}

bool InputMap::ApplyPreset(const std::string& name) {
    for (const BindingPreset& candidate : BindingPresets()) {
        if (candidate.name != name) continue;
        ResetToPreset();
        for (const BindingPresetRow& row : candidate.rows)
            std::copy(std::begin(row.slots), std::end(row.slots), bindings[static_cast<size_t>(row.action)].begin());
        preset = name;
        return true;
    }
    return false;
}

bool InputMap::Pressed(int32_t index) const {
    if (!InRange(index)) return false;
    const size_t i = static_cast<size_t>(index);
    return down[i] && !prev_down[i] && (!prev_held[i] || hold_to_toggle[i]);
}

void InputMap::ConsumePress(int32_t index) {
    if (InRange(index)) prev_down[static_cast<size_t>(index)] = true;
}

bool InputMap::SlotsDown(const BindingSlots& slots, bool checkConsumed, bool respectExclusive) const {
    if (!window) return false;
    const auto free = [&](InputDevice device, int32_t code) {
        return !checkConsumed || !actions.IsConsumed({device, code}, respectExclusive);
    };
    for (int s = 0; s < 2; ++s) {
        const int32_t key = slots[static_cast<size_t>(s)];
        if (key >= 0 && window->KeyDown(key) && free(InputDevice::Key, key)) return true;
    }
    if (slots[2] >= 0 && window->MouseDown(slots[2]) && free(InputDevice::MouseButton, slots[2])) return true;
    if (!pad.connected) return false;
    const int32_t padSlot = slots[3];
    if (padSlot == kPadSlotLeftTrigger) return pad.axes[4] > kTriggerHeld && free(InputDevice::PadAxis, 4);
    if (padSlot == kPadSlotRightTrigger) return pad.axes[5] > kTriggerHeld && free(InputDevice::PadAxis, 5);
    if (padSlot >= 0 && padSlot < 16)
        return pad.buttons[static_cast<size_t>(padSlot)] && free(InputDevice::PadButton, padSlot);
    return false;
}

bool InputMap::ActionHeld(int32_t index) const {
    if (!InRange(index) || capture_action >= 0) return false;
    // A pushed, consuming context that binds "action:<name>" blocks the built-in action.
    if (actions.IsConsumed({InputDevice::Action, index}, true)) return false;
    if (SlotsDown(bindings[static_cast<size_t>(index)], true)) return true;
    if (!vr_actions[static_cast<size_t>(index)]) return false;
    // An action without a VR input of its own is blocked only by an exclusive context.
    const int32_t vrInput = BuiltinVrInput(index);
    return !actions.IsConsumed({InputDevice::Vr, vrInput >= 0 ? vrInput : 23}, true);
}

glm::vec2 InputMap::Move(bool fromActions) const {
    const auto state = [&](int32_t action) {
        return (fromActions ? down[static_cast<size_t>(action)] : ActionHeld(action)) ? 1.0f : 0.0f;
    };
    glm::vec2 move(state(kActionRight) - state(kActionLeft), state(kActionForward) - state(kActionBack));
    if (pad.connected && !actions.IsConsumed({InputDevice::PadAxis, 100}, true))
        move += PastDeadZone({pad.axes[0], -pad.axes[1]}, kMoveDeadZone);
    if (!actions.IsConsumed({InputDevice::Vr, 10}, true)) move += PastDeadZone(vr_move, kMoveDeadZone);
    const float n = glm::length(move);
    return n > 1.0f ? move / n : move;
}

glm::vec2 InputMap::Look(float dt) const {
    if (capture_action >= 0) return glm::vec2(0.0f);
    glm::vec2 look(0.0f);
    if (window && !actions.IsConsumed({InputDevice::MouseAxis, 2}, true))
        look = mouse_sensitivity * (mouse_look_from_cursor ? window->mouse_delta : window->last_injected_motion);
    if (pad.connected && !actions.IsConsumed({InputDevice::PadAxis, 101}, true)) {
        // The response grows with the square of the deflection past the dead zone.
        const glm::vec2 stick = PastDeadZone({pad.axes[2], pad.axes[3]}, kLookDeadZone);
        look += stick * glm::length(stick) * stick_sensitivity * dt;
    }
    if (invert_y) look.y = -look.y;
    return look_scale * look + look_offset;
}

glm::vec2 InputMap::LookValue() const {
    const glm::vec2 look = Look(frame_time);
    return {look.x, -look.y};
}

bool InputMap::PadActive() const { return pad.connected && glm::length(glm::vec2(pad.axes[2], pad.axes[3])) > 0.15f; }

void InputMap::SetHoldToToggle(int32_t index, bool on) {
    if (!InRange(index)) return;
    hold_to_toggle[static_cast<size_t>(index)] = on;
    toggle_state[static_cast<size_t>(index)] = false;
}

void InputMap::SetCapture(int32_t index, bool padCapture) {
    capture_action = index;
    capture_pad = padCapture;
    capture_delay = 2;
}

// --- the frame's update ---

void InputMap::Update(Window* frameWindow, float dt) {
    pad.prev_buttons = pad.buttons;
    frame_time = dt;
    window = frameWindow;
    pad.connected = false;
    GatherPad(frameWindow);
    UpdateTouch(frameWindow);
    // The input that ends a capture is the new binding, not also a press: in that frame no
    // built-in action goes down (Esc that keeps a binding doesn't close the pause menu too).
    const bool capturing = capture_action >= 0 || actions.CaptureRunning();
    BuiltinCaptureStep();
    actions.SyncBuiltins(*this);
    actions.ConsumePass(*this, dt);
    UpdateBuiltinStates(capturing);
    actions.Evaluate(*this, dt);
}

// The real pad (the first GLFW gamepad), the simulated one over it, then the pad hook.
void InputMap::GatherPad(Window* frameWindow) {
    const bool real = frameWindow && frameWindow->ReadGamepad(real_pad_);
    if (real) {
        std::copy(real_pad_.buttons.begin(), real_pad_.buttons.end(), pad.buttons.begin());
        pad.buttons[15] = false;
        pad.axes = real_pad_.axes;
        pad.connected = true;
        pad_name = real_pad_.name;
        pad_guid = real_pad_.guid;
    } else {
        pad.buttons.fill(false);
        pad.axes = {0.0f, 0.0f, 0.0f, 0.0f, -1.0f, -1.0f};
        pad.connected = false;  // a pad unplugged, or a simulated one switched off, is gone
    }
    if (injected_pad.active) {
        if (!real) {
            pad_name.clear();
            pad_guid.clear();
        }
        pad.connected = true;
        for (size_t b = 0; b < pad.buttons.size(); ++b) pad.buttons[b] = pad.buttons[b] || injected_pad.buttons[b];
        for (size_t a = 0; a < 4; ++a)
            if (std::fabs(injected_pad.sticks[a]) > 0.0001f) pad.axes[a] = injected_pad.sticks[a];
        pad.axes[4] = std::max(pad.axes[4], injected_pad.triggers[0]);
        pad.axes[5] = std::max(pad.axes[5], injected_pad.triggers[1]);
        if (!injected_pad.name.empty()) {
            pad_name = injected_pad.name;
            pad_guid.clear();
        }
    }
    if (pad_hook) {
        PadState state{pad.connected, pad.buttons, pad.axes};
        pad_hook(state);
        pad.connected = state.connected;
        pad.buttons = state.buttons;
        pad.axes = state.axes;
    }
}

// The mouse as a touch screen: a press on the left or right half starts a virtual stick there;
// a short press that barely moved is a tap.
void InputMap::UpdateTouch(Window* frameWindow) {
    touch_tap = false;
    if (!touch_mode || !frameWindow) {
        touch_stick[0] = touch_stick[1] = glm::vec2(0.0f);
        touch_side = -1;
        return;
    }
    const glm::vec2 cursor(frameWindow->cursor);
    const auto [width, height] = frameWindow->FramebufferSize();
    if (frameWindow->MousePressed(0)) {
        touch_held = 0.0f;
        touch_start = cursor;
        touch_moved = false;
        touch_side = cursor.x >= 0.5f * static_cast<float>(width) ? 1 : 0;
    }
    touch_stick[0] = touch_stick[1] = glm::vec2(0.0f);
    if (touch_side >= 0 && frameWindow->MouseDown(0)) {
        touch_held += frame_time;
        const float radius = std::max(40.0f, 0.12f * static_cast<float>(std::min(width, height)));
        glm::vec2 stick((cursor.x - touch_start.x) / radius, -(cursor.y - touch_start.y) / radius);
        const float n = glm::length(stick);
        if (n > 1.0f) stick /= n;
        if (glm::length(cursor - touch_start) > 12.0f) touch_moved = true;
        touch_stick[touch_side] = stick;
    } else if (touch_side >= 0) {
        touch_tap = !touch_moved && touch_held < 0.3f;
        touch_side = -1;
    }
}

void InputMap::BuiltinCaptureStep() {
    if (capture_action < 0) return;
    if (capture_delay > 0) {
        --capture_delay;
        return;
    }
    if (!InRange(capture_action)) {
        capture_action = -1;
        return;
    }
    BindingSlots& slots = bindings[static_cast<size_t>(capture_action)];
    if (capture_pad) {
        int32_t taken = -1;
        for (int32_t b = 0; b < 15 && taken < 0; ++b)
            if (pad.buttons[static_cast<size_t>(b)] && !pad.prev_buttons[static_cast<size_t>(b)]) taken = b;
        if (taken < 0 && pad.axes[5] > 0.5f) taken = kPadSlotRightTrigger;
        if (taken < 0 && pad.axes[4] > 0.5f) taken = kPadSlotLeftTrigger;
        if (taken < 0) return;
        slots[3] = taken;
        capture_action = -1;
        return;
    }
    if (!window) return;
    // Every key is taken, Escape too: the built-in table has no key that keeps the old binding.
    for (int key = 32; key <= 348; ++key) {
        if (!window->KeyPressed(key)) continue;
        slots[0] = key;
        slots[1] = slots[2] = -1;
        capture_action = -1;
        return;
    }
    for (int button = 0; button <= 2; ++button) {
        if (!window->MousePressed(button)) continue;
        slots[2] = button;
        slots[0] = slots[1] = -1;
        capture_action = -1;
        return;
    }
}

void InputMap::UpdateBuiltinStates(bool capturing) {
    prev_down = down;
    prev_held = held;
    for (int32_t i = 0; i < kBuiltinActionCount; ++i) {
        const size_t a = static_cast<size_t>(i);
        held[a] = capture_action < 0 && (SlotsDown(bindings[a], false) || vr_actions[a]);
    }
    for (int32_t i = 0; i < kBuiltinActionCount; ++i) {
        const size_t a = static_cast<size_t>(i);
        // An exclusive menu never hides the pause key, unless a consuming context binds that key
        // or the pause action itself.
        if (i == kActionPause && actions.exclusive_block && capture_action < 0 && !actions.CaptureRunning()) {
            if (actions.IsConsumed({InputDevice::Action, i}, false))
                down[a] = false;
            else
                down[a] = SlotsDown(bindings[a], true, false) || vr_actions[a];
        } else {
            down[a] = ActionHeld(i);
        }
        if (capturing) down[a] = false;
    }
    for (size_t a = 0; a < down.size(); ++a) {
        const bool pressed = down[a];
        if (hold_to_toggle[a]) {
            if (pressed && !toggle_prev[a]) toggle_state[a] = !toggle_state[a];
            down[a] = toggle_state[a];
        }
        toggle_prev[a] = pressed;
    }
    // Auto-sprint: pushing forward sprints, and the sprint key then walks.
    if (auto_sprint && MoveFromActions().y > 0.6f) down[kActionSprint] = !down[kActionSprint];
}

} // namespace kx
