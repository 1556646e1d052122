#pragma once
// What a mod starts through the script tables (emitters, fluids, grooms, crowd agents) counts
// toward its memory budget by what it asks for, from the start until it goes.
// Main thread only.
#include <cstddef>
#include <cstdint>

#include "script/LuaBinding.h"

namespace kx {

// Whether ChargeEngineMemory(L, bytes) would charge them rather than raise.
bool FitsModBudget(lua_State* L, size_t bytes);

// What an emitter at its cap of `max_particles`, a groom of `points` and `agents` crowd agents
// ask of the engine once started: their particles', points' and agents' records.
size_t ParticleEmitterBytes(int64_t max_particles, bool fluid);
size_t HairGroomBytes(size_t points);
size_t CrowdAgentBytes(int64_t agents);

// Notes what the crowd group `group` holds for the mod `owner` (charged with ChargeEngineMemory
// before the group was made), so that its removal gives it back; a group that wasn't made
// (`group` < 0) gives it back at once. Owner 0 (the game) notes nothing.
void HoldCrowdGroup(lua_State* L, int32_t group, uint32_t owner, size_t bytes);
// Gives back what the mod that spawned the group (or every group) held for its agents.
void ReleaseCrowdGroup(lua_State* L, int32_t group);
void ReleaseCrowdGroups(lua_State* L);

} // namespace kx
