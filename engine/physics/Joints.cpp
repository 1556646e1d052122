// The level's joints on Bullet constraints: built once both bodies exist, measured after every
// substep, broken above their threshold (once, with one event), and dropped when a body goes.
#include "physics/Joints.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include <btBulletDynamicsCommon.h>
#include <BulletDynamics/ConstraintSolver/btGeneric6DofSpring2Constraint.h>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>

#include "base/Log.h"
#include "physics/BodyTable.h"
#include "physics/PhysicsImpl.h"
#include "scene/components/Physics.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"

namespace kx {

using physics::Bt;

namespace {

// The cap ApplyState gives a motor whose motor_max is zero or less, so the motor is in effect
// unlimited.
constexpr float kOpenLimit = BT_LARGE_FLOAT;
constexpr float kRadians = 0.017453292f;

// Keeps the distance between a point of body A and a point of body B within a range: one row,
// active only near an end of the range (Bullet has no such constraint).
class DistanceConstraint final : public btTypedConstraint {
public:
    // in_a and in_b are points in each body's centre-of-mass frame. MAX_CONSTRAINT_TYPE matches
    // neither the hinge nor the slider type, so ApplyState only sets the enabled flag on this
    // constraint.
    DistanceConstraint(btRigidBody& a, btRigidBody& b, const btVector3& in_a, const btVector3& in_b, float min_distance,
                       float max_distance)
        : btTypedConstraint(MAX_CONSTRAINT_TYPE, a, b), in_a_(in_a), in_b_(in_b), min_(min_distance),
          max_(max_distance) {}

    // Decides before each solve whether the row exists. With max 2 the row appears beyond 1.995;
    // between the two ends the constraint has no row and costs the solver nothing.
    void getInfo1(btConstraintInfo1* info) override {
        Measure();
        // A minimum of zero needs no row, since a distance can't fall below it.
        const bool at_end = distance_ > max_ - kNear || (min_ > 0.0f && distance_ < min_ + kNear);
        info->m_numConstraintRows = at_end ? 1 : 0;
        info->nub = at_end ? 5 : 6;
    }

    // Fills the one row that getInfo1 asked for. The row's speed is that of A's point relative to
    // B's along n, so a positive value means the points are moving apart.
    void getInfo2(btConstraintInfo2* info) override {
        Measure();
        const btVector3 rel_a = world_a_ - m_rbA.getCenterOfMassPosition();
        const btVector3 rel_b = world_b_ - m_rbB.getCenterOfMassPosition();
        // n points from B's point to A's. When the two coincide there is no direction to take, so
        // an arbitrary unit vector avoids dividing by zero.
        const btVector3 n = distance_ > SIMD_EPSILON ? (world_a_ - world_b_) / distance_ : btVector3(0, 1, 0);
        for (int i = 0; i < 3; ++i) {
            info->m_J1linearAxis[i] = n[i];
            info->m_J2linearAxis[i] = -n[i];
        }
        // A turning body moves its point too: the speed along n from a spin w is w · (rel x n),
        // which is why the angular parts are these cross products, negated for B.
        const btVector3 ca = rel_a.cross(n), cb = rel_b.cross(n);
        for (int i = 0; i < 3; ++i) {
            info->m_J1angularAxis[i] = ca[i];
            info->m_J2angularAxis[i] = -cb[i];
        }
        // Turns an error in metres into the speed that corrects it: erp is the share to mend in
        // one step and fps is one over the step. With a step of 0.01 s and erp 0.2, k is 20, so
        // 0.01 m of error asks for 0.2 m/s.
        const btScalar k = info->fps * info->erp;
        if (max_ - min_ < 1e-4f) {  // a rod
            // The ends are so close that one two-sided row holds both, with the impulse free to
            // take either sign.
            info->m_constraintError[0] = k * (max_ - distance_);
            info->m_lowerLimit[0] = -SIMD_INFINITY;
            info->m_upperLimit[0] = SIMD_INFINITY;
        } else if (distance_ > max_ - kNear) {  // pull in, never push
            // Just inside the end the error is still positive, so the points may part only as fast
            // as closes the gap. With max 2 and distance 1.997 the row allows k * 0.003; past 2
            // the value turns negative and draws them together.
            info->m_constraintError[0] = k * (max_ - distance_);
            info->m_lowerLimit[0] = -SIMD_INFINITY;
            info->m_upperLimit[0] = 0;
        } else {  // push out, never pull
            // The mirror of the case above: just outside the minimum the error is negative and
            // bounds the closing speed, and below the minimum it turns positive and drives the
            // points apart.
            info->m_constraintError[0] = k * (min_ - distance_);
            info->m_lowerLimit[0] = 0;
            info->m_upperLimit[0] = SIMD_INFINITY;
        }
        // No softness: the row is held rigidly instead of giving way under load.
        info->cfm[0] = 0;
    }

