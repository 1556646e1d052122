#pragma once
// What the speech bindings (SpeechScripts.cpp, SpeechTable.cpp, BarkScripts.cpp) share: the
// record of the one Lua state bound at a time, its error report, and the bark conditions that
// scripts hand over. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "scene/Entity.h"
#include "script/LuaBinding.h"

struct lua_State;

namespace kx {

struct GameContext;

struct SpeechBindingState {
    GameContext* context = nullptr;
    lua_State* state = nullptr;
    std::function<void(lua_State*, entt::entity)> entity_to_object;
    std::function<entt::entity(lua_State*, int)> object_to_entity;
    std::vector<lua::ProtectedFunction> conditions;                  // bark conditions, from 1
    std::map<std::int32_t, lua::ProtectedFunction> done_callbacks;   // by line id
    bool bark_cap_warned = false;                                    // "too many bark lines", once
};

SpeechBindingState& SpeechBound();
// A context with a face and speech system and a scene, bound to a live state.
bool SpeechAvailable(const GameContext& context);
// "Script speech: <text>" in the log and "speech: <text>" among the script errors (the last six).
void SpeechWarn(const std::string& text);
// The entity a script value stands for through the host's adapter; null without one.
entt::entity SpeechEntityOf(lua_State* L, int index);
// Pushes the entity's script object (nil without the host's adapter).
void PushSpeechEntity(lua_State* L, entt::entity entity);

// The `speech` table and the `barks` table.
void BindSpeechTable(lua_State* L, GameContext& context);
void BindBarksTable(lua_State* L, GameContext& context);

// A function stored among the conditions: its index from 1; 0, storing nothing, for any other value.
std::int32_t RegisterBarkCondition(lua_State* L, int index);
// Index 0 or past the list passes; a failing call is reported and refuses; by the first result
// nil refuses, a boolean is itself and anything else (or none) passes.
bool EvaluateBarkCondition(std::int32_t index, entt::entity speaker);

} // namespace kx
