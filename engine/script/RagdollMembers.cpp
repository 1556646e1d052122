// The Entity members that make a character fall limp, power a short active ragdoll, get it up
// again and ask how it lies, and the push that reaches a limp character's ragdoll or else the
// entity's body.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Axes.h"
#include "physics/PhysicsWorld.h"
#include "physics/Ragdolls.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

constexpr float kGetUpDelay = 1.5f;       // get_up = true
constexpr float kActiveStrength = 0.8f;   // active = true
// ReadActiveRagdollOptions reads no `blend` key, so a short active ragdoll starts with this blend
// whatever the script passes.
constexpr float kActiveBlend = 0.05f;
// Used when `get_up` gets a clip name, or a table without a usable `blend`. GetUpAuto isn't given
// it.
constexpr float kGetUpBlend = 0.6f;

// The ragdoll system when the entity can use it.
Ragdolls* RagdollsFor(ScriptSystem::Impl& host, entt::entity e) {
    // Null both for an entity that is gone and for a context without a ragdoll system, so callers
    // need one test before they use the pointer.
    return host.EntityAlive(e) ? host.context->ragdolls : nullptr;
}

// `out` is written only when a finite number was read. Callers put the default in it first and may
// ignore the result.
bool ReadFiniteNumber(lua_State* L, int options, const char* key, float& out) {
    float value = 0.0f;
    if (!ReadNumberOption(L, options, key, value) || !std::isfinite(value)) return false;
    out = value;
    return true;
}

// A number raised to 0 when negative, or `when_true` for the boolean true; else it stays.
void ReadRaisedOrTrue(lua_State* L, int options, const char* key, float when_true, float& out) {
    // The type is compared exactly, so the string "2" isn't taken as a number. -3 gives 0, true
    // gives `when_true`, and false, like a missing key, leaves the caller's default.
    const int type = PushOption(L, options, key);
    if (type == LUA_TNUMBER) {
        const float value = lua::NarrowToFloat(lua_tonumber(L, -1));
        if (std::isfinite(value)) out = std::max(0.0f, value);
    } else if (type == LUA_TBOOLEAN && lua_toboolean(L, -1)) {
        out = when_true;
    }
    // The pop is shared by all branches, because PushOption leaves one value on the stack whether
    // or not a branch used it.
    lua_pop(L, 1);
}

void ReadImpulseOptions(lua_State* L, int options, LimpOptions& limp) {
    glm::vec3 v(0.0f);
    if (ReadVec3Option(L, options, "impulse", v) && IsFiniteVector(v)) limp.impulse = ZUpToYUp(v);
    if (ReadVec3Option(L, options, "at", v) && IsFiniteVector(v)) {
        limp.point = ZUpToYUp(v);
        // The flag tells a given point from none: (0, 0, 0) is a valid place to hit, so the vector
        // alone couldn't say.
        limp.has_point = true;
    }
    ReadStringOption(L, options, "bone", limp.bone);
}

void ReadGetUpOptions(lua_State* L, int options, LimpOptions& limp) {
    ReadRaisedOrTrue(L, options, "get_up", kGetUpDelay, limp.get_up);
    ReadStringOption(L, options, "get_up_front", limp.get_up_front);
    ReadStringOption(L, options, "get_up_back", limp.get_up_back);
}

// A missing, non-finite or negative mass comes out as 0: -5 gives 0, 80 stays 80.
float RaisedMass(lua_State* L, int options) {
    float mass = 0.0f;
    ReadFiniteNumber(L, options, "mass", mass);
    return std::max(0.0f, mass);
}

// Callers must have had a non-null answer from RagdollsFor first: `ragdolls` is used here without
// a test, and only the physics world is checked.
int PushGoLimp(lua_State* L, ScriptSystem::Impl& host, entt::entity e, const LimpOptions& limp) {
    const bool limp_now = host.context->physics &&
                          host.context->ragdolls->GoLimp(*host.scene(), *host.context->physics, e, limp);
    // Sent only after GoLimp succeeded, and it carries the blend alone, not the impulse or mass. A
    // blend of 0.25 goes out as {"ragdoll":{"blend":0.25}}.
    if (limp_now) host.ReplicateEvent(e, nlohmann::json{{"ragdoll", {{"blend", limp.blend}}}});
    lua_pushboolean(L, limp_now);
    return 1;
}

std::int32_t StateOf(ScriptSystem::Impl& host, entt::entity e) {
    Ragdolls* ragdolls = RagdollsFor(host, e);
    return ragdolls ? ragdolls->RagdollState(e) : kRagdollNone;
}

} // namespace

