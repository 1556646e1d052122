// How the debugger shows Lua values: one-line texts, variable records, the references through
// which the front end opens scopes and tables, and expressions run in a paused frame.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "script/LuaBinding.h"
#include "script/ScriptDebugger.h"

namespace kx {

namespace {

using nlohmann::json;

// Turns Lua values into the JSON the debugger's front end shows, and runs expressions against a
// paused frame. The scope and variable requests share variable_refs_: a number handed out is a
// position in that list counted from 1, and 0 marks a value that can't be opened. Opening a number
// lists a frame's locals, upvalues or globals, or a table, and tables met on the way get numbers
// of their own. Evaluated results pass through the same description, so they can be opened too.
// The numbers hold until ReleaseReferences empties the list.
constexpr int kTableCountCap = 10000;
// Values past this many in one table are not listed; the cap also bounds how many registry
// references one listing can create.
constexpr int kTableListingCap = 2000;
constexpr size_t kStringShown = 300;
// Frame ids from here on are the stack's label frames, which have no Lua frame behind them.
constexpr int64_t kLastLuaLevel = ScriptDebugger::kEngineFrameId - 2;

// A missing key, a value that isn't an integer, or one outside the int32 range gives the fallback.
// Unsigned values are compared as uint64 first, because reading a huge one as int64 could wrap to
// a negative number that passes the range test.
int32_t IntArgument(const json& arguments, const char* key, int32_t fallback) {
    const auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_number_integer()) return fallback;
    if (it->is_number_unsigned()) return it->get<uint64_t>() <= INT32_MAX ? it->get<int32_t>() : fallback;
    const int64_t v = it->get<int64_t>();
    return v >= INT32_MIN && v <= INT32_MAX ? static_cast<int32_t>(v) : fallback;
}

std::string TextArgument(const json& arguments, const char* key) {
    const auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The error value on top as text: a string or a number as it is, else `fallback`.
std::string ErrorValueText(lua_State* L, const char* fallback) {
    // The type is tested before lua_tostring, which returns null for a nil or table error, and a
    // std::string can't be built from null.
    const int type = lua_type(L, -1);
    return type == LUA_TSTRING || type == LUA_TNUMBER ? std::string(lua_tostring(L, -1)) : std::string(fallback);
}

} // namespace

// ---- references

int ScriptDebugger::MakeReference(lua_State* L, int index) {
    // luaL_ref pops what it stores, so a copy is pushed and the caller's stack stays as it was.
    // The registry reference also keeps the value from being collected while the front end may
    // still open it.
    lua_pushvalue(L, index);
    const int reference = luaL_ref(L, LUA_REGISTRYINDEX);
    // Kind 3 is a value held in the registry, with the level unused; kinds 0, 1 and 2 are a
    // frame's locals, upvalues and globals, with the reference unused.
    variable_refs_.push_back(VariableRef{3, 0, reference});
    return static_cast<int>(variable_refs_.size());
}

// The registry is shared by all coroutines of a state, so state_ can free references that were
// made through a paused coroutine. Numbers start again from 1 afterwards, so the front end must
// not use old ones.
void ScriptDebugger::ReleaseReferences() {
    if (state_)
        for (const VariableRef& ref : variable_refs_)
            if (ref.kind == 3 && ref.reference > 0) luaL_unref(state_, LUA_REGISTRYINDEX, ref.reference);
    variable_refs_.clear();
}

json ScriptDebugger::AddScope(const std::string& name, int32_t kind, int32_t level, bool expensive) {
    variable_refs_.push_back(VariableRef{kind, level, 0});
    // The size after the push is the new entry's number: the first scope of an empty list gets 1.
    return json{{"name", name}, {"variablesReference", variable_refs_.size()}, {"expensive", expensive}};
}

// ---- texts

std::string ScriptDebugger::ValueText(lua_State* L, int index) const {
    // The walk over a table pushes keys and values, which would shift what a relative index such
    // as -1 points to.
    index = lua_absindex(L, index);
    switch (lua_type(L, index)) {
    case LUA_TNIL:
        return "nil";
    case LUA_TBOOLEAN:
        return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TNUMBER: {
        // Integers are printed in full; floats get six significant digits, so 0.1234567 shows as
        // 0.123457.
        if (lua_isinteger(L, index)) return std::to_string(lua_tointeger(L, index));
        char text[64];
        std::snprintf(text, sizeof text, "%.6g", static_cast<double>(lua_tonumber(L, index)));
        return text;
    }
    case LUA_TSTRING: {
        size_t length = 0;
        const char* s = lua_tolstring(L, index, &length);
        std::string text = "\"";
        text.append(s, std::min(length, kStringShown));
        if (length > kStringShown) text += "...";
        return text + "\"";
    }
    case LUA_TTABLE: {
        int count = 0;
        bool capped = false;
        lua_pushnil(L);
        while (lua_next(L, index)) {
            lua_pop(L, 1);
            // The count stops at the cap so that a huge table can't stall the debugger: 3 entries
            // give "table (3)", reaching 10000 gives "table (10000+)". The second pop removes the
            // key, which lua_next would otherwise have consumed.
            if (++count == kTableCountCap) {
                lua_pop(L, 1);
                capped = true;
                break;
            }
        }
        return "table (" + std::to_string(count) + (capped ? "+)" : ")");
    }
    case LUA_TFUNCTION: {
        if (lua_iscfunction(L, index)) return "function (the engine's)";
        lua_Debug ar;
        // With ">" lua_getinfo takes the function from the top of the stack and pops it, so it is
        // given a copy.
        lua_pushvalue(L, index);
        lua_getinfo(L, ">S", &ar);
        return std::string("function ") + ar.short_src + ":" + std::to_string(ar.linedefined);
    }
    case LUA_TTHREAD:
        return "coroutine";
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA: {
        std::string text = describe_userdata ? describe_userdata(L, index) : std::string();
        return text.empty() ? "userdata" : text;
    }
    default:
        return lua_typename(L, lua_type(L, index));
    }
}

// Describes the value at index and leaves the stack as it found it. A table gets a new reference
// on each call, even when the same table was described before, so the list grows with what is
// shown.
json ScriptDebugger::DescribeVariable(const std::string& name, lua_State* L, int index) {
    index = lua_absindex(L, index);
    const int type = lua_type(L, index);
    json variable{{"name", name}, {"value", ValueText(L, index)}, {"type", lua_typename(L, type)}, {"variablesReference", 0}};
    if (type == LUA_TTABLE) {
        variable["variablesReference"] = MakeReference(L, index);
    } else if (type == LUA_TUSERDATA && inspect_userdata && inspect_userdata(L, index)) {
        variable["variablesReference"] = MakeReference(L, -1);
        lua_pop(L, 1);
    }
    return variable;
}

// ---- scopes and variables

json ScriptDebugger::Scopes(const json& arguments, lua_State* paused) {
    // Frame ids count from 1 and Lua stack levels from 0, so frame id 1 is level 0. Widening to 64
    // bits first keeps the subtraction from overflowing.
    const int64_t level = int64_t{IntArgument(arguments, "frameId", 1)} - 1;
    json scopes = json::array();
    if (paused && level < kEngineFrameId - 1) {
        const int32_t at = static_cast<int32_t>(level);
        scopes.push_back(AddScope("Locals", 0, at, false));
        scopes.push_back(AddScope("Upvalues", 1, at, false));
        scopes.push_back(AddScope("Globals", 2, at, true));
    }
    return json{{"scopes", std::move(scopes)}};
}

json ScriptDebugger::Variables(const json& arguments, lua_State* paused) {
    const int32_t number = IntArgument(arguments, "variablesReference", 0);
    json variables = json::array();
    // Without a paused state, or with a number outside 1 to the list's size, the answer is an
    // empty list and not an error.
    if (!paused || number < 1 || static_cast<size_t>(number) > variable_refs_.size())
        return json{{"variables", std::move(variables)}};
    lua_State* L = paused;
    const VariableRef ref = variable_refs_[static_cast<size_t>(number) - 1];  // the list grows below
    const int top = lua_gettop(L);
    lua_Debug ar;
    // ar is filled only if the level still exists on this stack. The frame cases test this flag
    // before they hand ar to lua_getlocal or lua_getinfo.
    const bool frame = ref.kind != 3 && lua_getstack(L, ref.level, &ar);
    switch (ref.kind) {
    case 0:
        if (!frame) break;
        for (int n = 1;; ++n) {
            const char* name = lua_getlocal(L, &ar, n);
            if (!name) break;
            // Lua gives its own temporaries and loop state names that begin with "(", which can't
            // be written in a script, so they are left out. Their values are still popped below.
            if (name[0] != '(') variables.push_back(DescribeVariable(name, L, -1));
            lua_pop(L, 1);
        }
        break;
    case 1: {
        if (!frame) break;
        lua_getinfo(L, "f", &ar);
        const int function = lua_gettop(L);
        for (int n = 1;; ++n) {
            const char* name = lua_getupvalue(L, function, n);
            if (!name) break;
            // That one is the frame's global environment, shown as the Globals scope.
            if (!(std::strcmp(name, "_ENV") == 0 && lua_istable(L, -1))) variables.push_back(DescribeVariable(name, L, -1));
            lua_pop(L, 1);
        }
        break;
    }
    case 2: {
        // A Lua function reaches globals through its _ENV upvalue, which may be a table other than
        // the state's global one. That table is listed if found; otherwise the state's global
        // table is.
        bool listed = false;
        if (frame) {
            lua_getinfo(L, "f", &ar);
            const int function = lua_gettop(L);
            for (int n = 1; !listed; ++n) {
                const char* name = lua_getupvalue(L, function, n);
                if (!name) break;
                if (std::strcmp(name, "_ENV") == 0 && lua_istable(L, -1)) {
                    TableListing(L, lua_gettop(L), variables);
                    listed = true;
                }
                lua_pop(L, 1);
            }
        }
        if (!listed) {
            lua_pushglobaltable(L);
            TableListing(L, lua_gettop(L), variables);
        }
        break;
    }
    case 3:
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref.reference);
        if (lua_istable(L, -1)) TableListing(L, lua_gettop(L), variables);
        break;
    default:
        break;
    }
    // Several cases leave the function, a table or a fetched value behind; this drops them
    // together, so the paused frame gets its stack back unchanged.
    lua_settop(L, top);
    return json{{"variables", std::move(variables)}};
}

