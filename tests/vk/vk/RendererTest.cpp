// The Vulkan renderer on the machine's driver (lavapipe), on the headless surface under the
// validation layers: start-up and shutdown, buffer growth and the held-back descriptor writes,
// and frames of an empty scene under a sky of one colour through the post chain, whose presented
// pixels are checked against the tonemap's arithmetic: exposure, auto exposure and its
// read-back, bloom, the spatial upscale and the grading table.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "gameplay/LightProbes.h"
#include "render/GlBakedLight.h"
#include "render/GlScreenshot.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "render_data/Texture.h"
#include "render_data/VirtualGeometry.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "ui/InterfaceDrawing.h"
#include "vk/ClusterLists.h"
#include "vk/VkRenderer.h"

#include "ValidatedRenderer.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

using vk::test::Env;

// A sun of intensity 3 travelling along `towards`, `side` picking its frame's x axis (off `towards`).
void AddSun(Scene& scene, const glm::vec3& towards, const glm::vec3& side) {
    const glm::vec3 z = -glm::normalize(towards), x = glm::normalize(glm::cross(side, z));
    const entt::entity sun = scene.registry.create();
    scene.registry.emplace<Light>(sun).kind = LightKind::Sun;
    scene.registry.get<Light>(sun).intensity = 3.0f;
    scene.registry.emplace<WorldTransform>(sun).world = glm::mat4(glm::vec4(x, 0.0f), glm::vec4(glm::cross(z, x), 0.0f),
                                                                  glm::vec4(z, 0.0f), glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
}

// A started context and renderer on the headless surface; the log of the whole run is checked
// for validation messages at the end.
class VulkanRenderer : public vk::test::ValidatedRenderer {
protected:
    // The context, in single-target mode when asked (the renderer choice decides it), then the renderer.
    bool Start(bool singleTarget = false, bool lean = false) {
        if (!context.Init(nullptr, true, nullptr)) return false;
        context.singleTarget = singleTarget;
        context.lean = lean;
        return renderer.Init(context);
    }
    // One presented frame; the centre pixel of the picture (RGB) when `capture` is set.
    std::array<int, 3> Frame(bool capture = true) {
        if (!capture) {
            PresentedColumn({});
            return {-1, -1, -1};
        }
        return PresentedColumn({0.5f})[0];
    }
    // One presented frame; the pixels of the picture's middle column at the rows given as
    // fractions of its height from the top.
    std::vector<std::array<int, 3>> PresentedColumn(const std::vector<float>& rows) {
        std::vector<std::array<int, 3>> rgb(rows.size(), {-1, -1, -1});
        if (!context.BeginFrame(true)) return rgb;
        renderer.Render(scene, camera, 1.0f / 60.0f);
        renderer.PresentHud([](VkCommandBuffer) {});
        if (!rows.empty())
            context.SetReadback([&rgb, &rows](std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
                for (size_t k = 0; k < rows.size(); ++k) {
                    const size_t i = (size_t(float(h) * rows[k]) * w + w / 2) * 3;
                    rgb[k] = {px[i], px[i + 1], px[i + 2]};
                }
            });
        context.EndFrame();
        return rgb;
    }
    // A sky of one colour at brightness 1 behind an empty scene: the scene colour the post chain
    // reads holds `colour` everywhere, or `top` above the horizon when one is given.
    void SkyOfOneColour(const glm::vec4& colour, const glm::vec4* top = nullptr) {
        WorldSettings& world = scene.environment;
        world.sky_zenith = world.sky_horizon = glm::vec3(top ? *top : colour);
        world.ground = glm::vec3(colour);
        world.ambient = 1.0f / 1.2f;   // the gradient sky's brightness: max(0.2, ambient) x 1.2
        world.sky_physical = false;
        world.sky_texture.clear();
    }
    // No bloom, auto exposure or vignette: the picture's colour goes through the curve alone.
    void PlainLook() {
        scene.environment.bloom = 0.0f;
        scene.environment.auto_exposure = false;
        scene.environment.vignette = 0.0f;
    }
    // The plain look over a dark sky, a white 12 m floor whose top is at y 0 and `AddSun`'s sun.
    void FloorUnderTheSun(const glm::vec3& towards, const glm::vec3& side) {
        PlainLook();
        SkyOfOneColour(glm::vec4(0.02f, 0.02f, 0.02f, 1.0f));
        Transform t;
        t.position = glm::vec3(0.0f, -0.05f, 0.0f);
        const entt::entity ground = scene.CreateEntity("Floor", t);
        MeshRenderer r;
        r.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(6.0f, 0.05f, 6.0f), 1.0f), std::make_shared<Material>()});
        scene.registry.emplace<MeshRenderer>(ground, std::move(r));
        AddSun(scene, towards, side);
        scene.UpdateWorldTransforms();
    }
    // The tonemap of one linear value at the picture's centre: the filmic curve, display encoding.
    static int Expected(float linear) {
        const float x = linear;
        const float filmic = std::clamp(x * (2.51f * x + 0.03f) / (x * (2.43f * x + 0.59f) + 0.14f), 0.0f, 1.0f);
        return int(std::lround(std::pow(filmic, 1.0f / 2.2f) * 255.0f));
    }
    void ExpectPixel(const std::array<int, 3>& got, const glm::vec3& linear, const char* what) {
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(got[k], Expected(linear[k]), 2) << what << " channel " << k << " got " << got[k];
    }

    // The mesh in red before a grey sky, 3.5 m in front of the camera.
    void ShowRedMesh(const std::shared_ptr<Mesh>& mesh) {
        PlainLook();
        SkyOfOneColour(glm::vec4(0.2f, 0.2f, 0.2f, 1.0f));
        auto material = std::make_shared<Material>();
        material->base_color = {0.9f, 0.1f, 0.1f, 1.0f};
        const entt::entity e = scene.CreateEntity("Sphere", Transform{});
        MeshRenderer r;
        r.parts.push_back(MeshPart{mesh, material});
        scene.registry.emplace<MeshRenderer>(e, std::move(r));
        camera.position = glm::vec3(0.0f, 0.0f, 3.5f);
        scene.UpdateWorldTransforms();
    }

    // A red sphere of `mesh` before the camera, drawn with virtual geometry off and then on: the
    // middle column's pixels at `rows` each way.
    using Column = std::vector<std::array<int, 3>>;
    std::pair<Column, Column> WholeThenClustered(const std::shared_ptr<Mesh>& mesh, const std::vector<float>& rows) {
        ShowRedMesh(mesh);
        renderer.options.virtual_geometry = false;
        PresentedColumn({});
        Column whole = PresentedColumn(rows);
        EXPECT_TRUE(renderer.clusterDraw.Batches().empty());
        renderer.options.virtual_geometry = true;
        PresentedColumn({});
        return {std::move(whole), PresentedColumn(rows)};
    }

    Scene scene;
    Camera camera;
};

TEST_F(VulkanRenderer, StartsWithItsTablesAndCatalogueAndShutsDownTwice) {
    ASSERT_TRUE(Start()) << Log();
    ASSERT_EQ(renderer.textures.Table().images.size(), 11u);
    EXPECT_NE(renderer.textures.Table().images[0].image, VK_NULL_HANDLE);
    EXPECT_NE(renderer.textures.Table().images[1].image, VK_NULL_HANDLE);
    for (size_t slot = 2; slot < 11; ++slot) EXPECT_EQ(renderer.textures.Table().images[slot].image, VK_NULL_HANDLE) << slot;
    ASSERT_EQ(renderer.materials.size(), 1u);
    EXPECT_EQ(renderer.materialIndex.at(renderer.materials[0].get()), 0);
    EXPECT_EQ(renderer.start.shadow_size, 2048);
    EXPECT_EQ(renderer.shadows.SunCascades().width, 2048u);
    EXPECT_EQ(renderer.shadows.CascadeLayers(), 4u);
    EXPECT_NE(renderer.shadows.StaticLampAtlas().image, VK_NULL_HANDLE);
    EXPECT_EQ(renderer.environment.Map().mip_levels, 10u);
    EXPECT_EQ(renderer.frameTargets.Formats().sceneColor.size(), 4u);
    for (const VkRenderer::PerFrame& f : renderer.frames) {
        EXPECT_EQ(f.frameUniforms.size, 4096u);
        EXPECT_EQ(f.materials.size, 90112u);
        EXPECT_EQ(f.oceanWaves.size, 820000u);
        EXPECT_NE(f.sceneSets[0], f.sceneSets[1]);
        EXPECT_EQ(f.exposureReadback.size, 16u) << "the device layer's smallest buffer holds the 8 bytes";
        EXPECT_EQ(f.skyReadback.size, 16384u);
    }
    EXPECT_EQ(renderer.particlePass.Planner().slots.FreeRanges(), (std::vector<std::pair<uint32_t, uint32_t>>{{0u, 4096u}}));
    // Without MSAA the one-sample entries are the ordinary ones, copied by the first frame whose
    // mirror runs (neither the start nor a frame without a mirror waits for them: FloorMirror
    // draws with them), and no MSAA pre-pass exists.
    const VkRenderer::Pipelines& p = renderer.pipelines;
    EXPECT_TRUE(renderer.one_sample_aliases_due);
    Frame(false);
    EXPECT_TRUE(renderer.one_sample_aliases_due);
    EXPECT_EQ(VkPipeline(p.opaqueOneSample), VK_NULL_HANDLE);
    EXPECT_EQ(p.msaaPrepass, VK_NULL_HANDLE);
    EXPECT_NE(p.prepassCutout, VK_NULL_HANDLE);
    EXPECT_NE(p.tonemap, VK_NULL_HANDLE);
    EXPECT_EQ(renderer.meshShaderFlag, context.meshShaders) << "mesh shaders run on a full device that has them";
    renderer.Shutdown();
    EXPECT_FALSE(renderer.Ready());
    renderer.Shutdown();
}

