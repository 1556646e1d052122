#pragma once
// The CPU half of the GPU liquids both renderers share: each frame the fluids that are due are
// cut into substeps, one parameter record a substep, with the bodies and level field they
// collide with packed into one shapes array. The records are ordered so that record i is the
// last substep of fluid i (the one whose statistics are read back), and each fluid gets its
// place in the state and grid buffers. The renderers own the buffers and run the passes.
#include <cstdint>
#include <functional>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "gameplay/GpuFluid.h"
#include "render/ParticlePlan.h"

namespace kx {

// One fluid substep as the passes run it.
struct FluidDispatch {
    uint32_t record = 0;      // index into the uploaded records
    uint32_t slots = 0;       // the fluid's slots n
    uint32_t table = 0;       // its hash table size
    int32_t iterations = 1;   // density iterations, 1 to 10
    bool last = false;        // the fluid's last substep this frame (its statistics)
};

struct FluidFrame {
    std::vector<GpuFluid> records;              // fluid i's last substep first, then the others
    std::vector<FluidDispatch> dispatches;      // in the order they run
    std::vector<glm::vec4> shapes;              // at least one vec4
    std::vector<entt::entity> entities;         // the entity of fluid i (record i)
    std::vector<std::vector<uint32_t>> bodies;  // the bodies packed for fluid i, in packing order
    uint64_t state_vec4 = 0;                    // the state buffer's need, in vec4
    uint64_t grid_words = 0;                    // the grid buffer's need, in 32-bit words
    uint32_t largest_table = 0;
};

// The frame's fluid work. A fluid whose state or grid would take the buffers past `most_bytes`
// (the device's storage-buffer limit) is left out, `warn` called with its entity.
void PlanFluids(const std::vector<ParticleFluidJob>& jobs, const glm::vec3& gravity, uint64_t most_bytes,
                FluidFrame& out, const std::function<void(entt::entity)>& warn);

// The radius of the spheres a fluid's surface is splatted from: the emitter's radius, at least
// 5 mm (a radius of 0 would draw nothing).
float FluidSplatRadius(const ParticleEmitter& emitter);

} // namespace kx
