// The sun's virtual shadow maps on the GPU: the page pool and page table, the per-frame update
// (the page bookkeeping of vk/VirtualShadows.h fed with the frame's casters and the marks read
// back, the table uploaded), the pages drawn after the lamp shadows, and the marking after the
// depth pre-pass.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Log.h"
#include "scene/Camera.h"
#include "vk/FrameSetup.h"
#include "vk/SceneGather.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkShaderStageFlags kAllStages = 0x3F;
constexpr uint32_t kPoolSlot = 7, kTableSlot = 8;
// The whole-frame benchmark runs (KX_VSM_FLOORS): the marking alone, the bare marking in its
// place, the marking and the bare look-up; the lit shader takes the cascades in all three.
constexpr int kWholeMarking = 1, kWholeBareMark = 2, kWholeBareLookUp = 3;

struct MarkPush {
    glm::mat4 invViewProj;
    glm::vec4 eye;
    int32_t size[4];
};
static_assert(sizeof(MarkPush) == 96, "the marking's push block is 96 bytes");

// The bare passes' push block: the marking's, with the direction towards the sun and the tangent
// of its half angle.
struct FloorPush {
    glm::mat4 invViewProj;
    glm::vec4 eye;
    int32_t size[4];
    glm::vec4 sun;
};

// Whether a sphere overlaps a square of the sun's plane (corner, side) along R and U.
bool OverlapsSquare(const vk::VsmSunFrame& sun, const glm::vec3& centre, float radius, float x0, float y0, float side) {
    const float x = glm::dot(centre, sun.R), y = glm::dot(centre, sun.U);
    return x + radius >= x0 && x - radius <= x0 + side && y + radius >= y0 && y - radius <= y0 + side;
}

// The marking's set layout: the pre-pass depth, the table, the request buffer and (the bare
// look-up's) the pool, all for the compute stage.
VkDescriptorSetLayout MarkingSetLayout(VkDevice device, uint32_t count) {
    const VkDescriptorSetLayoutBinding bindings[4] = {
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = count;
    li.pBindings = bindings;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (vkCreateDescriptorSetLayout(device, &li, nullptr, &layout) != VK_SUCCESS) return VK_NULL_HANDLE;
    return layout;
}

} // namespace

