// Textures on the GPU: a slot of the bindless array per texture on first use, images made from
// the RGBA8 pixels (mips made on the GPU) or the stored compressed levels, the streaming
// requests, and the CPU's edits copied in.
#include "vk/TextureUploads.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/Texture.h"
#include "vk/TextureHalving.h"

namespace kx::vk {

namespace {

constexpr VkImageLayout kShaderRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
// The stages that may sample a texture; barriers wait for them before a transfer touches an image
// and release them afterwards.
constexpr VkPipelineStageFlags2 kReaders =
    VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr VkPipelineStageFlags2 kTransfer = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
// Transfer source is needed besides destination because levels are copied out when detail is
// dropped and blitted when mips are rebuilt.
constexpr VkImageUsageFlags kTextureUsage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
constexpr int kMaxDowngrades = 64;              // copies that drop levels, a frame
constexpr uint64_t kUploadBytes = 0x2000000u;   // new levels uploaded, a frame

// Without stored levels the pixels are RGBA8; with them, a 0x0 block means BC7, and 4x4 or 6x6
// means ASTC. Any other block size gives UNDEFINED, which MakeImage turns into an empty image.
VkFormat TextureFormat(const Texture& t) {
    if (t.levels.empty()) return t.srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
    if (t.block_width == 0 && t.block_height == 0) return t.srgb ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK;
    if (t.block_width == 4 && t.block_height == 4)
        return t.srgb ? VK_FORMAT_ASTC_4x4_SRGB_BLOCK : VK_FORMAT_ASTC_4x4_UNORM_BLOCK;
    if (t.block_width == 6 && t.block_height == 6)
        return t.srgb ? VK_FORMAT_ASTC_6x6_SRGB_BLOCK : VK_FORMAT_ASTC_6x6_UNORM_BLOCK;
    return VK_FORMAT_UNDEFINED;
}

// The bytes of an image's levels: RGBA8 from its extent, or the stored levels it holds.
uint64_t ImageBytes(const Texture& t, const Image& image, int32_t first) {
    // Image level i is the texture's level first + i. For RGBA8, a 4x2 image with three levels
    // takes 32 + 8 + 4 = 44 bytes.
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < image.mip_levels; ++i)
        bytes += t.levels.empty() ? uint64_t(std::max(image.width >> i, 1u)) * std::max(image.height >> i, 1u) * 4
                                  : t.levels[size_t(first) + i].size();
    return bytes;
}

} // namespace

// One changed rectangle and the byte offset of its pixels in the staging buffer. The image pointer
// leads into the table's vector, so no slot may be added between collecting and recording.
struct TextureUploads::Edit {
    const Image* image;
    IntRect rect;
    size_t from;
    const Texture* texture;
};

// Points at entries of the table's two maps. It holds while Stream runs because swapping images
// neither adds nor erases map entries.
struct TextureUploads::Streamed {
    const TextureTable::Slot* slot;
    StreamRecord* record;
};

// index is a position in the list of streamed slots, so that list must keep its order until the
// upgrades are served; level is the finer first level to load.
struct TextureUploads::Upgrade {
    size_t index;
    int32_t level;
};

// The context and the lent functions must be in place first, as the fixed slots are made through
// both.
void TextureUploads::Init(Context& context, TextureLending lent) {
    context_ = &context;
    lent_ = std::move(lent);
    MakeFixedSlots();
}

