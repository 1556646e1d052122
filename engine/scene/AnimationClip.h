#pragma once
// Animation clips of a level or model (the scene's `clips`) and the records of what plays them.

#include <cstdint>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "scene/Entity.h"

namespace kx {

enum class ChannelPath : std::int32_t { Translation = 0, Rotation = 1, Scale = 2, Weights = 3 };

struct AnimationChannel {
    entt::entity target{entt::null};
    ChannelPath path = ChannelPath::Translation;
    bool step = false;                // STEP interpolation
    std::vector<float> times;         // one per key, seconds
    std::vector<glm::vec4> values;    // translation/scale: xyz with w = 1; rotation: x, y, z, w
    std::int32_t weight_count = 0;    // morph targets per key
    std::vector<float> weights;       // key-major
};

struct AnimationEvent {
    float time = 0.0f;
    std::string name;
};

struct AnimationClip {
    std::string name;
    float duration = 0.0f;
    std::vector<AnimationChannel> channels;
    std::int32_t root_channel = -1;  // the translation channel nearest the root; -1: none
    std::vector<AnimationEvent> events;  // sorted by time, then name
};

// A clip playing on an entity. `clip` indexes the scene's `clips`; the rest is the clip player's.
struct PlayingClip {
    std::int32_t clip = -1;
    entt::entity target{entt::null};
    float time = 0.0f;
    float speed = 1.0f;
    float weight = 1.0f;
    float fade = 0.0f;
    float fade_speed = 0.0f;
    bool loop = true;
    bool fading_out = false;
};

// A montage playing. Its third 32-bit field, `clip`, indexes the scene's `clips`.
struct Montage {
    std::int32_t id = 0;
    entt::entity target{entt::null};
    std::int32_t clip = -1;
    float time = 0.0f;
    float speed = 1.0f;
    float weight = 1.0f;
    float blend_in = 0.0f;
    float blend_out = 0.0f;
    bool loop = false;
};

// A pending animation event for the scripts' on_anim_event.
struct AnimEvent {
    entt::entity entity{entt::null};
    std::string clip;
    std::string name;
    float time = 0.0f;
};

// A pending montage end for the scripts' on_montage_end.
struct MontageEnd {
    entt::entity entity{entt::null};
    std::string clip;
    std::int32_t id = 0;
    bool interrupted = false;
};

} // namespace kx
