// The launcher's decisions: what is preselected, when the remembered choice skips the window,
// the background check of the update feed, the update thread, and saving the choice.
#include "dist/Launcher.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <thread>

#include "base/Files.h"
#include "base/Log.h"
#include "base/UserFolder.h"

namespace kx::launcher {
namespace {

namespace fs = std::filesystem;

// The player waits for this check with no window on screen, so it gets less time than the
// background one.
constexpr int kRememberedCheckMs = 2000;
constexpr int kBackgroundCheckMs = 8000;

// Unknown names become Play, so a hand-edited settings file can't yield Quit.
Mode ModeOfName(const std::string& name) {
    if (name == "opengl") return Mode::OpenGl;
    if (name == "vr") return Mode::Vr;
    return Mode::Play;
}

bool HasActiveRuntime(const fs::path& config_folder) {
    // With the error code, a folder that can't be read counts as having no runtime instead of
    // throwing. An empty folder is skipped because the path would become relative to the working
    // directory.
    std::error_code ec;
    return !config_folder.empty() && fs::exists(config_folder / "openxr" / "1" / "active_runtime.json", ec);
}

// The folders of the XDG base directories that an OpenXR loader searches, the user's first.
std::vector<fs::path> ConfigFolders() {
    std::vector<fs::path> folders;
    const char* home_config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (home_config && *home_config) folders.emplace_back(home_config);
    else if (home && *home) folders.push_back(fs::path(home) / ".config");
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string list = dirs && *dirs ? dirs : "/etc/xdg";
    // Empty entries are dropped: "/a::/b" gives /a and /b. After the last entry begin is one past
    // the size, which ends the loop.
    for (size_t begin = 0; begin <= list.size();) {
        size_t end = list.find(':', begin);
        if (end == std::string::npos) end = list.size();
        if (end > begin) folders.emplace_back(list.substr(begin, end - begin));
        begin = end + 1;
    }
    folders.emplace_back("/etc");
    return folders;
}

// Checks the feed on a thread of its own and publishes what it found.
void StartBackgroundCheck(const Game& game, const std::shared_ptr<UpdateState>& state, const Hooks& hooks) {
    // The thread is detached and may outlive Run, so it holds its own copies of the game and the
    // hook, and a share of the state.
    std::thread([game, state, check = hooks.check] {
        update::Info info;
        const bool offered = check(game, &info, kBackgroundCheckMs);
        // Locked only after the check returns, so the window can draw while the network is slow.
        // Info and offered change under one lock, so the panel can't show an offer without its
        // version.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->info = info;
        state->offered = offered;
    }).detach();
}

// What the player chose, written and logged.
Mode Finish(const Hooks& hooks, const LauncherSettings& settings, const WindowResult& result) {
    // Tested before the mode, because a choice pressed in the very frame that noticed the update
    // may have left another mode in the result.
    if (result.for_update) {
        Log(LogLevel::Info, "Launcher: quitting so the update can be put in");
        return Mode::Quit;
    }
    // Quitting saves nothing, not even a changed "remember" box.
    if (result.mode == Mode::Quit) return Mode::Quit;
    RememberChoice(hooks.settings_file, settings, result.mode, result.remember);
    Log(LogLevel::Info, "Launcher: %s%s", ModeName(static_cast<int>(result.mode)),
        result.remember ? " (remembered)" : "");
    return result.mode;
}

} // namespace

// Quit also gives "play", so callers deal with Quit before they log or save a name.
const char* ModeName(int mode) {
    if (mode == static_cast<int>(Mode::OpenGl)) return "opengl";
    if (mode == static_cast<int>(Mode::Vr)) return "vr";
    return "play";
}

LauncherSettings ReadLauncherSettings(const fs::path& settings_file) {
    LauncherSettings settings;
    std::string reason;
    nlohmann::json value;
    const JsonFileResult read = ReadJsonFile(settings_file, value, reason);
    if (read == JsonFileResult::Missing) return settings;
    if (read != JsonFileResult::Read || !value.is_object()) {
        // The defaults still serve this run, but RememberChoice will leave the file alone.
        settings.writable = false;
        return settings;
    }
    // The whole file is kept so that RememberChoice can write the other members back.
    settings.all = value;
    const auto launcher = value.find("launcher");
    if (launcher == value.end() || !launcher->is_object()) return settings;
    const auto mode = launcher->find("mode");
    if (mode != launcher->end()) {
        settings.has_mode = true;
        // A mode of the wrong type, such as 3, counts as a choice of Play and so overrides the
        // game's wish for VR.
        settings.mode = mode->is_string() ? ModeOfName(mode->get<std::string>()) : Mode::Play;
    }
    const auto remember = launcher->find("remember");
    // The type is tested first because get<bool> throws on other types; "true" in quotes or 1
    // means false.
    settings.remember = remember != launcher->end() && remember->is_boolean() && remember->get<bool>();
    return settings;
}

Mode Preselect(const Game& game, const LauncherSettings& settings, bool vr_software) {
    Mode mode = settings.has_mode ? settings.mode : game.vr ? Mode::Vr : Mode::Play;
    // Applies to a saved choice as well: "vr" in the settings becomes Play for this run while the
    // software is missing, and the file isn't changed.
    if (mode == Mode::Vr && !vr_software) mode = Mode::Play;
    return mode;
}

bool VrSoftwarePresent() {
    const char* runtime = std::getenv("XR_RUNTIME_JSON");
    if (runtime) return true;
    for (const fs::path& folder : ConfigFolders())
        if (HasActiveRuntime(folder)) return true;
    return false;
}

bool ShiftHeld() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    char keys[32] = {};
    // Asks for the keyboard's present state, so it needs neither a window nor key events. The 32
    // bytes hold one bit for each of 256 key codes: code 50 is bit 2 of byte 6.
    XQueryKeymap(display, keys);
    bool held = false;
    for (KeySym sym : {KeySym(XK_Shift_L), KeySym(XK_Shift_R)}) {
        const KeyCode code = XKeysymToKeycode(display, sym);
        // Code 0 means that the keyboard has no key for this symbol.
        if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) held = true;
    }
    XCloseDisplay(display);
    return held;
}

