#pragma once
// The Vulkan renderer's rules that need no GPU: the start-up choices the environment may
// override, the frame options the application copies from the render settings, the anti-aliasing
// and render-size choice, the jitter sequences, what a camera cut drops, the read-back pixel
// conversion, buffer growth and the queue of descriptor writes held back from sets in use.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <volk.h>

#include "render/RenderSettings.h"

namespace kx {

struct Camera;

// The Vulkan clip space (y down, depth 0..1) of an OpenGL-style view-projection.
glm::mat4 VkClipFromGl(const glm::mat4& m);

namespace vk {

// An environment variable's value, or null when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;
// The process environment.
const char* ProcessEnv(const char* name);
// Whether the variable holds exactly `text` (unset never does).
bool EnvExactly(const EnvLookup& env, const char* name, const char* text);

// ---- start-up

// The settings Init chooses from the context's modes, each of which a KX_ variable may override.
struct StartSettings {
    int32_t shadow_size = 2048;        // the sun cascades' side in texels
    bool shadow_size_fixed = false;    // KX_SHADOW_SIZE gave it
    int32_t cascades = 4;
    int32_t bloom_levels = 6;          // the bloom chain's most levels
    bool vertex_lamps = false;         // lamps lit per vertex (lean single-target devices)
    float vg_error = 1.0f;             // virtual geometry's error in pixels
    bool static_lamp_atlas = true;     // KX_LAMP_STATIC is not exactly "0"
};
StartSettings ChooseStartSettings(bool singleTarget, bool lean, const EnvLookup& env);

// The scene targets' formats: the HDR colour format and the depth format. `supports` tells
// whether a format's optimal tiling has all the given features.
struct SceneFormats {
    VkFormat hdr = VK_FORMAT_R16G16B16A16_SFLOAT;
    VkFormat depth = VK_FORMAT_D32_SFLOAT;
};
using FormatSupport = std::function<bool(VkFormat format, VkFormatFeatureFlags features)>;
SceneFormats ChooseSceneFormats(bool singleTarget, const EnvLookup& env, const FormatSupport& supports);
// The scene pass's colour attachments: the HDR format alone on a single-target device, else
// colour, octahedral normal and motion, specular, reflection weight.
std::vector<VkFormat> SceneColourFormats(bool singleTarget, VkFormat hdr);

// ---- the frame options

// What one frame is drawn with: the render settings the renderer reads, with the application's
// rules for the device's modes applied on top, and the depth pre-pass flag.
struct FrameOptions {
    bool taa = false;
    bool sun_shadows = true, shadows = true, fast_shadows = false, shadow_cache = true, shadow_slice_cull = true;
    float shadow_distance = 120.0f;
    int32_t shadow_resolution = 2048;
    bool ssao = true;
    float ao_radius = 0.6f, ao_intensity = 1.4f;
    bool bloom = true, ssr = true;
    bool volumetrics = true, dof = true, motion_blur = true, contact_shadows = false;
    float motion_blur_shutter = 0.5f;
    float render_scale = 1.0f;
    int32_t upscaler = 0, frame_generator = 0;
    bool spatial_upscale = true;
    float spatial_sharpness = 0.5f;
    float hud_brightness = 1.0f, hdr_paper_white = 200.0f, hdr_peak = 1000.0f;
    bool frame_generation = false;
    bool multiview = true, foveation = true, grade_in_pass = true, texture_streaming = false;
    int32_t texture_budget_mb = 0;
    bool occlusion = true, occlusion_auto = true, lods = true, skip_unseen = true, lamp_tiles = true,
         light_probes = true, virtual_geometry = true, mesh_shaders = true, vg_occlusion = true, vrs = true;
    float vg_error = 1.0f, vrs_threshold = 0.01f;
    bool path_tracing = false, gi = false, gi_relocation = true;
    int32_t path_bounces = 4;
    GiSettings gi_settings;
    bool rt_shadows = false, rt_lamp_shadows = false, rt_reflections = false, rt_hardware = true, rt_denoise = true,
         glossy_gi = true, virtual_shadows = false;
    bool virtual_texture = true, vt_debug = false;
    int32_t vt_pages = 1024, vt_bake = 24;
    float vt_page_size = 1.0f;
    bool material_extras = true, decals = true, sss = true, fluid_surfaces = true;
    int32_t debug_view = 0;
    float colour_filter[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};   // row by row
    bool reduce_flashing = false;
    float sharpness = 0.25f;           // the upscalers' base sharpening
    bool prepass = false;              // the depth pre-pass
};

// The device's modes and the run's state the copy looks at.
struct FrameModes {
    bool single_target = false;
    bool lean = false;
    uint32_t msaa_samples = 1;
    bool headset = false;              // a headset session runs
    bool two_views = false;            // two eyes are drawn each frame (a headset or the desktop's fake stereo)
    bool prepass_asked = false;        // KX_PREPASS is exactly "1"
};
FrameOptions FrameOptionsFor(const RenderSettings& settings, const FrameModes& modes);

// ---- grading in the scene pass

// True when KX_GRADE_IN_PASS is exactly "0": every frame keeps the tonemapper.
bool GradeInPassDisabledBy(const EnvLookup& env);

// What a frame's choice of grading in the scene pass looks at, in the order it is tested.
struct GradeInPassFacts {
    bool setting = false;              // the grade_in_pass setting
    bool disabled = false;             // KX_GRADE_IN_PASS is "0"
    bool singleTarget = false;
    bool outputTarget = false;         // an eye image (with two views, both eyes')
    bool taa = false, upscaler = false, frameGeneration = false;
    bool volumetricFog = false, reflections = false, depthOfField = false;
    bool bloom = false, autoExposure = false, gradingTable = false, fluidSurface = false;
    // What only the tonemapper draws besides: a colour filter other than the identity, a glitch.
    bool colourFilter = false, glitch = false;
    bool glassInView = false;
    int32_t debugView = 0;
    bool scaled = false;               // the render size differs from the output size
};
// Whether the frame is graded in its scene pass: every condition above holds, then `ensure`
// (which makes the graded pipelines ready) succeeds; `ensure` is called only when all the others hold.
bool GradeInPass(const GradeInPassFacts& facts, const std::function<bool()>& ensure);
// Whether a row-by-row 3 x 3 colour filter changes colours.
bool ColourFilterIsIdentity(const float (&m)[9]);

// ---- anti-aliasing and render size

// The upscaler modes: 0 TAA alone, 1 FSR, 2 XeSS, 3 DLSS.
struct RenderSize {
    uint32_t width = 1, height = 1;
    float scale = 1.0f;
    bool scaled = false;               // either side differs from the output
    float aspect = 1.0f;
};
// Scale 1 unless scaling is allowed; then `renderScale` within [1/3 with an upscaler, else 1/2, 1].
RenderSize ChooseRenderSize(uint32_t outputWidth, uint32_t outputHeight, float renderScale, bool scalingAllowed,
                            bool upscalerRuns);
// The statistics' anti-aliasing name: the upscaler's, else "taa", "spatial" or "off".
const char* AntiAliasingName(uint32_t upscalerMode, bool taa, bool spatial);

// TAA's jitter in pixels for the counter (already incremented): Halton (2, 3) of 1..8, centred.
glm::vec2 TaaJitter(uint32_t counter);
// The vendor upscalers' sequence is FSR's (vk/Upscalers.h).

// The temporal histories a camera cut drops.
struct HistoryFlags {
    bool denoiser = false;
    bool depth_pyramid = false;
    bool upscaler = false;
    bool taa = false;
    bool previous_view_proj = false;
};
// Whether the camera cut (its flag, a move of more than 4 m, a turn to a forward dot below 0.766);
// a cut clears every flag.
bool CutHistories(const Camera& camera, const glm::vec3& lastPosition, const glm::vec3& lastForward,
                  HistoryFlags& histories);

// ---- the right eye of a two-view frame

// The right eye's matrices in the frame block (Vulkan clip space): its view-projection shifted by
// the left eye's sub-pixel jitter, that matrix's inverse, the unjittered one and its inverse, and
// last frame's (the unjittered one when there is none).
struct RightEyeMatrices {
    glm::mat4 viewProj{1.0f}, invViewProjJ{1.0f}, curViewProj{1.0f}, invViewProj{1.0f}, prevViewProj{1.0f};
};
// From the right eye's projection and view, the left eye's projection with and without its jitter
// (both eyes take the same offset in pixels) and last frame's right view-projection, null for none
// (all OpenGL clip space).
RightEyeMatrices RightEyeMatricesOf(const glm::mat4& projection, const glm::mat4& view, const glm::mat4& leftProjection,
                                    const glm::mat4& leftJittered, const glm::mat4* previous);

// ---- read-backs

// KX_LAMP_TILES leaves the clustered lamp lists on unless it is exactly "0".
bool LampTilesAllowed(const char* value);

// An equirectangular RGB float picture resampled (bilinear; wrapping across the seam, clamped at
// the poles) to width x height RGBA halves, alpha 1.
std::vector<uint16_t> ResampleToHalves(const std::vector<float>& rgb, int srcWidth, int srcHeight, uint32_t width,
                                       uint32_t height);

// 4-byte pixels to tightly packed RGB rows, top row first; blue-first pixels swap red and blue.
std::vector<uint8_t> RgbFromFourBytes(const uint8_t* pixels, uint32_t width, uint32_t height, bool blueFirst);

// The texel a read-back of w x h answers uv with: column u x w and row v x h, clamped.
size_t ReadbackTexel(glm::vec2 uv, uint32_t w, uint32_t h);

// ---- buffers and descriptor writes

// Grow's new size (twice the request) and EnsureBuffer's (half as much again, at least 4096).
size_t GrownSize(size_t bytes);
size_t EnsuredSize(size_t bytes);

// Bindings whose descriptors may change while a set is in use (update after bind), given
// descriptor indexing: the real-time GI images and the bindless textures.
bool UpdatesAfterBind(uint32_t binding);
// Whether a write reaches a frame's sets now: always while the sets are known to be unused (the
// frame is open, before any pass binds them), otherwise only for the update-after-bind bindings
// on a device with descriptor indexing. Every other write waits for the frame's next flush.
bool WritesAtOnce(bool descriptorIndexing, uint32_t binding, bool frameOpen);

// One descriptor write held back until the frame's sets are next bound.
struct PendingWrite {
    uint32_t binding = 0;
    uint32_t element = 0;
    VkSampler sampler = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t layout = 0;
    uint32_t type = 0;                  // VkDescriptorType
    VkBuffer buffer = VK_NULL_HANDLE;   // buffer types
    VkBufferView texels = VK_NULL_HANDLE;   // uniform texel buffers
};
// Appends the write; an earlier one of the same binding and element goes first, except for
// textures from slot 11 on, whose writes all stay in order (the last one wins when applied).
void QueuePendingWrite(std::vector<PendingWrite>& pending, const PendingWrite& write);

} // namespace vk
} // namespace kx
