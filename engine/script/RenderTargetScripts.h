#pragma once
// The render-target records' operations that the scripts' bindings (RenderTargetScripts.cpp)
// share with the rest of the script API and its tests: a target's removal, its material
// overrides' edit and its static placement. Main thread only.
#include <functional>

struct lua_State;

namespace kx {

struct GameContext;
struct Material;
struct RenderTargetView;

// Removes a target once: its texture leaves every material that shows it (an emissive picture
// turns black, a base-colour one goes), its textures are released, every capture waiting on it
// fails with "the render target was removed" (the plain read-backs first), its overrides go and
// it leaves the context's list. A removed target is left as it is.
void RemoveRenderTarget(GameContext& context, RenderTargetView& view);

// The change a table (or a userdata read like one) at `table` makes to a target's copy of a
// material: "color", "emission" and "strength", "alpha", "metallic", "roughness"; a value of the
// wrong type counts as absent. Never raises.
std::function<void(Material&)> OverrideEdit(lua_State* L, int table);

// The static placement a table at `table` gives: "pos", "look" or "dir", "up", "rot" and "fov"
// in the scripts' axes; the target stops following an entity. Never raises.
void ApplyPlacement(RenderTargetView& view, lua_State* L, int table);

} // namespace kx
