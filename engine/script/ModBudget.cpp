// The instruction and memory budgets of mods' calls, and the library functions that would
// otherwise loop in C out of the count hook's reach.
#include "script/ModBudget.h"
#include "script/ModHoldings.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <glm/vec3.hpp>

#include "gameplay/Crowds.h"
#include "gameplay/GpuFluid.h"
#include "render/ParticlePlan.h"
#include "script/ModCoroutines.h"
#include "script/ScriptDebugger.h"
#include "script/ScriptHost.h"

namespace kx {

namespace {

// Every block carries the owner that made it in front: the sandbox asks it whose a table is.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    uint32_t owner;
};
constexpr size_t kHeader = sizeof(BlockHeader);

BlockHeader* HeaderOf(void* block) { return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - kHeader); }

ModBudget& BudgetOf(lua_State* L) { return LuaState::Of(L).budget; }

// ---- the wall-clock backstop
//
// A call can spend its time inside one C function (a huge string.rep, table.concat over a C
// __index) where no instruction runs and the count hook never comes. A watchdog thread looks at
// each outermost budgeted call; when one has used ModCallWallClock() of its thread's CPU time
// since it began, it marks the call out of time (the count hook sees it within a period) and
// interrupts the thread with a signal whose handler makes the running thread's hook fire at its
// next instruction and its next function call (lua_sethook may be called from a signal handler):
// a call inside a long C function is stopped as soon as that returns. The hook then raises the
// CPU message.
// The time is the thread's CPU time, not the wall clock's: on a loaded machine a call waits for
// a core, and that wait mustn't decide which of the budgets stops a mod first.
//
// A call's start and end take no lock and wake nothing (a wake-up costs two system calls),
// unless the watchdog sleeps for want of calls. Each call has a number of its own, and the
// watchdog marks the number of the call it stops, not a flag the next call would find: what it
// marks for a call that has just ended matches no later call. The signal's handler runs on the
// thread whose calls change the number, so a signal that arrives once its call has ended does
// nothing.

struct Backstop {
    std::atomic<uint64_t> sequence{0};         // odd while a budgeted call runs: its number
    std::atomic<uint64_t> stopped{0};          // the number of the call the watchdog stopped
    std::atomic<lua_State*> running{nullptr};  // the thread that runs Lua in that call
    std::atomic<bool> started{false};
    std::atomic<pthread_t> target{};
    int signal_number = 0;
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    bool stop = false;
    std::atomic<bool> sleeping{false};         // the watchdog waits for the next call
    std::chrono::nanoseconds call_started{0};  // the thread's CPU time as the watchdog first saw the call
    uint64_t told = 0;                         // the call it has told to stop
    // The thread of the call the debugger holds paused, until the pause ends, and whether the
    // watchdog had told that call to stop before the pause began.
    lua_State* held_running = nullptr;
    bool held = false;
    bool held_told = false;

    ~Backstop() {
        if (!thread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        wake.notify_one();
        thread.join();
    }
    void Watch();
    // After a call has started.
    void WakeIfAsleep() {
        if (!sleeping.load()) return;
        std::lock_guard<std::mutex> lock(mutex);
        wake.notify_one();
    }
    // Stops the call `call` if it still runs.
    void Tell(uint64_t call) {
        stopped.store(call);
        pthread_kill(target.load(), signal_number);
    }
    // The running call has been stopped: checked by the count hook (on the thread that runs it).
    bool OutOfTime() const {
        const uint64_t call = sequence.load(std::memory_order_relaxed);
        return (call & 1) != 0 && call == stopped.load(std::memory_order_relaxed);
    }
};

// How often the watchdog looks at a running call, and how many idle looks before it sleeps
// until the next call starts.
constexpr std::chrono::milliseconds kBackstopTick{20};
constexpr int kIdleTicksBeforeSleep = 50;

std::atomic<int64_t> g_wall_clock_ms{kModCallWallClock.count()};

Backstop& TheBackstop() {
    static Backstop backstop;
    return backstop;
}

constexpr int kInterruptMask = LUA_MASKCOUNT | LUA_MASKCALL;

// The CPU time the thread has used; zero when its clock can't be read.
std::chrono::nanoseconds ThreadCpuTime(pthread_t thread) {
    clockid_t clock = 0;
    timespec used{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &used) != 0) return std::chrono::nanoseconds::zero();
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

void OnBackstopSignal(int) {
    Backstop& b = TheBackstop();
    if (!b.OutOfTime()) return;  // the call it was sent to has ended
    if (lua_State* L = b.running.load()) lua_sethook(L, &CpuBudgetHook, kInterruptMask, 1);
}

void Backstop::Watch() {
    std::unique_lock<std::mutex> lock(mutex);
    int idle_ticks = 0;
    uint64_t noted = 0;  // the call whose start `call_started` holds
    while (!stop) {
        const uint64_t call = sequence.load();
        if ((call & 1) == 0) {
            if (++idle_ticks < kIdleTicksBeforeSleep) {
                wake.wait_for(lock, kBackstopTick);
                continue;
            }
            sleeping.store(true);
            wake.wait(lock, [&] { return stop || (sequence.load() & 1) != 0; });
            sleeping.store(false);
            idle_ticks = 0;
            continue;
        }
        idle_ticks = 0;
        // A call's start is the first look that sees it (a tick late at most): the call itself
        // doesn't read the clock.
        const std::chrono::nanoseconds now = ThreadCpuTime(target.load());
        if (call != noted) {
            noted = call;
            call_started = now;
        }
        const std::chrono::nanoseconds left = call_started + ModCallWallClock() - now;
        if (told == call || left > std::chrono::nanoseconds::zero()) {
            // Once told, the call ends at its next instruction; until then, or until its time is
            // up, look again a tick later (the thread can't use more CPU time than passes).
            wake.wait_for(lock, told == call ? kBackstopTick : std::min<std::chrono::nanoseconds>(left, kBackstopTick));
            continue;
        }
        Tell(call);
        told = call;
    }
}

// The budget is spent: the count is put out of reach while the error unwinds, and the hook
// comes at every instruction so that code catching the error can't go on.
[[noreturn]] void Overrun(lua_State* L, ModBudget& b) {
    b.remaining = kSpentCount;
    b.spent = true;
    if (lua_gethook(L) != &CpuBudgetHook || lua_gethookcount(L) != 1) lua_sethook(L, &CpuBudgetHook, LUA_MASKCOUNT, 1);
    luaL_error(L, "%s", CpuBudgetText().c_str());
    std::abort();  // luaL_error doesn't return
}

// Takes `amount` instructions' worth of work from the running budget; raises once it is spent.
void Charge(lua_State* L, ModBudget& b, int64_t amount) {
    if (b.depth == 0) return;
    if (b.spent || TheBackstop().OutOfTime()) Overrun(L, b);
    b.remaining -= amount;
    if (b.remaining < 0) Overrun(L, b);
}

} // namespace

