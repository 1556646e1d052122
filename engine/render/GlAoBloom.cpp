#include "render/GlAoBloom.h"

#include <algorithm>

#include <glm/glm.hpp>

#include "render_data/GlLoader.h"
#include "render/Renderer.h"
#include "render/Shader.h"

namespace kx {

void DrawFullscreenTriangle(uint32_t vao) {
    glBindVertexArray(vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindVertexArray(0);
}

void ScreenPassState() {
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
}

void DiscardOverwrittenColour(uint32_t fbo, int colours, glm::ivec2 size) {
    if (!glInvalidateSubFramebuffer || colours < 1 || size.x < 1 || size.y < 1) return;
    static const GLenum kAttachments[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2,
                                           GL_COLOR_ATTACHMENT3};
    const GLenum window = GL_COLOR;
    // Only the rectangle the pass writes: a window or target larger than the output keeps the rest.
    glInvalidateSubFramebuffer(GL_DRAW_FRAMEBUFFER, fbo ? std::min(colours, 4) : 1, fbo ? kAttachments : &window, 0, 0,
                               size.x, size.y);
}

void BindTexture2D(int unit, uint32_t texture) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    glBindTexture(GL_TEXTURE_2D, texture);
}

namespace {

// The view depth of a depth sample d as (x d + y) / (z d + w): the inverse projection's depth and w
// rows applied to (0, 0, 2d - 1, 1). For the projections a camera makes (perspective, off-centre or
// jittered, orthographic) those rows have no x or y terms, so this is the whole product's z / w.
glm::vec4 ViewDepthTerms(const glm::mat4& inverse) {
    return {2.0f * inverse[2][2], inverse[3][2] - inverse[2][2], 2.0f * inverse[2][3], inverse[3][3] - inverse[2][3]};
}

} // namespace

void RunAmbientOcclusion(const AoPassInputs& in) {
    if (!in.ssao || !in.blur) return;
    ScreenPassState();
    const glm::ivec2 half(std::max(1, in.render_size.x / 2), std::max(1, in.render_size.y / 2));
    const glm::vec2 fullTexel = 1.0f / glm::vec2(glm::max(in.render_size, glm::ivec2(1)));
    const glm::vec2 halfTexel = 1.0f / glm::vec2(half);
    const glm::mat4 inverse = glm::inverse(in.projection);
    const glm::vec4 viewDepth = ViewDepthTerms(inverse);

    glBindFramebuffer(GL_FRAMEBUFFER, in.raw_fbo);
    glViewport(0, 0, half.x, half.y);
    in.ssao->Use();
    in.ssao->SetMat4("uProj", in.projection);
    in.ssao->SetMat4("uInvProj", inverse);
    in.ssao->SetVec4("uViewDepth", viewDepth);
    in.ssao->SetVec2("uTexel", fullTexel.x, fullTexel.y);
    in.ssao->SetFloat("uRadius", in.radius);
    in.ssao->SetFloat("uIntensity", in.intensity);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, in.depth_texture);
    DrawFullscreenTriangle(in.fullscreen_vao);

    glBindFramebuffer(GL_FRAMEBUFFER, in.blurred_fbo);
    in.blur->Use();
    in.blur->SetVec2("uTexel", halfTexel.x, halfTexel.y);
    in.blur->SetMat4("uInvProj", inverse);
    in.blur->SetVec4("uViewDepth", viewDepth);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, in.raw_texture);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, in.depth_texture);
    DrawFullscreenTriangle(in.fullscreen_vao);
    glActiveTexture(GL_TEXTURE0);
}

void AmbientOcclusion(Renderer& r, const glm::mat4& projection) {
    AoPassInputs in;
    in.ssao = &r.ssao_program;
    in.blur = &r.blur;
    in.fullscreen_vao = r.fullscreen_vao;
    in.depth_texture = r.targets.prepass_depth;
    in.render_size = r.targets.render_size;
    in.raw_fbo = r.targets.ao_fbo[0];
    in.raw_texture = r.targets.ao_texture[0];
    in.blurred_fbo = r.targets.ao_fbo[1];
    in.projection = projection;
    in.radius = r.ao_radius;
    in.intensity = r.ao_intensity;
    RunAmbientOcclusion(in);
}

bool RunBloom(const BloomPassInputs& in) {
    if (!in.down || !in.up || !in.fbos || !in.textures || !in.sizes) return false;
    const size_t n = std::min({in.fbos->size(), in.textures->size(), in.sizes->size()});
    if (n == 0) return false;
    ScreenPassState();
    glActiveTexture(GL_TEXTURE0);

    in.down->Use();
    for (size_t i = 0; i < n; ++i) {
        const glm::ivec2 size = (*in.sizes)[i];
        const glm::ivec2 from = i == 0 ? in.source_size : (*in.sizes)[i - 1];
        glBindFramebuffer(GL_FRAMEBUFFER, (*in.fbos)[i]);
        glViewport(0, 0, size.x, size.y);
        // Each downsample writes its whole level (the upsamples after it add onto what it wrote).
        DiscardOverwrittenColour((*in.fbos)[i], 1, size);
        const glm::vec2 texel = 1.0f / glm::vec2(glm::max(from, glm::ivec2(1)));
        in.down->SetVec2("uTexel", texel.x, texel.y);
        in.down->SetInt("uFirst", i == 0 ? 1 : 0);
        glBindTexture(GL_TEXTURE_2D, i == 0 ? in.source : (*in.textures)[i - 1]);
        DrawFullscreenTriangle(in.fullscreen_vao);
    }

    in.up->Use();
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
    for (size_t i = n - 1; i >= 1; --i) {
        const glm::ivec2 size = (*in.sizes)[i - 1];
        glBindFramebuffer(GL_FRAMEBUFFER, (*in.fbos)[i - 1]);
        glViewport(0, 0, size.x, size.y);
        const glm::vec2 texel = 1.0f / glm::vec2((*in.sizes)[i]);
        in.up->SetVec2("uTexel", texel.x, texel.y);
        glBindTexture(GL_TEXTURE_2D, (*in.textures)[i]);
        DrawFullscreenTriangle(in.fullscreen_vao);
    }
    glDisable(GL_BLEND);
    return true;
}

bool Bloom(Renderer& r, uint32_t source) {
    BloomPassInputs in;
    in.down = &r.bloom_down;
    in.up = &r.bloom_up;
    in.fullscreen_vao = r.fullscreen_vao;
    in.source = source;
    in.source_size = r.targets.output_size;
    in.fbos = &r.targets.bloom_fbos;
    in.textures = &r.targets.bloom_textures;
    in.sizes = &r.targets.bloom_sizes;
    return RunBloom(in);
}

} // namespace kx
