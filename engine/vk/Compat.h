#pragma once
// The feature emulation layer: on devices without synchronization2, dynamic rendering or the
// dynamic cull mode and front face, entries of volk's function table are replaced by functions
// that do the same work with Vulkan 1.0 calls. The renderer always calls the modern names.
#include <cstdint>

#include <volk.h>

namespace kx::vk::Compat {

// Five signed values describing one attachment of a render pass.
struct AttachmentDesc {
    int32_t format = 0;
    int32_t loadOp = 0;
    int32_t storeOp = 0;
    int32_t layout = 0;
    int32_t samples = 1;
};

void Install(VkDevice device, bool emulateDynamicRendering, bool emulateSynchronization2, bool emulateCullMode);
void RecordViewSamples(VkImageView view, VkSampleCountFlagBits samples);
void Shutdown();

// What the layer has made so far (for the start-up statistics and for tests).
struct Stats {
    int32_t pipelines = 0;
    double pipelineMs = 0;
    size_t renderPasses = 0;
    size_t framebuffers = 0;
    size_t variantEntries = 0;
};
Stats GetStats();
bool Installed();

// The narrowing of synchronization2 masks to Vulkan 1.0 ones.
VkPipelineStageFlags NarrowStages(VkPipelineStageFlags2 stages);
VkAccessFlags NarrowAccess(VkAccessFlags2 access);

} // namespace kx::vk::Compat
