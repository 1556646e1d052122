#pragma once
// Bodies seated on vehicles: each frame after the physics step, every body with a kx::SeatedOn is
// put on its seat with a lean that suits the vehicle, its hands on the steering wheel's rim, the
// handlebar grips or fixed points in front of the rider, its feet on the pedals or below the seat,
// and its fingers closed round what the hands hold. Clips keep animating everything else.
//
// The rig (kx::SeatedBodyChains, scene/Components.h) is searched once per body and again only
// after one of its bones dies; a vehicle's parts are searched once per vehicle (and again after a
// script renames or re-parents something). Poses are computed in world space and written as local
// rotations. Main thread only.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
class PhysicsWorld;
struct SeatedBodyChains;

// ---- what a hand holds

enum class GripKind : std::int32_t { None = 0, Ring = 1, Bar = 2 };

// A steering wheel's rim (a ring round `axis` through `center`) or a handlebar grip (an infinite
// cylinder along `axis` through `center`).
struct GripShape {
    GripKind kind = GripKind::None;
    glm::vec3 center{0.0f};
    glm::vec3 axis{0.0f, 1.0f, 0.0f};  // unit: the bar's direction, or the ring's normal toward the seat
    float radius = 0.0f;               // the ring's radius
    float thickness = 0.017f;          // the rim's tube or the bar's radius
};

// Signed distance from a point to the grip's surface in metres (negative inside the tube); None
// is measured like a bar.
float GripShapeDistance(const GripShape& shape, const glm::vec3& point);

// ---- the seat rig and the hands (side: 0 left, 1 right; directions and points are world space)

// Fills the rig from the bones under `root` (depth first, the root included, the first bone met
// with a name keeps it; whole, case-sensitive names). True when both hands were found.
bool FindSeatedBodyChains(SeatedBodyChains& chains, const Scene& scene, entt::entity root);
// Finds the hand-local forward and palm axes of each side that has none yet: from the finger
// roots, else the bind pose, else the world pose toward the other hand.
void FindHandAxes(const Scene& scene, SeatedBodyChains& chains);
// The axes from the first skin holding both bones; false when none gives them.
bool HandAxesFromBindPose(const Scene& scene, entt::entity forearm, entt::entity hand, glm::vec3& forward,
                          glm::vec3& palm);
// The fingers of one hand, each its bones from the root out.
std::vector<std::vector<entt::entity>> FingerChains(const Scene& scene, const SeatedBodyChains& chains, int side);
// Turns the hand so its forward axis runs along `forward` and its palm faces `palm` (`fallback`
// when the two coincide), handing the twist about the forearm to the forearm. World transforms
// are left stale.
void OrientHand(Scene& scene, SeatedBodyChains& chains, int side, const glm::vec3& forward, const glm::vec3& palm,
                const glm::vec3& fallback);
// Orients the hand and closes each finger round the grip (a None shape rests the hand instead):
// each finger's bend is searched with CurledFingerTip (gameplay/CharacterIk.h).
void CurlFingersOnGrip(Scene& scene, SeatedBodyChains& chains, int side, const glm::vec3& palm,
                       const GripShape& shape, const glm::vec3& fallback);
// Orients the hand and bends every finger joint by 25 degrees (thumbs) or 55 degrees.
void PoseRestingHand(Scene& scene, SeatedBodyChains& chains, int side, const glm::vec3& forward,
                     const glm::vec3& palm, const glm::vec3& fallback);
// Moves the arm, in up to three passes, until the palm's grip point is within 4 mm of `rimPoint`.
void PlaceHandOnRim(Scene& scene, SeatedBodyChains& chains, int side, const glm::vec3& rimPoint,
                    const glm::vec3& palm, const glm::vec3& pole, const glm::vec3& fallback);
// Moves the arm, in up to two passes, so the palm wraps the bar at `barPoint` of its axis.
void PlaceHandOnBar(Scene& scene, SeatedBodyChains& chains, int side, const glm::vec3& barPoint,
                    const GripShape& shape, const glm::vec3& palm, const glm::vec3& pole);

// The world matrices of one arm's bones and its fingers (or of the whole rig) from their parents'
// current ones. The hand operations and PoseOneSeatedBody keep the rig's bones current this way
// between their steps; whatever hangs below those bones, and everything else, waits for the next
// Scene::UpdateWorldTransforms, which computes them again.
void RefreshSeatedArm(Scene& scene, const SeatedBodyChains& chains, int side);
void RefreshSeatedRig(Scene& scene, const SeatedBodyChains& chains);

// ---- a vehicle's grip parts

// Drops every vehicle's cached grip parts (a rename or re-parent may add, move or remove one).
void ClearVehicleGripCache(Scene& scene);
// The world point where a rider's eyes belong: the seat part, else the vehicle's eye point.
glm::vec3 VehicleSeatPoint(Scene& scene, entt::entity vehicle);
// The world points of the two handlebar grips (a motorbike's defaults when it has no grip parts);
// false when the vehicle has none.
bool VehicleGripPoints(Scene& scene, entt::entity vehicle, glm::vec3& left, glm::vec3& right);
// What a hand at `hand` can hold on the vehicle; kind None when nothing is within 0.12 m.
GripShape VehicleGripShape(Scene& scene, entt::entity vehicle, const glm::vec3& hand);

// ---- seated bodies

// Moves a body's root by a world-space offset.
using SeatMove = std::function<void(const glm::vec3& offset)>;
// The steering wheel's turn for a wheel steer angle (radians) and a steering ratio: clamped to
// +-1.22 radians; a steer angle that isn't finite counts as 0.
float SteeringWheelTurn(float steerAngle, float ratio);
// The hands' angles on the rim from its top for a wheel turn: 60 degrees either side of the top,
// neither crossing it.
void WheelHandAngles(float turn, float& left, float& right);
// Where a body's root goes on a vehicle for a head `headHeight` above the root.
void SeatPose(Scene& scene, entt::entity vehicle, float headHeight, glm::vec3& position, glm::quat& rotation);
// Poses one seated body's limbs and fingers on its vehicle. `move` (called at most once) slides the
// body toward a grip it can't reach. `poseHands` turns on the hand refinements and the fingers.
// The world transforms must be current before; afterwards the rig's bones are (RefreshSeatedRig).
void PoseOneSeatedBody(Scene& scene, PhysicsWorld* physics, entt::entity vehicle, SeatedBodyChains& chains,
                       const SeatMove& move, bool poseHands);
// Places every body with a kx::SeatedOn; all world transforms are current afterwards.
void PoseSeatedBodies(Scene& scene, PhysicsWorld* physics);

} // namespace kx
