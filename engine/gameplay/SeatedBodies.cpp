// Bodies seated on vehicles: the seat pose by vehicle kind, the hand and foot targets, the arms
// and legs bent to them, the hands refined onto the rim or the bar and the fingers closed.
#include "gameplay/SeatedBodies.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "gameplay/SeatDetail.h"
#include "gameplay/TwoBoneIk.h"
#include "gameplay/VehicleParts.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace kx {

namespace {


using seat::Alive;
using seat::IsBelow;

// Reads the cached world transform first, because ShiftRig moves bones by editing that cache and
// the limb solving after it has to see the shifted shoulders and hips. WorldMatrix is the fallback
// for an entity without the component.
glm::vec3 Position(const Scene& scene, entt::entity e) {
    const WorldTransform* w = scene.registry.try_get<WorldTransform>(e);
    return w ? glm::vec3(w->world[3]) : glm::vec3(scene.WorldMatrix(e)[3]);
}

// The comparison is also false for a NaN length, so a broken vector yields the fallback as well as
// one that is too short.
glm::vec3 NormalizedOr(const glm::vec3& v, const glm::vec3& otherwise) {
    const float l = glm::length(v);
    return l > 1e-8f ? v / l : otherwise;
}

// The vehicle's "Hand.L", "Hand.R", "Foot.L", "Foot.R" parts and its seat, found once per vehicle
// a body is posed on. The last of the five names a part's name matches decides; of several
// descendants with one name, the first met keeps it, so a hand doesn't jump between them.
void FindVehicleParts(Scene& scene, entt::entity vehicle, SeatedBodyChains& chains) {
    // Recorded before the search, even if nothing is found below: PoseOneSeatedBody compares this
    // field with its vehicle and repeats the scan only when the two differ.
    chains.vehicle = vehicle;
    std::fill(std::begin(chains.vehicle_parts), std::end(chains.vehicle_parts), entt::null);
    // Zero lies outside the 0.08 to 0.4 range WheelTargets accepts, so a vehicle without a
    // steering part falls back to the default wheel.
    chains.rim_radius = 0.0f;
    Vehicle& v = scene.registry.get<Vehicle>(vehicle);
    if (Alive(scene, v.steering_part)) chains.rim_radius = MeasureSteeringRim(scene, v.steering_part).radius;

    static const char* const kParts[4] = {"Hand.L", "Hand.R", "Foot.L", "Foot.R"};
    entt::entity seat = entt::null;
    for (entt::entity e : scene.registry.view<Parent, NameComponent>()) {
        const std::string& n = scene.registry.get<NameComponent>(e).name;
        int match = -1;
        // A prefix test, while the other four names may stand anywhere in the part's name. It
        // comes first, so "Seat Hand.L" counts as a seat and not as a hand.
        if (n.compare(0, 4, "Seat") == 0) match = 4;
        else
            for (int i = 3; i >= 0 && match < 0; --i)
                if (n.find(kParts[i]) != std::string::npos) match = i;
        if (match < 0) continue;
        entt::entity& slot = match == 4 ? seat : chains.vehicle_parts[match];
        if (slot != entt::null || !IsBelow(scene, e, vehicle)) continue;
        slot = e;
    }
    // Written only on a find, so a seat already set on the vehicle survives when no descendant
    // carries the name.
    if (seat != entt::null) v.seat = seat;
}

// One side's goals for the frame.
struct SideGoal {
    // The point the end bone of the arm is pulled to. It is a wrist position, so the targets set
    // it a few centimetres off the surface being held, while `shape` stays on the surface itself.
    glm::vec3 hand{0.0f};
    glm::vec3 foot{0.0f};
    bool handSet = false;
    bool footSet = false;
    bool grip = false;      // the hand holds something: its fingers close on `shape`
    bool fromPart = false;  // the target came from one of the vehicle's parts
    GripShape shape;
    glm::vec3 forward{0.0f};  // d: the hand's resting forward
    glm::vec3 palm{0.0f};     // p: where the palm faces
};

// The vehicle's axes in world space, with +X right, +Y up and -Z forward. At() takes an offset
// from the seat point in those axes; the seat point is at the rider's head height, which is why
// the hand and foot offsets have a negative Y.
struct VehicleFrame {
    glm::quat rv{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 right{1, 0, 0}, up{0, 1, 0}, forward{0, 0, -1};
    glm::vec3 seat{0.0f};
    glm::vec3 At(const glm::vec3& local) const { return seat + rv * local; }
};

float SteerAngle(const PhysicsWorld* physics, entt::entity vehicle) {
    return physics ? physics->GetVehicleState(vehicle).steer_angle : 0.0f;
}

// Places both hands on the handlebar and lets them follow the steering, while the feet are fixed
// to the vehicle frame and ignore it.
void MotorbikeTargets(Scene& scene, entt::entity vehicle, const Vehicle& v, const VehicleFrame& frame, SideGoal goal[2]) {
    glm::quat delta(1.0f, 0.0f, 0.0f, 0.0f);
    glm::vec3 pivot = frame.seat;
    if (Alive(scene, v.steering_part)) {
        pivot = Position(scene, v.steering_part);
        const Transform* t = scene.registry.try_get<Transform>(v.steering_part);
        const glm::quat local = t ? t->rotation : v.steering_rest;
        // The steering part's turn away from its rest rotation, carried from the vehicle's axes
        // into world axes. At rest, local times the inverse of steering_rest is the identity, so
        // delta is too and the default grips stay where the frame puts them.
        delta = frame.rv * local * glm::inverse(v.steering_rest) * glm::inverse(frame.rv);
    }
    glm::vec3 grips[2];
    // Without grip points the hands get default ones 0.3 m to either side, 0.4 m below and 0.42 m
    // ahead of the seat point, swung about the pivot by delta so that they still steer.
    if (!VehicleGripPoints(scene, vehicle, grips[0], grips[1]))
        for (int side = 0; side < 2; ++side)
            grips[side] = pivot + delta * (frame.At({side == 0 ? -0.3f : 0.3f, -0.4f, -0.42f}) - pivot);
    // Grips that coincide would make normalize divide by zero, so the steered right axis stands in
    // for the bar's direction.
    const glm::vec3 bar = glm::length(grips[1] - grips[0]) > 0.001f ? glm::normalize(grips[1] - grips[0])
                                                                    : delta * frame.right;
    const glm::vec3 ahead = delta * frame.forward;
    for (int side = 0; side < 2; ++side) {
        const float s = side == 0 ? -1.0f : 1.0f;
        SideGoal& g = goal[side];
        // The wrist sits 3 cm above and 7.5 cm behind the grip. The shape's centre below keeps the
        // grip itself, and both PartTargets and PoseLimbs read it back from there.
        g.hand = grips[side] + frame.up * 0.03f - ahead * 0.075f;
        g.handSet = true;
        g.shape.kind = GripKind::Bar;
        g.shape.center = grips[side];
        g.shape.axis = bar;
        g.shape.thickness = 0.016f;
        g.grip = true;
        g.forward = delta * glm::normalize(frame.forward - frame.up);
        g.palm = -frame.up;
        g.foot = frame.At({s * 0.21f, -1.2f, 0.05f});
        g.footSet = true;
    }
}

// Builds a wheel from a centre, an axis, an in-plane top and right, and a radius, then puts each
// hand on it by angle. The values set first describe a default wheel relative to the seat; a car
// with a plausible measured rim replaces them as a set.
void WheelTargets(Scene& scene, const PhysicsWorld* physics, entt::entity vehicle, const Vehicle& v,
                  const SeatedBodyChains& chains, const VehicleFrame& frame, SideGoal goal[2]) {
    glm::vec3 centre = frame.At({0.0f, -0.46f, -0.42f});
    glm::vec3 a = -(frame.rv * glm::normalize(glm::vec3(0.0f, 0.42f, 0.9f)));  // into the wheel
    glm::vec3 top = frame.rv * glm::normalize(glm::vec3(0.0f, 0.9f, -0.42f));   // the rim's top, in its plane
    glm::vec3 right = frame.right;
    float radius = 0.17f;
    float k = 4.0f;
    if (v.kind == VehicleKind::Car && Alive(scene, v.steering_part) && scene.registry.all_of<WorldTransform>(v.steering_part) &&
        chains.rim_radius > 0.08f && chains.rim_radius < 0.4f) {
        const glm::mat4& world = scene.registry.get<WorldTransform>(v.steering_part).world;
        const glm::vec3 c = glm::vec3(world[3]);
        glm::vec3 n = MatrixRotation(world) * glm::vec3(0.0f, 1.0f, 0.0f);
        // The part's local +Y is the wheel's axis but may point either way. Turning it toward the
        // seat settles the sign for the right vector, the palms and the side of the rim the wrists
        // lie on.
        if (glm::dot(n, frame.seat - c) < 0.0f) n = -n;
        glm::vec3 t = frame.up - n * glm::dot(frame.up, n);
        // A wheel lying flat has its axis along the vehicle's up, which leaves nothing after the
        // projection, so the forward direction serves as the rim's top instead.
        if (glm::length(t) < 0.001f) t = frame.forward - n * glm::dot(frame.forward, n);
        if (glm::length(t) >= 0.001f) {
            centre = c;
            a = -n;
            top = glm::normalize(t);
            // The order of the cross product matters: with top along +Y and n along +Z toward the
            // driver it gives +X, the driver's right. Swapping the operands would swap the hands.
            right = glm::normalize(glm::cross(top, n));
            radius = chains.rim_radius;
            k = v.steering_ratio;
        }
    }
    float angles[2];
    WheelHandAngles(SteeringWheelTurn(SteerAngle(physics, vehicle), k), angles[0], angles[1]);
    for (int side = 0; side < 2; ++side) {
        SideGoal& g = goal[side];
        // Angles run from the rim's top, positive toward the right. With a straight wheel of
        // radius 0.17 the left hand is at -1.05 rad, about 0.147 m left of the centre and 0.085 m
        // above it.
        const glm::vec3 e = top * std::cos(angles[side]) + right * std::sin(angles[side]);
        // `a` points into the wheel, so subtracting it brings the wrist 7 cm toward the driver,
        // off the plane of the rim.
        g.hand = centre + e * radius - a * 0.07f;
        g.handSet = true;
        g.forward = NormalizedOr(a + e, g.forward);
        g.palm = NormalizedOr(a - e, g.palm);
        g.shape.kind = GripKind::Ring;
        g.shape.center = centre;
        // The ring's axis points at the driver. PoseLimbs relies on that when it lifts the contact
        // point off the tube along this axis.
        g.shape.axis = -a;
        g.shape.radius = radius;
        g.shape.thickness = v.wheel_tube > 0.0f ? v.wheel_tube : 0.017f;
        g.grip = true;
        g.foot = frame.At({side == 0 ? -0.2f : 0.14f, -0.75f, -0.6f});
        g.footSet = true;
    }
}

// Kinds without a case of their own get the wheel. Horse and Tracked leave `grip` false, so
// PoseFingers gives their hands the resting pose unless a hand part turns the grip on.
void TargetsByKind(Scene& scene, const PhysicsWorld* physics, entt::entity vehicle, const Vehicle& v,
                   const SeatedBodyChains& chains, const VehicleFrame& frame, SideGoal goal[2]) {
    switch (v.kind) {
    case VehicleKind::Motorbike: MotorbikeTargets(scene, vehicle, v, frame, goal); return;
    case VehicleKind::Horse:
        for (int side = 0; side < 2; ++side) {
            const float s = side == 0 ? -1.0f : 1.0f;
            goal[side].hand = frame.At({s * 0.09f, -0.54f, -0.42f});
            goal[side].foot = frame.At({s * 0.3f, -1.17f, 0.02f});
            goal[side].handSet = goal[side].footSet = true;
        }
        return;
    case VehicleKind::Tracked:
        for (int side = 0; side < 2; ++side) {
            goal[side].hand = frame.At({side == 0 ? -0.32f : 0.32f, -0.42f, -0.38f});
            goal[side].handSet = true;  // the levers; the legs keep their animation
        }
        return;
    default: WheelTargets(scene, physics, vehicle, v, chains, frame, goal); return;
    }
}

// The vehicle's own "Hand.L"/"Hand.R" and "Foot.L"/"Foot.R" parts override the targets.
void PartTargets(Scene& scene, entt::entity vehicle, const Vehicle& v, const SeatedBodyChains& chains, SideGoal goal[2]) {
    // Runs after TargetsByKind because it overwrites those goals and, for a motorbike, reads the
    // grip that was stored in the shape's centre.
    for (int side = 0; side < 2; ++side) {
        SideGoal& g = goal[side];
        const entt::entity hand = chains.vehicle_parts[side];
        if (Alive(scene, hand)) {
            const glm::mat4 world = scene.WorldMatrix(hand);
            // On a motorbike a hand part only switches the override on: the point held is still
            // the grip already computed, not the part's own position.
            const glm::vec3 at = v.kind == VehicleKind::Motorbike ? g.shape.center : glm::vec3(world[3]);
            g.hand = at;
            // `fromPart` makes PoseLimbs skip the rim and bar placement, so the wrist stays on
            // this exact point.
            g.handSet = g.grip = g.fromPart = true;
            g.palm = NormalizedOr(MatrixRotation(world) * glm::vec3(0.0f, -1.0f, 0.0f), g.palm);
            g.shape = VehicleGripShape(scene, vehicle, at);
            if (g.shape.kind == GripKind::Ring) {
                const glm::vec3 d = at - g.shape.center;
                const glm::vec3 off = d - g.shape.axis * glm::dot(d, g.shape.axis);
                // On a ring the palm faces away from the driver and inward to the hub, replacing
                // the part's own -Y direction. A hand on the ring's axis has no outward direction,
                // so it keeps the part's.
                if (glm::length(off) > 1e-4f) g.palm = glm::normalize(-g.shape.axis - glm::normalize(off));
            }
        }
        const entt::entity foot = chains.vehicle_parts[2 + side];
        if (Alive(scene, foot)) {
            g.foot = glm::vec3(scene.WorldMatrix(foot)[3]);
            g.footSet = true;
        }
    }
}

// The body's root moved by `offset`: every bone below it moved by just that, so the rig's bones and
// the bones its arms and legs hang from are shifted in place (exact for a translation of the root)
// instead of refreshing the scene. The next UpdateWorldTransforms computes them again.
void ShiftRig(Scene& scene, const SeatedBodyChains& c, const glm::vec3& offset) {
    const auto shift = [&](entt::entity e) {
        if (!Alive(scene, e)) return;
        if (WorldTransform* w = scene.registry.try_get<WorldTransform>(e)) {
            // The added vector has w = 0, so the matrix's bottom-right element stays as it was.
            w->world[3] += glm::vec4(offset, 0.0f);
            w->changed_pass = 0;
        }
    };
    // Each bone once: the limbs' parents (a chest, the hips) are shared by both sides.
    entt::entity parents[4];
    int count = 0;
    for (int side = 0; side < 2; ++side)
        for (const SeatedLimb* limb : {&c.arms[side], &c.legs[side]}) {
            const entt::entity parent = Alive(scene, limb->upper) ? scene.ParentOf(limb->upper) : entt::null;
            // The offset is added in place, so a bone visited twice would move twice as far. With
            // both thighs under one hip bone, the hips are shifted for the left leg and skipped
            // for the right.
            if (std::find(parents, parents + count, parent) == parents + count) {
                parents[count++] = parent;
                shift(parent);
            }
        }
    for (int side = 0; side < 2; ++side) {
        for (const SeatedLimb* limb : {&c.arms[side], &c.legs[side]}) {
            // An upper bone may itself be the parent of another limb, in which case it was moved
            // in the loop above.
            if (std::find(parents, parents + count, limb->upper) == parents + count) shift(limb->upper);
            shift(limb->lower);
            shift(limb->end);
        }
        for (const FingerSegment& segment : c.finger_segments[side]) {
            // Only a finger's first joint, hanging directly from the hand, is shifted here. A
            // later joint is the child of the segment before it and moves through that entry.
            if (scene.ParentOf(segment.joint) == c.arms[side].end) shift(segment.joint);
            shift(segment.child);
        }
    }
}

// Slides the body at most 0.35 m toward the farther grip when it lies beyond 92 % of the arm.
void ShiftTowardGrip(Scene& scene, const SeatedBodyChains& c, const SideGoal goal[2], const SeatMove& move) {
    if (!Alive(scene, c.arms[0].upper) || !Alive(scene, c.arms[1].upper) || !Alive(scene, c.arms[0].end) ||
        !Alive(scene, c.arms[1].end) || !Alive(scene, c.arms[0].lower) || !move)
        return;
    // The left arm's two bones give the reach for both sides, measured from the current pose; the
    // rig is taken to be symmetric.
    const float length = glm::length(Position(scene, c.arms[0].lower) - Position(scene, c.arms[0].upper)) +
                         glm::length(Position(scene, c.arms[0].end) - Position(scene, c.arms[0].lower));
    float distance[2];
    glm::vec3 toward[2];
    for (int side = 0; side < 2; ++side) {
        toward[side] = goal[side].hand - Position(scene, c.arms[side].upper);
        distance[side] = glm::length(toward[side]);
    }
    const int far = distance[1] > distance[0] ? 1 : 0;
    // With a 0.60 m arm the threshold is 0.552 m. A grip 0.70 m away moves the body 0.148 m; one
    // at 1.00 m would ask for 0.448 m and is held to 0.35 m. The unused 8 % keeps the elbow from
    // locking straight.
    const float excess = distance[far] - length * 0.92f;
    if (excess > 0.0f && distance[far] > 1e-4f) {
        const glm::vec3 offset = toward[far] / distance[far] * std::min(0.35f, excess);
        // `move` changes the body's own transform and ShiftRig brings the cached bone positions
        // along. Both are needed: without the second, PoseLimbs would solve from the old
        // shoulders. The goals are world points and stay put.
        move(offset);
        ShiftRig(scene, c, offset);
    }
}

// Bends each arm and leg to its goal, then refines hands that hold a rim or a bar. A limb with a
// missing bone or no goal is skipped and keeps the pose it has.
void PoseLimbs(Scene& scene, SeatedBodyChains& c, const VehicleFrame& frame, bool horse, const SideGoal goal[2],
               bool poseHands) {
    for (int side = 0; side < 2; ++side) {
        const float s = side == 0 ? -1.0f : 1.0f;
        const SideGoal& g = goal[side];
        const SeatedLimb& arm = c.arms[side];
        if (g.handSet && Alive(scene, arm.upper) && Alive(scene, arm.lower) && Alive(scene, arm.end)) {
            // The elbow is drawn outward, down and slightly back from the shoulder; `s` mirrors
            // the outward part for the left side.
            const glm::vec3 pole =
                Position(scene, arm.upper) + frame.right * (s * 0.45f) - frame.up * 0.5f - frame.forward * 0.1f;
            SolveTwoBoneIk(scene, arm.upper, arm.lower, arm.end, g.hand, pole);
            scene.registry.emplace_or_replace<HandPin>(arm.end);
            if (poseHands && !g.fromPart) {
                const GripShape& shape = g.shape;
                if (shape.kind == GripKind::Ring) {
                    // The wrist goal floats off the wheel, so its offset is flattened into the
                    // ring's plane to find the direction of the nearest rim point. A goal on the
                    // axis has no such direction and the refinement is skipped.
                    const glm::vec3 d = g.hand - shape.center;
                    const glm::vec3 off = d - shape.axis * glm::dot(d, shape.axis);
                    if (glm::length(off) > 1e-4f) {
                        // The contact point lies on the circle, raised toward the driver by the
                        // tube thickness plus 1.2 cm: 0.029 m for the default 0.017.
                        const glm::vec3 rim = shape.center + glm::normalize(off) * shape.radius +
                                              shape.axis * (shape.thickness + 0.012f);
                        PlaceHandOnRim(scene, c, side, rim, g.palm, pole, frame.right);
                    }
                } else if (shape.kind == GripKind::Bar) {
                    RefreshSeatedArm(scene, c, side);
                    // Projecting the wrist goal onto the bar's line removes its offset above and
                    // behind the grip, which leaves the point on the bar that the hand closes
                    // around.
                    const glm::vec3 onAxis = shape.center + shape.axis * glm::dot(g.hand - shape.center, shape.axis);
                    PlaceHandOnBar(scene, c, side, onAxis, shape, g.palm, pole);
                }
            }
        }
        const SeatedLimb& leg = c.legs[side];
        if (g.footSet && Alive(scene, leg.upper) && Alive(scene, leg.lower) && Alive(scene, leg.end)) {
            // The knee hint goes far out to the side on a horse, so the legs straddle it, and
            // mostly forward and up on other vehicles, so the knees bend in front of the body.
            const glm::vec3 thigh = Position(scene, leg.upper);
            const glm::vec3 knee = horse ? thigh + frame.forward * 0.5f + frame.right * (s * 0.7f)
                                         : thigh + frame.forward * 0.8f + frame.up * 0.3f + frame.right * (s * 0.12f);
            SolveTwoBoneIk(scene, leg.upper, leg.lower, leg.end, g.foot, knee);
        }
    }
    RefreshSeatedRig(scene, c);
}

// A gripping hand closes on its shape. The others take the resting pose from the goal's forward
// and palm, provided the hand's axes are known and the forearm and hand exist.
void PoseFingers(Scene& scene, SeatedBodyChains& c, const VehicleFrame& frame, const SideGoal goal[2]) {
    for (int side = 0; side < 2; ++side) {
        const SideGoal& g = goal[side];
        if (g.grip) CurlFingersOnGrip(scene, c, side, g.palm, g.shape, frame.right);
        else if (c.hand_axes[side].valid && Alive(scene, c.arms[side].lower) && Alive(scene, c.arms[side].end))
            PoseRestingHand(scene, c, side, g.forward, g.palm, frame.right);
    }
    RefreshSeatedRig(scene, c);
}

// A null bone passes, since it means the rig has none there; only a destroyed entity fails.
// Rejecting nulls would make PoseSeatedBodies search an incomplete rig again on each call.
bool ChainsAlive(const Scene& scene, const SeatedBodyChains& c) {
    const auto ok = [&](entt::entity e) { return e == entt::null || scene.registry.valid(e); };
    for (int side = 0; side < 2; ++side) {
        for (const SeatedLimb* limb : {&c.arms[side], &c.legs[side]})
            if (!ok(limb->upper) || !ok(limb->lower) || !ok(limb->end)) return false;
        for (const FingerSegment& segment : c.finger_segments[side])
            if (!ok(segment.joint) || !ok(segment.child)) return false;
    }
    return true;
}

// Depth-first search for a bone named exactly "Head"; the first one met wins. The depth limit
// bounds the recursion on a very deep or cyclic hierarchy.
entt::entity FindHead(const Scene& scene, entt::entity e, int depth) {
    if (depth > 256) return entt::null;
    if (const NameComponent* name = scene.registry.try_get<NameComponent>(e); name && name->name == "Head") return e;
    for (entt::entity child : scene.Children(e))
        if (const entt::entity head = FindHead(scene, child, depth + 1); head != entt::null) return head;
    return entt::null;
}

void SearchRig(Scene& scene, entt::entity body, SeatedOn& seated) {
    // Set before the outcome is known, so a body without a usable rig isn't searched again on each
    // call. A failed search leaves empty chains rather than half-filled ones.
    seated.searched = true;
    if (!FindSeatedBodyChains(seated.chains, scene, body)) seated.chains = SeatedBodyChains{};
    const entt::entity head = FindHead(scene, body, 0);
    if (head == entt::null) {
        seated.head_height = 1.65f;
        return;
    }
    const glm::mat4 root = scene.WorldMatrix(body);
    const glm::vec3 up = MatrixRotation(root) * glm::vec3(0.0f, 1.0f, 0.0f);
    // The height is measured along the body's own up axis, so a body that is already tilted gives
    // the same result as an upright one. SeatPose later brings this height to the seat point.
    seated.head_height = glm::dot(up, glm::vec3(scene.WorldMatrix(head)[3]) - glm::vec3(root[3])) + 0.08f;
}

} // namespace

// Positive steering gives a negative turn, toward the left. An angle of 0.2 at ratio 4 turns the
// wheel -0.8 rad; 0.5 would give -2 and stops at -1.22.
float SteeringWheelTurn(float steerAngle, float ratio) {
    // A script or a network driver feeds the steering, and clamp lets a NaN through.
    const float turn = -steerAngle * ratio;
    // The finite test also catches infinities, which centre the wheel instead of holding it at the
    // limit.
    return std::isfinite(turn) ? std::clamp(turn, -1.22f, 1.22f) : 0.0f;
}

// Each hand keeps to its own half of the rim, so the arms don't cross. A turn of 0 gives -1.05 and
// 1.05; a turn of 1.22 stops the left hand at the top, 0, and takes the right one to 2.27.
void WheelHandAngles(float turn, float& left, float& right) {
    left = std::min(0.0f, turn - 1.05f);
    right = std::max(0.0f, turn + 1.05f);
}

void SeatPose(Scene& scene, entt::entity vehicle, float headHeight, glm::vec3& position, glm::quat& rotation) {
    const glm::vec3 seat = VehicleSeatPoint(scene, vehicle);
    const glm::quat rv = MatrixRotation(scene.registry.all_of<WorldTransform>(vehicle)
                                            ? scene.registry.get<WorldTransform>(vehicle).world
                                            : scene.WorldMatrix(vehicle));
    const Vehicle* v = scene.registry.try_get<Vehicle>(vehicle);
    float lean = 0.0f;
    switch (v ? v->kind : VehicleKind::Car) {
    case VehicleKind::Motorbike: lean = -30.0f; break;
    case VehicleKind::Horse: lean = -6.0f; break;
    case VehicleKind::Car:
    case VehicleKind::Plane: lean = 8.0f; break;
    default: lean = 0.0f; break;
    }
    // A positive angle about +X tips the body backward and a negative one forward, so a motorbike
    // rider leans 30 degrees over the bar while a car driver reclines by 8.
    rotation = rv * glm::angleAxis(glm::radians(lean), glm::vec3(1.0f, 0.0f, 0.0f));
    // Solves for the root that brings the point at head height, 0.22 m in front of the body, onto
    // the seat point. Without lean or vehicle rotation and with a height of 1.65, the root ends up
    // 1.65 m below the seat point and 0.22 m behind it.
    position = seat - rotation * glm::vec3(0.0f, headHeight, -0.22f);
}

// The order matters: goals by kind, then the vehicle's parts over them, then the shift of the
// body, then the limbs, and the fingers last. It reads cached world transforms, so those of the
// body and vehicle must be current on entry.
void PoseOneSeatedBody(Scene& scene, PhysicsWorld* physics, entt::entity vehicle, SeatedBodyChains& chains,
                       const SeatMove& move, bool poseHands) {
    if (!Alive(scene, vehicle) || !scene.registry.all_of<WorldTransform, Vehicle>(vehicle)) return;
    if (chains.vehicle != vehicle) FindVehicleParts(scene, vehicle, chains);
    const Vehicle& v = scene.registry.get<Vehicle>(vehicle);

    VehicleFrame frame;
    const glm::mat4& world = scene.registry.get<WorldTransform>(vehicle).world;
    frame.rv = MatrixRotation(world);
    frame.right = frame.rv * glm::vec3(1, 0, 0);
    frame.up = frame.rv * glm::vec3(0, 1, 0);
    frame.forward = frame.rv * glm::vec3(0, 0, -1);
    // Without a seat part the eye offset is used, stored with Z up and Y forward. An eye of (0.4,
    // 0.2, 1.1) becomes 0.4 right, 1.1 up and 0.2 ahead.
    frame.seat = Alive(scene, v.seat) ? Position(scene, v.seat)
                                      : glm::vec3(world[3]) + frame.rv * glm::vec3(v.eye.x, v.eye.z, -v.eye.y);
    SideGoal goal[2];
    for (SideGoal& g : goal) {
        // Starting directions for kinds that set none: fingers forward and down, palm down and
        // ahead. The two are perpendicular, as a hand's forward and palm have to be.
        g.forward = glm::normalize(frame.forward - frame.up);
        g.palm = glm::normalize(-frame.up - frame.forward);
    }
    TargetsByKind(scene, physics, vehicle, v, chains, frame, goal);
    PartTargets(scene, vehicle, v, chains, goal);
    FindHandAxes(scene, chains);
    ShiftTowardGrip(scene, chains, goal, move);
    PoseLimbs(scene, chains, frame, v.kind == VehicleKind::Horse, goal, poseHands);
    if (poseHands) PoseFingers(scene, chains, frame, goal);
}

void PoseSeatedBodies(Scene& scene, PhysicsWorld* physics) {
    auto& registry = scene.registry;
    // The bodies first: posing writes transforms, never SeatedOn storage, but a copy keeps the
    // walk safe should a callback ever add one.
    std::vector<entt::entity> bodies;
    for (entt::entity e : registry.view<SeatedOn>()) bodies.push_back(e);
    for (entt::entity body : bodies) {
        SeatedOn* seated = registry.try_get<SeatedOn>(body);
        if (!seated) continue;
        const entt::entity vehicle = seated->vehicle;
        if (!Alive(scene, vehicle) || !registry.all_of<Vehicle, WorldTransform>(vehicle) ||
            !registry.all_of<Transform, WorldTransform>(body))
            continue;
        // Destroyed bones, as after a model is replaced, send the body through SearchRig again
        // before any of its chains are used.
        if (seated->searched && !ChainsAlive(scene, seated->chains)) seated->searched = false;
        if (!seated->searched) SearchRig(scene, body, *seated);

        const entt::entity parent = scene.ParentOf(body);
        const glm::mat4 parentWorld = parent != entt::null ? scene.WorldMatrix(parent) : glm::mat4(1.0f);
        // The root is seated only when the left hand and left thigh were found; otherwise the body
        // keeps its own transform.
        if (seated->chains.arms[0].end != entt::null && seated->chains.legs[0].upper != entt::null) {
            glm::vec3 position;
            glm::quat rotation;
            SeatPose(scene, vehicle, seated->head_height, position, rotation);
            if (parent != entt::null) {
                // SeatPose answers in world space while Transform is relative to the parent, so
                // both values are taken through the parent's inverse.
                position = glm::vec3(glm::inverse(parentWorld) * glm::vec4(position, 1.0f));
                rotation = NormalizedOrIdentity(glm::inverse(MatrixRotation(parentWorld)) * rotation);
            }
            Transform& t = registry.get<Transform>(body);
            t.position = position;
            t.rotation = rotation;
            // Needed before posing: the limb code reads the bones' cached world positions, which
            // would otherwise still belong to the body's previous place.
            scene.UpdateWorldTransforms();
        }
        const SeatMove move = [&scene, body, parent, &parentWorld](const glm::vec3& offset) {
            // An offset is a direction, so only the 3x3 part of the parent's matrix is inverted:
            // its translation must not apply, but its rotation and scale must be undone.
            const glm::vec3 local = parent != entt::null ? glm::inverse(glm::mat3(parentWorld)) * offset : offset;
            scene.registry.get<Transform>(body).position += local;
        };
        PoseOneSeatedBody(scene, physics, vehicle, seated->chains, move, true);
    }
    // Recomputes the world transforms from the final local ones, including the bones ShiftRig had
    // only adjusted in the cache.
    if (!bodies.empty()) scene.UpdateWorldTransforms();
}

} // namespace kx
