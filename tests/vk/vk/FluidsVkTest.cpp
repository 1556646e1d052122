// GPU fluids on Vulkan (lavapipe): a block of liquid dropped into a closed box settles on its
// floor as deep as its volume gives and stays in the box, its statistics read back a
// frame-in-flight cycle later, with validation silent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "scene/Camera.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

#include "ValidatedRenderer.h"

namespace kx {
namespace {

class VulkanFluids : public vk::test::ValidatedEmitterScene {
protected:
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
    Transform t;
    t.position = glm::vec3(0.0f, 0.5f, -3.0f);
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
    e.gravity = 1.0f;
    e.drag = 2.0f;
    e.fluid_viscosity = 0.1f;
    e.container = glm::vec3(0.5f);
    e.container_open = false;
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

} // namespace
} // namespace kx
