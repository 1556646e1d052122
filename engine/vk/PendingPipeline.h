#pragma once
// A pipeline that may still be being made on a batch's threads (vk/PipelineBatch.h). Reading it
// waits until its job is done (the reader makes it itself when no thread has taken it yet), so a
// pass that draws with it never sees it half-made, and one that never draws with it never waits.
// Main thread only, as the renderer is. A copy made while the job runs is not told when the batch
// is finished: copy the handle (a read) instead.
#include <cstddef>
#include <cstdint>

#include <volk.h>

namespace kx::vk {

class PipelineBatch;

class PendingPipeline {
public:
    PendingPipeline() = default;
    PendingPipeline(VkPipeline pipeline) : handle_(pipeline) {}   // NOLINT: stands in for a handle
    PendingPipeline& operator=(VkPipeline pipeline) {
        handle_ = pipeline;
        batch_ = nullptr;
        return *this;
    }
    operator VkPipeline() const {   // NOLINT: read as the handle it is
        if (batch_) Settle();
        return handle_;
    }

    // The job of `batch`'s run `run` that writes this pipeline; the batch calls it when queued.
    void Await(PipelineBatch* batch, uint64_t run, size_t job) {
        batch_ = batch;
        run_ = run;
        job_ = job;
    }
    // Its batch is finished: nothing to wait for any more.
    void Settled() { batch_ = nullptr; }
    // Where the job writes the handle.
    VkPipeline* Slot() { return &handle_; }
    // True while the job may not be done yet (nothing waits).
    bool Pending() const { return batch_ != nullptr; }
    uint64_t Run() const { return run_; }
    size_t Job() const { return job_; }

private:
    void Settle() const;

    VkPipeline handle_ = VK_NULL_HANDLE;
    mutable PipelineBatch* batch_ = nullptr;
    uint64_t run_ = 0;
    size_t job_ = 0;
};

// A pass lent a catalogue pipeline keeps where it lives, and reads it (waiting while it is made)
// only when it records work with it: a frame with nothing for the pass makes nothing. Null: none.
inline VkPipeline ReadPipeline(const PendingPipeline* pipeline) {
    return pipeline ? VkPipeline(*pipeline) : VK_NULL_HANDLE;
}

} // namespace kx::vk
