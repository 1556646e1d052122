// Textures on the GPU: a slot of the bindless array per texture on first use, images made from
// the RGBA8 pixels (mips made on the GPU) or the stored compressed levels, and the streaming
// requests.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Log.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/Texture.h"
#include "vk/TextureHalving.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

// Gives each texture a slot in the bindless array on first use and then keeps that slot's image
// near the detail its draws ask for. Requests gather in textures.requests through
// RequestTextureDetail; TextureFor uses one if it is already there, and StreamTextures moves them
// into the stream records and empties the table. Detail falls by a GPU copy of the coarser levels
// and rises by a new upload, and both paths end in SwapTexture, which retires the old image and
// repoints the slot and its twin. textures.bytes and slotBytes have to follow each of these
// changes, because the automatic budget and the stream bias are worked out from them.
VkFormat TextureFormat(const Texture& t) {
    if (t.levels.empty()) return t.srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
    if (t.block_width == 0 && t.block_height == 0) return t.srgb ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK;
    if (t.block_width == 4 && t.block_height == 4)
        return t.srgb ? VK_FORMAT_ASTC_4x4_SRGB_BLOCK : VK_FORMAT_ASTC_4x4_UNORM_BLOCK;
    if (t.block_width == 6 && t.block_height == 6)
        return t.srgb ? VK_FORMAT_ASTC_6x6_SRGB_BLOCK : VK_FORMAT_ASTC_6x6_UNORM_BLOCK;
    return VK_FORMAT_UNDEFINED;
}

} // namespace

// Makes an image whose level 0 is the texture's level firstLevel. An empty image is the failure
// result for an unsupported block size, short data or a failed creation, so callers test
// image.image before they touch any slot.
vk::Image VkRenderer::MakeTexture(const Texture& t, int32_t firstLevel, VkCommandBuffer) {
    const VkFormat format = TextureFormat(t);
    if (format == VK_FORMAT_UNDEFINED) return {};
    const int32_t levels = vk::TextureLevels(t.width, t.height, t.levels.size());
    const int32_t f = std::clamp(firstLevel, 0, levels - 1);
    std::vector<const void*> data;
    std::vector<size_t> sizes;
    std::vector<uint8_t> halved;
    // A side that runs out of bits stays at 1: 1024x256 at level 9 gives 2 by max(0, 1) = 1.
    int32_t w = std::max(t.width >> f, 1), h = std::max(t.height >> f, 1);
    if (!t.levels.empty()) {
        // Cooked files come from outside: each level must hold what its extent takes.
        if (!vk::StoredLevelsFit(t.levels, t.width, t.height, t.block_width, t.block_height, f)) return {};
        for (size_t i = size_t(f); i < t.levels.size(); ++i) {
            data.push_back(t.levels[i].data());
            sizes.push_back(t.levels[i].size());
        }
    } else {
        // Level 0 must hold four bytes per pixel, so 256x256 needs 262144; fewer would make the
        // upload or the halving read past the end of the vector.
        if (t.pixels.size() < size_t(std::max(t.width, 1)) * size_t(std::max(t.height, 1)) * 4) return {};
        if (f == 0) {
            data.push_back(t.pixels.data());
            sizes.push_back(t.pixels.size());
        } else {
            // Raw pixels exist only at full size, so a reduced start is halved on the CPU, each
            // pass feeding the next. The extent comes back through cw and ch and replaces w and h,
            // which keeps the image's size equal to what the halved data really holds.
            halved = t.pixels;
            int32_t cw = t.width, ch = t.height;
            for (int32_t i = 0; i < f; ++i) halved = vk::DownsampleRgba8(halved.data(), cw, ch, t.srgb, cw, ch);
            w = cw;
            h = ch;
            data.push_back(halved.data());
            sizes.push_back(halved.size());
        }
    }
    vk::Context& c = *ctx_;
    // The image is a transfer source as well as a destination because CopyCoarserLevels later
    // copies out of it and its own levels are blitted from one another.
    vk::Image image = c.CreateImage(uint32_t(w), uint32_t(h), format,
                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                        VK_IMAGE_USAGE_SAMPLED_BIT,
                                    uint32_t(levels - f));
    if (!image.image) return {};
    // Pixel textures hand over one level and ask for the rest to be generated; stored textures
    // hand over each level from f on, since compressed blocks can't be a blit's destination.
    c.UploadImage(image, data, sizes, t.levels.empty());
    return image;
}

