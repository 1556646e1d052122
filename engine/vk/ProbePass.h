#pragma once
// The GI probes on Vulkan as a pass of their own: the probe volume planned each frame against the
// last frame's measured time, the atlases and the work buffer made for its layout, the counters
// read back a round of frames later, the four compute passes that trace the planned probes
// through the ray scene and blend them into the atlases, and the profiling floors
// (KX_GI_FLOORS=1). The renderer lends it the ray tracers' layout and sets; what the scene passes
// read of it comes back in a ProbeFrame.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <glm/vec3.hpp>

#include "render/Ddgi.h"
#include "render/RenderSettings.h"
#include "vk/Context.h"
#include "vk/PipelineBatch.h"

namespace kx {

struct RtParams;

namespace vk {

// The frame slots the pass keeps its counters' read-back for.
constexpr uint32_t kProbeFrameSlots = 2;

// The ray-tracing set's entries a probe pass binds: the atlases it reads, the image it writes,
// the work buffer and the parameter slot.
struct ProbeBindings {
    VkImageView irradiance = VK_NULL_HANDLE, distance = VK_NULL_HANDLE, offsets = VK_NULL_HANDLE;
    VkImageView written = VK_NULL_HANDLE;
    VkBuffer work = VK_NULL_HANDLE;
    uint32_t slot = 0;
};

// What the renderer lends the probes: the ray tracers' pipeline layout, its compute pipelines on
// that layout (a shader with extra defines, or none), one of this frame's ray-tracing sets, the
// deferred destruction of what the GPU may still read, and the atlases bound into every frame
// slot's set (bindings 22 to 24).
struct ProbeLending {
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::function<VkPipeline(const std::string& shader, const char* defines)> makeCompute;
    std::function<VkDescriptorSet(const ProbeBindings&)> set;
    std::function<void(const Image&)> deferImage;
    std::function<void(const Buffer&)> deferBuffer;
    std::function<void(VkImageView irradiance, VkImageView distance, VkImageView offsets)> bindAtlases;
};

// The frame's inputs to the probes' plan and passes.
struct ProbeInputs {
    glm::vec3 camera{0.0f};
    GiSettings settings;                    // with the relocation switch folded in
    bool hardware = false;                  // ray queries there: the layout and budget of hardware tracing
    const PendingPipeline* hardwareTrace = nullptr;   // read only by a frame that traces by ray queries
    bool topLevel = false;                  // this slot's top level is built
    bool limited = false;                   // the ray scene holds only the probes' surroundings
    int32_t instances = 0;                  // the ray scene's instances
    glm::vec3 sceneMin{-0.5f}, sceneMax{0.5f};   // the level's bounds
    bool split = false;                     // the probes' zone split into its steps (KX_GI_ZONES)
    uint32_t frameIndex = 0;
    const Buffer* counters = nullptr;       // this frame slot's counters, mapped
};

// What the probes tell the frame's later passes and its statistics.
struct ProbeFrame {
    bool ran = false;                       // the probes light this frame
    uint32_t counts[6] = {0, 0, 0, 0, 0, 0};   // moved, off, asleep, cache hits, misses, skipped
};

class ProbePass {
public:
    // The tracer, relocation and blend pipelines; the atlases wait for the first planned layout.
    void Init(Context& device, ProbeLending lending);
    // The same with the four pipelines queued on a batch the caller runs with its own, which
    // outlives the pass; SayIfUnmade() once it has run. Until then a frame asks the batch whether
    // they will be there and reads each only when it dispatches with it.
    void Init(Context& device, ProbeLending lending, PipelineBatch& batch);
    void SayIfUnmade() const;
    void Release();
    // The frame's start, the probes unlit: false when the pipelines can't be made (none is made
    // here). `ownCommands`: they go on the frame's second command buffer (a compute queue, whose
    // reads the queues' semaphores order). The camera becomes the centre the ray scene is limited
    // round.
    bool Start(const glm::vec3& camera, bool ownCommands);
    // A frame without probes.
    void Skip() { ran = false; }
    // Plans the frame and makes the atlases for a new layout: false when nothing is traced this
    // frame (no pipelines, no scene, no probes, or the atlases not made).
    bool Prepare(VkCommandBuffer cmd, const ProbeInputs& inputs);
    // The probes' description in a ray-traced pass's parameters.
    void FillParams(RtParams& p) const;
    // The three kinds of pass's parameter slots (mapped), from `p` with the renderer's lamps and light.
    void WriteParams(uint8_t* slots, RtParams p) const;
    // The counters and the work list, then the passes: the probes' frame.
    ProbeFrame Record(VkCommandBuffer cmd, const ProbeInputs& inputs);
    // KX_GI_FLOORS=1, after the probes' zone: the frame's rays traced bare by the frame's own
    // tracer (and, with `topLevel`, by the other), the top level built again into a spare one (`buildTop`, when `topLevel`) and the
    // update again by bare programs.
    void RecordFloors(VkCommandBuffer cmd, bool topLevel, const std::function<void(VkCommandBuffer)>& buildTop);

