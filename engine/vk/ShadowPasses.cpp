// The raster shadows' images, plans and draws (vk/ShadowPasses.h).
#include "vk/ShadowPasses.h"

#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "scene/Camera.h"
#include "vk/GpuCulling.h"
#include "vk/VirtualShadowPass.h"

namespace kx::vk {

namespace {

// Keeps depth images for the sun's four cascade layers and for an atlas of lamp tiles, and redraws
// only what changed. A frame fits and plans first, which gives each cascade layer a mode and each
// lamp its tile, and then records the draws from those plans. Where caching is on, still casters
// live in a twin image that is copied into the sampled one, and moving casters are drawn over the
// copy. Sampled images rest in the shader-read layout and twins in the copy-source layout between
// recordings, so each path must return them there. Records written after drawing decide what the
// next frame may skip.
constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kDepth = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout kSource = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
constexpr VkImageLayout kDestination = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
constexpr uint32_t kTile = uint32_t(kLampTileSize);
// The twins leave out the sampled bit because they are only drawn into and copied from.
constexpr VkImageUsageFlags kDepthSampled = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;

// A depth image between copies and the depth tests (the sampling side is DepthLayoutBarrier's).
void CopyBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
    // The two layouts alone choose the stages and accesses. Any `from` outside the copy and read
    // layouts counts as finished depth writes, so a new image in the undefined layout must not
    // come through here; it has its own ImageBarrier calls.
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
    ImageBarrier(cmd, image, from, to, src, srcAccess, dst, dstAccess, VK_IMAGE_ASPECT_DEPTH_BIT);
}

// A depth image between sampling and the depth tests.
void DepthLayoutBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
    // Only the two directions exist: a `to` other than kDepth takes the sampling branch. That
    // branch waits on the late fragment tests, where depth writes and the attachment's store
    // finish.
    if (to == kDepth)
        ImageBarrier(cmd, image, from, to, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kDepthStages, kDepthAccess, VK_IMAGE_ASPECT_DEPTH_BIT);
    else
        ImageBarrier(cmd, image, from, to, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
}

// Starting from the undefined layout discards the contents and waits for nothing, so this suits an
// image that was just made and has no earlier use to wait for.
void SampledBarrier(VkCommandBuffer cmd, VkImage image) {
    ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, kRead, VK_PIPELINE_STAGE_2_NONE, 0,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_IMAGE_ASPECT_DEPTH_BIT);
}

} // namespace

// Dynamic rendering changes no layouts, so the image must already be in kDepth when this is
// called. The body runs before the call returns, which lets callers capture locals by reference.
void RenderDepthPass(VkCommandBuffer cmd, VkImageView view, VkOffset2D offset, VkExtent2D extent,
                     VkAttachmentLoadOp load, const std::function<void(VkCommandBuffer)>& body) {
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = view;
    a.imageLayout = kDepth;
    a.loadOp = load;
    // The depth is sampled or copied later, so it has to be stored. The clear value is the far
    // plane, where nothing is shadowed, and it is ignored when `load` keeps the contents.
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    // The clear reaches only this rectangle, which is what lets one atlas tile be cleared while
    // its neighbours keep their depth.
    ri.renderArea = {offset, extent};
    ri.layerCount = 1;
    ri.pDepthAttachment = &a;
    vkCmdBeginRendering(cmd, &ri);
    body(cmd);
    vkCmdEndRendering(cmd);
}

// ---- images

