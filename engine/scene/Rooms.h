#pragma once
// A level's rooms (boxes) and the portals (doorways, windows) that join them: the renderers skip
// what no open portal lets the camera see, and the audio system takes rooms as reverb zones and
// routes sound from room to room through the open portals. Main thread only.
//
// The scene does not keep rooms yet: nothing builds them from level objects or scripts, so every
// lookup finds none and what depends on them (culling, room reverb, sound routing) stays off.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
struct Camera;

struct Room {
    std::string name;
    glm::mat4 to_box{1.0f};     // world -> the room's box, the cube from -1 to 1 on every axis
    glm::vec3 center{0.0f};     // the box centre in the world
    entt::entity entity{entt::null};  // null for rooms scripts add
    bool visible = false;       // reached by the current view
    bool active = true;         // takes part in lookups, linking and the view's walk
    std::string reverb = "room";     // the reverb preset inside; "off" gives none
    float reverb_blend = 1.0f;  // metres over which the reverb fades in from the side faces
};

struct Portal {
    std::string name;
    std::array<glm::vec3, 4> corners{};
    glm::vec3 center{0.0f};
    glm::vec3 normal{0.0f, 0.0f, 1.0f};
    std::int32_t front = -1;    // the room the normal points into; -1 is outside
    std::int32_t back = -1;
    bool open = true;
    entt::entity entity{entt::null};
};

struct RoomCulling {
    std::vector<Room> rooms;
    std::vector<Portal> portals;
    bool enabled = true;
    bool active = false;
    bool outside = true;
    std::int32_t camera_room = -1;
    std::int32_t hidden = 0;
    std::int32_t portals_seen = 0;
};

namespace Rooms {

// The lowest index of an active room whose box holds the point; -1 when none does.
std::int32_t RoomAt(const RoomCulling& rooms, const glm::vec3& point);
// The scene's rooms, or null when it has none (never made here).
const RoomCulling* Find(const Scene& scene);
// The view's visible rooms for a camera and aspect ratio (width over height); null when rooms
// are off or the scene has none, which is every scene until levels can mark rooms.
RoomCulling* Update(Scene& scene, const Camera& camera, float aspect);
// True for an index of an existing room that this view's walk reached.
bool IsRoomVisible(const RoomCulling& rooms, int index);

} // namespace Rooms

} // namespace kx
