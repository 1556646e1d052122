// The module loader behind require: a module name becomes a file of the plugins, the level's
// folder or the game's folder; each module runs once per level and is cached.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/Files.h"
#include "script/GameContext.h"
#include "dist/Mods.h"
#include "scene/Scene.h"
#include "script/ScriptHost.h"
#include "script/SystemCalls.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

std::string NormalModuleName(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lua") == 0) name.resize(name.size() - 4);
    return name;
}

// A name may only name a file below the folders it is looked up in: no root, no drive and no
// ".." step.
bool StaysInsideItsFolder(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find(':') != std::string::npos) return false;
    for (const fs::path& part : fs::path(name))
        if (part == "..") return false;
    return true;
}

bool IsFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

int Failure(lua_State* L, const std::string& message) {
    lua_pushnil(L);
    lua_pushlstring(L, message.data(), message.size());
    return 2;
}

std::string Formatted(const char* format, const std::string& name) {
    std::string text(format);
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, name);
    return text;
}

// The cached module's value (on top) as require's results: the value, no error, and the mod
// whose file it came from ("" for the game's), so a sandbox can tell its own modules apart.
int CachedModule(lua_State* L, int cache, const std::string& name) {
    lua_pushnil(L);
    const std::string key = "owner:" + name;
    lua_pushlstring(L, key.data(), key.size());
    lua_rawget(L, cache);
    return 3;
}

// The level's folder: the scene's, else the folder of the level file being started.
std::string LevelFolderOf(const Scene* scene, const std::string& level_path) {
    std::string folder = scene ? scene->level_folder : std::string();
    if (folder.empty() && !level_path.empty()) folder = fs::path(level_path).parent_path().string();
    return folder;
}

// The first module file that exists: a plugin's, the level's folder (its scripts folder, then
// itself), then, with mods, the game's folder likewise; mods' files stand in for each. Empty
// when there is none.
std::string FindModuleFile(GameContext& context, const std::string& name, const std::string& level_folder) {
    const std::string file_name = name + ".lua";
    std::string file = PluginModuleFile(context, name);
    std::vector<fs::path> folders;
    if (!level_folder.empty()) folders = {fs::path(level_folder) / "scripts", fs::path(level_folder)};
    if (const Mods* mods = ActiveMods(); mods && !mods->options.game_folder.empty()) {
        folders.push_back(mods->options.game_folder / "scripts");
        folders.push_back(mods->options.game_folder);
    }
    for (size_t i = 0; file.empty() && i < folders.size(); ++i) {
        const std::string candidate = ResolveGamePath(folders[i] / file_name).string();
        if (IsFile(candidate)) file = candidate;
    }
    return file;
}

// One file under two spellings of its name is one module: when the file's key is cached, the
// name takes its value and its owner, and the cached module is on top; false (the stack as it
// was) otherwise.
bool CachedUnderItsFile(lua_State* L, int cache, const std::string& name, const std::string& file_key) {
    lua_pushlstring(L, file_key.data(), file_key.size());
    if (lua_rawget(L, cache) == LUA_TNIL) {
        lua_pop(L, 1);
        return false;
    }
    lua_pushlstring(L, name.data(), name.size());
    lua_pushvalue(L, -2);
    lua_rawset(L, cache);
    const std::string name_owner = "owner:" + name, file_owner = "owner:" + file_key;
    lua_pushlstring(L, name_owner.data(), name_owner.size());
    lua_pushlstring(L, file_owner.data(), file_owner.size());
    lua_rawget(L, cache);
    lua_rawset(L, cache);
    return true;
}

// The chunk name errors and the debugger show: the file's path from the level's parent folder
// when it lies below it, else its whole path.
std::string ChunkNameOf(const fs::path& full, const std::string& level_folder) {
    std::string chunk;
    if (!level_folder.empty()) {
        const fs::path relative = full.lexically_relative(fs::path(level_folder).lexically_normal().parent_path());
        const std::string r = relative.string();
        if (!r.empty() && r.front() != '.') chunk = r;
    }
    if (chunk.empty()) chunk = full.string();
    return chunk;
}

