// The life of one run: start-up in a fixed order, one mode (benchmark, model viewer or game),
// the frame loop and shutdown in the reverse order.
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "app/NetworkRole.h"
#include "base/Background.h"
#include "app/BotScript.h"
#include "base/Files.h"
#include "base/FrameTiming.h"
#include "base/Log.h"
#include "base/ModelConverters.h"
#include "app/RendererChoice.h"
#include "app/RunHooks.h"
#include "base/UserFolder.h"
#include "devtools/cook/CacheFile.h"
#include "dist/CrashDump.h"
#include "net/VoiceLoopback.h"
#include "platform/Platform.h"
#include "render/Ddgi.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Transform.h"
#include "scene/LevelScripts.h"
#include "scene/Loader.h"
#include "script/SystemCalls.h"
#include "ui/Interface.h"
#include "ui/InterfaceEvents.h"
#include "ui/UiFonts.h"
#include "vk/Renderer.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// The options and what the run derives from them.
void TakeOptions(Application& app, const AppOptions& given) {
    AppOptions& options = app.options;
    RunState& run = app.run;
    options = given;
    run.run_start = SecondsNow();
    app.player.view_locked = options.lock_first_person;
    run.packaged = options.player_run;
    app.test_run = options.timeout > 0.0f && !options.scripts.empty();
    run.headless = options.server || options.bot;
    run.game_name = (run.packaged || options.title_given) ? options.title : std::string("Quillmoor");
    run.folder_name = run.game_name + (options.scripts.empty() ? "" : " Tests");
    run.dev_tools = !run.packaged || options.dev;
    SetScriptDeveloperRun(!options.player_run || options.dev);
    run.screenshot_mode = !options.screenshot.empty();
    // Two screenshot runs of a level draw the same picture (render/Ddgi.h).
    RepeatableProbeLight = run.screenshot_mode;
    if (options.assets_folder.empty()) options.assets_folder = (ExecutableFolder() / "assets").string();
    AssetsFolder = options.assets_folder;
}

// The log file in the user folder, then crash reporting: a pending report of an earlier run is
// offered by the crash-offer step once the reports can be found. An account without a home has
// no user folder: nothing is written then (never into the working folder).
void OpenLogAndCrashReports(Application& app) {
    RunState& run = app.run;
    run.user_folder = UserDataFolder(run.folder_name);
    const fs::path crashes = run.user_folder.empty() ? fs::path() : run.user_folder / "crashes";
    if (!run.user_folder.empty()) {
        OpenLogFile(run.user_folder / "log.txt");
        std::error_code ec;
        fs::create_directories(crashes, ec);
    }
    InstallCrashReporter(crashes, run.game_name, app.options.game_version);
}

// What the run keeps of the renderer it draws with.
void TakeRendererChoice(Application& app, const RendererChoice& choice) {
    app.using_vulkan = choice.vulkan;
    app.run.gpu_name = choice.gpu.name;
    app.run.gpu_vendor = choice.gpu.vendor;
    SetCrashReportGpu(choice.gpu.name, choice.gpu.driver);
}

// Headless, or the window (with the splash while it opens) and the renderer. False when the run
// must end; `fatal` then holds the message.
bool OpenWindowAndRenderer(Application& app, std::string& fatal) {
    const AppOptions& options = app.options;
    RunState& run = app.run;
    app.using_vulkan = options.vulkan;
    if (run.headless) {
        app.using_vulkan = false;
        GlRendererActive = false;
        HeadlessRun = true;
        app.window.InitHeadless(options.width, options.height);
        run.gpu_name = "none (headless)";
        Log(LogLevel::Info, "Headless: %s, %.0f frames a second", options.server ? "a dedicated server" : "a bot",
            static_cast<double>(options.tick_rate));
        return true;
    }
    if (!options.splash.empty() && !app.test_run) app.splash = Splash::Show(options.splash, options.splash_text);
    app.window.icon_path = options.icon;
    app.window.emblem_path = (fs::path(options.assets_folder) / "icon" / "quillmoor.png").string();
    RendererChoice choice;
    if (!ChooseRenderer(app, choice, true)) {
        fatal = choice.fatal_message;
        return false;
    }
    TakeRendererChoice(app, choice);
    return true;
}

