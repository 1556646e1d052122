#pragma once
// The bodies of the input and access tables (engine/script/InputBindings.cpp and
// AccessBindings.cpp), registered by the API surface's rows.
#include <cstdint>
#include <string>
#include <string_view>

#include "script/CallForms.h"
#include "script/ScriptHost.h"

namespace kx {

class InputMap;

// input.down / input.pressed of a name: a built-in action, MOUSE1 or MOUSE2 (any case), a key name.
bool InputDown(ScriptSystem::Impl& host, std::string_view name, bool pressed);
// The index of a built-in action's name (exact), -1 for any other name.
int32_t BuiltinActionOf(std::string_view name);
// A prompt's text with each "{@action}" or "{@action:device}" as "[" + its glyph's text + "]".
std::string PlainPromptText(const InputMap& map, std::string_view text);

// Pushes a sequence of the texts.
template <class Texts> void PushStringList(lua_State* L, const Texts& texts) {
    lua_createtable(L, static_cast<int>(texts.size()), 0);
    lua_Integer n = 0;
    for (const std::string& text : texts) {
        lua_pushlstring(L, text.data(), text.size());
        lua_rawseti(L, -2, ++n);
    }
}

namespace api {
// Bodies that check their own arguments.
int InputDownBody(lua_State* L, ScriptSystem::Impl& host);
int InputPressedBody(lua_State* L, ScriptSystem::Impl& host);
int InputMove(lua_State* L, ScriptSystem::Impl& host);
int InputPointer(lua_State* L, ScriptSystem::Impl& host);
int InputGamepad(lua_State* L, ScriptSystem::Impl& host);
int InputSimulate(lua_State* L, ScriptSystem::Impl& host);
int InputLabel(lua_State* L, ScriptSystem::Impl& host);
int InputPreset(lua_State* L, ScriptSystem::Impl& host);
int InputActive(lua_State* L, ScriptSystem::Impl& host);
int InputContexts(lua_State* L, ScriptSystem::Impl& host);
int InputValueBody(lua_State* L, ScriptSystem::Impl& host);
int InputTriggered(lua_State* L, ScriptSystem::Impl& host);
int InputStarted(lua_State* L, ScriptSystem::Impl& host);
int InputCompleted(lua_State* L, ScriptSystem::Impl& host);
int InputOngoing(lua_State* L, ScriptSystem::Impl& host);
int InputHeld(lua_State* L, ScriptSystem::Impl& host);
int InputAction(lua_State* L, ScriptSystem::Impl& host);
int InputOff(lua_State* L, ScriptSystem::Impl& host);
int InputDevice(lua_State* L, ScriptSystem::Impl& host);
int InputSetDevice(lua_State* L, ScriptSystem::Impl& host);
int InputCapturing(lua_State* L, ScriptSystem::Impl& host);
int InputReset(lua_State* L, ScriptSystem::Impl& host);
int InputSave(lua_State* L, ScriptSystem::Impl& host);
// Bodies of converted calls (their rows give the call forms).
int InputDefineAction(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputDefineContext(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputDefine(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputLoad(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputPush(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputPop(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputIsActive(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputHasAction(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputOnAction(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputGlyphText(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputGlyphId(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputPlain(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputBindings(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputRebind(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputCapture(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputConflicts(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputHoldToToggle(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int InputLoadBindings(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);

// The access table.
int AccessGet(lua_State* L, ScriptSystem::Impl& host);
int AccessNames(lua_State* L, ScriptSystem::Impl& host);
int AccessTiming(lua_State* L, ScriptSystem::Impl& host);
int AccessCaptions(lua_State* L, ScriptSystem::Impl& host);
int AccessSpoken(lua_State* L, ScriptSystem::Impl& host);
int AccessSet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int AccessCaption(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int AccessSay(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
} // namespace api

} // namespace kx
