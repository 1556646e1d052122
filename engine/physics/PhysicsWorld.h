#pragma once
// The engine's one physics world: the rigid bodies of a level's colliders, stepped in fixed
// substeps of 1/60 s and written back to their entities interpolated, with queries, fluid
// coupling and the contact events of the step. Main thread only.
//
// An operation that names an entity without a body does nothing and returns its neutral value
// (false, zero, an empty list). The simulation is Bullet's, kept inside the private Impl.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "physics/GpuCompute.h"
#include "scene/Entity.h"
#include "scene/FluidTypes.h"

class btDiscreteDynamicsWorld;

namespace kx {

class Scene;
struct Joint;
struct PhysicsBody;
struct BodyShapeRequest;
struct PreparedBodyShapes;

// A body of the physics world: its slot in the low 16 bits, the slot's reuse count (8 bits) above
// them, so an id kept after its body was destroyed doesn't name the next bodies made in the slot.
using PhysicsBodyId = std::uint32_t;
inline constexpr PhysicsBodyId kNoBody = 0xFFFFFFFFu;

// The player's movement intent for one frame; the step may clear `jump` when it takes the jump.
struct MoveIntent {
    glm::vec3 desired_velocity{0.0f};
    bool jump = false;
    bool free_move = false;          // swimming or flying: eases toward the desired velocity, no gravity
    float jump_speed = 5.5f;
    bool move_to = false;            // reach `target_point` within one substep (climbing)
    glm::vec3 target_point{0.0f};
};

// Body kind codes of query results (the script API reports the same codes).
enum : std::uint8_t {
    kHitStatic = 0,
    kHitDynamic = 1,
    kHitKinematic = 2,
    kHitHitbox = 3,
    kHitPlayer = 4,
    kHitTrigger = 5,
};

struct RayHit {
    entt::entity entity{entt::null};   // null when the body has no entity
    glm::vec3 point{0.0f};
    glm::vec3 normal{0.0f};            // zero from RaycastStatic
    float distance = 0.0f;
    std::uint8_t kind = kHitStatic;    // filled by RayCastAll only
};

struct OverlapHit {
    entt::entity entity{entt::null};
    std::uint8_t kind = kHitStatic;
};

struct SensorEvent {
    entt::entity sensor{entt::null};
    entt::entity other{entt::null};
    bool entered = false;                       // false: left
};
struct ImpactEvent {
    entt::entity a{entt::null};
    entt::entity b{entt::null};
    glm::vec3 point{0.0f};
    float strength = 0.0f;                      // reduced mass x closing speed (N s)
};
struct CollisionEvent {
    entt::entity a{entt::null};
    entt::entity b{entt::null};
    glm::vec3 point{0.0f};
    float strength = 0.0f;
    float speed = 0.0f;                         // closing speed along the contact normal (m/s)
};
struct TouchPair {
    entt::entity a{entt::null};
    entt::entity b{entt::null};
};

// A vehicle's driving state.
struct VehicleState {
    bool found = false;
    float speed = 0.0f;
    float rpm = 0.0f;
    std::int32_t gear = 0;
    std::int32_t gears = 0;
    bool manual = false;
    std::int32_t wheels_on_ground = 0;
    std::int32_t wheels = 0;
    float steer_angle = 0.0f;                   // radians, left positive
    bool airborne = false;
    float throttle = 0.0f;                      // planes and rockets
    float fuel = -1.0f;                         // -1: no limit
    bool stalled = false;
};

// What the step asks of the level's water (the environment's water answers).
struct WaterSample {
    float height = 0.0f;
    glm::vec3 normal{0.0f, 1.0f, 0.0f};
    glm::vec3 flow{0.0f};
    float depth = 0.0f;
    float foam = 0.0f;
    bool river = false;                         // the highest surface there is a river
};
class WaterSampler {
public:
    virtual ~WaterSampler() = default;
    // True when the level has an ocean or a river at all.
    virtual bool Any() const = 0;
    // True when there is water at (x, z), with `out` filled.
    virtual bool Sample(float x, float z, WaterSample& out) const = 0;
};

// What the step measured last frame.
struct PhysicsStats {
    float step_ms = 0.0f;
    float cloth_ms = 0.0f;
    float hair_ms = 0.0f;
    float hair_write_ms = 0.0f;
    std::int32_t cloths = 0, cloth_full = 0, cloth_reduced = 0, cloth_frozen = 0;
    std::int32_t hairs = 0, hair_full = 0, hair_reduced = 0, hair_frozen = 0;
    std::int32_t hair_hidden = 0, hair_strands = 0, hair_points = 0;
};

// CreateCollider's answer: the body made (not yet in the simulation), if any.
struct ColliderResult {
    PhysicsBodyId body = kNoBody;
    bool made = false;
};


class PhysicsWorld {
public:
    struct Impl;

