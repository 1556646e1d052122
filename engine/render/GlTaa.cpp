/*
 * Draws two full-screen passes, the temporal resolve and the motion blur, each into the
 * framebuffer its caller names. Both follow one path: fix the pass state, target and viewport,
 * send the uniforms, bind the inputs to fixed texture units and draw one triangle. Neither keeps
 * state between calls, so the caller swaps the history targets and supplies last frame's matrix. A
 * null shader skips the pass and leaves its target untouched.
 */
#include "render/GlTaa.h"

#include <glm/glm.hpp>

#include "render/GlAoBloom.h"
#include "render_data/GlLoader.h"
#include "render/Shader.h"

namespace kx {

void RunTaa(const TaaPassInputs& in) {
    if (!in.taa) return;
    // Sizes are held to at least 1 because the texel sizes below divide by them.
    const glm::ivec2 out = glm::max(in.output_size, glm::ivec2(1));
    const glm::ivec2 render = glm::max(in.render_size, glm::ivec2(1));
    const bool upscale = out != render;
    ScreenPassState();
    glBindFramebuffer(GL_FRAMEBUFFER, in.target_fbo);
    glViewport(0, 0, out.x, out.y);
    // The resolve writes every pixel of the new history: the last-but-one history it replaces is
    // never read again (the pass reads the other one).
    DiscardOverwrittenColour(in.target_fbo, 1, out);
    Shader& s = *in.taa;
    s.Use();
    s.SetVec2("uTexel", 1.0f / static_cast<float>(out.x), 1.0f / static_cast<float>(out.y));
    s.SetVec2("uCurTexel", 1.0f / static_cast<float>(render.x), 1.0f / static_cast<float>(render.y));
    // Pixels become texture coordinates here: a jitter of 0.25 pixels across a 1280 wide render
    // sends about -0.000195.
    const glm::vec2 jitter = upscale ? -in.jitter_pixels / glm::vec2(render) : glm::vec2(0.0f);
    s.SetVec2("uJitter", jitter.x, jitter.y);
    s.SetInt("uUpscale", upscale ? 1 : 0);
    s.SetMat4("uInvCurViewProj", in.inv_cur_view_proj);
    s.SetMat4("uPrevViewProj", in.prev_view_proj);
    s.SetInt("uReset", in.reset ? 1 : 0);
    s.SetFloat("uBlend", in.blend);
    BindTexture2D(0, in.current);
    BindTexture2D(1, in.history);
    BindTexture2D(2, in.normal_motion);
    BindTexture2D(3, in.depth);
    glActiveTexture(GL_TEXTURE0);
    DrawFullscreenTriangle(in.fullscreen_vao);
}

void RunMotionBlur(const MotionBlurPassInputs& in) {
    if (!in.blur) return;
    const glm::ivec2 out = glm::max(in.output_size, glm::ivec2(1));
    ScreenPassState();
    glBindFramebuffer(GL_FRAMEBUFFER, in.target_fbo);
    glViewport(0, 0, out.x, out.y);
    Shader& s = *in.blur;
    s.Use();
    s.SetMat4("uInvCurViewProj", in.inv_cur_view_proj);
    s.SetMat4("uPrevViewProj", in.prev_view_proj);
    s.SetFloat("uShutter", in.shutter);
    s.SetVec2("uTexel", 1.0f / static_cast<float>(out.x), 1.0f / static_cast<float>(out.y));
    // The cap follows the height, so a blur spans the same share of the picture at any resolution:
    // 1080 rows allow 43.2 pixels.
    s.SetFloat("uMaxPixels", static_cast<float>(out.y) * 0.04f);
    s.SetInt("uFrame", static_cast<int>(in.frame % 1024u));
    s.SetInt("uSkyMotion", in.sky_motion ? 1 : 0);
    BindTexture2D(0, in.colour);
    BindTexture2D(1, in.normal_motion);
    BindTexture2D(2, in.depth);
    glActiveTexture(GL_TEXTURE0);
    DrawFullscreenTriangle(in.fullscreen_vao);
}

} // namespace kx
