#pragma once
// Text-to-speech of interface text on its own thread, fed from a queue.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace kx {

class Narrator {
public:
    Narrator();
    // Sets the stop flag, wakes the thread and joins it, then frees the queue.
    ~Narrator();
    Narrator(const Narrator&) = delete;
    Narrator& operator=(const Narrator&) = delete;

    // Queues a text; an interrupting text drops what is still waiting.
    void Say(const std::string& text, bool interrupt = false);
    size_t Pending() const;

    float rate = 0.0f;
    float volume = 1.0f;

private:
    void Loop();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace kx
