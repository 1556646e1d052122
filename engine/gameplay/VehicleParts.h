#pragma once
// A vehicle's own parts, found by name below it: head, tail and brake lamps that follow the
// lights switch and the brakes (their light and their materials' glow), and the steering wheel or
// handlebar that turns with the steering, with the rim the seated hands hold. Each vehicle's
// search runs once (again for lamps after a reparenting); the frame's work after it is a few
// writes per vehicle. Main thread only.
#include <cstdint>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "scene/Entity.h"

namespace kx {

class PhysicsWorld;
class Scene;
struct Vehicle;
struct VehicleLamp;

// The lamp kind a part's name makes (VehicleLamp::kHead, kTail, kBrake), or -1: the name with
// spaces, hyphens and underscores dropped and lower-cased must begin with "headlight",
// "taillight" or "brakelight".
int32_t LampKindOfName(const std::string& name);
// The lamp's level (0..1) for the code braking x 2 + lights on.
float LampLevel(std::uint8_t kind, int32_t code);
// The steering ratio a part's name makes: 4 when it holds "steering", 1 when it holds
// "handlebar", 0 when it holds neither (lower-cased, anywhere).
float SteeringRatioOfName(const std::string& name);

// A steering wheel's rim from its mesh: R the farthest vertex from the local Y axis, r the
// nearest one above 0.85 R, s the part's scale; radius s x R x 0.93, tube (R - r) / 2 x s kept to
// 6 mm .. 4 cm. Zero radius (nothing changed) for meshes without vertices.
struct SteeringRim {
    float radius = 0.0f;
    float tube = 0.0f;
};
SteeringRim MeasureSteeringRim(const Scene& scene, entt::entity part);

// Turns the vehicle's steering part (when it has one that lives, with a transform) from its rest
// by the wheels' steering angle (radians) x the ratio about its local Y axis; true when posed.
bool TurnSteeringPart(Scene& scene, const Vehicle& vehicle, float steer_angle);

// The lamps of every vehicle: found once, then rewritten only when the vehicle's code (braking x 2
// + lights on) changes, so a script's changes to a lamp in between stay.
void UpdateVehicleLamps(Scene& scene);
// Finds each vehicle's steering part once and turns it by the vehicle's steering angle x its
// ratio about its local Y axis; true when any part was posed.
bool UpdateSteeringParts(Scene& scene, const PhysicsWorld& physics);

} // namespace kx
