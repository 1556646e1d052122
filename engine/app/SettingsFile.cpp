// Reading settings.json at start-up and writing it back.
#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "base/Files.h"
#include "base/Log.h"
#include "app/PlayerSettings.h"
#include "render_data/RenderFlags.h"

namespace kx {

namespace {

// The saved settings, or null for a first run. A file that can't be read (cut short, binary, not
// an object, nested too deep, not a regular file) is kept beside as "settings.json.bad" before
// the defaults take its place, so nothing the player had is lost; when even that fails the run
// saves nothing (`path` is emptied).
nlohmann::json ReadSavedSettings(std::filesystem::path& path) {
    nlohmann::json value;
    std::string reason;
    switch (ReadJsonFile(path, value, reason)) {
    case JsonFileResult::Missing: return nullptr;
    case JsonFileResult::Read:
        if (value.is_object()) return value;
        reason = "its top level is not an object";
        break;
    case JsonFileResult::Unreadable: break;
    }
    std::filesystem::path kept = path;
    // += adds to the whole name, giving settings.json.bad; replace_extension would give
    // settings.bad.
    kept += ".bad";
    std::string error;
    if (platform::ReplaceFile(path, kept, &error)) {
        Log(LogLevel::Warn, "%s can't be read (%s): kept as %s, and the defaults are used", path.c_str(), reason.c_str(),
            kept.c_str());
    } else {
        Log(LogLevel::Warn, "%s can't be read (%s) nor kept as %s (%s): the defaults are used and nothing is saved",
            path.c_str(), reason.c_str(), kept.c_str(), error.c_str());
        // This is the application's own settings_path, passed by reference, and SaveSettings
        // returns at once when it is empty, so the unreadable file stays as it is.
        path.clear();
    }
    return nullptr;
}

} // namespace

// Settings are layered: the engine's current values, then the file, then the overrides of this
// run. The null that ReadSavedSettings returns for a missing or unreadable file fails the
// is_object tests, so both cases take the first-run path.
void Application::ReadSettings() {
    const nlohmann::json file = ReadSavedSettings(settings_path);
    const bool hasGraphics = file.is_object() && file.contains("graphics");
    if (!hasGraphics) {
        renderer.ApplyQuality(run.default_tier);
        Log(LogLevel::Info, "Graphics quality: %s (first run on %s)", QualityName(run.default_tier),
            run.gpu_name.c_str());
    }

    // A missing block is replaced by an empty object, because indexing a const json with an absent
    // key is undefined.
    input.ReadSettings(file.is_object() && file.contains("input") ? file["input"] : nlohmann::json::object());
    accessibility.Load(file.is_object() && file.contains("accessibility") ? file["accessibility"]
                                                                          : nlohmann::json::object());

    PlayerPrefs& prefs = run.prefs;
    // Seeding from the live values means that whatever ReadPlayerPrefs leaves alone is handed back
    // unchanged below.
    prefs.fov = camera.fov;
    prefs.turn_speed = xr_play.vr_state.turn_speed;
    prefs.vr_scale = xr_play.vr_state.resolution_scale;
    prefs.vr_full = !xr_play.vr_graphics;
    ReadPlayerPrefs(file, prefs);
    mods_settings = prefs.mods;
    mods_download = prefs.mods_download;
    if (prefs.fullscreen && !test_run && !run.screenshot_mode && !run.headless)
        window.SetFullscreen(*prefs.fullscreen);
    audio.BusVolume(kBusMaster) = prefs.volume;
    // Each bus sits at its number less one, as the master volume has a field of its own.
    for (int32_t bus = kBusMusic; bus <= kBusAmbience; ++bus) audio.BusVolume(bus) = prefs.buses[bus - 1];
    camera.fov = prefs.fov;
    localisation.SetLanguage(prefs.language);

    if (hasGraphics && file["graphics"].is_object()) {
        const nlohmann::json& graphics = file["graphics"];
        // The flag is atomic, so it goes through a plain bool that the reader can write to.
        bool streaming = TextureStreamingOn.load();
        ReadGraphicsSettings(graphics, renderer, prefs, &streaming);
        TextureStreamingOn = streaming;
        Log(LogLevel::Info, "Graphics quality: %s (saved settings)", QualityName(renderer.Quality()));
        ReadAaSetting(graphics, renderer);
    }

    ApplySettingsOverrides(options, ProcessEnvironment(), renderer, prefs);
    // Copied after the overrides, so that a value they change in prefs reaches VR as well.
    xr_play.vr_state.smooth_turn = prefs.smooth_turn;
    xr_play.vr_state.turn_speed = prefs.turn_speed;
    xr_play.vr_state.resolution_scale = prefs.vr_scale;
    xr_play.vr_graphics = !prefs.vr_full;
}

void Application::SaveSettings() {
    // Settings forced for this run are not the player's choice and would otherwise be written over
    // the saved ones.
    if (settings_path.empty() || SettingsForcedForRun(options, ProcessEnvironment())) return;

    PlayerPrefs& prefs = run.prefs;
    prefs.volume = audio.BusVolume(kBusMaster);
    for (int32_t bus = kBusMusic; bus <= kBusAmbience; ++bus) prefs.buses[bus - 1] = audio.BusVolume(bus);
    prefs.fov = camera.fov;
    prefs.language = localisation.preferred;
    prefs.smooth_turn = xr_play.vr_state.smooth_turn;
    prefs.turn_speed = xr_play.vr_state.turn_speed;
    prefs.vr_scale = xr_play.vr_state.resolution_scale;
    prefs.vr_full = !xr_play.vr_graphics;
    prefs.mods_download = mods_download;
    // Without mod records mods_settings stays as read at start-up, so a run that loaded no mods
    // writes the earlier block back instead of dropping it.
    const bool modsWanted = !mods.records.empty() || mods_settings.is_object();
    if (!mods.records.empty()) mods_settings = mods.SettingsJson();
    prefs.mods = mods_settings;

    std::optional<bool> fullscreen;
    if (!test_run && !run.screenshot_mode && !run.headless) fullscreen = window.IsFullscreen();

    // Starting from what is on disk keeps the keys that WritePlayerPrefs doesn't touch.
    nlohmann::json file = ReadJsonFile(settings_path);
    const nlohmann::json inputBlock = input.WriteSettings();
    const nlohmann::json accessibilityBlock = accessibility.ToJson();
    // During a session the file keeps the desktop's graphics, and VR keeps its own.
    const bool vrOn = xr.Active();
    // WritePlayerPrefs takes its graphics from the live renderer, so the desktop values have to be
    // in place before it and the VR profile put back after it.
    if (vrOn) xr_play.RestoreDesktopRenderSettings();
    WritePlayerPrefs(file, prefs, renderer, modsWanted, fullscreen, &inputBlock, &accessibilityBlock);
    if (vrOn) xr_play.ApplyVrRenderProfile();
    WriteFileAtomic(settings_path, file);
}

} // namespace kx
