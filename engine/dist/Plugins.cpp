/*
 * Finds plugin folders, reads their Lua sources, loads their native libraries and passes frame and
 * level events to what those registered. Scan makes its object the process-wide host and hands
 * each folder to LoadPlugin, which reads plugin.json and the scripts before LoadNative runs the
 * library's own load function. That function registers through the host table, whose plain C
 * functions get no object and so find the plugin through g_loading. Tick and LevelLoaded later
 * walk the records in load order with g_calling set. The destructor calls the unload functions
 * before it frees their libraries.
 */
#include "dist/Plugins.h"

#include <dlfcn.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Log.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// All three are the main thread's: the host, the plugin whose kx_plugin_load runs, and the
// plugin whose callbacks run.
Plugins* g_pluginHost = nullptr;
PluginRecord* g_loading = nullptr;
const PluginRecord* g_calling = nullptr;
std::string g_runLuaResult;  // what the last run_lua returned, until the next one

void HostLog(const char* text) {
    // With neither pointer set the line is logged as "?", as for an unload function run from the
    // destructor.
    const PluginRecord* plugin = g_loading ? g_loading : g_calling;
    Log(LogLevel::Info, "plugin %s: %s", plugin ? plugin->id.c_str() : "?", text ? text : "");
}

void HostRegisterFunction(const char* name, kx_plugin_function function, void* user) {
    // The null check on name matters: a std::string can't be built from a null pointer.
    if (g_loading && name && function) g_loading->functions.push_back({name, function, user});
}

void HostOnFrame(kx_plugin_frame_callback callback, void* user) {
    // Outside a load the call is ignored, so a frame callback can't grow the vector that Tick is
    // walking.
    if (g_loading && callback) g_loading->frame_callbacks.emplace_back(callback, user);
}

void HostOnLevel(kx_plugin_level_callback callback, void* user) {
    if (g_loading && callback) g_loading->level_callbacks.emplace_back(callback, user);
}

const char* HostRunLua(const char* source) {
    // The hook is empty while no level's scripts run, and calling an empty std::function would
    // throw.
    if (!g_pluginHost || !g_pluginHost->run_lua || !source) return nullptr;
    // Kept in a global because the returned pointer must outlive this function; the next call
    // overwrites it.
    g_runLuaResult = g_pluginHost->run_lua(source);
    return g_runLuaResult.c_str();
}

// Static, so a plugin may keep the pointer after its load function returns. The values must follow
// the field order of kx_plugin_host.
const kx_plugin_host kHostTable{1, &HostLog, &HostRegisterFunction, &HostOnFrame, &HostOnLevel, &HostRunLua};

bool HoldsManifest(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / "plugin.json", ec);
}

// A member of another type counts as absent: "version": 2 gives the fallback instead of throwing.
std::string StringMember(const nlohmann::json& manifest, const char* key, const std::string& fallback) {
    const auto it = manifest.find(key);
    return it != manifest.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Module names keep the path as written: "ai/main.lua" in the folder patrol becomes
// "patrol/ai/main.lua". An unreadable or empty file is skipped with a warning and the rest still
// load.
void ReadScripts(PluginRecord& plugin, const nlohmann::json& manifest) {
    const auto scripts = manifest.find("scripts");
    if (scripts == manifest.end() || !scripts->is_array()) return;
    for (const nlohmann::json& element : *scripts) {
        if (!element.is_string()) continue;
        const std::string written = element.get<std::string>();
        const fs::path file = fs::path(written).is_absolute() ? fs::path(written) : fs::path(plugin.folder) / written;
        std::string source;
        if (!ReadWholeFile(file, source) || source.empty()) {
            Log(LogLevel::Warn, "Plugin %s: can't read %s", plugin.id.c_str(), written.c_str());
            continue;
        }
        plugin.scripts.emplace_back(plugin.id + "/" + written, std::move(source));
    }
}

// Loads the native library and lets it register; the record keeps what it registered only when
// its kx_plugin_load returned 0.
void LoadNative(PluginRecord& plugin, const std::string& native) {
    std::error_code ec;
    // An absolute path holds a slash, which makes dlopen open that very file instead of searching
    // the library paths.
    const fs::path library = fs::absolute(fs::path(plugin.folder) / native, ec);
    // RTLD_NOW makes an unresolved function fail here rather than at a later call; RTLD_LOCAL
    // keeps the library's symbols from resolving those of libraries loaded after it.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto load = handle ? reinterpret_cast<kx_plugin_load_function>(dlsym(handle, "kx_plugin_load")) : nullptr;
    if (!load) {
        Log(LogLevel::Warn, "Plugin %s: %s %s", plugin.id.c_str(), library.string().c_str(),
            handle ? "has no kx_plugin_load" : "could not be loaded");
        if (handle) dlclose(handle);
        return;
    }
    g_loading = &plugin;
    const int32_t result = load(&kHostTable);
    g_loading = nullptr;
    if (result != 0) {
        Log(LogLevel::Warn, "Plugin %s: kx_plugin_load returned %d; not used", plugin.id.c_str(), static_cast<int>(result));
        // These entries point into the library's code, so they must be gone before it is closed.
        // The scripts already read stay in use.
        plugin.functions.clear();
        plugin.frame_callbacks.clear();
        plugin.level_callbacks.clear();
        dlclose(handle);
        return;
    }
    plugin.native = true;
    if (const auto unload = reinterpret_cast<kx_plugin_unload_function>(dlsym(handle, "kx_plugin_unload")))
        plugin.unload = unload;
    // Set only on success: the failure paths above close the handle themselves, and it must not be
    // closed twice.
    plugin.free_library = [handle] { dlclose(handle); };
}

} // namespace

