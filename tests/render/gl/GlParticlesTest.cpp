// GPU particles on OpenGL (llvmpipe): the bitonic sort against std::sort, a lattice emitter's
// rows, a confined particle kept in its box, and the read-back live counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "render_data/GlLoader.h"
#include "render/Renderer.h"
#include "scene/components/Transform.h"
#include "scene/components/Effects.h"
#include "scene/Scene.h"

#include "GlFrameFixture.h"

namespace kx {
namespace {

using namespace frame_test;

// The first four tests drive the fixture's own renderer and scene without drawing a picture: a
// test fills a buffer or an emitter, runs the GPU work and reads the result back. The ribbon and
// fluid tests build a local Scene instead and judge the image that Draw returns.
class GlParticlesTest : public GlFrameTest {
protected:
    Renderer r;
    Scene scene;
    // The base SetUp has to come first, as BuildPrograms needs a current GL context. A fatal
    // failure here makes gtest skip the test body.
    void SetUp() override {
        GlFrameTest::SetUp();
        ASSERT_TRUE(r.BuildPrograms());
    }
    void TearDown() override { r.Shutdown(); }

    // Turns off the steady rate, the random spread of speed and life, and drag, so a test gets
    // just the burst it asks for and lives of exactly the length it sets. The reference points at
    // the component in the registry, so later settings reach the next Step. World transforms are
    // updated here because Step doesn't do it.
    ParticleEmitter& Emitter(glm::vec3 at) {
        Transform t;
        t.position = at;
        const entt::entity e = scene.CreateEntity("Emitter", t);
        ParticleEmitter& em = scene.registry.emplace<ParticleEmitter>(e);
        em.rate = 0.0f;
        em.speed_rand = em.life_rand = 0.0f;
        em.drag = 0.0f;
        scene.UpdateWorldTransforms();
        return em;
    }
    // One frame: the spawn counts, then the simulation.
    void Step(float dt = 1.0f / 60.0f) {
        // Spawns are counted before the simulation so that this step's births are part of it. dt
        // is handed over only here; SimulateParticles takes none.
        scene.AccumulateEmitterSpawns(dt);
        r.SimulateParticles(scene, glm::vec3(0.0f));
        // Waits until the GPU has finished the step, so steps don't pile up in the command queue.
        glFinish();
    }
    // The emitter's ring as it is on the GPU: {position, age, lifetime}.
    struct Seen {
        glm::vec3 position;
        float age, life;
    };
    // Reads the first record only, so it suits a scene with one emitter. range.x is the emitter's
    // first slot and range.y its slot count; a slot is 12 floats, or 48 bytes. With range.x = 10
    // the read starts at byte 480, and particle 2 of the result has its position at floats 24 to
    // 26, its age at 27 and its lifetime at 31. Dead slots are returned too, so callers compare
    // age with life.
    std::vector<Seen> Ring() {
        const ParticleRecord& rec = r.particle_frame.records.at(0);
        std::vector<float> data(size_t(rec.range.y) * 12);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, r.particle_buffers[0]);
        glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, GLintptr(rec.range.x) * 48, GLsizeiptr(data.size() * 4), data.data());
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
        std::vector<Seen> out;
        for (size_t i = 0; i < rec.range.y; ++i)
            out.push_back({glm::vec3(data[i * 12], data[i * 12 + 1], data[i * 12 + 2]), data[i * 12 + 3], data[i * 12 + 7]});
        return out;
    }
};

TEST_F(GlParticlesTest, BitonicSortEqualsStdSort) {
    std::mt19937 random(7);
    // 4096 is a power of two, as a bitonic sort needs. The 1096 entries past the first 3000 stay
    // as padding with the largest key.
    std::vector<std::pair<uint32_t, uint32_t>> pairs(4096, {0xFFFFFFFFu, 0xFFFFFFFFu});
    // The mask keeps real keys at or below 0x7FFFFFF, under the padding key, so padding must end
    // up last. The fixed seed gives the same keys on each run.
    for (uint32_t i = 0; i < 3000; ++i) pairs[i] = {random() & 0x7FFFFFFu, i};
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, r.particle_buffers[3]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, GLsizeiptr(pairs.size() * 8), pairs.data(), GL_DYNAMIC_DRAW);
    r.SortParticleOrder(4096);
    std::vector<std::pair<uint32_t, uint32_t>> sorted(pairs.size());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, r.particle_buffers[3]);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, GLsizeiptr(sorted.size() * 8), sorted.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    // Only keys are compared with std::sort: a bitonic sort isn't stable, so entries with equal
    // keys may come out in another order.
    std::vector<uint32_t> gotKeys, wantKeys;
    for (const auto& p : sorted) gotKeys.push_back(p.first);
    for (const auto& p : pairs) wantKeys.push_back(p.first);
    std::sort(wantKeys.begin(), wantKeys.end());
    EXPECT_EQ(gotKeys, wantKeys);
    // Every slot is still there once.
    std::vector<uint32_t> slots;
    for (const auto& p : sorted)
        if (p.second != 0xFFFFFFFFu) slots.push_back(p.second);
    std::sort(slots.begin(), slots.end());
    // The size is checked first, so the loop below can't index past the end. Together they show
    // that slots 0 to 2999 each survived, with none lost or doubled.
    ASSERT_EQ(slots.size(), 3000u);
    for (uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(slots[i], i);
}

