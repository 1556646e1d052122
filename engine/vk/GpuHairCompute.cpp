// GPU compute for hair: the compute system over the renderer's device and allocator, its queue
// on the graphics family, and the watch that keeps the first failed Vulkan call.
#include "vk/GpuHairCompute.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include <vk_mem_alloc.h>

#include "base/Log.h"
#include "vk/Context.h"

namespace kx {

namespace {

// ---- the watch over the compute's Vulkan calls (process-wide: the first failure is never
// forgotten, whichever system made it)

struct Watch {
    bool failed = false;
    char text[64] = {};
    // Counts down in Watched and comes to rest at -1, so an armed failure strikes once.
    int fail_in = -1;   // calls until the armed failure (-1: none)
};

Watch& TheWatch() {
    static Watch watch;
    return watch;
}

// The result of a Vulkan call of the compute, after the test hook had its say: the first
// negative one is kept and logged.
VkResult Watched(VkResult result, const char* function) {
    Watch& w = TheWatch();
    // Armed with 2, two calls keep their own result and the third is replaced. The real call has
    // already run by then, so its object may exist although the result says it failed.
    if (w.fail_in >= 0 && w.fail_in-- == 0) result = VK_ERROR_DEVICE_LOST;
    // Vulkan's errors are negative; positive codes pass through unrecorded. Later errors still go
    // back to the caller, but they neither overwrite the text nor log again, so the first cause
    // stays readable.
    if (result < 0 && !w.failed) {
        w.failed = true;
        std::snprintf(w.text, sizeof w.text, "%s: %d", function, int(result));
        Log(LogLevel::Error, "GPU hair: %s failed (%d)", function, int(result));
    }
    return result;
}

// ---- the compute system

constexpr std::uint32_t kBindings = 10;         // storage buffers a shader may bind
// Vulkan guarantees at least this much push constant space, so the range in MakePipeline fits
// every device.
constexpr std::uint32_t kPushBytes = 128;
constexpr std::uint32_t kSetsPerSubmission = 256;

// Owns one compute pipeline with its layouts and borrows the device, which must outlive it. The
// destructor doesn't wait for the GPU, so a shader has to live until the submissions that use it
// have finished.
class ShaderVk final : public GpuShader {
public:
    explicit ShaderVk(VkDevice device) : device(device) {}
    ~ShaderVk() override {
        // Handles can be null here: MakePipeline may have stopped halfway, and what it had made by
        // then is released by this destructor.
        if (pipeline) vkDestroyPipeline(device, pipeline, nullptr);
        if (layout) vkDestroyPipelineLayout(device, layout, nullptr);
        if (set_layout) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    }
    VkDevice device;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

// Makes buffers and shaders. A GpuBuffer is a plain record of handle, offset and size; the
// ownership lies in allocations_, keyed by the handle, so a record whose handle isn't in the map
// is ignored by map, unmap and free.
class ComputeSystemVma final : public GpuCompute {
public:
    ComputeSystemVma(vk::Context& context, VmaAllocator allocator) : context_(&context), allocator_(allocator) {}
    ~ComputeSystemVma() override {
        // Buffers nobody freed go here at once, without the deferral, so the GPU must be done with
        // them.
        for (auto& [buffer, allocation] : allocations_) vmaDestroyBuffer(allocator_, buffer, allocation);
    }

    bool CreateBuffer(std::uint64_t size, GpuMemory memory, GpuBuffer& out) override;
    void FreeBuffer(GpuBuffer& buffer) override;
    void* MapBuffer(const GpuBuffer& buffer) override;
    void UnmapBuffer(const GpuBuffer& buffer) override;
    std::unique_ptr<GpuShader> CreateShader(const char* name) override;
    const char* ErrorText() const override { return error_.c_str(); }

    // Whether a freed buffer waits for the frame in flight to retire (off once no more frames
    // are going to retire).
    void SetDeferredFree(bool deferred) { deferred_free_ = deferred; }
    size_t Held() const { return allocations_.size(); }
    vk::Context& Device() const { return *context_; }
    void Fail(std::string why) { error_ = std::move(why); }

private:
    VmaAllocation Find(const GpuBuffer& buffer) const {
        // A zero handle finds nothing, as CreateBuffer enters a buffer after it was made
        // successfully.
        const auto it = allocations_.find(reinterpret_cast<VkBuffer>(buffer.handle));
        return it == allocations_.end() ? nullptr : it->second;
    }
    bool MakePipeline(ShaderVk& shader, VkShaderModule module);

