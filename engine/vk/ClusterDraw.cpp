// The cluster draw: the clustered meshes' lists on the GPU and the mesh-shader draw that reads
// them, one workgroup per listed cluster, or the indirect-count draws of the culling's commands.
// The list of clusters a frame draws comes from the CPU (every cluster of full detail) until the
// GPU culling (vk/GpuCullPass.h) writes it; the renderer's side of the culling is here too.
#include <algorithm>
#include <cstring>
#include <vector>

#include "vk/ClusterLists.h"
#include "vk/FrameSetup.h"
#include "vk/SceneGather.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

// The mesh and fragment stages see the push block of the mesh pipeline layout.
constexpr VkShaderStageFlags kMeshPushStages = VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_MESH_BIT_EXT;
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;

} // namespace

bool VkRenderer::UploadClusterLists() {
    if (!clusterLists || clusterLists->clusters.empty()) return false;
    vk::ClusterLists& lists = *clusterLists;
    if (!lists.changed) return clusterBuffers.clusters.buffer != VK_NULL_HANDLE;
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    const auto put = [&](vk::Buffer& buffer, const void* data, size_t bytes) {
        // An empty list still gets a buffer: the set names all four.
        EnsureBuffer(buffer, bytes > 0 ? bytes : 16, usage, false);
        if (buffer.buffer && bytes > 0) ctx_->Upload(buffer, data, bytes);
    };
    put(clusterBuffers.clusters, lists.clusters.data(), lists.clusters.size() * sizeof(VgCluster));
    put(clusterBuffers.meta, lists.meta.data(), lists.meta.size() * sizeof(glm::uvec4));
    put(clusterBuffers.localVertices, lists.localVertices.data(), lists.localVertices.size() * sizeof(uint32_t));
    put(clusterBuffers.localTriangles, lists.localTriangles.data(), lists.localTriangles.size() * sizeof(uint32_t));
    lists.changed = false;
    return clusterBuffers.clusters.buffer && clusterBuffers.meta.buffer && clusterBuffers.localVertices.buffer &&
           clusterBuffers.localTriangles.buffer;
}

VkDescriptorSet VkRenderer::ClusterDrawSet(VkBuffer visible) {
    PerFrame& frame = frames[ctx_->frameIndex];
    if (!layouts.mesh || !frame.pool || !visible || !vertexBuffer.buffer || !clusterBuffers.meta.buffer) return {};
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = frame.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layouts.mesh;
    if (vkAllocateDescriptorSets(ctx_->device, &ai, &set) != VK_SUCCESS) return {};
    const VkBuffer buffers[5] = {visible, clusterBuffers.meta.buffer, clusterBuffers.localVertices.buffer,
                                 clusterBuffers.localTriangles.buffer, vertexBuffer.buffer};
    for (uint32_t b = 0; b < 5; ++b)
        WriteDescriptor(set, b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffers[b], VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
    return set;
}

void VkRenderer::DrawClusterBatches(VkCommandBuffer cmd, VkPipeline pipeline, VkDescriptorSet set,
                                    const std::vector<vk::ClusterBatch>& batches, VkBuffer counts, uint32_t view,
                                    bool noCull) {
    if (!pipeline || !set || batches.empty() || !layouts.meshPipeline) return;
    PerFrame& frame = frames[ctx_->frameIndex];
    FlushFrameSetWrites(frame);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkDescriptorSet sets[2] = {frame.sceneSets[0], set};
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.meshPipeline, 0, 2, sets, 0, nullptr);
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
        // object, material, no joints, the view word, no shape keys, the batch's first entry.
        const uint32_t push[6] = {b.object, b.material, 0xFFFFFFFFu, view, 0u, b.firstCommand};
        vkCmdPushConstants(cmd, layouts.meshPipeline, kMeshPushStages, 0, sizeof push, push);
        if (counts)
            vkCmdDrawMeshTasksIndirectEXT(cmd, counts, VkDeviceSize(b.countSlot) * 12, 1, 12);
        else
            vkCmdDrawMeshTasksEXT(cmd, b.clusterCount, 1, 1);
        ++stats.draws;
    }
    SetClockwise(cmd, clockwise, false);
}

