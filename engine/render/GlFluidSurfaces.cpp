// Fluid surfaces on OpenGL: each fluid emitter's particles are splatted as spheres into the fluid
// targets, their depths smoothed in four separable passes and the result shaded over the scene
// (refraction and absorption of a copy of it, the sky's reflection, the sun's glint) into the
// G-buffer's colour, motion and depth.
#include <algorithm>
#include <array>
#include <cmath>

#include <glm/matrix.hpp>

#include "base/Log.h"
#include "gameplay/GpuFluid.h"
#include "render/FluidPlan.h"
#include "render_data/GlLoader.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/components/Effects.h"

namespace kx {

namespace {

// Turns the particles of each emitter that passes DrawnAsSurface into one shaded liquid surface,
// one emitter at a time, through a single shared set of intermediate targets. DrawFluidSurfaces
// sets the common state and loops; for each emitter the splat pass clears and fills the targets,
// the smoothing passes alternate between two textures, the scene colour is copied, and the shading
// pass writes back to the G-buffer. The steps rely on blend, depth and mask state left by the ones
// before them, so their order is fixed.
constexpr float kNoFluid = 1000000.0f;   // the splat depth where no sphere covers the pixel

// The emitters whose particles this pass draws as one surface.
bool DrawnAsSurface(const ParticleDraw& d) {
    // DrawFluidSurfaces uses this same test for its early return and inside its loop, so the steps
    // can dereference the emitter without checking it. The null test has to stay ahead of the two
    // field reads.
    return !d.ribbon && d.count > 0 && d.emitter && d.emitter->fluid && d.emitter->fluid_surface;
}

// Draw buffer 1 is colour attachment 3 here, so the indexed mask and blend calls with 1 in
// ShadeSurface act on attachment 3, not on attachment 1.
const GLenum kSurfaceTargets[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT3};
const GLenum kFirstTarget[1] = {GL_COLOR_ATTACHMENT0};
const GLfloat kFar[4] = {kNoFluid, kNoFluid, kNoFluid, kNoFluid};
const GLfloat kZero[4] = {0.0f, 0.0f, 0.0f, 0.0f};

// The view the surfaces are drawn from, as one record for the steps.
struct FluidView {
    // The first five members are references, so a FluidView is valid only while the arguments of
    // DrawFluidSurfaces live; the inverse view, ambient and size are held by value.
    const Camera& camera;
    const glm::mat4& view;
    const glm::mat4& projection;
    const glm::mat4& view_proj;
    const glm::mat4& prev_view_proj;
    glm::mat4 view_world;
    glm::vec3 ambient;
    glm::ivec2 size;
};

// The emitter's spheres: the nearest depth by MIN blending, thickness and weighted motion added.
void SplatSpheres(Renderer& r, const FluidView& fv, const ParticleDraw& d, float radius) {
    const ParticleEmitter& e = *d.emitter;
    glBindFramebuffer(GL_FRAMEBUFFER, r.targets.fluid_splat_fbo);
    // MIN keeps the smaller value, so the depth target has to start above any real depth: from
    // 1000000, spheres at 7.5 and 7.2 leave 7.2. The two added targets start from zero.
    glClearBufferfv(GL_COLOR, 0, kFar);
    glClearBufferfv(GL_COLOR, 1, kZero);
    glClearBufferfv(GL_COLOR, 2, kZero);
    glEnable(GL_DEPTH_TEST);
    // With depth writes off, spheres are tested against the stored depth but never hide one
    // another, so overlapping ones all reach the blending whatever their draw order.
    glDepthMask(GL_FALSE);
    glEnable(GL_BLEND);
    glBlendEquationi(0, GL_MIN);
    glBlendEquationi(1, GL_FUNC_ADD);
    glBlendEquationi(2, GL_FUNC_ADD);
    // GL_MIN ignores the blend factors, so these matter only to the two added targets.
    glBlendFunc(GL_ONE, GL_ONE);
    Shader& splat = r.fluid_splat;
    splat.Use();
    splat.SetMat4("uView", fv.view);
    splat.SetMat4("uProj", fv.projection);
    splat.SetUint("uFirst", d.first);
    splat.SetInt("uSorted", d.sorted ? 1 : 0);
    splat.SetFloat("uRadius", radius);
    splat.SetMat4("uCurViewProj", fv.view_proj);
    splat.SetMat4("uPrevViewProj", fv.prev_view_proj);
    splat.SetFloat("uStepped", std::isfinite(e.fluid_step) ? e.fluid_step : 0.0f);
    glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, GLsizei(d.count));
    // This resets the equation of every draw buffer. ShadeSurface sets only the blend factors, so
    // a leftover GL_MIN would break its coverage blend. Blending and depth testing then go off so
    // that the smoothing passes simply overwrite their targets.
    glBlendEquation(GL_FUNC_ADD);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
}

// Across, down, across, down: depth bilaterally, thickness plainly.
void SmoothSplats(Renderer& r, const FluidView& fv, float radius) {
    const Renderer::ScreenTargets& t = r.targets;
    Shader& smooth = r.fluid_smooth;
    smooth.Use();
    smooth.SetFloat("uWorldRadius", radius * 3.0f);
    // Pixels covered by one world unit at distance 1: a projection term of 1.0 and a height of
    // 1080 give 540. Under an orthographic camera the same product holds at every distance, which
    // is why uOrtho goes along.
    smooth.SetFloat("uPixelsAt1m", fv.projection[1][1] * 0.5f * float(fv.size.y));
    smooth.SetInt("uOrtho", fv.camera.orthographic ? 1 : 0);
    const glm::vec2 across(1.0f / float(fv.size.x), 0.0f), down(0.0f, 1.0f / float(fv.size.y));
    struct Smoothing {
        uint32_t depth, thickness;
        int32_t thickness_g;
        glm::vec2 step;
        uint32_t into;
    };
    // Each pass reads the texture the previous one wrote and writes the other, so none samples its
    // own target. The first takes depth and thickness from separate splat textures; the later ones
    // find both in one texture, flagged by uThicknessG. The last writes index 1, the texture
    // ShadeSurface samples.
    const Smoothing passes[4] = {{t.fluid_depth, t.fluid_thickness, 0, across, 0},
                                 {t.fluid_smooth_texture[0], t.fluid_smooth_texture[0], 1, down, 1},
                                 {t.fluid_smooth_texture[1], t.fluid_smooth_texture[1], 1, across, 0},
                                 {t.fluid_smooth_texture[0], t.fluid_smooth_texture[0], 1, down, 1}};
    for (const Smoothing& s : passes) {
        glBindFramebuffer(GL_FRAMEBUFFER, t.fluid_smooth_fbo[s.into]);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, s.depth);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, s.thickness);
        smooth.SetInt("uThicknessG", s.thickness_g);
        smooth.SetVec2("uStep", s.step.x, s.step.y);
        glDrawArrays(GL_TRIANGLES, 0, 3);
    }
}

