// The behaviour runtime's host: the engine functions the runtime needs (JSON in and out,
// compiling condition texts, the level's graphs and agents, reading graph files), the built-in
// text run as "@behaviour.lua" at every level start, and its per-frame tick. The runtime itself
// (graphs, blackboards, trees, state trees, tasks, agents) is Lua: scripts/behaviour.lua.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <lauxlib.h>
#include <lua.h>
#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "scene/Utf8Path.h"
#include "script/GameContext.h"
#include "script/BindingHelpers.h"
#include "script/LuaBinding.h"
#include "script/SubsystemBindings.h"
#include "scripts/BehaviourScript.h"

namespace kx {

namespace {

// An unnamed chunk is named by its source, cut to this many bytes and "...".
constexpr size_t kChunkNameBytes = 508;

void LogBehaviourError(lua_State* L) {
    std::string message = lua::ErrorText(L, -1);
    if (message.empty()) message = "Unknown exception";
    Log(LogLevel::Error, "behaviour.lua: %s", message.c_str());
}

std::string_view CheckString(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TSTRING) luaL_typeerror(L, index, "string");
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return {text, length};
}

// behaviour_compile(source, name): the function and nil, or nil and the compiler's message.
// Text only: a precompiled chunk is refused.
int CompileBehaviourText(lua_State* L) {
    const std::string_view source = CheckString(L, 1);
    const std::string_view given = CheckString(L, 2);
    std::string name(given);
    if (name.empty()) {
        name.assign(source.substr(0, kChunkNameBytes));
        if (source.size() > kChunkNameBytes) name += "...";
    }
    if (luaL_loadbufferx(L, source.data(), source.size(), name.c_str(), "t") != LUA_OK) {
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushnil(L);
    return 2;
}

void RegisterGlobal(lua_State* L, const char* name, lua_CFunction fn) {
    lua_pushcfunction(L, fn);
    lua_setglobal(L, name);
}

// ---- json_decode

// Nesting past this is refused, so a hostile text can't run the converter away.
constexpr int kMaxDecodeDepth = 256;

// Builds the Lua value straight from the parser's events: objects and arrays as tables (null
// members left out, null items left as holes), every number a float.
class LuaJsonBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit LuaJsonBuilder(lua_State* L) : L_(L) {}

    bool null() override { return Value(false); }
    bool boolean(bool v) override {
        lua_pushboolean(L_, v);
        return Value(true);
    }
    bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return Number(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t&) override { return Number(v); }
    bool string(string_t& v) override {
        lua_pushlstring(L_, v.data(), v.size());
        return Value(true);
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return Open(false); }
    bool key(string_t& v) override {
        lua_pushlstring(L_, v.data(), v.size());
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(true); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool has_value() const { return has_value_; }

private:
    struct Frame {
        bool array;
        lua_Integer next;
    };

    bool Number(double v) {
        lua_pushnumber(L_, v);
        return Value(true);
    }
    bool Open(bool array) {
        if (static_cast<int>(frames_.size()) >= kMaxDecodeDepth || !lua_checkstack(L_, 4)) return false;
        lua_newtable(L_);
        frames_.push_back({array, 1});
        return true;
    }
    bool Close() {
        frames_.pop_back();
        return Value(true);
    }
    // Puts the value just pushed (none for null) into the table it belongs to.
    bool Value(bool pushed) {
        if (frames_.empty()) {
            has_value_ = pushed;
            return true;
        }
        Frame& frame = frames_.back();
        if (frame.array) {
            if (pushed) lua_rawseti(L_, -2, frame.next);
            ++frame.next;
        } else if (pushed) {
            lua_rawset(L_, -3);
        } else {
            lua_pop(L_, 1);  // the key of a null member
        }
        return true;
    }

    lua_State* L_;
    std::vector<Frame> frames_;
    bool has_value_ = false;
};

// Whether the text is strict JSON nested no deeper than the cap (nothing is built).
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth_ <= kMaxDecodeDepth; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override { return ++depth_ <= kMaxDecodeDepth; }
    bool end_array() override { return --depth_, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    int depth_ = 0;
};

bool StrictJsonWithinDepth(std::string_view text) {
    DepthCheck check;
    return nlohmann::json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json, true);
}

int DecodeJson(lua_State* L) {
    const std::string_view text = CheckString(L, 1);
    const int top = lua_gettop(L);
    LuaJsonBuilder builder(L);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true)) {
        lua_settop(L, top);
        lua_pushnil(L);
        lua_pushliteral(L, "not JSON");
        return 2;
    }
    if (!builder.has_value()) lua_pushnil(L);
    lua_pushnil(L);
    return 2;
}

