// Still objects cost the frame nothing: the application's whole frame over a level of 10,000
// empties under four parents (made in Blender, "bench_still_levels"), over the same level with
// 10 of them moving (looping clips), and over its floor, the four parents alone. Each row runs
// the floor and its level one frame after the other, so both see the same machine, and reports
// the CPU of a frame (the process's, the job pool's threads too) and the level's cost a node:
// (level - floor) / 10,000, and the world-transform passes a frame makes. The last two rows are
// the per-node floors: one pass composing 10,000 world matrices parent x local over flat arrays
// (every node moved), and one pass comparing 10,000 locals with the ones their worlds were made
// from (every node still). The roots row is the level with every empty a root of its own, at a
// server's 60 frames a second: run it again with KX_JOBS=0 for its peer, the same server with the
// job pool off (its level_ms against this run's is what the pool's threads cost a frame).
//   cmake --build build --target bench_still_levels bench_StillObjectsBench
//   flock /tmp/bench.lock build/bench/bench_StillObjectsBench --benchmark_repetitions=3
// The windowed rows (/gl/, 640 x 360 at the lowest tier, the CPU of the frame's thread) need a
// display: xvfb-run -a -s "-screen 0 1280x720x24".
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"
#include "render_data/GlLoader.h"
#include "render_data/RenderFlags.h"
#include "render/RenderSettings.h"
#include "scene/components/Transform.h"
#include "vk/Renderer.h"

