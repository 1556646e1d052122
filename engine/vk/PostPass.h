#pragma once
// The end of a frame's picture as a pass of its own: the automatic exposure (with its read-back),
// bloom and the tonemap (with the spatial upscale) into the frame's output, then at presentation
// the HDR encode that lays the interface over the picture. It owns the exposure pair and its own
// images; the renderer lends it the full-screen drawing and tells it each frame what to read.
#include <cstdint>

#include "vk/Catalogue.h"
#include "vk/Context.h"
#include "vk/ExposureAdaptation.h"
#include "vk/FrameResources.h"
#include "vk/FrameRules.h"
#include "vk/FullscreenDraws.h"
#include "vk/Renderer.h"

namespace kx {

struct WorldSettings;

namespace vk {

// A picture the chain reads: the lit scene after TAA and its effects.
struct PostPicture {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t width = 1, height = 1;
};

// What the renderer lends the pass at start-up: the catalogue (whose pipelines may be remade),
// its full-screen drawing and its deferred destruction.
struct PostLending {
    const Pipelines* pipelines = nullptr;
    FullscreenDraws draws;
    std::function<void(const Image&)> deferDestroy;
};

// One run of the chain.
struct PostInputs {
    PostPicture picture;
    const WorldSettings* world = nullptr;
    const FrameOptions* options = nullptr;
    FrameTargets* targets = nullptr;            // the luminance and bloom levels
    PerFrame* frame = nullptr;                  // the slot the exposure is read back through
    Renderer::Target output;                    // null image: the swapchain
    VkExtent2D renderSize{1, 1};
    VkImageView gradingTable = VK_NULL_HANDLE;  // the level's grading table; null: none
    float dt = 0.0f, sharpen = 0.0f;
    bool spatial = false;                       // the spatial upscale runs this frame
};

class PostPass {
public:
    void Init(Context& device, PostLending lent);
    void Release();
    // Exposure, bloom and the tonemap of in.picture into the output (the swapchain, the HDR
    // picture or the spatial upscale's input).
    void Record(VkCommandBuffer cmd, const PostInputs& in);

    // The interface at presentation: with HDR output it is drawn into its own image (begun here)
    // and then composed over the HDR picture into the window.
    bool InterfaceInHdr() const;
    VkFormat InterfaceFormat() const { return hudFormat; }
    void BeginHdrInterface(VkCommandBuffer cmd);
    void ComposeHdr(VkCommandBuffer cmd, const FrameOptions& options);

    // The spatial upscale's input: the tonemapped picture at the render size.
    const Image& UpscaleInput() const { return spatialIntermediate; }
    ExposureAdaptation& Exposure() { return exposure; }
    const ExposureAdaptation& Exposure() const { return exposure; }

private:
    void RunExposure(VkCommandBuffer cmd, const PostInputs& in);
    void ReadBackExposure(VkCommandBuffer cmd, PerFrame& frame, const Image& next);
    VkImageView RunBloom(VkCommandBuffer cmd, const PostInputs& in);
    void Tonemap(VkCommandBuffer cmd, const PostInputs& in, VkImageView bloom);
    void SpatialUpscale(VkCommandBuffer cmd, const PostInputs& in);
    // The output the tonemap writes this frame, with its pipeline.
    struct Output {
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkExtent2D extent{1, 1};
        uint32_t layer = 0;
        VkPipeline pipeline = VK_NULL_HANDLE;
        bool spatial = false, hdr = false;
    };
    Output ChooseOutput(const PostInputs& in);
    Image& EnsureImage(Image& image, VkExtent2D size, VkFormat format);

    Context* ctx = nullptr;
    PostLending lent;
    ExposureAdaptation exposure;
    Image hdrPicture, hudImage, spatialIntermediate;
    VkFormat hudFormat = VK_FORMAT_R8G8B8A8_UNORM;
    bool hdrPending = false;   // this frame's picture waits in HDR for the interface
    bool bloomRan = false;
};

} // namespace vk
} // namespace kx
