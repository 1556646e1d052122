/*
 * Takes the program from main's arguments to one of its runs and returns the exit code.
 * ProgramMain wraps Start in a catch-all. Start answers help and version, lets a pending update
 * take over, runs the cooking and shader tools, and otherwise fills one AppOptions in layers:
 * folder defaults, game.json, the command line, then the launcher's choice. Later layers overwrite
 * earlier ones, so their order matters. ReadCommandLine walks the arguments with an index it
 * shares with OptionValues, which moves it past each value handed out. The filled options end in
 * RunBots or RunApplication.
 */
#include "app/ProgramMain.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/Axes.h"
#include "base/Files.h"
#include "app/GameJson.h"
#include "base/Log.h"
#include "app/RunEngine.h"
#include "app/StartupTools.h"
#include "dist/BuildId.h"
#include "dist/Launcher.h"
#include "dist/Update.h"
#include "net/Bots.h"
#include "platform/Platform.h"
#include "vk/EmitSpirvCommand.h"

extern "C" {
// NVIDIA's and AMD's drivers for machines with two GPUs look for these exported names in the
// executable, and 1 asks for the faster GPU. No code refers to them, so `used` keeps the compiler
// from dropping them.
__attribute__((visibility("default"), used)) unsigned int NvOptimusEnablement = 1;
__attribute__((visibility("default"), used)) unsigned int AmdPowerXpressRequestHighPerformance = 1;
}

