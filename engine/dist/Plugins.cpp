#include "dist/Plugins.h"

namespace kx {

namespace {
Plugins* g_pluginHost = nullptr;
}

Plugins::~Plugins() {
    for (PluginRecord& p : plugins) {
        if (!p.native) continue;
        if (p.unload) p.unload();
        if (p.free_library) p.free_library();
    }
    if (g_pluginHost == this) g_pluginHost = nullptr;
    plugins.clear();
    host = nullptr;
}

Plugins* PluginHost() { return g_pluginHost; }
void SetPluginHost(Plugins* plugins) { g_pluginHost = plugins; }

} // namespace kx
