/*
 * Turns a vehicle component and the wheels found for it into a VehiclePlan, and holds the formulas
 * for tyres and engine torque. PlanVehicle sorts the wheels, sets the engine and hands the plan to
 * the planner of its kind; built is set to true last, so a plan that was given up has only its
 * warning to tell why. Differentials, bars and tracks name wheels by index into wheels, settings
 * and rear, which must stay in one order. The tyre and torque functions keep no state and work
 * from their arguments alone.
 */
#include "physics/VehicleSetup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "scene/components/Vehicles.h"

namespace kx::physics {

namespace {

constexpr float kDegrees = 0.017453292f;
constexpr float kSameAxle = 0.2f;   // wheels whose Z differ by no more than this share an axle
constexpr float kWheelMass = 20.0f;  // kg: a road wheel with its tyre, for the wheel's inertia

std::string Format(const char* pattern, const std::string& name, std::size_t count = 0) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, name.c_str(), count);
    return text;
}

WheelSetup CommonWheel(const Vehicle& v, const WheelFound& w, const glm::vec3& d) {
    WheelSetup s;
    const float travel = std::max(0.05f, v.suspension);
    s.direction = d;
    s.steering_axis = -d;
    // Half the travel above the found centre, so the wheel sits where it was found with the
    // suspension half extended: 0.3 of travel moves the mount up 0.15.
    s.position = w.centre - 0.5f * travel * d;
    s.max_length = travel;
    s.frequency = std::max(0.1f, v.stiffness);
    s.damping = std::max(0.0f, v.damping);
    s.radius = std::max(0.05f, w.radius);
    s.width = std::max(0.02f, w.width);
    // Half m·r², a solid disc: radius 0.35 gives 1.225.
    s.inertia = 0.5f * kWheelMass * s.radius * s.radius;
    return s;
}

float SteerLimit(const Vehicle& v) { return std::clamp(v.steer, 0.0f, 80.0f) * kDegrees; }

void PlanCar(const Vehicle& v, VehiclePlan& plan) {
    for (float& r : plan.transmission.forward) r /= v.gearing;
    float mean = 0.0f;
    for (const WheelFound& w : plan.wheels) mean += w.centre.z;
    mean /= static_cast<float>(plan.wheels.size());
    std::vector<std::int32_t> front, rear;
    for (std::size_t i = 0; i < plan.wheels.size(); ++i) {
        const bool is_front = plan.wheels[i].centre.z < mean;
        WheelSetup s = CommonWheel(v, plan.wheels[i], glm::vec3(0.0f, -1.0f, 0.0f));
        s.max_steer = is_front ? SteerLimit(v) : 0.0f;
        s.handbrake_torque = is_front ? 0.0f : 4000.0f;
        plan.settings.push_back(s);
        plan.rear.push_back(!is_front);
        (is_front ? front : rear).push_back(static_cast<std::int32_t>(i));
    }
    auto differential = [&](const std::vector<std::int32_t>& axle, float share) {
        if (axle.size() < 2) return;
        Differential d;
        // Sorting puts the lowest X of an axle first, so front() is its left wheel.
        d.left = axle.front();
        d.right = axle.back();
        d.engine_share = share;
        plan.differentials.push_back(d);
    };
    if (v.four_wd) {
        differential(front, 0.5f);
        differential(rear, 0.5f);
    } else {
        // With a single rear wheel the front pair drives instead.
        differential(rear.size() >= 2 ? rear : front, 1.0f);
    }
    for (const auto* axle : {&front, &rear})
        if (axle->size() >= 2) plan.bars.push_back(AntiRollBar{axle->front(), axle->back(), 1000.0f});
}