// The first successful call settles whether a slot streams: later calls return the existing slot
// before `stream` is looked at.
int32_t VkRenderer::TextureFor(const std::shared_ptr<Texture>& texture, bool stream) {
    if (!texture || !ctx_) return -1;
    if (auto it = textures.slots.find(texture.get()); it != textures.slots.end()) return it->second.slot;
    if (textures.freeSlots.empty() && textures.images.size() >= kTextureSlots) return -1;
    const Texture& t = *texture;
    // Render targets and textures marked to keep their resolution get no stream record, so
    // StreamTextures passes them by and they stay at level 0.
    stream = stream && !t.render_target && !t.keep_full_resolution;
    const int32_t size = std::max({t.width, t.height, 1});
    const int32_t levels = vk::TextureLevels(t.width, t.height, t.levels.size());
    int32_t first = 0;
    const auto request = textures.requests.find(&t);
    // With a request already recorded this frame the first upload starts at the level it calls
    // for; otherwise StartingLevel picks one and streaming corrects it later. With streaming off
    // the image starts at full detail.
    if (stream && options.texture_streaming)
        first = request != textures.requests.end()
                    ? vk::WantedFirstLevel({0, levels, size, request->second, frameCounter})
                    : vk::StartingLevel(size, levels);
    // The image is made before a slot is taken, so a failure here uses up no slot and a later call
    // can try again.
    vk::Image image = t.render_target ? MakeRenderTargetImage(t) : MakeTexture(t, first, VK_NULL_HANDLE);
    if (!image.image) return -1;
    uint32_t slot;
    if (!textures.freeSlots.empty()) {
        slot = textures.freeSlots.back();
        textures.freeSlots.pop_back();
        textures.images[slot] = image;
    } else {
        slot = uint32_t(textures.images.size());
        textures.images.push_back(image);
    }
    textures.slots[&t] = {int32_t(slot), texture};
    // Slots added by PixelatedSlot grow images but not slotBytes; this resize brings the two back
    // to the same length before the slot is indexed.
    textures.slotBytes.resize(textures.images.size(), 0);
    uint64_t bytes = 0;
    // Adds up the levels really uploaded. A 256x256 RGBA8 image with 9 levels takes 87381 pixels,
    // or 349524 bytes; stored levels count their own sizes, shifted by `first` because image level
    // 0 is texture level `first`.
    for (uint32_t i = 0; i < image.mipLevels; ++i)
        bytes += t.levels.empty() ? uint64_t(std::max(image.width >> i, 1u)) * std::max(image.height >> i, 1u) * 4
                                  : t.levels[size_t(first) + i].size();
    textures.slotBytes[slot] = bytes;
    textures.bytes += bytes;
    // The record is made even when the streaming option is off, so switching it on later can
    // reduce this texture too. A texture without a request starts with request 0 and frame 0.
    if (stream) {
        const bool asked = request != textures.requests.end();
        textures.streamRecords[int32_t(slot)] = {first, levels, size, asked ? request->second : 0.0f,
                                        asked ? frameCounter : 0};
    }
    for (PerFrame& f : frames)
        WriteFrameDescriptor(f, 33, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, image.view,
                             samplers.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, slot);
    return int32_t(slot);
}

// Replaces a slot's image while its number stays the same, so indices already handed out remain
// valid. The old image goes to deferred destruction because frames still in flight may be sampling
// it, and this must come before the array entry that holds its handle is overwritten.
void VkRenderer::SwapTexture(int32_t slot, const vk::Image& image) {
    if (slot < 0 || size_t(slot) >= textures.images.size()) return;
    DeferDestroy(textures.images[size_t(slot)]);
    textures.images[size_t(slot)] = image;
    SetTextureSlot(uint32_t(slot), image.view);
    // The twin shows the same view through another sampler, so without this it would keep pointing
    // at the image just retired.
    if (const auto twin = textures.pixelatedTwins.find(slot); twin != textures.pixelatedTwins.end())
        SetTextureSlot(uint32_t(twin->second), image.view, samplers.nearest);
}