// ---- json_encode

// Values deeper than this are written as null.
constexpr int kMaxEncodeDepth = 32;
// Whole numbers below this magnitude are written as integers.
constexpr double kIntegerLimit = 9e15;
// An object's values kept on the Lua stack while it is written; the rest are looked up again.
constexpr size_t kValuesOnStack = 4096;

// Compact, keys sorted by their bytes, text outside ASCII as it is; invalid UTF-8 throws.
std::string DumpCompact(const nlohmann::json& value) { return value.dump(); }

// The bytes a UTF-8 sequence starting with `lead` takes and the range its second byte must lie
// in (the rest lie in 80..BF); 0 for a byte no sequence starts with. Overlong forms, surrogates
// and code points past U+10FFFF are refused, as the JSON library refuses them.
struct Utf8Lead {
    int size;
    unsigned char low, high;
};
Utf8Lead LeadOf(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

[[noreturn]] void InvalidUtf8(size_t at, unsigned char byte) {
    char text[64];
    std::snprintf(text, sizeof text, "invalid UTF-8 byte at index %zu: 0x%02X", at, byte);
    throw std::runtime_error(text);
}

// The length of the valid UTF-8 sequence at `at`; throws for an invalid one.
size_t Utf8Sequence(std::string_view bytes, size_t at) {
    const Utf8Lead lead = LeadOf(static_cast<unsigned char>(bytes[at]));
    if (lead.size == 0) InvalidUtf8(at, static_cast<unsigned char>(bytes[at]));
    for (int i = 1; i < lead.size; ++i) {
        if (at + i >= bytes.size()) InvalidUtf8(at + i - 1, static_cast<unsigned char>(bytes[at + i - 1]));
        const auto byte = static_cast<unsigned char>(bytes[at + i]);
        const unsigned char low = i == 1 ? lead.low : 0x80, high = i == 1 ? lead.high : 0xBF;
        if (byte < low || byte > high) InvalidUtf8(at + i, byte);
    }
    return static_cast<size_t>(lead.size);
}

// The bytes below 0x80 that a JSON string can't hold as they are.
constexpr auto kNeedsEscape = [] {
    std::array<bool, 128> table{};
    for (int byte = 0; byte < 0x20; ++byte) table[static_cast<size_t>(byte)] = true;
    table['"'] = table['\\'] = true;
    return table;
}();

// Writes Lua values as compact JSON text, as the JSON library would write the same value: no
// blanks, object keys sorted by their bytes, the library's shortest form for fractions.
class JsonWriter {
public:
    explicit JsonWriter(lua_State* L) : L_(L), depths_(kMaxEncodeDepth + 1) {}

    void Value(int index, int depth) {
        if (depth > kMaxEncodeDepth) return Append("null");
        switch (lua_type(L_, index)) {
        case LUA_TBOOLEAN: return Append(lua_toboolean(L_, index) ? "true" : "false");
        case LUA_TNUMBER: return Number(index);
        case LUA_TSTRING: {
            size_t size = 0;
            const char* bytes = lua_tolstring(L_, index, &size);
            return String({bytes, size});
        }
        case LUA_TTABLE: return Table(lua_absindex(L_, index), depth);
        default: return Append("null");
        }
    }

    std::string text;

private:
    void Append(std::string_view part) { text.append(part.data(), part.size()); }

    void Integer(std::int64_t value) {
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text.append(digits, static_cast<size_t>(end - digits));
    }

    void Number(int index) {
        if (lua_isinteger(L_, index)) {
            const lua_Integer i = lua_tointeger(L_, index);
            if (std::fabs(static_cast<double>(i)) < kIntegerLimit) return Integer(static_cast<std::int64_t>(i));
            return Fraction(static_cast<double>(i));
        }
        const double d = lua_tonumber(L_, index);
        if (!std::isfinite(d)) return Append("null");
        if (std::trunc(d) == d && std::fabs(d) < kIntegerLimit) return Integer(static_cast<std::int64_t>(d));
        Fraction(d);
    }

    void Fraction(double value) {
        char digits[64];
        const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
        text.append(digits, static_cast<size_t>(end - digits));
    }

    void Escaped(unsigned char byte) {
        switch (byte) {
        case '"': return Append("\\\"");
        case '\\': return Append("\\\\");
        case '\b': return Append("\\b");
        case '\t': return Append("\\t");
        case '\n': return Append("\\n");
        case '\f': return Append("\\f");
        case '\r': return Append("\\r");
        default: {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", byte);
            Append(code);
        }
        }
    }

    // Runs of bytes that need nothing are copied whole.
    void String(std::string_view bytes) {
        text += '"';
        size_t run = 0;
        for (size_t at = 0; at < bytes.size();) {
            const auto byte = static_cast<unsigned char>(bytes[at]);
            if (byte >= 0x80) {
                at += Utf8Sequence(bytes, at);
                continue;
            }
            if (!kNeedsEscape[byte]) {
                ++at;
                continue;
            }
            text.append(bytes.data() + run, at - run);
            Escaped(byte);
            run = ++at;
        }
        text.append(bytes.data() + run, bytes.size() - run);
        text += '"';
    }

    // An object's entry: its key's bytes (a string kept on the stack, or past the stack's share one
    // of the depth's own copies) and its value's stack slot, 0 when the value is looked up again.
    struct Entry {
        std::string_view key;
        int value;
    };
    struct Depth {
        std::vector<Entry> entries;
        std::deque<std::string> copies;  // stable addresses for keys that aren't kept on the stack
    };

    // The entries' keys and values stay on the stack in the order met, so sorting moves views and
    // writing in key order looks nothing up again. Tables at one depth are written one after
    // another, so each depth keeps one entry list.
    void Table(int index, int depth) {
        luaL_checkstack(L_, 4, "json_encode");
        const lua_Integer length = luaL_len(L_, index);  // honours __len
        if (length > 0) return Array(index, length, depth);
        Depth& at = depths_[static_cast<size_t>(depth)];
        std::vector<Entry>& entries = at.entries;
        entries.clear();
        at.copies.clear();
        const int base = lua_gettop(L_);
        lua_pushnil(L_);
        while (lua_next(L_, index)) {
            if (lua_type(L_, -2) != LUA_TSTRING) {
                lua_pop(L_, 1);
                continue;
            }
            if (entries.size() < kValuesOnStack && lua_checkstack(L_, 4)) {
                lua_pushvalue(L_, -2);
                lua_rotate(L_, -3, -1);  // the value and a copy of the key stay, the key goes on top
                size_t size = 0;
                const char* key = lua_tolstring(L_, -2, &size);
                entries.push_back({{key, size}, lua_gettop(L_) - 2});
            } else {
                size_t size = 0;
                const char* key = lua_tolstring(L_, -2, &size);
                at.copies.emplace_back(key, size);
                entries.push_back({at.copies.back(), 0});
                lua_pop(L_, 1);
            }
        }
        SortByKey(entries);
        text += '{';
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) text += ',';
            const Entry entry = entries[i];
            String(entry.key);
            text += ':';
            if (entry.value != 0) {
                Value(entry.value, depth + 1);
                continue;
            }
            lua_pushlstring(L_, entry.key.data(), entry.key.size());
            lua_rawget(L_, index);
            Value(-1, depth + 1);
            lua_pop(L_, 1);
        }
        text += '}';
        lua_settop(L_, base);
    }

    // Objects are mostly small: an insertion sort for those, the library's sort for the rest.
    static void SortByKey(std::vector<Entry>& entries) {
        constexpr size_t kInsertionSortBelow = 16;
        if (entries.size() >= kInsertionSortBelow) {
            std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
            return;
        }
        for (size_t i = 1; i < entries.size(); ++i) {
            const Entry entry = entries[i];
            size_t j = i;
            for (; j > 0 && entry.key < entries[j - 1].key; --j) entries[j] = entries[j - 1];
            entries[j] = entry;
        }
    }

    void Array(int index, lua_Integer length, int depth) {
        text += '[';
        for (lua_Integer i = 1; i <= length; ++i) {
            if (i > 1) text += ',';
            lua_geti(L_, index, i);  // honours __index
            Value(-1, depth + 1);
            lua_pop(L_, 1);
        }
        text += ']';
    }

    lua_State* L_;
    std::vector<Depth> depths_;
};

