// The raster shadows: the sun's cascades (one depth array image, its size from the settings) and
// the lamps' 64-tile atlas with its static twin, which keeps what stands still so unchanged tiles
// are copied or left alone instead of drawn again.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <glm/matrix.hpp>

#include "core/Log.h"
#include "render/Material.h"
#include "scene/Camera.h"
#include "scene/Entity.h"
#include "scene/components/Render.h"
#include "vk/DrawRuns.h"
#include "vk/FrameSetup.h"
#include "vk/LampShadows.h"
#include "vk/SceneGather.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

using vk::kDepthAccess;
using vk::kDepthStages;
constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kDepth = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout kSource = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
constexpr VkImageLayout kDestination = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
constexpr uint32_t kTile = uint32_t(kLampTileSize);

// A depth image between copies and the depth tests (the sampling side is DepthLayoutBarrier's).
void CopyBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
    const bool fromCopy = from == kSource || from == kDestination;
    const VkPipelineStageFlags2 src = fromCopy ? VK_PIPELINE_STAGE_2_COPY_BIT
                                      : from == kRead ? VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT
                                                      : VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
    const VkAccessFlags2 srcAccess = from == kDestination ? VK_ACCESS_2_TRANSFER_WRITE_BIT
                                     : from == kSource    ? VK_ACCESS_2_TRANSFER_READ_BIT
                                     : from == kRead      ? VK_ACCESS_2_SHADER_SAMPLED_READ_BIT
                                                          : VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    const VkPipelineStageFlags2 dst = to == kDepth  ? kDepthStages
                                      : to == kRead ? VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT
                                                    : VK_PIPELINE_STAGE_2_COPY_BIT;
    const VkAccessFlags2 dstAccess = to == kDepth         ? kDepthAccess
                                     : to == kRead        ? VK_ACCESS_2_SHADER_SAMPLED_READ_BIT
                                     : to == kDestination ? VK_ACCESS_2_TRANSFER_WRITE_BIT
                                                          : VK_ACCESS_2_TRANSFER_READ_BIT;
    vk::ImageBarrier(cmd, image, from, to, src, srcAccess, dst, dstAccess, VK_IMAGE_ASPECT_DEPTH_BIT);
}

} // namespace

