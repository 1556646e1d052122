// A limp character's bodies on Bullet: one capsule or sphere per part, placed on the animated
// pose with its speed, hinge and cone-twist joints between parts, joint friction, and the motors
// that hold an active ragdoll's pose for a moment.
#include <algorithm>
#include <cmath>

#include <btBulletDynamicsCommon.h>
#include <glm/glm.hpp>

#include "base/Log.h"
#include "physics/PhysicsImpl.h"
#include "physics/RagdollImpl.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace kx {

namespace {

using physics::Bt;
using physics::Glm;

constexpr float kSubstep = physics::kFixedStep;
constexpr float kMaxStartSpeed = 20.0f;
constexpr float kFrictionTorquePerKg = 0.5f;
constexpr float kSleepSpeed = 0.8f;   // Bullet's sleeping thresholds: m/s, rad/s
constexpr float kSleepTurn = 1.0f;

// A velocity capped at 20 (m/s or rad/s); one that isn't finite becomes zero.
glm::vec3 StartVelocity(const glm::vec3& v) {
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) return glm::vec3(0.0f);
    const float l = glm::length(v);
    return l > kMaxStartSpeed ? v * (kMaxStartSpeed / l) : v;
}

// What turns `from` into `to` as an angular velocity over dt (glm's angle and axis).
glm::vec3 AngularVelocity(const glm::quat& to, const glm::quat& from, float dt) {
    glm::quat q = to * glm::inverse(from);
    if (q.w < 0.0f) q = -q;
    const float w = std::clamp(q.w, -1.0f, 1.0f);
    const float angle = std::abs(w) <= 0.87758255f ? 2.0f * std::acos(w)
                                                   : 2.0f * std::asin(glm::length(glm::vec3(q.x, q.y, q.z)));
    if (!(angle > 0.00001f)) return glm::vec3(0.0f);
    const float s = 1.0f - w * w;
    const glm::vec3 axis = s <= 0.0f ? glm::vec3(0, 0, 1) : glm::vec3(q.x, q.y, q.z) / std::sqrt(s);
    return axis * angle / dt;
}

// The ragdoll's collision tag in the body's second user index: group in the high bits, the
// part's index and its parent's (plus one) below. Zero: no ragdoll.
constexpr int kPartBits = 8;
constexpr int kMostTaggedParts = (1 << kPartBits) - 1;
int RagdollTag(std::uint32_t group, int part, int parent) {
    const int g = static_cast<int>(group & 0x7FFFu) | 1;   // never zero
    return g << (2 * kPartBits) | (parent + 1) << kPartBits | part;
}

} // namespace

// Bullet's joints have no spring mode for their motors: this constraint drives the rotation of
// body B relative to body A toward a target (an implicit spring of stiffness k and damping c, its
// impulse clamped), or, with the pose motors off, holds the relative spin back like joint
// friction. Three angular rows for a cone joint, one along the axis for a hinge.
class RagdollMotor final : public btTypedConstraint {
public:
    RagdollMotor(btRigidBody& a, btRigidBody& b, const btQuaternion& target, bool hinge, const btVector3& axis_in_a,
                 float friction_impulse)
        : btTypedConstraint(MAX_CONSTRAINT_TYPE, a, b), target_(target), hinge_(hinge), axis_in_a_(axis_in_a),
          friction_(friction_impulse) {}

    // Spring strength a (torque limit): stiffness max(4a, 0.001), damping 0.8 sqrt(4a). Off at 0.
    void SetSpring(float a) {
        spring_on_ = a > 0.0f;
        stiffness_ = std::max(4.0f * a, 0.001f);
        damping_ = 0.8f * std::sqrt(std::max(0.0f, 4.0f * a));
        limit_ = a * kSubstep;
    }
    bool spring_on() const { return spring_on_; }

    void getInfo1(btConstraintInfo1* info) override {
        // A hinge's friction is its own motor's; a cone joint's is these rows.
        info->m_numConstraintRows = spring_on_ ? (hinge_ ? 1 : 3) : (hinge_ ? 0 : 3);
        info->nub = 6 - info->m_numConstraintRows;
    }

