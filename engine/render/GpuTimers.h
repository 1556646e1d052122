#pragma once
// What the OpenGL renderer learns of its GPU work without waiting for it: the GPU timer set
// (timestamps per named zone, read some frames late) and read-back rings (small compute
// results copied into persistently mapped buffers and picked up once their fence signals).
// Main thread only, with the OpenGL context current; nothing here blocks on the GPU.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kx {

// One timed zone: its name and its smoothed GPU time, and beside it its last 16 frames' times,
// whose median a run's summary reports (a run's steady state: caches filled, shader variants
// built, static lamp faces settled).
struct GpuZone {
    std::string name;
    float ms = 0.0f;
    int32_t frames = 0;
    float recent[16] = {};

    static constexpr int32_t kUnsettledFrames = 10;
    // The median of the last 16 frames, leaving out the run's first ten; the smoothed time while
    // there are no more than ten.
    double SettledMs() const;
    // The last frame's own time (the smoothed time before any frame was read).
    float LastMs() const { return frames > 0 ? recent[(frames - 1) % 16] : ms; }
};

// "name ms; name ms; ..." with each zone's settled time to 0.1 ms, in the zones' order.
std::string GpuZoneSummary(const std::vector<GpuZone>& zones);

class GpuProfiler {
public:
    static constexpr int kRecords = 4;
    static constexpr int kQueries = 25;   // the frame's start and up to 24 marks
    static constexpr int kMaxMarks = 24;

    // Once at the start of every frame: reads the frames whose timestamps are ready (oldest
    // first) into the zones, then starts the next record with a start timestamp. The first
    // call makes the queries.
    void BeginFrame();
    // Ends the zone `label` here in the command stream: its time runs from the previous mark of
    // the frame (or the frame's start). The label must outlive the profiler (a literal). Marks
    // past the 24th of a frame are dropped.
    void Mark(const char* label);
    // Deletes the queries (when made); the next BeginFrame makes them again.
    void Release();

    bool Created() const { return created_; }

    // Zones in first-seen order, times smoothed with weight 0.05.
    std::vector<GpuZone> zones;

    // Folds one frame's timestamps (ns, the start first) into the zones: exposed for tests.
    void AddFrame(const uint64_t* stamps, const char* const* labels, int marks);

private:
    struct Record {
        uint32_t queries[kQueries] = {};
        const char* labels[kMaxMarks] = {};
        int32_t marks = -1;
    };
    Record records_[kRecords];
    int32_t current_ = 0;
    bool created_ = false;
};

class ReadbackRing {
public:
    static constexpr int kSlots = 6;

    // A free slot (0 .. 5) whose buffer and the scratch buffer hold at least `bytes`, with the
    // scratch buffer's first bytes (rounded up to 4) cleared; -1 when all six are pending.
    int Acquire(uint64_t bytes);
    // Copies the current result from the scratch buffer into the slot and fences it.
    void Submit(int slot);
    // The same ring without the scratch buffer: a free slot whose own mapped buffer holds at
    // least `bytes`, its first bytes zeroed from the CPU, for the GPU to write directly (bind
    // `SlotBuffer`); -1 when all six are pending. `SubmitInPlace` makes the GPU's writes visible
    // to the mapping and fences the slot; `Poll` hands it over as any other.
    int AcquireInPlace(uint64_t bytes);
    uint32_t SlotBuffer(int slot) const { return slot >= 0 && slot < kSlots ? slots_[slot].buffer : 0; }
    void SubmitInPlace(int slot);
    // Without waiting: retires every slot whose fence signalled and hands the newest of them
    // (highest sequence) to `take`; not called when none signalled.
    void Poll(const std::function<void(int slot, const void* data)>& take);
    // Forgets every result in flight (a level change).
    void DropPending();
    // Deletes fences, unmaps and deletes the buffers; the ring is empty afterwards.
    void Release();

    uint32_t ScratchBuffer() const { return scratch_; }
    bool Pending(int slot) const { return slot >= 0 && slot < kSlots && slots_[slot].fence != nullptr; }

private:
    int FreeSlot(uint64_t bytes);   // a slot without a fence, its buffer grown to `bytes`
    struct Slot {
        uint32_t buffer = 0;
        void* mapped = nullptr;
        uint64_t capacity = 0;
        void* fence = nullptr;
        uint64_t sequence = 0;
    };
    Slot slots_[kSlots];
    uint32_t scratch_ = 0;
    uint64_t scratch_capacity_ = 0;
    uint64_t result_size_ = 0;
    uint64_t submits_ = 0;
};

} // namespace kx
