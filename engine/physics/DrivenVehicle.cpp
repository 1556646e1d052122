#include "physics/DrivenVehicle.h"

#include <algorithm>
#include <cmath>

#include <btBulletDynamicsCommon.h>

namespace kx::physics {

namespace {

constexpr float kTwoPi = 6.2831853f;
constexpr float kRpmPerRadPerSecond = 60.0f / kTwoPi;
constexpr float kRollingResistance = 0.02f;   // of the wheel's load, as torque at its radius
constexpr float kSlipSpeedFloor = 1.0f;       // m/s: slower than this, slip ratios are measured against it
constexpr float kRadiansToDegrees = 57.29578f;

// How much impulse along `n` at `r` (from the centre of mass) changes the body's point velocity
// by 1 m/s there: the inverse of that is the body's effective mass along n.
float InverseMassAlong(const btRigidBody* body, const btVector3& r, const btVector3& n) {
    if (!body || body->getInvMass() <= 0.0f) return 0.0f;
    const btVector3 rn = r.cross(n);
    return body->getInvMass() + rn.dot(body->getInvInertiaTensorWorld() * rn);
}

btVector3 PointVelocity(const btRigidBody* body, const btVector3& point) {
    if (!body) return btVector3(0, 0, 0);
    return body->getVelocityInLocalPoint(point - body->getCenterOfMassPosition());
}

} // namespace

void* WheelRayCaster::castRay(const btVector3& from, const btVector3& to, btVehicleRaycasterResult& result) {
    struct Nearest final : btCollisionWorld::ClosestRayResultCallback {
        Nearest(const btVector3& a, const btVector3& b, const btCollisionObject* skip)
            : ClosestRayResultCallback(a, b), skip_(skip) {}
        bool needsCollision(btBroadphaseProxy* proxy) const override {
            const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
            if (object == skip_ || !object->hasContactResponse()) return false;
            return ClosestRayResultCallback::needsCollision(proxy);
        }
        const btCollisionObject* skip_;
    } nearest(from, to, chassis_);
    world_.rayTest(from, to, nearest);
    btRigidBody* body = nearest.hasHit() ? const_cast<btRigidBody*>(btRigidBody::upcast(nearest.m_collisionObject)) : nullptr;
    hits.push_back(body);
    if (!body) return nullptr;
    result.m_hitPointInWorld = nearest.m_hitPointWorld;
    result.m_hitNormalInWorld = nearest.m_hitNormalWorld.normalized();
    result.m_distFraction = nearest.m_closestHitFraction;
    return body;
}

DrivenVehicle::DrivenVehicle(const VehiclePlan& plan, btRigidBody& chassis, std::unique_ptr<WheelRayCaster> caster,
                             const btTransform& to_body)
    : btRaycastVehicle(btVehicleTuning(), &chassis, caster.get()), plan_(plan), caster_(std::move(caster)) {
    setCoordinateSystem(0, 1, 2);
    const float n = static_cast<float>(std::max<std::size_t>(1, plan_.settings.size()));
    const btMatrix3x3& turn = to_body.getBasis();
    for (const WheelSetup& s : plan_.settings) {
        // Bullet's spring and damper act per unit of chassis mass; the wheels share the chassis.
        const float omega = kTwoPi * s.frequency;
        tuning_.m_suspensionStiffness = omega * omega / n;
        tuning_.m_suspensionCompression = 2.0f * s.damping * omega / n;
        tuning_.m_suspensionDamping = tuning_.m_suspensionCompression;
        tuning_.m_maxSuspensionTravelCm = s.max_length * 100.0f;
        tuning_.m_frictionSlip = 1.0f;
        tuning_.m_maxSuspensionForce = 1e9f;
        const btVector3 point = to_body * btVector3(s.position.x, s.position.y, s.position.z);
        const btVector3 direction = turn * btVector3(s.direction.x, s.direction.y, s.direction.z);
        const btVector3 axle = turn * btVector3(1, 0, 0);
        btWheelInfo& wheel = addWheel(point, direction, axle, s.max_length, s.radius, tuning_, s.max_steer > 0.0f);
        wheel.m_rollInfluence = 1.0f;
    }
    spin_.assign(plan_.settings.size(), 0.0f);
    angle_.assign(plan_.settings.size(), 0.0f);
    load_.assign(plan_.kind == VehicleKind::Tracked ? 2 : plan_.settings.size(), 0.0f);
    track_of_.assign(plan_.settings.size(), 0);
    for (int k = 0; k < 2; ++k)
        for (std::int32_t w : plan_.tracks[k].wheels) track_of_[static_cast<std::size_t>(w)] = k;
    to_body.getBasis().getRotation(rest_rotation_);
    drivetrain.max_torque = plan_.engine.max_torque;
    drivetrain.rpm = plan_.engine.min_rpm;
}

void DrivenVehicle::updateAction(btCollisionWorld*, btScalar step) {
    // A resting chassis isn't moved by Bullet; pushing it on its springs would only pile up speed.
    if (!getRigidBody()->isActive()) return;
    Steer();
    caster_->hits.clear();
    updateVehicle(step);
    // Bullet rolls the wheels with the ground; ours turn by their own spin (Bullet's sign: its
    // forward is +Z, the vehicle's -Z).
    for (int i = 0; i < getNumWheels(); ++i) {
        float& angle = angle_[static_cast<std::size_t>(i)];
        angle = std::remainder(angle - WheelSpin(i) * static_cast<float>(step), kTwoPi);
        m_wheelInfo[i].m_rotation = angle;
    }
}

void DrivenVehicle::Steer() {
    for (int i = 0; i < getNumWheels(); ++i) {
        const WheelSetup& s = plan_.settings[static_cast<std::size_t>(i)];
        // Bullet turns about the wheel's up: positive is to the left.
        m_wheelInfo[i].m_steering = -std::clamp(input.right, -1.0f, 1.0f) * s.max_steer;
    }
}

float DrivenVehicle::SteerAngle() const {
    float most = 0.0f;
    for (int i = 0; i < getNumWheels(); ++i) {
        const float angle = m_wheelInfo[i].m_steering;
        if (std::fabs(angle) > std::fabs(most)) most = angle;
    }
    return most;
}

int DrivenVehicle::WheelsOnGround() const {
    int n = 0;
    for (int i = 0; i < getNumWheels(); ++i) n += m_wheelInfo[i].m_raycastInfo.m_isInContact ? 1 : 0;
    return n;
}

btTransform DrivenVehicle::WheelInBody(int i) const {
    const btWheelInfo& w = m_wheelInfo[i];
    const btVector3 centre = w.m_chassisConnectionPointCS + w.m_wheelDirectionCS * w.m_raycastInfo.m_suspensionLength;
    // At rest the wheel lines up with the vehicle; it steers about its steering axis and rolls
    // about its axle.
    const btQuaternion steer(-w.m_wheelDirectionCS, w.m_steering);
    const btQuaternion roll(w.m_wheelAxleCS, w.m_rotation);
    return btTransform(steer * roll * rest_rotation_, centre);
}

void DrivenVehicle::UpdateGearbox(float h) {
    Drivetrain& d = drivetrain;
    const TransmissionSetup& t = plan_.transmission;
    d.since_shift += h;
    auto shift = [&](std::int32_t gear) {
        if (gear == d.gear) return;
        d.gear = gear;
        d.since_shift = 0.0f;
        d.switch_left = t.switch_time;
        d.release_left = t.clutch_release;
    };
    if (!d.manual) {
        const auto forward_gears = static_cast<std::int32_t>(t.forward.size());
        if (input.forward > 0.0f && d.gear <= 0) shift(1);
        else if (input.forward < 0.0f && d.gear >= 0) shift(-1);
        else if (d.gear > 0 && d.since_shift > t.switch_latency && d.switch_left <= 0.0f) {
            if (d.rpm > t.shift_up && d.gear < forward_gears) shift(d.gear + 1);
            else if (d.rpm < t.shift_down && d.gear > 1) shift(d.gear - 1);
        }
        if (d.switch_left > 0.0f) {
            d.switch_left -= h;
            d.clutch = 0.0f;
        } else if (d.release_left > 0.0f) {
            d.release_left -= h;
            d.clutch = std::clamp(1.0f - d.release_left / std::max(t.clutch_release, 1e-4f), 0.0f, 1.0f);
        } else {
            d.clutch = 1.0f;
        }
    }
}

float DrivenVehicle::GearRatio() const {
    const Drivetrain& d = drivetrain;
    const TransmissionSetup& t = plan_.transmission;
    if (d.gear > 0 && d.gear <= static_cast<std::int32_t>(t.forward.size())) return t.forward[d.gear - 1];
    if (d.gear < 0 && -d.gear <= static_cast<std::int32_t>(t.reverse.size())) return t.reverse[-d.gear - 1];
    return 0.0f;
}

// The gearbox drives the differentials (or the two tracks, half the torque each); a differential
// splits its share between its wheels, the limited-slip kind giving more to the slower side once
// one turns more than its ratio faster than the other.
void DrivenVehicle::GatherOutputs(float ratio, std::vector<Output>& outputs) {
    outputs.clear();
    auto wheel = [&](std::int32_t w, float factor) {
        const auto at = static_cast<std::size_t>(w);
        outputs.push_back({&spin_[at], plan_.settings[at].inertia, load_[at], factor});
    };
    if (plan_.kind == VehicleKind::Tracked) {
        const float ratios[2] = {input.left_ratio, input.right_ratio};
        for (int k = 0; k < 2; ++k) {
            const Track& track = plan_.tracks[k];
            if (track.driven >= 0)
                outputs.push_back({&track_spin_[k], track.inertia, load_[static_cast<std::size_t>(k)],
                                   0.5f * ratio * track.ratio * ratios[k]});
        }
        return;
    }
    for (const Differential& diff : plan_.differentials) {
        const float axle = ratio * diff.ratio * diff.engine_share;
        if (diff.left < 0 || diff.right < 0) {
            const std::int32_t w = diff.left >= 0 ? diff.left : diff.right;
            if (w >= 0) wheel(w, axle);
            continue;
        }
        float left_share = diff.left_right_split;
        const float a = std::fabs(spin_[static_cast<std::size_t>(diff.left)]);
        const float b = std::fabs(spin_[static_cast<std::size_t>(diff.right)]);
        const float slow = std::min(a, b), fast = std::max(a, b);
        if (fast > 1e-3f && fast > diff.limited_slip * slow) {
            const float excess = std::clamp((fast / std::max(slow, 1e-3f) - diff.limited_slip) / diff.limited_slip, 0.0f, 1.0f);
            const float toward_slow = 0.5f * excess;
            left_share = a < b ? left_share + toward_slow * (1.0f - left_share) : left_share * (1.0f - toward_slow);
        }
        wheel(diff.left, axle * left_share);
        wheel(diff.right, axle * (1.0f - left_share));
    }
}

// The engine speeds up on its torque curve (none at the rev limit) against its damping; the clutch
// passes torque in proportion to the slip between engine and gearbox, solved implicitly against
// everything it turns (the wheels and, through gripping tyres, the chassis) so a stiff clutch stays
// stable. The impulse goes into the wheels; their tyres pass it on. The engine never stalls: it
// idles at its lowest speed.
void DrivenVehicle::RunEngine(float h) {
    Drivetrain& d = drivetrain;
    const EngineSetup& e = plan_.engine;
    UpdateGearbox(h);
    const float throttle = std::min(1.0f, std::fabs(input.forward));
    float engine = d.rpm / kRpmPerRadPerSecond;
    const float torque = d.rpm >= e.max_rpm ? 0.0f : throttle * d.max_torque * TorqueCurve(d.rpm / e.max_rpm);
    engine += h * torque / e.inertia;
    engine *= std::max(0.0f, 1.0f - e.angular_damping * h);

    const float ratio = GearRatio();
    std::vector<Output> outputs;
    if (ratio != 0.0f) GatherOutputs(ratio, outputs);
    float shaft = 0.0f, inverse = 1.0f / e.inertia;
    for (const Output& o : outputs) {
        shaft += o.factor * *o.spin;
        inverse += o.factor * o.factor / (o.inertia + o.load);
    }
    const float idle = e.min_rpm / kRpmPerRadPerSecond;
    // Off the throttle below idle the clutch slips free: the engine idles rather than stall or
    // drag a braked car along.
    const bool idling = throttle == 0.0f && std::fabs(shaft) < idle;
    const float k = idling ? 0.0f : plan_.transmission.clutch_strength * d.clutch * h;
    if (k > 0.0f && !outputs.empty()) {
        const float impulse = k * (engine - shaft) / (1.0f + k * inverse);
        engine -= impulse / e.inertia;
        for (const Output& o : outputs) *o.spin += o.factor * impulse / o.inertia;
    }
    d.rpm = std::clamp(engine * kRpmPerRadPerSecond, e.min_rpm, e.max_rpm);
}

DrivenVehicle::Spinner DrivenVehicle::SpinnerOf(int i) {
    if (plan_.kind == VehicleKind::Tracked) {
        const Track& t = plan_.tracks[track_of_[static_cast<std::size_t>(i)]];
        const std::int32_t driven = t.driven >= 0 ? t.driven : i;
        const int k = track_of_[static_cast<std::size_t>(i)];
        return {&track_spin_[k], t.inertia, plan_.settings[static_cast<std::size_t>(driven)].radius,
                &load_[static_cast<std::size_t>(k)]};
    }
    const WheelSetup& s = plan_.settings[static_cast<std::size_t>(i)];
    return {&spin_[static_cast<std::size_t>(i)], s.inertia, s.radius, &load_[static_cast<std::size_t>(i)]};
}

float DrivenVehicle::WheelSpin(int i) const {
    if (plan_.kind != VehicleKind::Tracked) return spin_[static_cast<std::size_t>(i)];
    const Track& t = plan_.tracks[track_of_[static_cast<std::size_t>(i)]];
    const float radius = plan_.settings[static_cast<std::size_t>(i)].radius;
    const float driven = t.driven >= 0 ? plan_.settings[static_cast<std::size_t>(t.driven)].radius : radius;
    return track_spin_[track_of_[static_cast<std::size_t>(i)]] * driven / radius;
}

// The brakes (a track's brake acts on the whole track) and the tyres' rolling resistance, as
// angular impulse that can slow a spinner toward standing but never turn it backwards.
void DrivenVehicle::BrakeCapacity(float h, const std::vector<float>& suspension, std::vector<float>& capacity) const {
    const int n = getNumWheels();
    if (plan_.kind == VehicleKind::Tracked) {
        capacity.assign(2, 0.0f);
        for (int k = 0; k < 2; ++k) capacity[k] = input.brake * plan_.tracks[k].brake_torque * h;
    } else {
        capacity.assign(static_cast<std::size_t>(n), 0.0f);
        for (int i = 0; i < n; ++i) {
            const WheelSetup& s = plan_.settings[static_cast<std::size_t>(i)];
            capacity[static_cast<std::size_t>(i)] = (input.brake * s.brake_torque + input.handbrake * s.handbrake_torque) * h;
        }
    }
    for (int i = 0; i < n; ++i) {
        const std::size_t at = plan_.kind == VehicleKind::Tracked ? static_cast<std::size_t>(track_of_[static_cast<std::size_t>(i)])
                                                      : static_cast<std::size_t>(i);
        capacity[at] += kRollingResistance * suspension[static_cast<std::size_t>(i)] *
                        plan_.settings[static_cast<std::size_t>(i)].radius;
    }
}

void DrivenVehicle::ApplyBrakes(std::vector<float>& capacity) {
    auto resist = [](float& spin, float inertia, float& left) {
        const float used = std::min(left, std::fabs(spin) * inertia);
        spin -= std::copysign(used / inertia, spin);
        left -= used;
    };
    if (plan_.kind == VehicleKind::Tracked) {
        for (int k = 0; k < 2; ++k) resist(track_spin_[k], plan_.tracks[k].inertia, capacity[static_cast<std::size_t>(k)]);
        return;
    }
    for (std::size_t i = 0; i < spin_.size(); ++i) resist(spin_[i], plan_.settings[i].inertia, capacity[i]);
}

void DrivenVehicle::TyreLimits(int i, float S, float Fl, float Ft, float& longitudinal, float& lateral) const {
    const std::size_t w = static_cast<std::size_t>(i);
    if (plan_.kind == VehicleKind::Tracked) {
        longitudinal = plan_.settings[w].longitudinal_friction * Fl * S;
        lateral = plan_.settings[w].lateral_friction * Ft * S;
        return;
    }
    const TyreLimit t = physics::TyreLimits(plan_.kind, plan_.rear[w], plan_.grip, *grip_factor, *slide, S, Fl, Ft);
    longitudinal = t.longitudinal;
    lateral = t.lateral;
}

void DrivenVehicle::ApplyAntiRoll(float h) {
    btRigidBody& chassis = *getRigidBody();
    for (const AntiRollBar& bar : plan_.bars) {
        const btWheelInfo& l = m_wheelInfo[bar.left];
        const btWheelInfo& r = m_wheelInfo[bar.right];
        if (!l.m_raycastInfo.m_isInContact || !r.m_raycastInfo.m_isInContact) continue;
        // The longer side is lifted: the bar pulls that corner down and the other one up.
        const float push = bar.stiffness * (l.m_raycastInfo.m_suspensionLength - r.m_raycastInfo.m_suspensionLength) * h;
        const btVector3 com = chassis.getCenterOfMassPosition();
        chassis.applyImpulse(l.m_raycastInfo.m_wheelDirectionWS * push, l.m_raycastInfo.m_hardPointWS - com);
        chassis.applyImpulse(r.m_raycastInfo.m_wheelDirectionWS * -push, r.m_raycastInfo.m_hardPointWS - com);
    }
}

// The chassis may pitch or roll so far and no farther: turning on past the limit is taken away.
void DrivenVehicle::HoldUpright(float) {
    btRigidBody& chassis = *getRigidBody();
    const btVector3 up = chassis.getWorldTransform().getBasis() * btVector3(0, 1, 0);
    const float tilt = std::acos(std::clamp(static_cast<float>(up.y()), -1.0f, 1.0f));
    if (tilt <= plan_.max_tilt) return;
    btVector3 axis = up.cross(btVector3(0, 1, 0));
    if (axis.length2() < 1e-8f) return;
    axis.normalize();
    btVector3 w = chassis.getAngularVelocity();
    const float toward = w.dot(axis);
    if (toward < 0.0f) chassis.setAngularVelocity(w - axis * toward);
}

// A motorbike balances: it leans toward the angle at which gravity holds its turn (the turn's
// pull, forward speed times yaw rate, against g), as far as its lean limit, and stands up again
// when it runs straight. The damper acts implicitly so a light bike stays steady.
void DrivenVehicle::Lean(float h) {
    btRigidBody& chassis = *getRigidBody();
    const LeanSetup& setup = plan_.lean;
    const btMatrix3x3& basis = chassis.getWorldTransform().getBasis();
    btVector3 forward = basis * btVector3(0, 0, -1);
    forward.setY(0);
    if (forward.length2() < 1e-6f) return;
    forward.normalize();
    const btVector3 right = forward.cross(btVector3(0, 1, 0));   // forward x up: the right
    const btVector3 up = basis * btVector3(0, 1, 0);
    const float lean = std::asin(std::clamp(static_cast<float>(up.dot(right)), -1.0f, 1.0f));
    const float speed = static_cast<float>(chassis.getLinearVelocity().dot(forward));
    const float turning_right = -static_cast<float>(chassis.getAngularVelocity().y());
    const float balance = WheelsOnGround() > 0 ? std::atan(speed * turning_right / 9.81f) : 0.0f;
    lean_target_ = setup.smoothing * lean_target_ + (1.0f - setup.smoothing) * balance;
    lean_target_ = std::clamp(lean_target_, -setup.max_angle, setup.max_angle);
    const float roll_inverse = forward.dot(chassis.getInvInertiaTensorWorld() * forward);
    if (!(roll_inverse > 0.0f)) return;
    const float rate = static_cast<float>(chassis.getAngularVelocity().dot(forward));
    const float damp = setup.damping * h * roll_inverse;
    const float spring_impulse = setup.spring * (lean_target_ - lean) * h;
    const float damping_impulse = -rate * damp / (1.0f + damp) / roll_inverse;
    chassis.applyTorqueImpulse(forward * (spring_impulse + damping_impulse));
}

// Each wheel's frame on the ground: its steered axle and heading in the contact plane, the body
// it stands on with that body's friction, and the suspension's impulse this substep.
void DrivenVehicle::ReadWheelFrames(float h, std::vector<WheelFrame>& frames, std::vector<float>& suspension) {
    const int n = getNumWheels();
    for (int i = 0; i < n; ++i) {
        btWheelInfo& w = m_wheelInfo[i];
        WheelFrame& f = frames[static_cast<std::size_t>(i)];
        f.normal = w.m_raycastInfo.m_contactNormalWS;
        // Bullet's world axle isn't steered: the wheel turns about its up.
        const btVector3 axle = w.m_raycastInfo.m_wheelAxleWS.rotate(-w.m_raycastInfo.m_wheelDirectionWS, w.m_steering);
        f.axle = (axle - f.normal * axle.dot(f.normal)).normalized();
        f.forward = f.normal.cross(f.axle).normalized();   // up x right: the wheel's forward
        f.contact = w.m_raycastInfo.m_contactPointWS;
        if (!w.m_raycastInfo.m_isInContact) continue;
        f.ground = static_cast<std::size_t>(i) < caster_->hits.size() ? caster_->hits[static_cast<std::size_t>(i)] : nullptr;
        f.ground_friction = f.ground ? static_cast<float>(f.ground->getFriction()) : 1.0f;
        f.suspension_impulse = static_cast<float>(w.m_wheelsSuspensionForce) * h;
        suspension[static_cast<std::size_t>(i)] = f.suspension_impulse;
    }
}

// The wheels' and tracks' own damping slows their spin.
void DrivenVehicle::DampSpin(float h) {
    for (std::size_t i = 0; i < spin_.size(); ++i) spin_[i] *= std::max(0.0f, 1.0f - plan_.settings[i].angular_damping * h);
    for (int k = 0; k < 2; ++k) track_spin_[k] *= std::max(0.0f, 1.0f - plan_.tracks[k].angular_damping * h);
}

// The tyres on the ground with their limits from the slip as the substep finds it: the slip
// ratio between the wheel's rim and the ground, and the slip angle between the wheel's heading
// and its travel. Tracks hold by their own constant factors.
void DrivenVehicle::GatherTyres(const std::vector<WheelFrame>& frames, const btVector3& fall, std::vector<Tyre>& tyres) {
    btRigidBody& chassis = *getRigidBody();
    const btVector3 com = chassis.getCenterOfMassPosition();
    const int n = getNumWheels();
    tyres.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const btWheelInfo& w = m_wheelInfo[i];
        if (!w.m_raycastInfo.m_isInContact) continue;
        const WheelFrame& f = frames[static_cast<std::size_t>(i)];
        Tyre t{i, f.contact - com, f.ground ? f.contact - f.ground->getCenterOfMassPosition() : btVector3(0, 0, 0),
               0.0f, 0.0f, 0.0f, 0.0f};
        t.side_inverse = InverseMassAlong(&chassis, t.r, f.axle) + InverseMassAlong(f.ground, t.rg, f.axle);
        t.ahead_inverse = InverseMassAlong(&chassis, t.r, f.forward) + InverseMassAlong(f.ground, t.rg, f.forward);
        if (!(t.side_inverse > 0.0f) || !(t.ahead_inverse > 0.0f)) continue;
        const btVector3 v = PointVelocity(&chassis, f.contact) - PointVelocity(f.ground, f.contact) + fall;
        const Spinner wheel = SpinnerOf(i);
        const float ahead = static_cast<float>(v.dot(f.forward));
        const float side = static_cast<float>(v.dot(f.axle));
        const float slip = *wheel.spin * wheel.radius - ahead;
        float Fl = f.ground_friction, Ft = f.ground_friction;
        if (plan_.kind != VehicleKind::Tracked) {
            const float angle = std::fabs(side) + std::fabs(ahead) > 1e-3f
                                    ? std::atan2(std::fabs(side), std::fabs(ahead)) * kRadiansToDegrees
                                    : 0.0f;
            Fl *= TyreFriction(kLongitudinalSlip, slip / std::max(std::fabs(ahead), kSlipSpeedFloor));
            Ft *= TyreFriction(kLateralSlip, angle);
        }
        TyreLimits(i, f.suspension_impulse, Fl, Ft, t.long_limit, t.lat_limit);
        tyres.push_back(t);
    }
}

