// The launcher's window.
#include "dist/Launcher.h"

#include "core/Log.h"

namespace kx::launcher {

// No window is drawn yet: the preselected choice starts the game.
WindowResult ShowWindow(const Game& game, Mode, bool, bool, const std::shared_ptr<UpdateState>&) {
    Log(LogLevel::Info, "Launcher: no launcher window in this build: %s starts at once", game.title.c_str());
    return WindowResult{};
}

} // namespace kx::launcher
