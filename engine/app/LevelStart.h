#pragma once
// Steps of the level start that stand on their own.
#include <cstdint>
#include <string>

#include <glm/vec3.hpp>

#include "script/Grading.h"

namespace kx {

struct Camera;
struct Flashlight;
struct GameContext;
class Scene;
struct WorldSettings;

// The flashlight of a new level: the defaults, then what the level allows (intensity, cone,
// range, and a battery of that many seconds when it gives one above 0).
void ResetFlashlight(Flashlight& flashlight, const WorldSettings& level);

// Where the player spawns (without the spacing of multiplayer games), in order of preference:
// the pending spawn position (with the camera's yaw), the entity named by the pending spawn
// name, a player start, the origin. Yaw in degrees (-90 looks along -z).
struct SpawnPlace {
    glm::vec3 position{0.0f};
    float yaw = -90.0f;
};
SpawnPlace ChooseSpawnPlace(const Scene& scene, const GameContext& context, float cameraYaw);
// Where player `player_id` (above 1) of a network game spawns: (id - 1) x 1.2 m to the side.
glm::vec3 SpacedSpawn(const SpawnPlace& spawn, int32_t player_id);

// Puts the camera at `position` looking at `target`; a target within 0.00001 of the position
// keeps the yaw and pitch, and a view straight up or down gets the yaw -90.
void AimCamera(Camera& camera, const glm::vec3& position, const glm::vec3& target);

// The movement options of a new level: the defaults, flying in a developer's run only, and the
// level's flight, climbing and gliding.
void ResetMovementOptions(GameContext& context, bool developerRun, const WorldSettings& level);

} // namespace kx
