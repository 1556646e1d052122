/*
 * Turns settings, device modes and sizes into plain values, with no GPU call and no state kept
 * between calls. The environment comes in as a lookup function and format support as another, so
 * every choice depends on its arguments alone. The start-up choices take defaults from the
 * device's modes and then let variables override them. The per-frame rules derive options, render
 * size, jitter and the right eye's matrices. The rest converts pixels, sizes buffers and orders
 * descriptor writes, the write queue being changed in place in the caller's vector.
 */
#include "vk/FrameRules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <glm/geometric.hpp>
#include <glm/gtc/packing.hpp>
#include <glm/matrix.hpp>

#include "render/GlFrame.h"
#include "scene/Camera.h"

namespace kx::vk {

const char* ProcessEnv(const char* name) { return std::getenv(name); }

bool EnvExactly(const EnvLookup& env, const char* name, const char* text) {
    const char* v = env(name);
    return v && std::strcmp(v, text) == 0;
}

namespace {

// Unset and non-numeric text both give 0, so callers test against a minimum of at least 1 and
// treat either as no override.
int EnvInt(const EnvLookup& env, const char* name) {
    const char* v = env(name);
    return v ? std::atoi(v) : 0;
}

} // namespace

bool GradeInPassDisabledBy(const EnvLookup& env) { return EnvExactly(env, "KX_GRADE_IN_PASS", "0"); }

// The plain facts are tested first because `ensure` may have to make pipelines; an empty `ensure`
// counts as a refusal.
bool GradeInPass(const GradeInPassFacts& f, const std::function<bool()>& ensure) {
    if (!f.setting || f.disabled) return false;
    if (!f.singleTarget || !f.outputTarget) return false;
    if (f.taa || f.upscaler || f.frameGeneration || f.volumetricFog || f.reflections || f.depthOfField) return false;
    if (f.bloom || f.autoExposure || f.gradingTable || f.fluidSurface) return false;
    if (f.colourFilter || f.glitch) return false;
    if (f.glassInView || f.debugView != 0 || f.scaled) return false;
    return ensure && ensure();
}

bool ColourFilterIsIdentity(const float (&m)[9]) {
    // Indices 0, 4 and 8 are the diagonal. The comparison is exact, so even 0.999 there counts as
    // a real filter.
    for (int i = 0; i < 9; ++i)
        if (m[i] != (i % 4 == 0 ? 1.0f : 0.0f)) return false;
    return true;
}

StartSettings ChooseStartSettings(bool singleTarget, bool lean, const EnvLookup& env) {
    StartSettings s;
    s.shadow_size = singleTarget ? 1024 : 2048;
    if (env("KX_SHADOW_SIZE")) {
        const int v = EnvInt(env, "KX_SHADOW_SIZE");
        // A value under 256, or text such as "abc", keeps the default and leaves the size not
        // marked as fixed.
        if (v >= 256) {
            s.shadow_size = v;
            s.shadow_size_fixed = true;
        }
    }
    s.cascades = (singleTarget || lean) ? 2 : 4;
    s.bloom_levels = lean ? 4 : 6;
    // "12" is capped to 8, while "0" keeps the 4 or 6 chosen above.
    if (const int v = EnvInt(env, "KX_BLOOM_LEVELS"); v >= 1) s.bloom_levels = std::min(v, 8);
    s.vertex_lamps = singleTarget && lean;
    s.vg_error = singleTarget ? 4.0f : 1.0f;
    if (const char* v = env("KX_VG_ERROR")) {
        const double e = std::atof(v);
        if (e > 0.0) s.vg_error = static_cast<float>(e);
    }
    // Can raise the default as well as lower it: "3" gives a single-target device three cascades
    // instead of two, and "9" gives four.
    if (const int v = EnvInt(env, "KX_CASCADES"); v >= 1) s.cascades = std::min(v, 4);
    s.static_lamp_atlas = !EnvExactly(env, "KX_LAMP_STATIC", "0");
    return s;
}

SceneFormats ChooseSceneFormats(bool singleTarget, const EnvLookup& env, const FormatSupport& supports) {
    SceneFormats f;
    // Other devices keep the default formats, whatever the variables say.
    if (!singleTarget) return f;
    const VkFormatFeatureFlags blendable = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT |
                                           VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
    // The packed format takes 4 bytes a texel against 8 but has no alpha. It is on unless refused,
    // while 16-bit depth below must be asked for; both need the device's support.
    if (!EnvExactly(env, "KX_SMALL_HDR", "0") && supports(VK_FORMAT_B10G11R11_UFLOAT_PACK32, blendable))
        f.hdr = VK_FORMAT_B10G11R11_UFLOAT_PACK32;
    if (EnvExactly(env, "KX_DEPTH16", "1") &&
        supports(VK_FORMAT_D16_UNORM, VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT))
        f.depth = VK_FORMAT_D16_UNORM;
    return f;
}

std::vector<VkFormat> SceneColourFormats(bool singleTarget, VkFormat hdr) {
    if (singleTarget) return {hdr};
    // `hdr` is not read here: ChooseSceneFormats leaves such devices on the same 16-bit float
    // format, and the two must stay in step.
    return {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT,
            VK_FORMAT_R8G8B8A8_UNORM};
}

// Copied field by field, so a new setting needs its own line here or the frame silently keeps the
// default from FrameOptions.
FrameOptions FrameOptionsFor(const RenderSettings& s, const FrameModes& m) {
    FrameOptions o;
    const bool msaa = m.msaa_samples != 1;
    o.sun_shadows = s.sun_shadows;
    // Only `shadows` is dropped on lean single-target devices; sun_shadows passes through
    // unchanged.
    o.shadows = s.shadows && !(m.single_target && m.lean);
    o.shadow_distance = s.shadow_distance;
    o.shadow_resolution = s.shadow_resolution;
    o.fast_shadows = s.fast_shadows;
    o.shadow_cache = s.shadow_cache;
    o.shadow_slice_cull = s.shadow_slice_cull;
    // A single-target device draws occlusion only with MSAA, whose one-sample pre-pass it reads,
    // and for one view: two eyes share one multiview pass, which the occlusion can't serve.
    o.ssao = s.ssao && (!m.single_target || (msaa && !m.two_views));
    o.ao_radius = s.ao_radius;
    o.ao_intensity = s.ao_intensity;
    o.bloom = s.bloom && !m.single_target;
    o.ssr = s.ssr && !m.single_target;
    // A headset turns TAA on whatever the setting says, but a single-target device never gets it.
    o.taa = (s.aa == 2 || m.headset) && !m.single_target;
    o.volumetrics = s.volumetrics && !msaa;
    o.dof = s.dof && !msaa;
    o.motion_blur = s.motion_blur && !msaa;
    o.motion_blur_shutter = s.motion_blur_shutter;
    o.contact_shadows = s.contact_shadows && !msaa;
    o.render_scale = s.render_scale;
    o.upscaler = s.upscaler;
    o.frame_generator = s.frame_generator;
    o.spatial_upscale = s.spatial_upscale;
    o.spatial_sharpness = s.spatial_sharpness;
    o.hud_brightness = s.hud_brightness;
    o.hdr_paper_white = s.hdr_paper_white;
    o.hdr_peak = s.hdr_peak;
    o.frame_generation = s.frame_generation && !m.headset;
    o.multiview = s.multiview;
    o.foveation = s.foveation;
    o.grade_in_pass = s.grade_in_pass;
    o.texture_streaming = s.texture_streaming;
    o.texture_budget_mb = s.texture_budget_mb;
    o.occlusion = s.occlusion;
    o.occlusion_auto = s.occlusion_auto;
    o.lods = s.lods;
    o.skip_unseen = s.skip_unseen;
    o.lamp_tiles = s.lamp_tiles;
    o.light_probes = s.light_probes;
    o.virtual_geometry = s.virtual_geometry;
    o.vg_error = s.vg_error;
    o.mesh_shaders = s.mesh_shaders;
    o.vg_occlusion = s.vg_occlusion;
    o.vrs = s.vrs;
    o.vrs_threshold = s.vrs_threshold;
    o.path_tracing = s.path_tracing;
    o.path_bounces = s.path_bounces;
    o.gi = s.gi;
    o.gi_relocation = s.gi_relocation;
    o.gi_settings = s.gi_settings;
    o.rt_shadows = s.rt_shadows;
    o.rt_lamp_shadows = s.rt_lamp_shadows;
    o.rt_reflections = s.rt_reflections;
    o.rt_hardware = s.rt_hardware;
    o.rt_denoise = s.rt_denoise;
    o.glossy_gi = s.glossy_gi;
    o.virtual_shadows = s.virtual_shadows;
    o.virtual_texture = s.virtual_texture;
    o.vt_pages = s.vt_pages;
    o.vt_bake = s.vt_bake;
    o.vt_page_size = s.vt_page_size;
    o.vt_debug = s.vt_debug;
    o.material_extras = s.material_extras;
    o.decals = s.decals;
    o.sss = s.sss;
    o.fluid_surfaces = s.fluid_surfaces;
    o.debug_view = s.debug_view;
    std::copy(std::begin(s.colour_filter), std::end(s.colour_filter), o.colour_filter);
    o.reduce_flashing = s.reduce_flashing;
    o.sharpness = s.taa_sharpen;
    o.prepass = m.headset || m.prepass_asked;
    return o;
}

RenderSize ChooseRenderSize(uint32_t outputWidth, uint32_t outputHeight, float renderScale, bool scalingAllowed,
                            bool upscalerRuns) {
    RenderSize r;
    r.scale = 1.0f;
    if (scalingAllowed) {
        // For a 1920 x 1080 output, a scale of 0.2 becomes 640 x 360 with an upscaler and 960 x
        // 540 without.
        const float lowest = upscalerRuns ? 1.0f / 3.0f : 0.5f;
        // NaN would pass through clamp unchanged, so a scale that is not finite falls back to 1.
        r.scale = std::isfinite(renderScale) ? std::clamp(renderScale, lowest, 1.0f) : 1.0f;
    }
    const auto side = [&](uint32_t output) {
        const long v = std::lround(static_cast<double>(output) * r.scale);
        // At least one pixel, which also keeps the aspect division below from dividing by zero.
        return static_cast<uint32_t>(std::max(1L, v));
    };
    r.width = side(outputWidth);
    r.height = side(outputHeight);
    // Judged on the rounded sides, not the scale: 0.9999 of 1920 x 1080 rounds back to the full
    // size and counts as unscaled.
    r.scaled = r.width != outputWidth || r.height != outputHeight;
    r.aspect = static_cast<float>(r.width) / static_cast<float>(r.height);
    return r;
}

const char* AntiAliasingName(uint32_t upscalerMode, bool taa, bool spatial) {
    if (upscalerMode != 0) return UpscalerName(static_cast<int>(upscalerMode));
    if (taa) return "taa";
    return spatial ? "spatial" : "off";
}

glm::vec2 TaaJitter(uint32_t counter) {
    // Starts at 1, since index 0 would give the pixel's corner. Counter 1 uses index 2: 0.25 and
    // 2/3, centred to -0.25 and about 0.17. Counter 8 returns to index 1.
    const uint32_t i = counter % 8 + 1;
    return {RadicalInverse(i, 2) - 0.5f, RadicalInverse(i, 3) - 0.5f};
}

bool CutHistories(const Camera& camera, const glm::vec3& lastPosition, const glm::vec3& lastForward,
                  HistoryFlags& h) {
    // Without a cut the flags are left as they are, so the caller's histories stay valid.
    if (!CameraCut(camera, lastPosition, lastForward)) return false;
    h = HistoryFlags{};
    return true;
}

RightEyeMatrices RightEyeMatricesOf(const glm::mat4& projection, const glm::mat4& view, const glm::mat4& leftProjection,
                                    const glm::mat4& leftJittered, const glm::mat4* previous) {
    // The jitter is a shift in clip space laid over the projection: the same one over the right eye's.
    const glm::mat4 jitter = leftJittered * glm::inverse(leftProjection);
    const glm::mat4 plain = projection * view;
    RightEyeMatrices m;
    m.viewProj = VkClipFromGl(jitter * plain);
    m.invViewProjJ = glm::inverse(m.viewProj);
    m.curViewProj = VkClipFromGl(plain);
    m.invViewProj = glm::inverse(m.curViewProj);
    // With no earlier frame the current matrix stands in, so a still point shows no motion.
    m.prevViewProj = previous ? VkClipFromGl(*previous) : m.curViewProj;
    return m;
}

std::vector<uint8_t> RgbFromFourBytes(const uint8_t* pixels, uint32_t width, uint32_t height, bool blueFirst) {
    // Widened before multiplying, so large pictures don't overflow 32 bits. The source rows must
    // be tightly packed, 4 bytes a pixel.
    const size_t n = static_cast<size_t>(width) * height;
    std::vector<uint8_t> rgb(n * 3);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = pixels + i * 4;
        // Blue-first bytes 10, 20, 30, 255 come out as 30, 20, 10; the fourth byte is dropped.
        rgb[i * 3 + 0] = p[blueFirst ? 2 : 0];
        rgb[i * 3 + 1] = p[1];
        rgb[i * 3 + 2] = p[blueFirst ? 0 : 2];
    }
    return rgb;
}

