#pragma once
// The reference path tracer of the OpenGL renderer (pathtrace.comp over the ray-tracing scene),
// and PathAccumulation, the rule both renderers use to decide when the accumulated picture
// restarts (the camera or the set of objects changed) and when its old samples only fade (a
// lamp, the sun, the sky or something in the scene changed a little).
#include <cstdint>
#include <vector>

#include <glm/glm.hpp>

#include "render/GlLightGrid.h"
#include "render/Shader.h"

namespace kx {

class RayScene;
class Scene;
struct Camera;

struct PathAccumulation {
    int32_t samples = 0;        // frames in the current accumulation ("path_samples")
    int32_t frame_counter = 0;  // traces so far: the random seed's frame number
    uint64_t camera_hash = 0;
    uint64_t lighting_hash = 0;
    uint64_t instance_count = 0;

    struct Decision {
        bool reset = false;
        bool small_change = false;
    };
    Decision Update(bool resized, bool scene_changed, uint64_t instances, const glm::mat4& view_proj,
                    const std::vector<GpuLight>& lamps, const glm::vec3& sunDirection, const glm::vec3& sun_color,
                    float sky_intensity, float sky_light, int32_t bounces);
};

// What the caller says of the sky for one trace.
struct PathTraceSky {
    glm::vec3 to_sun{0.0f, 1.0f, 0.0f};
    glm::vec3 sun_color{0.0f};
    float sun_angle = 0.0f;         // angular diameter, radians
    uint32_t environment = 0;       // GL name of the equirectangular sky picture
    float sky_intensity = 1.0f;     // the sky as seen
    float sky_light = 1.0f;         // the sky as light on surfaces
};

// The history the tracer keeps with a small change: old samples count as at most this many.
inline constexpr float kPathHistoryCap = 16.0f;
// The bounce setting as traced: 1 to 16.
int32_t PathBounces(int32_t setting);
// The cosine of the sun disc's angular radius (never sharper than half-angle 0.0047).
float SunCosAngle(float angularDiameter);
// The traced picture's aspect ratio (a height of 0 counts as 1).
float PathAspect(int64_t width, int64_t height);

class PathTracer {
public:
    int32_t bounces = 4;
    Shader program;
    uint32_t accum_image = 0, output_image = 0, lamp_buffer = 0;
    glm::ivec2 size{0, 0};
    PathAccumulation accumulation;
    bool disabled = false;

    void Trace(Scene& scene, RayScene& rays, const Camera& camera, int width, int height, const PathTraceSky& sky);
    void Release();
};

// A GL_TEXTURE_2D of one level, no data, linear filtering, clamped.
uint32_t MakeFloatTexture(uint32_t internalFormat, int width, int height);

} // namespace kx
