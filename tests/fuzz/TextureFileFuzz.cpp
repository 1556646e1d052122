// libFuzzer target: any bytes as the texture path a foreign model's material names. The file
// found must lie in the model's folder or its parent: a model can't make the viewer embed a file
// from elsewhere on the machine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/Files.h"
#include "viewer_import/SceneRepairs.h"

namespace fs = std::filesystem;

namespace {

// root/game/models is the model's folder; root/secret and a link to it must never be reached.
fs::path ModelFolder() {
    static const fs::path folder = [] {
        const fs::path root = fs::temp_directory_path() / ("kx_texture_fuzz_" + std::to_string(getpid()));
        for (const char* name : {"game/models/textures/wood.png", "game/models/a/b.png", "game/Textures/sky.png",
                                 "secret/id.png", "secret/wood.png"}) {
            fs::create_directories((root / name).parent_path());
            std::ofstream(root / name) << "png";
        }
        std::error_code ec;
        fs::create_symlink(root / "secret", root / "game" / "models" / "out", ec);
        return root / "game" / "models";
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path folder = ModelFolder();
    const std::string path(reinterpret_cast<const char*>(data), size);
    const fs::path found = kx::FindTextureFile(folder, path);
    if (found.empty()) return 0;
    if (!kx::PathInsideFolder(folder.parent_path(), found)) std::abort();
    return 0;
}
