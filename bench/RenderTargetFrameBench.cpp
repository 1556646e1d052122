// A frame with one 640 x 360 script render target drawn every frame, through the application's
// render-target pass (its rate, hide lists, overrides and records), against the same frame with
// the level drawn a second time by the OpenGL renderer's own RenderToTarget into a texture of the
// same size. Both draw the built-in test level at 1280 x 720 in a hidden window (llvmpipe under
// Xvfb), then glFinish, so each iteration is a whole frame's GPU work; and the same pair on Vulkan.
//   xvfb-run -a bench/ratios.py build/bench/bench_RenderTargetFrameBench quillmoor renderer --repetitions 5
//       --benchmark_filter=/gl/   (one line; then again with /vk/, so the two renderers run apart)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "app/Application.h"
#include "render_data/GlLoader.h"
#include "render_data/RenderFlags.h"
#include "render/RenderSettings.h"
#include "render_data/Texture.h"
#include "script/GameContext.h"
#include "vk/Renderer.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;

// One application with a built OpenGL renderer over the test level; null without a window.
std::unique_ptr<kx::Application> LevelApp() {
    auto app = std::make_unique<kx::Application>();
    if (!app->window.Create(kWidth, kHeight, "Quillmoor bench", false, false, false, kx::LoadGlContext)) return nullptr;
    kx::GlRendererActive = true;
    kx::HeadlessRun = false;
    app->renderer.ApplyQuality(kx::kQualityLow);
    if (!app->renderer.BuildPrograms()) return nullptr;
    app->run.gl_context = true;
    app->scene.BuildTestLevel();
    app->scene.UpdateWorldTransforms();
    app->camera.position = {0.0f, 3.0f, 12.0f};
    return app;
}

// The textures go while the window's context is there to delete them in.
void Close(kx::Application& app) {
    app.context.render_targets.clear();
    app.renderer.Shutdown();
    app.window.Destroy();
    kx::GlRendererActive = false;
}

void Finish(kx::Application& app) {
    app.renderer.output_framebuffer = 0;
    app.renderer.Render(app.scene, app.camera, {kWidth, kHeight}, 1.0f / 60.0f);
    kx::glFinish();
}

void Quillmoor(benchmark::State& state) {
    const std::unique_ptr<kx::Application> app = LevelApp();
    if (!app) return state.SkipWithError("no OpenGL window");
    auto target = std::make_shared<kx::RenderTargetView>();
    target->texture = kx::Texture::MakeRenderTarget(640, 360);
    target->eye = {0.0f, 1.7f, 10.0f};
    app->context.render_targets.push_back(target);
    for (auto _ : state) {
        app->script_views.RenderTargets(1.0f / 60.0f);
        Finish(*app);
    }
    if (target->renders < state.iterations()) state.SkipWithError("the target wasn't drawn every frame");
    target.reset();
    Close(*app);
}

void Renderer(benchmark::State& state) {
    const std::unique_ptr<kx::Application> app = LevelApp();
    if (!app) return state.SkipWithError("no OpenGL window");
    std::shared_ptr<kx::Texture> texture = kx::Texture::MakeRenderTarget(640, 360);
    kx::Camera view = app->camera;
    view.position = {0.0f, 1.7f, 10.0f};
    for (auto _ : state) {
        if (!app->renderer.RenderToTarget(app->scene, view, texture, true)) return state.SkipWithError("not drawn");
        kx::glViewport(0, 0, kWidth, kHeight);
        Finish(*app);
    }
    texture.reset();
    Close(*app);
}

// The same on Vulkan (lavapipe, a headless surface): the target's GPU frame of its own, then the
// main view's; the peer draws the second view with the renderer's RenderToTarget in a GPU frame.
std::unique_ptr<kx::Application> VulkanLevelApp() {
    setenv("KX_VK_HEADLESS", "1", 1);
    kx::GlRendererActive = false;
    auto app = std::make_unique<kx::Application>();
    app->window.InitHeadless(kWidth, kHeight);
    if (!app->vk_context.Init(nullptr, true, nullptr)) return nullptr;
    app->vk_renderer = kx::vk::MakeRenderer();
    if (!app->vk_renderer->Init(app->vk_context)) return nullptr;
    app->using_vulkan = true;
    app->scene.BuildTestLevel();
    app->scene.UpdateWorldTransforms();
    app->camera.position = {0.0f, 3.0f, 12.0f};
    return app;
}

void VulkanMainView(kx::Application& app) {
    if (!app.vk_context.BeginFrame()) return;
    app.vk_renderer->Render(app.scene, app.camera, 1.0f / 60.0f);
    app.vk_context.EndFrame();
}

void CloseVulkan(kx::Application& app) {
    app.context.render_targets.clear();
    app.vk_renderer->Shutdown();
    app.vk_context.Shutdown();
    app.vk_renderer.reset();
}

void QuillmoorVulkan(benchmark::State& state) {
    const std::unique_ptr<kx::Application> app = VulkanLevelApp();
    if (!app) return state.SkipWithError("no Vulkan device");
    auto target = std::make_shared<kx::RenderTargetView>();
    target->texture = kx::Texture::MakeRenderTarget(640, 360);
    target->eye = {0.0f, 1.7f, 10.0f};
    app->context.render_targets.push_back(target);
    for (auto _ : state) {
        app->script_views.RenderTargets(1.0f / 60.0f);
        VulkanMainView(*app);
    }
    target.reset();
    CloseVulkan(*app);
}

void RendererVulkan(benchmark::State& state) {
    const std::unique_ptr<kx::Application> app = VulkanLevelApp();
    if (!app) return state.SkipWithError("no Vulkan device");
    std::shared_ptr<kx::Texture> texture = kx::Texture::MakeRenderTarget(640, 360);
    kx::Camera view = app->camera;
    view.position = {0.0f, 1.7f, 10.0f};
    for (auto _ : state) {
        if (app->vk_context.BeginFrame(false)) {
            if (!app->vk_renderer->RenderToTarget(app->scene, view, texture, true, {}))
                return state.SkipWithError("not drawn");
            app->vk_context.EndFrame();
        }
        VulkanMainView(*app);
    }
    texture.reset();
    CloseVulkan(*app);
}

} // namespace

BENCHMARK(Quillmoor)->Name("RenderTargetFrame/gl/quillmoor")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Renderer)->Name("RenderTargetFrame/gl/renderer")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(QuillmoorVulkan)->Name("RenderTargetFrame/vk/quillmoor")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RendererVulkan)->Name("RenderTargetFrame/vk/renderer")->Unit(benchmark::kMillisecond)->UseRealTime();
