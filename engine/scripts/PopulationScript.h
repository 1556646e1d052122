#pragma once
// The built-in living-world script, compiled into the engine as Lua text. The script host runs
// it first at every level start, as "population.lua (built in)".

namespace kx {

inline constexpr const char* kPopulationScriptName = "population.lua (built in)";
inline constexpr const char* kPopulationScriptFile = "population.lua";
const char* BuiltInPopulationScript();

} // namespace kx