    void getInfo2(btConstraintInfo2* info) override {
        const btQuaternion qa = m_rbA.getOrientation(), qb = m_rbB.getOrientation();
        // The turn that takes B from where it is to where the target puts it, in world axes.
        btQuaternion err = (qa * target_) * qb.inverse();
        if (err.getW() < 0) err = -err;
        btVector3 rotation(0, 0, 0);
        const btScalar sin_half = btVector3(err.x(), err.y(), err.z()).length();
        if (sin_half > 1e-7f) {
            const btScalar angle = 2.0f * std::atan2(sin_half, err.getW());
            rotation = btVector3(err.x(), err.y(), err.z()) * (angle / sin_half);
        }
        const btScalar h = info->fps > 0 ? 1.0f / info->fps : kSubstep;
        const btScalar hk = h * stiffness_;
        const btScalar erp = spring_on_ ? hk / (hk + damping_) : 0.0f;
        const btScalar cfm = spring_on_ ? 1.0f / (h * (hk + damping_)) : 0.0f;
        const btScalar bound = spring_on_ ? limit_ : friction_;
        btVector3 axes[3] = {btVector3(1, 0, 0), btVector3(0, 1, 0), btVector3(0, 0, 1)};
        int rows = 3;
        if (hinge_) {
            axes[0] = m_rbA.getWorldTransform().getBasis() * axis_in_a_;
            rows = 1;
        }
        for (int r = 0; r < rows; ++r) {
            const int at = r * info->rowskip;
            for (int i = 0; i < 3; ++i) {
                info->m_J1angularAxis[at + i] = -axes[r][i];
                info->m_J2angularAxis[at + i] = axes[r][i];
            }
            info->m_constraintError[at] = info->fps * erp * rotation.dot(axes[r]);
            info->cfm[at] = cfm;
            info->m_lowerLimit[at] = -bound;
            info->m_upperLimit[at] = bound;
        }
    }

    void setParam(int, btScalar, int) override {}
    btScalar getParam(int, int) const override { return 0; }

private:
    btQuaternion target_;   // B's rotation in A's frame
    bool hinge_;
    btVector3 axis_in_a_;
    float friction_;        // impulse a substep
    bool spring_on_ = false;
    float stiffness_ = 0.001f, damping_ = 0.0f, limit_ = 0.0f;
};

void StabilizeRagdollMasses(const std::vector<std::int32_t>& parents, std::vector<float>& masses,
                            std::vector<glm::vec3>& inertias) {
    // A chain of bodies whose masses differ a lot, or whose parents turn more easily than the
    // children hanging from them, makes the joint solver jitter: it never comes to rest. Each
    // child is kept within 0.8 to 1.2 times its parent's mass (the chain's total mass kept), and
    // a parent's inertia about each axis is raised toward the sum of its children's largest
    // moments, to at most twice its own largest.
    constexpr float kMinMassRatio = 0.8f, kMaxMassRatio = 1.2f, kMaxInertiaIncrease = 2.0f;
    const std::size_t n = parents.size();
    if (masses.size() != n || inertias.size() != n) return;
    const auto parent_of = [&](std::size_t k) -> std::int32_t {
        const std::int32_t p = parents[k];
        return p >= 0 && static_cast<std::size_t>(p) < n && static_cast<std::size_t>(p) != k ? p : -1;
    };
    std::vector<bool> visited(n, false);
    std::vector<float> ratio(n, 1.0f), child_sum(n, 0.0f);
    std::vector<std::size_t> chain;
    chain.reserve(n);
    for (std::size_t first = 0; first < n; ++first) {
        if (visited[first] || parent_of(first) >= 0) continue;
        // The chain hanging from this root, breadth first.
        chain.clear();
        chain.push_back(first);
        visited[first] = true;
        for (std::size_t next = 0; next < chain.size(); ++next)
            for (std::size_t child = 0; child < n; ++child)
                if (!visited[child] && parent_of(child) == static_cast<std::int32_t>(chain[next])) {
                    visited[child] = true;
                    chain.push_back(child);
                }
        if (chain.size() == 1) continue;

        float total_ratio = 1.0f, total_mass = 0.0f;
        ratio[first] = 1.0f;
        for (std::size_t i = 1; i < chain.size(); ++i) {
            const std::size_t k = chain[i], p = static_cast<std::size_t>(parent_of(k));
            const float r = masses[p] > 0.0f ? masses[k] / masses[p] : kMaxMassRatio;
            ratio[k] = ratio[p] * std::clamp(r, kMinMassRatio, kMaxMassRatio);
            total_ratio += ratio[k];
        }
        for (std::size_t k : chain) total_mass += masses[k];
        const float mass_of_ratio = total_mass / total_ratio;
        for (std::size_t k : chain) {
            const float old_mass = masses[k];
            masses[k] = ratio[k] * mass_of_ratio;
            if (old_mass > 0.0f) inertias[k] *= masses[k] / old_mass;
            child_sum[k] = 0.0f;
        }
        // The children's largest principal moments, summed from the leaves up.
        for (std::size_t i = chain.size(); i-- > 1;) {
            const std::size_t k = chain[i], p = static_cast<std::size_t>(parent_of(k));
            const glm::vec3& d = inertias[k];
            child_sum[p] += std::max({d.x, d.y, d.z}) + child_sum[k];
        }
        for (std::size_t k : chain) {
            if (child_sum[k] == 0.0f) continue;
            glm::vec3& d = inertias[k];
            const float minimum = std::min(kMaxInertiaIncrease * std::max({d.x, d.y, d.z}), child_sum[k]);
            d = glm::max(d, glm::vec3(minimum));
        }
    }
}