TEST_F(VulkanRenderer, BuffersGrowOnlyWhenAskedForMore) {
    ASSERT_TRUE(Start()) << Log();
    ASSERT_TRUE(context.BeginFrame(false));
    VkRenderer::PerFrame& f = renderer.frames[context.frameIndex];
    const VkBuffer before = f.objects.buffer;
    renderer.Grow(f.objects, 65536, 1);
    EXPECT_EQ(f.objects.buffer, before) << "the same size keeps the buffer";
    renderer.Grow(f.objects, 65537, 1);
    EXPECT_NE(f.objects.buffer, before);
    EXPECT_EQ(f.objects.size, 131074u);
    EXPECT_NE(f.objects.mapped, nullptr);
    vk::Buffer scratch;
    renderer.EnsureBuffer(scratch, 1, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    EXPECT_EQ(scratch.size, 4096u);
    renderer.EnsureBuffer(scratch, 4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    EXPECT_EQ(scratch.size, 4096u);
    renderer.EnsureBuffer(scratch, 10000, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    EXPECT_EQ(scratch.size, 15000u);
    renderer.DeferDestroy(scratch);
    context.EndFrame();
    vkDeviceWaitIdle(context.device);
}

// Without descriptor indexing (the older path) every write to a frame whose sets may be in use
// waits for that frame's next flush; with it only the bindings that may update after binding go in
// at once.
TEST_F(VulkanRenderer, WritesToSetsInUseWaitForTheFramesNextFlush) {
    for (const char* legacy : {"1", "0"}) {
        SCOPED_TRACE(std::string("legacy ") + legacy);
        Env path;
        path.Set("KX_VK_LEGACY", legacy);
        ASSERT_TRUE(Start()) << Log();
        const bool indexing = context.descriptorIndexing;
        EXPECT_EQ(indexing, std::string(legacy) == "0");
        VkRenderer::PerFrame& other = renderer.frames[1];
        const VkImageView white = renderer.textures.Table().images[0].view;
        const uint32_t sampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, read = 5;
        ASSERT_EQ(renderer.openFrame, -1);
        for (int i = 0; i < 2; ++i) {
            renderer.WriteFrameDescriptor(other, 33, sampled, VK_NULL_HANDLE, white, renderer.samplers.texture, read, 40);
            renderer.WriteFrameDescriptor(other, 33, sampled, VK_NULL_HANDLE, white, renderer.samplers.texture, read, 5);
        }
        renderer.WriteFrameDescriptor(other, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, other.lights.buffer, VK_NULL_HANDLE,
                                      VK_NULL_HANDLE, read, 0);
        renderer.WriteFrameTexels(other, 1, other.objects.texels);
        EXPECT_EQ(other.pending.size(), indexing ? 2u : 5u)
            << "slot 40 twice, slot 5 once, the buffer and the matrices' texel view once each";

        // The open frame takes writes at once until a pass flushes and binds its sets.
        renderer.openFrame = 1;
        renderer.FlushFrameSetWrites(other);
        EXPECT_TRUE(other.pending.empty());
        EXPECT_EQ(renderer.openFrame, -1);
        renderer.WriteFrameDescriptor(other, 9, sampled, VK_NULL_HANDLE, white, renderer.samplers.clamped, read, 0);
        EXPECT_EQ(other.pending.size(), 1u) << "bound sets take the write at the next flush";
        renderer.FlushFrameSetWrites(other);
        EXPECT_EQ(other.pending.size(), 1u) << "a frame that isn't open flushes nothing";
        renderer.Shutdown();
        context.Shutdown();
    }
}

// The frame block of a one-view frame without a sun lamp: the view's matrices in both eyes'
// places, the sky lit from the fixed direction, the world's sky numbers and the time.
TEST_F(VulkanRenderer, TheFrameBlockHoldsTheViewTheSkyAndTheTime) {
    ASSERT_TRUE(Start()) << Log();
    renderer.options.contact_shadows = renderer.options.ssao = true;
    camera.position = {1.0f, 2.0f, 3.0f};
    renderer.elapsedTime = 3601.5 - 1.0 / 60.0;
    Frame(false);
    const vk::FrameBlock& b = renderer.frameBlock;
    EXPECT_EQ(b.sunDir, glm::vec4(0.0f, -1.0f, 0.0f, 0.0f));
    EXPECT_EQ(b.sunColor, glm::vec4(0.0f));
    EXPECT_EQ(b.cameraForward.w, 0.0f) << "no contact shadows without a sun";
    const glm::vec3 skySun = renderer.rtInputs.sunDirection;
    EXPECT_NEAR(glm::distance(skySun, glm::normalize(glm::vec3(0.4f, 0.7f, 0.6f))), 0.0f, 1e-6f);
    EXPECT_EQ(b.viewProjR, b.viewProj);
    EXPECT_EQ(b.invViewProjR, b.invViewProj);
    EXPECT_EQ(b.invViewProjJR, b.invViewProjJ) << "one view: the right eye's fields are the view's";
    EXPECT_EQ(b.curViewProjR, b.curViewProj);
    EXPECT_EQ(b.prevViewProjR, b.prevViewProj);
    EXPECT_EQ(glm::vec3(b.cameraPosR), glm::vec3(b.cameraPos));
    EXPECT_EQ(b.cameraPos, glm::vec4(1.0f, 2.0f, 3.0f, 0.0f));
    EXPECT_EQ(b.prevViewProj, b.curViewProj) << "the first frame has no earlier view";
    // Ambient 0.6 without a sky image: brightness max(0.2, 0.6) x 1.2, strength 0.6; 10 mips.
    EXPECT_FLOAT_EQ(b.params.x, 0.6f);
    EXPECT_FLOAT_EQ(b.params.z, 0.72f);
    EXPECT_FLOAT_EQ(b.params2.z, 0.72f);
    EXPECT_FLOAT_EQ(b.params.w, 9.0f);
    EXPECT_FLOAT_EQ(b.params2.y, 1.0f / 2048.0f);
    EXPECT_EQ(b.params3, glm::vec4(1.0f, float(context.swapchainExtent.width), float(context.swapchainExtent.height), 8.0f));
    EXPECT_NEAR(b.materialFlags.z, 1.5f, 1e-3f) << "the shaders' time wraps at an hour";
    EXPECT_EQ(b.wind0.w, b.materialFlags.z);
    EXPECT_EQ(b.wind1.x, b.wind0.w) << "the first frame is its own last frame";

    const float first = b.wind0.w;
    camera.orthographic = true;
    Frame(false);
    EXPECT_EQ(b.cameraPos.w, 1.0f);
    EXPECT_EQ(b.wind1.x, first);
    EXPECT_NE(b.prevViewProj, b.curViewProj) << "last frame's view, now that the camera changed";
}

// An ocean switched on by the level draws only from wave data in the environment buffer: with no
// ocean system handing any over, its flag, level and foam stay off, as on OpenGL.
TEST_F(VulkanRenderer, AnOceanLevelWithoutWaveDataKeepsTheOceanOff) {
    ASSERT_TRUE(Start()) << Log();
    scene.environment.ocean = true;
    scene.environment.ocean_level = 2.0f;
    scene.environment.ocean_foam = 0.5f;
    Frame(false);
    EXPECT_EQ(renderer.frameBlock.ocean1.y, 0.0f);
    EXPECT_EQ(renderer.frameBlock.ocean1.x, 0.0f);
    EXPECT_EQ(renderer.frameBlock.ocean0.w, 0.0f);
    EXPECT_EQ(renderer.frameBlock.wind1.y, 0.0f) << "nor the trample map";
}

// The level's probe grid comes through the probe reader: its placement reaches the frame block
// and its line the log; without a reader, or with one that fails, the grid is absent.
TEST_F(VulkanRenderer, ALevelsProbeGridReachesTheFrameThroughTheProbeReader) {
    ASSERT_TRUE(Start()) << Log();
    scene.environment.light_probes = "level.kxprobes";
    Frame(false);
    EXPECT_EQ(renderer.frameBlock.probeDims, glm::vec4(0.0f)) << "no reader: the file reads as absent";

    bool reads = true;
    renderer.probeReader = [&reads](const std::string&, ProbeGridData& grid) {
        grid.dims = {2, 1, 3};
        grid.origin = {-1.0f, 0.5f, 2.0f};
        grid.spacing = 1.5f;
        grid.coefficients.assign(2 * 1 * 3 * 9, glm::vec4(0.25f));
        return reads;
    };
    for (const char* path : {"grid.kxprobes", "gone.kxprobes"}) {
        reads = std::string(path) == "grid.kxprobes";
        SCOPED_TRACE(path);
        scene.environment.light_probes = path;
        Frame(false);
        const vk::FrameBlock& b = renderer.frameBlock;
        if (reads) {
            EXPECT_EQ(b.probeDims, glm::vec4(2.0f, 1.0f, 3.0f, 1.0f));
            EXPECT_EQ(b.probeOrigin, glm::vec4(-1.0f, 0.5f, 2.0f, 1.5f));
            EXPECT_NE(Log().find("[Quillmoor] info  Light probes: grid.kxprobes (2x1x3, 1.50 m)\n"), std::string::npos)
                << Log();
        } else {
            EXPECT_EQ(b.probeDims, glm::vec4(0.0f));
            EXPECT_EQ(b.probeOrigin, glm::vec4(0.0f));
        }
    }
}

// The streamed cells' lighting: a started set of three slots (two loaded cells, one free) gets an
// array layer a slot for its lightmaps and probe grids, the loaded cells' lightmap copies are freed
// once on the GPU, the grid's placement reaches the frame block, and a changed cell alone is sent
// again. A set whose cells have no lightmaps makes no lightmap array (binding 25 keeps the default).
TEST_F(VulkanRenderer, StreamedCellsLightingGetsALayerACellAndTheirPlacementReachesTheFrame) {
    ASSERT_TRUE(Start()) << Log();
    Frame(false);
    CellLightingSet set;
    renderer.cellLighting = &set;
    Frame(false);
    EXPECT_EQ(renderer.baked.CellLightmaps().image, VK_NULL_HANDLE) << "a set that was never started";
    EXPECT_EQ(renderer.frameBlock.cellGrid, glm::vec4(0.0f));

    set.active = true;
    set.generation = 1;
    set.lightmap_size = 4;
    set.probe_dims = {2, 1, 2};
    set.slots.resize(3);
    for (int32_t i = 0; i < 3; ++i) {
        CellLightSlot& slot = set.slots[size_t(i)];
        slot.cell = i < 2 ? i : -1;
        slot.lightmap_rgba.assign(4 * 4 * 4, 70000.0f);
        slot.probes.dims = set.probe_dims;
        slot.probes.coefficients.assign(2 * 1 * 2 * 9, glm::vec4(0.5f));
    }
    set.table = {0.0f, 0.0f, 1.0f, 0.0f, -1.0f, 0.0f};
    set.table_width = 3;
    set.table_height = 1;
    set.grid_min = {-1, 2};
    set.cell_size = 32.0f;
    set.probe_spacing = 4.0f;
    set.bottom_height = -2.0f;
    Frame(false);
    EXPECT_EQ(renderer.baked.CellLightmaps().layers, 3u);
    EXPECT_EQ(renderer.baked.CellLightmaps().width, 4u);
    EXPECT_EQ(renderer.baked.CellProbes().width, 18u);
    EXPECT_EQ(renderer.baked.CellProbes().height, 2u);
    EXPECT_EQ(renderer.baked.CellSlots().width, 3u);
    EXPECT_TRUE(set.slots[0].lightmap_rgba.empty() && set.slots[1].lightmap_rgba.empty()) << "freed once uploaded";
    EXPECT_FALSE(set.slots[2].lightmap_rgba.empty()) << "a free slot's texels are not the GPU's";
    const vk::FrameBlock& b = renderer.frameBlock;
    EXPECT_EQ(b.cellGrid, glm::vec4(-1.0f, 2.0f, 3.0f, 1.0f));
    EXPECT_EQ(b.cellProbe, glm::vec4(32.0f, 4.0f, -2.0f, 1.0f));
    EXPECT_EQ(b.cellProbeDims, glm::vec4(2.0f, 1.0f, 2.0f, 1.0f));

    // A changed cell is uploaded into its own layer; the arrays stay.
    const VkImage lightmaps = renderer.baked.CellLightmaps().image;
    set.slots[1].lightmap_rgba.assign(4 * 4 * 4, 1.0f);
    set.changed_slots = {1, 1};
    Frame(false);
    EXPECT_EQ(renderer.baked.CellLightmaps().image, lightmaps);
    EXPECT_TRUE(set.slots[1].lightmap_rgba.empty());
    EXPECT_TRUE(set.changed_slots.empty());
    // A cell the table gained without a new generation has no layer yet: nothing is sent to one.
    set.slots.emplace_back();
    set.slots.back().cell = 3;
    set.slots.back().lightmap_rgba.assign(4 * 4 * 4, 1.0f);
    set.slots.back().probes = set.slots[0].probes;
    set.changed_slots = {3};
    Frame(false);
    EXPECT_EQ(renderer.baked.CellLightmaps().layers, 3u);

    // A new cell table without lightmaps: no lightmap array, the probes' array made again.
    set.generation = 2;
    set.lightmap_size = 0;
    for (CellLightSlot& slot : set.slots) slot.lightmap_rgba.clear();
    Frame(false);
    EXPECT_EQ(renderer.baked.CellLightmaps().image, VK_NULL_HANDLE);
    EXPECT_NE(renderer.baked.CellProbes().image, VK_NULL_HANDLE);
    EXPECT_EQ(renderer.frameBlock.cellProbeDims.w, 0.0f) << "no cell lightmaps";
    renderer.cellLighting = nullptr;
}

TEST_F(VulkanRenderer, ThePostChainTonemapsExposesAndBloomsThePicture) {
    ASSERT_TRUE(Start()) << Log();
    WorldSettings& world = scene.environment;
    PlainLook();
    Frame(false);   // the targets exist from the first frame on
    const glm::vec3 colour(0.5f, 0.25f, 0.1f);
    SkyOfOneColour(glm::vec4(colour, 1.0f));
    ExpectPixel(Frame(), colour, "plain");
    world.exposure = 2.0f;
    ExpectPixel(Frame(), colour * 2.0f, "exposure 2");
    world.exposure = 1.0f;

    // A uniform picture blooms to one more copy of itself at every further level: n x the colour.
    world.bloom = 0.6f;
    renderer.options.bloom = true;
    const size_t levels = renderer.frameTargets.Current().bloomDown.size();
    ASSERT_EQ(levels, 6u) << "1280 x 720 halves six times before a side reaches 7";
    ExpectPixel(Frame(), colour * (1.0f + float(levels - 1) * 0.6f * 0.06f), "bloom");
    world.bloom = 0.0f;

    // Auto exposure starts at 2^bias and the read-back reports it two frames later.
    world.auto_exposure = true;
    world.exposure_bias = 1.0f;
    ExpectPixel(Frame(), colour * 2.0f, "auto exposure");
    Frame(false);
    Frame(false);
    EXPECT_NEAR(renderer.Exposure(), 2.0f, 1e-5f);
    world.auto_exposure = false;
    Frame(false);
    EXPECT_EQ(renderer.Exposure(), 1.0f);
}

// What the scene colour holds in its first rows is the top of the presented picture, and the
// read-back hands the rows over top first.
TEST_F(VulkanRenderer, ThePictureComesOutUpright) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    Frame(false);
    const glm::vec4 red(0.8f, 0.0f, 0.0f, 1.0f), blue(0.0f, 0.0f, 0.8f, 1.0f);
    SkyOfOneColour(blue, &red);
    const auto column = PresentedColumn({0.25f, 0.75f});
    ExpectPixel(column[0], glm::vec3(red), "top");
    ExpectPixel(column[1], glm::vec3(blue), "bottom");
}

TEST_F(VulkanRenderer, AScaledFrameWithoutTaaIsUpscaledToTheWindow) {
    // Scaling without TAA: a single-target device drawing to the window.
    ASSERT_TRUE(Start(true)) << Log();
    PlainLook();
    renderer.options.taa = false;
    renderer.options.render_scale = 0.5f;
    renderer.options.spatial_upscale = true;
    Frame(false);
    EXPECT_EQ(renderer.frameTargets.Current().sceneColor.width, context.swapchainExtent.width / 2);
    EXPECT_STREQ(renderer.stats.upscaler, "spatial");
    const glm::vec3 colour(0.3f, 0.6f, 0.2f);
    SkyOfOneColour(glm::vec4(colour, 1.0f));
    ExpectPixel(Frame(), colour, "spatial upscale");
    EXPECT_EQ(renderer.post.UpscaleInput().width, context.swapchainExtent.width / 2);
}

// The interface's own pass over the presented picture: each command's quad lands where its
// vertices say, cut by its scissor, its colour times the font atlas blended over the picture; a
// texture the pass doesn't know and a frame asked to be without the interface draw nothing.
TEST_F(VulkanRenderer, TheInterfacePassDrawsItsCommandsOverThePicture) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    const glm::vec3 sky(0.2f, 0.2f, 0.2f);
    SkyOfOneColour(glm::vec4(sky, 1.0f));
    Frame(false);
    const float w = float(context.swapchainExtent.width), h = float(context.swapchainExtent.height);

    // A two-texel atlas: white opaque on the left, clear on the right.
    const uint8_t atlas[8] = {255, 255, 255, 255, 255, 255, 255, 0};
    ui::InterfaceDrawing drawing;
    drawing.display_size[0] = w;
    drawing.display_size[1] = h;
    drawing.font_pixels = atlas;
    drawing.font_width = 2;
    drawing.font_height = 1;
    const auto quad = [&](float x0, float y0, float x1, float y1, float u, uint32_t colour, glm::vec4 clip,
                          uint64_t texture) {
        const int32_t first = int32_t(drawing.vertices.size());
        for (const auto& [x, y] : {std::pair{x0, y0}, std::pair{x1, y0}, std::pair{x1, y1}, std::pair{x0, y1}})
            drawing.vertices.push_back({x, y, u, 0.5f, colour});
        const uint32_t firstIndex = uint32_t(drawing.indices.size());
        for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) drawing.indices.push_back(i);
        drawing.commands.push_back({{clip.x, clip.y, clip.z, clip.w}, firstIndex, 6, first, texture});
    };
    const glm::vec4 whole(0.0f, 0.0f, w, h);
    const uint64_t font = ui::kInterfaceFontTexture;
    quad(0.0f, 0.0f, w, h, 0.25f, 0xFF0000FFu, glm::vec4(0.0f, 0.0f, w / 2.0f, h), font);       // red, left half only
    quad(w / 2.0f, 0.0f, w, h / 4.0f, 0.75f, 0xFFFF0000u, whole, font);                         // blue on clear texels
    quad(w / 2.0f, h * 0.375f, w, h * 0.625f, 0.25f, 0xFFFF0000u, whole, 7);                    // an unknown texture
    quad(w / 2.0f, h * 0.75f, w, h, 0.25f, 0x8000FF00u, whole, font);                           // half-clear green

    const auto present = [&](bool withoutInterface) {
        std::vector<uint8_t> picture;
        uint32_t pw = 0, ph = 0;
        renderer.noInterfaceOnce = withoutInterface;
        if (!context.BeginFrame(true)) return std::make_tuple(picture, pw, ph);
        renderer.Render(scene, camera, 1.0f / 60.0f);
        renderer.PresentHud([&](VkCommandBuffer cmd) { renderer.DrawInterface(cmd, drawing); });
        context.SetReadback([&](std::vector<uint8_t>& px, uint32_t pxw, uint32_t pxh) {
            picture = px;
            pw = pxw;
            ph = pxh;
        });
        context.EndFrame();
        return std::make_tuple(picture, pw, ph);
    };
    const auto [picture, pw, ph] = present(false);
    ASSERT_EQ(pw, uint32_t(w));
    ASSERT_EQ(ph, uint32_t(h));
    const auto at = [&](const std::vector<uint8_t>& px, float fx, float fy) {
        const size_t i = (size_t(fy * h) * pw + size_t(fx * w)) * 3;
        return std::array<int, 3>{px[i], px[i + 1], px[i + 2]};
    };
    const int grey = Expected(sky.x);
    struct Case {
        const char* what;
        float x, y;
        std::array<int, 3> rgb;
    };
    for (const Case& c : {Case{"red quad", 0.25f, 0.5f, {255, 0, 0}}, Case{"scissored away", 0.75f, 0.5f, {grey, grey, grey}},
                          Case{"clear atlas texels", 0.75f, 0.125f, {grey, grey, grey}},
                          Case{"half-clear green", 0.75f, 0.875f, {(grey + 1) / 2, (255 + grey) / 2, (grey + 1) / 2}}}) {
        const std::array<int, 3> got = at(picture, c.x, c.y);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.rgb[k], 3) << c.what << " channel " << k;
    }
    const auto [plain, plainW, plainH] = present(true);
    ASSERT_EQ(plain.size(), picture.size());
    EXPECT_NEAR(at(plain, 0.25f, 0.5f)[0], grey, 2) << "a frame without the interface";
    renderer.noInterfaceOnce = false;
}

