#pragma once
// The one object that owns every engine system of a run. The main function builds it once,
// calls Run with the final start-up options and destroys it when Run returns.
//
// The members are built in the order they are declared here and destroyed in reverse. No
// member's constructor refers to another member: pointers between members (the game
// context's system pointers, the renderers' links to level objects) are set by the run and
// the level start after the whole object exists. Nothing starts until Run, except what two
// member constructors hold for the process: the physics world's job threads and the
// network's transport library.
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <nlohmann/json.hpp>

#include "audio/AudioSystem.h"
#include "audio/VoiceChat.h"
#include "core/AppOptions.h"
#include "core/DestructionStep.h"
#include "core/LevelStart.h"
#include "script/GameContext.h"
#include "core/RunState.h"
#include "core/Splash.h"
#include "core/StartWatch.h"
#include "core/Window.h"
#include "devtools/LiveEdits.h"
#include "devtools/LiveLink.h"
#include "core/Recording.h"
#include "devtools/VideoEncoder.h"
#include "devtools/VideoPlayer.h"
#include "dist/CrashReports.h"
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
#include "core/HostModJoin.h"
#include "core/NetObjectMaker.h"
#include "core/SharedWeather.h"
#include "physics/Breakables.h"
#include "physics/Damage.h"
#include "core/DamageNetwork.h"
#include "physics/Grapple.h"
#include "core/RopeSending.h"
#include "physics/PhysicsWorld.h"
#include "physics/Ragdolls.h"
#include "render/GlScreenshot.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/Cinematics.h"
#include "scene/DataLayers.h"
#include "scene/Persistence.h"
#include "scene/Replay.h"
#include "scene/Scene.h"
#include "scene/Teleporters.h"
#include "core/TeleportWorldApp.h"
#include "scene/WorldStreaming.h"
#include "script/ScriptDebugger.h"
#include "script/ScriptSystem.h"
#include "ui/AccessibilitySettings.h"
#include "ui/Captions.h"
#include "ui/DevWindows.h"
#include "ui/Hud.h"
#include "ui/Localisation.h"
#include "ui/Narrator.h"
#include "vk/Context.h"
#include "scene/components/Transform.h"
#include "xr/Xr.h"
#include "core/XrPlay.h"

namespace kx {

namespace vk {
class Renderer;
}
class GpuHairCompute;

class Application {
public:
    // ---- plain field groups of the application's own bookkeeping

    // A capture on its way back from the GPU (OpenGL): its request and the pixel read.
    struct PendingReadback {
        uint64_t id = 0;
        PixelRead read;
    };
    struct ViewCapture {
        std::string path;
        int32_t width = 0;
        int32_t height = 0;
        int32_t view = 0;
    };
    // The interface's fonts: the interface scale the body size follows, the model viewer's huge
    // font, and the theme's font files read once each for the run (path to bytes, kept even
    // when they are no font, so a bad file warns once).
    struct UiFonts {
        float scale = 1.0f;
        void* huge = nullptr;
        std::map<std::string, std::vector<uint8_t>> theme_files;
    };
    // The previous run's crash report while it is offered, its upload (ok, the server's reply
    // or the error) and what the window says after it.
    struct CrashOffer {
        std::optional<CrashReport> report;
        std::shared_future<std::pair<bool, std::string>> upload;
        std::string result;
        std::string address;
    };

    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The player body shows nothing but the camera (no body model, no level avatar).
    bool PlayerBodyCameraOnly() const;

    // ---- the player body's aiming arm (core/PlayerFrame.cpp), after the seated bodies
    // The arm's weight follows player_aim (the scripts read it back); while it is raised and the
    // body shows, the right arm points where the view's ray meets the world.
    void AimPlayerArm(float dt);


    // Runs the engine with the start-up options and returns the process exit code: 0 after a
    // run that ended as asked, 1 after a fatal start-up failure, 2 (kRunFailedExitCode) after a
    // test run that timed out or a screenshot run that wrote no picture.
    int Run(const AppOptions& options);

