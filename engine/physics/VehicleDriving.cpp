// Driving in the step: every substep the vehicles' inputs become physics (the wheeled kinds'
// controllers and chassis, the horses' and flying vehicles' velocities), and after the substeps
// the wheel entities are posed on their vehicles.
#include <algorithm>
#include <cmath>

#include <btBulletDynamicsCommon.h>
#include <glm/gtc/matrix_transform.hpp>

#include "physics/DrivenVehicle.h"
#include "physics/PhysicsImpl.h"
#include "physics/Vehicles.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Vehicles.h"

namespace kx::physics {

namespace {

constexpr float kDegrees = 0.017453292f;
constexpr float kClutchOpen = 0.15f;   // seconds the clutch stays open after a manual shift

glm::vec3 Axis(const btRigidBody& body, const btVector3& local) {
    return Glm(body.getWorldTransform().getBasis() * local);
}

// The dynamic body in the simulation of a live entity with its vehicle component; null otherwise.
btRigidBody* DrivenBody(PhysicsWorld::Impl& m, Registry& reg, entt::entity e, Vehicle*& vehicle) {
    // The vehicle is handed out before the body is looked up, so it can be set while the result is
    // null: callers test the body.
    vehicle = reg.valid(e) ? reg.try_get<Vehicle>(e) : nullptr;
    const BodyRecord* record = vehicle ? m.FindBody(e) : nullptr;
    return record && record->in_simulation && record->kind == BodyMotion::Dynamic ? m.RigidBody(*record) : nullptr;
}

bool AnyInput(float a, float b, float c, float d) { return a != 0.0f || b != 0.0f || c != 0.0f || d != 0.0f; }

// The chassis gets the tuned extra mass (never below a tenth of what it was made with) and drag.
void TuneChassis(WheeledVehicle& r, const Vehicle& v, btRigidBody& chassis, BodySlot& slot) {
    // A zero inverse mass marks a chassis whose made values aren't kept yet. Every later tuning
    // starts from these, so changes don't pile up over the substeps.
    if (r.base_inverse_mass == 0.0f) {
        r.base_inverse_mass = chassis.getInvMass();
        r.base_inverse_inertia = Glm(chassis.getInvInertiaDiagLocal());
        r.base_damping = slot.linear_damping;
    }
    const float extra = Input(v.extra_mass);
    if (extra != r.extra_mass && r.base_inverse_mass > 0.0f) {
        const float f = MassFactor(1.0f / r.base_inverse_mass, extra);
        const glm::vec3 inverse = r.base_inverse_inertia * f;
        // setMassProps takes the inertia, not its inverse. An axis with an inverse of 0 can't be
        // turned, and Bullet reads an inertia of 0 the same way.
        auto invert = [](float x) { return x > 0.0f ? 1.0f / x : 0.0f; };
        chassis.setMassProps(1.0f / (r.base_inverse_mass * f),
                             btVector3(invert(inverse.x), invert(inverse.y), invert(inverse.z)));
        // The world inertia has to be made again from the new local one for the present rotation.
        chassis.updateInertiaTensor();
        r.extra_mass = extra;
    }
    slot.linear_damping = r.base_damping + std::clamp(Input(v.drag), 0.0f, 20.0f);
}

// Puts the requested gear in and works the clutch; 1000 ends manual driving. Positive numbers are
// forward gears, negative ones reverse: with five forward and one reverse, 9 becomes 5 and -3
// becomes -1.
void DriveManualGear(WheeledVehicle& r, DrivenVehicle& d, std::int32_t requested, float h) {
    if (requested == 1000) {
        d.drivetrain.manual = false;
        return;
    }
    const TransmissionSetup& t = d.Plan().transmission;
    const auto g = std::clamp(requested, -static_cast<std::int32_t>(t.reverse.size()),
                              static_cast<std::int32_t>(t.forward.size()));
    // The timer starts over only when the gear changes or manual driving begins, so a repeated
    // request lets the clutch close instead of opening it in every substep.
    if (!d.drivetrain.manual || g != d.drivetrain.gear) r.clutch_timer = 0.0f;
    d.drivetrain.manual = true;
    r.clutch_timer += h;
    d.drivetrain.gear = g;
    d.drivetrain.clutch = ClutchFriction(r.clutch_timer);
}

// Writes each active vehicle's driver input, drivetrain, grip and slide into its DrivenVehicle; no
// velocity is set here.
void DriveWheeled(PhysicsWorld& w, Registry& reg, float h) {
    PhysicsWorld::Impl& m = ImplOf(w);
    for (WheeledVehicle& r : m.vehicles.wheeled) {
        if (!r.active || !reg.valid(r.entity)) continue;
        Vehicle* v = reg.try_get<Vehicle>(r.entity);
        BodyRecord* record = m.FindBody(r.entity);
        BodySlot* slot = record ? m.bodies.Find(record->body) : nullptr;
        if (!v || !slot || !slot->body) continue;
        DrivenVehicle& d = *r.constraint;
        btRigidBody& chassis = *slot->body;
        const float speed = static_cast<float>(chassis.getLinearVelocity().length());
        const float throttle = Input(v->throttle_input), steer_in = Input(v->steer_input);
        const float brake = Input(v->brake_input), handbrake = Input(v->handbrake_input);
        DriverInput input;
        if (r.kind != VehicleKind::Tracked) {
            // The wobble fades in with speed, in full from 8 m/s, so a standing vehicle's wheels
            // keep still. The clamp comes after the sum, so offset and driver together can't pass
            // full lock.
            float steer = std::clamp(std::sin(w.total_time * 13.0f) * Input(v->steering_wobble) * std::min(speed * 0.125f, 1.0f) +
                                         Input(v->steering_offset) + steer_in,
                                     -1.0f, 1.0f);
            // At speed the lock shrinks to the angle atan(steer_scale / speed²). With a scale of
            // 10, a max_steer of 0.5 and 10 m/s that is about 0.1 rad, so a fifth of the steering
            // is left.
            if (r.steer_scale > 0.0f && r.max_steer > 0.0f)
                steer *= std::min(1.0f, std::atan(r.steer_scale / std::max(speed * speed, 0.0001f)) / r.max_steer);
            input.forward = std::clamp(Input(v->throttle_factor), 0.0f, 1.0f) * std::clamp(throttle, -1.0f, 1.0f);
            // The torque the vehicle was built with: the component's, within range.
            d.drivetrain.max_torque = std::clamp(Input(v->power), 0.0f, 5.0f) * d.Plan().engine.max_torque;
            input.forward = TopSpeedThrottle(input.forward, Input(v->top_speed_override), speed);
            input.right = steer * std::clamp(Input(v->steer_rate), 0.0f, 1.0f);
            *d.grip_factor = std::clamp(Input(v->grip_tune), 0.0f, 3.0f);
            TuneChassis(r, *v, chassis, *slot);
            input.brake = std::clamp(brake, 0.0f, 1.0f);
            input.handbrake = std::clamp(handbrake, 0.0f, 1.0f);
            d.input = input;
            DriveManualGear(r, d, v->gear_request, h);
        } else {
            const TrackInput tracks = TrackedInput(throttle, steer_in, Glm(chassis.getWorldTransform().getBasis().transpose() *
                                                                           chassis.getLinearVelocity()).z);
            input.forward = tracks.forward;
            input.left_ratio = tracks.left_ratio;
            input.right_ratio = tracks.right_ratio;
            input.brake = std::clamp(std::max(brake, handbrake), 0.0f, 1.0f);
            d.input = input;
        }
        *d.slide = handbrake;
        if (AnyInput(throttle, steer_in, brake, handbrake)) chassis.activate(true);
    }
}

// A horse: an arcade walker on a box that can't tip, sped up and turned by its rider, jumping
// from the ground; its gait animation hears how fast it goes.
void DriveHorses(PhysicsWorld& w, Registry& reg, float h) {
    PhysicsWorld::Impl& m = ImplOf(w);
    for (HorseRecord& r : m.vehicles.horses) {
        Vehicle* v = nullptr;
        btRigidBody* body = DrivenBody(m, reg, r.entity, v);
        if (!body) continue;
        const float top = HorseTopSpeed(*v);
        const float b = std::clamp(std::max(Input(v->brake_input), Input(v->handbrake_input)), 0.0f, 1.0f);
        const float target = HorseTarget(Input(v->throttle_input), b, top);
        glm::vec3 forward = Axis(*body, btVector3(0, 0, -1));
        forward.y = 0.0f;
        if (glm::dot(forward, forward) >= 0.000001f) forward = glm::normalize(forward);
        glm::vec3 velocity = Glm(body->getLinearVelocity());
        const float current = glm::dot(forward, velocity);

        btVector3 lo, hi;
        body->getAabb(lo, hi);
        const glm::vec3 centre = Glm((lo + hi) * 0.5f);
        // The ray starts 0.3 above the box's underside and is 0.45 long, so it finds ground up to
        // 0.15 below the feet.
        const bool grounded = w.RayCast(glm::vec3(centre.x, lo.y() + 0.3f, centre.z), glm::vec3(0, -1, 0), 0.45f, r.entity)
                                  .has_value();

        const float request = Input(v->leap_request);
        // The request is used up whether or not a jump follows, so one made in mid-air is dropped
        // and later substeps don't see it again.
        v->leap_request = 0.0f;
        // jump_timer is 0 when no jump is running, otherwise the seconds since take-off. Landing
        // waits 0.2 s, since the ray still reaches the ground just after take-off; 6 s ends a jump
        // that never finds ground.
        if (r.jump_timer > 0.0f) {
            r.jump_timer += h;
            if ((r.jump_timer > 0.2f && velocity.y < 0.5f && grounded) || r.jump_timer > 6.0f) r.jump_timer = 0.0f;
        }
        // A horse that has just landed may take off again at once.
        if (r.jump_timer == 0.0f && request > 0.0f && grounded) {
            r.jump_speed = JumpLaunchSpeed(m.gravity.y, request);
            // Starting at h and not 0 makes the horse airborne in this same substep, which lets
            // the launch speed through below.
            r.jump_timer = h;
            velocity.y = r.jump_speed;
            body->activate(true);   // a horse standing still sleeps: the jump wakes it
        }
        const bool airborne = r.jump_timer > 0.0f;
        if (!airborne) {
            // Speeding up means a larger target in the same direction. Going from forward to
            // reverse counts as slowing, at 7 m/s² instead of 3.
            const bool speeding_up = std::fabs(target) > std::fabs(r.speed_command) && r.speed_command * target >= 0.0f;
            const float rate = (speeding_up ? 3.0f : 7.0f) * (b > 0.0f ? 1.5f : 1.0f) * h;
            r.speed_command += std::clamp(target - r.speed_command, -rate, rate);
        }
        // The command stays within 1.5 m/s of the real speed. A horse held by a wall with a target
        // of 8 gets no further than 1.5, so it doesn't shoot off once free.
        r.speed_command = std::clamp(r.speed_command, current - 1.5f, current + 1.5f);

        const float turn = 110.0f + (40.0f - 110.0f) * std::clamp(std::fabs(r.speed_command) / std::max(top, 0.1f), 0.0f, 1.0f);
        r.steer = std::clamp(Input(v->steer_input), -1.0f, 1.0f);
        const float yaw = r.steer * turn * kDegrees * (airborne ? 0.25f : 1.0f);
        glm::vec3 next = forward * r.speed_command;
        // A jump keeps its vertical speed. On the ground the climb is capped at 3 m/s, so a bump
        // can't throw the horse.
        next.y = airborne ? velocity.y : std::min(velocity.y, 3.0f);
        body->setLinearVelocity(Bt(next));
        // Steering right is positive, which is a negative turn about Y; any pitch and roll spin is
        // overwritten with zero.
        body->setAngularVelocity(btVector3(0, -yaw, 0));
        if (GaitAnimation* gait = reg.try_get<GaitAnimation>(r.entity)) {
            gait->commanded_speed = current;
            gait->since_command = 0.0f;
            gait->command_pitch = airborne ? std::clamp(velocity.y / std::max(0.1f, r.jump_speed), -1.0f, 1.0f) : 0.0f;
        }
        if (std::fabs(r.speed_command) > 0.001f || std::fabs(yaw) > 0.001f || std::fabs(target) > 0.001f)
            body->activate(true);
    }
}

glm::vec3 ToWorld(const btRigidBody& body, const glm::vec3& local) {
    return Glm(body.getWorldTransform().getBasis() * Bt(local));
}
glm::vec3 ToBody(const btRigidBody& body, const glm::vec3& world) {
    return Glm(body.getWorldTransform().getBasis().transpose() * Bt(world));
}

struct FlyingInput {
    float throttle, pitch, roll, yaw, brake;
};

// A plane flies by its airspeed: lift against gravity and the velocity turned toward the nose,
// steering on the runway and banking turns in the air, the nose dropping in a stall.
void FlyPlane(FlyingRecord& f, const Vehicle& v, const btRigidBody& body, const FlyingInput& in, glm::vec3& velocity,
              glm::vec3& spin, const glm::vec3& gravity, float h) {
    const glm::vec3 forward = Axis(body, btVector3(0, 0, -1)), up = Axis(body, btVector3(0, 1, 0)),
                    right = Axis(body, btVector3(1, 0, 0));
    const float R = v.turn_rate * kDegrees;
    const float Vs = std::max(1.0f, v.takeoff_speed / 3.6f);
    const float a = glm::dot(velocity, forward);
    // The share of lift grows with the square of the speed along the nose, up to 1 at take-off
    // speed. At 40 m/s with Vs 50 it is 0.64, below the 0.8 that marks a stall in the air.
    const float l = a > 0.0f ? std::min(1.0f, a * a / (Vs * Vs)) : 0.0f;
    f.stalled = !f.on_ground && l < 0.8f;
    // Lift takes away gravity's part along the plane's own up, so in a bank the rest still pulls
    // it toward the lower wing.
    velocity -= up * (l * glm::dot(up, gravity) * h);
    const glm::vec3 u = velocity - forward * a;
    // The velocity across the nose fades, and nine tenths of what it loses goes into forward
    // speed, so a turn costs little. Without lift k is 0 and the path isn't bent toward the nose.
    const float k = 1.0f - std::exp(-4.0f * l * h);
    velocity += forward * (k * glm::length(u) * 0.9f) - u * k;
    const float ease = 1.0f - std::exp(-0.1f);
    if (f.on_ground) {
        velocity -= right * (glm::dot(velocity, right) / 6.0f);
        const float along = glm::dot(velocity, forward);
        if (in.throttle < 0.02f && std::fabs(along) < 0.5f) {
            velocity -= forward * along;
        } else {
            const float slow = (6.0f * std::min(in.brake, 1.0f) + 0.3f) * h;
            const float kept = std::copysign(std::max(0.0f, std::fabs(along) - slow), along);
            velocity += forward * (kept - along);
        }
        glm::vec3 local = ToBody(body, spin);
        // Roll and yaw both steer on the runway, from nothing at rest to 40 degrees a second at 4
        // m/s. Rolling backwards turns the sense round, as with a car.
        float yaw_target = -std::clamp(in.roll + in.yaw, -1.0f, 1.0f) * std::clamp(0.25f * std::fabs(a), 0.0f, 1.0f) *
                           40.0f * kDegrees;
        if (a < 0.0f) yaw_target = -yaw_target;
        local.y += (yaw_target - local.y) * ease;
        local.z *= 0.8f;
        if (a > 0.6f * Vs) local.x += (0.6f * in.pitch * R - local.x) * ease;
        spin = ToWorld(body, local);
        return;
    }
    glm::vec3 target = ToWorld(body, glm::vec3(0.6f * in.pitch * R, -0.3f * in.yaw * R, -in.roll * R)) *
                       std::clamp(a / Vs, 0.25f, 1.0f);
    // The rate of a level banked turn, g · tan(bank) / speed: at 45 degrees and 50 m/s with full
    // lift, about 0.2 rad/s toward the lower wing. The floors keep it finite on edge or when slow.
    target += glm::vec3(0, 1, 0) * (l * 9.81f * right.y / (std::max(std::fabs(up.y), 0.35f) * std::max(a, 0.5f * Vs)));
    // Missing lift pushes the nose down by up to 0.8 rad/s, until it points about 53 degrees below
    // the horizon.
    if (forward.y > -0.8f) target -= right * ((1.0f - l) * 0.8f);
    spin += (target - spin) * ease;
}

void DriveFlying(PhysicsWorld& w, Registry& reg, float h) {
    PhysicsWorld::Impl& m = ImplOf(w);
    for (FlyingRecord& f : m.vehicles.flying) {
        Vehicle* v = nullptr;
        btRigidBody* body = DrivenBody(m, reg, f.entity, v);
        if (!body) continue;
        const float refuel = std::isfinite(v->refuel_request) ? v->refuel_request : -1.0f;
        // A request above 0 sets that much fuel; 0 fills up to the component's amount, or to the
        // endless -1 if it has none. A request that was met is reset below, so it counts once.
        if (refuel >= 0.0f) {
            f.fuel = refuel > 0.0f ? refuel : (v->fuel > 0.0f ? v->fuel : -1.0f);
        }
        if (refuel >= 0.0f || !std::isfinite(v->refuel_request)) v->refuel_request = -1.0f;
        FlyingInput in{};
        in.throttle = std::clamp(Input(v->throttle_input), 0.0f, 1.0f);
        // BurnFuel sets the throttle to 0 when the tank is empty, so it must run before the
        // throttle is stored or turned into thrust.
        f.fuel = BurnFuel(f.fuel, in.throttle, h);
        f.throttle = in.throttle;
        in.pitch = std::clamp(Input(v->pitch_input), -1.0f, 1.0f);
        in.roll = std::clamp(Input(v->steer_input), -1.0f, 1.0f);
        in.yaw = std::clamp(Input(v->yaw_input), -1.0f, 1.0f);
        in.brake = std::max(Input(v->brake_input), Input(v->handbrake_input));

        btVector3 lo, hi;
        body->getAabb(lo, hi);
        const glm::vec3 com = Glm(body->getCenterOfMassPosition());
        f.on_ground = w.RayCast(com, glm::vec3(0, -1, 0), com.y - static_cast<float>(lo.y()) + 0.3f, f.entity).has_value();

        glm::vec3 velocity = Glm(body->getLinearVelocity());
        glm::vec3 spin = Glm(body->getAngularVelocity());
        const float A = v->thrust * 9.81f;
        const bool rocket = v->kind == VehicleKind::Rocket;
        velocity += Axis(*body, rocket ? btVector3(0, 1, 0) : btVector3(0, 0, -1)) * (in.throttle * A * h);
        const float s = glm::length(velocity);
        if (s > 0.001f) {
            const float top = std::max(1.0f, v->top_speed / 3.6f);
            // Drag equals full thrust A at top speed, where the two balance, and a quarter of it
            // at half that speed. The floor slows weakly powered craft too, and the min keeps drag
            // from reversing the motion.
            const float drag = s * s * std::max(A, 4.905f) / (top * top) * h;
            velocity -= velocity / s * std::min(s, drag);
        }
        if (rocket) {
            f.stalled = false;
            // A rocket standing without throttle keeps the spin the physics gave it, so steering
            // can't tip it over.
            if (!f.on_ground || in.throttle > 0.05f) {
                const float R = v->turn_rate * kDegrees;
                const glm::vec3 target = ToWorld(*body, glm::vec3(in.pitch * R, -in.yaw * R, -in.roll * R));
                spin += (target - spin) * (1.0f - std::exp(-1.0f / 15.0f));
            }
        } else {
            FlyPlane(f, *v, *body, in, velocity, spin, m.gravity, h);
        }
        body->setLinearVelocity(Bt(velocity));
        body->setAngularVelocity(Bt(spin));
        if (!(in.throttle == 0.0f && in.pitch == 0.0f && in.roll == 0.0f && in.yaw == 0.0f && f.on_ground))
            body->activate(true);
    }
}

// The matrix of a frame with a scale, translate * rotate * scale, made from its columns: the
// same values as the three products, which the wheels' placing would otherwise pay for each wheel.
glm::mat4 FrameMatrix(const glm::vec3& position, const glm::quat& rotation, const glm::vec3& scale) {
    glm::mat4 m = glm::mat4_cast(rotation);
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) m[i][k] *= scale[i];
    m[3] = glm::vec4(position, 1.0f);
    return m;
}

// a * b with the sums in glm's order, element by element here: the out-of-line product a build
// links in may be a copy that calls each column's sum as a function, several times slower.
glm::mat4 Product(const glm::mat4& a, const glm::mat4& b) {
    glm::mat4 r;
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) r[j][k] = a[0][k] * b[j][0] + a[1][k] * b[j][1] + a[2][k] * b[j][2] + a[3][k] * b[j][3];
    return r;
}

} // namespace

