// Voice chat's settings and what it reports, as the scripts' voice table reaches them. Each
// only changes state; the next update or message does the rest.
#include "audio/VoiceChatImpl.h"

#include <algorithm>
#include <cmath>

#include "audio/AudioImpl.h"

namespace kx {

namespace {

// A number that is not one leaves the setting where it is.
float Clamped(float value, float low, float high, float keep) {
    // NaN needs its own test because std::clamp would hand it back unchanged. Infinities do clamp,
    // to the nearer end.
    return std::isnan(value) ? keep : std::clamp(value, low, high);
}

} // namespace

bool VoiceChat::IsEnabled() const { return impl_->enabled; }

void VoiceChat::SetOpenMode(bool open) {
    impl_->open_mode = open;
    // Hold time left from before the switch must not carry over into the new mode.
    impl_->gate_hold = 0.0f;
}

bool VoiceChat::IsOpenMode() const { return impl_->open_mode; }

void VoiceChat::SetTalk(bool down) { impl_->talk = down; }

void VoiceChat::SetGate(float db) { impl_->gate = Clamped(db, -90.0f, 0.0f, impl_->gate); }

float VoiceChat::Gate() const { return impl_->gate; }

void VoiceChat::SetRange(float metres) {
    Impl& s = *impl_;
    // A client's range comes from the host's settings message, so a local change is ignored there.
    if ((s.network && s.network->IsClient()) || std::isnan(metres)) return;
    // Infinity becomes the largest finite float, because OnMessage ignores a range that isn't
    // finite.
    s.range = std::min(std::max(1.0f, metres), 3.4028235e38f);
    s.settings_dirty = true;
}

float VoiceChat::Range() const { return impl_->range; }

void VoiceChat::SetMaxVoices(std::int32_t count) {
    Impl& s = *impl_;
    if (s.network && s.network->IsClient()) return;
    // The upper limit is what fits the single byte that OnMessage reads for it.
    s.max_voices = std::clamp(count, 1, 255);
    s.settings_dirty = true;
}

std::int32_t VoiceChat::MaxVoices() const { return impl_->max_voices; }

void VoiceChat::SetChannel(const std::string& name) {
    Impl& s = *impl_;
    // The limit is in bytes, and it keeps the name's length within the one length byte of the
    // state message.
    const std::string cut = name.substr(0, kMaxChannelBytes);
    // An unchanged name leaves state_sent alone, so setting the same channel repeatedly doesn't
    // call for a new state.
    if (cut == s.channel) return;
    s.channel = cut;
    s.state_sent = false;
}

const std::string& VoiceChat::Channel() const { return impl_->channel; }

void VoiceChat::SetListen(const std::string& name, bool on) {
    Impl& s = *impl_;
    const std::string cut = name.substr(0, kMaxChannelBytes);
    if (cut.empty()) return;
    if (on) {
        // The limit equals what ReadStateMessage keeps. A name already in the set changes nothing,
        // so the state isn't marked for sending.
        if (s.listened.size() >= kMaxListened || !s.listened.insert(cut).second) return;
    } else if (s.listened.erase(cut) == 0) {
        return;
    }
    s.state_sent = false;
}

bool VoiceChat::IsListening(const std::string& name) const {
    // Cut in the same way as in SetListen, so a name that is too long still finds its entry.
    return impl_->listened.count(name.substr(0, kMaxChannelBytes)) != 0;
}

void VoiceChat::SetMuted(std::int32_t player, bool muted) {
    Impl& s = *impl_;
    PlayerVoice& settings = s.players[player];
    // Compared before the new value is stored. The host keeps muted ids in its routes, so only a
    // real change has to reach it.
    if (settings.muted != muted) s.state_sent = false;
    settings.muted = muted;
    if (!muted) return;
    // Drops the decoder and stream at once, which cuts off sound already buffered. Receive refuses
    // a muted player before it would create a new entry.
    if (auto it = s.talkers.find(player); it != s.talkers.end()) {
        s.Release(it->second);
        s.talkers.erase(it);
    }
}

bool VoiceChat::IsMuted(std::int32_t player) const {
    const PlayerVoice* settings = impl_->Settings(player);
    return settings && settings->muted;
}

void VoiceChat::SetPlayerVolume(std::int32_t player, float volume) {
    PlayerVoice& settings = impl_->players[player];
    settings.volume = Clamped(volume, 0.0f, 4.0f, settings.volume);
}

float VoiceChat::PlayerVolume(std::int32_t player) const {
    const PlayerVoice* settings = impl_->Settings(player);
    return settings ? settings->volume : 1.0f;
}

// Unlike SetPlayerVolume, a NaN here falls back to the neutral value and not to the current one,
// so the call replaces the whole filter.
void VoiceChat::SetPlayerFilter(std::int32_t player, const VoiceFilter& filter) {
    PlayerVoice& settings = impl_->players[player];
    settings.pitch = Clamped(filter.pitch, 0.5f, 2.0f, 1.0f);
    settings.lowpass = Clamped(filter.lowpass, 100.0f, 20000.0f, 20000.0f);
    settings.filter_volume = Clamped(filter.volume, 0.0f, 4.0f, 1.0f);
}

VoiceFilter VoiceChat::PlayerFilter(std::int32_t player) const {
    const PlayerVoice* settings = impl_->Settings(player);
    if (!settings) return {};
    return VoiceFilter{settings->pitch, settings->lowpass, settings->filter_volume};
}

bool VoiceChat::IsTalking(std::int32_t player) const {
    const Impl& s = *impl_;
    // Both 0 and the local id stand for the local player, who has no entry in talkers.
    if (player == 0 || player == s.LocalId()) return s.transmitting;
    const auto it = s.talkers.find(player);
    if (it == s.talkers.end()) return false;
    const RemoteTalker& talker = it->second;
    // The time limit covers a lost end message: without it a talker whose last message never came
    // would count as talking for good.
    return talker.started && !talker.ended && s.Now() - talker.last_arrival < 0.25;
}

float VoiceChat::Level(std::int32_t player) const {
    const Impl& s = *impl_;
    if (player == 0 || player == s.LocalId()) return s.enabled ? s.mic_level : 0.0f;
    const auto it = s.talkers.find(player);
    if (it == s.talkers.end() || !s.audio) return 0.0f;
    return s.audio->StreamLevel(it->second.stream);
}

std::vector<VoiceMicrophone> VoiceChat::Microphones() { return ListMicrophones(); }

// Matches any part of a name without regard to case, so "usb" finds "My USB Mic". An empty name
// skips the search and is accepted. When nothing matches, the current choice and the open device
// stay.
bool VoiceChat::SetMicrophone(const std::string& name) {
    Impl& s = *impl_;
    if (!name.empty()) {
        const std::string wanted = LowerCase(name);
        bool found = false;
        for (const VoiceMicrophone& microphone : ListMicrophones())
            if (LowerCase(microphone.name).find(wanted) != std::string::npos) found = true;
        if (!found) return false;
    }
    s.preferred_microphone = name;
    // Clears the wait before the next attempt, so the new choice needn't sit out a delay left by
    // the old one.
    s.next_microphone_try = 0.0;
    CloseMicrophone();
    return true;
}

std::string VoiceChat::Microphone() const {
    const Impl& s = *impl_;
    // While a device is open its own name is given, which can differ from the part of a name that
    // was asked for.
    return s.microphone_open ? s.opened_microphone : s.preferred_microphone;
}

VoicePlayerStats VoiceChat::PlayerStats(std::int32_t player) const {
    const Impl& s = *impl_;
    VoicePlayerStats stats;
    stats.talking = IsTalking(player);
    stats.level = Level(player);
    const auto it = s.talkers.find(player);
    // The local player and unknown players get only talking and level; the counters keep their
    // defaults.
    if (player == 0 || player == s.LocalId() || it == s.talkers.end()) return stats;
    const RemoteTalker& talker = it->second;
    stats.packets = talker.packets;
    stats.lost = talker.lost;
    stats.concealed = talker.concealed;
    stats.dropouts = talker.dropouts;
    // Times are kept in seconds and reported in milliseconds: a jitter of 0.015 reads 15.
    stats.jitter = talker.mean_jitter * 1000.0f;
    stats.latency = talker.playout_delay * 1000.0f;
    stats.pitch = talker.pitch_estimate;
    if (s.audio) {
        stats.buffer = s.audio->StreamBuffered(talker.stream) * 1000.0f;
        stats.walls = s.audio->StreamOcclusion(talker.stream).walls;
    }
    return stats;
}

VoiceLocalStats VoiceChat::LocalStats() const {
    const Impl& s = *impl_;
    VoiceLocalStats stats;
    // Sources other than the microphone need no open device to count as capturing.
    stats.capturing = s.enabled && s.Connected() && !s.dedicated &&
                      (s.source != VoiceSource::Microphone || s.microphone_open);
    if (stats.capturing) {
        // Indexed by VoiceSource, so the order must follow the enum's values 0 to 3.
        static const char* const kNames[] = {"microphone", "tone", "file", "silence"};
        stats.source = kNames[static_cast<int>(s.source)];
    } else {
        // "none" is kept for a wanted microphone that has already led to a warning; other idle
        // states read "off".
        stats.source = s.enabled && s.source == VoiceSource::Microphone && s.microphone_warned ? "none" : "off";
    }
    stats.mic_level = s.enabled ? s.mic_level : 0.0f;
    stats.sent = s.sent;
    stats.received = s.received;
    stats.forwarded = s.forwarded;
    stats.skipped = s.skipped;
    stats.sent_kbs = s.sent_rate;
    stats.forwarded_kbs = s.forwarded_rate;
    return stats;
}

} // namespace kx
