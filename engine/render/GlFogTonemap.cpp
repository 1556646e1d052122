/*
 * Runs two separate screen-space stages, volumetric fog and tone mapping, each driven by a plain
 * input struct that a helper fills from the Renderer. The fog is marched into a half-size target
 * and then blended over the scene at full size. RunTonemap meters and adapts exposure, builds the
 * bloom, and only then binds the output and draws, because the final draw reads what the first two
 * produced. Two things carry over between frames through pointers in the inputs: the index of the
 * current adaptation target and the count of metered frames.
 */
#include "render/GlFogTonemap.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <glm/glm.hpp>

#include "render/Clusters.h"
#include "render/GlAoBloom.h"
#include "render/GlBakedLight.h"
#include "render/GlLightGrid.h"
#include "render_data/GlLoader.h"
#include "render/GpuTimers.h"
#include "render/RenderSettings.h"
#include "render/Renderer.h"
#include "render/Shader.h"
#include "render_data/Texture.h"
#include "scene/WorldSettings.h"

namespace kx {

namespace {

const char* const kCascadeNames[4] = {"uCascadeMatrix[0]", "uCascadeMatrix[1]", "uCascadeMatrix[2]",
                                      "uCascadeMatrix[3]"};

} // namespace

// All three conditions must hold, and a density of zero, below zero or NaN turns the fog off.
bool VolumetricFogOn(bool volumetricsSetting, const WorldSettings& level) {
    return volumetricsSetting && level.fog_volumetric && level.fog > 0.0f;
}

// The result points into the renderer and must not outlive it. The level stays null here, and
// DrawVolumetricFog draws nothing until the caller sets it.
FogPassInputs FogInputsFor(Renderer& r) {
    FogPassInputs in;
    in.march = &r.volumetric;
    in.apply = &r.volumetric_apply;
    in.fullscreen_vao = r.fullscreen_vao;
    in.fog_fbo = r.targets.fog_fbo;
    in.fog_texture = r.targets.fog_texture;
    in.render_size = r.targets.render_size;
    in.clusters = &r.clusters;
    in.sun_shadow_texture = r.sun_shadow_texture;
    in.decal_array = r.decal_array;
    in.light_probes = r.light_probes;
    return in;
}

void DrawVolumetricFog(const FogPassInputs& in) {
    if (!in.march || !in.apply || !in.level) return;
    const WorldSettings& w = *in.level;
    // Halves each side, rounding down but never to zero: 1921 x 1080 becomes 960 x 540, and a side
    // of 1 stays 1.
    const glm::ivec2 half(std::max(1, in.render_size.x / 2), std::max(1, in.render_size.y / 2));
    ScreenPassState();
    glBindFramebuffer(GL_FRAMEBUFFER, in.fog_fbo);
    glViewport(0, 0, half.x, half.y);

    Shader& s = *in.march;
    s.Use();
    s.SetMat4("uInvViewProj", glm::inverse(in.view_proj));
    s.SetVec3("uCameraPos", in.camera_position);
    s.SetVec3("uCameraForward", in.camera_forward);
    s.SetInt("uOrtho", in.orthographic ? 1 : 0);
    // Keeps the low ten bits, so the value cycles through 0 to 1023 and the 64-bit counter always
    // fits an int: frame 1024 sends 0.
    s.SetInt("uFrame", static_cast<int>(in.frame & 1023u));
    s.SetInt("uStill", in.taa ? 0 : 1);
    s.SetInt("uHasSun", in.has_sun ? 1 : 0);
    s.SetVec3("uSunDir", in.sun_direction);
    s.SetVec3("uSunColor", in.sun_color);
    for (int c = 0; c < 4; ++c) s.SetMat4(kCascadeNames[c], in.cascade_matrix[c]);
    s.SetVec4("uCascadeSplits", in.cascade_splits);
    s.SetVec3("uAmbient", in.sky_sh0 * 0.282095f * in.ibl_strength);
    s.SetFloat("uDensity", w.fog);
    s.SetFloat("uBaseHeight", w.fog_height);
    s.SetFloat("uFalloff", w.fog_falloff);
    // Holds the anisotropy short of -1 and 1: a level value of 1.0 is sent as 0.95.
    s.SetFloat("uAnisotropy", std::clamp(w.fog_anisotropy, -0.95f, 0.95f));
    s.SetFloat("uMaxDistance", w.fog_distance);
    // Without clusters nothing is bound for the lamps below, so their contribution is scaled to
    // zero.
    s.SetFloat("uLightScale", in.clusters ? w.fog_lamps : 0.0f);
    if (in.baked) {
        in.baked->SetProbeGrid(s, in.light_probes);
    } else {
        // Uniforms keep their value between draws, so the flag has to be cleared explicitly or an
        // earlier frame's probe grid would still count as present.
        s.SetInt("uHasProbes", 0);
    }
    if (in.clusters) {
        BindLightClusters(*in.clusters);
        SetClusterUniforms(s, *in.clusters);
    }
    BindTexture2D(0, in.depth_texture);
    BindTexture2D(5, in.sun_shadow_texture);
    // A sampler object overrides the texture's own filtering and comparison settings on its unit.
    // It is unbound after the draw, or it would apply to whatever texture is next bound to unit 5.
    if (in.compare_sampler) glBindSampler(5, in.compare_sampler);
    glActiveTexture(GL_TEXTURE20);
    glBindTexture(GL_TEXTURE_2D_ARRAY, in.decal_array);
    glActiveTexture(GL_TEXTURE0);
    DrawFullscreenTriangle(in.fullscreen_vao);
    if (in.compare_sampler) glBindSampler(5, 0);

    glBindFramebuffer(GL_FRAMEBUFFER, in.target_fbo);
    glViewport(0, 0, in.render_size.x, in.render_size.y);
    glEnable(GL_BLEND);
    // Gives source + destination x source alpha, with transmittance in the alpha: fog light 0.3
    // and transmittance 0.25 over a scene value of 0.8 give 0.3 + 0.2 = 0.5.
    glBlendFunc(GL_ONE, GL_SRC_ALPHA);
    in.apply->Use();
    // Goes with uStill in the march: with TAA off the jitter does not change from frame to frame,
    // so its pattern is blurred here instead.
    in.apply->SetInt("uBlur", in.taa ? 0 : 1);
    BindTexture2D(0, in.fog_texture);
    DrawFullscreenTriangle(in.fullscreen_vao);
    glDisable(GL_BLEND);
}

namespace {

// The scene's brightness into the 64 x 64 metering target, its mip chain down to one texel.
void MeterLuminance(const TonemapPassInputs& in) {
    glBindFramebuffer(GL_FRAMEBUFFER, in.luminance_fbo);
    glViewport(0, 0, 64, 64);
    // Last frame's metering is in the adaptation target; its 64 x 64 cells are all rewritten.
    DiscardOverwrittenColour(in.luminance_fbo, 1, glm::ivec2(64));
    in.luminance->Use();
    in.luminance->SetVec2("uCell", 1.0f / 64.0f, 1.0f / 64.0f);
    BindTexture2D(0, in.hdr_texture);
    DrawFullscreenTriangle(in.fullscreen_vao);
    glBindTexture(GL_TEXTURE_2D, in.luminance_texture);
    // AdaptExposure samples the smallest level, so the chain has to be rebuilt after every
    // metering draw.
    glGenerateMipmap(GL_TEXTURE_2D);
}

// The eye's adaptation: last frame's exposure moved toward the metered one into the other of
// the two 1 x 1 targets (reset for the first eight metered frames), which becomes the current.
void AdaptExposure(const TonemapPassInputs& in, const WorldSettings& w) {
    // One target is read while the other is written, since a texture cannot be both in one draw.
    // The mask keeps the index at 0 or 1 whatever value is stored.
    const int32_t current = *in.adapt_current & 1;
    const int32_t next = 1 - current;
    glBindFramebuffer(GL_FRAMEBUFFER, in.adapt_fbo[next]);
    glViewport(0, 0, 1, 1);
    in.adapt->Use();
    // Halving 64 six times reaches 1, so level 6 is the single texel that averages the whole
    // picture.
    in.adapt->SetInt("uTopLevel", 6);
    // A long hitch counts as at most a tenth of a second, so a two-second stall does not make the
    // exposure jump.
    in.adapt->SetFloat("uDt", std::clamp(in.time_step, 0.0f, 0.1f));
    in.adapt->SetFloat("uBias", w.exposure_bias);
    in.adapt->SetFloat("uRange", std::max(0.0f, w.exposure_range));
    // Counts 0 to 7 reset and the ninth metered frame is the first to adapt gradually. Without an
    // ExposureState the count reads 0, so every frame resets.
    const int32_t metered = in.exposure ? in.exposure->metered_frames : 0;
    in.adapt->SetInt("uReset", metered < 8 ? 1 : 0);
    BindTexture2D(0, in.luminance_texture);
    BindTexture2D(1, in.adapt_texture[current]);
    DrawFullscreenTriangle(in.fullscreen_vao);
    if (in.exposure) ++in.exposure->metered_frames;
    *in.adapt_current = next;
}

// Auto exposure, when the level asks for it and its programs and targets exist; true when it
// metered this frame.
bool RunAutoExposure(const TonemapPassInputs& in, const WorldSettings& w) {
    const bool can_meter = w.auto_exposure && in.luminance && in.adapt && in.adapt_current && in.luminance_fbo &&
                        in.adapt_fbo[0] && in.adapt_fbo[1];
    // Updated even when metering cannot run. Clearing the count while auto exposure is off makes
    // the next switch-on start again with the reset frames.
    if (in.exposure) {
        if (!w.auto_exposure) in.exposure->metered_frames = 0;
        in.exposure->was_on = w.auto_exposure;
    }
    if (!can_meter) return false;
    MeterLuminance(in);
    AdaptExposure(in, w);
    return true;
}

bool RunLevelBloom(const TonemapPassInputs& in, const WorldSettings& w) {
    // The negated comparison also rejects a NaN strength. The texture and size lists are passed on
    // unchecked, so they must be set whenever bloom_fbos is.
    if (!in.bloom_setting || !(w.bloom > 0.0f) || !in.bloom_fbos || in.bloom_fbos->empty()) return false;
    BloomPassInputs b;
    b.down = in.bloom_down;
    b.up = in.bloom_up;
    b.fullscreen_vao = in.fullscreen_vao;
    b.source = in.hdr_texture;
    b.source_size = in.output_size;
    b.fbos = in.bloom_fbos;
    b.textures = in.bloom_textures;
    b.sizes = in.bloom_sizes;
    return RunBloom(b);
}

void BindTonemapOutput(const TonemapPassInputs& in) {
    // Has to come after metering and bloom, which bind framebuffers and viewports of their own.
    glBindFramebuffer(GL_FRAMEBUFFER, in.output_fbo);
    glViewport(0, 0, in.output_size.x, in.output_size.y);
    ScreenPassState();
    // The tonemap writes every output pixel opaque, with blending off: last frame's picture there
    // is never read.
    DiscardOverwrittenColour(in.output_fbo, 1, in.output_size);
}

// The level's exposure, bloom strength, sharpening, white balance, grade, colour filter, curve
// and glitch on the tonemap program (the glitch's uniforms as `glitch` and `seed` give them).
void SetTonemapLook(Shader& s, const TonemapPassInputs& in, const WorldSettings& w, bool bloomed,
                    const glm::vec4& glitch, const glm::vec2& seed) {
    s.SetFloat("uExposure", w.exposure);
    // A bloom setting of 0.5 is sent as 0.03. When the chain did not run the strength is zero,
    // whatever the level asks for.
    s.SetFloat("uBloomStrength", bloomed ? w.bloom * 0.06f : 0.0f);
    s.SetFloat("uSharpen", in.sharpen);
    // The floor of 1 avoids a division by zero for an empty output size.
    s.SetVec2("uTexel", 1.0f / static_cast<float>(std::max(1, in.output_size.x)),
              1.0f / static_cast<float>(std::max(1, in.output_size.y)));
    s.SetVec3("uWhiteBalance", WhiteBalance(w.temperature, w.tint));
    s.SetFloat("uSaturation", w.saturation);
    s.SetFloat("uContrast", w.contrast);
    s.SetFloat("uVignette", w.vignette);
    glm::mat3 filter(1.0f);
    // The source is stored row by row while glm indexes the column first, hence the swapped
    // subscripts: element 5, row 1 and column 2, lands in filter[2][1]. With no filter the matrix
    // stays the identity.
    if (in.colour_filter)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) filter[c][r] = in.colour_filter[r * 3 + c];
    s.SetMat3("uColorFilter", filter);
    s.SetInt("uFilmic", w.filmic ? 1 : 0);
    s.SetVec4("uGlitch", glitch);
    s.SetVec2("uGlitchSeed", seed.x, seed.y);
}

// Tone mapping, grading and sharpening into the output, reading the scene, its bloom (black
// without), the adapted exposure (white without) and the grading table (none without).
// The plain look draws with its own program when there is one.
void DrawTonemap(const TonemapPassInputs& in, const WorldSettings& w, TonemapResult& result) {
    uint32_t lut = 0;
    // The table counts as present only if loading succeeds and its texture name is not zero;
    // otherwise unit 3 gets texture 0 and uUseLut is 0.
    if (in.grading && in.grading->LoadGradingLut(w.grade_lut)) lut = in.grading->grading;
    result.graded = lut != 0;
    glm::vec4 glitch(0.0f);
    glm::vec2 seed(0.0f);
    GlitchParams(w, in.reduce_flashing, in.clock, glitch, seed);
    // Grading and glitch have to be settled before this line, because both decide which program
    // draws. Either program then receives the same uniforms and textures.
    const bool plain = in.tonemap_plain && PlainLook(w, in.colour_filter, result.graded, glitch, in.sharpen);
    Shader& s = plain ? *in.tonemap_plain : *in.tonemap;
    s.Use();
    SetTonemapLook(s, in, w, result.bloom, glitch, seed);
    s.SetInt("uUseLut", result.graded ? 1 : 0);
    BindTexture2D(0, in.hdr_texture);
    BindTexture2D(1, result.bloom ? (*in.bloom_textures)[0] : in.black_texture);
    // AdaptExposure has already flipped the index, so this picks the target written this frame,
    // not the one it was adapted from.
    BindTexture2D(2, result.metered ? in.adapt_texture[*in.adapt_current & 1] : in.white_texture);
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_3D, lut);
    glActiveTexture(GL_TEXTURE0);
    DrawFullscreenTriangle(in.fullscreen_vao);
}

} // namespace

