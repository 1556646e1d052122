/*
 * Makes queued pipelines on several threads and lets a reader wait for just one. Add fills jobs_,
 * Prefer may reorder it, and Launch creates the shared Progress and the threads; jobs_ then keeps
 * its size and order until Await has joined the threads and emptied it. A thread in Work takes the
 * next index, then must move that job's state from kQueued to kTaken before MakeOne; a reader
 * coming through Settle, Read and Need competes for the same state, so a job is made once. MakeOne
 * sets kMade under the mutex and wakes everyone waiting.
 */
#include "vk/PipelineBatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/JobPool.h"
#include "base/Log.h"
#include "platform/Platform.h"

namespace kx::vk {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

// What the threads share while a batch runs: the next job to take, each job's start (0 before it
// starts, -1 once made), whether the waiting thread named it yet, the count of jobs made and of
// the preferred ones among them.
struct PipelineBatch::Progress {
    Progress(size_t n, size_t preferred)
        : preferred(preferred), started(new std::atomic<int64_t>[n]), state(new std::atomic<int>[n]), named(new bool[n]) {
        // The arrays come from plain new, so each element is given its starting value here, before
        // a thread can see it.
        for (size_t i = 0; i < n; ++i) started[i] = 0, state[i] = kQueued, named[i] = false;
    }
    const size_t preferred;                             // the jobs at the front the rest wait for
    std::atomic<size_t> next{0};
    std::unique_ptr<std::atomic<int64_t>[]> started;   // steady-clock ticks
    std::unique_ptr<std::atomic<int>[]> state;          // JobState: taken by one thread alone
    std::unique_ptr<bool[]> named;                      // the waiting thread's only
    std::mutex mutex;
    std::condition_variable changed;
    size_t made = 0;                                    // under the mutex
    size_t preferredMade = 0;                           // under the mutex
    bool held = false;                                  // the rest held (HoldRest), under the mutex
    Clock::time_point start = Clock::now();
    // Starting out equal to start makes an empty batch report 0 seconds. It is initialized from
    // start, so it must stay declared after it.
    Clock::time_point end = start;                      // the last one made, under the mutex
};

// A batch between its start and its finish: what its threads share, and the threads.
struct PipelineBatch::Running {
    Running(size_t n, size_t preferred) : progress(n, preferred) {}
    Progress progress;
    std::vector<std::thread> pool;
};

PipelineBatch::PipelineBatch() = default;

// Finish joins the threads; destroying a std::thread that is still joinable would end the program.
PipelineBatch::~PipelineBatch() { Finish(); }

void PipelineBatch::Add(VkPipeline* slot, Make make, std::string name) {
    jobs_.push_back({slot, std::move(make), std::move(name)});
    // The place is kept in the job because Prefer changes its index; PreferQueued, QueueHash and
    // QueuedName go by this number.
    jobs_.back().queued = jobs_.size() - 1;
}

void PipelineBatch::Add(PendingPipeline* slot, Make make, std::string name, Check check) {
    // Await comes before the other Add because jobs_.size() is still the index the job is about to
    // get: with three jobs queued, the slot is told 3 and the job lands in jobs_[3]. The batch
    // keeps the slot's address, so the PendingPipeline must not move until the batch is finished.
    slot->Await(this, run_, jobs_.size());
    Add(slot->Slot(), std::move(make), std::move(name));
    jobs_.back().pending = slot;
    jobs_.back().check = std::move(check);
}

// Pipelines that are not pending in this run, and repeats, are passed over. With A B C D queued,
// preferring C, A, C gives C A B D and a preferred_ of 2.
void PipelineBatch::Prefer(const std::vector<const PendingPipeline*>& pipelines) {
    if (running_) return;
    std::vector<bool> first(jobs_.size(), false);
    std::vector<Job> order;
    order.reserve(jobs_.size());
    for (const PendingPipeline* p : pipelines)
        if (p->Pending() && p->Run() == run_ && p->Job() < jobs_.size() && !first[p->Job()]) {
            first[p->Job()] = true;
            order.push_back(std::move(jobs_[p->Job()]));
        }
    const size_t preferred = order.size();
    for (size_t i = 0; i < jobs_.size(); ++i)
        if (!first[i]) order.push_back(std::move(jobs_[i]));
    preferred_ = preferred;
    jobs_ = std::move(order);
    // Indices have changed, so each pending pipeline is told its new one. This waits until the end
    // because the loops above still look jobs up by their old index.
    for (size_t i = 0; i < jobs_.size(); ++i)
        if (jobs_[i].pending) jobs_[i].pending->Await(this, run_, i);
}

void PipelineBatch::PreferQueued(const std::vector<size_t>& queued) {
    std::vector<const PendingPipeline*> at(jobs_.size(), nullptr);
    // Rebuilds the queued order, whatever Prefer did to jobs_. Jobs added with a bare VkPipeline
    // slot have no pending pipeline, so they stay null and are skipped below.
    for (const Job& job : jobs_)
        if (job.queued < at.size()) at[job.queued] = job.pending;
    std::vector<const PendingPipeline*> pipelines;
    for (size_t place : queued)
        if (place < at.size() && at[place]) pipelines.push_back(at[place]);
    Prefer(pipelines);
}

uint64_t PipelineBatch::QueueHash() const {
    std::vector<const std::string*> names(jobs_.size(), nullptr);
    for (const Job& job : jobs_)
        if (job.queued < names.size()) names[job.queued] = &job.name;
    uint64_t hash = 1469598103934665603ull;   // FNV-1a, a zero byte after each name
    for (const std::string* name : names) {
        for (char c : name ? *name : std::string())
            hash = (hash ^ uint8_t(c)) * 1099511628211ull;
        // A zero byte changes nothing in the XOR, so only the multiply is left. It keeps the names
        // "ab", "c" from hashing like "a", "bc".
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string PipelineBatch::QueuedName(size_t place) const {
    for (const Job& job : jobs_)
        if (job.queued == place) return job.name;
    return {};
}

void PipelineBatch::Read(uint64_t run, size_t job) {
    // Only the first read of a job is noted, and by its queued place, so the list still fits a
    // batch whose jobs were reordered differently.
    if (noting_ && running_ && run == run_ && job < jobs_.size() &&
        std::find(reads_.begin(), reads_.end(), jobs_[job].queued) == reads_.end())
        reads_.push_back(jobs_[job].queued);
    Need(run, job);
}

bool PipelineBatch::Usable(const PendingPipeline& pipeline) {
    if (!running_ || !pipeline.Pending() || pipeline.Run() != run_ || pipeline.Job() >= jobs_.size())
        return VkPipeline(pipeline) != VK_NULL_HANDLE;
    const size_t i = pipeline.Job();
    Job& job = jobs_[i];
    // The check stands in for the result only until the job is made; after that the handle itself
    // decides, so a pipeline whose check passed but whose making failed turns unusable.
    if (job.check && running_->progress.state[i].load() != kMade) {
        if (job.checked < 0) job.checked = job.check() ? 1 : 0;
        return job.checked == 1;
    }
    Need(run_, i);
    return *job.slot != VK_NULL_HANDLE;
}

void PendingPipeline::Settle() const {
    batch_->Read(run_, job_);
    // Later reads return the handle directly, without waiting or being noted again.
    batch_ = nullptr;
}

void PipelineBatch::Need(uint64_t run, size_t job) {
    if (!running_ || run != run_ || job >= jobs_.size()) return;
    Progress& progress = running_->progress;
    int queued = kQueued;
    // Winning this exchange makes the caller the job's only maker. It passes by AwaitPreferred, so
    // a reader gets its pipeline even while the rest are held.
    if (progress.state[job].compare_exchange_strong(queued, kTaken)) {
        MakeOne(job, progress);
        return;
    }
    std::unique_lock<std::mutex> lock(progress.mutex);
    progress.changed.wait(lock, [&] { return progress.state[job].load() == kMade; });
}

void PipelineBatch::Need(const std::vector<const PendingPipeline*>& pipelines, const Waiting& waiting) {
    if (!running_) return;
    std::vector<size_t> jobs;
    for (const PendingPipeline* p : pipelines)
        if (p->Pending() && p->Run() == run_ && p->Job() < jobs_.size()) jobs.push_back(p->Job());
    if (!waiting || running_->pool.empty()) {
        for (size_t job : jobs) Need(run_, job);
        return;
    }
    // This caller makes nothing itself, so if one of its jobs were still held the loop below would
    // never end.
    ReleaseRest();   // the threads make them
    Progress& progress = running_->progress;
    const auto made = [&] {
        return std::all_of(jobs.begin(), jobs.end(), [&](size_t job) { return progress.state[job].load() == kMade; });
    };
    const auto step = std::chrono::duration<double>(kWaitingStepSeconds);
    for (bool done = false; !done;) {
        size_t count = 0;
        {
            // The lock is dropped before waiting is called, so the callback may itself read a
            // pipeline, which can take this mutex in Need.
            std::unique_lock<std::mutex> lock(progress.mutex);
            progress.changed.wait_for(lock, step, made);
            done = made();
            count = progress.made;
        }
        NameSlowOnes(progress);
        waiting(count, jobs_.size());
    }
}

bool PipelineBatch::AllMade() const {
    if (!running_) return false;
    std::lock_guard<std::mutex> lock(running_->progress.mutex);
    return running_->progress.made == jobs_.size();
}

void PipelineBatch::Run(unsigned threads) {
    Finish();
    // The caller is one of the threads, so 8 threads for 3 jobs start 2 helpers, and 0 or 1 start
    // none. The test for an empty queue keeps size() - 1 from wrapping round.
    const size_t helpers = std::min<size_t>(std::max(threads, 1u) - 1, jobs_.size() > 0 ? jobs_.size() - 1 : 0);
    Launch(unsigned(helpers));
    Await(true, {});
}

void PipelineBatch::Run(unsigned threads, const Waiting& waiting) {
    Finish();
    // At least one thread is started for a queue that isn't empty, because here the caller only
    // waits.
    Launch(unsigned(std::min<size_t>(std::max(threads, 1u), jobs_.size())));
    Await(false, waiting);
}

void PipelineBatch::Start(unsigned threads) {
    Finish();
    Launch(unsigned(std::min<size_t>(threads, jobs_.size())));
}

void PipelineBatch::Finish(const Waiting& waiting) {
    // With no threads in the pool the caller has to work even when waiting is given, or nothing
    // would get made.
    if (running_) Await(!waiting || running_->pool.empty(), waiting);
}

void PipelineBatch::Launch(unsigned helpers) {
    running_ = std::make_unique<Running>(jobs_.size(), std::min(preferred_, jobs_.size()));
    // Set before the first thread exists, so no lock is needed. Clearing hold_ makes HoldRest
    // count for one start only.
    running_->progress.held = hold_;
    hold_ = false;
    Running& running = *running_;
    running.pool.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i)
        running.pool.emplace_back([this, &running] { Work(running.progress, true); });
}

void PipelineBatch::ReleaseRest() {
    hold_ = false;
    if (!running_) return;
    Progress& progress = running_->progress;
    // Changing held under the mutex keeps a thread from testing the old value and then sleeping
    // through the notify.
    std::lock_guard<std::mutex> lock(progress.mutex);
    progress.held = false;
    progress.changed.notify_all();
}

void PipelineBatch::Await(bool callerWorks, const Waiting& waiting) {
    // Must come before Work: a held batch would block the caller in AwaitPreferred, with nobody
    // left to release it.
    ReleaseRest();
    Progress& progress = running_->progress;
    if (callerWorks) Work(progress, false);
    const auto step = std::chrono::duration<double>(kWaitingStepSeconds);
    for (bool done = callerWorks && !waiting; !done;) {   // a caller that worked joins the rest below
        {
            std::unique_lock<std::mutex> lock(progress.mutex);
            progress.changed.wait_for(lock, step, [&] { return progress.made == jobs_.size(); });
            done = progress.made == jobs_.size();
        }
        NameSlowOnes(progress);
        if (waiting) waiting(done ? jobs_.size() : progress.made, jobs_.size());
    }
    // Joining comes first because the threads use progress and jobs_, both torn down below; it
    // also makes progress.end readable without the lock.
    for (std::thread& t : running_->pool) t.join();
    seconds_ = std::chrono::duration<double>(progress.end - progress.start).count();
    running_.reset();
    for (Job& job : jobs_)
        if (job.pending) job.pending->Settled();
    jobs_.clear();
    preferred_ = 0;
    noting_ = false;
    // A copied PendingPipeline that still carries the old number no longer matches, so Need
    // returns at once instead of taking its index for a job of the next run.
    ++run_;
}

void PipelineBatch::Work(Progress& progress, bool pooled) const {
    bool lowered = false;
    for (size_t i = progress.next.fetch_add(1); i < jobs_.size(); i = progress.next.fetch_add(1)) {
        // This can't deadlock: indices are handed out in order, so once someone holds one past the
        // preferred, every preferred job has already gone to a thread or a reader.
        if (i >= progress.preferred) AwaitPreferred(progress);
        // Without preferred jobs no thread is lowered, and the caller, which is not pooled, never
        // is.
        if (pooled && !lowered && preferred_ > 0 && i >= preferred_) {
            platform::LowerThisThreadPriority(kLaterJobsNice);   // refused: made at the start's priority
            lowered = true;
        }
        int queued = kQueued;
        if (progress.state[i].compare_exchange_strong(queued, kTaken)) MakeOne(i, progress);   // else a reader took it
    }
}

// The rest of the queue waits while the preferred jobs are made (by the threads or by readers).
void PipelineBatch::AwaitPreferred(Progress& progress) const {
    std::unique_lock<std::mutex> lock(progress.mutex);
    progress.changed.wait(lock, [&] { return progress.preferredMade == progress.preferred && !progress.held; });
}

void PipelineBatch::MakeOne(size_t i, Progress& progress) const {
    const Clock::time_point start = Clock::now();
    // At least 1, because 0 means not started to NameSlowOnes.
    progress.started[i] = std::max<int64_t>(start.time_since_epoch().count(), 1);
    *jobs_[i].slot = jobs_[i].make();
    progress.started[i] = -1;
    const double seconds = SecondsSince(start);
    if (seconds > slowSeconds_)
        Log(LogLevel::Warn, "Vulkan: pipeline %s took %.1f s", jobs_[i].name.empty() ? "(unnamed)" : jobs_[i].name.c_str(),
            seconds);
    std::lock_guard<std::mutex> lock(progress.mutex);
    // The slot is written before kMade is stored, so whoever sees kMade can read the handle.
    // Storing it under the mutex means a waiter can't miss the change.
    progress.state[i] = kMade;
    ++progress.made;
    if (i < progress.preferred) ++progress.preferredMade;
    progress.end = Clock::now();
    // All are woken because waiters look for different things: one job, the preferred count, or
    // the whole batch.
    progress.changed.notify_all();
}

// A job still running past the slow time is named once, so a pipeline that never comes is known.
void PipelineBatch::NameSlowOnes(Progress& progress) const {
    const int64_t now = Clock::now().time_since_epoch().count();
    // next runs past the queue as threads find it empty, hence the min.
    const size_t started = std::min(progress.next.load(), jobs_.size());
    for (size_t i = 0; i < started; ++i) {
        const int64_t t = progress.started[i].load();
        // Skips jobs not started (0), already made (-1) or already named.
        if (t <= 0 || progress.named[i]) continue;
        const double seconds = std::chrono::duration<double>(Clock::duration(now - t)).count();
        if (seconds <= slowSeconds_) continue;
        progress.named[i] = true;
        Log(LogLevel::Warn, "Vulkan: pipeline %s still being made after %.1f s",
            jobs_[i].name.empty() ? "(unnamed)" : jobs_[i].name.c_str(), seconds);
    }
}

PipelineBatch::Waiting& PipelineBatch::StartWaiting() {
    static Waiting waiting;
    return waiting;
}

unsigned PipelineBatch::DefaultThreads() {
    if (JobPool::JobsValueDisablesWorkers(std::getenv("KX_JOBS"))) return 1;
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(std::thread::hardware_concurrency(), 1u);
}

} // namespace kx::vk