// The scene behind the liquid, as it stands now.
void CopySceneBehind(const Renderer::ScreenTargets& t, glm::ivec2 size) {
    // The shading pass samples the scene while writing to the G-buffer's colour, and reading a
    // texture that is also the render target is undefined, hence the copy. It is retaken for each
    // emitter, so a later fluid sees the earlier ones behind it.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, t.gbuffer_fbo);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.scene_copy_fbo);
    glBlitFramebuffer(0, 0, size.x, size.y, 0, 0, size.x, size.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

// The surface over the scene: colour blended by coverage, motion written where it lies.
void ShadeSurface(Renderer& r, const FluidView& fv, const ParticleEmitter& e, float ibl, bool has_sun,
                  const glm::vec3& sun_dir, const glm::vec3& sun_color) {
    const Renderer::ScreenTargets& t = r.targets;
    glBindFramebuffer(GL_FRAMEBUFFER, t.gbuffer_fbo);
    glDrawBuffers(2, kSurfaceTargets);
    // Only blue and alpha of the motion target are written; red and green keep what the scene put
    // there. Blending stays off for this target, so motion is replaced rather than mixed.
    glColorMaski(1, GL_FALSE, GL_FALSE, GL_TRUE, GL_TRUE);
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    glEnablei(GL_BLEND, 0);
    glDisablei(GL_BLEND, 1);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    r.fluid_surface.Use();
    const std::array<glm::vec4, 8> u = FluidSurfaceUniforms(e, fv.projection, fv.view_world, fv.camera.orthographic, false,
                                                            fv.ambient, ibl, has_sun, sun_dir, sun_color);
    // The names pair by index with the array FluidSurfaceUniforms returns, so a change of order
    // there must be repeated here.
    static const char* const kNames[8] = {"uProjTerms", "uRight", "uUp", "uBack",
                                          "uColor", "uAmbient", "uSunDir", "uSunColor"};
    for (int i = 0; i < 8; ++i) r.fluid_surface.SetVec4(kNames[i], u[size_t(i)]);
    const uint32_t units[4] = {t.fluid_smooth_texture[1], t.scene_copy_texture, r.sky.texture, t.fluid_motion};
    for (int i = 0; i < 4; ++i) {
        glActiveTexture(GLenum(GL_TEXTURE0 + i));
        glBindTexture(GL_TEXTURE_2D, units[i]);
    }
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glDisable(GL_BLEND);
    // Colour masks belong to the context, not the framebuffer, and also limit glClearBufferfv:
    // left in place, this one would stop the next emitter's clear of its second splat target from
    // reaching red and green.
    glColorMaski(1, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // The draw-buffer list is stored in the framebuffer object, so the G-buffer is handed back
    // writing its first attachment only.
    glDrawBuffers(1, kFirstTarget);
}

} // namespace

void Renderer::DrawFluidSurfaces(const Camera& camera, const glm::mat4& view, const glm::mat4& projection,
                                 const glm::mat4& view_proj, const glm::mat4& prev_view_proj, bool has_sun,
                                 const glm::vec3& sun_dir, const glm::vec3& sun_color, const ParticlePassView& pass) {
    if (!pass.fluid_surfaces || !fluid_splat.program || !fluid_smooth.program || !fluid_surface.program) return;
    const ParticleFrame& pf = particle_frame;
    if (std::none_of(pf.draws.begin(), pf.draws.end(), DrawnAsSurface)) return;
    const glm::ivec2 size = pass.render_size;
    // Reached only when some emitter will be drawn, so a frame without fluid surfaces asks for no
    // targets and changes no GL state.
    EnsureFluidTargets(size);
    const FluidView fv{camera, view, projection, view_proj, prev_view_proj, glm::inverse(view),
                       pass.sky_sh ? pass.sky_sh[0] * 0.282095f : glm::vec3(0.0f), size};

    // Only the depth-test switch is saved and put back. The other states end at fixed values:
    // blending and culling off, depth writes on, the full colour mask, and the G-buffer bound.
    const bool depthTested = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
    glViewport(0, 0, size.x, size.y);
    glBindVertexArray(fullscreen_vao);
    glDisable(GL_CULL_FACE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 12, particle_buffers[0]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 15, particle_buffers[3]);
    for (const ParticleDraw& d : pf.draws) {
        if (!DrawnAsSurface(d)) continue;
        const float radius = FluidSplatRadius(*d.emitter);
        SplatSpheres(*this, fv, d, radius);
        SmoothSplats(*this, fv, radius);
        CopySceneBehind(targets, size);
        ShadeSurface(*this, fv, *d.emitter, pass.ibl, has_sun, sun_dir, sun_color);
        // One splat draw, four smoothing passes and one shading pass make six; the blit is not
        // counted.
        frame.stats.draws += 6;
        ++frame.stats.fluid_surfaces;
    }

    // Counting down leaves texture unit 0 active at the end.
    for (int i = 3; i >= 0; --i) {
        glActiveTexture(GLenum(GL_TEXTURE0 + i));
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, targets.gbuffer_fbo);
    glBindVertexArray(0);
    glDepthMask(GL_TRUE);
    if (depthTested) glEnable(GL_DEPTH_TEST);
    else glDisable(GL_DEPTH_TEST);
}

} // namespace kx
