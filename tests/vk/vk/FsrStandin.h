#pragma once
// The FSR stand-in library's function table, for the Vulkan tests that hand it to the engine in
// place of a library beside the executable (the test binaries' folder holds none).
#include <dlfcn.h>

#include <string>

#include "vk/Upscalers.h"

namespace kx::vk::test {

// The table of bin/vendor-standins/amd_fidelityfx_vk.dll (all null when it can't be opened).
inline FsrApi LoadFsrStandin() {
    FsrApi table;
    const std::string library = std::string(KX_BIN_DIR) + "/vendor-standins/amd_fidelityfx_vk.dll";
    void* standin = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!standin) return table;
    table.create = reinterpret_cast<ffx::CreateContextFn>(dlsym(standin, "ffxCreateContext"));
    table.destroy = reinterpret_cast<ffx::DestroyContextFn>(dlsym(standin, "ffxDestroyContext"));
    table.configure = reinterpret_cast<ffx::ConfigureFn>(dlsym(standin, "ffxConfigure"));
    table.query = reinterpret_cast<ffx::QueryFn>(dlsym(standin, "ffxQuery"));
    table.dispatch = reinterpret_cast<ffx::DispatchFn>(dlsym(standin, "ffxDispatch"));
    return table;
}

} // namespace kx::vk::test
