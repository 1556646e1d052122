/*
 * Holds the graphics options in three interchangeable forms: preset rows for the quality tiers,
 * short names for the modes, and JSON values under string keys. ApplyQuality copies a preset row
 * into a settings record, and Quality compares the record with the same rows to find the tier
 * again. JSON goes through one table, kKeyed, whose rows give the checks, the range and a function
 * returning the member's address, so reading and writing share the same description of a key. The
 * remaining functions pick a tier from GPU strings or do small pieces of camera, colour, material
 * and morph arithmetic on their arguments. Apart from constant tables and a key list built on
 * first use, no state is kept here.
 */
#include "render/RenderSettings.h"

#include "render_data/RenderFlags.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "render_data/Material.h"
#include "scene/Camera.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

// A field added here needs a line in both ApplyQuality and Matches. Without the first the preset
// never reaches the settings, and without the second Quality ignores a change to it. The rows
// below are filled by position, so field order matters too.
struct QualityRow {
    bool ssao, ssr, volumetrics, motion_blur, dof, shadows, vrs, contact_shadows, gi;
    int32_t shadow_resolution;
    float shadow_distance;
    float render_scale;
};

// Indexed by tier. A default-constructed RenderSettings equals row 2, so untouched settings report
// "high". Rows 2 and 3 differ only in contact shadows, GI and shadow distance.
constexpr QualityRow kQualityRows[4] = {
    {false, false, false, false, false, false, false, false, false, 1024, 60.0f, 0.67f},
    {true, false, true, false, true, true, true, false, false, 1536, 90.0f, 0.85f},
    {true, true, true, true, true, true, true, false, false, 2048, 120.0f, 1.0f},
    {true, true, true, true, true, true, true, true, true, 2048, 200.0f, 1.0f},
};

constexpr const char* kQualityNames[4] = {"low", "medium", "high", "ultra"};

struct UpscaleMode {
    const char* name;
    float scale;
};

// The middle scales are the reciprocals of 1.5, 1.7, 2 and 3. "custom" must stay last: the
// searches by name and by scale stop before it, and out-of-range modes take their name from it.
constexpr UpscaleMode kUpscaleModes[6] = {
    {"native", 1.0f},
    {"quality", 0.6666667f},
    {"balanced", 0.58823526f},
    {"performance", 0.5f},
    {"ultra_performance", 0.33333334f},
    {"custom", 1.0f},
};

// Shadow distance can be compared exactly because ApplyQuality copies the same float. Render scale
// gets a tolerance, so 0.668 still counts as the 0.67 of tier 0. The last three tests mirror the
// values ApplyQuality sets for every tier, so turning bloom off alone makes the settings custom.
bool Matches(const RenderSettings& s, const QualityRow& r) {
    return s.ssao == r.ssao && s.ssr == r.ssr && s.volumetrics == r.volumetrics &&
           s.motion_blur == r.motion_blur && s.dof == r.dof && s.shadows == r.shadows && s.vrs == r.vrs &&
           s.contact_shadows == r.contact_shadows && s.gi == r.gi && s.shadow_resolution == r.shadow_resolution &&
           s.shadow_distance == r.shadow_distance && std::fabs(s.render_scale - r.render_scale) < 0.005f &&
           s.aa == 2 && s.bloom && s.sun_shadows;
}

std::string Lower(const std::string& text) {
    std::string out = text;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char above 127 can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool Contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

bool ContainsAny(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (Contains(text, w)) return true;
    return false;
}

// The word standing alone: not next to another letter or digit.
bool ContainsWord(const std::string& text, const std::string& word) {
    // The search resumes one character after each failed hit, so a later standalone occurrence is
    // still found. "ati" is refused inside "corporation", with r before it and o after it, but
    // accepted at the start of "ati technologies".
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool left = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
        const size_t end = at + word.size();
        const bool right = end >= text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
        if (left && right) return true;
    }
    return false;
}

} // namespace

