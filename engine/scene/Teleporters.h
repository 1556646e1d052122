#pragma once
// Teleporters: trigger volumes of the level that move what enters them (the player with the
// mount it rides and the object it holds, and loose dynamic objects) to their destinations,
// turned to the destination's heading with their momentum, guarded against bouncing straight
// back, or that ask for another level. Every move is kept for the scripts' on_teleport.
// Main thread only, after the physics step.
#include "scene/Entity.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace kx {

class Scene;
struct GameContext;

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

struct TeleportCooldown {
    float until = 0.0f;                          // game time before which it isn't moved again
    entt::entity arrival = entt::null;           // the teleporter it arrived on
    float arrival_time = 0.0f;
};

struct TeleportTouch {
    entt::entity teleporter = entt::null;
    entt::entity other = entt::null;
    bool armed = false;
};

struct TeleportMove {
    entt::entity moved = entt::null;
    entt::entity teleporter = entt::null;        // null: a script's teleport
    entt::entity destination = entt::null;       // null: a point, or another level
};

// A sensor's touch as the physics world reports it.
struct TeleportContact {
    entt::entity sensor = entt::null;
    entt::entity other = entt::null;
    bool entered = false;
};

// What the teleporters ask of the game around them: the player, the physics world, the camera,
// the network, streaming and the level switch. The application implements it over its systems.
class TeleportWorld {
public:
    virtual ~TeleportWorld() = default;
    virtual float GameTime() const = 0;
    virtual entt::entity Player() const = 0;
    virtual entt::entity PlayerMount() const = 0;      // what the player rides, or null
    virtual entt::entity CameraFollow() const = 0;     // the entity the camera is told to follow
    virtual entt::entity Held() const = 0;             // what the player holds, or null
    virtual bool IsDynamic(entt::entity e) const = 0;
    virtual bool BodyBounds(entt::entity e, glm::vec3& min, glm::vec3& max) const = 0;
    virtual glm::vec3 Velocity(entt::entity e) const = 0;
    virtual glm::vec3 AngularVelocity(entt::entity e) const = 0;
    virtual void SetVelocity(entt::entity e, const glm::vec3& v) = 0;
    virtual void SetAngularVelocity(entt::entity e, const glm::vec3& w) = 0;
    virtual void SetPlayerVelocity(const glm::vec3& v) = 0;
    virtual glm::vec3 PlayerPosition() const = 0;      // interpolated between the last two steps
    virtual void TeleportPlayer(const glm::vec3& position) = 0;
    virtual void TeleportBody(entt::entity e, const glm::vec3& position, const glm::quat& rotation) = 0;
    virtual float CameraYaw() const = 0;
    // Turns the camera's and the player's yaw by that many degrees.
    virtual void TurnView(float degrees) = 0;
    virtual void SnapCamera() = 0;                      // no easing: the view jumps
    virtual bool IsClient() const = 0;
    virtual bool IsMine(entt::entity e) const = 0;      // always true offline
    virtual void BumpPlayerEpoch() = 0;
    virtual void BumpObjectEpoch(entt::entity e) = 0;
    // Whether the level streams cells, and whether a loaded cell overlaps the box.
    virtual bool StreamsCells() const = 0;
    virtual bool CellLoadedIn(const glm::vec3& min, const glm::vec3& max) const = 0;
    // Asks the level switch for another level with the player at the spawn object.
    virtual bool RequestLevel(const std::string& level, const std::string& spawn) = 0;
};

// The heading of a horizontal direction in degrees (atan2(z, x)); none when the direction is
// (nearly) vertical.
std::optional<float> YawOf(const glm::vec3& direction);
// The heading of a rotation: its +Y when that lies (mostly) flat, else its -Z; none when both
// are vertical.
std::optional<float> HeadingOf(const glm::quat& rotation);
// The turn from one heading to another, -180 to 180 degrees, and the rotation about +Y that
// turns a heading h into h + turn.
float HeadingTurn(float from, float to);
glm::quat TurnAboutUp(float degrees);

struct Teleporters {
    // Clears the tables and binds the teleporters to the level's game context.
    void Reset(GameContext& levelContext);
    // The level's scene and the world around it, bound by the level start.
    void Bind(Scene& levelScene, TeleportWorld* levelWorld);

    // The sensors' touches since the last call: new touches armed, then every armed touch moves
    // its entity once.
    void Update(const std::vector<TeleportContact>& contacts);
    // Where the teleporter sends things; invalid when its target isn't in the level.
    TeleportDestination Resolve(entt::entity teleporter) const;
    // Where arriving at the entity puts something: its world position and heading; the floor of
    // the box of a trigger body. Invalid for an entity that is gone or has no world transform.
    TeleportDestination DestinationOf(entt::entity entity) const;
    // Moves the entity to the destination (the player's mount for a riding player), turning it to
    // the destination's heading and keeping its velocity when asked; the teleporter it came
    // through (or null) and the cooldown before it may be moved again. True when it was moved.
    bool Teleport(entt::entity entity, const TeleportDestination& destination, entt::entity teleporter, bool keep,
                  float cooldown);
    // The moves since the last call, moved out.
    std::vector<TeleportMove> TakeTeleports();

    GameContext* context = nullptr;   // bound by the level start
    Scene* scene = nullptr;
    TeleportWorld* world = nullptr;
    std::unordered_map<entt::entity, TeleportCooldown> cooldowns;
    std::vector<TeleportTouch> touches;
    std::vector<TeleportMove> moves;

private:
    bool Alive(entt::entity e) const;
    void TouchBegins(entt::entity teleporter, entt::entity other, float now);
    void TouchEnds(entt::entity teleporter, entt::entity other);
    bool MayTravel(entt::entity teleporter, entt::entity other) const;
    void MoveArmedTouches(float now);
    void DropGone(float now);
    void DisarmTouchesOf(entt::entity e, bool mount_of_player);
    std::optional<float> CurrentHeading(entt::entity e, bool is_player, const glm::vec3& velocity) const;
    void MovePlayer(const glm::vec3& to, const glm::quat& turn, float degrees, const glm::vec3& velocity, bool keep,
                    float cooldown, float now);
    void CarryHeld(const glm::vec3& from, const glm::vec3& to, const glm::quat& turn, float cooldown, float now);
    void MoveObject(entt::entity e, const glm::vec3& to, const glm::quat& turn, const glm::vec3& velocity, bool keep);
};

} // namespace kx
