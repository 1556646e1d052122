#pragma once
// The OpenGL renderer object. Every run keeps one: its first part is the render settings
// that both renderers read; its OpenGL objects are made only when the run draws with
// OpenGL (BuildPrograms) and deleted by Shutdown while the window's context is current.
// Building or destroying the object makes no OpenGL call.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/Clusters.h"
#include "render/GlFrame.h"
#include "render/GlDdgi.h"
#include "render/GlVgCull.h"
#include "render/PathTracer.h"
#include "render/RayScene.h"
#include "render/GlShadingRates.h"
#include "render/GpuTimers.h"
#include "render/FluidPlan.h"
#include "render/OcclusionBuffer.h"
#include "render/ParticlePlan.h"
#include "render/RenderSettings.h"
#include "render/Shader.h"
#include "render/Sky.h"

namespace kx {

class Mesh;
class Texture;
class Scene;
struct Camera;
struct Sprite;

// One batched sprite as the lit program reads it (storage binding 11).
struct SpriteInstance {
    glm::mat4 model{1.0f};
    glm::mat4 prev{1.0f};      // last frame's model
    glm::vec4 uv{1.0f, 1.0f, 0.0f, 0.0f};   // the cell's scale (xy) and offset (zw)
    glm::vec4 clamp{0.0f};     // the cell's rectangle (min xy, max zw), read inside
    glm::vec4 color{1.0f};     // colour and alpha
    glm::vec4 params{0.0f};    // x: unlit brightness (0: lit)
};
static_assert(sizeof(SpriteInstance) == 192, "a sprite instance is 192 bytes");

// 2D texture with no data: `filter` for both minification and magnification, clamped to edge.
uint32_t MakeTexture2D(uint32_t internalFormat, uint32_t format, uint32_t type, glm::ivec2 size, uint32_t filter);
// RGBA16F 2D array texture with no data, `filter` both ways, clamped.
uint32_t MakeArrayTexture(int32_t width, int32_t height, int32_t layers, uint32_t filter);
// A size x size 32-bit float depth texture for shadow maps: linear, clamped, comparing
// less-or-equal; `immutable` gives it fixed storage (a copy target), else it can be redefined.
uint32_t MakeShadowTexture(int32_t size, bool immutable);
// A depth-only framebuffer on a depth texture (no draw or read buffer).
uint32_t MakeDepthFramebuffer(uint32_t depthTexture);

// A mesh's world length per texture-coordinate unit, from a sample of at most about 4,096 of its
// triangles; 0 when it has no usable triangles.
float MeshTexelScale(const Mesh& mesh);

class Renderer : public RenderSettings {
public:
    // The resolution-dependent targets of one view. A render target keeps a set of its own and
    // swaps it in while it draws (SwapTargets).
    struct ScreenTargets {
        // "msaa" only
        uint32_t msaa_fbo = 0, msaa_color = 0, msaa_depth = 0;   // renderbuffers
        uint32_t resolve_fbo = 0, resolve_texture = 0;
        // depth pre-pass
        uint32_t prepass_fbo = 0, prepass_depth = 0;
        // G-buffer ("off" and "taa")
        uint32_t gbuffer_fbo = 0, gbuffer_color = 0, gbuffer_specular = 0, gbuffer_reflection = 0,
                 gbuffer_normal = 0, gbuffer_depth = 0;
        uint32_t ssr_fbo = 0, ssr_texture = 0, ssr_blur_fbo = 0, ssr_blur_texture = 0;
        uint32_t sss_fbo = 0, sss_texture = 0;
        uint32_t color_only_fbo = 0;
        uint32_t history_fbo[2] = {}, history_texture[2] = {};
        // every mode
        uint32_t fog_fbo = 0, fog_texture = 0;
        uint32_t mirror_fbo = 0, mirror_color = 0, mirror_depth = 0;
        uint32_t scene_copy_fbo = 0, scene_copy_texture = 0;
        int32_t scene_copy_levels = 0;
        uint32_t post_fbo[2] = {}, post_texture[2] = {};
        uint32_t half_fbo = 0, half_texture = 0;
        uint32_t ao_fbo[2] = {}, ao_texture[2] = {};
        std::vector<uint32_t> bloom_fbos, bloom_textures;
        std::vector<glm::ivec2> bloom_sizes;
        // fluid surfaces (made on demand)
        glm::ivec2 fluid_size{0, 0};
        uint32_t fluid_splat_fbo = 0, fluid_depth = 0, fluid_thickness = 0, fluid_motion = 0;
        uint32_t fluid_smooth_fbo[2] = {}, fluid_smooth_texture[2] = {};
        // what the set was made for
        glm::ivec2 render_size{0, 0};
        glm::ivec2 output_size{0, 0};
        int32_t aa_mode = -1;
    };

