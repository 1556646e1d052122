#pragma once
// The `audio` table's mix and reverb functions, set into the table at `audio` (a stack index)
// in their places among the audio bindings' steps.
struct lua_State;

namespace kx {

struct GameContext;

// level, reverb, reverb_preset, set_reverb, reverb_zone, remove_reverb_zone.
void SetReverbFunctions(lua_State* L, GameContext& context, int audio);
// thread, doppler, volume, bus, snapshot, set_snapshot, duck, ducks, occlusion.
void SetMixFunctions(lua_State* L, GameContext& context, int audio);

} // namespace kx
