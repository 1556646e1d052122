// The renderer's side of the shadow passes (vk/ShadowPasses.h) and of the sun's virtual shadow
// maps (vk/VirtualShadowPass.h): what it lends them to draw with, the frame's plans and the
// statistics they report.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/matrix.hpp>

#include "base/Log.h"
#include "render_data/Material.h"
#include "scene/Camera.h"
#include "scene/Entity.h"
#include "scene/components/Render.h"
#include "vk/DrawRuns.h"
#include "vk/FrameSetup.h"
#include "vk/SceneGather.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

// Fills the input structures of the shadow passes from the renderer's options, gathered scene and
// frame block, and hands over callbacks that record draws with its own pipeline and geometry.
// Planning comes first, since the draw calls work from the plans the passes hold. The callbacks
// add to the same statistics the renderer keeps, so a pass's share is found as a difference in the
// draw count. Sprites, meshes and virtual pages all go through one binding routine.
constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;

bool AnyShadowSprite(const std::vector<vk::SpriteDraw>& sprites) {
    return std::any_of(sprites.begin(), sprites.end(), [](const vk::SpriteDraw& d) { return d.sprite->shadows; });
}

} // namespace

void VkRenderer::ResizeShadows() {
    if (!ctx_ || !ctx_->device || start.shadow_size_fixed) return;
    // The option is raised to at least 256 and then capped by the start-up size, so with a
    // start-up size of 2048 an option of 100 gives 256 and one of 4096 gives 2048.
    const uint32_t size = uint32_t(std::min(start.shadow_size, std::max(256, options.shadow_resolution)));
    if (!shadows.Resize(size)) return;
    // Resize has destroyed the old image and its views, so both bindings in each frame's set must
    // name the new view before anything samples it: 5 through the shadow sampler, 20 through the
    // nearest one.
    for (PerFrame& frame : frames) {
        WriteFrameDescriptor(frame, 5, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                             shadows.SunCascades().view, samplers.shadow, kRead, 0);
        WriteFrameDescriptor(frame, 20, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                             shadows.SunCascades().view, samplers.nearest, kRead, 0);
    }
    Log(LogLevel::Info, "Vulkan: the sun's cascades %u x %u", size, size);
}

void VkRenderer::PlanLampShadows() {
    shadows.PlanLampTiles(shadowCandidates, lampRecords, frameCounter);
    // The lamp records already went through the tile plan when the traced slots are given out over
    // the same candidates; a frame that wants no slots reports 0.
    rayTracing.tracedLamps = rayTracing.lampSlotsWanted ? vk::GiveTracedLampSlots(shadowCandidates, lampRecords) : 0;
    stats.rt_lamp_shadows = rayTracing.tracedLamps;
    stats.shadow_faces = int32_t(shadows.Tiles().used.size());
}

vk::ShadowFrame VkRenderer::PlanSunCascades() {
    vk::CascadePlanInputs in;
    in.gather = gather.get();
    in.sunDirection = glm::vec3(frameBlock.sunDir);
    in.cache = options.shadow_cache;
    in.shadowSprites = AnyShadowSprite(spriteGather.sprites);
    in.movesOnGpu = [this](const vk::Draw& d) {
        // A draw with an index past the table or an empty entry gets kind 0 instead of reading a
        // missing material.
        const Material* m = d.material < materials.size() ? materials[d.material].get() : nullptr;
        const int kind = m ? int(m->motion.x) : 0;
        return kind == MotionOcean || kind == MotionBend;
    };
    // The clusters a cascade gets follow the camera (recorded) and these.
    uint32_t threshold = 0;
    // The float's bits are mixed in as they are, so a change of the option above the 0.05 floor
    // changes the key. The height is shifted left by one (1080 becomes 2160), which leaves bit 0
    // to the mesh-shader switch. A changed key means cached cascades no longer match.
    const float error = std::max(0.05f, options.vg_error);
    std::memcpy(&threshold, &error, sizeof threshold);
    in.clusterDetail = threshold ^ (renderSize.height << 1) ^ (options.mesh_shaders ? 1u : 0u);
    return shadows.PlanCascades(in, stats, frameCounter);
}

