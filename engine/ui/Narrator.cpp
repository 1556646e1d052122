#include "ui/Narrator.h"

namespace kx {

Narrator::Narrator() : thread_([this] { Loop(); }) {}

Narrator::~Narrator() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    queue_.clear();
}

void Narrator::Speak(const std::string& text, bool interrupt) {
    if (text.empty()) return;
    recent_.push_back(text);
    while (recent_.size() > kRecentLines) recent_.pop_front();
    Say(text, interrupt);
}

void Narrator::SetRateVolume(float r, float v) {
    std::lock_guard<std::mutex> lock(mutex_);
    rate = r;
    volume = v;
}

void Narrator::Say(const std::string& text, bool interrupt) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (interrupt) queue_.clear();
        queue_.push_back(text);
    }
    wake_.notify_one();
}

size_t Narrator::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void Narrator::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        std::string text = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // No speech voice on this platform yet: the text is taken and dropped.
        (void)text;
        lock.lock();
    }
}

namespace {
bool g_item_narration = false;
} // namespace

// Which item the player navigates to comes with the interface's narration; until then the switch
// is only kept.
void SetItemNarration(bool on) { g_item_narration = on; }
bool ItemNarration() { return g_item_narration; }

} // namespace kx
