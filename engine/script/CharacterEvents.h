#pragma once
// The character events scripts' animation calls hand to the other players (montages, motion
// matching, animation graphs), and the rule that keeps a script's long names off the network.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "scene/AnimationClip.h"
#include "scene/components/Animation.h"

namespace kx {

// The longest script name (a mask bone, a parameter, a state, a layer) an event carries.
inline constexpr std::size_t kLongestEventName = 256;

// A float as the shortest decimal that reads back as it: 0.1f is sent as 0.1, and a whole
// number as an integer (1, not 1.0).
nlohmann::json EventNumber(float value);
// Whether every string of the event, at any depth, is at most kLongestEventName bytes.
bool EventNamesFit(const nlohmann::json& event);

nlohmann::json MontageEvent(const std::string& clip, const MontageOptions& options);
nlohmann::json StopMontageEvent(float blend_out);
// {"mm": false} for a matcher turned off, else its clips, speeds and settings.
nlohmann::json MotionMatchOffEvent();
nlohmann::json MotionMatchEvent(const MotionMatcher& matcher);
nlohmann::json AnimSetEvent(std::string_view name, float value);
nlohmann::json AnimTriggerEvent(std::string_view name);
nlohmann::json AnimGotoEvent(std::string_view state, float fade, std::string_view layer);
nlohmann::json AnimWeightEvent(std::string_view layer, float weight);

} // namespace kx
