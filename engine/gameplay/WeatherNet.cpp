// The host's weather and clock as the "_weather" text its clients follow.
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "gameplay/Weather.h"

namespace kx {

namespace {

using nlohmann::json;

constexpr double kDayLimit = 1.0e6;   // days; a count beyond is refused

bool FiniteNumber(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// A received preset list: every number finite and the length one the format has had.
bool ReadPresetList(const json& list, WeatherPreset& out) {
    if (!list.is_array() || !IsPresetListLength(list.size())) return false;
    for (const json& v : list)
        if (!FiniteNumber(v)) return false;
    WeatherPreset p;
    const auto& order = PresetFieldOrder();
    for (size_t i = 0; i < list.size(); ++i) p[order[i]] = list[i].get<float>();
    // In the 34-number lists of the format's early days the rain colour count was a flag.
    if (list.size() == 34 && p.rain_color_count > 0.5f) p.rain_color_count = 3.0f;
    p.rain_color_count = std::clamp(std::trunc(p.rain_color_count), 0.0f, 8.0f);
    p.dust_color_count = std::clamp(std::trunc(p.dust_color_count), 0.0f, 8.0f);
    out = p;
    return true;
}

} // namespace

// The keys go out in the format's order, not sorted.
bool Weather::WriteNetState(std::string& text) const {
    nlohmann::ordered_json state = nlohmann::ordered_json::object();
    state["t"] = clock.enabled;
    state["h"] = clock.hour;
    state["d"] = clock.day;
    state["m"] = clock.day_minutes;
    state["w"] = enabled;
    state["c"] = name;
    state["b"] = blend;
    state["r"] = blend_rate;
    state["s"] = strikes;
    const auto target = presets.find(name);
    if (target != presets.end() && !BuiltInPresets().count(name)) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (int field : PresetFieldOrder()) list.push_back(target->second[field]);
        state["p"] = std::move(list);
    }
    text = state.dump();
    return true;
}

void Weather::ReadNetState(const std::string& text) {
    const json state = json::parse(text, nullptr, false);
    if (!state.is_object()) return;
    if (state.contains("t") && state["t"].is_boolean()) clock.enabled = state["t"].get<bool>();
    // The clock: finite numbers only; a host far enough off is followed, a small drift isn't.
    const json& h = state.contains("h") ? state["h"] : json();
    const json& d = state.contains("d") ? state["d"] : json();
    const bool hourOk = h.is_null() || FiniteNumber(h);
    const bool dayOk = d.is_null() || (FiniteNumber(d) && std::fabs(d.get<double>()) <= kDayLimit);
    if (hourOk && dayOk) {
        const double hour = h.is_null() ? clock.hour : h.get<double>();
        const double day = d.is_null() ? clock.day : std::trunc(d.get<double>());
        const double difference = day * 24.0 + hour - (static_cast<double>(clock.day) * 24.0 + clock.hour);
        if (std::fabs(difference) > 0.05) {
            const double reduced = std::fmod(std::fmod(hour, 24.0) + 24.0, 24.0);
            clock.hour = reduced >= 24.0 ? 0.0f : static_cast<float>(reduced);
            clock.day = static_cast<std::int32_t>(day);
        }
    } else {
        Log(LogLevel::Warn, "Weather state: the clock's hour or day is refused");
    }
    if (state.contains("m") && FiniteNumber(state["m"]) && state["m"].get<double>() >= 0.0)
        clock.day_minutes = state["m"].get<float>();
    if (state.contains("w") && state["w"].is_boolean()) enabled = state["w"].get<bool>();
    const std::string target = state.contains("c") && state["c"].is_string() ? state["c"].get<std::string>() : name;
    WeatherPreset received;
    if (state.contains("p") && ReadPresetList(state["p"], received)) presets[target] = received;
    if (target != name && presets.count(target)) {
        const float rate = state.contains("r") && FiniteNumber(state["r"]) ? state["r"].get<float>() : 0.0f;
        SetPreset(target, rate > 0.0f ? 1.0f / rate : 0.0f);
        if (state.contains("b") && FiniteNumber(state["b"])) blend = std::clamp(state["b"].get<float>(), 0.0f, 1.0f);
    }
    const std::int32_t count = state.contains("s") && state["s"].is_number_integer() ? state["s"].get<std::int32_t>()
                                                                                      : strikes;
    // Between two states any number of strikes flash once here.
    if (!remote) {
        strikes = count;
    } else if (count > strikes) {
        AddRandomStrike();
        strikes = count;
    }
    remote = true;
}

} // namespace kx
