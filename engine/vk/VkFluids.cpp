// GPU fluids on Vulkan: the plan's records and shapes uploaded, fluid_sph.comp's passes recorded
// after the particle passes, and each frame slot's statistics handed to the fluid code when the
// slot comes round again.
#include "vk/VkFluids.h"

#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "scene/components/Effects.h"
#include "scene/Scene.h"
#include "vk/DescriptorWrites.h"

namespace kx::vk {

namespace {

// vkCmdPushConstants must name the stages of every layout range its bytes overlap, so this mask
// has to match the push range of the layout lent to the pass.
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
constexpr VkPipelineStageFlags2 kCompute = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr VkAccessFlags2 kStorageRW = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;

// fluid_sph.comp's uniforms, in their order.
struct FluidPush {
    // `stats` changes meaning with the pass: pass 3 receives table / 1024 in it, pass 8 a 0 or 1
    // flag, the others 0.
    int32_t fluid, pass, stats;
};

} // namespace

void FluidPass::Init(Context& device, FluidLending lending) {
    device_ = &device;
    lending_ = std::move(lending);
}

// Destroys at once instead of through deferBuffer, so the GPU must have finished with these
// buffers. Without a device Init has not run and there is nothing to free.
void FluidPass::Release() {
    if (!device_) return;
    device_->DestroyBuffer(state);
    device_->DestroyBuffer(grid);
    for (Slot& s : slots) {
        device_->DestroyBuffer(s.records);
        device_->DestroyBuffer(s.shapes);
    }
}

void FluidPass::NewLevel() {
    // The slots' entity ids belong to the old level; with the flag down ReadStats returns before
    // it looks them up in the new scene.
    for (Slot& s : slots) s.statsPending = false;
}

void FluidPass::ReadStats(uint32_t slot, Scene& scene) {
    Slot& s = slots[slot];
    if (!s.statsPending || !s.records.mapped) {
        s.statsPending = false;
        return;
    }
    // Lowered before reading, so one Prepare's records are handed over at most once.
    s.statsPending = false;
    // Makes the GPU's writes visible to the CPU where the mapped memory isn't coherent; it must
    // come before the copies below.
    device_->InvalidateBuffer(s.records);
    const auto* data = static_cast<const char*>(s.records.mapped);
    const size_t held = size_t(s.records.size / sizeof(GpuFluid));
    GpuFluid record;
    for (size_t i = 0; i < std::min(s.entities.size(), held); ++i) {
        const entt::entity e = s.entities[i];
        // The entity may have been destroyed, or have lost its emitter, since Prepare stored its
        // id.
        if (!scene.registry.valid(e)) continue;
        ParticleEmitter* emitter = scene.registry.try_get<ParticleEmitter>(e);
        if (!emitter) continue;
        std::memcpy(&record, data + i * sizeof(GpuFluid), sizeof(GpuFluid));
        // Index i ties record, entity and body list together, so the three must keep the plan's
        // order.
        ReadFluidStats(record, *emitter, i < s.bodies.size() ? s.bodies[i] : std::vector<uint32_t>{});
    }
}

void FluidPass::Reserve(Buffer& buffer, VkDeviceSize need) {
    if (buffer.buffer && buffer.size >= need) return;
    // Commands of an earlier frame may still use the old buffer, so its destruction is left to the
    // renderer.
    lending_.deferBuffer(buffer);
    // Half as much again is added to make regrowth rarer: a need of 100000 bytes makes 150000,
    // while 40000 gives 60000 and is raised to 65536.
    buffer = device_->CreateBuffer(std::max<VkDeviceSize>(65536, need + need / 2), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                   false);
}

bool FluidPass::Prepare(uint32_t slot, Scene& scene, const std::vector<ParticleFluidJob>& jobs, VkDescriptorSet set) {
    // Cleared first, so after an early return Dispatch finds an empty plan and records nothing.
    plan.dispatches.clear();
    if (!device_ || jobs.empty() || !ReadPipeline(lending_.simulate)) return false;
    Context& c = *device_;
    // The callback runs for a fluid over the storage range limit; `warned` keeps its id so that
    // later frames don't log it again.
    PlanFluids(jobs, scene.environment.gravity, c.properties.limits.maxStorageBufferRange, plan, [&](entt::entity e) {
        const uint32_t id = entt::to_integral(e);
        if (std::find(warned.begin(), warned.end(), id) != warned.end()) return;
        warned.push_back(id);
        Log(LogLevel::Warn, "Fluids: entity %u's fluid needs more storage than the GPU allows; it is left out", id);
    });
    if (plan.dispatches.empty()) return false;

    Slot& s = slots[slot];
    const size_t recordBytes = plan.records.size() * sizeof(GpuFluid);
    const size_t shapeBytes = plan.shapes.size() * sizeof(glm::vec4);
    lending_.grow(s.records, recordBytes);
    lending_.grow(s.shapes, shapeBytes);
    // Widened before multiplying, so the byte count is computed in 64 bits.
    Reserve(state, VkDeviceSize(plan.state_vec4) * 16u);
    Reserve(grid, VkDeviceSize(plan.grid_words) * 4u);
    if (!s.records.mapped || !s.shapes.mapped || !state.buffer || !grid.buffer) {
        plan.dispatches.clear();
        return false;
    }
    std::memcpy(s.records.mapped, plan.records.data(), recordBytes);
    c.FlushBuffer(s.records);
    std::memcpy(s.shapes.mapped, plan.shapes.data(), shapeBytes);
    c.FlushBuffer(s.shapes);
    // Copied because the plan is rebuilt for later frames before this slot's statistics are read.
    s.entities = plan.entities;
    s.bodies = plan.bodies;
    s.statsPending = true;
    // Written on every successful call, since growth may have replaced any of these buffers.
    const std::pair<uint32_t, VkBuffer> bound[4] = {
        {8, state.buffer}, {9, s.records.buffer}, {10, grid.buffer}, {16, s.shapes.buffer}};
    for (const auto& [binding, buffer] : bound) WriteStorageBuffer(c.device, set, binding, buffer);
    return true;
}

void FluidPass::Dispatch(VkCommandBuffer cmd) {
    if (plan.dispatches.empty()) return;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, ReadPipeline(lending_.simulate));
    auto run = [&](uint32_t record, int32_t pass, uint32_t invocations, int32_t stats) {
        const FluidPush push{int32_t(record), pass, stats};
        vkCmdPushConstants(cmd, lending_.layout, kPushStages, 0, sizeof push, &push);
        // Rounds up to groups of 64: 65 invocations give 2 groups, and 0 still gives 1.
        vkCmdDispatch(cmd, std::max(1u, (invocations + 63u) / 64u), 1, 1);
        // Each pass reads what earlier ones wrote, so without this barrier dispatches could
        // overlap and see stale data.
        MemoryBarrier(cmd, kCompute, kStorageRW, kCompute, kStorageRW);
    };
    for (const FluidDispatch& d : plan.dispatches) {
        run(d.record, 0, d.slots, 0);
        run(d.record, 1, d.table + 1u, 0);
        run(d.record, 2, d.slots, 0);
        run(d.record, 3, 64u, int32_t(d.table / 1024u));
        run(d.record, 4, d.slots, 0);
        // Passes 5 to 7 repeat as a unit; with 3 iterations a dispatch entry records 5 + 9 + 1 =
        // 15 compute dispatches.
        for (int32_t i = 0; i < d.iterations; ++i) {
            run(d.record, 5, d.slots, 0);
            run(d.record, 6, d.slots, 0);
            run(d.record, 7, d.slots, 0);
        }
        run(d.record, 8, d.slots, d.last ? 1 : 0);
    }
}

} // namespace kx::vk
