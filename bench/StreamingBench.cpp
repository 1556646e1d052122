// Streaming one cell of 20,000 triangles with a 1024 x 1024 texture: PrepareGltf on a worker
// against Assimp's import of the same file (alone, and with its picture decoded as the engine
// decodes it: the same work), the main-thread build of the prepared cell, and the
// placing of 20,000 forest instances against a hand loop that emplaces the same components.
#include <benchmark/benchmark.h>

#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <stb_image.h>
#include <stb_image_write.h>

#include "gameplay/Forest.h"
#include "physics/PhysicsWorld.h"
#include "platform/Platform.h"
#include "render_data/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/Loader.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptSystem.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kSide = 100;          // quads a side: 20,000 triangles
constexpr int kTexture = 1024;
constexpr uint32_t kTrees = 20000;

const fs::path kDir = fs::temp_directory_path() / "kx_streaming_bench";

void Pad(std::vector<uint8_t>& b) {
    while (b.size() % 4) b.push_back(0);
}

// A binary glTF: a grid of kSide x kSide quads with normals and UVs, textured by a noisy PNG.
std::string WriteCell(bool textured, const char* name, int bodies = 0) {
    std::vector<float> vertices;   // position, normal, uv
    for (int z = 0; z <= kSide; ++z)
        for (int x = 0; x <= kSide; ++x) {
            const float h = 0.2f * float((x * 7 + z * 13) % 5);
            vertices.insert(vertices.end(), {x * 0.64f, h, -z * 0.64f, 0, 1, 0, x / float(kSide), z / float(kSide)});
        }
    std::vector<uint32_t> indices;
    for (int z = 0; z < kSide; ++z)
        for (int x = 0; x < kSide; ++x) {
            const uint32_t a = uint32_t(z * (kSide + 1) + x), b = a + 1, c = a + uint32_t(kSide + 1), d = c + 1;
            indices.insert(indices.end(), {a, c, b, b, c, d});
        }
    std::vector<uint8_t> pixels(size_t(kTexture) * kTexture * 4);
    for (size_t k = 0; k < pixels.size(); ++k) pixels[k] = uint8_t((k * 2654435761u) >> 24);
    std::vector<uint8_t> png;
    stbi_write_png_to_func([](void* ctx, void* data, int size) {
        auto* out = static_cast<std::vector<uint8_t>*>(ctx);
        out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    }, &png, kTexture, kTexture, 4, pixels.data(), kTexture * 4);

    std::vector<uint8_t> bin(vertices.size() * 4);
    std::memcpy(bin.data(), vertices.data(), bin.size());
    const size_t indexAt = bin.size();
    bin.resize(indexAt + indices.size() * 4);
    std::memcpy(bin.data() + indexAt, indices.data(), indices.size() * 4);
    const size_t imageAt = bin.size();
    bin.insert(bin.end(), png.begin(), png.end());
    Pad(bin);
    const size_t count = vertices.size() / 8;
    json doc;
    doc["asset"] = {{"version", "2.0"}};
    doc["buffers"] = json::array({{{"byteLength", bin.size()}}});
    doc["bufferViews"] = json::array({{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", indexAt}, {"byteStride", 32}},
                                      {{"buffer", 0}, {"byteOffset", indexAt}, {"byteLength", indices.size() * 4}},
                                      {{"buffer", 0}, {"byteOffset", imageAt}, {"byteLength", png.size()}}});
    doc["accessors"] = json::array(
        {{{"bufferView", 0}, {"byteOffset", 0}, {"componentType", 5126}, {"count", count}, {"type", "VEC3"},
          {"min", {0, 0, -kSide * 0.64f}}, {"max", {kSide * 0.64f, 0.8f, 0}}},
         {{"bufferView", 0}, {"byteOffset", 12}, {"componentType", 5126}, {"count", count}, {"type", "VEC3"}},
         {{"bufferView", 0}, {"byteOffset", 24}, {"componentType", 5126}, {"count", count}, {"type", "VEC2"}},
         {{"bufferView", 1}, {"componentType", 5125}, {"count", indices.size()}, {"type", "SCALAR"}}});
    if (textured) {
        doc["images"] = json::array({{{"bufferView", 2}, {"mimeType", "image/png"}}});
        doc["textures"] = json::array({{{"source", 0}}});
        doc["materials"] =
            json::array({{{"name", "Ground"}, {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}});
    } else {
        doc["materials"] = json::array({{{"name", "Ground"}}});
    }
    doc["meshes"] = json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", 0}, {"NORMAL", 1}, {"TEXCOORD_0", 2}}},
                                                                 {"indices", 3}, {"material", 0}}})}}});
    doc["nodes"] = json::array({{{"name", "Ground"}, {"mesh", 0}}});
    doc["scenes"] = json::array({{{"nodes", {0}}}});
    // With bodies: the ground and copies of it beside, each a static body of its triangles.
    for (int b = 0; b < bodies; ++b) {
        if (b == 0) doc["nodes"][0]["extras"] = {{"kx_body", "static"}};
        else doc["nodes"].push_back({{"name", "Ground." + std::to_string(b)}, {"mesh", 0},
                                     {"translation", {0.0, -2.0 * b, 0.0}}, {"extras", {{"kx_body", "static"}}}});
        if (b > 0) doc["scenes"][0]["nodes"].push_back(b);
    }
    doc["scene"] = 0;
    std::string text = doc.dump();
    while (text.size() % 4) text.push_back(' ');
    std::vector<uint8_t> glb;
    auto put32 = [&glb](uint32_t v) { glb.insert(glb.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
    put32(0x46546C67);
    put32(2);
    put32(uint32_t(12 + 8 + text.size() + 8 + bin.size()));
    put32(uint32_t(text.size()));
    put32(0x4E4F534A);
    glb.insert(glb.end(), text.begin(), text.end());
    put32(uint32_t(bin.size()));
    put32(0x004E4942);
    glb.insert(glb.end(), bin.begin(), bin.end());
    fs::create_directories(kDir);
    const fs::path path = kDir / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(glb.data()), std::streamsize(glb.size()));
    return path.string();
}