namespace kx {

// Decides where FindGameJson looks, whether the run is forced to be a player's, and the name
// PrintVersion shows. It has to be set before ProgramMain is called to have an effect on all
// three.
BuildKind g_buildKind = BuildKind::Full;

namespace {

namespace fs = std::filesystem;

// Used for --host without a number and for a dedicated server without a port. The help text spells
// the number out itself, so change both together.
constexpr int kDefaultPort = 27960;

const char* BuildName() {
    return g_buildKind == BuildKind::Player ? "quillmoor_player" : "quillmoor";
}

// atoi without its undefined behaviour: text that is not a number reads as 0, values beyond the
// range of int are clamped.
int ReadInt(const std::string& text) {
    // strtoll stops at the limits of long long instead of overflowing, so the two comparisons also
    // catch texts with far too many digits.
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(v);
}

// atof into a float: text that is not a number (and "inf" or "nan") reads as 0, values beyond the
// range of float are clamped.
float ReadFloat(const std::string& text) {
    double v = std::strtod(text.c_str(), nullptr);
    // Must come before the range checks: an infinity would otherwise become FLT_MAX, and a NaN
    // would pass both comparisons and be returned.
    if (!std::isfinite(v)) return 0.0f;
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(v);
}

// A port number; anything outside 0-65535 is refused with a warning and `current` is kept.
int ReadPort(const char* option, const std::string& text, int current) {
    int v = ReadInt(text);
    // ReadInt has already clamped the number, so a huge one lands here as the largest int and is
    // refused rather than wrapping into a valid port.
    if (v < 0 || v > 65535) {
        Log(LogLevel::Warn, "%s %s: a port is 0 to 65535, so %d is used", option, text.c_str(), current);
        return current;
    }
    return v;
}

void SetEnv(const char* name, const std::string& value) { platform::SetEnv(name, value.c_str()); }

// Help lines: the usage from the third column, its help text from the 30th.
void Line(std::string& out, const char* usage, const char* help) {
    std::string u = std::string("  ") + usage;
    // The two leading spaces count towards the 29, so a usage of up to 26 characters is padded to
    // the column. A longer one pushes its help text right, three spaces after it.
    if (u.size() < 29) u.resize(29, ' ');
    else u += "   ";
    out += u;
    out += help;
    out += '\n';
}
void More(std::string& out, const char* help) {
    out += std::string(29, ' ');
    out += help;
    out += '\n';
}

// The list is written by hand and not derived from the parser: an option added to
// ReadDisplayOption or ReadRunOption needs its line here too.
std::string MakeUsage() {
    std::string s;
    s += "Quillmoor Engine\n\nUsage:\n";
    s += "  quillmoor [level.glb] [options]\n";
    s += "  quillmoor --viewer [folder | model.glb]           the model viewer\n";
    s += "  quillmoor --benchmark | --rtx-benchmark [--out dir] [--stage id] [--bench-frames N] [--aa taa|msaa|off]\n";
    s += "  quillmoor --cook level.glb [...]                   BC7 textures into <level>.kxcache (no window)\n";
    s += "  quillmoor --cook-astc level.glb [...]              ASTC textures, for Android and Quest builds\n";
    s += "  quillmoor --emit-spirv OUT_DIR LIST                the web build's shaders as SPIR-V (docs/WEB.md)\n";
    s += "\nRenderer and window:\n";
    Line(s, "--vulkan", "Vulkan only (no OpenGL fallback). Vulkan is the default anyway.");
    Line(s, "--opengl, --gl", "the OpenGL renderer");
    Line(s, "--size W H", "window size");
    Line(s, "--fullscreen", "fullscreen");
    Line(s, "--monitor N", "open on monitor N of the display (also KX_MONITOR=N)");
    Line(s, "--ssr 0|1", "screen-space reflections off or on");
    Line(s, "--aa taa|msaa|off", "anti-aliasing");
    Line(s, "--vr", "play in a VR headset (OpenXR)");
    Line(s, "--vr-graphics light|full", "the headset's look (light: the default, smoother)");
    Line(s, "--vr-turn snap|smooth", "turning in VR");
    Line(s, "--vr-scale X", "the headset's resolution, times its recommended size");
    s += "\nTests and screenshots:\n";
    Line(s, "--script file.lua", "run a Lua script beside the level's (more than one allowed)");
    Line(s, "--timeout SECONDS", "quit after that long (a test run: no launcher, display 1 unless KX_MONITOR)");
    Line(s, "--screenshot out.png", "save a screenshot and quit");
    Line(s, "--frames N", "frames to wait before the screenshot");
    Line(s, "--camera X Y Z YAW PITCH", "a fixed fly camera, in Blender's and Lua's axes (Z up, meters); YAW degrees");
    More(s, "counterclockwise from +X seen from above (90 looks along +Y), PITCH degrees up");
    Line(s, "--camera-yup X Y Z YAW PITCH", "the same in the engine's own Y-up axes (YAW -90 looks down -Z): how --camera");
    More(s, "read its numbers before 2026-11-24");
    Line(s, "--record file", "record a replay of this run");
    Line(s, "--replay file", "play a replay back");
    Line(s, "--crash-test KIND", "crash on purpose (null, write, abort, stack, divide)");
    Line(s, "--crash-report-url URL", "where crash reports are offered to go");
    Line(s, "--crash-upload", "send the newest pending crash report and exit");
    Line(s, "--crash-offer", "offer a pending report even in a test run");
    s += "\nDevelopment:\n";
    Line(s, "--dev", "a packaged game run as a developer's: scripts from files, reloaded; the console");
    Line(s, "--debug-port N", "wait for a Lua debugger on that port (docs/DEBUGGING.md)");
    Line(s, "--plugin dir", "load a plugin folder (or a folder of them)");
    Line(s, "--mods dir", "another folder to find mods in");
    Line(s, "--no-mods", "load no mods");
    Line(s, "--no-hot-reload", "don't reload a script when its file is saved during the run (F5 still does)");
    Line(s, "--packs dir", "where content packs are found");
    Line(s, "--pack-key KEY", "the key official packs are signed with");
    Line(s, "--budget MB", "the streaming memory budget");
    s += "\nMultiplayer (docs/DEDICATED_SERVER.md):\n";
    Line(s, "--host [port]", "host a game (port 27960 unless given)");
    Line(s, "--join address[:port]", "join one");
    Line(s, "--lobby address[:port]", "the lobby server for games over the internet");
    Line(s, "--server", "a dedicated server: no window");
    Line(s, "--port N", "the port to host on");
    Line(s, "--max-players N", "players allowed");
    Line(s, "--tick HZ", "the server's tick rate");
    Line(s, "--persist dir", "where the server keeps its world");
    Line(s, "--no-persist", "keep nothing");
    Line(s, "--uid ID", "this player's id");
    Line(s, "--bot", "a bot player (with --join): no window, plays itself");
    Line(s, "--bots N", "N network-only bots in this process (with --join; --camera's point is their center)");
    s += "\n";
    Line(s, "--help, -h", "this list");
    Line(s, "--version, -v", "the engine build (and the game's version when a game.json is beside the exe)");
    s += "\n";
    s += "Environment: KX_MONITOR=N (the display), KX_LEAN=1 (the lighter render path), KX_VK_HEADLESS=1 (Vulkan with no\n";
    s += "window: needs the driver's VK_EXT_headless_surface; where it's missing, as on GeForce GTX 16-series drivers, the run\n";
    s += "falls back to a window).\n";
    s += "A game.json beside the exe makes a packaged game (README.md: Package Game); one in the working folder gives a dev run its\n";
    s += "level (\"scene\") and title when none is on the command line. quillmoor_player is always a player's run (no debug\n";
    s += "tools): its game.json is the one beside it, else the working folder's.\n";
    return s;
}

// Where game.json is looked for differs between the builds.
void FindGameJson(AppOptions& options, launcher::Game& game, const fs::path& dataFolder) {
    switch (g_buildKind) {
    case BuildKind::Full:
    case BuildKind::Viewer:
        ReadGameJson(options, game, dataFolder);
        // The working folder's file is read only when the run isn't already marked as a player's
        // after the first read, so a packaged game isn't mixed with whatever folder it was started
        // from.
        if (!options.player_run) ReadWorkingFolderGameJson(options);
        break;
    case BuildKind::Server:
    case BuildKind::Player: {
        std::error_code ec;
        // The error_code form doesn't throw when the working folder is gone or unreadable. `ec` is
        // then set and the second lookup is skipped.
        fs::path working = fs::current_path(ec);
        bool found = ReadGameJson(options, game, dataFolder);
        // The file in the data folder wins; the working folder is tried only when the first read
        // reports none.
        if (!found && !ec) found = ReadGameJson(options, game, working);
        if (g_buildKind == BuildKind::Player) {
            // The command line is read after this function, so a level named there isn't known yet
            // and the warning can only refer to it in words.
            if (!found) {
                Log(LogLevel::Warn,
                    "quillmoor_player: no game.json beside it (%s) or in the working folder: a "
                    "player's run of %s",
                    dataFolder.string().c_str(),
                    options.level.empty() ? "the level on the command line" : options.level.c_str());
            }
            // Set whether or not a game.json was found: this build has no other kind of run.
            options.player_run = true;
        }
        break;
    }
    }
}

int Start(int argc, char** argv) {
    // Help and version: whichever comes first wins.
    for (int i = 1; i < argc; ++i) {
        // Every argument is looked at, including those that would be an option's value, and
        // nothing has been read or changed before this loop.
        std::string a = argv[i];
        if (a == "--help" || a == "-h" || a == "/?") {
            AttachParentConsole();
            std::fputs(UsageText().c_str(), stdout);
            std::fflush(stdout);
            return 0;
        }
        if (a == "--version" || a == "-v") {
            PrintVersion();
            return 0;
        }
    }

    // A result of 0 or more is the exit code of a start that the update has taken over; a negative
    // one means carry on. It comes after help and version, so asking for those doesn't apply an
    // update.
    int hand_over = update::ApplyPending();
    if (hand_over >= 0) return hand_over;

    // The tools work on the raw arguments after their switch and return before any game.json,
    // launcher or option parsing. --emit-spirv needs two arguments after it; with fewer it isn't
    // run and reaches ReadCommandLine as an unknown argument.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cook") return CookCommand(argc, argv, i + 1);
        if (a == "--cook-astc") return CookAstcCommand(argc, argv, i + 1);
        if (a == "--emit-spirv" && i + 2 < argc) return EmitSpirvCommand(argv[i + 1], argv[i + 2]);
    }