// Base mass over tuned mass. From 1500, an extra 500 gives 0.75; an extra of -1450 would leave 50,
// so the floor of 150 holds and the factor is 10.
float MassFactor(float base_mass, float extra) { return base_mass / std::max(0.1f * base_mass, base_mass + extra); }

float ClutchFriction(float timer) { return std::clamp((timer - kClutchOpen) / kClutchOpen, 0.0f, 1.0f); }

// Fades the throttle out over the last 5 % below the top speed. 90 km/h is 25 m/s, so the fade
// starts at 23.75, and 24.5 leaves 0.4. A top of 0, below 0 or NaN means no limit.
float TopSpeedThrottle(float forward, float top_kmh, float speed) {
    if (!(top_kmh > 0.0f) || forward == 0.0f) return forward;
    const float top = top_kmh / 3.6f;
    return forward * std::clamp((top - speed) / (top * 0.05f), 0.0f, 1.0f);
}

// Steers by the ratio of the inner track, the right one for a positive steer. Nearly standing
// without throttle it turns on the spot: steer 0.5 gives forward 0.3 and the inner track -1.
// Otherwise the inner track only slows, to 0.3 at full steer.
TrackInput TrackedInput(float throttle, float steer, float local_speed_z) {
    TrackInput t;
    t.forward = std::clamp(throttle, -1.0f, 1.0f);
    const float s = std::clamp(steer, -1.0f, 1.0f);
    float inner = 1.0f;
    if (std::fabs(t.forward) < 0.05f && std::fabs(s) > 0.05f && std::fabs(local_speed_z) < 1.5f) {
        t.forward = std::fabs(s) * 0.6f;
        inner = -1.0f;
    } else {
        inner = 1.0f - 0.7f * std::fabs(s);
    }
    (s > 0.0f ? t.right_ratio : t.left_ratio) = inner;
    return t;
}

