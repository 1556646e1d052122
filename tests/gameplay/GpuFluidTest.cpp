// The CPU side of the GPU liquids: buffer shares, substeps and the step time, the per-substep
// record, the packing of bodies and the level field, and the read-back of the statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>

#include "gameplay/GpuFluid.h"
#include "scene/components/Effects.h"

using namespace kx;

namespace {

// A fluid emitter with the other settings at their defaults; by default it does not collide, so
// tests about bodies must set `fluid_collide` themselves.
ParticleEmitter Fluid(float spacing = 0.1f) {
    ParticleEmitter e;
    e.fluid = true;
    e.fluid_spacing = spacing;
    return e;
}

// The radius goes into all three extents. Bodies that a test has to tell apart need different ids.
FluidCollider Sphere(glm::vec3 centre, float radius, uint32_t id = 1) {
    FluidCollider c;
    c.entity = entt::entity{id};
    c.shape = FluidColliderShape::Sphere;
    c.centre = centre;
    c.extents = glm::vec3(radius);
    return c;
}

} // namespace

TEST(GpuFluid, BufferSharesSubstepsAndStepTime) {
    // The sizes fit 2M + 1 + n words, with M the power of two that is at least 2n and no less than
    // 1024. 512 slots still fit M = 1024, and 513 double it: 4096 + 1 + 513 = 4610.
    const std::pair<uint32_t, uint32_t> sizes[] = {{0, 2049}, {512, 2561}, {513, 4610}, {600, 4697}};
    for (auto [n, words] : sizes) EXPECT_EQ(FluidBufferSize(n), words) << n << " slots";

    struct Case {
        float time;
        int32_t limit, count;
        float step;
    };
    // In the second case 0.1 s over 4 substeps would be 0.025 s each, so the 1/60 s cap decides.
    // In the third, two substeps of 1/60 s cover 0.033 s of the 0.05 s. The count is at least one
    // even when the limit is 0.
    const Case cases[] = {
        {1.0f / 60.0f, 4, 2, 1.0f / 120.0f},  // two substeps of 1/120 s
        {0.5f, 4, 4, 1.0f / 60.0f},           // cut to 0.1 s, each substep at most 1/60 s
        {0.05f, 2, 2, 1.0f / 60.0f},          // the limit wins and the rest is dropped
        {0.0f, 0, 1, 0.0f},
        {NAN, 4, 1, 0.0f},                    // a broken frame time steps nothing
    };
    for (const Case& c : cases) {
        // Starts at a value no case expects, so a step that was never written shows up.
        float step = -1.0f;
        EXPECT_EQ(FluidSubsteps(c.time, c.limit, step), c.count) << c.time;
        EXPECT_NEAR(step, c.step, 1e-7f) << c.time;
    }

    ParticleEmitter e = Fluid();
    // `pending_time` is set once and read by both calls. The first 1/300 s is too short and is
    // held back; the second call returns both together and must empty the accumulator, or that
    // time would be stepped twice.
    e.pending_time = 1.0f / 300.0f;
    EXPECT_EQ(FluidStepTime(e), 0.0f);
    EXPECT_NEAR(FluidStepTime(e), 2.0f / 300.0f, 1e-7f);
    EXPECT_EQ(e.fluid_accumulator, 0.0f);

    // At 1,000 frames a second the time gathers over five frames.
    e.pending_time = 0.001f;
    // Ten frames see the time released twice, so the second gathering has to start from zero
    // again. Four frames, 0.004 s, are still held back.
    for (int frame = 1; frame <= 10; ++frame) {
        const float t = FluidStepTime(e);
        if (frame % 5 == 0) {
            EXPECT_NEAR(t, 0.005f, 1e-6f) << frame;
        }
        else EXPECT_EQ(t, 0.0f) << frame;
    }
}

