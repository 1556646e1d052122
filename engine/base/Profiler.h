#pragma once
// The CPU profiler: named zones of CPU time per frame, on any thread. One process-wide
// instance made of global state; while it is off a zone costs one atomic load.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kx {

// One zone of the table.
struct ProfileZone {
    const char* name = nullptr;  // not owned: a string literal or an Intern result
    uint64_t total_ns = 0;       // time added during the current frame
    int32_t count = 0;           // calls added during the current frame
    float smoothed_ms = 0.0f;    // smoothed milliseconds per frame
    float max_ms = 0.0f;         // the maximum reported to readers
    float window_max_ms = 0.0f;  // largest frame time since the last 60-frame roll-over
    int32_t last_count = 0;      // calls in the last finished frame
    bool seen = false;           // at least one frame finished with this zone in the table
};

// One row of TopZones.
struct ZoneStat {
    const char* name = nullptr;
    float ms = 0.0f;      // the zone's smoothed_ms
    float max_ms = 0.0f;
    int32_t calls = 0;    // the zone's last_count
};

class CpuProfiler {
public:
    static bool Enabled();
    // Off: stops new measurements (the table stays). On: empties the zone table.
    static void SetEnabled(bool on);

    // Zones on the calling thread's stack; a zone must be closed on the thread that opened it.
    static void BeginZone(const char* name);
    static void EndZone();
    // How many zones the calling thread has open.
    static std::size_t OpenZones();

    // Adds time to the named zone (found by pointer, then by text; appended when new).
    static void AddTime(const char* name, uint64_t nanoseconds);

    // A stable pointer for a name made at run time, the same one for equal texts.
    static const char* Intern(std::string_view text);

    // The per-frame roll-over; called once at the start of every frame.
    static void EndFrame();
    // Number of frames finished while enabled.
    static int32_t FrameCount();

    // Zones that finished a frame, largest smoothed time first; at most n when n > 0.
    static std::vector<ZoneStat> TopZones(int n);

    // The monotonic clock the profiler reads, in nanoseconds.
    static uint64_t NowNs();
};

// A zone bound to a block; timed only when the profiler was on at its start.
class ProfileScope {
public:
    explicit ProfileScope(const char* name)
        : name_(name), start_(CpuProfiler::Enabled() ? CpuProfiler::NowNs() : 0) {}
    ~ProfileScope() {
        if (start_ != 0) CpuProfiler::AddTime(name_, CpuProfiler::NowNs() - start_);
    }
    ProfileScope(const ProfileScope&) = delete;
    ProfileScope& operator=(const ProfileScope&) = delete;

private:
    const char* name_;
    uint64_t start_;
};

} // namespace kx
