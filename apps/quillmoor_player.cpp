/*
 * Marks the process as the Player build before ProgramMain takes over.
 */
#include "app/ProgramMain.h"

int main(int argc, char** argv) {
    kx::g_buildKind = kx::BuildKind::Player;
    return kx::ProgramMain(argc, argv);
}
