#pragma once
// The frame's water steps: the ocean's waves and its grid entity around the camera, the rivers, the
// published water and the two river loops.
// The application owns one and calls its steps from its frame; the steps reach the systems
// through the application they belong to.
#include <cstdint>
#include "scene/Entity.h"

namespace kx {

class Application;

class WaterPlay {
public:
    explicit WaterPlay(Application& application) : app(application) {}
    WaterPlay(const WaterPlay&) = delete;
    WaterPlay& operator=(const WaterPlay&) = delete;

    // The frame's water steps, after the animation and before physics: the ocean's waves and its
    // grid entity around the camera, then the rivers, the published water and the river loops.
    void UpdateOcean(float dt);
    void UpdateRiverSounds(float dt);
    // A river loop at `volume`: (re)started and panned above the silence threshold, else stopped.
    void ApplyLoopVolume(int32_t voice, float volume, float pan);
    double ocean_clock = 0.0;            // seconds of frame time handed to the ocean
    entt::entity ocean_entity = entt::null;
    float ocean_mesh_size = 0.0f;        // the half-size the grid was built with
    int32_t calm_voice = -1, rapids_voice = -1;
    float calm_level = 0.0f, rapids_level = 0.0f;

    Application& app;
};

} // namespace kx
