// GPU hair on the machine's Vulkan device (lavapipe here, which runs on this machine's CPU)
// against the CPU strand solver for the same groom: 2,000 strands of 16 points, 10 % guides
// (200 simulated strands, 3,200 vertices) hanging from a root swaying sideways, with the velocity
// grid off (the GPU has none), stepped for 120 frames of 1/60 s at the full rate (720 sub-steps).
// A GPU frame is recorded, sent and waited for, its points read back as the hair step does it a
// frame later; the CPU frame is the solver's update and its followers. Skipped without a device.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_HairGpuBench gpu cpu --repetitions 3
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "physics/HairGpu.h"
#include "physics/HairSolver.h"
#include "vk/Context.h"
#include "vk/GpuHairCompute.h"

namespace {

constexpr int kStrands = 2000;
constexpr int kPoints = 16;
constexpr int kFrames = 120;
constexpr float kFrame = 1.0f / 60.0f;

std::shared_ptr<kx::HairSettings> Groom() {
    auto s = std::make_shared<kx::HairSettings>();
    for (int i = 0; i < kStrands; ++i) {
        const float a = 6.2831853f * float(i) / float(kStrands);
        const glm::vec3 out(std::cos(a), 0.0f, std::sin(a));
        kx::HairStrand strand;
        strand.first = static_cast<std::uint32_t>(s->vertices.size());
        for (int k = 0; k < kPoints; ++k) s->vertices.push_back({out * (0.1f + 0.01f * float(k)), k == 0 ? 0.0f : 1.0f});
        strand.end = static_cast<std::uint32_t>(s->vertices.size());
        s->strands.push_back(strand);
    }
    s->material.simulated = 0.1f;
    s->material.grid_velocity = {0.0f, 0.0f, 0.0f, 1.0f};
    s->material.collide = false;
    s->Prepare();
    return s;
}

glm::vec3 RootAt(int frame) { return glm::vec3(0.2f * std::sin(0.1f * float(frame)), 2.0f, 0.0f); }

void BM_Cpu(benchmark::State& state) {
    const auto settings = Groom();
    for (auto _ : state) {
        kx::HairStrands hair(settings, RootAt(0), glm::quat(1, 0, 0, 0));
        for (int f = 1; f <= kFrames; ++f) {
            hair.SetRoot(RootAt(f), glm::quat(1, 0, 0, 0));
            hair.Update(kFrame, glm::vec3(0.0f, -9.81f, 0.0f), nullptr);
        }
        benchmark::DoNotOptimize(hair.Points().data());
    }
}
BENCHMARK(BM_Cpu)->Name("HairGpu/cpu")->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Gpu(benchmark::State& state) {
    setenv("KX_VK_HEADLESS", "1", 1);
    kx::vk::Context context;
    if (!context.Init(nullptr, true, nullptr)) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    {
        kx::GpuHairCompute compute;
        kx::GpuHairShaders shaders;
        std::string why;
        if (!compute.Start(context) || !shaders.Load(*compute.System(), why)) {
            state.SkipWithError("no GPU compute for hair");
        } else {
            const auto settings = Groom();
            std::vector<glm::vec3> points;
            kx::GpuComputeQueue& queue = *compute.Queue();
            for (auto _ : state) {
                kx::GpuStrands hair(*compute.System(), shaders, settings, RootAt(0), glm::quat(1, 0, 0, 0));
                bool points_failed = false;
                if (!hair.Create(why, points_failed)) {
                    state.SkipWithError("no buffers");
                    break;
                }
                for (int f = 1; f <= kFrames; ++f) {
                    hair.SetRoot(RootAt(f), glm::quat(1, 0, 0, 0));
                    hair.Update(kFrame, glm::vec3(0.0f, -9.81f, 0.0f), queue);
                    hair.ScheduleReadback(queue);
                    queue.Execute();
                    queue.Wait();
                    hair.TakeReadback(points);
                }
                benchmark::DoNotOptimize(points.data());
            }
        }
        compute.Stop();
    }
    context.Shutdown();
}
BENCHMARK(BM_Gpu)->Name("HairGpu/gpu")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
