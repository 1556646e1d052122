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
    // Only longer vectors are scaled: (1, 1) becomes about (0.71, 0.71), shorter ones keep their
    // length, and a zero vector is never divided.
    return n > 1.0f ? v / n : v;
}

float OneIf(bool on) { return on ? 1.0f : 0.0f; }

} // namespace

// Axis types need only a quarter of the actuation value: with an actuation of 0.5 a Button needs
// 0.5 and an axis 0.125. The second test keeps a zero value from actuating when the actuation is
// 0.
bool Actuates(const InputAction& action, glm::vec2 value) {
    const float magnitude = action.type == ValueType::Axis1D ? std::fabs(value.x) : glm::length(value);
    const float threshold = action.actuation * (action.type == ValueType::Button ? 1.0f : 0.25f);
    return magnitude >= threshold && magnitude > 0.0001f;
}

// Reads one device input as a vector, with one-dimensional inputs in x. Consumed or blocked
// inputs, absent devices that are checked for, and unknown codes all give zero, so callers need no
// separate test.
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
        // Code 0 keeps the signed scroll amount, while 3 and 4 turn its direction into an on/off
        // value.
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
        // GLFW's stick y axes grow downward; negating them makes up positive, which matches the
        // d-pad value below.
        case 1: return {-pad.axes[1], 0.0f};
        case 2: return {pad.axes[2], 0.0f};
        case 3: return {-pad.axes[3], 0.0f};
        case 4:
        case 5:
            // Maps the trigger's -1..1 to 0..1. The connected test matters here because an axis
            // left at 0 would read as (0 + 1) * 0.5 = 0.5, a half-pulled trigger.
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
        case 4: return {OneIf(vr.lower_button[1]), 0.0f};  // a, right hand
        case 5: return {OneIf(vr.upper_button[1]), 0.0f};  // b
        case 6: return {OneIf(vr.lower_button[0]), 0.0f};  // x, left hand
        case 7: return {OneIf(vr.upper_button[0]), 0.0f};  // y
        case 8: return {OneIf(vr.stick_click[0]), 0.0f};
        case 9: return {OneIf(vr.stick_click[1]), 0.0f};
        case 10: return vr.stick[0];
        case 11: return vr.stick[1];
        default: break;
        }
        break;
    }
    case InputDevice::Touch:
        if (code == 0 || code == 1) return map.touch_stick[code];
        if (code == 2) return {OneIf(map.touch_tap), 0.0f};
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

// Combines the inputs of one binding and then applies its modifiers. ConsumePass calls it for the
// stacked contexts and Evaluate for contexts[0].
glm::vec2 InputActions::BindingValue(const InputMap& map, InputBinding& binding) {
    glm::vec2 value(0.0f);
    const std::vector<DeviceInput>& inputs = binding.inputs;
    if (binding.composite) {
        // An input missing from the list reads as 0, so a short composite needs no special case.
        const auto part = [&](size_t i) { return i < inputs.size() ? RawValue(map, inputs[i]).x : 0.0f; };
        if (inputs.size() >= 4)
            value = Unit({part(3) - part(2), part(0) - part(1)});
        else
            value = {part(0) - part(1), 0.0f};
    } else if (!inputs.empty()) {
        value = RawValue(map, inputs.front());
    }
    return ApplyModifiers(binding.modifiers, value, binding.smoothed, frame_time);
}

