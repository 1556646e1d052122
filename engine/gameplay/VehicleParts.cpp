// Vehicles' lamps and steering parts: the name search (one walk over the parented entities for
// every vehicle still looking), the lamps' records and their rewrites when the lights or brakes
// change, and the steering part's turn and rim.
#include "gameplay/VehicleParts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <span>
#include <vector>

#include <glm/geometric.hpp>

#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/components/Vehicles.h"

namespace kx {

namespace {

constexpr float kSpotInner = 0.9599311f;   // 55 degrees
constexpr float kSpotOuter = 1.3962634f;   // 80 degrees
constexpr float kTailWithLights = 0.25f;
// Bounds the climb through the parents, so that a loop in the hierarchy still ends.
constexpr int kDeepestChain = 64;
// Turns of the part per turn of the steer angle: at 0.5 rad a steering wheel shows 2 rad, a
// handlebar 0.5. SearchSteering also compares against this value to tell wheels from handlebars.
constexpr float kSteeringWheelRatio = 4.0f;
constexpr float kHandlebarRatio = 1.0f;
constexpr float kRimInner = 0.85f;         // the rim's inside lies beyond this share of R
constexpr float kRimGrip = 0.93f;          // the hands hold a little inside the outer edge
constexpr float kThinnestTube = 0.006f;
constexpr float kThickestTube = 0.04f;

std::string Lower(const std::string& name) {
    std::string out = name;
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool Braking(const Vehicle& v) { return v.brake_input > 0.05f || v.handbrake_input > 0.5f; }

// Bit 0 is the lights, bit 1 the brakes, so the code runs from 0 to 3; LampLevel takes it apart
// again. It is never negative, which leaves negative lamp states free to mean "still looking".
int32_t LampCode(const Vehicle& v) { return (Braking(v) ? 2 : 0) + (v.lights_on ? 1 : 0); }

glm::quat NormalizedOrIdentity(const glm::quat& q) {
    const float length = glm::length(q);
    if (!std::isfinite(length) || length < 1e-6f) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    return q / length;
}

// Calls `visit` with every vehicle among the entity's ancestors that is still `looking`.
template <typename Looking, typename Visit>
void ForVehiclesAbove(const Scene& scene, entt::entity e, Looking looking, Visit visit) {
    // The climb starts at the parent, so an entity that is itself a vehicle is not its own part.
    // It does not stop at the first vehicle: with one vehicle nested in another, both are visited
    // if both are looking.
    const Registry& registry = scene.registry;
    entt::entity at = e;
    for (int depth = 0; depth < kDeepestChain; ++depth) {
        const Parent* parent = registry.try_get<Parent>(at);
        if (!parent || !registry.valid(parent->parent)) return;
        at = parent->parent;
        if (registry.all_of<Vehicle>(at) && looking(at)) visit(at);
    }
}

// Every material of the renderer in the lamps' order: the mesh parts, then each level of detail's.
template <typename Visit>
void ForEachPart(MeshRenderer& renderer, Visit visit) {
    // MakeLamp stores glows by position in this order and ApplyLamp reads them back the same way,
    // so the order must stay the same for both.
    for (MeshPart& part : renderer.parts) visit(part);
    for (MeshLod& lod : renderer.lods)
        for (MeshPart& part : lod.parts) visit(part);
}

// A tail or brake point lamp without shadows lights the road behind: a wide spot facing backwards.
void TurnIntoBackwardSpot(Scene& scene, entt::entity vehicle, entt::entity lamp, Light& light) {
    light.kind = LightKind::Spot;
    light.inner_cone = kSpotInner;
    light.outer_cone = kSpotOuter;
    Transform* t = scene.registry.try_get<Transform>(lamp);
    // Without a Transform the light still becomes a spot, but its direction is left alone.
    if (!t) return;
    const Parent* parent = scene.registry.try_get<Parent>(lamp);
    const glm::quat parent_world = parent ? scene.WorldRotation(parent->parent) : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    const glm::quat backwards = scene.WorldRotation(vehicle) * glm::angleAxis(3.14159265f, glm::vec3(0, 1, 0));
    // Transform holds a rotation relative to the parent, so the wanted world rotation is divided
    // by the parent's.
    t->rotation = NormalizedOrIdentity(glm::inverse(parent_world) * backwards);
}

// The lamp's record: its light's intensity, and its materials made its own with their glow kept.
VehicleLamp MakeLamp(Scene& scene, entt::entity vehicle, entt::entity e, std::uint8_t kind) {
    VehicleLamp lamp;
    lamp.entity = e;
    lamp.kind = kind;
    if (Light* light = scene.registry.try_get<Light>(e)) {
        // Taken before any level is applied: this is the full brightness that ApplyLamp scales.
        lamp.intensity = light->intensity;
        if (kind != VehicleLamp::kHead && light->kind == LightKind::Point && !light->cast_shadows)
            TurnIntoBackwardSpot(scene, vehicle, e, *light);
    }
    if (MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(e)) {
        ForEachPart(*renderer, [&](MeshPart& part) {
            // Materials may be shared with other objects; writing the glow into a private copy
            // keeps those from lighting up too.
            if (part.material) part.material = std::make_shared<Material>(*part.material);
            // Parts without a material still add an entry, which keeps the indices in step with
            // ForEachPart.
            lamp.emissive.push_back(part.material ? part.material->emissive : glm::vec3(0.0f));
        });
    }
    return lamp;
}

// Guards a repeated search: recording a listed lamp again would take its current, possibly dimmed
// values as full brightness, for example a tail lamp at 0.25.
bool Listed(const Vehicle& v, entt::entity e) {
    return std::any_of(v.lamps.begin(), v.lamps.end(), [&](const VehicleLamp& l) { return l.entity == e; });
}

// One walk over the parented entities (last to first) for every vehicle still looking for lamps.
void SearchLamps(Scene& scene) {
    auto looking = [&](entt::entity v) { return scene.registry.get<Vehicle>(v).lamp_state < 0.0f; };
    for (entt::entity e : scene.registry.view<Parent, NameComponent>()) {
        const int32_t kind = LampKindOfName(scene.registry.get<NameComponent>(e).name);
        if (kind < 0) continue;
        ForVehiclesAbove(scene, e, looking, [&](entt::entity vehicle) {
            if (Listed(scene.registry.get<Vehicle>(vehicle), e)) return;
            VehicleLamp lamp = MakeLamp(scene, vehicle, e, static_cast<std::uint8_t>(kind));
            scene.registry.get<Vehicle>(vehicle).lamps.push_back(std::move(lamp));
        });
    }
}

// Levels multiply the recorded values, not the current ones, so repeated switching does not drift
// and a lamp set to 0 can come back.
void ApplyLamp(Scene& scene, const VehicleLamp& lamp, float level) {
    if (Light* light = scene.registry.try_get<Light>(lamp.entity)) light->intensity = level * lamp.intensity;
    MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(lamp.entity);
    if (!renderer) return;
    size_t i = 0;
    ForEachPart(*renderer, [&](MeshPart& part) {
        if (part.material && i < lamp.emissive.size()) part.material->emissive = level * lamp.emissive[i];
        ++i;
    });
}

// One walk over the parented entities for every vehicle that has not searched: each takes the
// first steering wheel or handlebar below it.
void SearchSteering(Scene& scene) {
    Registry& registry = scene.registry;
    auto looking = [&](entt::entity v) {
        const Vehicle& vehicle = registry.get<Vehicle>(v);
        // Setting steering_part ends a vehicle's search at once, so later matches in the same walk
        // are passed over.
        return !vehicle.steering_searched && vehicle.steering_part == entt::null;
    };
    for (entt::entity e : registry.view<Parent, NameComponent>()) {
        const std::string& name = registry.get<NameComponent>(e).name;
        const float ratio = SteeringRatioOfName(name);
        if (ratio <= 0.0f) continue;
        ForVehiclesAbove(scene, e, looking, [&](entt::entity vehicle) {
            Vehicle& v = registry.get<Vehicle>(vehicle);
            v.steering_part = e;
            const Transform* t = registry.try_get<Transform>(e);
            // The rest pose is the base for each later turn, so it has to be read before
            // TurnSteeringPart first writes the rotation.
            v.steering_rest = t ? t->rotation : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
            v.steering_ratio = ratio;
            if (ratio != kSteeringWheelRatio) return;
            const SteeringRim rim = MeasureSteeringRim(scene, e);
            if (rim.radius <= 0.0f) return;   // nothing to measure: the default wheel stays
            v.wheel_radius = rim.radius;
            v.wheel_tube = rim.tube;
        });
    }
    // Vehicles that found nothing are marked as well; otherwise the whole walk would repeat on
    // each update.
    for (entt::entity e : registry.view<Vehicle>()) registry.get<Vehicle>(e).steering_searched = true;
}

} // namespace

// Case and separators are ignored and the word must come first: "Brake_Light-2" becomes
// "brakelight2" and gives 2, while "Left Headlight" gives -1.
int32_t LampKindOfName(const std::string& name) {
    std::string word;
    word.reserve(name.size());
    for (char c : name)
        if (c != ' ' && c != '-' && c != '_') word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The position in this list is stored as VehicleLamp's kind, so the order must agree with
    // kHead and kTail.
    static constexpr const char* kWords[] = {"headlight", "taillight", "brakelight"};
    for (int32_t kind = 0; kind < 3; ++kind)
        if (word.rfind(kWords[kind], 0) == 0) return kind;
    return -1;
}

// Braking overrides the lights for a tail lamp: code 1 gives 0.25, codes 2 and 3 give 1. Any kind
// other than head or tail acts as a brake lamp.
float LampLevel(std::uint8_t kind, int32_t code) {
    const bool braking = (code & 2) != 0, lights = (code & 1) != 0;
    switch (kind) {
    case VehicleLamp::kHead: return lights ? 1.0f : 0.0f;
    case VehicleLamp::kTail: return braking ? 1.0f : lights ? kTailWithLights : 0.0f;
    default: return braking ? 1.0f : 0.0f;
    }
}

float SteeringRatioOfName(const std::string& name) {
    const std::string lower = Lower(name);
    if (lower.find("steering") != std::string::npos) return kSteeringWheelRatio;
    if (lower.find("handlebar") != std::string::npos) return kHandlebarRatio;
    return 0.0f;
}

// Distances are taken in the mesh's xz plane, around the y axis the part turns about. With an
// outer edge at 0.2, only vertices beyond 0.17 count as rim; if the nearest of them is at 0.18,
// the tube is 0.01 and the radius 0.186 at scale 1. A radius of 0 means nothing could be measured.
SteeringRim MeasureSteeringRim(const Scene& scene, entt::entity part) {
    const MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(part);
    const WorldTransform* world = scene.registry.try_get<WorldTransform>(part);
    if (!renderer || !world) return {};
    float outer = 0.0f;
    std::vector<float> reach;
    for (const MeshPart& mesh : renderer->parts) {
        if (!mesh.mesh) continue;
        for (const Vertex& v : mesh.mesh->vertices) {
            reach.push_back(std::sqrt(v.position.x * v.position.x + v.position.z * v.position.z));
            outer = std::max(outer, reach.back());
        }
    }
    if (outer <= 0.0f) return {};
    float inner = outer;
    for (float d : reach)
        if (d > kRimInner * outer) inner = std::min(inner, d);
    // The length of the world x axis serves as the scale for the whole part.
    const float scale = glm::length(glm::vec3(world->world[0]));
    return {scale * outer * kRimGrip, std::clamp((outer - inner) / 2.0f * scale, kThinnestTube, kThickestTube)};
}

void UpdateVehicleLamps(Scene& scene) {
    auto vehicles = scene.registry.view<Vehicle>();
    const bool looking = std::any_of(vehicles.begin(), vehicles.end(), [&](entt::entity e) {
        return vehicles.get<Vehicle>(e).lamp_state < 0.0f;
    });
    if (looking) SearchLamps(scene);
    for (entt::entity e : vehicles) {
        Vehicle& v = vehicles.get<Vehicle>(e);
        // State 0 ends the search for a vehicle without lamps; a negative state set later starts
        // it again.
        if (v.lamps.empty()) {
            v.lamp_state = 0.0f;
            continue;
        }
        const int32_t code = LampCode(v);
        // After a search the state is still negative, so this never matches and the new lamps get
        // their first levels.
        if (static_cast<float>(code) == v.lamp_state) continue;
        v.lamp_state = static_cast<float>(code);
        for (const VehicleLamp& lamp : v.lamps)
            if (scene.registry.valid(lamp.entity)) ApplyLamp(scene, lamp, LampLevel(lamp.kind, code));
    }
}

bool UpdateSteeringParts(Scene& scene, const PhysicsWorld& physics) {
    auto vehicles = scene.registry.view<Vehicle>();
    const bool looking = std::any_of(vehicles.begin(), vehicles.end(), [&](entt::entity e) {
        return !vehicles.get<Vehicle>(e).steering_searched;
    });
    if (looking) SearchSteering(scene);
    bool posed = false;
    for (entt::entity e : vehicles) {
        const Vehicle& v = vehicles.get<Vehicle>(e);
        // The |= evaluates its right side even when posed is already true, so one turned part does
        // not keep the others from turning.
        if (v.steering_part != entt::null) posed |= TurnSteeringPart(scene, v, physics.GetVehicleState(e).steer_angle);
    }
    return posed;
}

bool TurnSteeringPart(Scene& scene, const Vehicle& v, float steer_angle) {
    if (v.steering_part == entt::null || !scene.registry.valid(v.steering_part)) return false;
    Transform* t = scene.registry.try_get<Transform>(v.steering_part);
    if (!t) return false;
    // Built from the rest pose each time, so turns do not add up. Multiplying on the right turns
    // the part about its own y axis, however it is tilted.
    t->rotation = v.steering_rest * glm::angleAxis(steer_angle * v.steering_ratio, glm::vec3(0.0f, 1.0f, 0.0f));
    return true;
}

} // namespace kx
