// libFuzzer target: any bytes as a player's settings.json, read, applied to the render settings
// and the player's values, then saved back as a run's exit does. Every input must end in
// settings applied (or defaults, the file kept aside) and a file written, never a crash, a
// write without bound or a value the writer can't take.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "app/PlayerSettings.h"
#include "render/RenderSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path folder = [] {
        const auto p = std::filesystem::temp_directory_path() / ("kx_settings_fuzz_" + std::to_string(getpid()));
        std::filesystem::create_directories(p);
        return p;
    }();
    const std::filesystem::path path = folder / "settings.json";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    nlohmann::json file;
    std::string reason;
    if (kx::ReadJsonFile(path, file, reason) != kx::JsonFileResult::Read || !file.is_object())
        file = nlohmann::json::object();
    kx::RenderSettings render;
    kx::PlayerPrefs prefs;
    kx::ReadPlayerPrefs(file, prefs);
    if (auto graphics = file.find("graphics"); graphics != file.end()) {
        bool streaming = false;
        kx::ReadGraphicsSettings(*graphics, render, prefs, &streaming);
        kx::ReadAaSetting(*graphics, render);
    }
    kx::WritePlayerPrefs(file, prefs, render, true, true, nullptr, nullptr);
    kx::WriteFileAtomic(path, file);
    return 0;
}
