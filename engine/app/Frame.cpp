// One frame of the engine: its phases in their fixed order, each a zone of the CPU profiler.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "scene/components/Characters.h"
#include "app/CellLightingMirror.h"
#include "app/CameraSteps.h"
#include "base/CrashTest.h"
#include "app/FramePicture.h"
#include "base/FrameTiming.h"
#include "base/Log.h"
#include "app/PlayerFrame.h"
#include "base/Profiler.h"
#include "gameplay/AnimGraphs.h"
#include "gameplay/BodyShape.h"
#include "gameplay/CharacterAnimation.h"
#include "gameplay/FluidField.h"
#include "gameplay/CharacterIk.h"
#include "gameplay/Clouds.h"
#include "gameplay/Decals.h"
#include "gameplay/LiquidFilm.h"
#include "gameplay/MotionMatching.h"
#include "gameplay/ProceduralWalk.h"
#include "gameplay/SeatedBodies.h"
#include "gameplay/SpriteFlipbooks.h"
#include "gameplay/ViewPoint.h"
#include "platform/Platform.h"
#include "render/GlScreenshot.h"
#include "scene/Loader.h"
#include "scene/Rooms.h"
#include "scene/WorldHash.h"
#include "scene/components/Transform.h"
#include "script/CaptureScripts.h"
#include "ui/Interface.h"
#include "ui/UiFonts.h"
#include "vk/Renderer.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// GLFW key codes the frame reads.
constexpr float kCharacterIkDistance = 60.0f;  // characters farther from the camera aren't posed
constexpr int kKeyEnter = 257;
constexpr int kKeyGrave = 96;
constexpr int kKeyF1 = 290;
constexpr int kKeyF2 = 291;
constexpr int kKeyF3 = 292;
constexpr int kKeyF5 = 294;
constexpr int kKeyF7 = 296;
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
    if (run.hook_frames++ == 90) {
        app.audio.SetPaused(app.paused = true);
        app.menus.pause_menu.accessibility_open = run.pause_page == "accessibility";
        app.menus.pause_menu.settings_open = run.pause_page == "settings";
        app.mods_menu_open = run.pause_page == "mods";
    }
    if (run.pause_shot.empty()) return;
    if (run.hook_frames == 150) run.frame_screenshot = run.pause_shot;
    if (run.hook_frames == 156) app.window.RequestClose();
}

// The file a level change names: a path relative to the running level's folder, and a bare name
// (the form level_name() reports) is that name's .glb (or .gltf) beside the running level.
fs::path RequestedLevelFile(const Application& app, const std::string& requested) {
    fs::path path = requested;
    if (path.is_relative() && !app.scene.level_folder.empty()) path = fs::path(app.scene.level_folder) / path;
    std::error_code ec;
    if (path.has_extension() || fs::exists(RedirectGameFile(path.string()), ec)) return path;
    for (const char* extension : {".glb", ".gltf"}) {
        fs::path file = path;
        file += extension;
        if (fs::exists(RedirectGameFile(file.string()), ec)) return file;
    }
    return path;
}

// A level change or restart asked by the scripts; true when it happened (the frame ends).
bool SwitchLevel(Application& app) {
    GameContext& context = app.context;
    const bool change = !context.requested_level.empty();
    if (!change && !context.restart_request) return false;
    // Nothing draws a headless run's loading screen: it doesn't hold the change.
    if (context.loading_screen.active && context.loading_screen.draws < 2 && !app.run.headless) return false;
    if (change) {
        app.options.level = RequestedLevelFile(app, context.requested_level).string();
        // A playback waiting for its first level carries the recorded game state instead.
        context.game_state = app.replay.Playing() && app.replay.pending ? app.replay.first_game_state
                                                                        : app.scripts.GameStateJson();
    } else {
        context.game_state = context.game_state_copy;
        context.spawn_name.clear();
    }
    context.requested_level.clear();
    context.restart_request = false;
    ui::AbandonInterfaceFrame();
    context.ui_frame_open = false;
    app.world_keeper.SaveWorldBeforeLevelChange();
    if (!app.LoadLevel()) {
        Log(LogLevel::Error, "Couldn't load the level %s: the test scene instead", app.options.level.c_str());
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
        Log(LogLevel::Error, "Screenshot: %s was not written (%s)", app.options.screenshot.c_str(), why);
        if (app.run.failure.empty()) app.run.failure = std::string("no screenshot was taken: ") + why;
    }
    app.window.RequestClose();
}

// This frame's clock: the step in seconds, the time it was taken and whether a headset session runs.
struct FrameClock {
    double now = 0.0;
    float dt = 0.0f;
    bool vr_session = false;
};

// The camera's far plane, the player's frame-rate limit (headless runs keep their tick instead)
// and the frame step: the real time capped at 0.1 s, exactly 1/60 s while taking a screenshot.
FrameClock TakeFrameStep(Application& app) {
    RunState& run = app.run;
    FrameClock clock;
    app.camera.far_plane = app.scene.environment.draw_distance;
    clock.vr_session = app.xr.Active();
    // The latency step starts the frame as late as the GPU allows; a vendor mechanism that caps the
    // frame rate itself leaves the limiter out.
    const bool vulkan = app.using_vulkan && app.vk_context.device;
    if (vulkan && !clock.vr_session) app.vk_context.LatencySleep();
    if (app.renderer.fps_limit > 0.0f && !clock.vr_session && !run.screenshot_mode && !run.headless &&
        !(vulkan && app.vk_context.LatencyLimitsFrameRate()))
        app.LimitFrameRate(app.renderer.fps_limit);

    clock.now = SecondsNow();
    run.last_frame_ms = (clock.now - run.previous_frame_start) * 1000.0;
    app.context.frame_interval_ms = run.last_frame_ms;
    clock.dt = run.screenshot_mode ? 1.0f / 60.0f
                                   : static_cast<float>(std::min(0.1, clock.now - run.previous_frame_start));
    if (!run.screenshot_mode && run.smooth_steps && !clock.vr_session) clock.dt = app.SmoothFrameTime(clock.dt);
    run.previous_frame_start = clock.now;
    return clock;
}

