#include "render/Renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Log.h"
#include "render_data/GlLoader.h"
#include "render/GlSky.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "render_data/Texture.h"
#include "shaders/ShaderTable.h"

namespace kx {

namespace {

constexpr const char* kLeanDefine = "#define KX_LEAN 1\n";
constexpr const char* kAreaDefine = "#define KX_AREA_LIGHTS 1\n";
constexpr const char* kExtrasDefine = "#define KX_EXTRAS 1\n";
constexpr const char* kPlainLookDefine = "#define KX_PLAIN_LOOK 1\n";

// A depth-only framebuffer on a depth texture (no draw or read buffer).
uint32_t DepthFramebuffer(uint32_t depthTexture) {
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depthTexture, 0);
    glDrawBuffer(GL_NONE);
    glReadBuffer(GL_NONE);
    return fbo;
}

// A colour framebuffer on one texture.
uint32_t ColourFramebuffer(uint32_t texture) {
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    return fbo;
}

// A 1 x 1 float texture filled with `texel` (nearest) and a framebuffer on it.
void FilledTarget(GLenum internalFormat, GLenum format, const float* texel, uint32_t& texture, uint32_t& fbo) {
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), 1, 1, 0, format, GL_FLOAT, texel);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    fbo = ColourFramebuffer(texture);
}

