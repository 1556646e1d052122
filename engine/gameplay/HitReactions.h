#pragma once
// Hit-reaction and stagger state, advanced after the physics step.
#include "scene/Entity.h"

#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

struct HitReaction {
    entt::entity entity = entt::null;
    glm::vec3 direction{0.0f};
    float strength = 0.0f;
    float time = 0.0f;
};

struct HitReactions {
    std::vector<HitReaction> active;
};

} // namespace kx
