// A headless level start against its floor, on a Blender-made town of 300 meshes (a ground,
// 249 buildings that become static bodies with Bullet mesh trees and 50 barrels that become
// dynamic bodies with convex hulls; bench/make_town_level.py). The engine loads the level into a
// fresh scene as a headless run does and builds its physics world (LevelStart/quillmoor); the
// floor reads the file, parses it with tinygltf, decodes its image with stb_image and builds the
// same Bullet trees and hulls from the meshes' own points on 15 threads (LevelStart/floor).
//
//   cmake --build build --target bench_town_level bench_LevelStartBench
//   bench/ratios.py build/bench/bench_LevelStartBench quillmoor floor
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <btBulletCollisionCommon.h>
#include <LinearMath/btConvexHullComputer.h>

#include "GltfFloor.h"
#include "physics/PhysicsWorld.h"
#include "render/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"


namespace {


constexpr int kFloorThreads = 15;

std::string TownPath() {
    if (const char* path = std::getenv("KX_TOWN_LEVEL")) return path;
    return std::string(KX_BENCH_LEVELS_DIR) + "/town_300.glb";
}

// One accessor's elements as floats or indices (tightly packed or strided).
const unsigned char* AccessorData(const tinygltf::Model& model, const tinygltf::Accessor& a, size_t& stride,
                                  size_t element) {
    const tinygltf::BufferView& view = model.bufferViews[size_t(a.bufferView)];
    stride = view.byteStride ? view.byteStride : element;
    return model.buffers[size_t(view.buffer)].data.data() + view.byteOffset + a.byteOffset;
}

// The meshes' points and triangles, and whether each is a dynamic body's (a hull) or a static
// one's (a mesh tree).
struct FloorMesh {
    std::vector<btVector3> points;
    std::vector<int> indices;
    bool hull = false;
};

std::vector<FloorMesh> Meshes(const tinygltf::Model& model) {
    std::vector<FloorMesh> out;
    for (const tinygltf::Node& node : model.nodes) {
        if (node.mesh < 0) continue;
        FloorMesh m;
        m.hull = node.extras.Has("kx_body") && node.extras.Get("kx_body").Get<std::string>() == "dynamic";
        for (const tinygltf::Primitive& p : model.meshes[size_t(node.mesh)].primitives) {
            const int base = static_cast<int>(m.points.size());
            const tinygltf::Accessor& pa = model.accessors[size_t(p.attributes.at("POSITION"))];
            size_t stride = 0;
            const unsigned char* pd = AccessorData(model, pa, stride, 12);
            for (size_t i = 0; i < pa.count; ++i) {
                const float* f = reinterpret_cast<const float*>(pd + i * stride);
                m.points.emplace_back(f[0], f[1], f[2]);
            }
            const tinygltf::Accessor& ia = model.accessors[size_t(p.indices)];
            const size_t size = ia.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT ? 4 : 2;
            const unsigned char* id = AccessorData(model, ia, stride, size);
            for (size_t i = 0; i < ia.count; ++i)
                m.indices.push_back(base + (size == 4 ? int(*reinterpret_cast<const std::uint32_t*>(id + i * stride))
                                                      : int(*reinterpret_cast<const std::uint16_t*>(id + i * stride))));
        }
        out.push_back(std::move(m));
    }
    return out;
}

// A mesh's Bullet shape as the engine's collider holds it: the quantized tree of its triangles,
// or the hull of its points and the hull moved in by its rounding.
struct FloorShape {
    std::unique_ptr<btTriangleIndexVertexArray> triangles;
    std::unique_ptr<btCollisionShape> shape;
};

FloorShape Build(FloorMesh& m) {
    FloorShape s;
    if (!m.hull) {
        s.triangles = std::make_unique<btTriangleIndexVertexArray>(
            static_cast<int>(m.indices.size() / 3), m.indices.data(), 3 * static_cast<int>(sizeof(int)),
            static_cast<int>(m.points.size()), &m.points[0].m_floats[0], static_cast<int>(sizeof(btVector3)));
        s.shape = std::make_unique<btBvhTriangleMeshShape>(s.triangles.get(), true);
        return s;
    }
    btConvexHullComputer hull, shrunk;
    hull.compute(&m.points[0].m_floats[0], sizeof(btVector3), static_cast<int>(m.points.size()), 0.0f, 0.0f);
    shrunk.compute(&m.points[0].m_floats[0], sizeof(btVector3), static_cast<int>(m.points.size()), 0.04f, 0.5f);
    auto shape = std::make_unique<btConvexHullShape>();
    for (int i = 0; i < shrunk.vertices.size(); ++i) shape->addPoint(shrunk.vertices[i], false);
    shape->recalcLocalAabb();
    s.shape = std::move(shape);
    return s;
}

void Floor(benchmark::State& state) {
    const std::string path = TownPath();
    for (auto _ : state) {
        tinygltf::Model model;
        std::string err;
        if (!gltffloor::ParseWhole(path, model, err)) {
            state.SkipWithError(("the floor can't parse " + path + ": " + err).c_str());
            break;
        }
        std::vector<FloorMesh> meshes = Meshes(model);
        std::vector<FloorShape> shapes(meshes.size());
        std::atomic<size_t> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kFloorThreads; ++t)
            threads.emplace_back([&] {
                for (size_t i; (i = next.fetch_add(1)) < meshes.size();) shapes[i] = Build(meshes[i]);
            });
        for (std::thread& t : threads) t.join();
        benchmark::DoNotOptimize(shapes.data());
        state.PauseTiming();  // dropping it is not timed, as the engine's isn't
        shapes.clear();
        meshes.clear();
        model = tinygltf::Model();
        state.ResumeTiming();
    }
}

void Engine(benchmark::State& state) {
    kx::GlRendererActive = false;
    kx::HeadlessRun = true;
    const std::string path = TownPath();
    double load = 0.0, build = 0.0;  // seconds in all, for the two counters
    for (auto _ : state) {
        auto scene = std::make_unique<kx::Scene>();
        auto world = std::make_unique<kx::PhysicsWorld>();
        const auto start = std::chrono::steady_clock::now();
        if (!kx::LoadLevel(*scene, path)) {
            state.SkipWithError(("the engine can't load " + path).c_str());
            break;
        }
        const auto loaded = std::chrono::steady_clock::now();
        world->BuildLevel(*scene);
        load += std::chrono::duration<double>(loaded - start).count();
        build += std::chrono::duration<double>(std::chrono::steady_clock::now() - loaded).count();
        benchmark::DoNotOptimize(world.get());
        state.PauseTiming();
        world.reset();
        scene.reset();
        state.ResumeTiming();
    }
    // Where the start's time goes: the level's load, and the physics world's build.
    state.counters["load_ms"] = benchmark::Counter(1e3 * load / double(state.iterations()));
    state.counters["physics_ms"] = benchmark::Counter(1e3 * build / double(state.iterations()));
}

BENCHMARK(Engine)->Name("LevelStart/quillmoor")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Floor)->Name("LevelStart/floor")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
