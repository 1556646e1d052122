/*
 * Draws subsurface blur, screen-space reflections, focus distance and depth of field as fullscreen
 * triangles. Each pass takes its programs, textures and framebuffers from an input struct and
 * draws nothing if a program it needs is missing. Steps are chained through the caller's targets:
 * one writes a framebuffer whose texture the next samples, so the two must belong together, and no
 * step may sample the texture it draws into. Texture unit 0 is active again after a completed
 * pass, but the last framebuffer and viewport stay set.
 */
#include "render/GlScreenEffects.h"

#include <algorithm>
#include <cmath>

#include <glm/glm.hpp>

#include "render/GlAoBloom.h"
#include "render_data/GlLoader.h"
#include "render/Shader.h"

namespace kx {

namespace {

// Rounds down but never reaches zero: 1921 by 1 becomes 960 by 1.
glm::ivec2 Half(glm::ivec2 size) { return glm::max(size / 2, glm::ivec2(1)); }

void Target(uint32_t fbo, glm::ivec2 size) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, size.x, size.y);
}

} // namespace

// A separable blur: across into an intermediate target, then down from it into the final one.
// Specular and depth stay on units 1 and 2 for both steps.
void RunSubsurface(const SubsurfacePassInputs& in) {
    if (!in.sss) return;
    const glm::ivec2 size = glm::max(in.render_size, glm::ivec2(1));
    ScreenPassState();
    Shader& s = *in.sss;
    s.Use();
    s.SetFloat("uNear", in.near_plane);
    s.SetFloat("uFar", in.far_plane);
    s.SetFloat("uScale", in.pixels_per_metre);
    s.SetInt("uOrtho", in.orthographic ? 1 : 0);
    BindTexture2D(1, in.specular);
    BindTexture2D(2, in.depth);

    Target(in.across_fbo, size);
    s.SetInt("uFinal", 0);
    // A step of one texel; the size is at least 1, so the division is defined.
    s.SetVec2("uDir", 1.0f / static_cast<float>(size.x), 0.0f);
    BindTexture2D(0, in.colour);
    DrawFullscreenTriangle(in.fullscreen_vao);

    Target(in.down_fbo, size);
    s.SetInt("uFinal", 1);
    s.SetVec2("uDir", 0.0f, 1.0f / static_cast<float>(size.y));
    BindTexture2D(0, in.across_texture);
    DrawFullscreenTriangle(in.fullscreen_vao);
    glActiveTexture(GL_TEXTURE0);
}

// Tracing and blurring run at half size to save work; only the composite covers the full picture.
void RunReflections(const ReflectionPassInputs& in) {
    if (!in.trace || !in.blur || !in.composite) return;
    const glm::ivec2 size = glm::max(in.render_size, glm::ivec2(1));
    const glm::ivec2 half = Half(size);
    ScreenPassState();

    Target(in.trace_fbo, half);
    Shader& t = *in.trace;
    t.Use();
    t.SetMat4("uViewProj", in.view_proj);
    t.SetMat4("uInvViewProj", glm::inverse(in.view_proj));
    t.SetVec3("uCameraPos", in.camera_position);
    t.SetVec3("uCameraForward", in.camera_forward);
    t.SetInt("uOrtho", in.orthographic ? 1 : 0);
    // Wraps so the shader gets a small number: frame 1025 is passed as 1.
    t.SetInt("uFrame", static_cast<int>(in.frame % 1024u));
    BindTexture2D(0, in.colour);
    BindTexture2D(1, in.depth);
    BindTexture2D(2, in.normal_motion);
    BindTexture2D(3, in.specular);
    DrawFullscreenTriangle(in.fullscreen_vao);

    Target(in.blur_fbo, half);
    in.blur->Use();
    BindTexture2D(0, in.trace_texture);
    BindTexture2D(1, in.specular);
    DrawFullscreenTriangle(in.fullscreen_vao);

    Target(in.target_fbo, size);
    in.composite->Use();
    BindTexture2D(0, in.colour);
    BindTexture2D(1, in.blur_texture);
    BindTexture2D(2, in.specular);
    BindTexture2D(3, in.reflection_weight);
    DrawFullscreenTriangle(in.fullscreen_vao);
    glActiveTexture(GL_TEXTURE0);
}

void RunFocus(const FocusPassInputs& in) {
    if (!in.focus) return;
    ScreenPassState();
    // The result is a single texel, blended from the previous one, so the caller has to alternate
    // two textures.
    Target(in.target_fbo, {1, 1});
    Shader& s = *in.focus;
    s.Use();
    s.SetFloat("uNear", in.near_plane);
    s.SetFloat("uFar", in.far_plane);
    s.SetFloat("uFixed", in.fixed_distance);
    // A stall of half a second counts as 0.1, which keeps the focus from jumping.
    s.SetFloat("uDt", std::clamp(in.dt, 0.0f, 0.1f));
    s.SetInt("uReset", in.reset ? 1 : 0);
    BindTexture2D(0, in.depth);
    BindTexture2D(1, in.previous_focus);
    DrawFullscreenTriangle(in.fullscreen_vao);
    glActiveTexture(GL_TEXTURE0);
}

// Half the 0.024 picture height over the tangent of half the angle: 60 degrees gives 0.0208, and
// f/2 an aperture of 0.0104. The angle must lie between 0 and 180.
DofLens DofLensOf(float verticalFovDegrees, float fstop) {
    DofLens lens;
    lens.focal_length = 0.012f / std::tan(verticalFovDegrees * 3.14159265358979f / 180.0f * 0.5f);
    // The floor keeps an f-stop of zero from dividing by zero.
    lens.aperture = lens.focal_length / std::max(0.1f, fstop);
    return lens;
}

void RunDepthOfField(const DepthOfFieldPassInputs& in) {
    if (!in.blur || !in.composite) return;
    const glm::ivec2 out = glm::max(in.output_size, glm::ivec2(1));
    const float height = static_cast<float>(out.y);
    ScreenPassState();

    Target(in.half_fbo, Half(out));
    Shader& b = *in.blur;
    b.Use();
    b.SetFloat("uNear", in.near_plane);
    b.SetFloat("uFar", in.far_plane);
    // Turns the lens size into output pixels: that 60 degree f/2 lens gives about 9.7 at a height
    // of 1080.
    b.SetFloat("uLens", in.lens.focal_length * in.lens.aperture / 0.024f * height);
    b.SetFloat("uFocal", in.lens.focal_length);
    // Blur is capped at 2 percent of the height, 21.6 pixels at 1080.
    b.SetFloat("uMaxCoc", height * 0.02f);
    // Texels of the full output, although this step draws at half size.
    b.SetVec2("uTexel", 1.0f / static_cast<float>(out.x), 1.0f / height);
    BindTexture2D(0, in.colour);
    BindTexture2D(1, in.depth);
    BindTexture2D(2, in.focus);
    DrawFullscreenTriangle(in.fullscreen_vao);

    Target(in.target_fbo, out);
    in.composite->Use();
    BindTexture2D(0, in.colour);
    BindTexture2D(1, in.half_texture);
    DrawFullscreenTriangle(in.fullscreen_vao);
    glActiveTexture(GL_TEXTURE0);
}

} // namespace kx