// The tests run from most to least specific and the first hit decides, so their order is part of
// the result. Text that matches nothing gets tier 2.
int QualityForGpu(const std::string& renderer_text, const std::string& vendor_text) {
    const std::string r = Lower(renderer_text), v = Lower(vendor_text);
    // Software renderers come first, so that a vendor word elsewhere in the text can't lift them
    // to a higher tier.
    if (ContainsAny(r, {"llvmpipe", "softpipe", "swrast", "basic render", "gdi generic"})) return 0;
    if (ContainsAny(r, {"adreno", "mali", "immortalis", "powervr", "xclipse", "apple"})) return 0;
    if (Contains(r, "intel") || Contains(v, "intel")) {
        if (!Contains(r, "arc")) return 0;
        // The leading space ties the model prefix to the start of a word: "arc a770" contains "
        // a7" and gives 2, while an "arc" text without a listed model gives 1.
        return ContainsAny(r, {" a3", " a5", " a7", " b5", " b7"}) ? 2 : 1;
    }
    // "ati" is matched as a whole word because a vendor text containing "corporation" would
    // otherwise enter this branch and never reach the "geforce mx" test below.
    if (Contains(r, "amd") || Contains(r, "radeon") || Contains(v, "amd") || ContainsWord(v, "ati")) {
        // The named integrated models must be tested before the generic "radeon graphics" texts,
        // which give tier 0. Whatever is left in this branch gets 2.
        if (ContainsAny(r, {"680m", "760m", "780m", "880m", "890m", "8050s", "8060s"})) return 1;
        if (ContainsAny(r, {"vega", "radeon(tm) graphics", "radeon graphics"})) return 0;
        return 2;
    }
    if (ContainsAny(r, {"geforce mx", " mx1", " mx2", " mx3", " mx4", " mx5"})) return 1;
    return 2;
}

bool UseLeanShading(const std::string& renderer_text, const std::string& vendor_text) {
    // The variable is looked at before the GPU strings, so it can force lean shading on or off on
    // any GPU. Set to an empty text it still turns lean shading on.
    if (const char* lean = std::getenv("KX_LEAN")) return std::strcmp(lean, "0") != 0;
    return QualityForGpu(renderer_text, vendor_text) == 0;
}

// "texture_streaming" starts on only when KX_TEXTURE_STREAMING is set and does not begin with 0.
RenderSettings::RenderSettings() : texture_streaming(TextureStreamingFromEnvironment()) {}

// Only the members in the row and the three fixed ones below are written. Others, such as the
// upscaler and gi_settings, keep their values when the tier changes.
void RenderSettings::ApplyQuality(int tier) {
    if (tier < 0 || tier > 3) return;
    const QualityRow& r = kQualityRows[tier];
    ssao = r.ssao;
    ssr = r.ssr;
    volumetrics = r.volumetrics;
    motion_blur = r.motion_blur;
    dof = r.dof;
    shadows = r.shadows;
    vrs = r.vrs;
    contact_shadows = r.contact_shadows;
    gi = r.gi;
    shadow_resolution = r.shadow_resolution;
    shadow_distance = r.shadow_distance;
    render_scale = r.render_scale;
    aa = 2;
    bloom = true;
    sun_shadows = true;
}

// No tier is remembered: it is worked out from the current members on each call, so editing a
// preset member by key is enough to turn the answer into "custom".
int RenderSettings::Quality() const {
    for (int tier = 0; tier < 4; ++tier)
        if (Matches(*this, kQualityRows[tier])) return tier;
    return kQualityCustom;
}

const char* QualityName(int tier) {
    return tier >= 0 && tier < 4 ? kQualityNames[tier] : "custom";
}

// Case doesn't matter here. "custom" is refused, since it has no row to apply, and `tier` is left
// alone on failure.
bool ParseQuality(const std::string& text, int& tier) {
    const std::string lower = Lower(text);
    for (int i = 0; i < 4; ++i) {
        if (lower == kQualityNames[i]) {
            tier = i;
            return true;
        }
    }
    return false;
}

const char* UpscaleModeName(int mode) {
    return mode >= 0 && mode < 6 ? kUpscaleModes[mode].name : kUpscaleModes[5].name;
}

// Unlike ParseQuality, the match is case-sensitive. The loop ends before "custom", so that name
// returns false and leaves `mode` unchanged.
bool ParseUpscaleMode(const std::string& text, int& mode) {
    for (int i = 0; i < 5; ++i) {
        if (text == kUpscaleModes[i].name) {
            mode = i;
            return true;
        }
    }
    return false;
}

float UpscaleModeScale(int mode) {
    return mode >= 0 && mode < 6 ? kUpscaleModes[mode].scale : 1.0f;
}

// The fixed scales lie at least 0.078 apart, so the 0.005 windows can't overlap and at most one
// mode fits. 0.67 is 0.0033 from "quality" and gives 1; 0.85 fits none and gives 5.
int UpscaleModeFor(float scale) {
    for (int i = 0; i < 5; ++i)
        if (std::fabs(scale - kUpscaleModes[i].scale) < 0.005f) return i;
    return 5;
}

// An unknown kind reads as "taa", the same as kind 0.
const char* UpscalerName(int kind) {
    switch (kind) {
    case 1: return "fsr";
    case 2: return "xess";
    case 3: return "dlss";
    default: return "taa";
    }
}

// "fsr3" is a second spelling of kind 1, so it reads back from UpscalerName as "fsr". `kind` is
// untouched when the text is unknown.
bool ParseUpscaler(const std::string& text, int& kind) {
    if (text == "taa") kind = 0;
    else if (text == "fsr" || text == "fsr3") kind = 1;
    else if (text == "xess") kind = 2;
    else if (text == "dlss") kind = 3;
    else return false;
    return true;
}

// The lower floor equals the "ultra_performance" scale, so that mode is below the minimum for kind
// 0. SetRenderSetting doesn't use this floor: its own range for "render_scale" starts at 0.25.
float MinRenderScale(int upscaler) { return upscaler == 0 ? 0.5f : 0.33333334f; }

// A curve fit in hundreds of kelvin gives display-encoded channels from 0 to 255, which are then
// made linear. At 6500 K, t is 65 and the channels come out near 255, 254 and 250.
glm::vec3 KelvinToRgb(float kelvin) {
    const double t = std::clamp(static_cast<double>(kelvin), 1000.0, 40000.0) / 100.0;
    // Above 66 the base of the power is at least 6, so it stays positive. Red is full up to that
    // point and blue is full from it.
    const double red = t <= 66.0 ? 255.0 : 329.69873 * std::pow(t - 60.0, -0.13320476);
    const double green = t <= 66.0 ? 99.4708 * std::log(t) - 161.11957 : 288.12216 * std::pow(t - 60.0, -0.075514846);
    // The cut at 19 keeps the logarithm away from t = 10, where its argument reaches zero. The fit
    // is already slightly negative at 19, so blue is simply 0 below it.
    const double blue = t >= 66.0 ? 255.0 : t <= 19.0 ? 0.0 : 138.51773 * std::log(t - 10.0) - 305.0448;
    auto channel = [](double value) {
        // The floor of 0.001 keeps each channel above zero after the power, which WhiteBalance
        // relies on when it divides by them.
        return static_cast<float>(std::pow(std::clamp(value / 255.0, 0.001, 1.0), 2.2));
    };
    return {channel(red), channel(green), channel(blue)};
}

glm::vec3 WhiteBalance(float kelvin, float tint) {
    const glm::vec3 target = KelvinToRgb(kelvin);
    // The reference goes through the same fit instead of being taken as (1, 1, 1), because the fit
    // isn't exactly white at 6500 K. The ratios then cancel to 1 there.
    const glm::vec3 white = KelvinToRgb(6500.0f);
    // Finiteness is tested first because std::clamp would let a NaN through.
    const float t = std::isfinite(tint) ? std::clamp(tint, -100.0f, 100.0f) : 0.0f;
    // Tint acts on green alone: 100 scales it by 0.8 and -100 by 1.2.
    const glm::vec3 g(white.r / target.r, (1.0f - t * 0.002f) * white.g / target.g, white.b / target.b);
    // Dividing by the gains' own luminance keeps a grey at its brightness. At 6500 K with tint 100
    // the gains (1, 0.8, 1) have luminance 0.857 and become about (1.167, 0.934, 1.167).
    return g / (0.2126f * g.r + 0.7152f * g.g + 0.0722f * g.b);
}

