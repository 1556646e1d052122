/*
 * Speaks queued lines through espeak-ng on a separate thread, and works out which interface item
 * should be read aloud. Narrator::Speak queues lines under a mutex; Run takes them one by one,
 * converts rate and volume to the voice's units and is the only user of the voice. The interface
 * half collects the items drawn since the last FocusedItemText call, which picks the focused or
 * hovered one, returns its words once and empties the collection. That half has no lock, so its
 * functions belong on the thread that draws the interface.
 */
#include "ui/Narrator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <espeak-ng/espeak_ng.h>

#include "base/Log.h"
#include "ui/ImGuiCompat.h"

namespace kx {

namespace {

// espeak-ng, which plays on the sound card from a thread of its own: Speak hands the text over
// and returns.
class EspeakVoice final : public SpeechVoice {
public:
    explicit EspeakVoice(bool sound_output) : sound_output_(sound_output) {}
    ~EspeakVoice() override {
        if (started_) espeak_ng_Terminate();
    }
    const char* Name() const override { return "espeak-ng"; }
    bool Start(std::string& why) override {
        // espeak-ng can't tell whether it is heard: without the engine's own sound output there
        // is nothing it could play on.
        if (!sound_output_) {
            why = "no sound output";
            return false;
        }
        espeak_ng_InitializePath(nullptr);
        espeak_ng_ERROR_CONTEXT context = nullptr;
        espeak_ng_STATUS status = espeak_ng_Initialize(&context);
        if (status != ENS_OK) {
            why = Reason(status);
            // A failed initialisation may leave details in the context, which the caller has to
            // release.
            espeak_ng_ClearErrorContext(&context);
            return false;
        }
        // Set before the output and voice are chosen, so that the destructor terminates the
        // library even if one of those steps fails.
        started_ = true;
        status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SPEAK_AUDIO, 0, nullptr);
        if (status == ENS_OK) status = espeak_ng_SetVoiceByName(ESPEAKNG_DEFAULT_VOICE);
        if (status != ENS_OK) {
            why = Reason(status);
            return false;
        }
        return true;
    }
    bool Speak(const std::string& text, int rate, int volume, bool purge, std::string& why) override {
        // Cancelling drops both the line being played and those the library still holds; without
        // it the new text waits its turn.
        if (purge) espeak_ng_Cancel();
        // -10..10 onto the words a minute around the normal 175: 80 at the slowest, 450 at the fastest.
        const int wpm = rate < 0 ? espeakRATE_NORMAL + rate * (espeakRATE_NORMAL - espeakRATE_MINIMUM) / 10
                                 : espeakRATE_NORMAL + rate * (espeakRATE_MAXIMUM - espeakRATE_NORMAL) / 10;
        // Integer division cuts towards zero: rate 5 gives 175 + 5 * 275 / 10 = 312, rate -5 gives
        // 175 - 47 = 128.
        espeak_ng_SetParameter(espeakRATE, wpm, 0);
        espeak_ng_SetParameter(espeakVOLUME, volume, 0);
        // The size counts the closing zero, hence the + 1.
        const espeak_ng_STATUS status =
            espeak_ng_Synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
        if (status == ENS_OK) return true;
        why = Reason(status);
        return false;
    }
    void Stop() override { espeak_ng_Cancel(); }

private:
    static std::string Reason(espeak_ng_STATUS status) {
        char text[256] = {};
        espeak_ng_GetStatusCodeMessage(status, text, sizeof text);
        return text;
    }
    bool sound_output_ = false;
    bool started_ = false;
};

// In a test run only KX_TTS=on allows a voice; otherwise only KX_TTS=log prevents one.
bool RecordOnlyFor(bool test_run) {
    const char* tts = std::getenv("KX_TTS");
    if (test_run) return !(tts && std::strcmp(tts, "on") == 0);
    return tts && std::strcmp(tts, "log") == 0;
}

} // namespace

std::unique_ptr<SpeechVoice> MakeSystemVoice(bool sound_output) { return std::make_unique<EspeakVoice>(sound_output); }

Narrator::Narrator(bool test_run, VoiceMaker make) : record_only_(RecordOnlyFor(test_run)) {
    // In record-only mode no thread exists, which is why the destructor asks joinable() first.
    if (!record_only_) thread_ = std::thread([this, make = std::move(make)] { Run(make); });
}

Narrator::~Narrator() {
    // The flag must be set before the lock is taken and released. Otherwise the notification could
    // fall between the thread's check of the flag and its sleep, and join() would wait forever.
    stop_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);   // the thread is waiting or sees the flag
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Narrator::Speak(const std::string& text, bool interrupt) {
    if (text.empty()) return;
    recent_.push_back(text);
    while (recent_.size() > kRecentLines) recent_.pop_front();
    // The recent lines are kept in this mode too; they need no lock because Run never touches
    // them.
    if (record_only_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // This drops only lines still waiting. The flag queued with the new line makes Run purge
        // what the voice is already playing.
        if (interrupt) pending_.clear();
        pending_.emplace_back(text, interrupt);
        // Focus and subtitles feed the queue every frame: past 64 the oldest are dropped.
        while (pending_.size() > kMaxPending) pending_.pop_front();
    }
    wake_.notify_one();
}

