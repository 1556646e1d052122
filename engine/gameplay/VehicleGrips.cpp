// A vehicle's grip parts: the objects under it named "Hand.L" and "Hand.R" (handlebar grips) and
// "Seat..." (the seat), kept in a per-vehicle cache, and the points and grip shapes a rider's
// hands take from them and from the steering part.
#include <cmath>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "gameplay/SeatDetail.h"
#include "gameplay/SeatedBodies.h"
#include "scene/components/Transform.h"
#include "scene/components/Vehicles.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace kx {

namespace {


// The grip parts found under one vehicle; both null when it has none, so the search runs once.
struct VehicleGripParts {
    entt::entity left{entt::null};
    entt::entity right{entt::null};
};

using seat::Alive;
using seat::IsBelow;

// Gate for the two getters below: registry.get needs the component to be present, so they may run
// only on an entity that has passed this test.
bool HasWorld(const Scene& scene, entt::entity e) {
    return Alive(scene, e) && scene.registry.all_of<WorldTransform>(e);
}

glm::vec3 WorldPosition(const Scene& scene, entt::entity e) {
    return glm::vec3(scene.registry.get<WorldTransform>(e).world[3]);
}

glm::quat WorldRotationOf(const Scene& scene, entt::entity e) {
    return MatrixRotation(scene.registry.get<WorldTransform>(e).world);
}

// The first call for a vehicle walks the named, parented entities and stores the result as a
// component on the vehicle; later calls return that. The same walk may fill the vehicle's own
// seat, but only while it is null. The entity must have a Vehicle component.
const VehicleGripParts& VehicleGripPartsOf(Scene& scene, entt::entity vehicle) {
    auto& registry = scene.registry;
    if (const VehicleGripParts* cached = registry.try_get<VehicleGripParts>(vehicle)) return *cached;
    VehicleGripParts parts;
    Vehicle& v = registry.get<Vehicle>(vehicle);
    // Several matches are the level's to sort out; the first one met keeps its place, so a hand
    // never jumps between two grip objects.
    for (entt::entity e : registry.view<Parent, NameComponent>()) {
        const std::string& n = registry.get<NameComponent>(e).name;
        entt::entity* slot = nullptr;
        // The hand names match anywhere in the name and in this exact case, so "Bike Hand.L.001"
        // is a left grip, while a seat's name must begin with "Seat".
        if (n.find("Hand.L") != std::string::npos) slot = &parts.left;
        else if (n.find("Hand.R") != std::string::npos) slot = &parts.right;
        else if (n.size() >= 4 && n.compare(0, 4, "Seat") == 0 && v.seat == entt::null) slot = &v.seat;
        if (!slot || *slot != entt::null || !IsBelow(scene, e, vehicle)) continue;
        *slot = e;
    }
    return registry.emplace<VehicleGripParts>(vehicle, parts);
}

// The steering turn of a motorbike's handlebars: the world rotation they add since they were
// found, about their pivot; the identity about the seat point otherwise.
struct SteeringTurn {
    glm::quat delta{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 pivot{0.0f};
    bool fromPart = false;
};

SteeringTurn HandlebarTurn(const Scene& scene, const Vehicle& v, const glm::quat& rv, const glm::vec3& seat) {
    SteeringTurn turn;
    turn.pivot = seat;
    if (v.kind == VehicleKind::Motorbike && HasWorld(scene, v.steering_part) && scene.registry.all_of<Transform>(v.steering_part)) {
        turn.pivot = WorldPosition(scene, v.steering_part);
        const glm::quat local = scene.registry.get<Transform>(v.steering_part).rotation;
        // local * inverse(steering_rest) is the turn added since rest; rv and its inverse around
        // it carry that turn from the vehicle's axes into the world's. A part still at rest gives
        // the identity, which leaves points where they are whatever the pivot.
        turn.delta = rv * local * glm::inverse(v.steering_rest) * glm::inverse(rv);
        turn.fromPart = true;
    }
    return turn;
}

} // namespace

// The next request for a vehicle's grips searches again. Vehicle::seat is outside this cache and
// keeps its value.
void ClearVehicleGripCache(Scene& scene) { scene.registry.clear<VehicleGripParts>(); }

// This starts no name search itself, so a seat that only VehicleGripPartsOf can find counts once
// that has run. Until then, the eye offset gives the point.
glm::vec3 VehicleSeatPoint(Scene& scene, entt::entity vehicle) {
    const Vehicle* v = scene.registry.try_get<Vehicle>(vehicle);
    if (v && HasWorld(scene, v->seat)) return WorldPosition(scene, v->seat);
    const glm::mat4 world = scene.registry.all_of<WorldTransform>(vehicle) ? scene.registry.get<WorldTransform>(vehicle).world
                                                                          : scene.WorldMatrix(vehicle);
    const glm::vec3 eye = v ? v->eye : glm::vec3(0.0f);
    // The eye offset has z up and y forward, the vehicle's axes y up and -z forward: an eye of (0,
    // 0.5, 1.2) becomes (0, 1.2, -0.5).
    return glm::vec3(world[3]) + MatrixRotation(world) * glm::vec3(eye.x, eye.z, -eye.y);
}

bool VehicleGripPoints(Scene& scene, entt::entity vehicle, glm::vec3& left, glm::vec3& right) {
    if (!HasWorld(scene, vehicle) || !scene.registry.all_of<Vehicle>(vehicle)) return false;
    // Has to come before VehicleSeatPoint, because the first search may set the seat which that
    // reads.
    const VehicleGripParts parts = VehicleGripPartsOf(scene, vehicle);
    const Vehicle& v = scene.registry.get<Vehicle>(vehicle);
    // One grip alone counts as none: a motorbike then uses the built-in points for both hands, and
    // any other vehicle returns false with left and right unwritten.
    const bool both = HasWorld(scene, parts.left) && HasWorld(scene, parts.right);
    if (v.kind != VehicleKind::Motorbike && !both) return false;
    const glm::vec3 seat = VehicleSeatPoint(scene, vehicle);
    const glm::quat rv = WorldRotationOf(scene, vehicle);
    const SteeringTurn turn = HandlebarTurn(scene, v, rv, seat);
    const entt::entity part[2] = {parts.left, parts.right};
    glm::vec3* out[2] = {&left, &right};
    for (int side = 0; side < 2; ++side) {
        glm::vec3 point;
        bool turns = true;
        if (both) {
            point = WorldPosition(scene, part[side]);
            // Grips hanging under the handlebars already turn with them.
            turns = turn.fromPart && !IsBelow(scene, part[side], v.steering_part);
        } else {
            // Built-in grips lie 0.3 to either side of the seat point, 0.4 below and 0.42 ahead of
            // it. They belong to no object, so the handlebars' turn is added to them here.
            point = seat + rv * glm::vec3(side == 0 ? -0.3f : 0.3f, -0.4f, -0.42f);
        }
        *out[side] = turns ? turn.pivot + turn.delta * (point - turn.pivot) : point;
    }
    return true;
}

GripShape VehicleGripShape(Scene& scene, entt::entity vehicle, const glm::vec3& hand) {
    GripShape shape;
    if (!HasWorld(scene, vehicle) || !scene.registry.all_of<Vehicle>(vehicle)) return shape;
    const Vehicle& v = scene.registry.get<Vehicle>(vehicle);
    const glm::vec3 seat = VehicleSeatPoint(scene, vehicle);
    const glm::quat rv = WorldRotationOf(scene, vehicle);
    glm::vec3 left, right;
    if (v.kind == VehicleKind::Motorbike && VehicleGripPoints(scene, vehicle, left, right)) {
        shape.kind = GripKind::Bar;
        shape.thickness = 0.016f;
        // The nearer grip wins; at equal distances it is the left one.
        shape.center = glm::length(hand - right) < glm::length(hand - left) ? right : left;
        // Grips that coincide give no direction and would normalize a zero vector, so the
        // vehicle's sideways axis stands in.
        shape.axis = glm::length(right - left) > 0.001f ? glm::normalize(right - left) : rv * glm::vec3(1, 0, 0);
    } else if (v.kind == VehicleKind::Car || v.kind == VehicleKind::Plane || v.kind == VehicleKind::Rocket) {
        shape.kind = GripKind::Ring;
        shape.radius = 0.17f;
        shape.thickness = 0.017f;
        shape.center = seat + rv * glm::vec3(0.0f, -0.46f, -0.42f);
        // The default wheel faces up and back toward the rider, its axis about 25 degrees above
        // the horizontal (0.42 up for 0.9 back).
        shape.axis = rv * glm::normalize(glm::vec3(0.0f, 0.42f, 0.9f));
        // A measured wheel replaces the default centre, axis and radius. Local y is also the axis
        // TurnSteeringPart turns about, so steering does not tilt this ring.
        if (Alive(scene, v.steering_part) && v.wheel_radius > 0.0f) {
            const glm::mat4 wheel = scene.WorldMatrix(v.steering_part);
            shape.center = glm::vec3(wheel[3]);
            glm::vec3 axis = MatrixRotation(wheel) * glm::vec3(0.0f, 1.0f, 0.0f);
            // A wheel may be modelled facing either way; the axis is flipped to point to the
            // seat's side.
            if (glm::dot(axis, seat - shape.center) < 0.0f) axis = -axis;
            shape.axis = axis;
            shape.radius = v.wheel_radius;
            if (v.wheel_tube > 0.0f) shape.thickness = v.wheel_tube;
        }
    }
    // A hand more than 0.12 from the shape holds nothing. Only the kind is reset, so callers must
    // test it before reading the other fields.
    if (shape.kind != GripKind::None && GripShapeDistance(shape, hand) > 0.12f) shape.kind = GripKind::None;
    return shape;
}

} // namespace kx