    // One frame of the engine, its phases in their fixed order (main thread).
    void Frame();
    // The model viewer's whole run (ModelViewer.cpp): its own loop until the window closes.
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
    // The world's state in 64 bits for replays: the game time, the player's and the camera's pose
    // and every dynamic body's.
    uint64_t WorldHash() const;
    // Finishes every pending OpenGL capture whose copy is done, in the order they were started:
    // each becomes a CapturePicture of the game context ("could not read the picture back" when
    // its wait failed or its buffer couldn't be read). Never waits.
    void ReadBackFrame();
    // The loading screen while it is shown, once a frame in "HUD and menus" after the menus: the
    // fitted picture, the progress over the streaming cells, the bar and the text, and its count
    // of frames drawn (a level change waits for two); it goes by itself once drawn more than 10
    // times with nothing left to load, unless it holds.
    void DrawLoadingScreen();
    // After a level start that left cells around the start point to the updates: the loading
    // screen shows (its own text when no level change set one up) with the progress over them.
    void ShowCellsStillLoading();
    // ---- the HUD and the pause menu ("HUD and menus")
    // The HUD's layers, the captions, the fade, the pause menu while paused, then the narration.
    // A --screenshot run's picture keeps a playing cinematic's letterbox: the bars are part of the
    // cinematic's picture, not of the interface.
    void DrawCinematicBars();
    void DrawMenus();
    void DrawCrosshair(float x, float y, bool highlight);
    void NarrateInterface();
    // The "Paused" window and its pages; each change goes straight into the system that owns it.
    void DrawPauseMenu();
    void DrawAccessibilityPage();
    void DrawModsPage();
    // A level context's rebinding table (context 1 and up), with the menu button's size.
    void DrawInputBindings(int32_t context_index, float button_width, float button_height);
    // Draws the first queued capture shot: a CapturePicture of the window's size, or the error
    // its id gets ("no window to draw at", "the GPU wasn't ready", "not with HDR output", "the
    // window changed size"; OpenGL's read-back may give "could not read the picture back").
    void RenderViewShot();
    // Draws every due script render target and its waiting captures, before the main view: with
    // Vulkan each in a GPU frame of its own, with OpenGL into the target's framebuffer, its
    // pictures read back asynchronously (ReadBackFrame completes them).
    void RenderTargets(float dt);
    // One target's drawing with RenderToTarget; `ids` get copies of its picture or an error.
    void DrawRenderTarget(RenderTargetView& target, const Camera& view, const std::shared_ptr<Texture>& texture,
                          const ShotLook& look, const std::vector<int64_t>& ids,
                          bool visibilityChanged);
    // The two renderers' halves of DrawRenderTarget and RenderViewShot.
    void DrawRenderTargetVulkan(RenderTargetView& target, const Camera& view, const std::shared_ptr<Texture>& texture,
                                const std::vector<int64_t>& ids, bool visibilityChanged);
    void DrawRenderTargetOpenGl(RenderTargetView& target, const Camera& view, const std::shared_ptr<Texture>& texture,
                                const std::vector<int64_t>& ids, bool visibilityChanged);
    const char* DrawViewShotVulkan(const ViewShot& shot, const Camera& view);
    void DrawViewShotOpenGl(const ViewShot& shot, const Camera& view);
    // The main view's exposure multiplier the render targets' screens make up for.
    float MainViewExposure();
    // The interface's fonts into its atlas (body, large and title sizes, the theme's and the
    // language's fonts).
    void LoadUiFonts();
    // The atlas and its GPU texture made again (the language's or the theme's fonts changed):
    // "Fonts rebuilt: %d x %d atlas".
    void RebuildFonts();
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
    // The player's lasting network identity (NetworkRole.cpp).
    std::string PlayerId() const;
    // Joining a host with other mods (HostModSteps.cpp): the comparison on "connected", the
    // transfer messages, the fetch's end every frame, and the rejoin at the next level start.
    void CheckHostMods();
    void SendModToPlayer(const std::string& name, const nlohmann::json& payload, int32_t from);
    void ReceiveHostMods();
    void RejoinHostAfterReload();
    // The host's mod list in the shared state, whenever it differs.
    void PublishHostMods();
    // The run's fixed camera (--camera): the free fly camera at the command line's place and
    // view. Nothing without one.
    void PlaceFixedCamera();
    // Data layers (LayerStep.cpp): the level start's saved states, the spawn hook that builds a
    // layer's objects, and the per-frame step that follows the host or the bindings, carries the
    // states out, shares, announces and saves them.
    void LoadSavedLayers();
    void SpawnLayerObjects(const std::string& layer);
    void UpdateLayers(float dt);
    // Persistence (PersistenceStep.cpp): the level's object ids and its world file at level
    // start, the players and saves every frame, a leaving player's file, the world of the level
    // being left, and the end of the run.
    void RestorePersistedWorld();
    void UpdatePersistence(float dt);
    void SaveLeavingPlayer(int32_t player);
    void SaveWorldBeforeLevelChange();
    void ShutdownPersistence();
    // Where a carried body is pulled to: two metres along the view from the player's eyes.
    glm::vec3 CarryPoint() const;
    // The tool hand's carry point: the tracked hand pushed out of the body, below the hand.
    glm::vec3 VrHandCarryPoint(int32_t hand) const;
    // Half the widest horizontal extent of the player body's meshes (its world scale applied),
    // 0.05 to 1 m; 0.25 m without a body or a mesh.
    float PlayerBodyRadius() const;

