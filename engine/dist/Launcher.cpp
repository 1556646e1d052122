#include "dist/Launcher.h"

#include "core/Log.h"

namespace kx::launcher {

// This build has no launcher window yet: the game starts as the launcher's default choice would
// start it (in VR when the game asks for VR), without waiting for anyone.
Mode Run(const Game& game) {
    Log(LogLevel::Info, "Launcher: no launcher window in this build: %s starts at once%s",
        game.title.c_str(), game.vr ? " in VR" : "");
    return game.vr ? Mode::PlayVr : Mode::Play;
}

} // namespace kx::launcher