bool PlainLook(const WorldSettings& level, const float* colour_filter, bool graded, const glm::vec4& glitch,
               float sharpen) {
    // Elements 0, 4 and 8 are the diagonal and must be exactly 1, the rest exactly 0; a filter
    // that is merely close to the identity selects the full program.
    bool identity = true;
    if (colour_filter)
        for (int i = 0; i < 9; ++i) identity = identity && colour_filter[i] == (i % 4 == 0 ? 1.0f : 0.0f);
    // The tests the full program makes of its uniforms, each on the value the plain look leaves out.
    return !(glitch.x > 0.0f) && sharpen > 0.0f && level.saturation == 1.0f && level.contrast == 1.0f && identity &&
           !graded;
}

TonemapResult RunTonemap(const TonemapPassInputs& in) {
    TonemapResult result;
    // Without a program or a level nothing is drawn, no GL state changes, and all three result
    // flags stay false.
    if (!in.tonemap || !in.level) return result;
    const WorldSettings& w = *in.level;
    ScreenPassState();
    result.metered = RunAutoExposure(in, w);
    result.bloom = RunLevelBloom(in, w);
    if (in.profiler) in.profiler->Mark("exposure + bloom");
    BindTonemapOutput(in);
    DrawTonemap(in, w, result);
    if (in.profiler) in.profiler->Mark("tonemap");
    return result;
}

