// Fifty humanoids seated in fifty cars, posed for 600 frames while the steering turns, against a
// hand-written loop that makes the same solver and finger-search calls on the same bones.
//
// "quillmoor" runs kx::PoseSeatedBodies each frame. "loop" does per body and frame what that
// pass must do at the least: the seat pose written to the root, both hands' targets on the
// default wheel's rim and both pedal points, the four SolveTwoBoneIk calls, three rim passes per
// hand (one solve each), the 62-angle bend search of every finger through CurledFingerTip and
// GripShapeDistance with the found bend written. The loop refreshes the world matrices of the
// bones it bent wherever the next call reads them, a whole-scene refresh after each seat pose
// and one at the end of the frame. Both set the cars' wheel steer angle first.
//
//   bench/ratios.py build/bench/bench_SeatedBodiesBench quillmoor loop
#include <benchmark/benchmark.h>

#include "SameWork.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "gameplay/CharacterIk.h"
#include "gameplay/SeatedBodies.h"
#include "gameplay/TwoBoneIk.h"
#include "physics/DrivenVehicle.h"
#include "physics/PhysicsImpl.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace {

using namespace kx;

constexpr int kBodies = 50;
constexpr int kFrames = 600;

struct Rider {
    entt::entity root{}, car{};
    entt::entity upper[2]{}, fore[2]{}, hand[2]{}, thigh[2]{}, shin[2]{}, foot[2]{}, middle[2]{};
    std::vector<std::vector<entt::entity>> fingers[2];
};

entt::entity Node(Scene& scene, const std::string& name, entt::entity parent, glm::vec3 offset) {
    Transform t;
    t.position = offset;
    const entt::entity e = scene.CreateEntity(name, t);
    if (parent != entt::null) scene.registry.emplace<Parent>(e, Parent{parent});
    return e;
}

// A humanoid facing -Z, arms out, five three-bone fingers a hand, beside its car.
Rider MakeRider(Scene& scene, int i) {
    Rider r;
    const glm::vec3 at(8.0f * static_cast<float>(i % 10), 0.0f, -10.0f * static_cast<float>(i / 10));
    const std::string n = std::to_string(i);
    r.car = Node(scene, "Car" + n, entt::null, at + glm::vec3(0, 0.9f, 0));
    std::vector<entt::entity> joints;
    auto bone = [&](const std::string& name, entt::entity parent, glm::vec3 offset) {
        const entt::entity e = Node(scene, name, parent, offset);
        joints.push_back(e);
        return e;
    };
    r.root = Node(scene, "Driver" + n, entt::null, at + glm::vec3(2.5f, 0, 0));
    const entt::entity hips = bone("Hips", r.root, {0, 1.0f, 0});
    const entt::entity spine = bone("Spine", hips, {0, 0.2f, 0});
    const entt::entity chest = bone("Chest", spine, {0, 0.2f, 0});
    bone("Head", bone("Neck", chest, {0, 0.15f, 0}), {0, 0.05f, 0});
    for (int s = 0; s < 2; ++s) {
        const float x = s == 0 ? -1.0f : 1.0f;
        const std::string side = s == 0 ? "Left" : "Right";
        r.thigh[s] = bone(side + "UpLeg", hips, {0.1f * x, -0.05f, 0});
        r.shin[s] = bone(side + "Leg", r.thigh[s], {0, -0.45f, 0.01f});
        r.foot[s] = bone(side + "Foot", r.shin[s], {0, -0.42f, -0.01f});
        r.upper[s] = bone(side + "Arm", chest, {0.2f * x, 0.1f, 0});
        r.fore[s] = bone(side + "ForeArm", r.upper[s], {0.28f * x, 0, 0.01f});
        r.hand[s] = bone(side + "Hand", r.fore[s], {0.25f * x, 0, -0.01f});
        const struct {
            const char* name;
            glm::vec3 base;
        } digits[] = {{"Thumb", {0.02f, 0, -0.04f}}, {"Index", {0.09f, 0, -0.025f}}, {"Middle", {0.095f, 0, 0}},
                      {"Ring", {0.09f, 0, 0.02f}}, {"Pinky", {0.08f, 0, 0.04f}}};
        for (const auto& d : digits) {
            const std::string name = side + "Hand" + d.name;
            std::vector<entt::entity> finger{bone(name + "1", r.hand[s], d.base * glm::vec3(x, 1, 1))};
            finger.push_back(bone(name + "2", finger.back(), {0.035f * x, 0, 0}));
            finger.push_back(bone(name + "3", finger.back(), {0.028f * x, 0, 0}));
            if (std::string(d.name) == "Middle") r.middle[s] = finger.front();
            r.fingers[s].push_back(std::move(finger));
        }
    }
    scene.UpdateWorldTransforms();
    std::vector<glm::mat4> binds;
    for (entt::entity j : joints) binds.push_back(glm::inverse(scene.WorldMatrix(j)));
    scene.registry.emplace<Skin>(Node(scene, "DriverMesh" + n, r.root, {}), Skin{joints, binds});
    return r;
}