namespace {

constexpr int kNodes = 10000;
constexpr int kFramesABlock = 20;
constexpr int kWindowWidth = 640, kWindowHeight = 360;

std::string LevelPath(const char* name) {
    const char* folder = std::getenv("KX_STILL_LEVELS");
    return std::string(folder ? folder : KX_BENCH_LEVELS_DIR) + "/" + name + ".glb";
}

double CpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// A dedicated server's application over the level, started by its first frame (the level switch).
std::unique_ptr<kx::Application> HeadlessApp(const std::string& level) {
    auto app = std::make_unique<kx::Application>();
    app->options.server = true;
    app->options.tick_rate = 1e6f;   // no sleeping between frames
    app->run.headless = true;
    kx::GlRendererActive = false;
    kx::HeadlessRun = true;
    app->window.InitHeadless(1280, 720);
    app->context.scene = &app->scene;
    app->context.camera = &app->camera;
    app->context.requested_level = level;
    app->Frame();
    return app;
}

// A windowed run's application (OpenGL, the lowest tier) over the level; null without a window.
std::unique_ptr<kx::Application> WindowedApp(const std::string& level) {
    auto app = std::make_unique<kx::Application>();
    if (!app->window.Create(kWindowWidth, kWindowHeight, "Quillmoor bench", false, false, false, kx::LoadGlContext)) return nullptr;
    kx::GlRendererActive = true;
    kx::HeadlessRun = false;
    app->renderer.ApplyQuality(kx::kQualityLow);
    if (!app->renderer.BuildPrograms()) return nullptr;
    app->run.gl_context = true;
    app->context.scene = &app->scene;
    app->context.camera = &app->camera;
    app->context.requested_level = level;
    app->Frame();
    app->Frame();   // the level switch ends its frame; this one draws it
    return app;
}

// The same on Vulkan (lavapipe, a headless surface); null without a device.
std::unique_ptr<kx::Application> VulkanApp(const std::string& level) {
    setenv("KX_VK_HEADLESS", "1", 1);
    kx::GlRendererActive = false;
    kx::HeadlessRun = false;
    auto app = std::make_unique<kx::Application>();
    app->window.InitHeadless(kWindowWidth, kWindowHeight);
    if (!app->vk_context.Init(nullptr, true, nullptr)) return nullptr;
    app->vk_renderer = kx::vk::MakeRenderer();
    if (!app->vk_renderer->Init(app->vk_context)) return nullptr;
    app->using_vulkan = true;
    app->context.scene = &app->scene;
    app->context.camera = &app->camera;
    app->context.requested_level = level;
    app->Frame();
    app->Frame();
    return app;
}

void CloseWindowed(kx::Application& app) {
    if (app.using_vulkan) {
        app.vk_renderer->Shutdown();
        app.vk_context.Shutdown();
        app.vk_renderer.reset();
        return;
    }
    app.renderer.Shutdown();
    app.window.Destroy();
    kx::GlRendererActive = false;
}

// The CPU the frames took: the process's headless; in a window the frame's own thread, as the
// software rasterizer's threads draw the same picture for both levels.
// Counts the world-transform passes the frames made into `passes` when given.
double FramesCpu(kx::Application& app, int frames, clockid_t clock = CLOCK_PROCESS_CPUTIME_ID,
                 std::uint64_t* passes = nullptr) {
    const std::uint32_t passesBefore = app.scene.transform_pass;
    const double start = CpuSeconds(clock);
    for (int i = 0; i < frames; ++i) app.Frame();
    const double cpu = CpuSeconds(clock) - start;
    if (passes) *passes += app.scene.transform_pass - passesBefore;
    return cpu;
}

// Both levels must have loaded as made: the floor's four parents, the level's 10,000 more.
bool LoadedAsMade(kx::Application& floor, kx::Application& level) {
    const std::size_t floorNodes = floor.scene.registry.storage<kx::Transform>().size();
    const std::size_t levelNodes = level.scene.registry.storage<kx::Transform>().size();
    return levelNodes >= floorNodes + kNodes;
}

void Report(benchmark::State& state, double floorCpu, double levelCpu, std::uint64_t passes) {
    const double frames = double(state.iterations()) * kFramesABlock;
    // The world-transform passes a frame makes (the frame's phases each end with one).
    state.counters["passes_a_frame"] = double(passes) / frames;
    state.counters["floor_ms"] = floorCpu / frames * 1e3;
    state.counters["level_ms"] = levelCpu / frames * 1e3;
    state.counters["us_a_node"] = (levelCpu - floorCpu) / frames / kNodes * 1e6;
}

// Headless: both applications live side by side, a block of frames of each in turn. At a tick
// rate the frames sleep between them as a server's do, so each starts on caches others used.
void Headless(benchmark::State& state, const char* level_name, float tickRate) {
    std::unique_ptr<kx::Application> floor = HeadlessApp(LevelPath("still_floor"));
    std::unique_ptr<kx::Application> level = HeadlessApp(LevelPath(level_name));
    if (!LoadedAsMade(*floor, *level)) return state.SkipWithError("a level didn't load as made (bench_still_levels)");
    floor->options.tick_rate = level->options.tick_rate = tickRate;
    double floorCpu = 0.0, levelCpu = 0.0;
    std::uint64_t passes = 0;
    for (auto _ : state) {
        floorCpu += FramesCpu(*floor, kFramesABlock);
        const double cpu = FramesCpu(*level, kFramesABlock, CLOCK_PROCESS_CPUTIME_ID, &passes);
        levelCpu += cpu;
        state.SetIterationTime(cpu / kFramesABlock);
    }
    Report(state, floorCpu, levelCpu, passes);
}

// Windowed: one window's context at a time, so each block opens its application, lets it draw a
// few frames, measures a block and closes it, the floor's and the level's in turn.
template <typename MakeApp>
double WindowedBlock(MakeApp make, const std::string& level, bool& ok, std::uint64_t* passes = nullptr) {
    std::unique_ptr<kx::Application> app = make(level);
    if (!app) return ok = false, 0.0;
    FramesCpu(*app, 5);
    const double cpu = FramesCpu(*app, kFramesABlock, CLOCK_THREAD_CPUTIME_ID, passes);
    CloseWindowed(*app);
    return cpu;
}

template <typename MakeApp> void Drawn(benchmark::State& state, MakeApp make, const char* level_name) {
    double floorCpu = 0.0, levelCpu = 0.0;
    std::uint64_t passes = 0;
    bool ok = true;
    for (auto _ : state) {
        floorCpu += WindowedBlock(make, LevelPath("still_floor"), ok);
        const double cpu = WindowedBlock(make, LevelPath(level_name), ok, &passes);
        if (!ok) return state.SkipWithError("no window or device");
        levelCpu += cpu;
        state.SetIterationTime(cpu / kFramesABlock);
    }
    Report(state, floorCpu, levelCpu, passes);
}

void Windowed(benchmark::State& state, const char* level_name) { Drawn(state, WindowedApp, level_name); }
void Vulkan(benchmark::State& state, const char* level_name) { Drawn(state, VulkanApp, level_name); }

// The per-node floor: 10,000 world matrices, each its parent's times its own local matrix, over
// flat arrays in parent-first order (the work a pass does when every node has moved).
void OnePassOfWorldTransforms(benchmark::State& state) {
    std::vector<kx::Transform> locals(kNodes + 4);
    std::vector<int> parents(kNodes + 4, -1);
    for (int i = 4; i < kNodes + 4; ++i) {
        parents[i] = (i - 4) / (kNodes / 4);
        locals[i].position = glm::vec3(float(i % 50), float(i / 50), 0.0f);
        locals[i].rotation = glm::angleAxis(0.001f * float(i), glm::vec3(0.0f, 1.0f, 0.0f));
    }
    std::vector<glm::mat4> worlds(kNodes + 4);
    double total = 0.0;
    for (auto _ : state) {
        const double start = ProcessCpuSeconds();
        for (size_t i = 0; i < locals.size(); ++i)
            worlds[i] = parents[i] < 0 ? locals[i].Matrix() : worlds[size_t(parents[i])] * locals[i].Matrix();
        benchmark::DoNotOptimize(worlds.data());
        const double cpu = ProcessCpuSeconds() - start;
        total += cpu;
        state.SetIterationTime(cpu);
    }
    state.counters["us_a_node"] = total / double(state.iterations()) / kNodes * 1e6;
}

// The floor of one pass over still nodes: each node's local, where any writer may have changed
// it, compared with the one its world was made from, and the node marked visited, over flat
// arrays in order; a frame makes passes_a_frame of these.
void OneStillPass(benchmark::State& state) {
    struct Cached {
        kx::Transform local;
        std::uint32_t visited = 0;
    };
    std::vector<kx::Transform> locals(kNodes + 4);
    for (int i = 0; i < kNodes + 4; ++i) locals[i].position = glm::vec3(float(i % 50), float(i / 50), 0.0f);
    std::vector<Cached> cached(kNodes + 4);
    for (size_t i = 0; i < locals.size(); ++i) cached[i].local = locals[i];
    double total = 0.0;
    std::uint32_t stamp = 0, changed = 0;
    for (auto _ : state) {
        ++stamp;
        const double start = ProcessCpuSeconds();
        for (size_t i = 0; i < locals.size(); ++i) {
            if (!(locals[i] == cached[i].local)) ++changed;
            cached[i].visited = stamp;
        }
        benchmark::DoNotOptimize(cached.data());
        const double cpu = ProcessCpuSeconds() - start;
        total += cpu;
        state.SetIterationTime(cpu);
    }
    if (changed != 0) state.SkipWithError("a still node changed");
    state.counters["us_a_node"] = total / double(state.iterations()) / kNodes * 1e6;
}

} // namespace

BENCHMARK_CAPTURE(Headless, still, "still", 1e6f)->Name("StillFrame/headless/still")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(25);
BENCHMARK_CAPTURE(Headless, moving, "still_moving", 1e6f)->Name("StillFrame/headless/moving10")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(25);
BENCHMARK_CAPTURE(Headless, still_60, "still", 60.0f)->Name("StillFrame/headless_60hz/still")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_CAPTURE(Headless, roots_60, "still_roots", 60.0f)->Name("StillFrame/headless_60hz/roots")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_CAPTURE(Windowed, still, "still")->Name("StillFrame/gl/still")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(Vulkan, still, "still")->Name("StillFrame/vk/still")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(OnePassOfWorldTransforms)->Name("StillFrame/one_pass_of_world_transforms")->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(OneStillPass)->Name("StillFrame/one_still_pass")->UseManualTime()->Unit(benchmark::kMicrosecond);
