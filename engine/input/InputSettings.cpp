// The "input" block of settings.json: sensitivities, the built-in bindings, hold-to-toggle, the
// preset's name and the player's overrides of data-defined bindings per context.
//
// The block is the player's file and may have been edited by hand: a member of the wrong JSON
// type is skipped and the setting keeps its value; nothing here throws.
#include <algorithm>
#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

#include "base/SettingsWarnings.h"
#include "input/InputMap.h"
#include "input/InputText.h"

namespace kx {

using input_detail::ClampToInt32;
using json = nlohmann::json;

namespace {

// A member of the block, null when missing; one of the wrong type is told and then skipped.
const json* Member(const json& block, const char* key, bool (json::*is)() const noexcept, const char* wanted,
                   const std::string& kept) {
    const auto it = block.find(key);
    if (it == block.end()) return nullptr;
    // `is` points to one of json's own type tests, so one helper serves settings of different
    // types. The result points into `block` and is good only while that block lives unchanged.
    if (((*it).*is)()) return &*it;
    WarnSettingType(std::string("input.") + key, *it, wanted, kept);
    return nullptr;
}

void ReadFloat(const json& block, const char* key, float& out) {
    // `out` gives the warning its fallback value and is assigned only when the member is a number,
    // so a missing or mistyped member leaves the current sensitivity.
    if (const json* v = Member(block, key, &json::is_number, "a number", SettingNumber(out))) out = v->get<float>();
}

std::string SlotsText(const BindingSlots& slots) {
    return "[" + std::to_string(slots[0]) + "," + std::to_string(slots[1]) + "," + std::to_string(slots[2]) + "," +
           std::to_string(slots[3]) + "]";
}

// The float as the shortest decimal that reads back to it, so 0.1f is written as 0.1 and not as
// 0.10000000149011612.
double ShortestDouble(float value) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof(text), value);
    // Starting from the plain widening means a failed conversion still yields the same number,
    // only with the long decimal. For 0.1f the text is "0.1", and reading that as a double gives
    // the double nearest 0.1.
    double widened = value;
    if (written.ec == std::errc()) std::from_chars(text, written.ptr, widened);
    return widened;
}

// Four slots as integers, or false when the member isn't exactly four numbers.
bool ReadSlots(const json& member, BindingSlots& slots) {
    if (!member.is_array() || member.size() != kBindingSlots) return false;
    // Values gather in a copy, so [32, -1, 0, "x"] fails at its fourth member without having
    // changed the caller's first three slots.
    BindingSlots read{};
    for (size_t s = 0; s < read.size(); ++s) {
        if (!member[s].is_number()) return false;
        // Going through a double and clamping gives every number a defined result: 3.7 becomes 3
        // and 1e12 becomes 2147483647.
        read[s] = ClampToInt32(member[s].get<double>());
    }
    slots = read;
    return true;
}

std::vector<std::string> Texts(const std::vector<InputBinding>& bindings) {
    std::vector<std::string> texts;
    texts.reserve(bindings.size());
    for (const InputBinding& binding : bindings) texts.push_back(binding.text);
    return texts;
}

} // namespace

void InputMap::ReadSettings(const json& block) {
    if (!block.is_object()) {
        // A null block passes silently, as if there were nothing to read; other wrong types are
        // told.
        if (!block.is_null()) WarnSettingType("input", block, "an object", "every input setting as it is");
        return;
    }
    ReadFloat(block, "mouse_sensitivity", mouse_sensitivity);
    ReadFloat(block, "stick_sensitivity", stick_sensitivity);
    if (const json* v = Member(block, "invert_y", &json::is_boolean, "true or false", invert_y ? "true" : "false"))
        invert_y = v->get<bool>();
    // Not read through Member, because ReadOverrides must run even for a wrong type: it takes a
    // non-object as no overrides and puts the defined bindings back. Only an absent member leaves
    // the bindings alone.
    if (const auto it = block.find("actions"); it != block.end()) {
        if (!it->is_object()) WarnSettingType("input.actions", *it, "an object", "the game's own bindings");
        actions.ReadOverrides(*it);
    }
    if (const json* v = Member(block, "preset", &json::is_string, "a text", "\"" + preset + "\""))
        preset = v->get<std::string>();
    if (const json* v = Member(block, "hold_to_toggle", &json::is_array, "a list of action names", "the toggles as they are"))
        ReadHoldToToggle(*v);
    if (const json* v = Member(block, "bindings", &json::is_object, "an object", "the bindings as they are"))
        ReadBindings(*v);
}

void InputMap::ReadHoldToToggle(const json& names) {
    // The list states the whole set of built-in toggles, so a built-in action it doesn't name ends
    // up off.
    hold_to_toggle.fill(false);
    for (const json& name : names) {
        if (!name.is_string()) {
            WarnSettingType("input.hold_to_toggle", name, "an action name", "nothing");
            continue;
        }
        int32_t index = -1;
        // Built-in names are tried first. Any other name goes to the data-defined actions, which
        // remember it even when no such action is defined yet.
        if (ActionIndex(name.get<std::string>(), index))
            hold_to_toggle[static_cast<size_t>(index)] = true;
        else
            actions.SetHoldToToggle(name.get<std::string>(), true);
    }
}

void InputMap::ReadBindings(const json& slots) {
    for (int32_t i = 0; i < kBuiltinActionCount; ++i) {
        const auto member = slots.find(ActionName(i));
        // ReadSlots changes `kept` only on success, so the warning shows the slots still in force.
        // An action missing from the file keeps its slots too.
        BindingSlots& kept = bindings[static_cast<size_t>(i)];
        if (member != slots.end() && !ReadSlots(*member, kept))
            WarnSettingType(std::string("input.bindings.") + ActionName(i), *member, "four numbers", SlotsText(kept));
    }
}

