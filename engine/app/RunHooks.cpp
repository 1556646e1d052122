/*
 * Ties the game context, the window and the renderer to the running application through small
 * lambdas. InstallRunHooks adds the Vulkan set first when Vulkan draws, then the shared hooks,
 * some of which ask at each call which renderer is in use. The lambdas look their values up when
 * called, so a missing Vulkan renderer is met with a fallback there rather than at installation.
 * The upscaler list and the frame generation flag are the exception: they are worked out once,
 * during the install, and a second install would append the upscalers again.
 */
#include "app/RunHooks.h"

#include <algorithm>

#include "app/Application.h"
#include "vk/Renderer.h"
#include "vk/Upscalers.h"

namespace kx {

namespace {

// The hooks only a Vulkan run has: the vsync presenter, frame generation's count, latency, the
// HDR modes, and the render settings' exposure and sky light, read from the Vulkan renderer.
void InstallVulkanHooks(Application& app) {
    Application* a = &app;
    app.window.presenter = [a](bool on) { a->vk_context.SetVsync(on); };
    // One source answers at a time and the two are not added up: DLSS's presented frames while its
    // frame generation is on, else the renderer's own count, or 0 while there is no renderer.
    app.context.generated_frames = [a]() -> uint64_t {
        const vk::Dlss& dlss = vk::Dlss::Get();
        if (dlss.frame_generation_on) return uint64_t(dlss.FramesPresented());
        return a->vk_renderer ? a->vk_renderer->GeneratedFramesPresented() : 0;
    };
    // Beside TAA, the vendor upscalers this machine can run, in this order.
    if (vk::FsrUpscaler::Available()) app.context.upscalers.emplace_back("fsr");
    if (vk::XessUpscaler::Available()) app.context.upscalers.emplace_back("xess");
    if (vk::Dlss::Get().Available()) app.context.upscalers.emplace_back("dlss");
    app.context.frame_generation_available = vk::Dlss::Get().frame_generation_available ||
                                             app.vk_context.CanUseFsr();
    app.context.latency_mode_name = [a] { return std::string(vk::LatencyModeName(a->vk_context)); };
    app.context.measured_latency_ms = [a] { return a->vk_context.measuredLatency; };
    // "off" goes in first, so the list is never empty; with an HDR10 format alone it is {off,
    // hdr10}. The names must match those hdr_mode_name returns below.
    app.context.hdr_modes = [a] {
        std::vector<std::string> modes{"off"};
        if (a->vk_context.hdr10Format) modes.emplace_back("hdr10");
        if (a->vk_context.scrgbFormat) modes.emplace_back("scrgb");
        return modes;
    };
    app.context.hdr_mode_name = [a] {
        return std::string(a->vk_context.hdrMode == 1 ? "hdr10" : a->vk_context.hdrMode == 2 ? "scrgb" : "off");
    };
    app.renderer.exposure_source = [a] { return a->vk_renderer ? a->vk_renderer->Exposure() : 1.0f; };
    app.renderer.ambient_source = [a](const glm::vec3& direction) {
        return a->vk_renderer ? a->vk_renderer->SkyAmbient(direction) : glm::vec3(0.0f);
    };
}

} // namespace

void InstallRunHooks(Application& app) {
    Application* a = &app;
    if (app.using_vulkan) InstallVulkanHooks(app);
    GameContext& c = app.context;
    // The interface's pictures and videos, through the application's cache of them.
    c.load_image = [a](const std::string& file) {
        GameContext::ImageHandle handle;
        handle.texture = a->ui_media.LoadUiImage(file, handle.width, handle.height);
        return handle;
    };
    c.load_image_ex = [a](const std::string& file, bool loop) {
        GameContext::ImageHandle handle;
        bool finished = false;
        handle.texture = a->ui_media.PlayUiVideo(file, loop, handle.width, handle.height, finished);
        return std::pair<GameContext::ImageHandle, bool>{handle, finished};
    };
    // Megabytes are an estimate at 4 bytes a pixel: a 1024 by 512 picture adds 2,097,152 bytes,
    // which is 2. Starting with 4.0 keeps the product in double, clear of integer overflow.
    c.frame_query = [a](int32_t& pictures, double& megabytes, int32_t& pending) {
        pictures = static_cast<int32_t>(a->ui_media.ui_images.size());
        double bytes = 0.0;
        for (const auto& [path, image] : a->ui_media.ui_images)
            bytes += 4.0 * image.texture.width * image.texture.height;
        megabytes = bytes / double(1 << 20);
        pending = static_cast<int32_t>(a->ui_media.retired_ui_textures.size());
    };
    c.release_image = [a](const std::string& file) { a->ui_media.RetireUiImage(file); };
    // The eye views' and the frame's read-back copies (the Vulkan renderer's, the OpenGL
    // renderer's read-back image): false while none exists.
    c.pick_view_color = [a](float x, float y, int32_t layer, float rgba[4]) {
        glm::vec4 v(0.0f);
        // Layer 0 reads view 0 and any other number view 1. On failure rgba is left as the caller
        // had it.
        if (!a->using_vulkan || !a->vk_renderer || !a->vk_renderer->SpaceWarpSample(layer == 0 ? 0 : 1, {x, y}, v))
            return false;
        std::copy_n(&v.x, 4, rgba);
        return true;
    };
    c.pick_color = [a](float x, float y, float rgba[4]) {
        glm::vec4 v(0.0f);
        const bool found = a->using_vulkan ? a->vk_renderer && a->vk_renderer->SceneSample({x, y}, v)
                                           : a->renderer.ReadBackAt({x, y}, v);
        if (found) std::copy_n(&v.x, 4, rgba);
        return found;
    };
    c.set_player_body = [a](const std::string& path) { return a->player_play.LoadPlayerBody(path); };
    c.player_entity_of = [a] { return a->context.player_entity; };
    c.player_body = [a] { return a->player_play.player_body.avatar; };
    c.gpu_memory = [a](double& used, double& total) {
        used = total = 0.0;
        // Both numbers are already 0 here, so a run without a Vulkan device reports 0 of 0. The
        // total is the budget that MemoryUsage gives.
        if (!a->using_vulkan || !a->vk_context.device) return;
        uint64_t budget = 0, usage = 0;
        a->vk_context.MemoryUsage(budget, usage);
        used = double(usage) / double(1 << 20);
        total = double(budget) / double(1 << 20);
    };
}

} // namespace kx
