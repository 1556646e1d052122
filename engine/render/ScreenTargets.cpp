// The OpenGL renderer's screen targets and the decal texture array.
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/Log.h"
#include "render_data/GlLoader.h"
#include "render/Renderer.h"
#include "render_data/Texture.h"

namespace kx {

namespace {

// Rounds down but never below 1, since a framebuffer attachment can't have a side of 0: 135 gives
// 67, and 1 stays 1.
glm::ivec2 Half(glm::ivec2 size) {
    return {std::max(1, size.x / 2), std::max(1, size.y / 2)};
}

// Binds a new framebuffer with the given colour textures (attachments 0, 1, ...) and depth
// texture (0: none).
uint32_t Framebuffer(std::initializer_list<uint32_t> colours, uint32_t depth) {
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    // Room for eight colour attachments, so a list must not be longer; the G-buffer's four are the
    // most used here.
    GLenum buffers[8] = {};
    GLsizei n = 0;
    for (uint32_t tex : colours) {
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + n, GL_TEXTURE_2D, tex, 0);
        buffers[n] = GL_COLOR_ATTACHMENT0 + n;
        ++n;
    }
    if (depth) glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depth, 0);
    // A new framebuffer already draws to attachment 0, so the draw buffers are set only when there
    // are more. The setting is kept in the framebuffer object.
    if (n > 1) glDrawBuffers(n, buffers);
    // The default draw and read buffer is colour attachment 0, which a depth-only framebuffer
    // lacks; older OpenGL rules call it incomplete unless both are set to none.
    if (n == 0) {
        glDrawBuffer(GL_NONE);
        glReadBuffer(GL_NONE);
    }
    return fbo;
}

// Tests whichever framebuffer is bound, so it has to follow Framebuffer before anything else is
// bound. A failure is only logged: the caller goes on and keeps the names.
void Check(const char* message) {
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) Log(LogLevel::Error, "%s", message);
}

// A colour target: texture of the format and size, and a framebuffer on it, checked.
void ColourTarget(GLenum internalFormat, glm::ivec2 size, GLenum filter, uint32_t& texture, uint32_t& fbo) {
    // GL_RGBA and GL_HALF_FLOAT describe client pixels, of which there are none; the storage
    // follows internalFormat alone.
    texture = MakeTexture2D(internalFormat, GL_RGBA, GL_HALF_FLOAT, size, filter);
    fbo = Framebuffer({texture}, 0);
    Check("Framebuffer incomplete");
}

// Nearest filtering, so a read gives one stored depth and not a blend of neighbours. No comparison
// mode is set, so shaders read plain depth values.
uint32_t DepthTexture(glm::ivec2 size) {
    return MakeTexture2D(GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, size, GL_NEAREST);
}

// OpenGL ignores the name 0 when deleting, so targets that the current mode never made can be
// listed too. Zeroing each name makes a second release do nothing.
void DeleteTextures(std::initializer_list<uint32_t*> names) {
    for (uint32_t* n : names) {
        glDeleteTextures(1, n);
        *n = 0;
    }
}
void DeleteFramebuffers(std::initializer_list<uint32_t*> names) {
    for (uint32_t* n : names) {
        glDeleteFramebuffers(1, n);
        *n = 0;
    }
}

constexpr int32_t kDecalSize = 512;
// The full chain for a side of 512: 512, 256, 128 and so on down to 1 is ten levels. The two
// constants must change together, as glTexStorage3D refuses more levels than the size allows.
constexpr int32_t kDecalLevels = 10;

} // namespace

// Only level 0 is defined, so `filter` must not be a mipmap filter, or the texture would be
// incomplete when sampled. The new texture stays bound to the active unit.
uint32_t MakeTexture2D(uint32_t internalFormat, uint32_t format, uint32_t type, glm::ivec2 size, uint32_t filter) {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), size.x, size.y, 0, format, type, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return tex;
}

