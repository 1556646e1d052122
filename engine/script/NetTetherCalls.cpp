// The net table's tethers, position histories and default look: what the host's game rules ask
// of the network about where players and objects are and were, and how others' bodies look.
#include <algorithm>
#include <cmath>
#include <optional>

#include <glm/gtc/quaternion.hpp>

#include "base/Axes.h"
#include "net/Network.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

constexpr const char* kTetherObjectMisuse = "the anchor is an object every machine has: a replicated one, or a player";
constexpr const char* kTetherMisuse = "net.tether(player_id, obj or vec3, length), or net.tether(player_id, false)";
constexpr float kMinTetherLength = 0.1f;

Network* NetOf(ScriptSystem::Impl& host) { return host.context ? host.context->network : nullptr; }

int PushLocalTether(lua_State* L, const Network& net) {
    glm::vec3 anchor(0.0f);
    float length = 0.0f;
    if (!net.LocalTether(anchor, length)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 2);
    PushVec3(L, ToScriptAxes(anchor));
    lua_setfield(L, -2, "anchor");
    SetNumberField(L, "length", length);
    return 1;
}

// An Entity anchor: the local player, another player's body, or a replicated object; false when
// it is none of them.
bool AnchorEntity(ScriptSystem::Impl& host, Network& net, entt::entity e, Network::Tether& tether) {
    if (e != entt::null && e == host.context->player_entity) {
        tether.player = net.LocalId();
        return true;
    }
    if (const int32_t player = net.PlayerOf(e)) {
        tether.player = player;
        return true;
    }
    tether.object = net.NetIdOf(e);
    return tether.object != 0;
}

// The anchor and length of a tether, or the misuse's text.
std::optional<Network::Tether> ReadTetherCall(lua_State* L, ScriptSystem::Impl& host, Network& net,
                                              const char*& misuse) {
    Network::Tether tether;
    if (lua_type(L, 2) == LUA_TBOOLEAN && !lua_toboolean(L, 2)) return tether;   // a release
    tether.on = true;
    if (lua_type(L, 3) == LUA_TNUMBER) tether.length = static_cast<float>(lua_tonumber(L, 3));
    tether.length = std::max(kMinTetherLength, tether.length);
    entt::entity e = entt::null;
    if (ScriptSystem::Impl::ToEntity(L, 2, e)) {
        if (AnchorEntity(host, net, e, tether)) return tether;
        misuse = kTetherObjectMisuse;
        return std::nullopt;
    }
    if (const glm::vec3* point = TestVec3(L, 2)) {
        tether.point = ZUpToYUp(*point);
        return tether;
    }
    misuse = kTetherMisuse;
    return std::nullopt;
}

int PushHistory(lua_State* L, const Network::HistoryResult& sample, bool player) {
    if (!sample.found) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 5);
    PushVec3(L, ToScriptAxes(sample.position));
    lua_setfield(L, -2, "position");
    SetNumberField(L, "age", sample.age);
    if (player) {
        SetNumberField(L, "yaw", -90.0f - sample.yaw);
        SetNumberField(L, "pitch", sample.pitch);
        SetBoolField(L, "crouching", sample.crouching);
    } else {
        const glm::quat q(sample.rotation.w, sample.rotation.x, sample.rotation.y, sample.rotation.z);
        PushVec3(L, EulerDegreesFromRotation(q));
        lua_setfield(L, -2, "rotation");
    }
    return 1;
}

} // namespace

namespace api {

// net.tether([player], anchor, [length]): without a player, this player's tether; with one, the
// host sets (or, with false, releases) that player's tether.
int NetTether(lua_State* L, ScriptSystem::Impl& host) {
    Network* net = NetOf(host);
    if (!net) {
        lua_pushnil(L);
        return 1;
    }
    if (!lua_isinteger(L, 1)) return PushLocalTether(L, *net);
    const lua_Integer player = lua_tointeger(L, 1);
    const char* misuse = nullptr;
    const std::optional<Network::Tether> tether = ReadTetherCall(L, host, *net, misuse);
    if (!tether) {
        host.ReportError("net.tether", misuse);
        lua_pushboolean(L, 0);
        return 1;
    }
    const bool fits = player >= 1 && player <= std::numeric_limits<int32_t>::max();
    lua_pushboolean(L, fits && net->SetTether(static_cast<int32_t>(player), *tether));
    return 1;
}

// net.history(player or entity, [seconds ago]): where it was, as the host recorded it.
int NetHistory(lua_State* L, ScriptSystem::Impl& host) {
    Network* net = NetOf(host);
    if (!net) {
        lua_pushnil(L);
        return 1;
    }
    double ago = lua_type(L, 2) == LUA_TNUMBER ? lua_tonumber(L, 2) : 0.0;
    if (!std::isfinite(ago) || ago < 0.0) ago = 0.0;
    const float seconds = static_cast<float>(std::min(ago, 1e6));
    entt::entity e = entt::null;
    if (lua_type(L, 1) == LUA_TNUMBER) {
        const lua_Number id = lua_tonumber(L, 1);
        const bool whole = std::isfinite(id) && id == std::floor(id) && std::fabs(id) < 2147483647.0;
        return PushHistory(L, whole ? net->PlayerHistory(static_cast<int32_t>(id), seconds) : Network::HistoryResult{},
                           true);
    }
    if (!ScriptSystem::Impl::ToEntity(L, 1, e)) {
        lua_pushnil(L);
        return 1;
    }
    int32_t player = net->PlayerOf(e);
    if (e != entt::null && e == host.context->player_entity) player = net->LocalId();
    if (player != 0) return PushHistory(L, net->PlayerHistory(player, seconds), true);
    return PushHistory(L, net->ObjectHistory(e, seconds), false);
}

// net.avatar(file, [clips]): the look this machine gives players without their own.
int NetAvatar(lua_State* L, ScriptSystem::Impl& host) {
    const std::string file(lua::CheckString(L, 1));
    Network* net = NetOf(host);
    if (!net) return 0;
    const bool clips_given = lua_istable(L, 2) || lua_type(L, 2) == LUA_TUSERDATA;
    const ClipSet clips = clips_given ? ScriptSystem::Impl::ReadClipSet(L, 2, "net.avatar") : ClipSet{};
    net->SetLook(file, BodyClipMap{clips.clips, clips.speeds, clips.sprint_from, clips.scale});
    return 0;
}

} // namespace api

} // namespace kx
