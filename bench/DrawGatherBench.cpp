// Draw gathering on the CPU: a level of a few thousand static props whose set of drawn things
// does not change (the common frame: only the key comparison and copies), one where a tenth of
// the props move every frame, and the rebuild after a structural change.
//
// BM_StillGather pairs the two renderers on one still level of 10,000 props seen by one camera,
// each warmed past its settling calls first: "opengl" is that frame's gathering, view culling on
// the job pool and main list; "vulkan" is the Vulkan renderer's gathering (prepare on the job
// pool, merge, sort). bench/ratios.py gives their medians and ratios, wall and main-thread CPU:
//   bench/ratios.py build-bench/bench/bench_DrawGatherBench vulkan opengl --benchmark_filter=StillGather
// With KX_JOBS=0 both run on one thread, which shows the whole work of each.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <unordered_map>

#include "SameWork.h"
#include "base/JobPool.h"
#include "render/GlDrawList.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "vk/SceneGather.h"
#include "scene/components/Render.h"

namespace {

struct Level {
    kx::Scene scene;
    kx::Camera camera;
    std::vector<entt::entity> props;
    explicit Level(int count) {
        kx::GlRendererActive = false;
        auto box = kx::MakeBoxMesh(glm::vec3(0.5f), 1.0f);
        auto ball = kx::MakeSphereMesh(0.5f, 8, 4);
        std::shared_ptr<kx::Material> mats[4];
        for (auto& m : mats) m = std::make_shared<kx::Material>();
        for (int i = 0; i < count; ++i) {
            kx::Transform t;
            t.position = glm::vec3(static_cast<float>(i % 64) * 2.0f, 0.0f, -static_cast<float>(i / 64) * 2.0f);
            const entt::entity e = scene.CreateEntity("Prop", t);
            kx::MeshRenderer r;
            r.parts.push_back(kx::MeshPart{i % 3 ? box : ball, mats[i % 4]});
            scene.registry.emplace<kx::MeshRenderer>(e, std::move(r));
            props.push_back(e);
        }
        scene.UpdateWorldTransforms();
    }
};

void BM_GatherStatic(benchmark::State& state) {
    Level level(static_cast<int>(state.range(0)));
    kx::DrawGather g;
    for (auto _ : state) {
        ++g.frame;
        g.Gather(level.scene, level.camera);
        benchmark::DoNotOptimize(g.items.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GatherStatic)->Arg(1000)->Arg(8000)->Arg(10000);

// Calls made before timing, past the 30 still calls after which both renderers settle.
constexpr int kWarmCalls = 40;

// The two frames draw the same props but cull them in their own form: the OpenGL frame tests each
// prop's box against the view, the Vulkan gathering its bounding sphere, which keeps a few more of
// the boxes at the edges of the view (7 of about 8,500 here). Their draw counts agree within this
// fraction.
constexpr double kDrawnTolerance = 2e-3;

// What the OpenGL frame does with a still level: gather, view masks on the job pool, main list.
void BM_GatherStaticCulledListed(benchmark::State& state) {
    Level level(static_cast<int>(state.range(0)));
    kx::DrawGather g;
    kx::CullSetup setup;
    kx::FrustumPlanes(level.camera.ProjectionMatrix(16.0f / 9.0f) * level.camera.ViewMatrix(), setup.camera_planes);
    size_t drawn = 0;
    const auto call = [&] {
        ++g.frame;
        g.Gather(level.scene, level.camera);
        std::atomic<int32_t> culled{0};
        kx::JobPool::ParallelFor(g.items.size(), 512, [&](uint64_t a, uint64_t e) {
            culled.fetch_add(g.CullItemsRange(size_t(a), size_t(e), setup));
        });
        g.ClearViewArrays();
        const kx::DrawList list = g.MainDrawList();
        benchmark::DoNotOptimize(list);
        drawn = g.DrawListCount(list);
    };
    for (int i = 0; i < kWarmCalls; ++i) call();
    for (auto _ : state) call();
    state.counters["drawn"] = double(drawn);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // The level is still: the last call's draws are every call's.
    bench::SameWork(state, "StillGather/" + std::to_string(state.range(0)), static_cast<double>(drawn), kDrawnTolerance);
}
BENCHMARK(BM_GatherStaticCulledListed)->Name("BM_StillGather/opengl")->Arg(10000);

// Every mesh and material already uploaded, as in a running level.
class BenchTables final : public kx::vk::GatherTables {
public:
    const kx::vk::GatherMesh* FindMesh(const kx::Mesh& mesh) const override {
        const auto it = meshes.find(mesh.id);
        return it == meshes.end() ? nullptr : &it->second;
    }
    const kx::vk::GatherMesh* MeshFor(const std::shared_ptr<kx::Mesh>& shared) override {
        const kx::Mesh& mesh = *shared;
        kx::vk::GatherMesh& m = meshes[mesh.id];
        m.indexCount = static_cast<uint32_t>(mesh.indices.size());
        m.vertexOffset = static_cast<int32_t>(mesh.id * 1000);
        return &m;
    }
    int32_t FindMaterial(const kx::Material* m) const override {
        const auto it = materials.find(m);
        return m ? (it == materials.end() ? -1 : it->second) : 0;
    }
    uint32_t MaterialIndex(const std::shared_ptr<kx::Material>& m) override {
        return m ? static_cast<uint32_t>(
                       materials.try_emplace(m.get(), static_cast<int32_t>(materials.size() + 1)).first->second)
                 : 0u;
    }
    std::unordered_map<uint64_t, kx::vk::GatherMesh> meshes;
    std::unordered_map<const kx::Material*, int32_t> materials;
};

void VkGatherStatic(benchmark::State& state, bool culling) {
    Level level(static_cast<int>(state.range(0)));
    kx::vk::SceneGather g;
    BenchTables tables;
    kx::vk::GatherView view;
    kx::FrustumPlanes(level.camera.ProjectionMatrix(16.0f / 9.0f) * level.camera.ViewMatrix(), view.planes);
    kx::vk::GatherOptions options;
    options.skipUnseen = culling;
    const auto call = [&] {
        ++g.frame;
        g.Run(level.scene, level.camera, view, options, tables);
        benchmark::DoNotOptimize(g.opaque.data());
    };
    for (int i = 0; i < kWarmCalls; ++i) call();
    for (auto _ : state) call();
    state.counters["drawn"] = double(g.opaque.size());
    state.SetItemsProcessed(state.iterations() * state.range(0));
    if (culling)
        bench::SameWork(state, "StillGather/" + std::to_string(state.range(0)), static_cast<double>(g.opaque.size()),
                        kDrawnTolerance);
}
// With view culling (the engine's default), paired with the OpenGL frame's gathering; and without.
void BM_VkGatherStatic(benchmark::State& state) { VkGatherStatic(state, true); }
void BM_VkGatherStaticUnculled(benchmark::State& state) { VkGatherStatic(state, false); }
BENCHMARK(BM_VkGatherStatic)->Name("BM_StillGather/vulkan")->Arg(10000);
BENCHMARK(BM_VkGatherStaticUnculled)->Arg(10000);

void BM_GatherMoving(benchmark::State& state) {
    Level level(static_cast<int>(state.range(0)));
    kx::DrawGather g;
    float x = 0.0f;
    for (auto _ : state) {
        state.PauseTiming();
        x += 0.01f;
        for (size_t i = 0; i < level.props.size(); i += 10)
            level.scene.registry.get<kx::Transform>(level.props[i]).position.y = x;
        level.scene.UpdateWorldTransforms();
        state.ResumeTiming();
        ++g.frame;
        g.Gather(level.scene, level.camera);
        benchmark::DoNotOptimize(g.models.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GatherMoving)->Arg(8000);

void BM_GatherRebuild(benchmark::State& state) {
    Level level(static_cast<int>(state.range(0)));
    kx::DrawGather g;
    for (auto _ : state) {
        g.Invalidate();
        ++g.frame;
        g.Gather(level.scene, level.camera);
        g.ClearViewArrays();
        for (kx::DrawItem& it : g.items) it.view_mask = 1u;
        benchmark::DoNotOptimize(g.MainDrawList());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GatherRebuild)->Arg(8000);

} // namespace