bool BoxInFrustum(const glm::vec4 planes[6], const glm::vec3& c, const glm::vec3& h) {
    for (int i = 0; i < 6; ++i) {
        const glm::vec4& p = planes[i];
        // This is the box's half size measured along the plane normal. With normal (1, 0, 0), d =
        // 0 and h.x = 1, a centre at x = -0.5 is kept and one at -1.5 is rejected. Normals needn't
        // be unit length, since both sides of the test scale alike.
        const float reach = std::fabs(p.x) * h.x + std::fabs(p.y) * h.y + std::fabs(p.z) * h.z;
        if (p.x * c.x + p.y * c.y + p.z * c.z + p.w < -reach) return false;
    }
    // Passing all six tests doesn't prove an overlap: a box outside near a corner can straddle the
    // planes and be kept. The test errs towards drawing.
    return true;
}

bool CameraCut(const Camera& camera, const glm::vec3& previousPosition, const glm::vec3& previousForward) {
    if (camera.cut) return true;
    const glm::vec3 moved = camera.position - previousPosition;
    // Compares squared lengths, so 16 stands for 4 m and no square root is needed. A move of
    // exactly 4 m isn't a cut.
    if (glm::dot(moved, moved) > 16.0f) return true;
    const glm::vec3 f = camera.Forward();
    // The dot product is the cosine of the turn only while both directions have unit length, so
    // previousForward must be stored normalized.
    return f.x * previousForward.x + f.y * previousForward.y + f.z * previousForward.z < 0.766f;
}

float ViewHeightAt(const Camera& camera, float distance) {
    if (camera.orthographic) return camera.ortho_height;
    // Dividing by 360 turns degrees into radians and halves the angle in one step. A 60 degree
    // view at distance 10 gives 2 * tan(30 degrees) * 10, about 11.5.
    return 2.0f * std::tan(camera.VerticalFov() * 3.14159265358979f / 360.0f) * distance;
}

bool IsBlended(const MeshPart& part) {
    // A part without a material counts as not blended.
    return part.material && (part.material->alpha_mode == 2 || part.material->transmission > 0.0f);
}

void PackMaterialExtras(const Material& m, glm::vec4 out[4]) {
    // Only the strengths raise the flag; a roughness, radius or rotation alone doesn't. Anisotropy
    // is compared with != because a negative value counts as used too.
    const bool any = m.clearcoat > 0.0f || m.sheen_color != glm::vec3(0.0f) || m.anisotropy != 0.0f ||
                     m.subsurface > 0.0f || m.thin > 0.0f;
    out[0] = glm::vec4(m.clearcoat, m.clearcoat_roughness, m.sheen_roughness, m.anisotropy);
    out[1] = glm::vec4(m.sheen_color, m.anisotropy_rotation);
    out[2] = glm::vec4(m.subsurface, m.subsurface_radius, m.thin, any ? 1.0f : 0.0f);
    out[3] = glm::vec4(m.thin_color, 0.0f);
}

int StrongestMorphWeights(const MorphWeights& weights, int keyCount, int keys[kMaxMorphKeys],
                          float outWeights[kMaxMorphKeys]) {
    // The lists may differ in length, so the longer one sets the range and a missing entry reads
    // as 0.
    const size_t n = std::max(weights.weights.size(), weights.extra_weights.size());
    int chosen = 0;
    float dropped = 0.0f;
    // The signed 64-bit comparison makes a negative keyCount end the loop at once, where an
    // unsigned one would turn it into a huge limit.
    for (size_t i = 0; i < n && static_cast<int64_t>(i) < keyCount; ++i) {
        float w = 0.0f;
        // NaN in the override list means "use the base weight". An override of 0 is a real value
        // and switches the key off.
        if (i < weights.extra_weights.size() && !std::isnan(weights.extra_weights[i])) w = weights.extra_weights[i];
        else if (i < weights.weights.size()) w = weights.weights[i];
        const float mag = std::fabs(w);
        // Written as a negated >= so that a NaN from the base list is skipped as well.
        if (!(mag >= 1e-4f)) continue;
        if (chosen < kMaxMorphKeys) {
            keys[chosen] = static_cast<int>(i);
            outWeights[chosen] = w;
            ++chosen;
            continue;
        }
        // With all slots full, the new key competes with the smallest kept magnitude. A
        // replacement takes over that slot, so the output isn't sorted by index or by strength.
        int weakest = 0;
        for (int k = 1; k < chosen; ++k)
            if (std::fabs(outWeights[k]) < std::fabs(outWeights[weakest])) weakest = k;
        if (mag > std::fabs(outWeights[weakest])) {
            // Both an evicted key and a refused one count as dropped. As the weakest is always the
            // one to go, `dropped` never exceeds a kept magnitude, and the fade below starts at 0
            // or more.
            dropped = std::max(dropped, std::fabs(outWeights[weakest]));
            keys[weakest] = static_cast<int>(i);
            outWeights[weakest] = w;
        } else {
            dropped = std::max(dropped, mag);
        }
    }
    // This stays 0 unless the slots overflowed, so smaller sets keep their weights exactly and the
    // division below can't be by zero.
    if (dropped > 0.0f) {
        for (int k = 0; k < chosen; ++k) {
            // A kept weight equal to the dropped one fades to 0, and one at least twice as large
            // is unchanged. With 0.2 dropped, a weight of 0.3 gives t = 0.5, a factor of 0.5 and a
            // result of 0.15. Faded keys still count in the return value.
            const float t = std::clamp((std::fabs(outWeights[k]) - dropped) / dropped, 0.0f, 1.0f);
            outWeights[k] *= t * t * (3.0f - 2.0f * t);
        }
    }
    return chosen;
}