std::chrono::milliseconds ModCallWallClock() { return std::chrono::milliseconds(g_wall_clock_ms.load()); }

void SetModCallWallClock(std::chrono::milliseconds limit) { g_wall_clock_ms.store(limit.count()); }

void StartBackstop(lua_State* L) {
    Backstop& s = TheBackstop();
    if (!s.started.load(std::memory_order_relaxed) && !s.started.exchange(true)) {
        s.signal_number = SIGRTMIN + 5;
        struct sigaction action {};
        action.sa_handler = &OnBackstopSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(s.signal_number, &action, nullptr);
        s.thread = std::thread([&s] { s.Watch(); });
    }
    const pthread_t self = pthread_self();
    if (!pthread_equal(s.target.load(std::memory_order_relaxed), self)) s.target.store(self);
    s.running.store(L, std::memory_order_release);
    s.sequence.fetch_add(1);
    s.WakeIfAsleep();
}

void StopBackstop() {
    Backstop& s = TheBackstop();
    s.sequence.fetch_add(1);
    s.running.store(nullptr, std::memory_order_release);
}

void HoldBudgetClock() {
    Backstop& s = TheBackstop();
    std::lock_guard<std::mutex> lock(s.mutex);
    if ((s.sequence.load() & 1) == 0) return;  // no budgeted call runs
    s.held_running = s.running.load();
    s.held = true;
    s.held_told = s.OutOfTime();
    s.sequence.fetch_add(1);
    s.running.store(nullptr);
}

void ReleaseBudgetClock() {
    Backstop& s = TheBackstop();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.held) return;
    s.running.store(s.held_running);
    s.held = false;
    const uint64_t call = s.sequence.fetch_add(1) + 1;
    // A call told to stop before the pause stays stopped under its new number, at its next
    // instruction (the signal may have come during the pause, when it did nothing).
    if (s.held_told) {
        s.stopped.store(call);
        s.told = call;
        if (s.held_running) lua_sethook(s.held_running, &CpuBudgetHook, kInterruptMask, 1);
    }
    s.held_running = nullptr;
    s.held_told = false;
    if (s.sleeping.load()) s.wake.notify_one();  // the mutex is held
}

void SetDebuggerLineHook(lua_State* L, lua_Hook line_hook, bool on) {
    // A budgeted call's count hook stays for the call; the call puts the debugger's back.
    if (lua_gethook(L) == &CpuBudgetHook) return;
    if (on) {
        if (lua_gethook(L) != line_hook || lua_gethookmask(L) != LUA_MASKLINE) lua_sethook(L, line_hook, LUA_MASKLINE, 0);
    } else if (lua_gethook(L) == line_hook) {
        lua_sethook(L, nullptr, 0, 0);
    }
}

uint32_t ModBudget::OwnerOf(const std::string& mod) {
    if (mod.empty()) return 0;
    for (uint32_t i = 1; i < owners.size(); ++i)
        if (owners[i] == mod) return i;
    owners.push_back(mod);
    return static_cast<uint32_t>(owners.size() - 1);
}

namespace {

// A block of `bytes` (its header included): a small one from the state's classes.
void* NewBlock(ModBudget& b, size_t bytes) {
    return SmallBlocks::Small(bytes) ? b.blocks.Take(bytes) : std::malloc(bytes);
}

void FreeBlock(ModBudget& b, void* block, size_t bytes) {
    if (SmallBlocks::Small(bytes))
        b.blocks.Give(block, bytes);
    else
        std::free(block);
}

// The block of `old_bytes` at `block` grown or shrunk to `bytes`, its contents kept up to the
// smaller of the two; null (and the old block kept) when no memory could be had.
void* ResizeBlock(ModBudget& b, void* block, size_t old_bytes, size_t bytes) {
    const bool was_small = SmallBlocks::Small(old_bytes), small = SmallBlocks::Small(bytes);
    if (was_small && small && SmallBlocks::SameClass(old_bytes, bytes)) return block;
    if (!was_small && !small) return std::realloc(block, bytes);
    void* moved = NewBlock(b, bytes);
    if (!moved) return nullptr;
    std::memcpy(moved, block, std::min(old_bytes, bytes));
    FreeBlock(b, block, old_bytes);
    return moved;
}

// The call's growth has just passed the budget: the count hook of the call's thread comes at its
// next instruction (lua_sethook is safe wherever Lua may be), unless the hook is set to come at
// every instruction already (the call's count is spent or its time is up).
void AskForLiveCheck(ModBudget& b) {
    b.live_check_due = true;
    lua_State* L = b.call_thread;
    if (L && lua_gethook(L) == &CpuBudgetHook && lua_gethookcount(L) != 1)
        lua_sethook(L, &CpuBudgetHook, LUA_MASKCOUNT, 1);
}

// What the collector leaves of the call's growth once the growth has passed the budget: still
// past it, and the call is over its budget (judged when it ends, like growth it leaves behind).
void CheckLiveGrowth(lua_State* L, ModBudget& b) {
    b.live_check_due = false;
    const size_t before = b.CallGrowth();
    lua_gc(L, LUA_GCCOLLECT);
    if (b.CallGrowth() <= kModMemoryBudgetBytes || before <= b.live_over) return;
    b.live_over = before;
    b.live_over_depth = b.depth;
}

} // namespace

void* CountingAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    ModBudget& b = *static_cast<ModBudget*>(ud);
    const size_t old_size = ptr ? osize : 0;
    if (nsize == 0) {
        if (ptr) {
            b.heap -= old_size;
            FreeBlock(b, HeaderOf(ptr), old_size + kHeader);
        }
        return nullptr;
    }
    if (nsize > SIZE_MAX - kHeader) return nullptr;
    if (b.depth > 0 && nsize > old_size) {
        const size_t growth = b.CallGrowth() + (nsize - old_size);
        if (growth > kModCallMemoryCeiling) {
            b.ceiling_hit = true;
            b.ceiling_growth = std::max(b.ceiling_growth, growth);
            return nullptr;
        }
    }
    void* block =
        ptr ? ResizeBlock(b, HeaderOf(ptr), old_size + kHeader, nsize + kHeader) : NewBlock(b, nsize + kHeader);
    if (!block) return nullptr;
    const bool watched = b.depth > 0 && b.charged != 0 && !b.live_check_due;
    const bool was_within = watched && b.CallGrowth() <= kModMemoryBudgetBytes;
    b.heap += nsize;
    b.heap -= old_size;
    if (was_within && b.CallGrowth() > kModMemoryBudgetBytes) AskForLiveCheck(b);
    auto* header = static_cast<BlockHeader*>(block);
    if (!ptr) header->owner = b.depth > 0 ? b.charged : 0;
    return static_cast<char*>(block) + kHeader;
}

uint32_t BlockOwner(const void* p) { return p ? HeaderOf(const_cast<void*>(p))->owner : 0; }

std::string CpuBudgetText() {
    return "over its CPU budget (a mod's script may run " + std::to_string(kModInstructionBudget / 1'000'000) +
           " million Lua instructions a call)";
}

std::string MemoryBudgetText(int64_t mb) { return "over its memory budget (" + std::to_string(mb) + " MB in one call)"; }

uint32_t ChargeEngineMemory(lua_State* L, size_t bytes) {
    ModBudget& b = BudgetOf(L);
    if (b.depth == 0 || b.charged == 0) return 0;
    const size_t growth = b.CallGrowth() + bytes;
    if (growth > kModCallMemoryCeiling) {
        b.ceiling_hit = true;
        b.ceiling_growth = std::max(b.ceiling_growth, growth);
        luaL_error(L, "%s", MemoryBudgetText(static_cast<int64_t>(growth / (1024 * 1024))).c_str());
    }
    if (b.held.size() <= b.charged) b.held.resize(b.charged + 1, 0);
    // What the mod's timers and entities hold stays with it from call to call: a mod that makes
    // a few hundred thousand a frame passes its budget in the frame it does.
    const size_t held = b.held[b.charged] + bytes;
    if (held > kModMemoryBudgetBytes)
        luaL_error(L, "%s", MemoryBudgetText(static_cast<int64_t>(held / (1024 * 1024))).c_str());
    b.held[b.charged] = held;
    b.external += bytes;
    return b.charged;
}

bool FitsModBudget(lua_State* L, size_t bytes) {
    const ModBudget& b = BudgetOf(L);
    if (b.depth == 0 || b.charged == 0) return true;
    const size_t held = b.charged < b.held.size() ? b.held[b.charged] : 0;
    return b.CallGrowth() + bytes <= kModCallMemoryCeiling && held + bytes <= kModMemoryBudgetBytes;
}

namespace {
// A particle's slot in the particle buffer the emitters' rings share.
constexpr size_t kParticleSlotBytes = 48;
// A hair point in the strand solver (six vectors and ten numbers) and in the groom's read-back
// and world copies.
constexpr size_t kHairPointBytes = 8 * sizeof(glm::vec3) + 10 * sizeof(float);
} // namespace

size_t ParticleEmitterBytes(int64_t max_particles, bool fluid) {
    const size_t slots = static_cast<size_t>(std::max<int64_t>(max_particles, 0)) * kParticleSlotBytes;
    return slots + sizeof(ParticleRecord) + (fluid ? sizeof(GpuFluid) : 0);
}

size_t HairGroomBytes(size_t points) { return points * kHairPointBytes; }

size_t CrowdAgentBytes(int64_t agents) { return static_cast<size_t>(std::max<int64_t>(agents, 0)) * sizeof(CrowdAgent); }

void ReleaseEngineMemory(ModBudget& budget, uint32_t owner, size_t bytes) {
    if (owner == 0 || owner >= budget.held.size()) return;
    budget.held[owner] -= std::min(budget.held[owner], bytes);
}

namespace {
// The registry's table of the crowd groups mods hold: group index -> owner << 40 | bytes.
constexpr const char* kCrowdHoldingsKey = "kx.crowd_holdings";
constexpr int kHeldBytesBits = 40;

void PushCrowdHoldings(lua_State* L) {
    if (lua_getfield(L, LUA_REGISTRYINDEX, kCrowdHoldingsKey) == LUA_TTABLE) return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kCrowdHoldingsKey);
}

// Gives back the holding on top of the stack (an integer or nil) and pops it.
void ReleaseHolding(lua_State* L) {
    const auto held = static_cast<uint64_t>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    if (held == 0) return;
    const auto owner = static_cast<uint32_t>(held >> kHeldBytesBits);
    ReleaseEngineMemory(BudgetOf(L), owner, static_cast<size_t>(held & ((uint64_t{1} << kHeldBytesBits) - 1)));
}
} // namespace

void HoldCrowdGroup(lua_State* L, int32_t group, uint32_t owner, size_t bytes) {
    if (owner == 0) return;
    if (group < 0) {
        ReleaseEngineMemory(BudgetOf(L), owner, bytes);
        return;
    }
    luaL_checkstack(L, 3, "noting a mod's crowd group");
    PushCrowdHoldings(L);
    ReleaseCrowdGroup(L, group);  // a group index the crowds gave again
    lua_pushinteger(L, static_cast<lua_Integer>((static_cast<uint64_t>(owner) << kHeldBytesBits) | bytes));
    lua_rawseti(L, -2, group);
    lua_pop(L, 1);
}

void ReleaseCrowdGroup(lua_State* L, int32_t group) {
    luaL_checkstack(L, 3, "releasing a mod's crowd group");
    PushCrowdHoldings(L);
    lua_rawgeti(L, -1, group);
    ReleaseHolding(L);
    lua_pushnil(L);
    lua_rawseti(L, -2, group);
    lua_pop(L, 1);
}

void ReleaseCrowdGroups(lua_State* L) {
    luaL_checkstack(L, 4, "releasing the mods' crowd groups");
    PushCrowdHoldings(L);
    lua_pushnil(L);
    while (lua_next(L, -2)) ReleaseHolding(L);
    lua_pop(L, 1);
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kCrowdHoldingsKey);
}

