// GPU particles on Vulkan (lavapipe): a lattice emitter's rows as the simulation leaves them in
// the pool, the live counts read back a frame-in-flight cycle later, soft particles fading where
// they meet the floor (not with MSAA, whose particles stay in the main pass), and the same
// particles from one seed on OpenGL and on Vulkan, and the blended particles' sorted order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Window.h"
#include "render_data/GlLoader.h"
#include "render_data/RenderFlags.h"
#include "render/Renderer.h"

#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Effects.h"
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
    // The floor of the test level seen from 3 m straight above, sky and post effects quiet; one
    // still, white, additive particle 1 m wide at `height` over the floor's top (y 0).
    void FloorScene() {
        scene.BuildTestLevel();
        WorldSettings& world = scene.environment;
        world.bloom = world.vignette = 0.0f;
        world.auto_exposure = false;
        camera.position = glm::vec3(0.0f, 3.0f, 0.0f);
        camera.pitch = -89.9f;
        camera.near_plane = 0.1f;
        camera.far_plane = 100.0f;
    }
    void Particle(float height) {
        ParticleEmitter& e = Emitter({0.0f, height, 0.0f});
        e.burst = 1;
        e.max_particles = 1;
        e.speed = 0.0f;
        e.life = 100.0f;
        e.size_start = e.size_end = 1.0f;
        e.color_start = e.color_end = glm::vec4(0.6f, 0.6f, 0.6f, 1.0f);
        e.rot_min = e.rot_max = e.spin_min = e.spin_max = 0.0f;
        e.lit = 0;
    }
    // The mean brightness (0..255) of the picture's middle 9 x 9 pixels after a few frames.
    double Middle() {
        std::vector<uint8_t> rgb;
        uint32_t w = 0;
        for (int i = 0; i < 3; ++i) Frame();
        Frame(&rgb, &w);
        if (rgb.empty() || w == 0) return -1.0;
        const uint32_t h = uint32_t(rgb.size() / 3 / w);
        double sum = 0.0;
        for (uint32_t y = h / 2 - 4; y <= h / 2 + 4; ++y)
            for (uint32_t x = w / 2 - 4; x <= w / 2 + 4; ++x)
                for (int c = 0; c < 3; ++c) sum += rgb[(size_t(y) * w + x) * 3 + size_t(c)];
        return sum / (81.0 * 3.0);
    }
    // What a particle 5 cm and 1 m over the floor adds to it.
    std::pair<double, double> FloorGlow() {
        FloorScene();
        const double floor = Middle();
        Particle(0.05f);
        const double low = Middle() - floor;
        scene.registry.destroy(scene.FindEntity("Emitter"));
        Frame();
        Particle(1.0f);
        const double high = Middle() - floor;
        return {low, high};
    }
};

// Soft particles fade over the last half metre before the depth behind them: 5 cm over the floor
// a particle keeps about a tenth of what it adds 1 m over it.
TEST_F(VulkanParticles, AParticleFadesWhereItMeetsTheFloor) {
    ASSERT_TRUE(context.Init(nullptr, true, nullptr)) << Log();
    context.swapchainExtent = {320, 180};
    ASSERT_TRUE(renderer.Init(context)) << Log();
    const auto [low, high] = FloorGlow();
    EXPECT_GT(high, 40.0) << "the particle shows 1 m over the floor";
    EXPECT_GE(low, 0.0);
    EXPECT_LT(low, 0.35 * high) << "and fades into the floor it touches";
}

// With MSAA the particles are drawn inside the main pass, whose depth is still being written:
// they are not softened, and the one target leaves no motion to write.
TEST_F(VulkanParticles, WithMsaaParticlesAreNotSoftened) {
    ASSERT_TRUE(context.Init(nullptr, true, nullptr)) << Log();
    context.swapchainExtent = {320, 180};
    context.singleTarget = true;
    context.sceneSamples = (context.sampleCounts & 4u) ? 4u : 2u;
    ASSERT_TRUE(renderer.Init(context)) << Log();
    const auto [low, high] = FloorGlow();
    EXPECT_GT(high, 40.0);
    EXPECT_GT(low, 0.75 * high) << "a particle at the floor is as bright as one above it";
}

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

