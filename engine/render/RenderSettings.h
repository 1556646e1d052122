#pragma once
// The render settings: the one set of graphics options of a run, read by both renderers.
// Each keyed member is set under its key by the graphics script options and settings.json;
// members without a key are set by the quality presets, the application or the renderers.
//
// Reading and writing by key (settings.json's "graphics" object, the scripts' graphics
// options): SetRenderSetting and RenderSettingValue for one key, ReadRenderSettings and
// RenderSettingsJson for a whole object. RenderSettingKeys lists every key.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <nlohmann/json_fwd.hpp>

namespace kx {

class Ocean;
class Weather;
struct Camera;
struct MorphWeights;
struct MeshPart;
struct Material;
class Ground;
class Vegetation;

// The global-illumination block handed to the probe volume.
struct GiSettings {
    int32_t cascades = 0;          // "gi_cascades", -1 .. 4
    float spacing = 0.0f;          // "gi_spacing", metres, never below 0
    int32_t counts[3] = {24, 12, 24};   // "gi_counts", probes along x, y, z; each 4 .. 64
    int32_t budget = 0;            // "gi_budget", never below 0
    float budget_ms = 0.0f;        // "gi_budget_ms", never below 0
    int32_t default_budget = 768;
    bool relocation = true;
    bool classify = true;          // "gi_classify"
    bool cache = true;             // "gi_cache"
    float fit_limit = 200.0f;      // metres
    float moving_range = 0.0f;     // "gi_moving_range", metres, never below 0
    int32_t probe_limit = 8192;
};

// Quality tiers: 0 "low", 1 "medium", 2 "high", 3 "ultra"; 4 is "custom" (no preset).
enum QualityTier : int { kQualityLow = 0, kQualityMedium = 1, kQualityHigh = 2, kQualityUltra = 3, kQualityCustom = 4 };

struct RenderSettings {
    RenderSettings();   // reads KX_TEXTURE_STREAMING once