void CpuBudgetHook(lua_State* L, lua_Debug*) {
    ModBudget& b = BudgetOf(L);
    if (b.depth == 0) return;  // a copy Lua made into a coroutine, after its call ended
    if (b.spent || TheBackstop().OutOfTime()) Overrun(L, b);
    // Asked for at the next instruction by a growth past the budget: one instruction ran, and
    // the hook goes back to its period.
    const bool asked = lua_gethookcount(L) == 1;
    if (asked) lua_sethook(L, &CpuBudgetHook, LUA_MASKCOUNT, kBudgetHookPeriod);
    if (b.live_check_due) CheckLiveGrowth(L, b);
    b.remaining -= asked ? 1 : kBudgetHookPeriod;
    if (b.remaining < 0) Overrun(L, b);
}

// ---- the pattern functions: the engine's own matcher, which counts its steps against the budget

namespace {

constexpr int kMaxCaptures = 32;
constexpr int kMaxMatchDepth = 200;
constexpr ptrdiff_t kUnfinished = -1;
constexpr ptrdiff_t kPosition = -2;

class PatternMatcher {
public:
    PatternMatcher(lua_State* L, const char* s, size_t ls, const char* p, size_t lp)
        : L_(L), budget_(BudgetOf(L)), begin_(s), end_(s + ls), pattern_end_(p + lp) {}

    void Reset() {
        level_ = 0;
        depth_ = 0;
    }
    const char* Match(const char* s, const char* p);
    // Pushes the captures of a match from `s` to `e` (the whole match when it has none).
    int PushCaptures(const char* s, const char* e);
    void PushCapture(int i, const char* s, const char* e);
    int Level() const { return level_; }
    // A step of work: every thousand take a period from the budget.
    void Step(int64_t weight = 1) {
        ticks_ -= weight;
        if (ticks_ > 0) return;
        Charge(L_, budget_, kBudgetHookPeriod - ticks_);
        ticks_ = kBudgetHookPeriod;
    }

private:
    struct Capture {
        const char* init;
        ptrdiff_t len;
    };

    const char* ClassEnd(const char* p);
    bool SingleMatch(const char* s, const char* p, const char* ep);
    bool MatchSet(unsigned char c, const char* p, const char* ec);
    const char* MaxExpand(const char* s, const char* p, const char* ep);
    const char* MinExpand(const char* s, const char* p, const char* ep);
    const char* StartCapture(const char* s, const char* p, ptrdiff_t what);
    const char* EndCapture(const char* s, const char* p);
    const char* MatchBalance(const char* s, const char* p);
    const char* MatchBackReference(const char* s, int index);

