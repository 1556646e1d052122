// The cluster draw: the clustered meshes' lists on the GPU and the mesh-shader draw that reads
// them, one workgroup per listed cluster. The list of clusters a frame draws comes from the
// CPU (every cluster of full detail) until the GPU culling writes it.
#include <cstring>
#include <vector>

#include "vk/ClusterLists.h"
#include "vk/SceneGather.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

// The mesh and fragment stages see the push block of the mesh pipeline layout.
constexpr VkShaderStageFlags kMeshPushStages = VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_MESH_BIT_EXT;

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

} // namespace kx