namespace {

bool IsSphere(const RagdollDef::Part& part) { return part.shape == RagdollDef::Shape::Sphere; }
bool IsHinge(const RagdollDef::Part& part) { return part.joint == RagdollDef::Link::Hinge; }

// The armature's world matrix (identity without one), its rotation and scale, its mean scale,
// and the character's forward in world axes.
struct ArmatureFrame {
    glm::mat4 matrix{1.0f};
    glm::mat3 basis{1.0f};
    float scale = 1.0f;
    glm::vec3 forward{0.0f, 0.0f, 1.0f};
};

ArmatureFrame ArmatureFrameOf(const Scene& scene, const RagdollInstance& in) {
    ArmatureFrame frame;
    frame.matrix = in.armature != entt::null && scene.registry.valid(in.armature) ? scene.WorldMatrix(in.armature)
                                                                                   : glm::mat4(1.0f);
    frame.basis = glm::mat3(frame.matrix);
    frame.scale = (glm::length(frame.basis[0]) + glm::length(frame.basis[1]) + glm::length(frame.basis[2])) / 3.0f;
    const glm::vec3 forward = frame.basis * in.definition->forward;
    frame.forward = glm::length(forward) > 1e-12f ? glm::normalize(forward) : glm::vec3(0, 0, 1);
    return frame;
}

// Each part's body at the armature's rest: centred on its segment, its Y along it.
struct RagdollRest {
    std::vector<RagdollPose> poses;
    std::vector<float> lengths;      // of the segments, world
    std::vector<glm::vec3> pivots;   // the segments' first ends, where the joints to the parents sit
};

RagdollRest RestPoses(const RagdollDef& def, const ArmatureFrame& frame) {
    const std::size_t n = def.parts.size();
    RagdollRest rest{std::vector<RagdollPose>(n), std::vector<float>(n), std::vector<glm::vec3>(n)};
    for (std::size_t j = 0; j < n; ++j) {
        const RagdollDef::Part& p = def.parts[j];
        const glm::vec3 a = glm::vec3(frame.matrix * glm::vec4(p.a, 1.0f));
        const glm::vec3 b = glm::vec3(frame.matrix * glm::vec4(p.b, 1.0f));
        rest.lengths[j] = glm::length(b - a);
        const glm::vec3 along = rest.lengths[j] > 0.000001f ? (b - a) / rest.lengths[j] : glm::vec3(0, 1, 0);
        rest.poses[j] = {(a + b) * 0.5f, NormalizedOrIdentity(RotationBetween(glm::vec3(0, 1, 0), along))};
        rest.pivots[j] = a;
    }
    return rest;
}

// Each body in its bone and back, the bones' scales, the parts' radii, and the bodies where the
// animated pose has them now.
void FitBodiesToBones(const Scene& scene, RagdollInstance& in, const ArmatureFrame& frame, const RagdollRest& rest) {
    const RagdollDef& def = *in.definition;
    const std::size_t n = def.parts.size();
    in.body_in_bone.resize(n);
    in.bone_in_body.resize(n);
    in.bone_scales.resize(n);
    in.part_radii.resize(n);
    in.current_positions.resize(n);
    in.current_rotations.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const entt::entity e = in.part_entities[j];
        const RagdollPose bone = MatrixPose(frame.matrix * BoneToArmatureMatrix(scene, e, in.armature));
        const glm::quat inv = glm::inverse(bone.rotation);
        in.body_in_bone[j] = {inv * (rest.poses[j].position - bone.position), inv * rest.poses[j].rotation};
        const glm::quat back = glm::inverse(in.body_in_bone[j].rotation);
        in.bone_in_body[j] = {back * -in.body_in_bone[j].position, back};
        const glm::mat4 world = scene.WorldMatrix(e);
        in.bone_scales[j] = MatrixScale(world);
        in.part_radii[j] = frame.scale * def.parts[j].radius;
        const RagdollPose now = MatrixPose(world);
        in.current_positions[j] = now.position + now.rotation * in.body_in_bone[j].position;
        in.current_rotations[j] = NormalizedOrIdentity(now.rotation * in.body_in_bone[j].rotation);
    }
}

