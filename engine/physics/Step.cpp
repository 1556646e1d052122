// The physics step: one rendered frame as fixed substeps of 1/60 s, and the write-back of the
// dynamic bodies' poses blended between the last two substeps.
#include "physics/PhysicsImpl.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/Log.h"
#include "base/Rotations.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"

namespace kx {

using namespace physics;

namespace {

using Clock = std::chrono::steady_clock;

constexpr float kMaxLinearSpeed = 500.0f;
// 47.1 rad/s, which is 45 degrees in one substep.
constexpr float kMaxAngularSpeed = 0.25f * 3.14159265f * 60.0f;
// A longer frame is stepped as if it had lasted this long, which bounds the substeps one slow
// frame can cost.
constexpr float kMaxFrame = 0.4f;
constexpr float kJumpDistance = 50.0f;       // m/s a kinematic body may follow; farther, it is placed
constexpr float kJumpTurn = 26.18f;          // rad/s (1,500 degrees a second)
// Metres per second for each metre of error. With the hold point at rest, the 20 m/s cap is
// reached about 1.67 m away.
constexpr float kHoldGain = 12.0f;
constexpr float kHoldMaxSpeed = 20.0f;
// Applied to the vector part of a quaternion, which is the sine of half the angle, so a small turn
// closes by about half in each substep: 0.2 rad gives about 6 rad/s, or 0.1 rad in 1/60 s.
constexpr float kHoldTurnGain = 59.999996f;
constexpr float kHoldReach = 4.0f;
constexpr float kHoldPointMaxSpeed = 15.0f;

float Milliseconds(Clock::duration d) { return std::chrono::duration<float, std::milli>(d).count(); }

glm::vec3 CapLength(const glm::vec3& v, float most) {
    const float length = glm::length(v);
    return length > most ? v * (most / length) : v;
}

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

} // namespace

namespace physics {

// The rise and drag of a body in water: the fluid pushes up on the part below the surface, with
// the weight of the fluid it displaces, and drags the body toward the fluid's own velocity.
void ApplyBuoyancyImpulse(btRigidBody& body, const ColliderShape& shape, const glm::vec3& surface_point,
                          const glm::vec3& surface_normal, float buoyancy, float linear_drag, float angular_drag,
                          const glm::vec3& fluid_velocity, const glm::vec3& gravity, float h) {
    // Written as negated comparisons so that NaN is turned away too. A body of infinite mass or a
    // shape without volume would otherwise lead to a division by zero below.
    if (!(body.getInvMass() > 0.0f) || !(shape.volume > 0.0f)) return;
    const float normal_length = glm::length(surface_normal);
    if (!(normal_length > 0.0f)) return;
    const glm::vec3 up = surface_normal / normal_length;
    // The plane in the shape's frame.
    const Frame pose = Glm(body.getWorldTransform()) * shape.shape_in_body;
    const Frame to_shape = Inverse(pose);
    // The point goes through the whole frame, but the normal is a direction and takes the rotation
    // only.
    const SubmergedPart part = SubmergedVolume(shape, to_shape * surface_point, to_shape.rotation * up);
    if (part.volume < 1e-6f) return;
    const float fraction = std::min(1.0f, part.volume / shape.volume);
    const float mass = 1.0f / body.getInvMass();
    // The density is chosen relative to the body's own, so `buoyancy` is the lift over the weight
    // when fully submerged. Mass 10, volume 0.02 and buoyancy 2 give 1000; with half the volume
    // under, 10 units of mass are displaced and the body floats level there.
    const float fluid_density = buoyancy * mass / shape.volume;
    const glm::vec3 centre = pose * part.centre;
    const glm::vec3 com = Glm(body.getCenterOfMassPosition());

    // The displaced fluid's weight, pointing against gravity.
    glm::vec3 impulse = -fluid_density * part.volume * gravity * h;
    // Drag over the submerged area facing the flow, never more than stops the body relative to it.
    const glm::vec3 relative = fluid_velocity - Glm(body.getVelocityInLocalPoint(Bt(centre - com)));
    const float speed = glm::length(relative);
    if (speed > 1e-6f) {
        const glm::vec3 half = (shape.bounds_max - shape.bounds_min) * 0.5f;
        const glm::vec3 dir = glm::inverse(pose.rotation) * (relative / speed);
        // The faces of the shape's bounding box, 4 * half * half each, weighted by how squarely
        // they meet the flow, then scaled by the submerged fraction.
        const float area = 4.0f * fraction * (std::fabs(dir.x) * half.y * half.z + std::fabs(dir.y) * half.x * half.z +
                                              std::fabs(dir.z) * half.x * half.y);
        glm::vec3 drag = 0.5f * fluid_density * linear_drag * area * speed * relative * h;
        const float change = glm::length(drag) * body.getInvMass();
        // An explicit step with strong drag could overshoot and reverse the motion. If the drag
        // would change the speed by 6 while the relative speed is 2, it is cut to a third.
        if (change > speed) drag *= speed / change;
        impulse += drag;
    }
    // Applied at the centre of the submerged part, so a body that is deeper on one side is also
    // turned.
    body.applyImpulse(Bt(impulse), Bt(centre - com));
    const float slow = std::clamp(angular_drag * fraction * h, 0.0f, 1.0f);
    body.setAngularVelocity(body.getAngularVelocity() * (1.0f - slow));
    // Bullet doesn't integrate sleeping bodies, so without this the impulse would not move one.
    body.activate(true);
}

} // namespace physics

namespace {

// Kinematic bodies (and moving triggers) follow their entities, arriving at the last planned substep.
void FollowKinematics(PhysicsWorld::Impl& m, const Registry& reg, int k, int planned) {
    const float h = kFixedStep;
    btAlignedObjectArray<btRigidBody*>& moving = m.world->getNonStaticRigidBodies();
    for (int i = 0; i < moving.size(); ++i) {
        btRigidBody& body = *moving[i];
        if (!body.isKinematicObject()) continue;
        const BodySlot* slot = m.bodies.Find(m.BodyIdOf(body));
        if (!slot || !slot->record) continue;
        const BodyRecord& record = *slot->record;
        const entt::entity e = slot->entity;
        const bool moved_by_others = record.kind == BodyMotion::Kinematic || record.kind == BodyMotion::Trigger;
        if (!moved_by_others || !record.in_simulation || !reg.valid(e)) continue;
        const WorldTransform* wt = reg.try_get<WorldTransform>(e);
        if (!wt) continue;
        const glm::vec3 target(wt->world[3]);
        const glm::quat target_rotation = MatrixRotation(wt->world);
        const Frame now = m.PoseOf(body, *slot->shape);
        const float distance = glm::length(target - now.position);
        // A quaternion and its negative are the same rotation, hence the absolute value. The min
        // keeps rounding just above 1 from making acos return NaN.
        const float angle = 2.0f * std::acos(std::min(1.0f, std::fabs(glm::dot(now.rotation, target_rotation))));
        // Already there (to within rounding): a body left alone may fall asleep, and what rests
        // on it with it.
        if (distance < 1e-5f && angle < 1e-4f) continue;
        // Substeps left, this one included. With 3 planned the body covers 1/3, then 1/2, then all
        // of what remains, which makes three equal moves.
        const int r = std::max(1, planned - (k - 1));
        const float span = static_cast<float>(r) * h;
        // The limits scale with the time left: in a single remaining substep a body may move about
        // 0.83 m before it is placed instead of moved.
        if (distance > kJumpDistance * span || angle > kJumpTurn * span) {
            const btTransform placed = m.BodyFrameFor(*slot->shape, target, target_rotation);
            body.setWorldTransform(placed);
            // Bullet derives a kinematic body's velocity from the gap between this transform and
            // the world one. Setting both leaves no gap, so a jump doesn't fling what touches the
            // body.
            body.setInterpolationWorldTransform(placed);
            body.setLinearVelocity(btVector3(0, 0, 0));
            body.setAngularVelocity(btVector3(0, 0, 0));
        } else {
            const float t = 1.0f / static_cast<float>(r);
            // Bullet takes the kinematic velocity from the move of the body frame over the substep.
            body.setWorldTransform(m.BodyFrameFor(*slot->shape, glm::mix(now.position, target, t),
                                                  SlerpShorter(now.rotation, target_rotation, t)));
        }
        body.activate(true);
    }
}

// The carried body is pulled toward the hold point and turned toward the hold rotation; it is
// let go when its entity or body went, or when it is pulled more than 4 m away.
void DriveHeldBody(PhysicsWorld& w, PhysicsWorld::Impl& m, const Registry& reg, int k, int planned, float leftover) {
    if (w.held_entity == entt::null) return;
    const BodyRecord* record = m.FindBody(w.held_entity);
    btRigidBody* body = record ? m.RigidBody(*record) : nullptr;
    // This check comes before any use of the body: the entity or its body may have gone since the
    // last substep, and the carry then ends quietly.
    if (!record || !reg.valid(w.held_entity) || !body) {
        w.held_entity = entt::null;
        return;
    }
    const float h = kFixedStep;
    const glm::vec3 p = Glm(body->getCenterOfMassPosition());
    // The time from the hold point to the end of this substep, set so that the blended pose, not
    // the last substep's, meets the hold point. With 2 planned and a quarter step left over, the
    // substeps aim at -0.25h and 0.75h; the write-back blends them at 0.25, which gives 0.
    const float ahead = (1.0f - leftover / h - static_cast<float>(planned - k)) * h;
    const glm::vec3 u = w.hold_velocity;
    body->setLinearVelocity(Bt(CapLength(u + (w.hold_point + ahead * u - p) * kHoldGain, kHoldMaxSpeed)));
    glm::quat target = w.holder_rotation * w.hold_offset;
    const float length = glm::length(target);
    target = length > 0.0f ? target / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    const glm::quat rotation = m.PoseOf(*body, *m.Slot(*record)->shape).rotation;
    glm::quat turn = target * glm::inverse(rotation);
    // The same rotation with its sign flipped; a negative w would send the body the long way
    // round.
    if (turn.w < 0.0f) turn = -turn;
    body->setAngularVelocity(Bt(CapLength(glm::vec3(turn.x, turn.y, turn.z) * kHoldTurnGain, kHoldMaxSpeed)));
    body->activate(true);
    // Measured from the position before this substep moves the body. The velocity just set stays,
    // so a body let go here keeps moving with it.
    if (glm::length(p - w.hold_point) > kHoldReach) w.held_entity = entt::null;
}

void FloatBodies(PhysicsWorld& w, PhysicsWorld::Impl& m) {
    if (!w.water || !w.water->Any()) return;
    for (auto& [e, record] : m.records) {
        if (record.kind != BodyMotion::Dynamic || !record.in_simulation) continue;
        const BodySlot* slot = m.bodies.Find(record.body);
        if (!slot) continue;
        btVector3 min, max;
        slot->body->getAabb(min, max);
        const glm::vec3 centre = Glm((min + max) * 0.5f);
        WaterSample sample;
        // The surface is sampled once, in the column through the box's centre, and a body whose
        // box lies wholly above that height is skipped.
        if (!w.water->Sample(centre.x, centre.z, sample) || !(min.y() < sample.height)) continue;
        const auto it = w.buoyancy.find(e);
        const float factor = it != w.buoyancy.end() ? it->second : w.default_buoyancy;
        ApplyBuoyancyImpulse(*slot->body, *slot->shape, glm::vec3(centre.x, sample.height, centre.z), sample.normal,
                             factor, sample.river ? 1.2f : 0.5f, sample.river ? 0.3f : 0.05f, sample.flow, m.gravity,
                             kFixedStep);
    }
}

// The fluid simulation's records push what floats in it; stale ones go.
void FloatInFluids(PhysicsWorld::Impl& m) {
    for (auto it = m.fluid_contacts.begin(); it != m.fluid_contacts.end();) {
        const BodyRecord* record = m.FindBody(it->first);
        const FloatingRecord& c = it->second;
        // A record lasts through stamp + kFreshFluidSteps and goes on the next substep. Erasing
        // yields the next iterator, so this path must skip the increment at the end.
        if (!record || record->kind != BodyMotion::Dynamic || m.fixed_steps >= c.stamp + kFreshFluidSteps + 1) {
            it = m.fluid_contacts.erase(it);
            continue;
        }
        const BodySlot* slot = m.bodies.Find(record->body);
        if (record->in_simulation && slot) {
            btVector3 min, max;
            slot->body->getAabb(min, max);
            const glm::vec3 centre = Glm((min + max) * 0.5f);
            const glm::vec3 v = Glm(slot->body->getLinearVelocity());
            // The fluid is taken to move at most 1 m/s faster than the body horizontally, so a
            // fast flow pushes it up to speed gradually. Flow 5 with the body at 1 gives a
            // difference of 4, cut to 1, so the drag aims at 2 m/s.
            glm::vec2 d(c.flow.x - v.x, c.flow.z - v.z);
            if (glm::length(d) > 1.0f) d = glm::normalize(d);
            ApplyBuoyancyImpulse(*slot->body, *slot->shape, glm::vec3(centre.x, c.surface_height, centre.z), c.normal,
                                 c.buoyancy, 1.5f, 1.5f,
                                 glm::vec3(v.x + d.x, std::clamp(c.flow.y, -1.0f, 1.0f), v.z + d.y), m.gravity,
                                 kFixedStep);
        }
        ++it;
    }
}

// What Bullet's integration leaves out: the engine's damping (any rate, not only up to 1) and the
// speed limits of a body.
void DampAndLimit(PhysicsWorld::Impl& m) {
    const float h = kFixedStep;
    btAlignedObjectArray<btRigidBody*>& moving = m.world->getNonStaticRigidBodies();
    for (int i = 0; i < moving.size(); ++i) {
        btRigidBody* body = moving[i];
        if (body->isStaticOrKinematicObject() || !body->isActive()) continue;
        const BodySlot* slot = m.bodies.Find(m.BodyIdOf(*body));
        if (!slot) continue;
        // The floor of zero matters for rates above 60 a second: 90 would give 1 - 1.5 = -0.5 and
        // reverse the motion, where now it stops the body.
        btVector3 v = body->getLinearVelocity() * std::max(0.0f, 1.0f - slot->linear_damping * h);
        btVector3 w = body->getAngularVelocity() * std::max(0.0f, 1.0f - slot->angular_damping * h);
        if (v.length2() > kMaxLinearSpeed * kMaxLinearSpeed) v *= kMaxLinearSpeed / v.length();
        if (w.length2() > kMaxAngularSpeed * kMaxAngularSpeed) w *= kMaxAngularSpeed / w.length();
        body->setLinearVelocity(v);
        body->setAngularVelocity(w);
    }
}

// The last two substeps' poses of every dynamic body, for the write-back's blend.
void RecordHistory(PhysicsWorld::Impl& m) {
    btAlignedObjectArray<btRigidBody*>& moving = m.world->getNonStaticRigidBodies();
    for (int i = 0; i < moving.size(); ++i) {
        btRigidBody& body = *moving[i];
        if (body.isStaticOrKinematicObject()) continue;
        const BodySlot* slot = m.bodies.Find(m.BodyIdOf(body));
        if (!slot || !slot->record || slot->record->kind != BodyMotion::Dynamic) continue;
        BodyRecord& record = *slot->record;
        // A resting body stays where it is: its history already says so.
        if (!body.isActive() && record.has_history && record.previous_position == record.current_position &&
            record.previous_rotation == record.current_rotation)
            continue;
        const Frame pose = m.PoseOf(body, *slot->shape);
        // On the first record, or the first after a teleport, both poses are the same, so the
        // blend has no old place to slide from.
        record.previous_position = record.has_history ? record.current_position : pose.position;
        record.previous_rotation = record.has_history ? record.current_rotation : pose.rotation;
        record.current_position = pose.position;
        record.current_rotation = pose.rotation;
        record.has_history = true;
    }
}

// Once a level: a pile of bodies has passed the pairs the broad phase keeps or the contacts the
// solver takes, and what is past them is dropped.
void WarnOfCaps(PhysicsWorld::Impl& m) {
    if (!m.world) return;
    if (!m.warned_pairs && m.layer_filter.refused > 0) {
        m.warned_pairs = true;
        Log(LogLevel::Warn, "Physics: more than %d pairs of bodies overlap; the ones past that are dropped and pass through "
                     "each other",
            m.layer_filter.max_pairs);
    }
    const auto& world = static_cast<const DynamicsWorld&>(*m.world);
    if (!m.warned_contacts && world.dropped_contacts > 0) {
        m.warned_contacts = true;
        Log(LogLevel::Warn, "Physics: more than %d pairs of bodies touch at once; the ones past that are dropped and pass "
                     "through each other",
            world.max_contacts);
    }
}

void WriteBack(PhysicsWorld::Impl& m, Registry& reg, float alpha) {
    Storage<Transform>* transforms = reg.find_storage<Transform>();
    if (!transforms) return;
    for (auto& [e, record] : m.records) {
        if (record.kind != BodyMotion::Dynamic || !record.in_simulation || !reg.valid(e)) continue;
        Transform* t = transforms->try_get(e);
        if (!t) continue;
        if (record.has_history) {
            t->position = glm::mix(record.previous_position, record.current_position, alpha);
            // Equal rotations are copied rather than blended, so a resting body's rotation gets no
            // rounding noise.
            t->rotation = record.previous_rotation == record.current_rotation
                              ? record.current_rotation
                              : SlerpShorter(record.previous_rotation, record.current_rotation, alpha);
        } else if (const BodySlot* slot = m.bodies.Find(record.body)) {
            // No substep has recorded this body since it was made or teleported, so the body's own
            // pose is shown unblended.
            const Frame pose = m.PoseOf(*slot->body, *slot->shape);
            t->position = pose.position;
            t->rotation = pose.rotation;
        }
    }
}

} // namespace

// Adds the frame's time to an accumulator, spends it in whole substeps, then writes poses blended
// by the remainder. A frame shorter than what is missing runs no substep but still blends,
// finishes events and updates the soft bodies.
void PhysicsWorld::Step(float dt, Scene& scene, MoveIntent& intent) {
    Impl& m = *impl_;
    const float h = kFixedStep;
    Registry& reg = scene.registry;
    // A frame time that isn't a number would spread through the clock to every body: none passes.
    if (!std::isfinite(dt)) dt = 0.0f;

    total_time += dt;
    const Clock::time_point start = Clock::now();
    const float d = std::min(dt, kMaxFrame);
    m.accumulator += d;
    // Rounding up and adding one leaves room for time carried over from the last frame: 0.09 s is
    // 5.4 substeps, so the cap is 7. Short frames may still run 4.
    const int cap = std::max(static_cast<int>(std::ceil(d / h)) + 1, 4);

    // The hold point's velocity, from how far it moved since it was last measured.
    hold_timer += std::min(dt, 0.25f);
    // While nothing is held, and on the first frame of a carry, the old hold point means nothing;
    // measuring from it would give the new body a sudden kick.
    if (held_entity == entt::null || hold_was_empty) {
        hold_velocity = glm::vec3(0.0f);
        // Measured only on frames that will run a substep. The timer keeps adding up the frames
        // between, so the distance is divided by the time it really took.
        hold_previous = hold_point;
    } else if (m.accumulator >= h && hold_timer > 0.001f) {
        const glm::vec3 v = CapLength((hold_point - hold_previous) / hold_timer, kHoldPointMaxSpeed);
        // Smooths jitter in the measurement: for a steady 10 m/s, starting from rest, the
        // successive values are 6, 8.4 and 9.36.
        hold_velocity = 0.4f * hold_velocity + 0.6f * v;
        hold_previous = hold_point;
        hold_timer = 0.0f;
    }
    hold_was_empty = held_entity == entt::null;

    // Fixed before the loop because the kinematic bodies and the held body spread their motion
    // over the substeps still to come.
    const int planned = std::min(cap, static_cast<int>(std::floor(m.accumulator / h)));
    const float leftover = m.accumulator - static_cast<float>(planned) * h;

    int k = 0;
    Clock::duration soft_time{};
    if (m.world && m.accumulator >= h) {
        // The order matters: what pushes bodies comes before damping and the speed limits, which
        // come before Bullet's step. The soft bodies hear of the player after it has moved, joints
        // are checked for breaks once the solver has run, and history records the finished poses.
        do {
            m.accumulator -= h;
            ++k;
            FollowKinematics(m, reg, k, planned);
            DriveVehicles(*this, scene, h);
            DriveHeldBody(*this, m, reg, k, planned, leftover);
            m.StepPlayer(*this, intent, h);
            FloatBodies(*this, m);
            FloatInFluids(m);
            const Clock::time_point soft_start = Clock::now();
            m.TellSoftBodiesOfPlayer();
            m.soft_bodies->DriveCloth(scene, h);
            soft_time += Clock::now() - soft_start;
            DampAndLimit(m);
            // With 0 as the most substeps, Bullet advances by exactly h and keeps no clock of its
            // own, so the accumulator here is the only one.
            m.world->stepSimulation(h, 0);
            m.joints->CheckBreaks(scene);
            ++m.fixed_steps;
            RecordHistory(m);
        } while (m.accumulator >= h && k < cap);
    }

    m.FinishEvents();
    WarnOfCaps(m);
    m.TellUntoldOutOfBodies();   // bodies made since, one by one, past the limit
    // Time beyond the cap is dropped, not carried into the next frames.
    if (m.accumulator >= h) m.accumulator = std::fmod(m.accumulator, h);
    // The blend factor is read from the accumulator, so this must come after the loop and after
    // the excess time is dropped.
    WriteBack(m, reg, InterpolationAlpha());
    PlaceWheels(*this, scene);

    const Clock::time_point soft_start = Clock::now();
    if (m.soft_bodies) m.soft_bodies->Update(scene, static_cast<float>(k) * h, viewer_position);
    const Clock::duration soft_update = Clock::now() - soft_start;
    if (m.joints) m.joints->Update(scene);

    if (m.soft_bodies) {
        const SoftBodies& soft = *m.soft_bodies;
        const auto cloth = soft.ClothLodCounts(), hair = soft.HairCounts(), totals = soft.HairTotals();
        stats.cloth_full = cloth[0];
        stats.cloth_reduced = cloth[1];
        stats.cloth_frozen = cloth[2];
        stats.hair_full = hair[0];
        stats.hair_reduced = hair[1];
        stats.hair_frozen = hair[2];
        stats.hair_ms = soft.HairMs() + soft.HairWriteMs();
        stats.hair_write_ms = soft.HairWriteMs();
        // The measured soft-body time covers cloth and hair together, so the hair's share is taken
        // off to leave the cloth's.
        stats.cloth_ms = Milliseconds(soft_update + soft_time) - stats.hair_ms;
        stats.cloths = soft.ClothCount();
        stats.hairs = soft.HairCount();
        stats.hair_hidden = totals[0];
        stats.hair_strands = totals[1];
        stats.hair_points = totals[2];
    }
    stats.step_ms = Milliseconds(Clock::now() - start);
}

// How far the clock has run into the next substep: 0.005 s left over gives 0.3, which is 30% of
// the way from the previous pose to the current one.
float PhysicsWorld::InterpolationAlpha() const { return std::clamp(impl_->accumulator * 60.0f, 0.0f, 1.0f); }

std::uint64_t PhysicsWorld::StepCount() const { return impl_->fixed_steps; }

// Removes only the lookup from the body's id to its entity, and returns 1 if there was one.
int PhysicsWorld::ForgetBody(PhysicsBodyId body) { return impl_->entity_of_body.erase(body) ? 1 : 0; }

void PhysicsWorld::Teleport(entt::entity e, const glm::vec3& position, const glm::quat& rotation) {
    Impl& m = *impl_;
    BodyRecord* record = m.FindBody(e);
    if (!record) return;
    const float length = glm::length(rotation);
    // Bad input leaves the body where it was. A NaN or a zero-length rotation would otherwise be
    // divided through and stored in its transform.
    if (!Finite(position) || !std::isfinite(length) || !(length > 0.0f)) return;
    const BodySlot* slot = m.bodies.Find(record->body);
    if (!slot) return;
    btRigidBody& body = *slot->body;
    // Without history the write-back shows the new pose at once instead of sweeping from the old
    // place.
    record->has_history = false;
    const btTransform placed = m.BodyFrameFor(*slot->shape, position, rotation / length);
    body.setWorldTransform(placed);
    body.setInterpolationWorldTransform(placed);
    if (!record->in_simulation || !m.world) return;
    // Refreshes the broad-phase box now, so that queries made before the next substep find the
    // body at its new place.
    m.world->updateSingleAabb(&body);
    body.activate(true);
    if (record->kind == BodyMotion::Dynamic) {
        body.setLinearVelocity(btVector3(0, 0, 0));
        body.setAngularVelocity(btVector3(0, 0, 0));
        body.setInterpolationLinearVelocity(btVector3(0, 0, 0));
        body.setInterpolationAngularVelocity(btVector3(0, 0, 0));
    }
}

} // namespace kx