// Appends the table's entries to out, integer keys first, then string keys, then the rest. The
// table index must be absolute, as the walk pushes onto the stack.
void ScriptDebugger::TableListing(lua_State* L, int table, json& out) {
    struct Entry {
        std::string sort_key;
        json variable;
    };
    std::vector<Entry> entries;
    int listed = 0;
    lua_pushnil(L);
    while (lua_next(L, table)) {
        const int key = lua_gettop(L) - 1;
        std::string name, sort_key;
        // The type is tested first because lua_tolstring turns a number key into a string in
        // place, which would confuse the next lua_next.
        if (lua_type(L, key) == LUA_TSTRING) {
            size_t length = 0;
            const char* s = lua_tolstring(L, key, &length);
            name.assign(s, length);
            sort_key = "1" + name;
        } else if (lua_isinteger(L, key)) {
            const long long value = static_cast<long long>(lua_tointeger(L, key));
            name = "[" + std::to_string(value) + "]";
            char digits[32];
            // Padding to 20 digits makes text order match number order from zero up: 9 and 10
            // become ...09 and ...10, while unpadded "10" would sort before "9".
            std::snprintf(digits, sizeof digits, "%020lld", value);
            sort_key = std::string("0") + digits;
        } else {
            name = "[" + ValueText(L, key) + "]";
            sort_key = "2" + name;
        }
        entries.push_back(Entry{std::move(sort_key), DescribeVariable(name, L, -1)});
        lua_pop(L, 1);
        if (++listed == kTableListingCap) {
            lua_pop(L, 1);
            break;
        }
    }
    // Different keys can have the same text, such as two empty tables used as keys; a stable sort
    // keeps those in the order the walk met them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.sort_key < b.sort_key; });
    for (Entry& e : entries) out.push_back(std::move(e.variable));
}