// The module's value (on top; true for a module that returned nothing) cached under its name
// and its file's key, both with the mod that owns it.
void CacheModule(lua_State* L, int cache, const std::string& name, const std::string& file_key,
                 const std::string& owner) {
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_pushboolean(L, 1);
    }
    const int value = lua_gettop(L);
    lua_pushlstring(L, name.data(), name.size());
    lua_pushvalue(L, value);
    lua_rawset(L, cache);
    lua_pushlstring(L, file_key.data(), file_key.size());
    lua_pushvalue(L, value);
    lua_rawset(L, cache);
    for (const std::string& key : {"owner:" + name, "owner:" + file_key}) {
        lua_pushlstring(L, key.data(), key.size());
        lua_pushlstring(L, owner.data(), owner.size());
        lua_rawset(L, cache);
    }
}

} // namespace

const lua::Ref& ScriptSystem::Impl::ModuleCache(const std::string& sandbox_mod) {
    if (sandbox_mod.empty()) return loaded_modules;
    lua::Ref& cache = mod_module_caches[sandbox_mod];
    if (cache.Empty()) {
        lua_newtable(L());
        cache = lua::Ref::Pop(L());
    }
    return cache;
}

int ScriptSystem::Impl::RequireModule(lua_State* L, std::string name, const std::string& sandbox_mod) {
    name = NormalModuleName(std::move(name));
    const std::string notFound = Formatted(texts::kModuleNotFound, name);

    ModuleCache(sandbox_mod).Push(L);
    const int cache = lua_gettop(L);
    lua_pushlstring(L, name.data(), name.size());
    if (lua_rawget(L, cache) != LUA_TNIL) return CachedModule(L, cache, name);
    lua_pop(L, 1);
    if (std::find(lua->modules_loading.begin(), lua->modules_loading.end(), name) != lua->modules_loading.end())
        return Failure(L, Formatted(texts::kModuleCycle, name));
    if (!StaysInsideItsFolder(name)) return Failure(L, notFound);

    const std::string levelFolder = LevelFolderOf(scene(), context->level_path);
    const std::string file = FindModuleFile(*context, name, levelFolder);
    if (file.empty()) return Failure(L, notFound);

    // Linux folders tell letter case apart, so the file's key keeps the path's case.
    std::error_code ec;
    const fs::path full = fs::absolute(file, ec).lexically_normal();
    const std::string fileKey = "file:" + full.string();
    if (CachedUnderItsFile(L, cache, name, fileKey)) return CachedModule(L, cache, name);

    std::string text;  // a file that exists but can't be read runs as an empty chunk
    ReadWholeFile(full, text);
    const std::string chunk = ChunkNameOf(full, levelFolder);
    std::string owner = ModOwnerOf(full.string());
    if (ModIsOfficial(owner)) owner.clear();
    if (owner.empty()) {
        if (lua::LoadText(L, text, chunk) != LUA_OK) return Failure(L, lua::ErrorText(L, -1));
    } else {
        MakeSandbox(owner).Push(L);
        const int loaded = LoadModChunk(text, chunk, owner, -1, false);
        lua_remove(L, -2);
        if (loaded != LUA_OK) return Failure(L, lua::ErrorText(L, -1));
        RegisterModChunk(chunk, owner);
    }
    lua->modules_loading.push_back(name);
    const int status = RunChunk(owner, 0, 1);
    lua->modules_loading.erase(std::find(lua->modules_loading.begin(), lua->modules_loading.end(), name));
    if (status != LUA_OK) return Failure(L, lua::ErrorText(L, -1));
    CacheModule(L, cache, name, fileKey, owner);

    if (context->script_files)
        modules.push_back({name, chunk, full.string(), ScriptFileWriteTime(full.string()), owner, sandbox_mod});
    RegisterChunkWithDebugger(chunk, full.string(), text);
    lua_pushnil(L);
    lua_pushlstring(L, owner.data(), owner.size());
    return 3;
}

} // namespace kx