// The first-run quality tier and lean shading, from the GPU.
void ApplyGpuChoices(Application& app) {
    RunState& run = app.run;
    run.default_tier = QualityForGpu(run.gpu_name, run.gpu_vendor);
    if (UseLeanShading(run.gpu_name, run.gpu_vendor)) {
        app.renderer.lean = true;
        Log(LogLevel::Info, "Lean shading on %s", run.gpu_name.c_str());
    }
    if (app.using_vulkan ? app.vk_context.lean : app.renderer.lean) app.renderer.fluid_surfaces = false;
}

// The cooked texture format the renderer samples, set before any level loads, and the loader's
// readers of the caches (none when neither format is in use).
void ChooseTextureCaches(Application& app) {
    const bool vulkan = app.using_vulkan;
    cook::Formats() = cook::ChooseFormats(app.run.headless, vulkan, vulkan && app.vk_context.bcTextures,
                                          vulkan && app.vk_context.astcTextures, std::getenv("KX_TEXTURES"));
    LoaderServices& loader = GetLoaderServices();
    loader.cooked_astc = cook::AstcInUse();
    if (!cook::CachesInUse()) {
        loader.read_cooked_cache = nullptr;
        loader.read_image_cache = nullptr;
        return;
    }
    loader.read_cooked_cache = [](const std::string& path, const gltf::Model& data, CookedMap& cooked,
                                const std::function<bool(const std::string&, bool)>& loaded) {
        cook::CookedTextures found;
        cook::ReadCache(path, &data, found, loaded);
        for (auto& [use, texture] : found) cooked[{use.image, use.srgb}] = std::move(texture);
        return !cooked.empty();
    };
    loader.read_image_cache = cook::ReadSharedImageCache;
}

constexpr const char* kNoGraphics =
    "The game couldn't set up its graphics on this PC's graphics card or driver. Updating the "
    "graphics driver may fix this; if not, please send the log below to the game's maker.";

// The OpenGL renderer's programs set linking on side contexts while the start goes on (the level
// is read meanwhile); FinishOpenGlPrograms waits for them.
void StartOpenGlPrograms(Application& app) {
    // The settings are read after this: the shadow maps are made at the size the first frame
    // draws with, and the lamps' atlases only once lamp shadows are on.
    app.renderer.shadow_maps_when_drawn = true;
    GLFWwindow* window = app.window.handle;
    app.renderer.side_context = [window](std::function<void()> work) {
        return RunOnSharedGlContext(window, std::move(work));
    };
    app.renderer.StartPrograms();
    app.renderer.side_context = nullptr;
}

// True when no program is left to link or every one linked. False when they can't be built.
bool FinishOpenGlPrograms(Application& app) {
    if (!app.renderer.ProgramsPending()) return true;
    if (!app.renderer.FinishPrograms()) return false;
    Log(LogLevel::Info, "OpenGL: programs built in %.1f s", app.renderer.programs_seconds);
    app.run.gl_context = true;
    return true;
}

bool BuildOpenGlPrograms(Application& app) {
    StartOpenGlPrograms(app);
    return FinishOpenGlPrograms(app);
}

// Silent audio for headless runs, the OpenGL programs set linking, then the audio system on the
// output device the environment names.
void StartGraphicsAndAudio(Application& app) {
    if (app.run.headless) {
        platform::SetEnv("KX_AUDIO_NULL", "1");
    } else if (!app.using_vulkan) {
        StartOpenGlPrograms(app);
    }
    app.audio.Init();
    if (auto device = platform::GetEnv("KX_AUDIO_DEVICE"); device && !app.audio.SetOutputDevice(L"", {*device}))
        Log(LogLevel::Warn, "Audio: no output device named like \"%s\"", device->c_str());
}

