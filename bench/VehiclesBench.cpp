// Twenty cars driving circles on a ground of 2,000 triangles, 600 substeps through the physics
// world's step, against the same chassis on the same ground as twenty bare Bullet ray-cast
// vehicles with the same wheels and suspension driven by a fixed engine force. The engine's cars
// add their engine, gearbox, differentials, anti-roll bars and tyres; the figure to watch is the
// ratio of the two.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "SameWork.h"
#include "BareBullet.h"
#include "physics/DrivenVehicle.h"
#include "physics/PhysicsImpl.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/components/Vehicles.h"

namespace {

constexpr int kSteps = 600;
constexpr float kStep = 1.0f / 60.0f;
constexpr int kCars = 20;
constexpr float kTopSpeed = 5.0f;   // m/s

// A gently rolling ground of 25 x 40 quads, 3 m each.
std::shared_ptr<kx::Mesh> Ground() {
    constexpr int kX = 25, kZ = 40;
    std::vector<kx::Vertex> vertices;
    std::vector<std::uint32_t> indices;
    for (int z = 0; z <= kZ; ++z)
        for (int x = 0; x <= kX; ++x) {
            kx::Vertex v;
            const float px = 3.0f * (static_cast<float>(x) - 0.5f * kX), pz = 3.0f * (static_cast<float>(z) - 0.5f * kZ);
            v.position = glm::vec3(px, 0.05f * std::sin(px * 0.7f) * std::cos(pz * 0.5f), pz);
            vertices.push_back(v);
        }
    for (int z = 0; z < kZ; ++z)
        for (int x = 0; x < kX; ++x) {
            const std::uint32_t a = static_cast<std::uint32_t>(z * (kX + 1) + x), b = a + 1, c = a + kX + 1, d = c + 1;
            indices.insert(indices.end(), {a, c, b, b, c, d});
        }
    return std::make_shared<kx::Mesh>(std::move(vertices), std::move(indices));
}

void CarsLevel(kx::Scene& scene) {
    const entt::entity ground = scene.CreateEntity("Ground");
    kx::MeshRenderer g;
    g.parts.push_back(kx::MeshPart{Ground(), nullptr});
    scene.registry.emplace<kx::MeshRenderer>(ground, std::move(g));
    scene.registry.emplace<kx::PhysicsBody>(ground);
    const std::shared_ptr<kx::Mesh> box = kx::MakeBoxMesh(glm::vec3(0.9f, 0.3f, 2.0f), 1.0f);
    for (int i = 0; i < kCars; ++i) {
        kx::Transform t;
        // Circles of about 10 m across, far enough apart not to meet.
        t.position = glm::vec3(-32.0f + 14.0f * static_cast<float>(i % 5), 0.9f, -33.0f + 22.0f * static_cast<float>(i / 5));
        const std::string name = "Car" + std::to_string(i);
        const entt::entity car = scene.CreateEntity(name, t);
        kx::MeshRenderer r;
        r.parts.push_back(kx::MeshPart{box, nullptr});
        scene.registry.emplace<kx::MeshRenderer>(car, std::move(r));
        kx::PhysicsBody body;
        body.motion = kx::BodyMotion::Dynamic;
        body.shape = kx::BodyShape::Box;
        body.mass = 1000.0f;
        scene.registry.emplace<kx::PhysicsBody>(car, body);
        kx::Vehicle v;
        v.throttle_input = 0.4f;
        v.steer_input = 1.0f;
        v.top_speed_override = kTopSpeed * 3.6f;
        scene.registry.emplace<kx::Vehicle>(car, v);
        const glm::vec3 places[] = {{-0.9f, -0.4f, -1.4f}, {0.9f, -0.4f, -1.4f}, {-0.9f, -0.4f, 1.4f}, {0.9f, -0.4f, 1.4f}};
        for (int w = 0; w < 4; ++w) {
            kx::Transform wt;
            wt.position = places[w];
            const entt::entity wheel = scene.CreateEntity(name + "Wheel" + std::to_string(w), wt);
            scene.registry.emplace<kx::Wheel>(wheel);
            scene.registry.emplace<kx::Parent>(wheel, kx::Parent{car});
        }
    }
}

struct Level {
    Level() {
        CarsLevel(*scene);
        scene->UpdateWorldTransforms();
        world->BuildLevel(*scene);
    }
    std::unique_ptr<kx::Scene> scene = std::make_unique<kx::Scene>();
    std::unique_ptr<kx::PhysicsWorld> world = std::make_unique<kx::PhysicsWorld>();
};

// The cars' mean speed at the end (m/s): both sides really drive, and none falls off the ground.
float MeanSpeed(const std::vector<btRigidBody*>& chassis) {
    float sum = 0.0f;
    for (const btRigidBody* c : chassis) sum += static_cast<float>(c->getLinearVelocity().length());
    return chassis.empty() ? 0.0f : sum / static_cast<float>(chassis.size());
}

// What the pair compares: how many cars still drive on the ground at the end. The two sides'
// speeds differ (the engine's cars have a gearbox and tyres), not whether they drive.
std::string Driving(const std::vector<btRigidBody*>& chassis) {
    int driving = 0;
    for (const btRigidBody* c : chassis)
        driving += c->getLinearVelocity().length() > 1.0f && c->getCenterOfMassPosition().y() > -5.0f;
    return std::to_string(driving) + " of " + std::to_string(chassis.size()) + " cars driving";
}

void BM_CarsEngine(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto level = std::make_unique<Level>();
        kx::MoveIntent move;
        state.ResumeTiming();
        for (int i = 0; i < kSteps; ++i) level->world->Step(kStep, *level->scene, move);
        state.PauseTiming();
        std::vector<btRigidBody*> chassis;
        for (const auto& v : kx::ImplOf(*level->world).vehicles.wheeled) chassis.push_back(v.constraint->getRigidBody());
        state.counters["speed"] = MeanSpeed(chassis);
        const std::string driving = Driving(chassis);
        level.reset();
        state.ResumeTiming();
        if (!bench::SameWork(state, "Cars", driving)) break;
    }
}

