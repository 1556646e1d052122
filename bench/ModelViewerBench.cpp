// The model viewer's search and stage against hand-written floors of the same work.
// `search/engine` is FindModels over a generated tree of 20,000 small .glb files in 100 folders,
// half of them skinned characters; `search/floor` walks the same tree by hand, opening each .glb,
// reading its JSON chunk and parsing it with nlohmann-json. `stage/engine` loads the town level
// (the castle's stand-in: 300 meshes) and sets up the viewer's stage around it (sun, idle clip,
// counts, framing, floor); `stage/floor` is the level's load alone. The renderers' per-level data
// and the window are left out: they need a GPU.
//
//   cmake --build build --target bench_town_level bench_ModelViewerBench
//   bench/ratios.py build/bench/bench_ModelViewerBench engine floor
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "viewer/ModelSearch.h"
#include "viewer/ViewerStage.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 20000, kFolders = 100;

// A .glb of one mesh node, skinned to a two-bone chain for a character, else a plain prop.
std::string SmallGlb(bool character, int n) {
    nlohmann::json gltf = {{"asset", {{"version", "2.0"}}}, {"scene", 0}};
    gltf["nodes"] = {{{"name", "Body" + std::to_string(n)}, {"mesh", 0}}};
    gltf["meshes"] = {{{"primitives", {{{"attributes", {{"POSITION", 0}}}}}}}};
    gltf["accessors"] = {{{"componentType", 5126}, {"count", 3}, {"type", "VEC3"}}};
    if (character) {
        gltf["nodes"][0]["skin"] = 0;
        gltf["nodes"].push_back({{"name", "Hips"}, {"children", {2}}});
        gltf["nodes"].push_back({{"name", "Spine"}});
        gltf["skins"] = {{{"joints", {1, 2}}}};
        gltf["scenes"] = {{{"nodes", {0, 1}}}};
    } else {
        gltf["scenes"] = {{{"nodes", {0}}}};
    }
    std::string json = gltf.dump();
    while (json.size() % 4) json += ' ';
    auto u32 = [](std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    std::string glb = "glTF";
    u32(glb, 2);
    u32(glb, static_cast<uint32_t>(12 + 8 + json.size()));
    u32(glb, static_cast<uint32_t>(json.size()));
    glb += "JSON" + json;
    return glb;
}

const fs::path& ModelTree() {
    static const fs::path root = [] {
        const fs::path folder = fs::temp_directory_path() / ("kx_viewer_bench_" + std::to_string(::getpid()));
        for (int i = 0; i < kFiles; ++i) {
            const fs::path dir = folder / ("group" + std::to_string(i % kFolders));
            if (i < kFolders) fs::create_directories(dir);
            std::ofstream(dir / ("model" + std::to_string(i) + ".glb"), std::ios::binary) << SmallGlb(i % 2 == 0, i);
        }
        return folder;
    }();
    return root;
}

struct RemoveTree {
    ~RemoveTree() {
        std::error_code ec;
        fs::remove_all(fs::temp_directory_path() / ("kx_viewer_bench_" + std::to_string(::getpid())), ec);
    }
} removeTree;

void SearchEngine(benchmark::State& state) {
    const fs::path& root = ModelTree();
    for (auto _ : state) {
        std::vector<kx::ModelFile> models = kx::FindModels(root, true);
        if (models.size() != kFiles) state.SkipWithError("the search missed models");
        benchmark::DoNotOptimize(models.data());
    }
}

// The floor: every .glb opened, its JSON chunk read and parsed, its skins counted.
void SearchFloor(benchmark::State& state) {
    const fs::path& root = ModelTree();
    for (auto _ : state) {
        size_t files = 0, skinned = 0;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
            if (entry.path().extension() != ".glb") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            unsigned char header[20];
            in.read(reinterpret_cast<char*>(header), sizeof header);
            uint32_t length = 0;
            std::memcpy(&length, header + 12, 4);
            std::string text(length, '\0');
            in.read(text.data(), length);
            const nlohmann::json gltf = nlohmann::json::parse(text, nullptr, false);
            skinned += gltf.contains("skins") ? 1 : 0;
            ++files;
        }
        if (files != kFiles || skinned != kFiles / 2) state.SkipWithError("the walk missed models");
        benchmark::DoNotOptimize(skinned);
    }
}

std::string TownLevel() {
    if (const char* level = std::getenv("KX_VIEWER_BENCH_LEVEL")) return level;
    return KX_BENCH_LEVELS_DIR "/town_300.glb";
}

void StageEngine(benchmark::State& state) {
    kx::GlRendererActive = false;
    for (auto _ : state) {
        kx::Scene scene;
        if (!kx::LoadLevel(scene, TownLevel())) {
            state.SkipWithError(("can't load " + TownLevel()).c_str());
            break;
        }
        kx::ViewerStageState stage;
        kx::Camera camera;
        kx::SetUpStage(stage, scene, camera, false, false);
        kx::MeasureStage(stage, scene, camera);
        benchmark::DoNotOptimize(stage.model_radius);
    }
}

void StageFloor(benchmark::State& state) {
    kx::GlRendererActive = false;
    for (auto _ : state) {
        kx::Scene scene;
        if (!kx::LoadLevel(scene, TownLevel())) {
            state.SkipWithError(("can't load " + TownLevel()).c_str());
            break;
        }
        benchmark::DoNotOptimize(&scene);
    }
}

BENCHMARK(SearchEngine)->Name("search/engine")->Unit(benchmark::kMillisecond);
BENCHMARK(SearchFloor)->Name("search/floor")->Unit(benchmark::kMillisecond);
BENCHMARK(StageEngine)->Name("stage/engine")->Unit(benchmark::kMillisecond);
BENCHMARK(StageFloor)->Name("stage/floor")->Unit(benchmark::kMillisecond);

}  // namespace
