#pragma once
// What a run derives at start-up and keeps for the rest of the process: the kind of run, the
// game's names and user folder, frame timing, the player's settings and the level bookkeeping.
// A member of the application; main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <glm/vec3.hpp>

#include "base/FrameTiming.h"
#include "app/PlayerSettings.h"

namespace kx {

struct RunState {
    // Start-up facts.
    bool headless = false;          // a dedicated server or a bot: no window, renderer or sound
    bool packaged = false;          // a game.json beside the executable
    bool dev_tools = true;          // not packaged, or --dev
    bool screenshot_mode = false;   // --screenshot: fixed 1/60 s steps
    bool smooth_steps = true;       // step smoothing (off for screenshots and KX_RAW_DT)
    bool gl_context = false;        // the window holds an OpenGL context with the programs built
    std::string game_name = "Quillmoor";
    std::string folder_name = "Quillmoor";  // the game name, with " Tests" for runs with scripts
    std::filesystem::path user_folder;
    std::string gpu_name;
    std::string gpu_vendor;
    int default_tier = 1;           // the first-run quality tier for this GPU

    // Frame timing.
    double run_start = 0.0;
    double previous_frame_start = 0.0;
    double last_frame_ms = 0.0;
    float headless_frame_ms = 0.0f;
    FrameSmoother smoother;
    double limiter_deadline = 0.0;
    int32_t screenshot_frames = 0;
    bool first_frame_told = false;  // "First frame" is in the log

    // How the run ends.
    bool timed_out = false;
    bool screenshot_written = false;
    std::string failure;            // why the run did not do what it was asked (exit code 2)
    std::string start_reason;       // why a fatal start-up failure happened, when the run knows
    std::string start_failure;      // a start that failed at the level (the renderer's): the message

    // The player's settings outside the render settings.
    PlayerPrefs prefs;

    // Level bookkeeping.
    int32_t level_sequence = 0;
    std::set<std::string> string_folders;   // level folders whose strings.json was read
    bool pending_rejoin = false;

    // Frame bookkeeping.
    int32_t crash_test_frames = 0;
    int32_t hook_frames = 0;
    bool hooks_read = false;
    std::string pause_page;         // KX_PAUSE_PAGE
    std::string pause_shot;         // KX_PAUSE_SHOT
    std::string frame_screenshot;   // this frame's screenshot request
    bool vulkan_frame_ready = false;  // Vulkan: BeginFrame accepted this frame
    bool frame_picture_wanted = false;   // Vulkan: this frame's picture goes to the game context
    bool shot_saved = false;        // Vulkan: the last presented screenshot was written
    bool closed_by_click = false;
    bool control = false;           // the player controls this frame
    bool previous_view_valid = false;
    glm::vec3 previous_view_position{0.0f};
    glm::vec3 previous_view_direction{0.0f, 0.0f, -1.0f};

    // Told the name of every phase of the frame as it begins (tools and tests).
    std::function<void(const char* phase)> phase_listener;
};

// The exit code of a run that ended without doing what it was asked: a test run that timed
// out, or a screenshot run that wrote no picture.
inline constexpr int kRunFailedExitCode = 2;

} // namespace kx
