// The life of one run: start-up in a fixed order, one mode (benchmark, model viewer or game),
// the frame loop and shutdown in the reverse order.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "core/Application.h"
#include "core/Background.h"
#include "core/BotScript.h"
#include "core/FrameTiming.h"
#include "core/Log.h"
#include "core/RendererChoice.h"
#include "core/UserFolder.h"
#include "dist/CrashDump.h"
#include "platform/Platform.h"
#include "render/RenderFlags.h"
#include "scene/LevelScripts.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// `ok` only says whether the file opened; an empty file gives an empty string with ok true. Binary
// mode keeps line endings as they are.
std::string ReadWholeFile(const fs::path& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    if (!ok) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Falls back to the working directory when the platform can't name the executable.
fs::path ExecutableFolder() {
    const std::string exe = platform::ExecutablePathRaw();
    if (exe.empty()) return fs::current_path();
    return fs::path(exe).parent_path();
}

} // namespace

// Ends a start that can't go on: logs the reason, shows it unless this is a test run, and closes
// the window. It returns the exit code, so callers return its result directly.
int Application::FatalStartError(const std::string& message) {
    Log("error", "Can't start: %s", message.c_str());
    if (!test_run) ShowFatalError(message);
    window.Destroy();
    GlRendererActive = false;  // the context is gone: textures and meshes freed later make no GL call
    return 1;
}

