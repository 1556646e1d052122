#pragma once
// A mod's functions carry their mod with them. Every function a mod's chunk defines begins with a
// check that its mod's budgeted call is the one running; when it isn't (the game's code, or
// another mod's, called it straight from Lua), the function calls itself again as a budgeted call
// of its mod. The game's own functions have no check and pay nothing.
#include <cstdint>
#include <string>
#include <string_view>

namespace kx {

// The local names a mod's chunk reaches its check through: the table whose [1] is the owner
// index of the budgeted call running now, and the function that calls a function again as its
// mod's. They are random for each Lua state, so a mod's text can't name or shadow them.
struct ModGuardNames {
    std::string running;
    std::string reenter;
};
ModGuardNames MakeModGuardNames();

// The text of a mod's chunk as it is loaded: a chunk that takes (running, reenter) and returns
// the mod's own chunk, whose every function begins with the check for `owner`. Lines stay where
// they were, so positions in messages and the debugger's lines are the mod's own.
std::string GuardModFunctions(std::string_view source, const ModGuardNames& names, uint32_t owner);

} // namespace kx
