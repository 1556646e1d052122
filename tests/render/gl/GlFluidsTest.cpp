// GPU fluids on OpenGL (llvmpipe): a block of liquid dropped into a closed box settles on its
// floor as deep as its volume gives, stays in the box, and its statistics come back; whole frames
// draw a fluid as one liquid surface with its own depth and motion, or as particles where the
// surface isn't drawn.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gameplay/GpuFluid.h"
#include "render_data/GlLoader.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render/Renderer.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Effects.h"
#include "scene/Scene.h"

#include "GlFrameFixture.h"

namespace kx {
namespace {

using namespace frame_test;

// A 10 x 10 x 10 lattice of 5 cm in the middle of a closed 1 m box standing on y = 0.
ParticleEmitter& FluidBlock(Scene& scene, float gravity) {
    Transform t;
    t.position = glm::vec3(0.0f, 0.5f, 0.0f);
    const entt::entity e = scene.CreateEntity("Water", t);
    ParticleEmitter& em = scene.registry.emplace<ParticleEmitter>(e);
    em.fluid = true;
    em.fluid_spacing = 0.05f;
    em.shape = ParticleShape::FluidBlock;
    em.radius = 0.05f;
    em.box = glm::vec3(0.25f);
    em.burst = em.max_particles = 1000;
    em.rate = 0.0f;
    em.speed = em.speed_rand = 0.0f;
    em.life = 1e9f;
    em.life_rand = 0.0f;
    em.gravity = gravity;
    em.fluid_viscosity = 0.1f;
    em.drag = 2.0f;
    em.container = glm::vec3(0.5f);
    em.container_open = false;
    return em;
}

class GlFluidsTest : public GlFrameTest {
protected:
    Renderer r;
    Scene scene;
    void SetUp() override {
        GlFrameTest::SetUp();
        ASSERT_TRUE(r.BuildPrograms());
    }
    void TearDown() override { r.Shutdown(); }

    ParticleEmitter& Block() {
        ParticleEmitter& em = FluidBlock(scene, 1.0f);
        scene.UpdateWorldTransforms();
        return em;
    }
    void Step(float dt = 1.0f / 60.0f) {
        scene.AccumulateEmitterSpawns(dt);
        r.SimulateParticles(scene, glm::vec3(0.0f, 1.0f, 3.0f));
        glFinish();
    }
    struct Seen {
        glm::vec3 position, velocity;
        bool alive;
    };
    std::vector<Seen> Ring() {
        const ParticleRecord& rec = r.particle_frame.records.at(0);
        std::vector<float> data(size_t(rec.range.y) * 12);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, r.particle_buffers[0]);
        glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, GLintptr(rec.range.x) * 48, GLsizeiptr(data.size() * 4), data.data());
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
        std::vector<Seen> out;
        for (size_t i = 0; i < rec.range.y; ++i) {
            const float* p = &data[i * 12];
            out.push_back({glm::vec3(p[0], p[1], p[2]), glm::vec3(p[4], p[5], p[6]), p[3] < p[7]});
        }
        return out;
    }
};

TEST_F(GlFluidsTest, ABlockDroppedInABoxSettlesAsDeepAsItsVolume) {
    ParticleEmitter& e = Block();
    for (int frame = 0; frame < 120; ++frame) {
        Step();
        for (const Seen& p : Ring()) {
            if (!p.alive) continue;
            ASSERT_LE(std::abs(p.position.x), 0.5f + 1e-4f) << "frame " << frame;
            ASSERT_LE(std::abs(p.position.z), 0.5f + 1e-4f) << "frame " << frame;
            ASSERT_GE(p.position.y, -1e-4f) << "frame " << frame;
            ASSERT_LE(p.position.y, 1.0f + 1e-4f) << "frame " << frame;
        }
    }
    double height = 0.0, speed = 0.0;
    int alive = 0;
    for (const Seen& p : Ring()) {
        if (!p.alive) continue;
        ++alive;
        height += p.position.y;
        speed += glm::length(p.velocity);
    }
    ASSERT_EQ(alive, 1000);

    // 1,000 particles of 5 cm fill 0.125 m^3: a layer 12.5 cm deep on the 1 m^2 floor.
    const double depth = 1000.0 * 0.05 * 0.05 * 0.05;
    EXPECT_NEAR(height / alive, depth / 2.0, 0.1 * depth / 2.0);
    EXPECT_LT(speed / alive, 0.1) << "settled";

    // The statistics come back a few frames later, never waited for.
    e.stats_valid = false;
    for (int frame = 0; frame < 10 && !e.stats_valid; ++frame) Step();
    ASSERT_TRUE(e.stats_valid);
    EXPECT_EQ(e.particle_count, 1000u);
    EXPECT_EQ(e.non_finite, 0u);
    EXPECT_EQ(e.outside, 0u);
    EXPECT_EQ(e.above_top, 0u);
    EXPECT_NEAR(e.mean_height, depth / 2.0, 0.1 * depth / 2.0);
    EXPECT_GE(e.fluid_min.y, -1e-4f);
    EXPECT_LE(e.fluid_max.y, 0.5f);
}

