// The camera's view and projection matrices against the same view made with glm (forward, right
// and up from the same yaw, pitch and roll, then glm::lookAt; glm::perspective); terrain.normal
// without a height grid against the four RayCastAny calls of a hand-made normal estimate; and
// terrain.surface on a 2048 x 2048 splat map once it is cached, against decoding it for every
// call.
//
//   bench/ratios.py build/bench/bench_WorldGlobalsBench quillmoor glm --benchmark_filter=Camera
//   bench/ratios.py build/bench/bench_WorldGlobalsBench quillmoor byhand --benchmark_filter=TerrainNormal
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "physics/PhysicsWorld.h"
#include "render/GlScreenshot.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"
#include "LuaLoop.h"
#include "SameWork.h"

namespace {

namespace fs = std::filesystem;

// Cameras that turn a little every call, so nothing is computed once for all of them.
struct Turning {
    kx::Camera camera;
    float step = 0.0f;
    Turning() {
        camera.position = glm::vec3(3.0f, 1.7f, -2.0f);
        camera.pitch = -12.0f;
        camera.roll = 4.0f;
    }
    // Every input changes, so that neither side can keep part of its work from the last call.
    const kx::Camera& Next() {
        step += 0.001f;
        const float wave = std::fmod(step, 10.0f);
        camera.yaw = -90.0f + step;
        camera.position.x = 3.0f + wave;
        camera.fov = 60.0f + wave;
        camera.near_plane = 0.05f + wave * 0.001f;
        camera.far_plane = 1000.0f - wave;
        return camera;
    }
};

// The same view written with glm: the directions from the angles, then glm::lookAt; and glm's
// projection. Each is one call, as the camera's operations are (an inlined peer would be folded
// into the benchmark's own loop).
[[gnu::noinline]] glm::mat4 GlmView(const kx::Camera& c) {
    const float y = glm::radians(c.yaw), p = glm::radians(c.pitch), r = glm::radians(c.roll);
    const glm::vec3 forward = glm::normalize(glm::vec3(std::cos(y) * std::cos(p), std::sin(p), std::sin(y) * std::cos(p)));
    const glm::vec3 flat(-std::sin(y), 0.0f, std::cos(y));
    const glm::vec3 right = flat * std::cos(r) - glm::cross(flat, forward) * std::sin(r);
    const glm::vec3 up = glm::cross(right, forward);
    return glm::lookAt(c.position, c.position + forward, up);
}

[[gnu::noinline]] glm::mat4 GlmProjection(const kx::Camera& c, float aspect) {
    return glm::perspective(glm::radians(c.fov + c.fov_extra), aspect, c.near_plane, c.far_plane);
}

// The check both sides of a camera pair make after the timing: the matrices of 1,000 fresh turns.
template <class Matrix> void CheckMatrices(benchmark::State& state, const char* pair, Matrix matrix) {
    Turning t;
    bench::Mix mix;
    for (int i = 0; i < 1000; ++i) {
        const glm::mat4 m = matrix(t.Next());
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) mix.Add(m[c][r]);
    }
    bench::SameWork(state, pair, mix.sum, 1e-5);
}

const auto kView = [](const kx::Camera& c) { return c.ViewMatrix(); };
const auto kGlmView = [](const kx::Camera& c) { return GlmView(c); };
const auto kProjection = [](const kx::Camera& c) { return c.ProjectionMatrix(16.0f / 9.0f); };
const auto kGlmProjection = [](const kx::Camera& c) { return GlmProjection(c, 16.0f / 9.0f); };

template <class Matrix> void TimeMatrices(benchmark::State& state, const char* pair, Matrix matrix) {
    Turning t;
    for (auto _ : state) benchmark::DoNotOptimize(matrix(t.Next()));
    CheckMatrices(state, pair, matrix);
}

