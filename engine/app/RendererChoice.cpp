#include "app/RendererChoice.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/Application.h"
#include "base/Log.h"
#include "platform/Platform.h"
#include "render_data/GlLoader.h"
#include "render_data/RenderFlags.h"
#include "render/RenderSettings.h"
#include "ui/Interface.h"
#include "vk/GpuHairCompute.h"
#include "vk/PipelineBatch.h"
#include "vk/Upscalers.h"
#include "vk/Renderer.h"

namespace kx {

namespace {

constexpr const char* kNoWindow =
    "The game couldn't open its window: this PC's graphics driver didn't give it OpenGL 4.5. Updating the "
    "graphics driver usually fixes this.";
constexpr const char* kNothingDraws =
    "The game couldn't start Vulkan or OpenGL 4.5 on this PC's graphics card. Updating the graphics driver "
    "usually fixes this.";
constexpr const char* kNoVulkan =
    "The game couldn't start Vulkan on this PC's graphics card or driver (it needs Vulkan 1.1 or newer). "
    "Updating the graphics driver may fix this, or start the game with --opengl.";

bool TestRun(const Application& app) { return app.test_run; }

bool OpenWindow(Application& app, bool opengl) {
    const AppOptions& o = app.options;
    return app.window.Create(o.width, o.height, o.title, o.fullscreen, true, !TestRun(app),
                             opengl ? GlContextLoader(LoadGlContext) : GlContextLoader());
}

// The VR runtime's Vulkan start: its instance, headset and Vulkan requirements.
bool StartVrRuntime(Application& app) {
    return app.xr.InitVulkan(app.options.title);
}

// Lean shading for the headset unless the player asked for VR's full graphics.
void LeanForVr(Application& app, vk::Context& context) {
    if (!app.xr.Ready() || app.options.vr_graphics == "full" || std::getenv("KX_LEAN") || context.lean) return;
    context.lean = true;
    Log(LogLevel::Info, "VR: lean shading (light graphics; --vr-graphics full for all of it)");
}

// Whether the Vulkan start went through NVIDIA Streamline's interposer.
bool StartedThroughStreamline() {
    return vk::Dlss::Get().started;
}

// How often the log says how far the pipelines are while they are made.
constexpr double kPipelineLineSeconds = 1.0;

// What the wait for the renderer's pipelines last showed.
struct PipelineWait {
    std::chrono::steady_clock::time_point lastLine = std::chrono::steady_clock::now();
    int percent = -1;
};

// While the renderer's pipelines are made (seconds each on a software rasterizer the first time)
// the window keeps answering, the splash's line shows the share made and the log says how far
// they are now and then.
void WaitForPipelines(Application& app, size_t made, size_t total, PipelineWait& wait) {
    app.window.PollInput();
    const int percent = total > 0 ? int(100 * made / total) : 100;
    if (app.splash && percent != wait.percent) {
        const std::string& text = app.options.splash_text;
        app.splash->SetText((text.empty() ? "" : text + "  ") + std::to_string(percent) + " %");
    }
    wait.percent = percent;
    const auto now = std::chrono::steady_clock::now();
    if (made == total || std::chrono::duration<double>(now - wait.lastLine).count() < kPipelineLineSeconds) return;
    wait.lastLine = now;
    Log(LogLevel::Info, "Vulkan: %zu of %zu pipelines made", made, total);
}

// The level given, as an absolute path (so a start from another folder names the same level);
// empty for the game's own first level.
std::string StartLevelName(const std::string& level) {
    if (level.empty()) return level;
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(level, ec);
    return ec ? level : full.lexically_normal().string();
}

// The renderer's catalogue waited for and checked (vk/Renderer.h).
bool FinishVulkanRenderer(Application& app) {
    PipelineWait wait;
    vk::PipelineBatch::StartWaiting() = [&app, &wait](size_t made, size_t total) {
        WaitForPipelines(app, made, total, wait);
    };
    const bool started = app.vk_renderer->FinishInit();
    vk::PipelineBatch::StartWaiting() = nullptr;
    if (app.splash) app.splash->SetText(app.options.splash_text);
    return started;
}

// The Vulkan renderer over a started context; with `finishLater` its catalogue's pipelines are
// still being made when this returns (FinishRendererStart waits for them).
bool StartVulkanRenderer(Application& app, bool finishLater) {
    app.vk_renderer = vk::MakeRenderer();
    app.renderer.external_stats = &app.vk_renderer->stats;
    app.renderer.external_probes = &app.vk_renderer->LevelProbeGrid();
    app.vk_renderer->start_level = StartLevelName(app.options.level);
    if (!app.vk_renderer->StartInit(app.vk_context)) return false;
    return finishLater || FinishVulkanRenderer(app);
}

// KX_SINGLE_TARGET and the scene pass's MSAA count.
void ApplyVulkanTargets(vk::Context& context) {
    if (const char* single = std::getenv("KX_SINGLE_TARGET")) context.singleTarget = std::strcmp(single, "1") == 0;
    if (!context.singleTarget) return;
    int samples = 2;
    if (const char* msaa = std::getenv("KX_MSAA")) samples = std::atoi(msaa);
    while (samples > 1 && (context.sampleCounts & static_cast<uint32_t>(samples)) == 0) samples /= 2;
    context.sceneSamples = static_cast<uint32_t>(std::max(1, samples));
    if (context.sceneSamples > 1) Log(LogLevel::Info, "Vulkan: %dx MSAA in the scene pass", int(context.sceneSamples));
}

// Vulkan, through the VR runtime when asked; true when the context and the renderer run.
bool StartVulkan(Application& app, RendererChoice& out, bool finishLater) {
    vk::Context& context = app.vk_context;
    bool vr = app.options.vr && StartVrRuntime(app);
    bool started = context.Init(app.window.handle, true, vr ? &app.xr : nullptr);
    if (!started && vr) {
        // Nothing of the start through the runtime stays: the context goes before the runtime.
        Log(LogLevel::Warn, "VR: Vulkan didn't start through the VR runtime; playing on the desktop");
        StopVulkanRenderer(app);
        context.Shutdown();
        app.xr.EndSession();
        vr = false;
        started = context.Init(app.window.handle, true, nullptr);
    } else if (!started && StartedThroughStreamline()) {
        Log(LogLevel::Warn, "Vulkan didn't start through NVIDIA Streamline; starting it again without (DLSS off)");
        context.Shutdown();
        setenv("KX_STREAMLINE", "0", 1);
        started = context.Init(app.window.handle, true, nullptr);
    }
    out.vr = vr;
    if (!started) return false;

    const std::string vendor = vk::VendorName(context.vendorId);
    context.lean = UseLeanShading(context.gpuName, vendor);
    LeanForVr(app, context);
    ApplyVulkanTargets(context);
    // A start through the VR runtime wants the whole renderer before the headset's session.
    if (!StartVulkanRenderer(app, finishLater && !vr)) return false;
    out.gpu = {context.gpuName, vendor, context.driver + " (Vulkan)"};
    if (!(vr && context.lean)) StartGpuHair(app);
    return true;
}

RendererChoice& Kept() {
    static RendererChoice choice;
    return choice;
}

std::string Text(GLenum name) {
    if (!glGetString) return {};
    const GLubyte* text = glGetString(name);
    return text ? reinterpret_cast<const char*>(text) : "";
}

} // namespace

void StartGpuHair(Application& app) {
    app.gpu_hair = std::make_unique<GpuHairCompute>();
    if (!app.gpu_hair->Start(app.vk_context)) {
        app.gpu_hair.reset();
        return;
    }
    app.physics.SetComputeSystem(app.gpu_hair->System(), app.gpu_hair->Queue(), vk::ComputeBufferHandle,
                                 GpuHairCompute::LastError);
}

void StopGpuHair(Application& app) {
    if (!app.gpu_hair) return;
    if (app.vk_context.device) vkDeviceWaitIdle(app.vk_context.device);
    app.physics.SetComputeSystem(nullptr, nullptr, nullptr, nullptr);
    app.gpu_hair->Stop();
    app.gpu_hair.reset();
}

void StopVulkanRenderer(Application& app) {
    if (app.vk_renderer) app.vk_renderer->Shutdown();
    app.renderer.external_stats = nullptr;
    app.renderer.external_probes = nullptr;
    app.vk_renderer.reset();
}

GpuIdentity OpenGlIdentity() {
    GpuIdentity gpu;
    gpu.name = Text(GL_RENDERER);
    gpu.vendor = Text(GL_VENDOR);
    gpu.driver = gpu.vendor + " " + Text(GL_VERSION) + " (OpenGL)";
    return gpu;
}

namespace {

// What a Vulkan start that failed leaves: nothing of Vulkan; then the OpenGL window where the
// run may fall back to it. False when the run must end (`out.fatal_message` says why).
bool FallBackFromVulkan(Application& app, RendererChoice& out) {
    if (app.options.opengl_fallback) Log(LogLevel::Warn, "Vulkan didn't start on this PC; drawing with OpenGL instead");
    // Whatever the failed attempt made goes before the window does.
    StopVulkanRenderer(app);
    app.vk_context.Shutdown();
    if (out.vr) app.xr.EndSession();
    out.vr = false;
    out.vulkan = false;
    if (!app.options.opengl_fallback) {
        out.fatal_message = kNoVulkan;
        return false;
    }
    app.window.Close();
    app.using_vulkan = false;
    GlRendererActive = true;
    if (!OpenWindow(app, true)) {
        out.fatal_message = kNothingDraws;
        return false;
    }
    out.gpu = OpenGlIdentity();
    return true;
}

} // namespace

bool ChooseRenderer(Application& app, RendererChoice& out, bool finishLater) {
    out = RendererChoice{};
    const bool want_vulkan = app.options.vulkan;
    app.using_vulkan = want_vulkan;
    if (want_vulkan) GlRendererActive = false;

    if (!OpenWindow(app, !want_vulkan)) {
        out.fatal_message = kNoWindow;
        // The message blames the driver; on a machine without a display the reason is plainer.
        if (const std::string why = platform::NoDisplayReason(); !why.empty())
            app.run.start_reason = "There is no display to open the window on (" + why +
                                   "): start the game in a desktop session, or under xvfb-run -a for a virtual "
                                   "display; --server runs without a window";
        return false;
    }

    if (want_vulkan) {
        if (StartVulkan(app, out, finishLater)) {
            out.vulkan = true;
            app.UpdateFakeStereoFlag();
            return true;
        }
        return FallBackFromVulkan(app, out);
    }
    out.gpu = OpenGlIdentity();
    return true;
}

bool FinishRendererStart(Application& app, RendererChoice& out) {
    if (!app.vk_renderer || !app.vk_renderer->Starting()) return true;
    if (FinishVulkanRenderer(app)) return true;
    // The interface library draws with the renderer: it goes first (the run starts it again).
    app.ui_media.ReleaseUiTextures();
    app.vk_renderer->ReleaseInterface();
    ui::ShutdownInterface();
    StopGpuHair(app);
    return FallBackFromVulkan(app, out);
}

bool ChooseRenderer(Application& app) {
    RendererChoice& choice = Kept();
    if (ChooseRenderer(app, choice)) return true;
    FailStart(app, choice.fatal_message);
    return false;
}

const RendererChoice& LastRendererChoice() {
    return Kept();
}

int FailStart(Application& app, const std::string& message) {
    return app.FatalStartError(message);
}

} // namespace kx
