// What the player changes of the data-defined bindings: rebinding one binding of an action,
// capturing the next input as a binding, the resets to the definitions and the conflicts list.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "input/InputActions.h"
#include "input/InputMap.h"
#include "input/InputText.h"

namespace kx {

using input_detail::Fail;
using input_detail::Lower;

bool InputActions::Rebind(int32_t c, int32_t a, int32_t slot, const std::string& text, std::string* error) {
    if (c < 0 || a < 0 || static_cast<size_t>(c) >= contexts.size() || static_cast<size_t>(a) >= actions.size())
        return Fail(error, "no such context or action");
    InputBinding replacement;
    // Parsed before anything is touched, so a bad text returns false with the bindings as they
    // were.
    if (!text.empty() && !ParseBinding(text, replacement, error)) return false;

    InputContext& context = contexts[static_cast<size_t>(c)];
    auto found = std::find_if(context.entries.rbegin(), context.entries.rend(),
                              [a](const ContextEntry& e) { return e.action == a; });
    if (found == context.entries.rend()) {
        context.entries.push_back(ContextEntry{a, {}, {}});
        // The push may move the entries and invalidates the old iterator, so the new last entry is
        // looked up again.
        found = context.entries.rbegin();
    }
    ContextEntry& entry = *found;
    // -2 for an empty text: it matches no binding.
    const int family = text.empty() ? -2 : static_cast<int>(BindingDeviceClass(replacement));
    const auto familyOf = [](const InputBinding& b) { return static_cast<int>(BindingDeviceClass(b)); };

    // A negative slot means the first binding of the new input's device family. With an empty text
    // no family matches, so removing a binding needs its slot number.
    if (slot < 0) {
        const bool familyBound =
            std::any_of(entry.bindings.begin(), entry.bindings.end(), [&](const InputBinding& b) { return familyOf(b) == family; });
        // Without this, giving a key to an action bound as "action:jump" would add the key beside
        // the reference, and jump's old key would still work. Expanded, the first keyboard or
        // mouse input is replaced and the pad's stays. The expansion reads `input_map`, so it must
        // be set.
        if (family >= 0 && input_map && !familyBound) ExpandBuiltinReference(entry);
        slot = -1;
        for (size_t i = 0; i < entry.bindings.size(); ++i)
            if (familyOf(entry.bindings[i]) == family) {
                slot = static_cast<int32_t>(i);
                break;
            }
    }
    if (slot >= 0 && static_cast<size_t>(slot) < entry.bindings.size()) {
        InputBinding& old = entry.bindings[static_cast<size_t>(slot)];
        InheritBindingLists(old, static_cast<InputClass>(family), replacement);
        if (text.empty())
            entry.bindings.erase(entry.bindings.begin() + slot);
        else
            old = std::move(replacement);
    } else if (!text.empty()) {
        // Nothing to replace, either because the family has no binding or because the slot is past
        // the end: the new binding is appended, with the first default of its family as the source
        // of its lists.
        for (const InputBinding& def : entry.defaults)
            if (familyOf(def) == family) {
                InheritBindingLists(def, static_cast<InputClass>(family), replacement);
                break;
            }
        entry.bindings.push_back(std::move(replacement));
    }
    dirty = true;
    return true;
}

// The first binding that only names a built-in action ("action:jump") becomes one binding per
// physical input of that action: its two keys, its mouse button, its pad input, its VR input.
void InputActions::ExpandBuiltinReference(ContextEntry& entry) {
    for (size_t i = 0; i < entry.bindings.size(); ++i) {
        const InputBinding& reference = entry.bindings[i];
        if (reference.inputs.size() != 1 || reference.inputs[0].device != InputDevice::Action) continue;
        const int32_t builtin = reference.inputs[0].code;
        // The move and look inputs (200 and 201) lie outside the built-in actions and have no
        // slots, so they stay as references.
        if (builtin < 0 || builtin >= kBuiltinActionCount) continue;
        const BindingSlots& slots = input_map->bindings[static_cast<size_t>(builtin)];
        std::vector<DeviceInput> inputs;
        if (slots[0] >= 0) inputs.push_back({InputDevice::Key, slots[0]});
        if (slots[1] >= 0) inputs.push_back({InputDevice::Key, slots[1]});
        if (slots[2] >= 0) inputs.push_back({InputDevice::MouseButton, slots[2]});
        // The two trigger values are tested before the general case, so neither is taken for a
        // button number; they become pad axes 4 and 5.
        if (slots[3] == kPadSlotLeftTrigger)
            inputs.push_back({InputDevice::PadAxis, 4});
        else if (slots[3] == kPadSlotRightTrigger)
            inputs.push_back({InputDevice::PadAxis, 5});
        else if (slots[3] >= 0)
            inputs.push_back({InputDevice::PadButton, slots[3]});
        if (const int32_t vr = BuiltinVrInput(builtin); vr >= 0) inputs.push_back({InputDevice::Vr, vr});
        // Built completely before the erase below, because `reference` points into the vector
        // being changed. Slots of {32, -1, 0, -1} give key 32 and mouse button 0, each with the
        // reference's modifiers and triggers.
        std::vector<InputBinding> expanded;
        for (const DeviceInput& input : inputs) {
            InputBinding b;
            b.inputs.push_back(input);
            b.modifiers = reference.modifiers;
            b.triggers = reference.triggers;
            b.text = BindingString(input);
            expanded.push_back(std::move(b));
        }
        entry.bindings.erase(entry.bindings.begin() + static_cast<std::ptrdiff_t>(i));
        entry.bindings.insert(entry.bindings.begin() + static_cast<std::ptrdiff_t>(i), expanded.begin(), expanded.end());
        // Only one reference is expanded per call; the insert has shifted the indices by now.
        return;
    }
}

void InputActions::StartCapture(int32_t context, int32_t action, bool gamepad, int32_t slot, int32_t part) {
    capture_context = context;
    capture_action = action;
    capture_gamepad = gamepad;
    capture_slot = slot;
    capture_part = part;
    // The click or key that started it is still down for two updates: it isn't taken.
    capture_delay = 2;
}

void InputActions::CancelCapture() {
    // Real indices start at 0, so -1 stands for none.
    capture_context = -1;
    capture_action = -1;
    capture_gamepad = false;
    capture_slot = -1;
    capture_part = -1;
    capture_delay = 0;
}

void InputActions::ResetContext(int32_t c) {
    if (c < 0 || static_cast<size_t>(c) >= contexts.size()) return;
    InputContext& context = contexts[static_cast<size_t>(c)];
    for (ContextEntry& entry : context.entries) entry.bindings = entry.defaults;
    // Must follow the copy above: an entry that only the player's binding created has no defaults,
    // so it's empty by now and goes away.
    context.entries.erase(std::remove_if(context.entries.begin(), context.entries.end(),
                                         [](const ContextEntry& e) { return e.bindings.empty() && e.defaults.empty(); }),
                          context.entries.end());
    // Otherwise a later ApplyOverrides would bring the player's bindings back.
    saved_overrides->erase(context.name);
    dirty = true;
}

void InputActions::ResetAll() {
    // The loop resets the defined contexts; the assignment after it also drops saved sections
    // whose context isn't defined now.
    for (size_t c = 1; c < contexts.size(); ++c) ResetContext(static_cast<int32_t>(c));
    *saved_overrides = nlohmann::json::object();
}

std::vector<std::string> InputActions::Conflicts(int32_t c, int32_t a) const {
    std::vector<std::string> names;
    if (c < 0 || static_cast<size_t>(c) >= contexts.size()) return names;
    const InputContext& context = contexts[static_cast<size_t>(c)];
    const auto own = std::find_if(context.entries.rbegin(), context.entries.rend(),
                                  [a](const ContextEntry& e) { return e.action == a; });
    if (own == context.entries.rend()) return names;
    const std::vector<DeviceInput> mine = InputsOf(*own);
    for (const ContextEntry& other : context.entries) {
        // The index is checked because it's used for the name below. Other entries of the same
        // action don't count as conflicts.
        if (other.action < 0 || static_cast<size_t>(other.action) >= actions.size() || other.action == a) continue;
        for (const DeviceInput& input : InputsOf(other)) {
            // Sharing a reference to a built-in action isn't reported, only sharing a device
            // input.
            if (input.device == InputDevice::Action) continue;
            if (std::find(mine.begin(), mine.end(), input) != mine.end()) {
                names.push_back(actions[static_cast<size_t>(other.action)].name);
                // One shared input is enough, so an entry adds its name once however many inputs
                // overlap.
                break;
            }
        }
    }
    return names;
}

} // namespace kx