void VkRenderer::BindShadowCaster(VkCommandBuffer cmd, VkRect2D area, VkRect2D scissor) {
    PerFrame& frame = frames[ctx_->frameIndex];
    // The shadow views turn y over in the vertex stage: the viewport is the plain rectangle.
    const VkViewport viewport{float(area.offset.x), float(area.offset.y), float(area.extent.width),
                              float(area.extent.height), 0.0f, 1.0f};
    // Viewport and scissor are separate so that a caller can keep the projection of a whole layer
    // while confining the writes to a part of it.
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines.shadowCaster);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.scenePipeline, 0, 1, &frame.sceneSets[0], 0,
                            nullptr);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &geometry.vertex_buffer.buffer, &zero);
    vkCmdBindIndexBuffer(cmd, geometry.index_buffer.buffer, 0, VK_INDEX_TYPE_UINT32);
}

// The frame's shadow-casting sprites into a cascade layer (view c + 1), within the scissor: a
// sprite's frame record follows the material table, in sprite order.
void VkRenderer::DrawShadowSprites(VkCommandBuffer cmd, VkRect2D area, VkRect2D scissor, uint32_t view) {
    const std::vector<vk::SpriteDraw>& sprites = spriteGather.sprites;
    // The quad is looked up only when some sprite casts, and a null quad ends the call before
    // anything is bound.
    const GpuMesh* quad = AnyShadowSprite(sprites) && spriteQuad ? MeshFor(*spriteQuad) : nullptr;
    if (!quad || !pipelines.shadowCaster || !geometry.vertex_buffer.buffer || !geometry.index_buffer.buffer) return;
    BindShadowCaster(cmd, area, scissor);
    // Set after the binding so that a flat quad casts whichever side faces the sun.
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    for (size_t i = 0; i < sprites.size(); ++i) {
        if (!sprites[i].sprite->shadows) continue;
        vk::PushBlock push;
        push.object = sprites[i].object;
        // The index counts the sprites that are skipped as well: with 40 materials the third
        // sprite reads record 42 even if the first two cast nothing. Compacting the list here
        // would pair sprites with the wrong records.
        push.material = uint32_t(materials.size() + i);
        push.jointBase = -1;
        push.view = view;
        push.baseVertex = int32_t(quad->firstVertex);
        vkCmdPushConstants(cmd, layouts.scenePipeline, VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT, 0,
                           sizeof push, &push);
        vkCmdDrawIndexed(cmd, quad->indexCount, 1, quad->firstIndex, int32_t(quad->firstVertex), 0);
        ++stats.draws;
    }
}

// The callbacks capture this renderer and the pointers refer to its members, so the result is for
// recording the current frame and must not outlive the renderer or a change of the gathered lists.
vk::ShadowDraws VkRenderer::LentToShadows() {
    vk::ShadowDraws draws;
    draws.gather = gather.get();
    draws.stats = &stats;
    // These two differ on purpose: the first asks for the pipeline alone, the second also for the
    // vertex and index buffers that a mesh draw binds.
    draws.casterPipeline = pipelines.shadowCaster != VK_NULL_HANDLE;
    draws.casterReady = pipelines.shadowCaster && geometry.vertex_buffer.buffer && geometry.index_buffer.buffer;
    draws.cache = options.shadow_cache;
    draws.bindCaster = [this](VkCommandBuffer b, VkRect2D area, VkRect2D scissor) {
        BindShadowCaster(b, area, scissor);
    };
    draws.recordDraws = [this](VkCommandBuffer b, const std::vector<const vk::Draw*>& list, const vk::RunSettings& run) {
        RecordDraws(b, list, run);
    };
    draws.clusterCasters = [this](VkCommandBuffer b, VkRect2D area, int set, uint32_t view,
                                  const std::vector<int32_t>* only) { DrawClusterCasters(b, area, set, view, only); };
    draws.sprites = [this](VkCommandBuffer b, VkRect2D area, VkRect2D scissor, uint32_t view) {
        DrawShadowSprites(b, area, scissor, view);
    };
    draws.shadowSprites = AnyShadowSprite(spriteGather.sprites);
    draws.lampBatches = &gpuCull.Jobs().lampBatch;
    return draws;
}

