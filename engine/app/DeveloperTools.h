#pragma once
// The developer tools of a run: the statistics and profiler overlays, the behaviour view, the
// drop-down Lua console, the level's and the scripts' reloads and the offer of the last crash's report.
// The application owns one and calls its steps from its frame; the steps reach the systems
// through the application they belong to.
#include <cstdint>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "scene/Entity.h"
#include "dist/CrashReports.h"
#include "ui/DevWindows.h"

namespace kx {

class Application;

class DeveloperTools {
public:
    explicit DeveloperTools(Application& application) : app(application) {}
    DeveloperTools(const DeveloperTools&) = delete;
    DeveloperTools& operator=(const DeveloperTools&) = delete;

    // The previous run's crash report while it is offered, its upload (ok, the server's reply
    // or the error) and what the window says after it.
    struct CrashOffer {
        std::optional<CrashReport> report;
        std::shared_future<std::pair<bool, std::string>> upload;
        std::string result;
        std::string address;
    };
    // ---- developer tools (app/DevOverlays.cpp, DevConsole.cpp, DevReload.cpp, CrashOffer.cpp)
    // The statistics overlay (top left; the navmesh lines first while F3 has them on, the
    // "World" window while paused), the profiler (bottom right) and the behaviour view.
    void DrawStats();
    void DrawNavmeshLines();
    void DrawProfiler();
    void DrawBehaviourView();
    // The drop-down Lua console while it is open: its log, its input line and "Inspect".
    void DrawLuaConsole();
    // Appends text to the console's log, a line per piece between breaks, 400 lines kept.
    void ConsolePrint(std::string_view text);
    // The input line's history (Up, Down) and completion (Tab); always 0.
    int ConsoleInputCallback(ui::ConsoleEdit& edit);
    // Runs an entered line: history, the echo "> line" and the script host's output.
    void RunConsoleLine(const std::string& line);
    // The level file's and the loaded scripts' write times, checked every 0.5 s: a changed
    // level loads and starts again with the player and the camera kept; changed scripts reload
    // in place (all of them with `force`, for F5).
    void ReloadLevel(float dt);
    void HotReloadScripts(float dt, bool force);
    // Shows a reload's one-line message for 3 s; logged.
    void FlashStatus(const std::string& message);
    // Start-up: holds the newest pending crash report when reports are offered in this run.
    void FindCrashOffer();
    // The "Send a crash report?" window while a report is held.
    void DrawCrashOffer();
    // --crash-upload: sends the pending report without asking; the run's exit code.
    int UploadPendingCrashReport();
    // Console fields: the log holds at most 400 lines; the history index is -1 while a new line
    // is typed; the inspected entity is what the crosshair was on when the console opened.
    int32_t hot_reloads = 0;
    float script_check_timer = 0.0f;
    entt::entity console_inspected = entt::null;
    bool console_open = false;
    bool console_scroll_to_end = false;
    bool console_focus = false;
    char console_input[1024] = {};
    std::deque<std::string> console_output;
    std::vector<std::string> console_history;
    int32_t console_history_cursor = -1;
    float console_scroll = 0.0f;
    bool stats_overlay = true;      // F1
    bool profiler_overlay = false;  // F2
    CrashOffer crash_offer;
    float level_check_timer = 0.0f;
    int64_t level_write_time = 0;
    std::string notice;
    float notice_time = 0.0f;

    Application& app;
};

} // namespace kx
