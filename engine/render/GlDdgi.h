#pragma once
// The OpenGL renderer's probe lighting: links the four GI compute programs, keeps the probe
// volume, remakes the atlases and the work buffer whenever the layout changes, uploads the
// frame's work list, runs the passes in order (clear, trace, relocate, irradiance, distance,
// count), reads the counts back without stalling and binds the probes for the lit programs.
#include <cstdint>

#include <glm/glm.hpp>

#include "render/Ddgi.h"
#include "render/GpuTimers.h"
#include "render/RenderSettings.h"
#include "render/Shader.h"

namespace kx {

class RayScene;

// What the frame hands the update besides the ray scene.
struct GlDdgiInputs {
    glm::vec3 to_sun{0.0f, 1.0f, 0.0f};
    glm::vec3 sun_color{0.0f};
    float sun_angle = 0.0f;         // angular diameter, radians
    uint32_t environment = 0;       // the sky's environment texture
    float sky_light = 1.0f;         // the sky's strength as light
    uint32_t lamp_buffer = 0;
    int32_t lamp_count = 0;
    glm::vec3 camera{0.0f};
    float measured_ms = 0.0f;       // the last "GI probes" zone time
    bool has_cascades = false;
    // Profiling (KX_GI_ZONES=1): each step ends a zone of its own ("GI inputs", "GI trace",
    // "GI update"; the counting pass stays in "GI probes").
    GpuProfiler* steps = nullptr;
};

// A GL_TEXTURE_2D of one level, linear filtering, clamped on both axes.
uint32_t MakeGiTexture(uint32_t internalFormat, uint32_t type, int width, int height);

class GlDdgi {
public:
    GiSettings settings;   // refreshed by the frame before every update

    Shader trace, irradiance, distance, relocate;
    DdgiVolume volume;

    uint32_t irradiance_atlas = 0, distance_atlas = 0, offsets = 0, work_buffer = 0, spare_counts = 0;
    ReadbackRing readback;
    // countMoved, countOff, countAsleep, cacheHits, cacheMisses, countSkipped.
    uint32_t counts[6] = {0, 0, 0, 0, 0, 0};

    // The layout as last built.
    int32_t probes = 0, columns = 1;
    glm::ivec3 probe_counts{0};
    glm::ivec2 irradiance_size{0}, distance_size{0};

    uint32_t frame = 0;
    bool unavailable = false;

    void Update(RayScene& rays, const GlDdgiInputs& in);
    void SetPassUniforms(Shader& program, int mode);
    void BindForShading(Shader& program, bool enabled);
    void ReadCounts();
    void Release();
    // The trace's floor for profiling: this frame's rays again through the same scene, nothing
    // shaded nor kept. Returns false when nothing was traced (or its program didn't link).
    bool TraceFloor(RayScene& rays, const GlDdgiInputs& in);
    // The update's floor for profiling: this frame's traced probes relocated and blended again
    // by bare programs into spare atlases of the same size (the probes' own stay as they are).
    // Returns false when nothing was traced (or a program didn't link).
    bool UpdateFloor();

private:
    void SetLookupUniforms(Shader& program);
    void BindTrace(Shader& program, RayScene& rays, const GlDdgiInputs& in);
    Shader bare_trace_, bare_irradiance_, bare_distance_;
    uint32_t floor_irradiance_ = 0, floor_distance_ = 0, floor_offsets_ = 0;   // remade with the layout
    void ReleaseFloors();
    void MakeLayoutObjects();
    void UseSpareCounts();   // this frame's counts buffer becomes the spare one, cleared
    uint32_t counts_buffer_ = 0;   // this frame's: the readback scratch or the spare buffer
    glm::mat4 rotation_{1.0f};
};

} // namespace kx