// The forward in the root body's frame, and the pose history starting at the pose now.
void StartPoseHistory(RagdollInstance& in, const ArmatureFrame& frame, const RagdollRest& rest) {
    in.forward_in_root = rest.poses.empty() ? frame.forward : glm::inverse(rest.poses[0].rotation) * frame.forward;
    in.previous_positions = in.net_positions = in.current_positions;
    in.previous_rotations = in.net_rotations = in.current_rotations;
}

// Where the character's root stands across the ground from the root body.
void KeepOwnerOffset(const Scene& scene, RagdollInstance& in) {
    const glm::vec3 owner = glm::vec3(scene.WorldMatrix(in.owner)[3]);
    in.owner_offset_x = owner.x - in.current_positions[0].x;
    in.owner_offset_z = owner.z - in.current_positions[0].z;
}

// The parts' shapes, masses and inertias, the chain's masses and inertias evened out.
struct PartShapes {
    std::vector<std::shared_ptr<physics::ColliderShape>> shapes;
    std::vector<float> masses;
    std::vector<glm::vec3> inertias;
    std::vector<float> half_heights;   // of the capsules; 0 for a sphere
};

PartShapes ShapeParts(const RagdollDef& def, const std::vector<float>& radii, const std::vector<float>& lengths) {
    const std::size_t n = def.parts.size();
    PartShapes made{std::vector<std::shared_ptr<physics::ColliderShape>>(n), std::vector<float>(n),
                    std::vector<glm::vec3>(n), std::vector<float>(n, 0.0f)};
    std::vector<std::int32_t> parents(n);
    for (std::size_t j = 0; j < n; ++j) {
        const RagdollDef::Part& p = def.parts[j];
        const float r = std::max(0.01f, radii[j]);
        if (!IsSphere(p)) made.half_heights[j] = std::max(0.01f, 0.5f * lengths[j] - 0.5f * r);
        made.shapes[j] = physics::MakeRoundShape(r, IsSphere(p) ? -1.0f : made.half_heights[j]);
        made.masses[j] = std::max(0.2f, def.mass * p.mass);
        made.inertias[j] = made.shapes[j]->volume > 0.0f
                               ? made.shapes[j]->principal_inertia * (made.masses[j] / made.shapes[j]->volume)
                               : glm::vec3(0.0f);
        parents[j] = p.parent;
    }
    StabilizeRagdollMasses(parents, made.masses, made.inertias);
    return made;
}

// The body of part j at the current pose, tagged with the ragdoll's group, not yet in the world.
std::unique_ptr<btRigidBody> MakePartBody(PhysicsWorld::Impl& m, const RagdollInstance& in, const PartShapes& made,
                                          std::size_t j, std::uint32_t group) {
    const float r = std::max(0.01f, in.part_radii[j]);
    btRigidBody::btRigidBodyConstructionInfo info(made.masses[j], nullptr, made.shapes[j]->bullet(), Bt(made.inertias[j]));
    info.m_startWorldTransform = btTransform(Bt(in.current_rotations[j]), Bt(in.current_positions[j]));
    info.m_friction = 0.8f;
    info.m_restitution = 0.05f;
    info.m_linearDamping = 0.0f;   // the step damps the world's bodies itself
    info.m_angularDamping = 0.0f;
    auto body = std::make_unique<btRigidBody>(info);
    body->setUserPointer(&m.listener);
    body->setUserIndex3(physics::kWorldBodyMark);
    if (in.definition->parts.size() <= static_cast<std::size_t>(kMostTaggedParts))
        body->setUserIndex2(RagdollTag(group, static_cast<int>(j), in.definition->parts[j].parent));
    // A part rests once its surface moves slower than Bullet's 0.8 m/s for the sleep time,
    // however small it is: Bullet's fixed 1 rad/s would keep a hand awake on the solver's
    // own noise (its spin about the long axis barely moves it), and with it the ragdoll.
    body->setSleepingThresholds(kSleepSpeed, std::max(kSleepTurn, kSleepSpeed / (r + made.half_heights[j])));
    // Swept-sphere continuous collision, so a fast limb doesn't pass through the floor.
    body->setCcdMotionThreshold(r);
    body->setCcdSweptSphereRadius(r);
    return body;
}