    AppOptions options;
    launcher::Game game;
    const fs::path dataFolder = DataFolder();
    // Set before game.json and the command line are read. The plugins folder is the first entry of
    // its list, and each --plugin is added behind it.
    options.assets_folder = (dataFolder / "assets").string();
    options.plugin_folders.push_back((dataFolder / "plugins").string());

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    bool viewer = false;
    // Searched for ahead of the normal parsing because it decides whether game.json is read at
    // all, and ReadCamera needs options.viewer while the command line is being read.
    for (const std::string& a : args) viewer = viewer || a == "--viewer";
    if (viewer) {
        options.viewer = true;
        options.title = "Quillmoor Model Viewer";
    } else {
        FindGameJson(options, game, dataFolder);
    }

    // After FindGameJson, so what the command line names replaces what game.json gave.
    const bool runChosen = ReadCommandLine(options, args);

    if (g_buildKind == BuildKind::Player && (!options.scripts.empty() || options.timeout > 0.0f))
        AttachParentConsole();

    // A timed script run goes to display 1 unless a display was chosen. --monitor has already set
    // KX_MONITOR by now, so the one test covers both the option and the variable.
    if (options.timeout > 0.0f && !options.scripts.empty() && !platform::GetEnv("KX_MONITOR"))
        SetEnv("KX_MONITOR", "1");

