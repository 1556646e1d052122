#pragma once
// The clustered light grid of the OpenGL renderer: 16 x 9 screen tiles by 24 depth slices,
// each listing the lamps that touch it. This record holds the grid's buffers and its program.
#include <cstdint>
#include <vector>

#include <glm/vec4.hpp>

#include "render/Shader.h"

namespace kx {

class LightClusters {
public:
    static constexpr int kTilesX = 16, kTilesY = 9, kSlices = 24;
    static constexpr int kClusters = kTilesX * kTilesY * kSlices;
    static constexpr int kMaxLightsPerCluster = 256;
    // Lamps the lit programs' uniform block holds for the walks that visit every lamp.
    static constexpr int kWholeWalkLamps = 128;

    // Links the cluster program.
    bool Init();
    // Deletes the buffers and the program (at renderer shutdown, with the context current).
    void Release();

    float near_distance = 0.1f;
    float depth_scale = 0.0f;
    float far_distance = 1000.0f;
    uint32_t lights_buffer = 0;
    uint32_t ranges_buffer = 0;
    uint32_t indices_buffer = 0;
    uint32_t spheres_buffer = 0;
    uint32_t whole_lamps_buffer = 0;   // the first kWholeWalkLamps lights, uniform block 0
    Shader program;
    std::vector<glm::vec4> spheres;
    int32_t light_count = 0;   // the lights of the last upload (spheres holds one record for none)
};

} // namespace kx
