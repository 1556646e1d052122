// A headless level start against its floor, on a Blender-made town of 300 meshes (a ground,
// 249 buildings that become static bodies with Bullet mesh trees and 50 barrels that become
// dynamic bodies with convex hulls; bench/make_town_level.py). The engine loads the level into a
// fresh scene as a headless run does and builds its physics world (LevelStart/quillmoor); the
// floor reads the file, parses it with tinygltf, decodes its image with stb_image and builds the
// same Bullet trees and hulls from the meshes' own points on 15 threads (LevelStart/floor).
// LevelStart/process is the whole start as a player runs it: quillmoor_player's headless run of
// the town (a bot: no window, silent audio) from the exec to its "First frame" log line, in a
// user folder of its own that an untimed run filled first; its "Loaded" line must name the
// town and the meshes the in-process load makes (KX_START_PLAYER names another player program). Its own_ms counter is the engine's figure for
// the same frame, from its start; the rest is the exec, the dynamic loader and the static
// initialisers.
//
//   cmake --build build --target bench_town_level bench_LevelStartBench quillmoor_player
//   bench/ratios.py build/bench/bench_LevelStartBench quillmoor floor
//   build/bench/bench_LevelStartBench      (LevelStart/process beside LevelStart/quillmoor)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <btBulletCollisionCommon.h>
#include <LinearMath/btConvexHullComputer.h>

#include "GltfFloor.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

extern char** environ;


namespace {


constexpr int kFloorThreads = 15;

// The player program: the build's, or KX_START_PLAYER (another build's, to compare a change).
std::string PlayerPath() {
    if (const char* path = std::getenv("KX_START_PLAYER")) return path;
    return KX_PLAYER;
}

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

// One headless run of the player: the seconds from the exec to its "First frame" line (negative
// when it never came), and its log up to there. A timed run is stopped at that line; the untimed
// one that fills the user folder ends itself after a second, saving what a run saves at exit.
struct PlayerRun {
    double seconds = -1.0;
    std::string log;
};

PlayerRun RunPlayer(const std::string& level, const std::filesystem::path& home, bool untilExit) {
    PlayerRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    std::vector<std::string> env{"HOME=" + home.string(), "KX_USER_DIR=" + (home / "user").string()};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "KX_USER_DIR=", 12) != 0) env.emplace_back(*e);
    const std::string player = PlayerPath();
    std::vector<std::string> args{player, level, "--bot"};
    if (untilExit) args.insert(args.end(), {"--timeout", "1"});
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, player.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return run;
    }
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        run.log.append(buffer, size_t(n));
        if (run.seconds < 0.0 && run.log.find("First frame:") != std::string::npos) {
            run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!untilExit) break;
        }
    }
    if (!untilExit) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    return run;
}

// The meshes an in-process load of the level makes, as the "Loaded" line counts them.
size_t LoadedMeshes(const std::string& path) {
    kx::Scene scene;
    if (!kx::LoadLevel(scene, path)) return 0;
    return scene.registry.storage<kx::MeshRenderer>().size();
}

// Why a run's log doesn't show the level the in-process side loads (empty when it does).
std::string DifferentLevel(const std::string& log, const std::string& path, size_t meshes) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex("Loaded (.*): (\\d+) meshes")))
        return "the player loaded no level";
    if (std::filesystem::path(m[1].str()).filename() != std::filesystem::path(path).filename() ||
        std::stoul(m[2].str()) != meshes)
        return "the player loaded " + m[1].str() + " with " + m[2].str() + " meshes, the engine " + path + " with " +
               std::to_string(meshes);
    return {};
}

void Process(benchmark::State& state) {
    kx::GlRendererActive = false;
    kx::HeadlessRun = true;
    const std::string path = TownPath();
    const size_t meshes = LoadedMeshes(path);
    char pattern[] = "/tmp/kx-level-start-XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("no temporary folder for the player's user folder");
        return;
    }
    const std::filesystem::path home(pattern);
    const PlayerRun first = RunPlayer(path, home, true);
    double own = 0.0;
    for (auto _ : state) {
        const PlayerRun run = RunPlayer(path, home, false);
        const std::string different = DifferentLevel(run.log, path, meshes);
        if (run.seconds < 0.0 || !different.empty()) {
            state.SkipWithError((run.seconds < 0.0 ? "the player never told its first frame:\n" + run.log.substr(0, 2000)
                                                   : different).c_str());
            break;
        }
        state.SetIterationTime(run.seconds);
        std::smatch m;
        if (std::regex_search(run.log, m, std::regex("First frame: (\\d+) ms"))) own += std::stod(m[1].str());
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    if (first.seconds < 0.0 && !state.error_occurred()) state.SkipWithError("the untimed run never told its first frame");
    // The engine's own figure: from its start (past the exec and the static initialisers).
    state.counters["own_ms"] = benchmark::Counter(own / double(std::max<benchmark::IterationCount>(1, state.iterations())));
}

BENCHMARK(Engine)->Name("LevelStart/quillmoor")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Floor)->Name("LevelStart/floor")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Process)->Name("LevelStart/process")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

} // namespace
