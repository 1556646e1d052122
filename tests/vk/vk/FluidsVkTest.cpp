// GPU fluids on Vulkan (lavapipe): a block of liquid dropped into a closed box settles on its
// floor as deep as its volume gives and stays in the box, its statistics read back a
// frame-in-flight cycle later, and a fluid is drawn as one surface (or as particles with the
// surfaces off), with validation silent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Effects.h"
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
    // Positions of the live particles of the emitter's ring.
    std::vector<glm::vec3> Live() {
        const ParticleRecord& rec = renderer.particleFrame.records.at(0);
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
    EXPECT_EQ(renderer.targets.fluidDepth.width, renderer.targets.sceneColor.width);
    EXPECT_EQ(renderer.targets.fluidSmooth[1].height, renderer.targets.sceneColor.height);
}

} // namespace
} // namespace kx
