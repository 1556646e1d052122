#pragma once
// The binding steps of the script API's other shares (capture, audio, voice, world, weather,
// ground, vegetation, effects, liquid films, strips, render targets, tools, combat, behaviour,
// abilities, speech, faces) and their per-frame ticks. The script host calls each from its
// place in a level's start and update. The audio bindings (AudioScripts.cpp) fill the `audio` and
// `music` tables and the music globals and run the music director; the weather bindings
// (WeatherScripts.cpp) fill the `weather` and `time_of_day` tables; the combat bindings
// (CombatScripts.cpp) fill the `cover` and `perception` tables and tick the combat script; the
// effects bindings (EffectsScripts.cpp) fill the `effects` table; the strip bindings
// (StripScripts.cpp) make `spawn_strip`, `strip_stats` and the `Strip` type and settle strips; the
// abilities host (AbilitiesScripts.cpp) runs the built-in abilities script and ticks it; the
// others register nothing yet: their tables come with the bindings of those systems.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "scene/Entity.h"
#include "script/BehaviourView.h"

struct lua_State;

namespace kx {

struct GameContext;
struct LineStatus;
struct RenderTargetView;

using FrameHooks = std::deque<std::function<void()>>;

// What the bindings are given to move between Lua values and entities.
struct BindingConverters {
    // An Entity value's entity; the null entity for every other value.
    std::function<entt::entity(lua_State* L, int index)> entity_of;
    // Pushes an entity's Lua value (nil for the null entity).
    std::function<void(lua_State* L, entt::entity entity)> push_entity;
    // An entity and its descendants.
    std::function<std::vector<entt::entity>(entt::entity root)> subtree;
};

void BindCaptureScripts(lua_State* L, GameContext& context, FrameHooks& hooks);
void BindAudioScripts(lua_State* L, GameContext& context, const BindingConverters& converters);
void BindVoiceScripts(lua_State* L, GameContext& context, const BindingConverters& converters);
void BindWorldScripts(lua_State* L, GameContext& context, const BindingConverters& converters);
void BindWeatherScripts(lua_State* L, GameContext& context, const BindingConverters& converters);
void BindGroundScripts(lua_State* L, GameContext& context, const BindingConverters& converters);
void BindVegetationScripts(lua_State* L, GameContext& context, const BindingConverters& converters);
void BindEffectsScripts(lua_State* L, GameContext& context, const BindingConverters& converters);
void BindFilmScripts(lua_State* L, GameContext& context, const BindingConverters& converters);
void BindStripScripts(lua_State* L, GameContext& context, const BindingConverters& converters, FrameHooks& hooks);
void BindRenderTargetScripts(lua_State* L, GameContext& context, const BindingConverters& converters);
// The target of a RenderTarget value at `index` while it has not been removed; null for any other
// value. Never raises.
std::shared_ptr<RenderTargetView> RenderTargetFromLua(lua_State* L, int index);
// The tool tables, in their order: `cinematic`, `profiler`, `replay` and `live_link` (the
// localisation table is bound with the core tables).
void BindToolScripts(lua_State* L, GameContext& context, const BindingConverters& converters);
void BindCinematics(lua_State* L, GameContext& context);
void BindReplay(lua_State* L, GameContext& context);
void BindProfiler(lua_State* L, GameContext& context);
void BindLiveLink(lua_State* L, GameContext& context);
// One JSON value as a Lua value on the stack: every number a float, null members and elements
// left out (an array's later elements keep their places), binary values nil.
void JsonValueToLua(lua_State* L, const nlohmann::json& value);
void BindCombatScripts(lua_State* L, GameContext& context, const BindingConverters& converters);
// Runs a combat script's text as the chunk "@combat.lua"; a failure is logged as
// "combat.lua: <error>" and the caller goes on (BindCombatScripts runs the built-in one).
void RunCombatScript(lua_State* L, std::string_view text);
void BindBehaviourScripts(lua_State* L, GameContext& context, const BindingConverters& converters);
// Runs the abilities script (the built-in text, or the whole file KX_ABILITIES_SCRIPT names when
// it opens) as "@abilities.lua"; a failure is logged as "abilities.lua: <error>".
void LoadAbilitiesScript(lua_State* L, GameContext& context, const BindingConverters& converters);
std::string AbilitiesScriptText();
void RunAbilitiesScript(lua_State* L, std::string_view text);
void BindSpeechScripts(lua_State* L, GameContext& context, const BindingConverters& converters);
void BindFaceScripts(lua_State* L, GameContext& context, const BindingConverters& converters);

// What the speech and face bindings hold in a state, let go before it closes: nothing happens
// when `L` isn't the bound state.
void ResetSpeechBindings(lua_State* L);
void ResetFaceBindings(lua_State* L);
// Stores the expressions of a JSON object of objects (or of its "expressions" member) in the
// expression table, numbers as they are; false with the reason when it stored none.
bool ReadExpressionsJson(const nlohmann::json& value, std::string& error);

// The file a script names for a sound, a take or a text: relative to the running level's folder,
// then the mods' overrides (the loader applies those as it opens the file); empty when a mod's
// call names a file outside its folders.
std::string ResolveAssetPath(const GameContext& context, const std::string& name);
// A sound file's name rather than words: at least 5 characters ending in ".wav", ".ogg", ".mp3"
// or ".flac" in any letter case.
bool IsAudioFileName(std::string_view text);
// The cover system lets go of the level's systems, which may not outlive the state.
void DropCombatScripts(lua_State* L);

// The per-frame ticks, after the instances' on_update.
void TickCombat(lua_State* L, float dt);
void TickBehaviourScript(lua_State* L, float dt);
void TickAbilities(lua_State* L, float dt);
void TickMusicScript(lua_State* L, float dt);

// The behaviour script's debugging state. The view of one agent (the entity's, or the one the
// script picks), read through the script's own debug functions; `to_object` pushes an entity's
// Lua value. Any failure reading it gives the default view.
BehaviourView ReadBehaviourView(lua_State* L, entt::entity entity,
                                const std::function<void(lua_State*, entt::entity)>& to_object);
// behaviour.debug_open: true only when it is the boolean true; setting it needs the table.
bool BehaviourDebugIsOpen(lua_State* L);
void SetBehaviourDebugOpen(lua_State* L, bool open);
// The behaviour node the running script code belongs to (behaviour._where()); "" when none.
// Leaves the stack as it found it.
std::string BehaviourWhere(lua_State* L);

} // namespace kx

namespace kx {

// The speech and face operations behind the Entity members say, stop_speaking, speaking and
// face. Each pushes its results and returns their count: while the bindings are unavailable (no
// game context, face and speech system, scene or bound state) say answers false, speaking and
// face nil.
int SpeakLine(lua_State* L, GameContext& context, entt::entity entity, int text_index, int options_index);
void StopSpeaking(GameContext& context, entt::entity entity);
int SpeechStatus(lua_State* L, GameContext& context, entt::entity entity);
// Pushes a new table of a line's status (id, text, file, tag, time, length, viseme, jaw, loud,
// audio, source), as speaking and the speech table's lines give it.
void PushLineStatus(lua_State* L, const LineStatus& status);
int ConfigureFace(lua_State* L, GameContext& context, entt::entity entity, int options_index);

} // namespace kx