    // ---- the player's tools, after the environment's update
    // What the player aims at (the focused entity) and its prompt; using a scripted object,
    // picking up, dropping and throwing bodies.
    void UpdatePickUp();
    // Whether the entity (or an ancestor within 16 links) has a script that offers a prompt, or
    // is a grabbable dynamic body of at most 150 kg.
    bool CanInteract(entt::entity e);
    // The flashlight: its switch, its battery and flicker, and the spot light in front of the
    // player (made the first frame it is lit).
    void UpdateFlashlight(float dt);
    // The frame's water steps, after the animation and before physics: the ocean's waves and its
    // grid entity around the camera, then the rivers, the published water and the river loops.
    void UpdateOcean(float dt);
    void UpdateRiverSounds(float dt);
    // A river loop at `volume`: (re)started and panned above the silence threshold, else stopped.
    void ApplyLoopVolume(int32_t voice, float volume, float pan);
    // The grapple's input (hold to swing, jump to let go with a hop) and the rope's start point.
    // The hook flies on with the frame time even while the player's input is not taken.
    void UpdateGrapple(float dt, bool input_allowed = true);
    // Where the rope leaves the player: the grapple's VR hand, the body's right hand, or the eyes.
    glm::vec3 GrappleRopeStart() const;
    // The other players' grapple ropes, and this player's sent to them.
    void UpdateRemoteRopes(float dt);
    void ShowRemoteRopes(const std::vector<NetPlayer>& players);
    void DestroyRemoteRopes();

    // ---- the player's body
    // Makes the level's body: the level's own player model, else the default body from the
    // assets folder, else the shared orange capsule on the player entity.
    void SpawnPlayerAvatar();
    // Puts the model at the path on the player (an empty path gives the level's body back);
    // false, with the level's body kept, when it can't be read or worn.
    bool LoadPlayerBody(const std::string& path);
    // Finds the arms, the neck, the eye height and the own materials of the body under `body`.
    void RigPlayerBody(entt::entity body);
    // The clip set of the body under `entity` (every clip of the scene with `all_clips`).
    // `missing` gets the names of the map that no clip has, `available` the candidates sorted.
    BodyClips BodyClipsOf(entt::entity entity, const BodyClipMap& map, float walk_speed, float run_speed,
                          float sprint_speed, bool all_clips, std::vector<std::string>* missing = nullptr,
                          std::vector<std::string>* available = nullptr);
    // Turns and places the body after the physics step, hides what the first-person camera must
    // not see and plays its locomotion clip.
    void UpdatePlayerMotion(float dt);
    // Right after the physics step: the ragdolls' tick, "on_got_up" for the characters that
    // stood up, and while hosting the get-up starts and the limp poses sent every 0.1 s.
    void UpdateGetUp(float dt);
    // The crowd step (after the ragdolls'): the players as threats, the crowds' update and the
    // shared crowd state of multiplayer games. Nothing while no crowd group exists.
    void UpdateCrowds(float dt);
    // A threat at a player's position this frame, its velocity from the id's last position.
    void AddCrowdThreat(int32_t id, const glm::vec3& position, float dt);
    // The vehicles' head, tail and brake lamps after their lights switch and brakes.
    void UpdateVehicleLights();
    // The vehicles' steering wheels and handlebars turned with the steering; true when any was
    // posed (the world transforms then need refreshing).
    bool UpdateSteering();

