// Baked light on Vulkan against OpenGL: a white floor lit only by the sky, then by the level's
// light-probe grid (a green probe and a red one, the red one behind a wall or not), by a streamed
// cell's lightmap and by a cell's probe grid, and the level's grid with "light_probes" off. Each is
// drawn by OpenGL in a window of its own and by Vulkan on the headless surface under the validation
// layers; the floor's colour must agree, and must differ from the sky's where baked light replaces
// it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "base/Window.h"
#include "gameplay/LightProbes.h"
#include "render/GlBakedLight.h"
#include "render_data/GlLoader.h"
#include "render/GlScreenshot.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "render/RenderSettings.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "vk/FrameRules.h"
#include "vk/VkRenderer.h"

#include "ValidatedRenderer.h"

namespace kx {
namespace {

constexpr int kGlWidth = 320, kGlHeight = 180;
constexpr int kFrames = 6;

// What lights the floor besides the sky.
enum class Baked { None, ProbesOpen, ProbesWalled, CellLightmap, CellProbes, ProbesSwitchedOff };

struct Case {
    const char* name;
    Baked baked;
    const char* probes;   // the level's probe file ("" none)
};

const Case kCases[] = {
    {"sky", Baked::None, ""},
    {"probes", Baked::ProbesOpen, "open.kxprobes"},
    {"probes behind a wall", Baked::ProbesWalled, "walled.kxprobes"},
    {"cell lightmap", Baked::CellLightmap, ""},
    {"cell probes", Baked::CellProbes, ""},
    {"probes with light_probes off", Baked::ProbesSwitchedOff, "open.kxprobes"},
};

// Where the floor is looked at: between the two level probes, inside the cell at (0, 0).
const glm::vec3 kPoint(0.5f, 0.1f, -1.0f);

Camera FloorCamera() {
    Camera c;
    c.position = glm::vec3(0.5f, 3.0f, 2.0f);
    const glm::vec3 d = glm::normalize(kPoint - c.position);
    c.yaw = glm::degrees(std::atan2(d.z, d.x));
    c.pitch = glm::degrees(std::asin(d.y));
    c.fov = 60.0f;
    c.near_plane = 0.1f;
    c.far_plane = 300.0f;
    return c;
}

// A white floor box (its top at y 0.1) whose second UV points into the middle of the lightmap of
// the cell at (0, 0) of the cell table (x of 2 or more: a cell's lightmap); no lamps, plain look.
void FloorScene(Scene& scene) {
    auto white = std::make_shared<Material>();
    white->base_color = glm::vec4(0.8f, 0.8f, 0.8f, 1.0f);
    white->roughness = 0.9f;
    std::vector<Vertex> vertices = MakeBoxMesh({4.0f, 0.1f, 4.0f}, 1.0f)->vertices;
    for (Vertex& v : vertices) v.lightmap_uv = glm::vec2(2.5f, 0.5f);
    MeshRenderer mr;
    mr.parts.push_back(MeshPart{std::make_shared<Mesh>(vertices, MakeBoxMesh({4.0f, 0.1f, 4.0f}, 1.0f)->indices), white});
    scene.registry.emplace<MeshRenderer>(scene.CreateEntity("Floor"), std::move(mr));
    WorldSettings& world = scene.environment;
    world.ambient = 0.6f;
    world.bloom = world.vignette = 0.0f;
    world.auto_exposure = false;
    scene.UpdateWorldTransforms();
}

// One probe of a grid: tile 0 scaled so that the probe's light is `light` from every direction,
// its free distances 10 m but towards -x.
void SetProbe(ProbeGridData& grid, int x, glm::vec3 light, float freeTowardsMinusX) {
    grid.coefficients[size_t(x)] = glm::vec4(light / 0.282095f, 0.0f);
    grid.coefficients[size_t(7 * grid.dims.x + x)] = glm::vec4(freeTowardsMinusX, 10.0f, 10.0f, 10.0f);
    grid.coefficients[size_t(8 * grid.dims.x + x)] = glm::vec4(10.0f, 10.0f, 0.0f, 0.0f);
}

// The level's grid: green at x = -1, red at x = 1; "walled" puts a wall just beside the red one.
bool ReadProbes(const std::string& path, ProbeGridData& grid) {
    grid.dims = {2, 1, 1};
    grid.origin = {-1.0f, 0.2f, 0.0f};
    grid.spacing = 2.0f;
    grid.coefficients.assign(18, glm::vec4(0.0f));
    SetProbe(grid, 0, {0.05f, 1.5f, 0.05f}, 10.0f);
    SetProbe(grid, 1, {1.5f, 0.05f, 0.05f}, path == "walled.kxprobes" ? 0.1f : 10.0f);
    return true;
}

// One loaded cell at (0, 0), 4 m a side, with a red lightmap and one blue probe; its table entry
// gives the lightmap's layer (or -1) and the probes' layer (or -1). Each renderer gets its own
// (the upload frees the lightmap's copy).
CellLightingSet CellSet(int generation, float lightmapLayer, float probeLayer) {
    CellLightingSet set;
    set.active = true;
    set.generation = generation;
    set.lightmap_size = 4;
    set.probe_dims = {1, 1, 1};
    set.slots.resize(1);
    CellLightSlot& slot = set.slots[0];
    slot.cell = 0;
    slot.lightmap_rgba.assign(4 * 4 * 4, 0.0f);
    for (size_t i = 0; i < 16; ++i) {
        slot.lightmap_rgba[i * 4] = 2.0f;
        slot.lightmap_rgba[i * 4 + 3] = 1.0f;
    }
    slot.probes.dims = set.probe_dims;
    slot.probes.origin = glm::vec3(0.0f);
    slot.probes.spacing = 2.0f;
    slot.probes.coefficients.assign(9, glm::vec4(0.0f));
    SetProbe(slot.probes, 0, {0.05f, 0.05f, 1.5f}, 10.0f);
    set.table = {lightmapLayer, probeLayer};
    set.table_width = set.table_height = 1;
    set.cell_size = 4.0f;
    set.probe_spacing = 2.0f;
    set.bottom_height = 0.0f;
    return set;
}

CellLightingSet CellSetFor(Baked baked, int generation) {
    return CellSet(generation, baked == Baked::CellLightmap ? 0.0f : -1.0f, baked == Baked::CellProbes ? 0.0f : -1.0f);
}

bool UsesCells(Baked baked) { return baked == Baked::CellLightmap || baked == Baked::CellProbes; }

// The mean colour (0..1) of the square around where kPoint lands in a picture of `width` x
// `height` RGB pixels, rows top first; the square's side grows with the picture.
glm::vec3 FloorColour(const std::vector<uint8_t>& rgb, int width, int height) {
    if (width <= 0 || height <= 0 || rgb.size() < size_t(width) * size_t(height) * 3) return glm::vec3(-1.0f);
    const Camera cam = FloorCamera();
    const glm::vec4 c = cam.ProjectionMatrix(float(width) / float(height)) * cam.ViewMatrix() * glm::vec4(kPoint, 1.0f);
    const int px = int((c.x / c.w * 0.5f + 0.5f) * float(width)), py = int((0.5f - c.y / c.w * 0.5f) * float(height));
    const int radius = std::max(1, 2 * width / kGlWidth);
    glm::vec3 sum(0.0f);
    int n = 0;
    for (int y = std::max(py - radius, 0); y <= std::min(py + radius, height - 1); ++y)
        for (int x = std::max(px - radius, 0); x <= std::min(px + radius, width - 1); ++x) {
            const uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            sum += glm::vec3(p[0], p[1], p[2]) / 255.0f;
            ++n;
        }
    return n ? sum / float(n) : glm::vec3(-1.0f);
}

// Each case drawn by OpenGL at the high tier (lean or full shading): the floor's colour.
std::vector<glm::vec3> OpenGlColours(bool lean) {
    std::vector<glm::vec3> out;
    GlRendererActive = true;
    Window window;
    if (!window.Create(kGlWidth, kGlHeight, "Quillmoor test", false, false, false, LoadGlContext)) {
        ADD_FAILURE() << "no OpenGL window";
        GlRendererActive = false;
        return out;
    }
    int generation = 0;
    for (const Case& c : kCases) {
        Scene scene;
        FloorScene(scene);
        scene.environment.light_probes = c.probes;
        CellLightingSet set = CellSetFor(c.baked, ++generation);
        Renderer r;
        r.ApplyQuality(kQualityHigh);
        r.lean = lean;
        r.frame.baked.probe_reader = ReadProbes;
        r.light_probes = c.baked != Baked::ProbesSwitchedOff;
        if (UsesCells(c.baked)) r.cell_lighting = &set;
        EXPECT_TRUE(r.BuildPrograms());
        for (int i = 0; i < kFrames; ++i) r.Render(scene, FloorCamera(), {kGlWidth, kGlHeight}, 1.0f / 60.0f);
        glFinish();
        const std::vector<uint8_t> bottomUp = ReadBackBufferRgb(kGlWidth, kGlHeight);
        std::vector<uint8_t> rgb(bottomUp.size());
        for (int y = 0; y < kGlHeight; ++y)
            std::copy_n(bottomUp.begin() + ptrdiff_t(y) * kGlWidth * 3, kGlWidth * 3,
                        rgb.begin() + ptrdiff_t(kGlHeight - 1 - y) * kGlWidth * 3);
        out.push_back(FloorColour(rgb, kGlWidth, kGlHeight));
        r.Shutdown();
    }
    ForgetMeshGpuPool();
    window.Destroy();
    GlRendererActive = false;
    return out;
}

class VulkanBakedLight : public vk::test::ValidatedRenderer {
protected:
    // Every case on OpenGL, then on Vulkan (one renderer for all, at the same tier and shading):
    // the floor's colours agree within `tolerance` a channel, and baked light shows what it holds.
    void CompareWithOpenGl(bool lean, float tolerance) {
        const std::vector<glm::vec3> gl = OpenGlColours(lean);
        ASSERT_EQ(gl.size(), std::size(kCases));
        ASSERT_TRUE(context.Init(nullptr, true, nullptr));
        context.lean = lean;
        ASSERT_TRUE(renderer.Init(context)) << Log();
        RenderSettings settings;
        settings.ApplyQuality(kQualityHigh);
        vk::FrameModes modes;
        modes.lean = lean;
        renderer.options = vk::FrameOptionsFor(settings, modes);
        renderer.probeReader = ReadProbes;
        Scene scene;
        FloorScene(scene);
        std::vector<glm::vec3> vulkan;
        int generation = 0;
        for (const Case& c : kCases) {
            scene.environment.light_probes = c.probes;
            CellLightingSet set = CellSetFor(c.baked, ++generation);
            renderer.cellLighting = UsesCells(c.baked) ? &set : nullptr;
            renderer.options.light_probes = c.baked != Baked::ProbesSwitchedOff;
            std::vector<uint8_t> rgb;
            uint32_t width = 0, height = 0;
            for (int i = 0; i < 2 * kFrames; ++i) {
                if (!context.BeginFrame(true)) break;
                renderer.Render(scene, FloorCamera(), 1.0f / 60.0f);
                renderer.PresentHud([](VkCommandBuffer) {});
                if (i == 2 * kFrames - 1)
                    context.SetReadback([&](std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
                        rgb = px;
                        width = w;
                        height = h;
                    });
                context.EndFrame();
            }
            vulkan.push_back(FloorColour(rgb, int(width), int(height)));
            renderer.cellLighting = nullptr;
        }
        const glm::vec3 sky = vulkan[0];
        for (size_t i = 0; i < std::size(kCases); ++i) {
            const Case& c = kCases[i];
            SCOPED_TRACE(c.name);
            const glm::vec3 v = vulkan[i], g = gl[i];
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(v[k], g[k], tolerance) << "channel " << k << ": Vulkan " << v.r << " " << v.g << " " << v.b
                                                   << ", OpenGL " << g.r << " " << g.g << " " << g.b;
            // Lean shading takes the probes' light at the floor's corners: beyond both level probes
            // (each corner sees one, wall or not), and outside the cell, where the sky lights them.
            if (lean && c.baked == Baked::CellProbes) continue;
            switch (c.baked) {
                case Baked::None: break;
                case Baked::ProbesOpen:
                    if (!lean) {
                        EXPECT_GT(v.r, v.g + 0.05f) << "the red probe is nearer";
                    }
                    break;
                case Baked::ProbesWalled:
                    if (lean) {
                        EXPECT_GT(std::min(v.r, v.g), v.b + 0.2f) << "both probes' light";
                    } else {
                        EXPECT_GT(v.g, v.r + 0.15f) << "only the green probe is seen";
                    }
                    break;
                case Baked::CellLightmap: EXPECT_GT(v.r, v.g + 0.2f) << "the cell's red lightmap"; break;
                case Baked::CellProbes: EXPECT_GT(v.b, v.r + 0.15f) << "the cell's blue probe"; break;
                case Baked::ProbesSwitchedOff:
                    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], sky[k], 0.01f) << "the grid lights nothing";
                    break;
            }
            if (c.baked != Baked::None && c.baked != Baked::ProbesSwitchedOff) {
                const glm::vec3 d = glm::abs(v - sky);
                EXPECT_GT(std::max({d.r, d.g, d.b}), 0.1f) << "baked light replaces the sky's";
            }
        }
    }
};

TEST_F(VulkanBakedLight, ProbeGridsAndCellLightingLightTheFloorAsOnOpenGl) { CompareWithOpenGl(false, 0.015f); }

TEST_F(VulkanBakedLight, LeanShadingTakesTheProbesLightAtTheVerticesAsOnOpenGl) { CompareWithOpenGl(true, 0.015f); }

} // namespace
} // namespace kx