// The same bodies in a bare world, each car a bare ray-cast vehicle with the engine's wheels.
struct BareCars {
    explicit BareCars(kx::PhysicsWorld& engine) {
        auto of_entity = benchbullet::CopyEngineBodies(engine, bare.world, bodies);
        for (const kx::physics::WheeledVehicle& made : kx::ImplOf(engine).vehicles.wheeled) {
            btRigidBody* chassis = of_entity.at(made.entity);
            chassis->setActivationState(DISABLE_DEACTIVATION);
            casters.push_back(std::make_unique<btDefaultVehicleRaycaster>(&bare.world));
            btRaycastVehicle::btVehicleTuning tuning;
            auto vehicle = std::make_unique<btRaycastVehicle>(tuning, chassis, casters.back().get());
            vehicle->setCoordinateSystem(0, 1, 2);
            const kx::physics::DrivenVehicle& source = *made.constraint;
            for (int i = 0; i < source.getNumWheels(); ++i) {
                const btWheelInfo& w = source.getWheelInfo(i);
                tuning.m_suspensionStiffness = w.m_suspensionStiffness;
                tuning.m_suspensionCompression = w.m_wheelsDampingCompression;
                tuning.m_suspensionDamping = w.m_wheelsDampingRelaxation;
                tuning.m_maxSuspensionTravelCm = w.m_maxSuspensionTravelCm;
                tuning.m_maxSuspensionForce = w.m_maxSuspensionForce;
                tuning.m_frictionSlip = 1.2f;
                btWheelInfo& added = vehicle->addWheel(w.m_chassisConnectionPointCS, w.m_wheelDirectionCS, -w.m_wheelAxleCS,
                                                       w.m_suspensionRestLength1, w.m_wheelsRadius, tuning, w.m_bIsFrontWheel);
                added.m_rollInfluence = 1.0f;
            }
            for (int i = 0; i < vehicle->getNumWheels(); ++i)
                if (vehicle->getWheelInfo(i).m_bIsFrontWheel) vehicle->setSteeringValue(-0.5235988f, i);
            bare.world.addAction(vehicle.get());
            vehicles.push_back(std::move(vehicle));
        }
    }
    // The rear wheels push while the car is below the top speed.
    void Throttle() {
        for (auto& v : vehicles) {
            const float force = v->getRigidBody()->getLinearVelocity().length() < kTopSpeed ? -1500.0f : 0.0f;
            for (int i = 0; i < v->getNumWheels(); ++i)
                if (!v->getWheelInfo(i).m_bIsFrontWheel) v->applyEngineForce(force, i);
        }
    }
    ~BareCars() {
        for (auto& v : vehicles) bare.world.removeAction(v.get());
        for (auto& b : bodies) bare.world.removeRigidBody(b.get());
    }
    BareBulletWorld bare;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    std::vector<std::unique_ptr<btDefaultVehicleRaycaster>> casters;
    std::vector<std::unique_ptr<btRaycastVehicle>> vehicles;
};

void BM_CarsBare(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // The engine's world builds the level (and owns the shapes) but is not stepped.
        auto level = std::make_unique<Level>();
        auto cars = std::make_unique<BareCars>(*level->world);
        state.ResumeTiming();
        for (int i = 0; i < kSteps; ++i) {
            cars->Throttle();
            cars->bare.world.stepSimulation(kStep, 0);
        }
        state.PauseTiming();
        std::vector<btRigidBody*> chassis;
        for (const auto& v : cars->vehicles) chassis.push_back(v->getRigidBody());
        state.counters["speed"] = MeanSpeed(chassis);
        const std::string driving = Driving(chassis);
        cars.reset();
        level.reset();
        state.ResumeTiming();
        if (!bench::SameWork(state, "Cars", driving)) break;
    }
}

// No OpenGL in a benchmark: meshes stay in memory.
const bool kNoGl = [] {
    kx::GlRendererActive = false;
    return true;
}();

} // namespace

BENCHMARK(BM_CarsEngine)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CarsBare)->Unit(benchmark::kMillisecond)->Iterations(5);
