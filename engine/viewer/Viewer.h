#pragma once
// The model viewer's face, the one header of the viewer the application includes: what the
// application lends the viewer for its run, and the run (its own frame loop in place of the
// game's, until the window closes).
#include <functional>
#include <memory>
#include <string>

namespace kx {

struct AppOptions;
struct Camera;
struct CellLighting;
class LiveLinkServer;
class PhysicsWorld;
class Renderer;
class Scene;
class Window;
namespace vk {
class Context;
class Renderer;
}  // namespace vk

// The run's flags the viewer reads and sets: they stay the application's run state.
struct ViewerRunFlags {
    const bool& packaged;
    const bool& gl_context;
    bool& vulkan_frame_ready;
    const bool& shot_saved;       // Vulkan: the last presented screenshot was written
    bool& screenshot_written;
    std::string& failure;
};

// What the application lends the viewer: its options, window, scene, camera, physics and both
// renderers, the live link, the cell lighting, the interface's scale and title font, and its frame
// steps for Vulkan and for screenshots.
struct ViewerHost {
    const AppOptions& options;
    Window& window;
    Scene& scene;
    Camera& camera;
    PhysicsWorld& physics;
    Renderer& renderer;
    LiveLinkServer& live_link;
    CellLighting& cell_lighting;
    const bool& using_vulkan;
    vk::Context& vk_context;
    std::shared_ptr<vk::Renderer>& vk_renderer;
    ViewerRunFlags run;
    float interface_scale = 1.0f;
    void* title_font = nullptr;   // the interface's huge font, for the loading screen (null: the default)
    std::function<void()> prepare_vulkan_frame;
    std::function<void(const std::string& screenshot)> present_vulkan;
    std::function<bool(const std::string& path)> save_screenshot;
};

// The viewer's whole run over what `host` lends it.
void RunViewer(ViewerHost& host);

}  // namespace kx
