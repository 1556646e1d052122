// The global `body`: the character creator's sliders, the morph weights of a body (the player's
// worn body when given the player, whose weights the game also keeps and shares), resetting them,
// and what a body offers; and `net.morphs`, the local player's shared weights.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "gameplay/BodyShape.h"
#include "net/Network.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/GameContext.h"

namespace kx {

namespace {

constexpr float kShownFrom = 0.000001f;   // weights this small stay out of the answers

// What `body` functions act on: the entity a value stands for, with the player meaning its worn
// body when it has one. `named` gets the entity before that replacement.
entt::entity EntityForBody(lua_State* L, int index, const GameContext& context, entt::entity& named) {
    named = entt::null;
    if (!ScriptSystem::Impl::ToEntity(L, index, named)) named = entt::null;
    const Registry& registry = context.scene->registry;
    entt::entity target = named;
    if (named != entt::null && named == context.player_entity && context.player_body) {
        const entt::entity body = context.player_body();
        if (body != entt::null && registry.valid(body)) target = body;
    }
    return target != entt::null && registry.valid(target) ? target : entt::entity{entt::null};
}

int PushNil(lua_State* L) {
    lua_pushnil(L);
    return 1;
}
int PushEmptyTable(lua_State* L) {
    lua_newtable(L);
    return 1;
}

bool IsPlayer(const GameContext& context, entt::entity named) {
    return named != entt::null && named == context.player_entity;
}

// Every pair of the table at `index` with a string key and a number value.
std::map<std::string, float> NamedNumbers(lua_State* L, int index) {
    std::map<std::string, float> out;
    index = lua_absindex(L, index);
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TNUMBER) {
            size_t length = 0;
            const char* name = lua_tolstring(L, -2, &length);
            out[std::string(name, length)] = static_cast<float>(lua_tonumber(L, -1));
        }
        lua_pop(L, 1);
    }
    return out;
}

template <typename Map> int PushMorphWeights(lua_State* L, const Map& weights) {
    lua_newtable(L);
    for (const auto& [name, weight] : weights) {
        if (!(std::fabs(weight) > kShownFrom)) continue;
        lua_pushnumber(L, weight);
        lua_setfield(L, -2, name.c_str());
    }
    return 1;
}

void SendPlayerMorphs(GameContext& context) {
    if (context.network) context.network->SetMorphs(context.player_morphs);
}

} // namespace

namespace api {

int BodySliders(lua_State* L, ScriptSystem::Impl&) {
    const std::vector<CreatorSlider>& sliders = CreatorSliders();
    lua_createtable(L, static_cast<int>(sliders.size()), 0);
    lua_Integer i = 0;
    for (const CreatorSlider& slider : sliders) {
        lua_createtable(L, 0, 3);
        lua_pushlstring(L, slider.key.data(), slider.key.size());
        lua_setfield(L, -2, "name");
        lua_pushlstring(L, slider.label.data(), slider.label.size());
        lua_setfield(L, -2, "label");
        lua_pushboolean(L, slider.shape);
        lua_setfield(L, -2, "shape");
        lua_rawseti(L, -2, ++i);
    }
    return 1;
}

int BodySetMorph(lua_State* L, ScriptSystem::Impl& host) {
    GameContext& context = *host.context;
    if (!context.scene || !host.L()) return PushNil(L);
    entt::entity named = entt::null;
    const entt::entity target = EntityForBody(L, 1, context, named);
    if (target == entt::null) return PushNil(L);

    std::map<std::string, float> given;
    if (lua_type(L, 2) == LUA_TTABLE) {
        given = NamedNumbers(L, 2);
    } else if (lua_type(L, 2) == LUA_TSTRING && lua_type(L, 3) == LUA_TNUMBER) {
        given[lua_tostring(L, 2)] = static_cast<float>(lua_tonumber(L, 3));
    }
    Scene& scene = *context.scene;
    if (!given.empty()) SetBodyMorphs(scene, target, given, false);

    const kx::BodyMorph* morph = scene.registry.try_get<kx::BodyMorph>(target);
    // The player's shared weights follow its body's (sent again even when nothing changed).
    if (IsPlayer(context, named)) {
        if (morph) {
            context.player_morphs = std::map<std::string, float>(morph->values.begin(), morph->values.end());
        } else {
            for (const auto& [name, value] : given)
                context.player_morphs[name] = std::isfinite(value) ? std::clamp(value, -1.0f, 1.0f) : 0.0f;
        }
        SendPlayerMorphs(context);
    }
    if (!morph) return PushEmptyTable(L);
    return PushMorphWeights(L, morph->values);
}

int BodyReset(lua_State* L, ScriptSystem::Impl& host) {
    GameContext& context = *host.context;
    if (!context.scene || !host.L()) return 0;
    entt::entity named = entt::null;
    const entt::entity target = EntityForBody(L, 1, context, named);
    if (target == entt::null) return 0;
    Scene& scene = *context.scene;
    // Every known name stays, at 0.
    std::map<std::string, float> zeros;
    if (const kx::BodyMorph* morph = scene.registry.try_get<kx::BodyMorph>(target))
        for (const auto& entry : morph->values) zeros.emplace(entry.first, 0.0f);
    SetBodyMorphs(scene, target, zeros, true);
    if (IsPlayer(context, named)) {
        context.player_morphs.clear();
        SendPlayerMorphs(context);
    }
    return 0;
}

int BodyInfo(lua_State* L, ScriptSystem::Impl& host) {
    GameContext& context = *host.context;
    if (!context.scene || !host.L()) return PushNil(L);
    entt::entity named = entt::null;
    const entt::entity target = EntityForBody(L, 1, context, named);
    if (target == entt::null) return PushNil(L);
    Scene& scene = *context.scene;
    kx::BodyMorph* morph = scene.registry.try_get<kx::BodyMorph>(target);
    if (!morph) morph = &scene.registry.emplace<kx::BodyMorph>(target);
    if (!morph->bound) BindBodyMorph(scene, target, *morph);
    lua_createtable(L, 0, 3);
    lua_pushinteger(L, static_cast<lua_Integer>(morph->skins.size()));
    lua_setfield(L, -2, "skins");
    lua_pushinteger(L, static_cast<lua_Integer>(morph->bone_offsets.size()));
    lua_setfield(L, -2, "offsets");
    lua_createtable(L, static_cast<int>(morph->keys.size()), 0);
    lua_Integer i = 0;
    for (const std::string& key : morph->keys) {
        lua_pushlstring(L, key.data(), key.size());
        lua_rawseti(L, -2, ++i);
    }
    lua_setfield(L, -2, "shapes");
    return 1;
}

int NetMorphs(lua_State* L, ScriptSystem::Impl& host) {
    Network* network = host.context->network;
    if (!network) return PushEmptyTable(L);
    // Not lower-cased; the network keeps them as it sends them (each -1..1).
    if (lua_type(L, 1) == LUA_TTABLE) network->SetMorphs(NamedNumbers(L, 1));
    return PushMorphWeights(L, network->LocalMorphs());
}

} // namespace api

} // namespace kx
