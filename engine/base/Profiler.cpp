/*
 * Keeps one process-wide table of zone times that threads add to, and turns each frame's totals
 * into smoothed and peak figures. BeginZone and EndZone time a block on a per-thread stack and
 * pass the elapsed time to AddTime, which adds it up under the state's mutex. EndFrame folds those
 * totals into the figures and zeroes them for the next frame, and TopZones copies the finished
 * figures out. The on/off flag is an atomic outside the mutex, so testing it takes no lock.
 */
#include "base/Profiler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace kx {
namespace {

struct ProfilerState {
    std::mutex mutex;  // the zone table and the frame counter
    std::vector<ProfileZone> zones;
    int32_t frames = 0;
};

std::atomic<bool> g_enabled{false};

ProfilerState& State() {
    static ProfilerState* state = new ProfilerState();  // lives to the end of the process
    return *state;
}

// Zones hold bare pointers to these texts, so nothing is removed. The set's nodes stay where they
// are when it grows, which keeps earlier c_str() results valid.
struct InternedNames {
    std::mutex mutex;
    std::unordered_set<std::string> names;
};

InternedNames& Interned() {
    static InternedNames* names = new InternedNames();  // pointers into it never dangle
    return *names;
}

thread_local std::vector<std::pair<const char*, uint64_t>> t_zoneStack;

} // namespace

uint64_t CpuProfiler::NowNs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

bool CpuProfiler::Enabled() {
    return g_enabled.load(std::memory_order_relaxed);
}

void CpuProfiler::SetEnabled(bool on) {
    // exchange returns the former state, so a call that changes nothing leaves the table alone.
    // The frame counter isn't reset with the zones.
    if (g_enabled.exchange(on) == on) return;
    if (on) {
        ProfilerState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        state.zones.clear();
    }
}

void CpuProfiler::BeginZone(const char* name) {
    // Pushed even while the profiler is off, with start 0, so each EndZone still pops its own
    // entry when the switch is thrown in between.
    t_zoneStack.emplace_back(name, Enabled() ? NowNs() : 0);
}

std::size_t CpuProfiler::OpenZones() { return t_zoneStack.size(); }

void CpuProfiler::EndZone() {
    if (t_zoneStack.empty()) return;
    const auto [name, start] = t_zoneStack.back();
    t_zoneStack.pop_back();
    if (start != 0) AddTime(name, NowNs() - start);
}

void CpuProfiler::AddTime(const char* name, uint64_t nanoseconds) {
    if (!name) return;
    ProfilerState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    ProfileZone* zone = nullptr;
    for (ProfileZone& z : state.zones) {
        if (z.name == name) {
            zone = &z;
            break;
        }
    }
    if (!zone) {
        // The same literal can have different addresses in two translation units, and both must
        // land in one row. This slower search runs only when no pointer matched.
        for (ProfileZone& z : state.zones) {
            if (std::strcmp(z.name, name) == 0) {
                zone = &z;
                break;
            }
        }
    }
    if (!zone) {
        state.zones.push_back(ProfileZone{});
        zone = &state.zones.back();
        zone->name = name;
    }
    zone->total_ns += nanoseconds;
    zone->count += 1;
}

const char* CpuProfiler::Intern(std::string_view text) {
    InternedNames& interned = Interned();
    std::lock_guard<std::mutex> lock(interned.mutex);
    return interned.names.emplace(text).first->c_str();
}

void CpuProfiler::EndFrame() {
    if (!Enabled()) return;
    ProfilerState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.frames += 1;
    const bool rollOver = state.frames % 60 == 0;
    for (ProfileZone& z : state.zones) {
        const float ms = static_cast<float>(static_cast<double>(z.total_ns) * 0.000001);
        // The first finished frame seeds the average and later ones move it a tenth of the way: 2
        // ms smoothed and a 4 ms frame give 2.2 ms.
        z.smoothed_ms = z.seen ? z.smoothed_ms + (ms - z.smoothed_ms) * 0.1f : ms;
        z.seen = true;
        if (!rollOver) {
            z.window_max_ms = std::max(ms, z.window_max_ms);
            z.max_ms = std::max(ms, z.max_ms);
        } else {
            // Every 60th frame the reported maximum falls back to the peak of the window just
            // ended. A spike at frame 10 is still reported after frame 60 and gone after frame
            // 120.
            z.max_ms = std::max(ms, z.window_max_ms);
            z.window_max_ms = 0.0f;
        }
        z.last_count = z.count;
        z.count = 0;
        z.total_ns = 0;
    }
}

int32_t CpuProfiler::FrameCount() {
    ProfilerState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.frames;
}

std::vector<ZoneStat> CpuProfiler::TopZones(int n) {
    std::vector<ZoneStat> rows;
    {
        ProfilerState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        for (const ProfileZone& z : state.zones) {
            if (z.seen) rows.push_back(ZoneStat{z.name, z.smoothed_ms, z.max_ms, z.last_count});
        }
    }
    // Sorts the copied rows after the lock is released; equal times keep the table's order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ZoneStat& a, const ZoneStat& b) { return a.ms > b.ms; });
    if (n > 0 && rows.size() > static_cast<size_t>(n)) rows.resize(static_cast<size_t>(n));
    return rows;
}

} // namespace kx