    int32_t aa = 2;                       // "aa": 0 "off", 1 "msaa", 2 "taa"
    int32_t msaa_samples = 4;
    float taa_sharpen = 0.25f;
    bool ssr = true;                      // "ssr"
    bool mirrors = false;
    bool volumetrics = true;              // "volumetrics"
    bool motion_blur = true;              // "motion_blur"
    float colour_filter[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};   // row by row; written by the accessibility step
    bool reduce_flashing = false;         // copied from the accessibility settings
    float motion_blur_shutter = 0.5f;
    bool dof = true;                      // "dof"
    bool hide_camera_bones = true;        // written by the view-capture step
    bool primary_view = true;
    bool occlusion = true;                // "occlusion": off only for "off"
    bool occlusion_auto = true;           // set by "auto"
    bool lods = true;                     // "lods"
    bool skip_unseen = true;              // "skip_unseen"
    bool lamp_tiles = true;               // "lamp_tiles"
    bool virtual_geometry = true;         // "virtual_geometry"
    float vg_error = 1.0f;                // "vg_error"
    bool mesh_shaders = true;             // "mesh_shaders"
    bool vg_occlusion = true;             // "vg_occlusion"
    bool light_probes = true;             // "light_probes"
    bool vrs = true;                      // "vrs"
    float vrs_threshold = 0.01f;          // "vrs_threshold"
    float render_scale = 1.0f;            // "render_scale"; also set by "upscaler_quality"
    int32_t upscaler = 0;                 // "upscaler": 0 "taa", 1 "fsr", 2 "xess", 3 "dlss"
    bool frame_generation = false;        // "frame_generation"
    int32_t frame_generator = 0;          // "frame_generator": 0 "auto", 1 "fsr", 2 "dlss"
    bool spatial_upscale = true;          // "spatial_upscale"
    float spatial_sharpness = 0.5f;       // "spatial_sharpness"
    int32_t low_latency = 0;              // "low_latency": 0 "off", 1 "on", 2 "boost"
    float fps_limit = 0.0f;               // "fps_limit": 0 is no limit
    int32_t hdr = 0;                      // "hdr": 0 "off", 1 "hdr10", 2 "scrgb"
    float hdr_paper_white = 200.0f;       // "hdr_paper_white"
    float hdr_peak = 1000.0f;             // "hdr_peak"
    float hud_brightness = 1.0f;          // "hud_brightness"
    uint32_t output_framebuffer = 0;      // written by the VR frame and render targets
    bool vr = false;                      // drawn for a headset (set while VR is on)
    bool path_tracing = false;            // "path_tracing"
    bool gi = false;                      // "gi"
    bool gi_relocation = true;            // "gi_relocation"
    GiSettings gi_settings;               // "gi_cascades" ... "gi_moving_range"
    bool rt_shadows = false;              // "rt_shadows"
    bool rt_reflections = false;          // "rt_reflections"
    bool rt_hardware = true;              // "rt_hardware"
    bool rt_lamp_shadows = false;         // "rt_lamp_shadows"
    bool virtual_shadows = false;         // "virtual_shadows"
    bool virtual_texture = true;          // "virtual_texture"
    int32_t vt_pages = 1024;              // "vt_pages", 16 .. 4096
    int32_t vt_bake = 24;                 // "vt_bake", 1 .. 256
    float vt_page_size = 1.0f;            // "vt_page_size", 0.05 .. 64
    bool vt_debug = false;                // "vt_debug"
    bool rt_denoise = true;               // "rt_denoise"
    bool glossy_gi = true;                // "glossy_gi"
    int32_t path_bounces = 4;             // "path_bounces"
    int32_t debug_view = 0;               // "debug_view": 1 "ao", 2 "albedo", 3 "lighting", 4 "normals"
    bool contact_shadows = false;         // "contact_shadows"
    bool decals = true;                   // "decals"
    bool fluid_surfaces = true;           // "fluid_surfaces"
    bool readback_request = false;        // written by the frame
    std::vector<glm::vec4> readback;      // the last screen read-back
    int32_t readback_width = 0;
    int32_t readback_height = 0;
    float hair_lod_bias = 1.0f;           // "hair_lod_bias", never below 0.01
    bool cloth_lods = true;               // "cloth_lods"; "physics_lods" sets the same flag
    // Level links, set by the ocean step and by the level start.
    Ocean* ocean = nullptr;
    Weather* weather = nullptr;
    Ground* tracks = nullptr;
    Vegetation* vegetation = nullptr;
    bool material_extras = true;          // "material_extras"
    bool sss = true;                      // "sss"
    bool fast_shadows = false;            // "fast_shadows"
    bool multiview = true;                // "multiview"
    bool foveation = true;                // "foveation"
    bool spacewarp = false;               // "spacewarp"
    bool grade_in_pass = true;            // "grade_in_pass"
    bool texture_streaming = false;       // "texture_streaming"; from KX_TEXTURE_STREAMING
    int32_t texture_budget_mb = 0;        // "texture_budget_mb"
    bool lean = false;                    // lean shading, set at start-up
    bool gpu_skinning = true;             // skins placed once a frame by a dispatch (off: by every view's vertex stage)
    float light_cutoff = 0.003f;          // "light_cutoff"
    float lod_bias = 1.0f;                // "lod_bias"
    int32_t shadow_resolution = 2048;     // "shadow_resolution"
    float shadow_distance = 120.0f;       // "shadow_distance", never below 1
    bool ssao = true;                     // "ssao"
    float ao_radius = 0.6f;
    float ao_intensity = 1.4f;
    bool bloom = true;                    // "bloom"
    bool shadows = true;                  // "shadows"
    bool sun_shadows = true;              // "sun_shadows"
    bool shadow_cache = true;             // "shadow_cache"
    bool shadow_slice_cull = true;        // "shadow_slice_cull"