TonemapResult Tonemap(Renderer& r, ExposureState& exposure, GlBakedLight& baked, uint32_t hdrTexture,
                      glm::ivec2 outputSize, const WorldSettings& level, float timeStep, float sharpen) {
    TonemapPassInputs in;
    in.tonemap = &r.tonemap;
    in.tonemap_plain = &r.tonemap_plain;
    in.luminance = &r.luminance;
    in.adapt = &r.adapt;
    in.bloom_down = &r.bloom_down;
    in.bloom_up = &r.bloom_up;
    in.fullscreen_vao = r.fullscreen_vao;
    in.hdr_texture = hdrTexture;
    in.output_size = outputSize;
    in.output_fbo = r.output_framebuffer;
    in.level = &level;
    in.time_step = timeStep;
    in.clock = r.frame.clock;
    in.sharpen = sharpen;
    in.colour_filter = r.colour_filter;
    in.reduce_flashing = r.reduce_flashing;
    in.bloom_setting = r.bloom;
    in.luminance_texture = r.luminance_texture;
    in.luminance_fbo = r.luminance_fbo;
    in.adapt_texture[0] = r.adapt_texture[0];
    in.adapt_texture[1] = r.adapt_texture[1];
    in.adapt_fbo[0] = r.adapt_fbo[0];
    in.adapt_fbo[1] = r.adapt_fbo[1];
    // Passed by address so that the flip made during adaptation reaches the renderer and is still
    // there next frame.
    in.adapt_current = &r.adapt_current;
    in.exposure = &exposure;
    in.bloom_fbos = &r.targets.bloom_fbos;
    in.bloom_textures = &r.targets.bloom_textures;
    in.bloom_sizes = &r.targets.bloom_sizes;
    // A default texture that does not exist is passed as name 0.
    in.white_texture = r.white ? r.white->gl_name : 0;
    in.black_texture = r.black ? r.black->gl_name : 0;
    in.grading = &baked;
    in.profiler = &r.gpu_profiler;
    return RunTonemap(in);
}