TEST_F(GlParticlesTest, LatticeOfTwentySevenFillsThreeRowsFromTheBottom) {
    ParticleEmitter& e = Emitter({0.0f, 2.0f, 0.0f});
    e.shape = ParticleShape::FluidBlock;
    e.radius = 0.1f;
    e.box = glm::vec3(0.15f);
    e.burst = 27;
    // As many slots as births, so the ring holds the whole lattice and nothing else.
    e.max_particles = 27;
    e.speed = 0.0f;
    e.life = 100.0f;
    // A step of zero time places the burst and leaves it no time to move off the lattice.
    Step(0.0f);
    const std::vector<Seen> ring = Ring();
    ASSERT_EQ(ring.size(), 27u);
    for (size_t k = 0; k < 27; ++k) {
        SCOPED_TRACE(k);
        EXPECT_LT(ring[k].age, ring[k].life) << "alive";
        // Integer division gives the row, nine particles to each. For k = 13 the row is 1, so y =
        // 2.0, and k % 3 = 1 gives x = 0.
        const float row = 2.0f - 0.1f + 0.1f * float(k / 9);
        EXPECT_NEAR(ring[k].position.y, row, 0.0025f);
        EXPECT_NEAR(ring[k].position.x, -0.1f + 0.1f * float(k % 3), 0.0025f);
    }
}

TEST_F(GlParticlesTest, AConfinedKeptParticleNeverLeavesItsBox) {
    ParticleEmitter& e = Emitter({1.0f, 1.0f, -2.0f});
    e.burst = 64;
    e.max_particles = 64;
    e.speed = 6.0f;
    e.spread = 180.0f;
    // Far longer than the 5 seconds simulated, so each slot read below must still be alive.
    e.life = 100.0f;
    e.noise = 20.0f;
    e.confine = ParticleConfine::Keep;
    e.confine_box = glm::vec3(0.5f, 0.25f, 0.5f);
    int onTheWalls = 0;
    for (int i = 0; i < 300; ++i) {
        Step();
        // Reads the ring back on every 50th step only, at i = 49, 99 and so on up to 299, which
        // makes six checks.
        if (i % 50 != 49) continue;
        for (const Seen& p : Ring()) {
            ASSERT_LT(p.age, p.life);
            const glm::vec3 local = p.position - glm::vec3(1.0f, 1.0f, -2.0f);
            ASSERT_LE(std::abs(local.x), 0.5f + 1e-4f) << i;
            ASSERT_LE(std::abs(local.y), 0.25f + 1e-4f) << i;
            ASSERT_LE(std::abs(local.z), 0.5f + 1e-4f) << i;
            // Counts particles within about a millimetre of the top or bottom face. Without this
            // the limits above would also pass if nothing ever reached a wall.
            onTheWalls += std::abs(local.y) > 0.249f ? 1 : 0;
        }
    }
    EXPECT_GT(onTheWalls, 0) << "they flew out to the box's faces and were held there";
}

TEST_F(GlParticlesTest, LiveCountsAreBirthsMinusDeaths) {
    ParticleEmitter& e = Emitter({0.0f, 1.0f, 0.0f});
    e.burst = 100;
    e.max_particles = 200;
    e.life = 0.25f;
    const entt::entity entity = scene.FindEntity("Emitter");
    // Looks the component up on each call, so it sees the count that ReadParticleCounts has just
    // written.
    auto alive = [&] { return scene.registry.get<ParticleEmitter>(entity).alive; };
    // Six steps are 0.1 s, short of the 0.25 s life, so the whole burst is alive. The 30 steps
    // after it bring the total to 0.6 s, when all have died.
    for (int i = 0; i < 6; ++i) Step();
    r.ReadParticleCounts(scene);
    EXPECT_EQ(alive(), 100);
    for (int i = 0; i < 30; ++i) Step();
    r.ReadParticleCounts(scene);
    EXPECT_EQ(alive(), 0);
    // A rate of 120 a second with lives of 0.25 s keeps about 30 alive.
    scene.registry.get<ParticleEmitter>(entity).rate = 120.0f;
    // One second is four lifetimes, long enough for births and deaths to balance: 120 × 0.25 = 30.
    // The tolerance covers the whole steps in which births and deaths fall.
    for (int i = 0; i < 60; ++i) Step();
    r.ReadParticleCounts(scene);
    EXPECT_NEAR(alive(), 30, 3);
}

