#include "scene/Rooms.h"

namespace kx::Rooms {

RoomCulling* Update(Scene&, const Camera&, float) { return nullptr; }

bool IsRoomVisible(const RoomCulling& rooms, int index) {
    return index >= 0 && index < int(rooms.rooms.size()) && rooms.rooms[size_t(index)].visible;
}

} // namespace kx::Rooms
