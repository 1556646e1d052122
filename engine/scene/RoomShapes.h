#pragma once
// The geometry the rooms share between their build and their walk: box tests, mesh bounds and
// the linking of a portal to the rooms on its two sides.
#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace kx {

struct MeshRenderer;
struct Portal;
struct RoomCulling;

namespace Rooms {

// Local bounds of a renderer's meshes (parts without a mesh skipped); false when none has one or
// the union is empty.
bool MeshBounds(const MeshRenderer& renderer, glm::vec3& min, glm::vec3& max);
// Whether the point, taken into the box by `to_box`, lies within `margin` on all three axes.
bool InsideBox(const glm::mat4& to_box, const glm::vec3& point, float margin);
// The lowest index of an active room holding the point within the margin; -1 when none does.
std::int32_t ActiveRoomAt(const RoomCulling& rooms, const glm::vec3& point, float margin);
// The portal's centre, its normal (degenerate: (0, 0, 1)) and its front and back rooms.
void LinkPortal(const RoomCulling& rooms, Portal& portal);
// Whether every element of the matrix is finite.
bool FiniteMatrix(const glm::mat4& m);

} // namespace Rooms

} // namespace kx
