/*
 * Turns Lua values into JSON and JSON into Lua values by recursive walks. LuaToJson builds a JSON
 * tree through Convert and TableToJson, which call each other and share one Budget for the value
 * count and, on request, for the path to whatever became null. LuaToCompactJson writes text
 * straight from the Lua value with CompactWriter and gives up on shapes it doesn't cover, so its
 * caller must be ready to fall back to LuaToJson. JsonToLua goes the other way through Push. The
 * walks from Lua take absolute stack indices, so an index stays good while more values are pushed.
 */
#include "script/ScriptJson.h"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "script/ScriptHost.h"

namespace kx {

namespace {

// Shared by Convert and CompactWriter, so both stop at the same place. A value at depth 32 is
// still converted, one at depth 33 is not.
constexpr int kMaxLuaToJsonDepth = 32;

// One conversion's count of values still allowed, and, when its nulls are asked for, the keys
// and tables down to the value it converts.
struct Budget {
    // Convert counts this down: 1048576 values bring it to 0 and pass, the next one makes it -1
    // and raises the error.
    int left = kMaxJsonValues;
    JsonNulls* nulls = nullptr;
    std::vector<std::string> keys;
    // Addresses of the tables being converted, outermost first. NoteTooDeep looks here to tell a
    // cycle from plain deep nesting.
    std::vector<const void*> tables;

    // Keys player and cb give "player.cb"; with no keys the place is the outermost value.
    std::string Place() const {
        std::string place;
        for (const std::string& key : keys) place += (place.empty() ? "" : ".") + key;
        return place.empty() ? std::string("the value itself") : place;
    }
    void Note(const char* what) {
        if (nulls) nulls->Note(what, Place());
    }
};

// A table is converted: its keys go on the place while its values are.
class TableOnPath {
public:
    // Pushes and pops happen only when nulls were asked for. budget_.nulls must not change while a
    // table is open, or they no longer pair up.
    TableOnPath(Budget& budget, const void* table) : budget_(budget) {
        if (budget_.nulls) budget_.tables.push_back(table);
    }
    ~TableOnPath() {
        if (budget_.nulls) budget_.tables.pop_back();
    }
    // Pair it with Leave around the conversion of one value, so that a Note made meanwhile names
    // that value's key.
    void Enter(std::string key) {
        if (budget_.nulls) budget_.keys.push_back(std::move(key));
    }
    void Leave() {
        if (budget_.nulls) budget_.keys.pop_back();
    }

private:
    Budget& budget_;
};

// Why a value nested past the limit is written as null: a table already on its way down is a
// cycle.
void NoteTooDeep(lua_State* L, int index, Budget& budget) {
    if (!budget.nulls) return;
    const void* table = lua_type(L, index) == LUA_TTABLE ? lua_topointer(L, index) : nullptr;
    // A table t with t.self = t is converted again and again until depth 33, and only there is it
    // found among its own ancestors. The JSON therefore holds the nested copies down to the limit.
    const bool cycle = table && std::find(budget.tables.begin(), budget.tables.end(), table) != budget.tables.end();
    budget.Note(cycle ? "a cycle" : "a value deeper than 32 tables");
}

[[noreturn]] void RaiseNotInteger(lua_State* L, int type) {
    luaL_error(L, texts::kArgumentErrorFormat, -1, "number", lua_typename(L, type), texts::kNotInteger, "");
    // luaL_error doesn't return; this line keeps the noreturn promise in the compiler's eyes.
    std::terminate();
}

nlohmann::json NumberToJson(lua_State* L, int index, Budget& budget) {
    if (lua_isinteger(L, index)) return static_cast<std::int64_t>(lua_tointeger(L, index));
    const double x = lua_tonumber(L, index);
    if (!std::isfinite(x)) budget.Note("NaN or infinity");
    // 3.0 is written as 3. The limit lies under 2^53 (about 9.007e15), so the cast is exact.
    // Infinity equals its own floor but fails the limit, and NaN equals nothing, so both stay
    // doubles, which dump writes as null.
    if (x == std::floor(x) && std::fabs(x) < 9e15) return static_cast<std::int64_t>(x);
    return x;
}

nlohmann::json Convert(lua_State* L, int index, int depth, Budget& budget);

nlohmann::json TableToJson(lua_State* L, int index, int depth, Budget& budget) {
    if (!lua_checkstack(L, 4)) return nullptr;
    lua_len(L, index);
    // lua_len honours __len, so the length can be a value of another type; a float such as 3.0 is
    // refused too.
    if (!lua_isinteger(L, -1)) RaiseNotInteger(L, lua_type(L, -1));
    const lua_Integer n = lua_tointeger(L, -1);
    lua_pop(L, 1);

    // The pair count chooses the form. {10, 20} has length 2 and 2 pairs and becomes an array;
    // {10, 20, x = 1} has length 2 but 3 pairs and becomes an object with keys "1", "2" and "x";
    // an empty table has length 0 and becomes {}.
    lua_Integer pairs = 0;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        ++pairs;
        lua_pop(L, 1);
    }

