#pragma once
// The budgets a mod's code runs under: a Lua instruction count for each call the engine makes
// into it, the growth of the Lua heap over the call, a ceiling on that growth while the call
// runs, and a backstop on the CPU time spent inside C library functions.
// Main thread only (the state's allocator and hooks run on the thread that runs Lua).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "script/LuaBinding.h"
#include "script/SmallBlocks.h"

namespace kx {

inline constexpr int64_t kModInstructionBudget = 30'000'000;
inline constexpr int kBudgetHookPeriod = 1000;
inline constexpr int32_t kModMemoryBudgetKb = 262'144;
inline constexpr size_t kModMemoryBudgetBytes = static_cast<size_t>(kModMemoryBudgetKb) * 1024;
// What one budgeted call may grow the heap by while it runs (engine memory it asked for, such as
// spawned entities, included): far above the budget, which is judged after the call, so a
// runaway allocation can't take the machine first.
inline constexpr size_t kModCallMemoryCeiling = size_t{1} << 30;
// A budgeted call that has used this much of its thread's CPU time is stopped as over its CPU
// budget (time the thread waits, for a core or in a sleep, doesn't count).
inline constexpr std::chrono::milliseconds kModCallWallClock{2000};
// The backstop's time in this process (kModCallWallClock unless changed). Tests whose calls are
// slow for other reasons (gigabytes on a loaded machine) lengthen it so the backstop stays out of
// what they measure.
std::chrono::milliseconds ModCallWallClock();
void SetModCallWallClock(std::chrono::milliseconds limit);
// What the count becomes once it is spent, so the hook can't raise again while the error unwinds.
inline constexpr int64_t kSpentCount = int64_t{1} << 60;

// The budget state of one Lua state, reached from any of its threads through its LuaState.
struct ModBudget {
    // ---- instructions
    int64_t remaining = 0;  // of the innermost budgeted call
    bool spent = false;     // its count ran out: the hook raises again until the call ends
    int depth = 0;          // budgeted calls running (an inner one has a count of its own)

    // ---- who runs: owner 0 is the game; a mod's owner index is its place in `owners`
    uint32_t charged = 0;  // the mod of the innermost budgeted call; new blocks are its own
    std::vector<std::string> owners{std::string()};

    // ---- memory
    size_t heap = 0;            // bytes of the state's live blocks
    size_t call_heap_base = 0;  // `heap` when the outermost budgeted call began
    size_t external = 0;        // engine memory charged to the outermost call so far
    bool ceiling_hit = false;   // an allocation was refused at the ceiling during the call
    size_t ceiling_growth = 0;  // the growth that allocation would have made
    // The growth passed the budget while the call ran: the count hook collects the garbage at
    // the next instruction and looks whether what is left still passes it (a string built whole
    // inside one library call is live then, and would be garbage by the call's end).
    lua_State* call_thread = nullptr;  // the thread the outermost call runs on
    bool live_check_due = false;
    size_t live_over = 0;       // the growth before that collection, when what was left passed the budget
    int live_over_depth = 0;    // the depth of the call it was found in

    // ---- what each mod holds: the engine memory its live timers and entities take, by owner
    // index, charged when each is made and given back when it goes
    std::vector<size_t> held;

    // ---- the heap's small blocks
    SmallBlocks blocks;

    // The owner index of a mod (made on first use); 0 for "".
    uint32_t OwnerOf(const std::string& mod);
    // The mod whose budgeted call runs now; "" outside such calls.
    const std::string& RunningMod() const { return depth > 0 ? owners[charged] : owners[0]; }
    // The growth of the heap and the engine memory charged since the outermost call began.
    size_t CallGrowth() const { return (heap > call_heap_base ? heap - call_heap_base : 0) + external; }
};

// The allocator of a state whose `ud` is its ModBudget.
void* CountingAlloc(void* ud, void* ptr, size_t osize, size_t nsize);
// The owner index of the budget that made the Lua object `p` (a table, as lua_topointer gives it).
uint32_t BlockOwner(const void* p);
// The count hook a budgeted call installs: does nothing outside such a call.
void CpuBudgetHook(lua_State* L, lua_Debug* ar);
// "over its CPU budget (a mod's script may run 30 million Lua instructions a call)".
std::string CpuBudgetText();
// "over its memory budget (<mb> MB in one call)".
std::string MemoryBudgetText(int64_t mb);
// Charges engine memory that a mod's running call made (entities, timers) to that call and to
// what the mod holds; the owner index charged (0 outside a mod's call). Raises the memory
// message, with nothing charged, when the call's growth would pass the ceiling or what the mod
// holds would pass its budget.
uint32_t ChargeEngineMemory(lua_State* L, size_t bytes);
// Gives back what a timer or an entity of the mod `owner` held, once it has gone.
void ReleaseEngineMemory(ModBudget& budget, uint32_t owner, size_t bytes);

// The debugger's line hook on the thread `L`, on or off. A budgeted call's count hook is left
// in place: breakpoints and steps don't fire inside a mod's call, whose end puts the debugger's
// hook back.
void SetDebuggerLineHook(lua_State* L, lua_Hook line_hook, bool on);
// While the debugger holds the game paused, a budgeted call that runs stops its clock; the
// clock starts afresh when the pause ends (the pause is no time the call spent).
void HoldBudgetClock();
void ReleaseBudgetClock();

// The start and end of an outermost budgeted call running on the thread `L`: a watchdog marks
// the call out of time once it has used ModCallWallClock() of CPU time and makes its thread's hook fire at
// the next instruction or function call.
void StartBackstop(lua_State* L);
void StopBackstop();

// Replaces the library functions that loop in C without running instructions (string.rep,
// table.move, the pattern functions) and coroutine.resume and wrap, so that each is bounded,
// and a resumed coroutine counted, while a budgeted call runs. Outside such calls they do what
// Lua's own do.
void InstallBudgetedLibrary(lua_State* L);
// Pushes a table with the sandbox's own getmetatable (no table for strings and engine values)
// and setmetatable (only on tables the mod made itself; never with __gc) for the mod `owner`.
void PushSandboxMetaFunctions(lua_State* L, uint32_t owner);

} // namespace kx
