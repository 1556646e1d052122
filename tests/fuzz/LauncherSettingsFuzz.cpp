// libFuzzer target: any bytes as the player's settings.json, read for the launcher's remembered
// choice. A file that isn't a JSON object must never count as one the launcher may write over.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "dist/Launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("kx_launcher_settings_fuzz_" + std::to_string(getpid()) + ".json");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const kx::launcher::LauncherSettings settings = kx::launcher::ReadLauncherSettings(file);
    if (!settings.all.is_object()) __builtin_trap();
    if (settings.writable) {
        const nlohmann::json value = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(data), size),
                                                           nullptr, false);
        if (size > 0 && !value.is_discarded() && !value.is_object()) __builtin_trap();
    }
    return 0;
}