uint32_t MakeSampler(GLenum minFilter, GLenum magFilter) {
    GLuint s = 0;
    glGenSamplers(1, &s);
    glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minFilter));
    glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(magFilter));
    glSamplerParameteri(s, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(s, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(s, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    return s;
}

void DeleteTexture(uint32_t& name) {
    glDeleteTextures(1, &name);
    name = 0;
}
void DeleteFramebuffer(uint32_t& name) {
    glDeleteFramebuffers(1, &name);
    name = 0;
}
void DeleteBuffer(uint32_t& name) {
    glDeleteBuffers(1, &name);
    name = 0;
}

std::shared_ptr<Mesh> MakeUnitQuad() {
    std::vector<Vertex> v(4);
    const glm::vec2 corners[4] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
    const glm::vec2 uvs[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    for (int i = 0; i < 4; ++i) {
        v[i].position = glm::vec3(corners[i], 0.0f);
        v[i].normal = glm::vec3(0, 0, 1);
        v[i].uv = uvs[i];
        v[i].tangent = glm::vec4(1, 0, 0, 1);
        v[i].joints = glm::vec4(0.0f);
        v[i].weights = glm::vec4(0.0f);
        v[i].lightmap_uv = glm::vec2(-1.0f, -1.0f);
    }
    return std::make_shared<Mesh>(std::move(v), std::vector<uint32_t>{0, 1, 2, 0, 2, 3});
}

} // namespace

uint32_t MakeDepthFramebuffer(uint32_t depthTexture) { return DepthFramebuffer(depthTexture); }

uint32_t MakeShadowTexture(int32_t size, bool immutable) {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    if (immutable) glTexStorage2D(GL_TEXTURE_2D, 1, GL_DEPTH_COMPONENT32F, size, size);
    else
        glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, size, size, 0, GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    return tex;
}

Renderer::Renderer() = default;

Renderer::~Renderer() {
    if (pending_links_) {   // the side contexts' threads end before what they link into goes
        if (pending_links_->wait_variants) pending_links_->wait_variants();
        if (pending_links_->wait_rest) pending_links_->wait_rest();
    }
    if (!gl_live_) return;
    // Shutdown never ran, so the window (and its context) went first. The shared meshes and
    // textures this object drops must not reach OpenGL either; the context took their objects.
    GlRendererActive = false;
}

namespace {

constexpr const char* kFullscreen = "fullscreen.vert";

// The lit program's variants with area lights, with the material extras and with both. False
// at the first one that fails.
bool LinkLitVariants(Renderer& r) {
    const std::string d0 = (r.lean ? kLeanDefine : "") + shaders::LitStepsLeftOut();
    return LinkGlProgram(r.pbr_area, "pbr.vert", "pbr.frag", d0 + kAreaDefine) &&
           LinkGlProgram(r.pbr_extras, "pbr.vert", "pbr.frag", d0 + kExtrasDefine) &&
           LinkGlProgram(r.pbr_area_extras, "pbr.vert", "pbr.frag", d0 + kAreaDefine + kExtrasDefine);
}

// The scene's programs: the lit surfaces (in their four variants unless `variants` is false:
// they are linked elsewhere), depth, sky, tone mapping, ambient occlusion, bloom and particles
// (ribbons only when they link). False at the first one that fails.
bool LinkScenePrograms(Renderer& r, bool variants) {
    const std::string d0 = r.lean ? kLeanDefine : "";
    const char* full = kFullscreen;
    if (!LinkGlProgram(r.pbr, "pbr.vert", "pbr.frag", d0 + shaders::LitStepsLeftOut())) return false;
    if (variants && !LinkLitVariants(r)) return false;
    if (!LinkGlProgram(r.depth_only, "shadow.vert", "shadow.frag", {})) return false;
    if (!LinkGlProgram(r.sky_program, full, "sky.frag", d0)) return false;
    if (!LinkGlProgram(r.tonemap, full, "tonemap.frag", {})) return false;
    if (!LinkGlProgram(r.tonemap_plain, full, "tonemap.frag", kPlainLookDefine)) return false;
    if (!LinkGlProgram(r.ssao_program, full, "ssao.frag", {})) return false;
    if (!LinkGlProgram(r.blur, full, "blur.frag", {})) return false;
    if (!LinkGlProgram(r.bloom_down, full, "bloom_down.frag", {})) return false;
    if (!LinkGlProgram(r.bloom_up, full, "bloom_up.frag", {})) return false;
    if (!LinkGlProgram(r.particles, "particle.vert", "particle.frag", {})) return false;
    r.ribbons_available = LinkGlProgram(r.ribbons, "ribbon.vert", "particle.frag", {});
    return true;
}

// The compute programs: particles' simulation, keys and sort, the fluid, the light clusters,
// virtual-geometry culling and (where the driver has it) the shading-rate image.
bool LinkComputePrograms(Renderer& r) {
    if (!LinkGlComputeProgram(r.particle_sim, "particle_sim.comp")) return false;
    if (!LinkGlComputeProgram(r.particle_keys, "particle_keys.comp")) return false;
    if (!LinkGlComputeProgram(r.particle_sort, "particle_sort.comp")) return false;
    if (!LinkGlComputeProgram(r.fluid_sim, "fluid_sph.comp")) return false;
    if (!r.clusters.Init()) return false;
    if (!LinkGlComputeProgram(r.vg_cull, "vg_cull.comp")) return false;
    if (GlFeatures.variable_rate_shading && !LinkGlComputeProgram(r.vrs_program, "vrs.comp")) return false;
    return true;
}

// The screen passes after the scene: temporal resolve, reflections, subsurface, volumetrics,
// exposure, motion blur, depth of field and the fluid's surface.
bool LinkPostPrograms(Renderer& r) {
    const std::string d0 = r.lean ? kLeanDefine : "";
    const char* full = kFullscreen;
    if (!LinkGlProgram(r.taa, full, "taa.frag", d0)) return false;
    if (!LinkGlProgram(r.ssr_program, full, "ssr.frag", {})) return false;
    if (!LinkGlProgram(r.ssr_composite, full, "ssr_composite.frag", {})) return false;
    if (!LinkGlProgram(r.sss_program, full, "sss.frag", {})) return false;
    if (!LinkGlProgram(r.ssr_blur, full, "ssr_blur.frag", {})) return false;
    if (!LinkGlProgram(r.volumetric, full, "volumetric.frag", {})) return false;
    if (!LinkGlProgram(r.volumetric_apply, full, "volumetric_apply.frag", {})) return false;
    if (!LinkGlProgram(r.luminance, full, "luminance.frag", {})) return false;
    if (!LinkGlProgram(r.adapt, full, "adapt.frag", {})) return false;
    if (!LinkGlProgram(r.motion_blur_program, full, "motion_blur.frag", {})) return false;
    if (!LinkGlProgram(r.focus, full, "focus.frag", {})) return false;
    if (!LinkGlProgram(r.dof_program, full, "dof.frag", {})) return false;
    if (!LinkGlProgram(r.dof_composite, full, "dof_composite.frag", {})) return false;
    if (!LinkGlProgram(r.fluid_splat, "fluid_splat.vert", "fluid_splat.frag", {})) return false;
    if (!LinkGlProgram(r.fluid_smooth, full, "fluid_smooth.frag", {})) return false;
    if (!LinkGlProgram(r.fluid_surface, full, "fluid_surface.frag", {})) return false;
    return true;
}

// The exposure's and focus's small targets: the luminance chain (64 x 64 R16F with 7 levels),
// the adaptation pair (exposure multiplier 1, reference log luminance 0) and the focus pair (10 m).
void MakeExposureTargets(Renderer& r) {
    glGenTextures(1, &r.luminance_texture);
    glBindTexture(GL_TEXTURE_2D, r.luminance_texture);
    glTexStorage2D(GL_TEXTURE_2D, 7, GL_R16F, 64, 64);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    r.luminance_fbo = ColourFramebuffer(r.luminance_texture);
    const float adapt_start[2] = {1.0f, 0.0f};
    for (int i = 0; i < 2; ++i) FilledTarget(GL_RG32F, GL_RG, adapt_start, r.adapt_texture[i], r.adapt_fbo[i]);
    r.adapt_current = 0;
    const float focus_start = 10.0f;
    for (int i = 0; i < 2; ++i) FilledTarget(GL_R32F, GL_RED, &focus_start, r.focus_texture[i], r.focus_fbo[i]);
    r.focus_current = 0;
}

// The screen quad's vertex array and the unit quad mesh.
void MakeQuads(Renderer& r) {
    const float corners[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    glGenVertexArrays(1, &r.quad_vao);
    glBindVertexArray(r.quad_vao);
    glGenBuffers(1, &r.quad_vbo);
    glBindBuffer(GL_ARRAY_BUFFER, r.quad_vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(corners), corners, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), nullptr);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    r.unit_quad = MakeUnitQuad();
}

// The samplers, the particle buffers and the spare storage buffer's 64 KB.
void MakeSamplersAndBuffers(Renderer& r) {
    r.trilinear_sampler = MakeSampler(GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR);
    glSamplerParameterf(r.trilinear_sampler, GL_TEXTURE_MAX_ANISOTROPY, 8.0f);
    r.nearest_sampler = MakeSampler(GL_NEAREST, GL_NEAREST);
    glGenBuffers(4, r.particle_buffers);
    glGenBuffers(1, &r.spare_ssbo);
    // The raw-depth sampler (the lamp atlas read without comparison).
    r.raw_depth_sampler = MakeSampler(GL_NEAREST, GL_NEAREST);
    glSamplerParameteri(r.raw_depth_sampler, GL_TEXTURE_COMPARE_MODE, GL_NONE);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, r.spare_ssbo);
    glBufferData(GL_SHADER_STORAGE_BUFFER, 65536, nullptr, GL_DYNAMIC_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
}

// The shading-rate image's texel size: 0 without the feature or with a texel that isn't square.
int32_t ShadingRateTexel() {
    if (!GlFeatures.variable_rate_shading) return 0;
    GLint w = 0, h = 0;
    glGetIntegerv(GL_SHADING_RATE_IMAGE_TEXEL_WIDTH_NV, &w);
    glGetIntegerv(GL_SHADING_RATE_IMAGE_TEXEL_HEIGHT_NV, &h);
    return w == h ? w : 0;
}

// The default textures and the full-screen triangle's empty vertex array.
void MakeDefaults(Renderer& r) {
    r.white_srgb = Texture::FromColor(1, 1, 1, 1, true);
    r.white = Texture::FromColor(1, 1, 1, 1, false);
    r.flat_normal = Texture::FromColor(0.5f, 0.5f, 1, 1, false);
    r.black = Texture::FromColor(0, 0, 0, 1, false);
    glGenVertexArrays(1, &r.fullscreen_vao);
}

// The sun's shadow map: four cascade tiles of R x R.
void MakeSunShadowMap(Renderer& r) {
    r.shadow_resolution_in_use = r.shadow_resolution;
    r.sun_shadow_texture = MakeShadowTexture(2 * r.shadow_resolution, false);
    r.sun_shadow_fbo = DepthFramebuffer(r.sun_shadow_texture);
}

// The lamps' atlas and its static twin (unless KX_LAMP_STATIC is exactly "0").
void MakeLampAtlases(Renderer& r) {
    r.lamp_atlas_texture = MakeShadowTexture(4096, false);
    r.lamp_atlas_fbo = DepthFramebuffer(r.lamp_atlas_texture);
    const char* lamp_static = std::getenv("KX_LAMP_STATIC");
    if ((!lamp_static || std::strcmp(lamp_static, "0") != 0) && glCopyImageSubData) {
        r.static_atlas_texture = MakeShadowTexture(4096, true);
        r.static_atlas_fbo = DepthFramebuffer(r.static_atlas_texture);
    }
}

// The shadow maps (unless they wait for the frames that draw with them) and the shadow passes'
// timer queries.
void MakeShadowTargets(Renderer& r) {
    if (!r.shadow_maps_when_drawn) {
        MakeSunShadowMap(r);
        MakeLampAtlases(r);
    }
    glGenQueries(3, r.shadow_queries);
}

// The shadow maps this frame draws with that wait for it (each one made once).
void MakeDueShadowMaps(Renderer& r) {
    if (!r.shadow_maps_when_drawn) return;
    const bool sun_due = !r.sun_shadow_fbo, lamps_due = r.shadows && !r.lamp_atlas_fbo;
    if (!sun_due && !lamps_due) return;  // made on an earlier frame: nothing to ask the driver
    GLint framebuffer = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    if (sun_due) MakeSunShadowMap(r);
    if (lamps_due) MakeLampAtlases(r);
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
    glBindTexture(GL_TEXTURE_2D, 0);
}

// The texture units of the vertex stages' views of the model buffers (instance_models.glsl).
constexpr uint32_t kInstanceModelsUnit = 28, kPrevInstanceModelsUnit = 29;

// `texture` made a view of `buffer`'s floats, four to a texel, and bound on `unit` for the
// renderer's life: a buffer texture reads whatever store its buffer has, so the uploads that
// replace the store leave it as it is.
void MakeTexelView(uint32_t texture, uint32_t buffer, uint32_t unit) {
    glBindBuffer(GL_TEXTURE_BUFFER, buffer);   // a name becomes a buffer when first bound
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_BUFFER, texture);
    glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, buffer);
    glActiveTexture(GL_TEXTURE0);
    glBindBuffer(GL_TEXTURE_BUFFER, 0);
}

// The buffers filled anew every frame.
void MakeFrameBuffers(Renderer& r) {
    glGenBuffers(1, &r.lamp_matrix_buffer);
    glGenBuffers(1, &r.instance_index_buffer);
    glGenBuffers(1, &r.sprite_buffer);
    glGenBuffers(1, &r.model_matrix_buffer);
    glGenBuffers(1, &r.previous_model_buffer);
    glGenTextures(1, &r.model_matrix_texture);
    glGenTextures(1, &r.previous_model_texture);
    MakeTexelView(r.model_matrix_texture, r.model_matrix_buffer, kInstanceModelsUnit);
    MakeTexelView(r.previous_model_texture, r.previous_model_buffer, kPrevInstanceModelsUnit);
    glGenBuffers(1, &r.joint_buffer);
    glGenBuffers(1, &r.joint_block);
    glGenBuffers(1, &r.indirect_buffer);
}

double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The programs that aren't lit variants, in build order. False at the first one that fails.
bool LinkOtherPrograms(Renderer& r, bool variants) {
    return LinkScenePrograms(r, variants) && r.sky.Init() && LinkComputePrograms(r) && LinkPostPrograms(r);
}

} // namespace

