#pragma once
// The player's kinematic character: a capsule standing on its position, moved by collide and
// slide over Bullet's convex sweeps. It keeps a padding from what it touches, climbs stairs,
// sticks to the floor when walking down, tells whether it stands on walkable ground and how that
// ground moves, climbs out of what it sinks into and pushes dynamic bodies no harder than its
// strength. It knows nothing of the player's rules: the world's substep gives it a velocity.
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "physics/PhysicsWorld.h"

class btCollisionObject;
class btCollisionShape;
class btCollisionWorld;
class btConvexShape;

namespace kx::physics {

class ColliderShape;

enum class GroundState : std::uint8_t { OnGround, OnSteepGround, NotSupported, InAir };

struct CharacterContact {
    const btCollisionObject* object = nullptr;
    PhysicsBodyId body = kNoBody;
    glm::vec3 point{0.0f};
    glm::vec3 normal{0.0f};            // from the other body toward the character
    glm::vec3 velocity{0.0f};          // the other body's velocity at the point
    float distance = 0.0f;             // negative: sunk in
    bool dynamic = false;
    bool is_static = false;
    bool had_collision = false;        // touching (within the padding), not only near
};

struct CharacterSettings {
    float max_slope_cos = 0.6427876f;  // cos 50 degrees
    float mass = 80.0f;
    float max_strength = 200.0f;       // N
    float padding = 0.02f;
    float predictive_distance = 0.1f;
    float support_height = 0.3f;       // contacts below this (from the feet) carry the character
    int collision_iterations = 5;
    int constraint_iterations = 15;
    float penetration_recovery = 1.0f; // fraction of a sinking undone a substep
    std::size_t max_hits = 256;
};

struct CharacterMoveSettings {
    glm::vec3 stick_down{0.0f, -0.5f, 0.0f};   // zero: no sticking to the floor
    glm::vec3 step_up{0.0f, 0.45f, 0.0f};      // zero: no stairs
    float min_step_forward = 0.02f;
    float step_forward_test = 0.15f;
};

class Character {
public:
    // `mark` is the user pointer of the world's own bodies (their user index their id).
    Character(btCollisionWorld& world, const void* mark, std::shared_ptr<ColliderShape> shape,
              const glm::vec3& position, const CharacterSettings& settings);
    ~Character();
    Character(const Character&) = delete;
    Character& operator=(const Character&) = delete;

    // Bodies the character passes through (its own inner body, the carried body).
    void SetIgnored(PhysicsBodyId a, PhysicsBodyId b) { ignore_a_ = a, ignore_b_ = b; }

    // One substep: moves by the velocity, then climbs stairs and sticks to the floor as asked.
    // `gravity` is the pull the character's weight puts on the dynamic body below it.
    void Update(float dt, const glm::vec3& gravity, const CharacterMoveSettings& move);
    // The velocity of what the character stands on, at its contact.
    void UpdateGroundVelocity();
    // Outside a substep: moves by the displacement as far as what it meets lets it, sliding along
    // it (the velocity kept); the contacts and the ground are found again where it ends.
    void MoveBy(const glm::vec3& displacement);

    // Switches to `shape` unless it would sink deeper than `max_penetration` into something solid.
    bool SetShape(std::shared_ptr<ColliderShape> shape, float max_penetration);
    const std::shared_ptr<ColliderShape>& Shape() const { return shape_; }

    // Every body (sensors included, when asked only sensors) the shape overlaps at the position.
    std::vector<PhysicsBodyId> Overlaps(bool sensors_only) const;

    glm::vec3 position{0.0f};
    glm::vec3 velocity{0.0f};
    CharacterSettings settings;

    GroundState ground_state() const { return ground_state_; }
    const glm::vec3& ground_velocity() const { return ground_velocity_; }
    const std::vector<CharacterContact>& contacts() const { return contacts_; }
    bool IsSupported() const {
        return ground_state_ == GroundState::OnGround || ground_state_ == GroundState::OnSteepGround;
    }
    bool IsSlopeTooSteep(const glm::vec3& normal) const;

private:
    struct Sweep;
    std::vector<CharacterContact> GatherContacts(const glm::vec3& at) const;
    // The velocity the contacts allow; with `recover`, one that also climbs out of what the
    // character sank into (for the move, not to be kept).
    glm::vec3 SolveVelocity(const glm::vec3& v, const std::vector<CharacterContact>& contacts, float dt,
                            bool push_bodies, bool recover) const;
    bool SweepFirst(const glm::vec3& from, const glm::vec3& displacement, Sweep& out) const;
    // Moves `at` by the displacement, sliding along what it meets; `v` loses what runs into it.
    void Slide(glm::vec3& at, glm::vec3 displacement, glm::vec3& v) const;
    bool SurfaceIsSteep(const glm::vec3& point, const glm::vec3& normal, const glm::vec3& motion) const;
    void Move(float dt, const glm::vec3& gravity);
    bool CanWalkStairs(const glm::vec3& v) const;
    bool WalkStairs(float dt, const glm::vec3& step_up, const glm::vec3& step_forward, const glm::vec3& forward_test);
    void StickToFloor(const glm::vec3& step_down);
    const CharacterContact* BestSupport(const std::vector<CharacterContact>& contacts) const;
    void SetGround(const std::vector<CharacterContact>& contacts);
    glm::vec3 ShapeCentre(const glm::vec3& at) const;

    btCollisionWorld& world_;
    const void* mark_;
    std::shared_ptr<ColliderShape> shape_;
    std::unique_ptr<btCollisionObject> probe_;
    // The shape grown by the predictive distance, whose overlaps are the contacts gathered:
    // Bullet tells how far a triangle mesh is only once it is sunk into, so the contacts within
    // reach are found as the grown shape's overlaps, their distances the overlaps less the growth.
    std::unique_ptr<btCollisionShape> reach_;
    float reach_growth_ = 0.0f;
    void MakeReach();
    PhysicsBodyId ignore_a_ = kNoBody, ignore_b_ = kNoBody;
    GroundState ground_state_ = GroundState::InAir;
    glm::vec3 ground_velocity_{0.0f};
    glm::vec3 ground_normal_{0.0f, 1.0f, 0.0f};
    const btCollisionObject* ground_object_ = nullptr;
    glm::vec3 ground_point_{0.0f};
    float ground_distance_ = 0.0f;     // from the supporting contact
    std::vector<CharacterContact> contacts_;
};

} // namespace kx::physics