// The impulses within the tyres' limits, solved a few times over all the wheels, as one wheel's
// push changes what the others meet. `braked` gathers each spinner's brake impulse, signed.
void DrivenVehicle::SolveTyres(const std::vector<WheelFrame>& frames, const btVector3& fall,
                               const std::vector<float>& brakes, std::vector<float>& braked, std::vector<Tyre>& tyres) {
    btRigidBody& chassis = *getRigidBody();
    constexpr int kTyrePasses = 4;
    for (int pass = 0; pass < kTyrePasses; ++pass) {
        for (Tyre& t : tyres) {
            const WheelFrame& f = frames[static_cast<std::size_t>(t.wheel)];
            const btVector3 v = PointVelocity(&chassis, f.contact) - PointVelocity(f.ground, f.contact) + fall;
            const Spinner wheel = SpinnerOf(t.wheel);
            const std::size_t at = plan_.kind == VehicleKind::Tracked ? static_cast<std::size_t>(track_of_[static_cast<std::size_t>(t.wheel)])
                                                          : static_cast<std::size_t>(t.wheel);
            // Along: the impulse that makes rim and ground meet within the tyre's limit, with the
            // brake holding the wheel as far as it can.
            const TyreImpulse along = SolveTyre(*wheel.spin, wheel.radius, wheel.inertia,
                                                static_cast<float>(v.dot(f.forward)), t.ahead_inverse,
                                                -t.long_limit - t.along, t.long_limit - t.along,
                                                -brakes[at] - braked[at], brakes[at] - braked[at]);
            *wheel.spin = along.spin;
            braked[at] += along.brake;
            t.along += along.impulse;
            // Sideways: the tyre holds the wheel's track.
            const float across = std::clamp(-static_cast<float>(v.dot(f.axle)) / t.side_inverse,
                                            -t.lat_limit - t.across, t.lat_limit - t.across);
            t.across += across;
            const btVector3 impulse = f.forward * along.impulse + f.axle * across;
            chassis.applyImpulse(impulse, t.r);
            if (f.ground && f.ground->getInvMass() > 0.0f) {
                f.ground->applyImpulse(-impulse, t.rg);
                f.ground->activate(true);
            }
        }
    }
}