    PhysicsWorld();
    // Calls the reset hook when one is set, clears the level's physics, then destroys the rest.
    ~PhysicsWorld();
    PhysicsWorld(const PhysicsWorld&) = delete;
    PhysicsWorld& operator=(const PhysicsWorld&) = delete;

    // ---- the world

    // Number of bodies (0 before the first level).
    std::size_t BodyCount() const;
    // Collisions closing faster than `speed` (m/s) are recorded for TakeCollisions; 0 or less
    // records none and discards those not yet taken.
    void SetCollisionThreshold(float speed);
    // Records touch pairs of dynamic bodies while on; returns the previous state when turned on,
    // false when turned off (which also discards the pairs and touched entities not yet taken).
    bool SetTouchTracking(bool on);
    // Which body holds an entity that has no body of its own (a ragdoll's part).
    void SetRagdollBodyLookup(std::function<PhysicsBodyId(entt::entity)> lookup);
    // Events and queries report `entity` for `body` from now on.
    void MapBodyToEntity(PhysicsBodyId body, entt::entity entity);
    // The simulation the ragdolls add their parts to; null before the first level.
    btDiscreteDynamicsWorld* JoltSystem() const;
    // The GPU compute system for hair and its queue (both null: none, GPU hair detached), the
    // device buffer behind a compute buffer and the compute's first failure; kept for later soft
    // bodies and passed on to them.
    void SetComputeSystem(GpuCompute* system, GpuComputeQueue* queue, GpuBufferHandleFunction buffer_handle,
                          GpuFailureFunction failure);
    // The soft bodies' level-of-detail inputs, once a frame before the step.
    void SetSoftBodyView(float tan_half_fov, float ortho_half_height, bool lod_on, float hair_lod_bias);

    // ---- level bodies

    // Rebuilds the world for the scene's level: every collider's body, the vehicles, soft
    // bodies and joints; logs "Physics: N bodies, M vehicles".
    void BuildLevel(Scene& scene);
    // Makes the entity's body and its records without adding it to the simulation.
    ColliderResult CreateCollider(Scene& scene, entt::entity e, bool animated);
    // True when the entity has a body, making (and adding) it first when it has none yet; false
    // when none could be made.
    bool EnsureBody(Scene& scene, entt::entity e);
    // Builds now, on the job pool, the shapes these entities' bodies will get when they are made
    // with `body`'s settings (hidden pieces', when their objects break), and keeps them until the
    // next level or the entity's destruction: a body made later takes its kept shape while the
    // entity's meshes and world scale are still the ones it was built from. Entities with a sprite
    // or a vehicle keep none.
    void KeepShapes(const Scene& scene, const std::vector<entt::entity>& entities, const PhysicsBody& body);
    // Lets go of the shape kept for the entity, when the entity is destroyed.
    void DropKeptShape(entt::entity e);
    std::size_t KeptShapeCount() const;
    // Builds now, on the job pool, the shapes these entities' bodies get when EnsureBody or
    // CreateCollider makes them next, as a level start builds its shapes ahead of its bodies; a
    // body whose inputs have changed meanwhile builds its own, and one that would share a kept
    // shape still shares it. A prepared shape is matched by its mesh component's address: they
    // are let go (DropPreparedShapes, or the next level) before the scene's components can move.
    // With `ahead`, a body whose inputs fit one of those shapes (its meshes, size and kind)
    // takes it instead, each shape once.
    void PrepareShapes(Scene& scene, const std::vector<entt::entity>& entities,
                       const PreparedBodyShapes* ahead = nullptr);
    void DropPreparedShapes();
    // The shapes of a prepared file's bodies made from what they're built from, one after another
    // on the calling thread (any thread: it touches neither a world nor a scene), for a
    // PrepareShapes of that file's spawn.
    static std::shared_ptr<const PreparedBodyShapes> MakeShapesAhead(const std::vector<BodyShapeRequest>& requests);
    // How many of the last PrepareShapes's shapes were taken from `ahead`.
    std::size_t ShapesTakenAhead() const;
    // Destroys the entity's body; its open sensor overlaps end with "left" events first.
    void RemoveBody(entt::entity e);
    // Takes the body out of the simulation or puts it back, keeping body, id and pose.
    void SetBodyEnabled(entt::entity e, bool on);
    // Removes the entity's vehicle records (all of them for the null entity).
    void RemoveVehicle(entt::entity e);

