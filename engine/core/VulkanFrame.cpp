// A Vulkan frame as the application drives it: the frame options before drawing, and after the
// interface is built the interface pass, the picture read back for a screenshot or the frame
// picture, submission and presentation.
#include <cstdlib>
#include <cstring>

#include "core/Application.h"
#include "core/FramePicture.h"
#include "render/GlScreenshot.h"
#include "ui/InterfaceDrawing.h"
#include "vk/VkRenderer.h"

namespace kx {

void Application::PrepareVulkanFrame() {
    if (!vk_renderer) return;
    const RenderSettings& settings = renderer.settings();
    const bool headset = xr.Running();
    const char* prepass = std::getenv("KX_PREPASS");
    vk::FrameModes modes;
    modes.single_target = vk_context.singleTarget;
    modes.lean = vk_context.lean;
    modes.msaa_samples = vk_context.sceneSamples;
    modes.headset = headset;
    modes.prepass_asked = prepass && std::strcmp(prepass, "1") == 0;
    vk_renderer->options = vk::FrameOptionsFor(settings, modes);
    // The scene's one-shot read-back, asked for as the OpenGL frame is asked.
    if (renderer.readback_request) vk_renderer->sceneReadbackRequest = true;
    renderer.readback_request = false;
    vk_context.SetLatency(settings.low_latency == 2 ? 2 : settings.low_latency == 1 ? 1 : 0, settings.fps_limit);
    vk_context.SetHdr(headset || fake_stereo ? 0 : settings.hdr, settings.hdr_paper_white, settings.hdr_peak);
}

void Application::PresentVulkan(const std::string& screenshot) {
    if (!vk_renderer) return;
    // The interface library's finished frame, over the picture.
    ui::InterfaceDrawing drawing;
    ui::CollectInterfaceDrawing(drawing);
    vk_renderer->PresentHud([this, &drawing](VkCommandBuffer cmd) { vk_renderer->DrawInterface(cmd, drawing); });
    run.shot_saved = false;
    const bool picture = run.frame_picture_wanted;
    run.frame_picture_wanted = false;
    if (!screenshot.empty() || picture) {
        // One read-back serves the screenshot and the frame picture of the same frame.
        vk_context.SetReadback([this, screenshot, picture](std::vector<uint8_t>& pixels, uint32_t w, uint32_t h) {
            if (!screenshot.empty()) run.shot_saved = WriteScreenshot(screenshot, pixels, int(w), int(h), false);
            if (picture) StoreFramePicture(context, pixels, w, h);
        });
    }
    vk_context.EndFrame();
}

} // namespace kx