// The speed part j had between the pose as it went limp and the pose now, over `step`.
void GiveStartVelocity(btRigidBody& body, const RagdollInstance& in, std::size_t j, float step) {
    const RagdollPose& limp = in.limp_poses[j];
    const glm::vec3 previous = limp.position + limp.rotation * in.body_in_bone[j].position;
    const glm::quat previous_rotation = limp.rotation * in.body_in_bone[j].rotation;
    const glm::vec3 linear = StartVelocity((in.current_positions[j] - previous) / step) + in.options.velocity;
    const glm::vec3 angular = StartVelocity(AngularVelocity(in.current_rotations[j], previous_rotation, step));
    body.setLinearVelocity(Bt(linear));
    body.setAngularVelocity(Bt(angular));
}

// A body a part in the world's body table; false (the ones made freed) when the table is full.
bool AddPartBodies(PhysicsWorld::Impl& m, const RagdollInstance& in, const PartShapes& made, float step,
                   RagdollSimulation& sim) {
    for (std::size_t j = 0; j < in.definition->parts.size(); ++j) {
        std::unique_ptr<btRigidBody> body = MakePartBody(m, in, made, j, sim.group);
        GiveStartVelocity(*body, in, j, step);
        const PhysicsBodyId id = m.bodies.Add(std::move(body), made.shapes[j], physics::kMovingLayer, false);
        if (id == kNoBody) {
            for (PhysicsBodyId kept : sim.bodies) m.bodies.Destroy(kept);
            return false;
        }
        physics::BodySlot* slot = m.bodies.Find(id);
        slot->linear_damping = 0.05f;
        slot->angular_damping = 0.6f;
        sim.bodies.push_back(id);
        sim.masses.push_back(made.masses[j]);
    }
    return true;
}

// The axes x, y, z in the frame of a body at `rest`, as the columns of Bullet's basis.
btMatrix3x3 FrameIn(const RagdollPose& rest, const glm::vec3& x, const glm::vec3& y, const glm::vec3& z) {
    const glm::quat inv = glm::inverse(rest.rotation);
    const glm::vec3 lx = glm::normalize(inv * x), ly = glm::normalize(inv * y), lz = glm::normalize(inv * z);
    return btMatrix3x3(lx.x, ly.x, lz.x, lx.y, ly.y, lz.y, lx.z, ly.z, lz.z);
}

// Where a joint sits in its two bodies at the rest pose, and the child's bone direction.
struct JointPlace {
    const RagdollPose& parent_rest;
    const RagdollPose& child_rest;
    glm::vec3 point_in_parent;
    glm::vec3 point_in_child;
    glm::vec3 bone;   // world
};

// The hinge about the part's axis (made perpendicular to the bone), its limits and its friction
// motor; `hinge_axis` is the axis it turns about.
std::unique_ptr<btTypedConstraint> MakeHingeJoint(btRigidBody& parent, btRigidBody& child, const RagdollDef::Part& p,
                                                  const JointPlace& at, const ArmatureFrame& frame, float friction,
                                                  glm::vec3& hinge_axis) {
    glm::vec3 axis = frame.basis * p.axis;
    axis -= at.bone * glm::dot(axis, at.bone);
    hinge_axis = glm::length(axis) > 0.00001f ? glm::normalize(axis) : PerpendicularAxis(at.bone, frame.forward);
    // Bullet's hinge turns about the frames' Z; X is the bone, so the rest pose is angle 0.
    const glm::vec3 x = at.bone, z = hinge_axis, y = glm::cross(z, x);
    const btTransform fa(FrameIn(at.parent_rest, x, y, z), Bt(at.point_in_parent));
    const btTransform fb(FrameIn(at.child_rest, x, y, z), Bt(at.point_in_child));
    auto hinge = std::make_unique<btHingeConstraint>(parent, child, fa, fb);
    const float lo = glm::radians(std::clamp(p.min, -179.0f, 0.0f));
    const float hi = glm::radians(std::clamp(p.max, 0.0f, 179.0f));
    hinge->setLimit(lo, hi);
    hinge->enableAngularMotor(true, 0.0f, friction);
    return hinge;
}