    // The frame's draw records (render/GlDrawList, render/GlShadows, render/GlFrame).
    using DrawItem = kx::DrawItem;
    using DrawKey = kx::DrawKey;
    using Batch = kx::Batch;
    using DrawList = kx::DrawList;
    using CascadeSet = kx::CascadeSet;
    using GraphProgram = kx::GraphProgram;

    // One decal picture or lamp cookie in the decal array.
    struct DecalSlot {
        std::weak_ptr<Texture> texture;
        const Texture* identity = nullptr;
    };

    Renderer();
    // Makes no OpenGL call: by the time the application's members go, the window's context
    // is gone. A run that ended without Shutdown leaves its objects to the context.
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    RenderSettings& settings() { return *this; }
    const RenderSettings& settings() const { return *this; }

    // Links every program of the OpenGL frame and makes the fixed GPU objects. Needs the
    // OpenGL context current and `lean` decided. False when a required program failed (its
    // error is logged; nothing after it is built and no object is made).
    bool BuildPrograms();
    // BuildPrograms in two halves. StartPrograms sets the links going: with a `side_context` lent
    // they run on two side contexts and the caller goes on (the context need not stay current);
    // without one they are linked here. FinishPrograms waits for them and, when every required
    // program linked, makes the fixed GPU objects with the context current; false as BuildPrograms.
    void StartPrograms();
    bool FinishPrograms();
    // Whether StartPrograms' links are still to be finished.
    bool ProgramsPending() const { return pending_links_ != nullptr; }
    // The seconds from StartPrograms until its last link ended (set by FinishPrograms).
    double programs_seconds = 0.0;
    // Deletes every OpenGL object the renderer owns. Call once, with the context current,
    // after the last frame's GPU work; later calls (and the destructor) do nothing.
    void Shutdown();
    // Whether the renderer holds OpenGL objects that Shutdown would delete.
    bool HoldsGlObjects() const { return gl_live_; }

    // Draws one frame of the scene from the camera into `output_framebuffer` at `output` pixels
    // and advances the renderer's clock by `dt` seconds (the OpenGL frame, render/GlFrame).
    void Render(Scene& scene, const Camera& camera, glm::ivec2 output, float dt);
    // Draws the scene from `camera` into a render-target texture at its size, with screen
    // targets of the texture's own and without touching the main view's temporal state or its
    // exposure; the picture is then copied, top row first, into the sampled texture and its
    // mipmaps remade (the drawing goes to a picture of its own, the texture's `draw_fbo`, which
    // keeps the framebuffer's rows, so a screen showing the texture can be in view).
    // `low_quality` draws without shadows, SSAO, SSR, volumetrics and TAA. False when the
    // texture has no framebuffer.
    bool RenderToTarget(Scene& scene, const Camera& camera, const std::shared_ptr<Texture>& texture,
                        bool low_quality);
    // The same into `framebuffer` at `size` (the capture shots' picture), at full quality.
    void RenderToView(Scene& scene, const Camera& camera, uint32_t framebuffer, glm::ivec2 size);
    // The screen targets of each texture drawn with RenderToTarget, let go when it dies.
    struct OwnTargets {
        std::weak_ptr<Texture> texture;
        ScreenTargets set;
    };
    std::unordered_map<const Texture*, OwnTargets> own_targets;
    ScreenTargets view_targets;   // the capture shots'
    // The capture shots' picture: an RGBA8 colour texture (linear filtering) and its framebuffer,
    // made at the size asked and made again when the size changes.
    uint32_t ViewShotFramebuffer(glm::ivec2 size);
    uint32_t view_shot_texture = 0, view_shot_fbo = 0;
    glm::ivec2 view_shot_size{0, 0};
    void ReleaseOwnTargets();
    // A new level: the frame's caches, histories and lamp shadow records start again.
    void NewLevel();
    // After a change to the scene's structure: the next frame gathers every draw item afresh.
    void InvalidateScene() {
        frame.gather.Invalidate();
        ray_scene.Reset();
        ++scene_invalidations;
    }
    uint64_t scene_invalidations = 0;   // how often the scene data were dropped
    // The last frame's statistics.
    const RenderStats& Stats() const { return frame.stats; }
    // What the renderer drawing this run counted: the Vulkan renderer's record, zones and probe
    // grid while it draws (external_stats, external_zones, external_probes), else this object's.
    const RenderStats& ActiveStats() const { return external_stats ? *external_stats : frame.stats; }
    const std::vector<GpuZone>& ActiveZones() const { return external_zones ? *external_zones : gpu_profiler.zones; }
    const ProbeGridData& ActiveProbeGrid() const { return external_probes ? *external_probes : frame.baked.probe_grid; }
    // The ambient (sky) light arriving from a direction, linear RGB (for the scripts): the
    // installed source's answer, else the sky's irradiance there times the ambient strength.
    glm::vec3 AmbientLight(const glm::vec3& direction) const;
    std::function<glm::vec3(const glm::vec3&)> ambient_source;