TEST_F(GlFluidsTest, ABrokenParticleIsKilledAndCounted) {
    ParticleEmitter& e = Block();
    Step();
    Step();
    // One particle's velocity is no longer a number.
    const ParticleRecord& rec = r.particle_frame.records.at(0);
    const float nan = std::nanf("");
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, r.particle_buffers[0]);
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, GLintptr(rec.range.x + 500) * 48 + 16, 4, &nan);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    e.stats_valid = false;
    uint32_t killed = 0;
    for (int frame = 0; frame < 12; ++frame) {
        Step();
        if (e.stats_valid) killed += e.non_finite, e.stats_valid = false;
    }
    EXPECT_EQ(killed, 1u);
    int alive = 0;
    for (const Seen& p : Ring()) {
        if (!p.alive) continue;
        ++alive;
        ASSERT_TRUE(std::isfinite(p.position.x) && std::isfinite(p.position.y) && std::isfinite(p.position.z));
    }
    EXPECT_EQ(alive, 999);
    EXPECT_EQ(e.particle_count, 999u);
}

TEST_F(GlFluidsTest, WithoutAReadBackSlotThePassesRunAndTheLastStatisticsStay) {
    ParticleEmitter& e = Block();
    for (int frame = 0; frame < 8 && !e.stats_valid; ++frame) Step();
    ASSERT_TRUE(e.stats_valid);
    // Six frames of fluid work nobody polls take every read-back slot; the seventh has none.
    const std::vector<ParticleFluidJob> jobs = r.particle_frame.fluids;
    ASSERT_EQ(jobs.size(), 1u);
    for (int frame = 0; frame < 6; ++frame) r.SimulateFluids(scene, jobs);
    e.particle_count = 12345;
    const std::vector<Seen> before = Ring();
    r.SimulateFluids(scene, jobs);
    glFinish();
    const std::vector<Seen> after = Ring();
    int moved = 0;
    for (size_t i = 0; i < before.size(); ++i) moved += before[i].position != after[i].position ? 1 : 0;
    EXPECT_GT(moved, 900);
    EXPECT_EQ(e.particle_count, 12345u);
    // Once the slots come back, statistics flow again.
    for (int frame = 0; frame < 10 && e.particle_count == 12345u; ++frame) Step();
    EXPECT_EQ(e.particle_count, 1000u);
}

TEST_F(GlFluidsTest, AFluidNotDueRunsNoSubsteps) {
    ParticleEmitter& e = Block();
    Step();
    const std::vector<Seen> before = Ring();
    // A frame shorter than the shortest burst: the time waits and nothing moves.
    Step(1.0f / 1000.0f);
    EXPECT_TRUE(r.particle_frame.fluids.empty());
    EXPECT_GT(e.fluid_accumulator, 0.0f);
    const std::vector<Seen> after = Ring();
    for (size_t i = 0; i < before.size(); ++i) ASSERT_EQ(before[i].position, after[i].position) << i;
}

// Whole frames of a fluid block held still in the air in front of the camera (or falling).
class GlFluidSurfaceTest : public GlFrameTest {
protected:
    Camera camera = LookAt(glm::vec3(0.0f, 0.5f, 2.0f), glm::vec3(0.0f, 0.5f, 0.0f));

