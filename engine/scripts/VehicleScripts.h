#pragma once
// The built-in driver scripts, compiled into the engine as Lua text. The level loader attaches
// one to a driven vehicle that carries no script of its own; the script host runs it.

namespace kx {

// The rider: horses a player can ride.
const char* BuiltInRiderScript();
// The pilot: planes and rockets a player or the AI flies.
const char* BuiltInPilotScript();
// The driver: every other vehicle a player or the AI drives (cars, motorbikes, tracked
// vehicles, and horses only the AI rides).
const char* BuiltInDriverScript();

} // namespace kx
