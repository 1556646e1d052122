#include "dist/Update.h"

#include <string>
#include <vector>

#include "core/Files.h"
#include "core/Log.h"

namespace kx::update {
namespace {

// The process's own arguments, the program name first.
std::vector<std::string> OwnCommandLine() {
    std::vector<std::string> args;
    std::string all;
    if (!ReadWholeFile("/proc/self/cmdline", all)) return args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) args.push_back(current);
    return args;
}

} // namespace

int ApplyPending(const std::vector<std::string>& args) {
    if (args.size() >= 6 && args[1] == "--apply-update") {
        // Putting a staged update in place is not part of this build: nothing is copied, the
        // game folder stays as it was and the hand-over reports the failure.
        Log(LogLevel::Error, "Update: this build can't put a staged update in place (%s): nothing was copied",
            args[2].c_str());
        return 1;
    }
    // "--finish-update" starts the engine normally; the staged "update" folder is left in place.
    return -1;
}

int ApplyPending() { return ApplyPending(OwnCommandLine()); }

} // namespace kx::update
