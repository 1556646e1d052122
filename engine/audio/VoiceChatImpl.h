#pragma once
// Voice chat's private state, shared by its files (VoiceChat.cpp: the per-frame step, capture and
// sending; VoiceRouting.cpp: routing, receiving and playback; VoiceSettings.cpp: the settings).
#include <opus.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <miniaudio.h>

#include "audio/VoiceChat.h"
#include "net/Network.h"

namespace kx {

inline constexpr int kVoiceRate = 48000;
inline constexpr int kVoiceFrame = 960;            // 20 ms
inline constexpr std::size_t kMaxOpusBytes = 400;
inline constexpr std::size_t kAudioHeader = 6;
inline constexpr std::size_t kMaxChannelBytes = 60;
inline constexpr std::size_t kMaxListened = 8;
inline constexpr int kPitchLine = 4096;
// A substitute sound file longer than this stands in for no microphone: it is refused.
inline constexpr double kMaxSourceSeconds = 600.0;

enum class VoiceSource : std::int32_t { Microphone = 0, Tone = 1, File = 2, Silence = 3 };

// The local player's settings for one other player.
struct PlayerVoice {
    bool muted = false;
    float volume = 1.0f;
    float pitch = 1.0f;
    float lowpass = 20000.0f;
    float filter_volume = 1.0f;
};

struct VoiceChat::RemoteTalker {
    OpusDecoder* decoder = nullptr;
    std::int32_t stream = 0;
    bool started = false;
    bool ended = true;
    bool channel_talk = false;
    std::uint16_t last_sequence = 0;
    double last_arrival = -1.0;
    float mean_jitter = 0.0f;
    float peak_jitter = 0.0f;
    float concealment = 0.0f;
    std::int32_t dropouts = 0;
    bool was_buffered = false;
    float playout_delay = 0.06f;
    std::array<float, kPitchLine> pitch_line{};
    std::int32_t pitch_write = 0;
    float pitch_phase = 0.0f;
    std::int32_t packets = 0;
    std::int32_t lost = 0;
    std::int32_t concealed = 0;
    float last_sample = 0.0f;
    float pitch_estimate = 0.0f;
    std::int32_t crossings = 0;
    std::int32_t samples_counted = 0;
};

// What the host knows of one player's listening.
struct VoiceRoute {
    bool listening = false;
    std::string channel;
    std::set<std::string> listened;
    std::set<std::int32_t> muted;
    std::map<std::int32_t, double> recent;  // talker id to the last time it was heard
};

struct VoiceChat::Impl {
    Network* network = nullptr;
    AudioSystem* audio = nullptr;
    bool dedicated = false;
    bool enabled = false;
    bool open_mode = false;
    bool talk = false;
    float gate = -45.0f;
    float range = 30.0f;
    std::int32_t max_voices = 6;
    std::string channel;
    std::set<std::string> listened;
    std::string preferred_microphone;
    std::map<std::int32_t, PlayerVoice> players;
    VoiceSource source = VoiceSource::Microphone;
    float tone_frequency = 440.0f;
    float tone_amplitude = 0.25f;
    double tone_phase = 0.0;
    std::vector<float> file_samples;
    std::size_t file_position = 0;
    double generator_carry = 0.0;
    double last_update = 0.0;
    ma_context capture_context{};
    bool context_ready = false;
    ma_device capture_device{};
    bool microphone_open = false;
    std::string opened_microphone;
    double next_microphone_try = 0.0;
    bool microphone_warned = false;
    ma_pcm_rb capture_ring{};
    bool ring_ready = false;
    std::vector<float> capture_buffer;
    OpusEncoder* encoder = nullptr;
    std::uint16_t sequence = 0;
    bool transmitting = false;
    float gate_hold = 0.0f;
    float mic_level = 0.0f;
    std::map<std::int32_t, RemoteTalker> talkers;
    std::uint32_t loss_state = 12345;
    float loss = 0.0f;
    std::map<std::int32_t, VoiceRoute> routes;
    bool state_sent = false;
    std::int32_t state_sent_as = 0;
    bool settings_dirty = true;
    std::int32_t sent = 0;
    std::int32_t received = 0;
    std::int32_t forwarded = 0;
    std::int32_t skipped = 0;
    float sent_rate = 0.0f;
    float forwarded_rate = 0.0f;
    double window_start = 0.0;
    double bytes_sent = 0.0;
    double bytes_forwarded = 0.0;

    // Not of the voice chat's own state: the clock it reads, the player list of this update
    // and whether the last update had a first call.
    std::function<double()> clock;
    std::vector<NetPlayer> roster;
    bool updated_once = false;

    double Now() const;
    bool Connected() const { return network && network->IsActive() && network->IsConnected(); }
    std::int32_t LocalId() const { return network ? network->LocalId() : 0; }
    const NetPlayer* Player(std::int32_t id) const;
    PlayerVoice* Settings(std::int32_t id);
    const PlayerVoice* Settings(std::int32_t id) const;
    // Frees the talker's decoder and stream voice (the entry stays).
    void Release(RemoteTalker& talker);
};

// The end of the per-frame step: talkers who left go, the jitter figures decay, each stream is
// placed at its talker's mouth with its playout delay.
void UpdateTalkers(VoiceChat::Impl& s, double elapsed);
// The talker's pitch effect and pitch estimate, then its stream gets the samples.
void PushDecoded(VoiceChat::Impl& s, VoiceChat::RemoteTalker& talker, std::int32_t talker_id, float* samples,
                 std::size_t count);

// Message readers and writers (the payloads of Network::SendVoice).
std::vector<std::uint8_t> StateMessage(bool enabled, const std::string& channel, const std::vector<std::int32_t>& muted,
                                       const std::set<std::string>& listened);
std::vector<std::uint8_t> SettingsMessage(float range, std::int32_t max_voices);
// Reads a kind-1 state as far as it is complete into the route; false when it is too short to
// hold its channel.
bool ReadStateMessage(const std::uint8_t* bytes, std::size_t length, VoiceRoute& route);

} // namespace kx
