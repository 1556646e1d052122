// GPU particles on Vulkan (lavapipe): a lattice emitter's rows as the simulation leaves them in
// the pool, and the live counts read back a frame-in-flight cycle later.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "scene/Camera.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

#include "ValidatedRenderer.h"

namespace kx {
namespace {

class VulkanParticles : public vk::test::ValidatedEmitterScene {
protected:
    ParticleEmitter& Emitter(glm::vec3 at) {
        Transform t;
        t.position = at;
        ParticleEmitter& e = scene.registry.emplace<ParticleEmitter>(scene.CreateEntity("Emitter", t));
        e.rate = 0.0f;
        e.speed_rand = e.life_rand = e.drag = 0.0f;
        return e;
    }
};

TEST_F(VulkanParticles, ALatticeOfTwentySevenFillsThreeRowsFromTheBottom) {
    ASSERT_TRUE(Start()) << Log();
    ParticleEmitter& e = Emitter({0.0f, 2.0f, -5.0f});
    e.shape = ParticleShape::FluidBlock;
    e.radius = 0.1f;
    e.box = glm::vec3(0.15f);
    e.burst = 27;
    e.max_particles = 27;
    e.speed = 0.0f;
    e.life = 100.0f;
    Frame();
    const std::vector<float> ring = Ring();
    ASSERT_EQ(ring.size(), 27u * 12u);
    for (size_t k = 0; k < 27; ++k) {
        SCOPED_TRACE(k);
        EXPECT_LT(ring[k * 12 + 3], ring[k * 12 + 7]) << "alive";
        EXPECT_NEAR(ring[k * 12 + 1], 2.0f - 0.1f + 0.1f * float(k / 9), 0.0025f);
        EXPECT_NEAR(ring[k * 12 + 0], -0.1f + 0.1f * float(k % 3), 0.0025f);
    }
}

TEST_F(VulkanParticles, LiveCountsAreBirthsMinusDeaths) {
    ASSERT_TRUE(Start()) << Log();
    ParticleEmitter& e = Emitter({0.0f, 1.0f, -5.0f});
    e.burst = 100;
    e.max_particles = 200;
    e.life = 0.25f;
    const entt::entity entity = scene.FindEntity("Emitter");
    for (int i = 0; i < 6; ++i) Frame();
    EXPECT_EQ(scene.registry.get<ParticleEmitter>(entity).alive, 100);
    for (int i = 0; i < 30; ++i) Frame();
    EXPECT_EQ(scene.registry.get<ParticleEmitter>(entity).alive, 0);
}

} // namespace
} // namespace kx