uint32_t MakeArrayTexture(int32_t width, int32_t height, int32_t layers, uint32_t filter) {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D_ARRAY, tex);
    // At least one layer is made, so a count of 0 still gives a texture that has an image.
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA16F, width, height, std::max(1, layers), 0, GL_RGBA, GL_HALF_FLOAT,
                 nullptr);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return tex;
}

// Only mode 2 scales, and its setting is held to 0.5 .. 1: 0.3 draws at 0.5 and 1.4 at 1.
float Renderer::RenderScale() const { return aa == 2 ? std::clamp(render_scale, 0.5f, 1.0f) : 1.0f; }

glm::ivec2 Renderer::RenderSize(glm::ivec2 output) const {
    // Each side is rounded to the nearest pixel, halves upward, and kept at 1 or more: 1366x768 at
    // a scale of 0.75 is 1024.5 by 576, which gives 1025x576.
    const double scale = RenderScale();
    return {std::max(1L, std::lround(static_cast<double>(output.x) * scale)),
            std::max(1L, std::lround(static_cast<double>(output.y) * scale))};
}

void Renderer::PrepareTargets(glm::ivec2 output) { EnsureTargets(output, RenderSize(output)); }

void Renderer::EnsureTargets(glm::ivec2 output, glm::ivec2 render) {
    ScreenTargets& t = targets;
    // Clamped before the comparison below, so an output of 0x0 is remembered as 1x1 and the next
    // such call finds its targets instead of remaking them.
    output = glm::max(output, glm::ivec2(1));
    render = glm::max(render, glm::ivec2(1));
    if (t.output_size == output && t.render_size == render && t.aa_mode == aa) return;
    // Must come before the new key is stored, because it resets the sizes and the mode. It also
    // drops the fluid targets, whose splat framebuffer uses the G-buffer depth deleted here.
    ReleaseTargets();
    t.output_size = output;
    t.render_size = render;
    t.aa_mode = aa;
    // The new history textures hold undefined texels, so the next frame must not blend with them.
    taa_history_valid = false;
    // R and hR size the targets that belong to drawing the scene, O and hO those of the finished
    // picture. A 1920x1080 output at a scale of 0.5 gives R 960x540, hR 480x270 and hO 960x540.
    const glm::ivec2 R = render, O = output, hR = Half(render), hO = Half(output);

    // Mode 1 makes the multisampled pair and leaves the G-buffer names at 0; every other mode does
    // the reverse. What follows the branch is made in all modes.
    if (aa == 1) {
        const GLsizei samples = std::max(1, msaa_samples);
        glGenFramebuffers(1, &t.msaa_fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, t.msaa_fbo);
        // Shaders can't sample a renderbuffer, so the picture has to be resolved into
        // resolve_texture before later passes read it. Colour and depth need the same sample count
        // for the framebuffer to be complete.
        glGenRenderbuffers(1, &t.msaa_color);
        glBindRenderbuffer(GL_RENDERBUFFER, t.msaa_color);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA16F, R.x, R.y);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, t.msaa_color);
        glGenRenderbuffers(1, &t.msaa_depth);
        glBindRenderbuffer(GL_RENDERBUFFER, t.msaa_depth);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT32F, R.x, R.y);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, t.msaa_depth);
        glBindRenderbuffer(GL_RENDERBUFFER, 0);
        Check("MSAA framebuffer incomplete");
        ColourTarget(GL_RGBA16F, R, GL_LINEAR, t.resolve_texture, t.resolve_fbo);
    } else {
        t.gbuffer_color = MakeTexture2D(GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, R, GL_LINEAR);
        t.gbuffer_specular = MakeTexture2D(GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, R, GL_NEAREST);
        t.gbuffer_reflection = MakeTexture2D(GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, R, GL_NEAREST);
        t.gbuffer_normal = MakeTexture2D(GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, R, GL_NEAREST);
        t.gbuffer_depth = DepthTexture(R);
        // The order of the list is the order of the attachments, so it decides which shader output
        // lands in which texture.
        t.gbuffer_fbo = Framebuffer({t.gbuffer_color, t.gbuffer_specular, t.gbuffer_reflection, t.gbuffer_normal},
                                    t.gbuffer_depth);
        Check("Scene framebuffer incomplete");
        ColourTarget(GL_RGBA16F, hR, GL_LINEAR, t.ssr_texture, t.ssr_fbo);
        ColourTarget(GL_RGBA16F, hR, GL_LINEAR, t.ssr_blur_texture, t.ssr_blur_fbo);
        ColourTarget(GL_RGBA16F, R, GL_LINEAR, t.sss_texture, t.sss_fbo);
        // The G-buffer's colour on its own. A pass drawing here can sample the G-buffer's depth
        // and normals, which would be a feedback loop while they are attached. It owns no texture.
        t.color_only_fbo = Framebuffer({t.gbuffer_color}, 0);
        Check("Framebuffer incomplete");
        // Two of them, since a texture can't safely be sampled while it is drawn into: one can be
        // read while the other is written. The post and AO targets come in pairs for the same
        // reason.
        for (int i = 0; i < 2; ++i) ColourTarget(GL_RGBA16F, O, GL_LINEAR, t.history_texture[i], t.history_fbo[i]);
    }

    t.prepass_depth = DepthTexture(R);
    t.prepass_fbo = Framebuffer({}, t.prepass_depth);
    Check("Framebuffer incomplete");
    ColourTarget(GL_RGBA16F, hR, GL_LINEAR, t.fog_texture, t.fog_fbo);
    t.mirror_color = MakeTexture2D(GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, hR, GL_LINEAR);
    t.mirror_depth = DepthTexture(hR);
    t.mirror_fbo = Framebuffer({t.mirror_color}, t.mirror_depth);
    Check("Framebuffer incomplete");

    // The scene behind glass, blurred by mip level.
    t.scene_copy_levels = std::min(7, static_cast<int32_t>(std::floor(std::log2(static_cast<double>(std::max(R.x, R.y))))) + 1);
    glGenTextures(1, &t.scene_copy_texture);
    glBindTexture(GL_TEXTURE_2D, t.scene_copy_texture);
    // The level count is capped at 7 and at what the size allows. 1920x1080 could have 11 and gets
    // 7, down to 30x16; 20x10 gets 5. Storage only: the levels hold nothing until a frame fills
    // them.
    glTexStorage2D(GL_TEXTURE_2D, t.scene_copy_levels, GL_RGBA16F, R.x, R.y);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    t.scene_copy_fbo = Framebuffer({t.scene_copy_texture}, 0);
    Check("Framebuffer incomplete");

    ColourTarget(GL_RGBA16F, hO, GL_LINEAR, t.half_texture, t.half_fbo);
    for (int i = 0; i < 2; ++i) ColourTarget(GL_RGBA16F, O, GL_LINEAR, t.post_texture[i], t.post_fbo[i]);
    for (int i = 0; i < 2; ++i) {
        t.ao_texture[i] = MakeTexture2D(GL_RG8, GL_RG, GL_UNSIGNED_BYTE, hR, GL_LINEAR);
        t.ao_fbo[i] = Framebuffer({t.ao_texture[i]}, 0);
        Check("Framebuffer incomplete");
    }
    // Halves from half the output size while both sides are at least 8, six levels at most.
    // 1920x1080 gives 960x540, 480x270, 240x135, 120x67, 60x33 and 30x16. An output with a side
    // under 16 gets no level, so the three lists can be empty.
    glm::ivec2 level = hO;
    while (t.bloom_sizes.size() < 6 && level.x >= 8 && level.y >= 8) {
        const uint32_t tex = MakeTexture2D(GL_R11F_G11F_B10F, GL_RGB, GL_FLOAT, level, GL_LINEAR);
        t.bloom_textures.push_back(tex);
        t.bloom_fbos.push_back(Framebuffer({tex}, 0));
        t.bloom_sizes.push_back(level);
        Check("Framebuffer incomplete");
        level = Half(level);
    }
    // The helpers leave the last framebuffer and texture they made bound; a caller has to bind its
    // own target after this.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void Renderer::EnsureFluidTargets(glm::ivec2 render) {
    ScreenTargets& t = targets;
    // The size alone is enough to compare: when EnsureTargets remakes the G-buffer, ReleaseTargets
    // has already dropped this set, so a splat framebuffer found here still has the current depth
    // texture.
    if (t.fluid_size == render && t.fluid_splat_fbo) return;
    ReleaseFluidTargets();
    t.fluid_size = render;
    t.fluid_depth = MakeTexture2D(GL_R32F, GL_RED, GL_FLOAT, render, GL_NEAREST);
    t.fluid_thickness = MakeTexture2D(GL_R16F, GL_RED, GL_HALF_FLOAT, render, GL_NEAREST);
    t.fluid_motion = MakeTexture2D(GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, render, GL_NEAREST);
    // The depth attachment is borrowed from the G-buffer, so EnsureTargets must have made one
    // first, and ReleaseFluidTargets leaves it alone. With it, the splats can be tested against
    // the scene's depth.
    t.fluid_splat_fbo = Framebuffer({t.fluid_depth, t.fluid_thickness, t.fluid_motion}, t.gbuffer_depth);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        Log(LogLevel::Error, "Fluid framebuffer incomplete");
    for (int i = 0; i < 2; ++i) {
        t.fluid_smooth_texture[i] = MakeTexture2D(GL_RG32F, GL_RG, GL_FLOAT, render, GL_NEAREST);
        t.fluid_smooth_fbo[i] = Framebuffer({t.fluid_smooth_texture[i]}, 0);
        Check("Framebuffer incomplete");
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void Renderer::ReleaseFluidTargets() {
    ScreenTargets& t = targets;
    DeleteFramebuffers({&t.fluid_splat_fbo, &t.fluid_smooth_fbo[0], &t.fluid_smooth_fbo[1]});
    DeleteTextures({&t.fluid_depth, &t.fluid_thickness, &t.fluid_motion, &t.fluid_smooth_texture[0],
                    &t.fluid_smooth_texture[1]});
    t.fluid_size = glm::ivec2(0);
}

void Renderer::ReleaseTargets() {
    ScreenTargets& t = targets;
    // First, while the G-buffer depth that the splat framebuffer refers to still exists.
    ReleaseFluidTargets();
    DeleteFramebuffers({&t.msaa_fbo, &t.resolve_fbo, &t.prepass_fbo, &t.gbuffer_fbo, &t.ssr_fbo, &t.ssr_blur_fbo,
                        &t.sss_fbo, &t.color_only_fbo, &t.history_fbo[0], &t.history_fbo[1], &t.fog_fbo,
                        &t.mirror_fbo, &t.scene_copy_fbo, &t.post_fbo[0], &t.post_fbo[1], &t.half_fbo, &t.ao_fbo[0],
                        &t.ao_fbo[1]});
    glDeleteRenderbuffers(1, &t.msaa_color);
    glDeleteRenderbuffers(1, &t.msaa_depth);
    t.msaa_color = t.msaa_depth = 0;
    DeleteTextures({&t.resolve_texture, &t.prepass_depth, &t.gbuffer_color, &t.gbuffer_specular,
                    &t.gbuffer_reflection, &t.gbuffer_normal, &t.gbuffer_depth, &t.ssr_texture, &t.ssr_blur_texture,
                    &t.sss_texture, &t.history_texture[0], &t.history_texture[1], &t.fog_texture, &t.mirror_color,
                    &t.mirror_depth, &t.scene_copy_texture, &t.post_texture[0], &t.post_texture[1], &t.half_texture,
                    &t.ao_texture[0], &t.ao_texture[1]});
    if (!t.bloom_fbos.empty()) glDeleteFramebuffers(static_cast<GLsizei>(t.bloom_fbos.size()), t.bloom_fbos.data());
    if (!t.bloom_textures.empty())
        glDeleteTextures(static_cast<GLsizei>(t.bloom_textures.size()), t.bloom_textures.data());
    t.bloom_fbos.clear();
    t.bloom_textures.clear();
    t.bloom_sizes.clear();
    t.scene_copy_levels = 0;
    // Sizes of 0 and a mode of -1 match no request, as EnsureTargets clamps its sizes to 1 or
    // more, so the next call always builds.
    t.render_size = t.output_size = glm::ivec2(0);
    t.aa_mode = -1;
}

// Exchanges names and lists only, with no OpenGL call; a second swap with the same set puts things
// back. taa_history_valid isn't part of a set, and EnsureTargets clears it whichever set is in, so
// a caller that needs it must keep it itself.
void Renderer::SwapTargets(ScreenTargets& other) {
    std::swap(targets, other);
}

namespace {

// A slot of this picture while it lives, else npos.
size_t FindDecalSlot(const std::vector<Renderer::DecalSlot>& slots, const Texture* texture) {
    // The address alone isn't enough: a new texture can be allocated where a dead one was, and the
    // expired check keeps it from being given the dead one's slot.
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i].identity == texture && !slots[i].texture.expired()) return i;
    return static_cast<size_t>(-1);
}

