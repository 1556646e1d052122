// Draw gathering on the CPU: a level of a few thousand static props whose set of drawn things
// does not change (the common frame: only the key comparison and copies), one where a tenth of
// the props move every frame, and the rebuild after a structural change.
#include <benchmark/benchmark.h>

#include <memory>

#include "render/GlDrawList.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/Scene.h"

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
BENCHMARK(BM_GatherStatic)->Arg(1000)->Arg(8000);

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
