#pragma once
// Every name the script host registers for scripts, as a level's Lua state holds them: the
// global functions and tables, the members of the engine's types (Entity, vec3, ...), and which
// of them answer only their neutral value today because the engine side behind them isn't
// built. The game makers' reference lists them from here.
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

struct ScriptApiName {
    enum class Kind : std::uint8_t { Function, Method, Property, Value };
    std::string table;  // "" for a global; else the table's or the type's name ("input", "Entity")
    std::string name;
    Kind kind = Kind::Function;
    bool neutral = false;   // answers its neutral value (nil, false, 0, ...) whatever it is asked
    bool writable = false;  // a property scripts may set
};

// Starts a level's scripts on an empty scene (no level, no systems) and lists what its state
// holds beside Lua's own libraries, sorted by table and name. Main thread.
std::vector<ScriptApiName> ListScriptApi();

} // namespace kx
