#pragma once
// A level's rooms (boxes) and the portals (doorways, windows) that join them: the renderers skip
// what no open portal lets the camera see, and the audio system takes rooms as reverb zones and
// routes sound from room to room through the open portals. Main thread only.
//
// Level objects become rooms and portals through their custom properties ("room", "portal",
// "room_reverb", "room_reverb_blend"); scripts add their own, which survive every rebuild ahead
// of the level's. One kx::RoomCulling per scene holds them and the last view's walk.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "scene/Entity.h"
#include "scene/components/World.h"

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
    std::uint32_t stamp = 0;    // the walk that last passed it: a portal is passed once a walk
    float reach = 0.0f;         // the largest distance from the centre to a corner
};

struct RoomCulling {
    std::vector<Room> rooms;
    std::vector<Portal> portals;
    bool enabled = true;             // master switch, set by scripts
    bool active = false;             // the walk ran for the current view
    bool outside = true;             // the space outside every room is seen
    std::int32_t camera_room = -1;
    std::int32_t hidden = 0;         // objects hidden by rooms at the last count
    std::int32_t portals_seen = 0;   // portals passed by the current view's walk
    bool membership_dirty = true;    // every object's room is computed afresh at the next refresh
    std::size_t props_count = 0;     // custom-property components at the last build
    std::size_t cell_roots_count = ~std::size_t{0};  // cell roots when activity was last computed
    std::size_t room_count = 0;      // rooms when activity was last computed
    std::uint32_t updates = 0;       // completed walks
    // Each side's portals in list order (slot 0 the outside, slot i + 1 room i), made again only
    // when portals were linked since (`links` counts the linkings: builds, added rooms and portals).
    std::uint32_t links = 0;
    std::uint32_t walk_links = ~0u;
    std::vector<std::uint32_t> walk_first;
    std::vector<std::uint32_t> walk_portals;
};

// The most rooms and portals a scene holds; more are refused with a warning.
inline constexpr std::size_t kMaxRooms = 4096;
inline constexpr std::size_t kMaxPortals = 16384;
// The deepest chain of portals one walk follows.
inline constexpr int kMaxPortalDepth = 64;

namespace RoomRegistry {
// The scene's rooms, made with their defaults on first use; they last until the scene is cleared.
RoomCulling& Current(Scene& scene);
} // namespace RoomRegistry

namespace Rooms {

// Rebuilds the level-made rooms and portals from the objects' custom properties, keeping the
// script-made ones in their order at the front. What scripts changed on a level-made one (a
// portal shut, a room's reverb) stays with the object it was made from.
void Build(Scene& scene, RoomCulling& rooms);
// The scene's rooms, rebuilt first when the number of objects with custom properties changed
// since the last build (a level loaded, a streamed cell came or went): what scripts reach before
// the first view is the level's.
RoomCulling& Refresh(Scene& scene);
// Adds a room whose box matrix maps the cube from -1 to 1 onto it; relinks every portal and
// marks membership dirty. Its index, or -1 when the matrix can't be inverted, isn't finite or
// the scene is at kMaxRooms.
int AddRoom(Scene& scene, const std::string& name, const glm::mat4& box);
// Adds an open portal with these corners (in order round the opening); its index, or -1 for a
// corner that isn't finite or a scene at kMaxPortals.
int AddPortal(Scene& scene, const std::string& name, const std::array<glm::vec3, 4>& corners);
// The lowest index of an active room whose box holds the point; -1 when none does.
std::int32_t RoomAt(const RoomCulling& rooms, const glm::vec3& point);
// The scene's rooms without making them; null when nothing made them yet.
const RoomCulling* Find(const Scene& scene);
// The view's visible rooms for a camera and aspect ratio (width over height); null when rooms
// are off or the scene has none.
RoomCulling* Update(Scene& scene, const Camera& camera, float aspect);
// True for an index of an existing room that this view's walk reached.
bool IsRoomVisible(const RoomCulling& rooms, int index);
// The culling rule both renderers apply: whether an object with this member record (null: none)
// is hidden in the current view. False unless the walk ran for it.
bool HidesMember(const RoomCulling& rooms, const RoomMember* member);

} // namespace Rooms

} // namespace kx
