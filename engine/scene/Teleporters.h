#pragma once
// Teleporters: where a teleport takes something and the moving itself, with the level changes
// they ask for.
#include "scene/Entity.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace kx {

struct GameContext;
class Scene;

struct TeleportRequest {
    entt::entity entity = entt::null;
    std::string destination;
    std::string level;
};

// Where a teleport takes something: an object of the level, a point (engine axes) with or
// without a heading, or a spawn point of another level.
struct TeleportDestination {
    bool valid = false;
    entt::entity entity = entt::null;  // the destination object, or null
    glm::vec3 position{0.0f};
    bool has_heading = false;
    float heading = 0.0f;              // degrees: atan2(z, x) of the way it faces
    std::string level;                 // another level; empty: this one
    std::string spawn;                 // the spawn object's name in that level
};

// The heading of a horizontal direction in degrees (atan2(z, x)); none when the direction is
// (nearly) vertical.
std::optional<float> YawOf(const glm::vec3& direction);
// The heading of a rotation: its +Y when that lies (mostly) flat, else its -Z; none when both
// are vertical.
std::optional<float> HeadingOf(const glm::quat& rotation);

struct Teleporters {
    // The box of an entity's physics body (engine axes); false when it has none.
    using BodyBounds = std::function<bool(entt::entity, glm::vec3& min, glm::vec3& max)>;

    // Clears the tables and binds the teleporters to the level's game context.
    void Reset(GameContext& levelContext);
    // The level's scene and the physics world's body boxes, bound by the level start.
    void Bind(Scene& levelScene, BodyBounds bounds);
    // The level changes the teleporters asked for, moved out.
    std::vector<TeleportRequest> TakeLevelRequests();

    // Where arriving at the entity puts something: its world position and heading; the floor of
    // the box of a trigger body. Invalid for an entity that is gone or has no world transform.
    TeleportDestination DestinationOf(entt::entity entity) const;
    // Moves the entity to the destination (the player's mount for a riding player), turning it to
    // the destination's heading and keeping its velocity when asked; the teleporter it came
    // through (or null) and the cooldown before it may be moved again. True when it was moved.
    // The moving belongs to the teleporters' own update, which isn't built: nothing moves yet.
    bool Teleport(entt::entity entity, const TeleportDestination& destination, entt::entity teleporter, bool keep,
                  float cooldown);

    GameContext* context = nullptr;   // bound by the level start
    Scene* scene = nullptr;
    BodyBounds body_bounds;
    std::unordered_map<std::string, uint32_t> destinations;   // by name
    std::vector<TeleportRequest> requests;
    std::vector<TeleportRequest> level_changes;
};

} // namespace kx
