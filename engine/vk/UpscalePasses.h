#pragma once
// The vendor upscalers in place of the TAA resolve, as an object owning them: FSR, XeSS and DLSS
// (through Streamline) write the output-size picture, FSR's frame generation takes its per-frame
// data, DLSS the frame's camera and its frame generation's images, and the finished frame is
// copied into frame generation's HUD-less image. The libraries are absent in this build.
#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "vk/Context.h"
#include "vk/Upscalers.h"

namespace kx {

struct Camera;

namespace vk {

struct FrameTargets;

// What the upscalers take of the frame and its view: the render and output sizes, the frame
// time, the jitter, the unjittered matrices (OpenGL clip space), the camera, the histories'
// state and the mode (1 FSR, 2 XeSS, 3 DLSS).
struct UpscaleView {
    VkExtent2D render{1, 1}, output{1, 1};
    float renderScale = 1.0f;
    float dt = 0.0f;
    glm::vec2 jitterPixels{0.0f};
    glm::mat4 projection{1.0f}, viewProj{1.0f}, previousViewProj{1.0f};
    const Camera* camera = nullptr;
    bool upscalerHistory = false;   // the last frame was upscaled by the same library
    bool taaHistory = false;
    uint32_t mode = 0;
    float sharpness = 0.0f;         // the setting, added to what the render scale asks for
};

class UpscalePasses {
public:
    void Release();
    // The chosen upscaler's picture from `colour` into the targets' output-size image: true when
    // it wrote it.
    bool Upscale(VkCommandBuffer cmd, const UpscaleView& view, FrameTargets& targets, const Image& colour);
    // FSR frame generation's data for this frame; false turns generation off for the frame.
    bool FrameGenerationInputs(VkCommandBuffer cmd, const UpscaleView& view, FrameTargets& targets);
    // DLSS through Streamline: the frame's camera (when DLSS upscales or generates frames), and its
    // frame generation's images (depth and motion after the upscale; the HUD-less picture after
    // its copy). False: generation is off.
    static void SendDlssCamera(const UpscaleView& view, bool frameGeneration);
    static bool DlssFrameGeneration(VkCommandBuffer cmd, FrameTargets& targets, const UpscaleView& view, bool wanted,
                                    bool hudlessOnly);
    // The finished frame, before the interface, into frame generation's HUD-less image.
    static void CopyHudless(VkCommandBuffer cmd, Context& device, const Image& hudless);

    FsrUpscaler fsr;
    XessUpscaler xess;
    FrameGenerator fsrFrameGenerator;
};

} // namespace vk
} // namespace kx