    if (ShouldShowLauncher(game, runChosen, options)) {
        // False means the player chose to quit, which is a normal end and so returns 0.
        if (!ApplyLauncherMode(options, launcher::Run(game))) return 0;
    }

    // Catches a server whose port was not given or was given as 0. It waits until the command line
    // is read, since --server and --port may come in either order.
    if (options.server && options.host_port < 1) options.host_port = kDefaultPort;

    // Checked ahead of RunApplication: with --bots the process runs only the network bots.
    if (options.bots > 0) return RunBots(options);

    return RunApplication(options);
}

} // namespace

// The launcher is shown for a packaged game whose run the command line didn't choose.
bool ShouldShowLauncher(const launcher::Game& game, bool runChosen, const AppOptions& options) {
    // An empty title stands for a run that isn't a packaged game. A dedicated server is ruled out
    // as well, since nobody may be there to choose.
    return !game.title.empty() && !runChosen && !options.server;
}

// Applies the launcher's choice; false when the player chose to quit.
bool ApplyLauncherMode(AppOptions& options, launcher::Mode mode) {
    // Play leaves the choice of renderer as it was and only turns VR off. The other two modes also
    // clear `vulkan`, whatever game.json or the command line had set.
    switch (mode) {
    case launcher::Mode::Play: options.vr = false; break;
    case launcher::Mode::OpenGl: options.vulkan = false; options.vr = false; break;
    case launcher::Mode::Vr: options.vr = true; options.vulkan = false; break;
    case launcher::Mode::Quit: return false;
    default: break;
    }
    return true;
}

// Having one of these on the command line keeps the launcher away. A new switch that starts a
// particular kind of run belongs in this list as well as in its parser. The match is exact and
// case-sensitive.
bool IsRunSelectingSwitch(const std::string& arg) {
    static const char* const kSwitches[] = {
        "--vulkan", "--opengl",  "--gl",   "--vr",   "--script", "--screenshot", "--benchmark",
        "--rtx-benchmark", "--timeout", "--host", "--join", "--server", "--bot", "--bots"};
    for (const char* s : kSwitches)
        if (arg == s) return true;
    return false;
}

namespace {

// An argument that is itself an option, so never the value of the one before it: a dash
// followed by anything but a digit or a point ("-5" and "-.5" are numbers).
bool LooksLikeOption(const std::string& text) {
    // A lone "-" is too short to be an option and can be a value. The cast is needed because
    // isdigit is undefined for negative char values, which bytes of non-ASCII text can be.
    return text.size() >= 2 && text[0] == '-' && !std::isdigit(static_cast<unsigned char>(text[1])) &&
           text[1] != '.';
}

// The whole text as a number; false for words, trailing junk and values that aren't finite.
bool ParseWholeNumber(const std::string& text, double& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    out = std::strtod(begin, &end);
    // `end` must have moved and must stand at the end of the text: "1.5" passes, while "", "1.5x"
    // and "inf" don't. `out` is written even on failure, so it counts only after a true result.
    return end != begin && *end == '\0' && std::isfinite(out);
}

// Reads the options that take values. Each value must be there and must not be an option
// itself; otherwise "<option> needs <what>" is logged and the option is skipped, so the next
// option is read as what it is.
class OptionValues {
public:
    // `at` is the caller's loop index, held by reference: each value taken here is one the loop
    // won't read as an option. It must stand on the option itself when Take or TakeNumbers is
    // called.
    OptionValues(const std::vector<std::string>& args, size_t& at) : args_(args), at_(at) {}