float HorseTopSpeed(const Vehicle& v) { return v.gaits.empty() ? 8.0f : v.gaits.back().speed; }

// Forward throttle aims at a share of top speed, backward at no more than 1.2 m/s, whatever top
// is.
float HorseTarget(float throttle, float brake, float top) {
    const float t = std::clamp(throttle, -1.0f, 1.0f);
    return (t >= 0.0f ? t * top : 1.2f * t) * (1.0f - brake);
}

// The speed that climbs request metres, sqrt(2 · g · height): 1 m under 9.81 gives 4.43 m/s. The
// floor keeps the root real without gravity.
float JumpLaunchSpeed(float gravity_y, float request) {
    return std::sqrt(std::max(0.1f, -gravity_y) * 2.0f * std::min(request, 2.5f));
}

// Fuel is counted in seconds of full throttle, so 30 lasts a minute at half; negative fuel is
// endless.
float BurnFuel(float fuel, float& throttle, float h) {
    if (fuel < 0.0f) return fuel;
    if (fuel <= 0.0f) throttle = 0.0f;
    return std::max(0.0f, fuel - throttle * h);
}

void DriveVehicles(PhysicsWorld& world, Scene& scene, float h) {
    DriveWheeled(world, scene.registry, h);
    DriveHorses(world, scene.registry, h);
    DriveFlying(world, scene.registry, h);
}