TEST(GpuFluid, RecordFromTheEmitter) {
    // Clamped to 1 to 10, so zero and negative settings still solve once.
    const std::pair<int32_t, int32_t> iterations[] = {{0, 1}, {3, 3}, {25, 10}, {-4, 1}};
    for (auto [given, used] : iterations) {
        ParticleEmitter e = Fluid();
        e.fluid_iterations = given;
        EXPECT_EQ(FluidSolverIterations(e), used) << given;
    }
    // Only the exact text "0" turns the boundary off; unset, empty and "00" leave it on.
    const std::pair<const char*, bool> boundary[] = {{nullptr, true}, {"0", false}, {"1", true}, {"00", true}, {"", true}};
    for (auto [value, on] : boundary) EXPECT_EQ(FluidBoundaryFromValue(value), on) << (value ? value : "unset");

    ParticleEmitter e = Fluid(0.05f);
    e.gravity = 1.5f;
    e.fluid_viscosity = 0.03f;
    e.drag = 0.25f;
    e.container = glm::vec3(0.5f, 1.0f, 0.5f);
    e.container_open = false;
    const glm::mat4 world = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(2, 0, 1)), 0.7f, glm::vec3(0, 1, 0));
    FluidShapeWords packed;
    packed.shapes = glm::uvec4(5, 2, 40, 3);
    GpuFluid r;
    MakeGpuFluid(r, e, world, 100, 600, 7, 9, 1.0f / 120.0f, glm::vec3(0, -9.81f, 0), packed);
    // The first slot, the slot count and the last number are passed through. 2048 is the M that
    // FluidBufferSize uses for 600 slots, so the two must agree on it.
    EXPECT_EQ(r.range, glm::uvec4(100, 600, 2048, 7));
    EXPECT_EQ(r.offs.x, 9u);
    // The kernel reaches two spacings: 2 * 0.05 = 0.1 m.
    EXPECT_FLOAT_EQ(r.sim.x, 0.1f);
    // The lattice sum approximates the kernel's integral: a particle's share of space times the
    // rest density is close to one.
    EXPECT_NEAR(r.sim.y * 0.05f * 0.05f * 0.05f, 1.0f, 0.1f);
    EXPECT_FLOAT_EQ(r.sim.z, 1.0f / 120.0f);
    EXPECT_GT(r.sim.w, 0.0f);
    EXPECT_EQ(r.sim2, glm::vec4(0.03f, 0.0f, 4.0f, 0.25f));
    // The emitter's gravity is a factor on the scene's: 1.5 * -9.81 = -14.715.
    EXPECT_NEAR(r.gravity.y, -14.715f, 1e-4f);
    EXPECT_EQ(r.box, glm::vec4(0.5f, 1.0f, 0.5f, 0.0f));
    EXPECT_EQ(r.shapes, packed.shapes);
    // Half a spacing, and below it one particle's mass: 1000 * 0.05^3 = 0.125 kg.
    EXPECT_FLOAT_EQ(r.coll.x, 0.025f);
    EXPECT_NEAR(r.coll.y, 1000.0f * 0.05f * 0.05f * 0.05f, 1e-6f);
    const glm::mat4 both = r.to_local * r.to_world;
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(both[c][k], c == k ? 1.0f : 0.0f, 1e-5f);
    // ReadFluidStats takes words 0 to 2 as the minimum and 4 to 6 as the maximum, so these begin
    // at values that the particles replace. The five words not listed are zero, and the counts
    // have to start there.
    const uint32_t starting[12] = {0xF149F2CA, 0xF149F2CA, 0xF149F2CA, 0, 0x0EB60D35, 0x0EB60D35, 0x0EB60D35};
    EXPECT_EQ(std::memcmp(r.stats, starting, sizeof(starting)), 0);

    // Surface tension gives a tensile strength; a spacing below 5 mm counts as 5 mm.
    e.fluid_tension = 1.0f;
    e.fluid_spacing = 0.001f;
    MakeGpuFluid(r, e, world, 0, 1, 0, 0, 0.01f, glm::vec3(0, -9.81f, 0), packed);
    EXPECT_FLOAT_EQ(r.sim.x, 0.01f);
    EXPECT_GT(r.sim2.y, 0.0f);

    // Only a colliding fluid gets slab windows about its bodies.
    e = Fluid(0.1f);
    e.colliders.push_back(Sphere(glm::vec3(0, 2, 0), 0.3f));
    MakeGpuFluid(r, e, world, 0, 1, 0, 0, 0.01f, glm::vec3(0), packed);
    for (float w : r.window) EXPECT_EQ(w, 0.0f);
    e.fluid_collide = true;
    MakeGpuFluid(r, e, world, 0, 1, 0, 0, 0.01f, glm::vec3(0), packed);
    // The window starts one kernel reach below the ball, at 2 - 0.3 - 0.2 = 1.5, and its eight
    // slabs of 0.125 m end at 2.5. Each body has a pair of numbers, start and slab height; with
    // one body the next pair stays zero.
    EXPECT_FLOAT_EQ(r.window[0], 2.0f - 0.3f - 0.2f);
    EXPECT_FLOAT_EQ(r.window[1], 2.0f * 0.5f / 8.0f);
    EXPECT_EQ(r.window[2], 0.0f);
}

