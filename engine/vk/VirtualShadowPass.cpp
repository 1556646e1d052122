// The sun's virtual shadow maps on the GPU (vk/VirtualShadowPass.h).
#include "vk/VirtualShadowPass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/Log.h"
#include "scene/Camera.h"
#include "vk/DescriptorWrites.h"
#include "vk/FrameRules.h"

namespace kx::vk {

namespace {

// Works through one frame of paged sun shadows in three recorded steps. Update comes first: it
// reads the page marks that an earlier frame left in this slot's readback buffer, lets the page
// set choose pages, and uploads the table that shaders look pages up in. Record then draws the
// listed pages into a scratch depth image and copies them into the pool, while RecordMarking runs
// a compute pass over the pre-pass depth whose marks a later Update will read. Both do nothing
// unless Update has set onThisFrame. The pool and table images are made on the first frame that
// needs them, and optional bare passes can be timed beside the marking or take its place.
constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
// Vulkan wants the stage flags of a push to cover every stage of the layout's range, so the same
// mask goes into each vkCmdPushConstants here, though these pipelines are compute only.
constexpr VkShaderStageFlags kAllStages = 0x3F;
constexpr uint32_t kPoolSlot = 7, kTableSlot = 8;
// The whole-frame benchmark runs (KX_VSM_FLOORS): the marking alone, the bare marking in its
// place, the marking and the bare look-up; the lit shader takes the cascades in all three.
constexpr int kWholeMarking = 1, kWholeBareMark = 2, kWholeBareLookUp = 3;

struct MarkPush {
    // 64 bytes of matrix, 16 of eye and 16 of size make the 96 that the marking's pipeline layout
    // declares.
    glm::mat4 invViewProj;
    glm::vec4 eye;
    int32_t size[4];
};
static_assert(sizeof(MarkPush) == 96, "the marking's push block is 96 bytes");

// The bare passes' push block: the marking's, with the direction towards the sun and the tangent
// of its half angle.
struct FloorPush {
    // These first three members must match MarkPush in order and size, because MarkPages fills a
    // FloorPush and pushes just its first 96 bytes when the real marking runs. The whole block is
    // 112 bytes, under the 128 that Vulkan guarantees.
    glm::mat4 invViewProj;
    glm::vec4 eye;
    int32_t size[4];
    glm::vec4 sun;
};

// Whether a sphere overlaps a square of the sun's plane (corner, side) along R and U.
bool OverlapsSquare(const VsmSunFrame& sun, const glm::vec3& centre, float radius, float x0, float y0, float side) {
    // The sphere is tested as its bounding square, with touching edges counted, and its distance
    // along the sun's direction is ignored. The test can accept too much but never misses: for a
    // square from 0 to 10, a sphere at (-1, -1) of radius 1.2 passes since 0.2 >= 0, though the
    // corner is 1.41 away.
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
    // Only the first count bindings are used: 3 leaves out the pool for the real marking, 4
    // includes it for the bare passes. A set written for one layout doesn't suit the other.
    li.bindingCount = count;
    li.pBindings = bindings;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (vkCreateDescriptorSetLayout(device, &li, nullptr, &layout) != VK_SUCCESS) return VK_NULL_HANDLE;
    return layout;
}

// The bare passes' push block (the marking's is its start).
FloorPush FloorPushOf(const VirtualShadowMarking& m) {
    FloorPush push{};
    push.invViewProj = m.inverseViewProj;
    // The w component carries the soft sun switch as 1 or 0, since the eye position needs only
    // three.
    push.eye = glm::vec4(m.eye, m.softSun ? 1.0f : 0.0f);
    // Only width and height are set; the last two entries stay zero from the initialiser.
    push.size[0] = int32_t(m.extent.width);
    push.size[1] = int32_t(m.extent.height);
    push.sun = m.sun;
    return push;
}

} // namespace

// Each step of the marking pipeline runs only if the one before it succeeded, so a null
// markPipeline is the one sign of failure that the other methods test. The buffers are made either
// way, one set per frame slot, so that the CPU doesn't touch memory that another frame in flight
// is using. The images wait for MakeImages.
void VirtualShadowPass::Init(Context& device, const PassPools& pools) {
    device_ = &device;
    pools_ = pools;
    Context& c = device;
    markSetLayout = MarkingSetLayout(c.device, 3);
    if (markSetLayout) markLayout = c.CreatePipelineLayout({markSetLayout}, sizeof(MarkPush));
    if (markLayout) markPipeline = pools_.makeCompute("vsm_mark.comp", markLayout);
    for (uint32_t f = 0; f < kVsmFrameSlots; ++f) {
        staging[f] = c.CreateBuffer(kVsmTableBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
        requests[f] = c.CreateBuffer(kVsmRequestBytes,
                                     VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                         VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                     false);
        readback[f] = c.CreateBuffer(kVsmRequestBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        // Zeroed so that a slot read before any marking has been copied into it shows no requests
        // instead of leftover memory.
        if (readback[f].mapped) {
            std::memset(readback[f].mapped, 0, kVsmRequestBytes);
            c.FlushBuffer(readback[f]);
        }
    }
    const VkPhysicalDeviceLimits& limits = c.properties.limits;
    // The pool is square, so the smaller of the two viewport limits is the one that counts.
    poolSize = VsmPoolSize(limits.maxImageDimension2D,
                           std::min(limits.maxViewportDimensions[0], limits.maxViewportDimensions[1]), ProcessEnv);
    bias = VsmLevelBias(ProcessEnv);
    if (!markPipeline) Log(LogLevel::Warn, "Vulkan: virtual shadow maps are off (no marking pipeline)");
    ReadFloorsSetting();
}

// Leaves at most one of floors and wholeFrame set: "1" sets floors, while the three words set
// wholeFrame. Any other text is logged and ignored, and if the bare passes can't be made neither
// is set, so the frame runs as it would without the variable.
void VirtualShadowPass::ReadFloorsSetting() {
    const char* setting = ProcessEnv("KX_VSM_FLOORS");
    if (!markPipeline || !setting) return;
    const int whole = std::strcmp(setting, "marking") == 0  ? kWholeMarking
                      : std::strcmp(setting, "mark") == 0   ? kWholeBareMark
                      : std::strcmp(setting, "lookup") == 0 ? kWholeBareLookUp
                                                            : 0;
    if (std::strcmp(setting, "1") != 0 && !whole) {
        Log(LogLevel::Warn, "Vulkan: KX_VSM_FLOORS \"%s\" ignored", setting);
        Log(LogLevel::Warn, "  (1 times the bare passes beside the real ones; marking, mark or lookup run whole frames)");
        return;
    }
    if (!MakeFloors()) return;
    if (!whole) {
        floors = true;
        Log(LogLevel::Info, "Vulkan: the virtual shadows' bare passes are timed beside them");
    } else {
        wholeFrame = whole;
        Log(LogLevel::Info, "Vulkan: virtual shadows for a whole-frame benchmark (%s), the lit pass on the cascades", setting);
    }
}

// The GPU must have finished with these objects, since they are destroyed at once and not
// deferred. Handles are tested because Init or MakeFloors may have stopped half way. The final
// reset to a default object clears device_, which makes a second call return early and turns
// Update into a no-op until the next Init.
void VirtualShadowPass::Release() {
    if (!device_) return;
    Context& c = *device_;
    if (markPipeline) vkDestroyPipeline(c.device, markPipeline, nullptr);
    if (markLayout) vkDestroyPipelineLayout(c.device, markLayout, nullptr);
    if (markSetLayout) vkDestroyDescriptorSetLayout(c.device, markSetLayout, nullptr);
    for (VkPipeline pipeline : {floorMark, floorLit})
        if (pipeline) vkDestroyPipeline(c.device, pipeline, nullptr);
    if (floorLayout) vkDestroyPipelineLayout(c.device, floorLayout, nullptr);
    if (floorSetLayout) vkDestroyDescriptorSetLayout(c.device, floorSetLayout, nullptr);
    for (Buffer* b : {&floorBits, &floorShade})
        if (b->buffer) c.DestroyBuffer(*b);
    for (uint32_t f = 0; f < kVsmFrameSlots; ++f)
        for (Buffer* b : {&staging[f], &requests[f], &readback[f]})
            if (b->buffer) c.DestroyBuffer(*b);
    c.DestroyImage(pool);
    c.DestroyImage(table);
    c.DestroyImage(ownTable);
    c.DestroyImage(scratch);
    *this = VirtualShadowPass{};
}

// One false condition is enough to keep the maps off. The pre-pass is among them because the
// marking reads its depth, and MarkPages refuses to run without it.
bool VirtualShadowPass::Wanted(const Context& c, const VirtualShadowNeeds& n) {
    // Without descriptor indexing the lit shaders can't read slots 7 and 8: they take the
    // cascades everywhere, so the maps would only cost.
    return n.setting && n.cascadesFitted && n.sunShadows && n.prepass && n.views == 1 && !n.cascadesReused &&
           !c.lean && !c.singleTarget && c.descriptorIndexing && n.cascadeLayers && n.shadowCaster;
}

bool VirtualShadowPass::MakeImages() {
    Context& c = *device_;
    // The pool is written only by copies, never as an attachment, hence the transfer usage beside
    // sampling.
    pool = c.CreateImage(poolSize, poolSize, VK_FORMAT_D32_SFLOAT,
                           VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    table = c.CreateImage(kVsmTableWidth, kVsmTableHeight, VK_FORMAT_R32_SFLOAT,
                            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    // Pages are drawn here and copied into the pool, up to 256 a batch.
    const uint32_t scratchSide = std::min(poolSize, 16 * kVsmPage);
    // The format has to equal the pool's, as Vulkan copies depth images only between identical
    // formats. A pool narrower than 16 pages shrinks the scratch image with it, and Record works
    // out its batch size from the real width.
    scratch = c.CreateImage(scratchSide, scratchSide, VK_FORMAT_D32_SFLOAT,
                              VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    if (wholeFrame)
        ownTable = c.CreateImage(kVsmTableWidth, kVsmTableHeight, VK_FORMAT_R32_SFLOAT,
                                   VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    // All or nothing: if one image is missing the others are given back too.
    if (!pool.image || !table.image || !scratch.image || (wholeFrame && !ownTable.image)) {
        Log(LogLevel::Error, "Vulkan: the virtual shadow pool of %u x %u couldn't be made", poolSize, poolSize);
        c.DestroyImage(pool);
        c.DestroyImage(table);
        c.DestroyImage(ownTable);
        c.DestroyImage(scratch);
        // A size of zero fails the page size test in Update, so later frames count as off and
        // don't try the allocation again.
        poolSize = 0;
        return false;
    }
    // Leaves each image in the layout that the per-frame barriers name as their old one: the pool
    // and the tables readable, the scratch image as a copy source, which is how Record expects to
    // find it at the start of a batch.
    c.SubmitNow([&](VkCommandBuffer cmd) {
        ImageBarrier(cmd, pool.image, VK_IMAGE_LAYOUT_UNDEFINED, kRead, VK_PIPELINE_STAGE_2_NONE, 0,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                         VK_IMAGE_ASPECT_DEPTH_BIT);
        ImageBarrier(cmd, table.image, VK_IMAGE_LAYOUT_UNDEFINED, kRead, VK_PIPELINE_STAGE_2_NONE, 0,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        ImageBarrier(cmd, scratch.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                         VK_IMAGE_ASPECT_DEPTH_BIT);
        // This leaves only the lambda; the slots below are still set and the pages started.
        if (!wholeFrame) return;
        // The lit shader's table reads as off for good; the maps run on their own table.
        ImageBarrier(cmd, ownTable.image, VK_IMAGE_LAYOUT_UNDEFINED, kRead, VK_PIPELINE_STAGE_2_NONE, 0,
                         VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        ImageBarrier(cmd, table.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, 0,
                         VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        const VkClearColorValue zero{};
        const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, table.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &all);
        ImageBarrier(cmd, table.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                         VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    });
    pools_.setTextureSlot(kPoolSlot, pool.view, pools_.nearest);
    // The lit shader's slot gets table even in a whole-frame benchmark, never ownTable.
    // UploadTable writes to ownTable in that mode, so the zeros cleared above stay in place.
    pools_.setTextureSlot(kTableSlot, table.view, pools_.nearest);
    // The page set is started only once the images exist, and poolMade is set after it, so Update
    // calls MakeImages until it has succeeded once.
    pages.Start(poolSize);
    poolMade = true;
    Log(LogLevel::Info, "Vulkan: virtual shadow maps, a pool of %u x %u (%u pages of %u)", poolSize, poolSize,
        pages.PageCount(), kVsmPage);
    return true;
}

// Copies a full table of kVsmTableBytes from a mapped staging buffer. The flush makes the CPU's
// writes visible to the GPU on memory that isn't coherent. The target must be in the shader read
// layout on entry and is returned to it, so that the next call can start from the same state.
void VirtualShadowPass::UploadTable(VkCommandBuffer cmd, const Buffer& from) {
    device_->FlushBuffer(from);
    const Image& target = wholeFrame ? ownTable : table;
    ImageBarrier(cmd, target.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // A row length and image height of zero mean tightly packed rows, which is how the staging
    // buffer has to be laid out.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {kVsmTableWidth, kVsmTableHeight, 1};
    vkCmdCopyBufferToImage(cmd, from.buffer, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    ImageBarrier(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead, VK_PIPELINE_STAGE_2_COPY_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Runs the CPU side of the frame and has to come before Record and RecordMarking, which rely on
// its render list and on onThisFrame. Returns a frame with on unset when the maps can't or
// shouldn't run.
VirtualShadowFrame VirtualShadowPass::Update(VkCommandBuffer cmd, const VirtualShadowInputs& in) {
    VirtualShadowFrame frame;
    if (!device_) return frame;   // never started: a lean or single-target device
    VsmPages& p = pages;
    // MarkPages derives its slot from frameIndex in the same way, so both must run within the same
    // frame index for the marks to land where a later Update looks for them.
    const uint32_t slot = uint32_t(device_->frameIndex) % kVsmFrameSlots;
    Buffer& slotStaging = staging[slot];
    p.BeginFrame();
    // Cleared before the early returns, so a frame that ends in one of them also stops Record and
    // MarkPages.
    onThisFrame = false;
    if (!markPipeline || poolSize < kVsmPage || !in.on || !slotStaging.mapped) {
        // Only the first off frame after an on one uploads the empty table. After that the GPU
        // already holds zeros, and further off frames cost nothing.
        if (onLastFrame && table.image && slotStaging.mapped) {
            // The maps read as off from now on.
            std::memset(slotStaging.mapped, 0, kVsmTableBytes);
            UploadTable(cmd, slotStaging);
        }
        onLastFrame = false;
        // With the maps off, MarkPages won't refresh this slot's readback, so the page set is told
        // that the slot belongs to an off frame.
        p.RecordSlotOff(slot);
        return frame;
    }
    // Clears what this slot held when it was last used, so entries that FillTable doesn't write
    // are zero.
    std::memset(slotStaging.mapped, 0, kVsmTableBytes);
    if (!poolMade && !MakeImages()) {
        p.RecordSlotOff(slot);
        return frame;
    }
    const Camera& camera = *in.camera;
    p.SetSun(in.sunDirection, camera.position);
    p.SetWindows(camera.position);
    // This slot's marks: the device layer waited for its last submission before this frame.
    const Buffer& marks = readback[slot];
    // Makes the GPU's copy visible to the CPU on memory that isn't coherent; without it the read
    // below could see old cache contents.
    device_->InvalidateBuffer(marks);
    // These are the marks of the last frame that used this slot, so requests lag the view by a few
    // frames. They are read before RecordSlot, which hands the slot to the present frame.
    frame.requested = int32_t(p.ReadMarks(slot, static_cast<const uint32_t*>(marks.mapped)));
    p.RecordSlot(slot);
    // Casters are reported before the allocation and the render list, so that this frame's list
    // can take their changes into account.
    TrackCasters(*in.gather);
    p.Allocate();
    p.BuildRenderList();
    VsmTableView view;
    view.pixel = in.pixelPerMetre;
    view.orthographic = camera.orthographic;
    view.maxDistance = in.maxDistance;
    view.bias = bias;
    // Filled after Allocate, so the table can show the pages handed out in this very frame.
    p.FillTable(static_cast<float*>(slotStaging.mapped), view);
    UploadTable(cmd, slotStaging);
    // onThisFrame lets Record and MarkPages run; onLastFrame makes the next off frame upload the
    // empty table.
    onLastFrame = onThisFrame = frame.on = true;
    for (int l = 0; l < kVsmLevels; ++l) frame.levels[l] = p.LevelMatrix(l);
    frame.resident = int32_t(p.Resident());
    frame.drawn = int32_t(p.RenderList().size());
    frame.waiting = int32_t(p.Waiting());
    return frame;
}

void VirtualShadowPass::TrackCasters(const SceneGather& g) {
    VsmPages& p = pages;
    p.BeginCasters();
    for (const Draw& d : g.opaque) {
        if (!d.castsShadow) continue;
        // The owner sits in the high 32 bits and the first index in the low ones, so parts of one
        // owner get separate keys. Owner 5 with first index 36 gives 0x0000000500000024.
        const uint64_t key = (uint64_t(d.owner) << 32) | d.firstIndex;
        // A skinned draw is tracked by its posed sphere and counts as changed only when its joints
        // did. Any other draw without a static id is reported as changed in every frame.
        if (d.jointBase >= 0)
            p.TrackCaster(key, d.skinnedCentre, d.skinnedRadius, d.jointsChanged != 0);
        else
            p.TrackCaster(key, d.centre, d.radius, d.staticId == 0);
    }
    for (const ClusterDraw& d : g.clusters) {
        if (!d.castsShadow) continue;
        // The top bit of the low half keeps clusters apart from the opaque draws of the same
        // owner: owner 5 with cluster base 36 gives 0x0000000580000024. This holds while indices
        // and cluster bases stay below 2^31.
        const uint64_t key = (uint64_t(d.owner) << 32) | (d.clusterBase | 0x80000000u);
        p.TrackCaster(key, d.centre, d.radius, d.staticId == 0);
    }
    p.EndCasters();
}

// Narrows the scene to the casters over one level's window, so that DrawPage tests only those for
// each page. The lists hold pointers into the gather and into clusterCasters, and stay valid until
// the next call or until the gather changes.
void VirtualShadowPass::CollectLevelCasters(const SceneGather& g, int level) {
    const VsmSunFrame& sun = pages.Sun();
    const VsmWindow& w = pages.Window(level);
    const float L = VsmLevelSize(level), page = VsmPageSize(level);
    // Window columns and rows count whole pages in the sun's plane: with pages 2 units wide,
    // column 3 puts the corner at 6.
    const float x0 = float(w.column) * page, y0 = float(w.row) * page;
    levelCasters.clear();
    clusterCasters.clear();
    for (const Draw& c : g.opaque)
        if (c.castsShadow && OverlapsSquare(sun, c.centre, c.radius, x0, y0, L)) levelCasters.push_back(&c);
    // Cluster draws go as whole classic draws of their part.
    for (const ClusterDraw& c : g.clusters) {
        if (!c.castsShadow || c.indexCount == 0 || !OverlapsSquare(sun, c.centre, c.radius, x0, y0, L)) continue;
        Draw whole;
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
        clusterCasters.push_back(whole);
    }
    // Pointers are taken only after clusterCasters is complete, since a push_back can move its
    // elements and leave earlier pointers dangling.
    for (const Draw& c : clusterCasters) levelCasters.push_back(&c);
}

// The pages are drawn into a scratch depth image and copied into the pool a batch at a time: the
// shadow pipeline's fragment stage indexes the bindless array, which holds the pool, so the pool
// can't be its attachment at the same time.
bool VirtualShadowPass::Record(VkCommandBuffer cmd, const VirtualShadowDraws& draws) {
    const std::vector<VsmPageDraw>& list = pages.RenderList();
    // Returns before anything is recorded, so false means the command buffer and the image layouts
    // are unchanged.
    if (!onThisFrame || list.empty() || !pool.image || !scratch.image || !draws.casterReady) return false;
    // A scratch image 16 pages wide holds 256, so a list of 300 pages takes two batches, of 256
    // and 44.
    const uint32_t scratchRow = scratch.width / kVsmPage, batch = scratchRow * scratchRow;
    const VkExtent2D scratchExtent{scratch.width, scratch.height};
    // No page has level -1, so the first one always collects its casters. The value carries over
    // between batches, so a level split across two is collected once. A list not grouped by level
    // would still draw correctly, only with more collecting.
    int32_t level = -1;
    std::vector<VkImageCopy> copies;
    for (size_t first = 0; first < list.size(); first += batch) {
        const size_t last = std::min(list.size(), first + batch);
        // Waits until the previous batch has been copied out before its pixels are drawn over. The
        // old layout is the one left by MakeImages or by CopyPagesIntoPool.
        ImageBarrier(cmd, scratch.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, kDepthStages, kDepthAccess,
                     VK_IMAGE_ASPECT_DEPTH_BIT);
        copies.clear();
        // The callback has to run before depthPass returns, because it fills copies, which is used
        // right after.
        draws.depthPass(cmd, scratch.view, scratchExtent, [&](VkCommandBuffer b) {
            draws.bindCaster(b, {{0, 0}, scratchExtent});
            RunSettings run;
            run.shadowView = true;
            run.morphs = &draws.gather->morphs;
            for (size_t i = first; i < last; ++i) {
                if (list[i].level != level) {
                    level = list[i].level;
                    CollectLevelCasters(*draws.gather, level);
                }
                // The position within the batch picks the scratch rectangle, so it restarts at 0
                // with each batch.
                copies.push_back(DrawPage(b, draws, list[i], uint32_t(i - first), scratchRow, run));
            }
        });
        CopyPagesIntoPool(cmd, copies);
    }
    return true;
}

// Draws one page into its cell of the scratch image and returns the copy that takes it to its
// place in the pool. The caller must have collected this page's level in levelCasters.
VkImageCopy VirtualShadowPass::DrawPage(VkCommandBuffer b, const VirtualShadowDraws& draws, const VsmPageDraw& d,
                                        uint32_t at, uint32_t scratchRow, RunSettings& run) {
    const VsmPages& p = pages;
    // Cells are numbered row by row: with 16 to a row, number 17 is column 1, row 1. The pool page
    // below is split in the same way by its own row length.
    const int32_t sx = int32_t((at % scratchRow) * kVsmPage), sy = int32_t((at / scratchRow) * kVsmPage);
    VkImageCopy region{};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    region.srcOffset = {sx, sy, 0};
    region.dstOffset = {int32_t((d.page % p.PagesPerRow()) * kVsmPage), int32_t((d.page / p.PagesPerRow()) * kVsmPage),
                        0};
    region.extent = {kVsmPage, kVsmPage, 1};
    const float page = VsmPageSize(d.level);
    const VsmWindow& w = p.Window(d.level);
    // d.column and d.row count from the window's corner, so the window's own position is added to
    // get the page's place in the sun's plane.
    const float pageX = float(w.column + d.column) * page, pageY = float(w.row + d.row) * page;
    pageCasters.clear();
    for (const Draw* c : levelCasters)
        if (OverlapsSquare(p.Sun(), c->centre, c->radius, pageX, pageY, page)) pageCasters.push_back(c);
    // A page without casters is still copied, so that depth from the pool page's earlier use is
    // replaced by what the scratch pass holds there.
    if (pageCasters.empty()) return region;
    // The whole level window, placed so that this page lands on its rectangle; the shadow views
    // turn y over in the vertex stage, so the height stays positive.
    const VkRect2D rect{{sx, sy}, {kVsmPage, kVsmPage}};
    // For column 3 the window starts three pages left of sx, which puts the fourth page exactly on
    // sx. The scissor then cuts off the rest of the window, which would otherwise draw over
    // neighbouring cells.
    const VkViewport viewport{float(sx) - float(d.column) * float(kVsmPage), float(sy) - float(d.row) * float(kVsmPage),
                              float(kVsmTexels), float(kVsmTexels), 0.0f, 1.0f};
    vkCmdSetViewport(b, 0, 1, &viewport);
    vkCmdSetScissor(b, 0, 1, &rect);
    // Each level has a view index of its own, counting up from 133: level 2 draws with view 135.
    run.view = uint32_t(133 + d.level);
    draws.recordDraws(b, pageCasters, run);
    return region;
}

// Ends a batch by moving its pages into the pool, and leaves the scratch image as a copy source
// and the pool readable. copies must not be empty, which Record ensures as each batch has at least
// one page.
void VirtualShadowPass::CopyPagesIntoPool(VkCommandBuffer cmd, const std::vector<VkImageCopy>& copies) {
    ImageBarrier(cmd, scratch.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    // The old layout is the real one and not undefined, because undefined would let the driver
    // discard the pages kept from earlier frames.
    ImageBarrier(cmd, pool.image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_IMAGE_ASPECT_DEPTH_BIT);
    vkCmdCopyImage(cmd, scratch.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, pool.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(copies.size()), copies.data());
    ImageBarrier(cmd, pool.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead, VK_PIPELINE_STAGE_2_COPY_BIT,
                 VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
}

// Allocates from the caller's pool and never frees, so the set lives until that pool is reset or
// destroyed. withPool may be true only with the four-binding layout, as binding 3 doesn't exist in
// the other. Returns null without a pool or when the allocation fails, and callers then skip their
// pass.
VkDescriptorSet VirtualShadowPass::MarkingSet(const VirtualShadowMarking& m, VkDescriptorSetLayout layout,
                                              VkBuffer buffer, bool withPool) {
    const VkDevice device = device_->device;
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = m.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!m.pool || vkAllocateDescriptorSets(device, &ai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    // The depth image must be in this read-only layout by the time the dispatch runs; no barrier
    // here changes it.
    WriteImage(device, set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, m.depth, pools_.nearest, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL);
    WriteImage(device, set, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, wholeFrame ? ownTable.view : table.view, pools_.nearest, kRead);
    WriteStorageBuffer(device, set, 2, buffer);
    if (withPool) WriteImage(device, set, 3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, pool.view, pools_.nearest, kRead);
    return set;
}

// With timing on, a bare pass first closes the pre-pass's zone, then the real marking is recorded
// and stamped, then the bare passes follow. The result says whether timing was on, not whether the
// marking was recorded.
bool VirtualShadowPass::RecordMarking(VkCommandBuffer cmd, const VirtualShadowMarking& m) {
    // Timing the bare passes, the marking gets a zone of its own, after the pre-pass's.
    const bool timed = floors && onThisFrame && m.prepassDrawn;
    if (timed) MeasureFloors(cmd, m, true);
    if (MarkPages(cmd, m) && timed) {
        device_->Timestamp("virtual shadow marking");
        MeasureFloors(cmd, m, false);
    }
    return timed;
}

// Records the compute pass that marks the pages the visible depth needs, and the copy of those
// marks to the slot's readback buffer. Returns false, with nothing recorded, when the maps are
// off, the pre-pass wasn't drawn or no descriptor set could be had.
bool VirtualShadowPass::MarkPages(VkCommandBuffer cmd, const VirtualShadowMarking& m) {
    if (!onThisFrame || !markPipeline || !poolMade || !m.prepassDrawn) return false;
    const uint32_t slot = uint32_t(device_->frameIndex) % kVsmFrameSlots;
    // A whole-frame benchmark of the bare marking runs it in the marking's place, into the same
    // requests, so the pages come and stay as they do under the marking.
    const bool bare = wholeFrame == kWholeBareMark;
    const VkDescriptorSet set = bare ? MarkingSet(m, floorSetLayout, requests[slot].buffer, true)
                                     : MarkingSet(m, markSetLayout, requests[slot].buffer, false);
    if (!set) return false;
    // The buffer is reused, so without this the requests of the frame that last had the slot would
    // still be in it.
    vkCmdFillBuffer(cmd, requests[slot].buffer, 0, kVsmRequestBytes, 0);
    // Holds the shader back until both the fill above and the pre-pass's depth writes are finished
    // and visible.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                  VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                  VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                      VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    const VkPipelineLayout layout = bare ? floorLayout : markLayout;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bare ? floorMark : markPipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    const FloorPush push = FloorPushOf(m);
    // The size pushed must fit the layout bound: 96 bytes for the marking, the full 112 for the
    // bare one.
    vkCmdPushConstants(cmd, layout, kAllStages, 0, bare ? sizeof(FloorPush) : sizeof(MarkPush), &push);
    // Rounds up to whole groups of 8 pixels: 1920 x 1080 gives 240 x 135, and a width of 1921
    // gives 241, so the last column isn't lost.
    vkCmdDispatch(cmd, (m.extent.width + 7) / 8, (m.extent.height + 7) / 8, 1);
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    const VkBufferCopy copy{0, 0, kVsmRequestBytes};
    vkCmdCopyBuffer(cmd, requests[slot].buffer, readback[slot].buffer, 1, &copy);
    // Makes the copied marks available to CPU reads once the submission has finished; Update reads
    // them when this slot comes round again.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                  VK_ACCESS_2_HOST_READ_BIT);
    if (wholeFrame == kWholeBareLookUp) LookUpBare(cmd, m);
    return true;
}

// Has no barrier ahead of its reads and depends on the one MarkPages recorded before its own
// dispatch. If the buffer or the set can't be had, the look-up is skipped and the marking still
// stands.
void VirtualShadowPass::LookUpBare(VkCommandBuffer cmd, const VirtualShadowMarking& m) {
    // The bare look-up over the same pre-pass, with what the marking read.
    if (!FloorShade(m.extent)) return;
    const FloorPush push = FloorPushOf(m);
    const VkDescriptorSet lit = MarkingSet(m, floorSetLayout, floorShade.buffer, true);
    if (!lit) return;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, floorLit);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, floorLayout, 0, 1, &lit, 0, nullptr);
    vkCmdPushConstants(cmd, floorLayout, kAllStages, 0, sizeof push, &push);
    vkCmdDispatch(cmd, (m.extent.width + 7) / 8, (m.extent.height + 7) / 8, 1);
    // floorShade is shared by the frame slots, so this orders one look-up's writes before the next
    // one's.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
}

// Stops at the first missing layout and reports failure if a pipeline or the buffer is missing.
// Whatever was made by then stays in the members for Release to destroy.
bool VirtualShadowPass::MakeFloors() {
    Context& c = *device_;
    floorSetLayout = MarkingSetLayout(c.device, 4);
    if (!floorSetLayout) return false;
    floorLayout = c.CreatePipelineLayout({floorSetLayout}, sizeof(FloorPush));
    if (!floorLayout) return false;
    floorMark = pools_.makeCompute("vsm_floor_mark.comp", floorLayout);
    floorLit = pools_.makeCompute("vsm_floor_lit.comp", floorLayout);
    // The timed bare marking writes here and not into the requests, so measuring doesn't change
    // which pages are asked for.
    floorBits = c.CreateBuffer(kVsmRequestBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                               false);
    return floorMark && floorLit && floorBits.buffer;
}

bool VirtualShadowPass::FloorShade(VkExtent2D extent) {
    Context& c = *device_;
    // One float per pixel, widened before multiplying so that large extents don't overflow: 1920 x
    // 1080 needs 8294400 bytes.
    const VkDeviceSize shadeBytes = VkDeviceSize(extent.width) * extent.height * sizeof(float);
    // The buffer only grows; a smaller extent keeps the larger one.
    if (floorShade.size >= shadeBytes) return true;
    // Frames still in flight may be using the old buffer, so its destruction is deferred. The
    // handle is captured by value because the member is overwritten on the next line.
    if (floorShade.buffer) c.Defer([&c, b = floorShade]() mutable { c.DestroyBuffer(b); });
    floorShade = c.CreateBuffer(shadeBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    return floorShade.buffer != VK_NULL_HANDLE;
}

// Called twice in a timed frame. With settle set it runs one bare marking, whose stamp closes the
// pre-pass's zone ahead of the real marking. Without it, it times the bare look-up and the bare
// marking after that.
void VirtualShadowPass::MeasureFloors(VkCommandBuffer cmd, const VirtualShadowMarking& m, bool settle) {
    if (!floors || !FloorShade(m.extent)) return;
    Context& c = *device_;
    const VkDescriptorSet markSet = MarkingSet(m, floorSetLayout, floorBits.buffer, true);
    const VkDescriptorSet litSet = MarkingSet(m, floorSetLayout, floorShade.buffer, true);
    if (!markSet || !litSet) return;
    const FloorPush push = FloorPushOf(m);
    vkCmdFillBuffer(cmd, floorBits.buffer, 0, kVsmRequestBytes, 0);
    // Everything before (the pre-pass's depth and its layout change included) ahead of the reads.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                  VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                      VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    const auto dispatch = [&](VkPipeline pipeline, VkDescriptorSet set, const char* zone) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, floorLayout, 0, 1, &set, 0, nullptr);
        vkCmdPushConstants(cmd, floorLayout, kAllStages, 0, sizeof push, &push);
        vkCmdDispatch(cmd, (m.extent.width + 7) / 8, (m.extent.height + 7) / 8, 1);
        // Keeps consecutive dispatches from overlapping, so that each zone covers one of them.
        // Transfer writes are included because a later fill of floorBits must also wait.
        MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                          VK_ACCESS_2_TRANSFER_WRITE_BIT);
        c.Timestamp(zone);
    };
    if (settle) {
        dispatch(floorMark, markSet, "depth pre-pass + AO");
        return;
    }
    // This first run takes up the wait for the work before it, so the two zones that follow
    // measure their own passes.
    dispatch(floorMark, markSet, "bare passes' wait");
    dispatch(floorLit, litSet, "bare virtual shadow look-up");
    dispatch(floorMark, markSet, "bare marking");
}

} // namespace kx::vk