// The one-shot read-back: nothing to answer before a frame asked for it; the asking frame copies
// the motion and the depth once (an empty scene: no motion, the far plane everywhere).
TEST_F(VulkanRenderer, TheSceneReadBackAnswersAfterTheFrameThatAskedForIt) {
    ASSERT_TRUE(Start()) << Log();
    glm::vec4 sample(-1.0f);
    Frame(false);
    EXPECT_FALSE(renderer.SceneSample({0.5f, 0.5f}, sample));
    renderer.sceneReadbackRequest = true;
    Frame(false);
    EXPECT_FALSE(renderer.sceneReadbackRequest) << "one frame only";
    for (const glm::vec2 uv : {glm::vec2(0.5f), glm::vec2(0.0f), glm::vec2(1.0f)}) {
        ASSERT_TRUE(renderer.SceneSample(uv, sample));
        EXPECT_EQ(sample.x, 0.0f);
        EXPECT_EQ(sample.y, 0.0f);
        EXPECT_EQ(sample.w, 1.0f) << "the cleared depth";
    }
    EXPECT_EQ(renderer.scene_readback.width, renderer.frameTargets.Current().depth.width);
}

// The lamp list's extras: a spot's cookie takes a texture slot (its record's dir.w is the slot + 1,
// its floor in color.w), and each listed lamp that casts shadows becomes a shadow candidate
// while the shadows setting is on.
TEST_F(VulkanRenderer, LampsRecordTheirCookiesAndTheirShadowCandidates) {
    ASSERT_TRUE(Start()) << Log();
    const fs::path cookie = folder.dir / "stripes.png";
    std::vector<uint8_t> px(16 * 16 * 3, 255);
    ASSERT_TRUE(WritePngRgb(cookie.string(), px, 16, 16, false));
    struct Lamp {
        LightKind kind;
        glm::vec3 at;
        bool shadows;
        const char* cookiePath;
    };
    const Lamp lamps[] = {{LightKind::Point, {0.0f, 0.0f, -5.0f}, true, ""},
                          {LightKind::Spot, {1.0f, 0.0f, -6.0f}, false, ""},
                          {LightKind::Spot, {-1.0f, 0.0f, -6.0f}, true, "stripes"},
                          {LightKind::Point, {0.0f, 0.0f, 500.0f}, true, ""}};   // behind the camera
    for (const Lamp& l : lamps) {
        const entt::entity e = scene.registry.create();
        Light& light = scene.registry.emplace<Light>(e);
        light.kind = l.kind;
        light.intensity = 100.0f;
        light.range = 10.0f;
        light.cast_shadows = l.shadows;
        if (*l.cookiePath) {
            light.cookie_path = cookie.string();
            light.cookie_floor = 0.25f;
        }
        scene.registry.emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), l.at);
    }
    renderer.options.shadows = true;
    camera.position = glm::vec3(0.0f);
    Frame(false);
    ASSERT_EQ(renderer.lampRecords.size(), 3u) << "the lamp behind the camera isn't listed";
    // Records and candidates by the lamp each one is (the registry's order is its own).
    const auto lampAt = [&](int32_t index) {
        const glm::vec3 at(renderer.lampRecords[size_t(index)].posRange);
        for (const Lamp& l : lamps)
            if (glm::distance(l.at, at) < 1e-4f) return &l;
        return static_cast<const Lamp*>(nullptr);
    };
    const bool cookies = context.descriptorIndexing;
    for (int32_t i = 0; i < 3; ++i) {
        const Lamp* l = lampAt(i);
        ASSERT_NE(l, nullptr);
        const vk::LightRecord& r = renderer.lampRecords[size_t(i)];
        const bool withCookie = *l->cookiePath && cookies;
        EXPECT_EQ(r.dir.w > 0.5f, withCookie) << i << " (cookies need descriptor indexing)";
        if (withCookie) {
            EXPECT_EQ(r.color.w, 0.25f);
            EXPECT_EQ(r.axis, glm::vec4(1.0f, 0.0f, 0.0f, 0.0f));
        }
    }
    ASSERT_EQ(renderer.shadowCandidates.size(), 2u);
    for (const vk::ShadowCandidate& c : renderer.shadowCandidates) {
        const Lamp* l = lampAt(c.lamp);
        ASSERT_NE(l, nullptr);
        EXPECT_TRUE(l->shadows);
        EXPECT_EQ(c.spot, l->kind == LightKind::Spot);
        EXPECT_FALSE(c.area);
        EXPECT_NEAR(c.distance, glm::length(l->at) - 10.0f, 1e-3f);
    }
    renderer.options.shadows = false;
    Frame(false);
    EXPECT_TRUE(renderer.shadowCandidates.empty()) << "shadows off";
}

// With two eyes a lamp only the second eye sees is listed too.
TEST_F(VulkanRenderer, ALampEitherEyeSeesIsListed) {
    ASSERT_TRUE(Start()) << Log();
    const entt::entity e = scene.registry.create();
    Light& light = scene.registry.emplace<Light>(e);
    light.intensity = 100.0f;
    light.range = 2.0f;
    scene.registry.emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, 10.0f));
    Camera eyes[2] = {camera, camera};
    eyes[0].position = eyes[1].position = glm::vec3(0.0f);
    eyes[1].yaw = 90.0f;   // looking along +z, at the lamp
    camera = eyes[0];
    Frame(false);
    EXPECT_EQ(renderer.lampRecords.size(), 0u) << "behind the only eye";
    const VkRenderer::Target* targets = renderer.TestEyes({64, 64});
    ASSERT_TRUE(context.BeginFrame(false));
    renderer.RenderStereo(scene, eyes, targets, 1.0f / 60.0f);
    context.EndFrame();
    EXPECT_EQ(renderer.lampRecords.size(), 1u) << "before the second eye";
    vkDeviceWaitIdle(context.device);
}

// The night's stars over a dark sky: none by day, some above the horizon at night, none below it.
TEST_F(VulkanRenderer, StarsComeOutAboveTheHorizonAtNight) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.01f, 0.01f, 0.01f, 1.0f));
    camera.position = glm::vec3(0.0f);
    Frame(false);
    const auto starPixels = [&](float night) {
        scene.environment.night = night;
        std::array<int, 2> count{0, 0};   // above, below the middle row
        if (!context.BeginFrame(true)) return count;
        renderer.Render(scene, camera, 1.0f / 60.0f);
        renderer.PresentHud([](VkCommandBuffer) {});
        context.SetReadback([&count](std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    if (px[(size_t(y) * w + x) * 3 + 1] > Expected(0.01f) + 20) ++count[y < h / 2 ? 0 : 1];
        });
        context.EndFrame();
        vkDeviceWaitIdle(context.device);
        return count;
    };
    EXPECT_EQ(starPixels(0.0f), (std::array<int, 2>{0, 0})) << "by day";
    const std::array<int, 2> night = starPixels(1.0f);
    EXPECT_GT(night[0], 10) << "stars above the horizon";
    EXPECT_EQ(night[1], 0) << "none below the ground's horizon";
}

// Three unlit sprites of one kind side by side draw as one batch whose instance i reads object + i
// and material + i: red, green and blue, left to right, over a grey sky.
TEST_F(VulkanRenderer, ASpriteBatchDrawsEachSpriteWithItsOwnObjectAndMaterial) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.2f, 0.2f, 0.2f, 1.0f));
    camera.position = glm::vec3(0.0f);
    const glm::vec3 forward = camera.Forward(), right = camera.Right(), up = camera.Up();
    const glm::vec4 colours[3] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
    for (int i = 0; i < 3; ++i) {
        const entt::entity e = scene.registry.create();
        Sprite& s = scene.registry.emplace<Sprite>(e);
        s.axis_u = right;
        s.axis_v = up;
        s.size = {0.5f, 0.5f};
        s.color = colours[i];
        s.cutout = true;
        scene.registry.emplace<WorldTransform>(e).world =
            glm::translate(glm::mat4(1.0f), forward * 4.0f + right * (float(i - 1) * 0.7f));
    }
    Frame(false);
    ASSERT_EQ(renderer.spriteGather.sprites.size(), 3u);
    std::vector<char> seen;   // the dominant colours along the middle row, each run once
    if (!context.BeginFrame(true)) FAIL();
    renderer.Render(scene, camera, 1.0f / 60.0f);
    renderer.PresentHud([](VkCommandBuffer) {});
    context.SetReadback([&seen](std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = &px[(size_t(h / 2) * w + x) * 3];
            const char c = p[0] > 150 && p[1] < 60 ? 'r' : p[1] > 150 && p[0] < 60 ? 'g' : p[2] > 150 && p[0] < 60 ? 'b' : '.';
            if (c != '.' && (seen.empty() || seen.back() != c)) seen.push_back(c);
        }
    });
    context.EndFrame();
    vkDeviceWaitIdle(context.device);
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "rgb");
}

// A pixelated sprite reads its image through the nearest-filtering twin slot: a picture of a
// white texel over a black one shows a hard edge, where the smooth sprite ramps between them.
TEST_F(VulkanRenderer, APixelatedSpriteShowsItsTexelsWithHardEdges) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.2f, 0.2f, 0.2f, 1.0f));
    camera.position = glm::vec3(0.0f);
    const uint8_t texels[8] = {255, 255, 255, 255, 0, 0, 0, 255};
    const std::shared_ptr<Texture> picture = Texture::FromRgba8(texels, 1, 2, true);
    const entt::entity e = scene.registry.create();
    Sprite& sprite = scene.registry.emplace<Sprite>(e);
    sprite.image = picture;
    sprite.image_size = {1, 2};
    sprite.axis_u = camera.Right();
    sprite.axis_v = camera.Up();
    sprite.size = {2.0f, 2.0f};
    sprite.cutout = true;
    scene.registry.emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), camera.Forward() * 3.0f);
    std::vector<float> rows;
    for (float r = 0.3f; r <= 0.7f; r += 0.02f) rows.push_back(r);
    const auto between = [&](bool pixelated) {
        scene.registry.get<Sprite>(e).pixelated = pixelated;
        PresentedColumn({});
        int count = 0;
        for (const std::array<int, 3>& px : PresentedColumn(rows)) count += px[0] > 40 && px[0] < 200;
        return count;
    };
    const int smooth = between(false), hard = between(true);
    vkDeviceWaitIdle(context.device);
    EXPECT_GT(smooth, 3) << "linear filtering ramps from white to black";
    EXPECT_LE(hard, 1) << "the nearest texel: white, then black";
    EXPECT_NE(renderer.textures.PixelatedSlot(renderer.textures.SlotFor(picture, false)), renderer.textures.SlotFor(picture, false));
}

// A rectangle the CPU paints into an editable texture reaches its image at the next frame, and
// only that rectangle: a black picture whose upper half turns red shows red above, black below.
TEST_F(VulkanRenderer, AnEditedTexturesRectangleReachesItsImage) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.2f, 0.2f, 0.2f, 1.0f));
    camera.position = glm::vec3(0.0f);
    const std::shared_ptr<Texture> canvas = Texture::MakeEditable(8, 8, true);
    const entt::entity e = scene.registry.create();
    Sprite& sprite = scene.registry.emplace<Sprite>(e);
    sprite.image = canvas;
    sprite.image_size = {8, 8};
    sprite.axis_u = camera.Right();
    sprite.axis_v = camera.Up();
    sprite.size = {2.0f, 2.0f};
    sprite.cutout = true;
    sprite.pixelated = true;
    scene.registry.emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), camera.Forward() * 3.0f);
    const std::vector<float> rows = {0.4f, 0.6f};
    std::vector<uint8_t> painted(8 * 8 * 4, 0);
    for (size_t i = 3; i < painted.size(); i += 4) painted[i] = 255;
    canvas->UpdateRegion(painted.data(), IntRect{0, 0, 8, 8});
    PresentedColumn({});
    const auto black = PresentedColumn(rows);
    for (size_t i = 0; i < painted.size(); i += 4) painted[i] = 255;
    canvas->UpdateRegion(painted.data(), IntRect{0, 0, 8, 4});
    const auto edited = PresentedColumn(rows);
    vkDeviceWaitIdle(context.device);
    EXPECT_LT(black[0][0], 20) << "the canvas starts black";
    EXPECT_GT(edited[0][0], 150) << "the painted upper half";
    EXPECT_LT(edited[0][1], 40);
    EXPECT_LT(edited[1][0], 20) << "the lower half wasn't painted";
}

