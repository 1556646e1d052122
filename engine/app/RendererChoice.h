#pragma once
// The renderer choice of a windowed run: opens the window and starts Vulkan (through the VR
// runtime when VR is wanted), falling back to desktop Vulkan, to Vulkan without the
// Streamline layer and then to an OpenGL 4.5 window; when nothing can draw, the run ends
// with a message box and exit code 1. The outcome stays for the whole run:
// Application::using_vulkan and the process-wide GlRendererActive flag.
#include <string>

namespace kx {

class Application;

// What the run knows of the GPU it draws with (crash reports, the first-run quality tier and
// lean shading read it).
struct GpuIdentity {
    std::string name;     // Vulkan: the device name; OpenGL: GL_RENDERER
    std::string vendor;   // Vulkan: the vendor's name; OpenGL: GL_VENDOR
    std::string driver;   // "<driver> (Vulkan)" or "<GL_VENDOR> <GL_VERSION> (OpenGL)"
};

struct RendererChoice {
    bool vulkan = false;          // Vulkan draws; otherwise OpenGL
    bool vr = false;              // Vulkan started through the VR runtime
    GpuIdentity gpu;
    std::string fatal_message;    // set when the run must end
};

// The whole choice. False when the run must end: `out.fatal_message` holds the message box's
// text and nothing is shown yet (the caller passes it to its fatal start-up path).
// With `finishLater` a Vulkan renderer may come back still making its catalogue's pipelines
// (not through a VR runtime): FinishRendererStart must then run before it draws.
bool ChooseRenderer(Application& app, RendererChoice& out, bool finishLater = false);

// The choice finished: a Vulkan renderer still making its catalogue waits for it, the window
// answering meanwhile. When the catalogue fails its checks, Vulkan goes and the run falls back
// as from a failed start: `out` then names the OpenGL window's GPU, or the message when the run
// must end (false). True at once for any other renderer.
bool FinishRendererStart(Application& app, RendererChoice& out);

// The same, ending the run itself on failure: logs "Can't start: <message>", shows the fatal
// box unless this is a test run, destroys the window; the caller then returns 1 from Run.
// The choice is kept for LastRendererChoice.
bool ChooseRenderer(Application& app);
const RendererChoice& LastRendererChoice();

// The fatal start-up path used above: log line, box (not in a test run), window destroyed.
// Returns 1, the run's exit code.
int FailStart(Application& app, const std::string& message);

// Shuts the Vulkan renderer down (nothing when none started); before the context goes.
void StopVulkanRenderer(Application& app);
// GPU compute for hair on the Vulkan renderer's device, handed to the physics world (hair stays on
// the CPU when it doesn't start); and its end: detached from the physics once the GPU is idle,
// then stopped, before the renderer goes.
void StartGpuHair(Application& app);
void StopGpuHair(Application& app);

// The GPU identity of the current OpenGL context (empty strings without one).
GpuIdentity OpenGlIdentity();

} // namespace kx
