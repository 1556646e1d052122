// Hot reload in a developer's run: the level file saved again from the modelling tool loads and
// starts again with the player and the camera where they were; saved scripts reload in place.
#include <filesystem>
#include <system_error>

#include "app/Application.h"
#include "app/DevTools.h"
#include "base/Log.h"
#include "scene/Loader.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

constexpr float kCheckSeconds = 0.5f;
constexpr float kStatusSeconds = 3.0f;

} // namespace

void DeveloperTools::FlashStatus(const std::string& message) {
    notice = message;
    notice_time = kStatusSeconds;
    Log(LogLevel::Info, "%s", message.c_str());
}

void DeveloperTools::ReloadLevel(float dt) {
    // The status line counts down in every run, with or without a level file to watch.
    notice_time = std::max(notice_time - dt, 0.0f);
    if (app.options.level.empty()) return;
    level_check_timer -= dt;
    if (level_check_timer > 0.0f) return;
    level_check_timer = kCheckSeconds;

    // One write time a check; a file that can't be read now (missing, being written) is tried
    // again at the next check.
    const std::string file = RedirectGameFile(app.options.level);
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(fs::u8path(file), ec);
    if (ec) return;
    const int64_t time = static_cast<int64_t>(written.time_since_epoch().count());
    if (time == level_write_time) return;

    const glm::vec3 player_position = app.physics.PlayerPosition();
    const Camera kept_camera = app.camera;
    std::string message;
    // LoadLevel reads into a scene of its own first: a file that fails keeps the running one.
    if (app.LoadLevel()) {
        app.StartScene();
        app.physics.TeleportPlayer(player_position);
        app.camera = kept_camera;
        message = "Reloaded " + fs::path(app.options.level).stem().string();
    } else {
        level_write_time = time;
        message = "Reload failed - see console";
    }
    FlashStatus(message);
}

void DeveloperTools::HotReloadScripts(float dt, bool force) {
    if (!app.run.dev_tools) return;
    if (!force && app.options.no_hot_reload) return;
    script_check_timer -= dt;
    if (!force && script_check_timer > 0.0f) return;
    script_check_timer = kCheckSeconds;
    std::string names;
    const int count = app.scripts.HotReload(force, &names);
    hot_reloads += count;
    const std::string message = ScriptReloadMessage(count, names, force);
    if (message.empty()) return;
    FlashStatus(message);
    ConsolePrint(message + "\n");
}

} // namespace kx
