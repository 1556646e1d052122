#pragma once
// The frame's water steps' rules: the ocean grid's size and place around the camera, and how
// the river loops follow the rivers near the listener.
#include <glm/vec3.hpp>

namespace kx {

constexpr float kRiverListenRadius = 60.0f;
constexpr float kLoopSilence = 0.004f;

// Rows of the ocean's wave grid: fewer under lean shading.
int OceanGridRows(bool lean);
// The grid's half-size for the camera's far distance: max(50, 0.95 far).
float OceanGridHalfSize(float far_distance);
// Whether a grid built at `built` half-size must be rebuilt for `wanted`.
bool OceanGridOutgrown(float built, float wanted);
// The grid entity's position: the camera's x and z taken to whole steps of the inner cell
// (halves away from zero), at the ocean's level.
glm::vec3 OceanGridPlace(const glm::vec3& camera, float step, float level);

// One frame of a loop level moving towards its target by min(1, 3 dt).
float SmoothLoopLevel(float level, float target, float dt);
// The pan of a sound from `direction` for a listener whose right is `right` (flattened).
float LoopPan(const glm::vec3& right, const glm::vec3& direction);

} // namespace kx
