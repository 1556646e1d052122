// One frame of a liquid: 20,000 particles in a closed 2 m box, two substeps of three density
// iterations each. The GPU passes on OpenGL (llvmpipe here) against the same step written as a
// plain C++ loop over the same hashed grid on the job pool, the floor of this work on these
// cores. Needs a display (run under xvfb-run); run under the shared lock:
//   flock /tmp/bench.lock xvfb-run -a bench/bench_FluidsBench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include <glm/glm.hpp>

#include "base/JobPool.h"
#include "base/Window.h"
#include "gameplay/GpuFluid.h"
#include "render_data/GlLoader.h"
#include "render_data/RenderFlags.h"
#include "render/Renderer.h"
#include "scene/components/Transform.h"
#include "scene/components/Effects.h"
#include "scene/Scene.h"

namespace {

constexpr float kSpacing = 0.04f;
// Half extents: at 4 cm spacing 2 x 0.8 / 0.04 = 40 particles along x, 25 along y and 20 along z.
// The CPU lattice and the particle count repeat these numbers, so change them together.
const glm::vec3 kBlock(0.8f, 0.5f, 0.4f);   // 40 x 25 x 20 = 20,000 particles on the lattice
const glm::vec3 kBox(1.0f);                 // the container's half extents

// Both benchmarks start from this emitter, so they share one set of liquid settings.
kx::ParticleEmitter Liquid() {
    kx::ParticleEmitter e;
    e.fluid = true;
    e.fluid_spacing = e.radius = kSpacing;
    e.shape = kx::ParticleShape::FluidBlock;
    e.box = kBlock;
    // With no steady rate, the burst is the sole source of particles, and the long life keeps the
    // count constant while timing.
    e.burst = e.max_particles = 20000;
    e.rate = 0.0f;
    e.speed = e.speed_rand = e.life_rand = 0.0f;
    e.life = 1e9f;
    e.gravity = 1.0f;
    e.container = kBox;
    e.container_open = false;
    return e;
}

// ---- the GPU passes on OpenGL

void BM_FluidStepOpenGl(benchmark::State& state) {
    // The benchmark library may call this function several times to settle its iteration count;
    // the statics open one window for all of those calls and remember a failure.
    static kx::Window window;
    static const bool open = window.Create(64, 64, "Quillmoor bench", false, false, false, kx::LoadGlContext);
    if (!open) {
        state.SkipWithError("no OpenGL 4.5 window");
        return;
    }
    kx::GlRendererActive = true;
    kx::Renderer renderer;
    if (!renderer.BuildPrograms()) {
        state.SkipWithError("BuildPrograms failed");
        return;
    }
    kx::Scene scene;
    kx::Transform t;
    t.position = glm::vec3(0.0f, 1.0f, 0.0f);
    scene.registry.emplace<kx::ParticleEmitter>(scene.CreateEntity("Water", t), Liquid());
    scene.UpdateWorldTransforms();
    // Born, then a few frames so the block is falling and mixing when timed.
    for (int frame = 0; frame < 20; ++frame) {
        scene.AccumulateEmitterSpawns(1.0f / 60.0f);
        renderer.SimulateParticles(scene, glm::vec3(0.0f));
    }
    // Waits for the warm-up's queued GPU work, which would otherwise be charged to the first timed
    // iteration.
    kx::glFinish();
    const std::vector<kx::ParticleFluidJob> jobs = renderer.particle_frame.fluids;
    if (jobs.empty()) {
        state.SkipWithError("no fluid stepped");
        return;
    }
    for (auto _ : state) {
        // The timed part steps the saved jobs alone, with no spawning or other particle work.
        renderer.SimulateFluids(scene, jobs);
        // GL calls may return before the GPU has done the work, so without this wait the loop
        // would time little more than submission.
        kx::glFinish();
    }
    state.counters["substeps"] = double(renderer.fluid_frame.dispatches.size());
    renderer.Shutdown();
}
// Wall time is needed because the work may run on other threads, which the main thread's CPU time
// would miss.
BENCHMARK(BM_FluidStepOpenGl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// ---- the same step as a C++ loop on the job pool

struct CpuFluid {
    uint32_t n = 0, table = 0;
    float h = 0, rest = 0, epsilon = 0, viscosity = 0, damping = 0, poly6 = 0, spiky = 0;
    glm::vec3 gravity{0.0f};
    // x, v and prev are in particle order; the sorted arrays and dp are in bucket order, so
    // neighbours lie close in memory. order[k] gives the particle held in sorted slot k.
    std::vector<glm::vec3> x, v, prev, dp, sortedX, sortedPrev;
    std::vector<float> lambda, sortedLambda;
    std::vector<uint32_t> starts, cursors, order;
    std::vector<std::atomic<uint32_t>> counts;

    // The mask reaches every bucket only if table is a power of two. Distant cells can share a
    // bucket, so callers must still test distance.
    uint32_t Hash(glm::ivec3 c) const {
        return (uint32_t(c.x) * 73856093u ^ uint32_t(c.y) * 19349663u ^ uint32_t(c.z) * 83492791u) & (table - 1u);
    }
    glm::ivec3 Cell(glm::vec3 p) const { return glm::ivec3(glm::floor(p / h)); }
    float W(float r2) const {
        const float d = h * h - r2;
        return r2 < h * h ? poly6 * d * d * d : 0.0f;
    }
    glm::vec3 Grad(glm::vec3 r) const {
        const float len = glm::length(r);
        // Coincident particles have no direction to push in; returning zero also avoids dividing
        // by zero.
        if (len < 1e-9f || len >= h) return glm::vec3(0.0f);
        return -spiky * (h - len) * (h - len) * r / len;
    }
    // The share of a particle's kernel lying beyond a flat wall at distance d: 0 at d = h, 0.5 on
    // the wall (315 / 256 x 0.40634921) and 1 at d = -h. The clamp keeps the polynomial inside the
    // range where it holds.
    float WallShare(float d) const {
        d = std::clamp(d, -h, h);
        const float h2 = h * h, h4 = h2 * h2, h6 = h4 * h2, h8 = h4 * h4, h9 = h8 * h;
        const float d2 = d * d, d3 = d2 * d, d5 = d3 * d2, d7 = d5 * d2, d9 = d7 * d2;
        return 315.0f / (256.0f * h9) *
               (0.40634921f * h9 - (h8 * d - 4.0f / 3.0f * h6 * d3 + 1.2f * h4 * d5 - 4.0f / 7.0f * h2 * d7 + d9 / 9.0f));
    }
    float WallGrad(float d) const {
        const float u = std::max(h - std::fabs(d), 0.0f), u4 = u * u * u * u;
        return 30.0f / (h * h * h * h * h * h) * (h * u4 / 4.0f - u4 * u / 5.0f);
    }
    // Sums the faces within h, so a particle near a corner gets up to three. Positions are
    // relative to the box centre, and n points inward.
    void Walls(glm::vec3 p, float& share, glm::vec3& grad) const {
        share = 0.0f;
        grad = glm::vec3(0.0f);
        for (int axis = 0; axis < 3; ++axis)
            for (float side : {-1.0f, 1.0f}) {
                const float d = kBox[axis] - side * p[axis];
                if (d >= h) continue;
                glm::vec3 n(0.0f);
                n[axis] = -side;
                share += WallShare(d);
                grad += n * WallGrad(d);
            }
    }
    // Keeps centres half a spacing inside the faces: 1.0 - 0.02 gives a limit of 0.98 on each
    // axis.
    glm::vec3 Contain(glm::vec3 p) const {
        const glm::vec3 inner = kBox - glm::vec3(0.5f * kSpacing);
        return glm::clamp(p, -inner, inner);
    }
    template <typename F>
    void Neighbours(uint32_t k, F&& visit) const {
        const glm::vec3 p = sortedX[k];
        const glm::ivec3 home = Cell(p);
        uint32_t seen[27];
        int seenCount = 0;
        for (int o = 0; o < 27; ++o) {
            const uint32_t c = Hash(home + glm::ivec3(o % 3 - 1, (o / 3) % 3 - 1, o / 9 - 1));
            // Two of the 27 cells may hash to one bucket; visiting it twice would count its
            // particles twice.
            if (std::find(seen, seen + seenCount, c) != seen + seenCount) continue;
            seen[seenCount++] = c;
            // At most 256 entries of a bucket are read, which bounds the cost when many particles
            // crowd into one.
            const uint32_t to = std::min(starts[c + 1], starts[c] + 256u);
            for (uint32_t j = starts[c]; j < to; ++j) {
                if (j == k) continue;
                const glm::vec3 r = p - sortedX[j];
                const float r2 = glm::dot(r, r);
                if (r2 < h * h) visit(j, r, r2);
            }
        }
    }

    void Substep(float dt) {
        kx::JobPool::ParallelFor(n, 256, [&](uint64_t b, uint64_t e) {
            for (uint64_t i = b; i < e; ++i) {
                // The position before the move is kept because the final velocity is worked out
                // from the whole displacement, corrections included.
                prev[i] = x[i];
                v[i] += gravity * dt;
                x[i] = Contain(x[i] + v[i] * dt);
            }
        });
        for (auto& c : counts) c.store(0, std::memory_order_relaxed);
        kx::JobPool::ParallelFor(n, 256, [&](uint64_t b, uint64_t e) {
            for (uint64_t i = b; i < e; ++i) counts[Hash(Cell(x[i]))].fetch_add(1, std::memory_order_relaxed);
        });
        uint32_t run = 0;
        for (uint32_t c = 0; c < table; ++c) {
            // A running sum turns counts into bucket starts: counts 2, 0, 3 give starts 0, 2, 2
            // and an end of 5.
            starts[c] = cursors[c] = run;
            run += counts[c].load(std::memory_order_relaxed);
        }
        starts[table] = run;
        // Counting is finished, so the same atomics now serve as each bucket's next free slot; the
        // next substep clears them again.
        std::vector<std::atomic<uint32_t>>& cursor = counts;
        for (uint32_t c = 0; c < table; ++c) cursor[c].store(cursors[c], std::memory_order_relaxed);
        kx::JobPool::ParallelFor(n, 256, [&](uint64_t b, uint64_t e) {
            for (uint64_t i = b; i < e; ++i) {
                // The atomic increment hands every particle its own slot, so threads never write
                // the same entry. The order within a bucket can vary between runs.
                const uint32_t k = cursor[Hash(Cell(x[i]))].fetch_add(1, std::memory_order_relaxed);
                order[k] = uint32_t(i);
                sortedX[k] = x[i];
                sortedPrev[k] = prev[i];
            }
        });
        // The grid is built once per substep, from the predicted positions, and all three
        // iterations reuse it.
        for (int iteration = 0; iteration < 3; ++iteration) {
            kx::JobPool::ParallelFor(n, 128, [&](uint64_t b, uint64_t e) {
                for (uint64_t k = b; k < e; ++k) {
                    // Neighbours skips the particle itself, so its own kernel value is added here.
                    float density = W(0.0f), squares = 0.0f;
                    glm::vec3 own(0.0f);
                    Neighbours(uint32_t(k), [&](uint32_t, glm::vec3 r, float r2) {
                        density += W(r2);
                        const glm::vec3 g = Grad(r) / rest;
                        own += g;
                        squares += glm::dot(g, g);
                    });
                    float share;
                    glm::vec3 wall;
                    Walls(sortedX[k], share, wall);
                    // The wall counts as liquid at rest density filling the part of the kernel
                    // beyond it, so particles beside it don't look too sparse.
                    density += rest * share;
                    own -= wall;
                    const float C = density / rest - 1.0f;
                    // Only compressed particles get a correction; sparse ones get 0 and are not
                    // pulled together. epsilon keeps the divisor above zero when the gradients
                    // vanish.
                    sortedLambda[k] = C > 0.0f ? -C / (squares + glm::dot(own, own) + epsilon) : 0.0f;
                }
            });
            // Runs as a separate pass because it reads the neighbours' lambdas, which must all be
            // written first.
            kx::JobPool::ParallelFor(n, 128, [&](uint64_t b, uint64_t e) {
                for (uint64_t k = b; k < e; ++k) {
                    glm::vec3 sum(0.0f);
                    const float li = sortedLambda[k];
                    Neighbours(uint32_t(k), [&](uint32_t j, glm::vec3 r, float) { sum += (li + sortedLambda[j]) * Grad(r); });
                    float share;
                    glm::vec3 wall;
                    Walls(sortedX[k], share, wall);
                    glm::vec3 d = (sum - li * rest * wall) / rest;
                    const float len = glm::length(d);
                    // Limits one correction to a fifth of h: a 0.5 h push is scaled by 0.4. Zero
                    // length never reaches the division.
                    if (len > 0.2f * h) d *= 0.2f * h / len;
                    dp[k] = d;
                }
            });
            // Moves are applied only after every dp is known, so all corrections in an iteration
            // see the same positions.
            kx::JobPool::ParallelFor(n, 256, [&](uint64_t b, uint64_t e) {
                for (uint64_t k = b; k < e; ++k) {
                    sortedX[k] = Contain(sortedX[k] + dp[k]);
                    x[order[k]] = sortedX[k];
                }
            });
        }
        kx::JobPool::ParallelFor(n, 128, [&](uint64_t b, uint64_t e) {
            for (uint64_t k = b; k < e; ++k) {
                const glm::vec3 vi = (sortedX[k] - sortedPrev[k]) / dt;
                glm::vec3 blend(0.0f);
                // Neighbour velocities come from sorted positions, not from v, so writing v in
                // this same pass cannot disturb other threads.
                Neighbours(uint32_t(k), [&](uint32_t j, glm::vec3, float r2) {
                    blend += ((sortedX[j] - sortedPrev[j]) / dt - vi) * W(r2);
                });
                // Viscosity draws the velocity toward the neighbours' kernel-weighted average; the
                // floor at zero stops strong damping from reversing the motion.
                glm::vec3 vel = (vi + viscosity * blend / rest) * std::max(0.0f, 1.0f - damping * dt);
                const float speed = glm::length(vel);
                if (speed > 15.0f) vel *= 15.0f / speed;
                v[order[k]] = vel;
            }
        });
    }
};

void BM_FluidStepCpuJobPool(benchmark::State& state) {
    const kx::ParticleEmitter e = Liquid();
    kx::GpuFluid record;
    // The record is built only to read the engine's derived constants and table size from it, so
    // the CPU loop solves with the same values.
    MakeGpuFluid(record, e, glm::mat4(1.0f), 0, 20000, 0, 0, 1.0f / 120.0f, glm::vec3(0, -9.81f, 0), {});
    CpuFluid f;
    f.n = 20000;
    f.table = record.range.z;
    f.h = record.sim.x, f.rest = record.sim.y, f.epsilon = record.sim.w;
    f.viscosity = record.sim2.x, f.damping = record.sim2.w;
    f.gravity = glm::vec3(record.gravity);
    // 201.06194 is 64 pi; both kernel factors depend on h alone, so they are computed once here.
    f.poly6 = 315.0f / (201.06194f * std::pow(f.h, 9.0f));
    f.spiky = 45.0f / (3.14159265f * std::pow(f.h, 6.0f));
    f.x.resize(f.n), f.v.assign(f.n, glm::vec3(0.0f)), f.prev.resize(f.n), f.dp.resize(f.n);
    f.sortedX.resize(f.n), f.sortedPrev.resize(f.n), f.sortedLambda.resize(f.n), f.order.resize(f.n);
    // The extra entry holds the end of the last bucket, which Neighbours reads as starts[c + 1].
    f.starts.resize(f.table + 1), f.cursors.resize(f.table);
    // Atomics cannot be moved, so the vector is built at full size instead of resized.
    f.counts = std::vector<std::atomic<uint32_t>>(f.table);
    const glm::ivec3 cells(40, 25, 20);
    for (uint32_t i = 0; i < f.n; ++i) {
        // x runs fastest, then z, then y: particle 1000 gets cell (0, 1, 5) and position (-0.78,
        // -0.44, -0.18), in a block centred on the origin.
        const glm::ivec3 c(int(i) % cells.x, int(i) / (cells.x * cells.z), (int(i) / cells.x) % cells.z);
        f.x[i] = (glm::vec3(c) + 0.5f - glm::vec3(cells) * 0.5f) * kSpacing;
    }
    float step = 0.0f;
    // FluidSubsteps also fills in step, the length of each substep.
    const int substeps = kx::FluidSubsteps(1.0f / 60.0f, e.fluid_max_substeps, step);
    // The same 20 warm-up frames as the GPU benchmark, so both time a block already in motion.
    for (int frame = 0; frame < 20; ++frame)
        for (int s = 0; s < substeps; ++s) f.Substep(step);
    for (auto _ : state)
        for (int s = 0; s < substeps; ++s) f.Substep(step);
    state.counters["substeps"] = substeps;
}
BENCHMARK(BM_FluidStepCpuJobPool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace
