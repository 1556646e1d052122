// libFuzzer target: any bytes as a game's game.json, read as the data folder's (comments allowed)
// and as a developer run's working-folder file. Every input must end in options read or one
// clear error line, never a crash, a hang or memory without bound.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/AppOptions.h"
#include "app/GameJson.h"

namespace {

std::filesystem::path FuzzFolder(const char* name) {
    static const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("kx_manifest_fuzz_" + std::to_string(getpid()));
    const std::filesystem::path folder = root / name;
    std::filesystem::create_directories(folder);
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path data_folder = FuzzFolder("data");
    const std::filesystem::path working = FuzzFolder("work");
    for (const std::filesystem::path& folder : {data_folder, working}) {
        std::ofstream out(folder / "game.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    kx::AppOptions options;
    kx::launcher::Game game;
    kx::ReadGameJson(options, game, data_folder);
    kx::ReadWorkingFolderGameJson(options, working, data_folder);
    return 0;
}