// One blended emitter of 3,000 particles flying apart: the frame's bitonic sort leaves its keys
// as std::sort orders the keys of the particles the pool holds (each within one step of the
// distance's rounding), every slot once, and the padding after them.
TEST_F(VulkanParticles, TheBitonicSortOfThreeThousandKeysEqualsStdSort) {
    ASSERT_TRUE(Start()) << Log();
    ParticleEmitter& e = Emitter({0.0f, 1.0f, -5.0f});
    e.burst = 3000;
    e.max_particles = 3000;
    e.speed = 6.0f;
    e.speed_rand = 1.0f;
    e.spread = 180.0f;
    e.box = glm::vec3(2.0f);
    e.life = 100.0f;
    e.additive = false;
    Frame();
    Frame();
    const std::vector<float> ring = Ring();
    const ParticleRecord& rec = renderer.particlePass.Frame().records.at(0);
    ASSERT_EQ(ring.size(), 3000u * 12u);
    const uint32_t entries = renderer.particlePass.Frame().order_entries;
    ASSERT_EQ(entries, 4096u);
    vk::Buffer host = context.CreateBuffer(VkDeviceSize(entries) * 8u, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    context.SubmitNow([&](VkCommandBuffer cmd) {
        const VkBufferCopy region{0, 0, VkDeviceSize(entries) * 8u};
        vkCmdCopyBuffer(cmd, renderer.particlePass.Order().buffer, host.buffer, 1, &region);
    });
    context.InvalidateBuffer(host);
    std::vector<uint32_t> order(size_t(entries) * 2u);
    std::memcpy(order.data(), host.mapped, order.size() * 4u);
    context.DestroyBuffer(host);

    // The key the pool's particle gives: farther is smaller, dead ones last.
    const auto key = [&](size_t k) -> uint32_t {
        const float* p = &ring[k * 12];
        if (!(p[3] < p[7])) return 0xFFFFFu;
        const glm::vec3 at(p[0], p[1], p[2]);
        const float d = std::clamp(glm::distance(at, camera.position) / 2048.0f, 0.0f, 1.0f);
        return 0xFFFFEu - uint32_t(d * 1048574.0f);
    };
    std::vector<uint32_t> want(3000), got, slots;
    for (size_t k = 0; k < 3000; ++k) want[k] = key(k);
    std::sort(want.begin(), want.end());
    for (uint32_t i = 0; i < 3000; ++i) {
        const uint32_t slot = order[i * 2 + 1] - uint32_t(rec.range.x);
        ASSERT_LT(slot, 3000u) << "entry " << i;
        got.push_back(order[i * 2] & 0xFFFFFu);
        slots.push_back(slot);
        ASSERT_LE(std::abs(int64_t(got.back()) - int64_t(key(slot))), 1) << "entry " << i << " keeps its particle's key";
    }
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    for (size_t i = 0; i < 3000; ++i) ASSERT_LE(std::abs(int64_t(got[i]) - int64_t(want[i])), 1) << i;
    EXPECT_GT(want.back() - want.front(), 100u) << "the particles are spread out";
    std::sort(slots.begin(), slots.end());
    for (uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(slots[i], i);
    for (uint32_t i = 3000; i < entries; ++i) ASSERT_EQ(order[i * 2], 0xFFFFFFFFu) << "padding at " << i;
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

// One emitter, one seed: the OpenGL and Vulkan simulations (the same shared program) leave every
// particle at the same place. The emitter uses every random draw a birth makes and the forces.
TEST_F(VulkanParticles, OneSeedGivesTheSameParticlesOnBothRenderers) {
    const auto fill = [](Scene& level) {
        Transform t;
        t.position = glm::vec3(0.5f, 1.0f, -4.0f);
        ParticleEmitter& e = level.registry.emplace<ParticleEmitter>(level.CreateEntity("Emitter", t));
        e.rate = 30.0f;
        e.burst = 40;
        e.max_particles = 64;
        e.box = glm::vec3(0.5f, 0.2f, 0.3f);
        e.spread = 40.0f;
        e.speed = 2.0f;
        e.speed_rand = 0.4f;
        e.life = 5.0f;
        e.life_rand = 0.3f;
        e.gravity = 0.5f;
        e.noise = 1.5f;
        e.vortex = 0.5f;
        e.drag = 0.3f;
    };
    constexpr int kFrames = 8;
    std::vector<float> gl;
    {
        // An OpenGL context of its own beside the Vulkan device.
        GlRendererActive = true;
        Window window;
        ASSERT_TRUE(window.Create(64, 64, "Quillmoor test", false, false, false, LoadGlContext));
        Renderer r;
        ASSERT_TRUE(r.BuildPrograms());
        Scene level;
        fill(level);
        level.UpdateWorldTransforms();
        for (int i = 0; i < kFrames; ++i) {
            level.AccumulateEmitterSpawns(1.0f / 60.0f);
            r.SimulateParticles(level, camera.position);
        }
        glFinish();
        const ParticleRecord& rec = r.particle_frame.records.at(0);
        gl.resize(size_t(rec.range.y) * 12);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, r.particle_buffers[0]);
        glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, GLintptr(rec.range.x) * 48, GLsizeiptr(gl.size() * 4), gl.data());
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
        r.Shutdown();
        window.Destroy();
        GlRendererActive = false;
    }
    ASSERT_TRUE(Start()) << Log();
    fill(scene);
    for (int i = 0; i < kFrames; ++i) Frame();
    const std::vector<float> vk = Ring();
    ASSERT_EQ(vk.size(), gl.size());
    int alive = 0;
    for (size_t k = 0; k < vk.size() / 12; ++k) {
        SCOPED_TRACE(k);
        const bool live = gl[k * 12 + 3] < gl[k * 12 + 7];
        EXPECT_EQ(live, vk[k * 12 + 3] < vk[k * 12 + 7]);
        if (!live) continue;
        ++alive;
        for (size_t f = 0; f < 8; ++f) EXPECT_NEAR(vk[k * 12 + f], gl[k * 12 + f], 1e-4f) << f;
    }
    EXPECT_GT(alive, 40);
}

} // namespace
} // namespace kx