// ---- the settings by key ----

namespace {

using nlohmann::json;
using Kind = RenderSettingKind;
using KeyedSetting = RenderSettingKey;

constexpr double kNoLimit = std::numeric_limits<double>::infinity();   // no upper limit
// In these tables the position is the integer stored in the settings, so reordering names changes
// what stored values mean. kUpscalerNames must also agree with UpscalerName and ParseUpscaler.
constexpr const char* kAaNames[] = {"off", "msaa", "taa"};
constexpr const char* kUpscalerNames[] = {"taa", "fsr", "xess", "dlss"};
constexpr const char* kGeneratorNames[] = {"auto", "fsr", "dlss"};
constexpr const char* kLatencyNames[] = {"off", "on", "boost"};
constexpr const char* kHdrNames[] = {"off", "hdr10", "scrgb"};
constexpr const char* kDebugViewNames[] = {"none", "ao", "albedo", "lighting", "normals"};

// Each macro fills one row and sets just the accessor that fits its kind, leaving the other two
// null. The lambdas capture nothing, so they convert to plain function pointers, and `m` may be a
// nested member such as gi_settings.cascades.
#define KX_BOOL(k, m) {k, Kind::Bool, 0, 0, nullptr, 0, [](RenderSettings& s) { return &s.m; }, nullptr, nullptr}
#define KX_INT(k, m, lo, hi) {k, Kind::Int, lo, hi, nullptr, 0, nullptr, [](RenderSettings& s) { return &s.m; }, nullptr}
#define KX_FLOAT(k, m, lo, hi) {k, Kind::Float, lo, hi, nullptr, 0, nullptr, nullptr, [](RenderSettings& s) { return &s.m; }}
#define KX_NAMES(k, m, table) \
    {k, Kind::Names, 0, 0, table, int(std::size(table)), nullptr, [](RenderSettings& s) { return &s.m; }, nullptr}

// Row order is the order of RenderSettingKeys and the order in which ReadRenderSettings applies
// keys. "physics_lods" follows "cloth_lods" on the same member, so it wins when an object holds
// both.
const KeyedSetting kKeyed[] = {
    KX_NAMES("aa", aa, kAaNames),
    KX_BOOL("ssr", ssr),
    KX_BOOL("volumetrics", volumetrics),
    KX_BOOL("motion_blur", motion_blur),
    KX_BOOL("dof", dof),
    {"occlusion", Kind::Occlusion, 0, 0, nullptr, 0, [](RenderSettings& s) { return &s.occlusion; }, nullptr, nullptr},
    KX_BOOL("lods", lods),
    KX_BOOL("skip_unseen", skip_unseen),
    KX_BOOL("lamp_tiles", lamp_tiles),
    KX_BOOL("virtual_geometry", virtual_geometry),
    KX_FLOAT("vg_error", vg_error, 0.0, kNoLimit),
    KX_BOOL("mesh_shaders", mesh_shaders),
    KX_BOOL("vg_occlusion", vg_occlusion),
    KX_BOOL("light_probes", light_probes),
    KX_BOOL("vrs", vrs),
    KX_FLOAT("vrs_threshold", vrs_threshold, 0.0, 1.0),
    KX_FLOAT("render_scale", render_scale, 0.25, 2.0),
    KX_NAMES("upscaler", upscaler, kUpscalerNames),
    KX_BOOL("frame_generation", frame_generation),
    KX_NAMES("frame_generator", frame_generator, kGeneratorNames),
    KX_BOOL("spatial_upscale", spatial_upscale),
    KX_FLOAT("spatial_sharpness", spatial_sharpness, 0.0, 1.0),
    KX_NAMES("low_latency", low_latency, kLatencyNames),
    KX_FLOAT("fps_limit", fps_limit, 0.0, 1000.0),
    KX_NAMES("hdr", hdr, kHdrNames),
    KX_FLOAT("hdr_paper_white", hdr_paper_white, 40.0, 1000.0),
    KX_FLOAT("hdr_peak", hdr_peak, 80.0, 10000.0),
    KX_FLOAT("hud_brightness", hud_brightness, 0.1, 4.0),
    KX_BOOL("path_tracing", path_tracing),
    KX_BOOL("gi", gi),
    KX_BOOL("gi_relocation", gi_relocation),
    KX_INT("gi_cascades", gi_settings.cascades, -1, 4),
    KX_FLOAT("gi_spacing", gi_settings.spacing, 0.0, kNoLimit),
    {"gi_counts", Kind::Counts, 4, 64, nullptr, 0, nullptr, [](RenderSettings& s) { return s.gi_settings.counts; }, nullptr},
    KX_INT("gi_budget", gi_settings.budget, 0, kNoLimit),
    KX_FLOAT("gi_budget_ms", gi_settings.budget_ms, 0.0, kNoLimit),
    KX_BOOL("gi_classify", gi_settings.classify),
    KX_BOOL("gi_cache", gi_settings.cache),
    KX_FLOAT("gi_moving_range", gi_settings.moving_range, 0.0, kNoLimit),
    KX_BOOL("rt_shadows", rt_shadows),
    KX_BOOL("rt_reflections", rt_reflections),
    KX_BOOL("rt_hardware", rt_hardware),
    KX_BOOL("rt_lamp_shadows", rt_lamp_shadows),
    KX_BOOL("virtual_shadows", virtual_shadows),
    KX_BOOL("virtual_texture", virtual_texture),
    KX_INT("vt_pages", vt_pages, 16, 4096),
    KX_INT("vt_bake", vt_bake, 1, 256),
    KX_FLOAT("vt_page_size", vt_page_size, 0.05, 64.0),
    KX_BOOL("vt_debug", vt_debug),
    KX_BOOL("rt_denoise", rt_denoise),
    KX_BOOL("glossy_gi", glossy_gi),
    KX_INT("path_bounces", path_bounces, 0, 64),
    KX_NAMES("debug_view", debug_view, kDebugViewNames),
    KX_BOOL("contact_shadows", contact_shadows),
    KX_BOOL("decals", decals),
    KX_BOOL("fluid_surfaces", fluid_surfaces),
    KX_FLOAT("hair_lod_bias", hair_lod_bias, 0.01, kNoLimit),
    KX_BOOL("cloth_lods", cloth_lods),
    KX_BOOL("physics_lods", cloth_lods),
    KX_BOOL("material_extras", material_extras),
    KX_BOOL("sss", sss),
    KX_BOOL("fast_shadows", fast_shadows),
    KX_BOOL("multiview", multiview),
    KX_BOOL("foveation", foveation),
    KX_BOOL("spacewarp", spacewarp),
    KX_BOOL("grade_in_pass", grade_in_pass),
    KX_BOOL("texture_streaming", texture_streaming),
    KX_INT("texture_budget_mb", texture_budget_mb, 0, 1 << 20),
    KX_FLOAT("light_cutoff", light_cutoff, 0.0, 1.0),
    KX_FLOAT("lod_bias", lod_bias, 0.0, kNoLimit),
    KX_INT("shadow_resolution", shadow_resolution, 256, 8192),
    KX_FLOAT("shadow_distance", shadow_distance, 1.0, kNoLimit),
    KX_BOOL("ssao", ssao),
    KX_BOOL("bloom", bloom),
    KX_BOOL("shadows", shadows),
    KX_BOOL("sun_shadows", sun_shadows),
    KX_BOOL("shadow_cache", shadow_cache),
    KX_BOOL("shadow_slice_cull", shadow_slice_cull),
};

#undef KX_BOOL
#undef KX_INT
#undef KX_FLOAT
#undef KX_NAMES

const std::vector<const char*>& KeyList() {
    // Built once on first use and never changed afterwards, which lets RenderSettingKeys hand out
    // a span that stays valid.
    static const std::vector<const char*> keys = [] {
        std::vector<const char*> out;
        for (const KeyedSetting& k : kKeyed) out.push_back(k.key);
        return out;
    }();
    return keys;
}

const KeyedSetting* FindKeyed(std::string_view key) { return FindRenderSettingKey(key); }

// A finite value within a Float key's range, as the member stores it (at most the largest float).
float FloatInRange(const KeyedSetting& k, double d) {
    // The clamp comes before the cast because converting a double beyond the float range is
    // undefined. `d` must already be finite; for "vrs_threshold" 5 becomes 1.
    return static_cast<float>(std::clamp(d, k.lo, std::min(k.hi, double(std::numeric_limits<float>::max()))));
}

// A whole number within the key's range and 32 bits.
int32_t RoundedInRange(const KeyedSetting& k, double d) {
    // Narrowing the range to 32 bits covers keys without an upper limit, such as "gi_budget".
    // Halves round away from zero: for "vt_pages", 20.5 gives 21 and 5 is raised to 16.
    const double lo = std::max(k.lo, static_cast<double>(INT32_MIN));
    const double hi = std::min(k.hi, static_cast<double>(INT32_MAX));
    return static_cast<int32_t>(std::lround(std::clamp(d, lo, hi)));
}

std::string RangeText(const KeyedSetting& k) {
    char text[96];
    if (std::isinf(k.hi)) std::snprintf(text, sizeof(text), "a number of at least %g", k.lo);
    else std::snprintf(text, sizeof(text), "a number from %g to %g", k.lo, k.hi);
    return text;
}

std::string NamesText(const KeyedSetting& k) {
    std::string text = "one of ";
    for (int i = 0; i < k.name_count; ++i) text += (i ? ", " : "") + std::string(k.names[i]);
    return text;
}

// Accepts JSON integers and fractions but not booleans. `out` is written even for a number that
// turns out not finite, so it may be used only when this returns true.
bool FiniteNumber(const json& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return std::isfinite(out);
}

SettingResult Bad(std::string* expected, std::string text) {
    if (expected) *expected = std::move(text);
    return SettingResult::BadValue;
}

} // namespace

