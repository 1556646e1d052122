#pragma once
// The textures on the GPU as an object of their own: a slot of the bindless array (uTextures[],
// binding 33) per texture on first use, its image made from the RGBA8 pixels (levels made on the
// GPU) or the stored compressed levels, the pixelated twins, the streaming of each slot towards
// the detail its draws asked for within the budget, and the CPU's edits copied into their images
// at the start of a frame. It owns the texture table; the renderer lends it the descriptor writes,
// the script render targets' images, deferred destruction and the frame's options and number.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vk/Context.h"
#include "vk/FrameRules.h"
#include "vk/TextureTable.h"

namespace kx {

class Mesh;
class Texture;
struct Material;

namespace vk {

// What the renderer lends the textures at start-up.
struct TextureLending {
    // Binding 33 at `slot` with the texture sampler in both frame slots' scene sets.
    std::function<void(uint32_t slot, VkImageView view)> writeEverySlot;
    // The renderer's SetTextureSlot: the slot being recorded now, the other when it is next prepared.
    std::function<void(uint32_t slot, VkImageView view, VkSampler sampler)> setSlot;
    // The image of a script render-target texture (its record keeps the views).
    std::function<Image(const Texture&)> renderTargetImage;
    std::function<void(const Image&)> deferImage;
    std::function<void(const Buffer&)> deferBuffer;
    VkSampler nearest = VK_NULL_HANDLE;   // the pixelated twins'
    const FrameOptions* options = nullptr;   // texture_streaming, texture_budget_mb
    const uint64_t* frame = nullptr;         // the renderer's frame counter
};

// What a frame's streaming tells the statistics.
struct TextureStreamFrame {
    float budgetMb = 0.0f;   // 0: no budget
    int32_t reduced = 0;     // streamed slots below their full detail
    float megabytes = 0.0f;  // every slot's bytes
};

class TextureUploads {
public:
    // Keeps the lending and makes the fixed slots: 0 white, 1 flat normal, 6 to 10 white (2 to 5
    // are the frame's own, written by their passes).
    void Init(Context& context, TextureLending lent);
    // Destroys every image, the fixed ones too.
    void Release();

    // The texture's slot, uploaded on first use; -1 for none, before Init, when every slot is
    // taken or when its image can't be made. `stream` for a material's surfaces.
    int32_t SlotFor(const std::shared_ptr<Texture>& texture, bool stream);
    // The slot showing the same image through the nearest-filtering sampler (pixelated sprites),
    // made on first use; the slot itself when it is negative or every slot is taken.
    int32_t PixelatedSlot(int32_t slot);
    // Records a request for the material's textures, keeping the frame's largest per texture.
    void RequestDetail(const Material* material, float request);
    // The mesh's own-space units per unit of texture coordinate (cached).
    float UvDensity(const Mesh* mesh);
    // Moves streamed textures towards the detail their draws asked for, within the budget;
    // the frame's requests are used up.
    TextureStreamFrame Stream(VkCommandBuffer cmd);
    // Copies the rectangles the CPU edited in editable textures into their images through
    // `staging` (grown when short) and rebuilds their levels.
    void UploadEdits(VkCommandBuffer cmd, Buffer& staging);

    TextureTable& Table() { return table_; }
    const TextureTable& Table() const { return table_; }

private:
    struct Edit;
    struct Streamed;
    struct Upgrade;

    void MakeFixedSlots();
    // A sampled image of the texture's levels from `firstLevel` on; empty on failure.
    Image MakeImage(const Texture& texture, int32_t firstLevel);
    int32_t FirstLevelOf(const Texture& texture, bool stream) const;
    uint32_t TakeSlot(const Image& image);
    // Puts a new image in a slot (and its pixelated twin); the old one goes when the frame retires.
    void Swap(int32_t slot, const Image& image);
    // Stream's steps: the frame's requests into their records, the budget, the streamed slots,
    // the copies that drop levels, and the uploads that add them (the largest gains first).
    void TakeRequests();
    uint64_t Budget() const;
    std::vector<Streamed> StreamedSlots(uint64_t& streamedBytes, std::vector<StreamCandidate>& candidates);
    bool DropLevels(VkCommandBuffer cmd, const Streamed& streamed, int32_t target);
    void UploadFinerLevels(const std::vector<Streamed>& streamed, std::vector<Upgrade>& upgrades);
    void SetSlotBytes(int32_t slot, uint64_t bytes);
    // A copy of the image without its first `drop` levels, recorded into cmd.
    Image CopyCoarserLevels(VkCommandBuffer cmd, const Image& image, uint32_t drop);
    // UploadEdits' steps: the edited rectangles, their rows into staging, the copies and levels.
    std::vector<Edit> CollectEdits(size_t& bytes);
    static void RecordEdit(VkCommandBuffer cmd, VkBuffer staging, const Edit& edit);

    Context* context_ = nullptr;
    TextureLending lent_;
    TextureTable table_;
};

} // namespace vk
} // namespace kx