    TableOnPath path(budget, lua_topointer(L, index));
    if (n > 0 && n == pairs) {
        nlohmann::json array = nlohmann::json::array();
        for (lua_Integer i = 1; i <= n; ++i) {
            lua_geti(L, index, i);
            path.Enter(std::to_string(i));
            array.push_back(Convert(L, lua_gettop(L), depth + 1, budget));
            path.Leave();
            lua_pop(L, 1);
        }
        return array;
    }

    nlohmann::json object = nlohmann::json::object();
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        std::string key;
        const int keyType = lua_type(L, -2);
        // lua_tolstring is called on real strings only: on a number it would change the key in
        // place and confuse the next lua_next.
        if (keyType == LUA_TSTRING) {
            size_t size = 0;
            const char* s = lua_tolstring(L, -2, &size);
            key.assign(s, size);
        } else if (keyType == LUA_TNUMBER && lua_isinteger(L, -2)) {
            key = std::to_string(lua_tointeger(L, -2));
        } else {
            RaiseNotInteger(L, keyType);
        }
        path.Enter(key);
        object[key] = Convert(L, lua_gettop(L), depth + 1, budget);
        path.Leave();
        // Drops the value but leaves the key, from which lua_next goes on.
        lua_pop(L, 1);
    }
    return object;
}

nlohmann::json Convert(lua_State* L, int index, int depth, Budget& budget) {
    if (depth > kMaxLuaToJsonDepth) {
        NoteTooDeep(L, index, budget);
        return nullptr;
    }
    // Counts visits, not distinct values: a table reached by two keys is written twice and counted
    // twice.
    if (--budget.left < 0) luaL_error(L, texts::kJsonTooManyValues, kMaxJsonValues);
    switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
        return lua_toboolean(L, index) != 0;
    case LUA_TNUMBER:
        return NumberToJson(L, index, budget);
    case LUA_TSTRING: {
        size_t size = 0;
        const char* s = lua_tolstring(L, index, &size);
        return std::string(s, size);
    }
    case LUA_TTABLE:
        return TableToJson(L, index, depth, budget);
    case LUA_TUSERDATA:
        if (const glm::vec3* v = TestVec3(L, index))
            return nlohmann::json{{"x", v->x}, {"y", v->y}, {"z", v->z}};
        budget.Note("a userdata");
        return nullptr;
    // Null is the proper form of nil, nothing is lost, so no note is made.
    case LUA_TNIL:
    case LUA_TNONE:
        return nullptr;
    default:
        budget.Note((std::string("a ") + luaL_typename(L, index)).c_str());
        return nullptr;
    }
}

// Integers pass as well as floats. A Lua table {x = 1, y = 2, z = 3} therefore comes back from
// JSON as a vec3, while a fourth key or a string member keeps it a table.
bool IsVectorObject(const nlohmann::json& value) {
    if (value.size() != 3) return false;
    for (const char* key : {"x", "y", "z"}) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_number()) return false;
    }
    return true;
}

