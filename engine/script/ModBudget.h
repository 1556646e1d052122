#pragma once
// The budgets a mod's code runs under: a Lua instruction count for each call the engine makes
// into it, and a live-memory account per mod that the state's allocator keeps block by block.
// Main thread only (the state's allocator and hooks run on the thread that runs Lua).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "script/LuaBinding.h"

namespace kx {

inline constexpr int64_t kModInstructionBudget = 30'000'000;
inline constexpr int kBudgetHookPeriod = 1000;
inline constexpr int32_t kModMemoryBudgetKb = 262'144;
inline constexpr size_t kModMemoryBudgetBytes = static_cast<size_t>(kModMemoryBudgetKb) * 1024;

// The budget state of one Lua state, reached from any of its threads through its LuaState.
struct ModBudget {
    // ---- instructions
    int64_t remaining = 0;  // of the running budgeted call; raised on when negative
    int depth = 0;          // budgeted calls running: an inner one shares the outer count

    // ---- memory: owner 0 is the game (no limit); a mod's owner index is its place in `owners`
    uint32_t charged = 0;             // the owner that new blocks are charged to
    std::vector<std::string> owners{std::string()};
    std::vector<size_t> live{0};      // live bytes per owner
    bool refused = false;             // an allocation was refused since the call began
    size_t refused_live = 0;          // what the owner's live bytes would have been

    // The owner index of a mod (made on first use); 0 for "".
    uint32_t OwnerOf(const std::string& mod);
};

// The allocator of a state whose `ud` is its ModBudget.
void* CountingAlloc(void* ud, void* ptr, size_t osize, size_t nsize);
// The count hook a budgeted call installs: does nothing outside such a call.
void CpuBudgetHook(lua_State* L, lua_Debug* ar);
// "over its CPU budget (a mod's script may run 30 million Lua instructions a call)".
std::string CpuBudgetText();
// "over its memory budget (<mb> MB in one call)".
std::string MemoryBudgetText(int64_t mb);

// The start and end of an outermost budgeted call on the thread `L`: the count hook is set once
// the call has run for a few milliseconds (and at once when the budget is spent before).
void StartMetering(lua_State* L);
void StopMetering();
// How long a budgeted call runs before its count hook is set: measured on this machine by the
// watchdog when it starts, so that a call can run at most half the instruction budget in it.
std::chrono::microseconds MeterDelay();

// Replaces the library functions that loop in C without running instructions (string.rep,
// table.move, the pattern functions) and coroutine.resume and wrap, so that each is bounded,
// and a resumed coroutine metered, while a budgeted call runs. Outside such calls they do what
// Lua's own do.
void InstallBudgetedLibrary(lua_State* L);
// Pushes a table with the sandbox's own getmetatable (no table for strings and engine values)
// and setmetatable (refuses a metatable with __gc).
void PushSandboxMetaFunctions(lua_State* L);

} // namespace kx