    // The current auto-exposure: the installed callback's value, else the current adaptation
    // target's, else 1.
    float Exposure() const;
    // The stored screen read-back's texel at uv (v up); false when there is none.
    bool ReadBackAt(glm::vec2 uv, glm::vec4& out) const;

    // (Re)makes the screen targets when the output size, the render size or "aa" changed.
    void EnsureTargets(glm::ivec2 output, glm::ivec2 render);
    // The share of the output's size the scene is drawn at (TAA's render scale, else 1), and the
    // render size it gives an output.
    float RenderScale() const;
    glm::ivec2 RenderSize(glm::ivec2 output) const;
    // The screen targets a frame of this output size draws into, made ahead of that frame (the
    // driver clears every new target on the calling thread).
    void PrepareTargets(glm::ivec2 output);
    void ReleaseTargets();
    void ReleaseFluidTargets();
    // (Re)makes the fluid surface targets at the render size, the splat one on the G-buffer depth.
    void EnsureFluidTargets(glm::ivec2 render);
    void SwapTargets(ScreenTargets& other);
    // The layer of the decal array holding this picture, made on first use; -1 for none, for a
    // picture with no GPU image or a side outside 1 .. kMaxDecalSide (refused once with a
    // warning), and when the copy program can't be linked.
    static constexpr int32_t kMaxDecalSide = 16384;
    int32_t DecalLayer(const std::shared_ptr<Texture>& texture);
    // One visible sprite of this frame.
    struct SpriteDraw {
        const Sprite* sprite = nullptr;
        glm::mat4 model{1.0f};
        glm::mat4 previous{1.0f};
        float depth = 0.0f;   // along the camera's forward axis
    };
    // Gathers, culls and sorts the scene's sprites and draws them with the lit program `lit`
    // (in use, its frame uniforms set) in instanced runs of one picture and mode. `blend` is
    // called with true before blended sprites and false before cutout ones whenever the mode
    // changes, so the frame can switch its own blend-related state (its draw buffers).
    void DrawSprites(Shader& lit, const Scene& scene, const Camera& camera, const glm::mat4& view_proj,
                     const std::function<void(bool)>& blend);
    // Draws the shadow-casting sprites into the bound cascade with the depth-only program, their
    // pictures' alpha cutting their shape.
    void DrawSpriteShadows(const Scene& scene, const glm::mat4& lightViewProj);
    // Whether DrawSpriteShadows would draw any sprite (the kept sun cascades follow no sprite).
    static bool SpritesCastShadows(const Scene& scene);
    // What the particle pass takes of the frame beyond the Part's arguments.
    struct ParticlePassView {
        glm::ivec2 render_size{1};
        bool motion = false;            // the frame keeps particle motion (attachment 3)
        bool soft = false;              // the pre-pass depth holds the scene ("ssao")
        uint32_t scene_depth = 0;       // the pre-pass depth texture
        glm::vec3 forward{0.0f, 0.0f, -1.0f};
        const glm::vec3* sky_sh = nullptr;   // nine coefficients
        float ibl = 1.0f;
        int32_t all_lamps = 0;          // lamps every pixel walks (0: the cluster lists)
        std::function<void(Shader&)> probe_grid;   // sets the probe grid's uniforms and unit 11
        bool fluid_surfaces = false;    // fluids with a surface are drawn by DrawFluidSurfaces
    };
    // Moves every GPU particle of the frame and leaves the draw list (render/GlParticles).
    void SimulateParticles(Scene& scene, const glm::vec3& camera);
    // count consecutive free slots of the particle buffer, which grows (its particles copied on
    // the GPU) when no free range holds them.
    uint32_t AllocParticleSlots(uint32_t count);
    // Sorts the first `entries` (key, slot) pairs of the order buffer ascending by key (a power
    // of two of at least 1,024), on the GPU.
    void SortParticleOrder(uint32_t entries);
    // Applies the newest finished live-count read-back to the emitters.
    void ReadParticleCounts(Scene& scene);
    // Steps the frame's due fluids on the GPU, substeps and all (render/GlFluids).
    void SimulateFluids(Scene& scene, const std::vector<ParticleFluidJob>& fluids);
    // Hands the newest finished fluid read-back, without waiting, to the fluids' emitters.
    void ReadFluidStats(Scene& scene);
    void ApplyFluidStats(Scene& scene, int slot, const void* data);
    // Simulates, then draws the frame's particles and ribbons into the bound scene target.
    void DrawParticles(Scene& scene, const Camera& camera, const glm::mat4& view_proj, bool has_sun,
                       const glm::vec3& sun_dir, const glm::vec3& sun_color, const ParticlePassView& view);
    // Draws each fluid emitter with a surface as one smooth liquid into the bound G-buffer's
    // colour, motion and depth (render/GlFluidSurfaces), after DrawParticles; `view_proj` and
    // `prev_view_proj` are this and last frame's unjittered view-projections. Nothing unless
    // `view.fluid_surfaces`.
    void DrawFluidSurfaces(const Camera& camera, const glm::mat4& view, const glm::mat4& projection,
                           const glm::mat4& view_proj, const glm::mat4& prev_view_proj, bool has_sun,
                           const glm::vec3& sun_dir, const glm::vec3& sun_color, const ParticlePassView& pass);