void BM_ViewMatrix_quillmoor(benchmark::State& state) { TimeMatrices(state, "CameraView", kView); }
void BM_ViewMatrix_glm(benchmark::State& state) { TimeMatrices(state, "CameraView", kGlmView); }
void BM_ProjectionMatrix_quillmoor(benchmark::State& state) { TimeMatrices(state, "CameraProjection", kProjection); }
void BM_ProjectionMatrix_glm(benchmark::State& state) { TimeMatrices(state, "CameraProjection", kGlmProjection); }

// A running level with a 200 m floor whose top is at script z = 0, painted by a 2048 x 2048
// splat map, and its script host.
struct Ground {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::PhysicsWorld physics;
    kx::ScriptSystem scripts;
    fs::path folder = fs::temp_directory_path() / ("kx_globals_bench_" + std::to_string(::getpid()));

    Ground() {
        kx::GlRendererActive = false;
        fs::create_directories(folder);
        constexpr int kSize = 2048;
        std::vector<uint8_t> rgb(size_t(kSize) * kSize * 3);
        uint32_t noise = 12345u;
        for (uint8_t& value : rgb) {
            noise = noise * 1664525u + 1013904223u;
            value = static_cast<uint8_t>(noise >> 24);
        }
        const std::string splat = (folder / "splat.png").string();
        kx::WritePngRgb(splat, rgb, kSize, kSize, false);

        auto material = std::make_shared<kx::Material>();
        material->name = "Meadow";
        material->splat_path = splat;
        material->splat_rect = glm::vec4(-100.0f, -100.0f, 1.0f / 200.0f, 1.0f / 200.0f);
        material->splat_layer_names = {"grass", "rock", "sand", ""};
        kx::Transform t;
        t.position = glm::vec3(0.0f, -0.5f, 0.0f);
        const entt::entity floor = scene.CreateEntity("Floor", t);
        kx::MeshRenderer renderer;
        renderer.parts.push_back(kx::MeshPart{kx::MakeBoxMesh(glm::vec3(100.0f, 0.5f, 100.0f), 1.0f), material});
        scene.registry.emplace<kx::MeshRenderer>(floor, std::move(renderer));
        kx::PhysicsBody body;
        body.shape = kx::BodyShape::Box;
        scene.registry.emplace<kx::PhysicsBody>(floor, body);
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        context.scene = &scene;
        context.camera = &camera;
        context.physics = &physics;
        scripts.Start(context);
    }
    ~Ground() {
        scripts.Stop();
        fs::remove_all(folder);
    }
    kx::ScriptSystem::Impl& host() { return *scripts.impl(); }

    // Calls terrain.<name>(x, y) at points that wander over the floor.
    template <class BeforeEach> void CallTerrain(benchmark::State& state, const char* name, BeforeEach before) {
        lua_State* L = host().L();
        lua_getglobal(L, "terrain");
        lua_getfield(L, -1, name);
        const int function = lua_gettop(L);
        float x = 0.0f;
        for (auto _ : state) {
            before();
            x = std::fmod(x + 0.37f, 180.0f);
            lua_pushvalue(L, function);
            lua_pushnumber(L, x - 90.0f);
            lua_pushnumber(L, 45.0f - x * 0.5f);
            if (lua_pcall(L, 2, 1, 0) != LUA_OK || lua_isnil(L, -1)) {
                state.SkipWithError("the terrain call found nothing");
                break;
            }
            lua_pop(L, 1);
        }
        lua_settop(L, function - 2);
    }
};

// The check both sides of the normal pair make after the timing: the normal at one point of the
// floor, in script axes, within 0.001 (the engine's rays meet the box's top a few micrometres
// apart).
constexpr float kNormalX = -53.0f, kNormalY = 26.5f;

void CheckNormal(benchmark::State& state, const glm::vec3& n) {
    for (int k = 0; k < 3; ++k) bench::SameWork(state, "TerrainNormal/" + std::to_string(k), double(n[k]), 1e-3);
}

