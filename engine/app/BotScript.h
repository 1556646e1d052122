#pragma once
// The built-in bot player's Lua script, run beside the level's scripts in a --bot run.

namespace kx {

inline constexpr const char* kBotScriptName = "bot.lua (built in)";
extern const char* const kBotScript;

} // namespace kx