// Zone "Input": the window's events, the headset's and the input state.
void PollInput(Application& app, FrameClock& clock) {
    Phase input(app, "Input");
    app.window.PollInput();
    // A recording keeps what the window read; a playback puts the recorded input and step there.
    app.replay.FrameInput(app.window, app.input.pad_hook, clock.dt);
    if (app.xr.Active()) {
        app.xr.PollEvents();
        if (app.xr.ExitRequested()) app.xr_play.StopVr();
        else app.xr_play.UpdateVrInput();
    } else {
        // Without a headset the scripts' pulses have nowhere to go; the queue never grows.
        app.context.vr_haptics.clear();
        if (app.xr_play.fake_vr) app.xr_play.UpdateFakeVrInput();
    }
    app.context.vr_active = app.xr_play.IsVrView();
    app.input.vr_mode = app.xr.Active();
    app.input.Update(&app.window, clock.dt);
    app.ApplyAccessibility(clock.dt);
    // The modelling tool's direct edits show this frame; its queued ones follow in arrival order.
    if (app.live_link.Poll(app.scene, app.physics) > 0) app.scene.UpdateWorldTransforms();
    app.UpdateLiveEdits(clock.dt);
}

// The places of the other players with a body, while hosting or serving.
std::vector<glm::vec3> RemotePlayerPlaces(const Application& app) {
    std::vector<glm::vec3> places;
    if (!app.network.IsHost()) return places;
    for (const NetPlayer& p : app.network.Players())
        if (p.avatar != entt::null && app.scene.registry.valid(p.avatar)) places.push_back(p.position);
    return places;
}

// The points cells stream around: the camera, the player's place in a level with a player, and
// while hosting every other player with a body. A dedicated server has no view of its own: its
// cells are those around its players, and around the start (where its camera stays) until one joins.
std::vector<glm::vec3> StreamingFocus(const Application& app) {
    std::vector<glm::vec3> focus = RemotePlayerPlaces(app);
    if (app.options.server) {
        if (focus.empty()) focus.push_back(app.camera.position);
        return focus;
    }
    focus.insert(focus.begin(), app.camera.position);
    const entt::entity player = app.context.player_entity;
    if (app.scene.environment.player && app.scene.registry.valid(player))
        if (const Transform* t = app.scene.registry.try_get<Transform>(player)) focus.push_back(t->position);
    return focus;
}

// The view the environment follows: last frame's, else the camera's.
ViewPoint EnvironmentView(const Application& app) {
    if (app.run.previous_view_valid) return {app.run.previous_view_position, app.run.previous_view_direction};
    return {app.camera.position, app.camera.Forward()};
}

// Zone "Streaming": the cells, then their lighting.
void StreamWorld(Application& app) {
    {
        Phase streamingPhase(app, "Streaming");
        if (!app.streaming.cells.empty() && app.streaming.Update(app.scene, app.scripts, StreamingFocus(app)) && app.run.gl_context)
            app.renderer.InvalidateScene();
        app.cell_lighting.Update(app.scene.environment, app.streaming.LoadedCells(), 1);
        MirrorCellLighting(app.cell_lighting, app.cell_lighting_set);
    }
}

// The streaming's changed areas get their navigation mesh rebuilt, then zone "Navigation".
void UpdateNavigation(Application& app, float gdt) {
    const std::vector<StreamingArea> areas = app.streaming.TakeNavmeshAreas();
    if (!areas.empty()) {
        Phase rebuild(app, "Navmesh rebuild");
        app.scene.UpdateWorldTransforms();
        const WorldStreaming& streaming = app.streaming;
        const NavAreaFilter loaded = [&streaming](const glm::vec3& min, const glm::vec3& max) {
            return streaming.CellAt(min, max).found;
        };
        // The tiles beside a cell read its geometry in their borders: a cell that comes or goes
        // rebuilds them too, else the mesh stays cut where a cell edge falls on a tile edge.
        const float border = app.navigation.TileBorder();
        const glm::vec3 grow(border, 0.0f, border);
        for (const StreamingArea& area : areas)
            app.navigation.RebuildAreaAsync(app.scene, area.min - grow, area.max + grow, loaded);
    }
    if (app.navigation.RebuildsInFlight() > 0) {
        Phase rebuild(app, "Navmesh rebuild");
        app.navigation.FinishRebuilds(app.scene, false);
    }
    Phase navigationPhase(app, "Navigation");
    app.navigation.Update(app.scene, &app.physics, gdt);
}

// The clip events fired, the states entered and the montages finished in the animation go to
// the scripts, in order.
void HandOffAnimationCallbacks(Application& app) {
    const std::vector<AnimEvent> events = std::exchange(app.scene.anim_events, {});
    for (const AnimEvent& e : events) app.scripts.FireAnimEvent(e.entity, e.event, e.clip);
    const std::vector<AnimStateChange> states = std::exchange(app.scene.anim_state_changes, {});
    for (const AnimStateChange& c : states) app.scripts.FireAnimState(c.entity, c.state, c.layer);
    const std::vector<MontageEnd> ends = std::exchange(app.scene.montage_ends, {});
    for (const MontageEnd& end : ends) app.scripts.FireMontageEnd(end.entity, end.clip, end.interrupted);
}

// The weather's script events after its update: a strike is also captioned (without a place).
void RaiseWeatherEvents(Application& app) {
    using Happening = Weather::Happening;
    for (const Weather::FrameEvent& e : app.weather.TakeFrameEvents()) {
        if (e.what == Happening::Lightning) app.captions.Show("[Thunder]", std::nullopt, 3.0f);
        const char* name = e.what == Happening::Lightning ? "on_lightning"
                           : e.what == Happening::Hour    ? "on_hour"
                           : e.what == Happening::Dawn    ? "on_dawn"
                                                          : "on_dusk";
        nlohmann::json arguments = nlohmann::json::array();
        for (std::int64_t a : e.arguments) arguments.push_back(a);
        app.scripts.BroadcastEvent(name, arguments);
    }
}

