#pragma once
// The GPU particles on Vulkan as a pass of their own: the rings, records and draw list come from
// the shared planner (render/ParticlePlan); the pass owns the particle pool and the sort's order
// buffer, records the simulation, the fluids' step, the keys and the bitonic sort into the frame
// (or the compute queue's commands), and draws the list's sprites and ribbons.
#include <cstdint>
#include <functional>
#include <memory>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "render/ParticlePlan.h"
#include "vk/Context.h"
#include "vk/PendingPipeline.h"

namespace kx {

class Scene;
class Texture;

namespace vk {

class FluidPass;
struct PerFrame;

// What the renderer lends the particles: a per-frame host buffer grown to hold `bytes` (and, unless
// `binding` is the renderer's no-binding, named by the frame's sets), a storage buffer bound into
// every frame slot's scene sets, one storage buffer written into a set, and a texture's slot.
struct ParticleLending {
    std::function<void(Buffer& buffer, size_t bytes, unsigned binding)> grow;
    unsigned noBinding = 0xFFFFFFFFu;
    std::function<void(uint32_t binding, VkBuffer buffer)> bindEverySlot;
    std::function<void(VkDescriptorSet set, uint32_t binding, VkBuffer buffer)> writeStorage;
    std::function<int32_t(const std::shared_ptr<Texture>& texture)> textureSlot;
};

// The frame's simulation: the slot's buffers, the scene and camera, the frame number, the
// catalogue's compute pipelines and the particle layouts, and the GPU fluids. The pipelines are
// read only by a frame with particles to simulate, sort or draw as ribbons: one without makes none.
struct ParticleSimulation {
    PerFrame* frame = nullptr;
    Scene* scene = nullptr;
    glm::vec3 camera{0.0f};
    int64_t frameNumber = 0;
    const PendingPipeline* simulate = nullptr;
    const PendingPipeline* keys = nullptr;
    const PendingPipeline* sort = nullptr;
    const PendingPipeline* ribbons = nullptr;            // the plain and additive ribbons: both are needed
    const PendingPipeline* additiveRibbons = nullptr;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    FluidPass* fluids = nullptr;
};

// The draw's pipelines and set: sprites and ribbons, plain and additive, each read by the first
// draw with it.
struct ParticleDrawing {
    VkDescriptorSet sceneSet = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    const PendingPipeline* particles = nullptr;
    const PendingPipeline* additiveParticles = nullptr;
    const PendingPipeline* ribbons = nullptr;
    const PendingPipeline* additiveRibbons = nullptr;
    bool fluidSurfaces = false;   // fluids drawn as surfaces this frame are left out
};

class ParticlePass {
public:
    static constexpr uint32_t kPoolUsage =
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

    // The pool (4096 particles) and the order buffer; the sets bind them at 12 and 13.
    void Init(Context& device, ParticleLending lending);
    void Release();
    // A new level: the planner's state and the draw list start again.
    void NewLevel();
    // Records the frame's particle simulation and sort and leaves the particle draw list; the
    // particles alive.
    int64_t Simulate(VkCommandBuffer cmd, const ParticleSimulation& in);
    // The draw list's sprites, then its ribbons, inside the current rendering; `soft` fades them
    // where they meet the scene depth (binding 16), which must then be read-only. The draws made.
    int32_t Draw(VkCommandBuffer cmd, const ParticleDrawing& drawing, bool soft);
    // The camera's near and far planes, for soft particles.
    void SetClip(glm::vec2 nearFar) { clip = nearFar; }

    const ParticleFrame& Frame() const { return frame; }
    ParticlePlanner& Planner() { return planner; }
    const Buffer& Pool() const { return pool; }
    const Buffer& Order() const { return order; }

private:
    // The pool grown (the device idle, its particles copied, binding 12 re-pointed) when no
    // range fits.
    void GrowPool(uint32_t oldCapacity, uint32_t newCapacity);
    // The simulation's passes, the fluids' and the sort, into the frame's or the compute queue's
    // command buffer.
    void RecordWork(VkCommandBuffer cmd, const ParticleSimulation& in, VkDescriptorSet set, bool fluids);
    // The slot's host buffers and the order buffer for this frame's plan; the live counts' bytes.
    size_t UploadFrame(const ParticleSimulation& in);

    Context* device_ = nullptr;
    ParticleLending lending_;
    Buffer pool, order;
    uint32_t orderBytes = 0;
    // The GPU particles' rings, records and draw list; the pool's capacity and free ranges are the
    // planner's slots.
    ParticlePlanner planner;
    ParticleFrame frame;
    glm::vec2 clip{0.1f, 1000.0f};
};

} // namespace vk
} // namespace kx
