/*
 * Turns loosely typed Lua call arguments into engine values for script bindings, and carries
 * engine results and errors back. The option readers all go through PushOption, which leaves
 * exactly one value on the stack whatever it finds, so each reader pops one and the stack ends as
 * it began. Script file names pass through ScriptAssetPath, which joins them to the level's folder
 * and, while a mod runs, checks the result against the folders from ModFolders. The host methods
 * run Lua through protected or budgeted calls and hand failures to ReportError. Registration
 * helpers bind functions to a state or game context by pointer or upvalue, so that object has to
 * outlive the Lua functions made from it.
 */
#include "script/BindingHelpers.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <glm/geometric.hpp>
#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "base/UserFolder.h"
#include "dist/Mods.h"
#include "gameplay/PlayerAvatar.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"
#include "scene/Utf8Path.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptJson.h"
#include "script/SystemCalls.h"

namespace kx {

namespace fs = std::filesystem;

// ---- options

void AddStateMethod(lua_State* L, const char* type, const char* stateKey, const char* key, lua_CFunction fn) {
    // The registry value is captured now, as the closure's upvalue. It must already be stored
    // under `stateKey`, or the method gets nil; replacing the registry entry later doesn't reach
    // methods already added.
    lua_getfield(L, LUA_REGISTRYINDEX, stateKey);
    lua_pushcclosure(L, fn, 1);
    lua::SetMethod(L, type, key);
}

void AddStateProperty(lua_State* L, const char* type, const char* key, void* state, lua::Getter get, lua::Setter set,
                      lua::ValueType value) {
    lua::PropertyEntry entry;
    entry.get = get;
    entry.set = set;
    entry.context = state;
    entry.value = value;
    // A userdata property also carries vec3's metatable and type name. The metatable is copied
    // from the Lua state here, so it has to be set up before such a property is added.
    if (value == lua::ValueType::Userdata) {
        entry.value_metatable = LuaState::Of(L).vec3_metatable;
        entry.value_name = "vec3";
    }
    lua::SetProperty(L, type, key, entry);
}

bool PushGlobalTableFunction(lua_State* L, const char* table, const char* field) {
    const int top = lua_gettop(L);
    lua_pushglobaltable(L);
    lua_pushstring(L, table);
    if (lua_rawget(L, -2) == LUA_TTABLE) {
        lua_pushstring(L, field);
        if (lua_rawget(L, -2) == LUA_TFUNCTION) {
            // The function takes the slot of the globals table, and the settop then drops the
            // inner table, leaving one new value above the old top.
            lua_replace(L, top + 1);
            lua_settop(L, top + 1);
            return true;
        }
    }
    lua_settop(L, top);
    return false;
}

int PushOption(lua_State* L, int options, const char* key) {
    const int type = lua_type(L, options);
    // A table (nearly always) is read at once; nothing is pushed before the read.
    if (type == LUA_TTABLE) return lua_getfield(L, options, key);
    options = lua_absindex(L, options);
    // luaL_getmetafield pushes nothing when the field is absent, so the pop below runs only when
    // it was found. Without this test, indexing a plain number or an unindexable userdata would
    // raise a Lua error.
    const bool indexable = type == LUA_TUSERDATA && luaL_getmetafield(L, options, "__index") != LUA_TNIL;
    if (indexable) lua_pop(L, 1);
    if (!indexable) {
        lua_pushnil(L);
        return LUA_TNIL;
    }
    return lua_getfield(L, options, key);
}

bool ReadNumberOption(lua_State* L, int options, const char* key, float& out) {
    // The type test is strict: a numeric string such as "5" counts as not given, although Lua
    // could convert it.
    const bool given = PushOption(L, options, key) == LUA_TNUMBER;
    if (given) out = NumberValue(L, -1);
    lua_pop(L, 1);
    return given;
}

bool ReadFiniteNumberOption(lua_State* L, int options, const char* key, float& out) {
    // Read into a local first, so that a rejected value never touches `out`.
    float value = 0.0f;
    if (!ReadNumberOption(L, options, key, value) || !std::isfinite(value)) return false;
    out = value;
    return true;
}

bool ReadLuaIntegerOption(lua_State* L, int options, const char* key, int32_t& out) {
    const bool is = PushOption(L, options, key) == LUA_TNUMBER && lua_isinteger(L, -1);
    // Clamped while still 64 bits wide: 3000000000 becomes 2147483647, where a bare cast would
    // wrap to a negative number.
    if (is) out = static_cast<int32_t>(std::clamp<lua_Integer>(lua_tointeger(L, -1), INT32_MIN, INT32_MAX));
    lua_pop(L, 1);
    return is;
}

bool ReadIntegerOption(lua_State* L, int options, const char* key, int32_t& out) {
    int exact = 0;
    lua_Integer value = 0;
    // `exact` stays 0 for a fraction, so 2.0 is read as 2 while 2.5 counts as absent. The type
    // test comes first because lua_tointegerx would also accept numeric strings.
    if (PushOption(L, options, key) == LUA_TNUMBER) value = lua_tointegerx(L, -1, &exact);
    if (exact) out = Integer32(value);
    lua_pop(L, 1);
    return exact != 0;
}

int32_t CapCount(ScriptSystem::Impl& host, const char* option, int32_t value, int32_t cap) {
    if (value <= cap) return value;
    // The list is keyed by the option's text alone, so a later excess of the same option is capped
    // silently even with another value. With a cap of 64, 100 gives 64, while 64 and anything
    // lower, negatives included, pass unchanged.
    std::vector<std::string>& said = host.capped_options_said;
    if (std::find(said.begin(), said.end(), option) == said.end()) {
        said.emplace_back(option);
        Log(LogLevel::Warn, "%s: %d is past the most allowed, %d is used", option, static_cast<int>(value), static_cast<int>(cap));
    }
    return cap;
}

bool ReadBoolOption(lua_State* L, int options, const char* key, bool& out) {
    const bool given = PushOption(L, options, key) == LUA_TBOOLEAN;
    if (given) out = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return given;
}

bool ReadStringOption(lua_State* L, int options, const char* key, std::string& out) {
    const bool given = PushOption(L, options, key) == LUA_TSTRING;
    if (given) {
        size_t size = 0;
        const char* text = lua_tolstring(L, -1, &size);
        // Assigned with its length, so zero bytes inside the Lua string are kept.
        out.assign(text, size);
    }
    lua_pop(L, 1);
    return given;
}

bool ReadVec3Option(lua_State* L, int options, const char* key, glm::vec3& out) {
    PushOption(L, options, key);
    const glm::vec3* v = TestVec3(L, -1);
    // Copied before the pop: the pointer leads into Lua's userdata, which may be collected once
    // nothing on the stack holds it.
    if (v) out = *v;
    lua_pop(L, 1);
    return v != nullptr;
}

float ReadUnitOption(lua_State* L, int options, const char* key, float fallback) {
    float value = fallback;
    if (PushOption(L, options, key) == LUA_TNUMBER) value = NumberValue(L, -1);
    lua_pop(L, 1);
    return std::clamp(value, 0.0f, 1.0f);
}

void ReadPathOption(lua_State* L, int options, const char* key, const Scene& scene, std::string& out) {
    if (PushOption(L, options, key) == LUA_TSTRING) {
        const fs::path path(lua_tostring(L, -1));
        out = (path.is_relative() ? fs::path(scene.level_folder) / path : path).string();
    }
    lua_pop(L, 1);
}

bool ReadDirectionOption(lua_State* L, int options, const char* key, glm::vec3& out) {
    PushOption(L, options, key);
    const glm::vec3* v = TestVec3(L, -1);
    // A missing or mistyped value becomes the zero vector and so fails the length test below, like
    // a real zero.
    const glm::vec3 direction = v ? *v : glm::vec3(0.0f);
    lua_pop(L, 1);
    const float length = glm::length(direction);
    // Written as a negated >= so that a NaN length is refused too; `length < 1e-6f` would let it
    // through.
    if (!(length >= 1e-6f)) return false;
    out = ZUpToYUp(direction / length);
    return true;
}

void ReadEntityOption(lua_State* L, int options, const char* key, const Scene& scene, entt::entity& out) {
    PushOption(L, options, key);
    entt::entity e = entt::null;
    if (ScriptSystem::Impl::ToEntity(L, -1, e)) {
        // Validity is tested first because all_of expects a valid handle. A stale entity
        // overwrites `out` with null instead of leaving the earlier value.
        const bool live = scene.registry.valid(e) && scene.registry.all_of<Transform>(e);
        out = live ? e : entt::entity{entt::null};
    } else if (lua_isboolean(L, -1) && !lua_toboolean(L, -1)) {
        out = entt::null;
    }
    lua_pop(L, 1);
}

double VariadicNumber(lua_State* L, const CallArgs& args, int place, double fallback) {
    if (place < 0 || place >= args.RestCount()) return fallback;
    const int index = args.rest + place;
    // Booleans need their own case, since lua_tonumber gives 0 for both. A value that can't be
    // converted, an explicit nil included, also gives 0 and not the fallback, which is only for
    // places outside the trailing arguments.
    if (lua_isboolean(L, index)) return lua_toboolean(L, index) ? 1.0 : 0.0;
    return lua_tonumber(L, index);
}

// ---- folders

std::string GameFolderOf(const ScriptSystem::Impl& host) {
    if (!host.context->game_folder.empty()) return host.context->game_folder;
    const Scene* s = host.scene();
    return s ? s->level_folder : std::string();
}

// The title stands in when the game has no name, so changing whichever is in use changes the
// folder the user's data is looked up in.
fs::path UserFolderOf(const GameContext& context) {
    return UserDataFolder(context.game_name.empty() ? context.title : context.game_name);
}

bool InsideOneOf(const fs::path& path, const std::vector<fs::path>& folders) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;
    for (const fs::path& folder : folders) {
        // Callers may pass empty entries, for instance when no level folder is known; they name no
        // folder and must not match.
        if (folder.empty()) continue;
        // Each folder has its own error code, so one that can't be resolved is passed over and the
        // rest are still tried.
        std::error_code folder_ec;
        const fs::path real = fs::weakly_canonical(fs::absolute(folder, folder_ec), folder_ec);
        if (!folder_ec && IsInsideFolder(resolved, real, nullptr)) return true;
    }
    return false;
}

