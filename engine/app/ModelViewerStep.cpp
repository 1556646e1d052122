// The model viewer's run, over what the application lends it.
#include "app/Application.h"
#include "viewer/Viewer.h"

namespace kx {

// The braces fill the host and its run flags by position, so their order must follow the members'.
// The callbacks capture this and lead back to the application's own frame, present and screenshot
// steps, so the application must outlive the run.
void Application::RunModelViewer() {
    ViewerHost host{options, window, scene, camera, physics, renderer, live_link, cell_lighting, using_vulkan,
                    vk_context, vk_renderer,
                    ViewerRunFlags{run.packaged, run.gl_context, run.vulkan_frame_ready, run.shot_saved,
                                   run.screenshot_written, run.failure},
                    ui_media.ui_fonts.scale, ui_media.ui_fonts.huge,
                    [this] { PrepareVulkanFrame(); },
                    [this](const std::string& screenshot) { PresentVulkan(screenshot); },
                    [this](const std::string& path) { return SaveScreenshot(path); }};
    RunViewer(host);
}

}  // namespace kx
