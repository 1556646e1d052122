#pragma once
// The OpenGL frame: one call draws a scene seen from a camera into the renderer's output
// framebuffer. It prepares the view (render size, temporal history, jitter, matrices), collects
// the lights and the sky, chooses and renders the shadows (the sun's four cascades and the lamp
// atlas with its per-face cache), builds the light clusters, gathers and culls the draw items
// into per-view draw lists, draws the depth pre-pass, the sky and the opaque and transparent
// scene with the lit surface program, runs the screen passes (ambient occlusion, the subsurface
// blur of skin, screen-space reflections, volumetric fog, temporal anti-aliasing, motion blur,
// depth of field) and hands the result to the tone-mapping pass.
// Main thread only, with the OpenGL context current.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/DecalList.h"
#include "render/EnvironmentData.h"
#include "render/GlBakedLight.h"
#include "render/GlDrawList.h"
#include "render/GlFogTonemap.h"
#include "render/GlLightGrid.h"
#include "render/GlShadows.h"
#include "render/GlSkinning.h"
#include "render/GlVirtualGeometry.h"
#include "render/RenderStats.h"
#include "render/Shader.h"

namespace kx {

class Registry;
class Renderer;
class Texture;
struct WorldSettings;
class Scene;
struct Camera;
struct Material;
class Mesh;

// The van der Corput radical inverse of `index` in `base`.
float RadicalInverse(uint32_t index, uint32_t base);

// The map from a pixel's window position (gl_FragCoord.xy) in a target of `size` pixels, drawn
// with a projection moved by `jitter_ndc`, to the unjittered normalised device x and y:
// ndc = pixel * xy + zw. The lit program takes this frame's screen position for the motion
// vectors from it instead of a second clip position a vertex.
glm::vec4 PixelToSteadyNdc(glm::ivec2 size, glm::vec2 jitter_ndc);


// A material graph program, linked on first use; never rebuilt after a failure.
struct GraphProgram {
    std::string text;
    Shader shader;
    bool failed = false;
};

class GlFrame {
public:
    GlFrame();
    ~GlFrame();
    GlFrame(const GlFrame&) = delete;
    GlFrame& operator=(const GlFrame&) = delete;

    // Draws one frame: the scene from the camera into the renderer's output framebuffer at
    // `output` pixels, advancing the clock by `dt` seconds.
    void Render(Renderer& r, Scene& scene, const Camera& camera, glm::ivec2 output, float dt);
    // A new level: every cache and history starts again.
    void NewLevel();
    // Deletes the frame's own GL objects (renderer shutdown, context current).
    void Release();

    // ---- drawing a draw list (also used by the shadow and transparent passes)
    // cut_shapes: the depth-only shadow passes cut alpha-tested parts as their alpha does.
    // vgSlot: the view set whose GPU-culled clusters are drawn after the list (-1 none);
    // skipMaskedClusters leaves out clusters of alpha-masked materials (the depth pre-pass).
    void SubmitDrawList(Renderer& r, Shader& program, const DrawList& list, bool withMaterials, bool cullBack,
                        bool cut_shapes = false, int32_t vgSlot = -1, bool skipMaskedClusters = false);
    // Multi-draws the culled clusters of view slot 0 to 5, one draw per (material, mesh) run; the
    // callback gets each run's material after `SetMaterial` (with materials) and before its draw.
    // Runs the command buffer had no room for are drawn whole.
    void DrawVirtualGeometry(Renderer& r, Shader& program, int32_t slot, bool withMaterials, bool skipMasked,
                             const std::function<void(const Material*)>& perMaterial);
    // A mirrored draw's triangles wind clockwise on screen: its front faces are the clockwise ones.
    void SetMirrored(bool mirrored);
    void UploadJoints(Renderer& r, const std::vector<glm::mat4>& joints);
    glm::mat4 SetDrawTransform(Renderer& r, Shader& program, entt::entity e, const glm::mat4& model,
                               const glm::mat4& previous);
    void SetMaterial(Renderer& r, Shader& program, const Material* material);
    void SetSurfaceLayers(Renderer& r, Shader& program, const Material& m);
    void DrawMeshPart(Renderer& r, Shader& program, entt::entity e, const Mesh& mesh);
    // Forgets the previous joints of skins not drawn in this frame or the last.
    void ForgetStaleJoints();
    // The graph program of a material (-1: none, or it failed to build).
    int GraphProgramFor(Renderer& r, const Material* material);