int EncodeJson(lua_State* L) {
    lua_settop(L, 1);
    std::string error;
    {
        JsonWriter writer(L);
        try {
            writer.Value(1, 0);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error.empty()) {
            lua_pushlstring(L, writer.text.data(), writer.text.size());
            return 1;
        }
    }
    return luaL_error(L, "json_encode: %s", error.c_str());
}

// ---- behaviour_graphs and behaviour_read

// What the level functions close over: the context (which outlives the state) and the adapter.
struct LevelBinding {
    GameContext* context;
    BindingConverters converters;
};

LevelBinding& BindingOf(lua_State* L) { return *static_cast<LevelBinding*>(lua_touserdata(L, lua_upvalueindex(1))); }

int DropLevelBinding(lua_State* L) {
    static_cast<LevelBinding*>(lua_touserdata(L, 1))->~LevelBinding();
    return 0;
}

void PushLevelBinding(lua_State* L, GameContext& context, const BindingConverters& converters) {
    void* memory = lua_newuserdatauv(L, sizeof(LevelBinding), 0);
    new (memory) LevelBinding{&context, converters};
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &DropLevelBinding);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
}

void PushEntityValue(lua_State* L, const LevelBinding& binding, entt::entity entity) {
    if (binding.converters.push_entity)
        binding.converters.push_entity(L, entity);
    else
        lua_pushnil(L);
}