struct Level {
    std::unique_ptr<Scene> scene = std::make_unique<Scene>();
    std::unique_ptr<PhysicsWorld> physics = std::make_unique<PhysicsWorld>();
    std::vector<Rider> riders;
    Level() {
        GlRendererActive = false;
        const std::shared_ptr<Mesh> box = MakeBoxMesh(glm::vec3(0.9f, 0.3f, 2.0f), 1.0f);
        for (int i = 0; i < kBodies; ++i) {
            Rider r = MakeRider(*scene, i);
            MeshRenderer mr;
            mr.parts.push_back(MeshPart{box, nullptr});
            scene->registry.emplace<MeshRenderer>(r.car, std::move(mr));
            PhysicsBody body;
            body.motion = BodyMotion::Dynamic;
            body.shape = BodyShape::Box;
            body.mass = 1000.0f;
            scene->registry.emplace<PhysicsBody>(r.car, body);
            scene->registry.emplace<Vehicle>(r.car);
            const glm::vec3 places[] = {{-0.9f, -0.4f, -1.4f}, {0.9f, -0.4f, -1.4f}, {-0.9f, -0.4f, 1.4f}, {0.9f, -0.4f, 1.4f}};
            for (int w = 0; w < 4; ++w)
                scene->registry.emplace<Wheel>(Node(*scene, "Car" + std::to_string(i) + "Wheel" + std::to_string(w), r.car, places[w]));
            SeatedOn seated;
            seated.vehicle = r.car;
            scene->registry.emplace<SeatedOn>(r.root, std::move(seated));
            riders.push_back(std::move(r));
        }
        scene->UpdateWorldTransforms();
        physics->BuildLevel(*scene);
    }
    // Every car's front wheels steer to the frame's angle, swinging over +-0.3 radians.
    void Steer(int frame) {
        const float angle = 0.3f * std::sin(static_cast<float>(frame) * 0.05f);
        for (const auto& v : ImplOf(*physics).vehicles.wheeled) {
            v.constraint->setSteeringValue(angle, 0);
            v.constraint->setSteeringValue(angle, 1);
        }
    }
};

// The loop's own refresh of the bones it bent: each from its parent's current world matrix.
void Refresh(Scene& scene, std::initializer_list<entt::entity> bones) {
    for (entt::entity e : bones) {
        WorldTransform& w = scene.registry.get<WorldTransform>(e);
        w.world = scene.registry.get<WorldTransform>(scene.registry.get<Parent>(e).parent).world *
                  scene.registry.get<Transform>(e).Matrix();
        w.changed_pass = 0;
    }
}

