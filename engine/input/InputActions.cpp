// The data-defined actions and contexts: loading definitions, how they merge, the mirrored
// built-in actions, the context stack and the per-action queries.
#include "input/InputActions.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "input/InputMap.h"
#include "input/InputText.h"

namespace kx {

using input_detail::ClampToInt32;
using input_detail::Fail;
using input_detail::Lower;
using input_detail::ReadMember;
using json = nlohmann::json;

namespace {

// Doubles as a sentinel: Push takes this value as a request for the priority the context was
// defined with, so it can't be passed there as a priority in its own right.
constexpr int32_t kOwnPriority = std::numeric_limits<int32_t>::min();

// `type` is written only when the name matches, so the caller's preset survives a false return.
bool ParseValueType(const std::string& given, ValueType& type) {
    const std::string name = Lower(given);
    if (name == "button" || name == "bool") {
        type = ValueType::Button;
    } else if (name == "axis1d" || name == "axis" || name == "float") {
        type = ValueType::Axis1D;
    } else if (name == "axis2d" || name == "vector2" || name == "vec2") {
        type = ValueType::Axis2D;
    } else {
        return false;
    }
    return true;
}

// The elements of an entry value's bindings list, as the definitions format reads them.
std::vector<const json*> BindingElements(const json& value) {
    // These point into `value` itself, without copies, so `value` has to outlive the returned
    // list.
    std::vector<const json*> elements;
    const auto numbered = [&](const json& object) {
        // Counting starts at 1 and ends at the first gap: {"1": a, "2": b, "4": c} yields a and b.
        for (int n = 1;; ++n) {
            const auto it = object.find(std::to_string(n));
            if (it == object.end()) break;
            elements.push_back(&*it);
        }
    };
    if (value.is_array()) {
        for (const json& element : value) elements.push_back(&element);
    } else if (value.is_object()) {
        // A "bindings" member takes precedence; numbered members are looked at only when it is
        // absent.
        const auto bindings = value.find("bindings");
        if (bindings == value.end()) {
            numbered(value);
        } else if (bindings->is_array() || bindings->is_object()) {
            for (const json& element : *bindings) elements.push_back(&element);
        } else if (!bindings->is_null()) {
            // Any other non-null value counts as a single binding, so "bindings": "x" reads like
            // "bindings": ["x"]. A null gives an entry with no bindings.
            elements.push_back(&*bindings);
        }
    } else if (value.is_string()) {
        elements.push_back(&value);
    }
    return elements;
}

// A list-form element given as {"1": name, "2": binding, ...}: the same entry with its bindings
// under "bindings", so the name isn't read as a binding.
json NumberedEntryValue(const json& element) {
    // With an explicit "bindings" list the numbers carry no bindings, so there is nothing to
    // shift.
    if (element.contains("bindings")) return element;
    json value = element;
    json bindings = json::array();
    // The name has to go, and the rest move down from 2. {"1": "fire", "2": "a", "3": "b",
    // "triggers": t} becomes {"triggers": t, "bindings": ["a", "b"]}. Without the new list,
    // BindingElements would look for "1", miss it and return nothing.
    value.erase("1");
    for (int n = 2;; ++n) {
        const std::string key = std::to_string(n);
        const auto it = value.find(key);
        if (it == value.end()) break;
        bindings.push_back(*it);
        value.erase(key);
    }
    value["bindings"] = std::move(bindings);
    return value;
}

} // namespace

// "jump_high" becomes "Jump high". Only the very first character is raised, and only from a to z,
// so "_aim" becomes " aim" and a leading digit stays as it is.
std::string DeriveLabel(const std::string& name) {
    std::string label = name;
    std::replace(label.begin(), label.end(), '_', ' ');
    if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
    return label;
}

// Sets up the default context at index 0. The rest of the class relies on that place: SyncBuiltins
// fills contexts[0], Push and AddContext refuse index 0, and IsContextActive reports it as active
// without looking at the stack.
InputActions::InputActions() : saved_overrides(std::make_unique<json>(json::object())) {
    InputContext defaults;
    defaults.name = "default";
    defaults.label = "On foot";
    defaults.priority = kOwnPriority;
    defaults.consume = false;
    defaults.exclusive = false;
    defaults.built_in = true;
    // The name is indexed before the move below empties `defaults`.
    context_index_.emplace(defaults.name, 0);
    contexts.push_back(std::move(defaults));
}

// Defined here because the header only forward-declares json, while destroying the unique_ptr to
// it needs the complete type.
InputActions::~InputActions() = default;

// --- definitions ---

bool InputActions::Load(const json& definitions, std::string* error, DefinitionSource source) {
    // LoadAction and LoadContext read this to decide whether a new name counts against the script
    // caps, so it is set before either runs.
    loading_ = source;
    if (!definitions.is_object())
        return Fail(error, "input definitions are an object: {\"actions\": {...}, \"contexts\": {...}}");
    // Every member is type-checked before it is read; this only keeps a fault of ours from
    // leaving the loader as an exception.
    try {
        // Actions load before contexts, so a context entry finds its action with the type given
        // here. An entry naming an unknown action creates it, as a button unless the entry says
        // otherwise.
        if (const auto list = definitions.find("actions"); list != definitions.end()) {
            if (list->is_object()) {
                for (const auto& [name, value] : list->items())
                    if (!LoadAction(name, value, error)) return false;
            } else if (list->is_array()) {
                for (const json& element : *list) {
                    const auto name = element.is_object() ? element.find("name") : element.end();
                    if (!element.is_object() || name == element.end() || !name->is_string())
                        return Fail(error, "an action in a list wants a name");
                    if (!LoadAction(name->get<std::string>(), element, error)) return false;
                }
            }
        }
        // A "contexts" member that isn't an object is passed over without an error, as is an
        // "actions" member that is neither object nor list.
        if (const auto list = definitions.find("contexts"); list != definitions.end() && list->is_object()) {
            for (const auto& [name, value] : list->items())
                if (!LoadContext(name, value, error)) return false;
        }
    } catch (const json::exception& e) {
        return Fail(error, std::string("input definitions: ") + e.what());
    }
    return true;
}

// The cap, type and label are checked before DefineAction, so a failure there creates nothing. A
// failure in the triggers, modifiers or actuation comes later and leaves the action defined.
bool InputActions::LoadAction(const std::string& name, const json& value, std::string* error) {
    const int32_t existing = FindAction(name);
    // Only a name that is new and comes from a script counts. Redefining an existing action works
    // even when the cap is reached.
    const bool counted = existing < 0 && loading_ == DefinitionSource::Script;
    if (counted && script_actions_ >= kMaxDefinedActions)
        return Fail(error, name + ": no room for another input action (at most " +
                               std::to_string(kMaxDefinedActions) + ")");
    // Starting from the current type lets a redefinition without "type" keep it; a new action
    // starts as a button.
    ValueType type = existing >= 0 ? actions[static_cast<size_t>(existing)].type : ValueType::Button;
    std::string label;
    if (value.is_object()) {
        if (const auto given = value.find("type"); given != value.end()) {
            if (!given->is_string())
                type = ValueType::Button;
            else if (!ParseValueType(given->get<std::string>(), type))
                return Fail(error, name + ": unknown type (button, axis1d, axis2d)");
        }
        if (!ReadMember(value, "label", label, error, name)) return false;
    }
    const int32_t index = DefineAction(name, type, label);
    if (counted) ++script_actions_;
    if (!value.is_object()) return true;

    // Taken only after DefineAction, which may grow `actions` and so move its elements.
    InputAction& action = actions[static_cast<size_t>(index)];
    if (const auto list = value.find("triggers"); list != value.end()) {
        // Parsed into a local list first, so a bad list leaves the action's old triggers in place.
        // A good one replaces them instead of adding to them, and leaving the member out keeps
        // them. The modifiers below work the same way.
        std::vector<InputTrigger> triggers;
        if (!ParseTriggerList(*list, triggers, name, error)) return false;
        action.triggers = std::move(triggers);
    }
    if (const auto list = value.find("modifiers"); list != value.end()) {
        std::vector<InputModifier> modifiers;
        if (!ParseModifierList(*list, modifiers, name, error)) return false;
        action.modifiers = std::move(modifiers);
    }
    return ReadMember(value, "actuation", action.actuation, error, name);
}

// The context is built in a local and registered by AddContext once everything has parsed, so a
// failure leaves an existing context of that name as it was. Actions that its entries already
// defined do remain.
bool InputActions::LoadContext(const std::string& name, const json& value, std::string* error) {
    if (!value.is_object()) return Fail(error, name + ": a context is an object with its \"actions\"");
    // Decided before AddContext, after which the name would be found. "default" exists from the
    // constructor on, so it doesn't count.
    const bool counted = FindContext(name) < 0 && loading_ == DefinitionSource::Script;
    if (counted && script_contexts_ >= kMaxDefinedContexts)
        return Fail(error, name + ": no room for another input context (at most " +
                               std::to_string(kMaxDefinedContexts) + ")");
    InputContext context;
    context.name = name;
    if (!ReadMember(value, "label", context.label, error, name)) return false;
    if (const auto priority = value.find("priority"); priority != value.end()) {
        if (!priority->is_number()) return Fail(error, name + ": \"priority\" wants a number");
        context.priority = ClampToInt32(priority->get<double>());
    }
    if (!ReadMember(value, "consume", context.consume, error, name) ||
        !ReadMember(value, "exclusive", context.exclusive, error, name))
        return false;
    if (const auto list = value.find("actions"); list != value.end()) {
        if (list->is_object()) {
            // A json object iterates by sorted key, not in the order written; the list form is the
            // one that keeps an order, in `list_order`.
            for (const auto& [action, entry] : list->items())
                if (!LoadEntry(context, action, entry, error)) return false;
        } else if (list->is_array() && !LoadContextList(context, *list, error)) {
            return false;
        }
    }
    AddContext(std::move(context));
    if (counted) ++script_contexts_;
    return true;
}

// Takes three shapes of element: ["fire", "a", "b"], {"name": "fire", "bindings": [...]} and {"1":
// "fire", "2": "a", "3": "b"}. Each is reduced to a name and a value that LoadEntry can read.
bool InputActions::LoadContextList(InputContext& context, const json& list, std::string* error) {
    for (const json& element : list) {
        std::string name;
        json value;
        if (element.is_array() && !element.empty() && element[0].is_string()) {
            name = element[0].get<std::string>();
            // What follows the name becomes the bindings array; ["fire"] alone gives an empty one,
            // and so an entry without bindings.
            value = json(element.begin() + 1, element.end());
        } else if (element.is_object() && element.contains("name") && element["name"].is_string()) {
            name = element["name"].get<std::string>();
            // Here the name has its own key, so "1" stays available as the first binding and the
            // element needs no renumbering.
            value = element;
        } else if (element.is_object() && !element.contains("name") && element.contains("1") &&
                   element["1"].is_string()) {
            name = element["1"].get<std::string>();
            value = NumberedEntryValue(element);
        } else {
            return Fail(error, context.name + ": an action in a list wants a name");
        }
        if (!LoadEntry(context, name, value, error)) return false;
        context.list_order.push_back(name);
    }
    return true;
}

bool InputActions::LoadEntry(InputContext& context, const std::string& action, const json& value,
                             std::string* error) {
    // These members belong to the action itself, so giving one in a context changes the action
    // everywhere. "triggers" alone is not among them: on an existing action it affects only this
    // entry's bindings.
    const bool redefines = value.is_object() && (value.contains("type") || value.contains("label") ||
                                                 value.contains("modifiers"));
    if (FindAction(action) < 0 || redefines) {
        if (!LoadAction(action, value.is_object() ? value : json::object(), error)) return false;
    }
    std::vector<InputTrigger> entryTriggers;
    if (value.is_object() && value.contains("triggers")) {
        if (!ParseTriggerList(value["triggers"], entryTriggers, action, error)) return false;
    }
    ContextEntry entry;
    // Looked up again because LoadAction above may just have created the action.
    entry.action = FindAction(action);
    for (const json* element : BindingElements(value)) {
        InputBinding binding;
        std::string message;
        if (!ParseBindingEntry(*element, binding, &message))
            return Fail(error, context.name + "." + action + ": " + message);
        // A binding's own triggers win over the entry's. A binding left with none falls to the
        // action's list.
        if (binding.triggers.empty()) binding.triggers = entryTriggers;
        entry.bindings.push_back(std::move(binding));
    }
    context.entries.push_back(std::move(entry));
    return true;
}

int32_t InputActions::DefineAction(const std::string& name, ValueType type, const std::string& label) {
    int32_t index = FindAction(name);
    if (index < 0) {
        InputAction action;
        action.name = name;
        // A hold-to-toggle name may be waiting here from before its action existed. It is applied
        // once, at creation, and then dropped from the pending list.
        const auto pending = std::remove(pending_toggles.begin(), pending_toggles.end(), name);
        if (pending != pending_toggles.end()) {
            action.toggle_mode = true;
            pending_toggles.erase(pending, pending_toggles.end());
        }
        // The index is the size before the append; the map and the vector must grow together, or
        // later lookups would return the wrong action.
        index = static_cast<int32_t>(actions.size());
        action_index_.emplace(name, index);
        actions.push_back(std::move(action));
    }
    InputAction& action = actions[static_cast<size_t>(index)];
    // A definition can't change the type of a mirrored action: "move" stays a two-axis value even
    // when redefined as a button. Its label can still change.
    if (action.built_in_link < 0) action.type = type;
    if (!label.empty()) action.label = label;
    if (action.label.empty()) action.label = DeriveLabel(name);
    return index;
}

int32_t InputActions::AddContext(InputContext context) {
    // Copied before the overrides are applied, so that a reset returns to the definition and not
    // to the player's bindings.
    for (ContextEntry& entry : context.entries) entry.defaults = entry.bindings;
    ApplyOverrides(context);
    if (context.label.empty()) context.label = DeriveLabel(context.name);
    const int32_t index = FindContext(context.name);
    if (index == 0) return 0;  // the default context is the mirrored built-in actions
    if (index > 0) {
        // Replaced in place, so the index held by a stack entry stays valid. An entry already on
        // the stack keeps the priority it was pushed with.
        contexts[static_cast<size_t>(index)] = std::move(context);
        return index;
    }
    const int32_t added = static_cast<int32_t>(contexts.size());
    context_index_.emplace(context.name, added);
    contexts.push_back(std::move(context));
    return added;
}

int32_t InputActions::FindAction(const std::string& name) const {
    const auto it = action_index_.find(name);
    return it == action_index_.end() ? -1 : it->second;
}

int32_t InputActions::FindContext(const std::string& name) const {
    const auto it = context_index_.find(name);
    return it == context_index_.end() ? -1 : it->second;
}

// Appends an entry at every call without looking for an earlier one, so a caller that refills a
// context clears its entries first, as SyncBuiltins does.
int32_t InputActions::AddBuiltinAction(InputContext& context, const std::string& name, ValueType type,
                                       DeviceInput input) {
    ContextEntry entry;
    entry.action = DefineAction(name, type, "");
    InputBinding binding;
    binding.inputs.push_back(input);
    binding.text = BindingString(input);
    entry.bindings.push_back(std::move(binding));
    entry.defaults = entry.bindings;
    context.entries.push_back(std::move(entry));
    // Read back from the list because `entry` has been moved from.
    return context.entries.back().action;
}

void InputActions::SyncBuiltins(InputMap& map) {
    input_map = &map;
    // "87,265,-1,-1;83,264,-1,-1;..." built without allocating, as it is every frame.
    char signature[kBuiltinActionCount * kBindingSlots * 12];
    // The buffer allows 12 characters a slot: up to 11 for a 32-bit number such as -2147483648,
    // and one for the separator.
    char* end = signature;
    for (const BindingSlots& slots : map.bindings) {
        for (int s = 0; s < kBindingSlots; ++s) {
            end = std::to_chars(end, signature + sizeof(signature), slots[static_cast<size_t>(s)]).ptr;
            *end++ = s + 1 < kBindingSlots ? ',' : ';';
        }
    }
    const std::string_view current(signature, static_cast<size_t>(end - signature));
    InputContext& defaults = contexts[0];
    // The usual frame ends here. The second test makes sure an empty default context is filled
    // even if the signature matches.
    if (current == builtin_signature && !defaults.entries.empty()) return;

    builtin_signature.assign(current);
    // Only the entries are rebuilt. DefineAction finds the existing actions by name, so their
    // indices and labels carry over.
    defaults.entries.clear();
    const auto mirror = [&](const std::string& name, ValueType type, int32_t code) {
        const int32_t index = AddBuiltinAction(defaults, name, type, {InputDevice::Action, code});
        InputAction& action = actions[static_cast<size_t>(index)];
        // An action of this name that a level defined earlier becomes the built-in one here. The
        // type is then set directly, since DefineAction leaves it alone once the link is set.
        action.built_in_link = code;
        action.type = type;
    };
    for (int32_t i = 0; i < kBuiltinActionCount; ++i) mirror(ActionName(i), ValueType::Button, i);
    mirror("move", ValueType::Axis2D, kMoveInput);
    mirror("look", ValueType::Axis2D, kLookInput);
}

// --- the context stack ---

bool InputActions::Push(const std::string& name, int32_t priority) {
    const int32_t index = FindContext(name);
    // Turns away both an unknown name (-1) and the default context (0), which is active without
    // being on the stack.
    if (index < 1) return false;
    // A context is on the stack at most once. Pushing it again moves it: it gets a new sequence
    // number and so goes ahead of others of equal priority.
    stack.erase(std::remove_if(stack.begin(), stack.end(),
                               [index](const ContextStackEntry& e) { return e.context == index; }),
                stack.end());
    InputContext& context = contexts[static_cast<size_t>(index)];
    if (priority == kOwnPriority) priority = context.priority;
    stack.push_back({index, priority, ++sequence});
    // There is no input map until the first SyncBuiltins; a context pushed before that goes on the
    // stack without being primed.
    if (input_map) {
        for (ContextEntry& entry : context.entries) {
            if (entry.action < 0 || entry.action >= static_cast<int32_t>(actions.size())) continue;
            for (InputBinding& binding : entry.bindings) Prime(binding, actions[static_cast<size_t>(entry.action)]);
        }
    }
    SortStack();
    return true;
}

// Inputs already held when a context is pushed count as actuated, so they make no press.
void InputActions::Prime(InputBinding& binding, const InputAction& action) {
    // Reads through `input_map` unchecked, so the caller has to make sure it is set, as Push does.
    binding.value = BindingValue(*input_map, binding);
    const bool actuated = Actuates(action, binding.value);
    binding.actuated = actuated;
    // A held input is recorded as if its hold had fired and its first pulse had been counted,
    // while timers, tap state and smoothing start from zero.
    binding.hold_fired = actuated;
    binding.pulse_count = actuated ? 1 : 0;
    binding.held_time = 0.0f;
    binding.tap_state = 0;
    binding.smoothed = glm::vec2(0.0f);
}

// Pushing A at priority 5, B at 10 and C at 5 gives B, C, A. Sequence numbers differ between
// entries, so ties in priority are always settled.
void InputActions::SortStack() {
    std::stable_sort(stack.begin(), stack.end(), [](const ContextStackEntry& a, const ContextStackEntry& b) {
        return a.priority != b.priority ? a.priority > b.priority : a.sequence > b.sequence;
    });
}

bool InputActions::Pop(const std::string& name) {
    const int32_t index = FindContext(name);
    if (index < 0) return false;
    const auto removed = std::remove_if(stack.begin(), stack.end(),
                                        [index](const ContextStackEntry& e) { return e.context == index; });
    // Has to be read before the erase, which invalidates `removed`. It is false for a context that
    // exists but isn't pushed, which includes "default".
    const bool any = removed != stack.end();
    stack.erase(removed, stack.end());
    return any;
}

// Definitions, bindings and the sequence counter are kept, so the contexts can be pushed again
// without loading them anew.
void InputActions::Reset() {
    stack.clear();
    CancelCapture();
}

bool InputActions::IsContextActive(const std::string& name) const {
    const int32_t index = FindContext(name);
    if (index == 0) return true;
    return index > 0 && std::any_of(stack.begin(), stack.end(),
                                    [index](const ContextStackEntry& e) { return e.context == index; });
}

// Lists the names in stack order, highest priority first, with the default context last.
std::vector<std::string> InputActions::ActiveContexts() const {
    std::vector<std::string> names;
    for (const ContextStackEntry& e : stack) names.push_back(contexts[static_cast<size_t>(e.context)].name);
    names.push_back(contexts[0].name);
    return names;
}

// --- per-action queries ---

namespace {

// Gives null for any index outside the list, so a -1 from FindAction can go straight into the
// queries below, which then answer false or zero.
const InputAction* ActionAt(const std::vector<InputAction>& actions, int32_t index) {
    return index >= 0 && index < static_cast<int32_t>(actions.size()) ? &actions[static_cast<size_t>(index)]
                                                                       : nullptr;
}

} // namespace

bool InputActions::Triggered(int32_t action) const {
    const InputAction* a = ActionAt(actions, action);
    return a && a->triggered;
}

// Tests this frame's event bit, whereas Triggered and Ongoing return the action's current state.
// Completed works from its own bit in the same way.
bool InputActions::Started(int32_t action) const {
    const InputAction* a = ActionAt(actions, action);
    return a && (a->event_flags & kEventStarted);
}

bool InputActions::Ongoing(int32_t action) const {
    const InputAction* a = ActionAt(actions, action);
    return a && a->ongoing;
}

bool InputActions::Completed(int32_t action) const {
    const InputAction* a = ActionAt(actions, action);
    return a && (a->event_flags & kEventCompleted);
}

float InputActions::Held(int32_t action) const {
    const InputAction* a = ActionAt(actions, action);
    return a ? a->held_time : 0.0f;
}

// Both components are returned whatever the action's type, so a caller wanting one axis picks it
// itself.
glm::vec2 InputActions::Value(int32_t action) const {
    const InputAction* a = ActionAt(actions, action);
    return a ? a->value : glm::vec2(0.0f);
}

} // namespace kx
