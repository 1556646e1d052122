#pragma once
// Variable-rate shading and foveation on the GPU as a pass of its own: the shading-rate image
// computed each frame from last frame's picture (devices with attachment shading rates), and the
// headset's two-layer density map built on the CPU when its size or lens centres change (devices
// with fragment density maps). On a device with neither, nothing here is made and the scene
// passes chain nothing. The renderer lends it the rate pipeline and the frame's images; what the
// scene passes and the statistics read comes back in a ShadingRateFrame.
#include <cstdint>

#include <glm/vec2.hpp>

#include "vk/Context.h"
#include "vk/ShadingRates.h"

namespace kx::vk {

// The frame slots the pass keeps a saved-shading counter for.
constexpr uint32_t kRateFrameSlots = 2;

// The catalogue's shading-rate computation (vk_vrs.comp) and its layouts.
struct ShadingRatePipeline {
    VkPipeline pipeline = VK_NULL_HANDLE;     // null: the rate image is never prepared
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
};

// The frame's inputs to the rate image.
struct ShadingRateInputs {
    // The setting on with TAA and a valid history at the output size (no upscaler, unscaled).
    bool wanted = false;
    uint32_t slot = 0;                            // the frame slot
    VkDescriptorPool pool = VK_NULL_HANDLE;       // this frame's descriptor pool
    VkExtent2D extent{1, 1};                      // the render extent
    VkImageView history = VK_NULL_HANDLE;         // last frame's picture (TAA's history)
    VkImageView normalMotion = VK_NULL_HANDLE;
    VkImageView adapted = VK_NULL_HANDLE;         // the adapted exposure
    VkSampler clamped = VK_NULL_HANDLE, nearest = VK_NULL_HANDLE;
    float exposure = 1.0f, threshold = 0.01f;
    bool autoExposure = false;
    bool foveation = false;                       // the foveation option
    bool eyeTarget = false;                       // the frame goes to an eye (or another target), not the window
    uint32_t eye = 0;                             // the eye being drawn (per-eye mode)
};

// What the pass tells the frame's scene passes and its statistics.
struct ShadingRateFrame {
    bool prepared = false;          // this frame's main pass takes the rate image
    bool supported = false;         // the device has attachment shading rates
    float saved = 0.0f;             // the last fraction read back (prepared)
    const char* foveation = "off";  // "density_map", "vrs" or "off" (none yet)
};

class ShadingRatePass {
public:
    void Init(Context& device, const ShadingRatePipeline& pipeline);
    void Release();
    // A headset eye's lens centre in UV, which the density map and the rate image's fovea follow.
    void SetLensCentre(int eye, glm::vec2 centre) { lensCentres[eye & 1] = centre; }
    // The headset's two-layer density map, rebuilt (the device idle once) when the size, the
    // foveation switch or the lens centres moved. Only on devices with fragment density maps.
    void UpdateDensity(VkExtent2D renderExtent, bool foveation);
    // The shading-rate image from last frame's picture when wanted; not prepared (nothing
    // recorded past the point) when its set can't be allocated.
    ShadingRateFrame Update(VkCommandBuffer cmd, const ShadingRateInputs& inputs);
    // The next-structure the scene pass (or the pre-pass) chains: the rate image's record when it
    // was prepared (not the pre-pass), else the density map's when there is one; written into
    // `storage` (large enough for either), null for none. `bothEyes`: a two-view pass takes both
    // layers of the map, else `eye`'s.
    const void* AttachmentRecord(bool prepass, void* storage, bool bothEyes, uint32_t eye) const;

    bool Prepared() const { return prepared; }
    const Image& RateImage() const { return image; }
    const Image& DensityMap() const { return density; }

private:
    // This slot's last count, now that the device layer waited for it.
    void ReadSaved(uint32_t slot);
    bool EnsureImage(RateTiles tiles);
    VkDescriptorSet RateSet(const ShadingRateInputs& in);
    void Dispatch(VkCommandBuffer cmd, VkDescriptorSet set, const ShadingRateInputs& in, RateTiles tiles);
    bool Prepare(VkCommandBuffer cmd, const ShadingRateInputs& in);
    void MakeDensity(uint32_t width, uint32_t height, bool off);
    void ReleaseDensity();

    Context* device_ = nullptr;
    ShadingRatePipeline pipe;
    Image image;                                // R8_UINT, one rate per 16 x 16 tile
    Buffer params[kRateFrameSlots];             // each slot's saved-shading counter
    uint32_t slotTiles[kRateFrameSlots] = {};   // the tiles each slot's counter covers
    float saved = 0.0f;                         // the last fraction read back
    bool prepared = false;                      // this frame's main pass takes the rate image
    const char* foveation = "off";              // the method the statistics named last
    glm::vec2 lensCentres[2] = {glm::vec2(0.5f), glm::vec2(0.5f)};
    Image density;
    VkImageView densityLayers[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    DensityRecord densityRecord;
};

} // namespace kx::vk
