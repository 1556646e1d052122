#pragma once
// The working state of Scene::UpdateAnimations: one weighted sum per animated (entity, path)
// and per morphed entity. The scene keeps it between frames, so a frame allocates nothing once
// its lists have grown to the playing clips' size.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <glm/glm.hpp>

#include "scene/AnimationClip.h"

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

class ClipBlend {
public:
    // Empties the sums for an update of at most `channels` channels.
    void Reset(size_t channels);
    // The sum of (e, path), made empty when it is new this update.
    PoseSum& Sum(entt::entity e, Clip::Path path);

    std::vector<PoseSum> sums;                            // in the order first met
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
