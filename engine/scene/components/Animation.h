#pragma once
// Characters' animation: locomotion clips, gaits, animation graphs, motion matching and bone
// offsets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/AnimGraphDef.h"
#include "scene/Entity.h"
#include "scene/components/Transform.h"

namespace kx {

// A character that animates itself from how fast it moves: its clip set, the speeds at which
// its locomotion clips play at rate 1, and what the locomotion update measured and started.
struct CharacterAnimation {
    struct Band {
        std::string name;
        float value = 0.1f;  // m/s at which the clip plays at rate 1; at least 0.1
    };
    std::string idle, walk, run, jump;
    float walk_speed = 1.4f;
    float run_speed = 4.0f;
    std::vector<Band> bands;
    bool auto_animate = true;  // choose clips; false only measures the speed
    glm::vec3 last_position{0.0f, 0.0f, 0.0f};  // world position of the previous frame
    bool has_position = false;
    float speed = 0.0f;     // smoothed horizontal speed, m/s
    float air_time = 0.0f;  // seconds of continuous fast vertical movement
    std::string current;    // the clip the update last started
};

// Gaits of an animal (clip names in gait order and their speeds).
struct GaitAnimation {
    std::vector<std::string> gaits;   // clip names, slowest first
    std::vector<float> speeds;        // ground speed of each gait, m/s
    std::vector<float> speeds2;       // speed at which each gait's clip plays at its own rate
    std::string stand;                // clip shown while the horse stands; empty: none
    // Playback state.
    glm::vec3 last_position{0.0f};
    glm::vec3 last_forward{0.0f};     // horizontal facing of the previous frame
    bool has_position = false;
    float speed = 0.0f;               // smoothed speed along the facing; negative backwards
    float commanded_speed = 0.0f;     // written by the physics step while it drives the horse
    float since_command = 1e9f;
    float command_pitch = 0.0f;
    float pitch_input = 0.0f;
    float pitch = 0.0f;               // body pitch and bank, radians
    float roll = 0.0f;
    struct LeanChild {
        std::uint32_t entity = 0;
        Transform rest;
    };
    std::vector<LeanChild> lean_children;
    bool children_captured = false;
    bool lean_neutral = true;
    float turn = 0.0f;                // smoothed turning rate, rad/s
    float phase = 0.0f;               // shared gait cycle, 0..1
    std::vector<float> weights;
    std::vector<std::int32_t> gait_clips;
    std::int32_t stand_clip = -1;
    std::int32_t dominant = -1;
};

// An animation graph on a character: the level's JSON text, the definition parsed from it (shared
// by the component's copies; set once, by the first successful parse), whether a parse was tried,
// whether it runs, and what binding and evaluation keep: the bones the graph's clips animate
// with their rest pose, the clips matched by name and the bone each of their channels drives,
// the parameter values with the ones scripts set, one runtime entry per layer, the root's motion
// that the movement parameters come from, and the state entries not yet told to scripts.
struct AnimGraph {
    using Pose = std::vector<Transform>;  // one transform per bone slot

    struct ClipWeight {
        std::string clip;
        float weight = 0.0f;
    };
    struct LayerState {
        std::int32_t state = 0;
        float time = 0.0f;            // normalised time in the state, not wrapped
        std::int32_t prev_state = -1; // the state faded out; -1: frozen_pose, or none
        float prev_time = 0.0f;
        float fade = 1.0f;            // cross-fade progress; 1: none runs
        float fade_duration = 0.0f;
        Pose frozen_pose;
        float weight = 1.0f;
        std::vector<float> mask;      // per bone slot: 1 in the layer's mask, else 0
        std::vector<ClipWeight> clip_weights;
    };
    struct StateChange {
        std::int32_t layer = 0;
        std::int32_t state = 0;
    };

    std::string text;
    std::shared_ptr<const AnimGraphDef> def;
    bool tried = false;
    bool enabled = true;
    bool bound = false;
    std::vector<entt::entity> bones;
    Pose rest_pose;
    std::vector<std::string> clip_names;
    std::vector<std::int32_t> clip_index;
    std::vector<std::vector<std::int32_t>> channel_slots;
    std::vector<float> params;
    std::vector<bool> script_set;
    std::vector<LayerState> layers;
    glm::vec3 prev_position{0.0f};
    glm::vec3 velocity{0.0f};
    float prev_yaw = 0.0f;
    float turn_rate = 0.0f;
    float air_time = 0.0f;
    bool has_prev = false;
    std::vector<StateChange> state_changes;

    // Worked out by the binding so the evaluation looks nothing up by name: the clip slot of every
    // state's motion points (point_slots[layer][state][point]), and per clip slot the channel that
    // writes each bone slot's position, rotation and scale (-1: the rest pose's; the last such
    // channel wins), with the clip's channel count at binding. A clip whose count has changed
    // since is read channel by channel, as an unbound graph's are.
    struct Lookup {
        std::vector<std::vector<std::vector<std::int32_t>>> point_slots;
        std::vector<std::vector<std::array<std::int32_t, 3>>> bone_channels;
        std::vector<std::size_t> channel_counts;
    };
    Lookup lookup;