// Expects an empty image list: the slot numbers come from its size, which puts white in 0 and the
// flat normal in 1.
void TextureUploads::MakeFixedSlots() {
    const uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // 0x80 maps to about 0 and 0xFF to 1, so this normal points straight out of the surface.
    const uint8_t flat[4] = {0x80, 0x80, 0xFF, 0xFF};
    for (const uint8_t* bytes : {white, flat}) {
        Image image =
            context_->CreateImage(1, 1, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        if (image.image) context_->UploadImage(image, {bytes}, {4}, false);
        lent_.writeEverySlot(uint32_t(table_.images.size()), image.view);
        table_.images.push_back(image);
    }
    // Entries 2 to 10 own no image yet. Slots 6 to 10 show the white view for now; 2 to 5 get no
    // view here.
    table_.images.resize(TextureTable::kFixedSlots);
    for (uint32_t slot = 6; slot < TextureTable::kFixedSlots; ++slot) lent_.writeEverySlot(slot, table_.images[0].view);
}

// Clearing the context makes a second call do nothing and lets SlotFor answer -1 from then on.
void TextureUploads::Release() {
    if (context_) table_.Release(*context_);
    context_ = nullptr;
}

// Builds an image whose level 0 is the texture's level firstLevel. An unknown format, data that is
// too short or a failed creation gives an empty image, so callers test its handle before touching
// the table.
Image TextureUploads::MakeImage(const Texture& t, int32_t firstLevel) {
    const VkFormat format = TextureFormat(t);
    if (format == VK_FORMAT_UNDEFINED) return {};
    const int32_t levels = TextureLevels(t.width, t.height, t.levels.size());
    const int32_t f = std::clamp(firstLevel, 0, levels - 1);
    std::vector<const void*> data;
    std::vector<size_t> sizes;
    std::vector<uint8_t> halved;
    int32_t w = std::max(t.width >> f, 1), h = std::max(t.height >> f, 1);
    if (!t.levels.empty()) {
        // Cooked files come from outside: each level must hold what its extent takes.
        if (!StoredLevelsFit(t.levels, t.width, t.height, t.block_width, t.block_height, f)) return {};
        for (size_t i = size_t(f); i < t.levels.size(); ++i) {
            data.push_back(t.levels[i].data());
            sizes.push_back(t.levels[i].size());
        }
    } else {
        // The product is formed in size_t, so large extents don't overflow int, and short pixel
        // data is turned down before anything reads it.
        if (t.pixels.size() < size_t(std::max(t.width, 1)) * size_t(std::max(t.height, 1)) * 4) return {};
        if (f == 0) {
            data.push_back(t.pixels.data());
            sizes.push_back(t.pixels.size());
        } else {
            // The coarser start is made on the CPU from a copy; the texture's own pixels stay as
            // they are.
            halved = t.pixels;
            int32_t cw = t.width, ch = t.height;
            // Width and height go in by value and come back through the same variables, so each
            // round starts from the last result: 1024x512 with f = 2 becomes 512x256, then
            // 256x128.
            for (int32_t i = 0; i < f; ++i) halved = DownsampleRgba8(halved.data(), cw, ch, t.srgb, cw, ch);
            w = cw;
            h = ch;
            data.push_back(halved.data());
            sizes.push_back(halved.size());
        }
    }
    // Only the levels from f on exist in the image: of 11 levels with f = 2, it gets 9.
    Image image = context_->CreateImage(uint32_t(w), uint32_t(h), format, kTextureUsage, uint32_t(levels - f));
    if (!image.image) return {};
    // RGBA8 hands over one level and asks for the rest to be generated; stored levels are all
    // handed over as they are.
    context_->UploadImage(image, data, sizes, t.levels.empty());
    return image;
}

// Level 0 unless the texture is streamed. A request already made this frame decides the level, so
// a texture first seen close up needn't start coarse; otherwise its size does.
int32_t TextureUploads::FirstLevelOf(const Texture& t, bool stream) const {
    if (!stream || !lent_.options->texture_streaming) return 0;
    const int32_t size = std::max({t.width, t.height, 1});
    const int32_t levels = TextureLevels(t.width, t.height, t.levels.size());
    const auto request = table_.requests.find(&t);
    return request != table_.requests.end() ? WantedFirstLevel({0, levels, size, request->second, *lent_.frame})
                                            : StartingLevel(size, levels);
}

// Reuses the slot freed last before growing the list. It doesn't check the limit itself: SlotFor
// has done so before making the image.
uint32_t TextureUploads::TakeSlot(const Image& image) {
    if (!table_.freeSlots.empty()) {
        const uint32_t slot = table_.freeSlots.back();
        table_.freeSlots.pop_back();
        table_.images[slot] = image;
        return slot;
    }
    table_.images.push_back(image);
    return uint32_t(table_.images.size() - 1);
}

// A texture that already has a slot gets it back whatever stream says. -1 means no texture, no
// context, a full table or no image, and leaves the table unchanged.
int32_t TextureUploads::SlotFor(const std::shared_ptr<Texture>& texture, bool stream) {
    if (!texture || !context_) return -1;
    if (auto it = table_.slots.find(texture.get()); it != table_.slots.end()) return it->second.slot;
    // Tested before the image is made, so that none is created without a slot to own it.
    if (table_.freeSlots.empty() && table_.images.size() >= TextureTable::kSlots) return -1;
    const Texture& t = *texture;
    // Render targets and textures marked for full resolution get no stream record, so Stream
    // passes them over.
    stream = stream && !t.render_target && !t.keep_full_resolution;
    const int32_t first = FirstLevelOf(t, stream);
    Image image = t.render_target ? lent_.renderTargetImage(t) : MakeImage(t, first);
    if (!image.image) return -1;
    const uint32_t slot = TakeSlot(image);
    // The key is a bare address; the shared pointer beside it keeps the texture alive, so that
    // address can't come to mean another texture.
    table_.slots[&t] = {int32_t(slot), texture};
    // Can grow by more than one: twins lengthen the image list without touching the byte list.
    table_.slotBytes.resize(table_.images.size(), 0);
    const uint64_t bytes = ImageBytes(t, image, first);
    table_.slotBytes[slot] = bytes;
    table_.bytes += bytes;
    if (stream) {
        const auto request = table_.requests.find(&t);
        const bool asked = request != table_.requests.end();
        // With no request yet the record starts at request 0 and frame 0; otherwise it takes this
        // frame's values, which TakeRequests would only fill in later.
        table_.streamRecords[int32_t(slot)] = {first, TextureLevels(t.width, t.height, t.levels.size()),
                                               std::max({t.width, t.height, 1}), asked ? request->second : 0.0f,
                                               asked ? *lent_.frame : 0};
    }
    lent_.writeEverySlot(slot, image.view);
    return int32_t(slot);
}

// Puts a new image in an occupied slot, so the index that draws use doesn't change. The old image
// is handed over for later destruction before it is overwritten, since frames under way may still
// sample it and this entry holds its handle.
void TextureUploads::Swap(int32_t slot, const Image& image) {
    if (slot < 0 || size_t(slot) >= table_.images.size()) return;
    lent_.deferImage(table_.images[size_t(slot)]);
    table_.images[size_t(slot)] = image;
    lent_.setSlot(uint32_t(slot), image.view, VK_NULL_HANDLE);
    // The twin shows the same image through the nearest sampler, so it must move along or it would
    // keep the view of a retired image.
    if (const auto twin = table_.pixelatedTwins.find(slot); twin != table_.pixelatedTwins.end())
        lent_.setSlot(uint32_t(twin->second), image.view, lent_.nearest);
}

// Gives a second slot that shows the same image with the nearest sampler, made once and then
// reused. A bad index or a full table returns the slot itself, so the texture is still drawn, with
// its usual filtering.
int32_t TextureUploads::PixelatedSlot(int32_t slot) {
    if (slot < 0 || size_t(slot) >= table_.images.size()) return slot;
    if (const auto twin = table_.pixelatedTwins.find(slot); twin != table_.pixelatedTwins.end()) return twin->second;
    int32_t twin;
    if (!table_.freeSlots.empty()) {
        twin = int32_t(table_.freeSlots.back());
        table_.freeSlots.pop_back();
    } else {
        if (table_.images.size() >= TextureTable::kSlots) return slot;
        twin = int32_t(table_.images.size());
        table_.images.emplace_back();
    }
    // The twin's entry stays empty: if it held the image too, Release would destroy the same image
    // twice.
    table_.images[size_t(twin)] = Image{};
    table_.pixelatedTwins[slot] = twin;
    lent_.setSlot(uint32_t(twin), table_.images[size_t(slot)].view, lent_.nearest);
    return twin;
}

// The largest request of the frame wins for each texture: 0.2 and then 0.5 leaves 0.5. Textures
// without a slot are noted too, which lets FirstLevelOf choose their starting level.
void TextureUploads::RequestDetail(const Material* m, float request) {
    if (!m) return;
    for (const std::shared_ptr<Texture>* t : {&m->base_color_texture, &m->metallic_roughness_texture,
                                               &m->normal_texture, &m->emissive_texture, &m->occlusion_texture,
                                               &m->height_texture}) {
        if (!*t) continue;
        float& kept = table_.requests[t->get()];
        kept = std::max(kept, request);
    }
}

// Measured once per mesh address and kept until the table forgets its records; no mesh gives 0.
float TextureUploads::UvDensity(const Mesh* mesh) {
    if (!mesh) return 0.0f;
    const auto [it, added] = table_.uvDensities.try_emplace(mesh, 0.0f);
    if (added) it->second = MeshUvDensity(*mesh);
    return it->second;
}

// Makes a smaller image from the levels the GPU already has, with no upload. Having nothing to
// keep, or failing to create the image, returns an empty one before any command is recorded.
Image TextureUploads::CopyCoarserLevels(VkCommandBuffer cmd, const Image& old, uint32_t drop) {
    if (!old.image || drop >= old.mip_levels) return {};
    Image image = context_->CreateImage(std::max(old.width >> drop, 1u), std::max(old.height >> drop, 1u), old.format,
                                        kTextureUsage, old.mip_levels - drop);
    if (!image.image) return {};
    ImageBarrier(cmd, old.image, kShaderRead, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kReaders,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT);
    // The old layout may be UNDEFINED because every level of the new image is overwritten by the
    // copy.
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kTransfer, 0,
                 kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    std::vector<VkImageCopy> regions;
    for (uint32_t i = 0; i < image.mip_levels; ++i) {
        VkImageCopy r{};
        // With drop = 2, old level 2 becomes level 0, 3 becomes 1, and so on.
        r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, drop + i, 0, 1};
        r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        // Shifting the reduced extent by i gives the same size as shifting the old one by drop +
        // i, so source and destination levels match, also for odd sizes.
        r.extent = {std::max(image.width >> i, 1u), std::max(image.height >> i, 1u), 1};
        regions.push_back(r);
    }
    vkCmdCopyImage(cmd, old.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(regions.size()), regions.data());
    ImageBarrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kShaderRead, kTransfer,
                 VK_ACCESS_2_TRANSFER_WRITE_BIT, kReaders, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // The old image returns to the read layout, since it may still be sampled until it is retired.
    ImageBarrier(cmd, old.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kShaderRead, kTransfer,
                 VK_ACCESS_2_TRANSFER_READ_BIT, kReaders, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    return image;
}

// ---- streaming

void TextureUploads::TakeRequests() {
    // Moves the frame's requests into the stream records. Those for textures without a slot or a
    // record are dropped, and clearing the map lets the next frame's maximum start afresh.
    for (const auto& [texture, request] : table_.requests) {
        const auto slot = table_.slots.find(texture);
        if (slot == table_.slots.end()) continue;
        const auto record = table_.streamRecords.find(slot->second.slot);
        if (record == table_.streamRecords.end()) continue;
        record->second.request = request;
        record->second.lastRequest = *lent_.frame;
    }
    table_.requests.clear();
}

// A set budget is taken in MiB. Otherwise it is nine tenths of the device budget less what
// everything but textures uses: of 8000, with 3000 in use and 1000 of that textures, 7200 - 2000 =
// 5200 remain. An unknown device budget means no limit.
uint64_t TextureUploads::Budget() const {
    if (lent_.options->texture_budget_mb >= 1) return uint64_t(lent_.options->texture_budget_mb) << 20;
    uint64_t deviceBudget = 0, usage = 0;
    context_->MemoryUsage(deviceBudget, usage);
    if (deviceBudget == 0) return ~0ull;
    const uint64_t other = usage > table_.bytes ? usage - table_.bytes : 0;
    // Dividing before multiplying keeps the product from overflowing, and the comparison keeps the
    // difference from wrapping below zero.
    return deviceBudget / 10 * 9 > other ? deviceBudget / 10 * 9 - other : 0;
}

// Fills both lists in step, so index i means the same texture in each. streamedBytes is added to,
// so the caller starts it at 0.
std::vector<TextureUploads::Streamed> TextureUploads::StreamedSlots(uint64_t& streamedBytes,
                                                                    std::vector<StreamCandidate>& candidates) {
    std::vector<Streamed> streamed;
    for (auto& [texture, slot] : table_.slots) {
        const auto record = table_.streamRecords.find(slot.slot);
        if (record == table_.streamRecords.end()) continue;
        // The candidate copies the record, so later changes to the first level don't reach it.
        StreamCandidate c{record->second, {}};
        for (int32_t l = 0; l < record->second.levels; ++l) c.levelBytes.push_back(slot.texture->LevelBytes(l));
        streamedBytes += table_.slotBytes[size_t(slot.slot)];
        streamed.push_back({&slot, &record->second});
        candidates.push_back(std::move(c));
    }
    return streamed;
}

// Keeps the total equal to the sum over the slots: at 100 in all, a slot going from 40 to 10
// leaves 70.
void TextureUploads::SetSlotBytes(int32_t slot, uint64_t bytes) {
    table_.bytes = table_.bytes - table_.slotBytes[size_t(slot)] + bytes;
    table_.slotBytes[size_t(slot)] = bytes;
}

bool TextureUploads::DropLevels(VkCommandBuffer cmd, const Streamed& streamed, int32_t target) {
    // Less detail: the coarser levels are already on the GPU, a copy drops the rest.
    StreamRecord& r = *streamed.record;
    const int32_t slot = streamed.slot->slot;
    // target has to be coarser than the current first level, since the difference is unsigned. The
    // copy comes before Swap because it reads the image that Swap gives away, and a failure leaves
    // slot, bytes and record as they were.
    Image coarser = CopyCoarserLevels(cmd, table_.images[size_t(slot)], uint32_t(target - r.firstLevel));
    if (!coarser.image) return false;
    Swap(slot, coarser);
    SetSlotBytes(slot, streamed.slot->texture->LevelBytes(target));
    r.firstLevel = target;
    return true;
}

// Serves the largest gains first and equal gains by request. What isn't reached is simply dropped
// here, because Stream works out the targets again next frame.
void TextureUploads::UploadFinerLevels(const std::vector<Streamed>& streamed, std::vector<Upgrade>& upgrades) {
    std::sort(upgrades.begin(), upgrades.end(), [&](const Upgrade& a, const Upgrade& b) {
        const int32_t ga = streamed[a.index].record->firstLevel - a.level, gb = streamed[b.index].record->firstLevel - b.level;
        if (ga != gb) return ga > gb;
        return streamed[a.index].record->request > streamed[b.index].record->request;
    });
    uint64_t uploaded = 0;
    for (const Upgrade& u : upgrades) {
        // Tested before each upload, so the last one may pass the limit: with 30 MiB done, a 20
        // MiB texture still goes up, and then it stops. A texture larger than the limit can thus
        // load too.
        if (uploaded >= kUploadBytes) break;
        const TextureTable::Slot& slot = *streamed[u.index].slot;
        Image image = MakeImage(*slot.texture, u.level);
        // A failed image leaves the texture at its present level and uses up none of the frame's
        // allowance.
        if (!image.image) continue;
        Swap(slot.slot, image);
        const uint64_t bytes = slot.texture->LevelBytes(u.level);
        SetSlotBytes(slot.slot, bytes);
        streamed[u.index].record->firstLevel = u.level;
        uploaded += bytes;
    }
}

// Brings each streamed texture towards the level its requests and the budget allow. Level drops
// are recorded into cmd at once; finer levels are collected and uploaded after the loop, when
// their order is known.
TextureStreamFrame TextureUploads::Stream(VkCommandBuffer cmd) {
    const uint64_t frame = *lent_.frame;
    // Must precede the choice of bias and targets, which read the records it updates.
    TakeRequests();
    const uint64_t budget = Budget();
    TextureStreamFrame out;
    // No limit is reported as 0.
    out.budgetMb = budget == ~0ull ? 0.0f : float(double(budget) / double(1 << 20));

    uint64_t streamedBytes = 0;
    std::vector<StreamCandidate> candidates;
    std::vector<Streamed> streamed = StreamedSlots(streamedBytes, candidates);
    const bool on = lent_.options->texture_streaming;
    // What streaming can't shrink, such as render targets and full-resolution textures; it counts
    // against the budget all the same.
    const uint64_t nonStreamed = table_.bytes > streamedBytes ? table_.bytes - streamedBytes : 0;
    const int32_t bias = on ? ChooseStreamBias(candidates, nonStreamed, budget, frame) : 0;

    std::vector<Upgrade> upgrades;
    int downgrades = 0;
    for (size_t i = 0; i < streamed.size(); ++i) {
        const StreamRecord& r = *streamed[i].record;
        // With streaming switched off the target is level 0, so reduced textures climb back to
        // full detail over the following frames.
        const int32_t target = on ? std::clamp(StreamTarget(r, bias, frame), 0, r.levels - 1) : 0;
        // A texture already at its target is left alone. Drops past the frame's limit wait for a
        // later frame, and a failed one doesn't count.
        if (target < r.firstLevel)
            upgrades.push_back({i, target});
        else if (target > r.firstLevel && downgrades < kMaxDowngrades && DropLevels(cmd, streamed[i], target))
            ++downgrades;
    }
    UploadFinerLevels(streamed, upgrades);
    for (const Streamed& s : streamed) out.reduced += s.record->firstLevel > 0;
    out.megabytes = float(double(table_.bytes) / double(1 << 20));
    return out;
}

// ---- the CPU's edits

std::vector<TextureUploads::Edit> TextureUploads::CollectEdits(size_t& bytes) {
    std::vector<Edit> edits;
    for (auto& [texture, record] : table_.slots) {
        if (!texture->editable) continue;
        const IntRect r = record.texture->TakeDirtyRect();
        if (r.Empty() || record.slot < 0 || size_t(record.slot) >= table_.images.size()) continue;
        const Image& image = table_.images[size_t(record.slot)];
        // Edits are in pixels of the full-size texture, so an image that starts at a coarser level
        // can't take them.
        if (!image.image || image.width != uint32_t(texture->width) || image.height != uint32_t(texture->height))
            continue;
        // The running total is this edit's offset before its own size is added: after a 16x8
        // rectangle, 512 bytes, the next starts at 512. Offsets stay multiples of 4, as copying
        // RGBA8 requires.
        edits.push_back({&image, r, bytes, texture});
        bytes += size_t(r.x1 - r.x0) * size_t(r.y1 - r.y0) * 4;
    }
    return edits;
}

// Copies the rectangle into level 0 and rebuilds the rest of the chain by blits. Each level passes
// from transfer destination to source to readable; the image ends in the read layout it began in.
void TextureUploads::RecordEdit(VkCommandBuffer cmd, VkBuffer staging, const Edit& e) {
    const VkImage image = e.image->image;
    const uint32_t levels = e.image->mip_levels;
    // Names the real old layout, not UNDEFINED, so the pixels outside the rectangle survive.
    ImageBarrier(cmd, image, kShaderRead, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kReaders,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, levels);
    VkBufferImageCopy region{};
    region.bufferOffset = e.from;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {e.rect.x0, e.rect.y0, 0};
    region.imageExtent = {uint32_t(e.rect.x1 - e.rect.x0), uint32_t(e.rect.y1 - e.rect.y0), 1};
    vkCmdCopyBufferToImage(cmd, staging, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Every coarser level again from the one above it.
    for (uint32_t i = 1; i < levels; ++i) {
        // The level above must be fully written before it is read, whether by the copy (i = 1) or
        // by the previous blit.
        ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kTransfer,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, i - 1, 1);
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i - 1, 0, 1};
        // The near corners stay zero, so whole levels are blitted even for a small edit.
        blit.srcOffsets[1] = {int32_t(std::max(e.image->width >> (i - 1), 1u)),
                              int32_t(std::max(e.image->height >> (i - 1), 1u)), 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        blit.dstOffsets[1] = {int32_t(std::max(e.image->width >> i, 1u)), int32_t(std::max(e.image->height >> i, 1u)), 1};
        vkCmdBlitImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                       &blit, VK_FILTER_LINEAR);
        ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kShaderRead, kTransfer,
                     VK_ACCESS_2_TRANSFER_READ_BIT, kReaders, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, i - 1, 1);
    }
    // The last level was never a blit source, so it is still a transfer destination. With a single
    // level the loop doesn't run and this is level 0.
    ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kShaderRead, kTransfer,
                 VK_ACCESS_2_TRANSFER_WRITE_BIT, kReaders, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, levels - 1, 1);
}

