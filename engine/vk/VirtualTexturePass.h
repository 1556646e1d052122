#pragma once
// The virtual texture for blended terrain as a pass of its own: the per-frame page tables and
// their staging, the request read-back, the two atlas images, the bake pass (vk_rvt_bake.comp)
// and the frame's steps round them: the baked decals kept in step with the scene, then the
// frame's requests, evictions, bakes and page table, and after the scene pass the copy of its
// requests. The choice of pages is vt::PageCache's. The renderer lends it its scene set layout,
// its compute pipelines, its frame sets' table binding, its texture slots and its buffer growth.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render/DecalList.h"
#include "render/RenderStats.h"
#include "vk/Context.h"
#include "vk/FrameRules.h"
#include "vk/VirtualTexture.h"

namespace kx {

class Scene;
struct Camera;
struct Material;

namespace vk {

// The frame slots the pass keeps its tables, staging and read-backs for.
constexpr uint32_t kVtFrameSlots = 2;

// What the renderer lends the virtual texture.
struct VirtualTextureLending {
    VkDescriptorSetLayout sceneLayout = VK_NULL_HANDLE;   // set 0 of the bake, the frame's scene set
    VkSampler clamped = VK_NULL_HANDLE;                   // the atlases' sampler
    std::function<VkPipeline(const std::string& shader, VkPipelineLayout layout)> makeCompute;
    // The page table into binding 31 of that frame slot's scene sets.
    std::function<void(uint32_t slot, VkBuffer table)> bindTable;
    std::function<void(uint32_t element, VkImageView view, VkSampler sampler, VkImageLayout layout)> setTextureSlot;
    // A per-frame, host-written storage buffer made to hold at least `bytes`.
    std::function<void(Buffer& buffer, size_t bytes)> grow;
};

// The frame's inputs to the update.
struct VirtualTextureInputs {
    bool on = false;                       // blended terrain is read through the texture this frame
    const FrameOptions* options = nullptr;
    const Camera* camera = nullptr;
    float pixelAt1m = 0.0f;                // a pixel's size at one metre from the camera
    // The frame's material table and each material's variant (2: texture requests).
    const std::vector<std::shared_ptr<Material>>* materials = nullptr;
    const std::vector<uint8_t>* variants = nullptr;
    VkDescriptorPool pool = VK_NULL_HANDLE;     // the frame's pass-local sets
    VkDescriptorSet sceneSet = VK_NULL_HANDLE;  // the frame's scene set A
};

class VirtualTexturePass {
public:
    // The tables and staging of every frame slot, bound into its scene sets; with fragment stores
    // and descriptor indexing (a device neither lean nor single-target) the read-backs and the bake.
    void Init(Context& device, VirtualTextureLending lending);
    void Release();
    // Whether the bake was made: without it the virtual texture stays off.
    bool Baking() const { return bake != VK_NULL_HANDLE; }
    // The decals lying still on the ground, tracked for baking (all dropped while not `on`).
    void TrackDecals(Scene& scene, bool on, const DecalTextureResolver& resolve);
    // The frame's requests read, pages planned and baked and the table uploaded into `stats`'s
    // figures; a frame with it off clears the table's header once.
    void Update(VkCommandBuffer cmd, const VirtualTextureInputs& in, RenderStats& stats);
    // After the scene pass: its requests into this slot's read-back.
    void CopyFeedback(VkCommandBuffer cmd);
    // A new level: the pages start again in the pool they have.
    void NewLevel();

    const vt::PageCache& Pages() const { return pages; }
    const Image& Albedo() const { return albedo; }
    const Buffer& Table(uint32_t slot) const { return table[slot]; }

private:
    void MakeBake();
    // The atlases for the pool (waits for the device); false, the cache stopped, when they can't be made.
    bool MakePool(vt::Pool pool, float pageSize);
    // A frame with the texture off: the slot's header cleared once, its read-back forgotten.
    void SwitchOff(VkCommandBuffer cmd, uint32_t slot);
    // The pool made on first use and again (with a stall) when its size settings change; one
    // that couldn't be made isn't tried again until they do. False: no pages this frame.
    bool PoolReady(const VirtualTextureInputs& in, float pageSize);
    // Terrain tiles: every virtual-textured terrain material of the frame's table.
    void RegisterTiles(const VirtualTextureInputs& in);
    // Last round's requests read, the pages planned and baked.
    void PlanPages(VkCommandBuffer cmd, const VirtualTextureInputs& in, uint32_t slot);
    // The header and the table of the pages inside their windows.
    void UploadTable(VkCommandBuffer cmd, const VirtualTextureInputs& in, uint32_t slot, float pageSize);
    void UploadHeader(VkCommandBuffer cmd, const Buffer& staging, const Buffer& table, VkDeviceSize bytes);
    void BakePages(VkCommandBuffer cmd, const VirtualTextureInputs& in, uint32_t slot);
    // The bake's work uploaded and its set from this frame's pool (null: none).
    VkDescriptorSet BakeSet(const VirtualTextureInputs& in, uint32_t slot, const vt::BakeWork& work);
    void ReportStats(RenderStats& stats) const;

    Context* device_ = nullptr;
    VirtualTextureLending lending_;
    vt::PageCache pages;
    VkPipeline bake = VK_NULL_HANDLE;   // null: the virtual texture stays off
    Buffer table[kVtFrameSlots], staging[kVtFrameSlots], readback[kVtFrameSlots];
    Buffer jobs[kVtFrameSlots], lists[kVtFrameSlots], decals[kVtFrameSlots];
    Image albedo, normalRoughness;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    bool readbackValid[kVtFrameSlots] = {};
    bool headerOn[kVtFrameSlots] = {};
    bool active = false;        // the header said on in the last frame that ran it
    bool ranThisFrame = false;  // this frame's scene pass reads the pages
    float madePageSize = 0.0f;
    int32_t madePages = 0;
};

} // namespace vk
} // namespace kx
