#pragma once
// Pipelines made side by side. Making a pipeline is the driver compiling its programs, seconds on
// a software rasterizer for the lit mesh program, and the drivers let several be made at once:
// the catalogue and the scene sets queue theirs here and make them on a thread a core.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vk/Context.h"
#include "vk/PendingPipeline.h"

namespace kx::vk {

class PipelineBatch {
public:
    using Make = std::function<VkPipeline()>;
    // Whether a pipeline's programs compile: what its making would fail on first, and cheap when
    // their words are cached.
    using Check = std::function<bool()>;
    // Called on the waiting thread while the others make the pipelines, with how many are made.
    using Waiting = std::function<void(size_t made, size_t total)>;

    PipelineBatch();
    // A started batch is finished first: its threads never outlive it.
    ~PipelineBatch();
    PipelineBatch(const PipelineBatch&) = delete;
    PipelineBatch& operator=(const PipelineBatch&) = delete;

    // A pipeline that takes longer than this is named in the log with its time. The lit mesh
    // program's variants, the longest, take 4 to 5.5 s each on lavapipe at the highest tier with
    // a thread a core; twice the slowest of them is no longer a driver's ordinary pace.
    static constexpr double kSlowPipelineSeconds = 11.0;
    // How often the waiting thread is called back.
    static constexpr double kWaitingStepSeconds = 0.05;

    // Queues one pipeline: `make` runs on one of the batch's threads and its result goes to
    // `slot`, which no other job of the batch writes. Jobs start in the order they were queued,
    // so the longest go first. `name` says which pipeline it is in the log.
    void Add(VkPipeline* slot, Make make, std::string name = {});
    // The same for a pipeline read while the batch runs: reading it waits for its job alone.
    // `check` tells early whether it can be made (Usable).
    void Add(PendingPipeline* slot, Make make, std::string name = {}, Check check = {});

    // Whether `pipeline` is made or will be: made and not null, or still to be made from
    // programs that compile (its check, run on the caller once and its answer kept; without one,
    // its job is waited for). A frame that only asks whether a pipeline is there asks this, and
    // makes nothing.
    bool Usable(const PendingPipeline& pipeline);

    // Moves the jobs of `pipelines` to the front of the queue, in their order, the rest after
    // them in theirs; a started batch starts none of the rest before the preferred are made, so
    // the threads don't share the cores with jobs nobody waits for yet. Before Start only. The
    // batch's own threads make the rest at a lower priority (kLaterJobsNice): the start they run
    // beside (the level's read, the first frame's uploads and draws, the driver's own threads)
    // comes first, and they take the cores it leaves; the preferred ones are made at the start's
    // own priority.
    void Prefer(const std::vector<const PendingPipeline*>& pipelines);
    // Before Start: the rest wait, after the preferred are made, until ReleaseRest too (or until
    // something waits for the whole batch or for some of them with a Waiting: Finish and Need
    // release them first). A reader of one still makes it at once.
    void HoldRest() { hold_ = true; }
    void ReleaseRest();
    // How far below the start's priority the batch's threads make the jobs not preferred.
    static constexpr int kLaterJobsNice = 10;
    // The count of preferred jobs at the front (0 before Prefer).
    size_t PreferredCount() const { return preferred_; }
    // Prefer by the jobs' places in the order they were queued (what ReadJobs gave a batch of the
    // same queue); places past the queue are left out.
    void PreferQueued(const std::vector<size_t>& queued);

    // While noting, every read of a pending pipeline of this batch (PendingPipeline's handle,
    // not Usable's checks) is noted: ReadJobs gives the jobs read, by their places in the order
    // they were queued, each once in the order first read. Main thread only.
    // Noting on forgets what was noted before.
    void NoteReads(bool on) {
        if (on) reads_.clear();
        noting_ = on;
    }
    bool Noting() const { return noting_; }
    const std::vector<size_t>& ReadJobs() const { return reads_; }
    // A hash over the queued jobs' names in their queued order: two batches with the same one
    // queued the same pipelines, so a place in one is the same pipeline in the other.
    uint64_t QueueHash() const;
    // The name of the job queued at `place` (empty past the queue).
    std::string QueuedName(size_t place) const;

