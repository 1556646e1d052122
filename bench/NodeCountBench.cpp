// Loading in proportion to the file: a level of N flat nodes that share one mesh, and clearing a
// scene of N entities of one name, at 10k, 100k and 1M. Both must grow linearly (at most 12x
// from 100k to 1M). A load makes at most 262,144 entities (the loader's cap), so the 1M level
// is parsed and walked whole but makes that many.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "render_data/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace {

namespace fs = std::filesystem;

// One triangle as a data URI, and N root nodes that all draw it.
std::string FlatLevel(std::int64_t nodes) {
    const fs::path path = fs::temp_directory_path() /
                          ("kx_bench_flat_" + std::to_string(nodes) + "_" + std::to_string(getpid()) + ".gltf");
    if (fs::exists(path)) return path.string();
    std::ofstream out(path);
    out << R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":36,"uri":"data:application/octet-stream;base64,)"
        << "AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA" << R"("}],)"
        << R"("bufferViews":[{"buffer":0,"byteLength":36}],)"
        << R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}],)"
        << R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],"nodes":[)";
    for (std::int64_t i = 0; i < nodes; ++i) out << (i ? ",{\"mesh\":0}" : "{\"mesh\":0}");
    out << R"(],"scenes":[{"nodes":[)";
    for (std::int64_t i = 0; i < nodes; ++i) out << (i ? "," : "") << i;
    out << R"(]}],"scene":0})";
    return path.string();
}

// A load makes one entity a node up to the loader's cap; anything else times other work.
void CheckEntitiesMade(benchmark::State& state, const std::string& path) {
    kx::Scene scene;
    kx::LoadLevel(scene, path);
    const size_t made = scene.registry.storage<kx::Transform>().size();
    const size_t wanted = std::min<size_t>(static_cast<size_t>(state.range(0)), kx::kMaxEntitiesPerLoad);
    if (made != wanted)
        state.SkipWithError(("the level made " + std::to_string(made) + " entities, not " + std::to_string(wanted)).c_str());
}

void BM_LoadFlatLevel(benchmark::State& state) {
    kx::GlRendererActive = false;
    kx::HeadlessRun = true;
    const std::string path = FlatLevel(state.range(0));
    for (auto _ : state) {
        kx::Scene scene;
        benchmark::DoNotOptimize(kx::LoadLevel(scene, path));
        state.PauseTiming();  // the scene goes with its destructor, measured by the clear below
        scene.Clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    CheckEntitiesMade(state, path);
}

void BM_ClearSceneOfOneName(benchmark::State& state) {
    size_t kept = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kx::Scene scene;
        for (std::int64_t i = 0; i < state.range(0); ++i) scene.CreateEntity("Node");
        state.ResumeTiming();
        scene.Clear();
        kept += scene.registry.storage<kx::Transform>().size();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    if (kept) state.SkipWithError("the cleared scene kept entities");
}

} // namespace

BENCHMARK(BM_LoadFlatLevel)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ClearSceneOfOneName)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
