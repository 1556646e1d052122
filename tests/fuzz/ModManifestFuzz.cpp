// libFuzzer target: any bytes as a mod's mod.json, read on its own and then resolved beside a
// mod that requires it, so hostile versions, ranges, ids and lists reach every check. Every
// input must end in a record (broken or not), never a crash, a hang or a read out of bounds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "dist/Mods.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Folder() {
    static const fs::path folder = [] {
        const fs::path p = fs::temp_directory_path() / ("kx_manifest_fuzz_" + std::to_string(getpid()));
        fs::create_directories(p / "game" / "mods" / "fuzzed");
        fs::create_directories(p / "game" / "mods" / "needs");
        std::ofstream(p / "game" / "mods" / "needs" / "mod.json")
            << R"({"requires": [{"id": "fuzzed", "version": ">=1.2, <3"}], "load_after": ["fuzzed"]})";
        return p;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path mod = Folder() / "game" / "mods" / "fuzzed";
    {
        std::ofstream out(mod / "mod.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    kx::ModRecord record;
    kx::ReadModManifest(mod, mod, false, record);

    kx::ModsOptions options;
    options.game_folder = Folder() / "game";
    options.mod_folders = {options.game_folder / "mods"};
    options.cache_folder = Folder() / "cache";
    options.game_id = "fuzz";
    options.game_version = "1.0";
    options.engine_version = "2.0";
    kx::Mods mods;
    mods.Resolve(options);
    mods.Redirect(options.game_folder / "levels" / "castle.glb");
    mods.SettingsJson();
    return 0;
}