void PlaceWheels(PhysicsWorld& world, Scene& scene) {
    PhysicsWorld::Impl& m = ImplOf(world);
    Registry& reg = scene.registry;
    for (WheeledVehicle& r : m.vehicles.wheeled) {
        if (!r.active || !reg.valid(r.entity) || r.wheels.empty()) continue;
        const Transform* t = reg.try_get<Transform>(r.entity);
        const BodyRecord* record = m.FindBody(r.entity);
        const BodySlot* slot = record ? m.Slot(*record) : nullptr;
        if (!t || !slot || !slot->body) continue;
        const btRigidBody& chassis = *slot->body;
        const Frame pose = m.PoseOf(chassis, *slot->shape);
        // The vehicle's scale is in the inverse, so it is divided out of the wheel: with a vehicle
        // scaled by 2 and a wheel scale of 2, the wheel's own Transform gets 1.
        const glm::mat4 to_chassis = glm::inverse(FrameMatrix(pose.position, pose.rotation, t->scale));
        for (std::size_t i = 0; i < r.wheels.size(); ++i) {
            const entt::entity wheel = r.wheels[i];
            Transform* wt = reg.valid(wheel) ? reg.try_get<Transform>(wheel) : nullptr;
            if (!wt) continue;
            const Frame placed = Glm(chassis.getWorldTransform() * r.constraint->WheelInBody(static_cast<int>(i)));
            *wt = Transform::FromMatrix(
                Product(to_chassis, FrameMatrix(placed.position, placed.rotation, r.wheel_scales[i])));
        }
    }
}

} // namespace kx::physics