    // Clears the main-view bit of the frame's items hidden behind the largest opaque ones
    // (render/GlOcclusion), after frustum culling and before anything is drawn; writes the
    // occlusion statistics. `view_proj` is the unjittered view-projection.
    void CullOcclusion(const glm::mat4& view_proj, const Camera& camera);
    OcclusionBuffer occlusion_buffer;
    OcclusionGovernor occlusion_governor;
    std::vector<float> occluder_scores;                    // one per item
    std::vector<std::pair<float, uint32_t>> occluder_order;   // (score, item) of the candidates

    // Culls the frame's virtual-geometry clusters on the GPU into indirect draw commands, one
    // dispatch per 65,535 jobs (render/GlVgCull); `view_proj` is the camera's unjittered
    // view-projection, `renderHeight` in pixels, `cascades` the sun's four cascade matrices.
    void CullVirtualGeometry(const Camera& camera, const glm::mat4& view_proj, int32_t renderHeight,
                             const glm::mat4 cascades[4]);
    VgCullBuffers vg_buffers;
    // The most bytes of cluster commands a frame writes; 0 takes the driver's storage block
    // limit. The jobs past it are drawn whole.
    uint64_t vg_command_limit = 0;

    // Sizes every streamable texture's GPU copy to what the frame's visible items need and to
    // the memory budget (render/GlTextureStreaming), after culling; `viewportHeight` in pixels.
    void StreamTextures(const Camera& camera, int32_t viewportHeight);
    struct WantedTexture {
        float size = 0.0f;    // texels across one texture-coordinate unit
        int64_t frame = 0;    // the streaming frame it was last wanted in
    };
    std::unordered_map<const Texture*, WantedTexture> wanted_textures;
    std::unordered_map<uint64_t, float> mesh_texel_scale;   // by mesh id
    int64_t streaming_frame = 0;