namespace api {

LimpOptions ReadRagdollOptions(lua_State* L, int options) {
    LimpOptions limp;
    // A value that isn't a table, such as `true`, means the default options and isn't an error.
    if (lua_type(L, options) != LUA_TTABLE) return limp;
    ReadImpulseOptions(L, options, limp);
    ReadFiniteNumber(L, options, "blend", limp.blend);
    ReadGetUpOptions(L, options, limp);
    ReadFiniteNumber(L, options, "get_up_blend", limp.get_up_blend);
    ReadRaisedOrTrue(L, options, "active", kActiveStrength, limp.active);
    ReadFiniteNumber(L, options, "active_time", limp.active_time);
    limp.mass = RaisedMass(L, options);
    return limp;
}

LimpOptions ReadActiveRagdollOptions(lua_State* L, int options) {
    LimpOptions limp;
    limp.blend = kActiveBlend;
    limp.active = kActiveStrength;
    // 0 stands for "no argument" and isn't a valid stack index, so it is tested before lua_type
    // sees it.
    if (options == 0 || lua_type(L, options) != LUA_TTABLE) return limp;
    ReadFiniteNumber(L, options, "strength", limp.active);
    ReadFiniteNumber(L, options, "time", limp.active_time);
    limp.mass = RaisedMass(L, options);
    ReadImpulseOptions(L, options, limp);
    ReadGetUpOptions(L, options, limp);
    return limp;
}

int EntityRagdoll(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    Ragdolls* ragdolls = RagdollsFor(host, e);
    if (!ragdolls) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const int at = args[0].given ? args[0].index : 0;
    // Only an explicit false asks the character to get up. A missing argument and `true` both fall
    // through and make it go limp with default options.
    if (at && lua_type(L, at) == LUA_TBOOLEAN && !lua_toboolean(L, at)) {
        lua_pushboolean(L, ragdolls->GetUpAuto(*host.scene(), e));
        return 1;
    }
    return PushGoLimp(L, host, e, at ? ReadRagdollOptions(L, at) : LimpOptions{});
}

int EntityActiveRagdoll(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    // The pointer isn't kept, but the test is needed: PushGoLimp dereferences the ragdoll system
    // unchecked.
    if (!RagdollsFor(host, e)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    return PushGoLimp(L, host, e, ReadActiveRagdollOptions(L, args[0].given ? args[0].index : 0));
}

int EntityGetUp(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    Ragdolls* ragdolls = RagdollsFor(host, e);
    if (!ragdolls) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const int at = args[0].given ? args[0].index : 0;
    bool up = false;
    // The exact type test keeps numbers out, which lua_tostring would otherwise turn into clip
    // names.
    if (at && lua_type(L, at) == LUA_TSTRING) {
        up = ragdolls->GetUp(*host.scene(), e, lua_tostring(L, at), kGetUpBlend);
    } else if (at && lua_type(L, at) == LUA_TTABLE) {
        float blend = kGetUpBlend;
        std::string clip;
        ReadFiniteNumber(L, at, "blend", blend);
        ReadStringOption(L, at, "clip", clip);
        up = ragdolls->GetUp(*host.scene(), e, clip, blend);
    } else {
        up = ragdolls->GetUpAuto(*host.scene(), e);
    }
    lua_pushboolean(L, up);
    return 1;
}

// False while the character is getting up: that is a state of its own, which `ragdoll_state` tells
// apart.
int EntityRagdolled(lua_State* L, const lua::PropertyEntry& entry) {
    lua_pushboolean(L, StateOf(PropertyHost(entry), PropertyReceiver(L)) == kRagdollLimp);
    return 1;
}

int EntityRagdollState(lua_State* L, const lua::PropertyEntry& entry) {
    const std::int32_t state = StateOf(PropertyHost(entry), PropertyReceiver(L));
    // Every state other than these two reads "off", and so does an entity that is gone.
    lua_pushstring(L, state == kRagdollLimp ? "limp" : state == kRagdollGettingUp ? "getting_up" : "off");
    return 1;
}

int EntityRagdollSettled(lua_State* L, const lua::PropertyEntry& entry) {
    const entt::entity e = PropertyReceiver(L);
    Ragdolls* ragdolls = RagdollsFor(PropertyHost(entry), e);
    lua_pushboolean(L, ragdolls && ragdolls->IsLimp(e));
    return 1;
}

int EntityFaceUp(lua_State* L, const lua::PropertyEntry& entry) {
    const entt::entity e = PropertyReceiver(L);
    Ragdolls* ragdolls = RagdollsFor(PropertyHost(entry), e);
    lua_pushboolean(L, ragdolls && ragdolls->IsFaceUp(e));
    return 1;
}

int EntityRagdollBones(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    // Pushed before the check, so a script can loop over the result even when the entity has no
    // usable ragdoll system.
    lua_newtable(L);
    if (!RagdollsFor(host, args.Self())) return 1;
    lua_Integer n = 0;
    for (const std::string& bone : RagdollBoneNames(*host.scene(), args.Self())) {
        lua_pushlstring(L, bone.data(), bone.size());
        // Counting starts at 1, so the names form a plain Lua sequence in the order
        // RagdollBoneNames gives them.
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

int EntityPush(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    // A NaN impulse would spread through every body it touches: refused.
    if (!host.EntityAlive(e) || !IsFiniteVector(args[0].vector)) return 0;
    const glm::vec3 impulse = ZUpToYUp(args[0].vector);
    std::optional<glm::vec3> at;
    // A point that isn't finite is dropped, yet the push itself still goes through without it.
    if (args[1].given && IsFiniteVector(args[1].vector)) at = ZUpToYUp(args[1].vector);
    // A true result means the ragdoll took the impulse, and the body must not get it a second
    // time. The body's call below has no point of application.
    if (host.context->ragdolls && host.context->ragdolls->AddImpulse(e, impulse, at)) return 0;
    if (host.context->physics) host.context->physics->AddImpulse(e, impulse);
    return 0;
}

} // namespace api

} // namespace kx
