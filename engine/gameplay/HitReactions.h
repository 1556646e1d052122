#pragma once
// Hit-reaction and stagger state, advanced after the physics step, and the call that tells a
// character it was hit.
#include "scene/Entity.h"

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

class Scene;
class PhysicsWorld;

// A character's reaction to a hit; also the component whose flag says it is staggering.
struct HitReaction {
    entt::entity entity = entt::null;
    glm::vec3 direction{0.0f};
    float strength = 0.0f;
    float time = 0.0f;
    bool staggering = false;
};

struct HitReactions {
    std::vector<HitReaction> active;
};

// How a character takes a hit, in the order the reaction reads it.
struct HitOptions {
    float strength = 1.0f;
    float mass = 75.0f;
    bool can_stagger = true;
    float stagger_threshold = 0.9f;
    bool can_fall = true;
    float fall_threshold = 3.0f;
    float recover = 0.45f;
    float wounded = 3.0f;
    float brace = 0.8f;
    float brace_time = 1.2f;
    float get_up_delay = -1.0f;    // -1: it stays down until told
    std::string get_up_front;      // the get-up clip lying face down
    std::string get_up_back;       // lying face up
};

enum class HitReactionState : std::uint8_t { None, React, Stagger, Fall };

// Tells the character at `entity` it was hit at `point` with `impulse` (engine axes), on
// `part` (a bone, or null); `local` is true for a hit of this run, false for one another player
// replicated. The reaction it starts; None when nothing happened.
HitReactionState ReactToHit(HitReactions& reactions, Scene& scene, PhysicsWorld* physics, entt::entity entity,
                            const glm::vec3& point, const glm::vec3& impulse, const HitOptions& options,
                            entt::entity part, bool local);
// "react", "stagger" or "fall"; null for None.
const char* HitReactionStateName(HitReactionState state);

} // namespace kx
