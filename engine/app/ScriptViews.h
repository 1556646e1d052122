#pragma once
// The scripts' extra views: the render targets drawn before the main view, the capture shots and
// the OpenGL read-backs that complete their pictures.
// The application owns one and calls its steps from its frame; the steps reach the systems
// through the application they belong to.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "scene/Entity.h"
#include "render/GlScreenshot.h"
#include "scene/Camera.h"
#include "script/GameContext.h"

namespace kx {

class Application;

class ScriptViews {
public:
    explicit ScriptViews(Application& application) : app(application) {}
    ScriptViews(const ScriptViews&) = delete;
    ScriptViews& operator=(const ScriptViews&) = delete;

    // A capture on its way back from the GPU (OpenGL): its request and the pixel read.
    struct PendingReadback {
        uint64_t id = 0;
        PixelRead read;
    };
    struct ViewCapture {
        std::string path;
        int32_t width = 0;
        int32_t height = 0;
        int32_t view = 0;
    };
    // Finishes every pending OpenGL capture whose copy is done, in the order they were started:
    // each becomes a CapturePicture of the game context ("could not read the picture back" when
    // its wait failed or its buffer couldn't be read). Never waits.
    void ReadBackFrame();
    // Draws the first queued capture shot: a CapturePicture of the window's size, or the error
    // its id gets ("no window to draw at", "the GPU wasn't ready", "not with HDR output", "the
    // window changed size"; OpenGL's read-back may give "could not read the picture back").
    void RenderViewShot();
    // Draws every due script render target and its waiting captures, before the main view: with
    // Vulkan each in a GPU frame of its own, with OpenGL into the target's framebuffer, its
    // pictures read back asynchronously (ReadBackFrame completes them).
    void RenderTargets(float dt);
    // One target's drawing with RenderToTarget; `ids` get copies of its picture or an error.
    void DrawRenderTarget(RenderTargetView& target, const Camera& view, const std::shared_ptr<Texture>& texture,
                          const ShotLook& look, const std::vector<int64_t>& ids,
                          bool visibilityChanged);
    // The two renderers' halves of DrawRenderTarget and RenderViewShot.
    void DrawRenderTargetVulkan(RenderTargetView& target, const Camera& view, const std::shared_ptr<Texture>& texture,
                                const std::vector<int64_t>& ids, bool visibilityChanged);
    void DrawRenderTargetOpenGl(RenderTargetView& target, const Camera& view, const std::shared_ptr<Texture>& texture,
                                const std::vector<int64_t>& ids, bool visibilityChanged);
    const char* DrawViewShotVulkan(const ViewShot& shot, const Camera& view);
    void DrawViewShotOpenGl(const ViewShot& shot, const Camera& view);
    // The main view's exposure multiplier the render targets' screens make up for.
    float MainViewExposure();
    float target_exposure = 1.0f;           // of script render targets under auto exposure
    int32_t target_exposure_passes = 1000;  // read again once this passes 10
    int32_t target_pass_index = 0;
    std::vector<PendingReadback> pending_readbacks;
    ViewCapture view_capture;

    Application& app;
};

} // namespace kx
