#pragma once
// The mod a coroutine belongs to: the one whose budgeted call made it. Resumed outside that
// mod's budgeted call, the coroutine is resumed as one (its body goes on from where it yielded,
// past the check its functions begin with).
#include "script/LuaBinding.h"

namespace kx {

// The registry's fields: the weak table of coroutines to owner indices, and the function that
// calls (owner, function, arguments ...) as a budgeted call of that owner's mod.
inline constexpr const char* kCoroutineOwnersKey = "kx.coroutine_owners";
inline constexpr const char* kCallAsModKey = "kx.call_as_mod";

// Notes the thread at `index` as made by the mod whose budgeted call runs (nothing outside one).
void NoteCoroutineOwner(lua_State* L, int index);

} // namespace kx