    // ---- body operations

    bool HasBody(entt::entity e) const;
    bool IsDynamic(entt::entity e) const;
    bool IsBodyEnabled(entt::entity e) const;
    glm::vec3 GetVelocity(entt::entity e) const;
    void SetVelocity(entt::entity e, const glm::vec3& velocity);
    glm::vec3 GetAngularVelocity(entt::entity e) const;
    void SetAngularVelocity(entt::entity e, const glm::vec3& velocity);
    void AddImpulse(entt::entity e, const glm::vec3& impulse);
    float GetMass(entt::entity e) const;
    bool GetBodyBounds(entt::entity e, glm::vec3& min, glm::vec3& max) const;
    void Freeze(entt::entity e);
    void Unfreeze(entt::entity e);
    // A dynamic body that Freeze made kinematic (it simulates again on Unfreeze).
    bool IsFrozen(entt::entity e) const;
    bool Grab(entt::entity e);
    void Drop(const glm::vec3& velocity);
    void SetLock2D(Scene& scene, entt::entity e, std::uint8_t mode);

    // ---- queries (the direction need not be of unit length)

    // The closest hit, skipping sensors, the player's own body and `ignore`'s body.
    std::optional<RayHit> RayCast(const glm::vec3& origin, const glm::vec3& direction, float max_distance,
                                  entt::entity ignore) const;
    // One hit per body the ray crosses, nearest first; sensors skipped, the player unless asked.
    std::vector<RayHit> RayCastAll(const glm::vec3& origin, const glm::vec3& direction, float max_distance,
                                   bool include_player) const;
    // The closest hit on any body that is not a sensor (the player's included).
    std::optional<RayHit> RayCastAny(const glm::vec3& origin, const glm::vec3& direction, float max_distance) const;
    // The closest hit on the level's fixed geometry (static, non-sensor bodies); zero normal.
    std::optional<RayHit> RaycastStatic(const glm::vec3& origin, const glm::vec3& direction,
                                        float max_distance) const;
    // Every body whose shape overlaps the sphere, once each.
    std::vector<OverlapHit> OverlapSphere(const glm::vec3& centre, float radius, bool include_triggers) const;
    // How far the entity's body must rise to rest on the static geometry it sinks into (at most
    // `height`); 0 when it doesn't sink in.
    float StaticLift(entt::entity e, float height) const;
    // How far the entity's body must rise to stop overlapping any other body but those in
    // `ignore`: its shape cast straight down from `height` above onto them (all of `height` when
    // it is in deeper than that), and never more than the deepest overlap it has; 0 when it
    // overlaps nothing.
    float SweepBody(entt::entity e, float height, const std::vector<entt::entity>& ignore = {}) const;

    // ---- fluid coupling

    // Writes or blends the entity's fluid contact record; `normal` becomes (0, 1, 0) while
    // KX_FLUID_TILT is 0. Non-finite values do nothing.
    void SubmitFluidSample(entt::entity e, float surface_height, const glm::vec3& flow, float fluid_density,
                           glm::vec3& normal);
    // Pushes a dynamic body with the fluid, no faster than the flow. Non-finite values do nothing.
    void ApplyFluidForce(entt::entity e, const glm::vec3& impulse, const glm::vec3& angular_impulse,
                         const glm::vec3& flow);
    // Appends the moving bodies in the box as simple primitives, nearest the box's centre first.
    void FluidCollidersInBox(const glm::vec3& min, const glm::vec3& max, std::vector<FluidCollider>& out) const;
    // A signature of the static geometry in the box: it changes when that geometry changes.
    std::uint64_t StaticBodiesSignature(const glm::vec3& min, const glm::vec3& max) const;
    // Appends the static geometry's triangles in the box, three world points each.
    void ShapesInBox(const glm::vec3& min, const glm::vec3& max, std::vector<glm::vec3>& out) const;

    // ---- the step

