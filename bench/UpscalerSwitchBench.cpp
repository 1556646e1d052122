// The frame that switches from TAA to a vendor upscaler, with the stand-in libraries beside this
// program (the build puts them there) told to take 50 ms to make a context: after the pre-warm
// made it on its thread ("prewarmed"), and with the pre-warm off so the frame pays the creation on
// the main thread ("mainthread"), against a TAA frame of the same renderer ("taa"). Needs a
// display (xvfb-run) and a Vulkan driver.
//   bench/ratios.py build/bench/upscalers/bench_UpscalerSwitchBench prewarmed taa --repetitions 5
//   bench/ratios.py build/bench/upscalers/bench_UpscalerSwitchBench mainthread taa --repetitions 5
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/Context.h"
#include "vk/Renderer.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    kx::vk::Context context;
    kx::Scene scene;
    kx::Camera camera;
    bool ok = false;
    Fixture() {
        const fs::path dir = fs::temp_directory_path() / ("kx_upscaler_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        setenv("KX_USER_DIR", dir.c_str(), 1);
        setenv("KX_VK_HEADLESS", "1", 1);
        setenv("KX_STANDIN_CREATE_MS", "50", 1);
        kx::GlRendererActive = false;
        ok = context.Init(nullptr, true, nullptr);
        context.lean = true;
    }
};

Fixture& Shared() {
    static Fixture f;
    return f;
}

void Frame(Fixture& f, kx::vk::Renderer& r) {
    if (!f.context.BeginFrame(true)) return;
    r.Render(f.scene, f.camera, 1.0f / 60.0f);
    f.context.EndFrame();
}

// upscaler: 1 FSR, 2 XeSS; switches: the timed frame asks for it (else it stays TAA).
void SwitchFrame(benchmark::State& state, int upscaler, bool prewarm, bool switches) {
    Fixture& f = Shared();
    if (!f.ok) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    setenv("KX_FSR_PREWARM", prewarm ? "1" : "0", 1);
    setenv("KX_XESS_PREWARM", prewarm ? "1" : "0", 1);
    for (auto _ : state) {
        state.PauseTiming();
        auto r = kx::vk::MakeRenderer();
        if (!r->Init(f.context)) {
            state.SkipWithError("the Vulkan renderer's Init failed");
            break;
        }
        r->options.taa = true;
        r->options.render_scale = 0.67f;
        r->options.upscaler = 0;
        // TAA frames start the pre-warm; its builder finishes well within the wait.
        for (int i = 0; i < 3; ++i) Frame(f, *r);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        vkDeviceWaitIdle(f.context.device);
        r->options.upscaler = switches ? upscaler : 0;
        state.ResumeTiming();
        Frame(f, *r);
        state.PauseTiming();
        vkDeviceWaitIdle(f.context.device);
        r->Shutdown();
        r.reset();
        state.ResumeTiming();
    }
}

void Register() {
    for (const auto& [name, upscaler] : {std::pair{"fsr", 1}, std::pair{"xess", 2}}) {
        const std::string base = std::string("BM_SwitchTo/") + name;
        benchmark::RegisterBenchmark((base + "/prewarmed").c_str(), SwitchFrame, upscaler, true, true)
            ->Unit(benchmark::kMillisecond)->Iterations(1);
        benchmark::RegisterBenchmark((base + "/mainthread").c_str(), SwitchFrame, upscaler, false, true)
            ->Unit(benchmark::kMillisecond)->Iterations(1);
        benchmark::RegisterBenchmark((base + "/taa").c_str(), SwitchFrame, upscaler, true, false)
            ->Unit(benchmark::kMillisecond)->Iterations(1);
    }
}
const int kRegistered = (Register(), 0);

} // namespace
