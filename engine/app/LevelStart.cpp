// The start of a level: every system hears of the new level in one fixed order.
#include "app/LevelStart.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include <glm/geometric.hpp>
#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "app/CellLightingMirror.h"
#include "base/Files.h"
#include "app/FramePicture.h"
#include "base/JobPool.h"
#include "base/Log.h"
#include "gameplay/LightProbes.h"
#include "gameplay/Navigation.h"
#include "vk/Renderer.h"

namespace kx {

namespace fs = std::filesystem;

void AimCamera(Camera& camera, const glm::vec3& position, const glm::vec3& target) {
    camera.position = position;
    const glm::vec3 d = target - position;
    const float length = glm::length(d);
    if (!(length > 0.00001f)) return;
    const glm::vec3 n = d / length;
    camera.pitch = glm::degrees(std::asin(std::clamp(n.y, -1.0f, 1.0f)));
    camera.yaw = std::fabs(n.y) >= 0.9999f ? -90.0f : glm::degrees(std::atan2(n.z, n.x));
}

void ResetMovementOptions(GameContext& context, bool developerRun, const WorldSettings& level) {
    context.movement = PlayerMovement{};
    PlayerOptions& o = context.player_options;
    o.respawn_key = true;
    o.carrying = true;
    o.fly = developerRun;
    o.crouch = true;
    o.flight = level.flight;
    o.flight_speed = std::max(0.5f, level.flight_speed);
    o.flight_boost = std::max(1.0f, level.flight_boost);
    o.climb = level.climb;
    o.glide = level.glide;
    context.crouch_request = false;
    context.flight_request = -1;
}

glm::vec3 SpacedSpawn(const SpawnPlace& spawn, int32_t player_id) {
    const float distance = static_cast<float>(player_id - 1) * 1.2f;
    const float yaw = spawn.yaw * 0.017453292f;
    return spawn.position + glm::vec3(-std::sin(yaw) * distance, 0.0f, std::cos(yaw) * distance);
}

void ResetFlashlight(Flashlight& flashlight, const WorldSettings& level) {
    flashlight = Flashlight{};
    flashlight.allowed = level.flashlight;
    flashlight.intensity = level.flashlight_intensity;
    flashlight.cone = std::clamp(level.flashlight_angle, 2.0f, 170.0f);
    flashlight.range = level.flashlight_range;
    if (level.flashlight_battery > 0.0f) flashlight.battery = flashlight.battery_capacity = level.flashlight_battery;
}

namespace {

// An entity's world position, and the yaw of its local +Y axis when that axis isn't upright.
bool PlaceOf(const Scene& scene, entt::entity e, SpawnPlace& out) {
    if (!scene.registry.valid(e)) return false;
    const glm::mat4 world = scene.WorldMatrix(e);
    out.position = glm::vec3(world[3]);
    const glm::vec3 axis(world[1]);
    out.yaw = std::fabs(axis.z) + std::fabs(axis.x) > 0.001f ? glm::degrees(std::atan2(axis.z, axis.x)) : -90.0f;
    return true;
}

} // namespace

SpawnPlace ChooseSpawnPlace(const Scene& scene, const GameContext& context, float cameraYaw) {
    SpawnPlace place;
    if (context.spawn_position_set) {
        place.position = context.spawn_position;
        place.yaw = cameraYaw;
        return place;
    }
    if (!context.spawn_name.empty() && PlaceOf(scene, scene.FindEntity(context.spawn_name), place)) return place;
    for (entt::entity e : scene.registry.view<PlayerStart>())
        if (PlaceOf(scene, e, place)) return place;
    return SpawnPlace{};
}

namespace {

// Where other players' look files may come from: the game's folder, the active mods' folders and
// the engine's assets. A level run without a game has no game folder: only the level's own
// neighbourhood bounds it then.
std::vector<std::string> LookFolders(const Application& app) {
    std::vector<std::string> folders;
    if (app.options.game_folder.empty()) return folders;
    folders.push_back(app.options.game_folder);
    for (const ModRecord* mod : app.mods.Active()) folders.push_back(PathToUtf8(mod->folder));
    if (!AssetsFolder.empty()) folders.push_back(AssetsFolder);
    return folders;
}

// Streaming starts around the level's camera when it places one in a level without a player,
// else around the spawn point; the cells' lighting follows the loaded cells.
void StartStreamingAndCellLighting(Application& app) {
    const WorldSettings& level = app.scene.environment;
    glm::vec3 start = ChooseSpawnPlace(app.scene, app.context, app.camera.yaw).position;
    if (level.camera_set && !level.player) start = level.camera_position;
    app.streaming.Start(app.scene, start);
    app.cell_lighting.Start(level);
    app.cell_lighting.Update(level, app.streaming.LoadedCells(), static_cast<int32_t>(level.stream_cells.size()));
    MirrorCellLighting(app.cell_lighting, app.cell_lighting_set);
    app.renderer.cell_lighting = &app.cell_lighting_set;
    if (app.vk_renderer) app.vk_renderer->cellLighting = &app.cell_lighting_set;
}

// Per-level records, the camera rig and the camera's effects.
void ResetLevelRecords(Application& app) {
    app.context.free_camera = false;
    app.context.camera_anchor = entt::null;
    app.context.camera_follow = entt::null;
    app.context.player_seat = entt::null;
    app.context.camera_mount = CameraMount{};
    app.context.camera_attachments.clear();
    app.context.kick_pitch_total = app.context.kick_yaw_total = 0.0f;
    app.camera_rig.Clear();
    app.camera_modes.cinematic_camera = 0;
    app.camera_modes.correction_pending = false;
    app.context.held_entity = entt::null;
    app.context.looked_at = app.player_play.focused_entity = entt::null;
    app.context.interaction_prompt.clear();
    app.player_play.grapple_held = false;
    app.xr_play.vr_grapple = XrPlay::VrGrappleHands{};
    app.xr_play.vr_climb = XrPlay::VrClimbState{};
    app.net_play.grapple_rope_points.clear();
    app.net_play.rope_sending.Reset();
    app.net_play.remote_ropes.clear();   // their entities went with the last level
    app.context.control_hints.clear();
    app.context.hands[0] = app.context.hands[1] = HandHold{};
    app.context.show_player_body = true;
    app.context.scripted_move = false;
    app.camera.roll = 0.0f;
    app.camera.fov_extra = 0.0f;
    app.teleporters.Reset(app.context);
    app.teleporters.Bind(app.scene, &app.teleport_world);
    DropScriptCaptures(app.context, app.renderer.readback_request);
}

// Per-level water: the ocean clock starts again, the old level's "Ocean" entity went with its
// scene, and the rivers are found again on the first frames; the level's water is handed to
// the context, the physics world and both renderers at once, so that scripts started with the
// level already see it.
void StartLevelWater(Application& app) {
    app.water_play.ocean_clock = 0.0;
    app.ocean.last_time = -1.0;   // the level's first frame has dt 0, never below
    app.water_play.ocean_entity = entt::null;
    app.ocean.on = app.scene.environment.ocean;
    app.ocean.level = app.scene.environment.ocean_level;
    app.water.ocean = &app.ocean;
    app.water.rivers = &app.rivers;
    app.context.ocean = &app.ocean;
    app.context.water = &app.water;
    app.renderer.ocean = &app.ocean;
    app.renderer.vegetation = &app.vegetation;
    if (app.vk_renderer) {
        app.vk_renderer->ocean = &app.ocean;
        app.vk_renderer->vegetation = &app.vegetation;
    }
    app.rivers = Rivers{};
    app.scene.UpdateWorldTransforms();
    app.rivers.Sync(app.scene);
    app.physics.water = app.water.Any() ? &app.water : nullptr;
}

// The level's sound, then the weather, then the level's grading and exposure (the scripts may
// change them later); the ground, the vegetation, the barks and the effects start afresh.
void StartLevelSystems(Application& app) {
    app.audio.StartLevel(app.scene);
    app.weather.game_folder = app.options.game_folder;
    app.weather.Start(app.scene);
    app.renderer.weather = &app.weather;
    app.grading = GradingOf(app.scene.environment);
    app.ground.Reset();
    app.renderer.tracks = &app.ground;
    app.vegetation.Reset();
    app.speech.ResetForScene();
    app.barks.Reset();
    ResetEffects(app.effects);
    app.context.effects = &app.effects;
}

// Strings: a level folder's strings.json is read the first time the folder is seen, then the
// level's own table; the folder's "fonts" hold the game's fonts.
// (A level named by a bare file name has its folder in the absolute level path.)
void LoadLevelStrings(Application& app) {
    std::string levelFolder = app.scene.level_folder;
    if (levelFolder.empty() && !app.context.level_path.empty())
        levelFolder = PathToUtf8(fs::u8path(app.context.level_path).parent_path());
    const std::string fontFolder = levelFolder.empty() ? std::string() : PathToUtf8(fs::u8path(levelFolder) / "fonts");
    if (!levelFolder.empty() && app.run.string_folders.insert(levelFolder).second)
        app.localisation.LoadFile(PathToUtf8(fs::u8path(levelFolder) / "strings.json"), fontFolder);
    if (!app.scene.string_table.empty()) app.localisation.LoadStrings(app.scene.string_table, fontFolder);
}

void BuildNavigation(Application& app) {
    glm::vec3 lo(-1e30f), hi(1e30f);
    if (!app.streaming.Bounds(lo, hi)) {
        app.navigation.Build(app.scene);
        return;
    }
    const WorldStreaming& streaming = app.streaming;
    app.navigation.Build(app.scene, &lo, &hi, [&streaming](const glm::vec3& min, const glm::vec3& max) {
        return streaming.CellAt(min, max).found;
    });
}

// The navigation mesh, built on the job pool from a thread of its own while this one readies
// OpenGL's first frame: the interface's glyphs (only this thread may touch the interface
// library) and the screen targets (only it holds the window's context). The pool's workers
// build the mesh either way; this thread would be one of them.
void BuildNavigationBesideFirstFrame(Application& app) {
    if (app.GlyphsWantedBeforeFirstFrame()) {
        JobPool::RunBeside([&app] { BuildNavigation(app); }, [&app] { app.ReadyFirstFrame(); });
        return;
    }
    // Vulkan's shared mesh buffers are made, their pages with them, while the navigation is built.
    if (app.vk_renderer) {
        JobPool::RunBeside([&app] { BuildNavigation(app); }, [&app] { app.vk_renderer->ReserveLevelGeometry(app.scene); });
        return;
    }
    BuildNavigation(app);
}

// Scripts stop, the live link's pending work goes, a new level number and the level's absolute
// path.
void LeaveLastLevel(Application& app) {
    app.scripts.Stop();
    app.live_edits.DropPending();
    ++app.run.level_sequence;
    app.UpdateFakeStereoFlag();
    const std::string& path = app.options.level;
    app.context.level_path.clear();
    if (path.empty()) return;
    std::error_code ec;
    const fs::path full = fs::absolute(path, ec);
    app.context.level_path = (ec ? fs::path(path) : full.lexically_normal()).string();
}

// The level's seed from the replay (recorded, or the recorded one with its game time on
// playback); a fixed one in a screenshot run that neither records nor plays, so that two runs of
// a level draw the same random numbers and give the same picture.
void SeedLevelRandom(Application& app) {
    constexpr int32_t kScreenshotSeed = 20240613;
    GameContext& context = app.context;
    const bool replayed = app.replay.mode != kReplayOff;
    int32_t seed = app.replay.OnLevelStart(context.level_path, context.game_state, context.game_time);
    if (!replayed && app.run.screenshot_mode) seed = kScreenshotSeed;
    context.level_seed = seed;
    std::srand(static_cast<unsigned>(seed));
    SeedRandom(static_cast<uint32_t>(seed));
}

// The level's grapple settings, then the grapple itself at rest with its rope line.
void StartGrapple(Application& app, const WorldSettings& level) {
    app.grapple.TakeSettings(level.grapple);
    app.grapple.Create(app.scene, app.physics, [&app](const std::string& sound, float volume, const glm::vec3& at) {
        app.audio.PlayAt(sound, volume, at, kBusEffects, PlayOptions{});
    }, app.options.game_folder);
}

// The player entity, the avatar's view and flight, and the player's body (the level's, then the
// one a script asked for in an earlier level).
void CreatePlayer(Application& app, const WorldSettings& level) {
    app.context.player_entity = app.scene.CreateEntity("Player", Transform{});
    PlayerAvatar& player = app.player;
    player.in_flight = false;
    player.third_person = level.third_person && !player.view_locked;
    player.view_switch = level.view_switch;
    app.player_play.player_body.level_avatar = entt::null;
    app.player_play.player_body.worn_path.clear();
    app.player_play.SpawnPlayerAvatar();
    app.player_play.player_body.level_avatar = app.player_play.player_body.avatar;
    if (!app.context.body_model.empty()) app.player_play.LoadPlayerBody(app.context.body_model);
}

void ApplyLevelOcclusion(Renderer& renderer, const WorldSettings& level) {
    if (level.occlusion == LevelOcclusion::Unset) return;
    renderer.occlusion = level.occlusion != LevelOcclusion::Off;
    renderer.occlusion_auto = level.occlusion == LevelOcclusion::Auto;
}

// The renderers drop the last level's data; both read the level's and the cells' probe files.
void RenderersNewLevel(Application& app) {
    app.renderer.frame.baked.probe_reader = ReadLightProbeTexels;
    if (app.vk_renderer) app.vk_renderer->probeReader = ReadLightProbeTexels;
    if (app.run.gl_context) app.renderer.NewLevel();
    if (app.vk_renderer) app.vk_renderer->NewLevel();
}

// The level's bodies, then the player at its spawn point, its character among them.
void BuildLevelBodies(Application& app) {
    app.ragdolls.Clear();
    app.net_play.ragdoll_settled_sent.clear();
    app.physics.BuildLevel(app.scene);
    app.destruction.StartDestructionLevel();
    app.RespawnPlayer();
}

void SetLevelCamera(Application& app, const WorldSettings& level) {
    Camera& camera = app.camera;
    camera.orthographic = level.camera_ortho > 0.0f;
    if (camera.orthographic) camera.ortho_height = level.camera_ortho;
    if (level.camera_set) AimCamera(camera, level.camera_position, level.camera_target);
    app.context.free_camera = level.camera_set || !level.player || app.options.camera_position.has_value();
    // A fixed camera is the run's: every level start keeps it where the command line put it.
    app.PlaceFixedCamera();
}

// Injected input, movement options, the game table's restart copy, and the cinematics: one the
// old level left playing gives the game's state back before the new ones load.
void ResetLevelPlay(Application& app, const WorldSettings& level) {
    GameContext& context = app.context;
    app.window.ClearInjectedInput();
    ResetMovementOptions(context, app.run.dev_tools, level);
    context.game_state_copy = context.game_state;
    context.pause_allowed = true;
    app.cinematics.Finish(CinematicFlags{context.script_camera, context.player_input}, true);
    app.cinematics.Load(app.scene.cinematics_text);
}

void LoadLevelInputActions(Application& app) {
    if (app.scene.input_actions.empty()) return;
    const nlohmann::json actions = nlohmann::json::parse(app.scene.input_actions, nullptr, false);
    std::string refused;
    if (actions.is_discarded())
        Log(LogLevel::Warn, "The level's input actions: %s", "not JSON");
    else if (!app.input.actions.Load(actions, &refused))
        Log(LogLevel::Warn, "The level's input actions: %s", refused.c_str());
}

} // namespace

void Application::RespawnPlayer() {
    if (!scene.environment.player) {
        physics.RemovePlayer();
        return;
    }
    const SpawnPlace spawn = ChooseSpawnPlace(scene, context, camera.yaw);
    // A dedicated server has no player of its own: its camera looks from the spawn point.
    if (options.server) {
        physics.RemovePlayer();
        camera.position = spawn.position + glm::vec3(0.0f, 1.65f, 0.0f);
        camera.yaw = spawn.yaw;
        return;
    }
    glm::vec3 at = spawn.position;
    if (network.IsConnected() && network.LocalId() > 1 && !context.spawn_position_set)
        at = SpacedSpawn(spawn, network.LocalId());
    physics.CreatePlayer(at, context.player_entity);
    context.crouching = false;
    player.crouched = false;
    player.crouch_offset = 0.0f;
    if (Transform* t = scene.registry.try_get<Transform>(context.player_entity)) t->position = at;
    camera.yaw = spawn.yaw;
    camera.pitch = 0.0f;
    camera_modes.correction_pending = false;   // the camera is the spawn's now
    player.Update(camera, physics);
}

void Application::PlaceFixedCamera() {
    if (!options.camera_position) return;
    camera.position = *options.camera_position;
    camera.yaw = options.camera_yaw;
    camera.pitch = options.camera_pitch;
    context.free_camera = true;
    player.free_fly = true;
}

void Application::StartScene() {
    const WorldSettings& level = scene.environment;
    LeaveLastLevel(*this);
    SeedLevelRandom(*this);
    ResetLevelRecords(*this);
    // The level's data layers follow its own scripts unless this run follows a host's.
    context.data_layers_bound = !network.IsClient();
    StartGrapple(*this, level);
    CreatePlayer(*this, level);
    xr_play.CreateVrHands();
    ApplyLevelOcclusion(renderer, level);
    world_keeper.LoadSavedLayers();
    StartStreamingAndCellLighting(*this);
    menus.ShowCellsStillLoading();
    // Per-level crowds, then the navigation mesh (over the streamed cells' box when the world
    // streams).
    crowds.Clear(scene);
    BuildNavigationBesideFirstFrame(*this);
    // The renderer's own start is no part of the level's: its time isn't the level's.
    start_watch.Note("finishing the renderer's start");
    if (!FinishRendererStart()) return;   // the run ends
    start_watch.NoteLevelStep("starting the level");
    RenderersNewLevel(*this);
    StartLevelWater(*this);
    BuildLevelBodies(*this);
    SetLevelCamera(*this, level);
    ResetFlashlight(context.flashlight, level);
    StartLevelSystems(*this);
    ResetLevelPlay(*this, level);
    LoadLevelStrings(*this);
    LoadLevelInputActions(*this);
    // The level's scripts, the level's object ids and its kept world, then the plugins' level
    // callbacks.
    scripts.Start(context);
    network.SetLookFolders(LookFolders(*this));
    network.SetLevel(&scene, fs::path(options.level).filename().string());
    net_play.RejoinHostAfterReload();
    world_keeper.RestorePersistedWorld();
    plugins.LevelLoaded(context.level_path);
}

} // namespace kx