void PushLevelAgents(lua_State* L, const LevelBinding& binding, Scene& scene) {
    lua_Integer n = 0;
    for (const entt::entity entity : scene.registry.view<BehaviourSource>()) {
        const BehaviourSource& source = scene.registry.get<BehaviourSource>(entity);
        lua_createtable(L, 0, 4);
        PushEntityValue(L, binding, entity);
        lua_setfield(L, -2, "entity");
        SetStringField(L, "graph", source.graph);
        SetStringField(L, "team", source.team);
        SetStringField(L, "blackboard", source.blackboard);
        lua_rawseti(L, -2, ++n);
    }
}

int LevelGraphs(lua_State* L) {
    const LevelBinding& binding = BindingOf(L);
    Scene* scene = binding.context ? binding.context->scene : nullptr;
    lua_createtable(L, 0, 2);
    lua_newtable(L);
    if (scene)
        for (const auto& [name, text] : scene->environment.behaviour_graphs) SetStringField(L, name.c_str(), text);
    lua_setfield(L, -2, "graphs");
    lua_newtable(L);
    if (scene) PushLevelAgents(L, binding, *scene);
    lua_setfield(L, -2, "agents");
    return 1;
}

// Graph files are read whole up to this size.
constexpr std::uint64_t kMaxGraphFileBytes = 64ull << 20;
constexpr size_t kGlbHeaderBytes = 20;

int Failure(lua_State* L, const std::string& message) {
    lua_pushnil(L);
    lua_pushlstring(L, message.data(), message.size());
    return 2;
}

std::filesystem::path GraphFilePath(const LevelBinding& binding, std::string_view name) {
    std::filesystem::path path = PathFromUtf8(std::string(name));
    const Scene* scene = binding.context ? binding.context->scene : nullptr;
    if (!path.is_absolute() && scene && !scene->level_folder.empty()) path = PathFromUtf8(scene->level_folder) / path;
    return path;
}

// The JSON text of a file: a .glb's JSON chunk, else the whole file. False for a broken .glb.
bool JsonTextOfFile(const std::string& bytes, std::string_view& text) {
    text = bytes;
    if (bytes.size() < kGlbHeaderBytes || std::memcmp(bytes.data(), "glTF", 4) != 0) return true;
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[12 + i]);
    // Compared without overflow: the chunk must fit behind the header.
    if (length > bytes.size() - kGlbHeaderBytes) return false;
    text = std::string_view(bytes).substr(kGlbHeaderBytes, length);
    return true;
}

