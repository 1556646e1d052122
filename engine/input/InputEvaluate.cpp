// The per-frame evaluation of the data-defined actions: device values, bindings, triggers and
// the five action events.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "input/InputMap.h"

namespace kx {

namespace {

glm::vec2 Unit(glm::vec2 v) {
    const float n = glm::length(v);
    return n > 1.0f ? v / n : v;
}

float OneIf(bool on) { return on ? 1.0f : 0.0f; }

} // namespace

bool Actuates(const InputAction& action, glm::vec2 value) {
    const float magnitude = action.type == ValueType::Axis1D ? std::fabs(value.x) : glm::length(value);
    const float threshold = action.actuation * (action.type == ValueType::Button ? 1.0f : 0.25f);
    return magnitude >= threshold && magnitude > 0.0001f;
}

glm::vec2 InputActions::RawValue(const InputMap& map, DeviceInput input) const {
    if (IsConsumed(input, true)) return glm::vec2(0.0f);
    const int32_t code = input.code;
    const Window* window = map.window;
    const InputMap::Pad& pad = map.pad;
    switch (input.device) {
    case InputDevice::Key: return {OneIf(window && window->KeyDown(code)), 0.0f};
    case InputDevice::MouseButton: return {OneIf(window && window->MouseDown(code)), 0.0f};
    case InputDevice::MouseAxis: {
        if (!window) break;
        const glm::vec2 d = window->mouse_delta;
        if (code == 0) return {d.x, 0.0f};
        if (code == 1) return {-d.y, 0.0f};
        if (code == 2) return {d.x, -d.y};
        break;
    }
    case InputDevice::MouseWheel: {
        if (!window) break;
        const float s = window->scroll.y;
        if (code == 0) return {s, 0.0f};
        if (code == 3) return {OneIf(s > 0.0f), 0.0f};
        if (code == 4) return {OneIf(s < 0.0f), 0.0f};
        break;
    }
    case InputDevice::PadButton:
        if (pad.connected && code >= 0 && code < 16) return {OneIf(pad.buttons[static_cast<size_t>(code)]), 0.0f};
        break;
    case InputDevice::PadAxis:
        switch (code) {
        case 0: return {pad.axes[0], 0.0f};
        case 1: return {-pad.axes[1], 0.0f};
        case 2: return {pad.axes[2], 0.0f};
        case 3: return {-pad.axes[3], 0.0f};
        case 4:
        case 5:
            if (pad.connected) return {(pad.axes[static_cast<size_t>(code)] + 1.0f) * 0.5f, 0.0f};
            break;
        case 100: return {pad.axes[0], -pad.axes[1]};
        case 101: return {pad.axes[2], -pad.axes[3]};
        case 102:
            if (pad.connected)
                return {OneIf(pad.buttons[12]) - OneIf(pad.buttons[14]), OneIf(pad.buttons[11]) - OneIf(pad.buttons[13])};
            break;
        default: break;
        }
        break;
    case InputDevice::Vr: {
        const VrControllerState& vr = map.vr;
        if (!vr.present) break;
        switch (code) {
        case 0: return {vr.trigger[0], 0.0f};
        case 1: return {vr.trigger[1], 0.0f};
        case 2: return {vr.grip[0], 0.0f};
        case 3: return {vr.grip[1], 0.0f};
        case 4: return {OneIf(vr.lowerButton[1]), 0.0f};  // a, right hand
        case 5: return {OneIf(vr.upperButton[1]), 0.0f};  // b
        case 6: return {OneIf(vr.lowerButton[0]), 0.0f};  // x, left hand
        case 7: return {OneIf(vr.upperButton[0]), 0.0f};  // y
        case 8: return {OneIf(vr.stickClick[0]), 0.0f};
        case 9: return {OneIf(vr.stickClick[1]), 0.0f};
        case 10: return vr.stick[0];
        case 11: return vr.stick[1];
        default: break;
        }
        break;
    }
    case InputDevice::Touch:
        if (code == 0 || code == 1) return map.touchStick[code];
        if (code == 2) return {OneIf(map.touchTap), 0.0f};
        break;
    case InputDevice::Action:
        if (code == kMoveInput) return map.MoveValue();
        if (code == kLookInput) return map.LookValue();
        if (code >= 0 && code < kBuiltinActionCount) return {OneIf(map.ActionHeld(code)), 0.0f};
        break;
    case InputDevice::None: break;
    }
    return glm::vec2(0.0f);
}

glm::vec2 InputActions::BindingValue(const InputMap& map, InputBinding& binding) {
    glm::vec2 value(0.0f);
    const std::vector<DeviceInput>& inputs = binding.inputs;
    if (binding.composite) {
        const auto part = [&](size_t i) { return i < inputs.size() ? RawValue(map, inputs[i]).x : 0.0f; };
        if (inputs.size() >= 4)
            value = Unit({part(3) - part(2), part(0) - part(1)});
        else
            value = {part(0) - part(1), 0.0f};
    } else if (!inputs.empty()) {
        value = RawValue(map, inputs.front());
    }
    return ApplyModifiers(binding.modifiers, value, binding.smoothed, frameTime);
}

bool InputActions::EvaluateTriggers(InputBinding& binding, const InputAction& action, float dt, bool& ongoing) {
    binding.wasActuated = binding.actuated;
    bool pressedEdge = false;
    bool releasedEdge = false;
    if (Actuates(action, binding.value)) {
        binding.actuated = true;
        if (!binding.wasActuated && binding.blocked) {
            // Held while a higher context used it: the press was not this binding's.
            binding.wasActuated = true;
            binding.heldTime = 0.0f;
            binding.holdFired = true;
            binding.pulseCount = 1;
            binding.tapState = 0;
        } else if (!binding.wasActuated) {
            pressedEdge = true;
        }
    } else {
        binding.actuated = false;
        releasedEdge = binding.wasActuated;
    }
    binding.blocked = binding.rawHeld;

    const float heldBefore = binding.heldTime;
    if (pressedEdge) {
        binding.heldTime = 0.0f;
        binding.holdFired = false;
        binding.pulseCount = 0;
        binding.pulseTimer = 0.0f;
    }
    if (binding.actuated)
        binding.heldTime += dt;
    else if (releasedEdge)
        binding.releasedTime = 0.0f;
    else
        binding.releasedTime += dt;

    const std::vector<InputTrigger>& triggers = binding.triggers.empty() ? action.triggers : binding.triggers;
    ongoing = false;
    bool triggered = false;
    bool chordsHeld = true;
    bool realTriggers = false;
    for (const InputTrigger& t : triggers) {
        if (t.kind != TriggerKind::Chord) realTriggers = true;
        switch (t.kind) {
        case TriggerKind::Down: triggered |= binding.actuated; break;
        case TriggerKind::Pressed: triggered |= pressedEdge; break;
        case TriggerKind::Released: triggered |= releasedEdge; break;
        case TriggerKind::Hold:
            if (!binding.actuated) break;
            if (binding.heldTime >= t.time) {
                if (!t.once || !binding.holdFired) triggered = true;
                binding.holdFired = true;
            } else {
                ongoing = true;
            }
            break;
        case TriggerKind::HoldRelease:
            if (binding.actuated) ongoing = true;
            if (releasedEdge && heldBefore >= t.time) triggered = true;
            break;
        case TriggerKind::Tap:
            if (binding.actuated && binding.heldTime < t.time) ongoing = true;
            if (releasedEdge && heldBefore < t.time) triggered = true;
            break;
        case TriggerKind::DoubleTap:
            if (pressedEdge) {
                if (binding.tapState == 1 && binding.releasedTime <= t.time) {
                    triggered = true;
                    binding.tapState = 0;
                } else {
                    binding.tapState = 1;
                }
            }
            if (binding.tapState == 1) {
                if (binding.actuated || binding.releasedTime <= t.time)
                    ongoing = true;
                else
                    binding.tapState = 0;
            }
            break;
        case TriggerKind::Pulse:
            if (pressedEdge) {
                triggered = true;
                binding.pulseCount = 1;
                binding.pulseTimer = 0.0f;
            } else if (binding.actuated) {
                binding.pulseTimer += dt;
                const float period = binding.pulseCount == 1 && t.delay > 0.0f ? t.delay : t.time;
                if (binding.pulseTimer >= period && (t.limit <= 0 || binding.pulseCount < t.limit)) {
                    triggered = true;
                    ++binding.pulseCount;
                    binding.pulseTimer = 0.0f;
                }
                ongoing = !triggered;
            }
            break;
        case TriggerKind::Chord: {
            const int32_t with = FindAction(t.action);
            if (with < 0 || !actions[static_cast<size_t>(with)].actuated) chordsHeld = false;
            break;
        }
        }
    }
    if (!realTriggers) triggered = binding.actuated;
    if (chordsHeld) return triggered;
    ongoing = ongoing || (binding.actuated && realTriggers);
    return false;
}

void InputActions::Evaluate(InputMap& map, float dt) {
    events.clear();
    for (ContextEntry& entry : contexts[0].entries) {
        for (InputBinding& binding : entry.bindings) {
            binding.value = BindingValue(map, binding);
            binding.rawHeld = false;
        }
    }
    marked_.assign(actions.size(), 0);
    for (InputAction& action : actions) {
        action.wasTriggered = action.triggered;
        action.wasOngoing = action.ongoing;
        action.triggered = false;
        action.ongoing = false;
        action.value = glm::vec2(0.0f);
        action.eventFlags = 0;
    }

    const auto evaluateContext = [&](InputContext& context) {
        for (ContextEntry& entry : context.entries) {
            if (entry.action < 0 || entry.action >= static_cast<int32_t>(actions.size())) continue;
            InputAction& action = actions[static_cast<size_t>(entry.action)];
            for (InputBinding& binding : entry.bindings) {
                bool ongoing = false;
                action.triggered |= EvaluateTriggers(binding, action, dt, ongoing);
                action.ongoing |= ongoing;
                if (action.type != ValueType::Button) action.value += binding.value;
                if (!binding.actuated) continue;
                if (action.type == ValueType::Button) action.value.x = std::max(action.value.x, glm::length(binding.value));
                marked_[static_cast<size_t>(entry.action)] = 1;
            }
        }
    };
    for (const ContextStackEntry& stacked : stack) evaluateContext(contexts[static_cast<size_t>(stacked.context)]);
    evaluateContext(contexts[0]);

    for (size_t i = 0; i < actions.size(); ++i) {
        InputAction& action = actions[i];
        if (action.type == ValueType::Axis1D) action.value.y = 0.0f;
        action.value = ApplyModifiers(action.modifiers, action.value, action.smoothed, frameTime);
        action.actuated = marked_[i] != 0;
        action.heldTime = action.actuated ? action.heldTime + dt : 0.0f;
        if (action.type == ValueType::Button && action.toggleMode && action.builtInLink < 0) {
            if (action.triggered && !action.toggleLast) action.toggleState = !action.toggleState;
            action.toggleLast = action.triggered;
            action.triggered = action.toggleState;
            action.ongoing = false;
        }
        if (action.triggered) action.ongoing = false;
        const bool active = action.triggered || action.ongoing;
        const bool wasActive = action.wasTriggered || action.wasOngoing;
        const auto emit = [&](uint32_t kind) {
            events.push_back({static_cast<int32_t>(i), kind, action.value.x, action.value.y});
            action.eventFlags |= kind;
        };
        if (active && !wasActive) emit(kEventStarted);
        if (action.ongoing) emit(kEventOngoing);
        if (action.triggered) emit(kEventTriggered);
        if (!active && action.wasTriggered)
            emit(kEventCompleted);
        else if (!active && action.wasOngoing)
            emit(kEventCanceled);
    }
}

} // namespace kx