void GlitchParams(const WorldSettings& level, bool reduced, double seconds, glm::vec4& glitch, glm::vec2& seed) {
    const float amount = std::clamp(level.glitch_amount, 0.0f, 1.0f);
    // Written as a negation so that a NaN amount, which clamp lets through, also switches the
    // glitch off.
    if (!(amount > 0.0f)) {
        glitch = glm::vec4(0.0f);
        seed = glm::vec2(0.0f);
        return;
    }
    float rate = std::clamp(level.glitch_rate, 0.1f, 60.0f);
    // Reduced flashing caps the pace at 2 steps a second: a rate of 12 becomes 2, while 0.5 stays
    // 0.5.
    if (reduced) rate = std::min(2.0f, std::max(0.1f, level.glitch_rate));
    // Catches NaN, which the clamp passes on; an infinite rate has already become 60.
    if (!std::isfinite(rate)) rate = 0.1f;
    // The glitch holds one pattern per step. At 100.25 seconds and a rate of 12 the step is 1203,
    // and 1203 mod 997 = 206. The wrap keeps the seed small however long the clock runs.
    const double index = std::fmod(std::floor(seconds * static_cast<double>(rate)), 997.0);
    // Reduced flashing halves the amount, scales the bands by 0.35 and drops the tear, but leaves
    // the split alone: amount 0.8 becomes 0.4 and bands 0.5 become 0.175.
    glitch = glm::vec4(reduced ? amount * 0.5f : amount, std::max(0.0f, level.glitch_split),
                       std::clamp(level.glitch_bands, 0.0f, 1.0f) * (reduced ? 0.35f : 1.0f),
                       reduced ? 0.0f : std::clamp(level.glitch_tear, 0.0f, 1.0f));
    // Only x is a seed: step 206 gives 206 x 0.618 + 1 = 128.308. The y component carries the scan
    // strength.
    seed = glm::vec2(static_cast<float>(index * 0.618 + 1.0), std::clamp(level.glitch_scan, 0.0f, 1.0f));
}

void GlitchParams(const WorldSettings& level, bool reduced, glm::vec4& glitch, glm::vec2& seed) {
    // The steady clock never runs backwards, so the steps only advance, but its starting point is
    // arbitrary and the pattern differs between runs.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    GlitchParams(level, reduced, seconds, glitch, seed);
}

} // namespace kx