// The document's graphs: the default scene's kx_behaviour_graphs, or the whole document.
bool GraphsOfDocument(const nlohmann::json& document, nlohmann::json& graphs) {
    if (!document.is_object() || !document.contains("scenes")) {
        graphs = document;
        return true;
    }
    const nlohmann::json& scenes = document["scenes"];
    const nlohmann::json scene_index = document.value("scene", nlohmann::json(0));
    if (!scenes.is_array() || !scene_index.is_number_integer()) return false;
    const auto index = scene_index.get<std::int64_t>();
    if (index < 0 || index >= static_cast<std::int64_t>(scenes.size())) return false;
    const nlohmann::json& scene = scenes[static_cast<size_t>(index)];
    const nlohmann::json* extras = scene.is_object() && scene.contains("extras") ? &scene["extras"] : nullptr;
    if (!extras || !extras->is_object() || !extras->contains("kx_behaviour_graphs")) return false;
    const nlohmann::json& member = (*extras)["kx_behaviour_graphs"];
    if (!member.is_string()) {
        graphs = member;
        return true;
    }
    const std::string& text = member.get_ref<const std::string&>();
    if (!StrictJsonWithinDepth(text)) return false;
    graphs = nlohmann::json::parse(text);
    return true;
}

void PushGraphTexts(lua_State* L, const nlohmann::json& graphs) {
    lua_createtable(L, 0, static_cast<int>(graphs.size()));
    for (const auto& [name, graph] : graphs.items()) {
        const std::string text = graph.is_string() ? graph.get<std::string>() : DumpCompact(graph);
        SetStringField(L, name.c_str(), text);
    }
}

int ReadGraphFile(lua_State* L) {
    const std::string_view name = CheckString(L, 1);
    const LevelBinding& binding = BindingOf(L);
    const std::filesystem::path path = GraphFilePath(binding, name);
    const std::string shown = PathToUtf8(path);
    std::string bytes;
    if (!ReadWholeFile(path, bytes, kMaxGraphFileBytes)) return Failure(L, "can't read " + shown);
    std::string_view text;
    if (!JsonTextOfFile(bytes, text)) return Failure(L, "a broken .glb");
    if (!StrictJsonWithinDepth(text)) return Failure(L, "not JSON: " + shown);
    nlohmann::json graphs;
    try {
        if (!GraphsOfDocument(nlohmann::json::parse(text), graphs) || !graphs.is_object())
            return Failure(L, "no behaviour graphs in " + shown);
        PushGraphTexts(L, graphs);
    } catch (const std::exception& e) {
        return Failure(L, std::string("not JSON: ") + shown);
    }
    lua_pushnil(L);
    return 2;
}

// ---- the frame's reads of the engine's objects

// An agent's object as the frame reads it: whether it is one of the engine's objects at all (an
// Entity value), and its `valid` and `layer_active` as those members answer.
struct ObjectState {
    bool engine = false;
    bool valid = false;
    bool layer_active = true;
};

ObjectState ReadObjectState(lua_State* L, const LevelBinding& binding, int index) {
    ObjectState state;
    if (!binding.converters.entity_of) return state;
    const entt::entity entity = binding.converters.entity_of(L, index);
    if (entity == entt::null) return state;
    const Scene* scene = binding.context ? binding.context->scene : nullptr;
    state.engine = true;
    state.valid = scene && scene->registry.valid(entity) && scene->registry.all_of<Transform>(entity);
    state.layer_active = !(state.valid && scene->registry.all_of<LayerInactive>(entity));
    return state;
}

// The frame's check (agents, list): copies the agent list into `list` (cutting what it held past
// it) and reads, from the last agent to the first, the `valid` of each agent's object while that
// is an engine object and valid. Returns the count and the place of the first agent, from the
// end, that the runtime must look at itself (an object of another kind or one that is gone),
// 0 when there is none.
int CheckAgentObjects(lua_State* L) {
    const LevelBinding& binding = BindingOf(L);
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checktype(L, 2, LUA_TTABLE);
    const lua_Integer count = static_cast<lua_Integer>(lua_rawlen(L, 1));
    lua_Integer unchecked = 0;
    for (lua_Integer i = count; i >= 1; --i) {
        lua_rawgeti(L, 1, i);
        if (unchecked == 0) {
            bool live = false;
            if (lua_type(L, -1) == LUA_TTABLE) {
                lua_pushliteral(L, "obj");
                lua_rawget(L, -2);
                const ObjectState state = ReadObjectState(L, binding, lua_gettop(L));
                live = state.engine && state.valid;
                lua_pop(L, 1);
            }
            if (!live) unchecked = i;
        }
        lua_rawseti(L, 2, i);
    }
    for (lua_Integer i = static_cast<lua_Integer>(lua_rawlen(L, 2)); i > count; --i) {
        lua_pushnil(L);
        lua_rawseti(L, 2, i);
    }
    lua_pushinteger(L, count);
    lua_pushinteger(L, unchecked);
    return 2;
}

