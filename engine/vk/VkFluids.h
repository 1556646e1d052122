#pragma once
// The GPU fluids on Vulkan as a pass of their own: the frame's records and shapes come from the
// shared fluid plan (render/FluidPlan); the pass keeps the state and grid buffers (device memory,
// rewritten every substep), each frame slot's records, shapes and whom they hold, records
// fluid_sph.comp's passes after the particle passes, and hands a slot's statistics to the fluid
// code when the slot comes round again. The renderer lends it the simulation pipeline, the
// particle layout and its buffer growth.
#include <cstdint>
#include <functional>
#include <vector>

#include "render/FluidPlan.h"
#include "render/ParticlePlan.h"
#include "scene/Entity.h"
#include "vk/Context.h"
#include "vk/PendingPipeline.h"

namespace kx {

class Scene;

namespace vk {

// The frame slots the pass keeps its records and shapes for.
constexpr uint32_t kFluidFrameSlots = 2;

// What the renderer lends the fluids.
struct FluidLending {
    const PendingPipeline* simulate = nullptr;   // fluid_sph.comp, read when a fluid is stepped (null: none)
    VkPipelineLayout layout = VK_NULL_HANDLE;    // the particle compute layout
    // A per-frame, host-written storage buffer made to hold at least `bytes`.
    std::function<void(Buffer& buffer, size_t bytes)> grow;
    std::function<void(const Buffer&)> deferBuffer;
};

class FluidPass {
public:
    void Init(Context& device, FluidLending lending);
    void Release();
    // A new level: no slot's statistics are waiting any more.
    void NewLevel();
    // Hands the slot's statistics, read back since it was last used, to the emitters.
    void ReadStats(uint32_t slot, Scene& scene);
    // The frame's records, shapes and buffers for the jobs, written into the particle set's
    // bindings 8, 9, 10 and 16; false when no fluid steps this frame.
    bool Prepare(uint32_t slot, Scene& scene, const std::vector<ParticleFluidJob>& jobs, VkDescriptorSet set);
    // The fluid passes Prepare planned, after the particle passes.
    void Dispatch(VkCommandBuffer cmd);

private:
    // One frame slot's records (their statistics after its simulation) and shapes, and which
    // fluids and bodies the records hold.
    struct Slot {
        Buffer records, shapes;
        std::vector<entt::entity> entities;
        std::vector<std::vector<uint32_t>> bodies;
        bool statsPending = false;
    };
    // The state and the grid are rewritten every substep, so a grown buffer needs no copy.
    void Reserve(Buffer& buffer, VkDeviceSize need);

    Context* device_ = nullptr;
    FluidLending lending_;
    FluidFrame plan;
    Buffer state, grid;
    Slot slots[kFluidFrameSlots];
    std::vector<uint32_t> warned;   // fluids already warned about
};

} // namespace vk
} // namespace kx
