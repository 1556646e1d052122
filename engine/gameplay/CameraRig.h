#pragma once
// The camera follow rig, its transitions between modes and its camera effects.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

namespace kx {

struct CameraTransition {
    std::string style = "ease";
    float time = 0.6f;              // seconds
    std::vector<glm::vec2> curve;   // points of the "custom" style
};

struct CameraEffect {
    uint64_t id = 0;
    std::string kind;
    float time = 0.0f;
    float duration = 0.0f;
    float strength = 0.0f;
};

struct CameraRig {
    CameraTransition default_transition;
    std::map<std::string, CameraTransition> transitions;   // by name
    std::string mode = "on_foot";   // "on_foot", "riding", "driving", "aiming" or "flying"
    std::string previous_mode;
    std::vector<CameraEffect> effects;
    uint64_t next_effect_id = 1;
    int64_t transition_frame = 0;
    float blend_factor = 1.0f;
    CameraTransition current;
    float transition_elapsed = 0.0f;
    float transition_progress = 0.0f;
    float fov_from = 60.0f;
    float fov_from_extra = 0.0f;
    float fov_to = 60.0f;
    float fov_to_extra = 0.0f;
    float aspect = 1.7778f;
    std::string follow_name;
    std::string look_at_name;
    float shake = 0.0f;
    float shake_scale = 1.0f;
    bool cut = false;
};

} // namespace kx