namespace {

// What changed of a binding's actuation this frame, and how long it was held before.
struct ActuationEdges {
    bool pressed = false;
    bool released = false;
    float held_before = 0.0f;
};

// The binding's actuation from its value: a press while a higher context held the input is not
// this binding's (it counts as held and spent); then its held and released times.
ActuationEdges TrackActuation(InputBinding& binding, const InputAction& action, float dt) {
    // Runs once per binding and frame, since each call advances its timers by dt. Trigger
    // functions depend on the edges and times it leaves behind.
    ActuationEdges edges;
    binding.was_actuated = binding.actuated;
    if (Actuates(action, binding.value)) {
        binding.actuated = true;
        if (!binding.was_actuated && binding.blocked) {
            // Pretending the binding was already actuated suppresses the press edge. hold_fired
            // keeps a once-only Hold quiet, and a pulse_count of 1 makes Pulse wait its delay
            // instead of firing at once.
            binding.was_actuated = true;
            binding.held_time = 0.0f;
            binding.hold_fired = true;
            binding.pulse_count = 1;
            binding.tap_state = 0;
        } else if (!binding.was_actuated) {
            edges.pressed = true;
        }
    } else {
        binding.actuated = false;
        edges.released = binding.was_actuated;
    }
    // Updated after the test above, which needs the previous frame's state: the input has to have
    // been down before the frame in which it became readable.
    binding.blocked = binding.raw_held;

    // Taken before the reset and the increment below, so on a release it is the full time of the
    // press that just ended; the release frame itself adds nothing.
    edges.held_before = binding.held_time;
    if (edges.pressed) {
        binding.held_time = 0.0f;
        binding.hold_fired = false;
        binding.pulse_count = 0;
        binding.pulse_timer = 0.0f;
    }
    if (binding.actuated)
        binding.held_time += dt;
    else if (edges.released)
        binding.released_time = 0.0f;
    else
        binding.released_time += dt;
    // released_time is left alone while the binding is actuated, so at the next press it still
    // tells how long the gap was.
    return edges;
}

// What the triggers said so far this frame.
struct TriggerOutcome {
    bool triggered = false;
    bool ongoing = false;
};

void HoldTrigger(const InputTrigger& t, InputBinding& binding, TriggerOutcome& out) {
    if (!binding.actuated) return;
    // With a time of 0.5 and a dt of 0.25, the press frame is ongoing and the second frame fires.
    // Without once, it then fires in every frame until the release.
    if (binding.held_time >= t.time) {
        if (!t.once || !binding.hold_fired) out.triggered = true;
        binding.hold_fired = true;
    } else {
        out.ongoing = true;
    }
}

// A second press within the trigger's time of the first one's release.
void DoubleTapTrigger(const InputTrigger& t, InputBinding& binding, const ActuationEdges& edges,
                      TriggerOutcome& out) {
    if (edges.pressed) {
        // tap_state 1 means a first press is waiting for its second. A second press that comes too
        // late is taken as a new first one.
        if (binding.tap_state == 1 && binding.released_time <= t.time) {
            out.triggered = true;
            binding.tap_state = 0;
        } else {
            binding.tap_state = 1;
        }
    }
    if (binding.tap_state == 1) {
        // The wait is measured from the release, so the first press may be held for any length of
        // time without losing the state.
        if (binding.actuated || binding.released_time <= t.time)
            out.ongoing = true;
        else
            binding.tap_state = 0;
    }
}

// Once on the press, then every period while held (the first after the delay), up to the limit.
void PulseTrigger(const InputTrigger& t, InputBinding& binding, const ActuationEdges& edges, float dt,
                  TriggerOutcome& out) {
    if (edges.pressed) {
        out.triggered = true;
        binding.pulse_count = 1;
        binding.pulse_timer = 0.0f;
    } else if (binding.actuated) {
        binding.pulse_timer += dt;
        // The delay applies only to the gap after the first pulse; later gaps, or all of them when
        // delay is 0, use time.
        const float period = binding.pulse_count == 1 && t.delay > 0.0f ? t.delay : t.time;
        // The press counts toward the limit, so a limit of 3 allows two repeats; 0 or less means
        // no limit.
        if (binding.pulse_timer >= period && (t.limit <= 0 || binding.pulse_count < t.limit)) {
            out.triggered = true;
            ++binding.pulse_count;
            // Time beyond the period is dropped, so there is at most one pulse per frame however
            // long the frame was.
            binding.pulse_timer = 0.0f;
        }
        out.ongoing = !out.triggered;
    }
}

// One trigger other than a chord on the binding this frame.
void ApplyTrigger(const InputTrigger& t, InputBinding& binding, const ActuationEdges& edges, float dt,
                  TriggerOutcome& out) {
    switch (t.kind) {
    case TriggerKind::Down: out.triggered |= binding.actuated; break;
    case TriggerKind::Pressed: out.triggered |= edges.pressed; break;
    case TriggerKind::Released: out.triggered |= edges.released; break;
    case TriggerKind::Hold: HoldTrigger(t, binding, out); break;
    case TriggerKind::HoldRelease:
        if (binding.actuated) out.ongoing = true;
        // A press held for exactly t.time counts as a HoldRelease and not as a Tap, so with equal
        // times each release fires just one of the two.
        if (edges.released && edges.held_before >= t.time) out.triggered = true;
        break;
    case TriggerKind::Tap:
        if (binding.actuated && binding.held_time < t.time) out.ongoing = true;
        if (edges.released && edges.held_before < t.time) out.triggered = true;
        break;
    case TriggerKind::DoubleTap: DoubleTapTrigger(t, binding, edges, out); break;
    case TriggerKind::Pulse: PulseTrigger(t, binding, edges, dt, out); break;
    case TriggerKind::Chord: break;
    }
}

} // namespace