    // Whether `count` values follow; logs what is missing when they don't.
    bool Take(size_t count, const char* what) {
        for (size_t k = 1; k <= count; ++k) {
            // Only looks ahead and doesn't move the index, so args_[at_] is still the option's
            // name for the warning. In "--aa --vr" the value is missing, and --vr is then read as
            // its own option.
            if (at_ + k >= args_.size() || LooksLikeOption(args_[at_ + k])) {
                Log(LogLevel::Warn, "%s needs %s", args_[at_].c_str(), what);
                return false;
            }
        }
        return true;
    }
    // Doesn't check the end of the list: call it no more often than the count that Take or
    // TakeNumbers has just confirmed. The reference leads into the argument list.
    const std::string& Next() { return args_[++at_]; }
    // All `count` values or none: the numbers that follow (fewer than `count` of them) are taken
    // and dropped with the warning, so that none of them is read as the level. True when
    // `count` numbers follow.
    bool TakeNumbers(size_t count, const char* what) {
        size_t numbers = 0;
        double unused = 0.0;
        // Counts numbers rather than using LooksLikeOption, so negative coordinates pass and a
        // word ends the run of numbers.
        while (numbers < count && at_ + numbers + 1 < args_.size() &&
               ParseWholeNumber(args_[at_ + numbers + 1], unused))
            ++numbers;
        // The index hasn't moved on success; the caller fetches the numbers with Next.
        if (numbers == count) return true;
        std::string dropped;
        for (size_t k = 1; k <= numbers; ++k) dropped += (k > 1 ? " " : "") + args_[at_ + k];
        if (numbers == 0)
            Log(LogLevel::Warn, "%s needs %s", args_[at_].c_str(), what);
        else
            Log(LogLevel::Warn, "%s needs %s (ignored: %s)", args_[at_].c_str(), what, dropped.c_str());
        // Moved only after the warnings, which need args_[at_] to be the option. For "--camera 1 2
        // 3 level.glb" the index ends on "3", and the loop goes on with level.glb as the level.
        at_ += numbers;
        return false;
    }

private:
    const std::vector<std::string>& args_;
    size_t& at_;
};

// A time in seconds: a finite number of at least 0, else a warning and `current` stays.
float ReadSeconds(const char* option, const std::string& text, float current) {
    double v = 0.0;
    if (!ParseWholeNumber(text, v) || v < 0.0) {
        Log(LogLevel::Warn, "%s %s is not a number of seconds: %g is used", option, text.c_str(),
            static_cast<double>(current));
        return current;
    }
    // A finite double can still be beyond the range of a float, so it is capped instead of being
    // cast.
    return v > FLT_MAX ? FLT_MAX : static_cast<float>(v);
}

// A port: a whole number from 0 to 65535, else a warning and `current` stays.
int ReadPortNumber(const char* option, const std::string& text, int current) {
    double v = 0.0;
    // Comparing with the floor refuses fractions such as 80.5. The limits of 0 and 65535 are left
    // to ReadPort, which has its own warning.
    if (!ParseWholeNumber(text, v) || v != std::floor(v)) {
        Log(LogLevel::Warn, "%s %s is not a port number: %d is used", option, text.c_str(), current);
        return current;
    }
    return ReadPort(option, text, current);
}

void ReadCamera(AppOptions& o, const std::string& option, OptionValues& values) {
    // Each variable is initialised in turn, so the five values are taken in the order they were
    // typed. Written as arguments of a single function call, the order of the Next calls would be
    // unspecified.
    float x = ReadFloat(values.Next()), y = ReadFloat(values.Next()), z = ReadFloat(values.Next());
    float yaw = ReadFloat(values.Next()), pitch = ReadFloat(values.Next());
    if (option == "--camera" && !o.viewer) {
        o.camera_position = ZUpToYUp(glm::vec3(x, y, z));
        // The two axis systems count yaw in opposite directions: --camera's 90 looks along +Y,
        // which is -Z in the engine's axes, where that view is yaw -90. The viewer takes the
        // numbers of --camera as engine axes, unchanged.
        o.camera_yaw = -yaw;
    } else {
        o.camera_position = glm::vec3(x, y, z);
        o.camera_yaw = yaw;
    }
    o.camera_pitch = pitch;
}

void ReadWindowSize(AppOptions& o, OptionValues& values) {
    // Both values are taken before either is checked, so a bad width doesn't leave the height
    // behind to be read as the level.
    const std::string& w = values.Next();
    const std::string& h = values.Next();
    const int width = ReadInt(w), height = ReadInt(h);
    // Both sizes are applied or neither. A word reads as 0 and is refused here too.
    if (width < 1 || height < 1) {
        Log(LogLevel::Warn, "--size %s %s: Invalid window size; the window stays %d x %d", w.c_str(), h.c_str(), o.width,
            o.height);
        return;
    }
    o.width = width;
    o.height = height;
}

void ReadJoin(AppOptions& o, const std::string& target) {
    size_t colon = target.rfind(':');
    // Without a colon the whole text is the address and join_port keeps its value.
    if (colon == std::string::npos) {
        o.join_address = target;
    } else {
        o.join_address = target.substr(0, colon);
        o.join_port = ReadPort("--join", target.substr(colon + 1), o.join_port);
    }
}

// The switches and the options of the renderer, the window and test runs; false when `a` is
// none of them.
bool ReadDisplayOption(AppOptions& o, const std::string& a, OptionValues& v) {
    if (a == "--vulkan") {
        // Asking for Vulkan by name also gives up the fallback, so a failure to start it isn't
        // hidden by an OpenGL window. A later --opengl clears `vulkan` again, as options apply
        // from left to right.
        o.vulkan = true;
        o.opengl_fallback = false;
    } else if (a == "--opengl" || a == "--gl") {
        o.vulkan = false;
    } else if (a == "--size") {
        if (v.Take(2, "a width and a height")) ReadWindowSize(o, v);
    } else if (a == "--fullscreen") {
        o.fullscreen = true;
    } else if (a == "--monitor") {
        // Passed on through the environment rather than AppOptions, so the option and the
        // KX_MONITOR variable end up in the same place, and the option replaces a variable already
        // set.
        if (v.Take(1, "a display number")) SetEnv("KX_MONITOR", v.Next());
    } else if (a == "--ssr") {
        if (v.Take(1, "0 or 1")) o.ssr = ReadInt(v.Next()) != 0 ? 1 : 0;
    } else if (a == "--aa") {
        if (v.Take(1, "taa, msaa or off")) o.aa = v.Next();
    } else if (a == "--vr") {
        o.vr = true;
    } else if (a == "--vr-graphics") {
        if (v.Take(1, "light or full")) o.vr_graphics = v.Next();
    } else if (a == "--vr-turn") {
        if (v.Take(1, "snap or smooth")) o.vr_turn = v.Next();
    } else if (a == "--vr-scale") {
        if (v.Take(1, "a number")) o.vr_scale = ReadFloat(v.Next());
    } else if (a == "--script") {
        if (v.Take(1, "a Lua file")) o.scripts.push_back(v.Next());
    } else if (a == "--timeout") {
        if (v.Take(1, "a number of seconds")) o.timeout = ReadSeconds("--timeout", v.Next(), o.timeout);
    } else if (a == "--screenshot") {
        if (v.Take(1, "a file to write")) o.screenshot = v.Next();
    } else if (a == "--frames") {
        if (v.Take(1, "a number")) o.frames = ReadInt(v.Next());
    } else if (a == "--camera" || a == "--camera-yup") {
        // TakeNumbers instead of Take: an incomplete set of coordinates is dropped as a whole, and
        // none of its numbers can be mistaken for the level.
        if (v.TakeNumbers(5, "five numbers: X Y Z YAW PITCH")) ReadCamera(o, a, v);
    } else if (a == "--record") {
        if (v.Take(1, "a file")) o.record = v.Next();
    } else if (a == "--replay") {
        if (v.Take(1, "a file")) o.replay = v.Next();
    } else if (a == "--crash-test") {
        if (v.Take(1, "a kind (null, write, abort, stack, divide)")) o.crash_test = v.Next();
    } else if (a == "--crash-report-url") {
        if (v.Take(1, "an address")) o.crash_report_url = v.Next();
    } else if (a == "--crash-upload") {
        o.crash_upload = true;
    } else if (a == "--crash-offer") {
        o.crash_offer = true;
    } else {
        return false;
    }
    return true;
}

// The options of development, multiplayer and the benchmark; false when `a` is none of them.
bool ReadRunOption(AppOptions& o, const std::string& a, OptionValues& v, const std::vector<std::string>& args,
                   size_t i) {
    if (a == "--dev") {
        o.dev = true;
    } else if (a == "--debug-port") {
        if (v.Take(1, "a port number")) o.debug_port = ReadPortNumber("--debug-port", v.Next(), o.debug_port);
    } else if (a == "--plugin") {
        if (v.Take(1, "a folder")) o.plugin_folders.push_back(v.Next());
    } else if (a == "--mods") {
        if (v.Take(1, "a folder")) o.mod_folders.push_back(v.Next());
    } else if (a == "--no-mods") {
        o.no_mods = true;
    } else if (a == "--no-overlay") {
        o.no_overlay = true;
    } else if (a == "--no-hot-reload") {
        o.no_hot_reload = true;
    } else if (a == "--packs") {
        if (v.Take(1, "a folder")) o.packs_folder = v.Next();
    } else if (a == "--pack-key") {
        if (v.Take(1, "a key")) o.pack_key = v.Next();
    } else if (a == "--budget") {
        if (v.Take(1, "a number of megabytes")) o.budget = ReadInt(v.Next());
    } else if (a == "--host") {
        // The port is optional, so the default goes in first. The next argument is taken as the
        // port only when it begins with a digit, which leaves "--host level.glb" its level. For an
        // empty argument, [0] is the terminating zero and not a digit.
        o.host_port = kDefaultPort;
        if (i + 1 < args.size() && std::isdigit(static_cast<unsigned char>(args[i + 1][0])))
            o.host_port = ReadPortNumber("--host", v.Next(), kDefaultPort);
    } else if (a == "--join") {
        if (v.Take(1, "an address")) ReadJoin(o, v.Next());
    } else if (a == "--lobby") {
        if (v.Take(1, "an address")) o.lobby = v.Next();
    } else if (a == "--server") {
        o.server = true;
    } else if (a == "--port") {
        if (v.Take(1, "a number")) o.host_port = ReadPortNumber("--port", v.Next(), o.host_port);
    } else if (a == "--max-players") {
        // The lower limit also covers text that isn't a number: it reads as 0 and becomes 1.
        // --tick and --bots do the same, and --bench-frames has a floor of 30.
        if (v.Take(1, "a number")) o.max_players = std::max(1, ReadInt(v.Next()));
    } else if (a == "--tick") {
        if (v.Take(1, "a number")) o.tick_rate = std::max(1.0f, ReadFloat(v.Next()));
    } else if (a == "--persist") {
        if (v.Take(1, "a folder")) o.persist_folder = v.Next();
    } else if (a == "--no-persist") {
        o.persist = false;
    } else if (a == "--uid") {
        if (v.Take(1, "an id")) o.uid = v.Next();
    } else if (a == "--bot") {
        o.bot = true;
    } else if (a == "--bots") {
        if (v.Take(1, "a number")) o.bots = std::max(1, ReadInt(v.Next()));
    } else if (a == "--benchmark") {
        o.benchmark = true;
    } else if (a == "--rtx-benchmark") {
        // Sets `benchmark` as well, so code that asks only for a benchmark sees this one too, and
        // shuts out OpenGL as --vulkan does.
        o.vulkan = true;
        o.rtx_benchmark = true;
        o.benchmark = true;
        o.opengl_fallback = false;
    } else if (a == "--out") {
        if (v.Take(1, "a folder")) o.bench_out = v.Next();
    } else if (a == "--stage") {
        if (v.Take(1, "a stage id")) o.bench_stage = v.Next();
    } else if (a == "--bench-frames") {
        if (v.Take(1, "a number")) o.bench_frames = std::max(30, ReadInt(v.Next()));
    } else {
        return false;
    }
    return true;
}

} // namespace

