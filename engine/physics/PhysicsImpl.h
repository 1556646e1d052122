#pragma once
// The private state of kx::PhysicsWorld, for the world's own source files: the Bullet world, the
// body records and maps, the contact listener and its event lists, the soft bodies, joints and
// vehicles. Bullet's headers stay here and in engine/physics's sources.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <btBulletDynamicsCommon.h>

#include "physics/BodyTable.h"
#include "physics/Character.h"
#include "physics/ColliderShape.h"
#include "physics/Joints.h"
#include "physics/Layers.h"
#include "physics/PhysicsWorld.h"
#include "physics/SoftBodies.h"
#include "physics/Vehicles.h"

namespace kx {

enum class Lock2d : std::int32_t;
enum class BodyMotion : std::int32_t;

// One entity's body.
struct BodyRecord {
    PhysicsBodyId body = kNoBody;
    BodyMotion kind{};                // static, dynamic, kinematic or trigger (after promotions)
    bool in_simulation = true;
    bool has_history = false;
    glm::vec3 previous_position{0.0f}, current_position{0.0f};
    glm::quat previous_rotation{1.0f, 0.0f, 0.0f, 0.0f}, current_rotation{1.0f, 0.0f, 0.0f, 0.0f};
    bool frozen = false;
    float frozen_mass = 0.0f;          // the mass and inertia a frozen body gets back
    glm::vec3 frozen_inertia{0.0f};
};

// What the fluid simulation last said of a floating body.
struct FloatingRecord {
    float surface_height = 0.0f;
    glm::vec3 flow{0.0f};
    float buoyancy = 1.0f;            // fluid density over the body's mean density
    std::uint64_t stamp = 0;          // the fixed-step counter when written
    glm::vec3 normal{0.0f, 1.0f, 0.0f};
};

namespace physics {

inline constexpr float kFixedStep = 1.0f / 60.0f;
// Marks the physics world's own Bullet bodies (user index 3), whose user pointer is their world's
// contact listener and whose user index is their id.
inline constexpr int kWorldBodyMark = 0x4b58;
inline constexpr std::uint64_t kFreshFluidSteps = 20;

inline btVector3 Bt(const glm::vec3& v) { return btVector3(v.x, v.y, v.z); }
inline btQuaternion Bt(const glm::quat& q) { return btQuaternion(q.x, q.y, q.z, q.w); }
inline glm::vec3 Glm(const btVector3& v) { return glm::vec3(v.x(), v.y(), v.z()); }
inline glm::quat Glm(const btQuaternion& q) { return glm::quat(q.w(), q.x(), q.y(), q.z()); }
inline btTransform Bt(const Frame& f) { return btTransform(Bt(f.rotation), Bt(f.position)); }
inline Frame Glm(const btTransform& t) { return Frame{Glm(t.getOrigin()), Glm(t.getRotation())}; }

// The layer a body was added with: its broad-phase group word holds 1 << layer.
inline std::uint16_t LayerOf(const btBroadphaseProxy* proxy) {
    const int group = proxy->m_collisionFilterGroup;
    return group > 0 ? static_cast<std::uint16_t>(__builtin_ctz(static_cast<unsigned>(group)))
                     : static_cast<std::uint16_t>(kStaticLayer);
}

// The most body pairs the broad phase keeps and the most touching pairs the solver takes in one
// substep; past them a pile of bodies drops what it can't hold instead of taking the machine.
inline constexpr int kMaxBodyPairs = 65536;
inline constexpr int kMaxContactConstraints = 16384;

// Bullet's broad phase asks the layer rules, and a new pair finds room in the pair cache only
// while it holds fewer than its cap.
class LayerFilter final : public btOverlapFilterCallback {
public:
    bool needBroadphaseCollision(btBroadphaseProxy* a, btBroadphaseProxy* b) const override {
        const std::uint16_t la = LayerOf(a), lb = LayerOf(b);
        // (A group word from outside the engine's layers is asked of the rules themselves.)
        const bool layers = la < kLayerCount && lb < kLayerCount ? (kPairs >> (kLayerCount * la + lb) & 1u) != 0
                                                                 : PairCollides(la, lb);
        if (!layers || !pairs || pairs->getNumOverlappingPairs() < max_pairs) return layers;
        // At the cap a pair kept already stays: turning it away here leaves it in the cache.
        ++refused;
        return false;
    }