    RenderStats stats;
    DrawGather gather;
    VirtualGeometryJobs vg;
    CascadeSet cascades;
    std::vector<GpuLight> lights;
    // How the lit programs walk the lamps: by each pixel's cluster list, or every lamp of the frame
    // for every pixel (the same light). Automatic takes every lamp when each one reaches all the
    // camera draws; the other two force a way (comparisons, measurements).
    enum class LampWalk { Automatic, ClusterLists, EveryLamp };
    LampWalk lamp_walk = LampWalk::Automatic;
    int32_t lamps_walked_whole = 0;   // last frame: lamps every pixel walked (0: cluster lists)
    // When every lamp of the frame is plain (no area, cookie or shadow tile), the lit programs
    // light them with the short lamp body (the same light); off forces the whole body everywhere.
    bool short_lamp_body = true;
    bool lamps_short = false;         // last frame: the short body lit the lamps
    std::vector<GraphProgram> graph_programs;
    bool graph_cap_warned = false;
    int32_t graph_filter = -2;

    // Lamp shadows.
    ShadowTileTable tiles;
    LampFaceRecord face_records[kLampTiles];
    CascadeRecord cascade_records[4];
    glm::mat4 tile_matrix[kLampTiles];
    glm::vec4 tile_clip[kLampTiles];
    glm::vec4 tile_sphere[kLampTiles];

    uint64_t frame_counter = 0;
    double clock = 0.0;
    float last_wind_time = -1.0f;   // the clock modulo 3600 at the last frame (-1: none yet)
    bool no_history = false;

    // Temporal state.
    int32_t history_index = 0;
    bool history_valid = false;
    bool focus_valid = false;         // the focus ping-pong holds last frame's focus
    bool last_ortho = false;
    glm::vec3 last_position{0.0f};
    glm::vec3 last_forward{0.0f, 0.0f, -1.0f};
    glm::mat4 last_view_proj{1.0f};
    bool have_last_camera = false;

    // Shadow timing.
    float shadow_gpu_ms = 0.0f;
    float shadow_cpu_ms = 0.0f;
    uint32_t shadow_queries[3] = {0, 0, 0};
    bool shadow_pending[3] = {false, false, false};

    // The post chain's state.
    ExposureState exposure;
    GlBakedLight baked;

    // Sun of the last frame (for tests and the scripts' statistics).
    bool has_sun = false;
    glm::vec3 sun_direction{0.0f, -1.0f, 0.0f};
    glm::vec3 sun_color{0.0f};
    float ambient_strength = 0.0f;
    float sky_intensity = 1.0f;

private:
    struct FaceJob {
        int32_t tile = 0;
        DrawList first;
        DrawList second;
        uint64_t hash = 0;
        bool has_dynamic = false;
        int mode = 0;
    };
    // One sun cascade's work this frame: its mode (CascadeMode), its still and moving casters'
    // lists (modes 1 and 2) and what its record will note.
    struct CascadeJob {
        int mode = -1;
        DrawList still;
        DrawList moving_list;
        uint64_t hash = 0;
        uint32_t casters = 0;
        bool has_dynamic = false;
        glm::ivec4 moving{0};   // texels of the quarter the moving casters cover
    };
    struct PrevJoints {
        uint64_t frame = 0;
        std::vector<glm::mat4> current, previous;
    };

    // This frame's joint matrices of a skin and last frame's (this frame's again for a skin not
    // drawn then), worked out at the frame's first call for the entity.
    const PrevJoints& FrameJoints(entt::entity e, const Skin& skin);
    // Whether the skinning dispatch may place an item's meshes: none of its parts moved by its
    // material, reading a graph, weighted by shape keys or deformed on the CPU, and no camera
    // bone of its skin hidden.
    bool SkinsOnGpu(const DrawItem& item, const Skin& skin) const;
    // Every skinned item's meshes placed once for all the frame's views.
    void SkinItems(Renderer& r);