// The engine's memory policy, which every run sets at its start, for every benchmark and both sides.
const bool kEngineMemoryPolicy = [] {
    kx::platform::KeepFreedMemoryForReuse();
    return true;
}();

const std::string& CellPath() {
    static const std::string path = [] {
        kx::GlRendererActive = false;
        return WriteCell(true, "cell_0_0.glb");
    }();
    return path;
}

// The same cell whose ground and seven copies of it are static bodies of their triangles.
const std::string& BodiesCellPath() {
    static const std::string path = WriteCell(true, "cell_bodies.glb", 8);
    return path;
}

// The same cell without its texture: the mesh work alone.
const std::string& BareCellPath() {
    static const std::string path = WriteCell(false, "cell_bare.glb");
    return path;
}

void BM_PrepareGltfOnAWorker(benchmark::State& state) {
    const std::string& path = state.range(0) ? CellPath() : BareCellPath();
    for (auto _ : state) {
        auto prepared = std::async(std::launch::async, [&] { return kx::PrepareGltf(path); }).get();
        if (!prepared) state.SkipWithError("the cell didn't prepare");
        benchmark::DoNotOptimize(prepared);
    }
}
BENCHMARK(BM_PrepareGltfOnAWorker)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: Assimp's import of the same file, triangulating only (it keeps an embedded picture
// encoded, where the engine decodes it).
void BM_AssimpImportFile(benchmark::State& state) {
    const std::string& path = state.range(0) ? CellPath() : BareCellPath();
    for (auto _ : state) {
        const aiScene* scene = aiImportFile(path.c_str(), aiProcess_Triangulate);
        if (!scene) state.SkipWithError("Assimp didn't import the cell");
        benchmark::DoNotOptimize(scene);
        aiReleaseImport(scene);
    }
}
BENCHMARK(BM_AssimpImportFile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work on both sides: Assimp's import with its embedded pictures decoded to pixels by the
// decoder the engine uses, as a game must before it draws them. The pictures' pixel count is
// checked against the cell's one texture.
void BM_AssimpImportAndDecode(benchmark::State& state) {
    const std::string& path = CellPath();
    for (auto _ : state) {
        const aiScene* scene = aiImportFile(path.c_str(), aiProcess_Triangulate);
        if (!scene) state.SkipWithError("Assimp didn't import the cell");
        size_t pixels = 0;
        for (unsigned t = 0; scene && t < scene->mNumTextures; ++t) {
            const aiTexture* texture = scene->mTextures[t];
            if (texture->mHeight != 0) continue;   // already pixels
            int w = 0, h = 0, channels = 0;
            stbi_uc* decoded = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(texture->pcData),
                                                     static_cast<int>(texture->mWidth), &w, &h, &channels, 4);
            if (decoded) pixels += size_t(w) * size_t(h);
            stbi_image_free(decoded);
        }
        if (pixels != size_t(kTexture) * kTexture) state.SkipWithError("the cell's picture didn't decode");
        benchmark::DoNotOptimize(scene);
        aiReleaseImport(scene);
    }
}
BENCHMARK(BM_AssimpImportAndDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The main thread's share: building the prepared cell under its root (the Part's 8 ms line);
// with 1, the cell whose eight grounds are bodies, in a physics world that makes them.
void BM_SpawnPreparedCell(benchmark::State& state) {
    const auto prepared = kx::PrepareGltf(state.range(0) ? BodiesCellPath() : CellPath());
    kx::Scene scene;
    kx::PhysicsWorld physics;
    kx::GameContext context;
    context.scene = &scene;
    if (state.range(0)) {
        physics.BuildLevel(scene);  // the level's world, empty, that the cell's bodies join
        context.physics = &physics;
    }
    kx::ScriptSystem scripts;
    scripts.Start(context);
    for (auto _ : state) {
        const entt::entity root = scripts.SpawnPreparedModel(prepared, "Cell cell_0_0", true);
        if (root == entt::null) state.SkipWithError("the cell didn't build");
        state.PauseTiming();
        state.counters["bodies"] = double(physics.BodyCount());
        scripts.DestroyEntity(root);
        state.ResumeTiming();
    }
    scripts.Stop();
}
BENCHMARK(BM_SpawnPreparedCell)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- forests

