// GPU buffers and images, deferred destruction, immediate submissions and uploads.
#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>
#include <cstring>

#include <vk_mem_alloc.h>

#include "base/Log.h"
#include "vk/Compat.h"
#include "vk/Context.h"

namespace kx::vk {

namespace {
// The kernel makes the pages writable at once (Linux 5.14 on; older kernels refuse the advice).
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
// Used when the system headers don't define the constant, so a program built against them can
// still ask a newer kernel. A kernel that refuses it just returns an error, which PrefaultMapped
// ignores.
constexpr int kPopulateWrite = 23;
#endif
} // namespace

// Records one barrier for the given layers and mips. An old layout of UNDEFINED lets the driver
// drop the contents, so pass the real layout whenever the pixels must survive.
void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout oldLayout, VkImageLayout newLayout,
                  VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess, VkPipelineStageFlags2 dstStage,
                  VkAccessFlags2 dstAccess, VkImageAspectFlags aspect, uint32_t baseLayer, uint32_t layerCount,
                  uint32_t baseMip, uint32_t mipCount) {
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = srcStage;
    b.srcAccessMask = srcAccess;
    b.dstStageMask = dstStage;
    b.dstAccessMask = dstAccess;
    b.oldLayout = oldLayout;
    b.newLayout = newLayout;
    // No change of queue ownership: resources shared between queue families are created with
    // concurrent sharing instead.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, baseMip, mipCount, baseLayer, layerCount};
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &di);
}

// Source and destination name the same stages and accesses, so one call serves both directions,
// from drawing to sampling and back. It doesn't cover compute or transfer work; use ImageBarrier
// for that.
void ColourLayout(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
    ImageBarrier(cmd, image, from, to,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
}

// Orders memory access for all resources at once and changes no image layout.
void MemoryBarrier(VkCommandBuffer cmd, VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess,
                   VkPipelineStageFlags2 dstStage, VkAccessFlags2 dstAccess) {
    VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    b.srcStageMask = srcStage;
    b.srcAccessMask = srcAccess;
    b.dstStageMask = dstStage;
    b.dstAccessMask = dstAccess;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &di);
}

// Starts dynamic rendering with a single colour target and no depth. The image must already be in
// the colour attachment layout, `clear` matters only when `load` asks for a clear, and the caller
// has to end the rendering.
void BeginColourRendering(VkCommandBuffer cmd, VkImageView view, VkExtent2D extent, VkAttachmentLoadOp load,
                          VkClearColorValue clear) {
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = view;
    a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a.loadOp = load;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.clearValue.color = clear;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, extent};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &a;
    vkCmdBeginRendering(cmd, &ri);
}

// Returns an empty Buffer on failure, so callers test `buffer`. The result must go back through
// DestroyBuffer.
Buffer Context::CreateBuffer(VkDeviceSize size, VkBufferUsageFlags usage, bool hostVisible, VkDeviceSize minAlignment) {
    Buffer out;
    // Vulkan forbids buffers of size zero. The raised size is also the one reported: the
    // renderer's 8-byte exposure readback has size 16.
    size = std::max<VkDeviceSize>(size, 16);
    // Memory the CPU isn't promised a mapping for is filled by copies from a staging buffer, which
    // need this usage.
    if (!hostVisible) usage |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = usage;
    // With a separate compute queue, both families may use the buffer without ownership transfers.
    if (asyncCompute) {
        bi.sharingMode = VK_SHARING_MODE_CONCURRENT;
        bi.queueFamilyIndexCount = 2;
        bi.pQueueFamilyIndices = queueFamilies;
    }
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    // The usage decides the kind of mapping. A copy destination is taken as something the CPU
    // reads back, so it gets random access; anything else, such as a staging buffer, gets memory
    // meant for writing in order, where reads can be very slow.
    if (hostVisible)
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | ((usage & VK_BUFFER_USAGE_TRANSFER_DST_BIT)
                                                            ? VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT
                                                            : VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT);
    VmaAllocationInfo info{};
    VkResult r = minAlignment > 0
        ? vmaCreateBufferWithAlignment(allocator, &bi, &ai, minAlignment, &out.buffer, &out.allocation, &info)
        : vmaCreateBuffer(allocator, &bi, &ai, &out.buffer, &out.allocation, &info);
    if (!Check(r, "creating a buffer")) return Buffer{};
    // Null doesn't prove the memory is out of the CPU's reach: VMA may still have chosen a
    // mappable type, which WritesInPlace looks for.
    out.mapped = hostVisible ? info.pMappedData : nullptr;
    out.size = size;
    return out;
}

