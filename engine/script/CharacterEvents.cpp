/*
 * Builds the JSON objects that carry a character's animation changes to the other players. Each
 * builder is a pure function returning an object whose first key tells the kind of event, such as
 * "montage", "mm" or "aset". Floats pass through EventNumber, which keeps their text short. The
 * builders put no limit on names, so the sender runs EventNamesFit on the finished object before
 * it goes out.
 */
#include "script/CharacterEvents.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace kx {

nlohmann::json EventNumber(float value) {
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e9f)
        return static_cast<std::int64_t>(value);
    // The detour through text picks the double nearest to the short decimal: 0.1f cast straight to
    // double would print as 0.10000000149011612. One byte stays free for the terminator strtod
    // needs.
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof(text) - 1, value);
    if (error != std::errc()) return static_cast<double>(value);
    *end = '\0';
    return std::strtod(text, nullptr);
}

bool EventNamesFit(const nlohmann::json& event) {
    // The walk keeps its own stack instead of recursing. It sees member values only; the keys are
    // fixed words of the builders below.
    std::vector<const nlohmann::json*> stack{&event};
    while (!stack.empty()) {
        const nlohmann::json* at = stack.back();
        stack.pop_back();
        if (at->is_string() && at->get_ref<const std::string&>().size() > kLongestEventName) return false;
        if (at->is_structured())
            for (const nlohmann::json& member : *at) stack.push_back(&member);
    }
    return true;
}

nlohmann::json MontageEvent(const std::string& clip, const MontageOptions& options) {
    return {{"montage", clip},
            {"mask", options.mask},
            {"children", options.children},
            {"in", EventNumber(options.blend_in)},
            {"out", EventNumber(options.blend_out)},
            {"speed", EventNumber(options.speed)},
            {"start", EventNumber(options.start)}};
}

nlohmann::json StopMontageEvent(float blend_out) { return {{"stop_montage", EventNumber(blend_out)}}; }

nlohmann::json MotionMatchOffEvent() { return {{"mm", false}}; }

nlohmann::json MotionMatchEvent(const MotionMatcher& matcher) {
    nlohmann::json names = nlohmann::json::array();
    nlohmann::json speeds = nlohmann::json::array();
    // Entry i of both arrays belongs to the same clip.
    for (const MotionClipRequest& clip : matcher.clips) {
        names.push_back(clip.name);
        speeds.push_back(EventNumber(clip.speed));
    }
    return {{"mm", std::move(names)},
            {"speeds", std::move(speeds)},
            {"blend", EventNumber(matcher.blend)},
            {"responsiveness", EventNumber(matcher.responsiveness)},
            {"turn_in_place", matcher.turn_in_place}};
}

nlohmann::json AnimSetEvent(std::string_view name, float value) {
    return {{"aset", name}, {"v", EventNumber(value)}};
}

nlohmann::json AnimTriggerEvent(std::string_view name) { return {{"atrig", name}}; }

nlohmann::json AnimGotoEvent(std::string_view state, float fade, std::string_view layer) {
    return {{"agoto", state}, {"fade", EventNumber(fade)}, {"layer", layer}};
}

nlohmann::json AnimWeightEvent(std::string_view layer, float weight) {
    return {{"aweight", layer}, {"v", EventNumber(weight)}};
}

} // namespace kx