void BM_TerrainNormal_quillmoor(benchmark::State& state) {
    Ground ground;
    ground.CallTerrain(state, "normal", [] {});
    lua_State* L = ground.host().L();
    const std::string at = std::to_string(kNormalX) + ", " + std::to_string(kNormalY);
    glm::vec3 n(0.0f);
    const char* axes[] = {"x", "y", "z"};
    for (int k = 0; k < 3; ++k) n[k] = std::stof(bench::LuaResult(L, "", "", "terrain.normal(" + at + ")." + axes[k]));
    CheckNormal(state, n);
}

// The four rays of a normal estimate written by hand, half a metre around the point.
void BM_TerrainNormal_byhand(benchmark::State& state) {
    Ground ground;
    const glm::vec3 down(0.0f, -1.0f, 0.0f);
    float x = 0.0f;
    for (auto _ : state) {
        x = std::fmod(x + 0.37f, 180.0f);
        const float sx = x - 90.0f, sy = 45.0f - x * 0.5f;
        float h[4];
        const glm::vec2 offsets[4] = {{-0.5f, 0.0f}, {0.5f, 0.0f}, {0.0f, -0.5f}, {0.0f, 0.5f}};
        for (int i = 0; i < 4; ++i) {
            const auto hit = ground.physics.RayCastAny(glm::vec3(sx + offsets[i].x, 20000.0f, -(sy + offsets[i].y)), down, 40000.0f);
            h[i] = hit ? hit->point.y : 0.0f;
        }
        benchmark::DoNotOptimize(glm::normalize(glm::vec3(h[0] - h[1], h[2] - h[3], 1.0f)));
    }
    float h[4];
    const glm::vec2 offsets[4] = {{-0.5f, 0.0f}, {0.5f, 0.0f}, {0.0f, -0.5f}, {0.0f, 0.5f}};
    for (int i = 0; i < 4; ++i) {
        const auto hit = ground.physics.RayCastAny(glm::vec3(kNormalX + offsets[i].x, 20000.0f, -(kNormalY + offsets[i].y)), down, 40000.0f);
        h[i] = hit ? hit->point.y : 0.0f;
    }
    CheckNormal(state, glm::normalize(glm::vec3(h[0] - h[1], h[2] - h[3], 1.0f)));
}

// The ray every terrain call without a grid casts, alone.
void BM_GroundRay(benchmark::State& state) {
    Ground ground;
    float x = 0.0f;
    for (auto _ : state) {
        x = std::fmod(x + 0.37f, 180.0f);
        benchmark::DoNotOptimize(
            ground.physics.RayCastAny(glm::vec3(x - 90.0f, 20000.0f, -(45.0f - x * 0.5f)), glm::vec3(0.0f, -1.0f, 0.0f), 40000.0f));
    }
}

void BM_TerrainSurface_cached(benchmark::State& state) {
    Ground ground;
    ground.CallTerrain(state, "surface", [] {});
}

void BM_TerrainSurface_decoded(benchmark::State& state) {
    Ground ground;
    kx::TerrainState& terrain = ground.host().terrain;
    ground.CallTerrain(state, "surface", [&] { terrain.splat_maps.clear(); });
}

} // namespace

BENCHMARK(BM_ViewMatrix_quillmoor)->Name("CameraView/quillmoor");
BENCHMARK(BM_ViewMatrix_glm)->Name("CameraView/glm");
BENCHMARK(BM_ProjectionMatrix_quillmoor)->Name("CameraProjection/quillmoor");
BENCHMARK(BM_ProjectionMatrix_glm)->Name("CameraProjection/glm");
BENCHMARK(BM_TerrainNormal_quillmoor)->Name("TerrainNormal/quillmoor")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TerrainNormal_byhand)->Name("TerrainNormal/byhand")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroundRay)->Name("GroundRay")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TerrainSurface_cached)->Name("TerrainSurface/cached")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TerrainSurface_decoded)->Name("TerrainSurface/decoded")->Iterations(100)->Unit(benchmark::kMicrosecond);