// The camera lists hold the draws the camera sees: an opaque box ahead, not the one behind it;
// of the blended boxes and the glass one, those ahead, back to front (the glass behind the
// camera is not among them, so the frame needs no copy of the scene behind glass).
TEST_F(VulkanRenderer, TheCameraListsHoldWhatTheCameraSees) {
    ASSERT_TRUE(Start()) << Log();
    const std::shared_ptr<Mesh> box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    const auto add = [&](glm::vec3 at, std::shared_ptr<Material> material) {
        Transform t;
        t.position = at;
        const entt::entity e = scene.CreateEntity("Box", t);
        MeshRenderer r;
        r.parts.push_back(MeshPart{box, std::move(material)});
        scene.registry.emplace<MeshRenderer>(e, std::move(r));
        return uint32_t(entt::to_integral(e));
    };
    const auto blended = std::make_shared<Material>(), glass = std::make_shared<Material>();
    blended->alpha_mode = 2;
    blended->base_color.a = 0.5f;
    glass->transmission = 1.0f;
    camera.position = glm::vec3(0.0f, 0.0f, 5.0f);
    const uint32_t ahead = add(glm::vec3(0.0f, 0.0f, 0.0f), std::make_shared<Material>());
    add(glm::vec3(0.0f, 0.0f, 20.0f), std::make_shared<Material>());
    const uint32_t far = add(glm::vec3(1.5f, 0.0f, -3.0f), blended), near = add(glm::vec3(-1.5f, 0.0f, 1.0f), blended);
    add(glm::vec3(0.0f, 0.0f, 12.0f), blended);
    add(glm::vec3(0.0f, 0.0f, 9.0f), glass);
    scene.UpdateWorldTransforms();
    Frame(false);
    ASSERT_EQ(renderer.cameraList.size(), 1u);
    EXPECT_EQ(renderer.cameraList[0]->owner, ahead);
    EXPECT_EQ(renderer.stats.camera_objects, 1);
    ASSERT_EQ(renderer.blendedInView.size(), 2u) << "the blended and glass boxes behind the camera are left out";
    EXPECT_EQ(renderer.blendedInView[0]->owner, far);
    EXPECT_EQ(renderer.blendedInView[1]->owner, near);
}

// A box behind the camera that casts into the sun's cascades stays in the frame's draws, but the
// scene pass draws only what the camera sees: the box ahead, alone.
TEST_F(VulkanRenderer, TheScenePassDrawsOnlyTheCamerasList) {
    ASSERT_TRUE(Start()) << Log();
    AddSun(scene, glm::vec3(0.0f, -1.0f, -0.5f), glm::vec3(1.0f, 0.0f, 0.0f));
    const std::shared_ptr<Mesh> box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    const std::shared_ptr<Material> grey = std::make_shared<Material>();
    for (const float z : {0.0f, 7.0f}) {
        Transform t;
        t.position = glm::vec3(0.0f, 0.0f, z);
        MeshRenderer r;
        r.parts.push_back(MeshPart{box, grey});
        scene.registry.emplace<MeshRenderer>(scene.CreateEntity("Box", t), std::move(r));
    }
    camera.position = glm::vec3(0.0f, 0.0f, 5.0f);
    scene.UpdateWorldTransforms();
    Frame(false);
    EXPECT_EQ(renderer.cameraList.size(), 1u);
    // The cascades draw both boxes, as instanced draws of two; the scene pass's one box is a
    // plain draw, so every instance the frame drew in an instanced draw is a caster's.
    EXPECT_EQ(renderer.stats.instanced, renderer.stats.sun_shadow_casters) << "the box behind the camera isn't drawn";
}

TEST_F(VulkanRenderer, TheGradingTableIsUsedOnlyWhenItIsA256By16Strip) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    const fs::path strip = folder.dir / "red.png", square = folder.dir / "square.png";
    std::vector<uint8_t> red(256 * 16 * 3, 0);
    for (size_t i = 0; i < red.size(); i += 3) red[i] = 255;
    ASSERT_TRUE(WritePngRgb(strip.string(), red, 256, 16, false));
    ASSERT_TRUE(WritePngRgb(square.string(), std::vector<uint8_t>(256 * 256 * 3, 128), 256, 256, false));
    Frame(false);
    const glm::vec3 colour(0.2f, 0.4f, 0.6f);
    SkyOfOneColour(glm::vec4(colour, 1.0f));
    scene.environment.grade_lut = strip.string();
    const std::array<int, 3> graded = Frame();
    EXPECT_EQ(graded, (std::array<int, 3>{255, 0, 0}));
    scene.environment.grade_lut = square.string();
    ExpectPixel(Frame(), colour, "refused table");
    EXPECT_EQ(renderer.grading.Table().image, VK_NULL_HANDLE);
    // Back to the strip: the previous table comes back without a reload.
    scene.environment.grade_lut = strip.string();
    EXPECT_EQ(Frame(), graded);
    // A renderer started again on the same context loads the level's table again.
    renderer.Shutdown();
    ASSERT_TRUE(renderer.Init(context));
    Frame(false);
    SkyOfOneColour(glm::vec4(colour, 1.0f));
    EXPECT_EQ(Frame(), graded);
    const std::string log = Log();
    EXPECT_NE(log.find("Colour grading LUT " + square.string() + " must be a 256x16 strip"), std::string::npos) << log;
    EXPECT_EQ(log.find("Colour grading LUT " + strip.string()), std::string::npos) << log;
}

// A clustered sphere culled on the GPU and drawn by mesh shaders (one workgroup a cluster) or,
// with them off, by counted indirect draws (one command a cluster), shows as the same sphere
// drawn whole: the same pixels through its middle.
TEST_F(VulkanRenderer, AClusteredMeshDrawnAsClustersLooksAsWhenDrawnWhole) {
    ASSERT_TRUE(Start()) << Log();
    const std::shared_ptr<Mesh> sphere = MakeSphereMesh(1.0f, 48, 24);
    ASSERT_TRUE(InstallVirtualGeometry(*sphere));
    const std::vector<float> rows = {0.2f, 0.35f, 0.45f, 0.5f, 0.55f, 0.65f, 0.8f};
    ShowRedMesh(sphere);

    renderer.options.virtual_geometry = false;
    PresentedColumn({});
    const auto whole = PresentedColumn(rows);
    EXPECT_TRUE(renderer.clusterDraw.Batches().empty());
    EXPECT_GT(whole[3][0], 120) << "the sphere's red shows in the middle";

    renderer.options.virtual_geometry = true;
    for (const bool meshShaders : {true, false}) {
        SCOPED_TRACE(meshShaders ? "mesh shaders" : "indirect draws");
        if (meshShaders && !renderer.meshShaderFlag) continue;
        if (!meshShaders) {
            ASSERT_TRUE(renderer.ClustersByIndirectDraws());
        }
        renderer.options.mesh_shaders = meshShaders;
        PresentedColumn({});
        const auto clustered = PresentedColumn(rows);
        ASSERT_EQ(renderer.clusterDraw.Batches().size(), 1u);
        EXPECT_EQ(renderer.clusterDraw.Indirect(), !meshShaders);
        EXPECT_TRUE(renderer.gather->opaque.empty()) << "the sphere went to the ordinary draws too";
        // The culling's counts come back when the frame slot comes round.
        PresentedColumn({});
        // Clusters facing away are culled: more than the front half of the sphere, less than all of it.
        const size_t all = sphere->indices.size() / 3;
        EXPECT_GT(size_t(renderer.stats.vg_triangles), all / 2);
        EXPECT_LT(size_t(renderer.stats.vg_triangles), all);
        EXPECT_EQ(renderer.stats.vg_instances, 1);
        for (size_t k = 0; k < rows.size(); ++k)
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(clustered[k][ch], whole[k][ch], 3) << "row " << rows[k] << " channel " << ch;
    }
}

// A mesh whose one cluster holds the whole sphere (far more than a workgroup takes) is still
// drawn whole by the mesh shaders, in pieces.
TEST_F(VulkanRenderer, AClusterTooLargeForTheMeshShaderIsDrawnInPieces) {
    ASSERT_TRUE(Start()) << Log();
    if (!renderer.meshShaderFlag) GTEST_SKIP() << "no mesh shaders on this device";
    const std::shared_ptr<Mesh> sphere = MakeSphereMesh(1.0f, 32, 16);
    std::vector<VgCluster> clusters(1);
    clusters[0].bounds = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    clusters[0].self = clusters[0].parent = clusters[0].bounds;
    const float none = 1e30f;
    std::memcpy(&clusters[0].info.w, &none, sizeof none);
    clusters[0].info = glm::uvec4(0, uint32_t(sphere->indices.size()), 0, clusters[0].info.w);
    sphere->SetVirtualGeometry(clusters, sphere->indices);
    const std::vector<float> rows = {0.3f, 0.45f, 0.5f, 0.55f, 0.7f};
    const auto [whole, pieces] = WholeThenClustered(sphere, rows);
    ASSERT_EQ(renderer.clusterDraw.Batches().size(), 1u);
    EXPECT_GT(whole[2][0], 120) << "the sphere's red shows in the middle";
    for (size_t k = 0; k < rows.size(); ++k)
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(pieces[k][ch], whole[k][ch], 3) << "row " << rows[k] << " channel " << ch;
    vkDeviceWaitIdle(context.device);
}

// A mesh the CPU rewrites shows its new shape at once, and the motion of the rewrite, for one
// frame, only on an entity tagged as deforming.
TEST_F(VulkanRenderer, ARewrittenMeshShowsItsMotionOnlyWhereTheEntityDeforms) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.2f, 0.2f, 0.2f, 1.0f));
    camera.position = glm::vec3(0.0f, 0.0f, 3.0f);
    const auto centreMotion = [&]() {
        renderer.sceneReadbackRequest = true;
        Frame(false);
        glm::vec4 sample(-1.0f);
        EXPECT_TRUE(renderer.SceneSample({0.5f, 0.5f}, sample));
        return glm::vec2(sample);
    };
    for (const bool tagged : {true, false}) {
        SCOPED_TRACE(tagged ? "tagged" : "not tagged");
        const std::shared_ptr<Mesh> box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
        box->dynamic = true;
        auto material = std::make_shared<Material>();
        material->base_color = {0.9f, 0.1f, 0.1f, 1.0f};
        const entt::entity e = scene.CreateEntity("Cloth", Transform{});
        MeshRenderer r;
        r.parts.push_back(MeshPart{box, material});
        scene.registry.emplace<MeshRenderer>(e, std::move(r));
        if (tagged) scene.registry.emplace<Deforming>(e);
        scene.UpdateWorldTransforms();
        Frame(false);
        const glm::vec2 still = centreMotion();
        const auto shifted = [&](float dx) {
            std::vector<Vertex> v = box->vertices;
            for (Vertex& x : v) x.position.x += dx;
            box->UpdateVertices(v);
        };
        shifted(0.1f);
        const glm::vec2 moving = centreMotion();
        const glm::vec2 settled = centreMotion();
        const std::array<int, 3> covered = Frame();
        shifted(3.0f);
        const std::array<int, 3> moved = Frame();
        EXPECT_NEAR(glm::length(still), 0.0f, 1e-3f);
        if (tagged) {
            EXPECT_GT(moving.x, 0.005f) << "the rewrite moved the box to the right";
        } else {
            EXPECT_NEAR(moving.x, 0.0f, 1e-3f);
        }
        EXPECT_NEAR(moving.y, 0.0f, 1e-3f);
        EXPECT_NEAR(glm::length(settled), 0.0f, 1e-3f) << "the frame after, the motion ends";
        EXPECT_GT(covered[0], covered[1] + 20) << "the red box in the middle";
        EXPECT_NEAR(moved[0], moved[1], 3) << "the box moved out of the middle: the grey sky shows";
        scene.registry.destroy(e);
    }
    vkDeviceWaitIdle(context.device);
}

// Lean single-target devices light lamps at the vertices: a lamp in front of a sphere brightens
// its middle, the same lamp behind it adds nothing there, and a spot's black cookie takes its
// light away.
TEST_F(VulkanRenderer, LampsLitPerVertexLightTheSideFacingThem) {
    ASSERT_TRUE(Start(true, true)) << Log();
    ASSERT_TRUE(renderer.start.vertex_lamps);
    PlainLook();
    SkyOfOneColour(glm::vec4(0.05f, 0.05f, 0.05f, 1.0f));
    const fs::path black = folder.dir / "black.png";
    ASSERT_TRUE(WritePngRgb(black.string(), std::vector<uint8_t>(16 * 16 * 3, 0), 16, 16, false));
    auto material = std::make_shared<Material>();
    material->base_color = {0.8f, 0.8f, 0.8f, 1.0f};
    const entt::entity ball = scene.CreateEntity("Sphere", Transform{});
    MeshRenderer r;
    r.parts.push_back(MeshPart{MakeSphereMesh(1.0f, 32, 16), material});
    scene.registry.emplace<MeshRenderer>(ball, std::move(r));
    camera.position = glm::vec3(0.0f, 0.0f, 3.5f);
    struct Lamp {
        LightKind kind;
        glm::vec3 at;
        bool cookie;
    };
    const auto centreWithLamp = [&](const Lamp* l) {
        Transform t;
        if (l) t.position = l->at;
        const entt::entity lamp = scene.CreateEntity("Lamp", t);
        if (l) {
            Light& light = scene.registry.emplace<Light>(lamp);
            light.kind = l->kind;
            light.intensity = 200.0f;
            light.range = 10.0f;
            light.outer_cone = 1.2f;
            if (l->cookie) light.cookie_path = black.string();
        }
        scene.UpdateWorldTransforms();
        Frame(false);
        const std::array<int, 3> centre = Frame();
        scene.registry.destroy(lamp);
        return centre;
    };
    // Lamps face -z, towards the sphere from the front.
    const Lamp front{LightKind::Point, {0.0f, 0.0f, 2.0f}, false}, behind{LightKind::Point, {0.0f, 0.0f, -2.5f}, false},
        spot{LightKind::Spot, {0.0f, 0.0f, 2.0f}, false}, blackCookie{LightKind::Spot, {0.0f, 0.0f, 2.0f}, true};
    const std::array<int, 3> dark = centreWithLamp(nullptr), lit = centreWithLamp(&front),
                             hidden = centreWithLamp(&behind), spotLit = centreWithLamp(&spot),
                             cookieLit = centreWithLamp(&blackCookie);
    vkDeviceWaitIdle(context.device);
    EXPECT_GT(lit[0], dark[0] + 40) << "the lamp lights the side facing it";
    EXPECT_NEAR(hidden[0], dark[0], 2) << "the far side's light doesn't reach the near side";
    EXPECT_GT(spotLit[0], dark[0] + 40) << "the spot's cone covers the middle";
    if (context.descriptorIndexing) {
        EXPECT_NEAR(cookieLit[0], dark[0], 2) << "the black cookie takes the spot's light away";
    }
}

