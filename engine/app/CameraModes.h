#pragma once
// The camera's modes: the rig's correction, the level's and the cinematics' cameras, the mounted
// camera's look, and what those steps keep between frames.
// The application owns one and calls its steps from its frame; the steps reach the systems
// through the application they belong to.
#include <cstdint>
#include <glm/vec3.hpp>
#include "scene/Entity.h"

namespace kx {

class Application;

class CameraModes {
public:
    explicit CameraModes(Application& application) : app(application) {}
    CameraModes(const CameraModes&) = delete;
    CameraModes& operator=(const CameraModes&) = delete;

    // ---- the camera's modes (app/CameraModes.cpp)
    // The vehicle the player drives or rides: the scripts' seat while the player's collision is
    // off, when it is a live vehicle; the null entity otherwise.
    entt::entity DrivenVehicle() const;
    // Late in the frame: the level's cameras join the rig, the rig hears the player's state and a
    // hard landing, then moves the camera unless something else holds it. True when the rig's
    // view is more than 0.5 m away from the player's own (the body then shows).
    bool UpdateCamera(float dt);
    // Before the player's input: the camera goes back to the player's own pose from what the rig
    // wrote last frame, once, so the rig's shake and placement never stay in the player's view.
    void ApplyCameraCorrection();
    // The playing cinematic's cut in force poses its own camera in the rig, above every other;
    // without one the rig goes back to its own cameras.
    void ApplyCinematicCamera();
    // A camera mounted on an entity (camera.mount): placed by it, looked round, shaken.
    void UpdateMountedCamera(float gdt);
    // What the camera's steps keep between frames: the rig's pending correction (the camera's
    // values before the rig ran and what it wrote), the player's fastest fall since it last
    // stood, whether the rig's view is away from the player's eyes, and the mounted camera's
    // look (the mount last seen, the look's yaw and pitch offsets in degrees, the idle time).
    struct CameraValues {
        glm::vec3 position{0.0f};
        float yaw = 0.0f, pitch = 0.0f, roll = 0.0f, fov_extra = 0.0f;
    };
    bool correction_pending = false;
    CameraValues before, after;
    float fall_speed = 0.0f;
    bool away = false;
    entt::entity mount = entt::null;
    float mount_yaw = 0.0f, mount_pitch = 0.0f, mount_idle = 0.0f;
    int32_t cinematic_camera = 0;   // the playing cinematic's camera in the rig; 0: none

    Application& app;
};

} // namespace kx
