#pragma once
// Text-to-speech of interface text and dialogue on a thread of its own, fed from a queue, and
// the lines it was last given (what access.spoken reads); and interface narration, which finds
// the text of the item the player navigates to or hovers.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kx {

// A speech voice, made and used on the narrator's thread only.
class SpeechVoice {
public:
    virtual ~SpeechVoice() = default;
    // The back end's name, for the log.
    virtual const char* Name() const = 0;
    // False (with the reason in `why`) when the voice can't speak on this machine.
    virtual bool Start(std::string& why) = 0;
    // Speaks the text without waiting for it to end; `purge` first stops what is being said.
    // Rate -10..10, volume 0..100. False (with the reason) when it can't be heard.
    virtual bool Speak(const std::string& text, int rate, int volume, bool purge, std::string& why) = 0;
    // Stops what is being said.
    virtual void Stop() = 0;
};

// The voice of this platform: espeak-ng playing through the sound card, when the engine has a
// sound output (else it doesn't start).
std::unique_ptr<SpeechVoice> MakeSystemVoice(bool sound_output);

class Narrator {
public:
    static constexpr size_t kRecentLines = 32;
    static constexpr size_t kMaxPending = 64;
    using VoiceMaker = std::function<std::unique_ptr<SpeechVoice>()>;

    // A test run only records its lines unless KX_TTS is "on"; any other run only records when
    // KX_TTS is "log". While speaking, the thread starts here with the voice `make` gives.
    explicit Narrator(bool test_run, VoiceMaker make);
    // Sets the stop flag, wakes the thread and joins it.
    ~Narrator();
    Narrator(const Narrator&) = delete;
    Narrator& operator=(const Narrator&) = delete;

    // Records the line among the recent ones (at most 32, the oldest dropped) and queues it; an
    // interrupting line drops what is still waiting. An empty text is ignored.
    void Speak(const std::string& text, bool interrupt);
    size_t Pending() const;
    // The lines last given to Speak, oldest first (main thread).
    const std::deque<std::string>& RecentLines() const { return recent_; }
    // The voice's rate (-10 to 10) and volume (0 to 1), from the next line on.
    void SetRateVolume(float rate, float volume);
    // Whether a speech voice speaks the lines.
    bool HasVoice() const { return has_voice_.load(); }
    bool RecordOnly() const { return record_only_; }

private:
    void Run(VoiceMaker make);

    std::deque<std::string> recent_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::string, bool>> pending_;   // text, interrupt
    std::atomic<bool> stop_{false};
    std::atomic<bool> has_voice_{false};
    float rate_ = 0.0f;
    float volume_ = 1.0f;
    bool record_only_ = true;
    std::thread thread_;
};

// Interface narration (main thread). Status flags of an item, as the interface library numbers
// them.
inline constexpr uint32_t kItemOpenable = 1u << 20, kItemOpen = 1u << 21, kItemCheckable = 1u << 22,
                          kItemChecked = 1u << 23;
void SetItemNarration(bool on);
bool ItemNarration();
// Called by the engine's item helpers after each item: its id, label and status flags.
void RecordItemInfo(uint32_t id, std::string_view label, uint32_t flags);
// The same for the item just submitted to the interface.
void RecordLastItem(std::string_view label, uint32_t flags = 0);
// The text of a newly focused (navigation first) or hovered item; empty when there is nothing
// new to say. Empties the items recorded this frame.
std::string FocusedItemText();
// What is said of an item: the label before "##" without trailing spaces and colons, then
// ", on"/", off" for a checkable item and ", open"/", closed" for an openable one.
std::string ItemSpeechText(std::string_view label, uint32_t flags);

} // namespace kx