void Renderer::StartPrograms() {
    gl_live_ = true;
    pending_links_ = std::make_unique<PendingLinks>();
    PendingLinks& links = *pending_links_;
    links.started = SteadySeconds();
    // The lit program's three variants are the longest links: they take a side context of their
    // own, and the rest a second one.
    if (side_context)
        links.wait_variants = side_context([this, &links] {
            links.variants = LinkLitVariants(*this);
            links.variants_done = SteadySeconds();
        });
    if (links.wait_variants)
        links.wait_rest = side_context([this, &links] {
            links.rest = LinkOtherPrograms(*this, false);
            links.rest_done = SteadySeconds();
        });
    if (!links.wait_rest) {
        links.rest = LinkOtherPrograms(*this, !links.wait_variants);
        links.rest_done = SteadySeconds();
    }
    if (!links.wait_variants) links.variants = true;   // linked with the rest
}

bool Renderer::FinishPrograms() {
    if (!pending_links_) return false;
    const std::unique_ptr<PendingLinks> links = std::move(pending_links_);
    if (links->wait_variants) links->wait_variants();
    if (links->wait_rest) links->wait_rest();
    programs_seconds = std::max(links->variants_done, links->rest_done) - links->started;
    if (!links->variants || !links->rest) return false;
    MakeExposureTargets(*this);
    MakeQuads(*this);
    MakeSamplersAndBuffers(*this);
    shading_rate_texel = ShadingRateTexel();
    MakeDefaults(*this);
    MakeShadowTargets(*this);
    MakeFrameBuffers(*this);
    // Nothing stays bound.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    return true;
}