TEST(GpuFluid, PacksBodiesIntoBinsAndTheField) {
    auto field = std::make_shared<FluidField>();
    field->samples = glm::ivec3(3, 1, 2);
    field->origin = glm::vec3(-1, 0, -1);
    field->cell = 0.5f;
    field->distances = {1, 2, 3, 4, 5, 6};

    ParticleEmitter off = Fluid();
    off.colliders.push_back(Sphere(glm::vec3(0), 1.0f));
    off.fluid_field = field;
    // Entries of other emitters may already be in the list. With collision off the words must be
    // cleared from their 9s and these three entries left as they are.
    std::vector<glm::vec4> shapes(3, glm::vec4(7.0f));
    FluidShapeWords w;
    w.shapes = glm::uvec4(9);
    PackFluidShapes(w, off, 2, shapes);
    const FluidShapeWords zero{};
    EXPECT_EQ(std::memcmp(&w, &zero, sizeof(w)), 0);
    EXPECT_EQ(shapes.size(), 3u);

    struct Case {
        const char* what;
        float radius;
        int bins_per_axis;
    };
    const Case cases[] = {{"a point", 0.0f, 3}, {"a ball", 0.5f, 5}, {"a hill", 10.0f, 8}};
    for (const Case& c : cases) {
        ParticleEmitter e = Fluid(0.1f);
        e.fluid_collide = true;
        e.colliders.push_back(Sphere(glm::vec3(1, 2, 3), c.radius));
        shapes.assign(3, glm::vec4(0.0f));
        PackFluidShapes(w, e, 4, shapes);
        // The start, the number of bodies, where the field's samples would begin, and the number
        // passed in. The new entries follow the three already there.
        EXPECT_EQ(w.shapes, glm::uvec4(3, 1, uint32_t(shapes.size()), 4)) << c.what;
        EXPECT_EQ(shapes[3], glm::vec4(1, 2, 3, 0)) << c.what;
        // J is where the grid's header lies: 3 entries before plus 3 for the one body make 6. The
        // bins start at J + 2.
        const uint32_t J = w.field_dims.w;
        EXPECT_EQ(J, 6u) << c.what;
        const glm::vec4 dims = shapes[J + 1];
        EXPECT_EQ(dims.x, float(c.bins_per_axis)) << c.what;
        EXPECT_EQ(dims.y, dims.x) << c.what;
        const int bins = int(dims.x * dims.y * dims.z);
        const uint32_t L = uint32_t(dims.w);
        // Two bins share an entry, rounded up, and the list of bodies follows at four to an entry.
        // For the point, 3 * 3 * 3 = 27 bins take 14 entries, so L = 8 + 14 = 22, and the 27
        // listings take 7 more, ending at 29.
        EXPECT_EQ(L, J + 2 + uint32_t(bins + 1) / 2) << c.what;
        // Its box is the whole grid, so every bin lists it once.
        for (int b = 0; b < bins; ++b) {
            // Even bins use x and y, odd ones z and w: where the bin's listings begin, then how
            // many there are. With one listing per bin, bin b begins at b.
            const glm::vec4 v = shapes[J + 2 + uint32_t(b) / 2];
            const float first = v[(b % 2) * 2], count = v[(b % 2) * 2 + 1];
            ASSERT_EQ(count, 1.0f) << c.what << " bin " << b;
            EXPECT_EQ(first, float(b)) << c.what << " bin " << b;
            EXPECT_EQ(shapes[L + uint32_t(b) / 4][b % 4], 0.0f) << c.what;
        }
        EXPECT_EQ(shapes.size(), L + uint32_t(bins + 3) / 4) << c.what;
    }

    // Two bodies far apart: the bins near one don't list the other; the field follows, padded far.
    ParticleEmitter e = Fluid(0.1f);
    e.fluid_collide = true;
    e.colliders.push_back(Sphere(glm::vec3(0), 0.2f));
    e.colliders.push_back(Sphere(glm::vec3(8, 0, 0), 0.2f, 2));
    e.fluid_field = field;
    shapes.clear();
    PackFluidShapes(w, e, 0, shapes);
    const uint32_t J = w.field_dims.w;
    const glm::vec4 dims = shapes[J + 1];
    EXPECT_EQ(dims, glm::vec4(8, 2, 2, dims.w));
    // With x running fastest, these entries hold bin 0 and, in z and w, bin 7: the two ends of the
    // first row of eight. A count of one at each end shows that the other body isn't listed there.
    const glm::vec4 first = shapes[J + 2], last = shapes[J + 2 + 3];
    const uint32_t L = uint32_t(dims.w);
    EXPECT_EQ(first.y, 1.0f);
    EXPECT_EQ(shapes[L + uint32_t(first.x) / 4][int(first.x) % 4], 0.0f);
    EXPECT_EQ(last.w, 1.0f);
    EXPECT_EQ(shapes[L + uint32_t(last.z) / 4][int(last.z) % 4], 1.0f);
    EXPECT_EQ(w.field_dims, glm::uvec4(3, 1, 2, J));
    EXPECT_EQ(w.field_lo, glm::vec4(-1, 0, -1, 0.5f));
    // Six distances need two entries of four; the two places left over hold 1000, so they read as
    // far from any surface.
    ASSERT_EQ(shapes.size(), w.shapes.z + 2u);
    EXPECT_EQ(shapes[w.shapes.z], glm::vec4(1, 2, 3, 4));
    EXPECT_EQ(shapes[w.shapes.z + 1], glm::vec4(5, 6, 1000, 1000));

    // More than 64 bodies: the first 64 are packed.
    e.colliders.assign(70, Sphere(glm::vec3(0), 0.2f));
    shapes.clear();
    PackFluidShapes(w, e, 0, shapes);
    EXPECT_EQ(w.shapes.y, 64u);
}

