// The renderer's side of the cluster draw (vk/ClusterDrawPass.h) and of the GPU culling
// (vk/GpuCullPass.h): what it lends them, the frame handed to the culling and its lists taken.
#include <algorithm>
#include <cstring>
#include <vector>

#include "vk/ClusterDrawPass.h"
#include "vk/FrameSetup.h"
#include "vk/SceneGather.h"
#include "vk/VkRenderer.h"

namespace kx {

// Connects the renderer's own state to the cluster pass and the GPU culling: buffers, descriptor
// writes, pipelines and the gathered clusters. The frame's batches come from ListClustersOnCpu or
// from CullOnGpu, and the drawing methods read them together with the late batches the culling
// keeps. A list therefore has to be taken before a draw is recorded. Pools, sets and buffers of
// the frame are looked up by ctx_->frameIndex at the call, so they follow the current slot. Batch
// set 0 is the camera's, and shadow casters draw from the sets above it.
vk::ClusterLending VkRenderer::LentToClusterDraw() {
    vk::ClusterLending lending;
    // Both callbacks capture this renderer, so it must stay at its address as long as the pass
    // keeps them.
    lending.ensureBuffer = [this](vk::Buffer& buffer, size_t bytes, VkBufferUsageFlags usage, bool hostVisible) {
        EnsureBuffer(buffer, bytes, usage, hostVisible);
    };
    lending.writeStorage = [this](VkDescriptorSet set, uint32_t binding, VkBuffer buffer) {
        WriteDescriptor(set, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
    };
    return lending;
}

vk::ClusterSetSource VkRenderer::ClusterDrawSource() const {
    // The pool is the current slot's, so this is asked for again at each use rather than kept.
    return {frames[ctx_->frameIndex].pool, layouts.mesh, geometry.vertex_buffer.buffer};
}

vk::ClusterBinding VkRenderer::ClusterDrawBinding() {
    vk::ClusterBinding binding;
    binding.sceneSet = [this] {
        PerFrame& frame = frames[ctx_->frameIndex];
        // The flush comes before the set is handed out: without update-after-bind flags, a
        // descriptor write after the bind would invalidate the command buffer.
        FlushFrameSetWrites(frame);
        return frame.sceneSets[0];
    };
    binding.meshLayout = layouts.meshPipeline;
    binding.sceneLayout = layouts.scenePipeline;
    binding.meshBuffers = geometry.vertex_buffer.buffer && geometry.index_buffer.buffer;
    binding.commands = gpuCull.Commands();
    // A null here makes DrawByMeshShaders issue direct task draws and DrawIndirect draw nothing.
    binding.counts = gpuCull.Counts();
    binding.stats = &stats;
    binding.bindSceneDraw = [this](VkCommandBuffer cmd, VkPipeline pipeline) { BindSceneDraw(cmd, pipeline); };
    binding.shadingRate = [this](VkCommandBuffer cmd, uint32_t material, int& current) {
        DrawShadingRate(cmd, material, current);
    };
    return binding;
}

void VkRenderer::ListClustersOnCpu() {
    clusterDraw.ListOnCpu(gather->clusters, meshShaderFlag, frames[ctx_->frameIndex].clusterVisible,
                          ClusterDrawSource());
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
    // Passed even when no cascade is due, unlike sets.cascades above.
    in.fittedCascades = shadows.Fitted();
    in.camera = &camera;
    in.viewProj = v.viewProjJittered;
    in.renderSize = renderSize;
    in.detailError = options.vg_error;
    const vk::ClusterLists* lists = clusterDraw.ListsIfAny();
    // Every cluster needs its meta entry for mesh shaders: with 10 clusters and 6 entries the
    // sizes differ and the path stays off.
    in.meshShaders = options.mesh_shaders && meshShaderFlag && pipelines.vgOpaque && lists &&
                     lists->meta.size() == lists->clusters.size();
    in.indirectDraws = ClustersByIndirectDraws();
    // The occlusion test reads the pre-pass depth that ResumeDepthPrepass hands over, so it is
    // dropped when no pre-pass runs.
    in.occlusionWanted = options.vg_occlusion && PrepassRuns();
    const PerFrame& frame = frames[ctx_->frameIndex];
    in.pool = frame.pool;
    in.objects = frame.objects.buffer;
    in.anyImage = textures.Table().images[0].view;
    in.clusterRecords = [this] { return clusterDraw.ClusterRecords(); };
    // DrawSet gives null until the meta buffer exists, so the records, which upload the lists,
    // have to be asked for first.
    in.drawSet = [this](VkBuffer list) { return clusterDraw.DrawSet(ClusterDrawSource(), list); };
    return in;
}

void VkRenderer::CullOnGpu(FrameSetup& f, const ViewSetup& v, const Camera& camera) {
    f.culling = gpuCull.Update(f.cmd, CullInputs(f, v, camera));
    const vk::GpuCullFrame& culled = f.culling;
    // Without counts read back, these three figures are left as they were.
    if (culled.countsRead) {
        stats.vg_clusters = culled.clusters;
        stats.vg_triangles = culled.triangles;
        stats.vg_occluded = culled.occluded;
    }
    stats.vg_instances = culled.instances;
    stats.vg_mesh_shaders = culled.meshShaders;
    stats.vg_mesh_supported = pipelines.vgOpaque != VK_NULL_HANDLE;
    stats.vg_occlusion = culled.occlusion;
    clusterDraw.TakeCulled(culled, gpuCull.Jobs().batches[0]);
}

void VkRenderer::DrawCulledClusters(VkCommandBuffer cmd, VkPipeline meshPipeline, VkPipeline vertexPipeline,
                                    bool firstGroupOnly) {
    const vk::ClusterBinding binding = ClusterDrawBinding();
    clusterDraw.Draw(cmd, meshPipeline, vertexPipeline, clusterDraw.Batches(), 0u, false, binding);
    // The late batches are left out when only the first group is wanted; ResumeDepthPrepass draws
    // them for the pre-pass.
    if (!firstGroupOnly) clusterDraw.Draw(cmd, meshPipeline, vertexPipeline, gpuCull.LateBatches(), 0u, false, binding);
}

bool VkRenderer::ClustersByIndirectDraws() {
    // The draw command is a function pointer loaded by volk and can be null, so it is tested along
    // with the device's flag.
    return ctx_ && ctx_->countedDraws && vkCmdDrawIndexedIndirectCount && catalogue.Usable(pipelines.vgCull);
}

void VkRenderer::DrawClusterCasters(VkCommandBuffer cmd, VkRect2D area, int set, uint32_t view,
                                    const std::vector<int32_t>* only) {
    // The pipeline tested is the one this frame's path will bind.
    if (!clusterDraw.Culled() || !(clusterDraw.Indirect() ? pipelines.shadowCaster : pipelines.vgShadowCaster) || set <= 0 ||
        set >= vk::kCullSets)
        return;
    const std::vector<vk::ClusterBatch>& all = gpuCull.Jobs().batches[set];
    std::vector<vk::ClusterBatch> chosen;
    // A null `only` draws the whole set, an empty one nothing. Numbers out of range are dropped:
    // of 3 batches, {0, 2, 5} draws 0 and 2.
    if (only)
        for (const int32_t b : *only)
            if (b >= 0 && size_t(b) < all.size()) chosen.push_back(all[size_t(b)]);
    const std::vector<vk::ClusterBatch>& batches = only ? chosen : all;
    if (batches.empty()) return;
    const VkViewport viewport{float(area.offset.x), float(area.offset.y), float(area.extent.width),
                              float(area.extent.height), 0.0f, 1.0f};
    // Both stay set to `area` afterwards, so later draws elsewhere need their own.
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &area);
    clusterDraw.Draw(cmd, pipelines.vgShadowCaster, pipelines.shadowCaster, batches, view, true, ClusterDrawBinding());
}

// Between the pre-pass's two groups: the pyramid from its depth and the camera's second group,
// which the pre-pass then draws too.
void VkRenderer::ResumeDepthPrepass(VkCommandBuffer cmd) {
    // Rendering is closed first because Vulkan allows no compute dispatch inside a rendering
    // instance.
    vkCmdEndRendering(cmd);
    const vk::Image& depth = frameTargets.Current().depth;
    gpuCull.Record(cmd, {depth.image, depth.view, renderSize, frames[ctx_->frameIndex].pool});
    // Loading keeps the first group's depth, which a clear would lose. Rendering is left open
    // again, as on entry.
    BeginPrepassRendering(cmd, VK_ATTACHMENT_LOAD_OP_LOAD);
    clusterDraw.Draw(cmd, pipelines.vgPrepass, pipelines.prepass, gpuCull.LateBatches(), 0u, false, ClusterDrawBinding());
}

} // namespace kx
