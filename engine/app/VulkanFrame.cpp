// A Vulkan frame as the application drives it: the frame options before drawing, and after the
// interface is built the interface pass, the picture read back for a screenshot or the frame
// picture, submission and presentation.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>

#include "app/Application.h"
#include "app/FramePicture.h"
#include "base/FrameTiming.h"
#include "base/Log.h"
#include "render/GlScreenshot.h"
#include "ui/InterfaceDrawing.h"
#include "vk/Renderer.h"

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
    modes.two_views = headset || fake_stereo;
    modes.prepass_asked = prepass && std::strcmp(prepass, "1") == 0;
    vk_renderer->options = vk::FrameOptionsFor(settings, modes);
    vk_renderer->weather = settings.weather;
    vk_renderer->ground = settings.tracks;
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
    const int32_t recorded = recording.recorder_state.capture_presented ? recording.recorder_state.capture_repeat : 0;
    recording.recorder_state.capture_presented = false;
    if (!screenshot.empty() || picture || recorded > 0) {
        // One read-back serves the screenshot, the frame picture and the recording of one frame.
        vk_context.SetReadback([this, screenshot, picture, recorded](std::vector<uint8_t>& pixels, uint32_t w, uint32_t h) {
            if (!screenshot.empty()) run.shot_saved = WriteScreenshot(screenshot, pixels, int(w), int(h), false);
            if (picture) StoreFramePicture(context, pixels, w, h);
            if (recorded > 0 && pixels.size() >= size_t(w) * size_t(h) * 3)
                recording.AddRecordingFrames(pixels.data(), int32_t(w), int32_t(h), true, recorded);
        });
    }
    vk_context.EndFrame();
}

namespace {

// A headset eye's projection from its four angles (OpenGL clip depth).
glm::mat4 EyeProjection(float left, float right, float up, float down, float n, float f) {
    Xr::Eye eye;
    eye.fov[0] = left, eye.fov[1] = right, eye.fov[2] = up, eye.fov[3] = down;
    return Xr::Projection(eye, n, f);
}

// The desktop camera's two eyes, 0.032 m to either side, with a headset's field of view.
void FakeEyes(const Camera& camera, Camera eyes[2]) {
    const glm::vec3 forward = camera.Forward(), up = camera.Up(), right = camera.Right();
    for (int e = 0; e < 2; ++e) {
        Camera& eye = eyes[e];
        eye = camera;
        eye.position = camera.position + right * (e == 0 ? -0.032f : 0.032f);
        eye.fixed_view = true;
        eye.fixed_forward = forward;
        eye.fixed_up = up;
        eye.view = glm::lookAt(eye.position, eye.position + forward, up);
        eye.projection = e == 0 ? EyeProjection(-0.942f, 0.698f, 0.733f, -0.942f, camera.near_plane, camera.far_plane)
                                : EyeProjection(-0.698f, 0.942f, 0.733f, -0.942f, camera.near_plane, camera.far_plane);
    }
}

} // namespace

void Application::UpdateFakeStereoFlag() {
    const char* stereo = std::getenv("KX_FAKE_STEREO");
    if (stereo) fake_stereo = std::strcmp(stereo, "1") == 0 && using_vulkan && !xr.Active();
}

void Application::RenderFakeStereo(float dt) {
    run.vulkan_frame_ready = false;
    const VkExtent2D window = vk_context.swapchainExtent;
    if (!vk_renderer || window.width < 2 || window.height < 1) return;
    vk::Renderer& r = *vk_renderer;
    vk::Renderer::Target* eyeTargets = r.TestEyes({window.width / 2, window.height});
    if (!eyeTargets[0].image) return;
    if (renderer.settings().spacewarp) r.warp = r.TestWarp({std::max(window.width / 8, 1u), std::max(window.height / 4, 1u)})[0];
    Camera eyes[2];
    FakeEyes(camera, eyes);
    const bool multiview = r.UseMultiview(scene);
    double gpu_ms = 0.0;
    if (multiview) {
        run.vulkan_frame_ready = vk_context.BeginFrame();
        if (!run.vulkan_frame_ready) return;
        r.RenderStereo(scene, eyes, eyeTargets, dt);
    } else {
        if (vk_context.BeginFrame(false)) {
            r.output = eyeTargets[0];
            r.SelectEye(0);
            r.Render(scene, eyes[0], dt);
            r.output = {};
            vk_context.EndFrame();
            gpu_ms += vk_context.frameGpuMs;
        }
        run.vulkan_frame_ready = vk_context.BeginFrame();
        if (!run.vulkan_frame_ready) return;
        r.output = eyeTargets[1];
        r.SelectEye(1);
        r.SetRightEye(true);
        r.Render(scene, eyes[1], 0.0f);
        r.SetRightEye(false);
    }
    r.output = {};
    r.warp = {};
    r.ShowEyes(eyeTargets);
    ++fake_stereo_frames;
    fake_stereo_ms += gpu_ms + vk_context.frameGpuMs;
    // The first report waits for 30 frames (the two-view pipelines are made on the way), then
    // one at most every 5 seconds.
    const double now = SecondsNow();
    const bool first = fake_stereo_reported < 0.0;
    if (first ? fake_stereo_frames < 30 : now - fake_stereo_reported < 5.0) return;
    fake_stereo_reported = now;
    Log(LogLevel::Info, "Fake stereo (%s): both eyes %.2f ms on the GPU a frame (%d x %d each)",
        multiview ? "multiview" : "a frame each", fake_stereo_ms / std::max(fake_stereo_frames, 1),
        int(window.width / 2), int(window.height));
    fake_stereo_ms = 0.0;
    fake_stereo_frames = 0;
}

} // namespace kx
