// The animation graph format: its JSON members, their defaults and word tables, and the reasons
// a graph can't be read.
#include "scene/AnimGraphDef.h"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace kx {

namespace {

using json = nlohmann::json;

// A list member: an array element by element, an object as its values in its (sorted) key
// order; anything else is a JSON type error, as the library words it.
template <class Each> void ForEachOf(const json& list, Each each) {
    // A present null counts as the wrong type and throws, so "conditions": null fails the whole
    // graph, while leaving the member out never reaches this test.
    if (!list.is_array() && !list.is_object())
        throw json::type_error::create(302, "type must be array or object, but is " + std::string(list.type_name()),
                                       &list);
    for (const json& element : list) each(element);
}

template <class Each> void ForEachMember(const json& object, const char* key, Each each) {
    const auto found = object.find(key);
    if (found != object.end()) ForEachOf(*found, each);
}

// The fallback stands in for an absent member and nothing else. A present value that doesn't
// convert to T makes get throw, which ends the parse in the catch of ParseAnimGraph or
// ParseStateMotion.
template <class T> T Member(const json& object, const char* key, T fallback) {
    const auto found = object.find(key);
    return found == object.end() ? fallback : found->get<T>();
}

// true 1, false 0, a number itself, anything else 0.
float NumberOrBool(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return 0.0f;
    if (found->is_boolean()) return found->get<bool>() ? 1.0f : 0.0f;
    if (found->is_number()) return found->get<float>();
    return 0.0f;
}

// Hands the element back so that callers check and bind in one step. Without the check, find() on
// a string or number gives end(), and the element would quietly read as all defaults.
const json& ObjectElement(const json& element) {
    if (!element.is_object())
        throw json::type_error::create(302, "type must be object, but is " + std::string(element.type_name()), &element);
    return element;
}

std::int32_t ParamTypeOf(const std::string& word) {
    if (word == "bool") return AnimGraphDef::kBool;
    if (word == "trigger") return AnimGraphDef::kTrigger;
    return AnimGraphDef::kFloat;
}

// The word's position is its ParamSource value, so the table, the loop's count and the enum must
// change together: "vertical" is at index 4, which is kVertical. An unknown word falls back to
// kScript rather than failing.
std::int32_t SourceOf(const std::string& word) {
    static const char* const kWords[] = {"script", "speed", "forward", "side", "vertical", "in_air", "turn"};
    for (std::int32_t i = 0; i < 7; ++i)
        if (word == kWords[i]) return i;
    return AnimGraphDef::kScript;
}

// The same scheme with ConditionOp: "<=" is found at 3, which is kLessEqual. An unknown word reads
// as ">".
std::int32_t OpOf(const std::string& word) {
    static const char* const kWords[] = {">", "<", ">=", "<=", "==", "!=", "true", "false", "trigger"};
    for (std::int32_t i = 0; i < 9; ++i)
        if (word == kWords[i]) return i;
    return AnimGraphDef::kGreater;
}

void SetError(std::string* error, std::string message) {
    if (error) *error = std::move(message);
}

// A number in pos sets x alone; an array gives x and, when its second element is a number, y. So
// 0.5 reads as (0.5, 0) and [0.5, 1] as (0.5, 1); other shapes leave the origin.
AnimGraphDef::MotionPoint ReadPoint(const json& element) {
    const json& point = ObjectElement(element);
    AnimGraphDef::MotionPoint p;
    p.clip = Member<std::string>(point, "clip", "");
    const auto pos = point.find("pos");
    if (pos == point.end()) return p;
    if (pos->is_number()) {
        p.x = pos->get<float>();
    } else if (pos->is_array() && !pos->empty() && (*pos)[0].is_number()) {
        p.x = (*pos)[0].get<float>();
        if (pos->size() >= 2 && (*pos)[1].is_number()) p.y = (*pos)[1].get<float>();
    }
    return p;
}

bool ReadMotion(const json& value, const AnimGraphDef& def, AnimGraphDef::Motion& motion, std::string* error);

// Reads the states before the start and the transitions, which need the finished name table. The
// layer joins def at the very end, so a failing one adds nothing. Conditions and motions store
// parameter indices, so def's parameters must already be complete.
bool ReadLayer(const json& element, AnimGraphDef& def, std::string* error) {
    const json& object = ObjectElement(element);
    AnimGraphDef::Layer layer;
    layer.name = Member<std::string>(object, "name", "Layer");
    layer.weight = Member<float>(object, "weight", 1.0f);
    layer.additive = Member<std::string>(object, "blend", "override") == "additive";
    layer.mask = Member<std::vector<std::string>>(object, "mask", {});
    layer.mask_children = Member<bool>(object, "mask_children", true);

    std::unordered_map<std::string, std::int32_t> names;  // later duplicates win
    // The callbacks can't break out of ForEachMember. After a failure this flag makes the
    // remaining elements return at once, which also keeps the first error's text from being
    // replaced.
    bool failed = false;
    ForEachMember(object, "states", [&](const json& s) {
        if (failed) return;
        const json& state_object = ObjectElement(s);
        AnimGraphDef::State state;
        state.name = Member<std::string>(state_object, "name", "");
        state.speed = Member<float>(state_object, "speed", 1.0f);
        state.loop = Member<bool>(state_object, "loop", true);
        const auto motion = state_object.find("motion");
        if (!ReadMotion(motion == state_object.end() ? json::object() : *motion, def, state.motion, error)) {
            failed = true;
            return;
        }
        // Taken before the push, the size is the index this state is about to get. Two states with
        // the same name both stay in the list, but start and transitions reach the later one.
        names[state.name] = static_cast<std::int32_t>(layer.states.size());
        layer.states.push_back(std::move(state));
    });
    if (failed) return false;
    if (layer.states.empty()) {
        SetError(error, "layer '" + layer.name + "' has no states");
        return false;
    }
    // An unknown start isn't a failure, unlike an unknown state in a transition: the layer begins
    // in state 0.
    const auto start = names.find(Member<std::string>(object, "start", ""));
    layer.start = start == names.end() ? 0 : start->second;

    ForEachMember(object, "transitions", [&](const json& t) {
        if (failed) return;
        const json& transition_object = ObjectElement(t);
        AnimGraphDef::Transition transition;
        const auto to = names.find(Member<std::string>(transition_object, "to", ""));
        const std::string from = Member<std::string>(transition_object, "from", "*");
        const auto from_state = from == "*" ? names.end() : names.find(from);
        // Both iterators are tested before they are dereferenced below. For "*" the end() means
        // any state, not a missing one.
        if (to == names.end() || (from != "*" && from_state == names.end())) {
            SetError(error, "a transition in layer '" + layer.name + "' goes from or to a state it doesn't have");
            failed = true;
            return;
        }
        transition.to = to->second;
        transition.from = from == "*" ? -1 : from_state->second;
        transition.duration = std::max(0.0f, Member<float>(transition_object, "duration", 0.2f));
        transition.exit_time = Member<float>(transition_object, "exit_time", -1.0f);
        ForEachMember(transition_object, "conditions", [&](const json& c) {
            if (failed) return;
            const json& condition_object = ObjectElement(c);
            AnimGraphDef::Condition condition;
            const std::string param = Member<std::string>(condition_object, "param", "");
            condition.param = def.ParamIndex(param);
            if (condition.param < 0) {
                SetError(error, "a condition reads '" + param + "', which isn't one of the graph's parameters");
                failed = true;
                return;
            }
            condition.op = OpOf(Member<std::string>(condition_object, "op", ">"));
            condition.value = NumberOrBool(condition_object, "value");
            transition.conditions.push_back(condition);
        });
        if (!failed) layer.transitions.push_back(std::move(transition));
    });
    if (failed) return false;
    def.layers.push_back(std::move(layer));
    return true;
}

// The parameters come first because the layers look them up by name. A value that isn't an object
// fails without an error text, and layers, unlike the inner lists, must be an array.
bool Parse(const json& value, AnimGraphDef& def, std::string* error) {
    if (!value.is_object()) return false;
    ForEachMember(value, "params", [&](const json& p) {
        const json& object = ObjectElement(p);
        AnimGraphDef::Param param;
        param.name = Member<std::string>(object, "name", "");
        param.type = ParamTypeOf(Member<std::string>(object, "type", "float"));
        param.default_value = NumberOrBool(object, "default");
        param.source = SourceOf(Member<std::string>(object, "source", "script"));
        // Of parameters with the same name the first is kept, the reverse of states. Nameless ones
        // are dropped, so a condition without a parameter name finds nothing and fails the parse.
        if (!param.name.empty() && def.ParamIndex(param.name) < 0) def.params.push_back(std::move(param));
    });
    const auto layers = value.find("layers");
    if (layers == value.end() || !layers->is_array() || layers->empty()) {
        SetError(error, "no layers");
        return false;
    }
    for (const json& layer : *layers)
        if (!ReadLayer(layer, def, error)) return false;
    return true;
}

bool ReadMotion(const json& value, const AnimGraphDef& def, AnimGraphDef::Motion& motion, std::string* error) {
    const json& object = ObjectElement(value);
    motion = AnimGraphDef::Motion{};
    const std::string type = Member<std::string>(object, "type", "clip");
    if (type == "clip") {
        motion.type = AnimGraphDef::kClip;
        motion.points.push_back({Member<std::string>(object, "clip", ""), 0.0f, 0.0f});
        return true;
    }
    // Any word but "clip" and "blend2d" gives a one-parameter blend, so a misspelt type goes on to
    // need param and points instead of failing here.
    motion.type = type == "blend2d" ? AnimGraphDef::kBlend2d : AnimGraphDef::kBlend1d;
    motion.param_x = def.ParamIndex(Member<std::string>(object, motion.type == AnimGraphDef::kBlend2d ? "x" : "param", ""));
    if (motion.type == AnimGraphDef::kBlend2d) motion.param_y = def.ParamIndex(Member<std::string>(object, "y", ""));
    if (motion.param_x < 0 || (motion.type == AnimGraphDef::kBlend2d && motion.param_y < 0)) {
        SetError(error, "a blend space's parameter isn't one of the graph's");
        return false;
    }
    ForEachMember(object, "points", [&](const json& p) { motion.points.push_back(ReadPoint(p)); });
    if (motion.points.empty()) {
        SetError(error, "a blend space has no clips");
        return false;
    }
    // A two-parameter blend keeps the file's order. std::sort promises no order among points with
    // equal x.
    if (motion.type == AnimGraphDef::kBlend1d)
        std::sort(motion.points.begin(), motion.points.end(),
                  [](const AnimGraphDef::MotionPoint& a, const AnimGraphDef::MotionPoint& b) { return a.x < b.x; });
    return true;
}

} // namespace

// Conditions and motions store the returned index, so inserting, removing or reordering params
// after a parse would make them read other parameters.
std::int32_t AnimGraphDef::ParamIndex(std::string_view name) const {
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].name == name) return static_cast<std::int32_t>(i);
    return -1;
}

// Turns the JSON library's exceptions into false plus a text. The motion is untouched when value
// isn't an object, but may be partly filled after a later failure.
bool ParseStateMotion(const json& value, const AnimGraphDef& def, AnimGraphDef::Motion& motion, std::string* error) {
    try {
        return ReadMotion(value, def, motion, error);
    } catch (const json::exception& e) {
        SetError(error, e.what());
        return false;
    }
}

// Clearing first matters because the parse appends: a reused def would keep its old layers, and
// its old parameters would win over new ones of the same name.
bool ParseAnimGraph(const json& value, AnimGraphDef& def, std::string* error) {
    def.params.clear();
    def.layers.clear();
    try {
        return Parse(value, def, error);
    } catch (const json::exception& e) {
        SetError(error, e.what());
        return false;
    }
}

} // namespace kx
