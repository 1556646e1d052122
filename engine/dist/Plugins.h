#pragma once
// Native and script plugins.
#include <functional>
#include <string>
#include <vector>

namespace kx {

struct PluginRecord {
    std::string name;
    std::string folder;
    bool native = false;
    // A native plugin's exported kx_plugin_unload (may be empty) and the release of its library.
    std::function<void()> unload;
    std::function<void()> free_library;
};

class Plugins {
public:
    Plugins() = default;
    // Unloads every native plugin and frees its library, clears the process-wide host
    // pointer when it points here, then releases the records and the host table.
    ~Plugins();
    Plugins(const Plugins&) = delete;
    Plugins& operator=(const Plugins&) = delete;

    std::function<void(const std::string& event)> host;
    std::vector<PluginRecord> plugins;
};

// The plugin host the loaded plugins call into, null when none.
Plugins* PluginHost();
void SetPluginHost(Plugins* plugins);

} // namespace kx
