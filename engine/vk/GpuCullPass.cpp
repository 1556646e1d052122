// Clustered meshes culled on the GPU: every visible instance in every set of passes becomes a
// culling job, one compute pass picks each job's clusters at the right detail inside the set's
// view (and, for the camera, not hidden behind last frame's depth pyramid) and writes the mesh
// shaders' cluster lists and workgroup counts. With occlusion, the pre-pass draws the first
// group, a pyramid is built from its depth, and a second pass appends the camera's clusters that
// pyramid shows, which the pre-pass draws as well.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Log.h"
#include "scene/Camera.h"
#include "vk/ClusterLists.h"
#include "vk/FrameSetup.h"
#include "vk/GpuCulling.h"
#include "vk/SceneGather.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

// The culling's parameters block (binding 5).
struct CullParams {
    glm::vec4 planes[30];
    glm::vec4 camera;
    glm::vec4 viewDir;
    glm::vec4 misc;
    glm::mat4 prevViewProj;
    glm::mat4 curViewProj;
    glm::vec4 hzb;
};
static_assert(sizeof(CullParams) == 672, "the culling's parameters are 672 bytes");

struct CullPush {
    uint32_t jobOffset, phase, commands, jobs;
};

struct HzbPush {
    int32_t srcSize[2], dstSize[2], srcMip;
};

void ComputeBarrier(VkCommandBuffer cmd, VkPipelineStageFlags2 src, VkAccessFlags2 srcAccess,
                    VkPipelineStageFlags2 dst, VkAccessFlags2 dstAccess) {
    vk::MemoryBarrier(cmd, src, srcAccess, dst, dstAccess);
}

} // namespace

void VkRenderer::ReadCullStats(PerFrame& frame) {
    if (!frame.cullStatsReadback.mapped) return;
    ctx_->InvalidateBuffer(frame.cullStatsReadback);
    uint32_t s[4];
    std::memcpy(s, frame.cullStatsReadback.mapped, sizeof s);
    stats.vg_clusters = int32_t(s[0]);
    stats.vg_triangles = int32_t(s[1]);
    stats.vg_occluded = int32_t(s[2]);
    std::memset(frame.cullStatsReadback.mapped, 0, sizeof s);
    ctx_->FlushBuffer(frame.cullStatsReadback);
}

bool VkRenderer::CullingOcclusionPossible() const {
    const vk::Context& c = *ctx_;
    return options.vg_occlusion && pipelines.hzb && !cullJobs.batches[0].empty() && !c.lean && !c.singleTarget &&
           c.sceneSamples <= 1 && PrepassRuns();
}