    // ---- destruction after physics (core/DestructionStep.cpp)
    // Once a frame after the physics step: the scripts' breaks, the network's breaks, the
    // scripts' unbreaks and structure requests, the collisions to the scripts, the contacts to
    // the damage pass and the breakables, then the shared breakage and structure states.
    void UpdateDestruction();
    // The network is connected and the entity is replicated.
    bool IsNetShared(entt::entity e) const;
    // This machine decides breakage: not connected, or the host.
    bool IsDestructionAuthority() const;
    // Tells the players the object broke, and sets its "bk:" state.
    void AnnounceBreak(entt::entity e, const glm::vec3& point, float strength);
    // Applies a structure request (kill and sleep fields on every machine), or sends a client's
    // other requests to the host as "__st_req".
    void HandleStructureRequest(const DestructionRequest& request, bool authority);
    // A client's "__st_req" on the host: checked, then queued for the next destruction step.
    void TakeStructureRequestMessage(int32_t sender, const nlohmann::json& payload);
    // At level start, after the level's bodies: the last level's records go and the pieces of
    // whole objects are hidden.
    void StartDestructionLevel();
    // Registers the handler of the host's "dmg" object events: a connected client applies each
    // delta (dents, parts, health) as it comes, as a late joiner applies the stored state.
    void InstallDamageEvents();

    // Makes the run's script debugger (default state), which the application owns until its
    // shutdown, after the scripts have stopped.
    void CreateScriptDebugger();
    // ---- the camera's modes (core/CameraModes.cpp)
    // The vehicle the player drives or rides: the scripts' seat while the player's collision is
    // off, when it is a live vehicle; the null entity otherwise.
    entt::entity DrivenVehicle() const;
    // Late in the frame: the level's cameras join the rig, the rig hears the player's state and a
    // hard landing, then moves the camera unless something else holds it. True when the rig's
    // view is more than 0.5 m away from the player's own (the body then shows).
    bool UpdateCamera(float dt);
    // Before the player's input: the camera goes back to the player's own pose from what the rig
    // wrote last frame, once, so the rig's shake and placement never stay in the player's view.
    void ApplyCameraCorrection();
    // The playing cinematic's cut in force poses its own camera in the rig, above every other;
    // without one the rig goes back to its own cameras.
    void ApplyCinematicCamera();
    // A camera mounted on an entity (camera.mount): placed by it, looked round, shaken.
    void UpdateMountedCamera(float gdt);

    // ---- developer tools (core/DevOverlays.cpp, DevConsole.cpp, DevReload.cpp, CrashOffer.cpp)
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

    // Reads settings.json with the one-run overrides (start-up), and writes it back.
    void ReadSettings();
    void SaveSettings();

private:
    // The pause menu's parts and the HUD's frame record.
    bool MenuButton(std::string_view label);
    void DrawSettingsSection();
    void DrawControls();
    void FillHudFrame(ui::HudFrame& frame);

