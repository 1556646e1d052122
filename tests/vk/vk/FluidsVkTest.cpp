// GPU fluids on Vulkan (lavapipe): a block of liquid dropped into a closed box settles on its
// floor as deep as its volume gives and stays in the box, its statistics read back a
// frame-in-flight cycle later, and a fluid is drawn as one surface (or as particles with the
// surfaces off), before a wall as well with the depth pre-pass and ambient occlusion as without,
// with validation silent.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Effects.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

#include "ValidatedRenderer.h"

namespace kx {
namespace {

class VulkanFluids : public vk::test::ValidatedEmitterScene {
protected:
    entt::entity Block(glm::vec3 at, float gravity) {
        Transform t;
        t.position = at;
        const entt::entity entity = scene.CreateEntity("Water", t);
        ParticleEmitter& e = scene.registry.emplace<ParticleEmitter>(entity);
        e.fluid = true;
        e.fluid_spacing = e.radius = 0.05f;
        e.shape = ParticleShape::FluidBlock;
        e.box = glm::vec3(0.25f);
        e.burst = e.max_particles = 1000;
        e.rate = 0.0f;
        e.speed = e.speed_rand = e.life_rand = 0.0f;
        e.life = 1e9f;
        e.gravity = gravity;
        e.drag = 2.0f;
        e.fluid_viscosity = 0.1f;
        e.container = glm::vec3(0.5f);
        e.container_open = false;
        return entity;
    }
    // A grey wall across the view, 1.5 m behind a point 2 m ahead of the camera at the origin.
    void WallBehind() {
        camera.position = glm::vec3(0.0f);
        Transform t;
        t.position = glm::vec3(0.0f, 0.0f, -3.5f);
        const entt::entity wall = scene.CreateEntity("Wall", t);
        auto grey = std::make_shared<Material>();
        grey->base_color = {0.5f, 0.5f, 0.5f, 1.0f};
        MeshRenderer r;
        r.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(4.0f, 4.0f, 0.05f), 1.0f), grey});
        scene.registry.emplace<MeshRenderer>(wall, std::move(r));
        scene.environment.ambient = 1.0f;
    }
    // The mean colour of the picture's middle, 9 by 9 pixels.
    std::array<double, 3> Middle() {
        std::vector<uint8_t> picture;
        uint32_t width = 0;
        Frame(&picture, &width);
        std::array<double, 3> sum{0.0, 0.0, 0.0};
        if (width == 0) return sum;
        const size_t height = picture.size() / 3 / width;
        for (size_t y = height / 2 - 4; y <= height / 2 + 4; ++y)
            for (size_t x = width / 2 - 4; x <= width / 2 + 4; ++x)
                for (size_t k = 0; k < 3; ++k) sum[k] += picture[(y * width + x) * 3 + k] / 81.0;
        return sum;
    }
    // Positions of the live particles of the emitter's ring.
    std::vector<glm::vec3> Live() {
        const ParticleRecord& rec = renderer.particlePass.Frame().records.at(0);
        const std::vector<float> ring = Ring();
        std::vector<glm::vec3> out;
        for (size_t i = 0; i < rec.range.y; ++i)
            if (ring[i * 12 + 3] < ring[i * 12 + 7]) out.emplace_back(ring[i * 12], ring[i * 12 + 1], ring[i * 12 + 2]);
        return out;
    }
};

TEST_F(VulkanFluids, ABlockDroppedInABoxSettlesAsDeepAsItsVolume) {
    ASSERT_TRUE(Start()) << Log();
    const entt::entity entity = Block(glm::vec3(0.0f, 0.5f, -3.0f), 1.0f);
    for (int i = 0; i < 120; ++i) Frame();
    const std::vector<glm::vec3> live = Live();
    ASSERT_EQ(live.size(), 1000u);
    double height = 0.0;
    for (const glm::vec3& p : live) {
        ASSERT_LE(std::abs(p.x), 0.5f + 1e-4f);
        ASSERT_LE(std::abs(p.z + 3.0f), 0.5f + 1e-4f);
        ASSERT_GE(p.y, -1e-4f);
        ASSERT_LE(p.y, 1.0f + 1e-4f);
        height += p.y;
    }
    const double depth = 1000.0 * 0.05 * 0.05 * 0.05;
    EXPECT_NEAR(height / 1000.0, depth / 2.0, 0.1 * depth / 2.0);
    for (int i = 0; i < 3; ++i) Frame();
    const ParticleEmitter& after = scene.registry.get<ParticleEmitter>(entity);
    ASSERT_TRUE(after.stats_valid);
    EXPECT_EQ(after.particle_count, 1000u);
    EXPECT_EQ(after.non_finite, 0u);
    EXPECT_EQ(after.outside, 0u);
    EXPECT_NEAR(after.mean_height, depth / 2.0, 0.1 * depth / 2.0);
}

TEST_F(VulkanFluids, AFluidIsDrawnAsOneSurfaceUnlessSurfacesAreOff) {
    ASSERT_TRUE(Start()) << Log();
    Block(glm::vec3(0.0f, 0.0f, -2.0f), 0.0f);
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "surfaces on" : "surfaces off");
        renderer.options.fluid_surfaces = on;
        for (int i = 0; i < 4; ++i) Frame();
        EXPECT_EQ(renderer.stats.fluid_surfaces, on ? 1 : 0);
    }
    // The surface's images follow the render size.
    EXPECT_EQ(renderer.frameTargets.Current().fluidDepth.width, renderer.frameTargets.Current().sceneColor.width);
    EXPECT_EQ(renderer.frameTargets.Current().fluidSmooth[1].height, renderer.frameTargets.Current().sceneColor.height);
}

// The depth pre-pass (drawn for itself or for ambient occlusion) leaves the liquid as it is: its
// blue shows over the grey wall in every case, the pre-pass's picture as the plain one's.
TEST_F(VulkanFluids, ALiquidBeforeAWallShowsWithTheDepthPrepassAsWithout) {
    ASSERT_TRUE(Start()) << Log();
    WallBehind();
    renderer.options.ssao = false;
    for (int i = 0; i < 3; ++i) Frame();
    const std::array<double, 3> wall = Middle();
    const entt::entity water = Block(glm::vec3(0.0f, 0.0f, -2.0f), 0.0f);
    scene.registry.get<ParticleEmitter>(water).color_start = {0.2f, 0.5f, 0.95f, 1.0f};
    struct Case {
        const char* what;
        bool prepass, ssao;
    };
    const Case cases[] = {{"no pre-pass", false, false}, {"pre-pass", true, false}, {"ambient occlusion", false, true}};
    std::array<double, 3> plain{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renderer.options.prepass = c.prepass;
        renderer.options.ssao = c.ssao;
        for (int i = 0; i < 4; ++i) Frame();
        const std::array<double, 3> seen = Middle();
        EXPECT_EQ(renderer.stats.fluid_surfaces, 1);
        EXPECT_GE((seen[2] - seen[0]) - (wall[2] - wall[0]), 20.0)
            << "blue over the wall: " << seen[0] << " " << seen[1] << " " << seen[2];
        if (!c.prepass && !c.ssao) plain = seen;
        if (c.prepass) {
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(seen[k], plain[k], 10.0) << "channel " << k;
        }
    }
}

} // namespace
} // namespace kx