// Zones "Weather", "Particles", "Ground", "Vegetation" and "Effects".
void UpdateEnvironment(Application& app, float gdt) {
    const ViewPoint view = EnvironmentView(app);
    {
        Phase weatherPhase(app, "Weather");
        CloseHeldHands(app);
        app.weather.Update(app.scene, app.physics, app.audio, view, gdt);
        RaiseWeatherEvents(app);
    }
    {
        Phase particlesPhase(app, "Particles");
        app.scene.AccumulateEmitterSpawns(gdt);
        UpdateDecals(app.scene, gdt);
        UpdateSpriteFlipbooks(app.scene, gdt);
        Clouds::Update(app.scene.environment, gdt);
    }
    {
        Phase groundPhase(app, "Ground");
        app.forest_shadows.Update(app.scene, view.position);
        // A dedicated server's own player entity is no body: it prints and bends nothing.
        app.ground.player = app.options.server ? entt::entity{entt::null} : app.context.player_entity;
        app.ground.Update(app.scene, &app.physics, &app.weather, &app.water, view.position, gdt);
    }
    {
        Phase vegetationPhase(app, "Vegetation");
        app.vegetation.player = app.context.player_entity;
        app.vegetation.player_has_body = !app.options.server;
        const glm::vec3 focus = app.vegetation_focus.on ? app.vegetation_focus.position : view.position;
        app.vegetation.Update(app.scene, app.crowds, focus, gdt);
    }
    {
        Phase effectsPhase(app, "Effects");
        UpdateEffects(app.effects, app.scene, app.physics, gdt);
        UpdateLiquidFilms(app.scene, gdt);
    }
}

// The interface frame: a headless window gives its own size and the step; the others' back ends
// read the window.
void StartInterfaceFrame(Application& app, const FrameClock& clock) {
    const auto [w, h] = app.window.FramebufferSize();
    app.scripts.ApplySimulatedInput();
    app.replay.InjectEvents();
    if (app.xr.Running()) app.xr_play.UpdateVrMenuPanel();
    ui::BeginInterfaceFrame(clock.dt, w, h);
    app.replay.CaptureEvents();
    app.context.ui_frame_open = true;
}

// A test run ends at once when its script raised an error it didn't catch: the error and its
// traceback are in the log already, and waiting for the time-out tells nothing more.
void EndFailedTestRun(Application& app) {
    const std::string& script = app.context.startup_script_failed;
    if (!app.test_run || script.empty() || !app.run.failure.empty()) return;
    app.run.failure = "the test script " + script + " raised an error";
    app.window.RequestClose();
}

// What the frame hears of before the world: the profiler key, the time-out, a changed setting,
// the interface frame, the crash test and the test hooks.
void ReadFrameRequests(Application& app, const FrameClock& clock) {
    RunState& run = app.run;
    GameContext& context = app.context;
    // F2: the profiler overlay; profiling runs while anything shows or asks for it.
    if (!run.packaged && app.window.KeyPressed(kKeyF2)) app.dev_tools.profiler_overlay = !app.dev_tools.profiler_overlay;
    CpuProfiler::SetEnabled(app.dev_tools.profiler_overlay || context.profiler_on || context.profiler_overlay);

    if (app.options.timeout > 0.0f && clock.now - run.run_start > app.options.timeout && !run.timed_out) {
        run.timed_out = true;
        Log(LogLevel::Warn, "Timed out after %.0f s", static_cast<double>(app.options.timeout));
        app.window.RequestClose();
    }

    // The language's fonts or the theme's changed.
    if (app.localisation.fonts_stale || context.fonts_changed) app.ui_media.RebuildFonts();
    // A menu changed a setting.
    if (context.settings_changed) {
        context.settings_changed = false;
        app.SaveSettings();
    }

    StartInterfaceFrame(app, clock);

    // --crash-test fires on the 30th frame.
    if (!app.options.crash_test.empty() && ++run.crash_test_frames == 30) CrashTest(app.options.crash_test);

    app.dev_tools.DrawCrashOffer();
    RunTestHooks(app);
}

// A picture pause_game names: a relative file name without ".." in the user folder (the
// working folder without one); anything else is refused.
std::string ScriptScreenshotPath(const Application& app, const std::string& name) {
    const fs::path file = fs::u8path(name);
    bool climbs = false;
    for (const fs::path& part : file) climbs = climbs || part == "..";
    if (file.empty() || file.is_absolute() || file.has_root_name() || file.has_root_directory() || climbs ||
        name.find('\\') != std::string::npos) {
        Log(LogLevel::Warn, "Screenshot: %s is no file name inside the user folder; no picture is taken", name.c_str());
        return {};
    }
    return (app.run.user_folder.empty() ? file : app.run.user_folder / file).string();
}

// Uses up a key's press of this frame, when it has one: the window's, and that of every built-in
// action the key drives.
void ConsumeKeyPress(Application& app, int32_t key) {
    if (!app.window.KeyPressed(key)) return;
    app.window.ConsumeKeyPress(key);
    for (int32_t action = 0; action < kBuiltinActionCount; ++action) {
        const BindingSlots& slots = app.input.bindings[static_cast<size_t>(action)];
        if (slots[0] == key || slots[1] == key) app.input.ConsumePress(action);
    }
}

// The presses a skip acts on, used up for the rest of the frame: the pause and jump actions with
// their keys, and the Enter key (so Alt+Enter doesn't also switch full screen, and neither the
// pause menu nor a script sees the press).
void ConsumeSkipPresses(Application& app) {
    for (const int32_t action : {kActionPause, kActionJump}) {
        const BindingSlots& slots = app.input.bindings[static_cast<size_t>(action)];
        ConsumeKeyPress(app, slots[0]);
        ConsumeKeyPress(app, slots[1]);
        app.input.ConsumePress(action);
    }
    ConsumeKeyPress(app, kKeyEnter);
}

// A skippable cinematic ends on the pause or jump action or the Enter key, while the game runs
// and the scripts' interface hasn't the cursor; the press does nothing else this frame.
void SkipCinematicOnPress(Application& app) {
    const GameContext& context = app.context;
    if (!app.cinematics.IsSkippable() || app.paused || context.ui_cursor || context.script_menu_open) return;
    const bool pause = app.input.Pressed(kActionPause), jump = app.input.Pressed(kActionJump);
    if (!pause && !jump && !app.window.KeyPressed(kKeyEnter)) return;
    app.cinematics.Skip();
    ConsumeSkipPresses(app);
}