void Narrator::SetRateVolume(float rate, float volume) {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = rate;
    volume_ = volume;
}

size_t Narrator::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

void Narrator::Run(VoiceMaker make) {
    std::unique_ptr<SpeechVoice> voice = make ? make() : nullptr;
    std::string why = "no back end";
    if (!voice || !voice->Start(why)) {
        const std::string line =
            std::string("Narration: no speech voice on this PC (") + (voice ? voice->Name() : "none") + ")";
        LogWithReason(LogLevel::Warn, line, why);
        return;
    }
    has_voice_ = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The condition is checked before sleeping, so lines queued while the voice was starting
        // are taken at once. Stopping comes first: lines still queued then are not spoken.
        wake_.wait(lock, [this] { return stop_.load() || !pending_.empty(); });
        if (stop_) {
            lock.unlock();
            voice->Stop();
            return;
        }
        auto [text, interrupt] = std::move(pending_.front());
        pending_.pop_front();
        const float rate = rate_, volume = volume_;
        // The voice is called without the lock, so a slow back end doesn't hold up Speak on the
        // calling thread.
        lock.unlock();
        // Rounds to whole steps within the range: 2.6 becomes 3 and 40 becomes 10. A NaN or
        // infinite rate falls back to 0, a volume like that to 100.
        const int r = std::isfinite(rate) ? static_cast<int>(std::lround(std::clamp(rate, -10.0f, 10.0f))) : 0;
        const int v = std::isfinite(volume) ? static_cast<int>(std::lround(100.0f * std::clamp(volume, 0.0f, 1.0f))) : 100;
        if (!voice->Speak(text, r, v, interrupt, why)) {
            // The voice started but can't be heard (no sound output): no voice after all.
            has_voice_ = false;
            LogWithReason(LogLevel::Warn, std::string("Narration: no speech voice on this PC (") + voice->Name() + ")", why);
            return;
        }
        lock.lock();
    }
}

// ---- interface narration

namespace {

struct ItemInfo {
    std::string label;
    uint32_t flags = 0;
};

bool g_item_narration = false;
std::unordered_map<uint32_t, ItemInfo> g_items;
uint32_t g_last_spoken = 0;

} // namespace

void SetItemNarration(bool on) {
    g_item_narration = on;
    if (!on) {
        g_items.clear();
        // Forgetting the last item lets the focused one be read again when narration is switched
        // back on.
        g_last_spoken = 0;
    }
}

bool ItemNarration() { return g_item_narration; }

void RecordItemInfo(uint32_t id, std::string_view label, uint32_t flags) {
    if (!g_item_narration || label.empty()) return;
    // Keyed by ImGui id: recording an item again replaces its label and flags.
    ItemInfo& info = g_items[id];
    info.label.assign(label);
    info.flags = flags;
}

void RecordLastItem(std::string_view label, uint32_t flags) {
    if (!g_item_narration || !ImGui::GetCurrentContext()) return;
    RecordItemInfo(ImGui::GetCurrentContext()->LastItemData.ID, label, flags);
}

std::string FocusedItemText() {
    if (!g_item_narration || !ImGui::GetCurrentContext()) return {};
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const uint32_t nav = ui::compat::NavCursorVisible() ? g.NavId : 0;
    // Keyboard or pad focus wins over the pointer while its cursor shows. ImGui clears HoveredId
    // when a frame begins, so last frame's id fills in until a widget claims the pointer.
    const uint32_t id = nav != 0 ? nav : g.HoveredId != 0 ? g.HoveredId : g.HoveredIdPreviousFrame;
    std::string text;
    if (id == 0) {
        // With nothing in focus the memory is cleared, so coming back to the same item reads it
        // again.
        g_last_spoken = 0;
    } else if (id != g_last_spoken) {
        // An id without a recorded label leaves g_last_spoken alone, so the item is still read
        // once a later frame records it.
        const auto it = g_items.find(id);
        if (it != g_items.end()) {
            text = ItemSpeechText(it->second.label, it->second.flags);
            g_last_spoken = id;
        }
    }
    g_items.clear();
    return text;
}

std::string ItemSpeechText(std::string_view label, uint32_t flags) {
    // ImGui hides everything from "##" on, and so does speech: "Music: ##opt" is cut to "Music: "
    // and then trimmed to "Music". Without a "##", find gives npos and the label stays whole.
    if (label.size() >= 2) label = label.substr(0, label.find("##"));
    while (!label.empty() && (label.back() == ' ' || label.back() == ':')) label.remove_suffix(1);
    // A label that is only an id, such as "##list", ends up empty and gets no state words either.
    if (label.empty()) return {};
    std::string text(label);
    if (flags & kItemCheckable) text += (flags & kItemChecked) ? ", on" : ", off";
    if (flags & kItemOpenable) text += (flags & kItemOpen) ? ", open" : ", closed";
    return text;
}

} // namespace kx