// The interface library: headless runs build only its fonts; windowed runs take the window's input
// and draw with the renderer in use. A run whose interface doesn't start goes on without one.
void StartInterfaceLibrary(Application& app) {
    const ui::InterfaceBackend backend = app.run.headless ? ui::InterfaceBackend::Headless
                                         : app.using_vulkan ? ui::InterfaceBackend::Vulkan
                                                            : ui::InterfaceBackend::OpenGl;
    if (ui::StartInterface(backend, app.window.handle)) app.ui_media.LoadUiFonts();
}

// The spoken lines' hooks to the other players: a started line goes out as a "say" object event
// while a network game runs, addressees travel as network object ids, and a received "say"
// starts the line here. A received line with a key of the wrong type is dropped with one warning.
void InstallSpeechCallbacks(Application& app) {
    FaceSpeech& speech = app.speech;
    speech.on_line_started = [&app](entt::entity speaker, const nlohmann::json& line) {
        if (app.network.IsConnected()) SendObjectEvent(app.context, speaker, nlohmann::json{{"say", line}});
    };
    speech.net_id_of = [&app](entt::entity e) { return static_cast<std::int32_t>(app.network.ObjectOf(e)); };
    speech.entity_of_net_id = [&app](std::int32_t id) {
        return id > 0 ? app.network.EntityOf(static_cast<std::uint32_t>(id)) : entt::entity{entt::null};
    };
    app.network.OnObjectEvent("say", [&app](entt::entity e, const nlohmann::json& line) {
        try {
            app.speech.SayJson(app.scene, &app.audio, e, line);
        } catch (const nlohmann::json::exception& error) {
            Log(LogLevel::Warn, "A received line was dropped: %s", error.what());
        }
    });
}

// The game context's systems: pointers only, the application owns them.
void FillGameContext(Application& app) {
    GameContext& context = app.context;
    context.scene = &app.scene;
    context.physics = &app.physics;
    context.audio = &app.audio;
    context.window = &app.window;
    context.camera = &app.camera;
    context.display_dpi = app.window.DisplayDpi();
    context.input = &app.input;
    context.navigation = &app.navigation;
    context.renderer = &app.renderer;
    context.player = &app.player;
    context.grapple = &app.grapple;
    context.network = &app.network;
    context.voice = &app.voice;
    context.streaming = &app.streaming;
    context.live_edits = &app.live_edits;
    context.cell_lighting = &app.cell_lighting;
    context.plugins = &app.plugins;
    app.plugins.Scan(app.options.plugin_folders);
    context.teleporters = &app.teleporters;
    context.ragdolls = &app.ragdolls;
    app.ragdolls.Attach(app.physics);
    context.damage = &app.damage;
    app.damage.network = &app.damage_network;
    app.destruction.InstallDamageEvents();
    context.breakables = &app.breakables;
    context.crowds = &app.crowds;
    app.crowds.physics = &app.physics;
    context.hit_reactions = &app.hit_reactions;
    app.hit_reactions.ragdolls = &app.ragdolls;
    app.hit_reactions.navigation = &app.navigation;
    app.hit_reactions.network = &app.network;
    app.hit_reactions.send_object_event = [&app](entt::entity e, const nlohmann::json& event) {
        SendObjectEvent(app.context, e, event);
    };
    context.replay = &app.replay;
    context.localisation = &app.localisation;
    context.cinematics = &app.cinematics;
    context.speech = &app.speech;
    InstallSpeechCallbacks(app);
    context.accessibility = &app.accessibility;
    context.captions = &app.captions;
    context.data_layers = &app.data_layers;
    context.camera_rig = &app.camera_rig;
    context.barks = &app.barks;
    context.weather = &app.weather;
    context.ground = &app.ground;
    context.vegetation = &app.vegetation;
    context.effects = &app.effects;
    context.persistence = &app.persistence;
    context.scripts = &app.scripts;
    context.title = app.run.game_name;
    context.script_files = app.run.dev_tools;
    context.game_folder = app.options.game_folder;
}