void VkRenderer::InitVirtualShadows() {
    vk::Context& c = *ctx_;
    VirtualShadowsGpu& s = vsm;
    s.setLayout = MarkingSetLayout(c.device, 3);
    if (s.setLayout) s.layout = c.CreatePipelineLayout({s.setLayout}, sizeof(MarkPush));
    if (s.layout) s.mark = MakeComputePipeline("vsm_mark.comp", false, s.layout, nullptr);
    for (uint32_t f = 0; f < kFramesInFlight; ++f) {
        s.staging[f] = c.CreateBuffer(vk::kVsmTableBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
        s.requests[f] = c.CreateBuffer(vk::kVsmRequestBytes,
                                       VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                           VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                       false);
        s.readback[f] = c.CreateBuffer(vk::kVsmRequestBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        if (s.readback[f].mapped) {
            std::memset(s.readback[f].mapped, 0, vk::kVsmRequestBytes);
            c.FlushBuffer(s.readback[f]);
        }
    }
    const VkPhysicalDeviceLimits& limits = c.properties.limits;
    s.poolSize = vk::VsmPoolSize(limits.maxImageDimension2D,
                                 std::min(limits.maxViewportDimensions[0], limits.maxViewportDimensions[1]), vk::ProcessEnv);
    s.bias = vk::VsmLevelBias(vk::ProcessEnv);
    if (!s.mark) Log("warn ", "Vulkan: virtual shadow maps are off (no marking pipeline)");
    const char* floors = vk::ProcessEnv("KX_VSM_FLOORS");
    if (!s.mark || !floors) return;
    const int whole = std::strcmp(floors, "marking") == 0  ? kWholeMarking
                      : std::strcmp(floors, "mark") == 0   ? kWholeBareMark
                      : std::strcmp(floors, "lookup") == 0 ? kWholeBareLookUp
                                                           : 0;
    if (std::strcmp(floors, "1") != 0 && !whole) {
        Log("warn ", "Vulkan: KX_VSM_FLOORS \"%s\" ignored", floors);
        Log("warn ", "  (1 times the bare passes beside the real ones; marking, mark or lookup run whole frames)");
        return;
    }
    if (!MakeVirtualShadowFloors()) return;
    if (!whole) {
        s.floors = true;
        Log("info ", "Vulkan: the virtual shadows' bare passes are timed beside them");
    } else {
        s.wholeFrame = whole;
        Log("info ", "Vulkan: virtual shadows for a whole-frame benchmark (%s), the lit pass on the cascades", floors);
    }
}

void VkRenderer::ReleaseVirtualShadows() {
    if (!ctx_) return;
    vk::Context& c = *ctx_;
    VirtualShadowsGpu& s = vsm;
    if (s.mark) vkDestroyPipeline(c.device, s.mark, nullptr);
    if (s.layout) vkDestroyPipelineLayout(c.device, s.layout, nullptr);
    if (s.setLayout) vkDestroyDescriptorSetLayout(c.device, s.setLayout, nullptr);
    for (VkPipeline pipeline : {s.floorMark, s.floorLit})
        if (pipeline) vkDestroyPipeline(c.device, pipeline, nullptr);
    if (s.floorLayout) vkDestroyPipelineLayout(c.device, s.floorLayout, nullptr);
    if (s.floorSetLayout) vkDestroyDescriptorSetLayout(c.device, s.floorSetLayout, nullptr);
    for (vk::Buffer* b : {&s.floorBits, &s.floorShade})
        if (b->buffer) c.DestroyBuffer(*b);
    for (uint32_t f = 0; f < kFramesInFlight; ++f)
        for (vk::Buffer* b : {&s.staging[f], &s.requests[f], &s.readback[f]})
            if (b->buffer) c.DestroyBuffer(*b);
    c.DestroyImage(s.pool);
    c.DestroyImage(s.table);
    c.DestroyImage(s.ownTable);
    c.DestroyImage(s.scratch);
    s = VirtualShadowsGpu{};
}

bool VkRenderer::VirtualShadowsWanted(const ViewSetup& v, int views) const {
    const vk::Context& c = *ctx_;
    // Without descriptor indexing the lit shaders can't read slots 7 and 8: they take the
    // cascades everywhere, so the maps would only cost.
    return options.virtual_shadows && cascadesFitted && v.hasSun && v.sunCastsShadows && options.ssao && PrepassRuns() &&
           views == 1 && !cascadeSet.reused && !c.lean && !c.singleTarget && c.descriptorIndexing &&
           cascadeLayerViews.size() >= 4 && pipelines.shadowCaster;
}

bool VkRenderer::MakeVirtualShadowImages() {
    vk::Context& c = *ctx_;
    VirtualShadowsGpu& s = vsm;
    s.pool = c.CreateImage(s.poolSize, s.poolSize, VK_FORMAT_D32_SFLOAT,
                           VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    s.table = c.CreateImage(vk::kVsmTableWidth, vk::kVsmTableHeight, VK_FORMAT_R32_SFLOAT,
                            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    // Pages are drawn here and copied into the pool, up to 256 a batch.
    const uint32_t scratch = std::min(s.poolSize, 16 * vk::kVsmPage);
    s.scratch = c.CreateImage(scratch, scratch, VK_FORMAT_D32_SFLOAT,
                              VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    if (s.wholeFrame)
        s.ownTable = c.CreateImage(vk::kVsmTableWidth, vk::kVsmTableHeight, VK_FORMAT_R32_SFLOAT,
                                   VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    if (!s.pool.image || !s.table.image || !s.scratch.image || (s.wholeFrame && !s.ownTable.image)) {
        Log("error", "Vulkan: the virtual shadow pool of %u x %u couldn't be made", s.poolSize, s.poolSize);
        c.DestroyImage(s.pool);
        c.DestroyImage(s.table);
        c.DestroyImage(s.ownTable);
        c.DestroyImage(s.scratch);
        s.poolSize = 0;
        return false;
    }
    c.SubmitNow([&](VkCommandBuffer cmd) {
        vk::ImageBarrier(cmd, s.pool.image, VK_IMAGE_LAYOUT_UNDEFINED, kRead, VK_PIPELINE_STAGE_2_NONE, 0,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                         VK_IMAGE_ASPECT_DEPTH_BIT);
        vk::ImageBarrier(cmd, s.table.image, VK_IMAGE_LAYOUT_UNDEFINED, kRead, VK_PIPELINE_STAGE_2_NONE, 0,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        vk::ImageBarrier(cmd, s.scratch.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                         VK_IMAGE_ASPECT_DEPTH_BIT);
        if (!s.wholeFrame) return;
        // The lit shader's table reads as off for good; the maps run on their own table.
        vk::ImageBarrier(cmd, s.ownTable.image, VK_IMAGE_LAYOUT_UNDEFINED, kRead, VK_PIPELINE_STAGE_2_NONE, 0,
                         VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        vk::ImageBarrier(cmd, s.table.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, 0,
                         VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        const VkClearColorValue zero{};
        const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, s.table.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &all);
        vk::ImageBarrier(cmd, s.table.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                         VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    });
    SetTextureSlot(kPoolSlot, s.pool.view, samplers.nearest);
    SetTextureSlot(kTableSlot, s.table.view, samplers.nearest);
    s.pages.Start(s.poolSize);
    s.poolMade = true;
    Log("info ", "Vulkan: virtual shadow maps, a pool of %u x %u (%u pages of %u)", s.poolSize, s.poolSize,
        s.pages.PageCount(), vk::kVsmPage);
    return true;
}

void VkRenderer::UploadVirtualShadowTable(VkCommandBuffer cmd, const vk::Buffer& staging) {
    VirtualShadowsGpu& s = vsm;
    ctx_->FlushBuffer(staging);
    const vk::Image& table = s.wholeFrame ? s.ownTable : s.table;
    vk::ImageBarrier(cmd, table.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {vk::kVsmTableWidth, vk::kVsmTableHeight, 1};
    vkCmdCopyBufferToImage(cmd, staging.buffer, table.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    vk::ImageBarrier(cmd, table.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead, VK_PIPELINE_STAGE_2_COPY_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

void VkRenderer::UpdateVirtualShadows(VkCommandBuffer cmd, bool on, const Camera& camera,
                                      const glm::vec3& sunDirection, float maxDistance, float pixelPerMetre,
                                      glm::mat4* levels) {
    VirtualShadowsGpu& s = vsm;
    vk::VsmPages& p = s.pages;
    const uint32_t slot = uint32_t(ctx_->frameIndex) % kFramesInFlight;
    vk::Buffer& staging = s.staging[slot];
    p.BeginFrame();
    s.on = false;
    if (!s.mark || s.poolSize < vk::kVsmPage || !on || !staging.mapped) {
        if (s.onLastFrame && s.table.image && staging.mapped) {
            // The maps read as off from now on.
            std::memset(staging.mapped, 0, vk::kVsmTableBytes);
            UploadVirtualShadowTable(cmd, staging);
        }
        s.onLastFrame = false;
        p.RecordSlotOff(slot);
        return;
    }
    std::memset(staging.mapped, 0, vk::kVsmTableBytes);
    if (!s.poolMade && !MakeVirtualShadowImages()) {
        p.RecordSlotOff(slot);
        return;
    }
    p.SetSun(sunDirection, camera.position);
    p.SetWindows(camera.position);
    // This slot's marks: the device layer waited for its last submission before this frame.
    const vk::Buffer& marks = s.readback[slot];
    ctx_->InvalidateBuffer(marks);
    stats.vsm_requested = int32_t(p.ReadMarks(slot, static_cast<const uint32_t*>(marks.mapped)));
    p.RecordSlot(slot);
    TrackVirtualShadowCasters();
    p.Allocate();
    p.BuildRenderList();
    vk::VsmTableView view;
    view.pixel = pixelPerMetre;
    view.orthographic = camera.orthographic;
    view.maxDistance = maxDistance;
    view.bias = s.bias;
    p.FillTable(static_cast<float*>(staging.mapped), view);
    UploadVirtualShadowTable(cmd, staging);
    s.onLastFrame = s.on = true;
    for (int l = 0; l < vk::kVsmLevels; ++l) levels[l] = p.LevelMatrix(l);
    stats.virtual_shadows = true;
    stats.vsm_pages = int32_t(p.Resident());
    stats.vsm_drawn = int32_t(p.RenderList().size());
    stats.vsm_waiting = int32_t(p.Waiting());
}

void VkRenderer::TrackVirtualShadowCasters() {
    vk::VsmPages& p = vsm.pages;
    const vk::SceneGather& g = *gather;
    p.BeginCasters();
    for (const vk::Draw& d : g.opaque) {
        if (!d.castsShadow) continue;
        const uint64_t key = (uint64_t(d.owner) << 32) | d.firstIndex;
        if (d.jointBase >= 0)
            p.TrackCaster(key, d.skinnedCentre, d.skinnedRadius, d.jointsChanged != 0);
        else
            p.TrackCaster(key, d.centre, d.radius, d.staticId == 0);
    }
    for (const vk::ClusterDraw& d : g.clusters) {
        if (!d.castsShadow) continue;
        const uint64_t key = (uint64_t(d.owner) << 32) | (d.clusterBase | 0x80000000u);
        p.TrackCaster(key, d.centre, d.radius, d.staticId == 0);
    }
    p.EndCasters();
}

void VkRenderer::CollectLevelCasters(int level) {
    VirtualShadowsGpu& s = vsm;
    const vk::SceneGather& g = *gather;
    const vk::VsmSunFrame& sun = s.pages.Sun();
    const vk::VsmWindow& w = s.pages.Window(level);
    const float L = vk::VsmLevelSize(level), page = vk::VsmPageSize(level);
    const float x0 = float(w.column) * page, y0 = float(w.row) * page;
    s.levelCasters.clear();
    s.clusterCasters.clear();
    for (const vk::Draw& c : g.opaque)
        if (c.castsShadow && OverlapsSquare(sun, c.centre, c.radius, x0, y0, L)) s.levelCasters.push_back(&c);
    // Cluster draws go as whole classic draws of their part.
    for (const vk::ClusterDraw& c : g.clusters) {
        if (!c.castsShadow || c.indexCount == 0 || !OverlapsSquare(sun, c.centre, c.radius, x0, y0, L)) continue;
        vk::Draw whole;
        whole.object = c.object;
        whole.material = c.material;
        whole.firstIndex = c.firstIndex;
        whole.indexCount = c.indexCount;
        whole.vertexOffset = int32_t(c.vertexOffset);
        whole.doubleSided = c.doubleSided;
        whole.mirrored = c.mirrored;
        whole.castsShadow = 1;
        whole.owner = c.owner;
        whole.centre = c.centre;
        whole.radius = c.radius;
        s.clusterCasters.push_back(whole);
    }
    for (const vk::Draw& c : s.clusterCasters) s.levelCasters.push_back(&c);
}

// The pages are drawn into a scratch depth image and copied into the pool a batch at a time: the
// shadow pipeline's fragment stage indexes the bindless array, which holds the pool, so the pool
// can't be its attachment at the same time.
bool VkRenderer::DrawVirtualShadowPages(VkCommandBuffer cmd) {
    VirtualShadowsGpu& s = vsm;
    const std::vector<vk::VsmPageDraw>& list = s.pages.RenderList();
    if (!s.on || list.empty() || !s.pool.image || !s.scratch.image || !pipelines.shadowCaster ||
        !vertexBuffer.buffer || !indexBuffer.buffer)
        return false;
    const vk::SceneGather& g = *gather;
    const vk::VsmPages& p = s.pages;
    const vk::VsmSunFrame& sun = p.Sun();
    const uint32_t scratchRow = s.scratch.width / vk::kVsmPage, batch = scratchRow * scratchRow;
    const VkExtent2D scratchExtent{s.scratch.width, s.scratch.height};
    const int32_t drawsBefore = stats.draws;
    int32_t level = -1;
    std::vector<VkImageCopy> copies;
    for (size_t first = 0; first < list.size(); first += batch) {
        const size_t last = std::min(list.size(), first + batch);
        vk::ImageBarrier(cmd, s.scratch.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                         VK_ACCESS_2_TRANSFER_READ_BIT, vk::kDepthStages, vk::kDepthAccess, VK_IMAGE_ASPECT_DEPTH_BIT);
        copies.clear();
        RenderDepthPass(cmd, s.scratch.view, {0, 0}, scratchExtent, VK_ATTACHMENT_LOAD_OP_CLEAR, [&](VkCommandBuffer b) {
            BindShadowCaster(b, {{0, 0}, scratchExtent});
            vk::RunSettings run;
            run.shadowView = true;
            run.morphs = &g.morphs;
            for (size_t i = first; i < last; ++i) {
                const vk::VsmPageDraw& d = list[i];
                if (d.level != level) {
                    level = d.level;
                    CollectLevelCasters(level);
                }
                const uint32_t at = uint32_t(i - first);
                const int32_t sx = int32_t((at % scratchRow) * vk::kVsmPage), sy = int32_t((at / scratchRow) * vk::kVsmPage);
                VkImageCopy region{};
                region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
                region.srcOffset = {sx, sy, 0};
                region.dstOffset = {int32_t((d.page % p.PagesPerRow()) * vk::kVsmPage),
                                    int32_t((d.page / p.PagesPerRow()) * vk::kVsmPage), 0};
                region.extent = {vk::kVsmPage, vk::kVsmPage, 1};
                copies.push_back(region);
                const float page = vk::VsmPageSize(d.level);
                const vk::VsmWindow& w = p.Window(d.level);
                const float pageX = float(w.column + d.column) * page, pageY = float(w.row + d.row) * page;
                s.pageCasters.clear();
                for (const vk::Draw* c : s.levelCasters)
                    if (OverlapsSquare(sun, c->centre, c->radius, pageX, pageY, page)) s.pageCasters.push_back(c);
                if (s.pageCasters.empty()) continue;
                // The whole level window, placed so that this page lands on its rectangle; the
                // shadow views turn y over in the vertex stage, so the height stays positive.
                const VkRect2D rect{{sx, sy}, {vk::kVsmPage, vk::kVsmPage}};
                const VkViewport viewport{float(sx) - float(d.column) * float(vk::kVsmPage),
                                          float(sy) - float(d.row) * float(vk::kVsmPage), float(vk::kVsmTexels),
                                          float(vk::kVsmTexels), 0.0f, 1.0f};
                vkCmdSetViewport(b, 0, 1, &viewport);
                vkCmdSetScissor(b, 0, 1, &rect);
                run.view = uint32_t(133 + d.level);
                RecordDraws(b, s.pageCasters, run);
            }
        });
        vk::ImageBarrier(cmd, s.scratch.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                         VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
        vk::ImageBarrier(cmd, s.pool.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                         VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
        vkCmdCopyImage(cmd, s.scratch.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.pool.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(copies.size()), copies.data());
        vk::ImageBarrier(cmd, s.pool.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead, VK_PIPELINE_STAGE_2_COPY_BIT,
                         VK_ACCESS_2_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    }
    stats.sun_shadow_draws += stats.draws - drawsBefore;
    return true;
}

VkDescriptorSet VkRenderer::VirtualShadowSet(VkDescriptorSetLayout layout, VkBuffer buffer, bool pool) {
    vk::Context& c = *ctx_;
    PerFrame& frame = frames[c.frameIndex];
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = frame.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!frame.pool || vkAllocateDescriptorSets(c.device, &ai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    WriteDescriptor(set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, targets.depth.view,
                    samplers.nearest, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, 0);
    WriteDescriptor(set, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                    vsm.wholeFrame ? vsm.ownTable.view : vsm.table.view, samplers.nearest, kRead, 0);
    WriteDescriptor(set, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
    if (pool)
        WriteDescriptor(set, 3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, vsm.pool.view,
                        samplers.nearest, kRead, 0);
    return set;
}

bool VkRenderer::MarkVirtualShadowPages(VkCommandBuffer cmd, VkExtent2D extent, const glm::mat4& inverseViewProj,
                                        const Camera& camera, bool softSun) {
    VirtualShadowsGpu& s = vsm;
    if (!s.on || !s.mark || !s.poolMade || !prepassDrawn) return false;
    const uint32_t slot = uint32_t(ctx_->frameIndex) % kFramesInFlight;
    // A whole-frame benchmark of the bare marking runs it in the marking's place, into the same
    // requests, so the pages come and stay as they do under the marking.
    const bool bare = s.wholeFrame == kWholeBareMark;
    const VkDescriptorSet set = bare ? VirtualShadowSet(s.floorSetLayout, s.requests[slot].buffer, true)
                                     : VirtualShadowSet(s.setLayout, s.requests[slot].buffer, false);
    if (!set) return false;
    vkCmdFillBuffer(cmd, s.requests[slot].buffer, 0, vk::kVsmRequestBytes, 0);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                      VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                          VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    const VkPipelineLayout layout = bare ? s.floorLayout : s.layout;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bare ? s.floorMark : s.mark);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    FloorPush push{};
    push.invViewProj = inverseViewProj;
    push.eye = glm::vec4(camera.position, softSun ? 1.0f : 0.0f);
    push.size[0] = int32_t(extent.width);
    push.size[1] = int32_t(extent.height);
    push.sun = glm::vec4(-glm::vec3(frameBlock.sunDir), frameBlock.params4.w);
    vkCmdPushConstants(cmd, layout, kAllStages, 0, bare ? sizeof(FloorPush) : sizeof(MarkPush), &push);
    vkCmdDispatch(cmd, (extent.width + 7) / 8, (extent.height + 7) / 8, 1);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    const VkBufferCopy copy{0, 0, vk::kVsmRequestBytes};
    vkCmdCopyBuffer(cmd, s.requests[slot].buffer, s.readback[slot].buffer, 1, &copy);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                      VK_ACCESS_2_HOST_READ_BIT);
    if (s.wholeFrame == kWholeBareLookUp && VirtualShadowFloorShade(extent)) {
        // The bare look-up over the same pre-pass, with what the marking read.
        const VkDescriptorSet lit = VirtualShadowSet(s.floorSetLayout, s.floorShade.buffer, true);
        if (lit) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.floorLit);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.floorLayout, 0, 1, &lit, 0, nullptr);
            vkCmdPushConstants(cmd, s.floorLayout, kAllStages, 0, sizeof push, &push);
            vkCmdDispatch(cmd, (extent.width + 7) / 8, (extent.height + 7) / 8, 1);
            vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
        }
    }
    return true;
}

bool VkRenderer::MakeVirtualShadowFloors() {
    vk::Context& c = *ctx_;
    VirtualShadowsGpu& s = vsm;
    s.floorSetLayout = MarkingSetLayout(c.device, 4);
    if (!s.floorSetLayout) return false;
    s.floorLayout = c.CreatePipelineLayout({s.floorSetLayout}, sizeof(FloorPush));
    if (!s.floorLayout) return false;
    s.floorMark = MakeComputePipeline("vsm_floor_mark.comp", false, s.floorLayout, nullptr);
    s.floorLit = MakeComputePipeline("vsm_floor_lit.comp", false, s.floorLayout, nullptr);
    s.floorBits = c.CreateBuffer(vk::kVsmRequestBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                 false);
    return s.floorMark && s.floorLit && s.floorBits.buffer;
}

bool VkRenderer::VirtualShadowFloorShade(VkExtent2D extent) {
    VirtualShadowsGpu& s = vsm;
    vk::Context& c = *ctx_;
    const VkDeviceSize shadeBytes = VkDeviceSize(extent.width) * extent.height * sizeof(float);
    if (s.floorShade.size >= shadeBytes) return true;
    if (s.floorShade.buffer) c.Defer([&c, b = s.floorShade]() mutable { c.DestroyBuffer(b); });
    s.floorShade = c.CreateBuffer(shadeBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    return s.floorShade.buffer != VK_NULL_HANDLE;
}

void VkRenderer::MeasureVirtualShadowFloors(VkCommandBuffer cmd, VkExtent2D extent, const glm::mat4& inverseViewProj,
                                            const Camera& camera, bool softSun, bool settle) {
    VirtualShadowsGpu& s = vsm;
    if (!s.floors || !VirtualShadowFloorShade(extent)) return;
    vk::Context& c = *ctx_;
    const VkDescriptorSet markSet = VirtualShadowSet(s.floorSetLayout, s.floorBits.buffer, true);
    const VkDescriptorSet litSet = VirtualShadowSet(s.floorSetLayout, s.floorShade.buffer, true);
    if (!markSet || !litSet) return;
    FloorPush push{};
    push.invViewProj = inverseViewProj;
    push.eye = glm::vec4(camera.position, softSun ? 1.0f : 0.0f);
    push.size[0] = int32_t(extent.width);
    push.size[1] = int32_t(extent.height);
    push.sun = glm::vec4(-glm::vec3(frameBlock.sunDir), frameBlock.params4.w);
    vkCmdFillBuffer(cmd, s.floorBits.buffer, 0, vk::kVsmRequestBytes, 0);
    // Everything before (the pre-pass's depth and its layout change included) ahead of the reads.
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                          VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    const auto dispatch = [&](VkPipeline pipeline, VkDescriptorSet set, const char* zone) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.floorLayout, 0, 1, &set, 0, nullptr);
        vkCmdPushConstants(cmd, s.floorLayout, kAllStages, 0, sizeof push, &push);
        vkCmdDispatch(cmd, (extent.width + 7) / 8, (extent.height + 7) / 8, 1);
        vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                          VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                              VK_ACCESS_2_TRANSFER_WRITE_BIT);
        c.Timestamp(zone);
    };
    if (settle) {
        dispatch(s.floorMark, markSet, "depth pre-pass + AO");
        return;
    }
    dispatch(s.floorMark, markSet, "bare passes' wait");
    dispatch(s.floorLit, litSet, "bare virtual shadow look-up");
    dispatch(s.floorMark, markSet, "bare marking");
}

} // namespace kx
