// The bindless texture table's own bookkeeping: unused slots taken back, a level forgotten.
#include "vk/TextureTable.h"

#include <algorithm>

#include "render_data/Texture.h"

namespace kx::vk {

std::vector<TextureTable::Taken> TextureTable::TakeUnused() {
    std::vector<Taken> taken;
    for (auto it = slots.begin(); it != slots.end();) {
        // A count of one means the table's own reference is the last, so no one else can still ask
        // for this texture.
        if (it->second.texture.use_count() != 1) {
            ++it;
            continue;
        }
        Taken t;
        t.texture = it->first;
        t.slot = it->second.slot;
        const int32_t s = t.slot;
        if (s >= 0 && size_t(s) < images.size()) {
            // The image is handed out and an empty 1x1 entry stays in its place: removing the
            // element would shift the index of every later slot.
            t.image = images[size_t(s)];
            images[size_t(s)] = Image{};
            images[size_t(s)].width = images[size_t(s)].height = 1;
        }
        if (s >= 0 && size_t(s) < slotBytes.size()) {
            // Capped at the total, because an unsigned subtraction below zero would wrap to a huge
            // byte count.
            bytes -= std::min(bytes, slotBytes[size_t(s)]);
            slotBytes[size_t(s)] = 0;
        }
        streamRecords.erase(s);
        // A pixelated twin goes with its slot.
        if (const auto twin = pixelatedTwins.find(s); twin != pixelatedTwins.end()) {
            t.twin = twin->second;
            pixelatedTwins.erase(twin);
        }
        taken.push_back(t);
        // This drops the last reference to the texture; erase returns the next entry, so the walk
        // goes on.
        it = slots.erase(it);
    }
    return taken;
}

// Slot and twin go back as two separate free elements. Once here, either can be handed out and
// overwritten by the next texture.
void TextureTable::ReturnSlots(const Taken& taken) {
    if (taken.slot >= 0) freeSlots.push_back(uint32_t(taken.slot));
    if (taken.twin >= 0) freeSlots.push_back(uint32_t(taken.twin));
}

size_t TextureTable::ForgetLevel(Context& context) {
    // Walks the textures rather than the images, so the frame's own fixed entries are left alone.
    // It has to run before ForgetRecords empties the map.
    for (auto& [texture, slot] : slots)
        if (slot.slot >= 0 && size_t(slot.slot) < images.size()) context.DestroyImage(images[size_t(slot.slot)]);
    // Read before the cut: with 40 entries it returns 40 while 11 remain.
    const size_t used = images.size();
    if (images.size() > kFixedSlots) images.resize(kFixedSlots);
    ForgetRecords();
    return used;
}

void TextureTable::Release(Context& context) {
    for (Image& image : images) context.DestroyImage(image);
    images.clear();
    ForgetRecords();
}

// Free slots must go along with the images: after a cut to 11 entries, an old free slot 37 would
// index past the end.
void TextureTable::ForgetRecords() {
    slots.clear();
    freeSlots.clear();
    pixelatedTwins.clear();
    slotBytes.clear();
    bytes = 0;
    streamRecords.clear();
    requests.clear();
    uvDensities.clear();
}

} // namespace kx::vk