TEST(GpuFluid, ReadsStatisticsBack) {
    // Negative zero passes if it comes back as either zero, since the two compare equal.
    for (float x : {-3.5f, -0.0f, 0.0f, 2.25f, 1e30f, -1e30f, 1e-20f})
        EXPECT_EQ(FluidFloatFromOrdered(FluidOrderedFloat(x)), x) << x;
    // The integers must sort as the floats do, across zero too, so that a minimum or maximum taken
    // over them is the right one.
    EXPECT_LT(FluidOrderedFloat(-2.0f), FluidOrderedFloat(-1.0f));
    EXPECT_LT(FluidOrderedFloat(-1.0f), FluidOrderedFloat(0.5f));
    EXPECT_LT(FluidOrderedFloat(0.5f), FluidOrderedFloat(3.0f));

    ParticleEmitter e = Fluid();
    GpuFluid r;
    r.stats[0] = FluidOrderedFloat(-1.0f), r.stats[1] = FluidOrderedFloat(0.5f), r.stats[2] = FluidOrderedFloat(-2.0f);
    r.stats[4] = FluidOrderedFloat(1.0f), r.stats[5] = FluidOrderedFloat(1.5f), r.stats[6] = FluidOrderedFloat(2.0f);
    // Word 8 is the sum of heights in thousandths: 3000 / 4 particles = 750, a mean of 0.75 m. The
    // one non-finite particle is not taken off the divisor.
    r.stats[3] = 4, r.stats[7] = 1, r.stats[8] = 3000, r.stats[9] = 2, r.stats[10] = 3, r.stats[11] = 5;
    ReadFluidStats(r, e, {});
    EXPECT_TRUE(e.stats_valid);
    EXPECT_EQ(e.particle_count, 4u);
    EXPECT_EQ(e.non_finite, 1u);
    EXPECT_EQ(e.outside, 2u);
    EXPECT_EQ(e.above_top, 3u);
    EXPECT_EQ(e.touching, 5u);
    EXPECT_EQ(e.fluid_min, glm::vec3(-1.0f, 0.5f, -2.0f));
    EXPECT_EQ(e.fluid_max, glm::vec3(1.0f, 1.5f, 2.0f));
    EXPECT_FLOAT_EQ(e.mean_height, 0.75f);

    // Nothing counted: the extents and the mean stay as they were.
    GpuFluid empty;
    // Cleared so that the second read has to set it again, even with no particles counted.
    e.stats_valid = false;
    ReadFluidStats(empty, e, {});
    EXPECT_TRUE(e.stats_valid);
    EXPECT_EQ(e.particle_count, 0u);
    EXPECT_EQ(e.fluid_max, glm::vec3(1.0f, 1.5f, 2.0f));
    EXPECT_FLOAT_EQ(e.mean_height, 0.75f);
}

