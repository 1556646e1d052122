#pragma once
// Carrying a running script's state across a reload: which values stay and how the new
// functions come to share the old functions' captured locals.
#include <map>
#include <string>
#include <utility>

#include "script/LuaBinding.h"

namespace kx {

// Upvalue name -> (registry reference of a function that captures it, its position from 1).
// Holds registry references: empty it with ReleaseUpvalueRefs.
using UpvalueMap = std::map<std::string, std::pair<int, int>>;

// A string key with at least one ASCII capital and no ASCII small letter (MAX_SPEED, X, HP2):
// such constants take the new code's value on reload.
bool IsConstantName(lua_State* L, int index);
// Records, for each upvalue name met in the Lua functions of the table at `table` (other than
// _ENV), the first function that captures it.
void CollectUpvalues(lua_State* L, int table, UpvalueMap& map);
// Joins the upvalues of the Lua function at `function` that the map names with the recorded
// ones, so it reads and writes the old captured locals.
void JoinUpvalues(lua_State* L, int function, const UpvalueMap& map);
void ReleaseUpvalueRefs(lua_State* L, UpvalueMap& map);

} // namespace kx