// A plain box of the given half sizes at `at`.
entt::entity AddBox(Scene& scene, glm::vec3 at, glm::vec3 half) {
    Transform t;
    t.position = at;
    const entt::entity e = scene.CreateEntity("Box", t);
    MeshRenderer r;
    r.parts.push_back(MeshPart{MakeBoxMesh(half, 1.0f), std::make_shared<Material>()});
    scene.registry.emplace<MeshRenderer>(e, std::move(r));
    return e;
}

// A floor of polished metal (light grey, roughness 0.05) with its top at y = 0.
entt::entity AddPolishedFloor(Scene& scene, glm::vec3 half) {
    const entt::entity floor = AddBox(scene, glm::vec3(0.0f, -half.y, 0.0f), half);
    Material& polished = *scene.registry.get<MeshRenderer>(floor).parts[0].material;
    polished.base_color = {0.9f, 0.9f, 0.9f, 1.0f};
    polished.metallic = 1.0f;
    polished.roughness = 0.05f;
    return floor;
}

// A red box glowing with `glow`.
entt::entity AddRedBox(Scene& scene, glm::vec3 at, glm::vec3 half, glm::vec3 glow) {
    const entt::entity box = AddBox(scene, at, half);
    auto red = std::make_shared<Material>();
    red->base_color = {0.9f, 0.05f, 0.05f, 1.0f};
    red->emissive = glow;
    scene.registry.get<MeshRenderer>(box).parts[0].material = red;
    return box;
}

// A polished metal floor that is a planar mirror, with a red box standing on it seen from above and in front:
// the mirror adds the box's reflection below it, on a context with the four scene targets and on a
// single-target one, which draws the mirror's colour alone.
class FloorMirror : public VulkanRenderer {
protected:
    void ExpectTheReflection(bool singleTarget) {
        ASSERT_TRUE(Start(singleTarget)) << Log();
        renderer.options.ssr = true;
        PlainLook();
        SkyOfOneColour(glm::vec4(0.3f, 0.3f, 0.3f, 1.0f));
        const entt::entity floor = AddPolishedFloor(scene, glm::vec3(3.0f, 0.05f, 3.0f));
        // As the level loader marks a kx_mirror object's materials.
        scene.registry.get<MeshRenderer>(floor).parts[0].material->mirror = true;
        AddRedBox(scene, glm::vec3(0.0f, 0.5f, -1.0f), glm::vec3(0.4f), glm::vec3(0.9f, 0.05f, 0.05f));
        camera.position = glm::vec3(0.0f, 1.2f, 3.0f);
        camera.pitch = -15.0f;
        scene.UpdateWorldTransforms();
        std::vector<float> rows;
        for (int i = 0; i < 90; ++i) rows.push_back(float(i) / 90.0f);
        const auto redRows = [&] {
            Frame(false);
            int count = 0;
            for (const std::array<int, 3>& c : PresentedColumn(rows)) count += c[0] > c[1] + 40 && c[0] > c[2] + 40;
            return count;
        };
        const int alone = redRows();
        ASSERT_GT(alone, 3) << "the box shows";
        Mirror& mirror = scene.registry.emplace<Mirror>(floor);
        mirror.normal = glm::vec3(0.0f, 1.0f, 0.0f);
        mirror.point = glm::vec3(0.0f, 0.05f, 0.0f);
        const int mirrored = redRows();
        EXPECT_GT(mirrored, alone + alone / 3) << "its reflection adds red rows below it (alone " << alone << ")";
        // Without MSAA the mirror drew with the ordinary pipelines, copied by its first frame.
        const VkRenderer::Pipelines& p = renderer.pipelines;
        EXPECT_FALSE(renderer.one_sample_aliases_due);
        if (singleTarget) return;
        EXPECT_EQ(p.opaqueOneSample, p.opaque);
        EXPECT_EQ(p.opaqueSolidOneSample, p.opaqueSolid);
        EXPECT_EQ(p.skyOneSample, p.sky);
    }
};

TEST_F(FloorMirror, ShowsTheBoxAboveItWithFourSceneTargets) { ExpectTheReflection(false); }
TEST_F(FloorMirror, ShowsTheBoxAboveItOnASingleTargetContext) { ExpectTheReflection(true); }

// The front-face calls recorded while the counter stands in for the device's entry point.
int gFrontFaceCalls = 0;
PFN_vkCmdSetFrontFace gDeviceFrontFace = nullptr;
VKAPI_ATTR void VKAPI_CALL CountedFrontFace(VkCommandBuffer cmd, VkFrontFace face) {
    ++gFrontFaceCalls;
    gDeviceFrontFace(cmd, face);
}

// Two grey copies of a mesh side by side under a point lamp, the left one drawn with a scale of
// (1, 1, 1) or (-1, 1, 1) (as Blender and glTF write a mirrored object), the right one when asked:
// the whole picture, the main pass's instanced members and the front-face calls of the frame.
class MirroredObjects : public VulkanRenderer {
protected:
    struct Picture {
        std::vector<uint8_t> rgb;
        uint32_t width = 0, height = 0;
        int32_t instanced = 0;
        int frontFaces = 0;
    };
    void TearDown() override {
        if (gDeviceFrontFace) vkCmdSetFrontFace = gDeviceFrontFace;
        gDeviceFrontFace = nullptr;
        VulkanRenderer::TearDown();
    }
    void Build(const std::shared_ptr<Mesh>& mesh) {
        gDeviceFrontFace = vkCmdSetFrontFace;
        vkCmdSetFrontFace = CountedFrontFace;
        PlainLook();
        SkyOfOneColour(glm::vec4(0.02f, 0.02f, 0.02f, 1.0f));
        const auto grey = std::make_shared<Material>();
        grey->base_color = {0.5f, 0.5f, 0.5f, 1.0f};
        for (entt::entity* e : {&left, &right}) {
            Transform t;
            t.position = glm::vec3(e == &left ? -0.7f : 0.7f, 0.0f, 0.0f);
            *e = scene.CreateEntity("Box", t);
            MeshRenderer r;
            r.parts.push_back(MeshPart{mesh, grey});
            scene.registry.emplace<MeshRenderer>(*e, std::move(r));
        }
        Transform at;
        at.position = glm::vec3(1.5f, 2.5f, 2.0f);
        Light& lamp = scene.registry.emplace<Light>(scene.CreateEntity("Lamp", at));
        lamp.intensity = 200.0f;
        lamp.range = 12.0f;
        lamp.cast_shadows = false;
        camera.position = glm::vec3(0.0f, 1.3f, 3.2f);
        camera.pitch = -20.0f;
    }
    // KX_DUMP_FRAMES names a folder for the pictures.
    Picture Draw(bool withTwin, bool mirrored, const std::string& name) {
        scene.registry.get<MeshRenderer>(right).visible = withTwin;
        scene.registry.get<Transform>(left).scale.x = mirrored ? -1.0f : 1.0f;
        scene.UpdateWorldTransforms();
        Picture p;
        for (int settle = 0; settle < 2; ++settle) Frame(false);
        gFrontFaceCalls = 0;
        if (!context.BeginFrame(true)) return p;
        renderer.Render(scene, camera, 1.0f / 60.0f);
        renderer.PresentHud([](VkCommandBuffer) {});
        context.SetReadback([&p](std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
            p.rgb = px;
            p.width = w;
            p.height = h;
        });
        context.EndFrame();
        p.frontFaces = gFrontFaceCalls;
        p.instanced = renderer.stats.instanced;
        if (const char* dir = std::getenv("KX_DUMP_FRAMES"); dir && *dir)
            WritePngRgb(std::string(dir) + "/vk_mirrored_" + name + (withTwin ? "_twin" : "_alone") +
                            (mirrored ? "_mirrored.png" : "_plain.png"),
                        p.rgb, int(p.width), int(p.height), false);
        return p;
    }
    // The two pictures agree (mean channel difference under 1 of 255), and the middle of the left
    // object's front, lit by the lamp, is lit in the mirrored one: an inner wall there is dark.
    static void ExpectAlike(const Picture& plain, const Picture& mirrored) {
        ASSERT_FALSE(plain.rgb.empty());
        ASSERT_EQ(plain.rgb.size(), mirrored.rgb.size());
        double difference = 0.0;
        for (size_t i = 0; i < plain.rgb.size(); ++i) difference += std::abs(int(plain.rgb[i]) - int(mirrored.rgb[i]));
        EXPECT_LT(difference / double(plain.rgb.size()), 1.0) << "mean channel difference";
        const size_t front = (size_t(plain.height) * 14 / 25 * plain.width + plain.width * 2 / 5) * 3;
        EXPECT_GT(plain.rgb[front], 60);
        EXPECT_GT(mirrored.rgb[front], 60) << "the front of the mirrored object is lit";
    }
    entt::entity left{entt::null}, right{entt::null};
};

// A mirrored box shows its outside, lit as the unmirrored box is, not its inner faces: alone,
// and beside an unmirrored twin it would otherwise share an instanced run with. On the modern
// path and on the older one, where pipeline variants stand in for the front face. A frame
// without a mirrored draw sets the front face once, as its command buffer opens.
TEST_F(MirroredObjects, AMirroredBoxShowsItsOutsideAsTheUnmirroredOneDoes) {
    for (const char* legacy : {"0", "1"}) {
        SCOPED_TRACE(std::string("legacy ") + legacy);
        Env path;
        path.Set("KX_VK_LEGACY", legacy);
        ASSERT_TRUE(Start()) << Log();
        Build(MakeBoxMesh(glm::vec3(0.5f), 1.0f));
        for (const bool withTwin : {false, true}) {
            SCOPED_TRACE(withTwin ? "beside its twin" : "alone");
            const std::string name = std::string("box_") + legacy;
            const Picture plain = Draw(withTwin, false, name), mirrored = Draw(withTwin, true, name);
            ExpectAlike(plain, mirrored);
            EXPECT_EQ(plain.instanced, withTwin ? 2 : 0) << "the twins share a run";
            EXPECT_EQ(mirrored.instanced, 0) << "a mirrored box and its unmirrored twin draw apart";
            EXPECT_EQ(plain.frontFaces, 1);
            EXPECT_GE(mirrored.frontFaces, 3) << "clockwise for the mirrored box, then back";
        }
        vkCmdSetFrontFace = gDeviceFrontFace;
        gDeviceFrontFace = nullptr;
        renderer.Shutdown();
        context.Shutdown();
        scene = Scene{};
    }
}

// Clustered spheres (their clusters culled by their normal cones) by mesh shaders and by
// indirect draws: the mirrored one looks as the unmirrored one.
TEST_F(MirroredObjects, AMirroredClusteredSphereShowsItsOutside) {
    ASSERT_TRUE(Start()) << Log();
    const std::shared_ptr<Mesh> sphere = MakeSphereMesh(0.5f, 48, 24);
    ASSERT_TRUE(InstallVirtualGeometry(*sphere));
    Build(sphere);
    renderer.options.virtual_geometry = true;
    for (const bool meshShaders : {true, false}) {
        SCOPED_TRACE(meshShaders ? "mesh shaders" : "indirect draws");
        if (meshShaders && !renderer.meshShaderFlag) continue;
        renderer.options.mesh_shaders = meshShaders;
        const std::string name = meshShaders ? "sphere_mesh" : "sphere_indirect";
        const Picture plain = Draw(true, false, name), mirrored = Draw(true, true, name);
        EXPECT_EQ(renderer.clusterDraw.Batches().size(), 2u);
        EXPECT_EQ(renderer.clusterDraw.Indirect(), !meshShaders);
        ExpectAlike(plain, mirrored);
    }
}

// A floor, a box over it and a point lamp beside the box: the box's shadow falls on the floor
// right under the camera, which looks straight down at it.
struct LampShadowScene {
    explicit LampShadowScene(Scene& scene, Camera& camera) {
        AddBox(scene, glm::vec3(0.0f, -0.05f, 0.0f), glm::vec3(6.0f, 0.05f, 6.0f));
        box = AddBox(scene, glm::vec3(1.0f, 1.5f, 0.0f), glm::vec3(0.3f));
        Transform at;
        at.position = glm::vec3(2.0f, 3.0f, 0.0f);
        const entt::entity lamp = scene.CreateEntity("Lamp", at);
        Light& light = scene.registry.emplace<Light>(lamp);
        light.intensity = 400.0f;
        light.range = 12.0f;
        scene.UpdateWorldTransforms();
        camera.position = glm::vec3(0.0f, 6.0f, 0.0f);
        camera.pitch = -89.0f;
    }
    entt::entity box;
};

// A point lamp's shadow darkens the floor behind the box; once the casters stand still the tiles
// are neither drawn nor copied any more, and the floor keeps its shadow. A caster that moves then
// brings the tiles back: the box moved out of the lamp's way takes its shadow with it.
TEST_F(VulkanRenderer, ALampsShadowStaysWhenItsStillTilesAreLeftAlone) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.02f, 0.02f, 0.02f, 1.0f));
    LampShadowScene shadowScene(scene, camera);
    const auto floor = [&](bool shadows) {
        renderer.options.shadows = shadows;
        renderer.options.shadow_cache = true;
        const auto column = PresentedColumn({0.5f, 0.2f});
        return std::pair{column[0][0] + column[0][1] + column[0][2], column[1][0] + column[1][1] + column[1][2]};
    };
    const auto [unshadowed, litWithout] = floor(false);
    const auto [shadowed, lit] = floor(true);
    EXPECT_LT(shadowed, unshadowed / 2) << "the box's shadow under the camera";
    EXPECT_NEAR(lit, litWithout, 6) << "the floor beside the shadow stays lit";
    EXPECT_EQ(renderer.stats.shadow_faces, 6);
    EXPECT_GT(renderer.stats.shadow_redraws, 0);
    for (int frame = 0; frame < 40; ++frame) floor(true);
    EXPECT_EQ(renderer.stats.shadow_redraws, 0);
    EXPECT_EQ(renderer.stats.shadow_copies, 0);
    EXPECT_NEAR(floor(true).first, shadowed, 6) << "the skipped tiles still hold the shadow";

    scene.registry.get<Transform>(shadowScene.box).position = glm::vec3(1.0f, 1.5f, 4.0f);
    scene.UpdateWorldTransforms();
    const int32_t moved = floor(true).first;
    EXPECT_GT(renderer.stats.shadow_redraws + renderer.stats.shadow_copies, 0) << "the moved box's tiles";
    EXPECT_GT(renderer.stats.lamp_shadow_draws, 0);
    EXPECT_GT(moved, (shadowed + unshadowed) / 2) << "the shadow left with the box";
    for (int frame = 0; frame < 40; ++frame) floor(true);
    EXPECT_EQ(renderer.stats.shadow_redraws, 0);
    EXPECT_EQ(renderer.stats.shadow_copies, 0);
    EXPECT_NEAR(floor(true).first, moved, 6) << "left alone again, the tiles keep the box's new shadow";
}