    // A read of the handle of job `job` of run `run` (PendingPipeline): noted, then Need.
    void Read(uint64_t run, size_t job);

    // Returns once job `job` of run `run` is made: at once when that run is over, after making
    // it on the caller when no thread took it yet, else when its thread is done with it.
    void Need(uint64_t run, size_t job);

    // Returns once every one of `pipelines` is made (those of no running job count as made).
    // With `waiting`, the caller makes none itself and is called as Run calls it, with the
    // counts of the whole batch; without, it makes those no thread took yet.
    void Need(const std::vector<const PendingPipeline*>& pipelines, const Waiting& waiting = {});

    // True when a started batch has made every pipeline (Finish then returns at once).
    bool AllMade() const;

    // Makes every queued pipeline on up to `threads` threads, the caller's among them, and
    // returns when all are made; the batch is then empty. One thread makes them in order.
    void Run(unsigned threads);

    // The same on `threads` threads of the batch's own while the caller waits: `waiting` is
    // called every kWaitingStepSeconds and once all are made, so the caller can keep its window
    // answering and show how far the batch is. A pipeline still being made after the slow time
    // is named in the log then, before it is done.
    void Run(unsigned threads, const Waiting& waiting);

    // Starts making every queued pipeline on up to `threads` threads of the batch's own and
    // returns at once: the caller goes on with other work and calls Finish before it reads a
    // slot (with no thread, Finish makes them all on the caller). Nothing may be queued while
    // the batch runs.
    void Start(unsigned threads);

    // Returns once every pipeline of a started batch is made (at once when none was started);
    // the batch is then empty. With `waiting`, it is called as Run calls it; without, or when
    // the batch has no thread, the caller makes what no thread took yet.
    void Finish(const Waiting& waiting = {});

    bool Started() const { return running_ != nullptr; }

    // Seconds from the last Start or Run to its last pipeline made.
    double Seconds() const { return seconds_; }

    // What the renderer's start-up batch (its catalogue) waits with: set by the window's owner
    // around the renderer's start to keep the window answering and show progress; unset, the
    // starting thread makes pipelines too. Main thread only.
    static Waiting& StartWaiting();

    // The time above which a pipeline is named in the log (kSlowPipelineSeconds by default).
    void SetSlowSeconds(double seconds) { slowSeconds_ = seconds; }

    // The threads a batch runs on: one a hardware thread, one with KX_JOBS set to "0" (the
    // engine's switch for running its work on the calling thread alone).
    static unsigned DefaultThreads();

    size_t Size() const { return jobs_.size(); }

private:
    struct Job {
        VkPipeline* slot;
        Make make;
        std::string name;
        PendingPipeline* pending = nullptr;   // told when the batch is finished
        Check check;
        int checked = -1;                      // the check's answer once asked (-1: not yet)
        size_t queued = 0;                     // its place in the order the jobs were queued
    };
    struct Progress;
    enum JobState : int { kQueued = 0, kTaken = 1, kMade = 2 };
    struct Running;
    void Launch(unsigned helpers);
    void Await(bool callerWorks, const Waiting& waiting);
    void AwaitPreferred(Progress& progress) const;
    // `pooled`: on one of the batch's own threads (which may lower its priority), not the caller.
    void Work(Progress& progress, bool pooled) const;
    void MakeOne(size_t i, Progress& progress) const;
    void NameSlowOnes(Progress& progress) const;

    std::vector<Job> jobs_;
    std::unique_ptr<Running> running_;
    uint64_t run_ = 1;   // the run being queued or running; the next one after Finish
    size_t preferred_ = 0;   // the jobs at the front that Prefer moved there
    bool noting_ = false;
    bool hold_ = false;   // HoldRest before Start
    std::vector<size_t> reads_;   // queued places, while noting
    double slowSeconds_ = kSlowPipelineSeconds;
    double seconds_ = 0.0;
};

} // namespace kx::vk