// The pause menu: the scripts' request of the last frame (2 opens the menu, 1 closes it), the
// countdown that closes it with its picture, the pause action and a click outside the
// interface.
void UpdatePauseMenu(Application& app) {
    RunState& run = app.run;
    GameContext& context = app.context;
    if (context.pause_request != 0 && !run.screenshot_mode) {
        const bool pause = context.pause_request == 2;
        if (pause != app.paused) app.audio.SetPaused(app.paused = pause);
        if (pause) app.menus.pause_menu.settings_open = true;
    }
    context.pause_request = 0;
    if (app.paused) {
        if (context.pause_countdown == 2 && !context.pending_screenshot.empty()) {
            run.frame_screenshot = ScriptScreenshotPath(app, context.pending_screenshot);
            context.pending_screenshot.clear();
        }
        if (context.pause_countdown > 0 && --context.pause_countdown == 0) app.audio.SetPaused(app.paused = false);
        // The fake hands stay as they were while the world stands still.
        if (app.xr_play.fake_vr && !app.xr.Running())
            for (int32_t hand = 0; hand < 2; ++hand)
                app.xr_play.PoseVrHand(hand, app.xr_play.vr_poses[hand].curls[0], app.xr_play.vr_poses[hand].curls[1], false, true);
    }

    // Closing the menu saves the settings.
    if (app.input.Pressed(kActionPause) && !run.screenshot_mode && (context.pause_allowed || app.paused)) {
        app.paused = !app.paused;
        app.audio.SetPaused(app.paused);
        if (!app.paused) app.SaveSettings();
    }

    // A click on the menu's own windows (a row, a slider, a greyed row) is the menu's.
    run.closed_by_click = false;
    if (app.paused && !context.script_menu_open && !ui::InterfaceWantsMouse() && !run.screenshot_mode &&
        app.window.MousePressed(0)) {
        app.paused = false;
        app.audio.SetPaused(false);
        run.closed_by_click = true;
    }
}

// The console key, the mouse capture and whether the player controls this frame.
void UpdateConsoleMouseAndControl(Application& app) {
    RunState& run = app.run;
    GameContext& context = app.context;
    if (run.dev_tools && app.window.KeyPressed(kKeyGrave)) {
        app.dev_tools.console_open = !app.dev_tools.console_open;
        app.dev_tools.console_focus = true;
        // The inspector describes what the use and pick-up prompts point at as it opens.
        if (app.dev_tools.console_open) app.dev_tools.console_inspected = app.player_play.focused_entity;
    }

    const bool capture = !(run.screenshot_mode || app.paused || context.script_menu_open || app.test_run ||
                           app.dev_tools.crash_offer.report.has_value() || app.dev_tools.console_open);
    if (capture != app.window.mouse_captured) app.window.SetMouseCaptured(capture);

    run.control = (app.window.mouse_captured || app.test_run) && !context.script_menu_open && context.player_input &&
                  !app.dev_tools.console_open && !app.physics.IsPlayerCollisionOff();
}

// F1 (a script's request overrides it), the developer keys with the file watching, and the
// fullscreen keys.
void ApplyOverlayAndDeveloperKeys(Application& app, float dt) {
    RunState& run = app.run;
    GameContext& context = app.context;
    Window& window = app.window;
    if (!run.packaged && window.KeyPressed(kKeyF1)) app.dev_tools.stats_overlay = !app.dev_tools.stats_overlay;
    if (context.overlay_request != -1) {
        app.dev_tools.stats_overlay = context.overlay_request == 1;
        context.overlay_request = -1;
    }
    context.overlay_shown = app.dev_tools.stats_overlay;

    if (!run.packaged) {
        // Ctrl+F5: the level file counts as changed at its next check; F5 alone: every script.
        if (window.KeyPressed(kKeyF5)) {
            if (window.KeyDown(kKeyLeftControl) || window.KeyDown(kKeyRightControl))
                app.dev_tools.level_write_time = 0;
            else
                app.dev_tools.HotReloadScripts(0.0f, true);
        }
        if (window.KeyPressed(kKeyF3)) context.navmesh_lines = !context.navmesh_lines;
        if (window.KeyPressed(kKeyF7)) app.scripts.ShowBehaviourView(!app.scripts.BehaviourViewShown());
        app.dev_tools.ReloadLevel(dt);
        app.dev_tools.HotReloadScripts(dt, false);
    }

    if (!app.test_run && !run.screenshot_mode && !run.headless &&
        (window.KeyPressed(kKeyF11) ||
         (window.KeyPressed(kKeyEnter) && (window.KeyDown(kKeyLeftAlt) || window.KeyDown(kKeyRightAlt))))) {
        window.SetFullscreen(!window.IsFullscreen());
        app.SaveSettings();
    }
}

// The procedural walk over the clips just applied: feet, then hands, leaving alone the player
// body's upper arms, which the application poses itself.
void UpdateWalkStance(Application& app, float gdt) {
    UpdateWalkLegs(app.scene, gdt);
    entt::entity posed[2];
    std::size_t count = 0;
    for (const auto& arm : app.player_play.player_body.arms)
        if (arm[0] != entt::null) posed[count++] = arm[0];
    UpdateWalkArms(app.scene, gdt, posed, count);
}

// The faces and spoken lines after the character IK: the eyes that look at the listener look at
// the player's eyes (else the camera).
void UpdateFaces(Application& app, float gdt) {
    FaceSpeech& speech = app.speech;
    const entt::entity player = app.context.player_entity;
    speech.listener = player;
    const EyeSpot* eyes = app.scene.registry.valid(player) ? app.scene.registry.try_get<EyeSpot>(player) : nullptr;
    speech.listener_point = eyes ? eyes->point : app.camera.position;
    if (speech.UpdateFaceRigs(app.scene, &app.audio, app.camera.position, gdt)) app.scene.UpdateWorldTransforms();
}

// Zone "Animation": the body shapes come off, locomotion picks the characters' clips, the
// animation graphs pose their bones, the clips blend into the bones, montages override the bones they cover, the body shapes go back on over
// the pose, and the world transforms follow.
void AnimateWorld(Application& app, float gdt) {
    Phase animation(app, "Animation");
    app.speech.RestoreFacePoses(app.scene);
    app.ragdolls.RestoreRestPoses(app.scene);
    RestoreBodyShapeTransforms(app.scene);
    UpdateCharacterAnimations(app.scene, gdt);
    UpdateAnimGraphs(app.scene, gdt);
    UpdateMotionMatching(app.scene, gdt);
    app.scene.UpdateAnimations(gdt);
    app.scene.UpdateMontages(gdt);
    UpdateWalkStance(app, gdt);
    UpdateAvatarBodyShape(app);
    app.scene.UpdateWorldTransforms();
}