// Returns 1 when the start fails or in crash-upload mode, kRunFailedExitCode when run.failure was
// set along the way, and 0 otherwise. The early returns skip the shutdown at the end, so whatever
// is opened before them must not depend on it.
int Application::Run(const AppOptions& given) {
    // The options and what the run derives from them.
    options = given;
    run.run_start = SecondsNow();
    player.first_person_lock = options.lock_first_person;
    run.packaged = options.player_run;
    // Both are needed: scripts without a timeout, or a timeout without scripts, make an ordinary
    // run.
    test_run = options.timeout > 0.0f && !options.scripts.empty();
    run.headless = options.server || options.bot;
    run.game_name = (run.packaged || options.title_given) ? options.title : std::string("Quillmoor");
    // Runs with scripts get their own folder, for example "Quillmoor Tests", so their log, crash
    // reports and settings stay apart from the player's.
    run.folder_name = run.game_name + (options.scripts.empty() ? "" : " Tests");
    run.dev_tools = !run.packaged || options.dev;
    SetScriptDeveloperRun(!options.player_run || options.dev);
    run.screenshot_mode = !options.screenshot.empty();
    if (options.assets_folder.empty()) options.assets_folder = (ExecutableFolder() / "assets").string();

    // The log file in the user folder.
    run.user_folder = UserDataFolder(run.folder_name);
    if (!run.user_folder.empty()) OpenLogFile(run.user_folder / "log.txt");

    // Crash reporting; a pending report of an earlier run is offered by the crash-offer
    // step once the reports can be found.
    if (!run.user_folder.empty()) {
        // The error_code form doesn't throw, so a folder that can't be created doesn't stop the
        // start.
        std::error_code ec;
        fs::create_directories(run.user_folder / "crashes", ec);
    }
    InstallCrashReporter(run.user_folder.empty() ? fs::path() : run.user_folder / "crashes", run.game_name,
                         options.game_version);
    crash_offer.address = options.crash_report_url;

    // Crash-upload mode: nothing else starts.
    if (options.crash_upload) {
        Log("info ", "Crash upload: %s %s", "not sent", "(no report)");
        return 1;
    }

    InstallCrashHandlers(test_run || !options.crash_test.empty());

    // Headless, or the window (with the splash while it opens) and the renderer.
    using_vulkan = options.vulkan;
    // Headless overrides the Vulkan option: no renderer is chosen, and using_vulkan and
    // run.gl_context both stay false, so the shutdown touches neither backend.
    if (run.headless) {
        using_vulkan = false;
        GlRendererActive = false;
        HeadlessRun = true;
        window.InitHeadless(options.width, options.height);
        run.gpu_name = "none (headless)";
        Log("info ", "Headless: %s, %.0f frames a second", options.server ? "a dedicated server" : "a bot",
            static_cast<double>(options.tick_rate));
    } else {
        if (!options.splash.empty() && !test_run) splash = Splash::Show(options.splash, options.splash_text);
        window.icon_path = options.icon;
        // Needs the assets folder, which was given its default above if the options named none.
        window.emblem_path = (fs::path(options.assets_folder) / "icon" / "quillmoor.png").string();
        RendererChoice choice;
        if (!ChooseRenderer(*this, choice)) return FatalStartError(choice.fatal_message);
        using_vulkan = choice.vulkan;
        run.gpu_name = choice.gpu.name;
        run.gpu_vendor = choice.gpu.vendor;
        SetCrashReportGpu(choice.gpu.name, choice.gpu.driver);
    }

    // The first-run quality tier and lean shading, from the GPU.
    run.default_tier = QualityForGpu(run.gpu_name, run.gpu_vendor);
    // This sets the OpenGL renderer's flag only; the Vulkan context has its own, and the line
    // below reads the one belonging to the backend in use.
    if (UseLeanShading(run.gpu_name, run.gpu_vendor)) {
        renderer.lean = true;
        Log("info ", "Lean shading on %s", run.gpu_name.c_str());
    }
    if (using_vulkan ? vk_context.lean : renderer.lean) renderer.fluid_surfaces = false;

    // Silent audio for headless runs, the OpenGL programs, the output device the
    // environment names.
    if (run.headless) {
        // Set in the environment before the level is loaded and the scene started.
        platform::SetEnv("KX_AUDIO_NULL", "1");
    } else if (!using_vulkan) {
        if (!renderer.BuildPrograms())
            return FatalStartError(
                "The game couldn't set up its graphics on this PC's graphics card or driver. Updating the "
                "graphics driver may fix this; if not, please send the log below to the game's maker.");
        // Set only after the programs are built; the shutdown uses it to decide whether
        // renderer.Shutdown is called.
        run.gl_context = true;
    }
    if (auto device = platform::GetEnv("KX_AUDIO_DEVICE")) audio.settings.output_device = *device;

    // The game context's systems.
    context.scene = &scene;
    // The context only borrows these addresses and owns none of the systems. They must be in place
    // before LoadLevel and StartScene, which run further down.
    context.physics = &physics;
    context.audio = &audio;
    context.window = &window;
    context.camera = &camera;
    context.input = &input;
    context.navigation = &navigation;
    context.renderer = &renderer;
    context.player = &player;
    context.grapple = &grapple;
    context.network = &network;
    context.voice = &voice;
    context.streaming = &streaming;
    context.live_edits = &live_edits;
    context.cell_lighting = &cell_lighting;
    context.plugins = &plugins;
    context.teleporters = &teleporters;
    context.ragdolls = &ragdolls;
    context.damage = &damage;
    context.breakables = &breakables;
    context.crowds = &crowds;
    context.hit_reactions = &hit_reactions;
    context.replay = &replay;
    context.localisation = &localisation;
    context.cinematics = &cinematics;
    context.speech = &speech;
    context.accessibility = &accessibility;
    context.captions = &captions;
    context.data_layers = &data_layers;
    context.camera_rig = &camera_rig;
    context.barks = &barks;
    context.weather = &weather;
    context.ground = &ground;
    context.vegetation = &vegetation;
    context.effects = &effects;
    context.persistence = &persistence;
    context.scripts = &scripts;
    context.title = run.game_name;

    // The script debugger.
    if (options.debug_port > 0 && run.packaged && !options.allow_debugger)
        Log("warn ", "--debug-port: this game doesn't allow a debugger (game.json's allow_debugger)");

    // The narrator, made once.
    if (!narrator) narrator = std::make_unique<Narrator>();
    // A plain pointer to the narrator owned by the application, valid only while that one lives.
    context.narrator = narrator.get();

    // The player's settings.
    context.game_name = run.folder_name;
    // Without a user folder the path is empty.
    settings_path = run.user_folder.empty() ? fs::path() : run.user_folder / "settings.json";
    ReadSettings();

    // Server and bot.
    context.dedicated = options.server;
    context.bot = options.bot;
    if (options.bot) {
        // extra_scripts and extra_script_paths run in parallel, so the bot's built-in script,
        // which has no file, gets an empty path to keep the indices matched.
        context.extra_scripts.emplace_back(kBotScriptName, kBotScript);
        context.extra_script_paths.emplace_back();
    }
    // A folder given in the options wins over "server" in the user folder. With neither, SetFolder
    // isn't called.
    if (options.server && options.persist && (!options.persist_folder.empty() || !run.user_folder.empty()))
        persistence.SetFolder(options.persist_folder.empty() ? (run.user_folder / "server").string()
                                                             : options.persist_folder);

    // --script files, in command-line order.
    for (const std::string& file : options.scripts) {
        bool ok = false;
        std::string text = ReadWholeFile(file, ok);
        // An empty file is treated like an unreadable one: a warning, and the run goes on without
        // it.
        if (!ok || text.empty()) {
            Log("warn ", "Could not read script %s", file.c_str());
            continue;
        }
        context.extra_scripts.emplace_back(fs::path(file).filename().string(), std::move(text));
        // Pads the path list up to the new script's index, so that the path pushed below lands
        // beside its script even if earlier scripts came without paths. With 2 scripts already
        // there, the new one has index 2: the list is sized to 2 and the push fills slot 2.
        context.extra_script_paths.resize(context.extra_scripts.size() - 1);
        std::error_code ec;
        const fs::path full = fs::absolute(file, ec);
        // If the absolute path can't be worked out, the path is kept as it was given.
        context.extra_script_paths.push_back(ec ? file : full.string());
    }

    // One mode.
    if (options.benchmark || options.rtx_benchmark) {
        // The run still goes through the normal shutdown, and this text then makes it return
        // kRunFailedExitCode.
        run.failure = "the benchmark is not part of this build";
        Log("error", "Benchmark: not part of this build; no report written");
        window.RequestClose();
    } else if (options.viewer) {
        run.failure = "the model viewer is not part of this build";
        Log("error", "Model viewer: not part of this build");
        window.RequestClose();
    } else {
        // A failed load may have left part of a level behind, so the scene is cleared before the
        // test level is built. The error is logged only if a level was asked for.
        if (!LoadLevel()) {
            if (!options.level.empty())
                Log("error", "Couldn't load the level %s: the test scene instead", options.level.c_str());
            scene.Clear();
            scene.BuildTestLevel();
        }
        StartScene();
    }

    // A fixed camera.
    if (options.camera_position) {
        // Set after StartScene, so these values replace whatever camera it left. free_camera then
        // keeps FinishPlayerStep from moving the camera with the player.
        camera.position = *options.camera_position;
        camera.yaw = options.camera_yaw;
        camera.pitch = options.camera_pitch;
        context.free_camera = true;
    }

    // Overlay, mouse, screenshot mode, the run clock and step smoothing.
    overlay_f1 = !(run.screenshot_mode || run.packaged || options.no_overlay);
    // Captured for normal play, released for screenshots; headless and test runs leave the mouse
    // as it is.
    if (!run.headless && !test_run) window.SetMouseCaptured(!run.screenshot_mode);
    // Screenshot runs and KX_RAW_DT switch the smoothing off.
    run.smooth_steps = !run.screenshot_mode && !platform::EnvIsSet("KX_RAW_DT");
    // Taken right before the loop, so the first frame's step doesn't include the time spent
    // starting up.
    run.previous_frame_start = SecondsNow();

    // The main loop.
    while (!window.ShouldClose()) Frame();

    // Shutdown, in order.
    if (options.viewer == false) SaveSettings();
    if (xr.SessionRunning()) xr.EndSession();
    // Scripts stop first, while the voice, audio, scene and renderer they can reach through the
    // context still exist.
    scripts.Stop();
    voice.Shutdown();
    audio.Shutdown();
    // Background work is dealt with before the scene is cleared, with a short time limit passed
    // for each future: 200 ms for the upload, 50 ms for each mesh or cell.
    LetGoIfPending(crash_offer.upload, std::chrono::milliseconds(200));
    for (std::future<void>& mesh : live_edits.pending_meshes) LetGoIfPending(mesh, std::chrono::milliseconds(50));
    live_edits.pending_meshes.clear();
    for (StreamedCell& cell : streaming.cells) LetGoIfPending(cell.load, std::chrono::milliseconds(50));
    // Cleared while the renderer and its context still exist, so the scene's graphics resources
    // can be freed properly.
    scene.Clear();
    if (using_vulkan) {
        vk_context.Shutdown();
    } else if (run.gl_context) {
        renderer.Shutdown();
    }
    splash.reset();
    window.Destroy();
    GlRendererActive = false;  // the context is gone: textures and meshes freed later make no GL call

    // This check and the next fill in a reason only when none is set, so the earliest failure is
    // the one reported.
    if (run.screenshot_mode && !run.screenshot_written && run.failure.empty())
        run.failure = "no screenshot was taken";
    if (test_run && run.timed_out && run.failure.empty()) run.failure = "the test run timed out";
    if (!run.failure.empty()) {
        Log("error", "The run did not finish as asked: %s", run.failure.c_str());
        return kRunFailedExitCode;
    }
    return 0;
}

} // namespace kx
