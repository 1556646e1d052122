#pragma once
// Voice chat: the local player's microphone (or a test source) behind a noise gate or push-to-
// talk, encoded 20 ms at a time with Opus and sent through the host, which decides who hears
// whom; every receiver decodes the talkers it is sent and plays each through a jitter-buffered
// stream voice at the talker's mouth. Everything runs on the main thread but the capture
// callback, which only fills a ring.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kx {

class AudioSystem;
class Network;
struct NetPlayer;

// The local player's effects on another player's voice.
struct VoiceFilter {
    float pitch = 1.0f;        // 0.5..2
    float lowpass = 20000.0f;  // Hz, 100..20000
    float volume = 1.0f;       // 0..4
};

// A capture device.
struct VoiceMicrophone {
    std::string name;
    bool is_default = false;
};

// What the local player hears of another player.
struct VoicePlayerStats {
    bool talking = false;
    std::int32_t packets = 0;
    std::int32_t lost = 0;
    std::int32_t concealed = 0;
    std::int32_t dropouts = 0;
    float jitter = 0.0f;   // ms
    float buffer = 0.0f;   // ms
    float latency = 0.0f;  // ms
    float level = 0.0f;    // RMS
    float pitch = 0.0f;    // Hz, the talker's zero crossings a second
    float walls = 0.0f;
};

// The local side.
struct VoiceLocalStats {
    std::string source = "off";  // "tone", "file", "silence", "microphone", "none" or "off"
    bool capturing = false;
    float mic_level = 0.0f;
    std::int32_t sent = 0;
    std::int32_t received = 0;
    std::int32_t forwarded = 0;
    std::int32_t skipped = 0;
    float sent_kbs = 0.0f;       // kilobytes of 1000 bytes a second
    float forwarded_kbs = 0.0f;
};

class VoiceChat {
public:
    struct Impl;
    struct RemoteTalker;

    // Disabled, push-to-talk, bound to nothing.
    VoiceChat();
    // The same teardown as Shutdown, then frees the state.
    ~VoiceChat();
    VoiceChat(const VoiceChat&) = delete;
    VoiceChat& operator=(const VoiceChat&) = delete;

    // Binds the network (null: none, and voice chat stays off) and the audio system, reads
    // KX_VOICE_SOURCE, KX_AUDIO_NULL and KX_VOICE_LOSS, and installs the network's voice handler.
    void Init(Network* network, AudioSystem* audio, bool dedicated);
    // The per-frame step, in the "Network" phase after the network's own update.
    void Update(float dt);
    // Removes the voice handler, closes the microphone, releases every talker, frees the codec
    // and the capture device, and forgets the network and the audio system. Safe to repeat.
    void Shutdown();

    // ---- settings (main thread; clamped, never refused)

    // The resulting state; false without a network.
    bool SetEnabled(bool on);
    bool IsEnabled() const;
    void SetOpenMode(bool open);
    bool IsOpenMode() const;
    void SetTalk(bool down);
    void SetGate(float db);        // -90..0 dBFS
    float Gate() const;
    void SetRange(float metres);   // at least 1; ignored on a client
    float Range() const;
    void SetMaxVoices(std::int32_t count);  // 1..255; ignored on a client
    std::int32_t MaxVoices() const;
    void SetChannel(const std::string& name);  // its first 60 bytes
    const std::string& Channel() const;
    // Adds (at most 8) or removes a listened channel; an empty name changes nothing.
    void SetListen(const std::string& name, bool on);
    bool IsListening(const std::string& name) const;
    // Muting also stops the player's voice at once.
    void SetMuted(std::int32_t player, bool muted);
    bool IsMuted(std::int32_t player) const;
    void SetPlayerVolume(std::int32_t player, float volume);  // 0..4
    float PlayerVolume(std::int32_t player) const;
    void SetPlayerFilter(std::int32_t player, const VoiceFilter& filter);
    VoiceFilter PlayerFilter(std::int32_t player) const;
    // The local player (0 or its own id): transmitting now. Another: heard within 0.25 s and
    // not at the end of its speech.
    bool IsTalking(std::int32_t player) const;
    float Level(std::int32_t player) const;
    // Every capture device; empty when the capture context can't start.
    std::vector<VoiceMicrophone> Microphones();
    // Prefers the first capture device whose name holds `name` ignoring case (empty: the
    // default); false, keeping the choice, when none does.
    bool SetMicrophone(const std::string& name);
    // The open microphone's name, else the preferred one.
    std::string Microphone() const;
    VoicePlayerStats PlayerStats(std::int32_t player) const;
    VoiceLocalStats LocalStats() const;

    // ---- the steps of the pipeline (public for the tests and the benchmark)

    // The network's voice handler: a payload from the player.
    void OnMessage(std::int32_t from, const std::uint8_t* bytes, std::size_t length);
    // Host only: forwards an audio message of the talker to whoever should hear it.
    void Route(std::int32_t talker, const std::vector<std::uint8_t>& message);
    // Decodes an audio message into its talker's stream voice.
    void Receive(const std::vector<std::uint8_t>& message);
    // Encodes and sends one 960-sample frame, or with null an end-of-speech message.
    void SendFrame(const float* samples, bool end);
    void SendState();
    void SendSettings(std::int32_t player);
    void OpenMicrophone(double now);
    void CloseMicrophone();
    std::vector<VoiceMicrophone> ListMicrophones();
    // Frees every talker's decoder and stream and the routing entries.
    void ReleaseAll();
    // Metres between two players; 1e9 when either place is unknown.
    static float PlayerDistance(const NetPlayer& a, const NetPlayer& b);
    // Appends captured samples and processes the whole frames among them (gate or push-to-talk).
    void ProcessCaptured(const float* samples, std::size_t count);
    // The steady clock voice chat reads (tests step their own).
    void SetClock(std::function<double()> clock);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kx
