// A data layer of 5,000 objects (a mesh each, a light on every tenth) switched from active to
// loaded and back, with 5,000 objects of another layer beside them.
//
// Apply/quillmoor is DataLayers::Apply, one transition a call: the newcomers' pass, the members
// and their box, every object's renderables, light, body, markers and activity, the change record
// and its log line (ApplyWithArea also makes the members' box for the area hook, which the
// application's navigation rebuild takes). Apply/loop is the floor: a hand-written loop over the registry's layer members
// that flips the same visible flags, intensities and markers, with no bookkeeping beyond them.
// Run it with standard error to /dev/null: every transition logs its line.
//
//   bench/ratios.py build/bench/bench_DataLayersBench quillmoor loop 2>/dev/null
#include <benchmark/benchmark.h>

#include <string>

#include "SameWork.h"
#include "scene/DataLayers.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"

namespace {

constexpr int kObjects = 5000;

class NoBodies final : public kx::BodyAccess {
public:
    bool HasBody(entt::entity) const override { return false; }
    bool GetBodyBounds(entt::entity, glm::vec3&, glm::vec3&) const override { return false; }
    void SetBodyEnabled(entt::entity, bool) override {}
    bool IsDynamic(entt::entity) const override { return false; }
    void Teleport(entt::entity, const glm::vec3&, const glm::quat&) override {}
};

struct Town {
    kx::Scene scene;
    kx::DataLayers layers;

    Town() {
        for (const char* layer : {"Market", "Harbour"})
            for (int i = 0; i < kObjects; ++i) {
                kx::Transform t;
                t.position = glm::vec3(float(i % 100), 0.0f, float(i / 100));
                const entt::entity e = scene.CreateEntity(std::string(layer) + " " + std::to_string(i), t);
                scene.registry.emplace<kx::MeshRenderer>(e);
                if (i % 10 == 0) scene.registry.emplace<kx::Light>(e).intensity = 2.0f;
                scene.registry.emplace<kx::DataLayer>(e, kx::DataLayer{layer});
            }
        layers.Load(R"({"Market": {}, "Harbour": {}})", nlohmann::json());
    }
};

// Every object's drawn flag, light, and markers.
std::string TownState(kx::Registry& registry) {
    bench::Digest digest;
    for (entt::entity e : registry.view<kx::DataLayer>()) {
        digest.Add(registry.get<kx::DataLayer>(e).layer);
        digest.Add(registry.get<kx::MeshRenderer>(e).visible);
        if (const kx::Light* light = registry.try_get<kx::Light>(e)) digest.Add(light->intensity);
        digest.Add(registry.all_of<kx::LayerOff>(e));
        digest.Add(registry.all_of<kx::LayerInactive>(e));
    }
    return digest.Hex();
}

// The check both sides make after the timing: a fresh town's state after the market is loaded,
// then after it is active again. `Switch(town, loaded)` is the side's transition.
template <class Switch>
std::string CheckSwitches(Switch&& transition) {
    Town town;
    transition(town, true);
    std::string states = TownState(town.scene.registry);
    transition(town, false);
    return states + " " + TownState(town.scene.registry);
}

void ApplyBackAndForth(benchmark::State& state, bool area) {
    Town town;
    NoBodies bodies;
    kx::LayerHooks hooks;
    // With an area hook the members' box is made too (the navigation mesh's rebuild box).
    if (area) hooks.area_changed = [](const glm::vec3&, const glm::vec3&) {};
    bool loaded = false;
    for (auto _ : state) {
        loaded = !loaded;
        town.layers.SetState("Market", loaded ? kx::LayerState::Loaded : kx::LayerState::Active);
        benchmark::DoNotOptimize(town.layers.Apply(town.scene.registry, bodies, hooks));
    }
    bench::SameWork(state, "Apply", CheckSwitches([&](Town& fresh, bool to_loaded) {
                        fresh.layers.SetState("Market", to_loaded ? kx::LayerState::Loaded : kx::LayerState::Active);
                        fresh.layers.Apply(fresh.scene.registry, bodies, hooks);
                    }));
}
void BM_Apply(benchmark::State& state) { ApplyBackAndForth(state, false); }
BENCHMARK(BM_Apply)->Name("Apply/quillmoor")->Unit(benchmark::kMicrosecond);
void BM_ApplyWithArea(benchmark::State& state) { ApplyBackAndForth(state, true); }
BENCHMARK(BM_ApplyWithArea)->Name("ApplyWithArea/quillmoor")->Unit(benchmark::kMicrosecond);

// The floor's transition of the market's members to loaded or back to active.
void LoopSwitch(kx::Registry& registry, bool loaded) {
    for (entt::entity e : registry.view<kx::DataLayer>()) {
        kx::DataLayer& member = registry.get<kx::DataLayer>(e);
        if (member.layer != "Market") continue;
        registry.get<kx::MeshRenderer>(e).visible = !loaded;
        if (kx::Light* light = registry.try_get<kx::Light>(e)) {
            if (loaded) {
                member.saved_intensity = light->intensity;
                light->intensity = 0.0f;
            } else {
                light->intensity = member.saved_intensity;
            }
        }
        if (loaded) {
            registry.emplace_or_replace<kx::LayerOff>(e);
            registry.emplace_or_replace<kx::LayerInactive>(e);
        } else {
            registry.remove<kx::LayerOff, kx::LayerInactive>(e);
        }
    }
}

void BM_Loop(benchmark::State& state) {
    Town town;
    kx::Registry& registry = town.scene.registry;
    bool loaded = false;
    for (auto _ : state) {
        loaded = !loaded;
        LoopSwitch(registry, loaded);
        benchmark::DoNotOptimize(loaded);
    }
    bench::SameWork(state, "Apply", CheckSwitches([](Town& fresh, bool to_loaded) { LoopSwitch(fresh.scene.registry, to_loaded); }));
}
BENCHMARK(BM_Loop)->Name("Apply/loop")->Unit(benchmark::kMicrosecond);

} // namespace
