#pragma once
// What a native plugin library sees of the engine: the host table handed to its
// kx_plugin_load, and the function types it hands back. Plain C, so a plugin needs nothing else.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A script function: the call's arguments as a compact JSON array in, a JSON text (or any text,
// or null for nil) out. The returned text stays the plugin's; the engine copies it at once.
typedef const char* (*kx_plugin_function)(const char* arguments, void* user);
// Called every frame with the scripts' time step in seconds.
typedef void (*kx_plugin_frame_callback)(float dt, void* user);
// Called after each level start, once the level's scripts have started.
typedef void (*kx_plugin_level_callback)(const char* level_path, void* user);

typedef struct kx_plugin_host {
    uint64_t version;  // 1
    void (*log)(const char* text);
    // Only while the plugin's kx_plugin_load runs; ignored at any other time.
    void (*register_function)(const char* name, kx_plugin_function function, void* user);
    void (*on_frame)(kx_plugin_frame_callback callback, void* user);
    void (*on_level)(kx_plugin_level_callback callback, void* user);
    // Runs Lua text in the level's state: its first result as compact JSON ("null" after an
    // error), valid until the next call; null when no level's scripts run.
    const char* (*run_lua)(const char* source);
} kx_plugin_host;

// The exports: kx_plugin_load returns 0 when the plugin is ready; kx_plugin_unload is optional.
typedef int32_t (*kx_plugin_load_function)(const kx_plugin_host* host);
typedef void (*kx_plugin_unload_function)(void);

#ifdef __cplusplus
}
#endif
