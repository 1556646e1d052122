#pragma once
// The main function of all four executables and the small helpers start-up uses.
#include <filesystem>
#include <string>
#include <vector>

#include "base/AppOptions.h"
#include "dist/Launcher.h"

namespace kx {

// Which executable this is; each app's main sets it before calling ProgramMain.
enum class BuildKind { Full = 0, Player = 1, Server = 2, Viewer = 3 };
extern BuildKind g_buildKind;

// Answers --help and --version, runs the start-up tools, fills the options from game.json and the
// command line, then runs the launcher, the bots or the application. Returns the exit code.
int ProgramMain(int argc, char** argv);

// The option loop over the arguments after the program name. Returns true when one of the
// run-selecting switches (--vulkan, --server, --timeout, ...) was given, so no launcher is shown.
bool ReadCommandLine(AppOptions& options, const std::vector<std::string>& args);

// Whether an argument is one of the run-selecting switches.
bool IsRunSelectingSwitch(const std::string& arg);

// The launcher is shown when the game has a launcher record (a title), the command line chose
// no kind of run and the run is not a dedicated server.
bool ShouldShowLauncher(const launcher::Game& game, bool runChosen, const AppOptions& options);
// Applies the launcher's choice to the options; false when the player chose to quit.
bool ApplyLauncherMode(AppOptions& options, launcher::Mode mode);

// The usage text that --help prints.
const std::string& UsageText();

// Prints the engine's build line, and the game's title and version when the data folder holds a
// valid game.json.
void PrintVersion();

// Window builds on a system with separate console handles attach to the parent's console here;
// on Linux every build has its standard streams and this does nothing.
void AttachParentConsole();

// The folder holding game.json, assets and plugins: the executable's folder, or the bundle's
// Resources folder when the executable sits in Contents/MacOS.
std::filesystem::path DataFolder();
std::filesystem::path DataFolderOf(const std::filesystem::path& executableFolder);

} // namespace kx

extern "C" {
// Ask hybrid-graphics drivers for the discrete GPU.
extern __attribute__((visibility("default"))) unsigned int NvOptimusEnablement;
extern __attribute__((visibility("default"))) unsigned int AmdPowerXpressRequestHighPerformance;
}
