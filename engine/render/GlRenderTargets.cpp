// Extra views of the OpenGL renderer: the scripts' render targets and capture shots. Each is a
// whole frame of the scene drawn from another camera into a framebuffer of its own, between the
// main view's frames: it swaps in screen targets of its own and leaves the main view's temporal
// history, exposure adaptation and read-back as it found them.
#include <utility>
#include <vector>

#include "render_data/GlLoader.h"
#include "render/Renderer.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"

namespace kx {

namespace {

// What one extra view changes of the renderer, put back after it.
struct ExtraViewState {
    // Temporal and exposure state of the main view.
    int32_t history_index = 0;
    bool history_valid = false, focus_valid = false, no_history = false, last_ortho = false;
    bool have_last_camera = false, taa_history_valid = false;
    glm::vec3 last_position{0.0f}, last_forward{0.0f, 0.0f, -1.0f};
    glm::mat4 last_view_proj{1.0f};
    ExposureState exposure;
    int32_t adapt_current = 0, focus_current = 0;
    // Settings the view draws without.
    int32_t aa = 0;
    float render_scale = 1.0f;
    int32_t upscaler = 0;
    bool path_tracing = false, vrs = false, motion_blur = false, dof = false, readback_request = false;
    bool shadows = false, sun_shadows = false, ssao = false, ssr = false, volumetrics = false;
    bool hide_camera_bones = true, primary_view = true;
    uint32_t output_framebuffer = 0;
};

ExtraViewState SaveViewState(const Renderer& r) {
    ExtraViewState s;
    const GlFrame& f = r.frame;
    s.history_index = f.history_index;
    s.history_valid = f.history_valid;
    s.focus_valid = f.focus_valid;
    s.no_history = f.no_history;
    s.last_ortho = f.last_ortho;
    s.have_last_camera = f.have_last_camera;
    s.last_position = f.last_position;
    s.last_forward = f.last_forward;
    s.last_view_proj = f.last_view_proj;
    s.exposure = f.exposure;
    s.taa_history_valid = r.taa_history_valid;
    s.adapt_current = r.adapt_current;
    s.focus_current = r.focus_current;
    s.aa = r.aa;
    s.render_scale = r.render_scale;
    s.upscaler = r.upscaler;
    s.path_tracing = r.path_tracing;
    s.vrs = r.vrs;
    s.motion_blur = r.motion_blur;
    s.dof = r.dof;
    s.readback_request = r.readback_request;
    s.shadows = r.shadows;
    s.sun_shadows = r.sun_shadows;
    s.ssao = r.ssao;
    s.ssr = r.ssr;
    s.volumetrics = r.volumetrics;
    s.hide_camera_bones = r.hide_camera_bones;
    s.primary_view = r.primary_view;
    s.output_framebuffer = r.output_framebuffer;
    return s;
}

void RestoreViewState(Renderer& r, const ExtraViewState& s) {
    GlFrame& f = r.frame;
    f.history_index = s.history_index;
    f.history_valid = s.history_valid;
    f.focus_valid = s.focus_valid;
    f.no_history = s.no_history;
    f.last_ortho = s.last_ortho;
    f.have_last_camera = s.have_last_camera;
    f.last_position = s.last_position;
    f.last_forward = s.last_forward;
    f.last_view_proj = s.last_view_proj;
    f.exposure = s.exposure;
    r.taa_history_valid = s.taa_history_valid;
    r.adapt_current = s.adapt_current;
    r.focus_current = s.focus_current;
    r.aa = s.aa;
    r.render_scale = s.render_scale;
    r.upscaler = s.upscaler;
    r.path_tracing = s.path_tracing;
    r.vrs = s.vrs;
    r.motion_blur = s.motion_blur;
    r.dof = s.dof;
    r.readback_request = s.readback_request;
    r.shadows = s.shadows;
    r.sun_shadows = s.sun_shadows;
    r.ssao = s.ssao;
    r.ssr = s.ssr;
    r.volumetrics = s.volumetrics;
    r.hide_camera_bones = s.hide_camera_bones;
    r.primary_view = s.primary_view;
    r.output_framebuffer = s.output_framebuffer;
}

// An extra view keeps no history and draws at full size without the effects that need one; the
// reduced settings leave out shadows, SSAO, SSR, volumetrics and TAA too. It is never the first
// person's view (their hidden bones show), and objects hidden from the camera stay hidden unless
// `keep_hidden` is off.
void UseExtraViewSettings(Renderer& r, bool low_quality, bool keep_hidden) {
    GlFrame& f = r.frame;
    f.history_valid = false;
    f.focus_valid = false;
    f.no_history = true;
    f.have_last_camera = false;
    r.taa_history_valid = false;
    r.render_scale = 1.0f;
    r.upscaler = 0;
    r.path_tracing = r.vrs = r.motion_blur = r.dof = r.readback_request = false;
    r.primary_view = false;
    r.hide_camera_bones = keep_hidden;
    if (!low_quality) return;
    r.shadows = r.sun_shadows = r.ssao = r.ssr = r.volumetrics = false;
    if (r.aa == 2) r.aa = 0;
}

// One extra view drawn into `framebuffer` with the set of screen targets `own` swapped in.
void DrawExtraView(Renderer& r, Scene& scene, const Camera& camera, uint32_t framebuffer, glm::ivec2 size,
                   Renderer::ScreenTargets& own) {
    r.output_framebuffer = framebuffer;
    r.SwapTargets(own);
    // The frame's clock and simulations move with the main view alone.
    r.Render(scene, camera, size, 0.0f);
    r.SwapTargets(own);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The screen targets of textures that died go with them.
void DropDeadTargets(Renderer& r) {
    for (auto it = r.own_targets.begin(); it != r.own_targets.end();) {
        if (!it->second.texture.expired()) {
            ++it;
            continue;
        }
        r.SwapTargets(it->second.set);
        r.ReleaseTargets();
        r.SwapTargets(it->second.set);
        it = r.own_targets.erase(it);
    }
}

// The drawn picture into the sampled texture, with its mipmaps. A framebuffer's rows run from the
// bottom up, a texture's from the top down as the files of the level's pictures have them (its
// first row is the top of the picture at v = 0): the copy turns it over.
void CopyIntoSampledTexture(const Texture& texture) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, texture.draw_fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, texture.target_fbo);
    glBlitFramebuffer(0, 0, texture.width, texture.height, 0, texture.height, texture.width, 0, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, texture.gl_name);
    glGenerateMipmap(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
}

} // namespace

bool Renderer::RenderToTarget(Scene& scene, const Camera& camera, const std::shared_ptr<Texture>& texture,
                              bool low_quality) {
    if (!HoldsGlObjects() || !texture || !texture->draw_fbo || !texture->target_fbo) return false;
    DropDeadTargets(*this);
    OwnTargets& own = own_targets[texture.get()];
    own.texture = texture;
    const ExtraViewState saved = SaveViewState(*this);
    UseExtraViewSettings(*this, low_quality, saved.hide_camera_bones);
    DrawExtraView(*this, scene, camera, texture->draw_fbo, {texture->width, texture->height}, own.set);
    RestoreViewState(*this, saved);
    CopyIntoSampledTexture(*texture);
    return true;
}

void Renderer::RenderToView(Scene& scene, const Camera& camera, uint32_t framebuffer, glm::ivec2 size) {
    if (!HoldsGlObjects()) return;
    const ExtraViewState saved = SaveViewState(*this);
    UseExtraViewSettings(*this, false, false);
    DrawExtraView(*this, scene, camera, framebuffer, size, view_targets);
    RestoreViewState(*this, saved);
}

uint32_t Renderer::ViewShotFramebuffer(glm::ivec2 size) {
    if (view_shot_fbo && view_shot_size == size) return view_shot_fbo;
    if (view_shot_fbo) glDeleteFramebuffers(1, &view_shot_fbo);
    if (view_shot_texture) glDeleteTextures(1, &view_shot_texture);
    view_shot_texture = MakeTexture2D(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, size, GL_LINEAR);
    glGenFramebuffers(1, &view_shot_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, view_shot_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, view_shot_texture, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    view_shot_size = size;
    return view_shot_fbo;
}

void Renderer::ReleaseOwnTargets() {
    if (view_shot_fbo) glDeleteFramebuffers(1, &view_shot_fbo);
    if (view_shot_texture) glDeleteTextures(1, &view_shot_texture);
    view_shot_fbo = view_shot_texture = 0;
    view_shot_size = glm::ivec2(0);
    for (auto& [texture, own] : own_targets) {
        SwapTargets(own.set);
        ReleaseTargets();
        SwapTargets(own.set);
    }
    own_targets.clear();
    SwapTargets(view_targets);
    ReleaseTargets();
    SwapTargets(view_targets);
}

} // namespace kx
