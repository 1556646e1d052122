#pragma once
// The private state of kx::Ragdolls, for its own sources and its tests. Bullet's types are only
// named here; the bodies live in the physics world's body table, the joints and motors here.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "physics/PhysicsWorld.h"
#include "physics/Ragdolls.h"
#include "scene/components/Transform.h"
#include "scene/components/Physics.h"

class btTypedConstraint;

namespace kx {

struct RagdollPose {
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

// The simulated side of a ragdoll: one body per part, one joint per part with a parent, and the
// motors that hold the pose of an active ragdoll.
struct RagdollSimulation {
    RagdollSimulation();
    ~RagdollSimulation();
    std::uint32_t group = 0;
    std::vector<PhysicsBodyId> bodies;                         // per part
    std::vector<std::unique_ptr<btTypedConstraint>> joints;    // per constraint
    std::vector<std::int32_t> constraint_part;                 // per constraint: its (child) part
    std::vector<std::unique_ptr<btTypedConstraint>> motors;    // per constraint
    std::vector<float> masses;                                 // per part
};

struct RagdollInstance {
    entt::entity limp_entity{entt::null};
    entt::entity owner{entt::null};
    entt::entity armature{entt::null};
    std::shared_ptr<RagdollDef> definition;
    LimpOptions options;                       // the pending impulse and the rest of the options
    std::vector<entt::entity> part_entities;   // per part
    std::vector<std::int32_t> bone_parts;      // per bone: its part or -1
    std::vector<entt::entity> bones;           // parents before children
    std::vector<std::int32_t> bone_parents;    // per bone; -1 under the armature
    std::vector<Transform> bone_locals;        // when it went limp
    std::vector<RagdollPose> limp_poses;       // per part: its bone's world pose when it went limp
    std::vector<RagdollPose> body_in_bone;     // per part
    std::vector<RagdollPose> bone_in_body;
    std::vector<glm::vec3> bone_scales;        // per part
    std::vector<float> part_radii;             // per part, world
    std::unique_ptr<RagdollSimulation> ragdoll;
    std::vector<float> constraint_weights;
    bool motors_on = false;
    bool pending = true;
    bool frozen = false;
    std::vector<glm::vec3> previous_positions, current_positions;
    std::vector<glm::quat> previous_rotations, current_rotations;
    std::uint64_t step_stamp = 0;
    std::vector<glm::vec3> net_positions;
    std::vector<glm::quat> net_rotations;
    bool net_settled = false;
    std::int32_t state = kRagdollLimp;
    float time_limp = 0.0f;
    float time_at_rest = 0.0f;
    float owner_offset_x = 0.0f, owner_offset_z = 0.0f;
    std::vector<glm::mat4> bone_worlds;
    std::vector<Transform> get_up_pose;
    float get_up_time = 0.0f;
    float get_up_blend_time = 0.6f;
    std::vector<entt::entity> disabled_bodies;
    glm::vec3 forward_in_root{0.0f, 0.0f, 1.0f};
};

struct Ragdolls::Impl {
    PhysicsWorld* world = nullptr;
    std::uint32_t next_group = 1;
    std::vector<std::unique_ptr<RagdollInstance>> instances;
    std::vector<entt::entity> got_up;
    std::vector<GetUpEvent> get_up_events;

    RagdollInstance* Find(entt::entity e) const;
    void ReadBodyPoses(RagdollInstance& instance);
    // The joints holding its entities go, its bodies leave the world and are freed.
    void RemoveBodies(RagdollInstance& instance);
};

// The bodies of a pending instance, from the character's current pose.
void BuildRagdoll(Ragdolls& ragdolls, Scene& scene, PhysicsWorld& physics, RagdollInstance& instance, float dt);
// Evens out a ragdoll's masses and inertias for a steady solve: along each chain a child weighs
// 0.8 to 1.2 times its parent (the total kept), and a parent's inertia about each axis is raised
// toward the sum of its children's largest (to at most twice its own largest). `parents` per
// part, -1 at a root.
void StabilizeRagdollMasses(const std::vector<std::int32_t>& parents, std::vector<float>& masses,
                            std::vector<glm::vec3>& inertias);
// The motors of every joint at `strength` (off at 0.001 or less).
void SetRagdollMotorStrength(Ragdolls& ragdolls, RagdollInstance& instance, float strength);
// True when a body of the ragdoll is awake.
bool RagdollAwake(const PhysicsWorld& physics, const RagdollInstance& instance);
// Adds to the linear velocity of every body; at the part's body (with the point) when part >= 0.
void PushRagdoll(PhysicsWorld& physics, RagdollInstance& instance, std::int32_t part, const glm::vec3& impulse,
                 const std::optional<glm::vec3>& point);

// The product of the local (rest) matrices from the joint up to, not including, the armature.
glm::mat4 BoneToArmatureMatrix(const Scene& scene, entt::entity joint, entt::entity armature);
RagdollPose MatrixPose(const glm::mat4& m);
// The subsystem's slerp: the shorter way, linear when nearly equal, normalised.
glm::quat RagdollSlerp(glm::quat a, glm::quat b, float t);

} // namespace kx