// The decal array's two compute programs, linked on first use: the resampler and the mip
// maker. False (both let go) when either can't be linked.
bool LinkDecalPrograms(Shader& resample, Shader& mips) {
    if (resample.program != 0 && mips.program != 0) return true;
    if (LinkGlComputeProgram(resample, "tex_to_layer.comp") && LinkGlComputeProgram(mips, "layer_mips.comp")) return true;
    // Both are dropped even if one linked, so a later call starts again with the pair.
    resample.Release();
    mips.Release();
    return false;
}

// Level 0 of each listed layer: its picture resampled to the layer's size, from the picture's
// mip level nearest the reduction.
void ResampleDecalPictures(Shader& program, uint32_t array, const std::vector<Renderer::DecalSlot>& slots,
                           const std::vector<size_t>& layers) {
    program.Use();
    program.SetInt("uSize", kDecalSize);
    // Bound as a layered image, so the shader sees the whole array and uLayer picks the layer to
    // write.
    glBindImageTexture(0, array, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA16F);
    for (size_t i : layers) {
        // The lock keeps the picture alive through its dispatch; a dead one is skipped and its
        // layer left unwritten.
        const std::shared_ptr<Texture> live = slots[i].texture.lock();
        if (!live) continue;
        program.SetInt("uLayer", static_cast<int>(i));
        live->Bind(0);
        // 512 / 8 is 64 groups a side, which covers the layer with groups of 8x8 texels.
        glDispatchCompute(kDecalSize / 8, kDecalSize / 8, 1);
    }
}

