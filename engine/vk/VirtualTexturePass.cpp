// The virtual texture for blended terrain on the GPU: the per-frame page tables and their
// staging, the request read-back, the two atlas images, the bake pass (vk_rvt_bake.comp) and the
// frame's steps round them. The choice of pages is vt::PageCache's.
#include "vk/VirtualTexturePass.h"

#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "render_data/Material.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "vk/DescriptorWrites.h"

namespace kx::vk {

namespace {

// Each frame Update takes the slot of frameIndex modulo kVtFrameSlots, makes the atlases when the
// size settings changed, has vt::PageCache plan pages, bakes them by compute into the two atlases
// and uploads the slot's header and page table. The scene shaders then write page requests into
// the tail of that same table buffer, and CopyFeedback copies them to the slot's read-back. They
// are read when the slot comes round again, so the choice of pages trails the picture. Init comes
// first, TrackDecals ahead of Update so its decals reach the frame's bakes, and CopyFeedback after
// the scene pass.
constexpr uint32_t kAlbedoSlot = 9, kNormalSlot = 10;
// The staging holds what lies ahead of the requests in the table buffer, so its size is also the
// offset where the requests begin. UploadHeader compares its byte count with this to know a full
// upload.
constexpr VkDeviceSize kStagingBytes = vt::kRequestOffset;
constexpr VkDeviceSize kHeaderBytes = vt::kHeaderWords * 4;

// Four 32-bit integers, 16 bytes, laid out as the shader's push block must be. MakeBake sizes the
// layout's push range from this struct, so a new field has to be added to the shader too.
struct BakePush {
    int32_t page, border, jobs, pad;
};

} // namespace

// Tables and staging are made on every device, as the scene sets bind a table whether or not the
// texture can run. Where the device lacks what the feature needs, the early return leaves the
// read-backs unmapped and bake null, and Update then takes its switched-off path.
void VirtualTexturePass::Init(Context& device, VirtualTextureLending lending) {
    device_ = &device;
    lending_ = std::move(lending);
    Context& c = device;
    for (uint32_t f = 0; f < kVtFrameSlots; ++f) {
        table[f] = c.CreateBuffer(vt::kBufferBytes,
                                  VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                      VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                  false);
        staging[f] = c.CreateBuffer(kStagingBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
        if (table[f].buffer) lending_.bindTable(f, table[f].buffer);
        if (staging[f].mapped) std::memset(staging[f].mapped, 0, kStagingBytes);
    }
    // The tables aren't mapped, so the GPU zeroes them. A zeroed header is also what SwitchOff
    // uploads, so the first frames read the texture as off.
    c.SubmitNow([&](VkCommandBuffer cmd) {
        for (const Buffer& b : table)
            if (b.buffer) vkCmdFillBuffer(cmd, b.buffer, 0, VK_WHOLE_SIZE, 0);
    });
    // The scene shaders write their requests from the fragment stage and read the atlases
    // through the bindless array by slot.
    if (c.lean || c.singleTarget || !c.fragmentStores || !c.descriptorIndexing) return;
    for (uint32_t f = 0; f < kVtFrameSlots; ++f) {
        readback[f] = c.CreateBuffer(vt::kRequestBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        if (readback[f].mapped) std::memset(readback[f].mapped, 0, vt::kRequestBytes);
    }
    MakeBake();
}

// Each step needs the handle of the one before, so a failure anywhere ends with bake null, which
// Baking() reports. Handles made before the failure stay until Release.
void VirtualTexturePass::MakeBake() {
    Context& c = *device_;
    // The order is the one BakeSet writes: albedo atlas, normal and roughness atlas, jobs, decal
    // lists, decal records.
    const VkDescriptorSetLayoutBinding bindings[5] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {4, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 5;
    li.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(c.device, &li, nullptr, &setLayout) != VK_SUCCESS) setLayout = VK_NULL_HANDLE;
    // Set 0 is the renderer's scene set and set 1 the bake's own; BakePages binds them in this
    // order.
    if (setLayout) layout = c.CreatePipelineLayout({lending_.sceneLayout, setLayout}, sizeof(BakePush));
    if (layout) bake = lending_.makeCompute("vk_rvt_bake.comp", layout);
    if (!bake) Log(LogLevel::Warn, "Vulkan: no virtual texture for blended terrain (its bake shader failed): layers shaded");
}

// Nothing here waits, so the GPU must be done with these objects before the call. The closing
// assignment also clears device_, which makes a second Release return at once.
void VirtualTexturePass::Release() {
    if (!device_) return;
    Context& c = *device_;
    if (bake) vkDestroyPipeline(c.device, bake, nullptr);
    if (layout) vkDestroyPipelineLayout(c.device, layout, nullptr);
    if (setLayout) vkDestroyDescriptorSetLayout(c.device, setLayout, nullptr);
    for (uint32_t f = 0; f < kVtFrameSlots; ++f)
        for (Buffer* b : {&table[f], &staging[f], &readback[f], &jobs[f], &lists[f], &decals[f]})
            if (b->buffer) c.DestroyBuffer(*b);
    c.DestroyImage(albedo);
    c.DestroyImage(normalRoughness);
    *this = VirtualTexturePass{};
}

// The cache forgets its pages but keeps the pool's shape and page size, so the atlases and their
// texture slots stay as they are. Without a started pool there is nothing to do.
void VirtualTexturePass::NewLevel() {
    if (pages.Started()) pages.Start(pages.PoolShape(), pages.Level0PageSize());
}

bool VirtualTexturePass::MakePool(vt::Pool pool, float pageSize) {
    Context& c = *device_;
    // Frames in flight may still sample the old atlases through the bindless slots, so the device
    // has to be idle before they are destroyed and the slots rewritten.
    vkDeviceWaitIdle(c.device);
    c.DestroyImage(albedo);
    c.DestroyImage(normalRoughness);
    // The atlas is a square of pages: 16 pages across at 128 texels each, for example, would make
    // a side of 2048.
    const uint32_t side = pool.across * uint32_t(vt::kPageTexels);
    const VkImageUsageFlags usage =
        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT;   // cleared when made; read back by diagnostics
    albedo = c.CreateImage(side, side, VK_FORMAT_R8G8B8A8_UNORM, usage);
    normalRoughness = c.CreateImage(side, side, VK_FORMAT_R8G8B8A8_UNORM, usage);
    // Recorded before the images are checked: PoolReady compares against these, so a size that
    // failed isn't tried again, with its device wait, every frame.
    madePageSize = pageSize;
    madePages = int32_t(pool.pages);
    if (!albedo.image || !normalRoughness.image) {
        Log(LogLevel::Error, "Vulkan: the virtual texture's atlases of %u x %u couldn't be made", side, side);
        c.DestroyImage(albedo);
        c.DestroyImage(normalRoughness);
        // An empty pool leaves the cache stopped, so Started() is false and PoolReady keeps
        // refusing until the settings change.
        pages.Start({}, pageSize);
        return false;
    }
    // New images hold undefined texels, and a page can be shown before it is baked, so both are
    // cleared. They then stay in the general layout for good, since compute writes them as storage
    // images and fragments sample them.
    c.SubmitNow([&](VkCommandBuffer cmd) {
        const VkClearColorValue zero{};
        const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        for (const Image* i : {&albedo, &normalRoughness}) {
            ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                         VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
            vkCmdClearColorImage(cmd, i->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &all);
            ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                         VK_ACCESS_2_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
        }
    });
    lending_.setTextureSlot(kAlbedoSlot, albedo.view, lending_.clamped, VK_IMAGE_LAYOUT_GENERAL);
    lending_.setTextureSlot(kNormalSlot, normalRoughness.view, lending_.clamped, VK_IMAGE_LAYOUT_GENERAL);
    pages.Start(pool, pageSize);
    Log(LogLevel::Info, "Vulkan: a virtual texture for blended terrain, %u pages of %u (%u x %u texels, two images), %.2f m pages at level 0",
        pool.pages, uint32_t(vt::kPageTexels), side, side, double(pageSize));
    return true;
}

// The cache is told of each fitting decal between BeginDecals and EndDecals. With `on` false the
// pair still runs with none in between, which is how the tracked ones are let go; skipping
// EndDecals would keep stale ones.
void VirtualTexturePass::TrackDecals(Scene& scene, bool on, const DecalTextureResolver& resolve) {
    if (!pages.Started()) return;
    pages.BeginDecals();
    if (on) {
        auto view = scene.registry.view<Decal, WorldTransform>();
        for (entt::entity e : view) {
            const Decal& d = view.get<Decal>(e);
            // Only what lies still on the ground is baked: a decal fading out changes each frame.
            if (!d.material || !d.surface) continue;
            // With a lifetime of 10 and a fade of 2, a decal is left out once its age passes 8. A
            // lifetime of 0 or less means no fading, so it stays.
            if (d.lifetime > 0.0f && d.age > d.lifetime - d.fade) continue;
            const glm::mat4& world = view.get<WorldTransform>(e).world;
            if (!vt::DecalLiesFlat(world)) continue;
            DecalRecord record;
            if (!MakeDecalRecord(d, world, resolve, !device_->lean, record)) continue;
            // The key is the whole entity identifier, version included, so a new entity that
            // reuses an old index isn't taken for the old decal.
            pages.TrackDecal(uint32_t(entt::to_integral(e)), world, record);
        }
    }
    pages.EndDecals();
}

// The byte count chooses the job: kHeaderBytes replaces the header alone, kStagingBytes replaces
// header and page table and empties the requests too.
void VirtualTexturePass::UploadHeader(VkCommandBuffer cmd, const Buffer& from, const Buffer& to, VkDeviceSize bytes) {
    // The CPU's writes have to be flushed before the copy reads them, in case the memory isn't
    // host-coherent.
    device_->FlushBuffer(from);
    // The slot's earlier scene pass read this table and wrote requests into it, and CopyFeedback
    // copied from it; those must finish before the buffer is overwritten.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
                  VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                      VK_ACCESS_2_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    const VkBufferCopy copy{0, 0, bytes};
    vkCmdCopyBuffer(cmd, from.buffer, to.buffer, 1, &copy);
    // Requests start from zero each frame, or old ones would be read back as new. The copy ends
    // where this fill begins, so the two need no barrier between them.
    if (bytes == kStagingBytes) vkCmdFillBuffer(cmd, to.buffer, vt::kRequestOffset, vt::kRequestBytes, 0);
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                  VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
}

// The order matters: the pool must exist before tiles and pages are registered in it, and planning
// settles the origins and pages that UploadTable writes out. Callers must keep in.on false while
// Baking() is false, since BakePages binds the pipeline without testing it.
void VirtualTexturePass::Update(VkCommandBuffer cmd, const VirtualTextureInputs& in, RenderStats& stats) {
    const uint32_t slot = uint32_t(device_->frameIndex) % kVtFrameSlots;
    // Cleared first, so that CopyFeedback does nothing on a frame that leaves early.
    ranThisFrame = false;
    stats.virtual_texture = false;
    if (!in.on || !staging[slot].mapped || !table[slot].buffer || !readback[slot].mapped) {
        SwitchOff(cmd, slot);
        return;
    }
    const float pageSize = vt::PageSize(in.options->vt_page_size);
    if (!PoolReady(in, pageSize)) return;
    RegisterTiles(in);
    PlanPages(cmd, in, slot);
    UploadTable(cmd, in, slot, pageSize);
    ReportStats(stats);
}

void VirtualTexturePass::SwitchOff(VkCommandBuffer cmd, uint32_t slot) {
    // No requests are copied this frame, so what the read-back holds would be stale when the
    // texture comes on again.
    readbackValid[slot] = false;
    // Each slot has its own table, so each needs its own clear. After running on both slots, the
    // first frame off clears its slot and drops `active`; the next still finds its own headerOn
    // set and clears that one; later frames upload nothing.
    if ((active || headerOn[slot]) && staging[slot].mapped && table[slot].buffer) {
        std::memset(staging[slot].mapped, 0, kHeaderBytes);
        UploadHeader(cmd, staging[slot], table[slot], kHeaderBytes);
    }
    headerOn[slot] = false;
    active = false;
}

// The made sizes start at zero, so the first call makes the pool. After a failure the sizes match
// and Started() gives the false.
bool VirtualTexturePass::PoolReady(const VirtualTextureInputs& in, float pageSize) {
    const vt::Pool pool = vt::PoolSize(in.options->vt_pages, device_->properties.limits.maxImageDimension2D);
    if (pageSize != madePageSize || int32_t(pool.pages) != madePages) {
        // Requests written against the old pool are dropped. Both slots are named by index, so a
        // larger kVtFrameSlots needs this line extended.
        readbackValid[0] = readbackValid[1] = false;
        if (!MakePool(pool, pageSize)) return false;
    }
    return pages.Started();
}

// A tile is keyed by its index in the material table, with the material's address as its identity;
// index 0 is passed over. `variants` may be shorter than the table, hence the bounds tests.
void VirtualTexturePass::RegisterTiles(const VirtualTextureInputs& in) {
    const std::vector<std::shared_ptr<Material>>& materials = *in.materials;
    const std::vector<uint8_t>& variants = *in.variants;
    for (size_t i = 1; i < materials.size(); ++i) {
        const Material* m = materials[i].get();
        if (m && m->splat_map && m->virtual_texture && i < variants.size() && variants[i] == 2)
            pages.RegisterTile(uint32_t(i), m, vt::TileRect(m->splat_rect));
    }
    // The callback answers true for a tile that still stands: same material at the same index,
    // still of variant 2. The address is compared and not followed, so it may belong to a material
    // already gone.
    pages.DropTiles([&](uint32_t material, const void* identity) {
        return material < materials.size() && materials[material].get() == identity && material < variants.size() &&
               variants[material] == 2;
    });
}

// The new frame begins round the camera's ground position, then the slot's old requests, the
// coarse pages and the plan follow, and the bakes are recorded last from what the plan chose.
void VirtualTexturePass::PlanPages(VkCommandBuffer cmd, const VirtualTextureInputs& in, uint32_t slot) {
    const glm::dvec2 eye(in.camera->position.x, in.camera->position.z);
    pages.BeginFrame(eye);
    // Nothing waits here: the slot's previous frame must have finished on the GPU before Update is
    // called. The invalidate makes its copy visible to the CPU on memory that isn't coherent.
    if (readbackValid[slot]) {
        device_->InvalidateBuffer(readback[slot]);
        pages.ReadRequests(int(slot), static_cast<const uint32_t*>(readback[slot].mapped));
    }
    static const bool logOn = vt::LogOn(ProcessEnv("KX_VT_LOG"));
    if (logOn && pages.Frame() % 60 == 0) Log(LogLevel::Info, "%s", pages.LogLine().c_str());
    // This comes after ReadRequests for the same slot, because those requests were written under
    // the origins of the slot's previous turn. The origins saved now are the ones UploadTable puts
    // in this frame's header.
    pages.SaveOrigins(int(slot));
    pages.RequestCoarsePages(eye);
    pages.Plan(in.options->vt_bake, eye);
    BakePages(cmd, in, slot);
}

void VirtualTexturePass::UploadTable(VkCommandBuffer cmd, const VirtualTextureInputs& in, uint32_t slot,
                                     float pageSize) {
    auto* words = static_cast<uint32_t*>(staging[slot].mapped);
    // Entries from the slot's last turn are wiped, so a page that has left the table doesn't
    // linger. The first four words, 16 bytes, are skipped because the header's copy below
    // overwrites them.
    std::memset(words + 4, 0, kStagingBytes - 16);
    vt::HeaderInputs h;
    h.on = true;
    h.page_size = pageSize;
    h.atlas_across = pages.PoolShape().across;
    static const char* debugValue = ProcessEnv("KX_VT_DEBUG");
    h.debug = vt::DebugMode(in.options->vt_debug, debugValue);
    h.frame = pages.Frame();
    h.bias = pages.Bias();
    h.pixel_at_1m = in.pixelAt1m;
    h.orthographic = in.camera->orthographic;
    // Two origins for each level, narrowed to the 32-bit words of the header.
    for (int i = 0; i < 2 * vt::kLevels; ++i) h.origins[size_t(i)] = int32_t(pages.Origins()[size_t(i)]);
    const auto header = vt::MakeHeader(h);
    std::memcpy(words, header.data(), kHeaderBytes);
    pages.FillTable(words + vt::kHeaderWords);
    UploadHeader(cmd, staging[slot], table[slot], kStagingBytes);
    headerOn[slot] = true;
    active = ranThisFrame = true;
    // Set ahead of the copy itself: CopyFeedback fills the read-back later in this frame, and it
    // is looked at on the slot's next turn. A frame that ran Update must therefore also run
    // CopyFeedback.
    readbackValid[slot] = true;
}

// Reached on frames that uploaded a table. On the others Update has set virtual_texture to false
// and the remaining figures aren't touched here.
void VirtualTexturePass::ReportStats(RenderStats& stats) const {
    const vt::PageStats s = pages.Stats();
    stats.virtual_texture = true;
    stats.vt_bias = pages.Bias();
    stats.vt_pages = s.resident;
    stats.vt_pool = s.pool;
    stats.vt_baked = s.baked;
    stats.vt_rebaked = s.rebaked;
    stats.vt_requested = s.requested;
    stats.vt_waiting = s.pending;
    stats.vt_decals = s.decals;
    stats.vt_tiles = s.tiles;
    stats.vt_evicted = int32_t(s.evicted);
    stats.vt_baked_total = int32_t(s.baked_total);
}

// Returns null when a buffer isn't mapped or no set could be had, and the caller then skips the
// dispatch. There must be at least one job, which BakePages checks.
VkDescriptorSet VirtualTexturePass::BakeSet(const VirtualTextureInputs& in, uint32_t slot, const vt::BakeWork& work) {
    Context& c = *device_;
    // A record with axes but no picture or colour stands in when no decal is listed.
    const DecalRecord none = [] {
        DecalRecord r;
        r.to_local = glm::mat4(1.0f);
        r.tangent = {1.0f, 0.0f, 0.0f, 0.0f};
        r.bitangent = {0.0f, 0.0f, 1.0f, -1.0f};
        return r;
    }();
    const size_t jobBytes = work.jobs.size() * sizeof(vt::BakeJob);
    // At least one element, as a storage buffer can't be empty: with no lists this still asks for
    // 4 bytes.
    const size_t listBytes = std::max<size_t>(work.lists.size(), 1) * sizeof(uint32_t);
    const size_t decalBytes = std::max<size_t>(work.decals.size(), 1) * sizeof(DecalRecord);
    // Growing may replace a buffer, so the descriptors are written further down, from the handles
    // as they are then.
    lending_.grow(jobs[slot], jobBytes);
    lending_.grow(lists[slot], listBytes);
    lending_.grow(decals[slot], decalBytes);
    if (!jobs[slot].mapped || !lists[slot].mapped || !decals[slot].mapped) return VK_NULL_HANDLE;
    std::memcpy(jobs[slot].mapped, work.jobs.data(), jobBytes);
    if (!work.lists.empty()) std::memcpy(lists[slot].mapped, work.lists.data(), work.lists.size() * sizeof(uint32_t));
    if (work.decals.empty())
        std::memcpy(decals[slot].mapped, &none, sizeof none);
    else
        std::memcpy(decals[slot].mapped, work.decals.data(), decalBytes);
    for (const Buffer* b : {&jobs[slot], &lists[slot], &decals[slot]}) c.FlushBuffer(*b);

    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = in.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!in.pool || vkAllocateDescriptorSets(c.device, &ai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    WriteImage(c.device, set, 0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, albedo.view, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL);
    WriteImage(c.device, set, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, normalRoughness.view, VK_NULL_HANDLE,
               VK_IMAGE_LAYOUT_GENERAL);
    WriteStorageBuffer(c.device, set, 2, jobs[slot].buffer);
    WriteStorageBuffer(c.device, set, 3, lists[slot].buffer);
    WriteStorageBuffer(c.device, set, 4, decals[slot].buffer);
    return set;
}

void VirtualTexturePass::BakePages(VkCommandBuffer cmd, const VirtualTextureInputs& in, uint32_t slot) {
    const vt::BakeWork work = pages.TakeBakeWork();
    if (work.jobs.empty()) return;
    // Without a set the pages stay owned and fade in unbaked until their next rebake.
    const VkDescriptorSet set = BakeSet(in, slot, work);
    if (!set) return;
    // The layout stays the same; the barrier makes the bake's writes wait for earlier frames'
    // sampling of the atlases.
    for (const Image* i : {&albedo, &normalRoughness})
        ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bake);
    const VkDescriptorSet sets[2] = {in.sceneSet, set};
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 2, sets, 0, nullptr);
    const BakePush push{vt::kPageTexels, vt::kBorder, int32_t(work.jobs.size()), 0};
    vkCmdPushConstants(cmd, layout, 0x3F, 0, sizeof push, &push);
    // One layer of groups for each job: at 128 texels a page, 5 jobs would be 16 x 16 x 5 groups.
    // This counts on 8 x 8 groups in the shader and a page side divisible by 8, as the division
    // drops any remainder.
    vkCmdDispatch(cmd, uint32_t(vt::kPageTexels / 8), uint32_t(vt::kPageTexels / 8), uint32_t(work.jobs.size()));
    for (const Image* i : {&albedo, &normalRoughness})
        ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Record this outside rendering, as a buffer copy isn't allowed inside it, and before frameIndex
// moves on, since the slot is worked out afresh and must be Update's.
void VirtualTexturePass::CopyFeedback(VkCommandBuffer cmd) {
    if (!ranThisFrame) return;
    const uint32_t slot = uint32_t(device_->frameIndex) % kVtFrameSlots;
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    // The requests move from the table's tail to offset 0, so the read-back holds nothing else.
    const VkBufferCopy copy{vt::kRequestOffset, 0, vt::kRequestBytes};
    vkCmdCopyBuffer(cmd, table[slot].buffer, readback[slot].buffer, 1, &copy);
    // The barrier makes the copy available to the host; the CPU must still wait for the frame to
    // finish and invalidate the range, as PlanPages does.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                  VK_ACCESS_2_HOST_READ_BIT);
}

} // namespace kx::vk