void VkRenderer::ResizeShadows() {
    if (!ctx_ || !ctx_->device || start.shadow_size_fixed) return;
    const uint32_t size = uint32_t(std::min(start.shadow_size, std::max(256, options.shadow_resolution)));
    if (size == sunCascades.width) return;
    vk::Context& c = *ctx_;
    // No frame in flight may still sample the old image.
    vkDeviceWaitIdle(c.device);
    for (VkImageView view : cascadeLayerViews)
        if (view) vkDestroyImageView(c.device, view, nullptr);
    cascadeLayerViews.clear();
    c.DestroyImage(sunCascades);
    sunCascades = c.CreateImage(size, size, VK_FORMAT_D32_SFLOAT,
                                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 1, 4,
                                VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    for (uint32_t layer = 0; layer < 4; ++layer)
        cascadeLayerViews.push_back(sunCascades.image ? c.CreateImageView(sunCascades.image, VK_FORMAT_D32_SFLOAT,
                                                                          VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1)
                                                      : VK_NULL_HANDLE);
    if (!sunCascades.image) {
        Log(LogLevel::Error, "Vulkan: the sun's cascades %u x %u couldn't be made", size, size);
        return;
    }
    c.SubmitNow([&](VkCommandBuffer cmd) {
        vk::ImageBarrier(cmd, sunCascades.image, VK_IMAGE_LAYOUT_UNDEFINED, kRead, VK_PIPELINE_STAGE_2_NONE, 0,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                         VK_IMAGE_ASPECT_DEPTH_BIT);
    });
    for (PerFrame& frame : frames) {
        WriteFrameDescriptor(frame, 5, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, sunCascades.view,
                             samplers.shadow, kRead, 0);
        WriteFrameDescriptor(frame, 20, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, sunCascades.view,
                             samplers.nearest, kRead, 0);
    }
    storedCascadesValid = false;
    cascadeRecord = {};
    Log(LogLevel::Info, "Vulkan: the sun's cascades %u x %u", size, size);
}

void VkRenderer::PlanLampShadows() {
    vk::PlanLampTiles(shadowCandidates, lampRecords, frameCounter, lampTiles, tilePlan);
    rayTracing.tracedLamps = rayTracing.lampSlotsWanted ? vk::GiveTracedLampSlots(shadowCandidates, lampRecords) : 0;
    stats.rt_lamp_shadows = rayTracing.tracedLamps;
    stats.shadow_faces = int32_t(tilePlan.used.size());
}

void VkRenderer::WriteShadowFields(vk::FrameBlock& b) const {
    // Traced sun shadows reach past the cascades' distance, with or without cascades this frame.
    b.sunColor.w = (cascadesFitted && sunCascades.image && pipelines.shadowCaster) || rayTracing.sunShadowsThisFrame
                       ? 1.0f
                       : 0.0f;
    if (!cascadesFitted) return;
    const vk::CascadeSet& s = cascadeSet;
    for (int c = 0; c < 4; ++c) {
        b.cascades[c] = s.matrix[c];
        b.cascadeFar[c] = s.farSplit[c];
        b.cascadeSpan[c] = s.size[c];
    }
}

void VkRenderer::UploadLampMatrices(const vk::VirtualShadowFrame& virtualShadows) {
    PerFrame& frame = frames[ctx_->frameIndex];
    if (!frame.lampMatrices.mapped) return;
    vk::LampMatrices(tilePlan, lampMatrixScratch);
    if (virtualShadows.on)
        for (int l = 0; l < vk::kVsmLevels; ++l) {
            lampMatrixScratch[size_t(128 + l)] = virtualShadows.levels[l];
            lampMatrixScratch[size_t(192 + l)][0] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
        }
    std::memcpy(frame.lampMatrices.mapped, lampMatrixScratch.data(),
                std::min<size_t>(frame.lampMatrices.size, lampMatrixScratch.size() * sizeof(glm::mat4)));
    ctx_->FlushBuffer(frame.lampMatrices);
}

void VkRenderer::DepthLayoutBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
    if (to == kDepth)
        vk::ImageBarrier(cmd, image, from, to, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kDepthStages, kDepthAccess, VK_IMAGE_ASPECT_DEPTH_BIT);
    else
        vk::ImageBarrier(cmd, image, from, to, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
}

void VkRenderer::RenderDepthPass(VkCommandBuffer cmd, VkImageView view, VkOffset2D offset, VkExtent2D extent,
                                 VkAttachmentLoadOp load, const std::function<void(VkCommandBuffer)>& body) {
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = view;
    a.imageLayout = kDepth;
    a.loadOp = load;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {offset, extent};
    ri.layerCount = 1;
    ri.pDepthAttachment = &a;
    vkCmdBeginRendering(cmd, &ri);
    body(cmd);
    vkCmdEndRendering(cmd);
}

void VkRenderer::BindShadowCaster(VkCommandBuffer cmd, VkRect2D area) {
    PerFrame& frame = frames[ctx_->frameIndex];
    // The shadow views turn y over in the vertex stage: the viewport is the plain rectangle.
    const VkViewport viewport{float(area.offset.x), float(area.offset.y), float(area.extent.width),
                              float(area.extent.height), 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &area);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines.shadowCaster);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.scenePipeline, 0, 1, &frame.sceneSets[0], 0,
                            nullptr);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vertexBuffer.buffer, &zero);
    vkCmdBindIndexBuffer(cmd, indexBuffer.buffer, 0, VK_INDEX_TYPE_UINT32);
}

void VkRenderer::DrawShadowList(VkCommandBuffer cmd, VkRect2D area, const std::vector<const vk::Draw*>& draws,
                                uint32_t view) {
    if (draws.empty() || !pipelines.shadowCaster || !vertexBuffer.buffer || !indexBuffer.buffer) return;
    BindShadowCaster(cmd, area);
    vk::RunSettings run;
    run.view = view;
    run.shadowView = true;
    run.morphs = &gather->morphs;
    RecordDraws(cmd, draws, run);
}