void VkRenderer::CullOnGpu(VkCommandBuffer cmd, const ViewSetup& v, const Camera& camera) {
    vk::Context& c = *ctx_;
    PerFrame& frame = frames[c.frameIndex];
    if (!frame.cullStatsReadback.buffer)
        frame.cullStatsReadback = c.CreateBuffer(16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    ReadCullStats(frame);
    lateClustersPending = false;
    lateClusterBatches.clear();
    clusterCounts = VK_NULL_HANDLE;
    clustersIndirect = false;
    clusterCommands = VK_NULL_HANDLE;
    const vk::SceneGather& g = *gather;
    vk::CullSetInputs in;
    std::copy(v.planes, v.planes + 6, in.cameraPlanes);
    // Cascades that are kept or reused this frame need no clusters.
    in.cascades = cascadesFitted && cascadesDue ? &cascadeSet : nullptr;
    in.sunDirection = v.sunDirection;
    in.lampTiles = !tilePlan.used.empty();
    vk::BuildCullJobs(g.clusters, in, cullJobs);
    stats.vg_instances = int32_t(cullJobs.batches[0].size());
    const bool meshShaders = options.mesh_shaders && meshShaderFlag && pipelines.vgOpaque && clusterLists &&
                             clusterLists->meta.size() == clusterLists->clusters.size();
    stats.vg_mesh_shaders = meshShaders && cullJobs.JobCount() > 0;
    stats.vg_mesh_supported = pipelines.vgOpaque != VK_NULL_HANDLE;
    const bool occlusion = CullingOcclusionPossible();
    if (occlusion)
        EnsureHzb(renderSize);
    else
        hzb.valid = false;
    stats.vg_occlusion = occlusion;
    const uint32_t jobs = cullJobs.JobCount(), total = cullJobs.totalCommands;
    // Mesh shaders draw the clusters where they can; indirect-count draws elsewhere.
    const bool indirect = !meshShaders && ClustersByIndirectDraws();
    if (jobs == 0 || !(meshShaders || indirect) || !pipelines.vgCull || !UploadClusterLists()) {
        clusterBatches.clear();
        clusterSet = VK_NULL_HANDLE;
        return;
    }

    const uint32_t groups = occlusion ? 2u : 1u;
    const size_t commandBytes = meshShaders ? 4 : 20, countBytes = meshShaders ? 12 : 4;
    EnsureBuffer(frame.cullJobs, cullJobs.jobs.size() * sizeof(glm::uvec4), kStorage, true);
    EnsureBuffer(frame.cullCommands, size_t(total) * commandBytes * groups,
                 kStorage | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, false);
    EnsureBuffer(frame.cullCounts, size_t(jobs) * countBytes * groups,
                 kStorage | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    EnsureBuffer(frame.cullParams, 1024, kStorage, true);
    EnsureBuffer(frame.cullStats, 16, kStorage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                 false);
    if (!frame.cullJobs.mapped || !frame.cullParams.mapped || !frame.cullCommands.buffer || !frame.cullCounts.buffer ||
        !frame.cullStats.buffer) {
        clusterBatches.clear();
        clusterSet = VK_NULL_HANDLE;
        return;
    }
    std::memcpy(frame.cullJobs.mapped, cullJobs.jobs.data(), cullJobs.jobs.size() * sizeof(glm::uvec4));
    c.FlushBuffer(frame.cullJobs);
    WriteCullParams(frame, v, camera, occlusion, meshShaders);

    clusterBatches = cullJobs.batches[0];
    clusterSet = indirect ? VK_NULL_HANDLE : ClusterDrawSet(frame.cullCommands.buffer);
    clustersIndirect = indirect;
    clusterCommands = frame.cullCommands.buffer;
    clusterCounts = frame.cullCounts.buffer;
    cullSet = MakeCullSet(frame, occlusion);
    if (!ClustersCulled() || !cullSet) {
        clustersIndirect = false;
        clusterBatches.clear();
        clusterSet = VK_NULL_HANDLE;
        return;
    }
    if (occlusion) {
        lateClustersPending = true;
        for (vk::ClusterBatch b : cullJobs.batches[0]) {
            b.firstCommand += total;
            b.countSlot += jobs;
            lateClusterBatches.push_back(b);
        }
    }

    vkCmdFillBuffer(cmd, frame.cullCounts.buffer, 0, VkDeviceSize(jobs) * countBytes * groups, 0);
    vkCmdFillBuffer(cmd, frame.cullStats.buffer, 0, 16, 0);
    ComputeBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    DispatchCulling(cmd, occlusion ? 1u : 0u, jobs, cullJobs.largestClusters);
    if (!occlusion) CopyCullStats(cmd, frame);
}

void VkRenderer::WriteCullParams(PerFrame& frame, const ViewSetup& v, const Camera& camera, bool occlusion,
                                 bool meshShaders) {
    CullParams p{};
    std::copy(v.planes, v.planes + 6, p.planes);
    if (cascadesFitted)
        for (int k = 0; k < 4; ++k) std::copy(cascadeSet.cullingPlanes[k], cascadeSet.cullingPlanes[k] + 6, p.planes + 6 * (k + 1));
    p.camera = glm::vec4(camera.position, camera.near_plane);
    const float viewHeight = 2.0f * camera.HalfExtentAt(1.0f, 1.0f).y;
    p.viewDir = glm::vec4(camera.Forward(), float(renderSize.height) / std::max(1e-6f, viewHeight));
    p.misc = glm::vec4(camera.orthographic ? 1.0f : 0.0f, std::max(0.05f, options.vg_error), meshShaders ? 1.0f : 0.0f,
                       0.0f);
    p.prevViewProj = hzb.viewProj;
    p.curViewProj = v.viewProjJittered;
    if (occlusion)
        p.hzb = glm::vec4(float(hzb.dims.width), float(hzb.dims.height), float(hzb.dims.levels), hzb.valid ? 1.0f : 0.0f);
    std::memcpy(frame.cullParams.mapped, &p, sizeof p);
    ctx_->FlushBuffer(frame.cullParams);
    cullViewProj = v.viewProjJittered;
}

VkDescriptorSet VkRenderer::MakeCullSet(PerFrame& frame, bool occlusion) {
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = frame.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layouts.vgCull;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!frame.pool || !layouts.vgCull || vkAllocateDescriptorSets(ctx_->device, &ai, &set) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    const VkBuffer buffers[7] = {clusterBuffers.clusters.buffer, frame.cullJobs.buffer, frame.objects.buffer,
                                 frame.cullCommands.buffer, frame.cullCounts.buffer, frame.cullParams.buffer,
                                 frame.cullStats.buffer};
    for (uint32_t b = 0; b < 7; ++b)
        WriteDescriptor(set, b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffers[b], VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
    // Without occlusion the shader reads neither pyramid: any sampled image will do.
    const VkImageView last = occlusion ? hzb.images[hzb.last].view : textures[0].view;
    const VkImageView other = occlusion ? hzb.images[hzb.last ^ 1u].view : textures[0].view;
    const VkImageLayout layout = occlusion ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    WriteDescriptor(set, 7, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, last, samplers.nearest, layout, 0);
    WriteDescriptor(set, 8, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, other, samplers.nearest, layout,
                    0);
    return set;
}

void VkRenderer::DispatchCulling(VkCommandBuffer cmd, uint32_t phase, uint32_t rows, uint32_t largestClusters) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines.vgCull);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layouts.vgCullPipeline, 0, 1, &cullSet, 0, nullptr);
    const uint32_t columns = (largestClusters + 63) / 64;
    for (const auto& [first, count] : vk::CullDispatches(rows)) {
        const CullPush push{first, phase, cullJobs.totalCommands, cullJobs.JobCount()};
        vkCmdPushConstants(cmd, layouts.vgCullPipeline, kPushStages, 0, sizeof push, &push);
        vkCmdDispatch(cmd, std::max(columns, 1u), count, 1);
    }
    ComputeBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT |
                       VK_PIPELINE_STAGE_2_MESH_SHADER_BIT_EXT,
                   VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT | VK_ACCESS_2_TRANSFER_READ_BIT |
                       VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
}

