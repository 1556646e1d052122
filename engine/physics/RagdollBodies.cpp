// A limp character's bodies on Bullet: one capsule or sphere per part, placed on the animated
// pose with its speed, hinge and cone-twist joints between parts, joint friction, and the motors
// that hold an active ragdoll's pose for a moment.
#include <algorithm>
#include <cmath>

#include <btBulletDynamicsCommon.h>
#include <glm/glm.hpp>

#include "core/Log.h"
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

void BuildRagdoll(Ragdolls& ragdolls, Scene& scene, PhysicsWorld& physics, RagdollInstance& in, float dt) {
    in.pending = false;
    const RagdollDef& def = *in.definition;
    const std::size_t n = def.parts.size();
    const glm::mat4 A = in.armature != entt::null && scene.registry.valid(in.armature) ? scene.WorldMatrix(in.armature)
                                                                                        : glm::mat4(1.0f);
    const glm::mat3 A3(A);
    const float sA = (glm::length(A3[0]) + glm::length(A3[1]) + glm::length(A3[2])) / 3.0f;

    std::vector<RagdollPose> rest(n);
    std::vector<float> lengths(n);
    std::vector<glm::vec3> pivots(n);
    in.body_in_bone.resize(n);
    in.bone_in_body.resize(n);
    in.bone_scales.resize(n);
    in.part_radii.resize(n);
    in.current_positions.resize(n);
    in.current_rotations.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const RagdollDef::Part& p = def.parts[j];
        const entt::entity e = in.part_entities[j];
        const glm::vec3 a = glm::vec3(A * glm::vec4(p.a, 1.0f)), b = glm::vec3(A * glm::vec4(p.b, 1.0f));
        lengths[j] = glm::length(b - a);
        const glm::vec3 d = lengths[j] > 0.000001f ? (b - a) / lengths[j] : glm::vec3(0, 1, 0);
        rest[j] = {(a + b) * 0.5f, NormalizedOrIdentity(RotationBetween(glm::vec3(0, 1, 0), d))};
        pivots[j] = a;
        const RagdollPose bone = MatrixPose(A * BoneToArmatureMatrix(scene, e, in.armature));
        const glm::quat inv = glm::inverse(bone.rotation);
        in.body_in_bone[j] = {inv * (rest[j].position - bone.position), inv * rest[j].rotation};
        const glm::quat back = glm::inverse(in.body_in_bone[j].rotation);
        in.bone_in_body[j] = {back * -in.body_in_bone[j].position, back};
        const glm::mat4 world = scene.WorldMatrix(e);
        in.bone_scales[j] = MatrixScale(world);
        in.part_radii[j] = sA * p.radius;
        const RagdollPose now = MatrixPose(world);
        in.current_positions[j] = now.position + now.rotation * in.body_in_bone[j].position;
        in.current_rotations[j] = NormalizedOrIdentity(now.rotation * in.body_in_bone[j].rotation);
    }
    glm::vec3 fw = A3 * def.forward;
    fw = glm::length(fw) > 1e-12f ? glm::normalize(fw) : glm::vec3(0, 0, 1);
    in.forward_in_root = n ? glm::inverse(rest[0].rotation) * fw : fw;
    in.previous_positions = in.net_positions = in.current_positions;
    in.previous_rotations = in.net_rotations = in.current_rotations;
    if (n == 0) return;
    const glm::vec3 owner = glm::vec3(scene.WorldMatrix(in.owner)[3]);
    in.owner_offset_x = owner.x - in.current_positions[0].x;
    in.owner_offset_z = owner.z - in.current_positions[0].z;
    if (in.options.replica) return;

    PhysicsWorld::Impl& m = ImplOf(physics);
    if (!m.world) {
        in.frozen = true;
        return;
    }
    auto sim = std::make_unique<RagdollSimulation>();
    sim->group = ragdolls.impl->next_group++;
    const float step = std::max(dt, 0.004166667f);
    const auto drop_made = [&] {
        for (PhysicsBodyId id : sim->bodies) m.bodies.Destroy(id);
    };
    // The shapes and their masses first: the chain's masses and inertias are then evened out.
    std::vector<std::shared_ptr<physics::ColliderShape>> shapes(n);
    std::vector<float> masses(n);
    std::vector<glm::vec3> inertias(n);
    std::vector<std::int32_t> parents(n);
    std::vector<float> half_heights(n, 0.0f);   // of the capsules
    for (std::size_t j = 0; j < n; ++j) {
        const RagdollDef::Part& p = def.parts[j];
        const float r = std::max(0.01f, in.part_radii[j]);
        if (p.shape != 1) half_heights[j] = std::max(0.01f, 0.5f * lengths[j] - 0.5f * r);
        shapes[j] = physics::MakeRoundShape(r, p.shape == 1 ? -1.0f : half_heights[j]);
        masses[j] = std::max(0.2f, def.mass * p.mass);
        inertias[j] = shapes[j]->volume > 0.0f ? shapes[j]->principal_inertia * (masses[j] / shapes[j]->volume)
                                               : glm::vec3(0.0f);
        parents[j] = p.parent;
    }
    StabilizeRagdollMasses(parents, masses, inertias);
    for (std::size_t j = 0; j < n; ++j) {
        const RagdollDef::Part& p = def.parts[j];
        const float r = std::max(0.01f, in.part_radii[j]);
        const std::shared_ptr<physics::ColliderShape>& shape = shapes[j];
        const float mass = masses[j];
        btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, shape->bullet(), Bt(inertias[j]));
        info.m_startWorldTransform = btTransform(Bt(in.current_rotations[j]), Bt(in.current_positions[j]));
        info.m_friction = 0.8f;
        info.m_restitution = 0.05f;
        info.m_linearDamping = 0.0f;   // the step damps the world's bodies itself
        info.m_angularDamping = 0.0f;
        auto body = std::make_unique<btRigidBody>(info);
        body->setUserPointer(&m.listener);
        body->setUserIndex3(physics::kWorldBodyMark);
        if (n <= static_cast<std::size_t>(kMostTaggedParts))
            body->setUserIndex2(RagdollTag(sim->group, static_cast<int>(j), p.parent));
        // A part rests once its surface moves slower than Bullet's 0.8 m/s for the sleep time,
        // however small it is: Bullet's fixed 1 rad/s would keep a hand awake on the solver's
        // own noise (its spin about the long axis barely moves it), and with it the ragdoll.
        body->setSleepingThresholds(kSleepSpeed, std::max(kSleepTurn, kSleepSpeed / (r + half_heights[j])));
        // Swept-sphere continuous collision, so a fast limb doesn't pass through the floor.
        body->setCcdMotionThreshold(r);
        body->setCcdSweptSphereRadius(r);

        const RagdollPose& limp = in.limp_poses[j];
        const glm::vec3 previous = limp.position + limp.rotation * in.body_in_bone[j].position;
        const glm::quat previous_rotation = limp.rotation * in.body_in_bone[j].rotation;
        const glm::vec3 linear = StartVelocity((in.current_positions[j] - previous) / step) + in.options.velocity;
        const glm::vec3 angular = StartVelocity(AngularVelocity(in.current_rotations[j], previous_rotation, step));
        body->setLinearVelocity(Bt(linear));
        body->setAngularVelocity(Bt(angular));

        const PhysicsBodyId id = m.bodies.Add(std::move(body), shape, physics::kMovingLayer, false);
        if (id == kNoBody) {
            drop_made();
            Log("warn ", "Ragdoll: out of physics bodies");
            in.frozen = true;
            return;
        }
        physics::BodySlot* slot = m.bodies.Find(id);
        slot->linear_damping = 0.05f;
        slot->angular_damping = 0.6f;
        sim->bodies.push_back(id);
        sim->masses.push_back(mass);
    }

    // The joints, in each body's frame at the rest pose.
    const auto frame_in = [&](std::size_t k, const glm::vec3& x, const glm::vec3& y, const glm::vec3& z) {
        const glm::quat inv = glm::inverse(rest[k].rotation);
        const glm::vec3 lx = glm::normalize(inv * x), ly = glm::normalize(inv * y), lz = glm::normalize(inv * z);
        return btMatrix3x3(lx.x, ly.x, lz.x, lx.y, ly.y, lz.y, lx.z, ly.z, lz.z);
    };
    for (std::size_t j = 0; j < n; ++j) {
        const RagdollDef::Part& p = def.parts[j];
        if (p.parent < 0 || static_cast<std::size_t>(p.parent) >= j) continue;
        const auto i = static_cast<std::size_t>(p.parent);
        btRigidBody& parent = *m.bodies.Body(sim->bodies[i]);
        btRigidBody& child = *m.bodies.Body(sim->bodies[j]);
        const glm::vec3 pivot = pivots[j];
        const glm::vec3 t = glm::normalize(rest[j].rotation * glm::vec3(0, 1, 0));
        const glm::vec3 point1 = glm::inverse(rest[i].rotation) * (pivot - rest[i].position);
        const glm::vec3 point2 = glm::inverse(rest[j].rotation) * (pivot - rest[j].position);
        const float friction = kFrictionTorquePerKg * sim->masses[j] * kSubstep;
        std::unique_ptr<btTypedConstraint> joint;
        glm::vec3 hinge_axis(1, 0, 0);
        if (p.joint == 1) {
            glm::vec3 axis = A3 * p.axis;
            axis -= t * glm::dot(axis, t);
            hinge_axis = glm::length(axis) > 0.00001f ? glm::normalize(axis) : PerpendicularAxis(t, fw);
            // Bullet's hinge turns about the frames' Z; X is the bone, so the rest pose is angle 0.
            const glm::vec3 x = t, z = hinge_axis, y = glm::cross(z, x);
            const btTransform fa(frame_in(i, x, y, z), Bt(point1)), fb(frame_in(j, x, y, z), Bt(point2));
            auto hinge = std::make_unique<btHingeConstraint>(parent, child, fa, fb);
            const float lo = glm::radians(std::clamp(p.min, -179.0f, 0.0f));
            const float hi = glm::radians(std::clamp(p.max, 0.0f, 179.0f));
            hinge->setLimit(lo, hi);
            hinge->enableAngularMotor(true, 0.0f, friction);
            joint = std::move(hinge);
        } else {
            // Bullet's cone twists about the frames' X.
            const glm::vec3 x = t, y = PerpendicularAxis(t, fw), z = glm::cross(x, y);
            const btTransform fa(frame_in(i, x, y, z), Bt(point1)), fb(frame_in(j, x, y, z), Bt(point2));
            auto cone = std::make_unique<btConeTwistConstraint>(parent, child, fa, fb);
            const float swing = glm::radians(std::clamp(p.swing, 0.0f, 170.0f));
            cone->setLimit(swing, swing, glm::radians(std::clamp(p.twist, 0.0f, 170.0f)));
            joint = std::move(cone);
        }
        // The pose the motors hold: the child's rotation in the parent's as it went limp.
        const btQuaternion target = Bt(glm::inverse(in.current_rotations[i]) * in.current_rotations[j]);
        const glm::vec3 axis_in_parent = glm::inverse(in.current_rotations[i]) * hinge_axis;
        auto motor = std::make_unique<RagdollMotor>(parent, child, target, p.joint == 1, Bt(axis_in_parent), friction);
        sim->joints.push_back(std::move(joint));
        sim->motors.push_back(std::move(motor));
        sim->constraint_part.push_back(static_cast<std::int32_t>(j));
    }

    for (PhysicsBodyId id : sim->bodies) {
        btRigidBody* body = m.bodies.Body(id);
        m.world->addRigidBody(body, 1 << physics::kMovingLayer, -1);
        body->activate(true);
    }
    for (std::size_t c = 0; c < sim->joints.size(); ++c) {
        m.world->addConstraint(sim->joints[c].get(), false);
        m.world->addConstraint(sim->motors[c].get(), false);
    }
    for (std::size_t j = 0; j < n; ++j) physics.MapBodyToEntity(sim->bodies[j], in.part_entities[j]);
    in.ragdoll = std::move(sim);
    in.step_stamp = physics.StepCount();

    if (in.options.active > 0.0f) {
        // Subtree masses, the head chain, the legs.
        std::vector<float> subtree(n, 0.0f);
        for (std::size_t k = n; k-- > 0;) {
            subtree[k] += def.parts[k].mass;
            if (def.parts[k].parent >= 0) subtree[static_cast<std::size_t>(def.parts[k].parent)] += subtree[k];
        }
        std::vector<bool> head_chain(n, false);
        for (std::size_t k = 0; k < n; ++k) {
            if (def.parts[k].shape != 1) continue;
            for (std::int32_t at = static_cast<std::int32_t>(k); at >= 0; at = def.parts[static_cast<std::size_t>(at)].parent)
                head_chain[static_cast<std::size_t>(at)] = true;
        }
        const auto leg = [&](std::size_t k) {
            if (def.parts[k].parent < 0) return false;
            for (std::int32_t at = static_cast<std::int32_t>(k); at >= 0 && def.parts[static_cast<std::size_t>(at)].parent >= 0;
                 at = def.parts[static_cast<std::size_t>(at)].parent)
                if (head_chain[static_cast<std::size_t>(at)]) return false;
            return true;
        };
        in.constraint_weights.assign(in.ragdoll->joints.size(), 0.0f);
        for (std::size_t c = 0; c < in.ragdoll->constraint_part.size(); ++c) {
            const auto k = static_cast<std::size_t>(in.ragdoll->constraint_part[c]);
            in.constraint_weights[c] = (def.mass * subtree[k] + (leg(k) ? 0.5f * def.mass : 0.0f)) * 9.81f * 0.6f;
        }
        in.motors_on = true;
        SetRagdollMotorStrength(ragdolls, in, in.options.active);
    }

    if (in.options.impulse != glm::vec3(0.0f)) {
        entt::entity target = in.limp_entity;
        for (std::size_t j = 0; j < n; ++j)
            if (!in.options.bone.empty() && def.parts[j].bone == in.options.bone) target = in.part_entities[j];
        const glm::vec3 impulse = in.options.impulse;
        in.options.impulse = glm::vec3(0.0f);
        ragdolls.AddImpulse(target, impulse, in.options.has_point ? std::optional(in.options.point) : std::nullopt);
    }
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