    struct FrameView;
    // SubmitDrawList's tracked state and its two halves.
    struct ListDrawState;
    void SubmitSingles(const DrawList& list, bool withMaterials, bool cullBack, ListDrawState& state);
    void SubmitCommands(const DrawList& list, bool withMaterials, bool cullBack, ListDrawState& state);

    // The steps of a frame, in their order.
    void TuneDefaultTextures(Renderer& r);
    void PlanView(Renderer& r, const Camera& cam, glm::ivec2 output, FrameView& f);
    void GatherLights(Renderer& r, Scene& scene, const Camera& cam, FrameView& f);
    void StartCloudNoise();
    void LightSky(Renderer& r, const WorldSettings& env, FrameView& f);
    // "path_tracing": the path tracer's picture, tonemapped, in place of the raster frame.
    // True when it ended the frame.
    void UpdateProbeLight(Renderer& r, Scene& scene, const Camera& cam, const FrameView& f);
    bool TracePaths(Renderer& r, Scene& scene, const Camera& cam, const WorldSettings& env, const FrameView& f,
                    float dt);
    void AssignLampTiles(FrameView& f);
    void BuildClusters(Renderer& r, const Camera& cam, FrameView& f);
    void PrepareDecals(Renderer& r, Scene& scene, const Camera& cam, FrameView& f);
    void CullAndList(Renderer& r, Scene& scene, const Camera& cam, FrameView& f);
    void ChooseLampWalk(Renderer& r, const WorldSettings& env, FrameView& f);
    void ChooseMirror(Renderer& r, Scene& scene, const Camera& cam, FrameView& f);
    void PrepareGpuData(Renderer& r, const Camera& cam, const FrameView& f);
    void ChooseScreenPasses(Renderer& r, const WorldSettings& env, const Camera& cam, FrameView& f);
    void DepthPrepass(Renderer& r, FrameView& f);
    bool PrepassIsOpaqueDepth() const;
    void ChooseShadingRates(Renderer& r, const WorldSettings& env, const FrameView& f);
    void SetShadingRates(bool on);
    void BindSceneTarget(Renderer& r, const FrameView& f);
    void DrawSky(Renderer& r, const WorldSettings& env, const Camera& cam, FrameView& f);
    void DrawSkyBehindOpaque(Renderer& r, const WorldSettings& env, const Camera& cam, FrameView& f, Shader& pbr);
    // The environment data buffer (made once, zeros) with the ocean's and the vegetation's
    // blocks copied in when their versions rise; which of them the shaders may read. Called at
    // the frame's start; the lit program binds the buffer where it draws.
    struct EnvironmentOn {
        bool ocean = false, trample = false;
    };
    EnvironmentOn UploadEnvironmentData(const Renderer& r);
    Shader& PrepareLitProgram(Renderer& r, const WorldSettings& env, const Camera& cam, const FrameView& f, float dt);
    void DrawMirror(Renderer& r, const WorldSettings& env, const Camera& cam, const FrameView& f, Shader& pbr);
    void DrawOpaque(Renderer& r, Shader& pbr);
    void DrawTransparent(Renderer& r, Shader& pbr, const FrameView& f);
    void DrawSprites(Renderer& r, const Scene& scene, const Camera& cam, const FrameView& f, Shader& pbr);
    void DrawParticles(Renderer& r, Scene& scene, const Camera& cam, const FrameView& f);
    void CopySceneForGlass(Renderer& r, const FrameView& f);
    void ReadBackMotionAndDepth(Renderer& r, const FrameView& f);
    uint32_t SubsurfaceAndReflections(Renderer& r, const Camera& cam, const FrameView& f);
    uint32_t ResolveFogAndTaa(Renderer& r, const WorldSettings& env, const Camera& cam, const FrameView& f);
    void DrawFog(Renderer& r, const WorldSettings& env, const Camera& cam, const FrameView& f, uint32_t target,
                 uint32_t depth);
    uint32_t MotionBlur(Renderer& r, const FrameView& f, uint32_t current);
    uint32_t DepthOfField(Renderer& r, const WorldSettings& env, const Camera& cam, const FrameView& f,
                          uint32_t current, float dt);

