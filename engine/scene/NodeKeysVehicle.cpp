// Vehicles and wheels from a node's kx_vehicle_ and kx_wheel keys, a horse's gaits, and the
// built-in driver scripts of driven vehicles.
#include <algorithm>
#include <cmath>

#include "scene/Extras.h"
#include "scene/NodeKeys.h"
#include "scene/NodeKeysDetail.h"
#include "scripts/VehicleScripts.h"

namespace kx {
using namespace nodekeys;

namespace {

// SizeFactor visits the entity and at most this many ancestors, so a cycle among the parents can't
// keep it looping.
constexpr int kMaxParentLinks = 64;

// "car" and unknown names both reach the last line and give a Car.
VehicleKind KindFrom(const std::string& s) {
    if (s == "motorbike") return VehicleKind::Motorbike;
    if (s == "tracked") return VehicleKind::Tracked;
    if (s == "horse") return VehicleKind::Horse;
    if (s == "plane") return VehicleKind::Plane;
    if (s == "rocket") return VehicleKind::Rocket;
    return VehicleKind::Car;
}

// The X scale of the entity times that of each ancestor up to the root.
float SizeFactor(const Scene& s, entt::entity e) {
    float factor = 1.0f;
    int links = 0;
    for (entt::entity at = e; at != entt::null && s.registry.valid(at) && links <= kMaxParentLinks; ++links) {
        // An entity without a Transform counts as 1 and the walk goes on. A scale of 0.5 under a
        // parent scaled by 3 gives 1.5.
        if (const Transform* t = s.registry.try_get<Transform>(at)) factor *= t->scale.x;
        const Parent* p = s.registry.try_get<Parent>(at);
        at = p ? p->parent : entt::entity(entt::null);
    }
    return factor;
}

} // namespace

// Handles two independent keys, so a node can be a wheel, a vehicle or both. The components are
// added with emplace, which requires that the entity doesn't have them yet; this must therefore
// run once per entity.
void ReadVehicle(Loader& loader, entt::entity e, const json& x) {
    Scene& s = *loader.scene;
    if (ReadBool(x, "kx_wheel", false)) s.registry.emplace<Wheel>(e);
    if (!ReadBool(x, "kx_vehicle", false)) return;

    Vehicle v;
    v.kind = KindFrom(ReadString(x, "kx_vehicle_kind", "car"));
    // A rocket has its own defaults. They are set before the keys are read so that a key still
    // overrides them.
    if (v.kind == VehicleKind::Rocket) {
        v.thrust = 2.0f;
        v.turn_rate = 60.0f;
    }
    v.thrust = std::max(0.0f, ReadFloat(x, "kx_vehicle_thrust", v.thrust));
    v.top_speed = std::max(10.0f, ReadFloat(x, "kx_vehicle_top_speed", v.top_speed));
    v.takeoff_speed = std::max(5.0f, ReadFloat(x, "kx_vehicle_takeoff_speed", v.takeoff_speed));
    v.turn_rate = std::max(1.0f, ReadFloat(x, "kx_vehicle_turn_rate", v.turn_rate));
    v.fuel = std::max(0.0f, ReadFloat(x, "kx_vehicle_fuel", v.fuel));
    v.torque = ReadFloat(x, "kx_vehicle_torque", v.torque);
    v.max_rpm = ReadFloat(x, "kx_vehicle_max_rpm", v.max_rpm);
    v.gearing = std::max(0.1f, ReadFloat(x, "kx_vehicle_gearing", v.gearing));
    v.steer = ReadFloat(x, "kx_vehicle_steer", v.steer);
    v.four_wd = ReadBool(x, "kx_vehicle_4wd", v.four_wd);
    v.suspension = ReadFloat(x, "kx_vehicle_suspension", v.suspension);
    v.stiffness = ReadFloat(x, "kx_vehicle_stiffness", v.stiffness);
    v.damping = ReadFloat(x, "kx_vehicle_damping", v.damping);
    v.grip = ReadFloat(x, "kx_vehicle_grip", v.grip);
    v.drivable = ReadBool(x, "kx_vehicle_drivable", v.drivable);
    v.eye = ReadVec3(x, "kx_vehicle_eye", v.eye);
    v.ai = ReadBool(x, "kx_vehicle_ai", v.ai);
    v.ai_speed = ReadFloat(x, "kx_vehicle_ai_speed", v.ai_speed);
    v.route_loop = ReadBool(x, "kx_vehicle_route_loop", v.route_loop);
    v.lights_on = ReadBool(x, "kx_vehicle_lights_on", v.lights_on);

    // Route points three numbers at a time, as written; a route with an element that is not a
    // number or boolean counts as missing.
    if (const json* route = Find(x, "kx_vehicle_route"); route && route->is_array()) {
        bool numeric = true;
        for (const json& n : *route) numeric = numeric && IsNumeric(n);
        if (numeric)
            for (size_t i = 0; i + 3 <= route->size(); i += 3)
                v.route.emplace_back(AsFloat((*route)[i]), AsFloat((*route)[i + 1]), AsFloat((*route)[i + 2]));
    }

    // Maps a gait name to one speed or a pair: {"trot": [3, 4], "walk": 1.5} gives trot 3 and 4,
    // and walk 1.5 twice.
    if (const json* gaits = Find(x, "kx_vehicle_gaits"); gaits && gaits->is_object()) {
        for (auto it = gaits->begin(); it != gaits->end(); ++it) {
            const json& g = it.value();
            VehicleGait gait;
            gait.name = it.key();
            if (IsNumber(g)) {
                gait.speed = std::max(0.1f, g.get<float>());
                gait.speed_b = gait.speed;
            } else if (g.is_array() && g.size() == 2 && IsNumber(g[0]) && IsNumber(g[1])) {
                gait.speed = std::max(0.1f, g[0].get<float>());
                const float b = g[1].get<float>();
                // A second speed of zero or less falls back to the first, so [3, 0] gives 3 and 3.
                gait.speed_b = b > 0.0f ? b : gait.speed;
            } else {
                // Only the malformed entry is skipped; the other gaits are kept.
                continue;
            }
            v.gaits.push_back(std::move(gait));
        }
        // The JSON object yields its entries by name, so they are sorted here from slowest to
        // fastest. The stable sort keeps the name order among equal speeds.
        std::stable_sort(v.gaits.begin(), v.gaits.end(),
                         [](const VehicleGait& a, const VehicleGait& b) { return a.speed < b.speed; });
    }

    if (v.kind == VehicleKind::Horse) {
        if (!v.gaits.empty()) {
            // The animation gets its own copy of the names and speeds, in the sorted order. Its
            // three lists run in parallel, so an index means the same gait in each.
            GaitAnimation anim;
            for (const VehicleGait& g : v.gaits) {
                anim.gaits.push_back(g.name);
                anim.speeds.push_back(g.speed);
                anim.speeds2.push_back(g.speed_b);
            }
            anim.stand = ReadString(x, "kx_vehicle_stand", "");
            s.registry.emplace<GaitAnimation>(e, std::move(anim));
        }
        const float size = SizeFactor(s, e);
        // The speeds in the keys are for a horse of scale 1. A size of 2 doubles the eye offset
        // and the speeds and multiplies the mass by 8, since mass grows with volume. The
        // animation's copy must be scaled along with the vehicle's, or the two would disagree.
        if (std::fabs(size - 1.0f) > 0.001f) {
            v.eye *= size;
            for (VehicleGait& g : v.gaits) {
                g.speed *= size;
                g.speed_b *= size;
            }
            if (GaitAnimation* anim = s.registry.try_get<GaitAnimation>(e)) {
                for (float& f : anim->speeds) f *= size;
                for (float& f : anim->speeds2) f *= size;
            }
            // Only a PhysicsBody already on the entity is scaled, so the body has to be added
            // before this runs.
            if (PhysicsBody* body = s.registry.try_get<PhysicsBody>(e)) body->mass *= size * size * size;
        }
    }
    s.registry.emplace<Vehicle>(e, std::move(v));
}

// Supplies a script for a vehicle that someone or the AI drives, unless the node names its own in
// kx_script. Vehicles with neither drivable nor ai set get none.
void AttachBuiltInVehicleScript(Loader& loader, entt::entity e, const std::string& nodeName, const json& x) {
    Scene& s = *loader.scene;
    if (!ReadString(x, "kx_script", "").empty()) return;
    const Vehicle* v = s.registry.try_get<Vehicle>(e);
    if (!v) return;
    Script script;
    // The order of the tests matters: the last one accepts every kind of vehicle, so horses and
    // aircraft must be picked out before it.
    if (v->kind == VehicleKind::Horse && v->drivable) {
        script.name = nodeName + " (horse.lua, built in)";
        script.source = BuiltInRiderScript();
    } else if ((v->kind == VehicleKind::Plane || v->kind == VehicleKind::Rocket) && (v->drivable || v->ai)) {
        script.name = nodeName + " (aircraft.lua, built in)";
        script.source = BuiltInPilotScript();
    } else if (v->drivable || v->ai) {
        script.name = nodeName + " (vehicle.lua, built in)";
        script.source = BuiltInDriverScript();
    } else {
        return;
    }
    s.registry.emplace<Script>(e, std::move(script));
}

} // namespace kx