    btOverlappingPairCache* pairs = nullptr;   // the cache this filter fills
    int max_pairs = kMaxBodyPairs;
    mutable std::size_t refused = 0;           // pairs turned away at the cap (a kept one asked again too)

private:
    // PairCollides for every two layers, bit kLayerCount * a + b: the broad phase asks for every
    // pair it meets, every substep.
    static constexpr std::uint32_t kPairs = [] {
        std::uint32_t bits = 0;
        for (std::uint16_t a = 0; a < kLayerCount; ++a)
            for (std::uint16_t b = 0; b < kLayerCount; ++b)
                if (PairCollides(a, b)) bits |= 1u << (kLayerCount * a + b);
        return bits;
    }();
};

// Bullet's narrow phase asks here whether a pair is looked at: never two sensors, never a pair a
// joint keeps apart, always a sensor with anything else (a static or resting body too, so its
// overlap stays known), else as Bullet would.
class Dispatcher final : public btCollisionDispatcher {
public:
    explicit Dispatcher(btCollisionConfiguration* configuration) : btCollisionDispatcher(configuration) {}
    bool needsCollision(const btCollisionObject* a, const btCollisionObject* b) override;
    const Joints* joints = nullptr;
    const PhysicsBodyId* player_body = nullptr;   // the player's inner body (the listener's)
};

// Bullet's world with its motion prediction spared the damping it would do for nothing: the
// step damps the engine's bodies itself and gives them no Bullet damping, and Bullet's damping
// then multiplies each velocity by 1 (two powers a body a substep). A body given damping of
// Bullet's own is damped as Bullet does.
//
// The solver takes the touching pairs of awake bodies up to its cap, a different share each
// substep; the rest are left out of that substep's solve (their bodies pass through each other)
// and keep their points, so their contact events don't start over.
class DynamicsWorld final : public btDiscreteDynamicsWorld {
public:
    using btDiscreteDynamicsWorld::btDiscreteDynamicsWorld;

    int max_contacts = kMaxContactConstraints;
    std::size_t dropped_contacts = 0;   // touching pairs left out of a solve so far

protected:
    void predictUnconstraintMotion(btScalar step) override;
    void solveConstraints(btContactSolverInfo& info) override;

private:
    std::vector<btPersistentManifold*> touching_;
    std::vector<std::pair<btPersistentManifold*, int>> held_;
    std::size_t turn_ = 0;   // where the next substep's solved pairs begin
};

// The contact listener. Bullet reports a contact manifold starting (its first point, before the
// solver has acted) and ending (its last point gone, or the pair or a body removed); a manifold
// is one pair of convex pieces, so a body pair counts its touching pieces.
class ContactListener {
public:
    struct RawSensor {
        PhysicsBodyId sensor, other;
        bool entered;
    };
    struct RawImpact {
        PhysicsBodyId a, b;
        glm::vec3 point;
        float strength;
    };
    struct RawCollision {
        PhysicsBodyId a, b;
        glm::vec3 point;
        float strength, speed;
    };
    struct RawTouch {
        PhysicsBodyId a, b;
    };

    // Bullet's callbacks for every world of the process; each finds its listener in the bodies.
    static void Install();

    void Started(const btCollisionObject& a, const btCollisionObject& b, const btPersistentManifold& manifold);
    void Ended(const btCollisionObject& a, const btCollisionObject& b);