    lua_State* L_;
    ModBudget& budget_;
    const char* begin_;
    const char* end_;
    const char* pattern_end_;
    int level_ = 0;
    int depth_ = 0;
    int64_t ticks_ = kBudgetHookPeriod;
    Capture capture_[kMaxCaptures];
};

// The character classes of the patterns, one bit per class letter, read from the C library once
// (so they follow its locale as Lua's own do) and then looked up per character.
enum ClassBit : uint16_t {
    kAlpha = 1, kControl = 2, kDigit = 4, kGraph = 8, kLower = 16, kPunct = 32, kSpace = 64, kUpper = 128,
    kAlnum = 256, kHex = 512,
};
struct ClassTable {
    uint16_t bits[256];
    ClassTable() {
        for (int c = 0; c < 256; ++c)
            bits[c] = static_cast<uint16_t>((std::isalpha(c) ? kAlpha : 0) | (std::iscntrl(c) ? kControl : 0) |
                                            (std::isdigit(c) ? kDigit : 0) | (std::isgraph(c) ? kGraph : 0) |
                                            (std::islower(c) ? kLower : 0) | (std::ispunct(c) ? kPunct : 0) |
                                            (std::isspace(c) ? kSpace : 0) | (std::isupper(c) ? kUpper : 0) |
                                            (std::isalnum(c) ? kAlnum : 0) | (std::isxdigit(c) ? kHex : 0));
    }
};
const ClassTable kClasses;

bool MatchClass(unsigned char c, unsigned char cl) {
    uint16_t bit;
    switch (cl | 0x20) {  // the class letter in lower case
        case 'a': bit = kAlpha; break;
        case 'c': bit = kControl; break;
        case 'd': bit = kDigit; break;
        case 'g': bit = kGraph; break;
        case 'l': bit = kLower; break;
        case 'p': bit = kPunct; break;
        case 's': bit = kSpace; break;
        case 'u': bit = kUpper; break;
        case 'w': bit = kAlnum; break;
        case 'x': bit = kHex; break;
        default: return cl == c;
    }
    const bool result = (kClasses.bits[c] & bit) != 0;
    return (kClasses.bits[cl] & kUpper) ? !result : result;
}

const char* PatternMatcher::ClassEnd(const char* p) {
    const char c = *p++;
    if (c == '%') {
        if (p >= pattern_end_) luaL_error(L_, "malformed pattern (ends with '%%')");
        return p + 1;
    }
    if (c != '[') return p;
    if (p < pattern_end_ && *p == '^') ++p;
    // A ']' right after the opening is a member, not the end.
    for (bool first = true;; first = false) {
        if (p >= pattern_end_) luaL_error(L_, "malformed pattern (missing ']')");
        if (*p == ']' && !first) return p + 1;
        if (*p++ == '%') {
            if (p >= pattern_end_) luaL_error(L_, "malformed pattern (missing ']')");
            ++p;
        }
    }
}

// `p` is at the '[', `ec` at the closing ']'.
bool PatternMatcher::MatchSet(unsigned char c, const char* p, const char* ec) {
    bool negated = false;
    ++p;
    if (*p == '^') {
        negated = true;
        ++p;
    }
    while (p < ec) {
        if (*p == '%' && p + 1 < ec) {
            if (MatchClass(c, static_cast<unsigned char>(p[1]))) return !negated;
            p += 2;
        } else if (p + 2 < ec && p[1] == '-') {
            if (static_cast<unsigned char>(p[0]) <= c && c <= static_cast<unsigned char>(p[2])) return !negated;
            p += 3;
        } else {
            if (static_cast<unsigned char>(*p) == c) return !negated;
            ++p;
        }
    }
    return negated;
}

bool PatternMatcher::SingleMatch(const char* s, const char* p, const char* ep) {
    if (s >= end_) return false;
    const auto c = static_cast<unsigned char>(*s);
    switch (*p) {
        case '.': return true;
        case '%': return MatchClass(c, static_cast<unsigned char>(p[1]));
        case '[': return MatchSet(c, p, ep - 1);
        default: return static_cast<unsigned char>(*p) == c;
    }
}

const char* PatternMatcher::MaxExpand(const char* s, const char* p, const char* ep) {
    ptrdiff_t count = 0;
    while (SingleMatch(s + count, p, ep)) {
        Step();
        ++count;
    }
    for (; count >= 0; --count)
        if (const char* r = Match(s + count, ep + 1)) return r;
    return nullptr;
}

const char* PatternMatcher::MinExpand(const char* s, const char* p, const char* ep) {
    for (;;) {
        if (const char* r = Match(s, ep + 1)) return r;
        if (!SingleMatch(s, p, ep)) return nullptr;
        ++s;
    }
}

const char* PatternMatcher::StartCapture(const char* s, const char* p, ptrdiff_t what) {
    if (level_ >= kMaxCaptures) luaL_error(L_, "too many captures");
    capture_[level_] = {s, what};
    ++level_;
    const char* r = Match(s, p);
    if (!r) --level_;
    return r;
}

const char* PatternMatcher::EndCapture(const char* s, const char* p) {
    int open = level_ - 1;
    while (open >= 0 && capture_[open].len != kUnfinished) --open;
    if (open < 0) luaL_error(L_, "invalid pattern capture");
    capture_[open].len = s - capture_[open].init;
    const char* r = Match(s, p);
    if (!r) capture_[open].len = kUnfinished;
    return r;
}

const char* PatternMatcher::MatchBalance(const char* s, const char* p) {
    if (p + 1 >= pattern_end_) luaL_error(L_, "malformed pattern (missing arguments to '%%b')");
    if (s >= end_ || *s != p[0]) return nullptr;
    int open = 1;
    while (++s < end_) {
        Step();
        if (*s == p[1]) {
            if (--open == 0) return s + 1;
        } else if (*s == p[0]) {
            ++open;
        }
    }
    return nullptr;
}

const char* PatternMatcher::MatchBackReference(const char* s, int index) {
    if (index < 0 || index >= level_ || capture_[index].len == kUnfinished)
        luaL_error(L_, "invalid capture index %%%d", index + 1);
    const size_t len = static_cast<size_t>(capture_[index].len < 0 ? 0 : capture_[index].len);
    Step(1 + static_cast<int64_t>(len / 64));
    if (static_cast<size_t>(end_ - s) >= len && std::memcmp(capture_[index].init, s, len) == 0) return s + len;
    return nullptr;
}

const char* PatternMatcher::Match(const char* s, const char* p) {
    if (++depth_ > kMaxMatchDepth) luaL_error(L_, "pattern too complex");
    const char* result = nullptr;
    for (;;) {
        Step();
        if (p >= pattern_end_) {
            result = s;
            break;
        }
        if (*p == '(') {
            result = p + 1 < pattern_end_ && p[1] == ')' ? StartCapture(s, p + 2, kPosition)
                                                         : StartCapture(s, p + 1, kUnfinished);
            break;
        }
        if (*p == ')') {
            result = EndCapture(s, p + 1);
            break;
        }
        if (*p == '$' && p + 1 == pattern_end_) {
            result = s == end_ ? s : nullptr;
            break;
        }
        if (*p == '%' && p + 1 < pattern_end_) {
            if (p[1] == 'b') {
                s = MatchBalance(s, p + 2);
                if (!s) break;
                p += 4;
                continue;
            }
            if (p[1] == 'f') {
                p += 2;
                if (p >= pattern_end_ || *p != '[') luaL_error(L_, "missing '[' after '%%f' in pattern");
                const char* ep = ClassEnd(p);
                const auto previous = static_cast<unsigned char>(s == begin_ ? '\0' : s[-1]);
                const auto current = static_cast<unsigned char>(s < end_ ? *s : '\0');
                if (MatchSet(previous, p, ep - 1) || !MatchSet(current, p, ep - 1)) break;
                p = ep;
                continue;
            }
            if (std::isdigit(static_cast<unsigned char>(p[1]))) {
                s = MatchBackReference(s, p[1] - '1');
                if (!s) break;
                p += 2;
                continue;
            }
        }
        const char* ep = ClassEnd(p);
        const bool matched = SingleMatch(s, p, ep);
        const char suffix = ep < pattern_end_ ? *ep : '\0';
        if (suffix == '?') {
            if (matched) {
                if (const char* r = Match(s + 1, ep + 1)) {
                    result = r;
                    break;
                }
            }
            p = ep + 1;
            continue;
        }
        if (suffix == '+') {
            result = matched ? MaxExpand(s + 1, p, ep) : nullptr;
            break;
        }
        if (suffix == '*') {
            result = MaxExpand(s, p, ep);
            break;
        }
        if (suffix == '-') {
            result = MinExpand(s, p, ep);
            break;
        }
        if (!matched) break;
        ++s;
        p = ep;
    }
    --depth_;
    return result;
}

void PatternMatcher::PushCapture(int i, const char* s, const char* e) {
    if (i >= level_) {
        if (i != 0) luaL_error(L_, "invalid capture index %%%d", i + 1);
        lua_pushlstring(L_, s, static_cast<size_t>(e - s));
        return;
    }
    const Capture& c = capture_[i];
    if (c.len == kUnfinished) luaL_error(L_, "unfinished capture");
    if (c.len == kPosition)
        lua_pushinteger(L_, static_cast<lua_Integer>(c.init - begin_) + 1);
    else
        lua_pushlstring(L_, c.init, static_cast<size_t>(c.len));
}

int PatternMatcher::PushCaptures(const char* s, const char* e) {
    const int count = level_ == 0 && s ? 1 : level_;
    luaL_checkstack(L_, count, "too many captures");
    for (int i = 0; i < count; ++i) PushCapture(i, s, e);
    return count;
}

bool HasSpecials(const char* p, size_t lp) {
    for (size_t i = 0; i < lp; ++i)
        if (std::strchr("^$*+?.([%-", p[i]) && p[i] != '\0') return true;
    return false;
}

// A start position of Lua's kind: negative counts from the end, 0 is 1.
size_t StartPosition(lua_Integer pos, size_t len) {
    if (pos > 0) return static_cast<size_t>(pos);
    if (pos == 0) return 1;
    if (pos < -static_cast<lua_Integer>(len)) return 1;
    return len + static_cast<size_t>(pos) + 1;
}

// Lua's own function of the same name, kept as the wrapper's first upvalue.
int CallOriginal(lua_State* L) {
    const int args = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, args, LUA_MULTRET);
    return lua_gettop(L);
}