// A floor and a box under a slanting sun, seen from overhead: the box's shadow falls on the floor
// under the camera.
struct SunShadowScene {
    SunShadowScene(Scene& scene, Camera& camera) {
        AddBox(scene, glm::vec3(0.0f, -0.05f, 0.0f), glm::vec3(6.0f, 0.05f, 6.0f));
        box = AddBox(scene, glm::vec3(1.0f, 1.5f, 0.0f), glm::vec3(0.4f));
        // The sun shines along (-1, -1.5, 0): the box at (1, 1.5, 0) shades the floor at the origin.
        AddSun(scene, glm::vec3(-1.0f, -1.5f, 0.0f), glm::vec3(0.0f, 0.0f, 1.0f));
        scene.UpdateWorldTransforms();
        camera.position = glm::vec3(0.0f, 6.0f, 0.0f);
        camera.pitch = -89.0f;
    }
    entt::entity box;
};

// A device without attachment shading rates or density maps (lavapipe): with vrs, foveation and
// TAA on, no rate pipeline, image or density map is made, the scene passes chain nothing and the
// statistics say shading rates are neither supported nor used, and name no foveation method.
TEST_F(VulkanRenderer, WithoutShadingRatesOrDensityMapsTheScenePassesChainNothing) {
    ASSERT_TRUE(Start()) << Log();
    if (context.shadingRate || context.densityMap) GTEST_SKIP() << "this device has them";
    PlainLook();
    SkyOfOneColour(glm::vec4(0.2f, 0.2f, 0.2f, 1.0f));
    renderer.options.vrs = renderer.options.foveation = renderer.options.taa = true;
    for (int frame = 0; frame < 3; ++frame) Frame(false);
    EXPECT_EQ(renderer.pipelines.shadingRate, VK_NULL_HANDLE);
    EXPECT_EQ(renderer.shadingRates.RateImage().image, VK_NULL_HANDLE);
    EXPECT_EQ(renderer.shadingRates.DensityMap().image, VK_NULL_HANDLE);
    EXPECT_FALSE(renderer.shadingRates.Prepared());
    VkRenderingFragmentShadingRateAttachmentInfoKHR storage{};
    EXPECT_EQ(renderer.SceneRateRecord(false, &storage), nullptr);
    EXPECT_EQ(renderer.SceneRateRecord(true, &storage), nullptr);
    EXPECT_FALSE(renderer.stats.vrs_supported);
    EXPECT_FALSE(renderer.stats.vrs);
    EXPECT_EQ(renderer.stats.vrs_saved, 0.0f);
    EXPECT_STREQ(renderer.stats.foveation, "off");
}

// The box's shadow from the sun's virtual maps: the pool is made once (one log line), the pages
// the pre-pass marks come back a frame slot later and are drawn, the floor under the camera is
// shadowed as the cascades shadow it, still pages cost nothing, and a moving box redraws only the
// pages under it. Off, the table reads as off and the cascades shade alone.
TEST_F(VulkanRenderer, TheSunsVirtualMapsShadowTheFloorAndKeepTheirPages) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.02f, 0.02f, 0.02f, 1.0f));
    SunShadowScene sunScene(scene, camera);
    renderer.options.ssao = true;
    renderer.options.taa = false;
    const auto centre = [&] {
        const std::array<int, 3> p = Frame();
        return p[0] + p[1] + p[2];
    };
    const int cascades = centre();
    EXPECT_FALSE(renderer.stats.virtual_shadows);
    renderer.options.virtual_shadows = true;
    Frame(false);
    EXPECT_TRUE(renderer.stats.virtual_shadows);
    EXPECT_EQ(renderer.stats.vsm_pages, 0) << "the first frame has no marks yet";
    // The first marks come back when their frame slot comes round.
    Frame(false);
    EXPECT_EQ(renderer.stats.vsm_drawn, 0);
    Frame(false);
    EXPECT_GT(renderer.stats.vsm_drawn, 0) << "the marks came back: pages drawn";
    // Casters count as moving until they have stood still for a while; then their pages stay.
    for (int frame = 0; frame < 32; ++frame) Frame(false);
    EXPECT_GT(renderer.stats.vsm_pages, 0);
    EXPECT_EQ(renderer.stats.vsm_waiting, 0);
    EXPECT_EQ(renderer.stats.vsm_drawn, 0) << "settled pages are not drawn again";
    EXPECT_GT(renderer.stats.vsm_requested, 0);
    const int virtualMaps = centre();
    EXPECT_NEAR(virtualMaps, cascades, 30) << "the same shadow";
    renderer.options.sun_shadows = false;
    const int unshadowed = centre();
    renderer.options.sun_shadows = true;
    EXPECT_LT(virtualMaps, unshadowed / 2) << "the box's shadow under the camera";

    // With coarse cascades the virtual maps' shadow edge is much sharper: the 10-90 % ramp
    // across the edge down the middle column takes fewer rows.
    renderer.options.shadow_resolution = 256;
    std::vector<float> rows;
    for (int i = 0; i < 160; ++i) rows.push_back(0.3f + 0.4f * float(i) / 160.0f);
    const auto ramp = [&] {
        for (int frame = 0; frame < 3; ++frame) Frame(false);
        const Column column = PresentedColumn(rows);
        std::vector<int> l;
        for (const auto& p : column) l.push_back(p[0] + p[1] + p[2]);
        const int lo = *std::min_element(l.begin(), l.end()), hi = *std::max_element(l.begin(), l.end());
        // The widest run of rows between 10 % and 90 % of the way from shadow to light.
        int widest = 0, run = 0;
        for (const int v : l) {
            const bool between = v > lo + (hi - lo) / 10 && v < hi - (hi - lo) / 10;
            run = between ? run + 1 : 0;
            widest = std::max(widest, run);
        }
        return widest;
    };
    const int virtualRamp = ramp();
    renderer.options.virtual_shadows = false;
    const int cascadeRamp = ramp();
    renderer.options.virtual_shadows = true;
    EXPECT_LE(virtualRamp * 2, cascadeRamp) << "virtual " << virtualRamp << " rows, cascades " << cascadeRamp;
    renderer.options.shadow_resolution = 2048;
    for (int frame = 0; frame < 32; ++frame) Frame(false);

    Transform& box = scene.registry.get<Transform>(sunScene.box);
    box.position.z += 0.05f;
    scene.UpdateWorldTransforms();
    Frame(false);
    EXPECT_GT(renderer.stats.vsm_drawn, 0) << "the moving box's pages";
    EXPECT_LT(renderer.stats.vsm_drawn, renderer.stats.vsm_pages) << "only the pages under it";
    const std::string log = Log();
    size_t lines = 0;
    for (size_t at = log.find("Vulkan: virtual shadow maps, a pool of 8192 x 8192 (4096 pages of 128)");
         at != std::string::npos; at = log.find("Vulkan: virtual shadow maps, a pool of", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    vkDeviceWaitIdle(context.device);
}

// Once every caster has stood still the sun's cascades are drawn no more and the picture stays
// what a redrawing frame shows; a caster or the camera that moves, a new level, another shadow
// resolution and the cache switched off draw them again; the right eye takes the left's.
TEST_F(VulkanRenderer, SettledSunCascadesAreDrawnOnceAndThenLeftAlone) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.02f, 0.02f, 0.02f, 1.0f));
    SunShadowScene sunScene(scene, camera);
    renderer.options.shadow_cache = true;
    uint32_t w = 0, h = 0;   // the read-back picture's size
    const auto picture = [&] {
        std::vector<uint8_t> pixels;
        if (!context.BeginFrame(true)) return pixels;
        renderer.Render(scene, camera, 1.0f / 60.0f);
        renderer.PresentHud([](VkCommandBuffer) {});
        context.SetReadback([&](std::vector<uint8_t>& px, uint32_t pw, uint32_t ph) {
            pixels = px;
            w = pw;
            h = ph;
        });
        context.EndFrame();
        return pixels;
    };
    const auto settle = [&] {
        for (int frame = 0; frame < 32; ++frame) Frame(false);
    };
    const auto centre = [](const std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
        const size_t i = (size_t(h / 2) * w + w / 2) * 3;
        return px.size() > i + 2 ? px[i] + px[i + 1] + px[i + 2] : -1;
    };

    Frame(false);
    EXPECT_GT(renderer.stats.sun_shadow_draws, 0) << "the first frame draws the cascades";
    const int32_t side = int32_t(renderer.shadows.SunCascades().width);
    EXPECT_GT(side, 0);
    EXPECT_EQ(renderer.stats.sun_shadow_size, side) << "the drawn cascades' size is reported";
    settle();
    const std::vector<uint8_t> skipped = picture();
    EXPECT_EQ(renderer.stats.sun_shadow_draws, 0) << "every caster settled: the cascades are kept";
    EXPECT_GT(renderer.stats.sun_shadow_casters, 0);
    EXPECT_EQ(renderer.stats.sun_shadow_size, side) << "kept cascades are still in use";
    renderer.options.shadow_cache = false;
    const std::vector<uint8_t> redrawn = picture();
    EXPECT_GT(renderer.stats.sun_shadow_draws, 0) << "without the cache they are drawn every frame";
    renderer.options.shadow_cache = true;
    ASSERT_FALSE(skipped.empty());
    ASSERT_EQ(skipped.size(), redrawn.size());
    EXPECT_TRUE(skipped == redrawn) << "the kept cascades give the redrawn picture";
    const int shadowed = centre(skipped, w, h);
    renderer.options.sun_shadows = false;
    Frame(false);
    EXPECT_EQ(renderer.stats.sun_shadow_size, 0) << "no cascades in use";
    const int unshadowed = centre(picture(), w, h);
    renderer.options.sun_shadows = true;
    EXPECT_LT(shadowed, unshadowed / 2) << "the kept cascades still hold the box's shadow";

    using Step = std::function<void()>;
    Transform& box = scene.registry.get<Transform>(sunScene.box);
    const std::vector<std::pair<const char*, Step>> redraws = {
        {"the box moved", [&] { box.position.z += 0.5f; scene.UpdateWorldTransforms(); }},
        {"the camera moved", [&] { camera.position.x += 0.25f; }},
        {"a new level", [&] { renderer.NewLevel(); }},
        {"another shadow resolution", [&] { renderer.options.shadow_resolution = 512; }},
    };
    for (const auto& [what, step] : redraws) {
        settle();
        Frame(false);
        ASSERT_EQ(renderer.stats.sun_shadow_draws, 0) << "settled before " << what;
        step();
        Frame(false);
        EXPECT_GT(renderer.stats.sun_shadow_draws, 0) << what;
    }

    // The right eye, drawn one eye at a time, keeps the left eye's cascades even while the box moves.
    box.position.z -= 0.5f;
    scene.UpdateWorldTransforms();
    Frame(false);
    renderer.rightEye = true;
    camera.position.x += 0.065f;
    Frame(false);
    EXPECT_EQ(renderer.stats.sun_shadow_draws, 0) << "the right eye reuses the stored cascades";
    renderer.rightEye = false;
    vkDeviceWaitIdle(context.device);
}

// A box that starts moving once the cascades keep their still casters: each frame only the box is
// drawn over the still layers' copy, within the texels it covers, its shadow follows it (dark
// where it is now, lit where it was), and the picture is the one the cascades drawn afresh give.
TEST_F(VulkanRenderer, AMovingCasterShadowsOverTheCachedStillCascades) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.02f, 0.02f, 0.02f, 1.0f));
    SunShadowScene sunScene(scene, camera);
    renderer.options.taa = false;   // each picture is its own frame's
    renderer.options.shadow_cache = true;
    uint32_t w = 0, h = 0;
    const auto picture = [&] {
        std::vector<uint8_t> pixels;
        if (!context.BeginFrame(true)) return pixels;
        renderer.Render(scene, camera, 1.0f / 60.0f);
        renderer.PresentHud([](VkCommandBuffer) {});
        context.SetReadback([&](std::vector<uint8_t>& px, uint32_t pw, uint32_t ph) {
            pixels = px;
            w = pw;
            h = ph;
        });
        context.EndFrame();
        return pixels;
    };
    // The brightness of the picture where a floor point is seen.
    const auto floorAt = [&](const std::vector<uint8_t>& px, float z) {
        const float aspect = float(w) / float(std::max(h, 1u));
        const glm::vec4 clip = camera.ProjectionMatrix(aspect) * camera.ViewMatrix() * glm::vec4(0.0f, 0.0f, z, 1.0f);
        const int x = int(float(w) * (clip.x / clip.w * 0.5f + 0.5f));
        const int y = int(float(h) * (0.5f - clip.y / clip.w * 0.5f));
        const size_t i = (size_t(std::clamp(y, 0, int(h) - 1)) * w + size_t(std::clamp(x, 0, int(w) - 1))) * 3;
        return px.size() > i + 2 ? px[i] + px[i + 1] + px[i + 2] : -1;
    };
    for (int frame = 0; frame < 35; ++frame) Frame(false);
    const std::vector<uint8_t> settled = picture();
    ASSERT_FALSE(settled.empty());
    Transform& box = scene.registry.get<Transform>(sunScene.box);
    // The box's shadow falls on the floor at its own z.
    const float from = box.position.z, to = from + 1.5f;
    std::vector<uint8_t> moved;
    for (int step = 1; step <= 6; ++step) {
        box.position.z = from + (to - from) * float(step) / 6.0f;
        scene.UpdateWorldTransforms();
        moved = picture();
        EXPECT_GT(renderer.stats.sun_shadow_draws, 0) << "step " << step << ": the moving box is drawn";
    }
    const int32_t keptDraws = renderer.stats.sun_shadow_draws;
    renderer.options.shadow_cache = false;
    const std::vector<uint8_t> fresh = picture();
    EXPECT_LT(keptDraws, renderer.stats.sun_shadow_draws) << "the still floor is copied, not drawn";
    ASSERT_EQ(moved.size(), fresh.size());
    EXPECT_TRUE(moved == fresh) << "the kept still layers with the box over them give the fresh picture";

    const int lit = floorAt(settled, to), shadowedBefore = floorAt(settled, from);
    EXPECT_LT(shadowedBefore, lit / 2) << "the settled box shadows the floor under it";
    EXPECT_LT(floorAt(moved, to), lit / 2) << "shadowed where the box is now";
    EXPECT_GT(floorAt(moved, from), shadowedBefore * 2) << "lit where it was";
    vkDeviceWaitIdle(context.device);
}

