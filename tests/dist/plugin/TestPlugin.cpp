// A native plugin for the plugin host's tests: it logs, registers script functions and frame
// and level callbacks, and reaches Lua through run_lua. Built twice: once as it is, once with
// KX_TEST_PLUGIN_REFUSES set, when its kx_plugin_load registers and then returns that value.
#include <string>

#include "dist/PluginApi.h"

namespace {

const kx_plugin_host* g_host = nullptr;
std::string g_answer;
int g_calls = 0;
int g_frames = 0;

const char* Args(const char* arguments, void*) {
    ++g_calls;
    g_answer = std::string("args:") + arguments;
    return g_answer.c_str();
}
const char* Hello(const char*, void*) { return "hello"; }
const char* Object(const char*, void*) { return "{\"a\": 1}"; }
const char* Nothing(const char*, void*) { return nullptr; }
const char* Calls(const char*, void*) {
    g_answer = std::to_string(g_calls);
    return g_answer.c_str();
}
// Logs (as no plugin's callback: the host names "?") and runs Lua, answering what it gave.
const char* RunLua(const char*, void* user) {
    g_host->log("from a function");
    const char* result = g_host->run_lua(static_cast<const char*>(user));
    g_answer = result ? result : "\"no state\"";
    return g_answer.c_str();
}
// Registering from a function call has no effect.
const char* RegisterLate(const char*, void*) {
    g_host->register_function("late", &Hello, nullptr);
    return nullptr;
}

void OnFrame(float dt, void*) {
    if (++g_frames == 1) g_host->log(("first frame " + std::to_string(static_cast<int>(dt * 1000))).c_str());
}
void OnLevel(const char* path, void*) { g_host->log((std::string("level ") + path).c_str()); }

char g_runText[] = "return {sum = 1 + 1, name = MOD or 'game'}";

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t kx_plugin_load(const kx_plugin_host* host) {
    g_host = host;
    host->log("loading");
    host->register_function("args", &Args, nullptr);
    host->register_function("hello", &Hello, nullptr);
    host->register_function("object", &Object, nullptr);
    host->register_function("nothing", &Nothing, nullptr);
    host->register_function("calls", &Calls, nullptr);
    host->register_function("run", &RunLua, g_runText);
    host->register_function("register_late", &RegisterLate, nullptr);
    host->register_function(nullptr, &Hello, nullptr);
    host->on_frame(&OnFrame, nullptr);
    host->on_level(&OnLevel, nullptr);
#ifdef KX_TEST_PLUGIN_REFUSES
    return KX_TEST_PLUGIN_REFUSES;
#else
    return 0;
#endif
}

extern "C" __attribute__((visibility("default"))) void kx_plugin_unload() {
    if (g_host) g_host->log("unloading");
}
