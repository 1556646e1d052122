// The Entity members that drive vehicles: the driving inputs, lights, gears, fuel and leap
// requests the physics step reads from kx::Vehicle, the vehicle table scripts read, and the
// retuning of a wheeled vehicle's drive.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/Log.h"
#include "gameplay/SeatedBodies.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/Animation.h"
#include "scene/components/Vehicles.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/SystemCalls.h"

namespace kx {

namespace {

// Moves values between scripts and the Vehicle component in both directions. The driving calls
// only store inputs and requests in the component and return nothing, while the vehicle table
// joins the component's settings with the state the physics world reports, converted to script
// units and axes. Tuning runs from one table of settings that drives the reset, the reading, the
// check for unknown names and the answer. Each call looks its component up afresh, and on an
// entity that is dead or has no Vehicle the setters do nothing and the readers give nil.
constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kMph = 2.2369363f;   // miles per hour in a metre per second

// The life test comes first because try_get may only be asked about a valid entity. The pointer
// leads into the registry's storage, so use it within the call and don't keep it.
Vehicle* LiveVehicle(ScriptSystem::Impl& host, entt::entity e) {
    return host.EntityAlive(e) ? host.scene()->registry.try_get<Vehicle>(e) : nullptr;
}

float NumberOr(const CallArg& arg, float absent) { return arg.given ? arg.number : absent; }

void SetVector(lua_State* L, const char* key, const glm::vec3& value) {
    PushVec3(L, value);
    lua_setfield(L, -2, key);
}

const char* KindName(VehicleKind kind) {
    switch (kind) {
    case VehicleKind::Motorbike: return "motorbike";
    case VehicleKind::Tracked: return "tracked";
    case VehicleKind::Horse: return "horse";
    case VehicleKind::Plane: return "plane";
    case VehicleKind::Rocket: return "rocket";
    default: return "car";
    }
}

// Expects the vehicle table on top of the stack. Speeds are stored in km/h and also given in
// metres per second: a top_speed of 360 appears as top_kmh 360 and top_speed 100.
void SetFlyingFields(lua_State* L, const Vehicle& v, const VehicleState& state) {
    SetNumberField(L, "throttle", state.throttle);
    // A negative fuel state leaves the key out, so scripts read nil there and 0 for an empty tank.
    if (state.fuel >= 0.0f) SetNumberField(L, "fuel", state.fuel);
    if (v.fuel > 0.0f) SetNumberField(L, "fuel_capacity", v.fuel);
    SetBoolField(L, "stalled", state.stalled);
    SetBoolField(L, "on_ground", !state.airborne);
    SetNumberField(L, "thrust", v.thrust);
    SetNumberField(L, "top_speed", v.top_speed / 3.6f);
    SetNumberField(L, "top_kmh", v.top_speed);
    SetNumberField(L, "takeoff_speed", v.takeoff_speed / 3.6f);
    SetNumberField(L, "takeoff_kmh", v.takeoff_speed);
    SetNumberField(L, "turn_rate", v.turn_rate);
}

void SetGaitFields(lua_State* L, const GaitAnimation& gait) {
    // A dominant index outside the list, negative or past the end, reads as standing; this test
    // also guards the lookup on the next line.
    const bool standing = gait.dominant < 0 || gait.dominant >= static_cast<std::int32_t>(gait.gaits.size());
    SetStringField(L, "gait", standing ? "stand" : gait.gaits[static_cast<std::size_t>(gait.dominant)].c_str());
    lua_createtable(L, 0, static_cast<int>(gait.gaits.size()));
    for (std::size_t i = 0; i < gait.gaits.size(); ++i)
        SetNumberField(L, gait.gaits[i].c_str(), i < gait.speeds.size() ? gait.speeds[i] : 0.0f);
    lua_setfield(L, -2, "gaits");
    lua_createtable(L, 0, static_cast<int>(gait.gaits.size()));
    for (std::size_t i = 0; i < gait.gaits.size(); ++i) {
        const std::string& name = gait.gaits[i];
        const std::size_t dot = name.find('.');
        // Drops everything up to the first dot, so "horse.walk" is listed as "walk". The speeds
        // above keep the full names, and two gaits with the same short name would share one key,
        // the later weight winning.
        const std::string short_name = dot == std::string::npos ? name : name.substr(dot + 1);
        SetNumberField(L, short_name.c_str(), i < gait.weights.size() ? gait.weights[i] : 0.0f);
    }
    lua_setfield(L, -2, "gait_weights");
    // The last speed in the list is taken as the top speed, so the order of the list matters here.
    SetNumberField(L, "top_speed", gait.speeds.empty() ? 0.0f : gait.speeds.back());
    SetNumberField(L, "lean", gait.roll * kDegreesPerRadian);
}

// Who drives: over the network its player id; alone, 1 while the local player sits in it with
// their body out of the way of collisions.
int Driver(ScriptSystem::Impl& host, entt::entity e) {
    GameContext* context = host.context;
    if (!context) return 0;
    if (NetworkActive(*context)) return NetworkVehicleDriver(*context, e);
    // Both handles are compared as whole integers, version included, so a recycled entity slot
    // does not match an old seat.
    const bool seated = entt::to_integral(context->player_seat) == entt::to_integral(e);
    // Sitting in the vehicle is not enough: until the player's collision is off, the answer stays
    // 0, for no driver.
    return seated && context->physics && context->physics->IsPlayerCollisionOff() ? 1 : 0;
}

// The table's driving state and the vehicle's own settings.
void SetVehicleFields(lua_State* L, ScriptSystem::Impl& host, entt::entity e, const Vehicle& v,
                      const VehicleState& state) {
    SetNumberField(L, "speed", state.speed);
    // The speed is in metres per second: 10 gives 36 km/h and about 22.4 mph.
    SetNumberField(L, "kmh", state.speed * 3.6f);
    SetNumberField(L, "mph", state.speed * kMph);
    SetNumberField(L, "rpm", state.rpm);
    SetIntegerField(L, "gear", state.gear);
    SetIntegerField(L, "gears", state.gears);
    SetBoolField(L, "manual", state.manual);
    SetIntegerField(L, "wheels", state.wheels);
    SetIntegerField(L, "wheels_on_ground", state.wheels_on_ground);
    SetBoolField(L, "airborne", state.airborne);
    // The sign is turned round for scripts and radians become degrees: a state of 0.5 reads as
    // about -28.6.
    SetNumberField(L, "steer_angle", -state.steer_angle * kDegreesPerRadian);
    SetNumberField(L, "max_steer", v.steer);
    SetNumberField(L, "steering_lock", VehicleSteeringLock(v));
    const Registry& registry = host.scene()->registry;
    // The part is an entity of its own and may be destroyed before the vehicle, so its handle is
    // checked before an object is made for it.
    if (v.steering_part != entt::null && registry.valid(v.steering_part)) {
        host.EntityObject(L, v.steering_part);
        lua_setfield(L, -2, "steering_part");
    }
    if (v.wheel_radius > 0.0f) SetNumberField(L, "wheel_radius", v.wheel_radius);
    // Left unset here, and read only when VehicleGripPoints returns true.
    glm::vec3 left, right;
    if (VehicleGripPoints(*host.scene(), e, left, right)) {
        // World points in script axes (Z up).
        lua_createtable(L, 0, 2);
        // Engine (1, 2, 3) becomes script (1, -3, 2).
        SetVector(L, "left", glm::vec3(left.x, -left.z, left.y));
        SetVector(L, "right", glm::vec3(right.x, -right.z, right.y));
        lua_setfield(L, -2, "grips");
    }
    if (v.wheel_tube > 0.0f) SetNumberField(L, "wheel_tube", v.wheel_tube);
    SetNumberField(L, "damage_power", v.throttle_factor);
    SetNumberField(L, "steer_pull", v.steering_offset);
    SetNumberField(L, "wobble", v.steering_wobble);
    SetBoolField(L, "lights", v.lights_on);
    SetIntegerField(L, "lights_fitted", static_cast<lua_Integer>(v.lamps.size()));
    SetStringField(L, "kind", KindName(v.kind));
    if (v.kind == VehicleKind::Plane || v.kind == VehicleKind::Rocket) SetFlyingFields(L, v, state);
    if (const GaitAnimation* gait = registry.try_get<GaitAnimation>(e)) SetGaitFields(L, *gait);
    SetNumberField(L, "max_rpm", v.max_rpm);
    const PhysicsWorld* physics = host.context ? host.context->physics : nullptr;
    // Only a body that exists and is disabled takes the vehicle out of the world. Without physics,
    // or without a body, the drivable setting alone decides.
    const bool in_world = !physics || !physics->HasBody(e) || physics->IsBodyEnabled(e);
    SetBoolField(L, "drivable", v.drivable && in_world);
    SetVector(L, "eye", v.eye);
    SetBoolField(L, "ai", v.ai);
    SetIntegerField(L, "driver", Driver(host, e));
    SetNumberField(L, "ai_speed", v.ai_speed);
    SetBoolField(L, "route_loop", v.route_loop);
    // An empty route leaves the key out, so scripts see nil and not an empty table.
    if (!v.route.empty()) {
        lua_createtable(L, static_cast<int>(v.route.size()), 0);
        for (std::size_t i = 0; i < v.route.size(); ++i) {
            PushVec3(L, v.route[i]);
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
        lua_setfield(L, -2, "route");
    }
}

// One tunable value: its script key, the Vehicle member it is stored in, the range it is clamped
// to and the value that a reset writes. A new row is picked up by reading, resetting and
// reporting, but the warning text in ReadTuneTable lists the names by hand.
struct TuneSetting {
    const char* key;
    float Vehicle::*field;
    float low, high, neutral;
};
constexpr TuneSetting kTuneSettings[] = {
    {"power", &Vehicle::power, 0.0f, 5.0f, 1.0f},
    {"top_speed", &Vehicle::top_speed_override, 0.0f, 1000.0f, 0.0f},
    {"steer_rate", &Vehicle::steer_rate, 0.0f, 1.0f, 1.0f},
    {"extra_mass", &Vehicle::extra_mass, -100000.0f, 100000.0f, 0.0f},
    {"drag", &Vehicle::drag, 0.0f, 20.0f, 0.0f},
    {"grip", &Vehicle::grip_tune, 0.0f, 3.0f, 1.0f},
};

bool IsTuneSetting(const char* key) {
    // The string_view makes this compare characters; two char pointers would compare addresses.
    return std::any_of(std::begin(kTuneSettings), std::end(kTuneSettings),
                       [&](const TuneSetting& s) { return std::string_view(key) == s.key; });
}

// Works in two passes: the first fetches each known key and stores its number, the second walks
// the whole table only to warn about names that are not settings. Keys left out keep their stored
// values.
void ReadTuneTable(lua_State* L, int table, Vehicle& v) {
    for (const TuneSetting& s : kTuneSettings) {
        lua_getfield(L, table, s.key);
        // A NaN is no value to drive by: the stored one stays.
        if (lua_type(L, -1) == LUA_TNUMBER) {
            const auto value = static_cast<float>(lua_tonumber(L, -1));
            // Clamping would let a NaN through, hence the test before it. A power of 9 is stored
            // as 5, and an infinity ends at the nearer bound.
            if (!std::isnan(value)) v.*s.field = std::clamp(value, s.low, s.high);
        }
        lua_pop(L, 1);
    }
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        lua_pop(L, 1);   // the value; the key stays for the next step
        // The type is tested before lua_tostring, which would turn a number key into a string in
        // place and confuse the next lua_next.
        const bool named = lua_type(L, -1) == LUA_TSTRING;
        const char* key = named ? lua_tostring(L, -1) : "?";
        if (!named || !IsTuneSetting(key))
            Log(LogLevel::Warn, "vehicle_tune: unknown setting \"%s\" (power, top_speed, steer_rate, extra_mass, drag, grip)",
                key);
    }
}

} // namespace

namespace api {

// Pushes nil when there is no live Vehicle or when the state is not marked as found, so scripts
// can test the result directly.
int PushVehicleTable(lua_State* L, ScriptSystem::Impl& host, entt::entity e) {
    const Vehicle* v = LiveVehicle(host, e);
    const VehicleState state = v && host.context && host.context->physics ? host.context->physics->GetVehicleState(e)
                                                                          : VehicleState{};
    if (!v || !state.found) {
        lua_pushnil(L);
        return 1;
    }
    // The 40 only reserves room; the table grows if more fields are set.
    lua_createtable(L, 0, 40);
    SetVehicleFields(L, host, e, *v, state);
    return 1;
}

// Writes all four inputs on each call, so leaving out the brake or handbrake releases it. Numbers
// are stored as given, with no clamping here.
int EntityDrive(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    if (Vehicle* v = LiveVehicle(host, args.Self())) {
        v->throttle_input = args[0].number;
        v->steer_input = args[1].number;
        v->brake_input = NumberOr(args[2], 0.0f);
        v->handbrake_input = NumberOr(args[3], 0.0f);
    }
    return 0;
}

int EntityFly(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    if (Vehicle* v = LiveVehicle(host, args.Self())) {
        v->throttle_input = args[0].number;
        v->pitch_input = NumberOr(args[1], 0.0f);
        v->steer_input = NumberOr(args[2], 0.0f);
        v->yaw_input = NumberOr(args[3], 0.0f);
        v->brake_input = NumberOr(args[4], 0.0f);
        // Clears a handbrake left over from an earlier drive call, since fly has no argument for
        // it.
        v->handbrake_input = 0.0f;
    }
    return 0;
}

int EntityRefuel(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    // Negative amounts become 0. So does a NaN, because std::max keeps its first argument when the
    // comparison fails.
    if (Vehicle* v = LiveVehicle(host, args.Self())) v->refuel_request = std::max(0.0f, NumberOr(args[0], 0.0f));
    return 0;
}

int EntityLeap(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    if (Vehicle* v = LiveVehicle(host, args.Self())) v->leap_request = std::max(0.0f, args[0].number);
    return 0;
}

int EntitySetLights(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    if (Vehicle* v = LiveVehicle(host, args.Self())) v->lights_on = args[0].boolean;
    return 0;
}

// An integer (a number with no fractional part) picks that gear; anything else is automatic.
int EntitySetGear(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Vehicle* v = LiveVehicle(host, args.Self());
    if (!v) return 0;
    // 1000 stands for automatic. Requested gears are clamped to -9 to 99, so a script asking for
    // gear 1000 gets 99 and cannot hit this value by accident.
    std::int32_t gear = 1000;
    const int at = args[0].index;
    if (lua_type(L, at) == LUA_TNUMBER) {
        const double value = lua_tonumber(L, at);
        // An infinity equals its own floor, so it needs the finite test. 3.0 picks gear 3, while
        // 2.5 leaves automatic; clamping before the cast keeps the conversion within the integer's
        // range.
        if (std::isfinite(value) && value == std::floor(value))
            gear = static_cast<std::int32_t>(std::clamp(value, -9.0, 99.0));
    }
    v->gear_request = gear;
    return 0;
}

// Passing false puts each setting back to neutral, a table changes the settings it names, and
// anything else only reads. The answer is built afterwards, so it shows the values as clamped.
int EntityVehicleTune(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Vehicle* v = LiveVehicle(host, args.Self());
    if (!v) {
        lua_pushnil(L);
        return 1;
    }
    // Stack positions start at 1 here, so 0 can mark an absent argument.
    const int at = args[0].given ? args[0].index : 0;
    if (at && lua_type(L, at) == LUA_TBOOLEAN && !lua_toboolean(L, at))
        for (const TuneSetting& s : kTuneSettings) v->*s.field = s.neutral;
    else if (at && lua_type(L, at) == LUA_TTABLE)
        ReadTuneTable(L, at, *v);
    lua_createtable(L, 0, 6);
    for (const TuneSetting& s : kTuneSettings) SetNumberField(L, s.key, v->*s.field);
    return 1;
}

} // namespace api

} // namespace kx
