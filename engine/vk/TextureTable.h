#pragma once
// The bindless texture table (uTextures[], binding 33): the image in each slot, which texture
// holds which slot, the free slots, the pixelated twins, the bytes each slot takes and the
// streaming records and detail requests. The renderer uploads into it (Textures.cpp); taking
// unused slots back and forgetting a level are its own operations.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "vk/Context.h"
#include "vk/DrawData.h"

namespace kx {

class Mesh;
class Texture;

namespace vk {

class TextureTable {
public:
    static constexpr uint32_t kSlots = 4096;
    static constexpr uint32_t kFixedSlots = 11;   // 0 white, 1 flat normal, 2-10 the frame's own

    struct Slot {
        int32_t slot = -1;
        std::shared_ptr<Texture> texture;     // kept alive while it has a slot
    };
    // What a slot gave back: the texture it was (only a key now), its image (to destroy once the
    // frames that may read it have retired) and the elements it freed (-1: none).
    struct Taken {
        const Texture* texture = nullptr;
        Image image;
        int32_t slot = -1, twin = -1;
    };

    // Takes the slots of the textures only the table still holds: their images leave the table,
    // their bytes, stream records and pixelated twins go. The slots stay taken until ReturnSlots.
    std::vector<Taken> TakeUnused();
    // The slots of a taken texture free for new textures.
    void ReturnSlots(const Taken& taken);
    // A level change: destroys every slot's image past the fixed ones and forgets the free slots,
    // twins, bytes, stream records, requests and mesh densities. The number of slots there were.
    size_t ForgetLevel(Context& context);
    // Shutdown: every image destroyed, the fixed ones too.
    void Release(Context& context);

    std::vector<Image> images;                          // index = slot; 0 white, 1 flat normal
    std::unordered_map<int32_t, int32_t> pixelatedTwins;   // slot -> its twin (which owns no image)
    std::unordered_map<const Texture*, Slot> slots;
    std::vector<uint32_t> freeSlots;
    std::vector<uint64_t> slotBytes;
    uint64_t bytes = 0;
    std::unordered_map<int32_t, StreamRecord> streamRecords;
    std::unordered_map<const Texture*, float> requests;     // the frame's largest request per texture
    std::unordered_map<const Mesh*, float> uvDensities;     // own-space units per texture unit

private:
    // Forgets what every slot's texture had beside its image.
    void ForgetRecords();
};

} // namespace vk
} // namespace kx