void VkRenderer::CopyCullStats(VkCommandBuffer cmd, PerFrame& frame) {
    const VkBufferCopy region{0, 0, 16};
    vkCmdCopyBuffer(cmd, frame.cullStats.buffer, frame.cullStatsReadback.buffer, 1, &region);
    ComputeBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                   VK_ACCESS_2_HOST_READ_BIT);
}

void VkRenderer::CullSecondPhase(VkCommandBuffer cmd) {
    lateClustersPending = false;
    PerFrame& frame = frames[ctx_->frameIndex];
    const vk::Image& depth = targets.depth;
    vk::ImageBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    BuildHzb(cmd, renderSize);
    DispatchCulling(cmd, 2u, uint32_t(cullJobs.batches[0].size()), cullJobs.largestCameraClusters);
    CopyCullStats(cmd, frame);
    hzb.viewProj = cullViewProj;
    hzb.valid = true;
    hzb.last ^= 1u;
    vk::ImageBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, 0,
                     VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                     VK_IMAGE_ASPECT_DEPTH_BIT);
}

void VkRenderer::DrawCulledClusters(VkCommandBuffer cmd, VkPipeline meshPipeline, VkPipeline vertexPipeline,
                                    bool firstGroupOnly) {
    DrawClusters(cmd, meshPipeline, vertexPipeline, clusterBatches, 0u, false);
    if (!firstGroupOnly && !lateClustersPending)
        DrawClusters(cmd, meshPipeline, vertexPipeline, lateClusterBatches, 0u, false);
}