    // btTypedConstraint declares both as pure virtual, so they must exist; this constraint has no
    // parameters to set, and reads give zero.
    void setParam(int, btScalar, int) override {}
    btScalar getParam(int, int) const override { return 0; }

    float MinDistance() const { return min_; }
    float MaxDistance() const { return max_; }

private:
    // How close to an end, in metres, the row wakes up, so that it can slow the bodies before they
    // cross the end.
    static constexpr float kNear = 0.005f;

    // Refreshes the world points and the distance from the bodies' present poses. Both getInfo
    // calls run it, so neither relies on numbers left by an earlier step.
    void Measure() {
        world_a_ = m_rbA.getCenterOfMassTransform() * in_a_;
        world_b_ = m_rbB.getCenterOfMassTransform() * in_b_;
        distance_ = (world_a_ - world_b_).length();
    }

    btVector3 in_a_, in_b_;
    float min_, max_;
    btVector3 world_a_{0, 0, 0}, world_b_{0, 0, 0};
    btScalar distance_ = 0;
};

// Holds body A fixed in body B's frame. Bullet's own fixed constraint holds the joint's pivot,
// and its rows there are so coupled through a body on a long arm that the solver's iterations
// leave it sagging and its impulse first short, then overshooting as the sag is pulled back. Here
// the rows hold A's centre of mass along A's principal axes and A's turn about them: against the
// world they don't couple at all, so one pass of the solver holds the body exactly.
class FixedConstraint final : public btTypedConstraint {
public:
    // Takes the relative pose as it is at this moment, so both bodies must already stand where the
    // joint should hold them.
    FixedConstraint(btRigidBody& a, btRigidBody& b)
        : btTypedConstraint(MAX_CONSTRAINT_TYPE, a, b),
          a_in_b_(b.getCenterOfMassTransform().inverse() * a.getCenterOfMassTransform()) {}

    // All six rows are present at every step: three for the position of A's centre, then three for
    // its turn.
    void getInfo1(btConstraintInfo1* info) override {
        info->m_numConstraintRows = 6;
        info->nub = 0;
    }

