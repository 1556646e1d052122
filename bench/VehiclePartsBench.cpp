// The vehicles' own parts, frame by frame after their first search: UpdateVehicleLamps and
// UpdateSteeringParts over 200 cars (three lamps with a light and a glowing material each, a
// steering wheel, four wheels) in a scene of 50,000 parented entities, the lights and brakes
// changing every frame so every lamp is rewritten, against a hand-written loop over the same
// cars setting the same intensities, glows and steering rotations from a list of their parts made
// beforehand, through the registry.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_VehiclePartsBench quillmoor floor
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "gameplay/VehicleParts.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/components/Vehicles.h"
#include "SameWork.h"

namespace {

constexpr int kVehicles = 200;
constexpr int kParented = 50000;
const char* const kLampNames[] = {"Head_Light.L", "TailLight", "Brake-Light"};

entt::entity Child(kx::Scene& scene, const std::string& name, entt::entity parent) {
    const entt::entity e = scene.CreateEntity(name, kx::Transform{});
    scene.registry.emplace<kx::Parent>(e, kx::Parent{parent});
    return e;
}

// The cars with their parts, and plain parented entities (under props) up to 50,000.
struct Level {
    kx::Scene scene;
    kx::PhysicsWorld physics;
    std::vector<entt::entity> cars;

    Level() {
        kx::GlRendererActive = false;
        const auto mesh = std::make_shared<kx::Mesh>(std::vector<kx::Vertex>(3), std::vector<uint32_t>{0, 1, 2});
        int parented = 0;
        for (int i = 0; i < kVehicles; ++i) {
            const entt::entity car = scene.CreateEntity("Car" + std::to_string(i), kx::Transform{});
            scene.registry.emplace<kx::Vehicle>(car);
            cars.push_back(car);
            for (const char* name : kLampNames) {
                const entt::entity lamp = Child(scene, name, car);
                scene.registry.emplace<kx::Light>(lamp).intensity = 20.0f;
                auto glow = std::make_shared<kx::Material>();
                glow->emissive = glm::vec3(1.0f, 0.2f, 0.1f);
                kx::MeshRenderer renderer;
                renderer.parts.push_back({mesh, glow});
                scene.registry.emplace<kx::MeshRenderer>(lamp, std::move(renderer));
            }
            Child(scene, "SteeringWheel", car);
            for (int w = 0; w < 4; ++w) Child(scene, "Wheel" + std::to_string(w), car);
            parented += 8;
        }
        entt::entity prop = entt::null;
        for (int i = 0; parented < kParented; ++i, ++parented) {
            if (i % 100 == 0) prop = scene.CreateEntity("Prop" + std::to_string(i), kx::Transform{});
            Child(scene, "Part" + std::to_string(i), prop);
        }
        scene.UpdateWorldTransforms();
        kx::UpdateVehicleLamps(scene);
        kx::UpdateSteeringParts(scene, physics);
    }

    // The frame's switches: the lights and brakes of every car change.
    void Switch(int frame) {
        for (entt::entity car : cars) {
            kx::Vehicle& v = scene.registry.get<kx::Vehicle>(car);
            v.lights_on = frame % 2 == 0;
            v.brake_input = frame % 4 < 2 ? 1.0f : 0.0f;
        }
    }

    // What the parts hold after a frame: the lamps' intensities and glows, the steering wheels.
    double Parts() {
        double sum = 0.0;
        for (entt::entity car : cars) {
            const kx::Vehicle& v = scene.registry.get<kx::Vehicle>(car);
            for (const kx::VehicleLamp& l : v.lamps) {
                sum += scene.registry.get<kx::Light>(l.entity).intensity;
                sum += scene.registry.get<kx::MeshRenderer>(l.entity).parts[0].material->emissive.x;
            }
            if (v.steering_part != entt::null) sum += scene.registry.get<kx::Transform>(v.steering_part).rotation.w;
        }
        return sum;
    }
};

// After the timed frames, both sides run the same last frames (a switch each way) and compare.
constexpr int kCheckFrames[] = {1, 2};

void BM_Frame_Quillmoor(benchmark::State& state) {
    Level level;
    int frame = 0;
    auto run = [&](int f) {
        level.Switch(f);
        kx::UpdateVehicleLamps(level.scene);
        benchmark::DoNotOptimize(kx::UpdateSteeringParts(level.scene, level.physics));
    };
    for (auto _ : state) run(++frame);
    for (int f : kCheckFrames) run(f);
    bench::SameWork(state, "Frame", level.Parts(), 1e-6);
}

// What the cars' parts are, listed by hand beforehand: the floor knows which entities are lamps
// and what they held, and reaches their components through the registry each frame as any
// code must (a component's address changes when the registry moves it).
struct FloorLamp {
    entt::entity entity;
    float intensity;
    glm::vec3 emissive;
    std::uint8_t kind;
};
struct FloorCar {
    entt::entity car;
    std::vector<FloorLamp> lamps;
    entt::entity steering;
    glm::quat rest;
    int code = -1;
};

void BM_Frame_Floor(benchmark::State& state) {
    Level level;
    kx::Registry& registry = level.scene.registry;
    std::vector<FloorCar> cars;
    for (entt::entity car : level.cars) {
        const kx::Vehicle& v = registry.get<kx::Vehicle>(car);
        FloorCar& c = cars.emplace_back(FloorCar{car, {}, v.steering_part, v.steering_rest});
        for (const kx::VehicleLamp& l : v.lamps) c.lamps.push_back({l.entity, l.intensity, l.emissive[0], l.kind});
    }
    int frame = 0;
    auto run = [&](int f) {
        level.Switch(f);
        for (FloorCar& c : cars) {
            const kx::Vehicle& v = registry.get<kx::Vehicle>(c.car);
            const int code = (v.brake_input > 0.05f || v.handbrake_input > 0.5f ? 2 : 0) + (v.lights_on ? 1 : 0);
            if (code != c.code) {
                c.code = code;
                for (const FloorLamp& l : c.lamps) {
                    const float level_of = kx::LampLevel(l.kind, code);
                    registry.get<kx::Light>(l.entity).intensity = level_of * l.intensity;
                    registry.get<kx::MeshRenderer>(l.entity).parts[0].material->emissive = level_of * l.emissive;
                }
            }
            const float angle = level.physics.GetVehicleState(c.car).steer_angle * 4.0f;
            registry.get<kx::Transform>(c.steering).rotation = c.rest * glm::angleAxis(angle, glm::vec3(0.0f, 1.0f, 0.0f));
        }
        benchmark::DoNotOptimize(cars.data());
    };
    for (auto _ : state) run(++frame);
    for (int f : kCheckFrames) run(f);
    bench::SameWork(state, "Frame", level.Parts(), 1e-6);
}

} // namespace

BENCHMARK(BM_Frame_Quillmoor)->Name("Frame/quillmoor")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Frame_Floor)->Name("Frame/floor")->Unit(benchmark::kMicrosecond);