    // A grey floor under the container and a blue fluid block in it.
    static ParticleEmitter& Block(Scene& scene, float gravity) {
        Transform ground;
        ground.position = glm::vec3(0.0f, -0.5f, 0.0f);
        MeshRenderer floor;
        auto grey = std::make_shared<Material>();
        grey->base_color = glm::vec4(0.5f, 0.5f, 0.5f, 1.0f);
        floor.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(5.0f, 0.5f, 5.0f), 1.0f), grey});
        scene.registry.emplace<MeshRenderer>(scene.CreateEntity("Floor", ground), std::move(floor));
        ParticleEmitter& em = FluidBlock(scene, gravity);
        em.color_start = em.color_end = glm::vec4(0.1f, 0.3f, 0.9f, 1.0f);
        em.size_start = em.size_end = 0.1f;
        em.additive = false;
        em.lit = 0;
        return em;
    }

    struct Seen {
        Rgb picture;
        RenderStats stats;
        glm::vec4 centre{0.0f};   // the read-back at the block's middle: motion (v down), depth
    };
    Seen Frames(Scene& scene, int frames, const std::function<void(Renderer&)>& configure = {}) {
        Seen s;
        const glm::ivec2 mid = PixelOf(camera, glm::vec3(0.0f, 0.5f, 0.0f));
        s.picture = Draw(scene, camera, kQualityHigh, false, frames, &s.stats, nullptr, configure,
                         [&](const Renderer& r) {
                             r.ReadBackAt(glm::vec2((float(mid.x) + 0.5f) / kWidth, 1.0f - (float(mid.y) + 0.5f) / kHeight),
                                          s.centre);
                         },
                         [&](Renderer& r, int i) {
                             scene.AccumulateEmitterSpawns(1.0f / 60.0f);
                             r.readback_request = i == frames - 1;
                         });
        return s;
    }
};

TEST_F(GlFluidSurfaceTest, AFluidIsDrawnAsOneSurfaceOnlyWhereTheFrameCanDrawIt) {
    struct Case {
        const char* name;
        std::function<void(Renderer&)> configure;
        bool emitterSurface;
        int32_t surfaces;
    };
    const Case cases[] = {
        {"surface", {}, true, 1},
        {"fluid_surfaces off", [](Renderer& r) { r.fluid_surfaces = false; }, true, 0},
        {"msaa", [](Renderer& r) { r.aa = 1; }, true, 0},
        {"the emitter's surface off", {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        Block(scene, 0.0f).fluid_surface = c.emitterSurface;
        const Seen s = Frames(scene, 8, c.configure);
        Dump(s.picture, std::string("fluid_") + c.name + ".png");
        EXPECT_EQ(s.stats.fluid_surfaces, c.surfaces);
        // Either way the liquid shows blue where it is.
        const glm::ivec2 mid = PixelOf(camera, glm::vec3(0.0f, 0.5f, 0.0f));
        EXPECT_GT(PatchMean(s.picture, mid, 6, [](glm::vec3 v) { return v.b - v.r; }), 0.15f);
        if (s.centre.w == 0.0f) continue;   // no read-back without the G-buffer
        // Only the surface leaves a depth: the block's front, its nearest spheres 0.275 m before
        // its middle; particles leave the sky's.
        const float near = camera.near_plane, far = camera.far_plane;
        const float z = s.centre.w * 2.0f - 1.0f;
        const float distance = 2.0f * near * far / (far + near - z * (far - near));
        if (c.surfaces) {
            EXPECT_NEAR(distance, 2.0f - 0.275f, 0.05f);
        }
        else EXPECT_GT(distance, 10.0f);
    }
}

TEST_F(GlFluidSurfaceTest, AFallingFluidWritesItsMotion) {
    Scene scene;
    Block(scene, 1.0f);
    const Seen s = Frames(scene, 10);
    ASSERT_EQ(s.stats.fluid_surfaces, 1);
    // About 1.6 m/s downwards after a sixth of a second, 1.7 m from the camera: a few pixels a
    // frame down the screen, and none across.
    EXPECT_GT(s.centre.y, 0.005f);
    EXPECT_NEAR(s.centre.x, 0.0f, 0.003f);
}

} // namespace
} // namespace kx
