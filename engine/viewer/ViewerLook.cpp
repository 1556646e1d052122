// The look of the viewer's stage, written into the scene's environment and its sun every frame.
#include "viewer/ViewerLook.h"

#include <cmath>

#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/World.h"

namespace kx {

// In the file's own mode every value written here comes from saved_environment, so changes the
// viewer's other modes made to these fields are undone on the next call.
void ApplyLighting(const ViewerStageState& state, WorldSettings& environment) {
    if (state.lighting == LightingMode::FilesOwn) {
        const WorldSettings& saved = state.saved_environment;
        environment.sky_texture = saved.sky_texture;
        environment.sky_physical = saved.sky_physical;
        environment.sky_zenith = saved.sky_zenith;
        environment.sky_horizon = saved.sky_horizon;
        environment.ground = saved.ground;
        environment.sky_strength = saved.sky_strength;
        environment.fog = saved.fog;
        return;
    }
    environment.fog = 0.0f;
    environment.sky_strength = state.sky_strength;
    environment.sky_texture = state.lighting == LightingMode::HdriImage ? state.hdri_path : std::string();
    environment.sky_physical = state.lighting == LightingMode::SkyAndSun;
    // Sky-and-sun and HDRI stop here and leave the three colours at whatever the previous mode
    // wrote.
    if (state.lighting != LightingMode::Studio) return;
    environment.sky_zenith = kStudioZenith;
    environment.sky_horizon = kStudioHorizon;
    environment.ground = kStudioGround;
}

void ApplyPictureLook(const ViewerStageState& state, WorldSettings& environment) {
    environment.exposure = state.exposure;
    environment.bloom = state.bloom;
    environment.dof = state.depth_of_field;
    environment.dof_focus = state.distance;
    environment.dof_fstop = state.f_stop;
}

glm::quat SunRotation(float roundDegrees, float heightDegrees) {
    const float r = glm::radians(roundDegrees), h = glm::radians(heightDegrees);
    // The angles give the direction towards the sun and the minus turns it into the way the light
    // travels: round 0 and height 0 put the sun on +Z and forward on (0, 0, -1), the identity
    // rotation.
    const glm::vec3 forward = -glm::vec3(std::sin(r) * std::cos(h), std::sin(h), std::cos(r) * std::cos(h));
    // A look-at needs an up vector that isn't parallel to forward; sin(h) passes 0.99 at about 82
    // degrees, and at 90 forward would be exactly -Y.
    const glm::vec3 up = std::abs(std::sin(h)) > 0.99f ? glm::vec3(0.0f, 0.0f, 1.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
    return glm::quatLookAtRH(glm::normalize(forward), up);
}

void ApplySun(const ViewerStageState& state, Scene& scene) {
    // A stage may have no live sun entity, and a live one may lack either component, so each is
    // looked up by itself.
    if (!scene.registry.valid(state.sun_entity)) return;
    if (Transform* transform = scene.registry.try_get<Transform>(state.sun_entity))
        transform->rotation = SunRotation(state.sun_round, state.sun_height);
    if (Light* light = scene.registry.try_get<Light>(state.sun_entity)) light->intensity = state.sun_strength;
}

}  // namespace kx