    // The destruction step's parts.
    struct DestructionQueues {
        std::vector<BreakRequest> breaks;
        std::vector<entt::entity> unbreaks;
        std::vector<DestructionRequest> requests;
    };
    DestructionQueues TakeDestructionQueues();
    void CarryOutBreaks(const std::vector<BreakRequest>& breaks, BreakableEvents& events, float t);
    void CarryOutNetworkBreaks(BreakableEvents& events, float t);
    void CarryOutUnbreaks(const std::vector<entt::entity>& unbreaks, BreakableEvents& events);
    void ApplyStructureRequest(const DestructionRequest& request);
    void ShareDestructionState(BreakableEvents& events, float t);
    void FollowHostStructures(BreakableEvents& events, float t, const std::function<bool(entt::entity)>& shared_name);
    void FollowHostBreakables(BreakableEvents& events, float t);
    void RebuildChangedGround();

public:

    // Frame timing: the smoothed step and the frame-rate limiter (returns the new deadline).
    float SmoothFrameTime(float raw);
    double LimitFrameRate(float fps);

    // ---- members, in construction order

    // Leading plain fields.
    float target_exposure = 1.0f;           // of script render targets under auto exposure
    int32_t target_exposure_passes = 1000;  // read again once this passes 10
    int32_t target_pass_index = 0;
    std::vector<PendingReadback> pending_readbacks;
    ViewCapture view_capture;
    bool fake_stereo = false;
    double fake_stereo_ms = 0.0;
    int32_t fake_stereo_frames = 0;
    double fake_stereo_reported = -1.0;  // when the timing was last logged; below 0: not yet
    UiFonts ui_fonts;

    AppOptions options;
    Window window;
    InputMap input;
    std::filesystem::path settings_path;
    AccessibilitySettings accessibility;
    CameraRig camera_rig;
    DataLayers data_layers;
    std::string layers_host_text;        // the host's states last applied on a client + "#" + count
    uint32_t layers_shared_count = 0;    // the layers' count + 1 when the host last shared them
    std::shared_ptr<PreparedGltf> layer_level_model;   // the level file, prepared for layer spawns
    Mods mods;

    // Mod settings fields.
    nlohmann::json mods_settings;             // "mods" of settings.json
    bool mods_download = true;                // "mods_download"
    std::filesystem::path content_root;
    bool mods_menu_open = false;
    std::vector<std::string> host_mods;
    std::unique_ptr<HostModJoin> host_mod_join;   // made on first use
    bool rejoin_host = false;                     // leave, reload, then join the host again
    std::string saved_layers_level;
    bool saved_layers_loaded = false;
    bool saved_layers_dirty = false;

    Captions captions;
    std::unique_ptr<Narrator> narrator;       // made on first use
    std::unique_ptr<ScriptDebugger> script_debugger;   // made for --debug-port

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

    // The level's water: the ocean, the rivers and the query over both, the "Ocean" entity that
    // draws the waves around the camera, and the two river loops.
    Ocean ocean;
    Rivers rivers;
    Water water;
    double ocean_clock = 0.0;            // seconds of frame time handed to the ocean
    entt::entity ocean_entity = entt::null;
    float ocean_mesh_size = 0.0f;        // the half-size the grid was built with
    int32_t calm_voice = -1, rapids_voice = -1;
    float calm_level = 0.0f, rapids_level = 0.0f;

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

    // Network bookkeeping.
    float net_send_timer = 0.0f;
    float ragdoll_pose_timer = 0.0f;                 // since the last limp poses were sent
    std::set<entt::entity> ragdoll_settled_sent;     // settled poses already sent
    uint32_t net_sequence = 0;

    Grapple grapple;
    Teleporters teleporters;
    AppTeleportWorld teleport_world{*this};

    // Grapple step state and a map of the level start.
    float grapple_cooldown = 0.0f;
    bool grapple_was_down = false;
    bool grapple_held = false;      // fired by the player's grapple action and not let go since
    std::vector<glm::vec3> grapple_rope_points;     // this player's rope this frame (hook first)
    RopeSendRule rope_sending;
    std::map<int32_t, RopeLine> remote_ropes;       // a player's id to its rope visual
    std::map<std::string, entt::entity> level_start_anchors;

