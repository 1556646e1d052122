#pragma once
// The denoiser of the traced reflections: one temporal and three a-trous passes over the
// half-size reflection image, guided by the scene's depth, normals and specular, into work
// images the reflections' composite reads in the general layout. It keeps its history, moments
// and guide images at the reflection size from frame to frame. Main thread only.
#include <cstdint>
#include <functional>

#include <glm/vec4.hpp>

#include "vk/Context.h"
#include "vk/FrameResources.h"

namespace kx::vk {

// What a frame's denoising reads: the catalogue's pipeline and its layouts, the frame's pool and
// samplers, the scene targets (the traced reflections in halfA), the view's depth, normals and
// specular (one eye's layers in a two-view frame) and the renderer's frame number.
struct DenoiseInputs {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkSampler clamped = VK_NULL_HANDLE, nearest = VK_NULL_HANDLE;
    const FrameTargets* targets = nullptr;
    const ViewImages* view = nullptr;
    uint64_t frame = 0;
};

class ReflectionDenoiser {
public:
    // The device, and the renderer's release of an image once the frame using it has retired.
    void Init(Context& context, std::function<void(const Image&)> deferDestroy);
    // Denoises the frame's reflections of `size` (`projection`: the camera's P[0][0], P[1][1],
    // P[2][2], P[3][2]); false, recording nothing, without its pipeline, images or sets.
    bool Denoise(VkCommandBuffer cmd, VkExtent2D size, const glm::vec4& projection, const DenoiseInputs& in);
    // The denoised reflections after the last Denoise.
    VkImageView Output() const { return work_[0].view; }
    // The next frame starts its history afresh (a camera cut leaves nothing to reproject).
    void Forget() { valid_ = false; }
    // Releases the images once their frame has retired, or at once (the device idle).
    void Release();
    void Destroy();

private:
    void Reset();
    bool EnsureImages(VkExtent2D size);
    bool MakePassSets(const DenoiseInputs& in, VkDescriptorSet sets[4]) const;

    Context* ctx_ = nullptr;
    std::function<void(const Image&)> deferDestroy_;
    Image history_[2], moments_[2], work_[2], guide_;
    uint32_t width_ = 0, height_ = 0;
    int32_t index_ = 0;        // history_[index_] and moments_[index_] are the latest
    bool valid_ = false;       // the history holds a frame
    uint64_t lastFrame_ = 0;   // the renderer's frame number of the last denoised frame
};

} // namespace kx::vk