// A cascade layer nothing casts into is cleared once and then left alone, and still reads as
// unshadowed: a caster that leaves its layer takes its shadow with it, and a picture whose layers
// are all left empty is the picture without sun shadows.
TEST_F(VulkanRenderer, CascadeLayersWithoutCastersAreClearedOnceAndReadUnshadowed) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.02f, 0.02f, 0.02f, 1.0f));
    SunShadowScene sunScene(scene, camera);
    // Only the box casts: the floor's own shadow would fill every layer.
    for (entt::entity e : scene.registry.view<MeshRenderer>())
        if (e != sunScene.box) scene.registry.get<MeshRenderer>(e).cast_shadows = false;
    renderer.options.shadow_cache = false;   // the cascades are due every frame
    // Seen from high up, the box stands far below the nearest cascade, which then holds nothing.
    camera.position.y = 40.0f;
    const auto picture = [&] {
        std::vector<uint8_t> pixels;
        if (!context.BeginFrame(true)) return pixels;
        renderer.Render(scene, camera, 1.0f / 60.0f);
        renderer.PresentHud([](VkCommandBuffer) {});
        context.SetReadback([&](std::vector<uint8_t>& px, uint32_t, uint32_t) { pixels = px; });
        context.EndFrame();
        return pixels;
    };
    const int layers = std::min(renderer.start.cascades, 4);
    ASSERT_GT(layers, 1);

    Frame(false);
    EXPECT_EQ(renderer.shadows.LayersDrawn(), layers) << "a new image: every layer is cleared";
    const std::array<int, 3> shadowed = Frame();
    const int withBox = renderer.shadows.LayersDrawn();
    EXPECT_GT(withBox, 0) << "the box's layers are drawn";
    EXPECT_LT(withBox, layers) << "the empty ones are left alone";

    // The box leaves every cascade: the layers that held it are cleared once more, then none.
    Transform& box = scene.registry.get<Transform>(sunScene.box);
    box.position.x += 2000.0f;
    scene.UpdateWorldTransforms();
    Frame(false);
    EXPECT_EQ(renderer.shadows.LayersDrawn(), withBox) << "the layers the box left";
    const std::vector<uint8_t> emptyLayers = picture();
    EXPECT_EQ(renderer.shadows.LayersDrawn(), 0);
    renderer.options.sun_shadows = false;
    Frame(false);
    const std::vector<uint8_t> noSunShadows = picture();
    renderer.options.sun_shadows = true;
    ASSERT_FALSE(emptyLayers.empty());
    EXPECT_TRUE(emptyLayers == noSunShadows) << "empty layers shadow nothing";

    // Back again, its shadow returns; a new level takes no layer as cleared.
    box.position.x -= 2000.0f;
    scene.UpdateWorldTransforms();
    const std::array<int, 3> back = Frame();
    EXPECT_EQ(renderer.shadows.LayersDrawn(), withBox);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(back[k], shadowed[k]) << "channel " << k;
    renderer.NewLevel();
    Frame(false);
    EXPECT_EQ(renderer.shadows.LayersDrawn(), layers);
    vkDeviceWaitIdle(context.device);
}

// Lean shading filters the cascades with its tent: under the box the floor is dark, away from it
// the floor is as lit as without sun shadows (the tent's weights add up to one), and the edge
// between them ramps from dark to lit without a step back.
TEST_F(VulkanRenderer, TheLeanTentShadowsTheFloorWithASoftEdge) {
    ASSERT_TRUE(Start(false, true)) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.02f, 0.02f, 0.02f, 1.0f));
    SunShadowScene sunScene(scene, camera);
    renderer.options.taa = false;
    // Coarse texels: the tent's five reach over a few pixels of the picture.
    renderer.options.shadow_resolution = 256;
    std::vector<float> rows;
    for (int k = 0; k <= 60; ++k) rows.push_back(0.2f + 0.01f * float(k));
    const auto lum = [](const std::array<int, 3>& p) { return p[0] + p[1] + p[2]; };
    PresentedColumn({});
    const std::vector<std::array<int, 3>> shadowed = PresentedColumn(rows);
    renderer.options.sun_shadows = false;
    PresentedColumn({});
    const std::vector<std::array<int, 3>> unshadowed = PresentedColumn(rows);
    renderer.options.sun_shadows = true;

    size_t darkest = 0;
    for (size_t k = 1; k < rows.size(); ++k)
        if (lum(shadowed[k]) < lum(shadowed[darkest])) darkest = k;
    ASSERT_LT(lum(shadowed[darkest]), lum(unshadowed[darkest]) / 2) << "the box's shadow under the camera";
    for (size_t k : {size_t(0), rows.size() - 1})
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(shadowed[k][c], unshadowed[k][c], 1) << "lit floor, row " << k;
    int between = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        const int l = lum(shadowed[k]);
        if (l > lum(shadowed[darkest]) + 6 && l < lum(unshadowed[k]) - 6) ++between;
        // Lighter row by row away from the darkest.
        if (k < darkest) {
            EXPECT_GE(l + 3, lum(shadowed[k + 1])) << "row " << k;
        }
        if (k > darkest) {
            EXPECT_GE(l + 3, lum(shadowed[k - 1])) << "row " << k;
        }
    }
    if (std::getenv("KX_TEST_PRINT_ROWS"))
        for (size_t k = 0; k < rows.size(); ++k) std::printf("row %zu %d\n", k, lum(shadowed[k]));
    EXPECT_GT(between, 0) << "a soft edge: some rows between shadow and light";
    vkDeviceWaitIdle(context.device);
}

// A clustered caster that stands still lets the cascades be kept as a plain one does, and the
// culling then picks no clusters for them; the kept image still holds its shadow, and the caster
// moving draws them again. Both ways of drawing clusters.
TEST_F(VulkanRenderer, SettledClusteredCastersLeaveTheCascadesAlone) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.02f, 0.02f, 0.02f, 1.0f));
    SunShadowScene sunScene(scene, camera);
    const std::shared_ptr<Mesh> sphere = MakeSphereMesh(0.45f, 48, 24);
    ASSERT_TRUE(InstallVirtualGeometry(*sphere));
    scene.registry.get<MeshRenderer>(sunScene.box).parts[0].mesh = sphere;
    renderer.options.shadow_cache = true;
    const auto cascadeBatches = [&] {
        size_t n = 0;
        for (int set = 1; set <= 4; ++set) n += renderer.gpuCull.Jobs().batches[set].size();
        return n;
    };
    Transform& caster = scene.registry.get<Transform>(sunScene.box);
    for (const bool meshShaders : {true, false}) {
        SCOPED_TRACE(meshShaders ? "mesh shaders" : "indirect draws");
        if (meshShaders && !renderer.meshShaderFlag) continue;
        renderer.options.mesh_shaders = meshShaders;
        Frame(false);
        EXPECT_GT(renderer.stats.sun_shadow_draws, 0) << "the first frame draws the cascades";
        EXPECT_GT(cascadeBatches(), 0u) << "with the caster's clusters";
        for (int frame = 0; frame < 32; ++frame) Frame(false);
        const std::array<int, 3> kept = Frame();
        EXPECT_EQ(renderer.stats.sun_shadow_draws, 0) << "the caster settled: the cascades are kept";
        EXPECT_EQ(cascadeBatches(), 0u) << "kept cascades need no clusters";
        ASSERT_EQ(renderer.clusterDraw.Batches().size(), 1u) << "the camera still draws the caster's clusters";
        EXPECT_EQ(renderer.clusterDraw.Indirect(), !meshShaders);
        renderer.options.shadow_cache = false;
        const std::array<int, 3> redrawn = Frame();
        EXPECT_GT(renderer.stats.sun_shadow_draws, 0);
        renderer.options.shadow_cache = true;
        renderer.options.sun_shadows = false;
        const std::array<int, 3> unshadowed = Frame();
        renderer.options.sun_shadows = true;
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(kept[ch], redrawn[ch], 1) << "channel " << ch;
        EXPECT_LT(kept[0] + kept[1] + kept[2], (unshadowed[0] + unshadowed[1] + unshadowed[2]) / 2)
            << "the kept cascades hold the clustered caster's shadow";
        for (int frame = 0; frame < 32; ++frame) Frame(false);
        ASSERT_EQ(renderer.stats.sun_shadow_draws, 0);
        caster.position.z += meshShaders ? 0.05f : -0.05f;
        scene.UpdateWorldTransforms();
        Frame(false);
        EXPECT_GT(renderer.stats.sun_shadow_draws, 0) << "the caster moved";
    }
    vkDeviceWaitIdle(context.device);
}

// A sprite that casts shadows darkens the floor where the sun puts its shadow; one that doesn't
// leaves it lit.
TEST_F(VulkanRenderer, ASpriteThatCastsShadowsShadowsTheFloorUnderTheSun) {
    ASSERT_TRUE(Start()) << Log();
    // The sun shines along (-1, -1.5, 0): the sprite at (1, 1.5, 0) shades the floor at the origin.
    FloorUnderTheSun(glm::vec3(-1.0f, -1.5f, 0.0f), glm::vec3(0.0f, 0.0f, 1.0f));
    camera.position = glm::vec3(0.0f, 6.0f, 0.0f);
    camera.pitch = -89.0f;
    const entt::entity leaf = scene.registry.create();
    Sprite& sprite = scene.registry.emplace<Sprite>(leaf);
    sprite.axis_u = glm::vec3(1.0f, 0.0f, 0.0f);
    sprite.axis_v = glm::vec3(0.0f, 0.0f, 1.0f);
    sprite.size = {0.8f, 0.8f};
    sprite.cutout = true;
    scene.registry.emplace<WorldTransform>(leaf).world = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 1.5f, 0.0f));
    const auto centre = [&](bool shadows) {
        scene.registry.get<Sprite>(leaf).shadows = shadows;
        Frame(false);
        const std::array<int, 3> c = Frame();
        return c[0] + c[1] + c[2];
    };
    const int lit = centre(false), shaded = centre(true);
    EXPECT_LT(shaded, lit / 2) << lit;
}

// Contact shadows: a 0.3 m box on the floor, the sun low behind it and its maps off, so only the
// march over the pre-pass depth can darken the floor in front of the box (towards the camera);
// the floor further on, out of the march's 0.3 m, is left as it was.
TEST_F(VulkanRenderer, ContactShadowsDarkenTheFloorBeforeABoxWithTheSunsMapsOff) {
    ASSERT_TRUE(Start()) << Log();
    // The sun travels along (0, -0.5, 1): from behind the box towards the camera.
    FloorUnderTheSun(glm::vec3(0.0f, -0.5f, 1.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    Transform t;
    t.position = glm::vec3(0.0f, 0.15f, 0.0f);
    const entt::entity box = scene.CreateEntity("Box", t);
    MeshRenderer b;
    b.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(0.15f), 1.0f), std::make_shared<Material>()});
    scene.registry.emplace<MeshRenderer>(box, std::move(b));
    scene.UpdateWorldTransforms();
    camera.position = glm::vec3(0.0f, 2.0f, 2.0f);
    camera.pitch = -45.0f;
    renderer.options.sun_shadows = false;
    renderer.options.ssao = true;
    std::vector<float> rows;
    for (int k = 0; k <= 40; ++k) rows.push_back(0.5f + 0.01f * float(k));
    const auto column = [&](bool contact) {
        renderer.options.contact_shadows = contact;
        for (int i = 0; i < 3; ++i) PresentedColumn({});
        return PresentedColumn(rows);
    };
    const auto off = column(false), on = column(true);
    const auto sum = [](const std::array<int, 3>& c) { return c[0] + c[1] + c[2]; };
    int darkened = 0;
    for (size_t k = 0; k < rows.size(); ++k)
        if (sum(on[k]) < sum(off[k]) * 3 / 4) ++darkened;
    EXPECT_GE(darkened, 3) << "rows darkened by a quarter";
    // The near floor, a metre and more before the box, is out of the march's reach.
    for (size_t k = rows.size() - 5; k < rows.size(); ++k)
        EXPECT_NEAR(sum(on[k]), sum(off[k]), 6) << "row " << rows[k];
    // And nothing darkens without the setting.
    EXPECT_GE(sum(column(false)[8]), sum(off[8]) - 6);
}

} // namespace
} // namespace kx

namespace kx {
namespace {

// Two-phase occlusion: a clustered sphere behind a wall is hidden by the depth pyramids once
// they hold the wall, and shows in the very frame the wall goes (the second phase finds it).
TEST_F(VulkanRenderer, ClustersBehindAWallAreOccludedAndShowAsSoonAsItGoes) {
    ASSERT_TRUE(Start()) << Log();
    if (!renderer.meshShaderFlag) GTEST_SKIP() << "no mesh shaders on this device";
    ASSERT_NE(renderer.pipelines.vgCull, VK_NULL_HANDLE);
    ASSERT_NE(renderer.pipelines.hzb, VK_NULL_HANDLE);
    PlainLook();
    SkyOfOneColour(glm::vec4(0.2f, 0.2f, 0.2f, 1.0f));
    const std::shared_ptr<Mesh> sphere = MakeSphereMesh(1.0f, 48, 24);
    ASSERT_TRUE(InstallVirtualGeometry(*sphere));
    auto red = std::make_shared<Material>();
    red->base_color = {0.9f, 0.1f, 0.1f, 1.0f};
    auto blue = std::make_shared<Material>();
    blue->base_color = {0.1f, 0.1f, 0.9f, 1.0f};
    MeshRenderer ball;
    ball.parts.push_back(MeshPart{sphere, red});
    scene.registry.emplace<MeshRenderer>(scene.CreateEntity("Sphere", Transform{}), std::move(ball));
    Transform at;
    at.position = glm::vec3(0.0f, 0.0f, 2.5f);
    const entt::entity wall = scene.CreateEntity("Wall", at);
    MeshRenderer w;
    w.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(4.0f, 4.0f, 0.1f), 1.0f), blue});
    scene.registry.emplace<MeshRenderer>(wall, std::move(w));
    camera.position = glm::vec3(0.0f, 0.0f, 6.0f);
    scene.UpdateWorldTransforms();
    renderer.options.ssao = true;
    renderer.options.vg_occlusion = true;
    // The depth pyramids' own test: the CPU occlusion buffer would hide the sphere first.
    renderer.options.occlusion = false;

    for (int i = 0; i < 4; ++i) Frame(false);
    EXPECT_TRUE(renderer.stats.vg_occlusion);
    EXPECT_EQ(renderer.stats.vg_clusters, 0);
    EXPECT_GT(renderer.stats.vg_occluded, 0);
    const std::array<int, 3> hidden = Frame();
    EXPECT_GT(hidden[2], hidden[0] + 40) << "the wall shows";

    scene.registry.remove<MeshRenderer>(wall);
    const std::array<int, 3> shown = Frame();
    EXPECT_GT(shown[0], shown[2] + 40) << "the sphere shows in the frame the wall went";
    Frame(false);
    Frame(false);
    EXPECT_GT(renderer.stats.vg_clusters, 0);
    EXPECT_EQ(renderer.stats.vg_occluded, 0);
}

