#include "vk/PipelineBatch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/JobPool.h"

namespace kx::vk {

void PipelineBatch::Add(VkPipeline* slot, Make make) { jobs_.push_back({slot, std::move(make)}); }

void PipelineBatch::Run(unsigned threads) {
    std::atomic<size_t> next{0};
    const auto work = [this, &next] {
        for (size_t i = next.fetch_add(1); i < jobs_.size(); i = next.fetch_add(1)) *jobs_[i].slot = jobs_[i].make();
    };
    const size_t helpers = std::min<size_t>(std::max(threads, 1u) - 1, jobs_.size() > 0 ? jobs_.size() - 1 : 0);
    std::vector<std::thread> pool;
    pool.reserve(helpers);
    for (size_t i = 0; i < helpers; ++i) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    jobs_.clear();
}

unsigned PipelineBatch::DefaultThreads() {
    if (JobPool::JobsValueDisablesWorkers(std::getenv("KX_JOBS"))) return 1;
    return std::max(std::thread::hardware_concurrency(), 1u);
}

} // namespace kx::vk