void RefreshHand(Scene& scene, const Rider& r, int s) {
    Refresh(scene, {r.upper[s], r.fore[s], r.hand[s]});
    for (const std::vector<entt::entity>& finger : r.fingers[s]) Refresh(scene, {finger[0], finger[1], finger[2]});
}

// The hand-written loop: one body's seat, limbs, rim passes and finger searches.
void PoseByHand(Scene& scene, PhysicsWorld& physics, const Rider& r) {
    glm::vec3 position;
    glm::quat rotation;
    SeatPose(scene, r.car, 1.68f, position, rotation);
    Transform& root = scene.registry.get<Transform>(r.root);
    root.position = position;
    root.rotation = rotation;
    scene.UpdateWorldTransforms();

    const glm::quat rv = MatrixRotation(scene.registry.get<WorldTransform>(r.car).world);
    const glm::vec3 seat = VehicleSeatPoint(scene, r.car);
    const glm::vec3 right = rv * glm::vec3(1, 0, 0), up = rv * glm::vec3(0, 1, 0), forward = rv * glm::vec3(0, 0, -1);
    const glm::vec3 centre = seat + rv * glm::vec3(0, -0.46f, -0.42f);
    const glm::vec3 axis = rv * glm::normalize(glm::vec3(0, 0.42f, 0.9f));
    const glm::vec3 top = rv * glm::normalize(glm::vec3(0, 0.9f, -0.42f));
    float angles[2];
    WheelHandAngles(SteeringWheelTurn(physics.GetVehicleState(r.car).steer_angle, 4.0f), angles[0], angles[1]);
    GripShape rim;
    rim.kind = GripKind::Ring;
    rim.center = centre;
    rim.axis = axis;
    rim.radius = 0.17f;
    for (int s = 0; s < 2; ++s) {
        const float sign = s == 0 ? -1.0f : 1.0f;
        const glm::vec3 e = top * std::cos(angles[s]) + right * std::sin(angles[s]);
        const glm::vec3 target = centre + e * 0.17f + axis * 0.07f;
        const glm::vec3 pole = glm::vec3(scene.registry.get<WorldTransform>(r.upper[s]).world[3]) + right * (sign * 0.45f) -
                               up * 0.5f - forward * 0.1f;
        SolveTwoBoneIk(scene, r.upper[s], r.fore[s], r.hand[s], target, pole);
        const glm::vec3 rimPoint = centre + e * 0.17f + axis * (0.017f + 0.012f);
        for (int pass = 0; pass < 3; ++pass) {
            RefreshHand(scene, r, s);
            const glm::vec3 wrist(scene.registry.get<WorldTransform>(r.hand[s]).world[3]);
            const glm::vec3 mid(scene.registry.get<WorldTransform>(r.middle[s]).world[3]);
            const glm::vec3 delta = rimPoint - (wrist + 0.55f * (mid - wrist));
            if (glm::length(delta) < 0.004f) break;
            SolveTwoBoneIk(scene, r.upper[s], r.fore[s], r.hand[s], wrist + delta, pole);
        }
        const glm::vec3 thigh(scene.registry.get<WorldTransform>(r.thigh[s]).world[3]);
        SolveTwoBoneIk(scene, r.thigh[s], r.shin[s], r.foot[s], seat + rv * glm::vec3(s == 0 ? -0.2f : 0.14f, -0.75f, -0.6f),
                       thigh + forward * 0.8f + up * 0.3f + right * (sign * 0.12f));
        RefreshHand(scene, r, s);
        Refresh(scene, {r.thigh[s], r.shin[s], r.foot[s]});
    }
    const glm::vec3 palm = -up;
    std::vector<glm::vec3> joints;
    for (int s = 0; s < 2; ++s)
        for (const std::vector<entt::entity>& finger : r.fingers[s]) {
            joints.clear();
            for (entt::entity b : finger) joints.push_back(glm::vec3(scene.registry.get<WorldTransform>(b).world[3]));
            const glm::vec3 bend = glm::normalize(glm::cross(joints[1] - joints[0], palm));
            float best = std::fabs(GripShapeDistance(rim, CurledFingerTip(joints, bend, 0.0f))), angle = 0.0f;
            for (int step = finger.front() == r.fingers[s].front().front() ? -12 : 1; step <= 48; ++step) {
                const float a = glm::radians(2.5f * static_cast<float>(step));
                const float d = std::fabs(GripShapeDistance(rim, CurledFingerTip(joints, bend, a)));
                if (d < best) best = d, angle = a;
            }
            for (std::size_t j = 0; j + 1 < finger.size(); ++j) {
                const glm::quat rj = MatrixRotation(scene.registry.get<WorldTransform>(finger[j]).world);
                glm::quat& local = scene.registry.get<Transform>(finger[j]).rotation;
                local = glm::normalize(local * glm::angleAxis(angle, glm::inverse(rj) * bend));
            }
        }
    for (int s = 0; s < 2; ++s) RefreshHand(scene, r, s);
}

