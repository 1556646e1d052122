#pragma once
// Rooms and portals: boxes joined by doorways, walked from the camera's room each view so the
// renderers can skip what can't be seen. The rooms are built from level objects by their own
// work; until then no level has any and every view sees everything.
#include <cstdint>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace kx {

class Scene;
struct Camera;

struct Room {
    std::string name;
    glm::mat4 to_box{1.0f};       // world to the box's -1..1 cube
    glm::vec3 center{0.0f};
    bool visible = false;         // reached by this view's walk
    bool active = true;
    std::string reverb = "room";
    float reverb_blend = 1.0f;
};

struct Portal {
    std::string name;
    glm::vec3 corners[4] = {};
    glm::vec3 center{0.0f};
    glm::vec3 normal{0.0f, 0.0f, 1.0f};
    int32_t front = -1, back = -1;   // room indices; -1 is outside
    bool open = true;
};

// The rooms of a scene and the result of the last view's walk.
struct RoomCulling {
    std::vector<Room> rooms;
    std::vector<Portal> portals;
    bool enabled = true;
    bool active = false;          // the walk ran for the current view
    bool outside = true;          // the space outside all rooms is visible
    int32_t camera_room = -1;
    int32_t hidden = 0;
    int32_t portals_seen = 0;
};

namespace Rooms {

// The view's visible rooms for a camera and aspect ratio (width over height); null when rooms
// are off or the scene has none, which is every scene until levels can mark rooms.
RoomCulling* Update(Scene& scene, const Camera& camera, float aspect);
// True for an index of an existing room that this view's walk reached.
bool IsRoomVisible(const RoomCulling& rooms, int index);

} // namespace Rooms

} // namespace kx