    // Copies tier 0 .. 3 into the preset members, then TAA, bloom and sun shadows on.
    // Tier 4 ("custom") changes nothing.
    void ApplyQuality(int tier);
    // The first tier 0 .. 3 whose preset the settings match, else 4.
    int Quality() const;
};

const char* QualityName(int tier);
// The first-run tier from the GPU's renderer and vendor strings; never "ultra".
int QualityForGpu(const std::string& renderer, const std::string& vendor);
// Lean shading: KX_LEAN when set (lean unless it is exactly "0"), else a tier-0 GPU.
bool UseLeanShading(const std::string& renderer, const std::string& vendor);
bool ParseQuality(const std::string& text, int& tier);

// Upscale modes: 0 "native", 1 "quality", 2 "balanced", 3 "performance",
// 4 "ultra_performance", 5 "custom".
const char* UpscaleModeName(int mode);
bool ParseUpscaleMode(const std::string& text, int& mode);
float UpscaleModeScale(int mode);
int UpscaleModeFor(float scale);

// Upscaler kinds: 0 "taa", 1 "fsr", 2 "xess", 3 "dlss".
const char* UpscalerName(int kind);
bool ParseUpscaler(const std::string& text, int& kind);
float MinRenderScale(int upscaler);

// Linear RGB of a black body at `kelvin` (clamped to 1000 .. 40000 K).
glm::vec3 KelvinToRgb(float kelvin);
// White-balance gains for a colour temperature and a tint (clamped to -100 .. 100), scaled so
// that they keep Rec. 709 luminance; 6500 K with no tint gives (1, 1, 1).
glm::vec3 WhiteBalance(float kelvin, float tint);
// Whether a box (centre, half extents) is at least partly inside six planes (n, d), n pointing in.
bool BoxInFrustum(const glm::vec4 planes[6], const glm::vec3& centre, const glm::vec3& halfExtent);

// Whether the view jumped: the camera's cut flag, a move of more than 4 m, or a turn of more
// than about 40 degrees (forward directions' dot product below 0.766). Temporal history goes.
bool CameraCut(const Camera& camera, const glm::vec3& previousPosition, const glm::vec3& previousForward);
// The view's full height at a distance (the orthographic height for an orthographic camera).
float ViewHeightAt(const Camera& camera, float distance);
// A part drawn blended: its material blends (alpha mode 2) or transmits light.
bool IsBlended(const MeshPart& part);
// The Principled extras as the lit shaders read them: (clearcoat, clearcoat roughness, sheen
// roughness, anisotropy), (sheen colour, anisotropy rotation), (subsurface, subsurface radius,
// thin transmission, 1 when any extra is used), (thin transmission colour, 0).
void PackMaterialExtras(const Material& material, glm::vec4 out[4]);

// The strongest shape keys, at most kMaxMorphKeys: fills `keys` and `weights` and returns how
// many. The override list wins over the base weights where it has a number; weights below 1e-4
// don't count; when keys had to be dropped, the kept weights fade out towards the largest
// dropped magnitude so that a key swapping in or out does not pop.
inline constexpr int kMaxMorphKeys = 23;
int StrongestMorphWeights(const MorphWeights& weights, int keyCount, int keys[kMaxMorphKeys],
                          float outWeights[kMaxMorphKeys]);

// ---- the settings by key ----

enum class SettingResult {
    Set,         // the value was stored (numbers clamped to the member's range)
    UnknownKey,  // no member has this key
    BadValue,    // wrong JSON type, a non-finite number or an unknown name: nothing changed
};

// The one table of the keys: what each key writes and the range a number is held to, read by the
// settings file, graphics{} and the calls below.
enum class RenderSettingKind : uint8_t { Bool, Int, Float, Names, Occlusion, Counts };

struct RenderSettingKey {
    const char* key;
    RenderSettingKind kind;
    double lo, hi;                  // Int, Float and Counts: the range (hi infinite: no upper limit)
    const char* const* names;       // Names: index = value
    int name_count;
    bool* (*as_bool)(RenderSettings&);
    int32_t* (*as_int)(RenderSettings&);   // Int, Names and Counts (the first of three)
    float* (*as_float)(RenderSettings&);
};

// The key's row of the table, or null for an unknown key.
const RenderSettingKey* FindRenderSettingKey(std::string_view key);

// Every key, in member order ("physics_lods" is a second key of "cloth_lods").
std::span<const char* const> RenderSettingKeys();
// Stores one value under its key. On BadValue, `expected` (when given) gets a short text of
// what the key takes ("true or false", "a number from 16 to 4096", "one of off, msaa, taa").
SettingResult SetRenderSetting(RenderSettings& settings, std::string_view key, const nlohmann::json& value,
                               std::string* expected = nullptr);
// The member's value under its key (names for the modes), null for an unknown key.
nlohmann::json RenderSettingValue(const RenderSettings& settings, std::string_view key);
// Applies every known key of a JSON object; unknown keys and bad values are skipped (each bad
// value logged as a warning naming the key). Not an object: nothing happens.
void ReadRenderSettings(const nlohmann::json& object, RenderSettings& settings);
// An object with the given keys (all keys when empty); unknown keys are left out.
nlohmann::json RenderSettingsJson(const RenderSettings& settings, std::span<const char* const> keys = {});

} // namespace kx
