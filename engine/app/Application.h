#pragma once
// The one object that owns every engine system of a run. The main function builds it once,
// calls Run with the final start-up options and destroys it when Run returns.
//
// The application keeps the frame's order; each area of play is a part of it with its own
// header and state (VR play, multiplayer play, the player's body and tools, destruction, the
// camera's modes, the water, the crowds, the kept world, the HUD and menus, the interface's media,
// the scripts' extra views, recording, the developer tools). The application owns one of each
// and its frame calls their steps; a part holds the application it belongs to and reaches the
// systems through it, from its steps only.
//
// The members are built in the order they are declared here and destroyed in reverse. No
// member's constructor refers to another member: pointers between members (the game
// context's system pointers, the renderers' links to level objects) are set by the run and
// the level start after the whole object exists. Nothing starts until Run, except what two
// member constructors hold for the process: the physics world's job threads and the
// network's transport library.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <nlohmann/json.hpp>

#include "audio/AudioSystem.h"
#include "audio/VoiceChat.h"
#include "base/AppOptions.h"
#include "app/LevelStart.h"
#include "script/GameContext.h"
#include "app/RunState.h"
#include "app/Splash.h"
#include "app/StartWatch.h"
#include "base/Window.h"
#include "devtools/LiveEdits.h"
#include "devtools/LiveLink.h"
#include "dist/Mods.h"
#include "dist/Plugins.h"
#include "gameplay/Barks.h"
#include "gameplay/CameraRig.h"
#include "gameplay/CellLighting.h"
#include "gameplay/Forest.h"
#include "gameplay/Crowds.h"
#include "gameplay/Effects.h"
#include "gameplay/Ground.h"
#include "gameplay/HitReactions.h"
#include "gameplay/Navigation.h"
#include "gameplay/Ocean.h"
#include "gameplay/PlayerAvatar.h"
#include "gameplay/FaceSpeech.h"
#include "gameplay/Vegetation.h"
#include "gameplay/Water.h"
#include "gameplay/Weather.h"
#include "input/InputMap.h"
#include "net/Network.h"
#include "app/NetObjectMaker.h"
#include "app/SharedWeather.h"
#include "physics/Breakables.h"
#include "physics/Damage.h"
#include "app/DamageNetwork.h"
#include "physics/Grapple.h"
#include "physics/PhysicsWorld.h"
#include "physics/Ragdolls.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/Cinematics.h"
#include "scene/DataLayers.h"
#include "scene/Persistence.h"
#include "scene/Replay.h"
#include "scene/Scene.h"
#include "scene/Teleporters.h"
#include "app/TeleportWorldApp.h"
#include "scene/WorldStreaming.h"
#include "script/ScriptDebugger.h"
#include "script/ScriptSystem.h"
#include "ui/AccessibilitySettings.h"
#include "ui/Captions.h"
#include "ui/Localisation.h"
#include "ui/Narrator.h"
#include "vk/Context.h"
#include "xr/Xr.h"

// The application's parts.
#include "app/CameraModes.h"
#include "app/CrowdPlay.h"
#include "app/DestructionPlay.h"
#include "app/DeveloperTools.h"
#include "app/HudAndMenus.h"
#include "app/InterfaceMedia.h"
#include "app/NetPlay.h"
#include "app/PlayerPlay.h"
#include "app/RecordingReplay.h"
#include "app/ScriptViews.h"
#include "app/WaterPlay.h"
#include "app/WorldKeeper.h"
#include "app/XrPlay.h"

namespace kx {

namespace vk {
class Renderer;
}
class GpuHairCompute;

class Application {
public:
    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the engine with the start-up options and returns the process exit code: 0 after a
    // run that ended as asked, 1 after a fatal start-up failure, 2 (kRunFailedExitCode) after a
    // test run that timed out or a screenshot run that wrote no picture.
    int Run(const AppOptions& options);

