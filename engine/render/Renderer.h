#pragma once
// The OpenGL renderer object. Every run keeps one: its first part is the render settings
// that both renderers read; its OpenGL objects are made only when the run draws with
// OpenGL. Building it makes no OpenGL call.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "render/RenderSettings.h"

namespace kx {

// An OpenGL program with its uniform-location cache.
struct GlProgram {
    uint32_t program = 0;
    std::unordered_map<std::string, int32_t> uniforms;
};

// A persistently mapped upload buffer and the fence that guards its current range.
struct GlMappedBuffer {
    uint32_t buffer = 0;
    void* mapped = nullptr;
    void* fence = nullptr;
    size_t size = 0;
};

class Renderer : public RenderSettings {
public:
    Renderer() = default;
    // Deletes every OpenGL object whose name is still non-zero. The run releases them (and
    // zeroes their names) while the window's context is current, so with Vulkan or a
    // headless run no OpenGL call is made here.
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Whether any OpenGL object is still alive.
    bool HoldsGlObjects() const;

    RenderSettings& settings() { return *this; }
    const RenderSettings& settings() const { return *this; }

    // OpenGL state; all names stay zero until the OpenGL start-up.
    std::vector<GlProgram> programs;
    std::vector<GlMappedBuffer> mapped_buffers;
    std::vector<uint32_t> timer_queries;
    std::vector<uint32_t> textures;
    std::vector<uint32_t> framebuffers;
    std::vector<uint32_t> buffers;
    int32_t shadow_slot = -2;
    int32_t lamp_shadow_budget = 4;
    GiSettings gi_in_use;              // the GI values the probe volume was built with
    float exposure_min = 0.1f;
    float exposure_speed = 0.1f;
    float sky_distance = 300.0f;
    float last_exposure = -1.0f;
    const char* hdr_mode_name = "off";
    const char* upscaler_in_use = "off";
};

} // namespace kx