// Listens for a Lua debugger; while the game waits in it, the window keeps taking its events
// and lets the mouse go (a headless run only waits out each round).
void StartScriptDebugger(Application& app, int port) {
    app.CreateScriptDebugger();
    if (!app.script_debugger->Listen(port)) {
        app.script_debugger.reset();
        return;
    }
    app.context.script_debugger = app.script_debugger.get();
    Window& window = app.window;
    app.script_debugger->while_paused = [&window] {
        if (window.headless) return;
        window.PollInput();
        if (window.mouse_captured) window.SetMouseCaptured(false);
    };
}

// The script debugger, the narrator (made once) and the player's settings.
void StartDebuggerNarratorAndSettings(Application& app) {
    const AppOptions& options = app.options;
    if (options.debug_port > 0 && app.run.packaged && !options.allow_debugger)
        Log(LogLevel::Warn, "--debug-port: this game doesn't allow a debugger (game.json's allow_debugger)");
    else if (options.debug_port > 0 && !app.script_debugger)
        StartScriptDebugger(app, options.debug_port);

    if (!app.narrator) {
        const bool heard = app.audio.Audible();
        app.narrator = std::make_unique<Narrator>(app.test_run, [heard] { return MakeSystemVoice(heard); });
    }
    app.context.narrator = app.narrator.get();

    app.context.game_name = app.run.folder_name;
    app.settings_path = app.run.user_folder.empty() ? fs::path() : app.run.user_folder / "settings.json";
    app.ReadSettings();
}

// A dedicated server's and a bot's roles, then the --script files in command-line order. False
// when a script can't be read: the run ends before the level loads, since a test that doesn't
// run would otherwise play the level until its time-out and say nothing.
bool PrepareRolesAndScripts(Application& app) {
    const AppOptions& options = app.options;
    GameContext& context = app.context;
    context.dedicated = options.server;
    context.bot = options.bot;
    if (options.bot) {
        context.extra_scripts.emplace_back(kBotScriptName, kBotScript);
        context.extra_script_paths.emplace_back();
    }
    if (options.server && options.persist && (!options.persist_folder.empty() || !app.run.user_folder.empty()))
        app.persistence.SetFolder(options.persist_folder.empty() ? (app.run.user_folder / "server").string()
                                                                 : options.persist_folder);

    for (const std::string& file : options.scripts) {
        std::string text;
        std::string reason;
        if (ReadWholeFileChecked(file, text, kAnyFileSize, &reason) != FileReadError::Ok || text.empty()) {
            LogWithReason(LogLevel::Warn, "Could not read script " + file, reason.empty() ? "the file is empty" : reason);
            app.run.failure = "the script " + file + " can't be read";
            return false;
        }
        context.extra_scripts.emplace_back(fs::path(file).filename().string(), std::move(text));
        context.extra_script_paths.resize(context.extra_scripts.size() - 1);
        std::error_code ec;
        const fs::path full = fs::absolute(file, ec);
        context.extra_script_paths.push_back(ec ? file : full.string());
    }
    return true;
}

// The replay: its interface events go through the interface library; `--replay` wins, its first
// level and game state becoming the run's; `--record` only when no playback started.
void PrepareReplay(Application& app) {
    app.replay.take_interface_events = [] { return ui::TakeInterfaceEvents(); };
    app.replay.feed_interface_events = [](const std::vector<uint8_t>& events) { ui::FeedInterfaceEvents(events); };
    if (!app.options.replay.empty() && app.replay.Play(app.options.replay, -1)) {
        app.options.level = app.replay.first_level;
        app.context.game_state = app.replay.first_game_state;
        app.context.level_switch_text = app.replay.first_game_state;
        return;
    }
    if (!app.options.record.empty()) app.replay.Record(app.options.record);
}