// The swing-twist cone about the bone with the part's swing and twist limits.
std::unique_ptr<btTypedConstraint> MakeConeJoint(btRigidBody& parent, btRigidBody& child, const RagdollDef::Part& p,
                                                 const JointPlace& at, const ArmatureFrame& frame) {
    // Bullet's cone twists about the frames' X.
    const glm::vec3 x = at.bone, y = PerpendicularAxis(at.bone, frame.forward), z = glm::cross(x, y);
    const btTransform fa(FrameIn(at.parent_rest, x, y, z), Bt(at.point_in_parent));
    const btTransform fb(FrameIn(at.child_rest, x, y, z), Bt(at.point_in_child));
    auto cone = std::make_unique<btConeTwistConstraint>(parent, child, fa, fb);
    const float swing = glm::radians(std::clamp(p.swing, 0.0f, 170.0f));
    cone->setLimit(swing, swing, glm::radians(std::clamp(p.twist, 0.0f, 170.0f)));
    return cone;
}

// Part j's joint to its parent i and the motor holding the child's rotation in the parent's as
// it went limp.
void JoinToParent(PhysicsWorld::Impl& m, const RagdollInstance& in, const ArmatureFrame& frame, const RagdollRest& rest,
                  std::size_t i, std::size_t j, RagdollSimulation& sim) {
    const RagdollDef::Part& p = in.definition->parts[j];
    btRigidBody& parent = *m.bodies.Body(sim.bodies[i]);
    btRigidBody& child = *m.bodies.Body(sim.bodies[j]);
    const glm::vec3 pivot = rest.pivots[j];
    const JointPlace at{rest.poses[i], rest.poses[j],
                        glm::inverse(rest.poses[i].rotation) * (pivot - rest.poses[i].position),
                        glm::inverse(rest.poses[j].rotation) * (pivot - rest.poses[j].position),
                        glm::normalize(rest.poses[j].rotation * glm::vec3(0, 1, 0))};
    const float friction = kFrictionTorquePerKg * sim.masses[j] * kSubstep;
    glm::vec3 hinge_axis(1, 0, 0);
    std::unique_ptr<btTypedConstraint> joint = IsHinge(p)
                                                   ? MakeHingeJoint(parent, child, p, at, frame, friction, hinge_axis)
                                                   : MakeConeJoint(parent, child, p, at, frame);
    const glm::quat parent_inverse = glm::inverse(in.current_rotations[i]);
    const btQuaternion target = Bt(parent_inverse * in.current_rotations[j]);
    const glm::vec3 axis_in_parent = parent_inverse * hinge_axis;
    sim.joints.push_back(std::move(joint));
    sim.motors.push_back(std::make_unique<RagdollMotor>(parent, child, target, IsHinge(p), Bt(axis_in_parent), friction));
    sim.constraint_part.push_back(static_cast<std::int32_t>(j));
}

// The joints, in each body's frame at the rest pose: one for every part whose parent comes before it.
void JoinParts(PhysicsWorld::Impl& m, const RagdollInstance& in, const ArmatureFrame& frame, const RagdollRest& rest,
               RagdollSimulation& sim) {
    const RagdollDef& def = *in.definition;
    for (std::size_t j = 0; j < def.parts.size(); ++j) {
        const std::int32_t parent = def.parts[j].parent;
        if (parent < 0 || static_cast<std::size_t>(parent) >= j) continue;
        JoinToParent(m, in, frame, rest, static_cast<std::size_t>(parent), j, sim);
    }
}

// The bodies (awake) and constraints into Bullet's world, the bodies mapped to their entities;
// the instance owns the simulation from here.
void AddToWorld(PhysicsWorld& physics, PhysicsWorld::Impl& m, RagdollInstance& in,
                std::unique_ptr<RagdollSimulation> sim) {
    for (PhysicsBodyId id : sim->bodies) {
        btRigidBody* body = m.bodies.Body(id);
        m.world->addRigidBody(body, 1 << physics::kMovingLayer, -1);
        body->activate(true);
    }
    for (std::size_t c = 0; c < sim->joints.size(); ++c) {
        m.world->addConstraint(sim->joints[c].get(), false);
        m.world->addConstraint(sim->motors[c].get(), false);
    }
    for (std::size_t j = 0; j < in.definition->parts.size(); ++j) physics.MapBodyToEntity(sim->bodies[j], in.part_entities[j]);
    in.ragdoll = std::move(sim);
    in.step_stamp = physics.StepCount();
}