std::vector<fs::path> ModFolders(const ScriptSystem::Impl& host, const std::string& mod) {
    std::vector<fs::path> folders{fs::path(GameFolderOf(host))};
    const Mods* mods = ActiveMods();
    // With no active mods, or a name they don't know, only the game's folder is returned.
    if (const ModRecord* record = mods ? mods->Find(mod) : nullptr) folders.push_back(record->folder);
    return folders;
}

std::string ScriptAssetPath(const ScriptSystem::Impl& host, const std::string& name) {
    if (name.empty()) return {};
    fs::path file = PathFromUtf8(name);
    const Scene* scene = host.scene();
    std::string level_folder = scene ? scene->level_folder : std::string();
    // Without a level folder from the scene, the folder of the context's level path serves:
    // "levels/town/a.json" gives "levels/town", and the name "img/b.png" becomes
    // "levels/town/img/b.png".
    if (level_folder.empty() && host.context && !host.context->level_path.empty())
        level_folder = Utf8FromPath(PathFromUtf8(host.context->level_path).parent_path());
    if (file.is_relative() && !level_folder.empty()) file = PathFromUtf8(level_folder) / file;
    file = ResolveGamePath(file.lexically_normal());
    const std::string mod = host.RunningMod();
    if (!mod.empty()) {
        // The check runs on the path after joining, normalising and ResolveGamePath, so it judges
        // the file that will be returned and not the text the script gave. A refusal is an empty
        // string, the same answer as for an empty name, so callers have to test for it.
        std::vector<fs::path> folders = ModFolders(host, mod);
        folders.push_back(PathFromUtf8(level_folder));
        if (!InsideOneOf(file, folders)) return {};
    }
    return Utf8FromPath(file);
}

