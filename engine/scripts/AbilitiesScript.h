#pragma once
// The built-in abilities system (attributes, tags, effects, cues, abilities and their sharing in
// multiplayer), compiled into the engine as Lua text (from scripts/abilities.lua, or the file the
// build names instead). The script host runs it at every level start as "@abilities.lua".

namespace kx {

const char* BuiltInAbilitiesScript();

} // namespace kx