std::string WriteForest() {
    const float tri[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::ofstream(kDir / "tri.bin", std::ios::binary).write(reinterpret_cast<const char*>(tri), sizeof(tri));
    json doc;
    doc["asset"] = {{"version", "2.0"}};
    doc["buffers"] = json::array({{{"byteLength", 36}, {"uri", "tri.bin"}}});
    doc["bufferViews"] = json::array({{{"buffer", 0}, {"byteLength", 36}}});
    doc["accessors"] = json::array({{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"},
                                     {"min", {0, 0, 0}}, {"max", {1, 1, 0}}}});
    doc["meshes"] = json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", 0}}}}})}}});
    doc["nodes"] = json::array({{{"name", "KXForest_Pine"}, {"mesh", 0}, {"extras", {{"kx_body", "none"}}}}});
    doc["scenes"] = json::array({{{"nodes", {0}}}});
    doc["scene"] = 0;
    std::ofstream(kDir / "trees.gltf") << doc.dump();
    std::string b = "KXFOREST";
    auto put = [&b](const void* p, size_t n) { b.append(static_cast<const char*>(p), n); };
    const int32_t version = 1;
    const uint32_t names = 1, count = kTrees;
    put(&version, 4);
    put(&names, 4);
    const uint16_t length = 13;
    put(&length, 2);
    put("KXForest_Pine", 13);
    put(&count, 4);
    for (uint32_t r = 0; r < kTrees; ++r) {
        const uint32_t tree = 0;
        const float t[10] = {float(r % 141) * 3.0f, 0, -float(r / 141) * 3.0f, 0, 0, 0, 1, 1, 1, 1};
        put(&tree, 4);
        put(t, 40);
    }
    std::ofstream(kDir / "trees.kxf", std::ios::binary) << b;
    return (kDir / "trees.gltf").string();
}

void BM_ReadForestInstances(benchmark::State& state) {
    const std::string library = WriteForest();
    kx::Scene scene;
    for (auto _ : state) {
        state.PauseTiming();
        scene.registry.clear();
        const entt::entity anchor = scene.CreateEntity("Forest cell_0_0");
        kx::ForestRequest request;
        request.entity = anchor;
        request.library = library;
        request.forest = (kDir / "trees.kxf").string();
        kx::LoadForestLibrary(scene, library);   // built once, as for every cell after the first
        state.ResumeTiming();
        kx::ReadForestInstances(scene, {request});
    }
    state.counters["trees"] = double(scene.registry.storage<kx::ForestTree>().size());
}
BENCHMARK(BM_ReadForestInstances)->Unit(benchmark::kMillisecond);

// The peer: the same entities and components emplaced by a hand loop from records in memory.
void BM_HandLoopEmplacingTrees(benchmark::State& state) {
    kx::Scene scene;
    kx::MeshRenderer renderer;
    for (auto _ : state) {
        state.PauseTiming();
        scene.registry.clear();
        const entt::entity anchor = scene.CreateEntity("Forest cell_0_0");
        state.ResumeTiming();
        for (uint32_t r = 0; r < kTrees; ++r) {
            kx::Transform t;
            t.position = glm::vec3(float(r % 141) * 3.0f, 0, -float(r / 141) * 3.0f);
            const entt::entity e = scene.CreateEntity("Pine.0_0." + std::to_string(r), t);
            scene.registry.emplace<kx::Parent>(e, kx::Parent{anchor});
            scene.registry.emplace<kx::FixedTransform>(e);
            scene.registry.emplace<kx::FixedTransformDirty>(e);
            scene.registry.emplace<kx::MeshRenderer>(e, renderer);
            scene.registry.emplace<kx::ForestTree>(e);
        }
    }
}
BENCHMARK(BM_HandLoopEmplacingTrees)->Unit(benchmark::kMillisecond);

} // namespace