bool IsInsideGameFolder(const fs::path& path, const fs::path& game_folder) {
    if (path.empty() || game_folder.empty()) return false;
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path folder = fs::weakly_canonical(game_folder, ec);
    if (ec) return false;
    // Comparing components keeps a neighbour with a shared prefix out: "/game2/a" relative to
    // "/game" is "../game2/a", which starts with "..", while "/game/a" gives "a". Paths with
    // different roots give an empty result.
    const fs::path relative = canonical.lexically_relative(folder);
    if (relative.empty() || relative == ".") return false;
    return *relative.begin() != "..";
}

glm::vec3 DirectionToPitchYaw(const glm::vec3& direction) {
    const float length = glm::length(direction);
    if (!(length > 0.0f) || !std::isfinite(length)) return glm::vec3(0.0f);
    const glm::vec3 d = direction / length;
    constexpr float kDegrees = 57.29578f;
    // Rounding can leave d.y slightly past 1, where asin gives NaN, hence the clamp. For example
    // (1, 1, 0) gives a pitch of 45 and a yaw of 0, and (0, 0, 1) a pitch of 0 and a yaw of 90.
    return glm::vec3(std::asin(std::clamp(d.y, -1.0f, 1.0f)) * kDegrees, std::atan2(d.z, d.x) * kDegrees, 0.0f);
}

