#pragma once
// The launcher: before a packaged game starts, the player chooses how to play (on this screen,
// with OpenGL, in VR) and may have the choice remembered; meanwhile the game's update feed is
// checked and a signed newer version can be downloaded and handed over to.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/AppOptions.h"
#include "dist/Update.h"

namespace kx::launcher {

enum class Mode : int { Play = 0, OpenGl = 1, Vr = 2, Quit = 3 };

// "opengl", "vr", and "play" for every other value.
const char* ModeName(int mode);

// The update's progress, shared by the window loop, the check thread and the update thread.
struct UpdateState {
    std::mutex mutex;  // guards all but the atomics
    bool offered = false;
    update::Info info;
    std::atomic<bool> busy{false};
    bool restarting = false;
    bool failed = false;
    std::atomic<bool> closing{false};  // the window closed; stops a running download
    std::atomic<float> progress{0.0f};
    std::string error;
};

// The "launcher" member of settings.json and whether the file may be written back.
struct LauncherSettings {
    nlohmann::json all = nlohmann::json::object();
    bool writable = true;  // missing, or a JSON object
    bool has_mode = false;
    Mode mode = Mode::Play;
    bool remember = false;
};
LauncherSettings ReadLauncherSettings(const std::filesystem::path& settings_file);
// The choice in the settings, else VR when the game prefers it; VR only with VR software.
Mode Preselect(const Game& game, const LauncherSettings& settings, bool vr_software);
// Whether an OpenXR runtime is installed: XR_RUNTIME_JSON, or an active_runtime.json under the
// configuration folders' openxr/1.
bool VrSoftwarePresent();
// Whether a Shift key is held on the X server's keyboard; false without a display.
bool ShiftHeld();
// Updates can be checked only with a feed, an id and a version.
bool CanCheckUpdates(const Game& game);
// Writes the choice into the settings' "launcher" object; a settings file that isn't JSON is
// never overwritten.
void RememberChoice(const std::filesystem::path& settings_file, LauncherSettings settings, Mode mode, bool remember);

// The update thread's work: download, then hand over unless the launcher has closed meanwhile.
void RunUpdate(const Game& game, const std::shared_ptr<UpdateState>& state);

// What the window ended with.
struct WindowResult {
    Mode mode = Mode::Quit;
    bool remember = false;
    bool for_update = false;  // quitting so that the new version can be put in
    bool opened = false;      // false: no window could be made
};

// What Run asks of the system; tests replace them.
struct Hooks {
    std::function<bool()> shift_held;
    std::function<bool(const Game&, update::Info*, int timeout_ms)> check;
    std::function<WindowResult(const Game&, Mode preselected, bool remember, bool vr_software,
                               const std::shared_ptr<UpdateState>& state)>
        window;
    std::filesystem::path settings_file;
};
Hooks SystemHooks(const Game& game);

// Shows the launcher for the game and returns the player's choice.
Mode Run(const Game& game);
Mode Run(const Game& game, const Hooks& hooks);

// The launcher's window, until the player chooses, quits or an update takes over.
WindowResult ShowWindow(const Game& game, Mode preselected, bool remember, bool vr_software,
                        const std::shared_ptr<UpdateState>& state);

} // namespace kx::launcher