// ---- evaluation

bool ScriptDebugger::Evaluate(lua_State* L, int level, const std::string& expression, std::string& error) {
    const int top = lua_gettop(L);
    lua_newtable(L);
    const int env = top + 1;
    int fallback = 0;
    lua_Debug ar;
    if (level >= 0 && lua_getstack(L, level, &ar)) {
        lua_getinfo(L, "f", &ar);
        const int function = lua_gettop(L);
        for (int n = 1;; ++n) {
            const char* name = lua_getupvalue(L, function, n);
            if (!name) break;
            if (std::strcmp(name, "_ENV") == 0 && !fallback) {
                fallback = lua_gettop(L);  // stays on the stack
                continue;
            }
            lua_setfield(L, env, name);
        }
        // Locals after upvalues: a local hides an upvalue of its name.
        for (int n = 1;; ++n) {
            const char* name = lua_getlocal(L, &ar, n);
            if (!name) break;
            if (name[0] == '(')
                lua_pop(L, 1);
            else
                lua_setfield(L, env, name);
        }
    }
    if (!fallback) {
        lua_pushglobaltable(L);
        fallback = lua_gettop(L);
    }
    // Names not in E read and write the fallback; assigning a copied local changes only E.
    lua_createtable(L, 0, 2);
    lua_pushvalue(L, fallback);
    lua_setfield(L, -2, "__index");
    lua_pushvalue(L, fallback);
    lua_setfield(L, -2, "__newindex");
    // The metatable is set after the copying: with it in place, storing a new name in E would go
    // through __newindex and write the frame's variables into the globals.
    lua_setmetatable(L, env);

    const std::string returned = "return " + expression;
    // Tried as an expression first, then as a statement: "hp + 1" compiles with "return" in front,
    // "hp = 5" doesn't and is compiled as it stands. Mode "t" refuses precompiled chunks.
    if (luaL_loadbufferx(L, returned.data(), returned.size(), "=(evaluate)", "t") != LUA_OK) {
        lua_pop(L, 1);
        if (luaL_loadbufferx(L, expression.data(), expression.size(), "=(evaluate)", "t") != LUA_OK) {
            error = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "syntax error";
            lua_settop(L, top);
            return false;
        }
    }
    lua_pushvalue(L, env);
    // A loaded chunk's first upvalue is its _ENV, so this makes E its environment. lua_setupvalue
    // pops the value only when it succeeds, hence the pop otherwise.
    if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
        error = ErrorValueText(L, "error");
        lua_settop(L, top);
        return false;
    }
    // The result takes E's slot, so cutting the stack to top + 1 leaves it and nothing else.
    lua_copy(L, -1, top + 1);
    lua_settop(L, top + 1);
    return true;
}