    bool deferred_free_ = true;
    vk::Context* context_;
    VmaAllocator allocator_;
    std::unordered_map<VkBuffer, VmaAllocation> allocations_;
    std::string error_;
};

// Readback memory needn't be coherent, which is why MapBuffer invalidates and UnmapBuffer flushes;
// on coherent memory both have no effect.
VkMemoryPropertyFlags PropertiesOf(GpuMemory memory) {
    switch (memory) {
    case GpuMemory::Device: return VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    case GpuMemory::Shared: return VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    case GpuMemory::Readback: return VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    }
    return 0;
}

bool ComputeSystemVma::CreateBuffer(std::uint64_t size, GpuMemory memory, GpuBuffer& out) {
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan refuses buffers of zero bytes. A request for 0 makes 4 bytes, while out.size still
    // records the 0 that was asked for.
    bi.size = std::max<std::uint64_t>(size, 4);
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    ai.requiredFlags = PropertiesOf(memory);
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    if (Watched(vmaCreateBuffer(allocator_, &bi, &ai, &buffer, &allocation, nullptr), "vmaCreateBuffer") != VK_SUCCESS) {
        Log(LogLevel::Error, "GPU hair: a %llu byte buffer couldn't be made", static_cast<unsigned long long>(size));
        // A failure set by the test hook leaves a real buffer behind, which would otherwise leak
        // since it isn't in the map yet.
        if (buffer) vmaDestroyBuffer(allocator_, buffer, allocation);
        error_ = "a " + std::to_string(size) + " byte buffer couldn't be made";
        return false;
    }
    allocations_[buffer] = allocation;
    out.handle = reinterpret_cast<std::uint64_t>(buffer);
    out.offset = 0;
    out.size = size;
    return true;
}

// Clears the caller's record in every case, so freeing the same record twice does nothing the
// second time. Copies of the record keep the old handle and must not be used afterwards.
void ComputeSystemVma::FreeBuffer(GpuBuffer& record) {
    const VkBuffer buffer = reinterpret_cast<VkBuffer>(record.handle);
    const auto it = buffer ? allocations_.find(buffer) : allocations_.end();
    if (it != allocations_.end()) {
        const VmaAllocation allocation = it->second;
        if (deferred_free_) {
            // The deferred call captures plain values instead of this, because it may run after
            // the system itself is gone.
            VmaAllocator allocator = allocator_;
            context_->Defer([allocator, buffer, allocation] { vmaDestroyBuffer(allocator, buffer, allocation); });
        } else {
            vmaDestroyBuffer(allocator_, buffer, allocation);
        }
        // The entry goes now even when the destruction is deferred: the destructor then can't
        // destroy the buffer a second time, and Held already leaves it out.
        allocations_.erase(it);
    }
    record = GpuBuffer{};
}

// Returns null for an unknown buffer or a failed mapping. To read results, the queue's Execute and
// Wait come first, since mapping doesn't wait for the GPU. Each successful map needs its
// UnmapBuffer.
void* ComputeSystemVma::MapBuffer(const GpuBuffer& buffer) {
    const VmaAllocation allocation = Find(buffer);
    if (!allocation) return nullptr;
    void* data = nullptr;
    if (Watched(vmaMapMemory(allocator_, allocation, &data), "vmaMapMemory") != VK_SUCCESS) return nullptr;
    // Makes the GPU's writes visible to the CPU where the memory isn't coherent.
    vmaInvalidateAllocation(allocator_, allocation, 0, VK_WHOLE_SIZE);
    return data;
}

void ComputeSystemVma::UnmapBuffer(const GpuBuffer& buffer) {
    const VmaAllocation allocation = Find(buffer);
    if (!allocation) return;
    // The flush has to come before the unmapping, so that CPU writes to non-coherent memory reach
    // the GPU.
    vmaFlushAllocation(allocator_, allocation, 0, VK_WHOLE_SIZE);
    vmaUnmapMemory(allocator_, allocation);
}

// Fills the shader's handles one after another and stops at the first failure, leaving those
// already made to the shader's destructor.
bool ComputeSystemVma::MakePipeline(ShaderVk& shader, VkShaderModule module) {
    const VkDevice device = context_->device;
    VkDescriptorSetLayoutBinding bindings[kBindings]{};
    // All ten bindings are declared whichever the shader uses. That makes the layouts of all
    // shaders compatible, which lets Dispatch bind one shader's descriptor set for another; giving
    // a shader a layout of its own would break that reuse.
    for (std::uint32_t b = 0; b < kBindings; ++b)
        bindings[b] = {b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = kBindings;
    li.pBindings = bindings;
    if (Watched(vkCreateDescriptorSetLayout(device, &li, nullptr, &shader.set_layout), "vkCreateDescriptorSetLayout") != VK_SUCCESS)
        return false;
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushBytes};
    VkPipelineLayoutCreateInfo pi{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pi.setLayoutCount = 1;
    pi.pSetLayouts = &shader.set_layout;
    pi.pushConstantRangeCount = 1;
    pi.pPushConstantRanges = &push;
    if (Watched(vkCreatePipelineLayout(device, &pi, nullptr, &shader.layout), "vkCreatePipelineLayout") != VK_SUCCESS)
        return false;
    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = module;
    ci.stage.pName = "main";
    ci.layout = shader.layout;
    return Watched(vkCreateComputePipelines(device, context_->pipelineCache, 1, &ci, nullptr, &shader.pipeline),
                   "vkCreateComputePipelines") == VK_SUCCESS;
}

std::unique_ptr<GpuShader> ComputeSystemVma::CreateShader(const char* name) {
    size_t count = 0;
    const vk::EmbeddedSpirv* rows = vk::HairSpirv(count);
    const vk::EmbeddedSpirv* row = std::find_if(rows, rows + count, [&](const vk::EmbeddedSpirv& r) {
        return std::strcmp(r.name, name) == 0;
    });
    // The name must match exactly; find_if returns the end of the table when none does.
    if (row == rows + count) {
        error_ = std::string("no embedded SPIR-V ") + name;
        return nullptr;
    }
    VkShaderModuleCreateInfo mi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = row->bytes;
    mi.pCode = row->words;
    VkShaderModule module = VK_NULL_HANDLE;
    if (Watched(vkCreateShaderModule(context_->device, &mi, nullptr, &module), "vkCreateShaderModule") != VK_SUCCESS) {
        error_ = std::string("the shader ") + name + " didn't load";
        return nullptr;
    }
    auto shader = std::make_unique<ShaderVk>(context_->device);
    const bool made = MakePipeline(*shader, module);
    // The module isn't needed once the pipeline creation has returned, whether it succeeded or
    // not.
    vkDestroyShaderModule(context_->device, module, nullptr);
    if (!made) {
        error_ = std::string("the pipeline of ") + name + " wasn't made";
        return nullptr;
    }
    return shader;
}

// ---- the queue: one command buffer recorded during the hair step and sent at its end

class ComputeQueueVk final : public GpuComputeQueue {
public:
    explicit ComputeQueueVk(ComputeSystemVma& system) : context_(system.Device()) {}
    ~ComputeQueueVk() override;
    // The command pool, buffer, fence and descriptor pool; false when one of them wasn't made.
    bool Init();

    void Dispatch(const GpuShader& shader, const GpuBuffer* const* buffers, std::uint32_t count, const void* push,
                  std::uint32_t push_bytes, std::uint32_t groups) override;
    void Barrier() override;
    void Copy(const GpuBuffer& from, const GpuBuffer& to, std::uint64_t bytes) override;
    void Execute() override;
    void Wait() override;

private:
    bool Begin();
    void Memory(VkPipelineStageFlags from, VkAccessFlags written, VkPipelineStageFlags to, VkAccessFlags read);

    vk::Context& context_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer cmd_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    VkDescriptorPool sets_ = VK_NULL_HANDLE;
    // The queue is idle, recording or in flight. broken_ is set when resetting, beginning, ending,
    // submitting or waiting fails, and no method clears it: from then on Begin refuses, so
    // Dispatch and Copy do nothing.
    bool recording_ = false, in_flight_ = false, broken_ = false;
    std::uint32_t sets_used_ = 0;
    // Kept across submissions, so the warning comes once in the queue's life.
    bool warned_sets_ = false;
    // The last descriptor set written in this recording and its buffers: a dispatch that binds the
    // same buffers (a hair's sub-steps one after another) takes it again. The shaders' set layouts
    // are all defined alike.
    VkDescriptorSet last_set_ = VK_NULL_HANDLE;
    std::uint32_t last_count_ = 0;
    GpuBuffer last_buffers_[kBindings]{};
    bool SameAsLast(const GpuBuffer* const* buffers, std::uint32_t count) const;
};

// May stop halfway; the destructor copes with the handles that are still null. The fence starts
// unsignalled, and Wait doesn't touch it before a submission has succeeded.
bool ComputeQueueVk::Init() {
    const VkDevice device = context_.device;
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Without this flag Begin couldn't reset the command buffer on its own.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = context_.graphicsFamily;
    if (Watched(vkCreateCommandPool(device, &pi, nullptr, &pool_), "vkCreateCommandPool") != VK_SUCCESS) return false;
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (Watched(vkAllocateCommandBuffers(device, &ai, &cmd_), "vkAllocateCommandBuffers") != VK_SUCCESS) return false;
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (Watched(vkCreateFence(device, &fi, nullptr, &fence_), "vkCreateFence") != VK_SUCCESS) return false;
    // Room for 256 sets of ten descriptors, 2560 in all: a set takes its layout's ten even when a
    // dispatch writes fewer.
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kSetsPerSubmission * kBindings};
    VkDescriptorPoolCreateInfo di{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    di.maxSets = kSetsPerSubmission;
    di.poolSizeCount = 1;
    di.pPoolSizes = &size;
    return Watched(vkCreateDescriptorPool(device, &di, nullptr, &sets_), "vkCreateDescriptorPool") == VK_SUCCESS;
}

ComputeQueueVk::~ComputeQueueVk() {
    // The pool, the fence and the command buffer may not be destroyed while the GPU still uses
    // them. The command buffer goes with its pool.
    Wait();
    const VkDevice device = context_.device;
    if (sets_) vkDestroyDescriptorPool(device, sets_, nullptr);
    if (fence_) vkDestroyFence(device, fence_, nullptr);
    if (pool_) vkDestroyCommandPool(device, pool_, nullptr);
}

// One global barrier covers all buffers, so nobody has to track which buffer was written.
void ComputeQueueVk::Memory(VkPipelineStageFlags from, VkAccessFlags written, VkPipelineStageFlags to, VkAccessFlags read) {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = written;
    barrier.dstAccessMask = read;
    vkCmdPipelineBarrier(cmd_, from, to, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Dispatches and copies mix in one recording, so both stages and their accesses stand on either
// side of Barrier.
constexpr VkPipelineStageFlags kWork = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
constexpr VkAccessFlags kReadWrite = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                                     VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;

// Starts recording (after the last submission ran): the renderer's frames that read the hair's
// buffers were sent before, and the first barrier keeps this work behind them.
bool ComputeQueueVk::Begin() {
    // The first Dispatch or Copy starts the recording and later ones append to it until Execute.
    if (recording_) return true;
    if (broken_) return false;
    // There is one command buffer and one descriptor pool, and neither may be reset while the last
    // submission is pending.
    Wait();
    const VkDevice device = context_.device;
    if (Watched(vkResetDescriptorPool(device, sets_, 0), "vkResetDescriptorPool") != VK_SUCCESS ||
        Watched(vkResetCommandBuffer(cmd_, 0), "vkResetCommandBuffer") != VK_SUCCESS) {
        broken_ = true;
        return false;
    }
    sets_used_ = 0;
    // Resetting the pool freed this set along with the others, so it must not be bound again.
    last_set_ = VK_NULL_HANDLE;
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (Watched(vkBeginCommandBuffer(cmd_, &bi), "vkBeginCommandBuffer") != VK_SUCCESS) {
        broken_ = true;
        return false;
    }
    recording_ = true;
    // A barrier's first scope includes earlier submissions to the same queue, so this reaches the
    // frames already sent without a semaphore.
    Memory(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_HOST_WRITE_BIT, kWork,
           kReadWrite);
    return true;
}

bool ComputeQueueVk::SameAsLast(const GpuBuffer* const* buffers, std::uint32_t count) const {
    // The size isn't compared, because a set binds its buffers from the offset to their end.
    if (!last_set_ || count != last_count_) return false;
    for (std::uint32_t b = 0; b < count; ++b)
        if (buffers[b]->handle != last_buffers_[b].handle || buffers[b]->offset != last_buffers_[b].offset) return false;
    return true;
}

void ComputeQueueVk::Dispatch(const GpuShader& shader, const GpuBuffer* const* buffers, std::uint32_t count,
                              const void* push, std::uint32_t push_bytes, std::uint32_t groups) {
    // Zero groups return before Begin, so a step without work starts no recording and Execute
    // sends nothing. No barrier is added here: a dispatch that reads what an earlier one wrote
    // needs a Barrier call between them.
    if (groups == 0 || !Begin()) return;
    const auto& s = static_cast<const ShaderVk&>(shader);
    // Keeps the loops below within the arrays of ten.
    count = std::min(count, kBindings);
    // The pipeline and push constants may differ from the last dispatch; the buffers decide
    // whether its set is used again. This costs no set from the pool, so many sub-steps over the
    // same buffers count once.
    if (SameAsLast(buffers, count)) {
        vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, s.pipeline);
        vkCmdBindDescriptorSets(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, s.layout, 0, 1, &last_set_, 0, nullptr);
        // Vulkan wants the size in multiples of 4; bytes past 128 aren't pushed.
        if (push && push_bytes > 0)
            vkCmdPushConstants(cmd_, s.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, std::min(push_bytes, kPushBytes), push);
        vkCmdDispatch(cmd_, groups, 1, 1);
        return;
    }
    // The pool is spent after 256 different sets: a dispatch needing a 257th is left out of this
    // submission, while those repeating the last buffers still go through.
    if (sets_used_ >= kSetsPerSubmission) {
        if (!warned_sets_)
            Log(LogLevel::Warn, "GPU hair: %u descriptor sets in one submission (the pool holds %u)", sets_used_ + 1,
                kSetsPerSubmission);
        warned_sets_ = true;
        return;
    }
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = sets_;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &s.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (Watched(vkAllocateDescriptorSets(context_.device, &ai, &set), "vkAllocateDescriptorSets") != VK_SUCCESS) return;
    ++sets_used_;
    VkDescriptorBufferInfo infos[kBindings]{};
    VkWriteDescriptorSet writes[kBindings]{};
    // Remembered by value, since the caller's buffer records may change before the next dispatch
    // compares against them.
    last_set_ = set;
    last_count_ = count;
    for (std::uint32_t b = 0; b < count; ++b) last_buffers_[b] = *buffers[b];
    for (std::uint32_t b = 0; b < count; ++b) {
        // The range runs from the offset to the buffer's end. The offset has to meet the device's
        // storage buffer alignment.
        infos[b] = {reinterpret_cast<VkBuffer>(buffers[b]->handle), buffers[b]->offset, VK_WHOLE_SIZE};
        writes[b] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[b].dstSet = set;
        writes[b].dstBinding = b;
        writes[b].descriptorCount = 1;
        writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[b].pBufferInfo = &infos[b];
    }
    vkUpdateDescriptorSets(context_.device, count, writes, 0, nullptr);
    vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, s.pipeline);
    vkCmdBindDescriptorSets(cmd_, VK_PIPELINE_BIND_POINT_COMPUTE, s.layout, 0, 1, &set, 0, nullptr);
    if (push && push_bytes > 0)
        vkCmdPushConstants(cmd_, s.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, std::min(push_bytes, kPushBytes), push);
    vkCmdDispatch(cmd_, groups, 1, 1);
}

void ComputeQueueVk::Barrier() {
    // Without a recording there is nothing to separate, and Begin puts its own barrier ahead of
    // the first command.
    if (recording_) Memory(kWork, kReadWrite, kWork, kReadWrite);
}

// Records the copy with no barrier around it; the caller places Barrier between it and dispatches
// touching the same bytes. Vulkan doesn't allow an empty region, hence the early return, which
// also avoids starting a recording for nothing.
void ComputeQueueVk::Copy(const GpuBuffer& from, const GpuBuffer& to, std::uint64_t bytes) {
    if (bytes == 0 || !Begin()) return;
    const VkBufferCopy region{from.offset, to.offset, bytes};
    vkCmdCopyBuffer(cmd_, reinterpret_cast<VkBuffer>(from.handle), reinterpret_cast<VkBuffer>(to.handle), 1, &region);
}

void ComputeQueueVk::Execute() {
    if (!recording_) return;
    // Cleared before the calls that can fail, so a failed end or submission isn't taken for an
    // open recording.
    recording_ = false;
    // Makes the results available to the CPU after Wait and to commands sent later on this queue,
    // such as the frames that draw the hair.
    Memory(kWork, kReadWrite, VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
           VK_ACCESS_HOST_READ_BIT | VK_ACCESS_MEMORY_READ_BIT);
    if (Watched(vkEndCommandBuffer(cmd_), "vkEndCommandBuffer") != VK_SUCCESS ||
        Watched(vkResetFences(context_.device, 1, &fence_), "vkResetFences") != VK_SUCCESS) {
        broken_ = true;
        return;
    }
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd_;
    if (Watched(vkQueueSubmit(context_.graphicsQueue, 1, &si, fence_), "vkQueueSubmit") != VK_SUCCESS) {
        broken_ = true;
        return;
    }
    // Set after a successful submission alone: waiting on a fence that nothing will signal would
    // hang, as Wait has no time limit.
    in_flight_ = true;
}

void ComputeQueueVk::Wait() {
    if (!in_flight_) return;
    // Cleared even if the wait then fails, so the destructor doesn't wait for the same submission
    // again.
    in_flight_ = false;
    if (Watched(vkWaitForFences(context_.device, 1, &fence_, VK_TRUE, UINT64_MAX), "vkWaitForFences") != VK_SUCCESS)
        broken_ = true;
}

} // namespace

namespace vk {

std::uint64_t ComputeBufferHandle(const GpuBuffer* buffer) { return buffer ? buffer->handle : 0; }

// 0 makes the very next watched call fail, 3 lets three through first; negative numbers count as
// 0.
void FailComputeCall(int later) { TheWatch().fail_in = std::max(0, later); }

// Clears the record and disarms the test hook. A queue that a failure has marked as broken stays
// so until it is made anew.
void ForgetComputeFailure() {
    Watch& w = TheWatch();
    w.failed = false;
    w.text[0] = '\0';
    w.fail_in = -1;
}

// The cast relies on the system being the kind that Start makes.
std::size_t ComputeBuffersHeld(const GpuCompute* system) {
    return system ? static_cast<const ComputeSystemVma*>(system)->Held() : 0;
}

} // namespace vk

GpuHairCompute::GpuHairCompute() = default;

GpuHairCompute::~GpuHairCompute() { Stop(); }

// Points into the process-wide watch, so the text may come from an earlier instance, and
// ForgetComputeFailure empties it under a caller who kept the pointer.
const char* GpuHairCompute::LastError() { return TheWatch().failed ? TheWatch().text : nullptr; }

// Builds everything in locals and takes it over at the end, so a failed start leaves system_ null
// and may be tried again. Once started, further calls return true without doing anything.
bool GpuHairCompute::Start(vk::Context& context) {
    if (system_) return true;
    // With 0 the probe buffer below fails, with 1 it succeeds and the command pool fails, with 4
    // the descriptor pool does. Text that isn't a number reads as 0.
    if (const char* fail = std::getenv("KX_TEST_GPU_HAIR_FAIL"); fail && *fail) vk::FailComputeCall(std::atoi(fail));
    if (!context.device || !context.allocator) {
        Log(LogLevel::Warn, "GPU hair: the Vulkan compute didn't start (%s); hair stays on the CPU", "no device");
        return false;
    }
    auto system = std::make_unique<ComputeSystemVma>(context, context.allocator);
    // The compute's own storage buffer: the memory it needs can be had.
    GpuBuffer probe;
    if (!system->CreateBuffer(1024, GpuMemory::Device, probe)) {
        Log(LogLevel::Warn, "GPU hair: the Vulkan compute didn't start (%s); hair stays on the CPU",
            *system->ErrorText() ? system->ErrorText() : "?");
        return false;
    }
    // No command has used the probe, so it needn't wait for a frame to retire. Deferral goes back
    // on for the buffers that frames will read.
    system->SetDeferredFree(false);
    system->FreeBuffer(probe);
    system->SetDeferredFree(true);
    // Declared after the system, so on a failed Init the queue is destroyed first.
    auto queue = std::make_unique<ComputeQueueVk>(*system);
    if (!queue->Init()) {
        const char* why = LastError();
        Log(LogLevel::Warn, "GPU hair: no compute queue (%s); hair stays on the CPU", why ? why : "?");
        return false;
    }
    system_ = std::move(system);
    queue_ = std::move(queue);
    size_t shaders = 0;
    // Called for the count alone, which the log line reports.
    vk::HairSpirv(shaders);
    Log(LogLevel::Info, "GPU hair: Vulkan compute on the renderer's device (%zu shaders embedded)", shaders);
    return true;
}

void GpuHairCompute::Stop() {
    if (!system_) return;
    // The queue goes first: its destructor waits for the submitted work, which may still use the
    // buffers the system destroys next. That wait doesn't cover the renderer's own frames, so they
    // must be done with the hair's buffers before Stop.
    queue_.reset();
    static_cast<ComputeSystemVma*>(system_.get())->SetDeferredFree(false);
    system_.reset();
}

} // namespace kx