void ShadowPasses::Init(Context& device, uint32_t side, bool staticAtlas) {
    // MakeCascades creates through this pointer, so it is set first. The images made here have no
    // usable layout until SetInitialLayouts has been recorded.
    device_ = &device;
    MakeCascades(side);
    lampAtlas = device.CreateImage(4096, 4096, VK_FORMAT_D32_SFLOAT, kDepthSampled | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    // Without this image DrawLampShadows takes the uncached path and draws each changed tile
    // whole.
    if (staticAtlas)
        staticLampAtlas = device.CreateImage(4096, 4096, VK_FORMAT_D32_SFLOAT,
                                             VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
}

void ShadowPasses::MakeCascades(uint32_t side) {
    // A new image holds nothing defined: every layer is cleared the first time.
    clearLayers = 0;
    // A transfer destination too: a layer keeping its still casters is copied from the still twin.
    const VkImageUsageFlags usage = kDepthSampled | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // One mip and four layers: the array view serves sampling, while rendering takes a
    // single-layer view of each.
    sunCascades = device_->CreateImage(side, side, VK_FORMAT_D32_SFLOAT, usage, 1, 4, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    // Views are appended, so the list must be empty on entry. A failed image still leaves four
    // null entries, which is why PlanCascades tests the image as well as the count.
    for (uint32_t layer = 0; layer < 4; ++layer)
        layerViews.push_back(sunCascades.image ? device_->CreateImageView(sunCascades.image, VK_FORMAT_D32_SFLOAT,
                                                                          VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1)
                                               : VK_NULL_HANDLE);
}

// Views go before the image they look into, and the twin goes too, because its side must equal
// that of the cascades.
void ShadowPasses::DestroyCascades() {
    for (VkImageView view : layerViews)
        if (view) vkDestroyImageView(device_->device, view, nullptr);
    layerViews.clear();
    device_->DestroyImage(sunCascades);
    DestroyStillCascades();
}

bool ShadowPasses::MakeStillCascades() {
    if (stillCascades.image) return true;
    // A refusal is remembered, so the device is asked and the warning logged once until Resize
    // clears the flag.
    if (stillRefused) return false;
    // Taking the side from the cascades keeps the texels one to one, so copies use the same
    // offsets in both images.
    const uint32_t side = sunCascades.width;
    stillCascades = device_->CreateImage(side, side, VK_FORMAT_D32_SFLOAT,
                                         VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                         1, 4, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    if (!stillCascades.image) {
        stillRefused = true;
        Log(LogLevel::Warn, "Vulkan: the cascades' still layers %u x %u couldn't be made; they are drawn whole", side,
            side);
        return false;
    }
    for (uint32_t layer = 0; layer < 4; ++layer)
        stillViews.push_back(
            device_->CreateImageView(stillCascades.image, VK_FORMAT_D32_SFLOAT, VK_IMAGE_VIEW_TYPE_2D, layer, 1, 1));
    // The new twin has no layout or contents yet; FillStillLayers reads this flag to start from
    // the undefined layout the first time.
    stillDefined = false;
    return true;
}

// The twin goes with the cascades (a new side) and at the end; no frame in flight reads it then.
void ShadowPasses::DestroyStillCascades() {
    for (VkImageView view : stillViews)
        if (view) vkDestroyImageView(device_->device, view, nullptr);
    stillViews.clear();
    if (stillCascades.image) device_->DestroyImage(stillCascades);
    stillCascades = {};
    stillDefined = false;
}

// Needed whenever the image's contents stop matching the records; a stale record could let a layer
// be kept that no longer holds its casters.
void ShadowPasses::ForgetCascades() {
    for (CascadeRecord& rec : cascadeRecords) rec = CascadeRecord{};
}

void ShadowPasses::SetInitialLayouts(VkCommandBuffer cmd) const {
    // These are the layouts the later barriers name as their starting point. The cascades' still
    // twin is absent because it is made on demand and tracks its own first use.
    for (const Image* depth : {&sunCascades, &lampAtlas})
        if (depth->image) SampledBarrier(cmd, depth->image);
    if (staticLampAtlas.image)
        ImageBarrier(cmd, staticLampAtlas.image, VK_IMAGE_LAYOUT_UNDEFINED, kSource, VK_PIPELINE_STAGE_2_NONE, 0,
                     VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
}

void ShadowPasses::Release() {
    // Nothing was created if Init has not run, so there is no device to destroy with.
    if (!device_) return;
    DestroyCascades();
    storedValid = false;
    ForgetCascades();
    device_->DestroyImage(lampAtlas);
    device_->DestroyImage(staticLampAtlas);
}

bool ShadowPasses::Resize(uint32_t side) {
    // An unchanged side returns false, which tells the caller that the views it wrote into its
    // descriptors still stand.
    if (!device_ || side == sunCascades.width) return false;
    // No frame in flight may still sample the old image.
    vkDeviceWaitIdle(device_->device);
    DestroyCascades();
    MakeCascades(side);
    if (!sunCascades.image) {
        Log(LogLevel::Error, "Vulkan: the sun's cascades %u x %u couldn't be made", side, side);
        return false;
    }
    // DrawSunCascades moves the image out of the read layout, so the new image must be put there
    // before the next frame records.
    device_->SubmitNow([&](VkCommandBuffer cmd) { SampledBarrier(cmd, sunCascades.image); });
    // The stored cascades describe depth that lived in the destroyed image; reusing them would
    // sample a layer never drawn.
    storedValid = false;
    ForgetCascades();
    stillRefused = false;   // the twin is asked for again at the new side
    return true;
}

// The images stay, but what is known of them is dropped: lamp tiles and cascades have no records
// to match, and with clearLayers at 0 no layer is skipped as already empty.
void ShadowPasses::Forget() {
    lampTiles = {};
    storedValid = false;
    ForgetCascades();
    clearLayers = 0;
}

// ---- the frame's plans

void ShadowPasses::FitCascades(const Camera& camera, CascadeInputs in, bool fit, bool reuseStored) {
    // An unfitted frame leaves the previous matrices in place, so the readers of `cascades` must
    // go by this flag.
    fitted = fit;
    if (!fit) return;
    // Earlier cascades are offered only when the caller allows it and they were planned for the
    // image as it now stands.
    in.stored = reuseStored && storedValid ? &storedCascades : nullptr;
    cascades = vk::FitCascades(camera, in);
    // Kept beside the matrices because the cascade records are matched against both.
    cascadeCamera = camera.position;
}

void ShadowPasses::PlanLampTiles(const std::vector<ShadowCandidate>& candidates, std::vector<LightRecord>& lamps,
                                 uint64_t frame) {
    // Fills tilePlan, which UploadLampMatrices and DrawLampShadows read, so it has to run before
    // either of them in a frame.
    vk::PlanLampTiles(candidates, lamps, frame, lampTiles, tilePlan);
}

// Sets one layer's mode: -1 leaves it alone, 0 draws it whole, 1 refills its still twin and copies
// the entire layer, and a higher one copies only the texels that moving casters touch. The sorting
// reads cascadeMasks, so PlanCascades builds those first.
void ShadowPasses::PlanCascadeJob(const CascadePlanInputs& in, int c) {
    CascadeJob& job = cascadeJobs[c];
    // Without fitted cascades the layers are cleared (nothing shadows) and what they held is forgotten.
    if (!fitted) {
        job.casters = CascadeCasters{};
        job.mode = 0;
        return;
    }
    // With three cascades, layer 3 ends here: it keeps its depth and its record.
    if (c >= cascades.count) {
        job.casters = CascadeCasters{};
        job.mode = -1;
        return;
    }
    const SceneGather& g = *in.gather;
    const int32_t side = int32_t(sunCascades.width);
    CascadeCasterSources sources;
    sources.opaque = &g.opaque;
    sources.masks = &cascadeMasks;
    sources.clusters = &g.clusters;
    sources.sunDirection = in.sunDirection;
    sources.clusterDetail = in.clusterDetail;
    sources.sprites = in.shadowSprites;
    sources.movesOnGpu = in.movesOnGpu;
    SortCascadeCasters(cascades, c, side, sources, job.casters);
    const CascadeCasters& k = job.casters;
    const CascadeRecord& rec = cascadeRecords[c];
    // The first test asks whether the layer's projection still holds; the second also compares the
    // hash and number of its still casters. Keeping them apart tells a moved cascade from changed
    // casters.
    const bool fits = CascadeFitMatches(rec, cascades.matrix[c], cascadeCamera, side);
    const bool matches = CascadeRecordMatches(rec, cascades.matrix[c], cascadeCamera, side, k.hash, k.still);
    // The still twin is made when a layer first needs it; one the device refused is not asked for again.
    job.mode = CascadeMode(in.cache, !stillRefused, fits, matches, rec, k.moving, k.movingClusters, k.still);
}

ShadowFrame ShadowPasses::PlanCascades(const CascadePlanInputs& in, RenderStats& stats, uint64_t frame) {
    // Noting the frame number lets DrawLampShadows continue this measurement instead of starting
    // its own.
    shadowStart = std::chrono::steady_clock::now();
    shadowStartFrame = frame;
    // The empty result has nothing due, so DrawSunCascades returns without touching the image.
    if (!sunCascades.image || layerViews.size() < 4) return {};
    // The side of the cascades the frame shades with, drawn this frame or kept from an earlier one.
    if (fitted) stats.sun_shadow_size = int32_t(sunCascades.width);
    // Reused cascades are already in the image: nothing is drawn.
    if (fitted && cascades.reused) return {};
    if (fitted) {
        // Stored only on frames that plan new cascades, so a reused set goes on describing what
        // the image holds.
        storedCascades = cascades;
        storedValid = true;
        // Bit c of a draw's mask: it casts into cascade c. Blended and glass draws cast nothing
        // (CastsShadow): only the opaque list casts.
        const bool sweep = cascades.sliceCulling && !cascades.reused;
        CascadeMasks(in.gather->opaque, cascades, in.sunDirection, sweep, cascadeMasks);
    }
    ShadowFrame f;
    // Mode 1 sets both flags, 0 only the first and a higher mode only the second. An unfitted
    // frame gives all four layers mode 0, which asks for clearing.
    for (int c = 0; c < 4; ++c) {
        PlanCascadeJob(in, c);
        const CascadeJob& job = cascadeJobs[c];
        stats.sun_shadow_casters += int32_t(job.casters.stillDraws.size() + job.casters.movingDraws.size());
        f.cascadesDue = f.cascadesDue || job.mode == 0 || job.mode == 1;
        f.copiesDue = f.copiesDue || job.mode > 0;
    }
    return f;
}

void ShadowPasses::WriteFields(FrameBlock& b, bool casterReady, bool tracedSun) const {
    // The flag is 1 when there are cascades to sample and something able to draw into them, or
    // when the sun is traced, which needs no cascades at all.
    b.sunColor.w = (fitted && sunCascades.image && casterReady) || tracedSun ? 1.0f : 0.0f;
    if (!fitted) return;
    for (int c = 0; c < 4; ++c) {
        b.cascades[c] = cascades.matrix[c];
        b.cascadeFar[c] = cascades.farSplit[c];
        b.cascadeSpan[c] = cascades.size[c];
    }
}

void ShadowPasses::UploadLampMatrices(Context& device, Buffer& lampMatrices, const VirtualShadowFrame& virtualShadows) {
    if (!lampMatrices.mapped) return;
    LampMatrices(tilePlan, lampMatrixScratch);
    // Level 2, for instance, goes to entries 130 and 194, so LampMatrices has to leave the scratch
    // list at least 192 + kVsmLevels long. These writes must follow it, since it fills the same
    // list.
    if (virtualShadows.on)
        for (int l = 0; l < kVsmLevels; ++l) {
            lampMatrixScratch[size_t(128 + l)] = virtualShadows.levels[l];
            lampMatrixScratch[size_t(192 + l)][0] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
        }
    // The smaller of the two sizes is copied, so a short buffer is not overrun.
    std::memcpy(lampMatrices.mapped, lampMatrixScratch.data(),
                std::min<size_t>(lampMatrices.size, lampMatrixScratch.size() * sizeof(glm::mat4)));
    device.FlushBuffer(lampMatrices);
}

// ---- the draws

void ShadowPasses::DrawShadowList(VkCommandBuffer cmd, VkRect2D area, VkRect2D scissor,
                                  const std::vector<const Draw*>& list, uint32_t view, const ShadowDraws& draws) {
    // An empty list also skips the binding, so nothing later may count on this call having bound
    // the pipeline.
    if (list.empty() || !draws.casterReady) return;
    draws.bindCaster(cmd, area, scissor);
    RunSettings run;
    run.view = view;
    run.shadowView = true;
    run.morphs = &draws.gather->morphs;
    draws.recordDraws(cmd, list, run);
}

uint32_t ShadowPasses::CastLayers(const ShadowDraws& draws, int count) const {
    // A count of 3 gives binary 111. The clamp keeps the shift and the mask within the four
    // layers.
    const uint32_t all = (1u << uint32_t(std::clamp(count, 0, 4))) - 1u;
    // Sprites and clustered casters are placed in their layers as they are drawn: any of them
    // may reach every layer.
    const std::vector<ClusterDraw>& clusters = draws.gather->clusters;
    if ((fitted && draws.shadowSprites) ||
        std::any_of(clusters.begin(), clusters.end(), [](const ClusterDraw& d) { return d.castsShadow; }))
        return all;
    uint32_t layers = 0;
    // The index is bounded by both lists because the masks may belong to a shorter list than the
    // one gathered now.
    if (fitted)
        for (size_t i = 0; i < draws.gather->opaque.size() && i < cascadeMasks.size(); ++i) layers |= cascadeMasks[i];
    return draws.casterReady ? layers & all : 0u;
}

// Null `indices` takes the layer's casters by mask, both still and moving; otherwise the given
// subset is used. shadowList is shared scratch holding pointers into the opaque list, so each list
// must be recorded before the next is made and while the gathered draws stand.
void ShadowPasses::ListCascadeDraws(int c, const std::vector<uint32_t>* indices, const SceneGather& g) {
    shadowList.clear();
    if (!fitted) return;
    if (indices) {
        for (uint32_t i : *indices) shadowList.push_back(&g.opaque[i]);
        return;
    }
    for (size_t i = 0; i < g.opaque.size() && i < cascadeMasks.size(); ++i)
        if (cascadeMasks[i] & (1u << c)) shadowList.push_back(&g.opaque[i]);
}

// The still casters of the layers whose still part changed, each into its layer of the twin.
void ShadowPasses::FillStillLayers(VkCommandBuffer cmd, uint32_t layers, const ShadowDraws& draws) {
    if (!layers) return;
    // After its first fill the twin rests as a copy source, and its old depth must survive for the
    // layers not refilled now. Only a new twin may start from the undefined layout.
    if (stillDefined)
        CopyBarrier(cmd, stillCascades.image, kSource, kDepth);
    else
        ImageBarrier(cmd, stillCascades.image, VK_IMAGE_LAYOUT_UNDEFINED, kDepth, VK_PIPELINE_STAGE_2_NONE, 0,
                     kDepthStages, kDepthAccess, VK_IMAGE_ASPECT_DEPTH_BIT);
    stillDefined = true;
    const VkExtent2D extent{sunCascades.width, sunCascades.height};
    for (int c = 0; c < 4; ++c) {
        if (!(layers & (1u << c))) continue;
        ListCascadeDraws(c, &cascadeJobs[c].casters.stillDraws, *draws.gather);
        const VkRect2D all{{0, 0}, extent};
        // The clear removes the old still casters before the new ones are drawn.
        RenderDepthPass(cmd, stillViews[size_t(c)], {0, 0}, extent, VK_ATTACHMENT_LOAD_OP_CLEAR, [&](VkCommandBuffer b) {
            DrawShadowList(b, all, all, shadowList, uint32_t(c + 1), draws);
            // Every clustered caster of a layer with a twin is still.
            draws.clusterCasters(b, all, c + 1, uint32_t(c + 1), nullptr);
        });
    }
    CopyBarrier(cmd, stillCascades.image, kDepth, kSource);
}

// A refilled twin's whole layer; else the texels its moving casters cover now or covered last frame.
bool ShadowPasses::CopyStillTexels(VkCommandBuffer cmd, uint32_t layers) {
    std::vector<VkImageCopy> regions;
    const int32_t side = int32_t(sunCascades.width);
    for (int c = 0; c < 4; ++c) {
        if (!(layers & (1u << c))) continue;
        const CascadeJob& job = cascadeJobs[c];
        // A caster now at x 100 to 200 that stood at 80 to 180 needs 80 to 200 restored, or its
        // old shadow would remain. The record still holds last frame's rectangle here, because
        // NoteCascadeRecords runs after the draws.
        const glm::ivec4 t = job.mode == 1 ? glm::ivec4(0, 0, side, side)
                                           : UniteTexels(job.casters.texels, cascadeRecords[c].moving);
        if (t.x >= t.z || t.y >= t.w) continue;
        VkImageCopy r{};
        r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, uint32_t(c), 1};
        r.srcOffset = r.dstOffset = {t.x, t.y, 0};
        r.extent = {uint32_t(t.z - t.x), uint32_t(t.w - t.y), 1};
        regions.push_back(r);
    }
    // The result tells the caller which layout the cascades are in: still readable when nothing
    // was copied, a copy destination otherwise.
    if (regions.empty()) return false;
    CopyBarrier(cmd, sunCascades.image, kRead, kDestination);
    vkCmdCopyImage(cmd, stillCascades.image, kSource, sunCascades.image, kDestination, uint32_t(regions.size()),
                   regions.data());
    return true;
}

void ShadowPasses::DrawWholeLayer(VkCommandBuffer cmd, int c, const ShadowDraws& draws) {
    const VkExtent2D extent{sunCascades.width, sunCascades.height};
    const VkRect2D all{{0, 0}, extent};
    // Without an index list this takes moving casters too, since no copy supplies the still ones.
    // An unfitted frame gets an empty list.
    ListCascadeDraws(c, nullptr, *draws.gather);
    RenderDepthPass(cmd, layerViews[size_t(c)], {0, 0}, extent, VK_ATTACHMENT_LOAD_OP_CLEAR, [&](VkCommandBuffer b) {
        DrawShadowList(b, all, all, shadowList, uint32_t(c + 1), draws);
        draws.clusterCasters(b, all, c + 1, uint32_t(c + 1), nullptr);
        if (fitted) draws.sprites(b, all, all, uint32_t(c + 1));
    });
}

// The moving casters over the copy, within the texels they cover now.
void ShadowPasses::DrawMovingCasters(VkCommandBuffer cmd, int c, const ShadowDraws& draws) {
    const CascadeCasters& k = cascadeJobs[c].casters;
    const glm::ivec4 t = k.texels;
    // With nothing moving the copied depth is already complete, and an empty rectangle would make
    // an invalid render area.
    if (!k.moving || t.x >= t.z || t.y >= t.w) return;
    const VkExtent2D extent{sunCascades.width, sunCascades.height};
    const VkRect2D all{{0, 0}, extent};
    const VkRect2D rect{{t.x, t.y}, {uint32_t(t.z - t.x), uint32_t(t.w - t.y)}};
    ListCascadeDraws(c, &k.movingDraws, *draws.gather);
    // Loading keeps the copied still depth underneath. The viewport stays the whole layer and only
    // the scissor shrinks, so casters land on the same texels as in a full draw. Clustered casters
    // came with the copy.
    RenderDepthPass(cmd, layerViews[size_t(c)], rect.offset, rect.extent, VK_ATTACHMENT_LOAD_OP_LOAD,
                    [&](VkCommandBuffer b) {
                        DrawShadowList(b, all, rect, shadowList, uint32_t(c + 1), draws);
                        draws.sprites(b, all, rect, uint32_t(c + 1));
                    });
}

void ShadowPasses::NoteCascadeRecords(int count, bool keep) {
    for (int c = 0; c < count; ++c) {
        const CascadeJob& job = cascadeJobs[c];
        // A layer left alone keeps the record of its last real draw.
        if (job.mode < 0) continue;
        CascadeRecord& rec = cascadeRecords[c];
        rec.matrix = cascades.matrix[c];
        rec.camera = cascadeCamera;
        rec.resolution = int32_t(sunCascades.width);
        rec.static_hash = job.casters.hash;
        rec.casters = job.casters.still;
        rec.has_dynamic = job.casters.moving;
        // The record may be matched later only if caching was on, the casters could be drawn and
        // the cascades were fitted; otherwise the depth is not what the hash describes.
        rec.valid = keep && fitted;
        rec.static_cached = job.mode > 0;
        // Next frame's copy restores these texels along with the ones covered then.
        rec.moving = job.casters.texels;
    }
}

void ShadowPasses::DrawSunCascades(VkCommandBuffer cmd, const ShadowFrame& frame, int count, const ShadowDraws& draws) {
    layersDrawn = 0;
    if (!frame.cascadesDue && !frame.copiesDue) return;
    count = std::clamp(count, 0, 4);
    // Bits of the layers something may cast into. With clearLayers 1100 and this at 0111, the mask
    // further down drops only layer 3: it is already clear and stays empty, while layer 2 now gets
    // casters.
    const uint32_t cast = CastLayers(draws, count);
    uint32_t fill = 0, copy = 0;
    for (int c = 0; c < count; ++c) {
        if (cascadeJobs[c].mode > 0) copy |= 1u << c;
        if (cascadeJobs[c].mode == 1) fill |= 1u << c;
    }
    // With no twin the copying modes fall back to 0, and the minimum leaves -1 untouched so
    // skipped layers stay skipped.
    if (copy && !MakeStillCascades())
        for (int c = 0; c < count; ++c) cascadeJobs[c].mode = std::min(cascadeJobs[c].mode, 0);
    // Gathered after the fallback, so layers that lost their twin are drawn whole.
    uint32_t whole = 0;
    for (int c = 0; c < count; ++c)
        if (cascadeJobs[c].mode == 0) whole |= 1u << c;
    if (!stillCascades.image) fill = copy = 0;
    // A layer nothing casts into reads as unshadowed once cleared, and stays so until something
    // is drawn into it: such a layer is left as it is.
    whole &= ~(clearLayers & ~cast);
    RenderStats& stats = *draws.stats;
    const int32_t drawsBefore = stats.draws;
    // If every due layer was dropped as already clear, no barrier is recorded and the image stays
    // readable.
    if (whole | copy) {
        FillStillLayers(cmd, fill, draws);
        // The copy reads what the fill has just drawn, so their order is fixed, and its result
        // picks the barrier that matches the layout it left.
        const bool copied = CopyStillTexels(cmd, copy);
        if (copied)
            CopyBarrier(cmd, sunCascades.image, kDestination, kDepth);
        else
            DepthLayoutBarrier(cmd, sunCascades.image, kRead, kDepth);
        for (int c = 0; c < count; ++c) {
            if (whole & (1u << c)) DrawWholeLayer(cmd, c, draws);
            if (copy & (1u << c)) DrawMovingCasters(cmd, c, draws);
            if (!((whole | copy) & (1u << c))) continue;
            ++layersDrawn;
            // A copied layer counts as holding depth even when no caster bit is set, because the
            // twin's contents went into it.
            const bool holds = (cast & (1u << c)) || (copy & (1u << c));
            clearLayers = holds ? clearLayers & ~(1u << c) : clearLayers | (1u << c);
        }
        DepthLayoutBarrier(cmd, sunCascades.image, kDepth, kRead);
    }
    stats.sun_shadow_draws += stats.draws - drawsBefore;
    // Comes last because CopyStillTexels and the planning both need the previous records.
    NoteCascadeRecords(count, draws.cache && draws.casterReady);
}

void ShadowPasses::DrawLampTile(VkCommandBuffer cmd, VkImageView atlas, int32_t tile, VkAttachmentLoadOp load,
                                const std::vector<const Draw*>& list, const std::vector<int32_t>& batches,
                                const ShadowDraws& draws) {
    // Tiles run along rows: if a row held 8, tile 10 would sit in column 2 of row 1. Their views
    // start at 5 because the cascades take 1 to 4.
    const VkRect2D area{{int32_t(uint32_t(tile % kLampTilesPerRow) * kTile), int32_t(uint32_t(tile / kLampTilesPerRow) * kTile)},
                        {kTile, kTile}};
    draws.stats->lamp_shadow_casters += int32_t(list.size());
    RenderDepthPass(cmd, atlas, area.offset, area.extent, load, [&](VkCommandBuffer b) {
        DrawShadowList(b, area, area, list, uint32_t(5 + tile), draws);
        draws.clusterCasters(b, area, kCullLampSet, uint32_t(5 + tile), &batches);
    });
}

float ShadowPasses::FinishShadowTime() {
    const float ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - shadowStart).count();
    // A running mean: 2.0 ms before and 4.0 ms now give 2.1. The first measurement is taken as it
    // is, so the figure does not climb slowly from 0.
    shadowCpuMs = shadowCpuMs > 0.0f ? 0.95f * shadowCpuMs + 0.05f * ms : ms;
    return shadowCpuMs;
}

bool ShadowPasses::DrawLampShadows(VkCommandBuffer cmd, const ShadowDraws& draws, uint64_t frame) {
    // The shadows' CPU time runs from the cascades, or from here on a frame without them.
    if (shadowStartFrame != frame) shadowStart = std::chrono::steady_clock::now();
    RenderStats& stats = *draws.stats;
    const auto finish = [&](bool drawn) {
        stats.shadow_cpu_ms = FinishShadowTime();
        return drawn;
    };
    // False means no lamp tile can be used this frame; true also covers a frame where the kept
    // tiles needed no drawing.
    if (tilePlan.used.empty() || !lampAtlas.image || !draws.casterPipeline) return finish(false);
    shadowList.clear();
    for (const Draw& d : draws.gather->opaque)
        if (d.castsShadow) shadowList.push_back(&d);
    const bool cacheOn = draws.cache && staticLampAtlas.image;
    // Compares the plan with the cache records of earlier draws, so only tiles needing work become
    // jobs. The jobs point at the gathered draws, which must stay put until recording ends.
    BuildTileJobs(tilePlan, shadowList, cacheOn, lampTiles.cache, tileJobs, draws.gather->clusters, *draws.lampBatches);
    // Tiles that are all left as they were still close the zone: it reads 0 rather than a
    // busier frame's figure.
    if (tileJobs.empty()) return finish(true);
    const int32_t drawsBefore = stats.draws;
    if (cacheOn)
        DrawCachedTiles(cmd, draws);
    else
        DrawWholeTiles(cmd, draws);
    stats.lamp_shadow_draws += stats.draws - drawsBefore;
    return finish(true);
}

void ShadowPasses::DrawCachedTiles(VkCommandBuffer cmd, const ShadowDraws& draws) {
    RenderStats& stats = *draws.stats;
    // The static casters of the tiles whose static part changed, into the static atlas.
    if (std::any_of(tileJobs.begin(), tileJobs.end(), [](const TileJob& j) { return j.redrawStatic; })) {
        CopyBarrier(cmd, staticLampAtlas.image, kSource, kDepth);
        for (const TileJob& job : tileJobs) {
            if (!job.redrawStatic) continue;
            DrawLampTile(cmd, staticLampAtlas.view, job.tile, VK_ATTACHMENT_LOAD_OP_CLEAR, job.staticDraws,
                         job.staticBatches, draws);
            ++stats.shadow_redraws;
        }
        CopyBarrier(cmd, staticLampAtlas.image, kDepth, kSource);
    }
    // Every job's tile starts from its static part.
    CopyBarrier(cmd, lampAtlas.image, kRead, kDestination);
    std::vector<VkImageCopy> regions;
    regions.reserve(tileJobs.size());
    for (const TileJob& job : tileJobs) {
        VkImageCopy r{};
        r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
        r.srcOffset = r.dstOffset = {int32_t(uint32_t(job.tile % kLampTilesPerRow) * kTile),
                                     int32_t(uint32_t(job.tile / kLampTilesPerRow) * kTile), 0};
        // A whole tile is restored, so no record of where its moving casters stood is needed to
        // erase them.
        r.extent = {kTile, kTile, 1};
        regions.push_back(r);
    }
    vkCmdCopyImage(cmd, staticLampAtlas.image, kSource, lampAtlas.image, kDestination, uint32_t(regions.size()),
                   regions.data());
    stats.shadow_copies += int32_t(regions.size());
    const auto hasMoving = [](const TileJob& j) { return !j.movingDraws.empty() || !j.movingBatches.empty(); };
    // With nothing moving the atlas goes straight from the copy to sampling, without passing
    // through the depth layout.
    if (std::any_of(tileJobs.begin(), tileJobs.end(), hasMoving)) {
        CopyBarrier(cmd, lampAtlas.image, kDestination, kDepth);
        for (const TileJob& job : tileJobs)
            if (hasMoving(job))
                DrawLampTile(cmd, lampAtlas.view, job.tile, VK_ATTACHMENT_LOAD_OP_LOAD, job.movingDraws,
                             job.movingBatches, draws);
        DepthLayoutBarrier(cmd, lampAtlas.image, kDepth, kRead);
    } else {
        CopyBarrier(cmd, lampAtlas.image, kDestination, kRead);
    }
    // Written once the tiles are recorded, so the next BuildTileJobs compares against what the
    // atlas holds. The last argument marks the static part as cached.
    for (const TileJob& job : tileJobs) lampTiles.cache[job.tile] = DrawnTileRecord(tilePlan, job, true);
}

void ShadowPasses::DrawWholeTiles(VkCommandBuffer cmd, const ShadowDraws& draws) {
    // Starting from the read layout, not the undefined one, preserves the tiles that have no job
    // this frame.
    DepthLayoutBarrier(cmd, lampAtlas.image, kRead, kDepth);
    std::vector<const Draw*> all;
    std::vector<int32_t> batches;
    for (const TileJob& job : tileJobs) {
        // Both kinds are joined because the clear wipes the tile and no static copy exists to
        // start from. Assigning replaces the previous job's entries while reusing the storage.
        all.assign(job.staticDraws.begin(), job.staticDraws.end());
        all.insert(all.end(), job.movingDraws.begin(), job.movingDraws.end());
        batches.assign(job.staticBatches.begin(), job.staticBatches.end());
        batches.insert(batches.end(), job.movingBatches.begin(), job.movingBatches.end());
        DrawLampTile(cmd, lampAtlas.view, job.tile, VK_ATTACHMENT_LOAD_OP_CLEAR, all, batches, draws);
        ++draws.stats->shadow_redraws;
        // Recorded with false, unlike in DrawCachedTiles, because the static atlas was not used
        // for this tile.
        lampTiles.cache[job.tile] = DrawnTileRecord(tilePlan, job, false);
    }
    DepthLayoutBarrier(cmd, lampAtlas.image, kDepth, kRead);
}

} // namespace kx::vk
