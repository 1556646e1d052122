// What each kind of joint's constraint is made from: its frame from the joint's axes and the
// limits of the level's values, clamped where a kind can't take them.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "physics/Joints.h"
#include "scene/components/Physics.h"

namespace kx {

namespace {

constexpr float kRadians = 0.017453292f;
constexpr float kPi = 3.14159265f;

// A translation (axis 0..2) or rotation (3..5) axis of a six-axis constraint.
void Lock(JointSettings& s, int axis) { s.axis_lower[axis] = s.axis_upper[axis] = 0.0f; }
void Limit(JointSettings& s, int axis, float low, float high) {
    s.axis_lower[axis] = low;
    s.axis_upper[axis] = high;
}

void PistonLimits(const Joint& j, JointSettings& s) {
    for (int axis : {1, 2, 4, 5}) Lock(s, axis);
    if (j.has_lin_limits) Limit(s, 0, std::min(j.lin_min, j.lin_max), std::max(j.lin_min, j.lin_max));
    if (j.has_ang_limits)
        Limit(s, 3, std::min(j.ang_min, j.ang_max) * kRadians, std::max(j.ang_min, j.ang_max) * kRadians);
}

void GenericLimits(const Joint& j, JointSettings& s) {
    for (int i = 0; i < 3; ++i) {
        if (!(j.lin_lo[i] > j.lin_hi[i])) Limit(s, i, j.lin_lo[i], j.lin_hi[i]);
        if (!(j.ang_lo[i] > j.ang_hi[i])) Limit(s, 3 + i, j.ang_lo[i] * kRadians, j.ang_hi[i] * kRadians);
        if (j.spring_k[i] > 0.0f && j.lin_lo[i] < j.lin_hi[i]) {
            s.spring[static_cast<size_t>(i)] = true;
            s.stiffness[i] = j.spring_k[i];
            s.damping[i] = j.spring_d[i];
        }
    }
}

} // namespace

const char* JointKindName(JointKind kind) {
    static const char* const kNames[] = {"fixed", "point",   "hinge", "slider",  "piston",
                                         "cone",  "generic", "motor", "distance"};
    const auto index = static_cast<std::int32_t>(kind);
    return index >= 0 && index < 9 ? kNames[index] : "?";
}

std::optional<JointSettings> MakeJointSettings(const Joint& j, bool, const glm::vec3& com_a) {
    const auto code = static_cast<std::int32_t>(j.kind);   // a code cast from outside the list makes none
    if (code < 0 || code > 8) return std::nullopt;
    JointSettings s;
    s.kind = j.kind;
    s.pivot = j.pivot;
    s.solver_steps = j.solver_steps;
    // The joint's own frame (X = axis, Y = normal, Z = up) serves every kind but the motor, whose
    // hinge turns about the axis.
    s.x = j.axis;
    s.y = j.normal;
    switch (j.kind) {
    case JointKind::Hinge:  // about up; each end of the range stays on its side of zero
        if (j.has_ang_limits) {
            s.lower = std::clamp(std::min(j.ang_min, j.ang_max) * kRadians, -kPi, 0.0f);
            s.upper = std::clamp(std::max(j.ang_min, j.ang_max) * kRadians, 0.0f, kPi);
        }
        break;
    case JointKind::Slider:  // along the axis, the range always holds where it was built
        if (j.has_lin_limits) {
            s.lower = std::min(0.0f, std::min(j.lin_min, j.lin_max));
            s.upper = std::max(0.0f, std::max(j.lin_min, j.lin_max));
        }
        break;
    case JointKind::Piston: PistonLimits(j, s); break;
    case JointKind::Cone:
        s.swing = std::clamp(j.swing, 0.0f, 179.0f) * kRadians;
        s.twist = std::clamp(j.twist, 0.0f, 179.0f) * kRadians;
        break;
    case JointKind::Generic: GenericLimits(j, s); break;
    case JointKind::Motor:  // turns about the axis, measured from the normal
        s.x = j.normal;
        s.y = j.up;
        break;
    case JointKind::Distance:
        s.anchor_a = com_a;
        if (j.lin_min > 0.0f || j.lin_max > 0.0f) {
            s.min_distance = std::max(0.0f, std::min(j.lin_min, j.lin_max));
            s.max_distance = std::max(j.lin_min, j.lin_max);
        } else {
            s.min_distance = 0.0f;
            s.max_distance = glm::length(j.pivot - com_a);
        }
        break;
    default: break;
    }
    return s;
}

} // namespace kx