    PhysicsBodyId player_body = kNoBody;          // the player's inner body
    const Joints* joints = nullptr;
    std::mutex mutex;
    std::vector<RawSensor> sensors;
    std::vector<RawImpact> impacts;
    std::vector<RawCollision> collisions;
    float collision_threshold = 0.0f;
    std::atomic<bool> touch_tracking{false};
    std::vector<RawTouch> touches;
    std::map<std::uint64_t, std::int32_t> overlap_counts;   // (sensor id << 32) | other id
};

// Where a rope bends round something, from the anchor toward the player.
struct RopeWrap {
    glm::vec3 point{0.0f};
    glm::vec3 normal{0.0f};            // the bend's turning axis: the rope still bends round while it holds
};

struct PlayerRope {
    bool attached = false;
    glm::vec3 anchor{0.0f};
    glm::vec3 previous_anchor{0.0f};   // at the previous substep, for drawing
    entt::entity anchor_entity{entt::null};
    glm::vec3 local_anchor{0.0f};      // in the anchor body's frame
    float length = 0.0f;               // 1 to 500 m
    float reel = 0.0f;                 // m/s, positive reels in
    std::vector<RopeWrap> wraps;       // at most kMaxRopeWraps
};
inline constexpr std::size_t kMaxRopeWraps = 16;

// The player's character and what it keeps between substeps.
struct PlayerState {
    std::unique_ptr<Character> character;              // null while there is no player
    entt::entity entity{entt::null};
    PhysicsBodyId inner_body = kNoBody;                // the kinematic body other bodies meet
    float max_slope = 50.0f;                           // degrees
    bool crouched = false;
    bool collision_off = false;
    glm::vec3 previous_position{0.0f}, current_position{0.0f};
    glm::vec3 pending_impulse{0.0f};                   // velocity to add at the next substep
    glm::vec3 kept_momentum{0.0f};
    bool momentum = false;                             // horizontal velocity carried through the air
    bool velocity_reset = false;                       // the next substep builds on the pending impulse alone
    std::unordered_set<PhysicsBodyId> collisions;      // dynamic bodies touched at the last recording substep
    std::unordered_set<PhysicsBodyId> sensors;         // sensors it overlapped at the last substep
    std::unordered_set<entt::entity> touched;          // entities it touched (while touches are tracked)
    PlayerRope rope;
    // The crouch switch's two capsules, made on its first use.
    std::shared_ptr<ColliderShape> standing_shape, crouching_shape;
};

} // namespace physics

struct PhysicsWorld::Impl {
    Impl();
    ~Impl();

    // Tears the level down and builds a fresh simulation; the hook runs first.
    void Reset();
    // Removes everything of a level.
    void Clear();
    BodyRecord* FindBody(entt::entity e);
    const BodyRecord* FindBody(entt::entity e) const;
    entt::entity EntityOfBody(PhysicsBodyId body) const;
    btRigidBody* RigidBody(const BodyRecord& record) const { return bodies.Body(record.body); }
    const physics::BodySlot* Slot(const BodyRecord& record) const { return bodies.Find(record.body); }
    void SetVehiclesActive(entt::entity e, bool on);
    // The joints' body lookup: the entity's body while in the simulation, else a ragdoll part's.
    PhysicsBodyId JointBodyOf(entt::entity e) const;

    // A body's pose as its entity has it (the shape's frame), from Bullet's body frame.
    physics::Frame PoseOf(const btRigidBody& body, const physics::ColliderShape& shape) const;
    // Bullet's body frame for an entity pose.
    btTransform BodyFrameFor(const physics::ColliderShape& shape, const glm::vec3& position,
                             const glm::quat& rotation) const;

    // Events: the raw ones of the substeps become entity events (with the caps); RemoveBody and
    // SetBodyEnabled hand on the sensor ones at once, while their body still has its entity.
    void FinishEvents();
    void FinishSensorEvents();
    // Ends every counted overlap of the body now (as Bullet does when it goes).
    void EndOverlapsOf(PhysicsBodyId body);
    PhysicsBodyId BodyIdOf(const btCollisionObject& object) const {
        return object.getUserPointer() == &listener ? static_cast<PhysicsBodyId>(object.getUserIndex()) : kNoBody;
    }

    // The player's character in one substep: its movement, collision events and sensors.
    void StepPlayer(PhysicsWorld& w, MoveIntent& intent, float h);
    // Where the player's character stands for the cloth of the next substep.
    void TellSoftBodiesOfPlayer();
    // Takes the character and its inner body out of the world; the rope goes with them.
    void ReleasePlayer();

    physics::LayerFilter layer_filter;
    physics::ContactListener listener;
    // The level's one warning each when its bodies pass the pair cap and the contact cap.
    bool warned_pairs = false, warned_contacts = false;

