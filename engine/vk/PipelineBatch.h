#pragma once
// Pipelines made side by side. Making a pipeline is the driver compiling its programs, seconds on
// a software rasterizer for the lit mesh program, and the drivers let several be made at once:
// the catalogue and the scene sets queue theirs here and make them on a thread a core.
#include <functional>
#include <vector>

#include "vk/Context.h"

namespace kx::vk {

class PipelineBatch {
public:
    using Make = std::function<VkPipeline()>;

    // Queues one pipeline: `make` runs on one of the batch's threads and its result goes to
    // `slot`, which no other job of the batch writes. Jobs start in the order they were queued,
    // so the longest go first.
    void Add(VkPipeline* slot, Make make);

    // Makes every queued pipeline on up to `threads` threads, the caller's among them, and
    // returns when all are made; the batch is then empty. One thread makes them in order.
    void Run(unsigned threads);

    // The threads a batch runs on: one a hardware thread, one with KX_JOBS set to "0" (the
    // engine's switch for running its work on the calling thread alone).
    static unsigned DefaultThreads();

    size_t Size() const { return jobs_.size(); }

private:
    struct Job {
        VkPipeline* slot;
        Make make;
    };
    std::vector<Job> jobs_;
};

} // namespace kx::vk
