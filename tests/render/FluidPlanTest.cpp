// The frame's fluid work: substeps per fluid, the records' order (each fluid's last substep
// first), the fluids' places in the state and grid buffers, fluids not due or too large, and
// the size of the spheres a surface is splatted from.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "render/FluidPlan.h"
#include "scene/components/Effects.h"

namespace kx {
namespace {

ParticleFluidJob Job(ParticleEmitter& e, uint32_t id, uint32_t first, uint32_t capacity, float due) {
    ParticleFluidJob j;
    j.entity = entt::entity{id};
    j.emitter = &e;
    j.ring.first = first;
    j.ring.capacity = capacity;
    j.due_time = due;
    return j;
}

TEST(FluidPlan, LastSubstepsComeFirstAndEachFluidHasItsPlace) {
    ParticleEmitter a, b, idle;
    a.fluid = b.fluid = idle.fluid = true;
    a.fluid_iterations = 25;
    b.fluid_iterations = 0;
    const std::vector<ParticleFluidJob> jobs = {Job(a, 5, 0, 600, 0.025f), Job(idle, 6, 600, 100, 0.0f),
                                                Job(b, 7, 700, 100, 1.0f / 120.0f)};
    FluidFrame f;
    int warnings = 0;
    PlanFluids(jobs, glm::vec3(0, -9.81f, 0), 1ull << 30, f, [&](entt::entity) { ++warnings; });
    EXPECT_EQ(warnings, 0);
    ASSERT_EQ(f.entities, (std::vector<entt::entity>{entt::entity{5}, entt::entity{7}}));
    ASSERT_EQ(f.records.size(), 4u);
    ASSERT_EQ(f.dispatches.size(), 4u);
    // Three substeps of a, then b's one; a's last and b's only record are records 0 and 1.
    const uint32_t records[] = {2, 3, 0, 1};
    const bool last[] = {false, false, true, true};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(f.dispatches[i].record, records[i]) << i;
        EXPECT_EQ(f.dispatches[i].last, last[i]) << i;
    }
    EXPECT_EQ(f.dispatches[0].iterations, 10);
    EXPECT_EQ(f.dispatches[3].iterations, 1);
    EXPECT_EQ(f.dispatches[0].table, 2048u);
    EXPECT_EQ(f.records[0].range, glm::uvec4(0, 600, 2048, 0));
    EXPECT_EQ(f.records[1].range, glm::uvec4(700, 100, 1024, FluidBufferSize(600)));
    EXPECT_EQ(f.records[1].offs.x, 4u * 600u);
    EXPECT_NEAR(f.records[0].sim.z, 0.025f / 3.0f, 1e-7f);
    // Every substep of a fluid gathers its pushes and kills in the record that is read back.
    EXPECT_EQ(f.records[2].shapes.w, 0u);
    EXPECT_EQ(f.records[1].shapes.w, 1u);
    EXPECT_EQ(f.state_vec4, 4u * 700u);
    EXPECT_EQ(f.grid_words, uint64_t(FluidBufferSize(600)) + FluidBufferSize(100));
    EXPECT_EQ(f.shapes.size(), 1u);

    // A fluid whose buffers would pass the device's limit is left out with a warning.
    PlanFluids(jobs, glm::vec3(0), 600u * 64u - 16u, f, [&](entt::entity e) {
        ++warnings;
        EXPECT_EQ(e, entt::entity{5});
    });
    EXPECT_EQ(warnings, 1);
    ASSERT_EQ(f.entities, (std::vector<entt::entity>{entt::entity{7}}));
    EXPECT_EQ(f.records[0].range.w, 0u);
}

TEST(FluidPlan, CollidingFluidsListTheirBodies) {
    ParticleEmitter e;
    e.fluid = e.fluid_collide = true;
    FluidCollider c;
    c.entity = entt::entity{42};
    c.extents = glm::vec3(0.2f);
    e.colliders = {c, c};
    e.colliders[1].entity = entt::entity{43};
    FluidFrame f;
    PlanFluids({Job(e, 1, 0, 64, 0.01f)}, glm::vec3(0), 1ull << 30, f, nullptr);
    ASSERT_EQ(f.bodies.size(), 1u);
    EXPECT_EQ(f.bodies[0], (std::vector<uint32_t>{42, 43}));
    EXPECT_EQ(f.records[0].shapes.y, 2u);
    EXPECT_GT(f.shapes.size(), 6u);
}

TEST(FluidPlan, SurfaceSpheresAreAtLeastFiveMillimetres) {
    const struct {
        float radius, drawn;
    } cases[] = {{0.05f, 0.05f}, {0.0f, 0.005f}, {-1.0f, 0.005f}, {std::nanf(""), 0.005f}};
    for (const auto& c : cases) {
        ParticleEmitter e;
        e.radius = c.radius;
        EXPECT_FLOAT_EQ(FluidSplatRadius(e), c.drawn) << c.radius;
    }
}

} // namespace
} // namespace kx