int FindOrMatch(lua_State* L, bool find) {
    if (BudgetOf(L).depth == 0) return CallOriginal(L);
    size_t ls = 0, lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const size_t init = StartPosition(luaL_optinteger(L, 3, 1), ls);
    if (init > ls + 1) {
        lua_pushnil(L);
        return 1;
    }
    PatternMatcher m(L, s, ls, p, lp);
    if (find && (lua_toboolean(L, 4) || !HasSpecials(p, lp))) {
        for (size_t at = init - 1; at + lp <= ls; ++at) {
            m.Step(1 + static_cast<int64_t>(lp / 64));
            if (std::memcmp(s + at, p, lp) == 0) {
                lua_pushinteger(L, static_cast<lua_Integer>(at) + 1);
                lua_pushinteger(L, static_cast<lua_Integer>(at + lp));
                return 2;
            }
        }
        lua_pushnil(L);
        return 1;
    }
    const bool anchored = lp > 0 && *p == '^';
    PatternMatcher matcher(L, s, ls, anchored ? p + 1 : p, anchored ? lp - 1 : lp);
    const char* from = s + init - 1;
    do {
        matcher.Reset();
        if (const char* e = matcher.Match(from, anchored ? p + 1 : p)) {
            if (!find) return matcher.PushCaptures(from, e);
            lua_pushinteger(L, static_cast<lua_Integer>(from - s) + 1);
            lua_pushinteger(L, static_cast<lua_Integer>(e - s));
            return matcher.PushCaptures(nullptr, nullptr) + 2;
        }
    } while (from++ < s + ls && !anchored);
    lua_pushnil(L);
    return 1;
}

int BudgetedFind(lua_State* L) { return FindOrMatch(L, true); }
int BudgetedMatch(lua_State* L) { return FindOrMatch(L, false); }

// gmatch's iterator: upvalues subject, pattern, next position, end of the last match (-1: none).
int GmatchStep(lua_State* L) {
    size_t ls = 0, lp = 0;
    const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
    const char* p = lua_tolstring(L, lua_upvalueindex(2), &lp);
    const lua_Integer position = lua_tointeger(L, lua_upvalueindex(3));
    const lua_Integer last = lua_tointeger(L, lua_upvalueindex(4));
    PatternMatcher m(L, s, ls, p, lp);
    for (const char* from = s + position; from <= s + ls; ++from) {
        m.Reset();
        const char* e = m.Match(from, p);
        if (e && e - s != last) {
            lua_pushinteger(L, e - s);
            lua_copy(L, -1, lua_upvalueindex(3));
            lua_copy(L, -1, lua_upvalueindex(4));
            lua_pop(L, 1);
            return m.PushCaptures(from, e);
        }
    }
    return 0;
}

int BudgetedGmatch(lua_State* L) {
    if (BudgetOf(L).depth == 0) return CallOriginal(L);
    size_t ls = 0;
    luaL_checklstring(L, 1, &ls);
    luaL_checkstring(L, 2);
    size_t init = StartPosition(luaL_optinteger(L, 3, 1), ls);
    if (init > ls + 1) init = ls + 1;
    lua_settop(L, 2);
    lua_pushinteger(L, static_cast<lua_Integer>(init) - 1);
    lua_pushinteger(L, -1);
    lua_pushcclosure(L, &GmatchStep, 4);
    return 1;
}

void AddReplacement(lua_State* L, PatternMatcher& m, luaL_Buffer& out, const char* s, const char* e, int kind) {
    if (kind == LUA_TSTRING || kind == LUA_TNUMBER) {
        size_t lr = 0;
        const char* r = lua_tolstring(L, 3, &lr);
        for (size_t i = 0; i < lr; ++i) {
            m.Step();
            if (r[i] != '%') {
                luaL_addchar(&out, r[i]);
                continue;
            }
            ++i;
            if (i < lr && r[i] == '%') {
                luaL_addchar(&out, '%');
            } else if (i < lr && std::isdigit(static_cast<unsigned char>(r[i]))) {
                if (r[i] == '0')
                    luaL_addlstring(&out, s, static_cast<size_t>(e - s));
                else {
                    m.PushCapture(r[i] - '1', s, e);
                    luaL_tolstring(L, -1, nullptr);  // a position capture is a number
                    lua_remove(L, -2);
                    luaL_addvalue(&out);
                }
            } else {
                luaL_error(L, "invalid use of '%c' in replacement string", '%');
            }
        }
        return;
    }
    if (kind == LUA_TFUNCTION) {
        lua_pushvalue(L, 3);
        const int n = m.PushCaptures(s, e);
        lua_call(L, n, 1);
    } else {
        m.PushCapture(0, s, e);
        lua_gettable(L, 3);
    }
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        luaL_addlstring(&out, s, static_cast<size_t>(e - s));
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    } else {
        luaL_addvalue(&out);
    }
}

int BudgetedGsub(lua_State* L) {
    if (BudgetOf(L).depth == 0) return CallOriginal(L);
    size_t ls = 0, lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const int kind = lua_type(L, 3);
    const lua_Integer most = luaL_optinteger(L, 4, static_cast<lua_Integer>(ls) + 1);
    luaL_argexpected(L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE,
                     3, "string/function/table");
    const bool anchored = lp > 0 && *p == '^';
    if (anchored) {
        ++p;
        --lp;
    }
    PatternMatcher m(L, s, ls, p, lp);
    luaL_Buffer out;
    luaL_buffinit(L, &out);
    const char* from = s;
    const char* last = nullptr;
    lua_Integer count = 0;
    while (count < most) {
        m.Reset();
        const char* e = m.Match(from, p);
        if (e && e != last) {
            ++count;
            AddReplacement(L, m, out, from, e, kind);
            from = last = e;
        } else if (from < s + ls) {
            luaL_addchar(&out, *from++);
        } else {
            break;
        }
        if (anchored) break;
    }
    luaL_addlstring(&out, from, static_cast<size_t>(s + ls - from));
    luaL_pushresult(&out);
    lua_pushinteger(L, count);
    return 2;
}