// Leaves exactly one value on the stack in each case, nil when a limit is reached. The rawset and
// rawseti calls after the recursion rely on that.
void Push(lua_State* L, const nlohmann::json& value, int depth) {
    if (depth > kMaxJsonToLuaDepth || !lua_checkstack(L, 3)) {
        lua_pushnil(L);
        return;
    }
    switch (value.type()) {
    case nlohmann::json::value_t::object:
        if (IsVectorObject(value)) {
            PushVec3(L, glm::vec3(value["x"].get<float>(), value["y"].get<float>(), value["z"].get<float>()));
            return;
        }
        // The size is a hint for the first allocation, capped before the cast to int; a larger
        // table grows as it is filled.
        lua_createtable(L, 0, static_cast<int>(std::min<size_t>(value.size(), 1u << 20)));
        for (auto it = value.begin(); it != value.end(); ++it) {
            lua_pushlstring(L, it.key().data(), it.key().size());
            Push(L, it.value(), depth + 1);
            // A null member stores nil, which leaves the key out of the table.
            lua_rawset(L, -3);
        }
        return;
    case nlohmann::json::value_t::array: {
        lua_createtable(L, static_cast<int>(std::min<size_t>(value.size(), 1u << 20)), 0);
        lua_Integer i = 1;
        for (const nlohmann::json& element : value) {
            Push(L, element, depth + 1);
            // The index moves on past nulls, so [1, null, 3] fills places 1 and 3 and leaves 2
            // empty.
            lua_rawseti(L, -2, i++);
        }
        return;
    }
    case nlohmann::json::value_t::string: {
        const std::string& s = value.get_ref<const std::string&>();
        lua_pushlstring(L, s.data(), s.size());
        return;
    }
    case nlohmann::json::value_t::boolean:
        lua_pushboolean(L, value.get<bool>());
        return;
    case nlohmann::json::value_t::number_integer:
        lua_pushinteger(L, static_cast<lua_Integer>(value.get<std::int64_t>()));
        return;
    case nlohmann::json::value_t::number_unsigned:
        // The 64 bits read as signed: above the signed range this is negative.
        lua_pushinteger(L, static_cast<lua_Integer>(value.get<std::uint64_t>()));
        return;
    case nlohmann::json::value_t::number_float:
        lua_pushnumber(L, value.get<double>());
        return;
    default:
        lua_pushnil(L);
        return;
    }
}

// The compact writer's walk: false as soon as the value leaves the shapes it writes.
class CompactWriter {
public:
    CompactWriter(lua_State* L, std::string& out) : L_(L), out_(out) {}