Plugins::~Plugins() {
    for (PluginRecord& p : plugins) {
        if (!p.native) continue;
        // The unload code lies in the library that the next line frees, so this order matters. The
        // host pointer is still set here.
        if (p.unload) p.unload();
        if (p.free_library) p.free_library();
    }
    if (g_pluginHost == this) g_pluginHost = nullptr;
    plugins.clear();
    run_lua = nullptr;
}

void Plugins::Scan(const std::vector<std::string>& folders) {
    g_pluginHost = this;
    for (const std::string& given : folders) {
        const fs::path folder(given);
        if (HoldsManifest(folder)) {
            LoadPlugin(folder);
            continue;
        }
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        std::vector<fs::path> found;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec) && HoldsManifest(it->path())) found.push_back(it->path());
        // Directory order is unspecified; sorting keeps the load order the same from run to run.
        std::sort(found.begin(), found.end());
        for (const fs::path& plugin : found) LoadPlugin(plugin);
    }
}

void Plugins::LoadPlugin(const fs::path& folder) {
    const fs::path normal = folder.lexically_normal();
    // A path with a trailing slash has no filename: "plugins/patrol/" takes "patrol" from its
    // parent path.
    const std::string id = (normal.has_filename() ? normal.filename() : normal.parent_path().filename()).string();
    // Only kept records count, so a folder whose manifest was refused leaves its name free for a
    // later one.
    for (const PluginRecord& p : plugins)
        if (p.id == id) return;  // the first folder of that name wins

    std::string text;
    ReadWholeFile(folder / "plugin.json", text);
    // With exceptions off, a parse error gives a discarded value, which isn't an object; empty
    // text ends in the same warning.
    const nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
    if (!manifest.is_object()) {
        Log(LogLevel::Warn, "Plugin %s: plugin.json isn't valid JSON", id.c_str());
        return;
    }
    PluginRecord plugin;
    plugin.id = id;
    plugin.folder = folder.string();
    plugin.name = StringMember(manifest, "name", id);
    plugin.version = StringMember(manifest, "version", "");
    plugin.description = StringMember(manifest, "description", "");
    ReadScripts(plugin, manifest);
    plugins.push_back(std::move(plugin));

    // The library registers into the stored record, not the moved-from local. This reference holds
    // only until the vector grows.
    PluginRecord& kept = plugins.back();
    const std::string native = StringMember(manifest, "native", "");
    if (!native.empty()) LoadNative(kept, native);
    Log(LogLevel::Info, "Plugin %s %s: %zu scripts, %zu native functions", kept.id.c_str(), kept.version.c_str(),
        kept.scripts.size(), kept.functions.size());
}

fs::path Plugins::FindModule(const std::string& name) const {
    for (const PluginRecord& p : plugins)
        for (const fs::path& candidate : {fs::path(p.folder) / "lua" / (name + ".lua"), fs::path(p.folder) / (name + ".lua")}) {
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) return candidate;
        }
    return {};
}

void Plugins::Tick(float dt) {
    for (const PluginRecord& p : plugins) {
        g_calling = &p;
        for (const auto& [callback, user] : p.frame_callbacks) callback(dt, user);
    }
    g_calling = nullptr;
}

void Plugins::LevelLoaded(const std::string& level_path) {
    for (const PluginRecord& p : plugins) {
        g_calling = &p;
        // The path points into the caller's string, so a callback that needs it later has to copy
        // it.
        for (const auto& [callback, user] : p.level_callbacks) callback(level_path.c_str(), user);
    }
    g_calling = nullptr;
}

Plugins* PluginHost() { return g_pluginHost; }
void SetPluginHost(Plugins* plugins) { g_pluginHost = plugins; }

} // namespace kx