void VkRenderer::ListClustersOnCpu() {
    clusterBatches.clear();
    clusterVisibleList.clear();
    clusterSet = VK_NULL_HANDLE;
    const vk::SceneGather& g = *gather;
    if (g.clusters.empty() || !meshShaderFlag || !UploadClusterLists()) return;
    for (const vk::ClusterDraw& d : g.clusters) {
        if (d.hiddenInView) continue;
        vk::ClusterDrawRef ref;
        ref.clusterBase = d.clusterBase;
        ref.clusterCount = d.clusterCount;
        ref.object = d.object;
        ref.material = d.material;
        ref.doubleSided = d.doubleSided != 0;
        ref.mirrored = d.mirrored != 0;
        vk::ListFinestClusters(*clusterLists, ref, clusterVisibleList, clusterBatches);
    }
    if (clusterBatches.empty()) return;
    PerFrame& frame = frames[ctx_->frameIndex];
    const size_t bytes = clusterVisibleList.size() * sizeof(uint32_t);
    EnsureBuffer(frame.clusterVisible, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    if (!frame.clusterVisible.mapped) {
        clusterBatches.clear();
        return;
    }
    std::memcpy(frame.clusterVisible.mapped, clusterVisibleList.data(), bytes);
    ctx_->FlushBuffer(frame.clusterVisible);
    clusterSet = ClusterDrawSet(frame.clusterVisible.buffer);
    if (!clusterSet) clusterBatches.clear();
}

// ---- the GPU culling's lists

vk::GpuCullInputs VkRenderer::CullInputs(const FrameSetup& f, const ViewSetup& v, const Camera& camera) {
    vk::GpuCullInputs in;
    in.clusters = &gather->clusters;
    std::copy(v.planes, v.planes + 6, in.sets.cameraPlanes);
    // Cascades that are kept or reused this frame need no clusters.
    in.sets.cascades = f.shadows.cascadesDue ? shadows.Fitted() : nullptr;
    in.sets.sunDirection = v.sunDirection;
    in.sets.lampTiles = !shadows.Tiles().used.empty();
    in.fittedCascades = shadows.Fitted();
    in.camera = &camera;
    in.viewProj = v.viewProjJittered;
    in.renderSize = renderSize;
    in.detailError = options.vg_error;
    in.meshShaders = options.mesh_shaders && meshShaderFlag && pipelines.vgOpaque && clusterLists &&
                     clusterLists->meta.size() == clusterLists->clusters.size();
    in.indirectDraws = ClustersByIndirectDraws();
    in.occlusionWanted = options.vg_occlusion && PrepassRuns();
    const PerFrame& frame = frames[ctx_->frameIndex];
    in.pool = frame.pool;
    in.objects = frame.objects.buffer;
    in.anyImage = textures.images[0].view;
    in.clusterRecords = [this] { return UploadClusterLists() ? clusterBuffers.clusters.buffer : VK_NULL_HANDLE; };
    in.drawSet = [this](VkBuffer list) { return ClusterDrawSet(list); };
    return in;
}

void VkRenderer::CullOnGpu(FrameSetup& f, const ViewSetup& v, const Camera& camera) {
    f.culling = gpuCull.Update(f.cmd, CullInputs(f, v, camera));
    const vk::GpuCullFrame& culled = f.culling;
    if (culled.countsRead) {
        stats.vg_clusters = culled.clusters;
        stats.vg_triangles = culled.triangles;
        stats.vg_occluded = culled.occluded;
    }
    stats.vg_instances = culled.instances;
    stats.vg_mesh_shaders = culled.meshShaders;
    stats.vg_mesh_supported = pipelines.vgOpaque != VK_NULL_HANDLE;
    stats.vg_occlusion = culled.occlusion;
    clustersIndirect = culled.culled && culled.indirect;
    if (culled.culled) {
        clusterBatches = gpuCull.Jobs().batches[0];
        clusterSet = culled.drawSet;
    } else {
        clusterBatches.clear();
        clusterSet = VK_NULL_HANDLE;
    }
}

void VkRenderer::DrawCulledClusters(VkCommandBuffer cmd, VkPipeline meshPipeline, VkPipeline vertexPipeline,
                                    bool firstGroupOnly) {
    DrawClusters(cmd, meshPipeline, vertexPipeline, clusterBatches, 0u, false);
    if (!firstGroupOnly) DrawClusters(cmd, meshPipeline, vertexPipeline, gpuCull.LateBatches(), 0u, false);
}

bool VkRenderer::ClustersByIndirectDraws() const {
    return ctx_ && ctx_->countedDraws && vkCmdDrawIndexedIndirectCount && pipelines.vgCull;
}

void VkRenderer::DrawClusters(VkCommandBuffer cmd, VkPipeline meshPipeline, VkPipeline vertexPipeline,
                              const std::vector<vk::ClusterBatch>& batches, uint32_t view, bool noCull) {
    if (clustersIndirect)
        DrawClusterBatchesIndirect(cmd, vertexPipeline, batches, view, noCull);
    else if (clusterSet)
        DrawClusterBatches(cmd, meshPipeline, clusterSet, batches, gpuCull.Counts(), view, noCull);
}

// Each batch is one counted draw over its commands: the cluster's indices at the mesh's vertices.
void VkRenderer::DrawClusterBatchesIndirect(VkCommandBuffer cmd, VkPipeline pipeline,
                                            const std::vector<vk::ClusterBatch>& batches, uint32_t view,
                                            bool noCull) {
    const VkBuffer commands = gpuCull.Commands(), counts = gpuCull.Counts();
    if (!pipeline || batches.empty() || !commands || !counts || !vertexBuffer.buffer || !indexBuffer.buffer) return;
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
        vkCmdDrawIndexedIndirectCount(cmd, commands, VkDeviceSize(b.firstCommand) * 20, counts,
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
    const std::vector<vk::ClusterBatch>& all = gpuCull.Jobs().batches[set];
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

// Between the pre-pass's two groups: the pyramid from its depth and the camera's second group,
// which the pre-pass then draws too.
void VkRenderer::ResumeDepthPrepass(VkCommandBuffer cmd) {
    vkCmdEndRendering(cmd);
    const vk::Image& depth = targets.depth;
    gpuCull.Record(cmd, {depth.image, depth.view, renderSize, frames[ctx_->frameIndex].pool});
    BeginPrepassRendering(cmd, VK_ATTACHMENT_LOAD_OP_LOAD);
    DrawClusters(cmd, pipelines.vgPrepass, pipelines.prepass, gpuCull.LateBatches(), 0u, false);
}

} // namespace kx
