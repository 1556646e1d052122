#pragma once
// Text-to-speech of interface text on its own thread, fed from a queue, and the lines it was
// last given (what access.spoken reads).
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace kx {

class Narrator {
public:
    static constexpr size_t kRecentLines = 32;

    Narrator();
    // Sets the stop flag, wakes the thread and joins it, then frees the queue.
    ~Narrator();
    Narrator(const Narrator&) = delete;
    Narrator& operator=(const Narrator&) = delete;

    // Records the line among the recent ones (at most 32, the oldest dropped) and queues it; an
    // interrupting line drops what is still waiting. An empty text is ignored.
    void Speak(const std::string& text, bool interrupt);
    // Queues a text; an interrupting text drops what is still waiting.
    void Say(const std::string& text, bool interrupt = false);
    size_t Pending() const;
    // The lines last given to Speak, oldest first (main thread).
    const std::deque<std::string>& RecentLines() const { return recent_; }
    // The voice's rate (-10 to 10) and volume (0 to 1), from the next line on.
    void SetRateVolume(float rate, float volume);
    // Whether a speech voice speaks the lines.
    bool HasVoice() const { return false; }

    float rate = 0.0f;
    float volume = 1.0f;

private:
    void Loop();

    std::deque<std::string> recent_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stop_ = false;
    std::thread thread_;
};

// Interface narration: whether the focused interface item is read aloud.
void SetItemNarration(bool on);
bool ItemNarration();

} // namespace kx
