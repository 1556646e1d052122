#include "scene/Rooms.h"

#include <cmath>

#include <glm/vec4.hpp>

namespace kx::Rooms {

std::int32_t RoomAt(const RoomCulling& rooms, const glm::vec3& point) {
    for (std::size_t i = 0; i < rooms.rooms.size(); ++i) {
        const Room& room = rooms.rooms[i];
        if (!room.active) continue;
        const glm::vec4 p = room.to_box * glm::vec4(point, 1.0f);
        if (std::fabs(p.x) <= 1.0f && std::fabs(p.y) <= 1.0f && std::fabs(p.z) <= 1.0f)
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

const RoomCulling* Find(const Scene&) { return nullptr; }

RoomCulling* Update(Scene&, const Camera&, float) { return nullptr; }

bool IsRoomVisible(const RoomCulling& rooms, int index) {
    return index >= 0 && index < int(rooms.rooms.size()) && rooms.rooms[size_t(index)].visible;
}

} // namespace kx::Rooms