// The respawn key, outside the pause menu while the level lets the player respawn and the player
// stands on its own feet.
void RespawnOnRequest(Application& app) {
    if (app.input.Pressed(kActionRespawn) && !app.paused && app.context.player_options.respawn_key &&
        !app.physics.IsPlayerCollisionOff())
        app.RespawnPlayer();
}

// What the step reads of the frame besides the player's facing (PreparePlayerStep): the point a
// carried body is pulled to and where the viewer is (the soft bodies' detail).
void HandTheStepTheHoldAndView(Application& app) {
    app.physics.hold_point = app.player_play.CarryPoint();
    app.physics.viewer_position = app.camera.position;
    // The soft bodies' view for their levels of detail; KX_PHYSICS_LODS=0 turns them off.
    static const bool lods_allowed = [] {
        const char* v = std::getenv("KX_PHYSICS_LODS");
        return !(v && std::string(v) == "0");
    }();
    const float tan_half = std::tan(app.camera.VerticalFov() * 3.14159265f / 180.0f * 0.5f);
    app.physics.SetSoftBodyView(tan_half, app.camera.orthographic ? app.camera.ortho_height * 0.5f : 0.0f,
                               app.renderer.cloth_lods && lods_allowed, app.renderer.hair_lod_bias);
}

// What holds the camera after the player's side of the step: a mount, then a follow entity (both
// read world transforms the step has just moved).
void PlaceHeldCamera(Application& app, float gdt) {
    const GameContext& context = app.context;
    if (context.camera_mount.entity != entt::null || context.camera_follow != entt::null ||
        app.camera_modes.DrivenVehicle() != entt::null)
        app.scene.UpdateWorldTransforms();
    app.camera_modes.UpdateMountedCamera(gdt);
    FollowCameraEntity(app);
}

// The sensors' touches go to the teleporters, then to the scripts' triggers; every script hears
// each move the teleporters made (a script's teleport of this frame too).
void MoveThroughTeleporters(Application& app, const std::vector<SensorEvent>& events) {
    std::vector<TeleportContact> contacts;
    contacts.reserve(events.size());
    for (const SensorEvent& event : events) contacts.push_back({event.sensor, event.other, event.entered});
    app.teleporters.Update(contacts);
    for (const SensorEvent& event : events) app.scripts.FireTrigger(event);
    for (const TeleportMove& move : app.teleporters.TakeTeleports())
        app.scripts.FireTeleport({move.moved, move.teleporter, move.destination});
}

// The physics step with the frame's movement intent, then the sensor and joint events to their
// takers, the kick's recovery, the player's side of the step, the destruction step (which hands
// the collisions to the scripts) and what holds the camera.
void StepPhysics(Application& app, float dt, float gdt, MoveIntent& intent) {
    HandTheStepTheHoldAndView(app);
    Phase physicsPhase(app, "Physics");
    PreparePlayerStep(app);
    // The hands may hold the body on a wall, throw it or glide it (no time passes for them while
    // the player has no control or a script holds the camera).
    if (app.xr.Running())
        app.xr_play.UpdateVrClimbing(app.run.control && !app.context.script_camera ? gdt : 0.0f, intent);
    const MoveIntent asked = intent;
    // Physics records only the impacts some script's on_collision wants (none when none does).
    app.physics.SetCollisionThreshold(app.scripts.CollisionSpeedThreshold());
    const double stepStart = SecondsNow();
    app.physics.Step(gdt, app.scene, intent);
    if (app.xr.Running()) app.xr_play.vr_timing.physics_ms += (SecondsNow() - stepStart) * 1000.0;
    MoveThroughTeleporters(app, app.physics.TakeSensorEvents());
    for (entt::entity joint : app.physics.TakeJointEvents()) app.scripts.FireJointBreak(joint);
    // The fluids' read-backs (taken by the renderer) meet the bodies, and the level about them is baked.
    UpdateFluidCoupling(app.scene, app.physics);
    RecoverCameraKick(app, dt);
    FinishPlayerStep(app, asked);
    app.destruction.UpdateDestruction();
    PlaceHeldCamera(app, gdt);
}

// The player's controller at the end of the input: the avatar's settings, then its intent.
void ControlPlayer(Application& app, float gdt, MoveIntent& intent) {
    PreparePlayerAvatar(app);
    app.camera_modes.ApplyCameraCorrection();
    TakePlayerInput(app, gdt, intent);
}

// The world's phases (not while the pause menu is open). False when a level switch ended the frame.
bool UpdateWorld(Application& app, float dt) {
    GameContext& context = app.context;
    const float gdt = dt * context.time_scale;
    context.game_time += gdt;
    MoveIntent intent;
    ControlPlayer(app, gdt, intent);

    {
        Phase scriptsPhase(app, "Scripts");
        app.scripts.Update(gdt);
    }
    {
        Phase pluginsPhase(app, "Plugins");
        app.plugins.Tick(gdt);
    }
    {
        Phase cinematicsPhase(app, "Cinematics");
        HandCinematicEventsToScripts(
            app.scripts, app.cinematics.TakeEvents(gdt, app.scene, CinematicFlags{context.script_camera, context.player_input}));
    }

    // Script requests (a pause waits for the next frame).
    if (context.quit_request) {
        context.quit_request = false;
        app.window.RequestClose();
    }
    EndFailedTestRun(app);
    TakeScriptCaptureRequests(context, app.renderer.readback_request);

    if (SwitchLevel(app)) return false;

    // A respawn the scripts asked for.
    if (context.respawn_request) {
        context.respawn_request = false;
        app.RespawnPlayer();
    }

    Phase world(app, "World");
    StreamWorld(app);
    UpdateNavigation(app, gdt);
    AnimateWorld(app, gdt);
    TakeAnimGraphStateChanges(app.scene);
    HandOffAnimationCallbacks(app);
    app.water_play.UpdateOcean(gdt);
    app.water_play.UpdateRiverSounds(gdt);
    StepPhysics(app, dt, gdt, intent);
    app.UpdateGetUp(gdt);
    app.crowd_play.UpdateCrowds(gdt);
    if (app.xr.Running()) app.xr_play.UpdateVrBody();
    else if (app.xr_play.fake_vr) app.xr_play.UpdateFakeVr();
    app.player_play.UpdatePlayerMotion(gdt);
    app.UpdateVehicleLights();
    if (app.UpdateSteering()) app.scene.UpdateWorldTransforms();   // the seated hands follow the wheel
    PlaceCameraAttachments(app);
    app.player_play.UpdateFlashlight(gdt);
    if (app.xr_play.IsVrView()) app.xr_play.RestVrArms();
    PoseSeatedBodies(app.scene, &app.physics);
    if (app.xr_play.VrSeatedHandsDrive()) app.xr_play.ReachSeatedHands(app.camera_modes.DrivenVehicle());
    app.player_play.AimPlayerArm(dt);
    app.xr_play.ReachVrArms();
    if (UpdateHitReactions(app.hit_reactions, app.scene, &app.physics, gdt)) app.scene.UpdateWorldTransforms();
    if (ApplyBoneOffsets(app.scene)) app.scene.UpdateWorldTransforms();
    PlacePlayerEyeSpot(app);
    AimPlayerTorso(app);
    UpdateCharacterIk(app.scene, &app.physics, app.camera.position, gdt, kCharacterIkDistance);
    app.scene.UpdateWorldTransforms();   // the after-physics poses (the IK's too) are drawn this frame
    UpdateFaces(app, gdt);
    ApplyCameraAnchor(app);
    UpdateEnvironment(app, gdt);
    app.world_keeper.UpdateLayers(gdt);
    UpdatePlayerInteractions(app, gdt);

    // Timers: the message and the title card count down, and the screen fade moves towards its
    // target without passing it.
    if (context.message_time > 0.0f) context.message_time = std::max(context.message_time - dt, 0.0f);
    if (context.title_time > 0.0f) context.title_time = std::max(context.title_time - dt, 0.0f);
    if (context.fade != context.fade_target) {
        const float step = dt * context.fade_speed;
        context.fade = context.fade < context.fade_target ? std::min(context.fade + step, context.fade_target)
                                                          : std::max(context.fade - step, context.fade_target);
    }
    return true;
}

