#pragma once
// The viewer's look applied to its stage once a frame: the lighting mode's sky, the exposure,
// bloom and depth of field of the environment, and the sun's direction and strength. The render
// settings' part is the viewer's run loop's, which owns the renderers.
#include <glm/gtc/quaternion.hpp>

#include "viewer/ViewerStage.h"

namespace kx {

class Scene;
struct WorldSettings;

// The studio's grey sky.
inline constexpr glm::vec3 kStudioZenith{0.62f, 0.64f, 0.67f};
inline constexpr glm::vec3 kStudioHorizon{0.46f, 0.47f, 0.49f};
inline constexpr glm::vec3 kStudioGround{0.2f, 0.2f, 0.21f};

// The sky of the lighting mode: the file's own copied back from what the file loaded with, or
// the viewer's sky (no fog) in the other three; only Studio sets the colours.
void ApplyLighting(const ViewerStageState& state, WorldSettings& environment);
// Exposure, bloom and depth of field, focused at the orbit distance so the target stays sharp.
void ApplyPictureLook(const ViewerStageState& state, WorldSettings& environment);
// The rotation whose forward (-Z) is the light coming from azimuth `roundDegrees` (from +Z
// towards +X) and elevation `heightDegrees`; the up vector is +Z when the sun is nearly overhead.
glm::quat SunRotation(float roundDegrees, float heightDegrees);
// Turns the sun in use (the file's or the viewer's) and sets its strength.
void ApplySun(const ViewerStageState& state, Scene& scene);

}  // namespace kx