bool Renderer::BuildPrograms() {
    StartPrograms();
    return FinishPrograms();
}

void Renderer::Render(Scene& scene, const Camera& camera, glm::ivec2 output, float dt) {
    if (!gl_live_) return;
    MakeDueShadowMaps(*this);
    frame.Render(*this, scene, camera, output, dt);
}

void Renderer::NewLevel() {
    frame.NewLevel();
    ray_scene.Reset();
    ddgi.volume.layout.probes = 0;   // the next frame lays the probes out afresh, lit by nothing
    sprite_history.clear();
    particle_planner.NewLevel();
    particle_ring.DropPending();
    for (std::vector<entt::entity>& list : particle_count_entities) list.clear();
    fluid_ring.DropPending();
    for (std::vector<entt::entity>& list : fluid_entities) list.clear();
}

bool Renderer::BuildShadingRates(glm::ivec2 size, float exposure) {
    ShadingRatePass pass;
    pass.program = &vrs_program;
    pass.texel_size = shading_rate_texel;
    pass.image = &shading_rate;
    pass.ring = &shading_rate_ring;
    pass.spare_buffer = spare_ssbo;
    pass.history_texture = targets.history_texture[frame.history_index & 1];
    pass.motion_texture = targets.gbuffer_normal;
    pass.threshold = vrs_threshold;
    return kx::BuildShadingRates(pass, size, exposure);
}

