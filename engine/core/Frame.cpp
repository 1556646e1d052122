// One frame of the engine: its phases in their fixed order, each a zone of the CPU profiler.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "core/Application.h"
#include "core/CrashTest.h"
#include "render/GlScreenshot.h"
#include "core/FrameTiming.h"
#include "core/Log.h"
#include "core/Profiler.h"
#include "platform/Platform.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// GLFW key codes the frame reads.
constexpr int kKeyEnter = 257;
constexpr int kKeyGrave = 96;
constexpr int kKeyF1 = 290;
constexpr int kKeyF2 = 291;
constexpr int kKeyF3 = 292;
constexpr int kKeyF5 = 294;
constexpr int kKeyF11 = 300;
constexpr int kKeyLeftControl = 341;
constexpr int kKeyRightControl = 345;
constexpr int kKeyLeftAlt = 342;
constexpr int kKeyRightAlt = 346;

// A timed zone of the frame; the run's phase listener hears its name as it begins.
class Phase {
public:
    Phase(Application& app, const char* name) : scope_(name) {
        if (app.run.phase_listener) app.run.phase_listener(name);
    }

private:
    ProfileScope scope_;
};

// Whether an action of the input map went down this frame.
bool ActionPressed(const InputMap& input, const char* name) {
    const auto it = input.actions.find(name);
    return it != input.actions.end() && it->second.pressed;
}

// The test hooks of KX_PAUSE_PAGE and KX_PAUSE_SHOT: the pause menu opens on the 91st frame;
// with a shot named, the picture is asked for on the 150th and the window closes on the 156th.
void RunTestHooks(Application& app) {
    RunState& run = app.run;
    if (!run.hooks_read) {
        run.hooks_read = true;
        run.pause_page = platform::GetEnvOr("KX_PAUSE_PAGE", "");
        run.pause_shot = platform::GetEnvOr("KX_PAUSE_SHOT", "");
    }
    if (run.pause_page.empty()) return;
    if (run.hook_frames++ == 90) app.paused = true;
    if (run.pause_shot.empty()) return;
    if (run.hook_frames == 150) run.frame_screenshot = run.pause_shot;
    if (run.hook_frames == 156) app.window.RequestClose();
}

// A level change or restart asked by the scripts; true when it happened (the frame ends).
bool SwitchLevel(Application& app) {
    GameContext& context = app.context;
    const bool change = !context.requested_level.empty();
    if (!change && !context.restart_request) return false;
    if (context.loading_screen && context.loading_screen_draws < 2) return false;
    if (change) {
        fs::path path = context.requested_level;
        if (path.is_relative() && !app.scene.levelFolder.empty()) path = fs::path(app.scene.levelFolder) / path;
        app.options.level = path.string();
        context.game_state = app.scripts.GameStateJson();
    } else {
        context.game_state = context.game_state_copy;
        context.spawn_name.clear();
    }
    context.requested_level.clear();
    context.restart_request = false;
    context.ui_frame_open = false;
    if (!app.LoadLevel()) {
        app.scene.Clear();
        app.scene.BuildTestLevel();
    }
    app.StartScene();
    return true;
}

// Counts a screenshot run's frames; at the last one the picture is due and the window closes.
// Without a renderer no picture can be made, and the run ends as failed.
void CountScreenshotFrame(Application& app, const char* why) {
    if (!app.run.screenshot_mode) return;
    if (++app.run.screenshot_frames < std::max(app.options.frames, 1)) return;
    if (!app.run.screenshot_written && app.run.failure.empty()) {
        Log("error", "Screenshot: %s was not written (%s)", app.options.screenshot.c_str(), why);
        if (app.run.failure.empty()) app.run.failure = std::string("no screenshot was taken: ") + why;
    }
    app.window.RequestClose();
}

} // namespace

bool Application::SaveScreenshot(const std::string& path) {
    const auto [w, h] = window.FramebufferSize();
    return SaveScreenshotGl(path, w, h);
}

float Application::SmoothFrameTime(float raw) {
    return run.smoother.Step(raw);
}

double Application::LimitFrameRate(float fps) {
    run.limiter_deadline = WaitForFrameDeadline(run.limiter_deadline, fps);
    return run.limiter_deadline;
}