    // Fills the shading-rate image from last frame's picture (variable rate shading); false when
    // the GPU has no usable shading-rate image.
    bool BuildShadingRates(glm::ivec2 size, float exposure);

    // ---- OpenGL state (all names 0 until BuildPrograms) ----

    // Programs in build order.
    Shader pbr, pbr_area, pbr_extras, pbr_area_extras;
    Shader depth_only;
    Shader sky_program;
    Shader tonemap, ssao_program, blur, bloom_down, bloom_up;
    Shader tonemap_plain;   // tonemap.frag for the plain look (KX_PLAIN_LOOK)
    Shader particles, ribbons;
    Sky sky;                      // holds the physical-sky program
    Shader particle_sim, particle_keys, particle_sort;
    Shader fluid_sim;
    LightClusters clusters;       // holds the cluster program
    Shader vg_cull;
    Shader vrs_program;           // only with variable rate shading
    Shader taa, ssr_program, ssr_composite, sss_program, ssr_blur;
    Shader volumetric, volumetric_apply;
    Shader luminance, adapt, motion_blur_program, focus, dof_program, dof_composite;
    Shader fluid_splat, fluid_smooth, fluid_surface;
    bool ribbons_available = false;

    // Exposure and focus targets.
    uint32_t luminance_texture = 0, luminance_fbo = 0;
    uint32_t adapt_texture[2] = {}, adapt_fbo[2] = {};
    int32_t adapt_current = 0;
    uint32_t focus_texture[2] = {}, focus_fbo[2] = {};
    int32_t focus_current = 0;
    // Geometry and samplers.
    uint32_t quad_vao = 0, quad_vbo = 0;
    std::shared_ptr<Mesh> unit_quad;
    uint32_t trilinear_sampler = 0, nearest_sampler = 0, raw_depth_sampler = 0;
    uint32_t particle_buffers[4] = {};   // particles, emitter records, sort jobs, sort order
    uint32_t spare_ssbo = 0;             // bound where a read-back slot is missing
    int32_t shading_rate_texel = 0;      // 0 without a usable shading-rate image
    ShadingRateImage shading_rate;
    std::shared_ptr<Texture> white_srgb, white, flat_normal, black;
    uint32_t fullscreen_vao = 0;
    // Shadow maps. With `shadow_maps_when_drawn` (the run's renderer, whose settings are read
    // after its programs are built) BuildPrograms leaves them unmade: the first frame makes the
    // sun's at the resolution it draws with, and the lamps' atlases wait for the first frame
    // with lamp shadows on.
    bool shadow_maps_when_drawn = false;
    // Lent by the run: starts work on a second OpenGL context sharing this one's objects, on a
    // thread of its own, and gives back the wait for it (empty when nothing was started).
    // StartPrograms links three of the four lit programs on one and the other programs on a second.
    std::function<std::function<void()>(std::function<void()>)> side_context;
    int32_t shadow_resolution_in_use = 0;
    uint32_t sun_shadow_texture = 0, sun_shadow_fbo = 0;
    // The cascades' still casters alone, made by the first frame whose cascades cache them.
    uint32_t sun_static_texture = 0, sun_static_fbo = 0;
    uint32_t lamp_atlas_texture = 0, lamp_atlas_fbo = 0;
    uint32_t static_atlas_texture = 0, static_atlas_fbo = 0;
    uint32_t shadow_queries[3] = {};
    // Per-frame buffers.
    uint32_t lamp_matrix_buffer = 0, instance_index_buffer = 0, sprite_buffer = 0, model_matrix_buffer = 0,
             previous_model_buffer = 0, joint_buffer = 0, joint_block = 0, indirect_buffer = 0;
    // Texel views of the two model buffers, which the vertex stages read the instances' matrices by.
    uint32_t model_matrix_texture = 0, previous_model_texture = 0;