// Makes CPU writes visible to the GPU where the memory isn't coherent; on coherent memory VMA does
// nothing.
void Context::FlushBuffer(const Buffer& b, VkDeviceSize offset, VkDeviceSize size) {
    if (b.allocation) vmaFlushAllocation(allocator, b.allocation, offset, size);
}

// The opposite direction: call it after the GPU has finished writing and before the CPU reads the
// mapping.
void Context::InvalidateBuffer(const Buffer& b, VkDeviceSize offset, VkDeviceSize size) {
    if (b.allocation) vmaInvalidateAllocation(allocator, b.allocation, offset, size);
}

// Destroys at once, so no pending GPU work may use the buffer. The view goes before the buffer it
// looks into. Resetting the struct makes a second call do nothing and clears the stale mapping.
void Context::DestroyBuffer(Buffer& b) {
    if (b.texels) vkDestroyBufferView(device, b.texels, nullptr);
    if (b.buffer) vmaDestroyBuffer(allocator, b.buffer, b.allocation);
    b = Buffer{};
}

// A buffer together with the view through which shaders fetch it as texels. If the view fails, the
// buffer is still returned, with `texels` null.
Buffer Context::CreateTexelBuffer(VkDeviceSize size, bool hostVisible, VkFormat format) {
    Buffer b = CreateBuffer(size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
                                      VK_BUFFER_USAGE_TRANSFER_DST_BIT, hostVisible);
    if (!b.buffer) return b;
    VkBufferViewCreateInfo vi{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
    vi.buffer = b.buffer;
    vi.format = format;
    // Two texel sizes are known: 16 bytes for four floats and 4 for anything else, so another
    // format must also be 4 bytes wide. The range is cut to whole texels: 100 bytes at 16 each
    // give 6 texels and a range of 96.
    const VkDeviceSize texel = format == VK_FORMAT_R32G32B32A32_SFLOAT ? 16 : 4;
    // A device reads at most maxTexelBufferElements texels through one view (65,536 at the least).
    vi.range = std::min<VkDeviceSize>(b.size / texel, properties.limits.maxTexelBufferElements) * texel;
    if (vkCreateBufferView(device, &vi, nullptr, &b.texels) != VK_SUCCESS) b.texels = VK_NULL_HANDLE;
    return b;
}

// Covers mips from level 0. A depth format has to be in the list below to get the depth aspect;
// for the one with stencil the view shows depth alone, since a sampled view may name just one of
// the two. The caller owns the view.
VkImageView Context::CreateImageView(VkImage image, VkFormat format, VkImageViewType type, uint32_t baseLayer,
                                     uint32_t layerCount, uint32_t levelCount) {
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = image;
    vi.viewType = type;
    vi.format = format;
    const bool depth = format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D24_UNORM_S8_UINT ||
                       format == VK_FORMAT_D16_UNORM;
    vi.subresourceRange = {VkImageAspectFlags(depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0,
                           levelCount, baseLayer, layerCount};
    VkImageView view = VK_NULL_HANDLE;
    if (vkCreateImageView(device, &vi, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
    return view;
}

Image Context::CreateImage(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage, uint32_t mipLevels,
                           uint32_t layers, VkImageViewType viewType, VkSampleCountFlagBits samples,
                           VkImageCreateFlags flags, bool concurrent) {
    Image out;
    // For a 3D image `layers` is the depth. 64 by 64 with 32 layers becomes an extent of 64, 64,
    // 32 with one array layer, and the view covers that one layer. The returned Image still
    // reports 32 as its layers.
    const bool is3d = viewType == VK_IMAGE_VIEW_TYPE_3D;
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.flags = flags;
    ii.imageType = is3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {width, height, is3d ? layers : 1};
    ii.mipLevels = mipLevels;
    ii.arrayLayers = is3d ? 1 : layers;
    ii.samples = samples;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Images stay exclusive to one queue family unless the caller asks, since sharing can cost the
    // driver its compression.
    if (concurrent && asyncCompute) {
        ii.sharingMode = VK_SHARING_MODE_CONCURRENT;
        ii.queueFamilyIndexCount = 2;
        ii.pQueueFamilyIndices = queueFamilies;
    }
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    // Starts as an error, so an image that isn't transient goes straight to the ordinary
    // allocation below, and a transient one reaches it only if lazy memory was refused.
    VkResult r = VK_ERROR_UNKNOWN;
    if (usage & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT) {
        VmaAllocationCreateInfo lazy = ai;
        lazy.usage = VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED;
        r = vmaCreateImage(allocator, &ii, &lazy, &out.image, &out.allocation, nullptr);
        // Static, so the message appears once for the whole process, however many transient images
        // are made.
        static bool logged = false;
        if (!logged)
            Log(LogLevel::Info, "Vulkan: MSAA's samples %s",
                r == VK_SUCCESS ? "in lazily allocated memory (transient: kept in the tile)"
                                : "in ordinary memory (this GPU has no lazily allocated memory)");
        logged = true;
    }
    if (r != VK_SUCCESS) r = vmaCreateImage(allocator, &ii, &ai, &out.image, &out.allocation, nullptr);
    if (!Check(r, "creating an image")) return Image{};
    out.view = CreateImageView(out.image, format, viewType, 0, is3d ? 1 : layers, mipLevels);
    out.format = format;
    out.width = width;
    out.height = height;
    out.mip_levels = mipLevels;
    out.layers = layers;
    out.depth = is3d ? layers : 1;
    out.samples = samples;
    if (samples != VK_SAMPLE_COUNT_1_BIT) Compat::RecordViewSamples(out.view, samples);
    return out;
}

// Like DestroyBuffer: immediate, view first, and harmless on an empty Image.
void Context::DestroyImage(Image& image) {
    if (image.view) vkDestroyImageView(device, image.view, nullptr);
    if (image.image) vmaDestroyImage(allocator, image.image, image.allocation);
    image = Image{};
}

// One push constant range starts at byte 0. vkCmdPushConstants has to name the same stages as this
// range. With pushBytes at 0 the range is left out, because Vulkan doesn't allow an empty one.
VkPipelineLayout Context::CreatePipelineLayout(const std::vector<VkDescriptorSetLayout>& sets, uint32_t pushBytes) {
    VkPushConstantRange range{0x3F, 0, pushBytes};
    VkPipelineLayoutCreateInfo li{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    li.setLayoutCount = uint32_t(sets.size());
    li.pSetLayouts = sets.data();
    li.pushConstantRangeCount = pushBytes > 0 ? 1 : 0;
    li.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (vkCreatePipelineLayout(device, &li, nullptr, &layout) != VK_SUCCESS) return VK_NULL_HANDLE;
    return layout;
}

// Files the work under the current frame's slot. It runs after this call has returned, so the
// function must own what it captures; references to locals would dangle.
void Context::Defer(std::function<void()> fn) { frames[frameIndex].deferred.push_back(std::move(fn)); }

// Records, submits and waits, so when it returns the GPU has finished, and the callback may
// capture locals by reference. The wait makes it costly inside a frame. If no command buffer can
// be had, the callback never runs.
void Context::SubmitNow(const std::function<void(VkCommandBuffer)>& fn) {
    SubmitUploads();   // what the batch holds goes first: this work may read it
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = immediatePool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (!Check(vkAllocateCommandBuffers(device, &ai, &cmd), "allocating a command buffer")) return;
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &bi);
    fn(cmd);
    vkEndCommandBuffer(cmd);
    SubmitAndWait(cmd);
    vkFreeCommandBuffers(device, immediatePool, 1, &cmd);
}

// Uses the one immediate fence, which must be unsignalled on entry and is reset before returning,
// so two calls must not overlap. A failed submission leaves the fence as it was and skips the
// wait, which would otherwise never end.
bool Context::SubmitAndWait(VkCommandBuffer cmd) {
    VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cbi.commandBuffer = cmd;
    VkSubmitInfo2 s{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    s.commandBufferInfoCount = 1;
    s.pCommandBufferInfos = &cbi;
    if (!Check(vkQueueSubmit2(graphicsQueue, 1, &s, immediateFence), "vkQueueSubmit2")) return false;
    vkWaitForFences(device, 1, &immediateFence, VK_TRUE, UINT64_MAX);
    vkResetFences(device, 1, &immediateFence);
    return true;
}

// Batches nest: uploads recorded between the outermost Begin and End share one submission instead
// of waiting one by one.
void Context::BeginUploads() { ++uploadBatch.depth; }

void Context::EndUploads() {
    // An End without a Begin is ignored; otherwise the depth would drop below zero. With two
    // Begins, the first End lowers the depth to 1 and submits nothing, and the second submits.
    if (uploadBatch.depth == 0) return;
    if (--uploadBatch.depth == 0) SubmitUploads();
}

// The staging buffers are destroyed only after the wait, as the copies read from them. The depth
// is left alone, so this can run in the middle of a batch and the next upload simply opens a new
// command buffer.
void Context::SubmitUploads() {
    UploadBatchState& batch = uploadBatch;
    if (batch.cmd) {
        vkEndCommandBuffer(batch.cmd);
        SubmitAndWait(batch.cmd);
        vkFreeCommandBuffers(device, immediatePool, 1, &batch.cmd);
        batch.cmd = VK_NULL_HANDLE;
    }
    for (Buffer& staging : batch.staging) DestroyBuffer(staging);
    batch.staging.clear();
    batch.buffers.clear();
    batch.bytes = 0;
}

// Remembers that recorded but unsubmitted commands use this buffer. When the batch has just been
// submitted there is no command buffer, the copy is already done, and nothing needs noting.
void Context::NoteBatchBuffer(VkBuffer buffer) {
    if (uploadBatch.cmd) uploadBatch.buffers.push_back(buffer);
}

// The batch's command buffer, begun at its first upload; after that, a barrier between transfers
// keeps the uploads in their order where two write the same bytes (a range filled twice, a
// buffer copied once grown). False when no command buffer could be had.
bool Context::OpenUploadCommands() {
    UploadBatchState& batch = uploadBatch;
    if (batch.cmd) {
        VkMemoryBarrier2 order{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        order.srcStageMask = order.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
        order.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        order.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_TRANSFER_READ_BIT;
        VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        di.memoryBarrierCount = 1;
        di.pMemoryBarriers = &order;
        vkCmdPipelineBarrier2(batch.cmd, &di);
        return true;
    }
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = immediatePool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (!Check(vkAllocateCommandBuffers(device, &ai, &batch.cmd), "allocating a command buffer")) {
        // SubmitUploads and NoteBatchBuffer take a non-null handle as an open batch.
        batch.cmd = VK_NULL_HANDLE;
        return false;
    }
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(batch.cmd, &bi);
    return true;
}

// Takes over the staging buffer on each path: destroyed after an immediate submission, destroyed
// unused if no commands could be opened, or kept by the batch until it is submitted.
void Context::RecordUpload(const std::function<void(VkCommandBuffer)>& fn, Buffer& staging) {
    UploadBatchState& batch = uploadBatch;
    if (batch.depth == 0) {
        SubmitNow(fn);
        DestroyBuffer(staging);
        return;
    }
    if (!OpenUploadCommands()) {
        DestroyBuffer(staging);
        return;
    }
    // The callback runs now and only the GPU copy comes later, so it may still read the caller's
    // locals, the staging handle among them.
    fn(batch.cmd);
    batch.bytes += size_t(staging.size);
    batch.staging.push_back(staging);
    // Emptied so the caller's Staging destructor finds nothing to destroy while the batch still
    // needs the buffer.
    staging = Buffer{};
    // Caps the staging memory a long batch can hold: at the limit it is submitted and waited for,
    // and the batch then goes on.
    if (batch.bytes >= kUploadBatchBytes) SubmitUploads();
}

// Inside a batch this only records the copy, so both buffers must live until the batch is
// submitted. Both are noted, which stops a direct CPU write from overtaking the copy.
void Context::CopyBuffer(const Buffer& from, const Buffer& to, const VkBufferCopy& region) {
    const auto copy = [&](VkCommandBuffer cmd) { vkCmdCopyBuffer(cmd, from.buffer, to.buffer, 1, &region); };
    if (uploadBatch.depth == 0) {
        SubmitNow(copy);
        return;
    }
    if (!OpenUploadCommands()) return;
    copy(uploadBatch.cmd);
    NoteBatchBuffer(from.buffer);
    NoteBatchBuffer(to.buffer);
}

bool Context::WritesInPlace(const Buffer& b, size_t size, size_t offset) const {
    // The offset is tested first so the subtraction can't wrap, and subtracting avoids an overflow
    // in offset + size. With a buffer of 100 bytes and an offset of 60, 40 remain, so a size of 50
    // is refused.
    if (!mapped_uploads || !b.buffer || !b.allocation || offset > b.size || size > b.size - offset) return false;
    VkMemoryPropertyFlags flags = 0;
    vmaGetAllocationMemoryProperties(allocator, b.allocation, &flags);
    // Coherence is required as well as visibility because WriteMapped doesn't flush.
    constexpr VkMemoryPropertyFlags kWanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    if ((flags & kWanted) != kWanted) return false;
    // A CPU write takes effect before the batch's commands run. If the batch copies into this
    // buffer it could overwrite the newer bytes, and if it copies from it, it would read them too
    // early; such writes are staged to keep their order.
    const std::vector<VkBuffer>& used = uploadBatch.buffers;
    return std::find(used.begin(), used.end(), b.buffer) == used.end();
}

// A host write through the buffer's own mapping, or one made for it; false (the caller stages
// it) when the buffer can't take it or can't be mapped.
bool Context::WriteMapped(Buffer& destination, const void* data, size_t size, size_t offset) {
    if (!WritesInPlace(destination, size, offset)) return false;
    // Buffers created host-visible carry a lasting mapping. Others that landed in memory the CPU
    // can reach are mapped just for this copy and unmapped after it.
    void* at = destination.mapped;
    if (!at && !Check(vmaMapMemory(allocator, destination.allocation, &at), "mapping a buffer")) return false;
    std::memcpy(static_cast<uint8_t*>(at) + offset, data, size);
    if (!destination.mapped) vmaUnmapMemory(allocator, destination.allocation);
    return true;
}

// Makes the kernel supply the buffer's pages in one go, so that later writes don't fault on them
// page by page. It's only a speed-up: a buffer that can't be written in place is skipped, and a
// failure changes nothing.
void Context::PrefaultMapped(const Buffer& b) {
    if (!WritesInPlace(b, size_t(b.size), 0)) return;
    void* at = b.mapped;
    if (!at && vmaMapMemory(allocator, b.allocation, &at) != VK_SUCCESS) return;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    // madvise wants a start on a page boundary, so the address is rounded down: with 4096-byte
    // pages, 0x5010 becomes 0x5000. The length is then counted from there, so the end of the
    // buffer is still covered.
    const uintptr_t first = reinterpret_cast<uintptr_t>(at) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(at) + uintptr_t(b.size);
    madvise(reinterpret_cast<void*>(first), end - first, kPopulateWrite);
    if (!b.mapped) vmaUnmapMemory(allocator, b.allocation);
}

// Writes straight into the buffer when possible and stages the data otherwise. The direct path
// doesn't wait for the GPU, so the range must be one that no submitted work still uses; for bytes
// in use, call Upload.
void Context::UploadNewRange(Buffer& destination, const void* data, size_t size, size_t offset) {
    if (size == 0 || WriteMapped(destination, data, size, offset)) return;
    Upload(destination, data, size, offset);
}

// The buffer must have been created with the device address usage, which CreateBuffer doesn't add
// by itself.
VkDeviceAddress Context::DeviceAddress(const Buffer& b) {
    VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    info.buffer = b.buffer;
    return vkGetBufferDeviceAddress(device, &info);
}

// Adds up the device-local heaps and ignores the rest. With device-local heaps of 8 GB and 256 MB
// beside 16 GB of system memory, the 16 GB don't count.
void Context::MemoryUsage(uint64_t& budget, uint64_t& usage) {
    budget = usage = 0;
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(allocator, budgets);
    const VkPhysicalDeviceMemoryProperties* mp = nullptr;
    vmaGetMemoryProperties(allocator, &mp);
    for (uint32_t i = 0; i < mp->memoryHeapCount; ++i)
        if (mp->memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
            budget += budgets[i].budget;
            usage += budgets[i].usage;
        }
}

namespace {

// A staging buffer that goes when its scope ends unless an upload took it (then it is empty).
struct Staging {
    Context& ctx;
    Buffer buffer;
    // Creation can fail and leave the buffer empty, so users test it before writing through the
    // mapping.
    Staging(Context& c, size_t size) : ctx(c) {
        buffer = ctx.CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    }
    ~Staging() { ctx.DestroyBuffer(buffer); }
};

} // namespace

// The data is copied into staging memory before this returns, so the caller may free it at once.
// The destination must live on until an open batch is submitted.
void Context::Upload(Buffer& destination, const void* data, size_t size, size_t offset) {
    if (size == 0) return;
    Staging staging(*this, size);
    if (!staging.buffer.buffer) return;
    std::memcpy(staging.buffer.mapped, data, size);
    // Staging memory needn't be coherent; without the flush the GPU might copy old bytes.
    vmaFlushAllocation(allocator, staging.buffer.allocation, 0, VK_WHOLE_SIZE);
    const VkBuffer from = staging.buffer.buffer, to = destination.buffer;
    RecordUpload([&](VkCommandBuffer cmd) {
        VkBufferCopy region{0, offset, size};
        vkCmdCopyBuffer(cmd, from, to, 1, &region);
    }, staging.buffer);
    NoteBatchBuffer(to);
}

// Replaces the whole image, whose old contents are dropped, and leaves it ready for sampling in
// fragment shaders. `levels` and `sizes` run in parallel from the largest mip down. With
// generateMips, level 0 is enough and the others are made from it on the GPU.
void Context::UploadImage(Image& image, const std::vector<const void*>& levels, const std::vector<size_t>& sizes,
                          bool generateMips) {
    size_t total = 0;
    for (size_t s : sizes) total += s;
    Staging staging(*this, total);
    if (!staging.buffer.buffer) return;
    std::vector<VkBufferImageCopy> regions;
    size_t offset = 0;
    for (size_t i = 0; i < levels.size() && i < sizes.size(); ++i) {
        std::memcpy(static_cast<uint8_t*>(staging.buffer.mapped) + offset, levels[i], sizes[i]);
        VkBufferImageCopy r{};
        r.bufferOffset = offset;
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, uint32_t(i), 0, 1};
        // Each level halves the one before but never falls below 1: level 7 of a 256 by 64 image
        // is 2 by 1, because 64 >> 7 would be 0.
        r.imageExtent = {std::max(image.width >> i, 1u), std::max(image.height >> i, 1u), image.depth};
        regions.push_back(r);
        offset += sizes[i];
    }
    vmaFlushAllocation(allocator, staging.buffer.allocation, 0, VK_WHOLE_SIZE);
    RecordUpload([&](VkCommandBuffer cmd) {
        ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        vkCmdCopyBufferToImage(cmd, staging.buffer.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               uint32_t(regions.size()), regions.data());
        if (!generateMips || image.mip_levels <= 1) {
            ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
            return;
        }
        // Each pass turns level i - 1 into a copy source, shrinks it into level i, and then
        // releases it for sampling. With 3 levels, the first pass makes 1 from 0 and the second
        // makes 2 from 1. The barrier before the blit also makes it wait until level i - 1 has
        // been written.
        for (uint32_t i = 1; i < image.mip_levels; ++i) {
            ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                         VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, i - 1, 1);
            VkImageBlit blit{};
            blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i - 1, 0, 1};
            blit.srcOffsets[1] = {int32_t(std::max(image.width >> (i - 1), 1u)), int32_t(std::max(image.height >> (i - 1), 1u)), 1};
            blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
            blit.dstOffsets[1] = {int32_t(std::max(image.width >> i, 1u)), int32_t(std::max(image.height >> i, 1u)), 1};
            // Linear filtering averages the texels while halving; the image's format has to
            // support linear blits on this device.
            vkCmdBlitImage(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image.image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
            ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, i - 1, 1);
        }
        // The last level was written but never read as a source, so it's still in the transfer
        // destination layout and needs its own barrier.
        ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, image.mip_levels - 1, 1);
    }, staging.buffer);
}

// Replaces mip 0 of one array layer and leaves the other layers as they are. The image must
// already be in the shader read-only layout, as after ClearLayers or UploadImage, because the
// first barrier names that as the old layout. `data` must cover the full width and height.
void Context::UploadLayer(Image& image, uint32_t layer, const void* data, size_t size) {
    Staging staging(*this, size);
    if (!staging.buffer.buffer) return;
    std::memcpy(staging.buffer.mapped, data, size);
    vmaFlushAllocation(allocator, staging.buffer.allocation, 0, VK_WHOLE_SIZE);
    RecordUpload([&](VkCommandBuffer cmd) {
        ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, layer, 1);
        VkBufferImageCopy r{};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
        r.imageExtent = {image.width, image.height, 1};
        vkCmdCopyBufferToImage(cmd, staging.buffer.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
        ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, layer, 1);
    }, staging.buffer);
}

// Sets every mip and layer to zero and leaves the image readable, so layers can be sampled before
// UploadLayer fills them. It goes through SubmitNow, so it waits for the GPU and first submits any
// open batch.
void Context::ClearLayers(Image& image) {
    SubmitNow([&](VkCommandBuffer cmd) {
        ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        VkClearColorValue zero{};
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
        vkCmdClearColorImage(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
        ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    });
}

} // namespace kx::vk
