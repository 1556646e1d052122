/*
 * Backs the two texture cooking commands, which cook nothing: each logs an error for every
 * argument from first onwards and returns 1, or 0 when there were none.
 */
#include "core/StartupTools.h"

#include "core/Log.h"

namespace kx {
namespace {

int CookAll(int argc, char** argv, int first, const char* kind) {
    int failed = 0;
    for (int i = first; i < argc; ++i) {
        Log(LogLevel::Error, "Cooking failed: %s: %s texture cooking is not available in this build",
            argv[i], kind);
        ++failed;
    }
    return failed > 0 ? 1 : 0;
}

} // namespace

int CookCommand(int argc, char** argv, int first) { return CookAll(argc, argv, first, "BC7"); }

int CookAstcCommand(int argc, char** argv, int first) { return CookAll(argc, argv, first, "ASTC"); }

} // namespace kx
