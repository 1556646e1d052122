#include "render/FluidPlan.h"

#include <algorithm>
#include <cmath>

#include "scene/components/Effects.h"

namespace kx {

void PlanFluids(const std::vector<ParticleFluidJob>& jobs, const glm::vec3& gravity, uint64_t most_bytes,
                FluidFrame& out, const std::function<void(entt::entity)>& warn) {
    out.records.clear();
    out.dispatches.clear();
    out.shapes.clear();
    out.entities.clear();
    out.bodies.clear();
    out.state_vec4 = out.grid_words = 0;
    out.largest_table = 0;

    // Built in run order first; `order` remembers each record's fluid and whether it is its last.
    std::vector<GpuFluid> built;
    std::vector<std::pair<uint32_t, bool>> order;
    uint64_t state = 0, grid = 0;
    for (const ParticleFluidJob& job : jobs) {
        if (!job.emitter || job.ring.capacity == 0 || !(job.due_time > 0.0f)) continue;
        const ParticleEmitter& e = *job.emitter;
        const uint32_t n = job.ring.capacity;
        const uint64_t stateNeed = state + 4ull * n, gridNeed = grid + uint64_t(FluidBufferSize(n));
        if (stateNeed * 16ull > most_bytes || gridNeed * 4ull > most_bytes) {
            if (warn) warn(job.entity);
            continue;
        }
        const uint32_t fluid = uint32_t(out.entities.size());
        out.entities.push_back(job.entity);
        std::vector<uint32_t>& ids = out.bodies.emplace_back();
        FluidShapeWords packed;
        PackFluidShapes(packed, e, fluid, out.shapes);
        if (e.fluid_collide)
            for (size_t k = 0; k < std::min<size_t>(kFluidMaxColliders, e.colliders.size()); ++k)
                ids.push_back(entt::to_integral(e.colliders[k].entity));
        packed.shapes.w = fluid;   // the last substep's record gathers the pushes and the kills
        float step = 0.0f;
        const int32_t substeps = FluidSubsteps(job.due_time, e.fluid_max_substeps, step);
        const int32_t iterations = FluidSolverIterations(e);
        for (int32_t s = 0; s < substeps; ++s) {
            GpuFluid& r = built.emplace_back();
            MakeGpuFluid(r, e, job.matrix, job.ring.first, n, uint32_t(grid), uint32_t(state), step, gravity, packed);
            order.emplace_back(fluid, s + 1 == substeps);
            out.dispatches.push_back({0u, n, r.range.z, iterations, s + 1 == substeps});
        }
        out.largest_table = std::max(out.largest_table, FluidTableSize(n));
        state = stateNeed;
        grid = gridNeed;
    }
    out.state_vec4 = state;
    out.grid_words = grid;

    // Last substeps first, in fluid order; then the rest in run order.
    const uint32_t fluids = uint32_t(out.entities.size());
    out.records.resize(built.size());
    uint32_t next = fluids;
    for (size_t i = 0; i < built.size(); ++i) {
        const uint32_t at = order[i].second ? order[i].first : next++;
        out.records[at] = built[i];
        out.dispatches[i].record = at;
    }
    if (out.shapes.empty()) out.shapes.emplace_back(0.0f);
}

float FluidSplatRadius(const ParticleEmitter& e) {
    return std::isfinite(e.radius) ? std::max(0.005f, e.radius) : 0.005f;
}

} // namespace kx
