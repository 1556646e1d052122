#pragma once
// The Vulkan renderer's inside: the state and steps behind its face (vk/Renderer.h, which the
// application sees), shared by the renderer's sources in engine/vk and its own tests. Main thread
// only.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/DecalList.h"
#include "render/Ddgi.h"
#include "render/FluidPlan.h"
#include "render/ParticlePlan.h"
#include "render_data/RangeList.h"
#include "render/PathTracer.h"
#include "render/RayScene.h"
#include "render/RenderStats.h"
#include "vk/BakedLighting.h"
#include "vk/CaptureOutputs.h"
#include "vk/Catalogue.h"
#include "vk/ClusterDrawPass.h"
#include "vk/Context.h"
#include "vk/DrawData.h"
#include "vk/Deforming.h"
#include "vk/DrawRuns.h"
#include "vk/FrameBlock.h"
#include "vk/FrameResources.h"
#include "vk/FrameTargetImages.h"
#include "vk/GradingTables.h"
#include "vk/SceneOutputs.h"
#include "vk/EnvironmentCopies.h"
#include "vk/EnvironmentImage.h"
#include "vk/FirstFrameRecord.h"
#include "vk/FluidSurfacePass.h"
#include "vk/FrameRules.h"
#include "vk/GpuCullPass.h"
#include "vk/HairRibbons.h"
#include "vk/InterfacePass.h"
#include "vk/MaterialVariants.h"
#include "vk/MirrorPass.h"
#include "vk/ParticlePass.h"
#include "vk/PipelineBatch.h"
#include "vk/PipelineMaker.h"
#include "vk/PipelineDesc.h"
#include "vk/PostPass.h"
#include "vk/ProbePass.h"
#include "vk/RayAccels.h"
#include "vk/ReflectionDenoiser.h"
#include "vk/RayTracingGpu.h"
#include "vk/RenderTargetRecords.h"
#include "vk/Renderer.h"
#include "vk/SceneGather.h"
#include "vk/SceneSets.h"
#include "vk/SharedGeometry.h"
#include "vk/ScreenEffectPasses.h"
#include "vk/ScreenTraces.h"
#include "vk/ShadowPasses.h"
#include "vk/Sprites.h"
#include "vk/UpscalePasses.h"
#include "vk/ShadingRatePass.h"
#include "vk/SpaceWarp.h"
#include "vk/StartObjects.h"
#include "vk/TemporalPass.h"
#include "vk/TextureUploads.h"
#include "vk/VirtualShadowPass.h"
#include "vk/VirtualTexturePass.h"
#include "vk/VkFluids.h"

namespace kx {
namespace ui {
struct InterfaceDrawing;
}

class Scene;
struct RtParams;
class Mesh;
struct Light;
class Texture;
struct Camera;
struct Material;
struct WorldSettings;

class VkRenderer final : public vk::Renderer {
public:
    static constexpr uint32_t kFramesInFlight = 2;
    static constexpr uint32_t kTextureSlots = vk::TextureTable::kSlots;
    static constexpr uint32_t kFixedTextureSlots = vk::TextureTable::kFixedSlots;
    static constexpr uint32_t kNoBinding = 0xFFFFFFFFu;

    using PipelineDesc = vk::PipelineDesc;
    using RayTracingGpu = vk::RayTracingGpu;
    using RtInputs = vk::RtInputs;
    using RtBindings = vk::RtBindings;
    static_assert(vk::kRtFrameSlots == kFramesInFlight, "the ray tracers keep a slot a frame in flight");

    using TargetReadback = vk::TargetReadback;
    using PerFrame = vk::PerFrame;
    using FrameTargets = vk::FrameTargets;
    using Pipelines = vk::Pipelines;
    static constexpr int kSceneSetSlots = vk::kSceneSetSlots;
    using SceneSet = vk::SceneSet;
    using Layouts = vk::Layouts;
    using Samplers = vk::Samplers;

    VkRenderer();
    ~VkRenderer() override;
    VkRenderer(const VkRenderer&) = delete;
    VkRenderer& operator=(const VkRenderer&) = delete;

    bool Init(vk::Context& context) override;
    bool StartInit(vk::Context& context) override;
    bool FinishInit() override;
    bool Starting() const override { return starting; }
    void Shutdown() override;
    bool Ready() const { return ctx_ != nullptr; }

    // ---- entries (vk/Renderer.h says what each does)

    void Render(Scene& scene, const Camera& camera, float dt) override;
    void RenderStereo(Scene& scene, const Camera cameras[2], const Target eyeTargets[2], float dt) override;
    void SelectEye(int eye) override;
    void SetRightEye(bool right) override { rightEye = right; }
    bool UseMultiview(const Scene& scene) override;
    bool RenderOffscreen(Scene& scene, const Camera& camera, PixelsCallback callback) override;
    bool RenderToTarget(Scene& scene, const Camera& camera, const std::shared_ptr<Texture>& texture, bool lean,
                        PixelsCallback callback = nullptr) override;
    void MirrorEye(const Target& eye) override;
    void ShowEyes(const Target eyeTargets[2]) override;
    Target* TestEyes(VkExtent2D size) override;
    WarpTarget* TestWarp(VkExtent2D size) override { return spaceWarp.TestTargets(size); }
    void PresentHud(const HudCallback& hud) override;
    void DrawInterface(VkCommandBuffer cmd, const ui::InterfaceDrawing& drawing) override;
    void DrawInterfaceInto(const Target& target, const ui::InterfaceDrawing& drawing) override;
    void ReleaseInterface() override;
    uint64_t AddInterfaceTexture(VkImageView view) override { return interfaceGpu.AddTexture(view); }
    void RemoveInterfaceTexture(uint64_t id) override { interfaceGpu.RemoveTexture(id); }
    void NewLevel() override;
    float Exposure() const override { return post.Exposure().Value(); }
    glm::vec3 SkyAmbient(const glm::vec3& direction) const override;
    const ProbeGridData& LevelProbeGrid() const override { return baked.LevelProbeGrid(); }
    bool SceneSample(glm::vec2 uv, glm::vec4& out) override;
    bool SpaceWarpSample(int eye, glm::vec2 uv, glm::vec4& out) override { return spaceWarp.Sample(eye, uv, out); }
    uint64_t GeneratedFramesPresented() const override;
    // The image of a script render-target texture (its record keeps the views).
    vk::Image MakeRenderTargetImage(const Texture& texture);

    // ---- services every pass uses

    // Makes `buffer` (a per-frame, host-written storage buffer) hold at least `bytes`; a new one
    // is twice the request and, unless `binding` is kNoBinding, the current frame's sets name it.
    // Call before the frame binds its sets: a later write would wait for the next frame.
    void Grow(vk::Buffer& buffer, size_t bytes, unsigned binding);
    // The same for a buffer the sets name by its texel view (Context::CreateTexelBuffer).
    void GrowTexels(vk::Buffer& buffer, size_t bytes, unsigned binding);
    // Makes `buffer` hold at least `bytes` (1.5 x the request, at least 4096) with the usage and
    // memory kind given; writes no descriptor.
    void EnsureBuffer(vk::Buffer& buffer, size_t bytes, unsigned usage, bool hostVisible);
    // One descriptor into both scene sets of `frame`, now or at that frame's next flush.
    void WriteFrameDescriptor(PerFrame& frame, uint32_t binding, uint32_t type, VkBuffer buffer, VkImageView view,
                              VkSampler sampler, uint32_t layout, uint32_t element);
    void WriteFrameDescriptor(PerFrame& frame, const vk::PendingWrite& write);
    // A uniform texel buffer's view into both scene sets of `frame`, as above.
    void WriteFrameTexels(PerFrame& frame, uint32_t binding, VkBufferView texels);
    void WriteDescriptor(VkDescriptorSet set, uint32_t binding, uint32_t type, VkBuffer buffer, VkImageView view,
                         VkSampler sampler, uint32_t layout, uint32_t element);
    void WriteDescriptor(VkDescriptorSet set, const vk::PendingWrite& write);
    // Puts a texture's view into the bindless array (binding 33) at `element` for both frame
    // slots: the slot being recorded takes it now (as its own writes are taken), the other keeps
    // it until it is prepared next. A later call for the same element replaces a waiting write.
    void SetTextureSlot(uint32_t element, VkImageView view, VkSampler sampler = VK_NULL_HANDLE,
                        uint32_t layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Applies and clears the frame's held-back writes; every pass calls it right before it binds
    // the frame's scene sets, which are then in use until the frame is next opened.
    void FlushFrameSetWrites(PerFrame& frame);
    // Destroys the record once the frame being recorded has retired.
    void DeferDestroy(const vk::Buffer& buffer);
    void DeferDestroy(const vk::Image& image);

    // ---- meshes

    using GpuMesh = vk::GpuMesh;   // vk/SceneGather.h
    // The mesh's GPU copy, made on first use (null: refused, or the buffers couldn't grow). A
    // mesh whose indices reach past its vertices is refused once, with one line. With `source`
    // (the mesh itself) the copy is released when nobody else holds it.
    const GpuMesh* MeshFor(const Mesh& mesh, const std::shared_ptr<Mesh>& source = nullptr);
    // Before a level's first frame, while the shared buffers hold no mesh: they are made once at
    // the size of every mesh the level's renderers hold, so the frame's uploads don't grow them
    // piece by piece (each growth copies the whole buffer on the GPU); where their memory takes
    // host writes, its pages are made at once. The start calls it beside the navigation build,
    // ahead of the first frame, which then finds them made.
    void ReserveLevelGeometry(Scene& scene) override;
    // The same for a mesh the scene holds; one the CPU rewrites at run time (its dynamic flag)
    // joins the deforming meshes, with its previous positions in the morph buffer.
    const GpuMesh* MeshFor(const std::shared_ptr<Mesh>& mesh);
    // Places vec4 records in the morph buffer (binding 21), growing it with a copy on the GPU;
    // -1 when it can't grow.
    int64_t AppendMorphData(const std::vector<glm::vec4>& records);
    // The material's record index this frame (0: the default).
    int32_t MaterialFor(const std::shared_ptr<Material>& material);

    // ---- the cluster draw (virtual geometry, vk/ClusterDrawPass.h; the renderer's side in
    // ClusterDraw.cpp): what it is lent at start-up, where its set comes from, and what its draws
    // bind with at the call.
    vk::ClusterDrawPass clusterDraw;
    vk::ClusterLending LentToClusterDraw();
    vk::ClusterSetSource ClusterDrawSource() const;
    vk::ClusterBinding ClusterDrawBinding();

    // ---- textures: the bindless table's slots, streaming and edits (vk/TextureUploads.h)

    vk::TextureUploads textures;
    vk::TextureLending LentToTextures();

    // ---- pipelines

    // Pipelines from their descriptions (vk/PipelineMaker.h), over the device and the layouts.
    vk::PipelineMaker pipeline_maker;
    // The descriptions the catalogue derives from (vk/PipelineDesc.h), over the scene targets.
    vk::SceneDescs SceneDescs() const;
    // MakePipeline queued on a batch.
    void QueuePipeline(vk::PipelineBatch& batch, VkPipeline* slot, std::string first, std::string fragment,
                       PipelineDesc desc, VkPipelineLayout layout);
    void QueuePipeline(vk::PipelineBatch& batch, vk::PendingPipeline* slot, std::string first, std::string fragment,
                       PipelineDesc desc, VkPipelineLayout layout);

    // ---- the post chain's helpers

    // A full-screen triangle into one colour attachment with the pass's image set (set 0) and the
    // frame's scene set (set 1). The caller moves the target to colour-attachment layout and back.
    // Within `area` of the target alone (the rest kept), and the draw both make.
    void FullscreenPassIn(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView target, VkRect2D area,
                          VkDescriptorSet images, const void* push, uint32_t pushSize);
    void DrawFullscreen(VkCommandBuffer cmd, VkPipeline pipeline, VkRect2D area, VkDescriptorSet images,
                        const void* push, uint32_t pushSize);
    void FullscreenPass(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView target, VkExtent2D extent,
                        VkDescriptorSet images, const void* push, uint32_t pushSize, bool load);
    // A post image set from the frame's pool: binding i takes entry min(i, n - 1).
    VkDescriptorSet AllocPostSet(const std::vector<std::pair<VkImageView, VkImageLayout>>& inputs, bool nearest);
    // Exposure, bloom, tonemap (and the spatial upscale) of the picture into the frame's output.
    using Picture = vk::PostPicture;
    void PostChain(VkCommandBuffer cmd, const Picture& picture, const WorldSettings& world, float dt, float sharpen);

    // ---- the frame targets and their formats (vk/FrameTargetImages.h; the renderer's side in
    // Targets.cpp: its sets pointed at a new set, the histories and the exposure pair)

    vk::FrameTargetImages frameTargets;
    void EnsureTargets(VkExtent2D output, VkExtent2D render, unsigned views);
    void EnsureFsrTargets(VkExtent2D output, VkExtent2D render, bool upscale, bool frameGeneration);

    // ---- variable-rate shading and foveation (vk/ShadingRatePass.h; the draws' side in SceneDraw.cpp)

    vk::ShadingRatePass shadingRates;
    bool shadingRateActive = false;             // the draws being recorded may take its rates
    // The next-structure the scene pass (or the pre-pass) chains for the frame's view mask and eye.
    const void* SceneRateRecord(bool prepass, void* storage) const;
    // The per-draw choice: 1 x 1 combined with the image's rate (REPLACE) or not (KEEP).
    void SetShadingRate(VkCommandBuffer cmd, bool useImage);
    // A draw's rate while the draws being recorded may take the image's: only when the material
    // allows coarse shading, issued when it changes from `current` (-1: not issued yet).
    void DrawShadingRate(VkCommandBuffer cmd, uint32_t material, int& current);

    // ---- state the passes read (groups of the renderer)

    vk::StartSettings start;                  // chosen by Init
    Target eyes[2];
    bool rightEye = false;                    // cascade reuse for the right eye
    bool captureFlag = false;                 // a capture or render target is being drawn
    bool renderingTarget = false;             // a script render target is being drawn
    vk::VirtualTexturePass vt;   // vk/VirtualTexturePass.h
    float cpuFrameMs = 0.0f;
    // The ray scene's GPU side as the last frame left it (its textures, structures, buffers).
    const auto& RayTracingState() const { return rayTracing; }

    Samplers samplers;
    Layouts layouts;
    VkDescriptorPool scenePool = VK_NULL_HANDLE;
    PerFrame frames[kFramesInFlight];
    int32_t openFrame = -1;                   // the frame whose sets no command buffer uses yet
    bool setsIdle = false;                    // start-up: no set is in use at all
    vk::PipelineBatch catalogue;              // the catalogue's pipelines while they are made
    size_t catalogueCount = 0;
    bool starting = false;                    // between StartInit and FinishInit
    // The catalogue pipelines read from its start to the end of the first frame, kept for the
    // start level's next start (vk/FirstFrameRecord.h).
    struct FirstFrameNotes {
        vk::FirstFrameRecord record;
        std::filesystem::path path;           // empty: no user data folder, nothing kept
        uint64_t queue_hash = 0;
        uint64_t gpu_frame = 0;               // the GPU frame the first frame is drawn in (0: none yet)
    } first_frame;
    Pipelines pipelines;
    // The multiview and graded scene sets (vk/SceneSets.h).
    vk::SceneSets sceneSets;
    PipelineDesc baseSceneDesc;               // the template of later scene variants
    bool meshShaderFlag = false;              // virtual geometry drawn by mesh shaders
    // Without MSAA the one-sample entries are the ordinary pipelines: copied by the first frame whose
    // mirror runs, so neither the start nor a frame without one waits for those still being made.
    bool one_sample_aliases_due = false;

    vk::SharedGeometry geometry;   // the shared vertex and index buffers and their meshes (vk/SharedGeometry.h)
    // The frame's draw gathering, the renderer's tables as it sees them, and the submission's
    // reused lists.
    std::unique_ptr<vk::SceneGather> gather;
    std::unique_ptr<vk::GatherTables> gatherTables;
    vk::InstanceIds instanceIds;
    std::vector<vk::PlannedDraw> plannedDraws;
    std::vector<const vk::Draw*> drawPointers;
    vk::Buckets buckets;
    vk::SpriteGather spriteGather;              // the frame's sprites, after the meshes' objects
    std::vector<vk::LightRecord> lampRecords;   // this frame's listed lamps (binding 3)
    std::vector<vk::ShadowCandidate> shadowCandidates;   // this frame's lamps that cast shadows
    std::vector<const vk::Draw*> cameraList;              // the opaque draws the camera sees
    std::vector<const vk::Draw*> blendedInView;           // the blended draws in its frustum, back to front
    bool lampListsOn = false;                   // this frame's pixels read the clustered lists

    // Shared buffers.
    vk::Buffer lampLists, morphDeltas;
    vk::ParticlePass particlePass;   // the GPU particles (vk/ParticlePass.h)
    vk::FluidPass fluidPass;   // the GPU fluids (vk/VkFluids.h)

    // The sun's cascades and the lamps' atlas with their plans (vk/ShadowPasses.h) and the
    // environment.
    vk::ShadowPasses shadows;
    vk::EnvironmentImage environment;         // the sky's map and SH (vk/EnvironmentImage.h)
    vk::BakedLight baked;                     // the level's and the cells' baked light (vk/BakedLighting.h)

    // Default images, materials and the sprite quad.
    vk::DefaultImages defaults;               // vk/StartObjects.h
    std::vector<std::shared_ptr<Material>> materials;
    std::unordered_map<const Material*, int32_t> materialIndex;
    std::shared_ptr<Mesh> spriteQuad;

    // The post chain with the automatic exposure and its own images (vk/PostPass.h).
    vk::PostPass post;
    // The level's grading table, set once a frame from the world settings (vk/GradingTables.h).
    vk::GradingTables grading;

    // Temporal and frame state kept across frames.
    uint64_t frameCounter = 0;
    double elapsedTime = 0.0;
    double lastFrameTime = -1.0;              // wind1.x: negative before the first frame
    uint32_t upscalerMode = 0;
    // The view's temporal histories, the other eye's in per-eye mode, the jitter and TAA.
    vk::TemporalPass temporal;
    // The lit scene as TAA and the upscalers read it: the reflections' composite, or null for the
    // scene colour.
    const vk::Image* scenePicture = nullptr;
    const vk::Image& ScenePicture() const { return scenePicture ? *scenePicture : frameTargets.Current().sceneColor; }
    const vk::Image* taaPicture = nullptr;    // this frame's picture after TAA and its effects; null: the scene colour
    float environmentStrength = 1.0f;
    uint32_t eyeIndex = 0;
    bool perEyeMode = false;
    bool spatialThisFrame = false;
    VkExtent2D renderSize{1, 1};

    // The vendor upscalers and frame generation (vk/UpscalePasses.h; absent in this build).
    vk::UpscalePasses upscaling;

    // Read-back copies the entries answer from (the scene passes and SpaceWarp fill them).
    vk::SceneReadback scene_readback;

    // What the ray tracers take of the frame's light.
    RtInputs rtInputs;

    // The interface pass (vk/InterfacePass.h), told the target PresentHud opened.
    vk::InterfacePass interfaceGpu;

    // ---- level change, captures, render targets and eyes (LevelChange.cpp, Captures.cpp)

    vk::RenderTargetRecords renderTargets;   // the script render targets' views and sets
    std::vector<uint32_t> freeMaterialSlots;
    // Exchanges the renderer's frame targets with a render target's own set.
    void SwapTargets(FrameTargets& set);
    // Frees a render target's own frame targets (waits for the device) and leaves the set empty.
    void ReleaseTargetSet(FrameTargets& set);
    // Answers every capture and render-target read-back still waiting, with no pixels and 0 x 0.
    void CancelReadbacks();
    // The captures' image and read-backs, the test eyes and the extra views' gatherings
    // (vk/CaptureOutputs.h).
    vk::CaptureOutputs captures;
    // The clustered meshes' culling on the GPU (vk/GpuCullPass.h): its jobs, lists and depth
    // pyramids; the renderer's side of it (ClusterDraw.cpp) hands it the frame and takes its lists.
    vk::GpuCullPass gpuCull;
    // The clustered meshes' batches with pipeline: the first group, and the second (once the
    // pre-pass has culled it) unless `firstGroupOnly`.
    // `meshPipeline` draws them by mesh shaders, `vertexPipeline` by indirect-count draws.
    void DrawCulledClusters(VkCommandBuffer cmd, VkPipeline meshPipeline, VkPipeline vertexPipeline,
                            bool firstGroupOnly);
    // Clustered meshes drawn as clusters where the device has no mesh shaders (or the setting
    // turns them off): the culling writes indexed draw commands that counted draws read.
    bool ClustersByIndirectDraws();
    void ResumeDepthPrepass(VkCommandBuffer cmd);
    // A shadow set's culled clusters (1-4 a cascade, 5 the lamp tiles) into the bound depth pass.
    void DrawClusterCasters(VkCommandBuffer cmd, VkRect2D area, int set, uint32_t view,
                            const std::vector<int32_t>* only = nullptr);   // only these batches of the set

    // The GPU frame the last RenderViews recorded into: a second view in one GPU frame would
    // reset the pool and overwrite the buffers the first one's commands read.
    uint64_t viewsFrame = 0;

    // The frame block of the last frame (the mirror copy starts from it).
    vk::FrameBlock frameBlock{};

private:
    struct FrameSetup;
    struct ViewSetup;

    // Init's steps beside the device objects of vk/StartObjects.h.
    void SetInitialLayouts();
    void MakeSharedBuffers();
    bool MakeFrame(PerFrame& frame);
    void WriteFrameSets(PerFrame& frame);
    // The catalogue, made side by side (vk/PipelineBatch.h) while the start goes on and checked
    // before the first frame; what no frame drew with yet is still made after it.
    void QueueCatalogue();
    void StartCatalogue();
    bool FinishCatalogue();
    void PollCatalogue(bool wait);
    // The start level's first set from its last start (or the usual one), and, once its first
    // frame is drawn, what that frame read kept for the next.
    void PreferFirstFramePipelines();
    void KeepFirstFrameReads();
    void LogFirstFrameReads() const;
    void AliasOneSamplePipelines();
    // Init's last steps: the passes that keep catalogue pipelines.
    void InitPasses();
    void MakeReadbacks();
    // Sub-systems started at the end of Init and stopped by Shutdown.
    void InitRayTracing();
    void SayRayTracingPipelines();
    void StopRayTracing();
    // What the renderer lends its pass objects at start-up.
    vk::PassPools LentToPasses();
    vk::SpaceWarpPipelineMaker LentToSpaceWarp();
    vk::InterfaceLending LentToInterface();
    vk::VirtualTextureLending LentToVirtualTexture();
    vk::ProbeLending LentToGi();
    vk::FluidLending LentToFluids();
    vk::ParticleLending LentToParticles();
    vk::BakedLightLending LentToBakedLight();
    vk::FluidSurfaceLending LentToFluidSurfaces();
    vk::ScreenTraceLending LentToTraces();
    vk::MaterialVariantLending LentToVariants();
    vk::GpuCullPipelines CullPipelines() const;
    // Shutdown's steps.
    void DestroyImages();
    void DestroyFrameBuffers();
    void DestroyPipelines();

    // The frame.
    void RenderViews(Scene& scene, const Camera* cameras, int count, float dt);
    bool OwnGpuFrame();
    // What an extra view (capture, render target) must leave as it found.
    void SaveTemporal(vk::ExtraViewState& saved) const;
    void RestoreTemporal(const vk::ExtraViewState& saved);
    void StartFrame(FrameSetup& f, Scene& scene, const glm::vec3& eye, int count, float dt);
    void ChooseUpscaling(FrameSetup& f);
    void ChooseFrameGeneration(FrameSetup& f);
    void PointSetsAtTargets(PerFrame& frame);
    void ReadFinishedFrame(PerFrame& frame);
    void SetUpView(FrameSetup& f, ViewSetup& v, Scene& scene, const Camera* cameras, int count);
    void LightTheSky(FrameSetup& f, ViewSetup& v, Scene& scene);
    void WriteFrameBlock(FrameSetup& f, const ViewSetup& v, Scene& scene, const Camera* cameras, int count);
    void RecordPasses(FrameSetup& f, ViewSetup& v, Scene& scene, const Camera* cameras, int count);
    // RecordPasses' steps: the frame's data and culling, the shadows, the scene passes, what follows.
    void PrepareFrameData(FrameSetup& f, ViewSetup& v, Scene& scene, const Camera* cameras, int count);
    void RecordShadowPasses(FrameSetup& f, ViewSetup& v, const Camera& camera);
    void RecordScenePasses(FrameSetup& f, ViewSetup& v, Scene& scene, const Camera* cameras, int count);
    void RecordAfterScene(FrameSetup& f, ViewSetup& v, Scene& scene, const Camera* cameras, int count);
    void HandOffToCompute(FrameSetup& f);   // with asynchronous compute, f.cmd is the split's
    // The GI probes' update, on the frame's second command buffer when it may.
    void UpdateProbes(VkCommandBuffer cmd, const ViewSetup& v, Scene& scene, const Camera& camera, int count);
    // The vendor upscaler or the TAA resolve (with frame generation's inputs): the frame's picture.
    void ResolveTemporal(FrameSetup& f, const ViewSetup& v, const Camera& camera, int count);
    // The shading-rate image and the foveation method into f.shadingRates and the statistics.
    void PrepareShadingRates(FrameSetup& f, VkCommandBuffer cmd, const WorldSettings& world);
    void RunPostChains(FrameSetup& f, const Scene& scene, int count);
    float SharpeningOf(const FrameSetup& f) const;
    // A two-view frame's eyes after the scene pass, each in turn: its reflections on its layers,
    // its TAA into its own history pair, and its post chain into its record.
    void FinishEyes(FrameSetup& f, const ViewSetup& v, Scene& scene, const Camera* cameras);
    const vk::Image* ResolveEye(FrameSetup& f, const ViewSetup& v, const vk::ViewImages& in);
    // The right eye's fields of the frame block (the one view's in a one-view frame).
    void WriteRightEye(const ViewSetup& v, const Camera* cameras, int count);
    void FinishFrame(FrameSetup& f, const ViewSetup& v, bool keepViewProj);

    // The sun's cascades at the shadow resolution the settings ask for (within the start size).
    void ResizeShadows();
    // Every 30th frame: frees the GPU copies of materials, textures and meshes only the renderer
    // still holds; slots and ranges come back once the frame has retired.
    void ReleaseUnused();
    // Copies the rewritten vertices of the deforming meshes, and their previous positions, through
    // the slot's staging buffer at the start of the frame.
    void UploadDeforming(VkCommandBuffer cmd, PerFrame& frame);
    // Turns the points of each hair simulated on the GPU into camera-facing ribbons over its
    // mesh's vertices (two a point), its old positions kept for the motion (vk/HairRibbons.h).
    void UpdateHairRibbons(VkCommandBuffer cmd, PerFrame& frame, Scene& scene, const glm::vec3& eye);
    vk::HairRibbonPass hairRibbons;   // vk/HairRibbons.h
    // The lamp list and the sun into the view (lamp count, the sun lamp's direction, colour,
    // angle and shadows).
    void GatherLamps(Scene& scene, ViewSetup& v);
    // A spot's cookie into its record (slot + 1 in dir.w, floor, +X axis), loaded on first use.
    void CookieOf(Light& lamp, const glm::mat4& world, vk::LightRecord& record);
    // The draw lists (the view's frustum planes and visible rooms).
    void GatherDraws(Scene& scene, const ViewSetup& v, const Camera& camera, int views);
    // Front faces clockwise (mirrored draws) or counter-clockwise, the state every list starts
    // and ends with; `current` is what the command buffer holds, and nothing is recorded when it
    // is already `wanted`.
    static void SetClockwise(VkCommandBuffer cmd, bool& current, bool wanted);
    // Records a list's planned calls with the bound pipeline.
    void RecordDraws(VkCommandBuffer cmd, const std::vector<const vk::Draw*>& draws, const vk::RunSettings& run);
    // The pipeline each opaque bucket is drawn with in a pass (none: the bucket isn't drawn).
    // Catalogue members (null: none), read (waited for while being made) only for draws they make.
    struct BucketPipelines {
        const vk::PendingPipeline *plain = nullptr, *masked = nullptr, *equal = nullptr;
        const vk::PendingPipeline* clusters = nullptr;   // the cluster draw's mesh-shader twin
    };
    // The opaque buckets of a list: plain, then equal-depth (when the cut-outs are in the depth
    // already), then masked draws.
    void DrawBuckets(VkCommandBuffer cmd, const std::vector<const vk::Draw*>& draws, const vk::RunSettings& run,
                     const BucketPipelines& pipes, bool cutoutsInDepth);
    // The GI probes (vk/ProbePass.h): traced a budget at a time through the ray scene, blended
    // into the atlases the scene passes read (bindings 22 to 24) in frames where they ran.
    // `ownCommands`: on the frame's second command buffer.
    bool UpdateGi(VkCommandBuffer cmd, Scene& scene, const RtInputs& in, bool ownCommands);
    // The lamps and the three kinds of pass's parameters (the rest in vk/ProbeLight.h).
    void WriteProbeParams(Scene& scene, const RtInputs& in);
    vk::ProbePass gi;
    void UploadDrawData(VkCommandBuffer cmd);
    // The virtual texture for blended terrain (vk/VirtualTexturePass.h): the baked decals kept in
    // step with the scene, then the frame's requests, evictions, bakes and page table.
    void VtDecals(Scene& scene, bool on);
    void UpdateVt(VkCommandBuffer cmd, bool on, const Camera& camera, float pixelAt1m);
    int32_t UploadDecals(PerFrame& frame, Scene& scene, const Camera& camera, int views, float nearPlane, float farPlane);
    DecalList decalList;
    // Whether blended terrain is read through the virtual texture this frame: the setting on, the
    // bake made, and a device neither lean nor single-target.
    bool VirtualTextureOn() const;
    void UploadDrawBuffersAndCull(VkCommandBuffer cmd);
    // The frame's cluster batches and their list from the gathering's cluster draws, every
    // cluster of full detail, until the GPU culling lists them.
    void ListClustersOnCpu();
    // The clustered meshes' culling on the GPU into f.culling: jobs for every set of passes, the
    // culling pass and, with occlusion, the pyramid and second phase inside the pre-pass. The
    // cluster draw takes its lists.
    void CullOnGpu(FrameSetup& f, const ViewSetup& v, const Camera& camera);
    vk::GpuCullInputs CullInputs(const FrameSetup& f, const ViewSetup& v, const Camera& camera);
    // The renderer's side of the shadow passes (ShadowCalls.cpp): the lamps' tiles chosen from
    // the frame's candidates, whether the cascade layers are drawn (before the culling, which
    // then leaves them out), and what the passes draw with.
    void PlanLampShadows();
    vk::ShadowFrame PlanSunCascades();
    vk::ShadowDraws LentToShadows();
    // The shadow caster pipeline, the scene set and the mesh buffers over the area, drawing within
    // the scissor.
    void BindShadowCaster(VkCommandBuffer cmd, VkRect2D area, VkRect2D scissor);
    void DrawShadowSprites(VkCommandBuffer cmd, VkRect2D area, VkRect2D scissor, uint32_t view);
    // The sun's virtual shadow maps (vk/VirtualShadowPass.h) and the renderer's side of them
    // (ShadowCalls.cpp): the frame's update into f.virtualShadows, the pages drawn after the
    // lamp shadows, the marking after the pre-pass (true when it closed the pre-pass's zone).
    vk::VirtualShadowPass virtualShadows;
    void UpdateVirtualShadows(FrameSetup& f, const ViewSetup& v, const Camera& camera, int views);
    bool DrawVirtualShadowPages(VkCommandBuffer cmd);
    bool MarkVirtualShadowPages(VkCommandBuffer cmd, const ViewSetup& v, const Camera& camera);
    // Motion and depth of the opaque surfaces into the warp target (both eyes in a two-view pass).
    void DrawSpaceWarp(VkCommandBuffer cmd);
    // The pipeline, this frame's scene set and the shared mesh buffers, for vertex-input draws.
    void BindSceneDraw(VkCommandBuffer cmd, VkPipeline pipeline);
    vk::SpaceWarpPass spaceWarp;   // vk/SpaceWarp.h
    // The planar mirror (vk/MirrorPass.h) and the renderer's side of it (ScenePasses.cpp): whether
    // this frame draws the mirror the gathering chose, the mirror view's block after the camera's
    // (into f.mirror), and its view drawn into the mirror targets (false when the frame has none).
    vk::MirrorPass mirror;
    bool MirrorRuns(int views);
    void UpdateMirror(FrameSetup& f, const ViewSetup& v, const Camera& camera, const vk::FrameBlock& cameraBlock,
                      bool runs);
    bool DrawMirror(VkCommandBuffer cmd);
    // With what the frame's earlier passes decided (the shading-rate image, the reflection inputs).
    void DrawScene(VkCommandBuffer cmd, const FrameSetup& f, const Camera& camera, bool sky, bool blended,
                   bool particles);
    // The particles' simulation, their draw inside the current rendering and their own pass
    // after the main pass (vk/ParticlePass.h).
    void SimulateParticles(VkCommandBuffer cmd, Scene& scene, const glm::vec3& camera);
    void DrawParticles(VkCommandBuffer cmd, bool soft);
    void DrawParticlePass(VkCommandBuffer cmd);
    // A rendering over the scene targets at the render extent (the frame's view mask, the
    // viewport and scissor set).
    void BeginSceneRendering(VkCommandBuffer cmd, const std::vector<VkRenderingAttachmentInfo>& colours,
                             const VkRenderingAttachmentInfo& depth, const void* next);
    // The fluids drawn as liquid surfaces after the scene pass (vk/FluidSurfacePass.h).
    vk::FluidSurfacePass fluidSurfaces;
    void DrawFluidSurfaces(VkCommandBuffer cmd);
    // The transparent stretch after the main pass: the particle pass without MSAA, the fluid
    // surfaces and the one-shot scene readback (FrameViews.cpp).
    void DrawTransparent(VkCommandBuffer cmd);
    // The full-screen effects that read the depth (vk/ScreenEffectPasses.h): occlusion, skin's
    // blur (the specular target's alpha below 0 holds minus its radius) for a frame whose drawn
    // materials scatter light under their surface, the fog, motion blur and depth of field.
    vk::ScreenEffectPasses effects;
    vk::ScreenEffectLending LentToEffects();
    // A material the camera's opaque draws use scatters light under its surface.
    bool DrawnMaterialScatters() const;
    // The reflections at half size (ray-traced when `rt_reflections` can run, else screen-space),
    // denoised or blurred and composited into the scratch colour, which becomes the scene
    // picture (ScreenEffects.cpp). `in`: the view's images (one eye's layers in a two-view frame).
    void DrawReflections(VkCommandBuffer cmd, Scene& scene, const ViewSetup& v, const Camera& camera, float aspect,
                         const vk::ViewImages& in);
    // The level's height fog marched at half size into the fog image, then laid over the scene
    // picture (picture x transmittance + in-scattered light) (ScreenEffects.cpp). `in`: the
    // view's images (one eye's layers in a two-view frame, marched from that eye).
    void DrawVolumetricFog(VkCommandBuffer cmd, const WorldSettings& world, const vk::ViewImages& in);
    // What the upscalers take of the frame, its view and the histories as they stand.
    vk::UpscaleView UpscaleViewOf(const FrameSetup& f, const ViewSetup& v, const Camera& camera) const;
    // What the temporal and post passes draw with (the full-screen pass and post image sets).
    vk::FullscreenDraws LentFullscreen();
    // Whether this frame's lamps may go into clustered lists (views: the frame's view count).
    bool LampListsWanted(int views) const;
    // Whether this frame's lit pixels walk every lamp (PixelsWalkEveryLamp). Lists the pixels
    // would read need the lamp-list pipeline, read here: without it the lists are off this frame
    // and the pixels walk every lamp. A frame whose pixels walk every lamp reads no pipeline.
    bool SettleLampLists();
    // Whether this frame's lit pixels walk every lamp in order in place of their clusters' lists:
    // no list would leave one out (no lists, or every lamp reaches everything the camera draws),
    // so the light is the same.
    bool PixelsWalkEveryLamp() const;
    vk::EnvironmentFlags CopyEnvironmentData(PerFrame& frame, const Scene& scene);
    // The lamps sorted into the camera's 16 x 9 x 24 clusters (binding 32).
    void CullLamps(VkCommandBuffer cmd, const ViewSetup& v, const Camera& camera, float aspect);
    // The opaque draws the camera sees (not shadow-only, not hidden from it, in its frustum, or
    // either eye's, and not culled by occlusion), for the shadow mark; camera_objects counts them.
    // Also the blended draws in that frustum, which the scene pass draws back to front.
    void BuildCameraList(const ViewSetup& v);
    // The depth pre-pass (without MSAA, when occlusion runs or the pre-pass is asked for; with
    // MSAA, when occlusion runs, at one sample), then ambient occlusion from its depth and the
    // depth copy contact shadows read.
    bool PrepassRuns() const;
    bool AoPrepassRuns() const;
    bool AoRuns() const;
    void DepthPrepassAndAo(VkCommandBuffer cmd, const ViewSetup& v, const vk::GpuCullFrame& culling);
    void DrawDepthPrepass(VkCommandBuffer cmd, const vk::GpuCullFrame& culling);
    // The pre-pass's depth-only rendering over the whole depth target, cleared or loaded.
    void BeginPrepassRendering(VkCommandBuffer cmd, VkAttachmentLoadOp load);
    // With MSAA the depth-only draws open the main pass instead (colour masked off).
    void DrawMsaaPrepass(VkCommandBuffer cmd);
    // Whether a visible blended part is glass, and the copy of the scene so far that glass
    // samples (mips included), made between the opaque and the blended draws.
    bool GlassInView() const;
    void CopySceneBehind(VkCommandBuffer cmd);
    // The frame's sprites in batches of one picture and kind: instance i of a batch reads
    // object + i and material + i.
    void DrawSpriteBatches(VkCommandBuffer cmd);
    // The one-shot copy of the normal-and-motion target and the depth into scene_readback.
    void ReadBackSceneTargets(VkCommandBuffer cmd);
    // The main pass's steps. `resume` opens it again over what it drew (after the glass copy);
    // `resumes` keeps what a resumed pass will load; `reflectionInputs`: a later pass reads the
    // specular and reflection-weight targets (otherwise they aren't cleared).
    // skyCovers: the sky is drawn in this pass behind the surfaces, so the colour and
    // normal-and-motion targets are rewritten whole.
    void BeginScenePass(VkCommandBuffer cmd, bool resume = false, bool resumes = false, bool skyCovers = false,
                        bool reflectionInputs = true);
    void EndScenePass(VkCommandBuffer cmd);
    // The visible opaque draws by buckets, each with its pipeline.
    void SubmitOpaque(VkCommandBuffer cmd, const BucketPipelines& pipes, bool cutoutsInDepth);
    // Blended and glass parts, back to front.
    void SubmitBlended(VkCommandBuffer cmd);
    // The reference path tracer: true with its picture when it replaces the frame.
    bool PathTrace(VkCommandBuffer cmd, PerFrame& frame, Scene& scene, const Camera& camera, VkExtent2D size,
                   Picture& picture);

    // ---- the ray-traced passes' scene, parameters and images (RayTracing.cpp)

    vk::RayTracingGpu rayTracing;
    bool UploadRayScene(VkCommandBuffer cmd, Scene& scene);
    bool HardwareRayTracing() const override;
    vk::AccelBuilder accels;   // the ray queries' structures (vk/RayAccels.h)
    void UploadRtTextures();
    VkDescriptorSet RtDescriptorSet(PerFrame& frame, const RtBindings& bindings);
    void ReleaseRayTracing();
    // The traced sun and lamp shadows after the depth pre-pass and the traced reflections after
    // the scene pass (vk/ScreenTraces.h), with what decides them this frame; the shadows run
    // after a pre-pass that drew, when the frame traces them (FrameViews.cpp).
    vk::ScreenTraces traces;
    vk::ScreenTraceNeeds TraceNeeds() const;
    vk::ScreenTraceView TraceView(VkExtent2D size, const glm::mat4& viewProj, const Camera& camera) const;
    void TraceShadows(VkCommandBuffer cmd, Scene& scene, const ViewSetup& v, const Camera& camera);
    // vk/ReflectionDenoiser.h: the view's, and the right eye's of a two-view frame with its own history.
    vk::ReflectionDenoiser denoiser, otherEyeDenoiser;

    bool prepassDrawn = false;      // this frame's one-sample depth is the pre-pass's
    // The view mask the scene passes' renderings take (0: one view).
    uint32_t sceneViewMask = 0;
    // The scene set builder sceneSets is lent.
    bool BuildSceneSet(SceneSet& set, bool multiview, uint32_t gradedFormat);
    void ReleaseUnusedMeshes();
    vk::InPassGrading pass_grading;   // grading in the scene pass (vk/SceneOutputs.h)
    // The clouds' noise image, made the first frame with clouds.
    std::shared_ptr<Texture> cloudNoise;
    bool cloudNoiseMade = false;
    void EnsureGradedMsaa(uint32_t layers);
    // True when KX_GRADE_IN_PASS is exactly "0" (read once).
    static bool GradeInPassDisabled();
    // Makes the graded set of that eye mode and format ready; false: the tonemapper grades.
    bool EnsureGradedPipelines(bool bothEyes, uint32_t format);
    // The frame's choice, after the shadow passes (sets pass_grading.on and the statistics); two views
    // are graded only when both eyes are drawn in one pass.
    bool ChooseGradeInPass(const FrameSetup& f, const Scene& scene, int count, bool bothEyesInOnePass);
    // Whether a fluid's surface is drawn this frame (ChooseGradeInPass keeps the answer).
    bool FluidSurfacesDrawn(int count) const;
    bool maskedInPrepass = false;   // the pre-pass drew the alpha-tested parts with their test

    // Material graphs, extras and texture requests with their own pipelines (vk/MaterialVariants.h).
    vk::MaterialVariants variants;

    vk::Context* ctx_ = nullptr;
};

} // namespace kx