bool ReadCommandLine(AppOptions& o, const std::vector<std::string>& args) {
    bool runChosen = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string a = args[i];
        // Tested on the option alone, before its values are read: a --script without its file
        // still counts as a chosen run. Values are skipped by the shared index, so one that looks
        // like a switch's name isn't tested here.
        if (IsRunSelectingSwitch(a)) runChosen = true;
        // Bound to `i` itself, so the loop's own ++i goes on from the last value taken.
        OptionValues values(args, i);
        if (ReadDisplayOption(o, a, values) || ReadRunOption(o, a, values, args, i)) continue;
        if (a == "--finish-update" || a == "--viewer") continue;  // handled before the option loop
        // Unknown options are only warned about and the run goes on. Any other argument is the
        // level, and with several the last one wins, replacing one from game.json.
        if (!a.empty() && a[0] == '-')
            Log(LogLevel::Warn, "Unknown argument %s: ignored (--help lists them)", a.c_str());
        else
            o.level = a;
    }
    return runChosen;
}

const std::string& UsageText() {
    // Built at the first call and kept until the program ends, so the reference returned stays
    // valid.
    static const std::string text = MakeUsage();
    return text;
}

void AttachParentConsole() {}

void PrintVersion() {
    AttachParentConsole();
    const std::string id = ReadBuildId();
    // The three text slots after the time are the separator, the id and nothing else when the id
    // is empty, so no dangling ", build id" is printed.
    std::printf("Quillmoor Engine (%s), built %s %s%s%s\n", BuildName(), __DATE__, __TIME__,
                id.empty() ? "" : ", build id ", id.c_str());
    std::string manifest;
    // The file is optional, and a missing, oversized or unparsable one just means the second line
    // isn't printed.
    if (ReadWholeFile(DataFolder() / "game.json", manifest, kMaxJsonFileBytes)) {
        const nlohmann::json doc = ParseJsonText(manifest, /*allowComments=*/false);
        if (doc.is_object()) {
            auto text = [&](const char* key, const char* fallback) {
                auto it = doc.find(key);
                // A key that is missing or isn't a text gives the fallback, so a game.json holding
                // only a title of "Moor" prints "Moor dev".
                return it != doc.end() && it->is_string() ? it->get<std::string>()
                                                          : std::string(fallback);
            };
            std::printf("%s %s\n", text("title", "game").c_str(), text("version", "dev").c_str());
        }
    }
    std::fflush(stdout);
}

std::filesystem::path DataFolderOf(const std::filesystem::path& exeFolder) {
    // On macOS an app bundle keeps its program in Contents/MacOS and its data in
    // Contents/Resources: Game.app/Contents/MacOS gives Game.app/Contents/Resources. Without that
    // folder, or in any other layout, the data is looked for beside the executable.
    if (exeFolder.filename() == "MacOS" && exeFolder.parent_path().filename() == "Contents") {
        fs::path resources = exeFolder.parent_path() / "Resources";
        std::error_code ec;
        // The error_code form returns false instead of throwing, so an unreadable folder falls
        // through to the executable's own.
        if (fs::is_directory(resources, ec)) return resources;
    }
    return exeFolder;
}

std::filesystem::path DataFolder() { return DataFolderOf(ExecutableFolder()); }

int ProgramMain(int argc, char** argv) {
    // Called first, ahead of the allocations that Start makes.
    platform::KeepFreedMemoryForReuse();
    try {
        return Start(argc, argv);
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "Start-up failed: %s", e.what());
    } catch (...) {
        Log(LogLevel::Error, "Start-up failed with an unknown error");
    }
    return 1;
}

} // namespace kx