    std::unique_ptr<btDefaultCollisionConfiguration> collision_configuration;
    std::unique_ptr<physics::Dispatcher> dispatcher;
    std::unique_ptr<btBroadphaseInterface> broadphase;
    std::unique_ptr<btSequentialImpulseConstraintSolver> solver;
    std::unique_ptr<btDiscreteDynamicsWorld> world;
    std::unique_ptr<SoftBodies> soft_bodies;
    std::unique_ptr<Joints> joints;

    std::function<PhysicsBodyId(entt::entity)> ragdoll_body_lookup;
    physics::PlayerState player;

    physics::BodyTable bodies;
    // Each collider past the body limit gets a line of its own, the first kBodyLimitLines of a
    // level; the rest are counted and told in one line.
    static constexpr std::size_t kBodyLimitLines = 1000;
    std::size_t body_limit_lines = 0, body_limit_untold = 0;
    void TellOutOfBodies();
    void TellUntoldOutOfBodies();
    std::unordered_map<entt::entity, BodyRecord> records;
    std::unordered_map<PhysicsBodyId, entt::entity> entity_of_body;
    // The level's shapes built ahead on the job pool, by entity, while the level's bodies are
    // made; a body takes its shape when its inputs are the ones the shape was built from.
    std::unordered_map<entt::entity, physics::PreparedShape> prepared_shapes;
    std::size_t shapes_taken_ahead = 0;   // of the last PrepareShapes's, those made ahead
    // Shapes built ahead for bodies made later (KeepShapes), by entity, until the level goes; a
    // body takes its kept shape while it still fits its inputs.
    std::unordered_map<entt::entity, physics::KeptShape> kept_shapes;

    std::vector<SensorEvent> sensor_events;
    std::vector<ImpactEvent> impacts;
    std::vector<CollisionEvent> collisions;
    std::vector<TouchPair> touch_pairs;

    physics::Vehicles vehicles;

    glm::vec3 gravity{0.0f, -9.81f, 0.0f};
    std::uint64_t fixed_steps = 0;
    float accumulator = 0.0f;

    std::unordered_map<entt::entity, FloatingRecord> fluid_contacts;

    GpuCompute* compute = nullptr;
    GpuComputeQueue* compute_queue = nullptr;
    GpuBufferHandleFunction compute_buffer_handle = nullptr;
    GpuFailureFunction compute_failure = nullptr;

    std::function<void()>* reset_hook = nullptr;
};

namespace physics {

// What a 2D lock leaves free (translation and rotation factors along the world axes), and the
// dampings it asks; the same for a body made locked and one locked later.
void LockFactors(Lock2d lock, btVector3& linear, btVector3& angular);
void LockDampings(Lock2d lock, float& linear, float& angular);

// A number a level gives the simulation, kept finite and within [low, high]: a value outside is
// told, naming its owner (`name()` gives it), and clamped; a NaN takes `fallback`.
float OutOfRange(const std::string& owner, const char* what, float value, float low, float high, float fallback);
template <class Name>
float InRange(Name&& name, const char* what, float value, float low, float high, float fallback) {
    return value >= low && value <= high ? value : OutOfRange(name(), what, value, low, high, fallback);
}

// Pushes a body up by the fluid it displaces below the surface plane and drags it toward the
// fluid's velocity, over one substep `h`.
void ApplyBuoyancyImpulse(btRigidBody& body, const ColliderShape& shape, const glm::vec3& surface_point,
                          const glm::vec3& surface_normal, float buoyancy, float linear_drag, float angular_drag,
                          const glm::vec3& fluid_velocity, const glm::vec3& gravity, float h);

} // namespace physics

// The Bullet constraint for a joint's settings between two bodies (Bullet's fixed body for the
// world); null for an unknown kind.
std::unique_ptr<btTypedConstraint> MakeJointConstraint(const JointSettings& settings, btRigidBody& a, btRigidBody& b);

// The world's private state (for the world's own sources and its tests).
PhysicsWorld::Impl& ImplOf(PhysicsWorld& world);
const PhysicsWorld::Impl& ImplOf(const PhysicsWorld& world);

// The Bullet world's collision and solver settings, shared with the benchmark's bare world so
// the two compare.
void ApplyWorldSettings(btDiscreteDynamicsWorld& world);

} // namespace kx