// The frame's layer read (obj): whether an engine object waits for its layer (`layer_active`
// false); nil for any other value.
int ObjectWaits(lua_State* L) {
    const ObjectState state = ReadObjectState(L, BindingOf(L), 1);
    if (!state.engine) return 0;
    lua_pushboolean(L, !state.layer_active);
    return 1;
}

void RegisterLevelFunction(lua_State* L, const char* name, lua_CFunction fn, GameContext& context,
                           const BindingConverters& converters) {
    PushLevelBinding(L, context, converters);
    lua_pushcclosure(L, fn, 1);
    lua_setglobal(L, name);
}

// The built-in text, given the frame's reads of the engine's objects as its two arguments: no
// global holds them, so neither level scripts nor mods reach them.
void RunBehaviourScript(lua_State* L, GameContext& context, const BindingConverters& converters) {
    const int top = lua_gettop(L);
    if (lua::LoadText(L, BuiltInBehaviourScript(), "behaviour.lua") != LUA_OK) {
        LogBehaviourError(L);
        lua_settop(L, top);
        return;
    }
    PushLevelBinding(L, context, converters);
    lua_pushcclosure(L, &CheckAgentObjects, 1);
    PushLevelBinding(L, context, converters);
    lua_pushcclosure(L, &ObjectWaits, 1);
    if (lua::CallWithDefaultHandler(L, 2, 0) != LUA_OK) LogBehaviourError(L);
    lua_settop(L, top);
}

// ---- the debugger's view

// The view's fields, read from the table at `index`: texts empty and numbers 0 when missing or
// of another type.
std::string TextField(lua_State* L, int index, const char* key) {
    std::string text;
    if (lua_getfield(L, index, key) == LUA_TSTRING) {
        size_t size = 0;
        const char* bytes = lua_tolstring(L, -1, &size);
        text.assign(bytes, size);
    }
    lua_pop(L, 1);
    return text;
}

int32_t IntegerField(lua_State* L, int index, const char* key) {
    int32_t value = 0;
    if (lua_getfield(L, index, key) == LUA_TNUMBER) {
        const double number = std::round(lua_tonumber(L, -1));
        if (std::isfinite(number) && std::fabs(number) < 2147483647.0) value = static_cast<int32_t>(number);
    }
    lua_pop(L, 1);
    return value;
}

bool BoolField(lua_State* L, int index, const char* key) {
    const bool value = lua_getfield(L, index, key) == LUA_TBOOLEAN && lua_toboolean(L, -1);
    lua_pop(L, 1);
    return value;
}