// ---- values and names

std::string JoinPrintArgs(lua_State* L, int first, int last) {
    std::string line;
    // `first` and `last` must be positive stack indices, because the pushes below would shift what
    // a negative one refers to. A `first` past `last` gives an empty line.
    for (int i = first; i <= last; ++i) {
        lua_getglobal(L, "tostring");
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        if (lua_type(L, -1) != LUA_TSTRING) lua::Raise(L, texts::kTostringNotString);
        size_t size = 0;
        const char* piece = lua_tolstring(L, -1, &size);
        // The test looks at the text so far and not at the position: "" then "a" gives "a" with no
        // blanks in front.
        if (!line.empty()) line += "  ";
        line.append(piece, size);
        lua_pop(L, 1);
    }
    return line;
}

std::string FileExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

void PushEntityOrNil(lua_State* L, const Scene& scene, entt::entity entity) {
    ScriptSystem::Impl::EntityObject(L, scene.registry.valid(entity) ? entity : entt::entity{entt::null});
}

void CollectKeys(lua_State* L, int table, const std::string& prefix, std::set<std::string>& out) {
    // Made absolute because the key and value of the walk are pushed above the table.
    table = lua_absindex(L, table);
    if (!lua_istable(L, table)) return;
    lua_pushnil(L);
    while (lua_next(L, table)) {
        // The type is tested before lua_tolstring, which turns a number into a string in place;
        // doing that to a key would confuse the next lua_next.
        if (lua_type(L, -2) == LUA_TSTRING) {
            size_t size = 0;
            const char* text = lua_tolstring(L, -2, &size);
            const std::string key(text, size);
            if (key.rfind(prefix, 0) == 0 && key.rfind("__", 0) != 0) out.insert(key);
        }
        // Drops the value only; the key stays for lua_next to continue from.
        lua_pop(L, 1);
    }
}

std::string DescribeValue(lua_State* L, int index, const ScriptSystem::Impl& host) {
    entt::entity e = entt::null;
    if (ScriptSystem::Impl::ToEntity(L, index, e)) return host.DescribeEntity(e);
    if (const glm::vec3* v = TestVec3(L, index)) return Vec3Text(*v);
    return {};
}

// ---- world

std::vector<entt::entity> SpawnPreparedOrFile(Scene& scene, const std::shared_ptr<PreparedGltf>& prepared,
                                              const std::string& path, entt::entity parent) {
    // When a prepared model is given, `path` isn't looked at.
    return prepared ? SpawnPreparedGltf(scene, prepared, parent) : SpawnGltfFile(scene, path, parent);
}

// ---- slices

void SliceTimer::Finish(SliceCounters& stats, const CutterCounts& counts) const {
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    stats.last_ms = elapsed.count();
    // last_ms has to be set before this line. `last_cut` belongs to the latest slice, not to the
    // worst one.
    stats.worst_ms = std::max(stats.worst_ms, stats.last_ms);
    stats.last_cut = counts;
}

// ---- the host's helpers

void ScriptSystem::Impl::CallWithArgs(const lua::ProtectedFunction& function, const std::vector<lua::Ref>& args,
                                      const std::string& source) {
    lua_State* L = this->L();
    if (!L || function.Empty()) return;
    // Pushed in order, so args[0] becomes the function's first parameter.
    for (const lua::Ref& arg : args) arg.Push(L);
    if (CallBudgeted(function, static_cast<int>(args.size()), 0) == LUA_OK) return;
    ReportError(source, lua::ErrorText(L, -1));
    // A failed call leaves its error value on the stack; a successful one asked for no results, so
    // only this path has something to pop.
    lua_pop(L, 1);
}