// A ribbon through a trail the test writes (no effect keeps trails yet): a red strip across the
// view where the trail runs, nothing past its ends; a one-point trail draws nothing.
TEST_F(GlParticlesTest, ARibbonDrawsItsTrailAsAStrip) {
    Scene level;
    level.BuildTestLevel();
    Transform t;
    t.position = glm::vec3(0.0f, 2.0f, 4.0f);
    ParticleEmitter& e = level.registry.emplace<ParticleEmitter>(level.CreateEntity("Ribbon", t));
    e.render = ParticleRender::Ribbon;
    e.color_start = e.color_end = glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
    e.size_start = e.size_end = 0.6f;
    e.additive = false;
    e.lit = 0;
    // Nine points half a metre apart, from x = -2 to x = 2.
    for (int i = 0; i <= 8; ++i) e.ribbon_trail.push_back({glm::vec3(-2.0f + 0.5f * float(i), 2.0f, 4.0f), 0.0f, 1.0f, false});
    const Camera cam = LookAt({0.0f, 2.0f, 10.0f}, {0.0f, 2.0f, 0.0f});
    RenderStats stats;
    const Rgb img = Draw(level, cam, kQualityHigh, false, 2, &stats);
    Dump(img, "gl_ribbon.png");
    auto red = [](glm::vec3 c) { return c.r > 0.5f && c.g < 0.2f && c.b < 0.2f; };
    for (float x : {-1.5f, 0.0f, 1.5f}) {
        const glm::ivec2 p = PixelOf(cam, {x, 2.0f, 4.0f});
        EXPECT_TRUE(red(img.At(p.x, p.y))) << x;
    }
    // 0.6 m past the last trail point at x = 2. The next probe sits 0.5 m above the trail's line,
    // so a strip that is too wide fails as well.
    const glm::ivec2 past = PixelOf(cam, {2.6f, 2.0f, 4.0f});
    EXPECT_FALSE(red(img.At(past.x, past.y)));
    const glm::ivec2 above = PixelOf(cam, {0.0f, 2.5f, 4.0f});
    EXPECT_FALSE(red(img.At(above.x, above.y)));

    // Keeps just the first point, at x = -2, which is why the probe below looks there and not at
    // the middle of the view.
    level.registry.get<ParticleEmitter>(level.FindEntity("Ribbon")).ribbon_trail.resize(1);
    const Rgb single = Draw(level, cam, kQualityHigh, false, 2);
    const glm::ivec2 mid = PixelOf(cam, {-2.0f, 2.0f, 4.0f});
    EXPECT_FALSE(red(single.At(mid.x, mid.y)));
}

// With "msaa" the frame keeps no particle motion and draws no fluid surface: a fluid emitter's
// particles then show as particles; under TAA the same emitter is one liquid surface.
TEST_F(GlParticlesTest, WithMsaaFluidEmittersDrawAsParticles) {
    const Camera cam = LookAt({0.0f, 2.0f, 10.0f}, {0.0f, 2.0f, 0.0f});
    // 1 selects msaa and 2 taa. Each pass builds its own level, so no particles carry over between
    // modes.
    for (const int aa : {1, 2}) {
        SCOPED_TRACE(aa == 1 ? "msaa" : "taa");
        Scene level;
        level.BuildTestLevel();
        Transform t;
        t.position = glm::vec3(0.0f, 2.0f, 4.0f);
        ParticleEmitter& e = level.registry.emplace<ParticleEmitter>(level.CreateEntity("Pool", t));
        e.fluid = e.fluid_surface = true;
        e.shape = ParticleShape::FluidBlock;
        e.radius = 0.25f;
        e.box = glm::vec3(0.4f);
        e.burst = e.max_particles = 27;
        e.rate = 0.0f;
        e.life = 100.0f;
        e.color_start = e.color_end = glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
        e.size_start = e.size_end = 0.5f;
        e.additive = false;
        e.lit = 0;
        RenderStats stats;
        // The first callback sets the antialiasing mode on Draw's renderer; the last adds a
        // sixtieth of a second of spawns to this level, without which the burst would not be
        // counted.
        const Rgb img = Draw(level, cam, kQualityHigh, false, 4, &stats, nullptr, [aa](Renderer& r) { r.aa = aa; }, {},
                             [&level](Renderer&, int) { level.AccumulateEmitterSpawns(1.0f / 60.0f); });
        Dump(img, aa == 1 ? "gl_fluid_msaa.png" : "gl_fluid_taa.png");
        EXPECT_GT(stats.particles, 0);
        EXPECT_EQ(stats.fluid_surfaces, aa == 1 ? 0 : 1);
        // The colour check is for particles drawn in their own red; under taa the surface count
        // above is the test.
        if (aa != 1) continue;
        const glm::ivec2 p = PixelOf(cam, {0.0f, 2.0f, 4.0f});
        const glm::vec3 c = img.At(p.x, p.y);
        EXPECT_GT(c.r, 0.5f) << "the red particles";
        EXPECT_LT(c.g, 0.25f);
    }
}

} // namespace
} // namespace kx