// The CPU occlusion buffer: boxes behind a wall leave the camera's draws; the wall still shows.
TEST_F(VulkanRenderer, BoxesBehindAWallAreCulledByTheOcclusionBuffer) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.2f, 0.2f, 0.2f, 1.0f));
    auto blue = std::make_shared<Material>();
    blue->base_color = {0.1f, 0.1f, 0.9f, 1.0f};
    auto red = std::make_shared<Material>();
    red->base_color = {0.9f, 0.1f, 0.1f, 1.0f};
    Transform at;
    at.position = glm::vec3(0.0f, 0.0f, 2.5f);
    MeshRenderer w;
    w.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(4.0f, 4.0f, 0.1f), 1.0f), blue});
    scene.registry.emplace<MeshRenderer>(scene.CreateEntity("Wall", at), std::move(w));
    for (int i = 0; i < 20; ++i) {
        Transform t;
        t.position = glm::vec3(float(i % 5) - 2.0f, float(i / 5) - 1.5f, -2.0f);
        MeshRenderer b;
        b.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(0.2f), 1.0f), red});
        scene.registry.emplace<MeshRenderer>(scene.CreateEntity("Box", t), std::move(b));
    }
    camera.position = glm::vec3(0.0f, 0.0f, 6.0f);
    scene.UpdateWorldTransforms();
    renderer.options.occlusion = true;
    renderer.options.occlusion_auto = false;
    Frame(false);
    const std::array<int, 3> centre = Frame();
    EXPECT_EQ(renderer.stats.occluders, 1);
    EXPECT_EQ(renderer.stats.occluded, 20);
    EXPECT_EQ(renderer.stats.occluded_triangles, 20 * 12);
    EXPECT_EQ(renderer.stats.camera_objects, 1) << "the camera list leaves the culled boxes out";
    EXPECT_GT(centre[2], centre[0] + 40) << "the wall shows";
    renderer.options.occlusion = false;
    Frame(false);
    EXPECT_EQ(renderer.stats.occluded, 0);
    EXPECT_EQ(renderer.stats.occluders, 0);
}


// The cascades follow the shadow resolution within 256 and the start size; KX_SHADOW_SIZE pins them.
TEST_F(VulkanRenderer, TheCascadesTakeTheShadowResolutionUnlessTheSizeIsPinned) {
    ASSERT_TRUE(Start()) << Log();
    const uint32_t startSize = renderer.shadows.SunCascades().width;
    for (const auto& [asked, side] : {std::pair{100, 256u}, std::pair{512, 512u}, std::pair{100000, startSize}}) {
        renderer.options.shadow_resolution = asked;
        Frame(false);
        EXPECT_EQ(renderer.shadows.SunCascades().width, side) << asked;
        EXPECT_EQ(renderer.shadows.SunCascades().height, side) << asked;
    }
    EXPECT_NE(Log().find("Vulkan: the sun's cascades 256 x 256"), std::string::npos);
}

TEST_F(VulkanRenderer, KxShadowSizePinsTheCascades) {
    env.Set("KX_SHADOW_SIZE", "1024");
    ASSERT_TRUE(Start()) << Log();
    renderer.options.shadow_resolution = 512;
    Frame(false);
    EXPECT_EQ(renderer.shadows.SunCascades().width, 1024u);
}


// The SpaceWarp self-test: the surfaces' motion since last frame through this frame's view (a
// still box stays still while the head moves, a box moving right moves right) and their depth;
// where nothing is drawn the depth is cleared to 1.
TEST_F(VulkanRenderer, SpaceWarpGivesTheSurfacesOwnMotionAndDepth) {
    ASSERT_TRUE(Start()) << Log();
    VkRenderer::WarpTarget* warps = renderer.TestWarp({64, 64});
    ASSERT_NE(warps[1].colorImage, VK_NULL_HANDLE);
    renderer.warp = warps[1];   // layer 0, drawn with the window's view: the boxes at 0.35 and 0.67 across
    const auto material = std::make_shared<Material>();
    Transform left, right;
    left.position = glm::vec3(-1.5f, 0.0f, 0.0f);
    right.position = glm::vec3(1.5f, 0.0f, 0.0f);
    const entt::entity still = scene.CreateEntity("Still", left);
    const entt::entity moving = scene.CreateEntity("Moving", right);
    for (entt::entity e : {still, moving}) {
        MeshRenderer r;
        r.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(0.5f), 1.0f), material});
        scene.registry.emplace<MeshRenderer>(e, std::move(r));
    }
    camera.position = glm::vec3(0.0f, 0.0f, 5.0f);
    for (int i = 0; i < 3; ++i) {
        scene.registry.get<Transform>(moving).position.x += 0.1f;
        camera.position.z += 0.05f;
        scene.UpdateWorldTransforms();
        Frame(false);
    }
    glm::vec4 a, b, sky;
    ASSERT_TRUE(renderer.SpaceWarpSample(0, {0.35f, 0.5f}, a));
    ASSERT_TRUE(renderer.SpaceWarpSample(0, {0.67f, 0.5f}, b));
    ASSERT_TRUE(renderer.SpaceWarpSample(0, {0.5f, 0.03f}, sky));
    EXPECT_LT(a.w, 1.0f);
    EXPECT_NEAR(a.x, 0.0f, 0.002f) << "the head's movement stays out";
    EXPECT_NEAR(a.y, 0.0f, 0.002f);
    EXPECT_LT(b.w, 1.0f);
    EXPECT_GT(b.x, 0.01f) << "the box moved right";
    EXPECT_NEAR(b.y, 0.0f, 0.002f);
    EXPECT_EQ(sky.w, 1.0f);
    EXPECT_EQ(sky.x, 0.0f);
    renderer.warp = {};
}

} // namespace
} // namespace kx

namespace kx {
namespace {

// A polished metal floor seen steeply from above, with a red glowing box standing beyond the
// top of the picture: the screen can't show its reflection, the ray-traced reflections do (red
// rows near the top of the middle column), traced by ray queries and by the compute tracer, and
// denoised on a full context and a lean one alike. Where the rays leave the level (no box) the
// traced reflections change nothing. Hits take one picked lamp only when the denoiser runs with
// "glossy_gi" on and a lamp in the level.
class TracedReflections : public VulkanRenderer, public testing::WithParamInterface<bool> {
protected:
    bool Lean() const { return GetParam(); }
    void Build(bool withBox) {
        PlainLook();
        SkyOfOneColour(glm::vec4(0.3f, 0.3f, 0.3f, 1.0f));
        AddPolishedFloor(scene, glm::vec3(6.0f, 0.05f, 6.0f));
        if (withBox) AddRedBox(scene, glm::vec3(0.0f, 1.3f, -2.0f), glm::vec3(0.5f), glm::vec3(2.0f, 0.1f, 0.1f));
        camera.position = glm::vec3(0.0f, 1.5f, 3.0f);
        camera.pitch = -45.0f;
        scene.UpdateWorldTransforms();
        renderer.options.ssr = renderer.options.taa = true;
    }
    // The middle column's top half after a few frames for the history to settle.
    Column Shot(bool traced, bool hardware = true) {
        renderer.options.rt_reflections = traced;
        renderer.options.rt_hardware = hardware;
        for (int i = 0; i < 6; ++i) Frame(false);
        std::vector<float> rows;
        for (int i = 0; i < 45; ++i) rows.push_back(float(i) / 90.0f);
        return PresentedColumn(rows);
    }
    static int RedRows(const Column& column) {
        int count = 0;
        for (const std::array<int, 3>& c : column) count += c[0] > c[1] + 40 && c[0] > c[2] + 40;
        return count;
    }
};

TEST_P(TracedReflections, ShowWhatTheScreenCannot) {
    ASSERT_TRUE(Start(false, Lean())) << Log();
    Build(true);
    EXPECT_EQ(RedRows(Shot(false)), 0) << "the box is off screen: the screen-space reflections can't show it";
    EXPECT_FALSE(renderer.stats.rt_reflections);
    for (const bool hardware : {true, false}) {
        SCOPED_TRACE(hardware ? "ray queries" : "compute tracer");
        EXPECT_GE(RedRows(Shot(true, hardware)), 3) << "the box's reflection near the top of the floor";
        EXPECT_TRUE(renderer.stats.rt_reflections);
        EXPECT_EQ(renderer.stats.rt_hardware, hardware && context.rayQueries);
        EXPECT_TRUE(renderer.stats.rt_denoised) << "lean shading denoises as full shading does";
    }
}

TEST_P(TracedReflections, RaysLeavingTheLevelKeepTheEnvironmentReflection) {
    ASSERT_TRUE(Start(false, Lean())) << Log();
    Build(false);
    const Column screen = Shot(false), traced = Shot(true);
    ASSERT_EQ(screen.size(), traced.size());
    for (size_t i = 0; i < screen.size(); ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(traced[i][k], screen[i][k], 2) << "row " << i;
    EXPECT_TRUE(renderer.stats.rt_reflections);
}

TEST_P(TracedReflections, HitsTakeALampOnlyWhenTheDenoiserRuns) {
    ASSERT_TRUE(Start(false, Lean())) << Log();
    Build(true);
    const entt::entity lamp = scene.registry.create();
    Light& light = scene.registry.emplace<Light>(lamp);
    light.intensity = 50.0f;
    light.range = 10.0f;
    scene.registry.emplace<WorldTransform>(lamp).world = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 2.0f, 0.0f));
    struct Case {
        bool denoise, glossy, lamp;
    };
    for (const Case& k : {Case{true, true, true}, Case{false, true, true}, Case{true, false, true},
                          Case{true, true, false}}) {
        SCOPED_TRACE(testing::Message() << "rt_denoise " << k.denoise << " glossy_gi " << k.glossy << " lamp " << k.lamp);
        if (!k.lamp && scene.registry.valid(lamp)) scene.registry.destroy(lamp);
        renderer.options.rt_denoise = k.denoise;
        renderer.options.glossy_gi = k.glossy;
        Shot(true);
        EXPECT_TRUE(renderer.stats.rt_reflections);
        EXPECT_EQ(renderer.stats.rt_denoised, k.denoise);
        EXPECT_EQ(renderer.stats.rt_reflection_lamps, k.denoise && k.glossy && k.lamp);
    }
}

// GI on a level with nothing in it: no probe, image or buffer is made and no frame says it ran.
TEST_F(VulkanRenderer, GiOnAnEmptyLevelMakesAndRecordsNothing) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.2f, 0.2f, 0.2f, 1.0f));
    renderer.options.gi = true;
    for (int i = 0; i < 3; ++i) Frame(false);
    EXPECT_EQ(renderer.stats.gi_probes, 0);
    EXPECT_EQ(renderer.stats.gi_traced, 0);
    EXPECT_EQ(renderer.stats.gi_cascades, 0);
    EXPECT_EQ(Log().find("GI: "), std::string::npos);
}

// A level wider than a fitted grid reaches gets cascades round the camera (here of 8 x 4 x 8
// probes, 64 traced a frame): three traced by the compute tracer, whose line says there is no
// ray tracing hardware, four with ray queries. With GI the only traced effect the ray scene
// holds only what the cascades reach.
TEST_F(VulkanRenderer, GiCascadesSayWhetherRayQueriesTraceThem) {
    ASSERT_TRUE(Start()) << Log();
    PlainLook();
    SkyOfOneColour(glm::vec4(0.2f, 0.2f, 0.2f, 1.0f));
    AddBox(scene, glm::vec3(0.0f, -0.5f, 0.0f), glm::vec3(150.0f, 0.5f, 150.0f));
    AddBox(scene, glm::vec3(0.0f, 1.0f, -5.0f), glm::vec3(1.0f));
    AddBox(scene, glm::vec3(140.0f, 1.0f, 0.0f), glm::vec3(1.0f));   // beyond the cascades' reach
    scene.UpdateWorldTransforms();
    camera.position = glm::vec3(0.0f, 1.7f, 0.0f);
    renderer.options.gi = true;
    renderer.options.rt_hardware = false;
    // Small cascades: a few probes are enough here.
    renderer.options.gi_settings.counts[0] = renderer.options.gi_settings.counts[2] = 8;
    renderer.options.gi_settings.counts[1] = 4;
    renderer.options.gi_settings.budget = 64;
    for (int i = 0; i < 2; ++i) Frame(false);
    EXPECT_GT(renderer.stats.gi_probes, 0);
    EXPECT_EQ(renderer.stats.gi_cascades, 3);
    EXPECT_FALSE(renderer.stats.gi_fitted);
    EXPECT_EQ(renderer.stats.rt_out_of_range, 1) << "GI alone traces only its surroundings";
    renderer.options.rt_reflections = true;
    Frame(false);
    EXPECT_EQ(renderer.stats.rt_out_of_range, 0) << "another traced effect sees the whole level";
    EXPECT_EQ(renderer.stats.gi_cascades, 3);
    renderer.options.rt_reflections = false;
    renderer.options.rt_hardware = true;
    for (int i = 0; i < 2; ++i) Frame(false);
    const bool queries = renderer.stats.rt_hardware;
    EXPECT_EQ(renderer.stats.gi_cascades, queries ? 4 : 3);
    // The first line of the log that holds `start`, from there to its end.
    const std::string log = Log();
    const auto lineFrom = [&log](const std::string& start) {
        const size_t at = log.find(start);
        return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
    };
    const std::string three = lineFrom("GI: 3 cascades");
    EXPECT_EQ(three.rfind("GI: 3 cascades of 8 x 4 x 8 probes round the camera, 2.0 m apart at first, up to 64 a frame", 0), 0u)
        << log;
    const std::string ending = " a frame (no ray tracing hardware)";
    EXPECT_TRUE(three.size() > ending.size() && three.compare(three.size() - ending.size(), ending.size(), ending) == 0)
        << three;
    if (queries) {
        const std::string four = lineFrom("GI: 4 cascades");
        EXPECT_FALSE(four.empty()) << log;
        EXPECT_EQ(four.find("(no ray tracing hardware)"), std::string::npos) << four;
        EXPECT_EQ(four.back(), 'e') << four << " ends \"a frame\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Contexts, TracedReflections, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Lean" : "Full"; });

} // namespace
} // namespace kx