size_t GrownSize(size_t bytes) { return bytes * 2; }

// 1000 bytes become 4096 and 4000 become 6000. GrownSize has no such floor, so 0 stays 0 there.
size_t EnsuredSize(size_t bytes) { return std::max<size_t>(bytes + bytes / 2, 4096); }

bool UpdatesAfterBind(uint32_t binding) { return binding == 22 || binding == 23 || binding == 24 || binding == 33; }

bool WritesAtOnce(bool descriptorIndexing, uint32_t binding, bool frameOpen) {
    return frameOpen || (descriptorIndexing && UpdatesAfterBind(binding));
}

void QueuePendingWrite(std::vector<PendingWrite>& pending, const PendingWrite& write) {
    // For all other writes the earlier one is erased and the new one goes to the end, so an
    // element is queued once. Texture writes from element 11 on skip that scan, so repeats pile up
    // until the queue is flushed and must be applied in order.
    const bool keepsEarlier = write.binding == 33 && write.element >= 11;
    if (!keepsEarlier)
        std::erase_if(pending, [&](const PendingWrite& p) {
            return p.binding == write.binding && p.element == write.element;
        });
    pending.push_back(write);
}

bool LampTilesAllowed(const char* value) { return !value || std::strcmp(value, "0") != 0; }

std::vector<uint16_t> ResampleToHalves(const std::vector<float>& rgb, int srcWidth, int srcHeight, uint32_t width,
                                       uint32_t height) {
    // Every channel starts at 1 and the loops write only the first three, which leaves alpha at 1.
    // Empty or too short input returns this all-white picture.
    std::vector<uint16_t> out(size_t(width) * height * 4, glm::packHalf1x16(1.0f));
    if (srcWidth <= 0 || srcHeight <= 0 || rgb.size() < size_t(srcWidth) * size_t(srcHeight) * 3) return out;
    const auto texel = [&](int x, int y, int k) {
        // The remainder of a negative number is negative in C++, hence the second step: column -1
        // of 4 gives -1, then 3, the last column.
        x = ((x % srcWidth) + srcWidth) % srcWidth;
        y = std::clamp(y, 0, srcHeight - 1);
        return rgb[(size_t(y) * size_t(srcWidth) + size_t(x)) * 3 + size_t(k)];
    };
    for (uint32_t y = 0; y < height; ++y) {
        // Maps texel centre to texel centre. From 4 rows to 2, row 0 lands at 0.5, an even mix of
        // source rows 0 and 1.
        const float sy = (float(y) + 0.5f) * float(srcHeight) / float(height) - 0.5f;
        // Floor, not a plain cast, because enlarging gives negative positions: from 2 rows to 4,
        // row 0 lands at -0.25, so y0 is -1 and fy 0.75. The clamp then reads row 0 twice.
        const int y0 = int(std::floor(sy));
        const float fy = sy - float(y0);
        for (uint32_t x = 0; x < width; ++x) {
            const float sx = (float(x) + 0.5f) * float(srcWidth) / float(width) - 0.5f;
            const int x0 = int(std::floor(sx));
            const float fx = sx - float(x0);
            uint16_t* o = &out[(size_t(y) * width + x) * 4];
            for (int k = 0; k < 3; ++k) {
                const float top = texel(x0, y0, k) * (1.0f - fx) + texel(x0 + 1, y0, k) * fx;
                const float bottom = texel(x0, y0 + 1, k) * (1.0f - fx) + texel(x0 + 1, y0 + 1, k) * fx;
                o[k] = glm::packHalf1x16(top * (1.0f - fy) + bottom * fy);
            }
        }
    }
    return out;
}

size_t ReadbackTexel(glm::vec2 uv, uint32_t w, uint32_t h) {
    // A uv of exactly 1 would land one past the end: on 4 x 4, (1, 1) gives 4, clamped to 3, and
    // so texel 15. Both sides must be at least 1, or the clamp's bounds cross.
    const int x = std::clamp(int(float(w) * uv.x), 0, int(w) - 1);
    const int y = std::clamp(int(float(h) * uv.y), 0, int(h) - 1);
    return size_t(y) * w + size_t(x);
}

} // namespace kx::vk