// Replaces each {expression} by its value in the innermost frame: with hp at 12, "hp is {hp}"
// gives "hp is 12". The first closing brace ends the expression. An opening brace without a
// closing one is copied as text along with all that follows.
std::string ScriptDebugger::FormatLogMessage(lua_State* L, const std::string& log_template) {
    std::string out;
    size_t at = 0;
    while (at < log_template.size()) {
        if (log_template[at] != '{') {
            out += log_template[at++];
            continue;
        }
        const size_t close = log_template.find('}', at + 1);
        if (close == std::string::npos) {
            out.append(log_template, at, std::string::npos);
            break;
        }
        std::string error;
        if (Evaluate(L, 0, log_template.substr(at + 1, close - at - 1), error)) {
            // A string goes in whole and without quotes, since this is a message; ValueText would
            // quote it and cut it at 300 bytes.
            if (lua_type(L, -1) == LUA_TSTRING) {
                size_t length = 0;
                const char* s = lua_tolstring(L, -1, &length);
                out.append(s, length);
            } else {
                out += ValueText(L, -1);
            }
            lua_pop(L, 1);
        } else {
            // A failed expression puts its error in the text, so the rest of the message still
            // comes out.
            out += "{" + error + "}";
        }
        at = close + 1;
    }
    return out;
}

void ScriptDebugger::EvaluateRequest(const json& request, const json& arguments, lua_State* paused) {
    // Expressions also work while the game runs; they then use the main state and its globals, and
    // a frame id is ignored.
    lua_State* L = paused ? paused : state_;
    if (!L) {
        Respond(request, false, nullptr, "no game running");
        return;
    }
    const std::string expression = TextArgument(arguments, "expression");
    int level = -1;  // the global environment
    if (paused) {
        const int64_t frame_level = int64_t{IntArgument(arguments, "frameId", 0)} - 1;
        // A missing frame id gives level -1, and ids of label frames lie past kLastLuaLevel, so
        // both evaluate against the globals.
        if (frame_level >= 0 && frame_level <= kLastLuaLevel) level = static_cast<int>(frame_level);
    }
    // Evaluated code neither pauses at breakpoints nor stops on its errors.
    struct BusyWhile {
        bool& busy;
        const bool was;
        explicit BusyWhile(bool& b) : busy(b), was(b) { busy = true; }
        // The earlier value is put back, not false, so a request made while busy_ was already set
        // doesn't clear it. The destructor covers the error return as well.
        ~BusyWhile() { busy = was; }
    } busy_while(busy_);
    std::string error;
    if (!Evaluate(L, level, expression, error)) {
        Respond(request, false, nullptr, error);
        return;
    }
    json value = DescribeVariable("", L, -1);
    lua_pop(L, 1);
    Respond(request, true,
            json{{"result", value["value"]}, {"type", value["type"]}, {"variablesReference", value["variablesReference"]}},
            "");
}

} // namespace kx
