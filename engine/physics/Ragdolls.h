#pragma once
// Ragdoll records by entity, and the operations scripts and the game call on them. Characters
// don't fall limp yet: until the ragdoll bodies are built, every operation answers "no ragdoll"
// (false, state 0, no part body, no bones).
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace kx {

class PhysicsWorld;
class Scene;

struct RagdollRecord {
    std::vector<uint32_t> bodies;
    std::vector<uint32_t> joints;
    bool active = false;
};

// How a character falls limp (GoLimp); vectors in engine axes.
struct LimpOptions {
    glm::vec3 impulse{0.0f};          // given to the body as it falls
    bool has_point = false;           // the impulse has a point of application
    glm::vec3 point{0.0f};
    std::string bone;                 // the bone that takes the impulse; empty: the root
    float blend = 0.1f;               // seconds into the ragdoll pose
    float get_up = -1.0f;             // seconds until it gets up by itself; negative: never
    std::string get_up_front;         // clip for getting up lying face down
    std::string get_up_back;          // clip for getting up lying face up
    float get_up_blend = 0.6f;
    bool replica = false;             // set when the network applies another player's event
    float active = 0.0f;              // strength of a powered ragdoll; 0: plain limp
    float active_time = 1.2f;         // seconds it stays powered
    std::int32_t reserved[3] = {0, 0, 0};
    float mass = 0.0f;                // 0: the definition's own
};

// Ragdoll states as RagdollState reports them.
inline constexpr std::int32_t kRagdollNone = 0;
inline constexpr std::int32_t kRagdollLimp = 1;
inline constexpr std::int32_t kRagdollGettingUp = 2;

class Ragdolls {
public:
    Ragdolls() = default;
    // Clears the hook it installed in the physics world (destroyed after it), then every ragdoll.
    ~Ragdolls();
    Ragdolls(const Ragdolls&) = delete;
    Ragdolls& operator=(const Ragdolls&) = delete;

    // Installs the world's reset hook, which forgets every ragdoll.
    void Attach(PhysicsWorld& world);
    void Clear();

    // Makes the character limp (powered while options.active > 0); one lying limp already only
    // takes the impulse. False when no ragdoll can be made.
    bool GoLimp(Scene& scene, PhysicsWorld& physics, entt::entity e, const LimpOptions& options);
    // Starts getting up with the clip over the blend; false unless it lies limp and unpowered.
    bool GetUp(Scene& scene, entt::entity e, const std::string& clip, float blend);
    // Gets up with the clip given at the fall for the way it lies; false without a record.
    bool GetUpAuto(Scene& scene, entt::entity e);
    // Gives a limp character the impulse (at the point when given); false unless it lies limp.
    bool AddImpulse(entt::entity e, const glm::vec3& impulse, const std::optional<glm::vec3>& point);
    // kRagdollNone, kRagdollLimp or kRagdollGettingUp.
    std::int32_t RagdollState(entt::entity e) const;
    // Lies limp, unpowered, and its bodies have rested a while.
    bool IsLimp(entt::entity e) const;
    // Lies limp and unpowered with its front turned upward.
    bool IsFaceUp(entt::entity e) const;
    // The body of a limp character's part, or none.
    std::optional<std::uint32_t> PartBody(entt::entity e) const;

    int32_t solver_iterations = 12;
    std::unordered_map<uint32_t, RagdollRecord> records;

private:
    PhysicsWorld* world_ = nullptr;
};

// The bone names of the ragdoll definition's parts for the entity's skeleton, in the
// definition's order; empty when there is none.
std::vector<std::string> RagdollBoneNames(const Scene& scene, entt::entity e);

} // namespace kx
