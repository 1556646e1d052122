#pragma once
// The interface pass: the interface library's finished frame drawn over the presented picture
// with one pipeline of our own (the library's Vulkan back end calls the API's functions directly,
// which this renderer reaches only through the loader's pointers). It owns the font atlas, each
// frame slot's vertices and indices and a pipeline for each target format met; the renderer lends
// it its pipeline making, its post sets and its buffer growth, and says which target PresentHud
// opened.
#include <functional>
#include <utility>
#include <vector>

#include "vk/Context.h"
#include "vk/PipelineDesc.h"

namespace kx {

namespace ui {
struct InterfaceDrawing;
}

namespace vk {

// The frame slots the pass keeps its vertices and indices for.
constexpr uint32_t kInterfaceFrameSlots = 2;

// What the renderer lends the interface pass.
struct InterfaceLending {
    VkPipelineLayout layout = VK_NULL_HANDLE;                       // the post chain's pipeline layout
    std::function<VkPipeline(const PipelineDesc&)> makePipeline;    // vk_interface.vert and .frag on it
    std::function<VkDescriptorSet(VkImageView font)> fontSet;       // a post set of this frame's pool
    std::function<void(Buffer&, size_t bytes, unsigned usage)> ensureBuffer;   // host-visible, old one deferred
    std::function<void(const Image&)> deferImage;
};

class InterfacePass {
public:
    void Init(Context& device, InterfaceLending lending);
    // The font, buffers and pipelines go (waits for the device); the next Record makes them again.
    void Release();
    // The drawing into the target PresentHud opened (nothing without one, or for an empty drawing).
    void Record(VkCommandBuffer cmd, const ui::InterfaceDrawing& drawing);

    // A picture's view the interface may draw (the id its draw lists name), and forgetting it;
    // the caller keeps the image alive while frames in flight may sample it.
    uint64_t AddTexture(VkImageView view);
    void RemoveTexture(uint64_t id);

    // The target PresentHud opened, which Record draws into.
    VkFormat targetFormat = VK_FORMAT_UNDEFINED;
    VkExtent2D targetExtent{0, 0};

private:
    // The font atlas, uploaded once (again only if the library built a new one); false without one.
    bool UploadFont(const ui::InterfaceDrawing& drawing);
    // The pipeline for the target's format, made the first time it is met (null: it couldn't be).
    VkPipeline PipelineForTarget();
    // This frame slot's copies of the vertices and indices; false when they can't be had.
    bool UploadGeometry(const ui::InterfaceDrawing& drawing, uint32_t slot);
    void DrawCommands(VkCommandBuffer cmd, const ui::InterfaceDrawing& drawing, VkPipeline pipeline,
                      VkDescriptorSet font, uint32_t slot);
    // The set a command's texture binds this frame (null: a texture the pass doesn't know).
    VkDescriptorSet SetFor(uint64_t texture, VkDescriptorSet font, std::vector<std::pair<uint64_t, VkDescriptorSet>>& made);

    Context* device_ = nullptr;
    InterfaceLending lending_;
    Image font;
    const uint8_t* fontSource = nullptr;
    Buffer vertices[kInterfaceFrameSlots], indices[kInterfaceFrameSlots];
    std::vector<std::pair<VkFormat, VkPipeline>> pipelines;
    std::vector<std::pair<uint64_t, VkImageView>> textures;   // the pictures' views by id
    uint64_t nextTexture = uint64_t(1) << 40;                  // never the font's id
};

} // namespace vk
} // namespace kx
