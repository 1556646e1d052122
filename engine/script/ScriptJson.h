#pragma once
// Script values to JSON and back: network messages, saves, the game table carried between
// levels, properties, plugin calls. Main thread, inside the level's Lua state.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "script/LuaBinding.h"

namespace kx {

struct JsonNulls;

// Most values one conversion of a Lua value takes (tables shared many times over would
// otherwise make the work grow without bound); more raise a Lua error.
inline constexpr int kMaxJsonValues = 1 << 20;
// Deepest JSON nesting turned into Lua tables; deeper values become nil.
inline constexpr int kMaxJsonToLuaDepth = 200;

// The value at `index` as JSON. Tables become arrays (1..n with n pairs) or objects, integers
// stay integers, vec3 becomes {"x", "y", "z"}; what has no JSON form becomes null, and so do
// values nested deeper than 32. Raises a Lua error for a table key that is neither a string
// nor an integer and for a length that isn't an integer.
nlohmann::json LuaToJson(lua_State* L, int index, int depth = 0, JsonNulls* nulls = nullptr);

// What a conversion wrote as null in place of a value: each kind ("a function", "a cycle",
// "a value deeper than 32 tables", "NaN or infinity", ...) once, with how many and the first
// place (its keys joined by ".").
struct JsonNulls {
    struct Kind {
        std::string what;
        int count = 0;
        std::string first;
    };
    std::vector<Kind> kinds;

    void Note(const std::string& what, const std::string& place);
    // "a function (2, the first at player.cb); NaN or infinity (1, at x)"; "" for none.
    std::string Text() const;
};
// Writes the value's compact JSON into `out` straight from the Lua value, byte for byte what
// LuaToJson(...).dump() gives, for the common shapes: plain tables (no metatables) whose objects
// have only string keys, numbers, booleans and ASCII strings, within the depth and value limits.
// Anything else answers false (and `out` is empty): the caller takes the general path, which
// also raises the errors. Never raises.
bool LuaToCompactJson(lua_State* L, int index, std::string& out);
// Pushes the Lua value of the JSON value: objects and arrays as new tables, an object of just
// three numbers x, y and z as a vec3, null as nil.
void JsonToLua(lua_State* L, const nlohmann::json& value);

} // namespace kx
