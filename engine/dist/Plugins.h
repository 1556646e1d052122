#pragma once
// Native and script plugins: folders with a plugin.json that name Lua scripts and a native
// library, loaded once a run and kept until its end.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dist/PluginApi.h"

namespace kx {

struct PluginFunction {
    std::string name;
    kx_plugin_function function = nullptr;
    void* user = nullptr;
};

struct PluginRecord {
    std::string id;  // the folder's name: unique, names the plugin's Lua table
    std::string name;
    std::string version;
    std::string description;
    std::string folder;
    std::vector<std::pair<std::string, std::string>> scripts;  // module name ("<id>/<file>"), source
    std::vector<PluginFunction> functions;
    std::vector<std::pair<kx_plugin_frame_callback, void*>> frame_callbacks;
    std::vector<std::pair<kx_plugin_level_callback, void*>> level_callbacks;
    bool native = false;  // a native library is loaded and in use
    // The library's kx_plugin_unload (may be empty) and the release of the library.
    std::function<void()> unload;
    std::function<void()> free_library;
};

class Plugins {
public:
    Plugins() = default;
    // Unloads every native plugin and frees its library, clears the process-wide host
    // pointer when it points here, then releases the records and the run-Lua hook.
    ~Plugins();
    Plugins(const Plugins&) = delete;
    Plugins& operator=(const Plugins&) = delete;

    // Makes this the active plugin host and loads each folder that holds a plugin.json, or the
    // sub-folders of one that doesn't (sorted by path); anything else is passed over.
    void Scan(const std::vector<std::string>& folders);
    void LoadPlugin(const std::filesystem::path& folder);
    // The script file for require(name): <folder>/lua/<name>.lua, else <folder>/<name>.lua, of
    // the first plugin that has one; empty when none has.
    std::filesystem::path FindModule(const std::string& name) const;
    void Tick(float dt);
    void LevelLoaded(const std::string& level_path);

    // Runs Lua text in the level's state and returns its first result as JSON; set by the
    // script host while a level's scripts run, empty otherwise.
    std::function<std::string(const std::string& source)> run_lua;
    std::vector<PluginRecord> plugins;
};

// The plugin host the loaded plugins call into, null when none.
Plugins* PluginHost();
void SetPluginHost(Plugins* plugins);

} // namespace kx