json InputMap::WriteSettings() const {
    json block = json::object();
    block["mouse_sensitivity"] = ShortestDouble(mouse_sensitivity);
    block["stick_sensitivity"] = ShortestDouble(stick_sensitivity);
    block["invert_y"] = invert_y;
    json slots = json::object();
    for (int32_t i = 0; i < kBuiltinActionCount; ++i) {
        const BindingSlots& s = bindings[static_cast<size_t>(i)];
        slots[ActionName(i)] = json::array({s[0], s[1], s[2], s[3]});
    }
    block["bindings"] = std::move(slots);
    block["actions"] = actions.WriteOverrides();
    // Built-in and data-defined toggles share one list; ReadHoldToToggle tells them apart again by
    // name.
    json toggles = json::array();
    for (int32_t i = 0; i < kBuiltinActionCount; ++i)
        if (hold_to_toggle[static_cast<size_t>(i)]) toggles.push_back(ActionName(i));
    for (const std::string& name : actions.ToggleNames()) toggles.push_back(name);
    block["hold_to_toggle"] = std::move(toggles);
    block["preset"] = preset;
    return block;
}

void InputActions::ReadOverrides(const json& overrides) {
    *saved_overrides = overrides.is_object() ? overrides : json::object();
    for (size_t c = 1; c < contexts.size(); ++c) {
        // Starting from the defaults keeps an earlier read from leaking through: an action the new
        // overrides don't mention returns to its definition. Context 0 takes no overrides here,
        // and WriteOverrides and ResetAll skip it too.
        for (ContextEntry& entry : contexts[c].entries) entry.bindings = entry.defaults;
        ApplyOverrides(contexts[c]);
    }
    dirty = false;
}

void InputActions::ApplyOverrides(InputContext& context) {
    const auto saved = saved_overrides->find(context.name);
    if (saved == saved_overrides->end() || !saved->is_object()) return;
    for (const auto& [actionName, list] : saved->items()) {
        const int32_t action = FindAction(actionName);
        if (action < 0 || !list.is_array()) continue;
        // Searched from the back, so when an action has several entries the last one takes the
        // override; Rebind and Conflicts pick the same entry.
        auto entry = std::find_if(context.entries.rbegin(), context.entries.rend(),
                                  [action](const ContextEntry& e) { return e.action == action; });
        ContextEntry* target = nullptr;
        if (entry == context.entries.rend()) {
            // The new entry has no defaults, so WriteOverrides sees its bindings as a change and
            // saves them again. The pointer is taken after the push, which may move the entries.
            context.entries.push_back(ContextEntry{action, {}, {}});
            target = &context.entries.back();
        } else {
            target = &*entry;
        }
        std::vector<InputBinding> bindings;
        for (const json& text : list) {
            InputBinding binding;
            if (!text.is_string() || !ParseBinding(text.get<std::string>(), binding)) continue;
            // A binding given as text keeps the lists the definitions gave its device family.
            const InputClass family = BindingDeviceClass(binding);
            for (const InputBinding& def : target->defaults) {
                if (BindingDeviceClass(def) != family) continue;
                binding.modifiers = def.modifiers;
                binding.triggers = def.triggers;
                break;
            }
            bindings.push_back(std::move(binding));
        }
        // The saved list replaces the bindings whole and isn't merged. An empty list leaves the
        // action unbound, which is how a removed binding survives saving and loading.
        target->bindings = std::move(bindings);
    }
}

json InputActions::WriteOverrides() const {
    // Starting from the saved block keeps the sections of contexts that aren't defined now. A
    // defined context's section is then replaced, or erased once its bindings match the defaults
    // again.
    json result = *saved_overrides;
    for (size_t c = 1; c < contexts.size(); ++c) {
        const InputContext& context = contexts[c];
        json changed = json::object();
        for (const ContextEntry& entry : context.entries) {
            const std::vector<std::string> current = Texts(entry.bindings);
            // Only the texts are compared, since only they are saved; modifiers and triggers come
            // back from the definitions in ApplyOverrides.
            if (current == Texts(entry.defaults)) continue;
            changed[actions[static_cast<size_t>(entry.action)].name] = current;
        }
        if (!changed.empty())
            result[context.name] = std::move(changed);
        else
            result.erase(context.name);
    }
    return result;
}

void InputActions::SetHoldToToggle(const std::string& name, bool on) {
    // Removing the name first keeps it from being listed twice, and drops a pending entry once the
    // action exists or the toggle is turned off.
    pending_toggles.erase(std::remove(pending_toggles.begin(), pending_toggles.end(), name), pending_toggles.end());
    const int32_t index = FindAction(name);
    if (index >= 0) {
        InputAction& action = actions[static_cast<size_t>(index)];
        action.toggle_mode = on;
        // Clearing the state keeps an action that was toggled on from staying on after the mode
        // ends.
        if (!on) action.toggle_state = false;
    } else if (on) {
        pending_toggles.push_back(name);
    }
}

bool InputActions::HoldToToggle(const std::string& name) const {
    const int32_t index = FindAction(name);
    if (index >= 0) return actions[static_cast<size_t>(index)].toggle_mode;
    return std::find(pending_toggles.begin(), pending_toggles.end(), name) != pending_toggles.end();
}

std::vector<std::string> InputActions::ToggleNames() const {
    // Names still waiting for their action are written back too, so saving before the definitions
    // load doesn't lose them. Actions linked to a built-in one are left out, as WriteSettings
    // lists built-in toggles itself.
    std::vector<std::string> names = pending_toggles;
    for (const InputAction& action : actions)
        if (action.toggle_mode && action.built_in_link < 0) names.push_back(action.name);
    return names;
}

} // namespace kx