bool VkRenderer::ClustersByIndirectDraws() const {
    return ctx_ && ctx_->countedDraws && vkCmdDrawIndexedIndirectCount && pipelines.vgCull;
}

void VkRenderer::DrawClusters(VkCommandBuffer cmd, VkPipeline meshPipeline, VkPipeline vertexPipeline,
                              const std::vector<vk::ClusterBatch>& batches, uint32_t view, bool noCull) {
    if (clustersIndirect)
        DrawClusterBatchesIndirect(cmd, vertexPipeline, batches, view, noCull);
    else if (clusterSet)
        DrawClusterBatches(cmd, meshPipeline, clusterSet, batches, clusterCounts, view, noCull);
}

// Each batch is one counted draw over its commands: the cluster's indices at the mesh's vertices.
void VkRenderer::DrawClusterBatchesIndirect(VkCommandBuffer cmd, VkPipeline pipeline,
                                            const std::vector<vk::ClusterBatch>& batches, uint32_t view,
                                            bool noCull) {
    if (!pipeline || batches.empty() || !clusterCommands || !clusterCounts || !vertexBuffer.buffer ||
        !indexBuffer.buffer)
        return;
    FlushFrameSetWrites(frames[ctx_->frameIndex]);
    BindSceneDraw(cmd, pipeline);
    int cull = -1, rate = -1;
    bool clockwise = false;
    for (const vk::ClusterBatch& b : batches) {
        DrawShadingRate(cmd, b.material, rate);
        const int wanted = noCull || b.doubleSided ? 0 : 1;
        if (wanted != cull) {
            vkCmdSetCullMode(cmd, wanted ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE);
            cull = wanted;
        }
        SetClockwise(cmd, clockwise, !noCull && b.mirrored);
        vk::PushBlock push;
        push.object = b.object;
        push.material = b.material;
        push.view = view;
        vkCmdPushConstants(cmd, layouts.scenePipeline, kPushStages, 0, sizeof push, &push);
        vkCmdDrawIndexedIndirectCount(cmd, clusterCommands, VkDeviceSize(b.firstCommand) * 20, clusterCounts,
                                      VkDeviceSize(b.countSlot) * 4, b.clusterCount, 20);
        ++stats.draws;
    }
    SetClockwise(cmd, clockwise, false);
}

void VkRenderer::DrawClusterCasters(VkCommandBuffer cmd, VkRect2D area, int set, uint32_t view,
                                    const std::vector<int32_t>* only) {
    if (!ClustersCulled() || !(clustersIndirect ? pipelines.shadowCaster : pipelines.vgShadowCaster) || set <= 0 ||
        set >= vk::kCullSets)
        return;
    const std::vector<vk::ClusterBatch>& all = cullJobs.batches[set];
    std::vector<vk::ClusterBatch> chosen;
    if (only)
        for (const int32_t b : *only)
            if (b >= 0 && size_t(b) < all.size()) chosen.push_back(all[size_t(b)]);
    const std::vector<vk::ClusterBatch>& batches = only ? chosen : all;
    if (batches.empty()) return;
    const VkViewport viewport{float(area.offset.x), float(area.offset.y), float(area.extent.width),
                              float(area.extent.height), 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &area);
    DrawClusters(cmd, pipelines.vgShadowCaster, pipelines.shadowCaster, batches, view, true);
}