TEST(GpuFluid, ContactsWithTheBodies) {
    ParticleEmitter e = Fluid(0.1f);
    e.fluid_collide = true;
    e.fluid_density = 800.0f;
    GpuFluid r;
    r.window[0] = 1.0f, r.window[1] = 0.125f;   // a ball of 0.3 m: eight slabs of 0.125 m from y = 1
    r.window[2] = 1.0f, r.window[3] = 0.125f;

    // Body 7 only pushed; body 8 neither pushed nor surrounded: no contact.
    r.pushes[0] = 1500, r.pushes[5] = -250;
    r.around[16 + 0] = 3;   // three particles by body 8: too few
    ReadFluidStats(r, e, {7, 8});
    ASSERT_EQ(e.contacts.size(), 1u);
    EXPECT_EQ(e.contacts[0].body, 7u);
    EXPECT_LT(glm::length(e.contacts[0].impulse - glm::vec3(1.5f, 0, 0)), 1e-6f);
    EXPECT_LT(glm::length(e.contacts[0].angular_impulse - glm::vec3(0, 0, -0.25f)), 1e-6f);
    EXPECT_EQ(e.contacts[0].around, 0);
    EXPECT_EQ(e.contacts[0].normal, glm::vec3(0, 1, 0));
    EXPECT_EQ(e.contacts[0].density, 800.0f);

    // Body 8 stands in fluid that is higher on its +x side than on its -x side.
    GpuFluid s;
    s.window[2] = 1.0f, s.window[3] = 0.125f;
    // Each body has 16 words, two per slab, and this word packs two 16-bit counts: +x in the low
    // half, -x in the high. Four slabs of 40 on one side and two on the other make 160 + 80 = 240.
    for (int slab = 0; slab < 4; ++slab) s.around[16 + 2 * slab] = 40u | (slab < 2 ? 40u << 16 : 0u);
    s.flow[4] = 240000;
    ReadFluidStats(s, e, {7, 8});
    ASSERT_EQ(e.contacts.size(), 2u);
    const FluidContact& c = e.contacts[1];
    EXPECT_EQ(c.body, 8u);
    EXPECT_EQ(c.around, 240);
    // The middle of the fourth slab, the highest one with fluid in it: 1 + 0.4375 = 1.4375 m.
    EXPECT_FLOAT_EQ(c.surface_height, 1.0f + 0.125f * 3.5f);
    // The normal leans away from the side where the fluid stands higher.
    EXPECT_LT(c.normal.x, -0.1f);
    EXPECT_EQ(c.normal.z, 0.0f);
    EXPECT_NEAR(glm::length(c.normal), 1.0f, 1e-5f);
    // The flow is a sum in thousandths over the particles around the body: 240000 / 240 / 1000 = 1
    // m/s.
    EXPECT_NEAR(c.flow.x, 1.0f, 1e-5f);

    // Read-backs that nothing takes keep one contact per body and add up its pushes.
    for (int i = 0; i < 100; ++i) ReadFluidStats(r, e, {7, 8});
    ASSERT_EQ(e.contacts.size(), 2u);
    // The first read and these 100 add up to 101 pushes of 1.5; the read of `s` in between had
    // none for body 7.
    EXPECT_NEAR(e.contacts[0].impulse.x, 1.5f * 101, 1e-2f);
}

TEST(GpuFluid, SurfaceShadingTerms) {
    ParticleEmitter e = Fluid();
    e.color_start = glm::vec4(0.1f, 0.3f, 0.8f, 0.4f);
    e.additive = false;
    const glm::mat4 proj = glm::perspective(1.0f, 1.5f, 0.1f, 100.0f);
    // The view is scaled by two to show that the axes in u[1] to u[3] come out with length one.
    const glm::mat4 view = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)), glm::vec3(2.0f));
    const auto u = FluidSurfaceUniforms(e, proj, view, false, true, glm::vec3(0.5f), 2.0f, true,
                                        glm::vec3(0, -1, 0), glm::vec3(3, 2, 1));
    EXPECT_EQ(u[0], glm::vec4(proj[0][0], proj[1][1], proj[2][2], proj[3][2]));
    EXPECT_EQ(u[1], glm::vec4(1, 0, 0, 1));
    EXPECT_EQ(u[2], glm::vec4(0, 1, 0, 0));
    EXPECT_EQ(u[3], glm::vec4(0, 0, 1, 0));
    EXPECT_EQ(u[4], e.color_start);
    // The light's colour is multiplied by its strength, 0.5 * 2 = 1, and the strength itself goes
    // in w.
    EXPECT_EQ(u[5], glm::vec4(1, 1, 1, 2));
    EXPECT_EQ(u[6], glm::vec4(0, -1, 0, 1));
    EXPECT_EQ(u[7], glm::vec4(3, 2, 1, 0));
    e.additive = true, e.brightness = 2.5f;
    // The brightness is handed on only when blending is additive; above, the same place held 0.
    EXPECT_EQ(FluidSurfaceUniforms(e, proj, view, true, false, glm::vec3(0), 0, false, glm::vec3(0), glm::vec3(0))[3].w, 2.5f);
}
