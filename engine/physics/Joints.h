#pragma once
// The level's joints: one Bullet constraint for each kx::Joint whose bodies exist, measured after
// every substep and broken above its threshold, with the pairs of bodies kept from colliding.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include "physics/PairSet.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/Physics.h"

class btDiscreteDynamicsWorld;
class btTypedConstraint;

namespace kx {

class Scene;

namespace physics {
class BodyTable;
}

// What a joint's constraint is made from: its kind, its world-space frame and its limits, with
// Bullet's conventions (a lower limit above its upper one leaves the axis free; equal ones lock it).
struct JointSettings {
    static constexpr float kFreeLower = 1.0f, kFreeUpper = -1.0f;

    JointKind kind = JointKind::Point;
    glm::vec3 pivot{0.0f};
    // The constraint frame's X and Y axes (Z = X x Y): a hinge turns about Z, a slider slides and
    // a cone twists along X.
    glm::vec3 x{1.0f, 0.0f, 0.0f}, y{0.0f, 1.0f, 0.0f};
    // Hinge angle (radians) or slider travel (metres).
    float lower = kFreeLower, upper = kFreeUpper;
    // Piston and generic: translations along X, Y, Z, then rotations about them (radians).
    std::array<float, 6> axis_lower{kFreeLower, kFreeLower, kFreeLower, kFreeLower, kFreeLower, kFreeLower};
    std::array<float, 6> axis_upper{kFreeUpper, kFreeUpper, kFreeUpper, kFreeUpper, kFreeUpper, kFreeUpper};
    std::array<bool, 3> spring{false, false, false};
    glm::vec3 stiffness{0.0f}, damping{0.0f};
    // Cone: the half-angle of the swing and the twist half-range, radians.
    float swing = 0.0f, twist = 0.0f;
    // Distance: where it holds body A (its centre of mass) and the range it keeps it in.
    glm::vec3 anchor_a{0.0f};
    float min_distance = 0.0f, max_distance = 0.0f;
    // Solver iterations this joint asks for (0: the world's own).
    std::int32_t solver_steps = 0;
};

// The settings of a joint whose frame is already in the component; none for an unknown kind.
std::optional<JointSettings> MakeJointSettings(const Joint& joint, bool b_is_world, const glm::vec3& com_a);
// The name of a joint kind for messages ("?" for an unknown one).
const char* JointKindName(JointKind kind);

class Joints {
public:
    // Which body holds an entity: its own while it is in the simulation, else a ragdoll part's.
    using BodyLookup = std::function<PhysicsBodyId(entt::entity)>;

    // Joints this often without both bodies warn once.
    static constexpr std::int32_t kWaitWarning = 120;

    Joints(btDiscreteDynamicsWorld& world, const physics::BodyTable& bodies, BodyLookup lookup);
    ~Joints();
    Joints(const Joints&) = delete;
    Joints& operator=(const Joints&) = delete;

    // Drops joints whose entity, component or body's entity went, then builds every joint that
    // can be built.
    void Update(Scene& scene);
    // One build attempt.
    void Build(Scene& scene, entt::entity joint, Joint& component);
    static std::optional<JointSettings> MakeSettings(const Joint& joint, bool b_is_world, const glm::vec3& com_a) {
        return MakeJointSettings(joint, b_is_world, com_a);
    }
    // Copies the enabled flag and the motor onto a built constraint.
    static void ApplyState(const Joint& joint, btTypedConstraint& constraint);
    // Measures every built joint after a substep and breaks those over their threshold.
    void CheckBreaks(Scene& scene);
    // After a script changed a joint: applies it to the built constraint; the component or null.
    Joint* Apply(Scene& scene, entt::entity joint);
    // Breaks one joint (quietly: no event); true when it broke now.
    bool Break(Scene& scene, entt::entity joint, bool quiet);
    // Removes a built joint's constraint; it is built again when it can be.
    void Remove(entt::entity joint);
    // Removes every built joint that uses the entity's body.
    void RemoveFor(entt::entity e);
    // Removes every constraint and forgets every joint.
    void Clear();
    // Clear, and every joint component is to be built anew.
    void Reset(Scene& scene);
    // The joints that broke since the last call, in order.
    std::vector<entt::entity> TakeEvents();
    // Whether a joint keeps the two bodies from colliding (either order).
    bool IsNoCollidePair(PhysicsBodyId a, PhysicsBodyId b) const { return no_collide_.contains(PairKey(a, b)); }
    // Whether any joint keeps bodies apart (the narrow phase asks before every pair).
    bool HasNoCollidePairs() const { return !no_collide_.empty(); }
    // The stored entity while it lives, else the one of that name, else null.
    static entt::entity ResolveEnd(const Scene& scene, entt::entity stored, const std::string& name);

    std::size_t BuiltCount() const { return built_.size(); }
    // The built joint's constraint (null when not built), for tests and tools.
    btTypedConstraint* ConstraintOf(entt::entity joint) const;

    struct Built;

private:
    btDiscreteDynamicsWorld* world_;
    const physics::BodyTable* bodies_;
    BodyLookup lookup_;
    Built* Find(entt::entity joint) const;
    static std::uint64_t PairKey(PhysicsBodyId a, PhysicsBodyId b) {
        return static_cast<std::uint64_t>(a < b ? a : b) << 32 | (a < b ? b : a);
    }

    // The built joints, dense (the per-substep check walks them), and where each one sits.
    std::vector<std::unique_ptr<Built>> built_;
    std::unordered_map<entt::entity, std::size_t> slot_of_;
    physics::PairSet no_collide_;   // (smaller id << 32) | larger id
    std::vector<entt::entity> events_;
};

// The impulse a built joint's constraint took in the last substep, N s.
float JointImpulse(const Joint& joint, const Joints::Built& built);

} // namespace kx
