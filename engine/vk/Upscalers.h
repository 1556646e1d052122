#pragma once
// The vendor upscalers and frame generation as the renderer calls them: FSR, XeSS, the DLSS
// layer and the FSR frame generator. Looking for their libraries by name beside the executable
// comes with their own work; until then every one reports itself absent or not ready and the
// frame keeps TAA alone (the fall-back each caller has).
#include <cstdint>

#include <volk.h>

namespace kx::vk {

class Context;

class FsrUpscaler {
public:
    ~FsrUpscaler() { Release(); }
    // Starts building the upscaler for the output size on its own thread; nothing to build here.
    void Prewarm(VkExtent2D) {}
    // True when the upscaler exists for the size: never without the library.
    bool Ensure(Context&, VkExtent2D) { return false; }
    bool Dispatch(VkCommandBuffer, VkExtent2D) { return false; }
    // Joins the worker thread if it runs, then destroys the context.
    void Release() {}
};

class XessUpscaler {
public:
    ~XessUpscaler() { Release(); }
    void Prewarm(VkExtent2D) {}
    bool Init(Context&, VkExtent2D, float) { return false; }
    bool Execute(VkCommandBuffer, VkExtent2D) { return false; }
    void Release() {}
};

// The process-wide DLSS layer.
struct Dlss {
    bool loaded = false;
    bool frame_generation_available = false;
    bool frame_generation_on = false;
    static Dlss& Get();
    bool Available() const { return loaded; }
    // The layer's frame-generation state (0 without the layer).
    int FrameGenerationState() const { return 0; }
    // Frames the layer presented for the last rendered frame.
    uint64_t GeneratedFrames() const { return 0; }
};

// FSR frame generation: never ready without the library.
class FrameGenerator {
public:
    bool Ready() const { return false; }
    bool Prepare(VkCommandBuffer, VkExtent2D) { return false; }
    uint64_t GeneratedFrames() const { return 0; }
};

} // namespace kx::vk