// A reload asked by the scripts (the level file loads again at the next switch), the camera's
// modes (not while the pause menu is open), and this frame's view, read by the next frame's
// weather and vegetation.
void KeepFrameView(Application& app, float dt) {
    GameContext& context = app.context;
    if (context.reload_flag) {
        context.reload_flag = false;
        app.SaveSettings();
        context.requested_level = fs::path(app.options.level).filename().string();
    }
    app.camera_modes.ApplyCinematicCamera();
    if (!app.paused) app.camera_modes.UpdateCamera(dt * context.time_scale);
    app.run.previous_view_position = app.camera.position;
    app.run.previous_view_direction = app.camera.Forward();
    app.run.previous_view_valid = true;
}

// The host's tether on this player, while it drives nothing: a player farther than the length
// from the anchor is put back on the sphere around it, without the outward part of its velocity.
void EnforceTether(Application& app) {
    if (!app.scene.environment.player || !app.scene.registry.valid(app.context.player_entity) || app.options.server)
        return;
    if (app.camera_modes.DrivenVehicle() != entt::null) return;
    glm::vec3 anchor(0.0f);
    float length = 0.0f;
    if (!app.network.LocalTether(anchor, length)) return;
    const glm::vec3 offset = app.physics.PlayerPosition() - anchor;
    const float distance = glm::length(offset);
    if (distance <= length || distance <= 0.0001f) return;
    const glm::vec3 u = offset / distance;
    app.physics.TeleportPlayer(anchor + u * length);
    glm::vec3 v = app.physics.GetPlayerVelocity();
    v -= std::max(0.0f, glm::dot(v, u)) * u;
    app.physics.SetPlayerVelocity(v);
}

// The barks' listeners, every frame: the other players' heads while a game runs (the host's
// list), and whether this run serves, where the camera hears nothing.
void ListPlayerHeadsForBarks(Application& app) {
    Barks& barks = app.barks;
    barks.listeners.clear();
    barks.no_local_listener = app.options.server;
    if (!app.network.IsActive() || !app.network.IsHost()) return;
    for (const NetPlayer& p : app.network.Players())
        if (p.id != app.network.LocalId() && p.avatar != entt::null)
            barks.listeners.push_back(p.position + glm::vec3(0.0f, 1.6f, 0.0f));
}

// A client follows the host to the level it named (a plain file name of the game's folders).
void FollowHostsLevel(Application& app) {
    const std::string file = app.network.TakeLevelFile();
    if (file.empty()) return;
    Log(LogLevel::Info, "Multiplayer: switching to the host's level %s", file.c_str());
    app.context.requested_level = file;
    app.context.spawn_name.clear();
}

// Zone "Network": LAN and lobby answers every frame; while a game runs, the network's frame with
// the local player's state, then its events to the engine and the scripts; voice chat, then the
// kept world's players and saves.
void UpdateNetwork(Application& app, float dt) {
    Phase network(app, "Network");
    app.network.UpdateDiscovery(dt);
    if (app.network.IsActive()) EnforceTether(app);
    const Network::LocalState state = LocalStateOfFrame(app);
    if (app.network.IsActive()) {
        app.network.walk_speed = app.player.walk_speed;
        app.network.run_speed = app.player.sprint_speed;
        app.network.Update(dt, state);
        app.net_play.PublishHostMods();
        app.scene.UpdateWorldTransforms();
        HandNetEventsToScripts(app, app.network.TakeEvents());
        app.net_play.ReceiveHostMods();
        FollowHostsLevel(app);
        app.shared_weather.Update(app.network, app.weather, dt);
    }
    ListPlayerHeadsForBarks(app);
    app.network.UpdateVoice();
    app.voice.Update(dt);
    app.world_keeper.UpdatePersistence(dt);
}

// Zone "Audio".
void UpdateAudio(Application& app, float dt) {
    Phase audioPhase(app, "Audio");
    app.audio.SetTimeScale(app.context.time_scale);
    app.audio.Update(app.scene, app.camera.position, app.camera.Forward(), dt, &app.physics);
}

// A headless frame draws nothing, but its camera still walks the rooms: scripts and sound see the
// rooms a drawn frame of the same size would.
void WalkRoomsHeadless(Application& app) {
    const float aspect = app.options.height > 0 ? float(app.options.width) / float(app.options.height) : 16.0f / 9.0f;
    Rooms::Update(app.scene, app.camera, aspect);
}