    // Timers and read-backs.
    GpuProfiler gpu_profiler;
    // Set by the application while the Vulkan renderer draws: the statistics read these.
    const std::vector<GpuZone>* external_zones = nullptr;
    const RenderStats* external_stats = nullptr;
    const ProbeGridData* external_probes = nullptr;
    ReadbackRing vg_stats_ring, particle_ring, fluid_ring, shading_rate_ring;
    // Set by the application while the Vulkan renderer draws.
    std::function<float()> exposure_source;
    // The streamed cells' baked light the frame uploads (not owned; null: none).
    CellLightingSet* cell_lighting = nullptr;
    // This frame is drawn without the interface (a script's one-frame request).
    bool no_interface = false;

    // Screen targets and the decal array.
    ScreenTargets targets;
    bool taa_history_valid = false;
    uint32_t decal_array = 0;
    int32_t decal_capacity = 0;
    bool decal_array_full_warned = false;   // the array reached the device's layer count
    std::vector<DecalSlot> decal_slots;
    std::vector<DecalSlot> refused_decals;   // pictures already refused (warned once)
    Shader decal_program;        // a picture resampled into a layer
    Shader decal_mips_program;   // a layer's mip levels

    // The frame's own state: item list and draw lists, shadows, temporal history, statistics.
    GlFrame frame;

    // The ray-tracing scene and the reference path tracer ("path_tracing").
    RayScene ray_scene;
    PathTracer path_tracer;
    // The GI probes ("gi") and the ray tracers' lamp buffer they trace with.
    GlDdgi ddgi;
    uint32_t rt_lamp_buffer = 0;

    // The frame's sprites, their instance records and each sprite entity's last matrix
    // (entity -> {frame number, matrix}).
    std::vector<SpriteDraw> sprite_draws;
    std::vector<SpriteInstance> sprite_instances;
    std::unordered_map<uint32_t, std::pair<uint64_t, glm::mat4>> sprite_history;

    // GPU particles: the rings and records of the frame, the order buffer's bytes, the ribbon
    // points, the curve ramp (16 texels a row, RGBA16F) and which emitters each read-back
    // slot counts.
    ParticlePlanner particle_planner;
    ParticleFrame particle_frame;
    int64_t particle_frames = 0;
    uint64_t particle_order_bytes = 0;
    uint32_t ribbon_buffer = 0, particle_ramp = 0;
    int32_t particle_ramp_rows = 0;
    std::vector<entt::entity> particle_count_entities[ReadbackRing::kSlots];
    // GPU fluids: the frame's records and shapes; the state, grid, spare records and shapes
    // buffers with their bytes; which fluids and bodies each read-back slot holds.
    FluidFrame fluid_frame;
    uint32_t fluid_buffers[4] = {};
    uint64_t fluid_buffer_bytes[4] = {};
    std::vector<entt::entity> fluid_entities[ReadbackRing::kSlots];
    std::vector<std::vector<uint32_t>> fluid_bodies[ReadbackRing::kSlots];
    std::vector<uint32_t> fluid_warned;   // fluids already warned about (entity ids)

private:
    struct StreamCandidate {
        Texture* texture = nullptr;
        int target = 0, deepest = 0, stale = 0;
        bool recent = false;
        float wanted = 0.0f;
        int level = 0;   // the level chosen this frame
    };
    // StreamTextures' steps, in their order.
    void NoteWantedSizes(const Camera& camera, int32_t viewportHeight, int64_t now);
    bool TextureBudget(size_t& budget);
    void ChooseStreamLevels(int64_t now, bool known, size_t budget);
    bool DropStreamLevels();
    bool RestoreStreamLevels();
    void NoteStreamingStats(bool known, size_t budget);
    void ForgetGoneTextures();
    std::vector<StreamCandidate> stream_candidates_;
    std::vector<StreamCandidate*> restore_order_;
    bool gl_live_ = false;
    // The links StartPrograms set going: each side's wait and whether its programs linked.
    struct PendingLinks {
        std::function<void()> wait_variants, wait_rest;
        bool variants = false, rest = false;
        double started = 0.0, variants_done = 0.0, rest_done = 0.0;   // seconds of the steady clock
    };
    std::unique_ptr<PendingLinks> pending_links_;
};

} // namespace kx