    Camera camera;
    // What the camera's steps keep between frames: the rig's pending correction (the camera's
    // values before the rig ran and what it wrote), the player's fastest fall since it last
    // stood, whether the rig's view is away from the player's eyes, and the mounted camera's
    // look (the mount last seen, the look's yaw and pitch offsets in degrees, the idle time).
    struct CameraValues {
        glm::vec3 position{0.0f};
        float yaw = 0.0f, pitch = 0.0f, roll = 0.0f, fov_extra = 0.0f;
    };
    struct CameraModeState {
        bool correction_pending = false;
        CameraValues before, after;
        float fall_speed = 0.0f;
        bool away = false;
        entt::entity mount = entt::null;
        float mount_yaw = 0.0f, mount_pitch = 0.0f, mount_idle = 0.0f;
        int32_t cinematic_camera = 0;   // the playing cinematic's camera in the rig; 0: none
    } camera_modes;
    GameContext context;
    LevelGrading grading;           // the level's live grading and exposure (Lua may change them)
    entt::entity aim_target = entt::null;   // the aim assist's target this frame
    entt::entity focused_entity = entt::null;   // what the player aims at to use or pick up
    bool subtitles_applied = true;  // the subtitles flag last handed to the speech system

    // The pause menu's own state (none of it saved) and the HUD's.
    struct PauseMenuState {
        bool settings_open = false;
        bool accessibility_open = false;
        bool pad_capture = false;               // the running capture is of the pad column
        ui::ScreenRect window_rect;             // where the menu lies this frame; the developer
                                                // windows keep off it (empty while closed)
    } pause_menu;
    struct HudState {
        ui::HudFrame frame;                     // reused every frame
        bool player_controls_on = true;
        bool pointer_on_panel = false;          // a VR controller points at the menu panel
        bool entry_limit_warned = false;
        std::string last_spoken_subtitle;
    } hud;

    // Run flags.
    bool stats_overlay = true;      // F1
    bool profiler_overlay = false;  // F2
    bool test_run = false;
    bool paused = false;

    CrashOffer crash_offer;

    // Frame fields, then the player body.
    int32_t frame_count = 0;
    bool fullscreen_keys_locked = false;
    double last_clock = 0.0;
    int32_t frame_counter = 0;
    float smooth_frame_time = 0.0f;
    float smooth_state[4] = {};
    bool started = true;
    float level_check_timer = 0.0f;
    int64_t level_write_time = 0;
    std::string notice;
    float notice_time = 0.0f;
    // The player's visible body: the avatar entity showing it now and the one the level start
    // made (a worn body replaces it and can give it back), the worn model's path, the speeds at
    // which its walk, run and sprint clips match the ground (and the level body's copy), its clips,
    // the way it faces, its rig (arms left then right as upper arm, forearm, hand; the neck; the
    // eye height measured on its head, 0 when unknown; whether it is skinned), the neck's scale
    // while the head is hidden, its own material copies with their double-sided flags, and what
    // the motion update keeps between frames.
    struct PlayerBody {
        entt::entity avatar = entt::null;
        entt::entity level_avatar = entt::null;
        std::string worn_path;
        float walk_speed = 1.4f;
        float run_speed = 2.6f;
        float sprint_speed = 0.0f;
        float saved_walk_speed = 1.4f;
        float saved_run_speed = 2.6f;
        float saved_sprint_speed = 0.0f;
        BodyClips clips;
        float facing_yaw = -90.0f;
        float aim_weight = 0.0f;                // the right arm's aim, 0 to 1
        entt::entity arms[2][3] = {{entt::null, entt::null, entt::null}, {entt::null, entt::null, entt::null}};
        entt::entity neck = entt::null;
        float eye_height = 0.0f;
        bool rigged = false;
        bool head_hidden = false;
        glm::vec3 neck_scale{1.0f};
        std::vector<std::shared_ptr<Material>> materials;
        std::vector<bool> material_double_sided;
        std::vector<entt::entity> meshes;       // every mesh of the body's tree, found by the rig
        bool visible = false;
        float airborne_time = 0.0f;
        const std::string* playing = nullptr;   // the clip playing now: one of `clips`' names
        float playing_rate = 0.0f;
    } player_body;

