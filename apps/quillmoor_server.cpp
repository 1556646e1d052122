/*
 * Marks the process as the Server build before ProgramMain takes over.
 */
#include "app/ProgramMain.h"

int main(int argc, char** argv) {
    kx::g_buildKind = kx::BuildKind::Server;
    return kx::ProgramMain(argc, argv);
}