// Ordinary triggers are alternatives, of which one is enough, while chords are conditions that
// must all hold. Timers and trigger state advance even when a chord keeps the result false.
bool InputActions::EvaluateTriggers(InputBinding& binding, const InputAction& action, float dt, bool& ongoing) {
    const ActuationEdges edges = TrackActuation(binding, action, dt);
    // A binding with triggers of its own replaces the action's list; the two are not merged.
    const std::vector<InputTrigger>& triggers = binding.triggers.empty() ? action.triggers : binding.triggers;
    TriggerOutcome out;
    bool chordsHeld = true;
    bool realTriggers = false;
    for (const InputTrigger& t : triggers) {
        if (t.kind != TriggerKind::Chord) {
            realTriggers = true;
            ApplyTrigger(t, binding, edges, dt, out);
            continue;
        }
        const int32_t with = FindAction(t.action);
        // Evaluate sets actuated after all contexts have run, so a chord sees the other action's
        // state from the previous frame. An unknown action name leaves the chord unheld.
        if (with < 0 || !actions[static_cast<size_t>(with)].actuated) chordsHeld = false;
    }
    ongoing = out.ongoing;
    // With no triggers, or with chords alone, the binding behaves like Down and fires in each
    // frame it is actuated.
    if (!realTriggers) out.triggered = binding.actuated;
    if (chordsHeld) return out.triggered;
    ongoing = ongoing || (binding.actuated && realTriggers);
    return false;
}

// Turns binding values into action states and events. Values of stacked contexts come from
// ConsumePass; those of contexts[0] are read here, after every higher context has marked its
// inputs.
void InputActions::Evaluate(InputMap& map, float dt) {
    events.clear();
    for (ContextEntry& entry : contexts[0].entries) {
        for (InputBinding& binding : entry.bindings) {
            binding.value = BindingValue(map, binding);
            // TrackActuation therefore records blocked as false for the bindings of contexts[0].
            binding.raw_held = false;
        }
    }
    marked_.assign(actions.size(), 0);
    for (InputAction& action : actions) {
        // Last frame's results are saved before the reset, because the events below are derived
        // from the change between the two.
        action.was_triggered = action.triggered;
        action.was_ongoing = action.ongoing;
        action.triggered = false;
        action.ongoing = false;
        action.value = glm::vec2(0.0f);
        action.event_flags = 0;
    }

    const auto evaluateContext = [&](InputContext& context) {
        for (ContextEntry& entry : context.entries) {
            if (entry.action < 0 || entry.action >= static_cast<int32_t>(actions.size())) continue;
            InputAction& action = actions[static_cast<size_t>(entry.action)];
            for (InputBinding& binding : entry.bindings) {
                bool ongoing = false;
                action.triggered |= EvaluateTriggers(binding, action, dt, ongoing);
                action.ongoing |= ongoing;
                // Axis values add up even below the actuation threshold, so bindings giving 0.25
                // and 0.5 yield 0.75. A Button instead takes the strongest of its actuated
                // bindings.
                if (action.type != ValueType::Button) action.value += binding.value;
                if (!binding.actuated) continue;
                if (action.type == ValueType::Button) action.value.x = std::max(action.value.x, glm::length(binding.value));
                marked_[static_cast<size_t>(entry.action)] = 1;
            }
        }
    };
    for (const ContextStackEntry& stacked : stack) evaluateContext(contexts[static_cast<size_t>(stacked.context)]);
    // contexts[0] runs in addition to the stack; if it were on the stack as well, its timers would
    // advance twice in a frame.
    evaluateContext(contexts[0]);

    for (size_t i = 0; i < actions.size(); ++i) {
        InputAction& action = actions[i];
        // Cleared before the modifiers, so a y left by a two-dimensional input cannot affect a
        // one-dimensional action.
        if (action.type == ValueType::Axis1D) action.value.y = 0.0f;
        action.value = ApplyModifiers(action.modifiers, action.value, action.smoothed, frame_time);
        action.actuated = marked_[i] != 0;
        action.held_time = action.actuated ? action.held_time + dt : 0.0f;
        if (action.type == ValueType::Button && action.toggle_mode && action.built_in_link < 0) {
            // Flips only when triggered turns on. The first press switches the action on, it stays
            // triggered after the release, and the second press switches it off, which then emits
            // kEventCompleted.
            if (action.triggered && !action.toggle_last) action.toggle_state = !action.toggle_state;
            // Has to store the triggers' own result before the next line replaces it with the
            // toggled state.
            action.toggle_last = action.triggered;
            action.triggered = action.toggle_state;
            action.ongoing = false;
        }
        // Makes the two states exclusive, so a frame emits either kEventOngoing or kEventTriggered
        // for an action, not both.
        if (action.triggered) action.ongoing = false;
        const bool active = action.triggered || action.ongoing;
        const bool wasActive = action.was_triggered || action.was_ongoing;
        const auto emit = [&](uint32_t kind) {
            events.push_back({static_cast<int32_t>(i), kind, action.value.x, action.value.y});
            action.event_flags |= kind;
        };
        // Started comes ahead of Ongoing or Triggered in the same frame.
        if (active && !wasActive) emit(kEventStarted);
        if (action.ongoing) emit(kEventOngoing);
        if (action.triggered) emit(kEventTriggered);
        // The last active frame decides how it ended. A Hold released too early was only ongoing
        // and gives Canceled; one released while still firing gives Completed.
        if (!active && action.was_triggered)
            emit(kEventCompleted);
        else if (!active && action.was_ongoing)
            emit(kEventCanceled);
    }
}

} // namespace kx
