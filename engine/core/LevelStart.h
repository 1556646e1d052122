#pragma once
// Steps of the level start that stand on their own.
#include <glm/vec3.hpp>

namespace kx {

struct Camera;
struct GameContext;
struct WorldSettings;

// Puts the camera at `position` looking at `target`; a target within 0.00001 of the position
// keeps the yaw and pitch, and a view straight up or down gets the yaw -90.
void AimCamera(Camera& camera, const glm::vec3& position, const glm::vec3& target);

// The movement options of a new level: the defaults, flying in a developer's run only, and the
// level's flight, climbing and gliding.
void ResetMovementOptions(GameContext& context, bool developerRun, const WorldSettings& level);

} // namespace kx