    void getInfo2(btConstraintInfo2* info) override {
        const btTransform& a = m_rbA.getCenterOfMassTransform();
        const btTransform& b = m_rbB.getCenterOfMassTransform();
        // Where A should be now: B's present pose carrying the offset stored at construction.
        const btTransform target = b * a_in_b_;
        const btVector3 lever = a.getOrigin() - b.getOrigin();   // A's centre as a point of B
        const btVector3 moved = target.getOrigin() - a.getOrigin();
        // The rotation, in world space, that takes A from its present orientation to the target
        // one.
        btQuaternion turn = target.getRotation() * a.getRotation().inverse();
        // q and -q are the same rotation; the one with positive w is the shorter way round, so A
        // is never sent the long way back.
        if (turn.getW() < 0) turn = -turn;
        // For a small angle, twice the vector part is nearly the rotation vector: a turn of 0.2
        // rad gives 2 * sin(0.1) = 0.1997.
        const btVector3 turned = 2.0f * btVector3(turn.getX(), turn.getY(), turn.getZ());
        const btScalar k = info->fps * info->erp;
        const btMatrix3x3& axes = a.getBasis();
        // The solver's rows lie rowskip scalars apart, so row r starts at r * s in the axis arrays
        // and in the error array alike.
        const int s = info->rowskip;
        // Each pass fills one position row and one turn row along the same axis of A. The position
        // rows act at A's own centre, so they have no angular part for A, and the entries Bullet
        // zeroes beforehand stay as they are; B gets one from its lever.
        for (int row = 0; row < 3; ++row) {
            const btVector3 axis = axes.getColumn(row);
            const btVector3 across = lever.cross(axis);
            for (int i = 0; i < 3; ++i) {
                info->m_J1linearAxis[row * s + i] = axis[i];
                info->m_J2linearAxis[row * s + i] = -axis[i];
                info->m_J2angularAxis[row * s + i] = -across[i];
                info->m_J1angularAxis[(row + 3) * s + i] = axis[i];
                info->m_J2angularAxis[(row + 3) * s + i] = -axis[i];
            }
            // Both errors are measured from the present pose towards the target, so a positive
            // value drives A along the positive axis.
            info->m_constraintError[row * s] = k * moved.dot(axis);
            info->m_constraintError[(row + 3) * s] = k * turned.dot(axis);
        }
    }

