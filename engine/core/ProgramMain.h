#pragma once
// The main function of all four executables.

namespace kx {

// Which executable this is; each app's main sets it before calling ProgramMain.
enum class BuildKind { Full = 0, Player = 1, Server = 2, Viewer = 3 };
extern BuildKind g_buildKind;

int ProgramMain(int argc, char** argv);

} // namespace kx
