// GPU hair on the machine's Vulkan device (lavapipe here, which runs on this machine's CPU)
// against the CPU strand solver for the same groom: 2,000 strands of 16 points, 10 % guides
// (200 simulated strands, 3,200 vertices; busy:0), or the busy groom of 3,000 strands, half of
// them guides (24,000 vertices; busy:1), hanging from a root swaying sideways over a ball they
// meet, with the velocity grid on as grooms have it (grid:1) and off (grid:0), stepped for 120
// frames of 1/60 s at the full rate (720 sub-steps). With the grid each sub-step is two dispatches
// on the GPU (the grid needs every guide's motion before the next sub-step), without it one
// dispatch takes the frame's sub-steps. A GPU frame is the ball gathered near the hair, the frame
// recorded, sent and waited for and its points read back, as the hair step does it a frame later
// (the CPU time column is what the main thread spends on it); the CPU frame
// is the solver's update (meeting the ball through the world's collider) and its followers. Both
// report their sub-steps and the points' mean height at the end, to show they did the same work,
// and a frame's time. Skipped without a device.
//
//   flock /tmp/bench.lock xvfb-run -a bench/ratios.py build/bench/bench_HairGpuBench gpu cpu --repetitions 5
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include <btBulletDynamicsCommon.h>
#include <glm/gtc/quaternion.hpp>

#include "physics/HairGpu.h"
#include "physics/HairSolver.h"
#include "physics/HairWorld.h"
#include "vk/Context.h"
#include "vk/GpuHairCompute.h"

namespace {

constexpr int kPoints = 16;
constexpr int kFrames = 120;
constexpr float kFrame = 1.0f / 60.0f;

// The groom: 2,000 strands, 10 % of them guides; or the busy one, 3,000 strands (48,000 points,
// near the engine's total), half of them guides.
std::shared_ptr<kx::HairSettings> Groom(bool grid, bool busy) {
    auto s = std::make_shared<kx::HairSettings>();
    const int strands = busy ? 3000 : 2000;
    for (int i = 0; i < strands; ++i) {
        const float a = 6.2831853f * float(i) / float(strands);
        const glm::vec3 out(std::cos(a), 0.0f, std::sin(a));
        kx::HairStrand strand;
        strand.first = static_cast<std::uint32_t>(s->vertices.size());
        for (int k = 0; k < kPoints; ++k) s->vertices.push_back({out * (0.1f + 0.01f * float(k)), k == 0 ? 0.0f : 1.0f});
        strand.end = static_cast<std::uint32_t>(s->vertices.size());
        s->strands.push_back(strand);
    }
    s->material.simulated = busy ? 0.5f : 0.1f;
    s->material.bend_compliance = 1e-5f;   // soft enough to come down onto the ball
    if (!grid) s->material.grid_velocity = {0.0f, 0.0f, 0.0f, 1.0f};
    s->Prepare();
    return s;
}

glm::vec3 RootAt(int frame) { return glm::vec3(0.2f * std::sin(0.1f * float(frame)), 2.0f, 0.0f); }

// A bare world of one static ball under the groom.
struct Ball {
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher{&config};
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &config};
    btSphereShape shape{0.12f};
    btCollisionObject body;
    Ball() {
        body.setCollisionShape(&shape);
        body.setWorldTransform(btTransform(btQuaternion::getIdentity(), btVector3(0.0f, 1.86f, 0.0f)));
        world.addCollisionObject(&body, 1, -1);
    }
    ~Ball() { world.removeCollisionObject(&body); }
};

// What both sides report: their sub-steps, the points' mean height (hair space, mm) and a frame.
void Report(benchmark::State& state, int substeps, const std::vector<glm::vec3>& points, double seconds) {
    double height = 0.0;
    for (const glm::vec3& p : points) height += double(p.y);
    state.counters["substeps"] = substeps;
    state.counters["mean_height_mm"] = points.empty() ? 0.0 : 1000.0 * height / double(points.size());
    state.counters["frame_ms"] = 1000.0 * seconds / double(kFrames);
}

void BM_Cpu(benchmark::State& state) {
    const auto settings = Groom(state.range(0) != 0, state.range(1) != 0);
    Ball ball;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        kx::HairStrands hair(settings, RootAt(0), glm::quat(1, 0, 0, 0));
        int substeps = 0;
        for (int f = 1; f <= kFrames; ++f) {
            hair.SetRoot(RootAt(f), glm::quat(1, 0, 0, 0));
            kx::HairWorldCollider collider(ball.world, 1);
            hair.Update(kFrame, glm::vec3(0.0f, -9.81f, 0.0f), &collider);
            substeps += hair.SubStepsTaken();
        }
        benchmark::DoNotOptimize(hair.Points().data());
        Report(state, substeps, hair.Points(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_Cpu)->Name("HairGpu/cpu")->ArgNames({"grid", "busy"})->ArgsProduct({{1, 0}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1);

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
            const auto settings = Groom(state.range(0) != 0, state.range(1) != 0);
            Ball ball;
            kx::HairWorldPieces pieces;
            std::vector<glm::vec3> points;
            kx::GpuComputeQueue& queue = *compute.Queue();
            for (auto _ : state) {
                const auto start = std::chrono::steady_clock::now();
                kx::GpuStrands hair(*compute.System(), shaders, settings, RootAt(0), glm::quat(1, 0, 0, 0));
                bool points_failed = false;
                if (!hair.Create(why, points_failed)) {
                    state.SkipWithError("no buffers");
                    break;
                }
                int substeps = 0;
                for (int f = 1; f <= kFrames; ++f) {
                    hair.SetRoot(RootAt(f), glm::quat(1, 0, 0, 0));
                    pieces.Gather(ball.world, 1, RootAt(f), 0.9f, settings->material.friction);
                    hair.SetBodies(pieces.Bodies(), pieces.Geometry());
                    hair.Update(kFrame, glm::vec3(0.0f, -9.81f, 0.0f), queue);
                    hair.ScheduleReadback(queue);
                    queue.Execute();
                    queue.Wait();
                    hair.TakeReadback(points);
                    substeps += hair.SubStepsTaken();
                }
                benchmark::DoNotOptimize(points.data());
                Report(state, substeps, points, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        }
        compute.Stop();
    }
    context.Shutdown();
}
BENCHMARK(BM_Gpu)->Name("HairGpu/gpu")->ArgNames({"grid", "busy"})->ArgsProduct({{1, 0}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