    // One frame of the engine, its phases in their fixed order (main thread).
    void Frame();
    // The model viewer's whole run (ModelViewerStep.cpp lends it what it runs over): its own loop
    // until the window closes.
    void RunModelViewer();
    // `--benchmark` and `--rtx-benchmark` (BenchmarkRun.cpp): the selected stages, then the report.
    void RunBenchmark();
    // Logs "Can't start: <message>" (and on a line of its own the reason, when the run knows
    // it), shows the fatal box unless this is a test run, destroys the window and returns 1 (the
    // run returns it at once).
    int FatalStartError(const std::string& message);
    // The renderer's start, finished where a level first needs the renderer: a Vulkan renderer
    // makes its catalogue's pipelines while the run reads and starts its level. One that fails
    // its checks then gives way to OpenGL as at the renderer choice. False when the run must
    // end: run.start_failure says why.
    bool FinishRendererStart();
    // On OpenGL, while its programs still link, the interface's font atlas is rasterised before
    // the first frame, whose back end then only uploads it; nothing otherwise. A second call
    // finds it made.
    bool GlyphsWantedBeforeFirstFrame() const;
    void RasteriseGlyphsBeforeFirstFrame();
    // When the glyphs are wanted as above: them, the interface back end's GPU objects, then
    // (unless a headset draws) the screen targets of the window's size, all of which the first
    // frame would otherwise make. Work for this thread while the pool builds the level's navmesh.
    void ReadyFirstFrame();
    // Reads the finished back buffer (OpenGL) and writes it as a PNG: "Saved screenshot %s", or
    // "Could not write %s" and false.
    bool SaveScreenshot(const std::string& path);
    // Every frame in the input phase: the accessibility settings to the systems that use them,
    // the captions' countdown, the narrator, the aim assist, then on_access_changed for each
    // changed key and one save of the settings (not in a test run).
    void ApplyAccessibility(float dt);
    // The aim assist's pull toward the aim target nearest the crosshair: the look's sensitivity
    // factor and nudge in the input map, and the target.
    void AimAssist(float dt);
    // Vulkan: the render settings into the renderer's frame options and the context's latency and
    // HDR state, before any view of a frame is drawn.
    void PrepareVulkanFrame();
    // Vulkan: the interface over the picture, the screenshot (empty path: none) or the frame
    // picture from the presented image, then submit and present.
    void PresentVulkan(const std::string& screenshot);
    // Vulkan without a headset, KX_FAKE_STEREO=1: both eyes drawn as a headset's are and shown
    // side by side in the window; sets the frame-ready flag for the present step.
    void RenderFakeStereo(float dt);
    // KX_FAKE_STEREO=1 draws the headset's two eyes on the desktop: set exactly when it is "1",
    // the run draws with Vulkan and no headset session is active; kept when it is unset.
    void UpdateFakeStereoFlag();

    // Reads the level the options name into the scene; false (scene unchanged) when no level is
    // named, its file is missing or the loader refused it.
    bool LoadLevel();
    // Sets up the mod manager for the run's content folders (before every level load).
    void ResolveMods();
    // Tells every system that the scene's level begins, in a fixed order.
    void StartScene();
    // The live link (LiveLinkStep.cpp): listening in a developer's run of a level, the queued
    // edits once a frame, and the modelling tool's camera edit.
    void StartLiveLink();
    void UpdateLiveEdits(float dt);
    void ApplyCameraEdit(const nlohmann::json& message);
    // Puts the player's character at its spawn point (none in a level without a player, nor on a
    // dedicated server), standing, with the camera turned the spawn's way at the eyes.
    void RespawnPlayer();
    // The run's fixed camera (--camera): the free fly camera at the command line's place and
    // view. Nothing without one.
    void PlaceFixedCamera();

    // Right after the physics step: the ragdolls' tick, "on_got_up" for the characters that
    // stood up, and while hosting the get-up starts and the limp poses sent every 0.1 s.
    void UpdateGetUp(float dt);
    // The vehicles' head, tail and brake lamps after their lights switch and brakes.
    void UpdateVehicleLights();
    // The vehicles' steering wheels and handlebars turned with the steering; true when any was
    // posed (the world transforms then need refreshing).
    bool UpdateSteering();

    // Makes the run's script debugger (default state), which the application owns until its
    // shutdown, after the scripts have stopped.
    void CreateScriptDebugger();

    // Reads settings.json with the one-run overrides (start-up), and writes it back.
    void ReadSettings();
    void SaveSettings();

    // Frame timing: the smoothed step and the frame-rate limiter (returns the new deadline).
    float SmoothFrameTime(float raw);
    double LimitFrameRate(float fps);

    // ---- members, in construction order

    // Leading plain fields: the scripts' views, the desktop's stereo imitation.
    ScriptViews script_views{*this};      // script render targets, capture shots and their read-backs
    bool fake_stereo = false;
    double fake_stereo_ms = 0.0;
    int32_t fake_stereo_frames = 0;
    double fake_stereo_reported = -1.0;  // when the timing was last logged; below 0: not yet

    AppOptions options;
    Window window;
    InputMap input;
    std::filesystem::path settings_path;
    AccessibilitySettings accessibility;
    CameraRig camera_rig;
    DataLayers data_layers;
    Mods mods;

    // Mod settings fields.
    nlohmann::json mods_settings;             // "mods" of settings.json
    bool mods_download = true;                // "mods_download"
    std::filesystem::path content_root;
    bool mods_menu_open = false;

    WorldKeeper world_keeper{*this};      // data layers' states and the saved world
    Captions captions;
    std::unique_ptr<Narrator> narrator;       // made on first use
    std::unique_ptr<ScriptDebugger> script_debugger;   // made for --debug-port
    DeveloperTools dev_tools{*this};      // overlays, the Lua console, reloads, the crash offer