// Packs all edits into one staging buffer and then records their copies. The caller keeps the
// buffer, and it is reused while it is large enough.
void TextureUploads::UploadEdits(VkCommandBuffer cmd, Buffer& staging) {
    size_t bytes = 0;
    const std::vector<Edit> edits = CollectEdits(bytes);
    if (edits.empty()) return;
    if (!staging.buffer || staging.size < bytes) {
        // The old buffer is handed over rather than destroyed, as frames under way may still copy
        // from it.
        lent_.deferBuffer(staging);
        // Twice the need and at least 1 MiB, so that slowly growing edits don't replace it every
        // frame: 3 MiB of edits gives a 6 MiB buffer.
        staging = context_->CreateBuffer(std::max<VkDeviceSize>(2 * bytes, 1u << 20), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
        if (!staging.mapped) return;
    }
    auto* out = static_cast<uint8_t*>(staging.mapped);
    for (const Edit& e : edits) {
        // Rows are packed without gaps, which is how the copy reads them when its row length is
        // left at zero.
        const size_t row = size_t(e.rect.x1 - e.rect.x0) * 4;
        for (int32_t y = e.rect.y0; y < e.rect.y1; ++y)
            std::memcpy(out + e.from + size_t(y - e.rect.y0) * row,
                        e.texture->pixels.data() + (size_t(y) * size_t(e.texture->width) + size_t(e.rect.x0)) * 4, row);
    }
    // Makes the CPU's writes visible to the device before the copies that read them can run.
    context_->FlushBuffer(staging);
    for (const Edit& e : edits) RecordEdit(cmd, staging.buffer, e);
}

} // namespace kx::vk
