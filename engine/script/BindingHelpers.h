#pragma once
// Small operations the bodies of several script functions share: typed reads of an options
// table, print's line, file-name pieces, value descriptions, calls into script functions with
// a report of their errors, slice timing and spawning a
// model prepared or not. Main thread, inside a Lua call.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>

#include "script/CallForms.h"
#include "script/ScriptHost.h"

namespace kx {

// Pushes the global table's function `field` (a built-in script's `combat._tick`, say) when the
// global `table` is a table holding a function there, by raw reads (the game's metamethods don't
// run); false, pushing nothing, otherwise.
bool PushGlobalTableFunction(lua_State* L, const char* table, const char* field);

// ---- usertypes whose members all reach one state of their binding

// Makes `fn` the method `key` of the usertype `type`, with the registry's value under `stateKey`
// as its one upvalue.
void AddStateMethod(lua_State* L, const char* type, const char* stateKey, const char* key, lua_CFunction fn);
// Makes `key` a property of the usertype `type` whose entry holds `state` as its context; a
// userdata value is a vec3.
void AddStateProperty(lua_State* L, const char* type, const char* key, void* state, lua::Getter get,
                      lua::Setter set = nullptr, lua::ValueType value = lua::ValueType::Any);

// ---- options: each reads one key of the options at `options` (a table, or a userdata that
// behaves like one); another options value, a missing key or a value of the wrong type gives
// the default or leaves `out` as it was, never an error

// Pushes options[key] and returns its Lua type: nil for options that are neither a table nor a
// userdata with an index.
int PushOption(lua_State* L, int options, const char* key);
// Typed keys: true with `out` set when the key holds a value of that type, else `out` stays.
bool ReadNumberOption(lua_State* L, int options, const char* key, float& out);
// A number that is finite as a float: NaN, infinities and numbers past the float's range leave
// `out` (what reaches a renderer's uniforms every frame).
bool ReadFiniteNumberOption(lua_State* L, int options, const char* key, float& out);
// A Lua integer, or a float without a fraction (its low 32 bits).
bool ReadIntegerOption(lua_State* L, int options, const char* key, int32_t& out);
// A Lua integer only (a float such as 2.0 counts as absent), clamped to 32 bits.
bool ReadLuaIntegerOption(lua_State* L, int options, const char* key, int32_t& out);
bool ReadBoolOption(lua_State* L, int options, const char* key, bool& out);
bool ReadStringOption(lua_State* L, int options, const char* key, std::string& out);
// A vec3 as the script gave it (script axes).
bool ReadVec3Option(lua_State* L, int options, const char* key, glm::vec3& out);
// A number clamped to 0..1 (the default clamped too).
float ReadUnitOption(lua_State* L, int options, const char* key, float fallback);
// A string path; a relative one joined to the level's folder.
void ReadPathOption(lua_State* L, int options, const char* key, const Scene& scene, std::string& out);
// A vec3 at least 1e-6 long, normalised and in engine axes: true with `out` set.
bool ReadDirectionOption(lua_State* L, int options, const char* key, glm::vec3& out);
// An Entity: its handle when it is valid with a kx::Transform, else the null handle; false
// gives the null handle; anything else leaves `out`.
void ReadEntityOption(lua_State* L, int options, const char* key, const Scene& scene, entt::entity& out);
// A count past its cap takes the cap, with one warning a run naming the option (as
// "function: option").
int32_t CapCount(ScriptSystem::Impl& host, const char* option, int32_t value, int32_t cap);
// Place `place` (from 0) of the call's trailing arguments as a number: true 1, false 0, other
// values Lua's number conversion; the default past the last argument.
double VariadicNumber(lua_State* L, const CallArgs& args, int place, double fallback);

// ---- folders a script's paths may name

// The game's folder: where its game.json was read, else the running level's folder.
std::string GameFolderOf(const ScriptSystem::Impl& host);
// The running game's folder in the user's data.
std::filesystem::path UserFolderOf(const GameContext& context);
// Whether the path lies inside one of the folders, with links and ".." resolved as far as the
// path exists (a path that is one of the folders itself is not inside it).
bool InsideOneOf(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);
// Whether the path lies inside the game's folder by whole path components once made canonical
// (what need not exist yet included); the folder itself and an empty path are outside.
bool IsInsideGameFolder(const std::filesystem::path& path, const std::filesystem::path& game_folder);
// The folders a mod's call may name files in: the game's and the mod's own.
std::vector<std::filesystem::path> ModFolders(const ScriptSystem::Impl& host, const std::string& mod);

// The pitch and yaw in degrees (and 0) a camera looks along a direction: pitch from the
// direction's height, yaw about the vertical from +x towards +z. (0, 0, 0) for a zero or
// non-finite direction, so no NaN angles reach a camera.
glm::vec3 DirectionToPitchYaw(const glm::vec3& direction);

// ---- values and names

// The values from `first` to `last` through the global tostring (a failing conversion raises),
// with two blanks before a piece whenever the line is not empty so far.
std::string JoinPrintArgs(lua_State* L, int first, int last);
// The text after the last ".", or the whole name when it has none.
std::string FileExtension(const std::string& name);
// Pushes the entity's value when its handle is valid in the registry, else nil.
void PushEntityOrNil(lua_State* L, const Scene& scene, entt::entity entity);
// Adds every string key of the table at `table` that begins with `prefix` and not with "__".
void CollectKeys(lua_State* L, int table, const std::string& prefix, std::set<std::string>& out);
// The host's description of an Entity, the text form of a vec3, "" for any other value.
std::string DescribeValue(lua_State* L, int index, const ScriptSystem::Impl& host);

// ---- table fields: each sets `key` of the table on top of the stack

void SetNumberField(lua_State* L, const char* key, double value);
void SetIntegerField(lua_State* L, const char* key, long long value);
void SetBoolField(lua_State* L, const char* key, bool value);
void SetStringField(lua_State* L, const char* key, std::string_view value);

// A global table `name` of the functions, each a closure over the game context (its first
// upvalue), in the order given.
struct ContextFunction {
    const char* name;
    lua_CFunction function;
};
void BindContextTable(lua_State* L, GameContext& context, const char* name,
                      std::initializer_list<ContextFunction> functions);
// Sets `name` of the table at `table` to the function as a closure over the game context.
void SetContextFunction(lua_State* L, GameContext& context, int table, const char* name, lua_CFunction f);
// Pushes the bytes as a Lua string.
void PushText(lua_State* L, std::string_view text);

// ---- world

// Spawns the prepared model under `parent`, or the file when nothing is prepared; its roots.
std::vector<entt::entity> SpawnPreparedOrFile(Scene& scene, const std::shared_ptr<PreparedGltf>& prepared,
                                              const std::string& path, entt::entity parent);

// ---- slices

class Texture;

// A decoded picture, RGBA8 rows.
struct CapImage {
    std::vector<uint8_t> pixels;
    int width = 0;
    int height = 0;
};
// The texture of a cap image file (through the host's cap image loader); null for an empty name
// or a file that can't be read or decoded.
std::shared_ptr<Texture> CapTexture(const ScriptSystem::Impl& host, const std::string& name, bool srgb);
// The combined metallic-roughness texture of a cap: the roughness picture's size (else the
// metallic one's), green from the roughness's red, blue from the nearest metallic pixel's red (0
// without one). `combined` gets its pixels; null when neither picture decoded.
std::shared_ptr<Texture> CapMetallicRoughness(const CapImage& roughness, const CapImage& metallic, CapImage& combined);

// The timing of one slice, started when it is made.
struct SliceTimer {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // The last and worst slice times (milliseconds) and the cutter's counts into the statistics.
    void Finish(SliceCounters& stats, const CutterCounts& counts) const;
};

} // namespace kx
