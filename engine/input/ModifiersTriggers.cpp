// Modifier and trigger lists of input definitions, and the modifiers' arithmetic.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "input/InputTypes.h"
#include "input/InputText.h"

namespace kx {

using input_detail::ClampToInt32;
using input_detail::Fail;
using input_detail::Lower;
using input_detail::ReadMember;
using json = nlohmann::json;

namespace {

// ["deadzone", 0.2], ["hold", 0.5, false] and ["chord", "aim"] are one item, not a list.
bool IsSingleItemArray(const json& value) {
    // An array of one, such as ["invert"], needs no special case: read as a list it gives the same
    // single item.
    if (value.size() < 2 || !value[0].is_string()) return false;
    const json& second = value[1];
    // The second element decides. ["pressed", "released"] is a list of two triggers, since a
    // string follows, while ["hold", 0.5] is one trigger. A chord's argument is itself a string,
    // so chord has to be recognised by name.
    return second.is_number() || second.is_boolean() || Lower(value[0].get<std::string>()) == "chord";
}

template <typename Item, typename ParseItem>
bool ParseList(const json& value, std::vector<Item>& out, const std::string& owner, std::string* error,
               ParseItem parseItem) {
    if (value.is_null()) return true;
    // Each item is parsed into a fresh object and appended only on success, so a failing item adds
    // nothing to `out`. The message goes to a local first, because the owner's name is put before
    // it and `error` may be null.
    const auto parseOne = [&](const json& item) {
        Item parsed;
        std::string message;
        if (!parseItem(item, parsed, &message)) return Fail(error, owner + ": " + message);
        out.push_back(std::move(parsed));
        return true;
    };
    // A string, an object or a single-item array is one item. A number or a flag also goes this
    // way and fails in the parser with its usual message.
    if (!value.is_array() || IsSingleItemArray(value)) return parseOne(value);
    for (const json& item : value)
        if (!parseOne(item)) return false;
    return true;
}

// The name of an item given as a string, as an array led by a string, or as an object with a
// string "kind"; false when it is none of these.
bool ItemName(const json& item, std::string& name) {
    // Stays null for an empty array, for an object without "kind" and for other JSON types, so one
    // test below rejects them all.
    const json* named = nullptr;
    if (item.is_string()) {
        named = &item;
    } else if (item.is_array() && !item.empty()) {
        named = &item[0];
    } else if (item.is_object()) {
        const auto kind = item.find("kind");
        if (kind != item.end()) named = &*kind;
    }
    if (!named || !named->is_string()) return false;
    name = Lower(named->get<std::string>());
    return true;
}

bool ReadModifierParameters(const json& item, InputModifier& m, std::string* error) {
    // Runs after the name has set the kind and its defaults, and ReadMember leaves absent members
    // alone. {"kind": "deadzone", "lower": 0.3} therefore keeps upper at 1.
    switch (m.kind) {
    case ModifierKind::Deadzone:
        return ReadMember(item, "lower", m.a, error) && ReadMember(item, "upper", m.b, error) &&
               ReadMember(item, "radial", m.radial, error);
    case ModifierKind::Invert: return ReadMember(item, "x", m.invert_x, error) && ReadMember(item, "y", m.invert_y, error);
    case ModifierKind::Scale: return ReadMember(item, "x", m.a, error) && ReadMember(item, "y", m.b, error);
    case ModifierKind::Smooth: return ReadMember(item, "time", m.a, error);
    case ModifierKind::Curve: return ReadMember(item, "exponent", m.a, error);
    case ModifierKind::Swizzle: break;
    }
    return true;
}

bool ReadTriggerParameters(const json& item, InputTrigger& t, std::string* error) {
    // "time" wins when both names are present, and "interval" is then not even checked. With
    // neither, the default chosen for the trigger's kind stays.
    if (item.contains("time")) {
        if (!ReadMember(item, "time", t.time, error)) return false;
    } else if (!ReadMember(item, "interval", t.time, error)) {
        return false;
    }
    if (!ReadMember(item, "delay", t.delay, error) || !ReadMember(item, "once", t.once, error)) return false;
    if (const auto it = item.find("limit"); it != item.end()) {
        if (!it->is_number()) return Fail(error, "\"limit\" wants a number");
        // Fractions are cut off and huge values clamped, so 2.9 allows two pulses.
        t.limit = ClampToInt32(it->get<double>());
    }
    if (const auto it = item.find("action"); it != item.end()) {
        if (!it->is_string()) return Fail(error, "\"action\" wants an action's name");
        t.action = it->get<std::string>();
    }
    return true;
}

glm::vec2 DeadZone(glm::vec2 v, const InputModifier& m) {
    const float lower = m.a;
    // An upper bound at or below the lower one is moved to 0.001 above it, so the divisions below
    // never divide by zero and such a dead zone acts almost as a switch.
    const float range = std::max(m.b, lower + 0.001f) - lower;
    if (m.radial) {
        const float n = std::sqrt(v.x * v.x + v.y * v.y);
        // With a lower bound of 0 this also catches a stick at rest, whose zero length would
        // otherwise be divided by below.
        if (n <= lower) return glm::vec2(0.0f);
        // Rescales the length and keeps the direction. With bounds 0.2 and 1, (0.6, 0) has length
        // 0.6, which maps to 0.4 / 0.8 = 0.5, giving (0.5, 0). Lengths past the upper bound become
        // 1.
        return v * (std::min(1.0f, (n - lower) / range) / n);
    }
    // Each axis is treated alone and its sign put back at the end: with the same bounds -0.6
    // becomes -0.5. A small drift on one axis is removed even while the other is pushed.
    const auto axial = [&](float c) {
        if (std::fabs(c) < lower) return 0.0f;
        return std::copysign(std::min(1.0f, (std::fabs(c) - lower) / range), c);
    };
    return {axial(v.x), axial(v.y)};
}

} // namespace

bool ParseModifier(const json& item, InputModifier& out, std::string* error) {
    std::string name;
    if (!ItemName(item, name)) return Fail(error, "a modifier is a name (\"invert\") or {\"deadzone\", 0.2}");
    // Only the numbers are kept, in order, and `arg` counts them from 1. This differs from
    // ParseTrigger, where an argument's place in the array counts.
    std::vector<float> args;
    if (item.is_array())
        for (size_t i = 1; i < item.size(); ++i)
            if (item[i].is_number()) args.push_back(item[i].get<float>());
    const auto arg = [&](size_t n, float fallback) { return args.size() >= n ? args[n - 1] : fallback; };

    InputModifier m;
    if (name == "deadzone" || name == "dead_zone" || name == "deadzone_axial") {
        m.kind = ModifierKind::Deadzone;
        m.a = arg(1, 0.2f);
        m.b = arg(2, 1.0f);
        m.radial = name != "deadzone_axial";
    } else if (name == "invert" || name == "negate" || name == "invert_x" || name == "invert_y") {
        m.kind = ModifierKind::Invert;
        m.invert_x = name != "invert_y";
        m.invert_y = name != "invert_x";
    } else if (name == "swizzle") {
        m.kind = ModifierKind::Swizzle;
    } else if (name == "scale") {
        m.kind = ModifierKind::Scale;
        m.a = arg(1, 1.0f);
        // One factor scales both axes: ["scale", 2] gives 2 and 2. In the object form both start
        // at 1, so {"kind": "scale", "x": 2} leaves y as it is.
        m.b = arg(2, m.a);
    } else if (name == "smooth") {
        m.kind = ModifierKind::Smooth;
        m.a = arg(1, 0.1f);
        m.b = 0.0f;
    } else if (name == "curve" || name == "response" || name == "squared" || name == "cubic" || name == "linear") {
        m.kind = ModifierKind::Curve;
        // The named curves have fixed exponents and ignore array numbers; only "curve" and
        // "response" take one. An object's "exponent" is read later and replaces any of them.
        m.a = name == "cubic" ? 3.0f : name == "linear" ? 1.0f : name == "squared" ? 2.0f : arg(1, 2.0f);
        m.b = 0.0f;
    } else {
        return Fail(error, "unknown modifier \"" + name +
                               "\" (deadzone, deadzone_axial, invert, invert_x, invert_y, swizzle, scale, smooth, "
                               "curve, squared, cubic)");
    }
    if (item.is_object() && !ReadModifierParameters(item, m, error)) return false;
    // Assigned only here, so a failed parse leaves the caller's modifier untouched.
    out = m;
    return true;
}

bool ParseTrigger(const json& item, InputTrigger& out, std::string* error) {
    std::string name;
    if (!ItemName(item, name)) return Fail(error, "a trigger is a name (\"pressed\") or {\"hold\", 0.5}");
    // Array arguments by position; a number is used only where one is wanted.
    const auto number = [&](size_t n, float fallback) {
        return item.is_array() && item.size() > n && item[n].is_number() ? item[n].get<float>() : fallback;
    };

    InputTrigger t;
    if (name == "down") {
        t.kind = TriggerKind::Down;
    } else if (name == "pressed" || name == "press") {
        t.kind = TriggerKind::Pressed;
    } else if (name == "released" || name == "release") {
        t.kind = TriggerKind::Released;
    } else if (name == "hold") {
        t.kind = TriggerKind::Hold;
        t.time = number(1, 0.5f);
        if (item.is_array() && item.size() > 2 && item[2].is_boolean()) t.once = item[2].get<bool>();
    } else if (name == "hold_release") {
        t.kind = TriggerKind::HoldRelease;
        t.time = number(1, 0.5f);
    } else if (name == "tap") {
        t.kind = TriggerKind::Tap;
        t.time = number(1, 0.25f);
    } else if (name == "double_tap") {
        t.kind = TriggerKind::DoubleTap;
        t.time = number(1, 0.3f);
    } else if (name == "pulse" || name == "repeat") {
        t.kind = TriggerKind::Pulse;
        t.time = number(1, 0.15f);
        t.delay = number(2, 0.4f);
        // ["pulse", 0.2, 0.5, 3] repeats every 0.2 s after a first period of 0.5 s, at most three
        // times. Without the fourth element the limit stays 0, which means unlimited.
        if (item.is_array() && item.size() > 3 && item[3].is_number()) t.limit = ClampToInt32(item[3].get<double>());
    } else if (name == "chord") {
        t.kind = TriggerKind::Chord;
        if (item.is_array() && item.size() > 1 && item[1].is_string()) t.action = item[1].get<std::string>();
    } else {
        return Fail(error, "unknown trigger \"" + name +
                               "\" (down, pressed, released, hold, hold_release, tap, double_tap, pulse, chord)");
    }
    if (item.is_object() && !ReadTriggerParameters(item, t, error)) return false;
    // Checked after both forms are read, since an array gives the action by position and an object
    // gives it as a member.
    if (t.kind == TriggerKind::Chord && t.action.empty())
        return Fail(error, "a chord wants the action held with it: {\"chord\", \"aim\"}");
    out = std::move(t);
    return true;
}

bool ParseModifierList(const json& value, std::vector<InputModifier>& out, const std::string& owner,
                       std::string* error) {
    return ParseList(value, out, owner, error, ParseModifier);
}

bool ParseTriggerList(const json& value, std::vector<InputTrigger>& out, const std::string& owner,
                      std::string* error) {
    return ParseList(value, out, owner, error, ParseTrigger);
}

glm::vec2 ApplyModifiers(const std::vector<InputModifier>& modifiers, glm::vec2 value, glm::vec2& smoothed,
                         float frame_time) {
    // Order matters. For a length of 0.5, scale 2 and then a squared curve gives 1, while the
    // curve first gives 0.25 and then 0.5.
    for (const InputModifier& m : modifiers) {
        switch (m.kind) {
        case ModifierKind::Deadzone: value = DeadZone(value, m); break;
        case ModifierKind::Invert:
            if (m.invert_x) value.x = -value.x;
            if (m.invert_y) value.y = -value.y;
            break;
        case ModifierKind::Swizzle: std::swap(value.x, value.y); break;
        case ModifierKind::Scale: value = {value.x * m.a, value.y * m.b}; break;
        case ModifierKind::Smooth: {
            // The exponential makes smoothing independent of the frame rate: two half frames leave
            // the same remainder as one whole frame. With a time of 0.1 s, a 0.1 s frame covers
            // about 63% of the gap. A time of 0 or less jumps straight to the value.
            const float k = m.a > 0.0f ? 1.0f - std::exp(-frame_time / m.a) : 1.0f;
            smoothed += (value - smoothed) * k;
            value = smoothed;
            break;
        }
        case ModifierKind::Curve: {
            const float n = std::sqrt(value.x * value.x + value.y * value.y);
            // Multiplying by n^(exponent - 1) turns length n into n^exponent and keeps the
            // direction: 0.5 squared becomes 0.25. Lengths near zero are skipped, as a negative
            // power would blow up there, and lengths above 1 pass unchanged.
            if (n > 0.000001f && n <= 1.0f) value *= std::pow(n, m.a - 1.0f);
            break;
        }
        }
    }
    return value;
}

} // namespace kx