// Each part's share of the mass with everything hanging from it.
std::vector<float> SubtreeMasses(const RagdollDef& def) {
    const std::size_t n = def.parts.size();
    std::vector<float> subtree(n, 0.0f);
    for (std::size_t k = n; k-- > 0;) {
        subtree[k] += def.parts[k].mass;
        if (def.parts[k].parent >= 0) subtree[static_cast<std::size_t>(def.parts[k].parent)] += subtree[k];
    }
    return subtree;
}

// The parts from each sphere (the head) up to the root.
std::vector<bool> HeadChain(const RagdollDef& def) {
    std::vector<bool> head_chain(def.parts.size(), false);
    for (std::size_t k = 0; k < def.parts.size(); ++k) {
        if (!IsSphere(def.parts[k])) continue;
        for (std::int32_t at = static_cast<std::int32_t>(k); at >= 0; at = def.parts[static_cast<std::size_t>(at)].parent)
            head_chain[static_cast<std::size_t>(at)] = true;
    }
    return head_chain;
}

// A part below the root whose chain up to the root's child never meets the head's chain.
bool IsLegPart(const RagdollDef& def, const std::vector<bool>& head_chain, std::size_t k) {
    if (def.parts[k].parent < 0) return false;
    for (std::int32_t at = static_cast<std::int32_t>(k); at >= 0 && def.parts[static_cast<std::size_t>(at)].parent >= 0;
         at = def.parts[static_cast<std::size_t>(at)].parent)
        if (head_chain[static_cast<std::size_t>(at)]) return false;
    return true;
}

// What each pose motor holds up: the weight hanging from its joint, and half the body's on a leg.
std::vector<float> PoseMotorWeights(const RagdollDef& def, const RagdollSimulation& sim) {
    const std::vector<float> subtree = SubtreeMasses(def);
    const std::vector<bool> head_chain = HeadChain(def);
    std::vector<float> weights(sim.joints.size(), 0.0f);
    for (std::size_t c = 0; c < sim.constraint_part.size(); ++c) {
        const auto k = static_cast<std::size_t>(sim.constraint_part[c]);
        weights[c] = (def.mass * subtree[k] + (IsLegPart(def, head_chain, k) ? 0.5f * def.mass : 0.0f)) * 9.81f * 0.6f;
    }
    return weights;
}

// The impulse the limp call gave, on its bone's body (or the whole ragdoll), once.
void LandPendingImpulse(Ragdolls& ragdolls, RagdollInstance& in) {
    entt::entity target = in.limp_entity;
    for (std::size_t j = 0; j < in.definition->parts.size(); ++j)
        if (!in.options.bone.empty() && in.definition->parts[j].bone == in.options.bone) target = in.part_entities[j];
    const glm::vec3 impulse = in.options.impulse;
    in.options.impulse = glm::vec3(0.0f);
    ragdolls.AddImpulse(target, impulse, in.options.has_point ? std::optional(in.options.point) : std::nullopt);
}

} // namespace

void BuildRagdoll(Ragdolls& ragdolls, Scene& scene, PhysicsWorld& physics, RagdollInstance& in, float dt) {
    in.pending = false;
    const RagdollDef& def = *in.definition;
    const ArmatureFrame frame = ArmatureFrameOf(scene, in);
    const RagdollRest rest = RestPoses(def, frame);
    FitBodiesToBones(scene, in, frame, rest);
    StartPoseHistory(in, frame, rest);
    if (def.parts.empty()) return;
    KeepOwnerOffset(scene, in);
    if (in.options.replica) return;

    PhysicsWorld::Impl& m = ImplOf(physics);
    if (!m.world) {
        in.frozen = true;
        return;
    }
    auto sim = std::make_unique<RagdollSimulation>();
    sim->group = ragdolls.impl->next_group++;
    const PartShapes made = ShapeParts(def, in.part_radii, rest.lengths);
    if (!AddPartBodies(m, in, made, std::max(dt, 0.004166667f), *sim)) {
        Log(LogLevel::Warn, "Ragdoll: out of physics bodies");
        in.frozen = true;
        return;
    }
    JoinParts(m, in, frame, rest, *sim);
    AddToWorld(physics, m, in, std::move(sim));

    if (in.options.active > 0.0f) {
        in.constraint_weights = PoseMotorWeights(def, *in.ragdoll);
        in.motors_on = true;
        SetRagdollMotorStrength(ragdolls, in, in.options.active);
    }
    if (in.options.impulse != glm::vec3(0.0f)) LandPendingImpulse(ragdolls, in);
}