    void setParam(int, btScalar, int) override {}
    btScalar getParam(int, int) const override { return 0; }

private:
    btTransform a_in_b_;   // A's centre-of-mass frame in B's, as built
};

// btMatrix3x3 takes its values row by row, so x, y and z end up as the columns. s.x and s.y must
// be perpendicular unit vectors, or the result isn't a rotation. For a motor s.x is the joint's
// normal and s.y its up, which makes z the joint's axis.
btTransform WorldFrame(const JointSettings& s) {
    const glm::vec3 z = glm::cross(s.x, s.y);
    const btMatrix3x3 basis(s.x.x, s.y.x, z.x, s.x.y, s.y.y, z.y, s.x.z, s.y.z, z.z);
    return btTransform(basis, Bt(s.pivot));
}

// Pivot, axis, normal and up from the joint node's world matrix (a degenerate matrix keeps the
// frame the joint had).
void TakeFrameFromNode(const glm::mat4& m, Joint& j) {
    // Taken before the checks below, so the pivot follows the node even when its axes can't be
    // used.
    j.pivot = glm::vec3(m[3]);
    const glm::vec3 x(m[0]), minus_z = -glm::vec3(m[2]);
    if (glm::length(x) < 1e-8f) return;
    const glm::vec3 axis = glm::normalize(x);
    // Removes the part of -Z that lies along the axis, so a sheared matrix still gives
    // perpendicular axes. An identity matrix gives axis (1,0,0), normal (0,0,-1) and up (0,1,0).
    const glm::vec3 normal = minus_z - axis * glm::dot(minus_z, axis);
    if (glm::length(normal) < 1e-8f) return;
    j.axis = axis;
    j.normal = glm::normalize(normal);
    j.up = glm::cross(j.axis, j.normal);
}

// The joint's motor within what the solver can take (an infinite speed turns its bodies' poses
// into NaN).
void KeepMotorInRange(const Scene& scene, entt::entity e, Joint& j) {
    const auto name = [&] { return scene.NameOf(e); };
    j.motor = physics::InRange(name, "motor", j.motor, -1e5f, 1e5f, 0.0f);
    j.motor_max = physics::InRange(name, "motor max", j.motor_max, -1e9f, 1e9f, 0.0f);
}

// A body the solver moves this substep (the world's fixed body never is).
bool Awake(const btRigidBody& body) { return !body.isStaticObject() && body.isActive(); }

// A null entity is neither alive nor dead. Joints held to the world have a null B, and Update must
// not take that for a deleted body.
bool Alive(const Registry& reg, entt::entity e) { return e != entt::null && reg.valid(e); }
bool Dead(const Registry& reg, entt::entity e) { return e != entt::null && !reg.valid(e); }

} // namespace

// The joint's world frame is expressed in both bodies at their present poses, so the pose at the
// time of the build is the joint's zero for angles, travel and springs. The caller owns the result
// and adds it to the world.
std::unique_ptr<btTypedConstraint> MakeJointConstraint(const JointSettings& s, btRigidBody& a, btRigidBody& b) {
    const btTransform world = WorldFrame(s);
    const btTransform in_a = a.getCenterOfMassTransform().inverse() * world;
    const btTransform in_b = b.getCenterOfMassTransform().inverse() * world;
    switch (s.kind) {
    case JointKind::Fixed: return std::make_unique<FixedConstraint>(a, b);
    case JointKind::Point: return std::make_unique<btPoint2PointConstraint>(a, b, in_a.getOrigin(), in_b.getOrigin());
    case JointKind::Hinge:
    case JointKind::Motor: {
        auto hinge = std::make_unique<btHingeConstraint>(a, b, in_a, in_b, false);
        // The default range, 1 to -1, fails this test and leaves the hinge free to turn.
        if (s.lower <= s.upper) hinge->setLimit(s.lower, s.upper);
        return hinge;
    }
    case JointKind::Slider: {
        auto slider = std::make_unique<btSliderConstraint>(a, b, in_a, in_b, true);
        // Set without a test, since a lower limit above the upper one already means free travel to
        // Bullet. The angular limits of zero stop the body from turning about the slide.
        slider->setLowerLinLimit(s.lower);
        slider->setUpperLinLimit(s.upper);
        slider->setLowerAngLimit(0);
        slider->setUpperAngLimit(0);
        return slider;
    }
    case JointKind::Piston:
    case JointKind::Generic: {
        auto six = std::make_unique<btGeneric6DofSpring2Constraint>(a, b, in_a, in_b, RO_XYZ);
        // Free axes are set as well: Bullet starts this constraint's translations locked at zero,
        // so a skipped one would stay locked.
        for (int axis = 0; axis < 6; ++axis) six->setLimit(axis, s.axis_lower[axis], s.axis_upper[axis]);
        for (int axis = 0; axis < 3; ++axis)
            if (s.spring[static_cast<size_t>(axis)]) {
                six->enableSpring(axis, true);
                six->setStiffness(axis, s.stiffness[axis]);
                six->setDamping(axis, s.damping[axis]);
                // Both frames come from one world frame, so an offset of zero is the place where
                // the joint was built, and the spring rests there.
                six->setEquilibriumPoint(axis, 0);
            }
        return six;
    }
    case JointKind::Cone: {
        auto cone = std::make_unique<btConeTwistConstraint>(a, b, in_a, in_b);
        // The same half-angle for both swing directions makes the cone round.
        cone->setLimit(s.swing, s.swing, s.twist);
        return cone;
    }
    case JointKind::Distance:
        // MakeJointSettings sets anchor_a to A's centre of mass, so A's point lies at its own
        // origin; B is held at the pivot.
        return std::make_unique<DistanceConstraint>(a, b, a.getCenterOfMassTransform().inverse() * Bt(s.anchor_a),
                                                    in_b.getOrigin(), s.min_distance, s.max_distance);
    default: return nullptr;
    }
}

// One built joint. It lives on the heap because Bullet keeps raw pointers to the constraint and to
// feedback, and these must stay put when Remove moves entries between slots. The constraint must
// leave the world before this is destroyed.
struct Joints::Built {
    std::unique_ptr<btTypedConstraint> constraint;
    btJointFeedback feedback{};
    entt::entity joint{entt::null};
    entt::entity a{entt::null}, b{entt::null};
    PhysicsBodyId body_a = kNoBody, body_b = kNoBody;   // kNoBody: the world
    std::uint64_t key = 0;                              // its no-collide pair, 0 when none
    JointKind kind = JointKind::Point;
    // The pivot in each body's centre-of-mass frame, from which JointImpulse works out the lever
    // arm.
    btVector3 pivot_in_a{0, 0, 0}, pivot_in_b{0, 0, 0};
};

// Keeps pointers to the world and the body table, so both must outlive this object: the destructor
// still removes constraints from the world.
Joints::Joints(btDiscreteDynamicsWorld& world, const physics::BodyTable& bodies, BodyLookup lookup)
    : world_(&world), bodies_(&bodies), lookup_(std::move(lookup)) {}

Joints::~Joints() { Clear(); }

// An empty name with no living entity gives null, which Build reads as the world when it is end B.
// A handle whose entity has gone falls back to the name.
entt::entity Joints::ResolveEnd(const Scene& scene, entt::entity stored, const std::string& name) {
    if (Alive(scene.registry, stored)) return stored;
    return name.empty() ? entt::entity{entt::null} : scene.FindEntity(name);
}

void Joints::Update(Scene& scene) {
    Registry& reg = scene.registry;
    Storage<Joint>& components = reg.storage<Joint>();
    // Collected first and removed afterwards, because Remove reorders built_ while this loop would
    // still be walking it.
    std::vector<entt::entity> gone;
    for (const auto& built : built_)
        if (!components.contains(built->joint) || Dead(reg, built->a) || Dead(reg, built->b))
            gone.push_back(built->joint);
    for (entt::entity joint : gone) Remove(joint);

    // Every joint built (none can be built twice): nothing waits.
    const std::size_t before = built_.size();
    // After the removals each built joint has its component, so equal counts mean that none is
    // left to build.
    if (components.size() == before) return;
    reg.view<Joint>().each([&](entt::entity joint, Joint& c) {
        if (c.broken || reg.all_of<Template>(joint) || slot_of_.count(joint)) return;
        // made outlives Remove, which tells a joint that lost a body for good from one that was
        // never built and may still find its bodies by name.
        if (c.made && (Dead(reg, c.body_a) || Dead(reg, c.body_b))) {
            c.broken = true;   // one of its bodies was deleted: no event
            return;
        }
        Build(scene, joint, c);
    });
    if (built_.size() > before)
        Log(LogLevel::Info, "Joints: %zu made (%zu in all)", built_.size() - before, built_.size());
}

// Can be called again at every step: until both bodies exist it only refreshes the frame and the
// ends and counts the wait. The constraint, the table entry and the no-collide pair are made only
// after all checks have passed.
void Joints::Build(Scene& scene, entt::entity joint, Joint& c) {
    if (c.frame_from_node) TakeFrameFromNode(scene.WorldMatrix(joint), c);
    c.body_a = ResolveEnd(scene, c.body_a, c.a);
    c.body_b = ResolveEnd(scene, c.body_b, c.b);
    // Tells a joint to the world from one whose B isn't there yet. With b set to a name that finds
    // nothing, names_b is true while the body is null, so the joint waits instead of being pinned
    // to the world.
    const bool names_b = c.body_b != entt::null || !c.b.empty();
    btRigidBody* a = c.body_a != entt::null ? bodies_->Body(lookup_(c.body_a)) : nullptr;
    btRigidBody* b = c.body_b != entt::null ? bodies_->Body(lookup_(c.body_b)) : nullptr;
    if (!a || (names_b && !b)) {
        // The count stops at INT_MAX instead of overflowing, and the equality test below lets the
        // warning through only as it passes kWaitWarning.
        if (c.wait_count < INT_MAX) ++c.wait_count;
        if (c.wait_count == kWaitWarning)
            Log(LogLevel::Warn, "Joint %s: still waiting for its bodies (%s, %s): do both have a body?",
                scene.NameOf(joint).c_str(), c.a.c_str(), c.b.empty() ? "the world" : c.b.c_str());
        return;
    }
    const std::optional<JointSettings> settings =
        MakeSettings(c, b == nullptr, physics::Glm(a->getCenterOfMassPosition()));
    if (!settings) return;
    if (a == b) {
        // Said once per joint: it is tried again at every step.
        if (!c.warned_same_body)
            Log(LogLevel::Warn, "Joint %s: both ends are the same body", scene.NameOf(joint).c_str());
        c.warned_same_body = true;
        return;
    }

    // Does nothing for a joint that isn't built; a direct call on a built one replaces its
    // constraint instead of adding a second.
    Remove(joint);
    auto built = std::make_unique<Built>();
    built->constraint = MakeJointConstraint(*settings, *a, b ? *b : btTypedConstraint::getFixedBody());
    if (!built->constraint) return;
    btTypedConstraint& constraint = *built->constraint;
    if (settings->solver_steps > 0) constraint.setOverrideNumSolverIterations(settings->solver_steps);
    constraint.setJointFeedback(&built->feedback);
    // Taken from the constraint's own bodies, so that for a joint to the world B is Bullet's fixed
    // body.
    const btTransform world_pivot(btMatrix3x3::getIdentity(), Bt(settings->pivot));
    built->pivot_in_a = (constraint.getRigidBodyA().getCenterOfMassTransform().inverse() * world_pivot).getOrigin();
    built->pivot_in_b = (constraint.getRigidBodyB().getCenterOfMassTransform().inverse() * world_pivot).getOrigin();
    // false leaves collisions between the two bodies on as far as Bullet is concerned; the pairs
    // in no_collide_ are what keeps them apart.
    world_->addConstraint(&constraint, false);
    c.made = true;
    // A sleeping body isn't solved, so without this the new joint would have no effect until
    // something else woke it.
    a->activate(true);
    if (b) b->activate(true);

    built->a = c.body_a;
    built->b = c.body_b;
    built->body_a = lookup_(c.body_a);
    built->body_b = b ? lookup_(c.body_b) : kNoBody;
    built->kind = c.kind;
    // A joint to the world has no second body and stores no pair. For bodies 7 and 3 the key is 3
    // << 32 | 7, whichever of them is A.
    if (!c.collide && b) {
        built->key = PairKey(built->body_a, built->body_b);
        no_collide_.insert(built->key);
        // Contacts the two already had are dropped with the pair's collision algorithm.
        btBroadphasePair* pair = world_->getPairCache()->findPair(a->getBroadphaseHandle(), b->getBroadphaseHandle());
        if (pair) world_->getPairCache()->cleanOverlappingPair(*pair, world_->getDispatcher());
    }
    // The clamp must come before ApplyState, which hands the motor's values to the constraint as
    // they stand.
    KeepMotorInRange(scene, joint, c);
    ApplyState(c, constraint);
    built->joint = joint;
    // The index is read before the push, so it is the slot the new entry is about to take.
    slot_of_[joint] = built_.size();
    built_.push_back(std::move(built));
}

void Joints::ApplyState(const Joint& joint, btTypedConstraint& constraint) {
    constraint.setEnabled(joint.enabled);
    // Both hinge and motor joints are hinge constraints, so this serves the two kinds; other types
    // get only the enabled flag.
    if (constraint.getConstraintType() == HINGE_CONSTRAINT_TYPE) {
        auto& hinge = static_cast<btHingeConstraint&>(constraint);
        // The hinge takes its cap as an impulse per step, so the torque is multiplied by the step.
        // The slider below takes a force, and its speed needs no change from degrees.
        const float impulse = joint.motor_max > 0.0f ? joint.motor_max * physics::kFixedStep : kOpenLimit;
        hinge.enableAngularMotor(joint.motor != 0.0f, joint.motor * kRadians, impulse);
    } else if (constraint.getConstraintType() == SLIDER_CONSTRAINT_TYPE) {
        auto& slider = static_cast<btSliderConstraint&>(constraint);
        slider.setPoweredLinMotor(joint.motor != 0.0f);
        slider.setTargetLinMotorVelocity(joint.motor);
        slider.setMaxLinMotorForce(joint.motor_max > 0.0f ? joint.motor_max : kOpenLimit);
    }
}

// The size of the linear and the angular impulse together, as the root of the sum of their
// squares: 3 and 4 give 5. The feedback holds forces and torques, so each is multiplied by the
// step.
float JointImpulse(const Joint&, const Joints::Built& built) {
    // Body A's side (B's where A is held on an axis, so its share reads short).
    const btJointFeedback& fb = built.feedback;
    const btTypedConstraint& c = *built.constraint;
    const bool side_a = c.getRigidBodyA().getLinearFactor() == btVector3(1, 1, 1);
    const btScalar h = physics::kFixedStep;
    const btVector3 force = (side_a ? fb.m_appliedForceBodyA : fb.m_appliedForceBodyB) * h;
    btScalar squared = force.length2();
    // Point and distance joints hold no turn, so the torque they show is only their force acting
    // on a lever, and the force alone counts.
    if (built.kind != JointKind::Point && built.kind != JointKind::Distance) {
        // The torque less the moment of the linear part about the body's centre.
        const btRigidBody& body = side_a ? c.getRigidBodyA() : c.getRigidBodyB();
        const btVector3 arm = body.getCenterOfMassTransform().getBasis() * (side_a ? built.pivot_in_a : built.pivot_in_b);
        // Bullet reports the torque about the body's centre. Taking away arm x force leaves the
        // turn the joint holds at its pivot, so a long arm alone doesn't add to the measure.
        const btVector3 turn = (side_a ? fb.m_appliedTorqueBodyA : fb.m_appliedTorqueBodyB) * h - arm.cross(force);
        squared += turn.length2();
    }
    return std::sqrt(squared);
}

void Joints::CheckBreaks(Scene& scene) {
    if (built_.empty()) return;
    Registry& reg = scene.registry;
    Storage<Joint>& components = reg.storage<Joint>();
    // Broken only after the walk, since Break takes entries out of built_ and may take further
    // joints with it.
    std::vector<entt::entity> over;
    for (const auto& built : built_) {
        const entt::entity joint = built->joint;
        Joint* c = components.try_get(joint);
        if (!c || !built->constraint->isEnabled()) continue;
        // Bodies asleep weren't solved: the joint holds what it held at its last solve.
        const btTypedConstraint& constraint = *built->constraint;
        // One waking body is enough for the joint to have been solved.
        if (!Awake(constraint.getRigidBodyA()) && !Awake(constraint.getRigidBodyB())) continue;
        c->impulse = JointImpulse(*c, *built);
        // A constraint the solver left out (a slack distance) reads as zero next time.
        built->feedback = btJointFeedback{};
        // A threshold of zero or less means the joint can't break from load. The comparison is
        // with the impulse of a single substep, not a force.
        if (c->break_force > 0.0f && c->impulse > c->break_force) over.push_back(joint);
    }
    for (entt::entity joint : over) {
        const Joint* c = reg.try_get<Joint>(joint);
        if (!c || c->broken) continue;   // a reach joint a broken link took with it
        Log(LogLevel::Info, "Joint %s (%s) broke: %.0f N s (it holds %.0f)", scene.NameOf(joint).c_str(),
            JointKindName(c->kind), double(c->impulse), double(c->break_force));
        Break(scene, joint, false);
    }
}

// Passes on only the enabled flag and the motor; changed limits or frames need a new build. For a
// joint not built yet nothing is lost, since Build applies the same state.
Joint* Joints::Apply(Scene& scene, entt::entity joint) {
    Joint* c = scene.registry.valid(joint) ? scene.registry.try_get<Joint>(joint) : nullptr;
    if (!c) return nullptr;
    if (Built* built = Find(joint)) {
        KeepMotorInRange(scene, joint, *c);
        ApplyState(*c, *built->constraint);
        built->constraint->getRigidBodyA().activate(true);
        built->constraint->getRigidBodyB().activate(true);
    }
    return c;
}

// Returns false for a joint already broken, which is what keeps it to one event. An unbuilt joint
// can be broken too, and Update then won't build it.
bool Joints::Break(Scene& scene, entt::entity joint, bool quiet) {
    Registry& reg = scene.registry;
    Joint* c = reg.valid(joint) ? reg.try_get<Joint>(joint) : nullptr;
    if (!c || c->broken) return false;
    // Reach joints skip this block, so the recursion goes one level deep. When link 2 breaks, the
    // reach joints with index 3 and up go with it, and those at 2 and below stay.
    if (c->chain != entt::null && !c->reach) {
        // The pieces beyond a broken link lose their hold on the rope's start.
        std::vector<entt::entity> beyond;
        reg.view<Joint>().each([&](entt::entity other, const Joint& o) {
            if (other != joint && o.chain == c->chain && o.reach && !o.broken && o.chain_index > c->chain_index)
                beyond.push_back(other);
        });
        for (entt::entity other : beyond) Break(scene, other, true);
    }
    c->made = true;
    c->broken = true;
    if (const Built* built = Find(joint)) {
        // The bodies are woken so that they start to move without the joint. This must come before
        // Remove, which destroys the entry that built points to.
        for (PhysicsBodyId id : {built->body_a, built->body_b})
            if (btRigidBody* body = bodies_->Body(id)) body->activate(true);
        Remove(joint);
    }
    if (!quiet) events_.push_back(joint);
    return true;
}

// Leaves the component alone, so Update can build the joint again. Takes constant time on average
// by moving the last entry into the gap.
void Joints::Remove(entt::entity joint) {
    const auto it = slot_of_.find(joint);
    if (it == slot_of_.end()) return;
    const std::size_t slot = it->second;
    slot_of_.erase(it);
    Built& built = *built_[slot];
    // The world holds a raw pointer, so the constraint has to leave it before the entry is
    // destroyed below.
    world_->removeConstraint(built.constraint.get());
    if (built.key) no_collide_.erase(built.key);
    // Of four entries, removing slot 1 moves slot 3 into it, and that joint's index must follow.
    // When the last entry itself goes, there is nothing to move.
    if (slot + 1 != built_.size()) {
        built_[slot] = std::move(built_.back());
        slot_of_[built_[slot]->joint] = slot;
    }
    built_.pop_back();
}

void Joints::RemoveFor(entt::entity e) {
    // Gathered first, because Remove changes the order of built_.
    std::vector<entt::entity> uses;
    for (const auto& built : built_)
        if (built->a == e || built->b == e) uses.push_back(built->joint);
    for (entt::entity joint : uses) Remove(joint);
}

// Constraints leave the world first, then their owners are destroyed. Events not yet taken are
// lost, and the components keep their made flag.
void Joints::Clear() {
    for (const auto& built : built_) world_->removeConstraint(built->constraint.get());
    built_.clear();
    slot_of_.clear();
    no_collide_.clear();
    events_.clear();
}

void Joints::Reset(Scene& scene) {
    Clear();
    // Without this, a joint whose old body entity is gone would be marked broken at the next
    // Update instead of looking for its ends by name again.
    scene.registry.view<Joint>().each([](Joint& c) { c.made = false; });
}

// Hands over the list and leaves an empty one, so each event is delivered once.
std::vector<entt::entity> Joints::TakeEvents() { return std::exchange(events_, {}); }

// The pointer is good only until the joint is removed, broken or built again.
btTypedConstraint* Joints::ConstraintOf(entt::entity joint) const {
    const Built* built = Find(joint);
    return built ? built->constraint.get() : nullptr;
}

// The result stays valid while other joints are added or removed, since only the owning pointers
// move between slots.
Joints::Built* Joints::Find(entt::entity joint) const {
    const auto it = slot_of_.find(joint);
    return it == slot_of_.end() ? nullptr : built_[it->second].get();
}

} // namespace kx