void VkRenderer::ResumeDepthPrepass(VkCommandBuffer cmd) {
    vkCmdEndRendering(cmd);
    CullSecondPhase(cmd);
    BeginPrepassRendering(cmd, VK_ATTACHMENT_LOAD_OP_LOAD);
    DrawClusters(cmd, pipelines.vgPrepass, pipelines.prepass, lateClusterBatches, 0u, false);
}

// ---- depth pyramids

void VkRenderer::EnsureHzb(VkExtent2D size) {
    if (hzb.images[0].image && hzb.size.width == size.width && hzb.size.height == size.height) return;
    vk::Context& c = *ctx_;
    ReleaseHzb(true);
    hzb.dims = vk::HzbFor(size.width, size.height);
    for (int i = 0; i < 2; ++i) {
        hzb.images[i] = c.CreateImage(hzb.dims.width, hzb.dims.height, VK_FORMAT_R32_SFLOAT,
                                      VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, hzb.dims.levels);
        for (uint32_t level = 0; level < hzb.dims.levels && hzb.images[i].image; ++level) {
            VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
            vi.image = hzb.images[i].image;
            vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
            vi.format = VK_FORMAT_R32_SFLOAT;
            vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1};
            VkImageView view = VK_NULL_HANDLE;
            vkCreateImageView(c.device, &vi, nullptr, &view);
            hzb.levels[i].push_back(view);
        }
    }
    const VkImage images[2] = {hzb.images[0].image, hzb.images[1].image};
    c.SubmitNow([images](VkCommandBuffer cmd) {
        for (VkImage image : images)
            if (image)
                vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                                 VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    });
    hzb.size = size;
    hzb.valid = false;
}

void VkRenderer::ReleaseHzb(bool deferred) {
    vk::Context& c = *ctx_;
    for (int i = 0; i < 2; ++i) {
        std::vector<VkImageView> views = std::move(hzb.levels[i]);
        hzb.levels[i].clear();
        vk::Image image = hzb.images[i];
        hzb.images[i] = {};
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
    hzb.size = {0, 0};
    hzb.valid = false;
}

void VkRenderer::BuildHzb(VkCommandBuffer cmd, VkExtent2D size) {
    const uint32_t target = hzb.last ^ 1u;
    const vk::Image& pyramid = hzb.images[target];
    if (!pyramid.image || !pipelines.hzb) return;
    PerFrame& frame = frames[ctx_->frameIndex];
    ComputeBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines.hzb);
    int32_t src[2] = {int32_t(size.width), int32_t(size.height)};
    for (uint32_t i = 0; i < hzb.dims.levels; ++i) {
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = frame.pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layouts.hzb;
        VkDescriptorSet set = VK_NULL_HANDLE;
        if (!frame.pool || vkAllocateDescriptorSets(ctx_->device, &ai, &set) != VK_SUCCESS) {
            Log("warn ", "Vulkan: no descriptor set for occlusion's depth pyramid");
            return;
        }
        if (i == 0)
            WriteDescriptor(set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, targets.depth.view,
                            samplers.nearest, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, 0);
        else
            WriteDescriptor(set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, pyramid.view,
                            samplers.nearest, VK_IMAGE_LAYOUT_GENERAL, 0);
        WriteDescriptor(set, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, hzb.levels[target][i], VK_NULL_HANDLE,
                        VK_IMAGE_LAYOUT_GENERAL, 0);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layouts.hzbPipeline, 0, 1, &set, 0, nullptr);
        const int32_t dst[2] = {std::max(int32_t(hzb.dims.width >> i), 1), std::max(int32_t(hzb.dims.height >> i), 1)};
        const HzbPush push{{src[0], src[1]}, {dst[0], dst[1]}, int32_t(i == 0 ? 0 : i - 1)};
        vkCmdPushConstants(cmd, layouts.hzbPipeline, kPushStages, 0, sizeof push, &push);
        vkCmdDispatch(cmd, uint32_t(dst[0] + 7) / 8, uint32_t(dst[1] + 7) / 8, 1);
        ComputeBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        src[0] = dst[0];
        src[1] = dst[1];
    }
}

} // namespace kx