// string.rep with nothing to repeat ends at once (Lua's own would copy nothing 2^62 times).
int BudgetedRep(lua_State* L) {
    size_t ls = 0, lsep = 0;
    luaL_checklstring(L, 1, &ls);
    const lua_Integer n = luaL_checkinteger(L, 2);
    luaL_optlstring(L, 3, "", &lsep);
    if (n <= 0 || ls + lsep == 0 || (ls == 0 && n == 1)) {
        lua_pushliteral(L, "");
        return 1;
    }
    // A result that would take the call past its memory ceiling fails before anything is made.
    if (BudgetOf(L).depth > 0) {
        const double size = static_cast<double>(ls) * static_cast<double>(n) + static_cast<double>(lsep) * (n - 1);
        if (size + static_cast<double>(BudgetOf(L).CallGrowth()) > static_cast<double>(kModCallMemoryCeiling))
            luaL_error(L, "%s", MemoryBudgetText(static_cast<int64_t>(size / (1024.0 * 1024.0))).c_str());
    }
    return CallOriginal(L);
}

// table.move charges one instruction per element before it moves any.
int BudgetedMove(lua_State* L) {
    ModBudget& b = BudgetOf(L);
    if (b.depth > 0) {
        const lua_Integer f = luaL_checkinteger(L, 2);
        const lua_Integer e = luaL_checkinteger(L, 3);
        if (e >= f) {
            const lua_Integer elements = f > 0 || e < LUA_MAXINTEGER + f ? e - f + 1 : LUA_MAXINTEGER;
            Charge(L, b, elements);
        }
    }
    return CallOriginal(L);
}

// ---- coroutines: whatever resumes one while a budgeted call runs counts it

int ResumeCounted(lua_State* L, lua_State* co, int nargs) {
    if (lua_status(co) == LUA_OK && lua_gettop(co) == 0) {
        lua_pushliteral(L, "cannot resume dead coroutine");
        return -1;
    }
    if (!lua_checkstack(co, nargs)) {
        lua_pushliteral(L, "too many arguments to resume");
        return -1;
    }
    ModBudget& b = BudgetOf(L);
    Backstop& backstop = TheBackstop();
    const lua_Hook saved_hook = lua_gethook(co);
    const int saved_mask = lua_gethookmask(co);
    const int saved_count = lua_gethookcount(co);
    const bool budgeted = b.depth > 0;
    const bool counted = saved_hook == &CpuBudgetHook;
    // The coroutine runs on the resumer's count: the same hook, the same period. One that has
    // the hook already keeps it (and what its period has run so far), so resuming it in a loop
    // can't lose instructions.
    const int mask = lua_gethookmask(L) ? lua_gethookmask(L) : LUA_MASKCOUNT;
    const int count = lua_gethookcount(L) ? lua_gethookcount(L) : kBudgetHookPeriod;
    if (budgeted && (!counted || saved_mask != mask || saved_count != count))
        lua_sethook(co, &CpuBudgetHook, mask, count);
    else if (!budgeted && counted)
        lua_sethook(co, nullptr, 0, 0);  // copied in during a call that has ended
    // A coroutine made before the debugger's breakpoints were set has no line hook of its own:
    // it takes the resumer's, and lets go of one the resumer no longer has.
    if (!budgeted && lua_gethook(L) == &ScriptDebugger::OnHook && lua_gethook(co) != &ScriptDebugger::OnHook)
        lua_sethook(co, &ScriptDebugger::OnHook, LUA_MASKLINE, 0);
    else if (!budgeted && !lua_gethook(L) && lua_gethook(co) == &ScriptDebugger::OnHook)
        lua_sethook(co, nullptr, 0, 0);
    lua_State* resumer = budgeted ? backstop.running.exchange(co) : nullptr;
    lua_xmove(L, co, nargs);
    int results = 0;
    const int status = lua_resume(co, L, nargs, &results);
    if (budgeted) {
        backstop.running.store(resumer);
        // What the backstop or an overrun set on the coroutine goes on in the thread that resumed it.
        if (lua_gethook(co) == &CpuBudgetHook && lua_gethookcount(co) == 1)
            lua_sethook(L, &CpuBudgetHook, lua_gethookmask(co), 1);
        // Another hook (the debugger's) comes back; ours stays, doing nothing outside a call.
        if (saved_hook && !counted) lua_sethook(co, saved_hook, saved_mask, saved_count);
    }
    if (status == LUA_OK || status == LUA_YIELD) {
        if (!lua_checkstack(L, results + 1)) {
            lua_pop(co, results);
            lua_pushliteral(L, "too many results to resume");
            return -1;
        }
        lua_xmove(co, L, results);
        return results;
    }
    lua_xmove(co, L, 1);
    return -1;
}

// The owner index of the coroutine at `index` when it is a mod's and that mod's budgeted call
// isn't the one running; 0 otherwise.
uint32_t OwnerToCharge(lua_State* L, int index) {
    index = lua_absindex(L, index);
    if (lua_getfield(L, LUA_REGISTRYINDEX, kCoroutineOwnersKey) != LUA_TTABLE) {
        lua_pop(L, 1);
        return 0;
    }
    lua_pushvalue(L, index);
    lua_rawget(L, -2);
    const auto owner = static_cast<uint32_t>(lua_tointeger(L, -1));
    lua_pop(L, 2);
    const ModBudget& b = BudgetOf(L);
    return owner != 0 && (b.depth == 0 || b.charged != owner) ? owner : 0;
}

