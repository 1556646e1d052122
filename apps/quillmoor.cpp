/*
 * Marks the process as the Full build, then runs the shared ProgramMain.
 */
#include "app/ProgramMain.h"

int main(int argc, char** argv) {
    kx::g_buildKind = kx::BuildKind::Full;
    return kx::ProgramMain(argc, argv);
}
