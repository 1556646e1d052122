#pragma once
// The look a script gives an extra view (a capture, a render target, a recording): its
// `grading` and `exposure` options read into a kx::ShotLook over the level's current grading.
#include <string>

#include "script/GameContext.h"

struct lua_State;

namespace kx {

struct WorldSettings;

// The grading and exposure the level's settings give.
LevelGrading GradingOf(const WorldSettings& level);

// A fresh look with the level's grading, then the options' "grading" and "exposure" values
// applied (the options at `options` may be any value; only a table or a userdata is read).
void ReadGradingTable(lua_State* L, int options, const GameContext& context, ShotLook& look);
// The colour part from one Lua value: "view" keeps the main view's, "level" the level's, any
// other text names a grading table file; a table sets saturation, contrast, temperature, tint,
// vignette, tonemap and lut. Never raises.
void ApplyGradingValue(lua_State* L, int value, const GameContext& context, ShotLook& look);
// The exposure part from one Lua value: "view" keeps the main view's, a number is a fixed
// exposure (at least 0), a table sets auto, exposure, bias and range. Never raises.
void ApplyExposureValue(lua_State* L, int value, const GameContext& context, ShotLook& look);
// A grading table's file name as stored: a relative one joined to the level's folder.
std::string ResolveLutPath(const GameContext& context, const std::string& text);

} // namespace kx