    Breakables breakables;
    Damage damage;
    Crowds crowds;

    // Destruction bookkeeping.
    float structure_check_time = 0.0f;              // a client's next look at the host's states
    ClientRequestGate client_request_gate;          // the host's check of clients' requests
    std::set<std::string> warned_shared_structure_names;
    bool warned_destruction_values = false;

    // Crowd bookkeeping.
    float crowd_send_timer = 0.0f;
    std::unordered_map<int32_t, glm::vec3> player_last_position;    // by player id; -1 the local one
    int32_t crowd_counter = 0;
    std::set<uint32_t> crowd_players;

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

    // Run and interface media fields.
    bool run_flag_a = false;
    bool run_flag_b = false;
    std::vector<std::string> hud_items;
    // The interface's pictures and videos by file (ui.image, ui.video, the loading screen): their
    // textures, kept while drawn, and the textures retired until no frame in flight uses them.
    struct UiTexture {
        std::shared_ptr<Texture> texture;   // OpenGL
        std::shared_ptr<void> image;        // Vulkan: the image, freed (and forgotten by the interface) with its last holder
        uint64_t interface_id = 0;          // Vulkan: the id the interface draws it by
        int32_t width = 0, height = 0;      // as uploaded
        bool Held() const { return texture || image; }
    };
    struct UiImageEntry {
        UiTexture texture;
        int32_t source_width = 0, source_height = 0;   // as decoded, before any halving
        double last_use = 0.0;
        double failed_at = -1.0;                        // -1: none
    };
    struct UiVideoEntry {
        UiTexture texture;                     // the newest frame
        std::unique_ptr<VideoPlayer> player;   // none when the file didn't open
        double last_use = 0.0;
    };
    std::map<std::string, UiImageEntry> ui_images;
    std::map<std::string, UiVideoEntry> ui_videos;
    std::vector<std::pair<UiTexture, uint64_t>> retired_ui_textures;   // with the frame they went
    uint64_t ui_image_frames = 0;                                      // "HUD and menus" phases
    // The bodies of the run's image and video hooks: the texture to draw (0: none) and the
    // picture's own size; the frame's upkeep; forgetting one picture; freeing them all.
    uint64_t LoadUiImage(const std::string& path, int32_t& width, int32_t& height);
    uint64_t PlayUiVideo(const std::string& path, bool loop, int32_t& width, int32_t& height, bool& finished);
    void UpdateUiImageCache();
    void TakeVideoFrame(UiVideoEntry& entry);
    // An interface texture of RGBA pixels on the renderer that draws (none without one).
    UiTexture MakeUiTexture(const uint8_t* rgba, int32_t width, int32_t height);
    bool DrawsUiTextures() const;
    void RetireUiImage(const std::string& path);
    // Every interface picture released (before the interface's back ends stop).
    void ReleaseUiTextures();

    // A script's recording: the recorder of the one running (none between recordings) and its
    // counters. UpdateRecording runs once a frame after the audio; the frame loop hands the
    // presented picture to AddRecordingFrames when recorder_state asks for it.
    std::unique_ptr<VideoEncoder> recorder;
    RecorderState recorder_state;
    void UpdateRecording(float dt);
    void AddRecordingFrames(const uint8_t* rgb, int32_t width, int32_t height, bool topDown, int32_t repeat);
    void TopUpRecordingAudio();
    std::unique_ptr<Splash> splash;
    int32_t splash_frames = 0;                // the splash goes once this passes 3
    Xr xr;
    XrPlay xr_play{*this};                    // VR play over the headset

    Network network;
    NetworkDamage damage_network{network, scene};   // the damage system's view of it
    ScriptNetObjects net_objects{scripts};          // what the host's announced objects are made with
    SharedWeather shared_weather;                   // the host's weather on every machine
    VoiceChat voice;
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
