// The clustered meshes' culling on the GPU (vk/GpuCullPass.h).
#include "vk/GpuCullPass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/Log.h"
#include "scene/Camera.h"
#include "vk/Cascades.h"
#include "vk/DescriptorWrites.h"
#include "vk/FrameRules.h"

namespace kx::vk {

namespace {

// Culls mesh clusters in a compute shader that writes draw commands and counts into buffers owned
// by the frame slot. Update builds the jobs, uploads them and dispatches. Without occlusion that
// is one phase covering every job. With it, Update runs phase 1 with the last depth pyramid bound;
// once the depth is drawn, Record builds the other pyramid and runs phase 2 for the camera's jobs
// into a second group of commands. Record relies on the jobs, descriptor set and viewProj that
// Update left for the same frame.
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

// The culling's parameters block (binding 5).
struct CullParams {
    // Five groups of six planes: the camera's at 0 to 5, then cascade k's at 6 * (k + 1), so the
    // fourth cascade ends at 29.
    glm::vec4 planes[30];
    glm::vec4 camera;
    glm::vec4 viewDir;
    glm::vec4 misc;
    glm::mat4 prevViewProj;
    glm::mat4 curViewProj;
    glm::vec4 hzb;
};
// 33 vectors of 16 bytes before the matrices are 528, two matrices add 128 and the last vector 16.
// The shader reads these bytes by position, so a changed field has to change there too.
static_assert(sizeof(CullParams) == 672, "the culling's parameters are 672 bytes");

struct CullPush {
    // commands and jobs are the sizes of one group, the same totals by which Record shifts the
    // late batches.
    uint32_t jobOffset, phase, commands, jobs;
};

struct HzbPush {
    int32_t srcSize[2], dstSize[2], srcMip;
};

// Per listed cluster: its number (mesh shaders) or an indexed draw; per job: its count.
size_t CommandBytes(bool meshShaders) { return meshShaders ? 4 : 20; }
// 12 bytes is one VkDrawMeshTasksIndirectCommandEXT; 4 is the single draw count of an
// indirect-count draw.
size_t CountBytes(bool meshShaders) { return meshShaders ? 12 : 4; }

// Returns null for a missing pool or a failed allocation, and callers test for it. The set belongs
// to the pool; nothing here frees it.
VkDescriptorSet AllocateSet(VkDevice device, VkDescriptorPool pool, VkDescriptorSetLayout layout) {
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!pool || vkAllocateDescriptorSets(device, &ai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    return set;
}

} // namespace

void GpuCullPass::Init(Context& device, const GpuCullPipelines& pipelines) {
    // Only the pointer is kept, so the context has to outlive this pass.
    device_ = &device;
    pipes = pipelines;
}

// Destroys everything at once instead of deferring, so the GPU must be done with these buffers and
// pyramids. Does nothing before Init.
void GpuCullPass::Release() {
    if (!device_) return;
    ReleasePyramids(false);
    for (SlotBuffers& slot : slots)
        for (Buffer* b : {&slot.jobs, &slot.commands, &slot.counts, &slot.params, &slot.stats, &slot.statsReadback})
            device_->DestroyBuffer(*b);
    commands = counts = VK_NULL_HANDLE;
    set = VK_NULL_HANDLE;
}

// Reads what the GPU copied when this slot was last used, so the figures lag behind the frame
// being recorded. It relies on the slot's fence having been waited for.
void GpuCullPass::ReadCounts(SlotBuffers& slot, GpuCullFrame& out) {
    if (!slot.statsReadback.mapped) return;
    device_->InvalidateBuffer(slot.statsReadback);
    uint32_t s[4];
    std::memcpy(s, slot.statsReadback.mapped, sizeof s);
    out.countsRead = true;
    out.clusters = int32_t(s[0]);
    out.triangles = int32_t(s[1]);
    out.occluded = int32_t(s[2]);
    // Zeroed after reading, so a frame that culls nothing is later reported as zeros, not as the
    // old counts again.
    std::memset(slot.statsReadback.mapped, 0, sizeof s);
    device_->FlushBuffer(slot.statsReadback);
}

// Looks at jobs, so BuildCullJobs must have run for this frame first.
bool GpuCullPass::OcclusionPossible(const GpuCullInputs& in) const {
    const Context& c = *device_;
    return in.occlusionWanted && !jobs.batches[0].empty() && !c.lean && !c.singleTarget && c.sceneSamples <= 1 &&
           ReadPipeline(pipes.pyramid);
}

// Call once a frame, before the culled draws. When culled stays false the frame has no usable GPU
// results and the caller has to draw another way; the instance count and the last read counts are
// filled in regardless.
GpuCullFrame GpuCullPass::Update(VkCommandBuffer cmd, const GpuCullInputs& in) {
    Context& c = *device_;
    SlotBuffers& slot = slots[c.frameIndex];
    GpuCullFrame out;
    if (!slot.statsReadback.buffer) slot.statsReadback = c.CreateBuffer(16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    ReadCounts(slot, out);
    lateBatches.clear();
    commands = counts = VK_NULL_HANDLE;
    BuildCullJobs(*in.clusters, in.sets, jobs);
    out.instances = int32_t(jobs.batches[0].size());
    out.meshShaders = in.meshShaders && jobs.JobCount() > 0;
    // When occlusion is off for a frame, the pyramid is marked invalid below, so a later frame
    // doesn't test against depth from before the gap.
    const bool occlusion = OcclusionPossible(in);
    if (occlusion)
        EnsurePyramids(in.renderSize);
    else
        pyramids.valid = false;
    out.occlusion = occlusion;
    // Mesh shaders draw the clusters where they can; indirect-count draws elsewhere.
    const bool indirect = !in.meshShaders && in.indirectDraws;
    // Stops when there is nothing to cull, no way to draw the result, or no culling pipeline yet.
    if (jobs.JobCount() == 0 || !(in.meshShaders || indirect) || !ReadPipeline(pipes.cull)) return out;
    const VkBuffer records = in.clusterRecords();
    // With occlusion, commands and counts get a second group for the clusters that Record lists.
    const uint32_t groups = occlusion ? 2u : 1u;
    if (!records || !EnsureSlotBuffers(slot, in.meshShaders, groups)) return out;
    std::memcpy(slot.jobs.mapped, jobs.jobs.data(), jobs.jobs.size() * sizeof(glm::uvec4));
    c.FlushBuffer(slot.jobs);
    WriteParams(slot, in, occlusion, in.meshShaders);
    // Asked for after EnsureSlotBuffers, which may have replaced the command buffer that this set
    // points at.
    const VkDescriptorSet drawSet = indirect ? VK_NULL_HANDLE : in.drawSet(slot.commands.buffer);
    commands = slot.commands.buffer;
    counts = slot.counts.buffer;
    set = MakeSet(slot, in, records, occlusion);
    if (!(indirect || drawSet) || !set) return out;
    out.culled = true;
    out.indirect = indirect;
    out.drawSet = drawSet;
    out.lateClustersPending = occlusion;
    ClearCounts(cmd, slot, in.meshShaders, groups);
    Dispatch(cmd, occlusion ? 1u : 0u, jobs.JobCount(), jobs.largestClusters);
    // With occlusion the copy is left to Record, so that it follows the second dispatch as well.
    if (!occlusion) CopyCounts(cmd, slot);
    return out;
}

// Buffers grow but don't shrink, and growing loses the contents. That is fine here because each
// frame writes or clears them again before use.
void GpuCullPass::EnsureBuffer(Buffer& buffer, size_t bytes, VkBufferUsageFlags usage, bool hostVisible) {
    if (buffer.buffer && bytes <= buffer.size) return;
    if (buffer.buffer) {
        Context* c = device_;
        // The handle is copied into the deferred function, since buffer itself is overwritten just
        // below while submitted commands may still use the old one.
        c->Defer([c, old = buffer]() mutable { c->DestroyBuffer(old); });
    }
    buffer = device_->CreateBuffer(EnsuredSize(bytes), usage, hostVisible);
}

bool GpuCullPass::EnsureSlotBuffers(SlotBuffers& slot, bool meshShaders, uint32_t groups) {
    const uint32_t total = jobs.totalCommands;
    EnsureBuffer(slot.jobs, jobs.jobs.size() * sizeof(glm::uvec4), kStorage, true);
    // The cast keeps the product out of 32 bits. For 1000 commands in two groups this is 40,000
    // bytes of indexed draws, or 8,000 bytes of cluster numbers for mesh shaders.
    EnsureBuffer(slot.commands, size_t(total) * CommandBytes(meshShaders) * groups,
                 kStorage | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, false);
    EnsureBuffer(slot.counts, size_t(jobs.JobCount()) * CountBytes(meshShaders) * groups,
                 kStorage | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    EnsureBuffer(slot.params, 1024, kStorage, true);
    EnsureBuffer(slot.stats, 16, kStorage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    return slot.jobs.mapped && slot.params.mapped && slot.commands.buffer && slot.counts.buffer && slot.stats.buffer;
}

void GpuCullPass::WriteParams(SlotBuffers& slot, const GpuCullInputs& in, bool occlusion, bool meshShaders) {
    const Camera& camera = *in.camera;
    // Zeroed first, so the cascade planes are zero when no cascades were fitted, and hzb is zero
    // without occlusion.
    CullParams p{};
    std::copy(in.sets.cameraPlanes, in.sets.cameraPlanes + 6, p.planes);
    if (const CascadeSet* cascades = in.fittedCascades)
        for (int k = 0; k < 4; ++k)
            std::copy(cascades->cullingPlanes[k], cascades->cullingPlanes[k] + 6, p.planes + 6 * (k + 1));
    p.camera = glm::vec4(camera.position, camera.near_plane);
    const float viewHeight = 2.0f * camera.HalfExtentAt(1.0f, 1.0f).y;
    // Pixels per unit of view height: a half extent of 0.5 at 1080 rows gives 1080. The floor
    // keeps a zero extent from dividing by zero.
    p.viewDir = glm::vec4(camera.Forward(), float(in.renderSize.height) / std::max(1e-6f, viewHeight));
    p.misc = glm::vec4(camera.orthographic ? 1.0f : 0.0f, std::max(0.05f, in.detailError), meshShaders ? 1.0f : 0.0f,
                       0.0f);
    // The matrix stored with the last pyramid, so old depth is looked up with the view that drew
    // it.
    p.prevViewProj = pyramids.viewProj;
    p.curViewProj = in.viewProj;
    const HzbSize& dims = pyramids.dims;
    if (occlusion)
        p.hzb = glm::vec4(float(dims.width), float(dims.height), float(dims.levels), pyramids.valid ? 1.0f : 0.0f);
    std::memcpy(slot.params.mapped, &p, sizeof p);
    device_->FlushBuffer(slot.params);
    // Kept for Record, which files it with the pyramid built from this frame's depth.
    viewProj = in.viewProj;
}

// Made once in Update and bound again by Record's dispatch, so both phases see the same bindings.
VkDescriptorSet GpuCullPass::MakeSet(SlotBuffers& slot, const GpuCullInputs& in, VkBuffer clusterRecords,
                                     bool occlusion) {
    const VkDevice device = device_->device;
    const VkDescriptorSet made = pipes.cullSet ? AllocateSet(device, in.pool, pipes.cullSet) : VK_NULL_HANDLE;
    if (!made) return VK_NULL_HANDLE;
    // The array's order is the binding order, 0 to 6, and has to match the shader; params lands on
    // 5.
    const VkBuffer buffers[7] = {clusterRecords,       slot.jobs.buffer,   in.objects,         slot.commands.buffer,
                                 slot.counts.buffer,   slot.params.buffer, slot.stats.buffer};
    for (uint32_t b = 0; b < 7; ++b) WriteStorageBuffer(device, made, b, buffers[b]);
    // Without occlusion the shader reads neither pyramid: any sampled image will do.
    const VkImageView last = occlusion ? pyramids.images[pyramids.last].view : in.anyImage;
    // The pyramid that Record fills later in this frame. pyramids.last doesn't flip until Record's
    // second dispatch is recorded, so binding 8 is the new one by then.
    const VkImageView other = occlusion ? pyramids.images[pyramids.last ^ 1u].view : in.anyImage;
    const VkImageLayout layout = occlusion ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    WriteImage(device, made, 7, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, last, pipes.nearest, layout);
    WriteImage(device, made, 8, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, other, pipes.nearest, layout);
    return made;
}

// Runs once a frame and clears both groups. The shader's counters start from zero here, and Record
// must not clear them again between the phases.
void GpuCullPass::ClearCounts(VkCommandBuffer cmd, SlotBuffers& slot, bool meshShaders, uint32_t groups) {
    vkCmdFillBuffer(cmd, slot.counts.buffer, 0, VkDeviceSize(jobs.JobCount()) * CountBytes(meshShaders) * groups, 0);
    vkCmdFillBuffer(cmd, slot.stats.buffer, 0, 16, 0);
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                  VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
}

void GpuCullPass::Dispatch(VkCommandBuffer cmd, uint32_t phase, uint32_t rows, uint32_t largestClusters) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, ReadPipeline(pipes.cull));
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipes.cullLayout, 0, 1, &set, 0, nullptr);
    // Rounded up to groups of 64 clusters: 130 clusters need 3 columns. Zero is raised to one
    // below.
    const uint32_t columns = (largestClusters + 63) / 64;
    for (const auto& [first, count] : CullDispatches(rows)) {
        // first tells the shader which job row this dispatch starts at, since the rows may be
        // split over several dispatches.
        const CullPush push{first, phase, jobs.totalCommands, jobs.JobCount()};
        vkCmdPushConstants(cmd, pipes.cullLayout, kPushStages, 0, sizeof push, &push);
        vkCmdDispatch(cmd, std::max(columns, 1u), count, 1);
    }
    // The results are read in three ways: as indirect commands, as storage in mesh shaders, and by
    // the copy in CopyCounts.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT |
                      VK_PIPELINE_STAGE_2_MESH_SHADER_BIT_EXT,
                  VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT | VK_ACCESS_2_TRANSFER_READ_BIT |
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
}

void GpuCullPass::CopyCounts(VkCommandBuffer cmd, SlotBuffers& slot) {
    const VkBufferCopy region{0, 0, 16};
    vkCmdCopyBuffer(cmd, slot.stats.buffer, slot.statsReadback.buffer, 1, &region);
    // The fence alone doesn't make the copy visible to the CPU; ReadCounts needs this barrier when
    // the slot comes round again.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                  VK_ACCESS_2_HOST_READ_BIT);
}

// Call after Update reported lateClustersPending and the depth has been drawn, outside rendering.
// The depth image must arrive in the attachment layout and is returned to it.
void GpuCullPass::Record(VkCommandBuffer cmd, const GpuCullDepth& depth) {
    SlotBuffers& slot = slots[device_->frameIndex];
    ImageBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                 VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                 VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    BuildPyramid(cmd, depth);
    // Rows start at 0, so this relies on the camera's jobs being first in the list. Cascade jobs
    // were finished in phase 1.
    Dispatch(cmd, 2u, uint32_t(jobs.batches[0].size()), jobs.largestCameraClusters);
    CopyCounts(cmd, slot);
    pyramids.viewProj = viewProj;
    pyramids.valid = true;
    // The pyramid just built becomes the last one, which the next frame's first phase tests
    // against.
    pyramids.last ^= 1u;
    ImageBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                 VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, 0,
                 VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                 VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                 VK_IMAGE_ASPECT_DEPTH_BIT);
    // The second group's commands and counts follow the first group's.
    for (ClusterBatch b : jobs.batches[0]) {
        // b is a copy, so the first group's batches stay as they were. With 1000 commands and 3
        // jobs, a batch at command 200 and slot 1 becomes 1200 and 4.
        b.firstCommand += jobs.totalCommands;
        b.countSlot += jobs.JobCount();
        lateBatches.push_back(b);
    }
}

// ---- depth pyramids

void GpuCullPass::EnsurePyramids(VkExtent2D size) {
    DepthPyramids& hzb = pyramids;
    if (hzb.images[0].image && hzb.size.width == size.width && hzb.size.height == size.height) return;
    Context& c = *device_;
    // Deferred because frames already submitted may still be sampling the old pyramids.
    ReleasePyramids(true);
    hzb.dims = HzbFor(size.width, size.height);
    for (int i = 0; i < 2; ++i) {
        hzb.images[i] = c.CreateImage(hzb.dims.width, hzb.dims.height, VK_FORMAT_R32_SFLOAT,
                                      VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, hzb.dims.levels);
        // A storage image is written through a view of a single mip, so each level gets its own.
        // The loop is skipped if the image couldn't be made.
        for (uint32_t level = 0; level < hzb.dims.levels && hzb.images[i].image; ++level) {
            VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            vi.image = hzb.images[i].image;
            vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
            vi.format = VK_FORMAT_R32_SFLOAT;
            vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1};
            VkImageView view = VK_NULL_HANDLE;
            vkCreateImageView(c.device, &vi, nullptr, &view);
            // Pushed even when null, so that an index into levels stays equal to the mip number.
            hzb.levels[i].push_back(view);
        }
    }
    const VkImage images[2] = {hzb.images[0].image, hzb.images[1].image};
    // Moved to the general layout once and left there, because each pyramid is both written and
    // sampled.
    c.SubmitNow([images](VkCommandBuffer cmd) {
        for (VkImage image : images)
            if (image)
                ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                             VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                             VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    });
    hzb.size = size;
    // New images hold no depth yet; Record sets this once it has filled one.
    hzb.valid = false;
}

