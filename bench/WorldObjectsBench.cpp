// Spawning a 200-node model into a running level from the prepared-model cache against reading
// and preparing it for every spawn (each spawn also finishes its tree; removing it again between
// spawns is left out of the time), for
// a model of bare boxes and for the same boxes with a 512 x 512 texture; and find_all over
// growing numbers of named entities (the time per entity should stay flat).
//
//   bench/ratios.py build/bench/bench_WorldObjectsBench prepared cached --benchmark_filter=Spawn
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "render/GlScreenshot.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"
#include "SameWork.h"

namespace {

namespace fs = std::filesystem;

constexpr int kModelNodes = 200;

// The box's corners, triangles and texture coordinates, the model's buffer.
std::string BoxBytes() {
    std::vector<float> positions, uvs;
    for (int corner = 0; corner < 8; ++corner) {
        for (int axis = 0; axis < 3; ++axis) positions.push_back((corner >> axis) & 1 ? 0.5f : -0.5f);
        uvs.push_back(static_cast<float>(corner & 1));
        uvs.push_back(static_cast<float>((corner >> 1) & 1));
    }
    const std::vector<uint16_t> indices = {0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1,
                                           2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3};
    std::string bytes(reinterpret_cast<const char*>(positions.data()), positions.size() * sizeof(float));
    bytes.append(reinterpret_cast<const char*>(indices.data()), indices.size() * sizeof(uint16_t));
    bytes.append(reinterpret_cast<const char*>(uvs.data()), uvs.size() * sizeof(float));
    return bytes;
}

// A .gltf of `nodes` nodes in a row, each drawing one shared box mesh from model.bin; with
// `textured`, its material samples texture.png.
std::string ModelText(int nodes, bool textured) {
    std::string text = R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [)";
    for (int i = 0; i < nodes; ++i) text += (i ? ", " : "") + std::to_string(i);
    text += "]}], \"nodes\": [";
    for (int i = 0; i < nodes; ++i)
        text += std::string(i ? ", " : "") + "{\"name\": \"Part" + std::to_string(i) + "\", \"mesh\": 0, " +
                "\"translation\": [" + std::to_string(i) + ", 0, 0]}";
    text += R"(], "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "TEXCOORD_0": 2}, "indices": 1)";
    text += textured ? R"(, "material": 0}]}],
      "materials": [{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}],
      "textures": [{"source": 0}], "images": [{"uri": "texture.png"}],)"
                     : "}]}],";
    text += R"(
      "accessors": [{"bufferView": 0, "componentType": 5126, "count": 8, "type": "VEC3",
                     "min": [-0.5, -0.5, -0.5], "max": [0.5, 0.5, 0.5]},
                    {"bufferView": 1, "componentType": 5123, "count": 36, "type": "SCALAR"},
                    {"bufferView": 2, "componentType": 5126, "count": 8, "type": "VEC2"}],
      "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 96},
                      {"buffer": 0, "byteOffset": 96, "byteLength": 72},
                      {"buffer": 0, "byteOffset": 168, "byteLength": 64}],
      "buffers": [{"byteLength": 232, "uri": "model.bin"}]})";
    return text;
}

// A 512 x 512 picture of noise, so its file doesn't compress to nothing.
void WriteTexture(const fs::path& path) {
    constexpr int kSize = 512;
    std::vector<uint8_t> rgb(kSize * kSize * 3);
    uint32_t state = 12345u;
    for (uint8_t& value : rgb) {
        state = state * 1664525u + 1013904223u;
        value = static_cast<uint8_t>(state >> 24);
    }
    kx::WritePngRgb(path.string(), rgb, kSize, kSize, false);
}

struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    fs::path folder = fs::temp_directory_path() / ("kx_world_bench_" + std::to_string(::getpid()));

    Level() {
        kx::GlRendererActive = false;  // meshes stay on the CPU: no GL context here
        fs::create_directories(folder);
        std::ofstream(folder / "model.gltf", std::ios::binary) << ModelText(kModelNodes, false);
        std::ofstream(folder / "textured.gltf", std::ios::binary) << ModelText(kModelNodes, true);
        std::ofstream(folder / "model.bin", std::ios::binary) << BoxBytes();
        WriteTexture(folder / "texture.png");
        context.scene = &scene;
        context.camera = &camera;
        context.level_path = (folder / "level.glb").string();
        scripts.Start(context);
    }
    ~Level() {
        scripts.Stop();
        fs::remove_all(folder);
    }
    kx::ScriptSystem::Impl& host() { return *scripts.impl(); }
};

void SpawnModel(benchmark::State& state, const char* file, bool cached) {
    Level level;
    kx::ScriptSystem::Impl& host = level.host();
    for (auto _ : state) {
        if (!cached) host.recent_models.clear();
        const entt::entity root = host.SpawnModel(file, kx::Transform{}, false, nullptr);
        if (root == entt::null) {
            state.SkipWithError("the model didn't spawn");
            break;
        }
        state.PauseTiming();
        host.DestroyEntityTree(root);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kModelNodes);
    // Both ways make the same objects: the entities one more spawn adds.
    if (!cached) host.recent_models.clear();
    const size_t before = level.scene.registry.storage<kx::Transform>().size();
    host.SpawnModel(file, kx::Transform{}, false, nullptr);
    bench::SameWork(state, std::string("Spawn/") + file,
                    static_cast<long long>(level.scene.registry.storage<kx::Transform>().size() - before));
}

void BM_SpawnModel_cached(benchmark::State& state) { SpawnModel(state, "model.gltf", true); }
void BM_SpawnModel_prepared(benchmark::State& state) { SpawnModel(state, "model.gltf", false); }
void BM_SpawnTextured_cached(benchmark::State& state) { SpawnModel(state, "textured.gltf", true); }
void BM_SpawnTextured_prepared(benchmark::State& state) { SpawnModel(state, "textured.gltf", false); }

// find_all through the script API, over `count` named entities of which ten bear the name.
void BM_FindAll(benchmark::State& state) {
    Level level;
    const int count = static_cast<int>(state.range(0));
    for (int i = 0; i < count; ++i) level.scene.CreateEntity(i % (count / 10) == 0 ? "Target" : "Other");
    lua_State* L = level.host().L();
    luaL_loadstring(L, "return #find_all('Target')");
    const int chunk = lua_gettop(L);
    lua_Integer found = 0;
    for (auto _ : state) {
        lua_pushvalue(L, chunk);
        lua_call(L, 0, 1);
        found = lua_tointeger(L, -1);
        lua_pop(L, 1);
    }
    state.SetItemsProcessed(state.iterations() * count);
    if (found != 10) state.SkipWithError(("find_all found " + std::to_string(found) + " of the ten").c_str());
}

} // namespace

BENCHMARK(BM_SpawnModel_cached)->Name("SpawnModel200/cached")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpawnModel_prepared)->Name("SpawnModel200/prepared")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpawnTextured_cached)->Name("SpawnTexturedModel200/cached")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpawnTextured_prepared)->Name("SpawnTexturedModel200/prepared")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindAll)->Name("FindAll")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