    // Sets a parameter and marks it as set by a script (its source no longer moves it); false
    // without a definition or such a parameter. An unbound graph gets its defaults first.
    bool SetParam(std::string_view name, float value);
    // SetParam(name, 1), whatever the parameter's type.
    bool Trigger(std::string_view name);
    // The current value once bound, the default before; 0 without the parameter.
    float GetParam(std::string_view name) const;
    // The first layer of that name; 0 for the empty name; -1 without a definition or such a layer.
    std::int32_t LayerIndex(std::string_view name) const;
    // Starts the layer's move to the first state of that name over `duration` seconds (at once
    // for 0 or less); false when there is no such layer or state. An unbound graph changes nothing.
    bool GoTo(std::string_view state, float duration, std::int32_t layer);
    // Enters state `state` of layer `layer`: the current state fades out from where it is, or,
    // when a cross-fade runs and `pose` is given, that pose is frozen and fades out instead.
    void BeginTransition(std::int32_t layer, std::int32_t state, float duration, const Pose* pose = nullptr);
    // The index of the clip name in clip_names; -1 when it isn't there.
    std::int32_t ClipSlot(std::string_view clip) const;
};

// Marks every bone a bound animation graph animates: clips blend over the graph's pose there.
struct GraphPosed {};

// Motion matching on a character's root: the clips a script asked for, the settings, and the
// pose database built from them the first time the matcher runs (27 features a pose, laid out
// flat for the linear search), then the playback, the transition offsets and the feet. While
// enabled it drives the character's animation: the locomotion update and the animation graphs
// leave the entity alone. The component owns all of its lists; a copy copies the database.
// Whether the database was tried and the desire's age are the motion matching's own (see
// gameplay/MotionMatching.h): adding, replacing or removing the record starts them over.
struct MotionClipRequest {
    std::string name;
    float speed = -1.0f;   // metres per second; negative: measured from the clip
    bool loop = true;
};

struct MotionClip {
    std::int32_t clip = -1;                 // index in the scene's clips
    std::vector<std::int32_t> channel_bones; // per channel of the clip, the index in `bones` or -1
    float speed = 0.0f;
    float duration = 0.0f;
    bool loop = true;
};

struct MotionPose {
    std::int32_t clip = 0;   // index in db_clips
    float time = 0.0f;
};

inline constexpr std::size_t kMotionFeatures = 27;

struct MotionMatcher {
    std::vector<MotionClipRequest> clips;
    bool enabled = true;
    bool suspended = false;        // leaves the bones alone (a clip that isn't matched plays)
    float search = 0.1f;           // seconds between pose searches
    float blend = 0.15f;           // half-life of the transition offsets, seconds
    float responsiveness = 0.25f;  // time constant of the predicted trajectory, seconds
    // Feet positions, feet velocities, hips velocity, trajectory positions, trajectory directions.
    float weights[5] = {1.0f, 1.0f, 1.0f, 1.5f, 0.7f};
    bool turn_in_place = true;
    bool desire_active = false;
    glm::vec3 desire{0.0f};        // wanted world velocity, vertical part 0
    bool built = false;
    std::vector<entt::entity> bones;     // every bone after its parent
    std::vector<std::int32_t> parents;   // index in bones, or -1
    std::vector<Transform> rest_pose;
    glm::mat4 base{1.0f};                // the skeleton's outside parent in the root's space
    glm::vec3 right{1.0f, 0.0f, 0.0f}, up{0.0f, 1.0f, 0.0f}, forward{0.0f, 0.0f, 1.0f};
    std::int32_t left_foot = -1, right_foot = -1, hips = -1, left_thigh = -1, right_thigh = -1, left_shin = -1,
                 right_shin = -1;
    std::vector<MotionClip> db_clips;
    std::vector<MotionPose> poses;
    std::vector<float> features;         // kMotionFeatures a pose
    std::vector<float> feature_weights;   // kMotionFeatures
    std::vector<std::uint8_t> contacts;  // two a pose: left, right
    bool left_locked = false, right_locked = false;
    glm::vec3 left_lock{0.0f}, right_lock{0.0f};
    float left_lock_weight = 0.0f, right_lock_weight = 0.0f;
    std::int32_t current = -1;   // the pose last chosen
    std::int32_t clip_row = 0;    // the db_clips row playing
    float time = 0.0f;
    float rate = 1.0f;
    float since_search = 1e9f;
    std::vector<glm::vec3> pos_offset, pos_offset_vel, rot_offset, rot_offset_vel;  // per bone
    std::vector<Transform> last_pose;
    glm::vec3 prev_position{0.0f};
    glm::vec3 velocity{0.0f};
    bool has_prev = false;
    glm::vec3 left_plant{0.0f}, right_plant{0.0f}, left_step_from{0.0f}, right_step_from{0.0f}, left_step_to{0.0f},
        right_step_to{0.0f};
    float left_step = -1.0f, right_step = -1.0f;
    float stand_weight = 0.0f;
    bool plants_set = false;
    bool refresh_pose = false;
    std::int32_t searches = 0;
    std::int32_t jumps = 0;
    std::string clip_name;
};

// A fixed extra rotation of one bone, in the bone's own axes (a script's bone_offset), then what
// the per-frame pass applied last: the offset, the local rotation it wrote, and whether those two
// are meaningful.
struct BoneOffset {
    glm::quat offset{1.0f, 0.0f, 0.0f, 0.0f};
    glm::quat applied{1.0f, 0.0f, 0.0f, 0.0f};
    glm::quat written{1.0f, 0.0f, 0.0f, 0.0f};
    bool has_applied = false;
};

} // namespace kx
