// Bending a damaged object's 20,000-triangle mesh copy by its 64 dents (ApplyDents: the moves,
// the normals of the moved vertices, the tangents and the upload), beside a hand-written loop
// that moves the same vertices by the same dents.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "SameWork.h"
#include "physics/Damage.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"

namespace {

// The constructor's loop pushes one dent per index, so every DentedCar carries the same 64 in the
// same order. Each benchmark builds its own car and ends by handing the sum of its vertex
// positions to SameWork under the shared name "Dents".
constexpr int kDents = 64;

// The steps build on each other: the entity needs its mesh part before it is made damageable, and
// PrepareMeshes has to run before the benchmarks read meshes[0].rest. The dents come last and are
// written straight into the component.
struct DentedCar {
    kx::Scene scene;
    kx::Damage damage;
    entt::entity car = entt::null;

    DentedCar() {
        kx::GlRendererActive = false;
        car = scene.CreateEntity("Car");
        kx::MeshRenderer renderer;
        renderer.parts.push_back(kx::MeshPart{kx::MakeSphereMesh(1.5f, 100, 100), nullptr});
        scene.registry.emplace<kx::MeshRenderer>(car, std::move(renderer));
        damage.MakeDamageable(scene, car, {});
        scene.UpdateWorldTransforms();
        damage.PrepareMeshes(scene, car);
        kx::Damageable& d = scene.registry.get<kx::Damageable>(car);
        for (int i = 0; i < kDents; ++i) {
            // a turns around the sphere and b tilts up or down. The point is 1.5 from the centre,
            // so normalize never gets a zero vector; i = 0 gives (1.5, 0, 0), pushed along (-1, 0,
            // 0).
            const float a = 0.7f * i, b = 0.37f * i;
            const glm::vec3 at(1.5f * std::cos(a) * std::cos(b), 1.5f * std::sin(b), 1.5f * std::sin(a) * std::cos(b));
            d.dents.push_back(kx::Dent{at, -glm::normalize(at), 0.1f, 0.6f});
        }
    }
};

// Every vertex's place after the dents: what both sides are checked to agree on.
double Places(const std::vector<kx::Vertex>& vertices) {
    bench::Mix mix;
    for (const kx::Vertex& v : vertices)
        for (int k = 0; k < 3; ++k) mix.Add(v.position[k]);
    return mix.sum;
}

void BM_ApplyDents(benchmark::State& state) {
    DentedCar car;
    for (auto _ : state) car.damage.ApplyDents(car.scene, car.car);
    const kx::Damageable& d = car.scene.registry.get<kx::Damageable>(car.car);
    state.counters["vertices"] = static_cast<double>(d.meshes[0].rest.size());
    const kx::MeshRenderer& drawn = car.scene.registry.get<kx::MeshRenderer>(car.car);
    bench::SameWork(state, "Dents", Places(drawn.parts[0].mesh->vertices), 1e-5);
}
BENCHMARK(BM_ApplyDents)->Unit(benchmark::kMicrosecond);

void BM_HandLoopOfTheSameMoves(benchmark::State& state) {
    DentedCar car;
    const kx::Damageable& d = car.scene.registry.get<kx::Damageable>(car.car);
    const std::vector<kx::Vertex>& rest = d.meshes[0].rest;
    std::vector<kx::Vertex> out;
    for (auto _ : state) {
        // Starting again from the rest vertices keeps the moves of one pass from adding to the
        // next.
        out = rest;
        for (kx::Vertex& v : out) {
            glm::vec3 push(0.0f);
            for (const kx::Dent& dent : d.dents) {
                // The position changes only after the inner loop, so every dent is measured from
                // the rest place and an earlier dent can't bring a vertex into reach of a later
                // one.
                const float dist = glm::distance(dent.point, v.position);
                if (dist >= dent.radius) continue;
                // The push is full at the dent's point and fades to nothing at its radius: halfway
                // out f is 0.5, so the vertex moves a quarter of the depth.
                const float f = 1.0f - dist / dent.radius;
                push += f * f * dent.depth * dent.direction;
            }
            const float length = glm::length(push);
            // Overlapping dents are summed first and the total is then shortened to max_depth,
            // keeping its direction.
            if (length > d.max_depth) push *= d.max_depth / length;
            v.position += push;
        }
        benchmark::DoNotOptimize(out.data());
    }
    bench::SameWork(state, "Dents", Places(out), 1e-5);
}
BENCHMARK(BM_HandLoopOfTheSameMoves)->Unit(benchmark::kMicrosecond);

} // namespace
