// The virtual texture for blended terrain on the GPU: the per-frame page tables and their
// staging, the request read-back, the two atlas images, the bake pass (vk_rvt_bake.comp) and the
// frame's steps round them. The choice of pages is vt::PageCache's.
#include <cstring>

#include "core/Log.h"
#include "render/Material.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace rvt = vk::vt;

namespace {

constexpr uint32_t kAlbedoSlot = 9, kNormalSlot = 10;
constexpr VkDeviceSize kStagingBytes = rvt::kRequestOffset;
constexpr VkDeviceSize kHeaderBytes = rvt::kHeaderWords * 4;

struct BakePush {
    int32_t page, border, jobs, pad;
};

} // namespace

void VkRenderer::InitVt() {
    vk::Context& c = *ctx_;
    VirtualTextureGpu& v = vt;
    for (uint32_t f = 0; f < kFramesInFlight; ++f) {
        v.table[f] = c.CreateBuffer(rvt::kBufferBytes,
                                    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                        VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                    false);
        v.staging[f] = c.CreateBuffer(kStagingBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
        if (v.table[f].buffer)
            WriteFrameDescriptor(frames[f], 31, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, v.table[f].buffer, VK_NULL_HANDLE,
                                 VK_NULL_HANDLE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
        if (v.staging[f].mapped) std::memset(v.staging[f].mapped, 0, kStagingBytes);
    }
    c.SubmitNow([&](VkCommandBuffer cmd) {
        for (const vk::Buffer& b : v.table)
            if (b.buffer) vkCmdFillBuffer(cmd, b.buffer, 0, VK_WHOLE_SIZE, 0);
    });
    // The scene shaders write their requests from the fragment stage and read the atlases
    // through the bindless array by slot.
    if (c.lean || c.singleTarget || !c.fragmentStores || !c.descriptorIndexing) return;
    for (uint32_t f = 0; f < kFramesInFlight; ++f) {
        v.readback[f] = c.CreateBuffer(rvt::kRequestBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        if (v.readback[f].mapped) std::memset(v.readback[f].mapped, 0, rvt::kRequestBytes);
    }
    const VkDescriptorSetLayoutBinding bindings[5] = {
        {0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {4, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 5;
    li.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(c.device, &li, nullptr, &v.setLayout) != VK_SUCCESS) v.setLayout = VK_NULL_HANDLE;
    if (v.setLayout) v.layout = c.CreatePipelineLayout({layouts.scene, v.setLayout}, sizeof(BakePush));
    if (v.layout) vt.bake = MakeComputePipeline("vk_rvt_bake.comp", false, v.layout, nullptr);
    if (!vt.bake) Log(LogLevel::Warn, "Vulkan: no virtual texture for blended terrain (its bake shader failed): layers shaded");
}

void VkRenderer::ReleaseVt() {
    if (!ctx_) return;
    vk::Context& c = *ctx_;
    VirtualTextureGpu& v = vt;
    if (vt.bake) vkDestroyPipeline(c.device, vt.bake, nullptr);
    vt.bake = VK_NULL_HANDLE;
    if (v.layout) vkDestroyPipelineLayout(c.device, v.layout, nullptr);
    if (v.setLayout) vkDestroyDescriptorSetLayout(c.device, v.setLayout, nullptr);
    for (uint32_t f = 0; f < kFramesInFlight; ++f)
        for (vk::Buffer* b : {&v.table[f], &v.staging[f], &v.readback[f], &v.jobs[f], &v.lists[f], &v.decals[f]})
            if (b->buffer) c.DestroyBuffer(*b);
    c.DestroyImage(v.albedo);
    c.DestroyImage(v.normalRoughness);
    v = VirtualTextureGpu{};
}

bool VkRenderer::MakeVtPool(rvt::Pool pool, float pageSize) {
    vk::Context& c = *ctx_;
    VirtualTextureGpu& v = vt;
    vkDeviceWaitIdle(c.device);
    c.DestroyImage(v.albedo);
    c.DestroyImage(v.normalRoughness);
    const uint32_t side = pool.across * uint32_t(rvt::kPageTexels);
    const VkImageUsageFlags usage =
        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT;   // cleared when made; read back by diagnostics
    v.albedo = c.CreateImage(side, side, VK_FORMAT_R8G8B8A8_UNORM, usage);
    v.normalRoughness = c.CreateImage(side, side, VK_FORMAT_R8G8B8A8_UNORM, usage);
    v.madePageSize = pageSize;
    v.madePages = int32_t(pool.pages);
    if (!v.albedo.image || !v.normalRoughness.image) {
        Log(LogLevel::Error, "Vulkan: the virtual texture's atlases of %u x %u couldn't be made", side, side);
        c.DestroyImage(v.albedo);
        c.DestroyImage(v.normalRoughness);
        v.pages.Start({}, pageSize);
        return false;
    }
    c.SubmitNow([&](VkCommandBuffer cmd) {
        const VkClearColorValue zero{};
        const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        for (const vk::Image* i : {&v.albedo, &v.normalRoughness}) {
            vk::ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                             VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
            vkCmdClearColorImage(cmd, i->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &all);
            vk::ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                             VK_ACCESS_2_TRANSFER_WRITE_BIT,
                             VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                             VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
        }
    });
    SetTextureSlot(kAlbedoSlot, v.albedo.view, samplers.clamped, VK_IMAGE_LAYOUT_GENERAL);
    SetTextureSlot(kNormalSlot, v.normalRoughness.view, samplers.clamped, VK_IMAGE_LAYOUT_GENERAL);
    v.pages.Start(pool, pageSize);
    Log(LogLevel::Info, "Vulkan: a virtual texture for blended terrain, %u pages of %u (%u x %u texels, two images), %.2f m pages at level 0",
        pool.pages, uint32_t(rvt::kPageTexels), side, side, double(pageSize));
    return true;
}

void VkRenderer::VtDecals(Scene& scene, bool on) {
    rvt::PageCache& p = vt.pages;
    if (!p.Started()) return;
    p.BeginDecals();
    if (on) {
        const DecalTextureResolver resolve = [this](const std::shared_ptr<Texture>& t) { return TextureFor(t, false); };
        auto view = scene.registry.view<Decal, WorldTransform>();
        for (entt::entity e : view) {
            const Decal& d = view.get<Decal>(e);
            // Only what lies still on the ground is baked: a decal fading out changes each frame.
            if (!d.material || !d.surface) continue;
            if (d.lifetime > 0.0f && d.age > d.lifetime - d.fade) continue;
            const glm::mat4& world = view.get<WorldTransform>(e).world;
            if (!rvt::DecalLiesFlat(world)) continue;
            DecalRecord record;
            if (!MakeDecalRecord(d, world, resolve, !ctx_->lean, record)) continue;
            p.TrackDecal(uint32_t(entt::to_integral(e)), world, record);
        }
    }
    p.EndDecals();
}

void VkRenderer::UploadVtHeader(VkCommandBuffer cmd, const vk::Buffer& staging, const vk::Buffer& table,
                                VkDeviceSize bytes) {
    ctx_->FlushBuffer(staging);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                          VK_ACCESS_2_TRANSFER_READ_BIT,
                      VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    const VkBufferCopy copy{0, 0, bytes};
    vkCmdCopyBuffer(cmd, staging.buffer, table.buffer, 1, &copy);
    if (bytes == kStagingBytes) vkCmdFillBuffer(cmd, table.buffer, rvt::kRequestOffset, rvt::kRequestBytes, 0);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
}

void VkRenderer::UpdateVt(VkCommandBuffer cmd, bool on, const Camera& camera, float pixelAt1m) {
    VirtualTextureGpu& v = vt;
    const uint32_t slot = uint32_t(ctx_->frameIndex) % kFramesInFlight;
    const vk::Buffer& staging = v.staging[slot];
    const vk::Buffer& table = v.table[slot];
    v.ranThisFrame = false;
    stats.virtual_texture = false;
    if (!on || !staging.mapped || !table.buffer || !v.readback[slot].mapped) {
        v.readbackValid[slot] = false;
        if ((v.active || v.headerOn[slot]) && staging.mapped && table.buffer) {
            std::memset(staging.mapped, 0, kHeaderBytes);
            UploadVtHeader(cmd, staging, table, kHeaderBytes);
        }
        v.headerOn[slot] = false;
        v.active = false;
        return;
    }
    const float pageSize = rvt::PageSize(options.vt_page_size);
    const rvt::Pool pool = rvt::PoolSize(options.vt_pages, ctx_->properties.limits.maxImageDimension2D);
    // The pool is made on first use and again (with a stall) when its size settings change; one
    // that couldn't be made isn't tried again until they do.
    if (pageSize != v.madePageSize || int32_t(pool.pages) != v.madePages) {
        v.readbackValid[0] = v.readbackValid[1] = false;
        if (!MakeVtPool(pool, pageSize)) return;
    }
    if (!v.pages.Started()) return;
    rvt::PageCache& p = v.pages;

    // Terrain tiles: every virtual-textured terrain material of the frame's table.
    for (size_t i = 1; i < materials.size(); ++i) {
        const Material* m = materials[i].get();
        if (m && m->splat_map && m->virtual_texture && i < materialVariants.size() && materialVariants[i] == 2)
            p.RegisterTile(uint32_t(i), m, rvt::TileRect(m->splat_rect));
    }
    p.DropTiles([&](uint32_t material, const void* identity) {
        return material < materials.size() && materials[material].get() == identity &&
               material < materialVariants.size() && materialVariants[material] == 2;
    });

    const glm::dvec2 eye(camera.position.x, camera.position.z);
    p.BeginFrame(eye);
    if (v.readbackValid[slot]) {
        ctx_->InvalidateBuffer(v.readback[slot]);
        p.ReadRequests(int(slot), static_cast<const uint32_t*>(v.readback[slot].mapped));
    }
    static const bool logOn = rvt::LogOn(vk::ProcessEnv("KX_VT_LOG"));
    if (logOn && p.Frame() % 60 == 0) Log(LogLevel::Info, "%s", p.LogLine().c_str());
    p.SaveOrigins(int(slot));
    p.RequestCoarsePages(eye);
    p.Plan(options.vt_bake, eye);
    BakeVtPages(cmd, frames[ctx_->frameIndex], slot);

    // The header and the table of the pages inside their windows.
    auto* words = static_cast<uint32_t*>(staging.mapped);
    std::memset(words + 4, 0, kStagingBytes - 16);
    rvt::HeaderInputs h;
    h.on = true;
    h.page_size = pageSize;
    h.atlas_across = p.PoolShape().across;
    static const char* debugValue = vk::ProcessEnv("KX_VT_DEBUG");
    h.debug = rvt::DebugMode(options.vt_debug, debugValue);
    h.frame = p.Frame();
    h.bias = p.Bias();
    h.pixel_at_1m = pixelAt1m;
    h.orthographic = camera.orthographic;
    for (int i = 0; i < 2 * rvt::kLevels; ++i) h.origins[size_t(i)] = int32_t(p.Origins()[size_t(i)]);
    const auto header = rvt::MakeHeader(h);
    std::memcpy(words, header.data(), kHeaderBytes);
    p.FillTable(words + rvt::kHeaderWords);
    UploadVtHeader(cmd, staging, table, kStagingBytes);
    v.headerOn[slot] = true;
    v.active = v.ranThisFrame = true;
    v.readbackValid[slot] = true;

    const rvt::PageStats s = p.Stats();
    stats.virtual_texture = true;
    stats.vt_bias = p.Bias();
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

void VkRenderer::BakeVtPages(VkCommandBuffer cmd, PerFrame& frame, uint32_t slot) {
    VirtualTextureGpu& v = vt;
    vk::Context& c = *ctx_;
    const rvt::BakeWork work = v.pages.TakeBakeWork();
    if (work.jobs.empty()) return;
    // A record with axes but no picture or colour stands in when no decal is listed.
    const DecalRecord none = [] {
        DecalRecord r;
        r.to_local = glm::mat4(1.0f);
        r.tangent = {1.0f, 0.0f, 0.0f, 0.0f};
        r.bitangent = {0.0f, 0.0f, 1.0f, -1.0f};
        return r;
    }();
    const size_t jobBytes = work.jobs.size() * sizeof(rvt::BakeJob);
    const size_t listBytes = std::max<size_t>(work.lists.size(), 1) * sizeof(uint32_t);
    const size_t decalBytes = std::max<size_t>(work.decals.size(), 1) * sizeof(DecalRecord);
    Grow(v.jobs[slot], jobBytes, kNoBinding);
    Grow(v.lists[slot], listBytes, kNoBinding);
    Grow(v.decals[slot], decalBytes, kNoBinding);
    if (!v.jobs[slot].mapped || !v.lists[slot].mapped || !v.decals[slot].mapped) return;
    std::memcpy(v.jobs[slot].mapped, work.jobs.data(), jobBytes);
    if (!work.lists.empty()) std::memcpy(v.lists[slot].mapped, work.lists.data(), work.lists.size() * sizeof(uint32_t));
    if (work.decals.empty())
        std::memcpy(v.decals[slot].mapped, &none, sizeof none);
    else
        std::memcpy(v.decals[slot].mapped, work.decals.data(), decalBytes);
    for (const vk::Buffer* b : {&v.jobs[slot], &v.lists[slot], &v.decals[slot]}) c.FlushBuffer(*b);

    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = frame.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &v.setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Without a set the pages stay owned and fade in unbaked until their next rebake.
    if (!frame.pool || vkAllocateDescriptorSets(c.device, &ai, &set) != VK_SUCCESS) return;
    WriteDescriptor(set, 0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, v.albedo.view, VK_NULL_HANDLE,
                    VK_IMAGE_LAYOUT_GENERAL, 0);
    WriteDescriptor(set, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_NULL_HANDLE, v.normalRoughness.view, VK_NULL_HANDLE,
                    VK_IMAGE_LAYOUT_GENERAL, 0);
    WriteDescriptor(set, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, v.jobs[slot].buffer, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
    WriteDescriptor(set, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, v.lists[slot].buffer, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
    WriteDescriptor(set, 4, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, v.decals[slot].buffer, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
    for (const vk::Image* i : {&v.albedo, &v.normalRoughness})
        vk::ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                         VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, vt.bake);
    const VkDescriptorSet sets[2] = {frame.sceneSets[0], set};
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, v.layout, 0, 2, sets, 0, nullptr);
    const BakePush push{rvt::kPageTexels, rvt::kBorder, int32_t(work.jobs.size()), 0};
    vkCmdPushConstants(cmd, v.layout, 0x3F, 0, sizeof push, &push);
    vkCmdDispatch(cmd, uint32_t(rvt::kPageTexels / 8), uint32_t(rvt::kPageTexels / 8), uint32_t(work.jobs.size()));
    for (const vk::Image* i : {&v.albedo, &v.normalRoughness})
        vk::ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                         VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

void VkRenderer::CopyVtFeedback(VkCommandBuffer cmd) {
    VirtualTextureGpu& v = vt;
    if (!v.ranThisFrame) return;
    const uint32_t slot = uint32_t(ctx_->frameIndex) % kFramesInFlight;
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    const VkBufferCopy copy{rvt::kRequestOffset, 0, rvt::kRequestBytes};
    vkCmdCopyBuffer(cmd, v.table[slot].buffer, v.readback[slot].buffer, 1, &copy);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                      VK_ACCESS_2_HOST_READ_BIT);
}

} // namespace kx
