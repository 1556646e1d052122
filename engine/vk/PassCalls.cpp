// The renderer's side of the pass objects that own their state: the frame steps and entries that
// hand the frame's drawing over to them.
#include "vk/SceneGather.h"
#include "vk/VkRenderer.h"

namespace kx {

// Set 0 is the current frame's first scene set, so this belongs in commands recorded for
// ctx_->frameIndex. Both buffers are bound from offset 0 and the indices are read as 32-bit.
// DrawSpaceWarp hands it to its pass as the bind callback.
void VkRenderer::BindSceneDraw(VkCommandBuffer cmd, VkPipeline pipeline) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.scenePipeline, 0, 1,
                            &frames[ctx_->frameIndex].sceneSets[0], 0, nullptr);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &geometry.vertex_buffer.buffer, &zero);
    vkCmdBindIndexBuffer(cmd, geometry.index_buffer.buffer, 0, VK_INDEX_TYPE_UINT32);
}

void VkRenderer::DrawSpaceWarp(VkCommandBuffer cmd) {
    vk::SpaceWarpDraws draws;
    draws.multiview = sceneViewMask != 0;
    draws.meshBuffers = geometry.vertex_buffer.buffer && geometry.index_buffer.buffer;
    draws.bind = [this](VkCommandBuffer c, VkPipeline pipeline) { BindSceneDraw(c, pipeline); };
    // The camera's opaque draws alone: culled batches, blended surfaces and sprites have no motion
    // here, and the frame's draw counts stay the camera's.
    draws.recordOpaque = [this](VkCommandBuffer c) {
        const vk::SceneGather& g = *gather;
        drawPointers.assign(cameraList.begin(), cameraList.end());
        vk::RunSettings run;
        run.morphs = &g.morphs;
        // RecordDraws counts into stats, so both counters are saved and put back: with 120 draws
        // before this replay, stats.draws is 120 again after it.
        const int32_t drawCount = stats.draws, instanced = stats.instanced;
        RecordDraws(c, drawPointers, run);
        stats.draws = drawCount;
        stats.instanced = instanced;
    };
    spaceWarp.Record(cmd, warp, draws);
}

void VkRenderer::UpdateHairRibbons(VkCommandBuffer cmd, PerFrame& frame, Scene& scene, const glm::vec3& eye) {
    vk::HairRibbonInputs in;
    // The pipeline's address is lent rather than its handle, since reading a pending pipeline
    // waits for its job; that wait is left to the pass.
    in.pipeline = &pipelines.hairRibbons;
    in.layout = layouts.hairPipeline;
    in.setLayout = layouts.hair;
    in.pool = frame.pool;
    in.vertices = geometry.vertex_buffer.buffer;
    in.morphs = morphDeltas.buffer;
    in.eye = eye;
    in.meshFor = [this](const std::shared_ptr<Mesh>& mesh, vk::HairRibbonMesh& place) {
        const GpuMesh* gpu = MeshFor(mesh);
        // A mesh without a GpuMesh answers false and leaves place unwritten, so place holds a
        // range only after true.
        if (!gpu) return false;
        place = {gpu->firstVertex, gpu->vertexCount, gpu->drawn.deformingBase};
        return true;
    };
    hairRibbons.Record(cmd, scene, in);
}

void VkRenderer::VtDecals(Scene& scene, bool on) {
    vt.TrackDecals(scene, on, [this](const std::shared_ptr<Texture>& texture) { return textures.SlotFor(texture, false); });
}

void VkRenderer::UpdateVt(VkCommandBuffer cmd, bool on, const Camera& camera, float pixelAt1m) {
    vk::VirtualTextureInputs in;
    in.on = on;
    in.options = &options;
    in.camera = &camera;
    in.pixelAt1m = pixelAt1m;
    in.materials = &materials;
    in.variants = &variants.Variants();
    // Pool and scene set are picked by the same frameIndex, so both come from the frame being
    // recorded.
    in.pool = frames[ctx_->frameIndex].pool;
    in.sceneSet = frames[ctx_->frameIndex].sceneSets[0];
    vt.Update(cmd, in, stats);
}

void VkRenderer::DrawInterface(VkCommandBuffer cmd, const ui::InterfaceDrawing& drawing) {
    // Nothing is recorded without a context or while noInterfaceOnce is set. The flag is only read
    // here; drawing does not clear it.
    if (ctx_ && !noInterfaceOnce) interfaceGpu.Record(cmd, drawing);
}

void VkRenderer::ReleaseInterface() {
    // Without a context this does nothing.
    if (ctx_) interfaceGpu.Release();
}

} // namespace kx