// Gives a second slot with the same view and the nearest sampler, remembered per source slot so
// repeated calls return the same twin. With every slot taken it returns the source slot, and the
// sprite is drawn with the ordinary sampler instead.
int32_t VkRenderer::PixelatedSlot(int32_t slot) {
    if (slot < 0 || size_t(slot) >= textures.images.size()) return slot;
    if (const auto twin = textures.pixelatedTwins.find(slot); twin != textures.pixelatedTwins.end()) return twin->second;
    int32_t twin;
    if (!textures.freeSlots.empty()) {
        twin = int32_t(textures.freeSlots.back());
        textures.freeSlots.pop_back();
    } else {
        if (textures.images.size() >= kTextureSlots) return slot;
        twin = int32_t(textures.images.size());
        textures.images.emplace_back();
    }
    // The twin's own entry stays empty because the image belongs to the source slot; storing it
    // here as well would give one image two owners.
    textures.images[size_t(twin)] = vk::Image{};
    textures.pixelatedTwins[slot] = twin;
    // The source image is looked up by index after the growth above, since emplace_back may move
    // the whole array.
    SetTextureSlot(uint32_t(twin), textures.images[size_t(slot)].view, samplers.nearest);
    return twin;
}

void VkRenderer::RequestTextureDetail(const Material* m, float request) {
    if (!m) return;
    for (const std::shared_ptr<Texture>* t : {&m->base_color_texture, &m->metallic_roughness_texture,
                                               &m->normal_texture, &m->emissive_texture, &m->occlusion_texture,
                                               &m->height_texture}) {
        if (!*t) continue;
        // A new entry starts at 0, and the maximum makes the most demanding draw win: requests of
        // 0.2, 0.8 and 0.5 leave 0.8, whatever their order.
        float& kept = textures.requests[t->get()];
        kept = std::max(kept, request);
    }
}

float VkRenderer::UvDensity(const Mesh* mesh) {
    if (!mesh) return 0.0f;
    // try_emplace does one lookup and tells whether the mesh is new, so the density is computed on
    // the first call and read back afterwards. The key is the mesh's address, and a change to the
    // mesh does not refresh the value.
    const auto [it, added] = textures.uvDensities.try_emplace(mesh, 0.0f);
    if (added) it->second = vk::MeshUvDensity(*mesh);
    return it->second;
}

// Builds the smaller image entirely on the GPU. Dropping 2 levels of a 1024x1024 image with 11
// gives 256x256 with 9, where new level i is old level 2 + i. Dropping all of them would leave
// nothing, so that returns an empty image. The commands recorded are transfers, which Vulkan
// allows only outside a render pass.
vk::Image VkRenderer::CopyCoarserLevels(VkCommandBuffer cmd, const vk::Image& old, uint32_t drop) {
    if (!old.image || drop >= old.mipLevels) return {};
    vk::Context& c = *ctx_;
    vk::Image image = c.CreateImage(std::max(old.width >> drop, 1u), std::max(old.height >> drop, 1u), old.format,
                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                        VK_IMAGE_USAGE_SAMPLED_BIT,
                                    old.mipLevels - drop);
    if (!image.image) return {};
    const VkPipelineStageFlags2 readers = VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT |
                                          VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                          VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    const VkPipelineStageFlags2 transfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    vk::ImageBarrier(cmd, old.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     readers, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, transfer, VK_ACCESS_2_TRANSFER_READ_BIT);
    // Starting from UNDEFINED discards the new image's contents, which is fine because the copy
    // below writes each of its levels in full.
    vk::ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, transfer, 0,
                     transfer, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    std::vector<VkImageCopy> regions;
    for (uint32_t i = 0; i < image.mipLevels; ++i) {
        VkImageCopy r{};
        r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, drop + i, 0, 1};
        r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        // Each region covers a whole level. For compressed formats Vulkan accepts an extent that
        // isn't a multiple of the block size only where it reaches the level's edge, as it does
        // here.
        r.extent = {std::max(image.width >> i, 1u), std::max(image.height >> i, 1u), 1};
        regions.push_back(r);
    }
    vkCmdCopyImage(cmd, old.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(regions.size()), regions.data());
    vk::ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     transfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, readers, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // The old image returns to the layout it came in, the one its sampled descriptors were written
    // with, as it may still be bound until its slot is rewritten.
    vk::ImageBarrier(cmd, old.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     transfer, VK_ACCESS_2_TRANSFER_READ_BIT, readers, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    return image;
}