// Why a folder given as the level didn't load, and what to give instead: its game's first level
// when a game.json there names one.
std::string FolderAsLevelReason(const std::string& level) {
    std::error_code ec;
    if (!fs::is_directory(fs::path(level), ec)) return "";
    const nlohmann::json game = ReadJsonFile(fs::path(level) / "game.json");
    const auto scene = game.is_object() ? game.find("scene") : game.end();
    if (game.is_object() && scene != game.end() && scene->is_string() && !scene->get<std::string>().empty())
        return level + " is a folder, not a level: give its level " + (fs::path(level) / scene->get<std::string>()).string() +
               ", or start the engine in that folder with no level (its game.json names the level)";
    return level + " is a folder, not a level: give a level's .glb file, or start the engine in the game's folder "
                   "(where its game.json is) with no level";
}

// Why the level named didn't load when the loader had nothing to say: there is no such file, or
// it is a folder; for a model file of another format, how to look at it. "" when the loader said
// why itself.
std::string LevelFailureReason(const std::string& level) {
    std::error_code ec;
    if (!fs::exists(fs::path(level), ec)) return level + ": no such file";
    if (IsForeignListedExtension(LowerExtension(fs::path(level))))
        return level + " is a model, not a level: give --viewer before it to show it in the model viewer";
    return FolderAsLevelReason(level);
}

// KX_VOICE_LOOPBACK: a hosted game with an echo peer that sends the local player's voice back, at
// the point given ("x,y,z", script axes) or 3 m in front of where the player starts.
void StartVoiceLoopback(Application& app) {
    const std::optional<std::string> given = platform::GetEnv("KX_VOICE_LOOPBACK");
    if (!given || given->empty()) return;
    glm::vec3 peer;
    if (const std::optional<glm::vec3> point = ParseLoopbackPoint(*given)) {
        peer = *point;
    } else {
        glm::vec3 start = app.camera.position;
        const entt::entity player = app.context.player_entity;
        if (app.scene.registry.valid(player))
            if (const Transform* t = app.scene.registry.try_get<Transform>(player)) start = t->position;
        glm::vec3 ahead = app.camera.Forward();
        ahead.y = 0.0f;
        const float length = std::sqrt(ahead.x * ahead.x + ahead.z * ahead.z);
        ahead = length > 1e-4f ? ahead / length : glm::vec3(0.0f, 0.0f, -1.0f);
        peer = start + 3.0f * ahead;
    }
    app.network.SetVoiceTransport(MakeVoiceLoopback(peer));
    // (+ 0 so that a point on an axis reads 0.00, not -0.00)
    Log(LogLevel::Info, "Voice: loopback test peer at (%.2f, %.2f, %.2f)", peer.x + 0.0f, -peer.z + 0.0f, peer.y + 0.0f);
}

// The level the options name, or the built-in test level when it can't be loaded.
void ReadLevel(Application& app) {
    const AppOptions& options = app.options;
    if (app.LoadLevel()) return;
    if (!options.level.empty()) {
        Log(LogLevel::Error, "Couldn't load the level %s: the test scene instead", options.level.c_str());
        if (const std::string why = LevelFailureReason(options.level); !why.empty())
            Log(LogLevel::Error, "%s", why.c_str());
    }
    app.scene.Clear();
    app.scene.BuildTestLevel();
}

// Whether what a level reads for Vulkan's textures is what OpenGL would read: then a Vulkan
// renderer that fails at the level's start leaves a level OpenGL draws as read.
bool OpenGlReadsTheSameTextures() {
    const cook::FormatSwitches gl;
    return cook::Formats().bc7 == gl.bc7 && cook::Formats().astc == gl.astc;
}

// False when the renderer's start failed and the run must end.
bool FinishRendererBeforeLevel(Application& app) {
    return OpenGlReadsTheSameTextures() || app.FinishRendererStart();
}