const RenderSettingKey* FindRenderSettingKey(std::string_view key) {
    // Keys match exactly, case included. The rows are static, so the returned pointer stays valid
    // for the whole run.
    for (const KeyedSetting& k : kKeyed)
        if (key == k.key) return &k;
    return nullptr;
}

std::span<const char* const> RenderSettingKeys() {
    return {KeyList().data(), KeyList().size()};
}

// The row's kind decides both the JSON type accepted and which accessor is called; the others are
// null. Each case checks the value fully before it stores anything. Numbers out of range are
// clamped and still count as Set, so 10000 for "vt_pages" stores 4096.
SettingResult SetRenderSetting(RenderSettings& s, std::string_view key, const json& value, std::string* expected) {
    const KeyedSetting* k = FindKeyed(key);
    if (!k) return SettingResult::UnknownKey;
    double d = 0.0;
    switch (k->kind) {
    case Kind::Bool:
        if (!value.is_boolean()) return Bad(expected, "true or false");
        *k->as_bool(s) = value.get<bool>();
        return SettingResult::Set;
    case Kind::Occlusion:
        // The two members are written together: a plain true clears occlusion_auto, otherwise the
        // value would read back as "auto".
        if (value.is_boolean()) {
            s.occlusion = value.get<bool>();
            s.occlusion_auto = false;
        } else if (value.is_string() && value.get<std::string>() == "auto") {
            s.occlusion = true;
            s.occlusion_auto = true;
        } else {
            return Bad(expected, "true, false or \"auto\"");
        }
        return SettingResult::Set;
    case Kind::Int:
        if (!FiniteNumber(value, d)) return Bad(expected, RangeText(*k));
        *k->as_int(s) = RoundedInRange(*k, d);
        return SettingResult::Set;
    case Kind::Float:
        if (!FiniteNumber(value, d)) return Bad(expected, RangeText(*k));
        *k->as_float(s) = FloatInRange(*k, d);
        return SettingResult::Set;
    case Kind::Names: {
        // Stays -1 until a name fits, so a value that isn't a string, even a valid index, ends as
        // BadValue.
        int index = -1;
        if (value.is_string()) {
            const std::string text = value.get<std::string>();
            for (int i = 0; i < k->name_count; ++i)
                if (text == k->names[i]) index = i;
            // The extra spellings are tried only after the table has failed. They are stored as
            // the usual index and read back under the table's name.
            if (index < 0 && std::strcmp(k->key, "upscaler") == 0 && text == "fsr3") index = 1;
            if (index < 0 && std::strcmp(k->key, "hdr") == 0 && text == "sdr") index = 0;
            if (index < 0 && std::strcmp(k->key, "debug_view") == 0) index = 0;   // any other view: none
        }
        if (index < 0) return Bad(expected, NamesText(*k));
        *k->as_int(s) = index;
        return SettingResult::Set;
    }
    case Kind::Counts: {
        if (!value.is_array() || value.size() != 3) return Bad(expected, "three numbers from 4 to 64");
        // The counts are gathered here first, so a bad third number can't leave the first two
        // already stored. [10.4, 100, 2] becomes 10, 64 and 4.
        int32_t counts[3];
        for (int i = 0; i < 3; ++i) {
            if (!FiniteNumber(value[i], d)) return Bad(expected, "three numbers from 4 to 64");
            counts[i] = RoundedInRange(*k, d);
        }
        std::copy(counts, counts + 3, k->as_int(s));
        return SettingResult::Set;
    }
    }
    // Reached only if a row's kind is none of the enum's values.
    return SettingResult::UnknownKey;
}