void GpuCullPass::ReleasePyramids(bool deferred) {
    Context& c = *device_;
    for (int i = 0; i < 2; ++i) {
        // Views and image are taken out of the members first, so a deferred destroy holds its own
        // handles while new pyramids take their place.
        std::vector<VkImageView> views = std::move(pyramids.levels[i]);
        pyramids.levels[i].clear();
        Image image = pyramids.images[i];
        pyramids.images[i] = {};
        auto destroy = [&c, views, image]() mutable {
            for (VkImageView v : views)
                if (v) vkDestroyImageView(c.device, v, nullptr);
            c.DestroyImage(image);
        };
        if (deferred)
            c.Defer(destroy);
        else
            destroy();
    }
    // A size of zero no longer matches a render size, so the next EnsurePyramids builds new ones.
    pyramids.size = {0, 0};
    pyramids.valid = false;
}

void GpuCullPass::BuildPyramid(VkCommandBuffer cmd, const GpuCullDepth& depth) {
    // Writes the pyramid that phase 1 wasn't testing against, so the last one stays whole while
    // this one is built.
    const uint32_t target = pyramids.last ^ 1u;
    const Image& pyramid = pyramids.images[target];
    if (!pyramid.image) return;
    const VkPipeline pipeline = ReadPipeline(pipes.pyramid);
    if (!pipeline) return;
    const VkDevice device = device_->device;
    // Earlier compute work may still be sampling this pyramid; its reads must finish before it is
    // overwritten.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    int32_t src[2] = {int32_t(depth.size.width), int32_t(depth.size.height)};
    const HzbSize& dims = pyramids.dims;
    for (uint32_t i = 0; i < dims.levels; ++i) {
        // Each level needs its own set, because a set already bound in this command buffer can't
        // be rewritten. The pool must have room for one a level.
        const VkDescriptorSet set = AllocateSet(device, depth.pool, pipes.pyramidSet);
        if (!set) {
            Log(LogLevel::Warn, "Vulkan: no descriptor set for occlusion's depth pyramid");
            return;
        }
        // Level 0 from the pre-pass's depth, each next level from the one before it.
        if (i == 0)
            WriteImage(device, set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, depth.view, pipes.nearest,
                       VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL);
        else
            WriteImage(device, set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, pyramid.view, pipes.nearest,
                       VK_IMAGE_LAYOUT_GENERAL);
        WriteImage(device, set, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, pyramids.levels[target][i], VK_NULL_HANDLE,
                   VK_IMAGE_LAYOUT_GENERAL);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipes.pyramidLayout, 0, 1, &set, 0, nullptr);
        // Halves with each level and stops at 1: a 512 x 256 pyramid is 1 x 1 at level 8, and at
        // level 9 the shift would give 0.
        const int32_t dst[2] = {std::max(int32_t(dims.width >> i), 1), std::max(int32_t(dims.height >> i), 1)};
        const HzbPush push{{src[0], src[1]}, {dst[0], dst[1]}, int32_t(i == 0 ? 0 : i - 1)};
        vkCmdPushConstants(cmd, pipes.pyramidLayout, kPushStages, 0, sizeof push, &push);
        // Rounded up to groups of 8: a width of 20 takes 3 groups, so the last texels are covered.
        vkCmdDispatch(cmd, uint32_t(dst[0] + 7) / 8, uint32_t(dst[1] + 7) / 8, 1);
        // The next level samples what this one wrote. After the last level, the same barrier
        // serves Record's culling dispatch.
        MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        src[0] = dst[0];
        src[1] = dst[1];
    }
}

} // namespace kx::vk