void SetRagdollMotorStrength(Ragdolls&, RagdollInstance& in, float x) {
    if (in.ragdoll) {
        for (std::size_t c = 0; c < in.ragdoll->motors.size() && c < in.constraint_weights.size(); ++c) {
            auto* motor = static_cast<RagdollMotor*>(in.ragdoll->motors[c].get());
            const float a = x > 0.001f ? x * in.constraint_weights[c] : 0.0f;
            motor->SetSpring(a);
            if (auto* hinge = dynamic_cast<btHingeConstraint*>(in.ragdoll->joints[c].get())) {
                // The hinge's own friction motor steps aside while the spring holds the pose.
                hinge->enableMotor(!motor->spring_on());
            }
        }
    }
    if (x <= 0.001f) in.motors_on = false;
}

void Ragdolls::Impl::ReadBodyPoses(RagdollInstance& in) {
    if (!in.ragdoll || !world) return;
    const PhysicsWorld::Impl& m = ImplOf(*world);
    for (std::size_t k = 0; k < in.ragdoll->bodies.size(); ++k) {
        const btRigidBody* body = m.bodies.Body(in.ragdoll->bodies[k]);
        if (!body) continue;
        const btTransform& t = body->getWorldTransform();
        in.current_positions[k] = Glm(t.getOrigin());
        in.current_rotations[k] = NormalizedOrIdentity(Glm(t.getRotation()));
    }
}

void Ragdolls::Impl::RemoveBodies(RagdollInstance& in) {
    if (!in.ragdoll) return;
    if (world) {
        for (entt::entity e : in.part_entities) world->RemoveJointsOf(e);
        for (entt::entity e : {in.limp_entity, in.owner, in.armature})
            if (e != entt::null) world->RemoveJointsOf(e);
        for (PhysicsBodyId id : in.ragdoll->bodies) world->ForgetBody(id);
        PhysicsWorld::Impl& m = ImplOf(*world);
        if (m.world) {
            for (auto& c : in.ragdoll->motors) m.world->removeConstraint(c.get());
            for (auto& c : in.ragdoll->joints) m.world->removeConstraint(c.get());
            for (PhysicsBodyId id : in.ragdoll->bodies)
                if (btRigidBody* body = m.bodies.Body(id)) m.world->removeRigidBody(body);
        }
        for (PhysicsBodyId id : in.ragdoll->bodies) m.bodies.Destroy(id);
    }
    in.ragdoll.reset();
}

bool RagdollAwake(const PhysicsWorld& physics, const RagdollInstance& in) {
    if (!in.ragdoll) return false;
    const PhysicsWorld::Impl& m = ImplOf(physics);
    for (PhysicsBodyId id : in.ragdoll->bodies)
        if (const btRigidBody* body = m.bodies.Body(id); body && body->isActive()) return true;
    return false;
}

void PushRagdoll(PhysicsWorld& physics, RagdollInstance& in, std::int32_t part, const glm::vec3& impulse,
                 const std::optional<glm::vec3>& point) {
    if (!in.ragdoll) return;
    PhysicsWorld::Impl& m = ImplOf(physics);
    if (part >= 0 && static_cast<std::size_t>(part) < in.ragdoll->bodies.size()) {
        btRigidBody* body = m.bodies.Body(in.ragdoll->bodies[static_cast<std::size_t>(part)]);
        if (!body) return;
        if (point) body->applyImpulse(Bt(impulse), Bt(*point) - body->getCenterOfMassPosition());
        else body->applyCentralImpulse(Bt(impulse));
        body->activate(true);
        return;
    }
    const glm::vec3 dv = impulse / std::max(1.0f, in.definition->mass);
    for (PhysicsBodyId id : in.ragdoll->bodies)
        if (btRigidBody* body = m.bodies.Body(id)) {
            body->setLinearVelocity(body->getLinearVelocity() + Bt(dv));
            body->activate(true);
        }
}

} // namespace kx
