#pragma once
// The bodies of tr and the localisation table (engine/script/LocalisationBindings.cpp),
// registered by the API surface's rows.
#include <string>
#include <string_view>

#include "script/CallForms.h"
#include "script/ScriptHost.h"

namespace kx {

// The text with each "{name}" whose value `vars` (the table at `vars_index`) holds replaced by
// tostring of it, called in protected mode (an error gives empty text); no recursion.
std::string FillPlaceholders(lua_State* L, std::string_view text, int vars_index);

namespace api {
int Tr(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LocLanguage(lua_State* L, ScriptSystem::Impl& host);
int LocSetLanguage(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LocLanguages(lua_State* L, ScriptSystem::Impl& host);
int LocHas(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LocCount(lua_State* L, ScriptSystem::Impl& host);
int LocLoad(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LocVisual(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LocRtl(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LocHasGlyphs(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LocFonts(lua_State* L, ScriptSystem::Impl& host);
int LocUnfound(lua_State* L, ScriptSystem::Impl& host);
} // namespace api

} // namespace kx
