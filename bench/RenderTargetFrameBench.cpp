// A frame with one 640 x 360 script render target drawn every frame, through the application's
// render-target pass (its rate, hide lists, overrides and records), against the same frame with
// the level drawn a second time by the OpenGL renderer's own RenderToTarget into a texture of the
// same size. Both draw the built-in test level at 1280 x 720 in a hidden window (llvmpipe under
// Xvfb), then glFinish, so each iteration is a whole frame's GPU work.
//   xvfb-run -a bench/ratios.py build/bench/bench_RenderTargetFrameBench quillmoor renderer --repetitions 3
#include <benchmark/benchmark.h>

#include <memory>

#include "core/Application.h"
#include "render/GlLoader.h"
#include "render/RenderFlags.h"
#include "render/RenderSettings.h"
#include "render/Texture.h"
#include "script/GameContext.h"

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
        app->RenderTargets(1.0f / 60.0f);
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
        app->renderer.RenderToTarget(app->scene, view, texture, true);
        kx::glViewport(0, 0, kWidth, kHeight);
        Finish(*app);
    }
    texture.reset();
    Close(*app);
}

} // namespace

BENCHMARK(Quillmoor)->Name("RenderTargetFrame/gl/quillmoor")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Renderer)->Name("RenderTargetFrame/gl/renderer")->Unit(benchmark::kMillisecond)->UseRealTime();