    // Advances the world by one rendered frame in fixed substeps of 1/60 s and writes the
    // dynamic bodies' poses to their entities, blended between the last two substeps.
    void Step(float dt, Scene& scene, MoveIntent& intent);
    // The fraction of a fixed step the accumulator holds, 0..1.
    float InterpolationAlpha() const;
    // Fixed substeps run so far (never reset).
    std::uint64_t StepCount() const;
    // Forgets which entity `body` belongs to: 1 when it was known, else 0.
    int ForgetBody(PhysicsBodyId body);
    // Puts the entity's body at the pose with no blend from its old place; a dynamic body stops.
    // Non-finite values do nothing.
    void Teleport(entt::entity e, const glm::vec3& position, const glm::quat& rotation);

    // ---- the player's character

    void CreatePlayer(const glm::vec3& position, entt::entity player);
    void RemovePlayer();
    glm::vec3 PlayerPosition() const;
    bool IsPlayerOnGround() const;
    glm::vec3 GetPlayerVelocity() const;
    void SetPlayerVelocity(const glm::vec3& velocity);
    void AddPlayerVelocity(const glm::vec3& velocity);
    void TeleportPlayer(const glm::vec3& position);
    // Moves the player by the displacement now, between steps, as far as the level lets it
    // (sliding along what it meets; the velocity kept); returns how far it went.
    glm::vec3 MovePlayerBy(const glm::vec3& displacement);
    bool SetPlayerCrouched(bool crouch);
    void SetPlayerMaxSlope(float degrees);
    void SetPlayerCollisionOff(bool off);
    bool IsPlayerCollisionOff() const;
    void AttachPlayerRope(const glm::vec3& anchor, float length, entt::entity anchor_entity);
    void DetachPlayerRope();
    bool IsPlayerRopeAttached() const;
    void SetPlayerRopeLength(float length);
    float PlayerRopeLength() const;
    void SetPlayerRopeReel(float speed);
    std::vector<glm::vec3> PlayerRopeEnds() const;

    // ---- events, handed over once a frame (each take empties its list)

    std::vector<SensorEvent> TakeSensorEvents();
    std::vector<ImpactEvent> TakeContacts();
    std::vector<CollisionEvent> TakeCollisions();
    std::vector<TouchPair> TakeTouchPairs();
    std::vector<entt::entity> PlayerTouchedEntities();
    std::vector<entt::entity> TakeJointEvents();

    // ---- joints and vehicles

    // After a script changed the joint component: applies it to the built joint; its component.
    Joint* ApplyJoint(Scene& scene, entt::entity joint);
    // Breaks one joint (quietly: no event); true when it broke now.
    bool BreakJoint(Scene& scene, entt::entity joint, bool quiet);
    // Removes every built joint that uses the entity's body.
    void RemoveJointsOf(entt::entity e);
    // Makes the entity's vehicle from its kx::Vehicle and kx::Wheel children (it never checks for
    // one already made: a changed vehicle goes through RebuildVehicle).
    void CreateVehicle(Scene& scene, entt::entity vehicle);
    VehicleState GetVehicleState(entt::entity vehicle) const;
    // Removes the entity's vehicle and makes it again from its component and wheels as they are.
    void RebuildVehicle(Scene& scene, entt::entity vehicle);

    // ---- members, in order

    // Buoyancy of dynamic bodies whose entity has no factor of its own.
    float default_buoyancy = 1.6f;
    // Called at every level's reset and first thing in the destructor, which empties it before
    // the call (so the hook can tell the world is going). The ragdolls forget theirs in it.
    std::function<void()> reset_hook;
    // Every dt ever given to the step, unclamped (seconds).
    float total_time = 0.0f;

private:
    friend Impl& ImplOf(PhysicsWorld& world);
    friend const Impl& ImplOf(const PhysicsWorld& world);
    std::unique_ptr<Impl> impl_;

public:
    // The body being carried (null when none); the step pulls it to the hold point.
    entt::entity held_entity{entt::null};
    // The level's water, read by the step's buoyancy (not owned; may be null).
    const WaterSampler* water = nullptr;
    // Per-entity buoyancy factors (default_buoyancy for the rest).
    std::unordered_map<entt::entity, float> buoyancy;
    // Hold state: the application sets the hold point and the holder's rotation every frame.
    glm::vec3 hold_point{0.0f};
    glm::vec3 hold_previous{0.0f};
    glm::vec3 hold_velocity{0.0f};
    float hold_timer = 0.0f;
    glm::quat holder_rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::quat hold_offset{1.0f, 0.0f, 0.0f, 0.0f};   // the held body's rotation relative to the holder
    bool hold_was_empty = true;                      // nothing was held at the previous step
    glm::vec3 viewer_position{0.0f};                 // the camera, for the soft bodies' detail
    PhysicsStats stats;
};

} // namespace kx
