#pragma once
// The bodies of the ui table and pause_game (engine/script/UiBindings.cpp), the theme's reader
// (engine/script/UiThemeReader.cpp) and the rule for the files they name.
#include <string>
#include <string_view>

#include "script/CallForms.h"
#include "script/ScriptHost.h"

namespace kx {

// The file an interface path names: a relative path without ".." joined to the folder, then
// through the mods' file overrides. Empty (refused) for an empty text, an absolute path, one
// with a root or a drive, or one that climbs out with "..".
std::string InterfaceFilePath(const std::string& folder, std::string_view given);

// Applies the theme table at `index` (files resolved in `folder`); the warnings, joined by "; ",
// empty when every key was understood.
std::string SetUiTheme(UiTheme& theme, lua_State* L, int index, const std::string& folder);
// The 40 keys a theme knows.
bool IsThemeKey(std::string_view key);
void AppendThemeWarning(std::string& text, std::string_view warning);
// A colour from {r, g, b[, a]} or "#rrggbb[aa]" at `index`; false (nothing changed) otherwise.
bool ReadThemeColour(lua_State* L, int index, ThemeColour& out);

namespace api {
// Converted calls (their rows give the call forms).
int UiMessage(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiSet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiTitle(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiFade(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiHud(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiBar(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiCursor(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiControls(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiPauseButtons(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiSetTheme(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiMenu(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiButton(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiInput(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiSlider(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiLine(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiTextSize(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiGlyph(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiSpace(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiCenter(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiVideo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiImage(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiImageForget(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int UiImageSettings(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PauseGame(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
// Bodies that read their own arguments.
int UiFading(lua_State* L, ScriptSystem::Impl& host);
int UiScreen(lua_State* L, ScriptSystem::Impl& host);
int UiText(lua_State* L, ScriptSystem::Impl& host);
int UiBack(lua_State* L, ScriptSystem::Impl& host);
int UiRect(lua_State* L, ScriptSystem::Impl& host);
int UiSimulate(lua_State* L, ScriptSystem::Impl& host);
int UiSameLine(lua_State* L, ScriptSystem::Impl& host);
int UiSize(lua_State* L, ScriptSystem::Impl& host);
int UiImageStats(lua_State* L, ScriptSystem::Impl& host);
} // namespace api

} // namespace kx