// A gripping tyre carries the chassis with its wheel (the clutch's load next substep).
void DrivenVehicle::CarryGrippingLoads(const std::vector<Tyre>& tyres) {
    for (const Tyre& t : tyres) {
        if (std::fabs(t.along) < t.long_limit) {
            const Spinner wheel = SpinnerOf(t.wheel);
            *wheel.load += wheel.radius * wheel.radius / t.ahead_inverse;
        }
    }
}

void DrivenVehicle::updateFriction(btScalar step) {
    const int n = getNumWheels();
    if (n == 0) return;
    const float h = static_cast<float>(step);
    std::vector<WheelFrame> frames(static_cast<std::size_t>(n));
    std::vector<float> suspension(static_cast<std::size_t>(n), 0.0f);
    ReadWheelFrames(h, frames, suspension);

    RunEngine(h);
    DampSpin(h);
    // The brakes act inside each tyre's solve (a wheel its brake can hold stays held while its
    // tyre grips); what they have left then slows the wheels off the ground.
    std::vector<float> brakes;
    BrakeCapacity(h, suspension, brakes);
    std::vector<float> braked(brakes.size(), 0.0f);
    // The chassis solved here is integrated after the next substep's gravity: the tyres hold
    // against that pull now, or a parked car would creep a substep's fall down every slope.
    const btVector3 fall = getRigidBody()->getGravity() * h;

    std::vector<Tyre> tyres;
    std::fill(load_.begin(), load_.end(), 0.0f);
    GatherTyres(frames, fall, tyres);
    SolveTyres(frames, fall, brakes, braked, tyres);
    CarryGrippingLoads(tyres);
    for (std::size_t k = 0; k < brakes.size(); ++k) brakes[k] = std::max(0.0f, brakes[k] - std::fabs(braked[k]));
    ApplyBrakes(brakes);
    ApplyAntiRoll(h);
    if (plan_.kind == VehicleKind::Motorbike) Lean(h);
    HoldUpright(h);
}

} // namespace kx::physics
