#pragma once
// Animation clips of a level or model (the scene's `clips`), the channel sampler every animation
// system shares, and the records of what plays them: playing clips, montages, fired events and
// finished montages.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "scene/Entity.h"

namespace kx {

struct ClipKeys;

struct Clip {
    enum class Path : std::int32_t { Translation = 0, Rotation = 1, Scale = 2, Weights = 3 };

    struct Channel {
        entt::entity target{entt::null};
        Path path = Path::Translation;
        bool step = false;                // STEP interpolation: a value holds until the next key
        std::vector<float> times;         // one per key, seconds, ascending
        std::vector<glm::vec4> values;    // translation/scale: xyz (w ignored); rotation: x, y, z, w
        std::int32_t weight_count = 0;    // morph targets per key
        std::vector<float> weights;       // key-major

        // The value at `t`: the first key's before the first key, the last one's after the last,
        // else the key before `t` for a step channel, the shorter-arc slerp for a rotation and
        // the lerp for the other paths. (0, 0, 0, 0) without keys.
        glm::vec4 Sample(float t) const;
        // The morph weights at `t` into `out`, resized to weight_count (all 0 without keys).
        void SampleWeights(float t, std::vector<float>& out) const;
        // True when every key time and value is a finite number.
        bool KeysAreFinite() const;
    };

    struct Event {
        float time = 0.0f;
        std::string name;
    };

    std::string name;
    float duration = 0.0f;              // the largest last key time; 0 without keys
    std::vector<Channel> channels;
    std::int32_t root_channel = -1;     // the translation channel nearest the root; -1: none
    std::vector<Event> events;          // sorted by time, then name

    // True when a channel target of `other` is also one of this clip's.
    bool SharesTargets(const Clip& other) const;

    // The clip's keys laid out for playback (scene/ClipKeys.h), made from the channels the first
    // time it is asked for and again when the channel list was replaced, grown or shrunk. Code
    // that edits the keys of a channel in place after the clip has played calls KeysChanged.
    const ClipKeys& SamplingKeys() const;
    void KeysChanged() { sampling_keys_.reset(); }

private:
    mutable std::shared_ptr<const ClipKeys> sampling_keys_;
};

// The slerp of two quaternions stored (x, y, z, w) along the shorter arc: b is negated when the
// two point apart; nearly equal ones are lerped (not normalised).
glm::vec4 SlerpShorter(const glm::vec4& a, glm::vec4 b, float u);

// A clip playing; `clip` indexes the scene's `clips`.
struct PlayingClip {
    std::int32_t clip = -1;
    float time = 0.0f;       // seconds into the clip
    float speed = 1.0f;      // negative plays backwards
    bool loop = false;
    float weight = 0.0f;     // the current blend weight, 0 to 1
    float target = 1.0f;     // the weight it fades toward: 1 while playing, 0 once stopped
    float fade_rate = 0.0f;  // weight change per second; 0 jumps to `target` at once
    bool root_motion = false;
};

struct AnimationOptions {
    bool loop = false;
    float speed = 1.0f;
    float fade = 0.0f;  // seconds
    bool root_motion = false;
};

// A montage: one clip played once over a character, on top of the blended pose.
struct Montage {
    std::uint32_t id = 0;
    entt::entity entity{entt::null};
    std::int32_t clip = -1;
    float time = 0.0f;
    float speed = 1.0f;
    float blend_in = 0.0f;
    float blend_out = 0.0f;
    float weight = 0.0f;
    bool stopping = false;     // blending out early
    bool interrupted = false;  // stopped or replaced rather than played to its end
    float blend_out_left = 0.0f;
    float blend_out_time = 0.0f;
    float stop_weight = 0.0f;
    std::vector<bool> mask;    // one per channel of the clip: whether the montage drives it
};

struct MontageOptions {
    std::vector<std::string> mask;  // object names; empty: the whole clip
    bool children = true;           // a named object covers its descendants
    float blend_in = 0.1f;
    float blend_out = 0.1f;
    float speed = 1.0f;
    float start = 0.0f;
};

// A clip event fired for the scripts' on_anim_event.
struct AnimEvent {
    entt::entity entity{entt::null};
    std::string event;
    std::string clip;
};

// A finished montage for the scripts' on_montage_end.
struct MontageEnd {
    entt::entity entity{entt::null};
    std::string clip;
    bool interrupted = false;
};

// A state machine's layer that entered a state, for the scripts' on_anim_state. The animation
// state machines don't run yet, so nothing records one.
struct AnimStateChange {
    entt::entity entity{entt::null};
    std::string state;
    std::string layer;
};

} // namespace kx
