#pragma once
// The last stages of the OpenGL frame: volumetric height fog with sun shafts and lamp halos
// (marched at half resolution and laid over the scene), and the tone-mapping pass: auto
// exposure metering and adaptation, the bloom chain, then exposure, bloom, white balance,
// saturation and contrast, the tone curve, vignette, the accessibility colour filter, the
// screen glitch and an optional colour-grading table into the output framebuffer.
// Main thread only, with the OpenGL context current (GlitchParams needs none).
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace kx {

class GlBakedLight;
class GpuProfiler;
class Renderer;
class Shader;
class LightClusters;
struct WorldSettings;

// ---- volumetric fog ----

struct FogPassInputs {
    Shader* march = nullptr;            // fullscreen.vert + volumetric.frag
    Shader* apply = nullptr;            // fullscreen.vert + volumetric_apply.frag
    uint32_t fullscreen_vao = 0;
    uint32_t fog_fbo = 0;               // half the render size (each side at least 1)
    uint32_t fog_texture = 0;
    uint32_t target_fbo = 0;            // the scene colour the fog is laid over
    glm::ivec2 render_size{1, 1};
    uint32_t depth_texture = 0;         // the scene depth (G-buffer or pre-pass)
    glm::mat4 view_proj{1.0f};          // the view-projection the scene was drawn with
    glm::vec3 camera_position{0.0f};
    glm::vec3 camera_forward{0.0f, 0.0f, -1.0f};
    bool orthographic = false;
    uint64_t frame = 0;                 // the frame counter
    bool taa = true;                    // off: the same jitter every frame, blurred apply
    bool has_sun = false;
    glm::vec3 sun_direction{0.0f, -1.0f, 0.0f};   // the way the light travels
    glm::vec3 sun_color{0.0f};
    glm::mat4 cascade_matrix[4] = {glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f)};
    glm::vec4 cascade_splits{0.0f};
    uint32_t sun_shadow_texture = 0;    // unit 5, compared (may be 0 without a sun)
    uint32_t compare_sampler = 0;       // a depth-comparison sampler for unit 5 (0: the texture's own)
    uint32_t decal_array = 0;           // unit 20, lamp cookies (may be 0)
    glm::vec3 sky_sh0{0.0f};            // the sky's first irradiance coefficient
    float ibl_strength = 1.0f;          // the image-based-light (ambient) strength
    const WorldSettings* level = nullptr;   // density, base height, falloff, anisotropy, ...
    const LightClusters* clusters = nullptr; // bound for the lamp halos (null: no lamps)
    GlBakedLight* baked = nullptr;      // the probe grid (null: none)
    bool light_probes = true;           // the "light_probes" setting
};

// Whether the level's fog is on for a frame: "volumetrics", the level's volumetric flag and a
// density above 0.
bool VolumetricFogOn(bool volumetricsSetting, const WorldSettings& level);
// The inputs the renderer itself holds: the two programs, the empty vertex array, the fog
// target, the render size, the light clusters, the sun shadow map (it compares by itself), the
// decal array and the "light_probes" setting. The frame adds the rest.
FogPassInputs FogInputsFor(Renderer& renderer);
// Marches the fog into the fog target and blends it over `target_fbo` (result = fog light +
// scene x transmittance). Leaves blending off.
void DrawVolumetricFog(const FogPassInputs& in);

// ---- auto exposure and tone mapping ----

// The auto-exposure counter: frames metered since the level's auto exposure was switched on.
struct ExposureState {
    int32_t metered_frames = 0;
    bool was_on = false;
};

struct TonemapPassInputs {
    Shader* tonemap = nullptr;          // fullscreen.vert + tonemap.frag
    Shader* tonemap_plain = nullptr;    // the same for the plain look (PlainLook; null: `tonemap` always)
    Shader* luminance = nullptr;        // fullscreen.vert + luminance.frag
    Shader* adapt = nullptr;            // fullscreen.vert + adapt.frag
    Shader* bloom_down = nullptr;
    Shader* bloom_up = nullptr;
    uint32_t fullscreen_vao = 0;
    uint32_t hdr_texture = 0;
    glm::ivec2 output_size{1, 1};
    uint32_t output_fbo = 0;            // 0 is the window's
    const WorldSettings* level = nullptr;
    float time_step = 0.0f;             // seconds
    double clock = 0.0;                 // the renderer's clock, seconds: the glitch's pace
    float sharpen = 0.0f;
    // Render settings.
    const float* colour_filter = nullptr;   // 3 x 3, row by row (null: identity)
    bool reduce_flashing = false;
    bool bloom_setting = true;
    // Exposure targets: 64 x 64 R16F with 7 levels, two 1 x 1 RG32F (multiplier, reference).
    uint32_t luminance_texture = 0, luminance_fbo = 0;
    uint32_t adapt_texture[2] = {0, 0}, adapt_fbo[2] = {0, 0};
    int32_t* adapt_current = nullptr;   // the current adaptation target, flipped per metered frame
    ExposureState* exposure = nullptr;
    // The bloom pyramid (may be empty).
    const std::vector<uint32_t>* bloom_fbos = nullptr;
    const std::vector<uint32_t>* bloom_textures = nullptr;
    const std::vector<glm::ivec2>* bloom_sizes = nullptr;
    // Default textures.
    uint32_t white_texture = 0, black_texture = 0;
    GlBakedLight* grading = nullptr;    // the grading tables (null: none)
    GpuProfiler* profiler = nullptr;    // marks "exposure + bloom" and "tonemap" (null: none)
};

struct TonemapResult {
    bool metered = false;   // auto exposure ran
    bool bloom = false;     // the bloom chain ran
    bool graded = false;    // a grading table was applied
};

// Whether the tonemap's look is the plain one its KX_PLAIN_LOOK program draws: no glitch
// (`glitch` as GlitchParams gives it), sharpening on, saturation and contrast 1, the identity
// colour filter (`colour_filter` 3 x 3 row by row, null the identity) and no grading table.
bool PlainLook(const WorldSettings& level, const float* colour_filter, bool graded, const glm::vec4& glitch,
               float sharpen);

TonemapResult RunTonemap(const TonemapPassInputs& in);
// The same with the renderer's programs, targets, settings, default textures and GPU timers.
TonemapResult Tonemap(Renderer& renderer, ExposureState& exposure, GlBakedLight& baked, uint32_t hdrTexture,
                      glm::ivec2 outputSize, const WorldSettings& level, float timeStep, float sharpen);

// The screen glitch uniforms from the level's settings (reduced: `reduce_flashing`).
// `seconds` paces the glitch; the OpenGL frame passes its own clock, which advances by the
// frame steps (fixed in screenshot runs, so two runs glitch alike). The overload without it
// reads the steady clock.
void GlitchParams(const WorldSettings& level, bool reduced, glm::vec4& glitch, glm::vec2& seed);
void GlitchParams(const WorldSettings& level, bool reduced, double seconds, glm::vec4& glitch, glm::vec2& seed);

} // namespace kx