    void UploadInstances(Renderer& r);
    // The view's joints under a CameraHiddenBone shrink to a point (the first-person body's head).
    bool HideCameraBones(entt::entity skinned, std::vector<glm::mat4>& joints) const;
    // The shadow passes: the sun's cascades, then the lamps' atlas tiles, timed on the GPU.
    void ShadowPasses(Renderer& r, Scene& scene, bool sunShadows, bool haveCascadeLists);
    void ReadShadowTime(uint32_t query, int slot);
    void ResizeSunShadowMap(Renderer& r, int32_t res);
    void DrawSunCascades(Renderer& r, Scene& scene, bool drawCascades, int32_t res);
    void DrawLampShadows(Renderer& r);
    void NoteShadowTimes();
    void PlanCascadeJobs(Renderer& r, Scene& scene, bool sunShadows);
    void MarkCascadeCasters(int cascade, int32_t res, CascadeJob& job);
    bool MakeSunStaticLayer(Renderer& r, int32_t res);
    void DrawCascade(Renderer& r, Scene& scene, uint32_t fbo, int cascade, int32_t res, const DrawList& list,
                     int32_t vgSlot, bool clear, bool sprites);
    void DrawCascadeLayers(Renderer& r, Scene& scene, int32_t res, bool sprites);
    void CopyStillTexels(Renderer& r, int cascade, int32_t res, const glm::ivec4& texels);
    void CopyStillLayers(Renderer& r, int32_t res);
    void BuildFaceJobs(Renderer& r);
    void DrawLampTile(Renderer& r, uint32_t fbo, int tile, bool clear, const DrawList& list, int32_t vgSlot);

    DrawList cascade_lists_[4];
    CascadeJob cascade_jobs_[4];
    DrawList main_list_, prepass_list_;
    bool main_list_active_ = false;
    std::vector<int32_t> face_tiles_;           // tiles in lamp and face order
    std::vector<uint64_t> face_keys_;
    std::vector<uint8_t> lamp_face_spot_;       // per face: the lamp is a spot
    std::vector<FaceJob> face_jobs_;
    std::vector<uint8_t> caster_marks_;
    std::vector<uint8_t> lamp_casters_;
    std::vector<uint32_t> lamp_candidates_;
    std::unordered_map<uint32_t, PrevJoints> prev_joints_;
    GlSkinning skinning_;
    std::unordered_map<const Mesh*, std::array<uint64_t, 2>> prev_positions_;   // version + 1, frame
    std::unordered_map<const Mesh*, bool> prev_changed_;
    const Registry* current_registry_ = nullptr;
    std::chrono::steady_clock::time_point list_start_;
    int tracked_cull_ = -1;
    bool clockwise_ = false;   // the front face is set to clockwise (a mirrored draw)
    bool hide_bones_ = false;
    bool main_pass_ = false;
    bool contact_shadows_ = false;
    bool probe_light_ = false;   // the GI probes light this frame
    uint64_t partial_models_ = 0;
    bool partial_ok_ = false;
    bool defaults_tuned_ = false;
    std::vector<const Material*> mirror_materials_;   // materials of this frame's reflected mirror
    uint32_t main_program_ = 0;   // the lit variant of this frame (gets uPrevModel)
    uint32_t env_buffer_ = 0;     // the environment data buffer (storage binding 8)
    EnvironmentCopy ocean_copy_, vegetation_copy_, weather_copy_, ground_copy_;   // the blocks it holds
    uint32_t vg_whole_buffer_ = 0;   // whole draws of the jobs past the cluster command buffer
    int32_t post_index_ = 0;
    // Decal records and grid indices (storage bindings 6 and 7), made together on first use.
    uint32_t decal_records_buffer_ = 0, decal_grid_buffer_ = 0;
    DecalList decal_list_;
    // The cloud noise (texture unit 22), made on first use.
    std::shared_ptr<Texture> cloud_noise_;
    bool cloud_noise_made_ = false;
    std::future<void> cloud_noise_image_;  // the noise's pixels, worked out while the first frame starts
    bool vrs_active_ = false;     // the shading-rate image shades this frame's main pass
};

} // namespace kx