    bool Ran() const { return ran; }
    bool OwnCommands() const { return ownCommands; }
    const DdgiVolume& Volume() const { return volume; }
    const glm::vec3& Centre() const { return centre; }
    const Image& Irradiance() const { return irradianceAtlas; }
    const Image& Distance() const { return distanceAtlas; }
    const Image& Offsets() const { return offsets; }

private:
    // Once their batch is done: all four made.
    bool Made() const { return trace && relocate && irradiance && distance; }
    // All four made or to be made from programs that compile; none is made or waited for.
    bool Usable();
    bool Usable(const PendingPipeline& pipeline);
    // True when the layout changed.
    bool Plan(const ProbeInputs& inputs);
    // False: not made, tried again next frame.
    bool MakeAtlases(VkCommandBuffer cmd, bool hardware);
    void ClearAtlases(VkCommandBuffer cmd);
    void UploadWork(VkCommandBuffer cmd, const ProbeInputs& inputs);
    void Dispatch(VkCommandBuffer cmd, const ProbeInputs& inputs);
    // The tracer this frame's rays go through, the only one of the two read.
    VkPipeline Tracer(const ProbeInputs& inputs);
    // One pass: the atlases read, `written` written, the parameters of `slot`.
    void DispatchOne(VkCommandBuffer cmd, VkPipeline pipe, uint32_t slot, const Image& written, uint32_t x, uint32_t y);
    // The frame's rays traced bare by ray queries or by the walk of the ray scene, timed as `zone`.
    void TraceBare(VkCommandBuffer cmd, bool byQueries, const char* zone);
    bool MakeFloorImages(VkCommandBuffer cmd);

    Context* device_ = nullptr;
    PipelineBatch* batch_ = nullptr;        // the batch the four were queued on (null: made by Init)
    ProbeLending lending_;
    DdgiVolume volume;
    // Made with the renderer's catalogue: reading one waits until it is (vk/PendingPipeline.h).
    PendingPipeline trace = VK_NULL_HANDLE, relocate = VK_NULL_HANDLE, irradiance = VK_NULL_HANDLE,
                    distance = VK_NULL_HANDLE;
    Image irradianceAtlas, distanceAtlas, offsets;
    Buffer work;
    uint32_t frame = 0;
    uint32_t counts[6] = {0, 0, 0, 0, 0, 0};
    bool countersHold[kProbeFrameSlots] = {};
    bool ran = false;
    glm::vec3 centre{0.0f};                 // the camera position of the last update (the ray scene's limit)
    bool ownCommands = false;
    bool classify = false, relocation = false;   // the last plan's settings
    bool tracedByQueries = false;           // the last trace went through ray queries
    VkPipeline bareTrace = VK_NULL_HANDLE, bareWalk = VK_NULL_HANDLE, bareIrradiance = VK_NULL_HANDLE,
               bareDistance = VK_NULL_HANDLE;
    Image floorIrradiance, floorDistance, floorOffsets;
};

} // namespace vk
} // namespace kx
