// libFuzzer target: any bytes as a level file, through PrepareGltf and a headless LoadLevel.
// Every input must end in a loaded level or one clear error line, never a crash or a read out
// of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "render_data/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"

namespace {

std::string FuzzFolder() {
    static const std::string folder = [] {
        std::filesystem::path p = std::filesystem::temp_directory_path() / ("kx_gltf_fuzz_" + std::to_string(getpid()));
        std::filesystem::create_directories(p);
        // A neighbour the input may try to reach.
        std::ofstream(p / "beside.bin", std::ios::binary) << std::string(64, '\x01');
        return p.string();
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kx::GlRendererActive = false;
    kx::HeadlessRun = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string folder = FuzzFolder();
    // Both forms: the parser picks binary or text from the contents.
    const std::string path = folder + "/level/input.glb";
    std::filesystem::create_directories(folder + "/level");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    if (auto prepared = kx::PrepareGltf(path)) {
        kx::Scene scene;
        kx::SpawnPreparedGltf(scene, prepared, entt::null);
    }
    kx::Scene scene;
    kx::LoadLevel(scene, path);
    return 0;
}