// One mode: the benchmark, the model viewer or the game with its level (the built-in test level
// when the level can't be loaded) and the level start. False when the renderer's start failed
// and the run must end (run.start_failure says why).
bool RunOneMode(Application& app) {
    const AppOptions& options = app.options;
    // The benchmark and the viewer run frames of their own.
    if (options.benchmark || options.rtx_benchmark || options.viewer) app.start_watch.Disarm();
    if (options.benchmark || options.rtx_benchmark) {
        if (!app.FinishRendererStart()) return false;
        app.RunBenchmark();
        app.window.RequestClose();
    } else if (options.viewer) {
        if (!app.FinishRendererStart()) return false;
        app.RunModelViewer();
        app.window.RequestClose();
    } else {
        PrepareNetworkRole(app);
        app.voice.Init(&app.network, &app.audio, options.server);
        if (!FinishRendererBeforeLevel(app)) return false;
        app.start_watch.NoteLevelStep("reading the level " + options.level);
        ReadLevel(app);
        app.start_watch.NoteLevelStep("starting the level");
        app.StartScene();
        app.start_watch.Note("starting the network and the first frame");
        if (!app.run.start_failure.empty()) return false;
        StartNetworkRole(app);
        // The voice test peer only stands in while no game runs.
        if (!app.network.IsActive()) StartVoiceLoopback(app);
    }
    return true;
}

// A fixed camera, the overlay, the mouse, the run clock and step smoothing.
void PrepareFirstFrame(Application& app) {
    const AppOptions& options = app.options;
    RunState& run = app.run;
    app.PlaceFixedCamera();
    app.dev_tools.stats_overlay = !(run.screenshot_mode || run.packaged || options.no_overlay);
    if (!run.headless && !app.test_run) app.window.SetMouseCaptured(!run.screenshot_mode);
    run.smooth_steps = !run.screenshot_mode && !platform::EnvIsSet("KX_RAW_DT");
    run.previous_frame_start = SecondsNow();
}

// Shutdown, in order: the replay, settings, VR, the network, scripts, voice, audio, background
// work, the scene, the renderer and the window.
void ShutDown(Application& app) {
    FinishOpenGlPrograms(app);   // links still running end before the window goes
    app.replay.Shutdown();
    if (app.options.viewer == false) app.SaveSettings();
    app.xr_play.StopVr();
    app.world_keeper.ShutdownPersistence();
    app.network.Disconnect();
    app.scripts.Stop();
    app.context.script_debugger = nullptr;
    app.script_debugger.reset();
    app.voice.Shutdown();
    app.audio.Shutdown();
    LetGoIfPending(app.dev_tools.crash_offer.upload, std::chrono::milliseconds(200));
    app.live_edits.DropPending();
    for (StreamedCell& cell : app.streaming.cells) LetGoIfPending(cell.load, std::chrono::milliseconds(50));
    if (!app.run.headless) app.ui_media.ReleaseUiTextures();
    if (app.using_vulkan && app.vk_renderer) app.vk_renderer->ReleaseInterface();
    ui::ShutdownInterface();
    app.scene.Clear();
    if (app.using_vulkan) {
        StopGpuHair(app);
        StopVulkanRenderer(app);
        app.vk_context.Shutdown();
    } else if (app.run.gl_context) {
        app.renderer.Shutdown();
    }
    app.splash.reset();
    app.window.Destroy();
    GlRendererActive = false;  // the context is gone: textures and meshes freed later make no GL call
}

// 0 after a run that ended as asked, kRunFailedExitCode after one that didn't.
int ExitCode(Application& app) {
    RunState& run = app.run;
    if (run.screenshot_mode && !run.screenshot_written && run.failure.empty())
        run.failure = "no screenshot was taken";
    if (app.test_run && run.timed_out && run.failure.empty()) run.failure = "the test run timed out";
    if (!run.failure.empty()) {
        Log(LogLevel::Error, "The run did not finish as asked: %s", run.failure.c_str());
        return kRunFailedExitCode;
    }
    return 0;
}

} // namespace

int Application::FatalStartError(const std::string& message) {
    Log(LogLevel::Error, "Can't start: %s", message.c_str());
    if (!run.start_reason.empty()) Log(LogLevel::Error, "%s", run.start_reason.c_str());
    if (!test_run) ShowFatalError(message);
    if (renderer.ProgramsPending()) renderer.FinishPrograms();   // links still running end before the window goes
    window.Destroy();
    GlRendererActive = false;  // the context is gone: textures and meshes freed later make no GL call
    return 1;
}