    bool Value(int index, int depth) {
        // The same limits as in Convert, but passing one ends the walk, since writing nulls for
        // depth and raising errors is the general path's work.
        if (depth > kMaxLuaToJsonDepth || ++values_ > kMaxJsonValues) return false;
        switch (lua_type(L_, index)) {
        case LUA_TBOOLEAN:
            out_ += lua_toboolean(L_, index) ? "true" : "false";
            return true;
        case LUA_TNUMBER:
            Number(index);
            return true;
        case LUA_TSTRING: {
            size_t size = 0;
            const char* s = lua_tolstring(L_, index, &size);
            return String(s, size);
        }
        case LUA_TTABLE:
            // A metatable can change the length and the reads through __len and __index. Without
            // one, the raw calls in Table see just what lua_len and lua_geti see in TableToJson.
            if (lua_getmetatable(L_, index)) {
                lua_pop(L_, 1);
                return false;
            }
            return Table(index, depth);
        case LUA_TUSERDATA:
            if (TestVec3(L_, index)) return false;
            out_ += "null";
            return true;
        default:
            out_ += "null";
            return true;
        }
    }

private:
    void Number(int index) {
        char buffer[64];
        if (lua_isinteger(L_, index)) {
            out_ += std::to_string(static_cast<std::int64_t>(lua_tointeger(L_, index)));
            return;
        }
        const double x = lua_tonumber(L_, index);
        // Has to choose as NumberToJson does, or the text would differ from dump's. Infinity
        // passes the first test, fails the limit and so reaches the null branch.
        if (x == std::floor(x) && std::fabs(x) < 9e15) {
            out_ += std::to_string(static_cast<std::int64_t>(x));
        } else if (!std::isfinite(x)) {
            out_ += "null";
        } else {
            // The JSON library's own formatter, so the digits match those dump writes.
            const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof(buffer), x);
            out_.append(buffer, static_cast<size_t>(end - buffer));
        }
    }

    // ASCII only: other text takes the general path, which checks its UTF-8.
    bool String(const char* s, size_t size) {
        out_ += '"';
        for (size_t i = 0; i < size; ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            switch (c) {
            case 0x08: out_ += "\\b"; break;
            case 0x09: out_ += "\\t"; break;
            case 0x0A: out_ += "\\n"; break;
            case 0x0C: out_ += "\\f"; break;
            case 0x0D: out_ += "\\r"; break;
            case 0x22: out_ += "\\\""; break;
            case 0x5C: out_ += "\\\\"; break;
            default:
                if (c >= 0x80) return false;
                if (c <= 0x1F) {
                    char escape[8];
                    std::snprintf(escape, sizeof(escape), "\\u%04x", c);
                    out_ += escape;
                } else {
                    out_ += static_cast<char>(c);
                }
            }
        }
        out_ += '"';
        return true;
    }

    bool Table(int index, int depth) {
        if (!lua_checkstack(L_, 4)) return false;
        const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L_, index));
        lua_Integer pairs = 0;
        bool string_keys = true;
        keys_.clear();
        lua_pushnil(L_);
        while (lua_next(L_, index) != 0) {
            ++pairs;
            if (lua_type(L_, -2) == LUA_TSTRING) {
                size_t size = 0;
                const char* key = lua_tolstring(L_, -2, &size);
                // Views into Lua's own strings, not copies. They stay good because the table keeps
                // its keys alive and the walk doesn't change it.
                keys_.emplace_back(key, size);
            } else {
                string_keys = false;
            }
            lua_pop(L_, 1);
        }
        if (n > 0 && n == pairs) {
            out_ += '[';
            for (lua_Integer i = 1; i <= n; ++i) {
                if (i > 1) out_ += ',';
                lua_rawgeti(L_, index, i);
                const bool ok = Value(lua_gettop(L_), depth + 1);
                lua_pop(L_, 1);
                if (!ok) return false;
            }
            out_ += ']';
            return true;
        }
        // Non-string keys outside an array, as in {10, 20, x = 1}, are left to TableToJson, which
        // turns integers into text. An empty table passes and gives {}.
        if (!string_keys) return false;
        // Moved out because a nested Table clears and refills keys_ while this one is still going
        // through its own list.
        std::vector<std::string_view> keys = std::move(keys_);
        // Byte order is the order in which nlohmann::json keeps object keys, so both paths write
        // the members alike.
        std::sort(keys.begin(), keys.end());
        out_ += '{';
        for (size_t k = 0; k < keys.size(); ++k) {
            if (k > 0) out_ += ',';
            if (!String(keys[k].data(), keys[k].size())) return false;
            out_ += ':';
            lua_pushlstring(L_, keys[k].data(), keys[k].size());
            lua_rawget(L_, index);
            const bool ok = Value(lua_gettop(L_), depth + 1);
            lua_pop(L_, 1);
            if (!ok) return false;
        }
        out_ += '}';
        // Hands the storage back for the next table.
        keys_ = std::move(keys);
        return true;
    }

    lua_State* L_;
    std::string& out_;
    int values_ = 0;
    std::vector<std::string_view> keys_;   // one table's keys at a time, its storage reused
};

} // namespace

bool LuaToCompactJson(lua_State* L, int index, std::string& out) {
    const int top = lua_gettop(L);
    index = lua_absindex(L, index);
    out.clear();
    const bool written = CompactWriter(L, out).Value(index, 0);
    lua_settop(L, top);
    // A walk that gave up may have written part of the text already; the caller must not see that
    // half.
    if (!written) out.clear();
    return written;
}

nlohmann::json LuaToJson(lua_State* L, int index, int depth, JsonNulls* nulls) {
    // A fresh Budget for each call, so the value limit applies to one conversion. A starting depth
    // above 0 leaves fewer levels: from 30, two more levels down is the last that is converted.
    Budget budget;
    budget.nulls = nulls;
    return Convert(L, lua_absindex(L, index), depth, budget);
}

void JsonNulls::Note(const std::string& what, const std::string& place) {
    for (Kind& kind : kinds)
        if (kind.what == what) {
            // The place of a later one is dropped; only the count grows.
            ++kind.count;
            return;
        }
    kinds.push_back({what, 1, place});
}

std::string JsonNulls::Text() const {
    std::string text;
    for (const Kind& kind : kinds) {
        if (!text.empty()) text += "; ";
        text += kind.what + " (" + std::to_string(kind.count) + (kind.count > 1 ? ", the first at " : ", at ") + kind.first + ")";
    }
    return text;
}

void JsonToLua(lua_State* L, const nlohmann::json& value) { Push(L, value, 0); }

} // namespace kx
