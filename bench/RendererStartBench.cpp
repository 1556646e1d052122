// Renderer start-up at the lean tier (the one llvmpipe and lavapipe get): the Vulkan renderer's
// Init on a first start (no vulkan_pipelines.bin, no vulkan_shaders.bin) and on a warm one (both
// saved by an earlier run), against the OpenGL renderer's program build. Needs a display (run under xvfb-run) and a Vulkan driver.
//   bench_RendererStartBench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/Window.h"
#include "render_data/GlLoader.h"
#include "render_data/RenderFlags.h"
#include "render/Renderer.h"
#include "vk/Context.h"
#include "vk/Renderer.h"

namespace {

namespace fs = std::filesystem;

// A user folder of the benchmark's own, so its pipeline cache file is the only one it reads.
const fs::path& UserFolder() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("kx_start_bench_" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        setenv("KX_USER_DIR", d.c_str(), 1);
        setenv("KX_VK_HEADLESS", "1", 1);
        return d;
    }();
    return dir;
}

fs::path CacheFile() { return UserFolder() / "Quillmoor" / "vulkan_pipelines.bin"; }
fs::path ShaderFile() { return UserFolder() / "Quillmoor" / "vulkan_shaders.bin"; }

// One renderer start on a fresh lean context; only Init is timed.
void StartVulkanOnce(benchmark::State& state) {
    state.PauseTiming();
    kx::vk::Context context;
    if (!context.Init(nullptr, true, nullptr)) {
        state.SkipWithError("no Vulkan device");
        state.ResumeTiming();
        return;
    }
    context.lean = true;
    auto renderer = kx::vk::MakeRenderer();
    state.ResumeTiming();
    const bool ok = renderer->Init(context);
    state.PauseTiming();
    if (!ok) state.SkipWithError("the Vulkan renderer's Init failed");
    state.counters["glsl_ms"] = context.shaderCompileMs;
    state.counters["shaders"] = context.shaderCount;
    renderer->Shutdown();
    context.Shutdown();   // saves the pipeline cache
    state.ResumeTiming();
}

void BM_VulkanInitFirstStart(benchmark::State& state) {
    UserFolder();
    kx::GlRendererActive = false;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(CacheFile());
        fs::remove(ShaderFile());
        state.ResumeTiming();
        StartVulkanOnce(state);
    }
}
BENCHMARK(BM_VulkanInitFirstStart)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VulkanInitWarm(benchmark::State& state) {
    UserFolder();
    kx::GlRendererActive = false;
    if (!fs::exists(CacheFile()) || !fs::exists(ShaderFile())) {
        // One start first writes the cache file the timed starts read.
        kx::vk::Context context;
        if (context.Init(nullptr, true, nullptr)) {
            context.lean = true;
            auto renderer = kx::vk::MakeRenderer();
            renderer->Init(context);
            renderer->Shutdown();
        }
        context.Shutdown();
    }
    for (auto _ : state) StartVulkanOnce(state);
}
BENCHMARK(BM_VulkanInitWarm)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenGlBuildPrograms(benchmark::State& state) {
    static kx::Window window;
    static const bool open = window.Create(64, 64, "Quillmoor bench", false, false, false, kx::LoadGlContext);
    if (!open) {
        state.SkipWithError("no OpenGL 4.5 window");
        return;
    }
    kx::GlRendererActive = true;
    for (auto _ : state) {
        kx::Renderer renderer;
        renderer.ApplyQuality(kx::kQualityLow);
        renderer.lean = true;
        if (!renderer.BuildPrograms()) state.SkipWithError("BuildPrograms failed");
        state.PauseTiming();
        renderer.Shutdown();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenGlBuildPrograms)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
