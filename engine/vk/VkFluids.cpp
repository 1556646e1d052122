// GPU fluids on Vulkan: the records and shapes come from the shared fluid plan; this file keeps
// the state and grid buffers, records fluid_sph.comp's passes after the particle passes and
// hands each frame slot's statistics to the fluid code when the slot comes round again.
#include <algorithm>
#include <cstring>

#include "core/Log.h"
#include "scene/components/Effects.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
constexpr VkPipelineStageFlags2 kCompute = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr VkAccessFlags2 kStorageRW = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;

// fluid_sph.comp's uniforms, in their order.
struct FluidPush {
    int32_t fluid, pass, stats;
};

} // namespace

void VkRenderer::ReadFluidStats(PerFrame& frame, Scene& scene) {
    if (!frame.fluidStatsPending || !frame.fluidRecords.mapped) {
        frame.fluidStatsPending = false;
        return;
    }
    frame.fluidStatsPending = false;
    ctx_->InvalidateBuffer(frame.fluidRecords);
    const auto* data = static_cast<const char*>(frame.fluidRecords.mapped);
    const size_t held = size_t(frame.fluidRecords.size / sizeof(GpuFluid));
    GpuFluid record;
    for (size_t i = 0; i < std::min(frame.fluidEntities.size(), held); ++i) {
        const entt::entity e = frame.fluidEntities[i];
        if (!scene.registry.valid(e)) continue;
        ParticleEmitter* emitter = scene.registry.try_get<ParticleEmitter>(e);
        if (!emitter) continue;
        std::memcpy(&record, data + i * sizeof(GpuFluid), sizeof(GpuFluid));
        kx::ReadFluidStats(record, *emitter, i < frame.fluidBodies.size() ? frame.fluidBodies[i] : std::vector<uint32_t>{});
    }
}

bool VkRenderer::PrepareFluids(PerFrame& frame, Scene& scene, VkDescriptorSet set) {
    FluidFrame& ff = fluidFrame;
    ff.dispatches.clear();
    if (!pipelines.fluidSim || particleFrame.fluids.empty()) return false;
    vk::Context& c = *ctx_;
    PlanFluids(particleFrame.fluids, scene.environment.gravity, c.properties.limits.maxStorageBufferRange, ff,
               [&](entt::entity e) {
                   const uint32_t id = entt::to_integral(e);
                   if (std::find(fluidWarned.begin(), fluidWarned.end(), id) != fluidWarned.end()) return;
                   fluidWarned.push_back(id);
                   Log(LogLevel::Warn, "Fluids: entity %u's fluid needs more storage than the GPU allows; it is left out", id);
               });
    if (ff.dispatches.empty()) return false;

    const size_t recordBytes = ff.records.size() * sizeof(GpuFluid), shapeBytes = ff.shapes.size() * sizeof(glm::vec4);
    Grow(frame.fluidRecords, recordBytes, kNoBinding);
    Grow(frame.fluidShapes, shapeBytes, kNoBinding);
    // The state and the grid are rewritten every substep, so a grown buffer needs no copy.
    auto reserve = [&](vk::Buffer& buffer, VkDeviceSize need) {
        if (buffer.buffer && buffer.size >= need) return;
        DeferDestroy(buffer);
        buffer = c.CreateBuffer(std::max<VkDeviceSize>(65536, need + need / 2), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    };
    reserve(fluidState, VkDeviceSize(ff.state_vec4) * 16u);
    reserve(fluidGrid, VkDeviceSize(ff.grid_words) * 4u);
    if (!frame.fluidRecords.mapped || !frame.fluidShapes.mapped || !fluidState.buffer || !fluidGrid.buffer) {
        ff.dispatches.clear();
        return false;
    }
    std::memcpy(frame.fluidRecords.mapped, ff.records.data(), recordBytes);
    c.FlushBuffer(frame.fluidRecords);
    std::memcpy(frame.fluidShapes.mapped, ff.shapes.data(), shapeBytes);
    c.FlushBuffer(frame.fluidShapes);
    frame.fluidEntities = ff.entities;
    frame.fluidBodies = ff.bodies;
    frame.fluidStatsPending = true;
    const std::pair<uint32_t, VkBuffer> bound[4] = {{8, fluidState.buffer}, {9, frame.fluidRecords.buffer},
                                                    {10, fluidGrid.buffer}, {16, frame.fluidShapes.buffer}};
    for (const auto& [binding, buffer] : bound)
        WriteDescriptor(set, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
    return true;
}

void VkRenderer::DispatchFluids(VkCommandBuffer cmd) {
    if (fluidFrame.dispatches.empty()) return;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines.fluidSim);
    auto run = [&](uint32_t record, int32_t pass, uint32_t invocations, int32_t stats) {
        const FluidPush push{int32_t(record), pass, stats};
        vkCmdPushConstants(cmd, layouts.particlePipeline, kPushStages, 0, sizeof push, &push);
        vkCmdDispatch(cmd, std::max(1u, (invocations + 63u) / 64u), 1, 1);
        vk::MemoryBarrier(cmd, kCompute, kStorageRW, kCompute, kStorageRW);
    };
    for (const FluidDispatch& d : fluidFrame.dispatches) {
        run(d.record, 0, d.slots, 0);
        run(d.record, 1, d.table + 1u, 0);
        run(d.record, 2, d.slots, 0);
        run(d.record, 3, 64u, int32_t(d.table / 1024u));
        run(d.record, 4, d.slots, 0);
        for (int32_t i = 0; i < d.iterations; ++i) {
            run(d.record, 5, d.slots, 0);
            run(d.record, 6, d.slots, 0);
            run(d.record, 7, d.slots, 0);
        }
        run(d.record, 8, d.slots, d.last ? 1 : 0);
    }
}

} // namespace kx
