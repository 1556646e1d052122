// What the renderer lets go of: every 30th frame the GPU copies nobody but the renderer holds,
// and at a level change every per-level copy at once. Render targets' own frame targets go with
// their textures.
#include <algorithm>
#include <utility>

#include "render_data/Material.h"
#include "render_data/Texture.h"
#include "vk/ClusterLists.h"
#include "vk/SceneGather.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

// A whole shared buffer free again (the buffer itself stays).
void FreeAll(RangeList& ranges) {
    ranges.free_ranges.clear();
    if (ranges.capacity) ranges.free_ranges[0] = ranges.capacity;
}

} // namespace

void VkRenderer::SwapTargets(FrameTargets& set) { std::swap(frameTargets.Current(), set); }

void VkRenderer::ReleaseTargetSet(FrameTargets& set) {
    SwapTargets(set);
    if (frameTargets.Current().sceneColor.image || frameTargets.Current().depth.image) {
        vkDeviceWaitIdle(ctx_->device);
        frameTargets.Release();
    }
    SwapTargets(set);
    set = FrameTargets{};
}

void VkRenderer::CancelReadbacks() {
    captures.CancelAll();
    for (PerFrame& frame : frames) {
        std::vector<TargetReadback> requests = std::move(frame.targetReadbacks);
        frame.targetReadbacks.clear();
        for (TargetReadback& r : requests) {
            DeferDestroy(r.buffer);
            std::vector<uint8_t> none;
            if (r.callback) r.callback(none, 0, 0);
        }
    }
}

void VkRenderer::ReleaseUnused() {
    if (frameCounter % 30 != 0 || !ctx_) return;
    vk::Context& c = *ctx_;
    // Materials first: a released material lets go of its textures.
    for (size_t i = 1; i < materials.size(); ++i) {
        std::shared_ptr<Material>& m = materials[i];
        if (!m || m == materials[0] || m.use_count() != 1) continue;
        materialIndex.erase(m.get());
        m = materials[0];
        const uint32_t slot = uint32_t(i);
        c.Defer([this, slot] { freeMaterialSlots.push_back(slot); });
    }
    for (const vk::TextureTable::Taken& taken : textures.Table().TakeUnused()) {
        renderTargets.Drop(c, taken.texture, [this](FrameTargets& set) { ReleaseTargetSet(set); });
        // The freed elements show the white texture until the slots are taken again.
        for (const int32_t freed : {taken.slot, taken.twin})
            if (freed >= 0)
                for (PerFrame& frame : frames)
                    WriteFrameDescriptor(frame, 33, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                                         textures.Table().images[0].view, samplers.texture,
                                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, uint32_t(freed));
        c.Defer([this, released = taken]() mutable {
            if (released.image.image) ctx_->DestroyImage(released.image);
            textures.Table().ReturnSlots(released);
        });
    }
    ReleaseUnusedMeshes();
}

// Meshes only the renderer holds give their ranges back once the frames that may read them have
// retired. Clustered meshes stay until the level changes (their clusters sit in shared lists).
void VkRenderer::ReleaseUnusedMeshes() {
    vk::Context& c = *ctx_;
    // A deforming mesh nobody else holds leaves the deforming list first (its record and its GPU
    // copy are then its only holders), so the loop below releases its ranges too.
    for (auto d = geometry.deforming_meshes.begin(); d != geometry.deforming_meshes.end();) {
        if (d->mesh.use_count() > 2) {
            ++d;
            continue;
        }
        const int64_t start = d->previousStart;
        const uint64_t count = d->previous.size();
        if (start >= 0 && count) c.Defer([this, start, count] { geometry.morph_ranges.Free(uint64_t(start), count); });
        d = geometry.deforming_meshes.erase(d);
    }
    for (auto it = geometry.gpu_meshes.begin(); it != geometry.gpu_meshes.end();) {
        const GpuMesh& g = it->second;
        if (!g.source || g.source.use_count() != 1 || g.drawn.clusterBase != 0 || g.drawn.clusterCount != 0) {
            ++it;
            continue;
        }
        textures.Table().uvDensities.erase(g.source.get());
        const uint32_t firstVertex = g.firstVertex, vertexCount = g.vertexCount;
        const uint32_t firstIndex = g.firstIndex, indexTotal = g.indexTotal;
        const int32_t morphStart = g.drawn.deltaBase;
        const uint32_t morphCount = g.morphCount;
        c.Defer([this, firstVertex, vertexCount, firstIndex, indexTotal, morphStart, morphCount] {
            geometry.vertex_ranges.Free(firstVertex, vertexCount);
            geometry.index_ranges.Free(firstIndex, indexTotal);
            if (morphStart >= 0 && morphCount) geometry.morph_ranges.Free(uint64_t(morphStart), morphCount);
        });
        it = geometry.gpu_meshes.erase(it);
    }
}

void VkRenderer::NewLevel() {
    if (!ctx_) return;
    vk::Context& c = *ctx_;
    vkDeviceWaitIdle(c.device);
    // The virtual texture keeps its atlases; its pages, tiles and decals start again.
    vt.NewLevel();
    // The ray scene starts again with the level; its geometry buffers are made afresh.
    rayTracing.scene.Reset();
    rayTracing.geometryVersion = -1;
    // The versions start again with the scene: what was built for the last level's numbers goes.
    rayTracing.textureVersion = -1;
    accels.DropStatic(rayTracing);
    // Meshes: the shared buffers stay, every range in them is free again.
    geometry.gpu_meshes.clear();
    geometry.refused_meshes.clear();
    geometry.deforming_meshes.clear();
    hairRibbons.Release();
    FreeAll(geometry.vertex_ranges);
    FreeAll(geometry.index_ranges);
    FreeAll(geometry.morph_ranges);
    freeMaterialSlots.clear();
    renderTargets.DropAll(c, [this](FrameTargets& set) { ReleaseTargetSet(set); });
    CancelReadbacks();
    // Textures: every slot past the reserved ones goes, and its element shows the white texture.
    const size_t used = textures.Table().ForgetLevel(c);
    if (!textures.Table().images.empty() && textures.Table().images[0].view)
        for (PerFrame& frame : frames)
            for (size_t s = kFixedTextureSlots; s < used; ++s)
                WriteFrameDescriptor(frame, 33, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                                     textures.Table().images[0].view, samplers.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                     uint32_t(s));
    if (!materials.empty()) materials.resize(1);
    materialIndex.clear();
    if (!materials.empty()) materialIndex[materials[0].get()] = 0;
    // Remembered sources: the next frame loads the new level's.
    environment.Forget();
    grading.Forget();
    baked.Forget();
    // Histories and per-level caches start again: the main view's, the other eye's, the extra
    // views' and the lamp tiles' cache.
    temporal.Histories() = {};
    effects.SetFocusValid(false);
    post.Exposure().StartOver();
    gpuCull.ForgetPyramid();
    gather->NewLevel();
    temporal.ForgetOtherEye();
    captures.ForgetGathers();
    shadows.Forget();
    // Every particle allocation goes; the pool keeps its size, all of it free.
    particlePass.NewLevel();
    for (PerFrame& frame : frames) frame.particleCountsPending = false;
    fluidPass.NewLevel();
    clusterDraw.ForgetLists();
    // The render targets went: no slot's next frame hands its GPU time to them.
    for (PerFrame& frame : frames) frame.renderedTarget = false;
}

} // namespace kx
