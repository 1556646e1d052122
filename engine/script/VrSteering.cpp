// vr.steering: the hands' places on a motorbike's bars or a steering wheel as a steering value;
// vr.fake: the desktop headset's controllers as a script drives them.
#include <algorithm>
#include <cmath>
#include <optional>

#include <glm/gtc/quaternion.hpp>

#include "base/Axes.h"
#include "physics/PhysicsWorld.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"

namespace kx {

namespace {

constexpr float kLeastSide = 0.001f;        // a vehicle pointing straight up or down has no side
constexpr float kLeastHandSpan = 0.02f;     // m between the hands, in the plane measured
constexpr float kLeastRange = 5.0f;         // degrees
constexpr float kSteepPart = 0.5f;          // the bars' tilt is only taken from a fairly upright part
constexpr float kNoVehicleRange = 90.0f;
constexpr float kDegrees = 57.29577951308232f;

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The steering part's world matrix when the vehicle names one that lives with a world transform.
std::optional<glm::mat4> SteeringPart(const Registry& registry, const Vehicle& v) {
    if (v.steering_part == entt::null || !registry.valid(v.steering_part)) return std::nullopt;
    const WorldTransform* world = registry.try_get<WorldTransform>(v.steering_part);
    if (!world) return std::nullopt;
    return world->world;
}

// Step 3: the bars turned about the steering head, the hands' span d across them.
std::optional<float> BarsAngle(const Registry& registry, const Vehicle& v, const glm::mat3& R, const glm::vec3& d) {
    const glm::vec3 f = glm::normalize(R * glm::vec3(0.0f, 0.0f, -1.0f));
    const glm::vec3 u = glm::normalize(R * glm::vec3(0.0f, 1.0f, 0.0f));
    const glm::vec3 r = glm::cross(f, u);
    const float a = glm::dot(d, f), b = glm::dot(d, r);
    if (std::hypot(a, b) < kLeastHandSpan) return std::nullopt;
    float k = 1.0f;
    if (const std::optional<glm::mat4> part = SteeringPart(registry, v)) {
        const float tilt = std::fabs(glm::dot(glm::normalize(glm::vec3((*part)[1])), u));
        if (tilt >= kSteepPart) k = tilt;
    }
    const float theta = std::atan2(-a, std::max(0.0f, b));
    return std::atan2(std::sin(theta), std::cos(theta) * k) * kDegrees;
}

// Step 4: the hands round the wheel's plane (the vehicle's upright plane across it without a
// wheel). The plane's normal is the wheel part's up axis turned away from the driver (along the
// line from the driver's eye point to the wheel's centre), so right' = n x up' is the driver's
// right.
std::optional<float> WheelAngle(const Registry& registry, const Vehicle& v, const glm::mat4& world,
                                const glm::vec3& f, const glm::vec3& side, const glm::vec3& d) {
    const glm::mat3 R(world);
    glm::vec3 right = glm::normalize(side);
    glm::vec3 up = glm::cross(right, f);
    const std::optional<glm::mat4> part = SteeringPart(registry, v);
    if (v.wheel_radius > 0.0f && part) {
        glm::vec3 n = glm::normalize(glm::vec3((*part)[1]));
        const glm::vec3 centre = glm::vec3(glm::inverse(world) * (*part)[3]);
        const glm::vec3 eye(v.eye.x, v.eye.z, -v.eye.y);
        if (glm::dot(n, R * (centre - eye)) < 0.0f) n = -n;
        const glm::vec3 vehicleUp = R * glm::vec3(0.0f, 1.0f, 0.0f);
        up = vehicleUp - n * glm::dot(vehicleUp, n);
        if (glm::length(up) < 0.001f) up = f;
        up = glm::normalize(up);
        right = glm::normalize(glm::cross(n, up));
    }
    const float x = glm::dot(d, right), y = glm::dot(d, up);
    if (std::hypot(x, y) < kLeastHandSpan) return std::nullopt;
    return -std::atan2(y, x) * kDegrees;
}

int NilNil(lua_State* L) {
    lua_pushnil(L);
    lua_pushnil(L);
    return 2;
}

// vr.fake's hand table: where the hand is (into the seat's frame while seated), its aim, its
// trigger and grip (0 when not given) and its stick click. Values that aren't finite count as not
// given.
void ReadFakeHand(lua_State* L, int table, ScriptSystem::Impl& host, GameContext::FakeVrHand& hand,
                  entt::entity& relative_to) {
    GameContext& c = *host.context;
    glm::vec3 at;
    if (ReadVec3Option(L, table, "at", at) && Finite(at)) {
        hand.has_at = true;
        hand.at = ZUpToYUp(at);
        const Scene* scene = host.scene();
        const entt::entity vehicle = c.player_seat;
        const bool seated = c.physics && c.physics->IsPlayerCollisionOff();
        if (scene && seated && vehicle != entt::null && host.EntityAlive(vehicle))
            if (const WorldTransform* world = scene->registry.try_get<WorldTransform>(vehicle)) {
                hand.at = glm::vec3(glm::inverse(world->world) * glm::vec4(hand.at, 1.0f));
                relative_to = vehicle;
            }
    }
    glm::vec3 aim;
    if (ReadDirectionOption(L, table, "aim", aim) && Finite(aim)) {
        hand.has_aim = true;
        hand.aim = aim;
    }
    hand.trigger = hand.grip = 0.0f;
    ReadFiniteNumberOption(L, table, "trigger", hand.trigger);
    ReadFiniteNumberOption(L, table, "grip", hand.grip);
    ReadBoolOption(L, table, "stick_click", hand.stick_click);
}

} // namespace

namespace api {

// vr.steering(vehicle, [range]): the steering value (-1..1) and the angle in degrees the hands
// turn the bars or the wheel by, or nil, nil when that can't be measured.
int VrSteering(lua_State* L, ScriptSystem::Impl& host) {
    const GameContext& c = *host.context;
    const Scene* scene = host.scene();
    entt::entity e = entt::null;
    if (!c.vr_active || !c.vr_hands[0].active || !c.vr_hands[1].active || !scene ||
        !ScriptSystem::Impl::ToEntity(L, 1, e) || !host.EntityAlive(e))
        return NilNil(L);
    const Registry& registry = scene->registry;
    const WorldTransform* world = registry.try_get<WorldTransform>(e);
    if (!world) return NilNil(L);
    const glm::mat3 R = glm::mat3_cast(MatrixRotation(world->world));
    const glm::vec3 f = R * glm::vec3(0.0f, 0.0f, -1.0f);
    const glm::vec3 side(-f.z, 0.0f, f.x);
    if (glm::length(side) < kLeastSide) return NilNil(L);
    const glm::vec3 d = c.vr_hands[1].position - c.vr_hands[0].position;
    const Vehicle* v = registry.try_get<Vehicle>(e);
    const Vehicle none;
    const Vehicle& vehicle = v ? *v : none;
    const std::optional<float> angle = v && v->kind == VehicleKind::Motorbike ? BarsAngle(registry, vehicle, R, d)
                                                          : WheelAngle(registry, vehicle, world->world, f, side, d);
    if (!angle || !std::isfinite(*angle)) return NilNil(L);
    float range = v ? VehicleSteeringLock(*v) : kNoVehicleRange;
    if (lua_type(L, 2) == LUA_TNUMBER) {
        const float given = float(lua_tonumber(L, 2));
        if (std::isfinite(given) && given > 0.0f) range = given;
    }
    lua_pushnumber(L, std::clamp(*angle / std::max(kLeastRange, range), -1.0f, 1.0f));
    lua_pushnumber(L, *angle);
    return 2;
}

// vr.fake([options]): without options the desktop headset takes no scripted values; with them
// the right hand's trigger, grip and b button, the wheel, and each hand (false: off; a table:
// where it is, its aim, trigger, grip and stick click).
int VrFake(lua_State* L, ScriptSystem::Impl& host) {
    GameContext::FakeVrInput& fake = host.context->vr_fake;
    fake = GameContext::FakeVrInput{};
    if (!lua_istable(L, 1)) return 0;
    fake.active = true;
    ReadFiniteNumberOption(L, 1, "wheel", fake.wheel);
    ReadFiniteNumberOption(L, 1, "trigger", fake.trigger);
    ReadFiniteNumberOption(L, 1, "grip", fake.grip);
    ReadBoolOption(L, 1, "b", fake.b);
    const char* const names[2] = {"left", "right"};
    for (int hand = 0; hand < 2; ++hand) {
        lua_getfield(L, 1, names[hand]);
        const int value = lua_gettop(L);
        if (lua_isboolean(L, value) && !lua_toboolean(L, value)) fake.hands[hand].active = false;
        else if (lua_istable(L, value)) ReadFakeHand(L, value, host, fake.hands[hand], fake.relative_to);
        lua_pop(L, 1);
    }
    return 0;
}

} // namespace api

} // namespace kx