// Spends one frame's requests, so it belongs once in a frame, after the draws have recorded
// theirs. Reductions are recorded as the slots are walked; increases are collected first, then
// sorted and uploaded until the frame's limit.
void VkRenderer::StreamTextures(VkCommandBuffer cmd) {
    // This frame's requests reach their records.
    for (const auto& [texture, request] : textures.requests) {
        const auto slot = textures.slots.find(texture);
        if (slot == textures.slots.end()) continue;
        const auto record = textures.streamRecords.find(slot->second.slot);
        if (record == textures.streamRecords.end()) continue;
        // Records that got no request this frame keep their old value and frame number, which lets
        // the stream rules see how long ago a texture was last wanted.
        record->second.request = request;
        record->second.lastRequest = frameCounter;
    }
    // Emptying the table restarts the per-texture maximum, so one close-up frame doesn't hold the
    // detail up for good.
    textures.requests.clear();

    // All bits set means no limit, and the statistics show that as 0.
    uint64_t budget = ~0ull;
    if (options.texture_budget_mb >= 1) {
        budget = uint64_t(options.texture_budget_mb) << 20;
    } else {
        uint64_t deviceBudget = 0, usage = 0;
        ctx_->MemoryUsage(deviceBudget, usage);
        if (deviceBudget > 0) {
            // What others use is the total usage less the textures' own bytes, and textures may
            // fill what remains of nine tenths of the device budget. With a budget of 8000 MB,
            // usage 5000 and textures 2000, that leaves 7200 - 3000 = 4200. Both subtractions are
            // guarded because unsigned values would wrap.
            const uint64_t other = usage > textures.bytes ? usage - textures.bytes : 0;
            budget = deviceBudget / 10 * 9 > other ? deviceBudget / 10 * 9 - other : 0;
        }
    }
    stats.texture_budget_mb = budget == ~0ull ? 0.0f : float(double(budget) / double(1 << 20));

    // These point into the slot and record tables, so neither table may lose entries until the
    // function ends.
    struct Streamed {
        const vk::TextureTable::Slot* slot;
        vk::StreamRecord* record;
    };
    std::vector<Streamed> streamed;
    std::vector<vk::StreamCandidate> candidates;
    uint64_t streamedBytes = 0;
    for (auto& [texture, slot] : textures.slots) {
        const auto record = textures.streamRecords.find(slot.slot);
        if (record == textures.streamRecords.end()) continue;
        vk::StreamCandidate c{record->second, {}};
        // One entry for each level the image could start at, so the bias can be weighed against
        // the budget without making any images.
        for (int32_t l = 0; l < record->second.levels; ++l) c.levelBytes.push_back(slot.texture->LevelBytes(l));
        streamedBytes += textures.slotBytes[size_t(slot.slot)];
        streamed.push_back({&slot, &record->second});
        candidates.push_back(std::move(c));
    }
    const bool on = options.texture_streaming;
    // Bytes of slots that can't be reduced still count against the budget, so the streamed ones
    // have to fit in what they leave.
    const uint64_t nonStreamed = textures.bytes > streamedBytes ? textures.bytes - streamedBytes : 0;
    const int32_t bias = on ? vk::ChooseStreamBias(candidates, nonStreamed, budget, frameCounter) : 0;

    struct Upgrade {
        size_t index;
        int32_t level;
    };
    std::vector<Upgrade> upgrades;
    int downgrades = 0;
    for (size_t i = 0; i < streamed.size(); ++i) {
        vk::StreamRecord& r = *streamed[i].record;
        const int32_t slot = streamed[i].slot->slot;
        // With streaming off the target is 0 for each record, so textures reduced earlier climb
        // back to full detail through the same upgrade path.
        const int32_t target = on ? std::clamp(vk::StreamTarget(r, bias, frameCounter), 0, r.levels - 1) : 0;
        if (target < r.firstLevel) {
            upgrades.push_back({i, target});
        } else if (target > r.firstLevel && downgrades < 64) {
            // Less detail: the coarser levels are already on the GPU, a copy drops the rest.
            vk::Image coarser = CopyCoarserLevels(cmd, textures.images[size_t(slot)], uint32_t(target - r.firstLevel));
            if (!coarser.image) continue;
            ++downgrades;
            SwapTexture(slot, coarser);
            const uint64_t bytes = streamed[i].slot->texture->LevelBytes(target);
            textures.bytes = textures.bytes - textures.slotBytes[size_t(slot)] + bytes;
            textures.slotBytes[size_t(slot)] = bytes;
            r.firstLevel = target;
        }
    }
    // The blurriest textures go first: moving from level 4 to 1 gains 3 and beats moving from 2 to
    // 1. Equal gains go by the larger request.
    std::sort(upgrades.begin(), upgrades.end(), [&](const Upgrade& a, const Upgrade& b) {
        const int32_t ga = streamed[a.index].record->firstLevel - a.level, gb = streamed[b.index].record->firstLevel - b.level;
        if (ga != gb) return ga > gb;
        return streamed[a.index].record->request > streamed[b.index].record->request;
    });
    uint64_t uploaded = 0;
    for (const Upgrade& u : upgrades) {
        // The limit of 32 MiB is tested before each upload, not after, so the last one may pass
        // it: with 31 MiB done, a 20 MiB texture still goes and the next waits. Even a texture
        // larger than the limit can therefore get through.
        if (uploaded >= 0x2000000u) break;
        const vk::TextureTable::Slot& slot = *streamed[u.index].slot;
        vk::Image image = MakeTexture(*slot.texture, u.level, cmd);
        if (!image.image) continue;
        SwapTexture(slot.slot, image);
        const uint64_t bytes = slot.texture->LevelBytes(u.level);
        textures.bytes = textures.bytes - textures.slotBytes[size_t(slot.slot)] + bytes;
        textures.slotBytes[size_t(slot.slot)] = bytes;
        // Written only once the new image is in its slot, so a failed upload leaves the record
        // matching the image still in use.
        streamed[u.index].record->firstLevel = u.level;
        uploaded += bytes;
    }
    int32_t reduced = 0;
    for (const Streamed& s : streamed) reduced += s.record->firstLevel > 0;
    stats.textures_reduced += reduced;
    stats.texture_mb = float(double(textures.bytes) / double(1 << 20));
}

} // namespace kx

