#pragma once
// The functions a script defines and the engine calls: their names, what they are given and
// when. The game makers' reference lists them from here, and a unit test fails when the host
// calls a name this list lacks.
#include <span>

namespace kx {

struct ScriptCallback {
    const char* name;
    const char* arguments;  // as a script declares them, each with the type it is given ("self: Entity,
                            // dt: number"); self only for scripts of objects
    const char* when;
    const char* not_yet = nullptr;  // why the engine doesn't call it yet; null: it does
};

std::span<const ScriptCallback> ScriptCallbacks();

} // namespace kx