    Renderer renderer;
    Scene scene;
    PhysicsWorld physics;
    Ragdolls ragdolls;
    HitReactions hit_reactions;
    Navigation navigation;
    LiveLinkServer live_link;
    AudioSystem audio;
    ScriptSystem scripts;
    PlayerAvatar player;

    // The level's water: the ocean, the rivers and the query over both.
    Ocean ocean;
    Rivers rivers;
    Water water;
    WaterPlay water_play{*this};          // the ocean's grid and the river loops
    Weather weather;
    Ground ground;

    // A point that replaces the camera for plant bending while on.
    struct VegetationFocus {
        glm::vec3 position{0.0f};
        bool on = false;
    } vegetation_focus;

    Vegetation vegetation;
    Effects effects;
    Persistence persistence;

    Grapple grapple;
    Teleporters teleporters;
    AppTeleportWorld teleport_world{*this};

    // The level start's anchors by name.
    std::map<std::string, entt::entity> level_start_anchors;

    Camera camera;
    CameraModes camera_modes{*this};      // the camera's modes and what they keep
    GameContext context;
    LevelGrading grading;           // the level's live grading and exposure (Lua may change them)
    entt::entity aim_target = entt::null;   // the aim assist's target this frame
    bool subtitles_applied = true;  // the subtitles flag last handed to the speech system

    HudAndMenus menus{*this};             // the HUD, the pause menu and the loading screen

    // Run flags.
    bool test_run = false;
    bool paused = false;

    // Frame fields.
    int32_t frame_count = 0;
    bool fullscreen_keys_locked = false;
    double last_clock = 0.0;
    int32_t frame_counter = 0;
    float smooth_frame_time = 0.0f;
    float smooth_state[4] = {};
    bool started = true;

    PlayerPlay player_play{*this};        // the player's body and tools
    Breakables breakables;
    Damage damage;
    Crowds crowds;

    DestructionPlay destruction{*this};   // destruction after physics, shared between the players
    CrowdPlay crowd_play{*this};          // the crowd step and its shared state
    WorldStreaming streaming;
    LiveEdits live_edits;
    int32_t live_edit_counter = 0;
    Replay replay;
    Localisation localisation;
    Cinematics cinematics;
    FaceSpeech speech;
    Barks barks;
    std::map<std::string, std::string> level_start_map;
    CellLighting cell_lighting;
    CellLightingSet cell_lighting_set;   // what both renderers upload of cell_lighting
    ForestShadows forest_shadows;
    Plugins plugins;
    bool using_vulkan = false;
    vk::Context vk_context;                   // not started
    // The Vulkan renderer, made by the renderer choice when Vulkan draws, and GPU compute for hair
    // on its device (started after it, stopped before it); both empty otherwise.
    std::shared_ptr<vk::Renderer> vk_renderer;
    std::unique_ptr<GpuHairCompute> gpu_hair;

    // Run fields.
    bool run_flag_a = false;
    bool run_flag_b = false;
    std::vector<std::string> hud_items;

    RecordingReplay recording{*this};     // a script's recording and the replays' world hash
    InterfaceMedia ui_media{*this};       // the interface's fonts, pictures and videos
    std::unique_ptr<Splash> splash;
    int32_t splash_frames = 0;                // the splash goes once this passes 3
    Xr xr;
    XrPlay xr_play{*this};                    // VR play over the headset

    Network network;
    NetworkDamage damage_network{network, scene};   // the damage system's view of it
    ScriptNetObjects net_objects{scripts};          // what the host's announced objects are made with
    SharedWeather shared_weather;                   // the host's weather on every machine
    VoiceChat voice;
    NetPlay net_play{*this};              // identity, the host's mods, the players' ropes
    RunState run;                             // what the run derives and keeps
    StartWatch start_watch;                   // --timeout until the first frame
};

// The flashlight's brightness factor (0 to 1) at the game time: 0 when off or out of charge,
// flickering below 15 % of a full charge.
float FlashlightBrightness(const Flashlight& light, float time);

// The frame's hand-offs to the scripts: the connection's events (names the engine keeps to itself
// stay away from `on_net_message`) and the playing cinematic's events.
void HandNetEventsToScripts(Application& app, const std::vector<Network::Event>& events);
// The local player's state for the other players, rebuilt every frame from the player, its body,
// the camera and, while the VR body runs, the tracked hands.
Network::LocalState LocalStateOfFrame(Application& app);
void HandCinematicEventsToScripts(ScriptSystem& scripts, const std::vector<CinematicEvent>& events);
// The host's judgement of a network bot's "bot_shot" (its point "from" and "yaw" in degrees):
// the scripts' on_bot_shot hears what it hit.
void HandleBotShot(Application& app, int32_t sender, const nlohmann::json& payload);

} // namespace kx
