// The entity of the hand-written peers the script benchmarks time the binding layer against: a
// full userdata holding the entity's handle, with a plain metatable of the peer's own, checked
// with luaL_checkudata as one writes it by hand.
#pragma once

#include <cstdint>
#include <cstring>

#include <lauxlib.h>
#include <lua.h>

#include "scene/Entity.h"

namespace bench {

inline entt::entity PeerCheck(lua_State* L, int index, const char* type) {
    std::uint32_t handle = 0;
    std::memcpy(&handle, luaL_checkudata(L, index, type), sizeof(handle));
    return entt::entity{handle};
}

inline void PushPeerEntity(lua_State* L, entt::entity e, const char* type) {
    const std::uint32_t handle = entt::to_integral(e);
    std::memcpy(lua_newuserdatauv(L, sizeof(handle), 0), &handle, sizeof(handle));
    luaL_setmetatable(L, type);
}

} // namespace bench