void VkRenderer::UpdateVirtualShadows(FrameSetup& f, const ViewSetup& v, const Camera& camera, int views) {
    vk::VirtualShadowNeeds needs;
    needs.setting = options.virtual_shadows;
    // Null when no cascades were fitted; the uses below test for that, and the distance then falls
    // to 0.
    const vk::CascadeSet* cascades = shadows.Fitted();
    needs.cascadesFitted = cascades != nullptr;
    needs.cascadesReused = cascades && cascades->reused;
    needs.cascadeLayers = shadows.CascadeLayers() >= 4;
    needs.sunShadows = v.hasSun && v.sunCastsShadows;
    needs.prepass = options.ssao && PrepassRuns();
    needs.shadowCaster = pipelines.shadowCaster != VK_NULL_HANDLE;
    needs.views = views;
    vk::VirtualShadowInputs in;
    in.on = vk::VirtualShadowPass::Wanted(*ctx_, needs);
    in.camera = &camera;
    in.gather = gather.get();
    in.sunDirection = v.sunDirection;
    in.maxDistance = cascades ? cascades->farSplit[3] : 0.0f;
    // Twice the half height at distance 1, spread over the rows, is the size one pixel covers
    // there: a half height of 0.54 over 1080 rows gives 0.001. The floor of 1 guards an empty
    // height.
    in.pixelPerMetre = 2.0f * camera.HalfExtentAt(1.0f, f.render.aspect).y / float(std::max(f.render.height, 1u));
    f.virtualShadows = virtualShadows.Update(f.cmd, in);
    // When the pass is off the statistics below stay as they were.
    if (!f.virtualShadows.on) return;
    stats.virtual_shadows = true;
    stats.vsm_requested = f.virtualShadows.requested;
    stats.vsm_pages = f.virtualShadows.resident;
    stats.vsm_drawn = f.virtualShadows.drawn;
    stats.vsm_waiting = f.virtualShadows.waiting;
}

bool VkRenderer::DrawVirtualShadowPages(VkCommandBuffer cmd) {
    vk::VirtualShadowDraws draws;
    draws.gather = gather.get();
    draws.casterReady = pipelines.shadowCaster && geometry.vertex_buffer.buffer && geometry.index_buffer.buffer;
    draws.depthPass = [](VkCommandBuffer b, VkImageView view, VkExtent2D extent,
                             const std::function<void(VkCommandBuffer)>& body) {
        vk::RenderDepthPass(b, view, {0, 0}, extent, VK_ATTACHMENT_LOAD_OP_CLEAR, body);
    };
    draws.bindCaster = [this](VkCommandBuffer b, VkRect2D area) { BindShadowCaster(b, area, area); };
    draws.recordDraws = [this](VkCommandBuffer b, const std::vector<const vk::Draw*>& list, const vk::RunSettings& run) {
        RecordDraws(b, list, run);
    };
    // The count is taken before and after because the callbacks add to the shared total; only the
    // difference belongs to the sun.
    const int32_t drawsBefore = stats.draws;
    const bool drawn = virtualShadows.Record(cmd, draws);
    stats.sun_shadow_draws += stats.draws - drawsBefore;
    return drawn;
}

bool VkRenderer::MarkVirtualShadowPages(VkCommandBuffer cmd, const ViewSetup& v, const Camera& camera) {
    vk::VirtualShadowMarking marking;
    marking.prepassDrawn = prepassDrawn;
    marking.pool = frames[ctx_->frameIndex].pool;
    marking.depth = frameTargets.Current().depth.view;
    marking.extent = {frameTargets.Current().depth.width, frameTargets.Current().depth.height};
    // The jittered matrix is the one inverted, so depth texels must come from a pre-pass drawn
    // with that same jitter to land on their true positions.
    marking.inverseViewProj = glm::inverse(v.viewProjJittered);
    marking.eye = camera.position;
    // A soft sun's penumbra is filtered two levels coarser: those pages are marked too.
    marking.softSun =
        !options.fast_shadows && std::tan(std::clamp(v.sunAngle, 0.0f, float(M_PI) / 6.0f) * 0.5f) > 1e-4f;
    // The direction is negated here, the opposite sign to the one PlanSunCascades passes on.
    marking.sun = glm::vec4(-glm::vec3(frameBlock.sunDir), frameBlock.params4.w);
    return virtualShadows.RecordMarking(cmd, marking);
}

} // namespace kx