bool Application::GlyphsWantedBeforeFirstFrame() const {
    return !using_vulkan && !run.headless && renderer.ProgramsPending();
}

void Application::RasteriseGlyphsBeforeFirstFrame() {
    if (!GlyphsWantedBeforeFirstFrame()) return;
    int width = 0, height = 0;
    ui::FontAtlasSize(width, height);
    // Once rasterised, the back end may have made its texture and named it in the atlas, which
    // rasterising again would rename.
    if (width > 0) return;
    ui::RasteriseFontAtlas(width, height);
}

void Application::ReadyFirstFrame() {
    if (!GlyphsWantedBeforeFirstFrame()) return;
    RasteriseGlyphsBeforeFirstFrame();
    ui::MakeOpenGlDeviceObjects();
    if (xr.Running()) return;   // a headset's frames draw at the eyes' size
    const auto [width, height] = window.FramebufferSize();
    renderer.PrepareTargets({width, height});
}

// What the start made for Vulkan is made again for OpenGL after a late fall-back: the GPU's
// choices, the texture caches, the OpenGL programs and the interface library.
bool Application::FinishRendererStart() {
    // The interface's glyphs are drawn into its atlas while the OpenGL programs end their links
    // (already done beside the navmesh at a level's start: then this finds them made).
    RasteriseGlyphsBeforeFirstFrame();
    if (!FinishOpenGlPrograms(*this)) {
        run.start_failure = kNoGraphics;
        return false;
    }
    // Else only a Vulkan start still making its pipelines has anything left to finish.
    if (!vk_renderer || !vk_renderer->Starting()) return true;
    RendererChoice choice;
    if (!kx::FinishRendererStart(*this, choice)) {
        run.start_failure = choice.fatal_message;
        return false;
    }
    if (using_vulkan) return true;
    TakeRendererChoice(*this, choice);
    ApplyGpuChoices(*this);
    ChooseTextureCaches(*this);
    if (!BuildOpenGlPrograms(*this)) {
        run.start_failure = kNoGraphics;
        return false;
    }
    StartInterfaceLibrary(*this);
    context.display_dpi = window.DisplayDpi();
    return true;
}

int Application::Run(const AppOptions& given) {
    TakeOptions(*this, given);
    OpenLogAndCrashReports(*this);

    // Crash-upload mode: nothing else starts.
    if (options.crash_upload) return dev_tools.UploadPendingCrashReport();
    dev_tools.FindCrashOffer();
    InstallCrashHandlers(test_run || !options.crash_test.empty());
    start_watch.Arm(options.timeout);
    start_watch.Note("opening the window and the renderer");
    streaming.start_progress = [this](size_t built, size_t wanted) {
        if (built % 64 == 0 || built == wanted)
            start_watch.NoteLevelStep("building the cells around the start (" + std::to_string(built) + " of " +
                             std::to_string(wanted) + ")");
    };

    std::string fatal;
    if (!OpenWindowAndRenderer(*this, fatal)) return FatalStartError(fatal);
    input.mouse_look_from_cursor = !test_run && !run.headless;   // else only injected motion looks
    ApplyGpuChoices(*this);
    ChooseTextureCaches(*this);
    StartGraphicsAndAudio(*this);
    StartInterfaceLibrary(*this);
    FillGameContext(*this);
    InstallRunHooks(*this);
    StartDebuggerNarratorAndSettings(*this);
    // VR on OpenGL, or on Vulkan started through the VR runtime.
    if (options.vr && (!using_vulkan || xr.Ready())) {
        if (!FinishOpenGlPrograms(*this)) return FatalStartError(kNoGraphics);
        xr_play.SetUpVr();
    }
    if (PrepareRolesAndScripts(*this)) {
        PrepareReplay(*this);
        if (!RunOneMode(*this)) return FatalStartError(run.start_failure);
        StartLiveLink();
        PrepareFirstFrame(*this);
        while (!window.ShouldClose()) Frame();
    }

    ShutDown(*this);
    return ExitCode(*this);
}

} // namespace kx