// The refusal of a third-person view under the first-person lock is said once a run.
void ScriptSystem::Impl::SetCameraView(const std::string& view) {
    PlayerAvatar* player = context->player;
    if (!player) return;
    // The lock only stops a switch to "third", and the current view then stays as it is; "first"
    // is still accepted.
    if (view == "third" && player->view_locked) {
        if (!third_view_refusal_said) Log(LogLevel::Warn, "%s", texts::kThirdViewLocked);
        third_view_refusal_said = true;
        return;
    }
    if (view != "first" && view != "third") {
        ReportError("camera.view", "use \"first\" or \"third\", not \"" + view + "\"");
        return;
    }
    player->third_person = view == "third";
}

std::vector<uint8_t> ScriptSystem::Impl::LoadCapImage(const std::string& path) const {
    // A mod's cap images stay inside the level's, the game's and the mod's folders.
    const std::string file = ScriptAssetPath(*this, path);
    std::vector<uint8_t> bytes;
    if (!file.empty()) ReadWholeFile(PathFromUtf8(file), bytes);
    // The warning names the path as the script wrote it. A refused path, an unreadable file and an
    // empty file all end here, with no bytes returned.
    if (bytes.empty()) Log(LogLevel::Warn, "slice: cap_material image not found: %s", path.c_str());
    return bytes;
}

// A plugin's Lua text runs in the level's state; its first result comes back as compact JSON.
std::string ScriptSystem::Impl::PluginRunLua(const std::string& text) {
    lua_State* L = this->L();
    if (!L) return "null";
    const int top = lua_gettop(L);
    // One result is requested, so text that returns nothing yields nil. Whether loading or running
    // failed, the message is on top and must be read before the stack is reset.
    if (lua::LoadText(L, text, "plugin") != LUA_OK || lua::CallWithDefaultHandler(L, 0, 1) != LUA_OK) {
        ReportError("plugin run_lua", lua::ErrorText(L, -1));
        lua_settop(L, top);
        return "null";
    }
    // The reference keeps the result alive after the stack is restored, so the conversion can push
    // it again inside its own protected call.
    const lua::Ref result(L, -1);
    lua_settop(L, top);
    std::string json = "null";
    std::string error;
    const auto convert = [&](lua_State* S) {
        result.Push(S);
        // Conversion may raise a Lua error, so it runs protected; `json` is assigned only once the
        // dump is complete and otherwise stays "null". The replace handler swaps invalid UTF-8 for
        // a replacement character where dump would by default throw.
        json = LuaToJson(S, -1).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (!lua::RunProtected(L, convert, &error)) ReportError("plugin run_lua", error);
    return json;
}

void SetNumberField(lua_State* L, const char* key, double value) {
    // The pushed value puts the table at -2, and lua_setfield pops it again, so the table is back
    // on top and calls can follow one another.
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

void SetIntegerField(lua_State* L, const char* key, long long value) {
    // Pushed as a Lua integer, so a script prints 3 and not 3.0.
    lua_pushinteger(L, static_cast<lua_Integer>(value));
    lua_setfield(L, -2, key);
}

void SetBoolField(lua_State* L, const char* key, bool value) {
    lua_pushboolean(L, value);
    lua_setfield(L, -2, key);
}

void SetStringField(lua_State* L, const char* key, std::string_view value) {
    // The length is passed along because a string_view need not end in a zero byte.
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, -2, key);
}

void BindContextTable(lua_State* L, GameContext& context, const char* name,
                      std::initializer_list<ContextFunction> functions) {
    const int top = lua_gettop(L);
    lua_newtable(L);
    // The global and the stack slot refer to the same table, so functions added after
    // lua_setglobal still show up in it. An existing global of that name is replaced, not
    // extended.
    lua_pushvalue(L, -1);
    lua_setglobal(L, name);
    const int table = lua_gettop(L);
    for (const ContextFunction& fn : functions) SetContextFunction(L, context, table, fn.name, fn.function);
    lua_settop(L, top);
}

void SetContextFunction(lua_State* L, GameContext& context, int table, const char* name, lua_CFunction f) {
    // `table` must be an absolute index: the closure sits on top when lua_setfield runs, so a
    // relative index would be off by one.
    lua_pushlightuserdata(L, &context);
    lua_pushcclosure(L, f, 1);
    lua_setfield(L, table, name);
}

void PushText(lua_State* L, std::string_view text) { lua_pushlstring(L, text.data(), text.size()); }

} // namespace kx
