#include "script/SubsystemBindings.h"

#include <lua.h>

namespace kx {

void BindCaptureScripts(lua_State*, GameContext&, FrameHooks&) {}
void BindAudioScripts(lua_State*, GameContext&, const BindingConverters&) {}
void BindVoiceScripts(lua_State*, GameContext&, const BindingConverters&) {}
void BindWorldScripts(lua_State*, GameContext&, const BindingConverters&) {}
void BindWeatherScripts(lua_State*, GameContext&, const BindingConverters&) {}
void BindGroundScripts(lua_State*, GameContext&, const BindingConverters&) {}
void BindVegetationScripts(lua_State*, GameContext&, const BindingConverters&) {}
void BindEffectsScripts(lua_State*, GameContext&, const BindingConverters&) {}
void BindFilmScripts(lua_State*, GameContext&, const BindingConverters&) {}
void BindStripScripts(lua_State*, GameContext&, const BindingConverters&, FrameHooks&) {}
void BindRenderTargetScripts(lua_State*, GameContext&, const BindingConverters&) {}
// No script makes render targets yet, so no value is one.
std::shared_ptr<RenderTargetView> RenderTargetOf(lua_State*, int) { return nullptr; }
void BindToolScripts(lua_State*, GameContext&, const BindingConverters&) {}
void BindCombatScripts(lua_State*, GameContext&, const BindingConverters&) {}
void BindBehaviourScripts(lua_State*, GameContext&, const BindingConverters&) {}
void LoadAbilitiesScript(lua_State*, GameContext&, const BindingConverters&) {}
void BindSpeechScripts(lua_State*, GameContext&, const BindingConverters&) {}
void BindFaceScripts(lua_State*, GameContext&, const BindingConverters&) {}

void DropSpeechScripts(lua_State*) {}
void DropFaceScripts(lua_State*) {}

void TickCombat(lua_State*, float) {}
void TickBehaviourScript(lua_State*, float) {}
void TickAbilities(lua_State*, float) {}
void TickMusicScript(lua_State*, float) {}

void SetBehaviourDebugOpen(lua_State*, bool) {}

int SpeakLine(lua_State* L, GameContext&, entt::entity, int, int) {
    lua_pushnil(L);
    return 1;
}
void StopSpeaking(GameContext&, entt::entity) {}
int SpeechStatus(lua_State* L, GameContext&, entt::entity) {
    lua_pushnil(L);
    return 1;
}
int ConfigureFace(lua_State* L, GameContext&, entt::entity, int) {
    lua_pushnil(L);
    return 1;
}

} // namespace kx