// Calls the running C function again, with its arguments, as a budgeted call of the mod `owner`.
int CallRunningAsMod(lua_State* L, uint32_t owner) {
    if (!lua_pushthread(L)) luaL_error(L, "a mod's coroutine can't be resumed from another coroutine");
    lua_pop(L, 1);
    const int nargs = lua_gettop(L);
    lua_Debug ar;
    luaL_checkstack(L, 3, "resuming a mod's coroutine");
    if (lua_getfield(L, LUA_REGISTRYINDEX, kCallAsModKey) != LUA_TFUNCTION || !lua_getstack(L, 0, &ar) ||
        !lua_getinfo(L, "f", &ar))
        luaL_error(L, "a mod's coroutine can't be resumed here");
    lua_pushinteger(L, owner);
    lua_insert(L, -2);
    lua_rotate(L, 1, 3);
    lua_call(L, nargs + 2, LUA_MULTRET);
    return lua_gettop(L);
}

int CountedResume(lua_State* L) {
    lua_State* co = lua_tothread(L, 1);
    luaL_argexpected(L, co, 1, "coroutine");
    if (const uint32_t owner = OwnerToCharge(L, 1)) return CallRunningAsMod(L, owner);
    const int results = ResumeCounted(L, co, lua_gettop(L) - 1);
    if (results < 0) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, 1);
    lua_insert(L, -(results + 1));
    return results + 1;
}

int CountedWrapStep(lua_State* L) {
    lua_State* co = lua_tothread(L, lua_upvalueindex(1));
    if (const uint32_t owner = OwnerToCharge(L, lua_upvalueindex(1))) return CallRunningAsMod(L, owner);
    const int results = ResumeCounted(L, co, lua_gettop(L));
    if (results >= 0) return results;
    if (lua_status(co) != LUA_OK && lua_status(co) != LUA_YIELD) {
#if LUA_VERSION_RELEASE_NUM >= 50406
        lua_closethread(co, L);
#else
        lua_resetthread(co);
#endif
        lua_xmove(co, L, 1);
        lua_replace(L, -2);
    }
    if (lua_type(L, -1) == LUA_TSTRING) {
        luaL_where(L, 1);
        lua_insert(L, -2);
        lua_concat(L, 2);
    }
    return lua_error(L);
}

// A coroutine of the function in argument 1, noted as its maker's, pushed on the stack.
void PushOwnedCoroutine(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_State* co = lua_newthread(L);
    NoteCoroutineOwner(L, -1);
    lua_pushvalue(L, 1);
    lua_xmove(L, co, 1);
}

int CountedWrap(lua_State* L) {
    PushOwnedCoroutine(L);
    lua_pushcclosure(L, &CountedWrapStep, 1);
    return 1;
}

int CountedCreate(lua_State* L) {
    PushOwnedCoroutine(L);
    return 1;
}

// Replaces `table`.`name` (the table on top of the stack) with `wrapper`, Lua's own as its upvalue.
void Wrap(lua_State* L, const char* name, lua_CFunction wrapper) {
    lua_getfield(L, -1, name);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushcclosure(L, wrapper, 1);
    lua_setfield(L, -2, name);
}

// ---- the sandbox's metatable functions

int SandboxGetmetatable(lua_State* L) {
    luaL_checkany(L, 1);
    const int type = lua_type(L, 1);
    if (type == LUA_TSTRING || type == LUA_TUSERDATA || type == LUA_TLIGHTUSERDATA) {
        lua_pushnil(L);
        return 1;
    }
    if (!lua_getmetatable(L, 1)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushliteral(L, "__metatable");
    if (lua_rawget(L, -2) != LUA_TNIL) return 1;
    lua_pop(L, 1);
    return 1;
}

// Upvalue 1: the owner index of the sandbox's mod. A table the game (or another mod) made may
// be shared with the game's scripts, which would then run what the metatable holds unbudgeted.
int SandboxSetmetatable(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const int type = lua_type(L, 2);
    luaL_argexpected(L, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table");
    const auto owner = static_cast<uint32_t>(lua_tointeger(L, lua_upvalueindex(1)));
    if (BlockOwner(lua_topointer(L, 1)) != owner) luaL_error(L, "a mod can't set the metatable of a table it didn't make");
    if (type == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        if (lua_rawget(L, 2) != LUA_TNIL) luaL_error(L, "a mod's metatable can't have a __gc finalizer");
        lua_pop(L, 1);
    }
    if (lua_getmetatable(L, 1)) {
        lua_pushliteral(L, "__metatable");
        if (lua_rawget(L, -2) != LUA_TNIL) luaL_error(L, "cannot change a protected metatable");
        lua_pop(L, 2);
    }
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

} // namespace

void InstallBudgetedLibrary(lua_State* L) {
    lua_getglobal(L, "string");
    if (lua_istable(L, -1)) {
        Wrap(L, "rep", &BudgetedRep);
        Wrap(L, "find", &BudgetedFind);
        Wrap(L, "match", &BudgetedMatch);
        Wrap(L, "gmatch", &BudgetedGmatch);
        Wrap(L, "gsub", &BudgetedGsub);
    }
    lua_pop(L, 1);
    lua_getglobal(L, "table");
    if (lua_istable(L, -1)) Wrap(L, "move", &BudgetedMove);
    lua_pop(L, 1);
    lua_getglobal(L, "coroutine");
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, &CountedResume);
        lua_setfield(L, -2, "resume");
        lua_pushcfunction(L, &CountedWrap);
        lua_setfield(L, -2, "wrap");
        lua_pushcfunction(L, &CountedCreate);
        lua_setfield(L, -2, "create");
    }
    lua_pop(L, 1);
}

void NoteCoroutineOwner(lua_State* L, int index) {
    const ModBudget& b = BudgetOf(L);
    if (b.depth == 0 || b.charged == 0) return;
    index = lua_absindex(L, index);
    luaL_checkstack(L, 4, "noting a mod's coroutine");
    if (lua_getfield(L, LUA_REGISTRYINDEX, kCoroutineOwnersKey) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_createtable(L, 0, 1);
        lua_pushliteral(L, "k");
        lua_setfield(L, -2, "__mode");
        lua_setmetatable(L, -2);
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, kCoroutineOwnersKey);
    }
    lua_pushvalue(L, index);
    lua_pushinteger(L, b.charged);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

void PushSandboxMetaFunctions(lua_State* L, uint32_t owner) {
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, &SandboxGetmetatable);
    lua_setfield(L, -2, "getmetatable");
    lua_pushinteger(L, owner);
    lua_pushcclosure(L, &SandboxSetmetatable, 1);
    lua_setfield(L, -2, "setmetatable");
}

} // namespace kx
