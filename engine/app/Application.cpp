#include "app/Application.h"

#include "vk/GpuHairCompute.h"

namespace kx {

Application::Application() = default;

// Members go in the reverse order of their declaration. The mod manager stops being the process's
// active one first: the loader's file redirect asks for it.
Application::~Application() {
    if (ActiveMods() == &mods) SetActiveMods(nullptr);
}

void Application::CreateScriptDebugger() { script_debugger = std::make_unique<ScriptDebugger>(); }

} // namespace kx