// Calls `each` with the stack index of every entry 1 to #list of the list in field `key` of the
// table at `index` (a table, or also a userdata when `userdata_too`).
template <typename Each> void ForEachEntry(lua_State* L, int index, const char* key, bool userdata_too, Each each) {
    const int type = lua_getfield(L, index, key);
    if (type == LUA_TTABLE || (userdata_too && type == LUA_TUSERDATA)) {
        const int list = lua_gettop(L);
        const lua_Integer length = luaL_len(L, list);
        for (lua_Integer i = 1; i <= length; ++i) {
            lua_geti(L, list, i);
            each(lua_gettop(L));
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
}

void ReadViewNodes(lua_State* L, int index, BehaviourView& view) {
    ForEachEntry(L, index, "nodes", false, [&](int entry) {
        BehaviourView::Node node;
        if (lua_istable(L, entry)) {
            node.id = IntegerField(L, entry, "id");
            node.depth = IntegerField(L, entry, "depth");
            node.name = TextField(L, entry, "name");
            node.type = TextField(L, entry, "type");
            node.status = TextField(L, entry, "status");
            node.detail = TextField(L, entry, "detail");
            node.active = BoolField(L, entry, "active");
        }
        view.nodes.push_back(std::move(node));
    });
}

void ReadViewLists(lua_State* L, int index, BehaviourView& view) {
    ReadViewNodes(L, index, view);
    ForEachEntry(L, index, "blackboard", false, [&](int entry) {
        if (lua_istable(L, entry))
            view.blackboard.emplace_back(TextField(L, entry, "key"), TextField(L, entry, "value"));
        else
            view.blackboard.emplace_back();
    });
    ForEachEntry(L, index, "history", true, [&](int entry) {
        if (lua_type(L, entry) == LUA_TSTRING) view.history.emplace_back(lua_tostring(L, entry));
    });
}

void ReadViewTable(lua_State* L, int index, BehaviourView& view) {
    view.valid = true;
    view.name = TextField(L, index, "name");
    view.graph = TextField(L, index, "graph");
    view.kind = TextField(L, index, "kind");
    view.state = TextField(L, index, "state");
    view.last_abort = TextField(L, index, "last_abort");
    view.last_transition = TextField(L, index, "last_transition");
    view.aborts = IntegerField(L, index, "aborts");
    view.transitions = IntegerField(L, index, "transitions");
    view.ticks = IntegerField(L, index, "ticks");
    ReadViewLists(L, index, view);
}

// (view table, the BehaviourView to fill): run protected, since a view's tables may have
// metamethods of the game's that raise.
int ReadViewProtected(lua_State* L) {
    ReadViewTable(L, 1, *static_cast<BehaviourView*>(lua_touserdata(L, 2)));
    return 0;
}

// Pushes behaviour._debug_pick and behaviour._debug_view (raw reads); false when either is
// missing.
bool PushDebugFunctions(lua_State* L) {
    lua_pushglobaltable(L);
    lua_pushliteral(L, "behaviour");
    if (lua_rawget(L, -2) != LUA_TTABLE) return false;
    lua_pushliteral(L, "_debug_pick");
    const bool pick = lua_rawget(L, -2) != LUA_TNIL;
    lua_pushliteral(L, "_debug_view");
    const bool show = lua_rawget(L, -3) != LUA_TNIL;
    return pick && show;
}

} // namespace

BehaviourView ReadBehaviourView(lua_State* L, entt::entity entity,
                                const std::function<void(lua_State*, entt::entity)>& to_object) {
    BehaviourView view;
    if (!L) return view;
    const int top = lua_gettop(L);
    if (PushDebugFunctions(L)) {
        const int show = lua_gettop(L);
        lua_pushvalue(L, show - 1);
        int args = 0;
        if (entity != entt::null && to_object) {
            to_object(L, entity);
            args = 1;
        }
        if (lua_pcall(L, args, 1, 0) == LUA_OK && lua_istable(L, -1)) {
            lua_pushvalue(L, show);
            lua_insert(L, -2);
            if (lua_pcall(L, 1, 1, 0) == LUA_OK && lua_istable(L, -1)) {
                BehaviourView read;
                lua_pushcfunction(L, &ReadViewProtected);
                lua_insert(L, -2);
                lua_pushlightuserdata(L, &read);
                if (lua_pcall(L, 2, 0, 0) == LUA_OK) view = std::move(read);
            }
        }
    }
    lua_settop(L, top);
    return view;
}

void BindBehaviourScripts(lua_State* L, GameContext& context, const BindingConverters& converters) {
    if (!L) return;
    RegisterGlobal(L, "json_decode", &DecodeJson);
    RegisterGlobal(L, "json_encode", &EncodeJson);
    RegisterGlobal(L, "behaviour_compile", &CompileBehaviourText);
    RegisterLevelFunction(L, "behaviour_graphs", &LevelGraphs, context, converters);
    RegisterLevelFunction(L, "behaviour_read", &ReadGraphFile, context, converters);
    RunBehaviourScript(L, context, converters);
}

void TickBehaviourScript(lua_State* L, float dt) {
    if (!L || !PushGlobalTableFunction(L, "behaviour", "_tick")) return;
    lua_pushnumber(L, dt);
    if (lua::CallWithDefaultHandler(L, 1, 0) != LUA_OK) {
        LogBehaviourError(L);
        lua_pop(L, 1);
    }
}

} // namespace kx