// The listed layers' mip levels, each from the one above it, as the driver's mipmap
// generation would make them but for these layers alone (llvmpipe's takes about 18 ms for the
// whole array, however few layers are new).
void MakeDecalLayerMips(Shader& program, uint32_t array, const std::vector<size_t>& layers) {
    if (layers.empty()) return;
    program.Use();
    for (int32_t level = 1; level < kDecalLevels; ++level) {
        const int32_t size = kDecalSize >> level;
        // Each level reads what the dispatches before it wrote, and image writes aren't visible to
        // later shaders without a barrier. At level 1 this waits for the resampled pictures. One
        // barrier a level is enough, since the layers don't read each other.
        glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
        glBindImageTexture(0, array, level - 1, GL_TRUE, 0, GL_READ_ONLY, GL_RGBA16F);
        glBindImageTexture(1, array, level, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA16F);
        program.SetInt("uSize", size);
        for (size_t i : layers) {
            program.SetInt("uLayer", static_cast<int>(i));
            // Rounded up so that small levels still get a group: 256 gives 32, while 4 and 1 give
            // 1, where plain division would give 0 and leave them unwritten.
            glDispatchCompute((size + 7) / 8, (size + 7) / 8, 1);
        }
    }
    glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
}

} // namespace

// The layer number is the index in decal_slots. Slots aren't moved here and one is reused only
// after its picture has died, so a living picture keeps its layer even when the array grows.
int32_t Renderer::DecalLayer(const std::shared_ptr<Texture>& texture) {
    if (!texture) return -1;
    const size_t known = FindDecalSlot(decal_slots, texture.get());
    if (known != static_cast<size_t>(-1)) return static_cast<int32_t>(known);

    // A picture with nothing on the GPU or of a size no picture of a level has can't be
    // resampled into a layer: refused once, then drawn without it.
    if (FindDecalSlot(refused_decals, texture.get()) != static_cast<size_t>(-1)) return -1;
    if (texture->gl_name == 0 || texture->width < 1 || texture->height < 1 || texture->width > kMaxDecalSide ||
        texture->height > kMaxDecalSide) {
        Log(LogLevel::Warn, "A decal or lamp cookie picture of %dx%d can't be used (it needs an image of 1 to %d pixels a "
                     "side): it's drawn without it",
            texture->width, texture->height, kMaxDecalSide);
        // Refusals of dead pictures are cleared whenever one is added, which keeps the list from
        // growing with pictures long gone.
        std::erase_if(refused_decals, [](const DecalSlot& d) { return d.texture.expired(); });
        refused_decals.push_back(DecalSlot{texture, texture.get()});
        return -1;
    }
    // Before a slot is claimed, so a failed link leaves no picture listed with a layer that was
    // never written.
    if (!LinkDecalPrograms(decal_program, decal_mips_program)) return -1;
    size_t slot = decal_slots.size();
    // The first slot whose picture has died is taken over, so the array grows only when all its
    // slots are in use.
    for (size_t i = 0; i < decal_slots.size(); ++i)
        if (decal_slots[i].texture.expired()) {
            slot = i;
            break;
        }
    if (slot == decal_slots.size()) {
        // The array holds as many layers as the device allows, and no more.
        GLint maxLayers = 0;
        glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &maxLayers);
        // Checked before the slot is added, so the slot count never passes the device's limit and
        // the clamped capacity below always has room for it.
        if (static_cast<GLint>(decal_slots.size()) >= std::max(maxLayers, 1)) {
            if (!decal_array_full_warned) {
                Log(LogLevel::Warn, "The decal picture array is full (%d pictures): further decal pictures are drawn without them",
                    maxLayers);
                decal_array_full_warned = true;
            }
            return -1;
        }
        decal_slots.emplace_back();
    }
    // Only a weak reference is kept: the array doesn't hold a picture alive.
    decal_slots[slot].texture = texture;
    decal_slots[slot].identity = texture.get();

    std::vector<size_t> fill;
    if (static_cast<int32_t>(decal_slots.size()) > decal_capacity) {
        GLint maxLayers = 0;
        glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &maxLayers);
        // Starts at 8 and doubles up to the device's limit: the ninth slot takes it from 8 to 16.
        // Slots are added one at a time, so one doubling is enough.
        decal_capacity = std::min<int32_t>(std::max<int32_t>(8, 2 * decal_capacity), std::max(maxLayers, 1));
        // Storage made by glTexStorage3D can't be resized, so the array is deleted and made anew,
        // and every listed picture has to be resampled into it. The name can change here, so
        // decal_array must be read after this call.
        glDeleteTextures(1, &decal_array);
        glGenTextures(1, &decal_array);
        glBindTexture(GL_TEXTURE_2D_ARRAY, decal_array);
        glTexStorage3D(GL_TEXTURE_2D_ARRAY, kDecalLevels, GL_RGBA16F, kDecalSize, kDecalSize, decal_capacity);
        glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
        for (size_t i = 0; i < decal_slots.size(); ++i) fill.push_back(i);
    } else {
        fill.push_back(slot);
    }

    // Slots whose picture has died have nothing to resample; left in the list, their mip levels
    // would be made from undefined texels. The new slot stays, as the caller holds its picture.
    std::erase_if(fill, [this](size_t i) { return decal_slots[i].texture.expired(); });
    ResampleDecalPictures(decal_program, decal_array, decal_slots, fill);
    MakeDecalLayerMips(decal_mips_program, decal_array, fill);
    // Makes the image writes visible to the draws that sample the array and to later image access;
    // without it they could read old texels.
    glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    return static_cast<int32_t>(slot);
}

} // namespace kx
