// Loading a level against the floor of the same work: the floor reads the file, parses it with
// tinygltf and decodes its images with stb_image (four channels, as the engine asks); the engine
// loads it into a fresh scene with images decoded on the CPU (no OpenGL context, not a headless
// run), and drops it again. Both run in this process, one after the other, on Blender-made
// levels of 100k, 1M and 2M triangles with a 1024 x 1024 texture ("bench_levels" makes them).
//
//   cmake --build build-bench --target bench_levels bench_LevelLoadBench
//   bench/ratios.py build-bench/bench/bench_LevelLoadBench quillmoor floor
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "GltfFloor.h"
#include "render_data/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"

namespace {

namespace fs = std::filesystem;

std::string LevelsFolder() {
    if (const char* folder = std::getenv("KX_LOAD_LEVELS")) return folder;
    return KX_BENCH_LEVELS_DIR;
}

void Floor(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        tinygltf::Model model;
        std::string err;
        if (!gltffloor::ParseWhole(path, model, err)) {
            state.SkipWithError(("the floor can't parse " + path + ": " + err).c_str());
            break;
        }
        benchmark::DoNotOptimize(model.images.data());
    }
}

void Engine(benchmark::State& state, const std::string& path) {
    kx::GlRendererActive = false;  // no context here: pixels stay on the CPU
    kx::HeadlessRun = false;       // images are decoded, as a run that draws decodes them
    for (auto _ : state) {
        kx::Scene scene;
        if (!kx::LoadLevel(scene, path)) {
            state.SkipWithError(("the engine can't load " + path).c_str());
            break;
        }
        benchmark::DoNotOptimize(&scene);
    }
}

const int registered = [] {
    for (const char* size : {"100k", "1M", "2M"}) {
        const std::string path = (fs::path(LevelsFolder()) / (std::string("level_") + size + ".glb")).string();
        auto floor = benchmark::RegisterBenchmark((std::string("level/floor/") + size).c_str(),
                                                  [path](benchmark::State& s) { Floor(s, path); });
        auto engine = benchmark::RegisterBenchmark((std::string("level/quillmoor/") + size).c_str(),
                                                   [path](benchmark::State& s) { Engine(s, path); });
        for (auto* b : {floor, engine}) b->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

} // namespace