void Application::Frame() {
    // The splash goes at the start of the fourth frame.
    if (splash && ++splash_frames > 3) splash.reset();

    CpuProfiler::EndFrame();
    Phase frame(*this, "Frame");
    const double t0 = SecondsNow();

    camera.far_plane = scene.environment.draw_distance;

    // The player's frame-rate limit (headless runs keep their tick instead).
    const bool vrActive = xr.SessionRunning();
    if (renderer.fps_limit > 0.0f && !vrActive && !run.screenshot_mode && !run.headless)
        LimitFrameRate(renderer.fps_limit);

    // The frame step.
    const double now = SecondsNow();
    run.last_frame_ms = (now - run.previous_frame_start) * 1000.0;
    context.frame_interval_ms = run.last_frame_ms;
    float dt = run.screenshot_mode ? 1.0f / 60.0f
                                   : static_cast<float>(std::min(0.1, now - run.previous_frame_start));
    if (!run.screenshot_mode && run.smooth_steps && !vrActive) dt = SmoothFrameTime(dt);
    run.previous_frame_start = now;

    {
        Phase input(*this, "Input");
        window.PollInput();
    }

    // F2: the profiler overlay; profiling runs while anything shows or asks for it.
    if (!run.packaged && window.KeyPressed(kKeyF2)) overlay_f2 = !overlay_f2;
    CpuProfiler::SetEnabled(overlay_f2 || context.profiler_on || context.profiler_overlay);

    // The time-out.
    if (options.timeout > 0.0f && now - run.run_start > options.timeout && !run.timed_out) {
        run.timed_out = true;
        Log("warn ", "Timed out after %.0f s", static_cast<double>(options.timeout));
        window.RequestClose();
    }

    // A menu changed a setting.
    if (context.settings_changed) {
        context.settings_changed = false;
        SaveSettings();
    }

    // The interface frame.
    context.ui_frame_open = true;

    // --crash-test fires on the 30th frame.
    if (!options.crash_test.empty() && ++run.crash_test_frames == 30) CrashTest(options.crash_test);

    RunTestHooks(*this);

    // The pause countdown.
    if (paused) {
        if (context.pause_countdown == 2 && !context.pending_screenshot.empty()) {
            run.frame_screenshot = context.pending_screenshot;
            context.pending_screenshot.clear();
        }
        if (context.pause_countdown > 0 && --context.pause_countdown == 0) paused = false;
    }

    // The pause action opens and closes the pause menu; closing it saves the settings.
    if (ActionPressed(input, "pause") && !run.screenshot_mode && (context.pause_allowed || paused)) {
        paused = !paused;
        if (!paused) SaveSettings();
    }

    // A click outside the interface closes the pause menu.
    run.closed_by_click = false;
    if (paused && !context.script_menu_open && !run.screenshot_mode && window.MousePressed(0)) {
        paused = false;
        run.closed_by_click = true;
    }

    // The console key.
    if ((!run.packaged || options.dev) && window.KeyPressed(kKeyGrave)) {
        console_open = !console_open;
        console_focus = true;
    }

    // Mouse capture.
    const bool capture = !(run.screenshot_mode || paused || context.script_menu_open || test_run ||
                           crash_offer.report.has_value() || console_open);
    if (capture != window.mouse_captured) window.SetMouseCaptured(capture);

    // Whether the player controls this frame.
    run.control = (window.mouse_captured || test_run) && !context.script_menu_open && context.player_input &&
                  !console_open;

    // F1: the statistics overlay; a script's request overrides it.
    if (!run.packaged && window.KeyPressed(kKeyF1)) overlay_f1 = !overlay_f1;
    if (context.overlay_request != -1) {
        overlay_f1 = context.overlay_request == 1;
        context.overlay_request = -1;
    }
    context.overlay_shown = overlay_f1;

    // Developer keys.
    if (!run.packaged) {
        if (window.KeyPressed(kKeyF5) && (window.KeyDown(kKeyLeftControl) || window.KeyDown(kKeyRightControl)))
            level_write_time = 0;
        if (window.KeyPressed(kKeyF3)) context.frame_flag_b = !context.frame_flag_b;
    }

    // Fullscreen.
    if (!test_run && !run.screenshot_mode && !run.headless &&
        (window.KeyPressed(kKeyF11) ||
         (window.KeyPressed(kKeyEnter) && (window.KeyDown(kKeyLeftAlt) || window.KeyDown(kKeyRightAlt))))) {
        window.SetFullscreen(!window.IsFullscreen());
        SaveSettings();
    }

    // The world, unless the pause menu is open.
    if (!paused) {
        const float gdt = dt * context.time_scale;
        context.game_time += gdt;

        {
            Phase scriptsPhase(*this, "Scripts");
            scripts.Update(gdt);
        }
        { Phase pluginsPhase(*this, "Plugins"); }
        { Phase cinematicsPhase(*this, "Cinematics"); }

        // Script requests.
        if ((context.pause_request == 1 || context.pause_request == 2) && !run.screenshot_mode) paused = true;
        context.pause_request = 0;
        if (context.quit_request) {
            context.quit_request = false;
            window.RequestClose();
        }

        // A level switch ends the frame here.
        if (SwitchLevel(*this)) return;

        context.respawn_request = false;

        Phase world(*this, "World");
        { Phase streamingPhase(*this, "Streaming"); }
        { Phase navigationPhase(*this, "Navigation"); }
        {
            Phase animation(*this, "Animation");
            scene.UpdateWorldTransforms();
        }
        { Phase physicsPhase(*this, "Physics"); }
        { Phase weatherPhase(*this, "Weather"); }
        { Phase particlesPhase(*this, "Particles"); }
        { Phase groundPhase(*this, "Ground"); }
        { Phase vegetationPhase(*this, "Vegetation"); }
        { Phase effectsPhase(*this, "Effects"); }

        // Timers: the screen fade moves towards its target without passing it.
        if (context.fade != context.fade_target) {
            const float step = dt * context.fade_speed;
            context.fade = context.fade < context.fade_target ? std::min(context.fade + step, context.fade_target)
                                                              : std::max(context.fade - step, context.fade_target);
        }
    }

    // A reload asked by the scripts loads the level file again at the next switch.
    if (context.reload_flag) {
        context.reload_flag = false;
        SaveSettings();
        context.requested_level = fs::path(options.level).filename().string();
    }

    // This frame's view, read by the next frame's weather and vegetation.
    run.previous_view_position = camera.position;
    run.previous_view_direction = camera.Forward();
    run.previous_view_valid = true;

    { Phase network(*this, "Network"); }
    { Phase audioPhase(*this, "Audio"); }

    // Rendering and presenting.
    if (run.headless) {
        context.ui_frame_open = false;
        camera.cut = false;
        context.no_ui_once = false;
        renderer.readback_request = false;
        run.frame_screenshot.clear();
        CountScreenshotFrame(*this, "no renderer (headless)");
        // Pacing at the tick rate.
        const double work = SecondsNow() - t0;
        run.headless_frame_ms = static_cast<float>(work * 1000.0);
        context.frame_work_ms = run.headless_frame_ms;
        SleepSeconds(HeadlessSleepSeconds(work, options.tick_rate));
        return;
    }

    if (using_vulkan) {
        { Phase wait(*this, "Wait for GPU"); }
        { Phase render(*this, "Render"); }
    } else if (run.gl_context) {
        Phase render(*this, "Render");
        const auto [fbw, fbh] = window.FramebufferSize();
        context.no_ui_once = false;
        renderer.output_framebuffer = 0;
        renderer.Render(scene, camera, {fbw, fbh}, dt);
    }
    { Phase hud(*this, "HUD and menus"); }
    context.ui_frame_open = false;
    camera.cut = false;
    if (run.gl_context) {
        // A script's screenshot of this frame, then the last frame of a --screenshot run.
        if (!run.frame_screenshot.empty()) SaveScreenshot(run.frame_screenshot);
        run.frame_screenshot.clear();
        if (run.screenshot_mode && run.screenshot_frames + 1 >= std::max(options.frames, 1)) {
            if (SaveScreenshot(options.screenshot))
                run.screenshot_written = true;
            else if (run.failure.empty())
                run.failure = "the screenshot could not be written";
        }
    } else if (!run.frame_screenshot.empty()) {
        Log("warn ", "Screenshot: %s was not written (no picture read-back in this build)",
            run.frame_screenshot.c_str());
        run.frame_screenshot.clear();
    }
    CountScreenshotFrame(*this, "no picture read-back in this build");
    {
        Phase present(*this, "Present");
        if (run.gl_context) window.SwapBuffers();
    }
    // While nothing presents, nothing waits for the display: hold the frames to 60 a second.
    if (!run.gl_context) {
        const double work = SecondsNow() - t0;
        SleepSeconds(HeadlessSleepSeconds(work, 60.0f));
    }
}

} // namespace kx
