#pragma once
// The script render targets' rate: whether a target is drawn this frame, from its accumulated
// time; and the look a target or shot draws with, merged into the level's. No renderer here.

#include <glm/glm.hpp>

namespace kx {

struct ShotLook;
struct WorldSettings;

// The level's current look, and a look put into the level's environment as it stands.
ShotLook LevelLook(const WorldSettings& world);
void ApplyLook(const ShotLook& look, WorldSettings& world);
// The look's grading and exposure over the level's, unless it keeps them: its saturation only
// when given or while no weather sets the level's; with auto exposure on both sides the exposure
// follows the difference of their biases. `weather`: the weather drives the environment.
ShotLook MergeLook(const ShotLook& look, const ShotLook& level, bool weather);

// Adds dt to the accumulator; the target draws when it is enabled and its interval (1 / rate, or
// 0 for every frame) has passed, or when captures wait. Drawing keeps the remainder past one
// interval, unless the loop fell two intervals behind (the backlog goes) or no interval is set.
bool RenderTargetDue(double& accumulator, float rate, double dt, bool enabled, bool capturesPending);

// The vertical field of view a target draws with: its own narrowed by the zoom (at least 0.01),
// in degrees, kept to 1 .. 170.
float TargetFieldOfView(float fov, float zoom);

// A followed object's camera: the eye at the offset along the object's unit axes (its scale
// leaves the offset as it is), looking down its -Z with its +Y up.
struct FollowedEye {
    glm::vec3 eye{0.0f}, forward{0.0f, 0.0f, -1.0f}, up{0.0f, 1.0f, 0.0f};
};
FollowedEye FollowObject(const glm::mat4& world, const glm::vec3& offset);

} // namespace kx