namespace kx {

// Brings editable textures up to date in three passes: gather the rectangles and their staging
// offsets, pack the pixels, then record the copies. Knowing the total first lets one buffer serve
// all the edits.
void VkRenderer::UploadTextureEdits(VkCommandBuffer cmd, PerFrame& frame) {
    struct Edit {
        const vk::Image* image;
        IntRect rect;
        size_t from;
        const Texture* texture;
    };
    std::vector<Edit> edits;
    size_t bytes = 0;
    for (auto& [texture, record] : textures.slots) {
        if (!texture->editable) continue;
        const IntRect r = record.texture->TakeDirtyRect();
        if (r.Empty() || record.slot < 0 || size_t(record.slot) >= textures.images.size()) continue;
        const vk::Image& image = textures.images[size_t(record.slot)];
        // Rectangles are in full-size pixels, so they fit only an image that starts at level 0;
        // one with a different extent is left alone.
        if (!image.image || image.width != uint32_t(texture->width) || image.height != uint32_t(texture->height))
            continue;
        // The offset is the running total before this edit is added: after a 16x8 rectangle of 512
        // bytes the next one starts at 512.
        edits.push_back({&image, r, bytes, texture});
        bytes += size_t(r.x1 - r.x0) * size_t(r.y1 - r.y0) * 4;
    }
    if (edits.empty()) return;
    vk::Context& c = *ctx_;
    vk::Buffer& staging = frame.textureEditStaging;
    // Each frame slot has its own staging buffer, so writing here doesn't disturb copies another
    // frame is still reading. A short buffer is replaced by one of twice the need, and at least 1
    // MiB, so slowly growing edits don't reallocate each time.
    if (!staging.buffer || staging.size < bytes) {
        DeferDestroy(staging);
        staging = c.CreateBuffer(std::max<VkDeviceSize>(2 * bytes, 1u << 20), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
        if (!staging.mapped) return;
    }
    auto* out = static_cast<uint8_t*>(staging.mapped);
    for (const Edit& e : edits) {
        const size_t row = size_t(e.rect.x1 - e.rect.x0) * 4;
        // Rows are packed without gaps, while the source steps by the full texture width. For x 10
        // to 26 and y 4 to 12 in a 256-wide texture, a row is 64 bytes and the first is read from
        // (4 * 256 + 10) * 4 = 4136.
        for (int32_t y = e.rect.y0; y < e.rect.y1; ++y)
            std::memcpy(out + e.from + size_t(y - e.rect.y0) * row,
                        e.texture->pixels.data() + (size_t(y) * size_t(e.texture->width) + size_t(e.rect.x0)) * 4, row);
    }
    // Mapped memory that isn't host-coherent must be flushed before the GPU reads it, so this
    // follows the last memcpy.
    c.FlushBuffer(staging);
    const VkPipelineStageFlags2 readers = VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT |
                                          VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                          VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    const VkPipelineStageFlags2 transfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    for (const Edit& e : edits) {
        const VkImage image = e.image->image;
        const uint32_t levels = e.image->mipLevels;
        // All levels become transfer destinations together, since level 0 receives the buffer copy
        // and each other level a blit.
        vk::ImageBarrier(cmd, image, kRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, readers,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, transfer, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, levels);
        // The zeroed row length and image height tell Vulkan the buffer is tightly packed to the
        // extent, which matches how the rows were written.
        VkBufferImageCopy region{};
        region.bufferOffset = e.from;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageOffset = {e.rect.x0, e.rect.y0, 0};
        region.imageExtent = {uint32_t(e.rect.x1 - e.rect.x0), uint32_t(e.rect.y1 - e.rect.y0), 1};
        vkCmdCopyBufferToImage(cmd, staging.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        // Every coarser level again from the one above it.
        for (uint32_t i = 1; i < levels; ++i) {
            // Level i - 1 has just been written and is about to be read, so this barrier both
            // changes its layout and makes the blit wait for that write.
            vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             transfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, transfer, VK_ACCESS_2_TRANSFER_READ_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, i - 1, 1);
            // The blit takes the whole level, not just the edited rectangle, and linear filtering
            // does the averaging. Narrow images stop at 1: level 3 of 64x4 is 8x1.
            VkImageBlit blit{};
            blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i - 1, 0, 1};
            blit.srcOffsets[1] = {int32_t(std::max(e.image->width >> (i - 1), 1u)),
                                  int32_t(std::max(e.image->height >> (i - 1), 1u)), 1};
            blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
            blit.dstOffsets[1] = {int32_t(std::max(e.image->width >> i, 1u)), int32_t(std::max(e.image->height >> i, 1u)), 1};
            vkCmdBlitImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           1, &blit, VK_FILTER_LINEAR);
            vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kRead, transfer,
                             VK_ACCESS_2_TRANSFER_READ_BIT, readers, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, i - 1, 1);
        }
        // The last level is never a blit source, so it is still a transfer destination here. With
        // a single level the loop doesn't run and this returns level 0 itself.
        vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kRead, transfer,
                         VK_ACCESS_2_TRANSFER_WRITE_BIT, readers, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, levels - 1, 1);
    }
}

} // namespace kx
