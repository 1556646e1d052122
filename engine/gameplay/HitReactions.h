#pragma once
// Hit reactions: a hit bends a humanoid's spine, head and arms away from it on damped springs; a
// harder one pushes the character into a stagger, sliding and stepping its feet to keep its
// balance, and a character that loses it falls limp; a hit on the torso or an arm sends the other
// hand to clutch the wound. Everything layers on the animated pose after the physics step.
// Main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>

#include "scene/Entity.h"
#include "scene/HumanoidBones.h"

namespace kx {

class Scene;
class PhysicsWorld;
class Ragdolls;
class Navigation;
class Network;

enum class HitReactionState : std::uint8_t { None, React, Stagger, Fall };

// What the reactions use of the rest of the engine; each may be null. The application fills it.
struct HitReactions {
    Ragdolls* ragdolls = nullptr;
    Navigation* navigation = nullptr;
    Network* network = nullptr;
    // Sends an object event to the other players (the network's transport).
    std::function<void(entt::entity, const nlohmann::json&)> send_object_event;
};
using HitReactionServices = HitReactions;

// How a character takes one hit.
struct HitOptions {
    float strength = 1.0f;
    float mass = 75.0f;             // kg
    bool can_stagger = true;
    float stagger_threshold = 0.9f; // m/s of push
    bool can_fall = true;
    float fall_threshold = 3.0f;    // m/s of push
    float recover = 0.45f;          // s the springs take to settle
    float wounded = 3.0f;           // s the other hand clutches the wound; 0: never
    float brace = 0.8f;             // the ragdoll's motor strength as it falls
    float brace_time = 1.2f;
    float get_up_delay = -1.0f;     // -1: it stays down until told
    std::string get_up_front;       // the get-up clip lying face down
    std::string get_up_back;        // lying face up
};

// One bone that bends: a rotation vector (axis x angle, world) and its angular velocity.
struct ReactionBone {
    entt::entity entity{entt::null};
    glm::vec3 bend{0.0f};
    glm::vec3 spin{0.0f};
};

struct FootStep {
    glm::vec3 planted{0.0f};
    glm::vec3 from{0.0f}, to{0.0f};
    float time = -1.0f;             // step progress 0..1; -1: standing
};

// On a character that was hit.
struct HitReaction {
    bool looked_up = false;
    bool found = false;
    HumanoidBones bones;
    HitOptions options;
    std::vector<ReactionBone> reaction_bones;
    glm::vec3 push{0.0f};           // m/s, horizontal
    bool staggering = false;
    float stagger_time = 0.0f;
    float stagger_weight = 0.0f;
    float off_balance_time = 0.0f;
    std::int32_t step_count = 0;
    FootStep feet[2];               // left, right
    entt::entity wound_bone{entt::null};
    glm::vec3 wound_point{0.0f};    // in the wound bone's space
    float wound_time = 0.0f;
    std::int32_t wound_hand = -1;   // 0 left, 1 right
    bool replica = false;           // the last hit came from the host on a client
};

// Tells the character at `entity` it was hit at `point` with `impulse` (engine axes), on `part`
// (a bone, or null); `local` is true for a hit of this run, false for one another player sent.
HitReactionState ReactToHit(HitReactions& reactions, Scene& scene, PhysicsWorld* physics, entt::entity entity,
                            const glm::vec3& point, const glm::vec3& impulse, const HitOptions& options,
                            entt::entity part, bool local);
// A hit record another player sent ({"hit", "j", "bone", and the options}).
HitReactionState ReactToHitJson(HitReactions& reactions, Scene& scene, PhysicsWorld* physics, entt::entity entity,
                                const nlohmann::json& record);
// Once a frame after the physics step; true when a bone moved. Nothing for dt <= 0.
bool UpdateHitReactions(HitReactions& reactions, Scene& scene, PhysicsWorld* physics, float dt);
// "react", "stagger" or "fall"; null for None.
const char* HitReactionStateName(HitReactionState state);
bool IsStaggering(const Scene& scene, entt::entity e);
// kx::Staggered on the root and on the agents below it, or off.
void SetStaggered(Scene& scene, entt::entity root, bool on);
// The top of the entity's hierarchy, or the entity right under a streamed cell's root.
entt::entity CharacterRootOf(const Scene& scene, entt::entity e);
// The reaction bones of the character's component, found once; false without a humanoid.
bool ResolveHitBones(Scene& scene, entt::entity character, HitReaction& reaction);

} // namespace kx
