/*
 * Logs one start line and returns 0, ignoring the command line.
 */
#include "core/ProgramMain.h"

#include "core/Log.h"

namespace kx {

BuildKind g_buildKind = BuildKind::Full;

int ProgramMain(int argc, char** argv) {
    (void)argc;
    (void)argv;
    Log("info ", "Quillmoor starting");
    return 0;
}

} // namespace kx