// How many hands ended on their wheel's rim and feet on their pedals. The loop poses what the
// pass must at the least, so the two sides' bones differ by millimetres, not in where they went.
std::string Posed(Scene& scene, const std::vector<Rider>& riders) {
    int hands = 0, feet = 0;
    for (const Rider& r : riders) {
        const glm::quat rv = MatrixRotation(scene.registry.get<WorldTransform>(r.car).world);
        const glm::vec3 seat = VehicleSeatPoint(scene, r.car);
        const glm::vec3 centre = seat + rv * glm::vec3(0, -0.46f, -0.42f);
        for (int s = 0; s < 2; ++s) {
            const glm::vec3 wrist(scene.WorldMatrix(r.hand[s])[3]);
            hands += std::fabs(glm::length(wrist - centre) - 0.17f) < 0.08f;
            const glm::vec3 pedal = seat + rv * glm::vec3(s == 0 ? -0.2f : 0.14f, -0.75f, -0.6f);
            feet += glm::length(glm::vec3(scene.WorldMatrix(r.foot[s])[3]) - pedal) < 0.02f;
        }
    }
    return std::to_string(hands) + " hands on the rim, " + std::to_string(feet) + " feet on the pedals";
}

void BM_SeatedBodies(benchmark::State& state, bool engine) {
    for (auto _ : state) {
        state.PauseTiming();
        auto level = std::make_unique<Level>();
        state.ResumeTiming();
        for (int frame = 0; frame < kFrames; ++frame) {
            level->Steer(frame);
            if (engine) PoseSeatedBodies(*level->scene, level->physics.get());
            else {
                for (const Rider& r : level->riders) PoseByHand(*level->scene, *level->physics, r);
                level->scene->UpdateWorldTransforms();
            }
        }
        state.PauseTiming();
        // Both really drive the hands: the first rider's left hand ends near the wheel.
        const Rider& r = level->riders.front();
        const glm::vec3 seat = VehicleSeatPoint(*level->scene, r.car);
        state.counters["hand_to_wheel"] =
            glm::length(glm::vec3(level->scene->WorldMatrix(r.hand[0])[3]) - (seat + glm::vec3(0, -0.46f, -0.42f)));
        const std::string posed = Posed(*level->scene, level->riders);
        level.reset();
        state.ResumeTiming();
        if (!bench::SameWork(state, "SeatedBodies", posed)) break;
    }
}

void BM_SeatedBodiesEngine(benchmark::State& state) { BM_SeatedBodies(state, true); }
void BM_SeatedBodiesLoop(benchmark::State& state) { BM_SeatedBodies(state, false); }

} // namespace

BENCHMARK(BM_SeatedBodiesEngine)->Name("SeatedBodies/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SeatedBodiesLoop)->Name("SeatedBodies/loop")->Unit(benchmark::kMillisecond)->Iterations(1);
