#pragma once
// The built-in combat AI, compiled into the engine as Lua text (from scripts/combat.lua, or the
// file the build names instead). The combat bindings run it at every level start as "@combat.lua".

namespace kx {

const char* BuiltInCombatScript();

} // namespace kx