// A headless frame draws nothing; it keeps to the tick rate.
// One line when the run's first frame is done (presented, or a headless frame's work done): how
// long the start took, for a player's log and the launch benchmark.
void TellFirstFrame(Application& app) {
    RunState& run = app.run;
    if (run.first_frame_told) return;
    run.first_frame_told = true;
    app.start_watch.Disarm();
    Log(LogLevel::Info, "First frame: %.0f ms after the start", (SecondsNow() - run.run_start) * 1000.0);
}

void FinishHeadlessFrame(Application& app, double frameStart) {
    RunState& run = app.run;
    GameContext& context = app.context;
    app.ui_media.UpdateUiImageCache();
    ui::FinishInterfaceFrame(false);
    context.ui_frame_open = false;
    context.frame_picture_request = false;
    app.camera.cut = false;
    context.no_ui_once = false;
    app.renderer.readback_request = false;
    run.frame_screenshot.clear();
    FailShotsWithoutRenderer(context, "no renderer (headless)");
    CountScreenshotFrame(app, "no renderer (headless)");
    const double work = SecondsNow() - frameStart;
    run.headless_frame_ms = static_cast<float>(work * 1000.0);
    context.frame_work_ms = run.headless_frame_ms;
    TellFirstFrame(app);
    SleepSeconds(HeadlessSleepSeconds(work, app.options.tick_rate));
}

// The back buffer as this frame's recorded picture when the recording asks for it (OpenGL; rows
// from bottom to top).
void RecordPresentedGl(Application& app) {
    RecorderState& r = app.recording.recorder_state;
    if (!r.capture_presented || !app.run.gl_context) return;
    r.capture_presented = false;
    const auto [w, h] = app.window.FramebufferSize();
    const std::vector<uint8_t> rgb = ReadBackBufferRgb(w, h);
    if (rgb.size() >= size_t(std::max(w, 0)) * size_t(std::max(h, 0)) * 3 && w > 0 && h > 0)
        app.recording.AddRecordingFrames(rgb.data(), w, h, false, r.capture_repeat);
}

// The picture of the whole frame a script asked for, read before the interface is drawn over it
// (OpenGL; rows from bottom to top).
void KeepFramePicture(Application& app) {
    GameContext& context = app.context;
    if (!context.frame_picture_request || !app.run.gl_context) return;
    context.frame_picture_request = false;
    const auto [w, h] = app.window.FramebufferSize();
    StoreFramePictureBottomFirst(context, ReadBackBufferRgb(w, h), uint32_t(std::max(w, 0)), uint32_t(std::max(h, 0)));
}

// Vulkan's frame: the frame options, zone "Wait for GPU" (the frame slot and the swapchain
// image), zone "Render" (the camera's view). A frame whose picture is asked for draws it
// without the interface.
void RenderVulkanFrame(Application& app, float dt) {
    // A headset's frame is drawn after the interface is built.
    if (app.xr.Running()) {
        app.run.vulkan_frame_ready = false;
        return;
    }
    app.PrepareVulkanFrame();
    app.script_views.RenderTargets(dt);
    app.script_views.RenderViewShot();
    if (app.fake_stereo && app.vk_renderer) {
        Phase render(app, "Render");
        app.RenderFakeStereo(dt);
        return;
    }
    {
        Phase wait(app, "Wait for GPU");
        app.run.vulkan_frame_ready = app.vk_renderer && app.vk_context.BeginFrame();
    }
    Phase render(app, "Render");
    if (app.context.frame_picture_request) {
        app.context.frame_picture_request = false;
        app.run.frame_picture_wanted = true;
        app.context.no_ui_once = true;
    }
    if (app.recording.recorder_state.capture_presented && app.recording.recorder_state.hide_hud) app.context.no_ui_once = true;
    if (!app.vk_renderer) return;
    app.vk_renderer->noInterfaceOnce = app.context.no_ui_once;
    app.context.no_ui_once = false;
    if (app.run.vulkan_frame_ready) app.vk_renderer->Render(app.scene, app.camera, dt);
}

// Zone "Present" of a Vulkan frame: the run's screenshot on the frame that ends a --screenshot
// run, else a script's pending one.
void PresentVulkanFrame(Application& app) {
    RunState& run = app.run;
    const bool runShot = run.screenshot_mode && run.screenshot_frames + 1 >= std::max(app.options.frames, 1);
    const std::string path = runShot ? app.options.screenshot : run.frame_screenshot;
    Phase present(app, "Present");
    // A script's screenshot waits for a frame that is presented.
    if (!run.vulkan_frame_ready) return;
    if (!runShot) run.frame_screenshot.clear();
    app.PresentVulkan(path);
    if (!runShot) return;
    if (run.shot_saved)
        run.screenshot_written = true;
    else if (run.failure.empty())
        run.failure = "the screenshot could not be written";
}

// The statistics overlay, the behaviour view and the profiler, each while it is switched on.
void DrawDeveloperOverlays(Application& app) {
    if (app.dev_tools.stats_overlay) app.dev_tools.DrawStats();
    if (app.scripts.BehaviourViewShown()) app.dev_tools.DrawBehaviourView();
    if (app.dev_tools.profiler_overlay || app.context.profiler_overlay) app.dev_tools.DrawProfiler();
}

// The views and the interface: Vulkan's zones, or the OpenGL frame (earlier captures finish
// first); then the interface's draw lists.
void RenderFrame(Application& app, float dt) {
    if (app.using_vulkan) {
        RenderVulkanFrame(app, dt);
    } else if (app.run.gl_context && !app.xr.Running()) {
        Phase render(app, "Render");
        app.script_views.ReadBackFrame();
        app.script_views.RenderTargets(dt);
        app.script_views.RenderViewShot();
        const auto [fbw, fbh] = app.window.FramebufferSize();
        app.renderer.no_interface = app.context.no_ui_once;
        app.context.no_ui_once = false;
        app.renderer.output_framebuffer = 0;
        app.renderer.Render(app.scene, app.camera, {fbw, fbh}, dt);
        if (app.recording.recorder_state.hide_hud) RecordPresentedGl(app);
    }
    app.camera.cut = false;
    KeepFramePicture(app);
    {
        Phase hud(app, "HUD and menus");
        app.ui_media.UpdateUiImageCache();
        // A --screenshot run's picture is the level's alone.
        if (!app.run.screenshot_mode && app.context.ui_frame_open) app.menus.DrawMenus();
        if (app.run.screenshot_mode && app.context.ui_frame_open) app.menus.DrawCinematicBars();
        if (app.context.loading_screen.active) app.menus.DrawLoadingScreen();
        if (!app.run.screenshot_mode && app.context.ui_frame_open) DrawDeveloperOverlays(app);
        ui::FinishInterfaceFrame(false);
    }
    app.context.ui_frame_open = false;
}