void VkRenderer::DrawShadowSprites(VkCommandBuffer cmd, VkRect2D area, uint32_t view) {
    const std::vector<vk::SpriteDraw>& sprites = spriteGather.sprites;
    const bool any =
        std::any_of(sprites.begin(), sprites.end(), [](const vk::SpriteDraw& d) { return d.sprite->shadows; });
    const GpuMesh* quad = any && spriteQuad ? MeshFor(*spriteQuad) : nullptr;
    if (!quad || !pipelines.shadowCaster || !vertexBuffer.buffer || !indexBuffer.buffer) return;
    BindShadowCaster(cmd, area);
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    // A sprite's frame record follows the material table, in sprite order.
    for (size_t i = 0; i < sprites.size(); ++i) {
        if (!sprites[i].sprite->shadows) continue;
        vk::PushBlock push;
        push.object = sprites[i].object;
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

SunCascadeRecord VkRenderer::SettledCascades() const {
    if (!cascadesFitted || !options.shadow_cache) return {};
    const std::vector<vk::SpriteDraw>& sprites = spriteGather.sprites;
    if (std::any_of(sprites.begin(), sprites.end(), [](const vk::SpriteDraw& d) { return d.sprite->shadows; }))
        return {};
    const auto movesOnGpu = [this](const vk::Draw& d) {
        const Material* m = d.material < materials.size() ? materials[d.material].get() : nullptr;
        const int kind = m ? int(m->motion.x) : 0;
        return kind == MotionOcean || kind == MotionBend;
    };
    const vk::SceneGather& g = *gather;
    SunCascadeRecord r = vk::RecordCascades(cascadeSet, cascadeCamera, int32_t(sunCascades.width), g.opaque,
                                            cascadeMasks, movesOnGpu);
    // The clusters a cascade gets follow the camera (recorded) and these.
    uint32_t threshold = 0;
    const float error = std::max(0.05f, options.vg_error);
    std::memcpy(&threshold, &error, sizeof threshold);
    vk::SignClusterCasters(r, cascadeSet, glm::vec3(frameBlock.sunDir), g.clusters,
                           threshold ^ (renderSize.height << 1) ^ (options.mesh_shaders ? 1u : 0u));
    return r;
}

bool VkRenderer::PlanSunCascades() {
    shadowStart = std::chrono::steady_clock::now();
    shadowStartFrame = frameCounter;
    if (!sunCascades.image || cascadeLayerViews.size() < 4) return false;
    // The side of the cascades the frame shades with, drawn this frame or kept from an earlier one.
    if (cascadesFitted) stats.sun_shadow_size = int32_t(sunCascades.width);
    const vk::SceneGather& g = *gather;
    // Reused cascades are already in the image: nothing is drawn.
    if (cascadesFitted && cascadeSet.reused) return false;
    if (cascadesFitted) {
        storedCascades = cascadeSet;
        storedCascadesValid = true;
        // Bit c of a draw's mask: it casts into cascade c.
        const bool sweep = cascadeSet.sliceCulling && !cascadeSet.reused;
        const glm::vec3 sun(frameBlock.sunDir);
        // Blended and glass draws cast nothing (CastsShadow): only the opaque list casts.
        vk::CascadeMasks(g.opaque, cascadeSet, sun, sweep, cascadeMasks);
    }
    const SunCascadeRecord now = SettledCascades();
    if (vk::SameCascades(cascadeRecord, now)) {
        stats.sun_shadow_casters += int32_t(now.casters);
        return false;
    }
    cascadeRecord = now;
    return true;
}

void VkRenderer::DrawSunCascades(VkCommandBuffer cmd) {
    if (!cascadesDue) return;
    const vk::SceneGather& g = *gather;
    DepthLayoutBarrier(cmd, sunCascades.image, kRead, kDepth);
    const int32_t drawsBefore = stats.draws;
    const VkExtent2D extent{sunCascades.width, sunCascades.height};
    for (int c = 0; c < start.cascades && c < 4; ++c) {
        shadowList.clear();
        if (cascadesFitted) {
            for (size_t i = 0; i < g.opaque.size(); ++i)
                if (cascadeMasks[i] & (1u << c)) shadowList.push_back(&g.opaque[i]);
        }
        stats.sun_shadow_casters += int32_t(shadowList.size());
        // A layer is cleared even when nothing casts into it.
        RenderDepthPass(cmd, cascadeLayerViews[size_t(c)], {0, 0}, extent, VK_ATTACHMENT_LOAD_OP_CLEAR,
                        [&](VkCommandBuffer b) {
                            DrawShadowList(b, {{0, 0}, extent}, shadowList, uint32_t(c + 1));
                            DrawClusterCasters(b, {{0, 0}, extent}, c + 1, uint32_t(c + 1));
                            if (cascadesFitted) DrawShadowSprites(b, {{0, 0}, extent}, uint32_t(c + 1));
                        });
    }
    stats.sun_shadow_draws += stats.draws - drawsBefore;
    DepthLayoutBarrier(cmd, sunCascades.image, kDepth, kRead);
}

void VkRenderer::DrawLampTile(VkCommandBuffer cmd, VkImageView atlas, int32_t tile, VkAttachmentLoadOp load,
                              const std::vector<const vk::Draw*>& draws, const std::vector<int32_t>& batches) {
    const VkRect2D area{{int32_t(uint32_t(tile % kLampTilesPerRow) * kTile), int32_t(uint32_t(tile / kLampTilesPerRow) * kTile)},
                        {kTile, kTile}};
    stats.lamp_shadow_casters += int32_t(draws.size());
    RenderDepthPass(cmd, atlas, area.offset, area.extent, load,
                    [&](VkCommandBuffer b) {
                        DrawShadowList(b, area, draws, uint32_t(5 + tile));
                        DrawClusterCasters(b, area, vk::kCullLampSet, uint32_t(5 + tile), &batches);
                    });
}

bool VkRenderer::DrawLampShadows(VkCommandBuffer cmd) {
    // The shadows' CPU time runs from the cascades, or from here on a frame without them.
    if (shadowStartFrame != frameCounter) shadowStart = std::chrono::steady_clock::now();
    const auto finish = [&](bool drawn) {
        const float ms =
            std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - shadowStart).count();
        shadowCpuMs = shadowCpuMs > 0.0f ? 0.95f * shadowCpuMs + 0.05f * ms : ms;
        stats.shadow_cpu_ms = shadowCpuMs;
        return drawn;
    };
    if (tilePlan.used.empty() || !lampAtlas.image || !pipelines.shadowCaster) return finish(false);
    const vk::SceneGather& g = *gather;
    shadowList.clear();
    for (const vk::Draw& d : g.opaque)
        if (d.castsShadow) shadowList.push_back(&d);
    const bool cacheOn = options.shadow_cache && staticLampAtlas.image;
    vk::BuildTileJobs(tilePlan, shadowList, cacheOn, lampTiles.cache, tileJobs, g.clusters, gpuCull.Jobs().lampBatch);
    // Tiles that are all left as they were still close the zone: it reads 0 rather than a
    // busier frame's figure.
    if (tileJobs.empty()) return finish(true);
    const int32_t drawsBefore = stats.draws;
    if (cacheOn)
        DrawCachedTiles(cmd);
    else
        DrawWholeTiles(cmd);
    stats.lamp_shadow_draws += stats.draws - drawsBefore;
    return finish(true);
}

void VkRenderer::DrawCachedTiles(VkCommandBuffer cmd) {
    // The static casters of the tiles whose static part changed, into the static atlas.
    if (std::any_of(tileJobs.begin(), tileJobs.end(), [](const vk::TileJob& j) { return j.redrawStatic; })) {
        CopyBarrier(cmd, staticLampAtlas.image, kSource, kDepth);
        for (const vk::TileJob& job : tileJobs) {
            if (!job.redrawStatic) continue;
            DrawLampTile(cmd, staticLampAtlas.view, job.tile, VK_ATTACHMENT_LOAD_OP_CLEAR, job.staticDraws,
                         job.staticBatches);
            ++stats.shadow_redraws;
        }
        CopyBarrier(cmd, staticLampAtlas.image, kDepth, kSource);
    }
    // Every job's tile starts from its static part.
    CopyBarrier(cmd, lampAtlas.image, kRead, kDestination);
    std::vector<VkImageCopy> regions;
    regions.reserve(tileJobs.size());
    for (const vk::TileJob& job : tileJobs) {
        VkImageCopy r{};
        r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
        r.srcOffset = r.dstOffset = {int32_t(uint32_t(job.tile % kLampTilesPerRow) * kTile),
                                     int32_t(uint32_t(job.tile / kLampTilesPerRow) * kTile), 0};
        r.extent = {kTile, kTile, 1};
        regions.push_back(r);
    }
    vkCmdCopyImage(cmd, staticLampAtlas.image, kSource, lampAtlas.image, kDestination, uint32_t(regions.size()),
                   regions.data());
    stats.shadow_copies += int32_t(regions.size());
    const auto hasMoving = [](const vk::TileJob& j) { return !j.movingDraws.empty() || !j.movingBatches.empty(); };
    if (std::any_of(tileJobs.begin(), tileJobs.end(), hasMoving)) {
        CopyBarrier(cmd, lampAtlas.image, kDestination, kDepth);
        for (const vk::TileJob& job : tileJobs)
            if (hasMoving(job))
                DrawLampTile(cmd, lampAtlas.view, job.tile, VK_ATTACHMENT_LOAD_OP_LOAD, job.movingDraws,
                             job.movingBatches);
        DepthLayoutBarrier(cmd, lampAtlas.image, kDepth, kRead);
    } else {
        CopyBarrier(cmd, lampAtlas.image, kDestination, kRead);
    }
    for (const vk::TileJob& job : tileJobs) lampTiles.cache[job.tile] = vk::DrawnTileRecord(tilePlan, job, true);
}

void VkRenderer::DrawWholeTiles(VkCommandBuffer cmd) {
    DepthLayoutBarrier(cmd, lampAtlas.image, kRead, kDepth);
    std::vector<const vk::Draw*> all;
    std::vector<int32_t> batches;
    for (const vk::TileJob& job : tileJobs) {
        all.assign(job.staticDraws.begin(), job.staticDraws.end());
        all.insert(all.end(), job.movingDraws.begin(), job.movingDraws.end());
        batches.assign(job.staticBatches.begin(), job.staticBatches.end());
        batches.insert(batches.end(), job.movingBatches.begin(), job.movingBatches.end());
        DrawLampTile(cmd, lampAtlas.view, job.tile, VK_ATTACHMENT_LOAD_OP_CLEAR, all, batches);
        ++stats.shadow_redraws;
        lampTiles.cache[job.tile] = vk::DrawnTileRecord(tilePlan, job, false);
    }
    DepthLayoutBarrier(cmd, lampAtlas.image, kDepth, kRead);
}

void VkRenderer::UpdateVirtualShadows(FrameSetup& f, const ViewSetup& v, const Camera& camera, int views) {
    vk::VirtualShadowNeeds needs;
    needs.setting = options.virtual_shadows;
    needs.cascadesFitted = cascadesFitted;
    needs.cascadesReused = cascadeSet.reused;
    needs.cascadeLayers = cascadeLayerViews.size() >= 4;
    needs.sunShadows = v.hasSun && v.sunCastsShadows;
    needs.prepass = options.ssao && PrepassRuns();
    needs.shadowCaster = pipelines.shadowCaster != VK_NULL_HANDLE;
    needs.views = views;
    vk::VirtualShadowInputs in;
    in.on = vk::VirtualShadowPass::Wanted(*ctx_, needs);
    in.camera = &camera;
    in.gather = gather.get();
    in.sunDirection = v.sunDirection;
    in.maxDistance = cascadesFitted ? cascadeSet.farSplit[3] : 0.0f;
    in.pixelPerMetre = 2.0f * camera.HalfExtentAt(1.0f, f.render.aspect).y / float(std::max(f.render.height, 1u));
    f.virtualShadows = virtualShadows.Update(f.cmd, in);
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
    draws.casterReady = pipelines.shadowCaster && vertexBuffer.buffer && indexBuffer.buffer;
    draws.depthPass = [this](VkCommandBuffer b, VkImageView view, VkExtent2D extent,
                             const std::function<void(VkCommandBuffer)>& body) {
        RenderDepthPass(b, view, {0, 0}, extent, VK_ATTACHMENT_LOAD_OP_CLEAR, body);
    };
    draws.bindCaster = [this](VkCommandBuffer b, VkRect2D area) { BindShadowCaster(b, area); };
    draws.recordDraws = [this](VkCommandBuffer b, const std::vector<const vk::Draw*>& list, const vk::RunSettings& run) {
        RecordDraws(b, list, run);
    };
    const int32_t drawsBefore = stats.draws;
    const bool drawn = virtualShadows.Record(cmd, draws);
    stats.sun_shadow_draws += stats.draws - drawsBefore;
    return drawn;
}

bool VkRenderer::MarkVirtualShadowPages(VkCommandBuffer cmd, const ViewSetup& v, const Camera& camera) {
    vk::VirtualShadowMarking marking;
    marking.prepassDrawn = prepassDrawn;
    marking.pool = frames[ctx_->frameIndex].pool;
    marking.depth = targets.depth.view;
    marking.extent = {targets.depth.width, targets.depth.height};
    marking.inverseViewProj = glm::inverse(v.viewProjJittered);
    marking.eye = camera.position;
    // A soft sun's penumbra is filtered two levels coarser: those pages are marked too.
    marking.softSun =
        !options.fast_shadows && std::tan(std::clamp(v.sunAngle, 0.0f, float(M_PI) / 6.0f) * 0.5f) > 1e-4f;
    marking.sun = glm::vec4(-glm::vec3(frameBlock.sunDir), frameBlock.params4.w);
    return virtualShadows.RecordMarking(cmd, marking);
}

} // namespace kx
