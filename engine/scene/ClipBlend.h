#pragma once
// The working state of Scene::UpdateAnimations: one weighted sum per animated (entity, path)
// and per morphed entity. The scene keeps it between frames, so a frame allocates nothing once
// its lists have grown to the playing clips' size; while the same clips play on the same living
// bones as the frame before, each channel finds its sum and each bone its sums where they were,
// and each list of key times its place from the one before.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <glm/glm.hpp>

#include "scene/AnimationClip.h"
#include "scene/ClipKeys.h"

namespace kx {

// One (entity, path) sum: the weighted values of every clip on that bone.
struct PoseSum {
    entt::entity entity{entt::null};
    Clip::Path path = Clip::Path::Translation;
    glm::vec3 vector{0.0f};
    glm::vec4 rotation{0.0f};
    float weight = 0.0f;
};

// The summed morph weights of one entity.
struct MorphSum {
    std::vector<float> weights;
    float weight = 0.0f;
};

// The sums one bone's transform is written from: translation, rotation and scale (-1: none).
struct BoneSums {
    entt::entity entity{entt::null};
    std::int32_t sum[3] = {-1, -1, -1};
};

// A playing entry that adds to this frame's pose, and how its channels reach the sums.
struct EntryBinding {
    std::int32_t clip = -1;
    std::uint64_t keys = 0;                // the id of the clip's key layout it was bound with
    std::vector<std::int32_t> slots;       // per channel: its sum; -1 for a dead target, -2 for morph weights
    std::vector<entt::entity> targets;     // per channel: its target, read once a frame to see it lives
    std::vector<std::uint32_t> cursors;    // per list of key times: the key after the last time sampled
};

// A playing entry that adds this frame: its index, and its time before this frame's step.
struct AddingEntry {
    std::uint32_t index = 0;
    float old_time = 0.0f;
    bool wrapped = false;
};

class ClipBlend {
public:
    // Empties the sums for an update of at most `channels` channels.
    void Reset(size_t channels);
    // The sum of (e, path), made empty when it is new this update.
    PoseSum& Sum(entt::entity e, Clip::Path path);

    std::vector<PoseSum> sums;                            // in the order first met
    std::vector<BoneSums> bones;                          // in the order first met
    std::vector<AddingEntry> adding;                      // this frame's adding entries
    std::vector<EntryBinding> bindings;                   // the adding entries, in playing order
    std::vector<ClipKeys::Place> places;                  // one entry's places in its lists of times
    std::unordered_map<std::uint32_t, MorphSum> morphs;   // by entity handle
    std::vector<float> sample;                            // one channel's morph weights

private:
    // An open-addressing table from entity * 4 + path to an index into `sums`; a slot is in
    // use when its stamp is this update's.
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint32_t> stamps_;
    std::uint32_t stamp_ = 0;
    size_t mask_ = 0;
};

} // namespace kx