// This frame's screenshots, then the picture goes to the display. While nothing presents, nothing
// waits for the display: the frames are held to 60 a second.
void PresentFrame(Application& app, double frameStart, float dt) {
    RunState& run = app.run;
    const bool headset = app.xr.Running();
    TakeScreenshotSlot(app.context, run.frame_screenshot);
    if (app.using_vulkan) {
        if (headset) app.xr_play.RenderVr(dt);
        PresentVulkanFrame(app);
        ReleaseScreenshotSlot(app.context, run.frame_screenshot);
        CountScreenshotFrame(app, "the frame was not presented");
        return;
    }
    if (run.gl_context) {
        if (headset) app.xr_play.RenderVr(dt);
        else if (!app.renderer.no_interface) ui::DrawInterfaceOpenGl();
        if (!headset && !app.recording.recorder_state.hide_hud) RecordPresentedGl(app);
        // A script's screenshot of this frame, then the last frame of a --screenshot run.
        if (!run.frame_screenshot.empty()) app.SaveScreenshot(run.frame_screenshot);
        run.frame_screenshot.clear();
        if (run.screenshot_mode && run.screenshot_frames + 1 >= std::max(app.options.frames, 1)) {
            if (app.SaveScreenshot(app.options.screenshot))
                run.screenshot_written = true;
            else if (run.failure.empty())
                run.failure = "the screenshot could not be written";
        }
    } else if (!run.frame_screenshot.empty()) {
        Log(LogLevel::Warn, "Screenshot: %s was not written (no renderer draws)", run.frame_screenshot.c_str());
        run.frame_screenshot.clear();
    }
    ReleaseScreenshotSlot(app.context, run.frame_screenshot);
    CountScreenshotFrame(app, "no renderer draws");
    {
        Phase present(app, "Present");
        if (run.gl_context) app.window.SwapBuffers();
    }
    if (!run.gl_context) SleepSeconds(HeadlessSleepSeconds(SecondsNow() - frameStart, 60.0f));
}

} // namespace

// The tracked hands while the VR body runs: where each is and which way it points.
void CopyVrHands(const Application& app, Network::LocalState& state) {
    if (!app.xr_play.IsVrView()) return;
    for (int32_t hand = 0; hand < 2; ++hand) {
        const GameContext::VrHandState& tracked = app.context.vr_hands[hand];
        Network::HandPose& pose = state.hands[hand];
        pose.present = tracked.active;
        pose.position = tracked.position;
        pose.forward = tracked.forward;
        pose.up = tracked.up;
    }
}

// Where the character stands, how fast it goes, where its body faces, its arm aims and the
// camera looks, its crouch and flashlight, the vehicle it drives and the tracked hands. A
// dedicated server sends no body; without a character the camera's place stands in for voice
// chat.
Network::LocalState LocalStateOfFrame(Application& app) {
    Network::LocalState state;
    const entt::entity player = app.context.player_entity;
    state.present = app.scene.environment.player && app.scene.registry.valid(player) && !app.options.server;
    glm::vec3 at = app.camera.position;
    if (state.present) {
        at = app.physics.PlayerPosition();
        const glm::vec3 v = app.physics.GetPlayerVelocity();
        state.position = at;
        state.speed = std::sqrt(v.x * v.x + v.z * v.z);
        state.yaw = app.player_play.player_body.facing_yaw;
        state.on_ground = app.physics.IsPlayerOnGround() || app.player.free_fly || app.player.in_flight;
        state.level = app.player_play.player_body.visible ? app.player_play.player_body.aim_weight : 0.0f;
        state.pitch = app.camera.pitch;
        state.crouching = app.player.crouched;
        state.flashlight = app.context.flashlight.on;
        CopyVrHands(app, state);
        state.seat = app.network.NetIdOf(app.camera_modes.DrivenVehicle());
    } else if (app.scene.registry.valid(player) && !app.options.server) {
        if (const Transform* t = app.scene.registry.try_get<Transform>(player)) at = t->position;
    }
    app.network.SetLocalPlayer(at, state.crouching);
    return state;
}


uint64_t RecordingReplay::WorldHash() const {
    return HashWorldState(app.context.game_time, app.physics.PlayerPosition(), app.camera, app.scene);
}

bool Application::SaveScreenshot(const std::string& path) {
    const auto [w, h] = window.FramebufferSize();
    return SaveScreenshotGl(path, w, h);
}

void ScriptViews::ReadBackFrame() {
    for (auto it = pending_readbacks.begin(); it != pending_readbacks.end();) {
        std::vector<uint8_t> rgb;
        const PixelReadState state = FinishPixelRead(it->read, rgb);
        if (state == PixelReadState::Waiting) {
            ++it;
            continue;
        }
        CapturePicture picture;
        picture.id = it->id;
        picture.width = it->read.width;
        picture.height = it->read.height;
        if (state == PixelReadState::Done)
            picture.pixels = std::move(rgb);
        else
            picture.error = "could not read the picture back";
        app.context.captured_pictures.push_back(std::move(picture));
        it = pending_readbacks.erase(it);
    }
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
    const double frameStart = SecondsNow();

    FrameClock clock = TakeFrameStep(*this);
    PollInput(*this, clock);
    ReadFrameRequests(*this, clock);
    SkipCinematicOnPress(*this);
    UpdatePauseMenu(*this);
    UpdateConsoleMouseAndControl(*this);
    ApplyOverlayAndDeveloperKeys(*this, clock.dt);
    RespawnOnRequest(*this);
    if (!paused && !UpdateWorld(*this, clock.dt)) return;   // a level switch ends the frame
    KeepFrameView(*this, clock.dt);
    if (replay.mode != kReplayOff) replay.CheckHash(recording.WorldHash());
    UpdateNetwork(*this, clock.dt);
    UpdateAudio(*this, clock.dt);
    recording.UpdateRecording(clock.dt);
    if (run.headless) {
        WalkRoomsHeadless(*this);
        FinishHeadlessFrame(*this, frameStart);
        return;
    }
    RenderFrame(*this, clock.dt);
    PresentFrame(*this, frameStart, clock.dt);
    TellFirstFrame(*this);
}

} // namespace kx
