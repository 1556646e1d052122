#pragma once
// The launcher window: the player chooses how to play.
#include "core/AppOptions.h"

namespace kx::launcher {

enum class Mode : int { Play = 0, PlayOpenGl = 1, PlayVr = 2, Quit = 3 };

// Shows the launcher for the game and returns the player's choice.
Mode Run(const Game& game);

} // namespace kx::launcher