void PlanMotorbike(const Vehicle& v, VehiclePlan& plan) {
    plan.transmission.forward = {2.27f, 1.63f, 1.3f, 1.09f, 0.96f, 0.88f};
    plan.transmission.reverse = {-4.0f};
    plan.transmission.clutch_strength = 2.0f;
    const float rake = std::tan(30.0f * kDegrees);
    WheelSetup front = CommonWheel(v, plan.wheels[0], glm::normalize(glm::vec3(0.0f, -1.0f, -rake)));
    front.max_steer = SteerLimit(v);
    front.brake_torque = 500.0f;
    front.handbrake_torque = 0.0f;
    WheelSetup back = CommonWheel(v, plan.wheels[1], glm::vec3(0.0f, -1.0f, 0.0f));
    back.brake_torque = 250.0f;
    back.handbrake_torque = 1000.0f;
    plan.settings = {front, back};
    plan.rear = {false, true};
    Differential d;
    // No left wheel: all the drive goes to wheel 1, the back one after sorting.
    d.left = -1;
    d.right = 1;
    d.ratio = 4.825f;
    plan.differentials.push_back(d);
    plan.bike_max_steer = SteerLimit(v);
    // A two-wheeler at speed v with wheelbase L gets a sideways acceleration a at a steering angle
    // of atan(L·a / v²); this is L·a, with 7.5 m/s² for a grip of 1.
    plan.bike_steer_scale =
        std::fabs(plan.wheels[0].centre.z - plan.wheels[1].centre.z) * 7.5f * std::max(plan.grip, 0.1f);
}

bool PlanTracked(const Vehicle& v, VehiclePlan& plan, const std::string& name) {
    std::vector<WheelFound> sides[2];
    for (const WheelFound& w : plan.wheels) sides[w.centre.x < 0.0f ? 0 : 1].push_back(w);
    if (sides[0].empty() || sides[1].empty()) {
        plan.warning = Format("Tracked vehicle '%s' has no wheels on one side", name);
        return false;
    }
    // The wheels are put back left side first, so a track's index matches its place in settings
    // and rear. Within a side the front-to-back order stays, which makes the last wheel, the
    // driven one, the rearmost.
    plan.wheels.clear();
    for (int t = 0; t < 2; ++t) {
        for (const WheelFound& w : sides[t]) {
            WheelSetup s = CommonWheel(v, w, glm::vec3(0.0f, -1.0f, 0.0f));
            s.longitudinal_friction = 4.0f * plan.grip;
            s.lateral_friction = 2.0f * plan.grip;
            plan.tracks[t].wheels.push_back(static_cast<std::int32_t>(plan.wheels.size()));
            plan.wheels.push_back(w);
            plan.settings.push_back(s);
            plan.rear.push_back(false);
        }
        plan.tracks[t].driven = plan.tracks[t].wheels.back();
    }
    return true;
}

} // namespace

void SortWheels(std::vector<WheelFound>& wheels) {
    std::stable_sort(wheels.begin(), wheels.end(), [](const WheelFound& a, const WheelFound& b) {
        if (std::fabs(a.centre.z - b.centre.z) > kSameAxle) return a.centre.z < b.centre.z;
        return a.centre.x < b.centre.x;
    });
}

VehiclePlan PlanVehicle(const Vehicle& v, std::vector<WheelFound> wheels, const std::string& name) {
    VehiclePlan plan;
    plan.kind = v.kind;
    if (wheels.size() < 2) {
        plan.warning = Format("Vehicle '%s' has %zu wheels (tick Wheel on its wheel children)", name, wheels.size());
        return plan;
    }
    SortWheels(wheels);
    if (v.kind == VehicleKind::Motorbike && wheels.size() > 2) {
        plan.warning = Format("Motorbike '%s' has %zu wheels: it rides on the front and back ones", name, wheels.size());
        wheels = {wheels.front(), wheels.back()};
    }
    plan.wheels = std::move(wheels);
    plan.max_tilt = (v.kind == VehicleKind::Car ? 30.0f : 60.0f) * kDegrees;
    plan.grip = std::max(0.0f, v.grip);
    plan.engine.max_torque = v.torque;
    plan.engine.max_rpm = std::max(2000.0f, v.max_rpm);
    plan.transmission.shift_up = 0.85f * plan.engine.max_rpm;
    plan.transmission.shift_down = 0.4f * plan.engine.max_rpm;
    if (v.kind == VehicleKind::Motorbike) PlanMotorbike(v, plan);
    else if (v.kind == VehicleKind::Tracked) {
        if (!PlanTracked(v, plan, name)) return plan;
    } else PlanCar(v, plan);
    plan.built = true;
    return plan;
}

