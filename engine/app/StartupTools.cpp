#include "app/StartupTools.h"

#include <filesystem>
#include <string>

#include "base/Log.h"
#include "devtools/cook/Cook.h"

namespace kx {
namespace {

using CookOne = bool (*)(const std::string& level, std::string* error);

// Cooks every level named; a failure (a filesystem error among them) is logged and the next level
// goes on. 1 when any failed.
int CookAll(int argc, char** argv, int first, CookOne cook) {
    int failed = 0;
    for (int i = first; i < argc; ++i) {
        std::string error;
        bool ok = false;
        try {
            ok = cook(argv[i], &error);
        } catch (const std::filesystem::filesystem_error& e) {
            error = e.what();
        }
        if (!ok) {
            Log(LogLevel::Error, "Cooking failed: %s", error.c_str());
            ++failed;
        }
    }
    return failed > 0 ? 1 : 0;
}

} // namespace

int CookCommand(int argc, char** argv, int first) { return CookAll(argc, argv, first, cook::CookLevel); }

int CookAstcCommand(int argc, char** argv, int first) { return CookAll(argc, argv, first, cook::CookLevelAstc); }

} // namespace kx