json RenderSettingValue(const RenderSettings& settings, std::string_view key) {
    const KeyedSetting* k = FindKeyed(key);
    if (!k) return nullptr;
    // The accessors take a mutable record; nothing is written through them here.
    RenderSettings& s = const_cast<RenderSettings&>(settings);
    switch (k->kind) {
    case Kind::Bool: return *k->as_bool(s);
    case Kind::Occlusion:
        // "auto" needs both flags; with occlusion off the answer is false even if occlusion_auto
        // is still set.
        if (s.occlusion && s.occlusion_auto) return "auto";
        return s.occlusion;
    case Kind::Int: return *k->as_int(s);
    // The float widens to a double, so the JSON may show extra digits, but storing it again gives
    // the same float.
    case Kind::Float: return *k->as_float(s);
    case Kind::Names: {
        const int32_t v = *k->as_int(s);
        // Code that writes the member directly can leave an index outside the table; it then reads
        // as the first name.
        return v >= 0 && v < k->name_count ? k->names[v] : k->names[0];
    }
    case Kind::Counts: {
        const int32_t* c = k->as_int(s);
        return json::array({c[0], c[1], c[2]});
    }
    }
    return nullptr;
}

void ReadRenderSettings(const json& object, RenderSettings& settings) {
    if (!object.is_object()) return;
    // Walks the table rather than the object, so the order of keys in the JSON has no effect.
    for (const KeyedSetting& k : kKeyed) {
        auto it = object.find(k.key);
        if (it == object.end()) continue;
        std::string expected;
        // A refused value leaves the member as it was, so the value read back for the warning is
        // the one being kept.
        if (SetRenderSetting(settings, k.key, *it, &expected) == SettingResult::BadValue)
            Log(LogLevel::Warn, "Graphics settings: \"%s\" takes %s; keeping %s", k.key, expected.c_str(),
                RenderSettingValue(settings, k.key).dump().c_str());
    }
}

json RenderSettingsJson(const RenderSettings& settings, std::span<const char* const> keys) {
    if (keys.empty()) keys = RenderSettingKeys();
    // Starting from an empty object makes the result {} rather than null when none of the keys is
    // known.
    json out = json::object();
    for (const char* key : keys) {
        // The null test must come first, since a string_view can't be built from a null pointer.
        if (!key || !FindKeyed(key)) continue;
        out[key] = RenderSettingValue(settings, key);
    }
    return out;
}

} // namespace kx