glm::vec3 Renderer::AmbientLight(const glm::vec3& direction) const {
    if (ambient_source) return ambient_source(direction);
    const float len = std::sqrt(direction.x * direction.x + direction.y * direction.y + direction.z * direction.z);
    if (!(len > 0.0f)) return glm::vec3(0.0f);
    return EvaluateSh9(sky.irradiance, direction / len) * frame.ambient_strength;
}

void Renderer::Shutdown() {
    if (!gl_live_) return;
    frame.Release();
    path_tracer.Release();
    ddgi.Release();
    if (rt_lamp_buffer) glDeleteBuffers(1, &rt_lamp_buffer);
    rt_lamp_buffer = 0;
    ray_scene.Reset();
    ReleaseOwnTargets();
    ReleaseTargets();
    sky.Release();
    clusters.Release();
    vg_stats_ring.Release();
    ReleaseVgCullBuffers(vg_buffers);
    DeleteFramebuffer(sun_shadow_fbo);
    DeleteTexture(sun_shadow_texture);
    if (sun_static_fbo) DeleteFramebuffer(sun_static_fbo);
    if (sun_static_texture) DeleteTexture(sun_static_texture);
    DeleteFramebuffer(lamp_atlas_fbo);
    DeleteTexture(lamp_atlas_texture);
    if (static_atlas_fbo) DeleteFramebuffer(static_atlas_fbo);
    if (static_atlas_texture) DeleteTexture(static_atlas_texture);
    glDeleteQueries(3, shadow_queries);
    std::fill(std::begin(shadow_queries), std::end(shadow_queries), 0u);
    DeleteBuffer(lamp_matrix_buffer);
    DeleteBuffer(instance_index_buffer);
    DeleteBuffer(sprite_buffer);
    DeleteBuffer(model_matrix_buffer);
    DeleteBuffer(indirect_buffer);
    glDeleteVertexArrays(1, &fullscreen_vao);
    glDeleteVertexArrays(1, &quad_vao);
    fullscreen_vao = quad_vao = 0;
    DeleteBuffer(quad_vbo);
    glDeleteBuffers(4, particle_buffers);
    std::fill(std::begin(particle_buffers), std::end(particle_buffers), 0u);
    DeleteBuffer(ribbon_buffer);
    if (particle_ramp) glDeleteTextures(1, &particle_ramp);
    particle_ramp = 0;
    particle_ramp_rows = 0;
    particle_order_bytes = 0;
    particle_planner = ParticlePlanner();
    DeleteBuffer(spare_ssbo);
    glDeleteBuffers(4, fluid_buffers);
    std::fill(std::begin(fluid_buffers), std::end(fluid_buffers), 0u);
    std::fill(std::begin(fluid_buffer_bytes), std::end(fluid_buffer_bytes), 0u);
    glDeleteSamplers(1, &raw_depth_sampler);
    glDeleteSamplers(1, &trilinear_sampler);
    glDeleteSamplers(1, &nearest_sampler);
    raw_depth_sampler = trilinear_sampler = nearest_sampler = 0;
    unit_quad.reset();
    if (!gpu_profiler.zones.empty())
        Log(LogLevel::Info, "GPU time by zone (ms a frame): %s", GpuZoneSummary(gpu_profiler.zones).c_str());
    gpu_profiler.Release();
    particle_ring.Release();
    fluid_ring.Release();
    shading_rate_ring.Release();
    ReleaseShadingRateImage(shading_rate);
    DeleteBuffer(previous_model_buffer);
    DeleteTexture(model_matrix_texture);
    DeleteTexture(previous_model_texture);
    DeleteBuffer(joint_buffer);
    DeleteBuffer(joint_block);
    DeleteFramebuffer(luminance_fbo);
    for (int i = 0; i < 2; ++i) {
        DeleteFramebuffer(focus_fbo[i]);
        DeleteTexture(focus_texture[i]);
    }
    DeleteTexture(luminance_texture);
    for (int i = 0; i < 2; ++i) {
        DeleteFramebuffer(adapt_fbo[i]);
        DeleteTexture(adapt_texture[i]);
    }
    DeleteTexture(decal_array);
    decal_capacity = 0;
    decal_slots.clear();
    refused_decals.clear();
    decal_program.Release();
    decal_mips_program.Release();
    // The programs.
    for (Shader* s : {&pbr, &pbr_area, &pbr_extras, &pbr_area_extras, &depth_only, &sky_program, &tonemap,
                      &tonemap_plain, &ssao_program, &blur, &bloom_down, &bloom_up, &particles, &ribbons, &particle_sim,
                      &particle_keys, &particle_sort, &fluid_sim, &vg_cull, &vrs_program, &taa, &ssr_program,
                      &ssr_composite, &sss_program, &ssr_blur, &volumetric, &volumetric_apply, &luminance, &adapt,
                      &motion_blur_program, &focus, &dof_program, &dof_composite, &fluid_splat, &fluid_smooth,
                      &fluid_surface})
        s->Release();
    ribbons_available = false;
    white_srgb.reset();
    white.reset();
    flat_normal.reset();
    black.reset();
    gl_live_ = false;
}

float Renderer::Exposure() const {
    if (exposure_source) return exposure_source();
    const uint32_t current = adapt_texture[adapt_current & 1];
    if (!gl_live_ || current == 0 || !glGetTexImage) return 1.0f;
    float texel[2] = {1.0f, 0.0f};
    glBindTexture(GL_TEXTURE_2D, current);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_FLOAT, texel);
    glBindTexture(GL_TEXTURE_2D, 0);
    return texel[0];
}

bool Renderer::ReadBackAt(glm::vec2 uv, glm::vec4& out) const {
    const int32_t w = readback_width, h = readback_height;
    if (w <= 0 || h <= 0 || readback.size() < static_cast<size_t>(w) * static_cast<size_t>(h)) return false;
    if (!std::isfinite(uv.x) || !std::isfinite(uv.y)) return false;
    const int32_t x = std::clamp(static_cast<int32_t>(static_cast<float>(w) * uv.x), 0, w - 1);
    const int32_t y = std::clamp(static_cast<int32_t>((1.0f - uv.y) * static_cast<float>(h)), 0, h - 1);
    out = readback[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
    return true;
}

} // namespace kx