bool CanCheckUpdates(const Game& game) {
    return !game.update_feed.empty() && !game.id.empty() && !game.version.empty();
}

void RememberChoice(const fs::path& settings_file, LauncherSettings settings, Mode mode, bool remember) {
    if (!settings.writable) {
        Log(LogLevel::Warn, "Launcher: settings.json isn't valid JSON: the choice isn't remembered");
        return;
    }
    // Replaces the whole "launcher" object, while the file's other members stay as they were read.
    settings.all["launcher"] = {{"mode", ModeName(static_cast<int>(mode))}, {"remember", remember}};
    std::error_code ec;
    fs::create_directories(settings_file.parent_path(), ec);
    WriteFileAtomic(settings_file, settings.all);
}

// Runs on a detached thread. It reads info without the mutex: the update starts only from an
// offer, and by then the single check has already written it.
void RunUpdate(const Game& game, const std::shared_ptr<UpdateState>& state) {
    fs::path root;
    std::string error;
    auto progress = [state](float p) { state->progress.store(p); };
    bool ok = update::Download(game.update_feed, state->info, game.folder, game.exe, &root, progress, state->closing,
                               &error);
    // Held through the handover. LauncherWindow::Close takes the same mutex, so it finds either
    // restarting set or the update not yet handed over, in which case closing stops it here.
    std::lock_guard<std::mutex> lock(state->mutex);
    // A launcher that has closed has started the game: the new version must not go over it.
    if (ok && state->closing) ok = false, error = "cancelled";
    if (ok) ok = update::StartNewVersion(root, game.folder, game.exe, &error);
    state->error = ok ? std::string() : error;
    if (ok) {
        state->restarting = true;
    } else {
        state->failed = true;
        Log(LogLevel::Warn, "Update failed: %s", error.c_str());
    }
    // Cleared last, because the window reads busy without the mutex to decide whether the choices
    // are enabled.
    state->busy = false;
}

Hooks SystemHooks(const Game& game) {
    Hooks hooks;
    hooks.shift_held = ShiftHeld;
    hooks.check = [](const Game& g, update::Info* info, int timeout_ms) {
        return update::Check(g.update_feed, g.id, g.version, g.update_key, info, timeout_ms, nullptr);
    };
    hooks.window = ShowWindow;
    hooks.settings_file = UserDataFolder(game.title) / "settings.json";
    return hooks;
}

Mode Run(const Game& game, const Hooks& hooks) {
    const LauncherSettings settings = ReadLauncherSettings(hooks.settings_file);
    const bool vr_software = VrSoftwarePresent();
    const Mode preselected = Preselect(game, settings, vr_software);
    auto state = std::make_shared<UpdateState>();
    const bool can_check = CanCheckUpdates(game);
    // A remembered choice skips the window unless Shift is held or a newer version is offered.
    // Shift isn't looked at when nothing is remembered.
    if (settings.remember && !hooks.shift_held()) {
        // No other thread has the state yet, so the check may fill info without the mutex.
        if (!can_check || !hooks.check(game, &state->info, kRememberedCheckMs)) {
            Log(LogLevel::Info, "Launcher: %s (remembered; hold Shift as the game starts to choose again)",
                ModeName(static_cast<int>(preselected)));
            return preselected;
        }
        state->offered = true;
    } else if (can_check) {
        StartBackgroundCheck(game, state, hooks);
    }
    const WindowResult result = hooks.window(game, preselected, settings.remember, vr_software, state);
    // Without a window the game still starts, in the preselected mode, and nothing is saved.
    if (!result.opened) return preselected;
    return Finish(hooks, settings, result);
}

Mode Run(const Game& game) { return Run(game, SystemHooks(game)); }

} // namespace kx::launcher