// The most the tyre can pass on, as friction times the suspension's impulse S. The handbrake
// trades grip for sliding: with e, Fl and Ft at 1, S at 100 and slide 1, a front tyre drops from
// 1000 to 80 along and from 100 to 30 across.
TyreLimit TyreLimits(VehicleKind kind, bool rear, float grip, float grip_factor, float slide, float S, float Fl,
                     float Ft) {
    const float e = grip * grip_factor;
    if (kind == VehicleKind::Motorbike) return {e * Fl * S, e * Ft * S};
    TyreLimit t{10.0f * e * Fl * S, e * Ft * S};
    if (rear) t.lateral *= 1.2f;
    if (slide > 0.0f) {
        const float f = std::clamp(slide, 0.0f, 1.0f);
        t.longitudinal = 0.8f * e * Fl * S * f + (1.0f - f) * t.longitudinal;
        t.lateral = (1.0f - 0.7f * f) * t.lateral;
    }
    return t;
}

// Full grip up to peak_slip, then a straight line down to slide. With 1.2 at 0.1 and 0.8 at 0.5, a
// slip of 0.3 gives 1.0. The division is reached only between the two slips, so it can't be by
// zero.
float TyreFriction(const SlipCurve& c, float slip) {
    slip = std::fabs(slip);
    if (!(slip > c.peak_slip)) return c.peak;
    if (slip >= c.slide_slip) return c.slide;
    return c.peak + (c.slide - c.peak) * (slip - c.peak_slip) / (c.slide_slip - c.peak_slip);
}

TyreImpulse SolveTyre(float spin, float radius, float inertia, float ahead, float ahead_inverse, float tyre_low,
                      float tyre_high, float brake_low, float brake_high) {
    TyreImpulse out;
    // Held at rest by the brake: the tyre stops the ground under it, as far as it grips, and the
    // brake takes what that and the wheel's own spin ask of it.
    const float held = std::clamp(-ahead / ahead_inverse, tyre_low, tyre_high);
    const float hold = held * radius - spin * inertia;
    if (hold >= brake_low && hold <= brake_high) {
        out.impulse = held;
        out.brake = hold;
        return out;
    }
    // It turns: the brake gives the most it can toward holding it, and rim and ground meet as far
    // as the tyre grips, the impulse shared between the chassis and the wheel.
    out.brake = std::clamp(hold, brake_low, brake_high);
    const float spun = spin + out.brake / inertia;
    // The impulse that leaves rim and ground at one speed. Spin 10, radius 0.5, inertia 1, ahead
    // 3, ahead_inverse 0.01 and no brake give 2 / 0.26 = 7.69; with grip to spare the spin drops
    // to 6.15, and rim and ground both move at 3.08.
    const float meet = (spun * radius - ahead) / (ahead_inverse + radius * radius / inertia);
    out.impulse = std::clamp(meet, tyre_low, tyre_high);
    out.spin = spun - out.impulse * radius / inertia;
    return out;
}

// 0.8 of the torque at no revs, 1 at 0.66 of the range and 0.8 again at the end; 0.33 gives 0.9.
float TorqueCurve(float f) {
    f = std::clamp(f, 0.0f, 1.0f);
    constexpr float kPeak = 0.66f;
    return f < kPeak ? 0.8f + 0.2f * f / kPeak : 1.0f - 0.2f * (f - kPeak) / (1.0f - kPeak);
}

} // namespace kx::physics
