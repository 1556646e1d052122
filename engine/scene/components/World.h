#pragma once
// The level's world records: scripts, teleporters, data layers, streaming, rooms, crowd markers and
// network replication.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/Entity.h"

namespace kx {

struct Teleporter {
    std::string target;             // the destination object; the spawn object when `level` is set
    std::string level;
    bool resolved = false;          // the target was looked up; cleared whenever it changes
    bool has_position = false;
    glm::vec3 position{0.0f, 0.0f, 0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    bool keep = true;
    bool objects = true;
    float cooldown = 0.5f;
    bool enabled = true;
};

// A level script of an entity.
struct Script {
    std::string name;    // chunk name
    std::string source;  // Lua text
    std::string file;    // the script's file when one was found; empty when none
};

// Membership of a data layer, with what the layer itself changed on the object.
struct DataLayer {
    std::string layer;
    bool hidden = false;             // the layer switched the object's renderables off
    bool inactive = false;           // the layer made the object inactive
    bool body_off = false;           // the layer disabled the object's physics body
    float saved_intensity = -1.0f;   // the light's own intensity while the layer keeps it dark; -1 none
    bool pending = true;             // not yet given its layer's state
};

// Which room (Rooms) a drawable object is in, refreshed when its world transform changes.
// An object across rooms (a wall between two, a floor under both, the wall a doorway is in)
// belongs to each of them and is hidden only when none of them is seen.
struct RoomMember {
    static constexpr std::size_t kMoreRooms = 6;
    std::int16_t room = -1;     // -1: outside every room; the lowest of its rooms otherwise
    bool spans = false;         // lies across rooms or the outside: drawn when the outside is seen too
    bool many = false;          // in more rooms than it can list: never hidden by rooms
    std::array<std::int16_t, kMoreRooms> more{-1, -1, -1, -1, -1, -1};  // its other rooms, -1 past the last
    std::uint32_t stamp = 0;    // the world transform's change stamp it was computed for
};

// Set by the data-layer update on the entities of a layer that is not active.
struct LayerInactive {};
// Set by the data-layer update on the entities of a loaded layer: present but switched off.
struct LayerOff {};

// The far version of the streaming cell named `cell`.
struct StreamFar {
    std::string cell;
};

// Tag: an entity of a streamed cell's far version; it gets no physics body.
struct StandIn {};

// A place where crowd members stop and act.
struct ScenarioPoint {
    std::string type;
    float radius = 0.4f;
    float from = 0.0f;   // hour it opens
    float to = 24.0f;    // hour it closes
    std::string who;
    std::int32_t capacity = 0;
    float stay_min = 30.0f;
    float stay_max = 90.0f;
    std::string enter;
    std::string loop;
    std::string exit;
    std::string place;
    bool axis_z = false;  // forward is the node's Z axis rather than its Y axis
};

// A named kind of path for the crowd.
struct TrailPath {
    std::string kind = "road";
    std::vector<glm::vec3> points;  // engine axes
    float width = 4.0f;
    float speed = 0.0f;
};

// An entity whose state is shared over the network.
struct Replicated {
    std::uint32_t id = 0;   // the network id; 0 while none is given
    // What another machine builds the object from: "model:" and a model path, or the name of a
    // level object or template.
    std::string source;
    // A spawned model's root lists the entities built under it; each of those is a part.
    std::vector<entt::entity> parts;
    bool part = false;
    // The node's place in its level file: orders objects of equal name alike on every machine.
    std::int32_t node_order = -1;
};

} // namespace kx
