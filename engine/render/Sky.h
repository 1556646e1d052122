#pragma once
// The sky's environment map on OpenGL: the map, the framebuffer that renders the physical sky
// into it, its program and the irradiance coefficients. The map itself is rebuilt by the
// frame's sky update; this record holds the objects and their release.
#include <cstdint>
#include <string>

#include <glm/vec3.hpp>

#include "render/Shader.h"

namespace kx {

class Sky {
public:
    // Links the physical-sky program (full-screen triangle + atmosphere).
    bool Init();
    // Deletes the map, the framebuffer and the vertex array and forgets the cache key; the
    // program stays linked.
    void Reset();
    // Reset, and the program too. Called at renderer shutdown while the context is current;
    // the destructor makes no OpenGL call (the context is gone by then).
    void Release();

    uint32_t texture = 0;
    uint32_t framebuffer = 0;
    Shader program;
    uint32_t vertex_array = 0;
    float max_mip = 0.0f;
    glm::vec3 irradiance[9] = {};
    bool from_file = false;
    bool physical_ready = false;
    std::string cache_key;
};

} // namespace kx
