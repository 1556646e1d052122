// Voice chat's receiving side: the host's routing of who hears whom, decoding with loss
// concealment and jitter measurement, the per-talker pitch effect, and the per-frame placing of
// every talker's stream voice. Every message comes from another machine: each field is read
// within the message's length.
#include "audio/VoiceChatImpl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/AudioImpl.h"

namespace kx {

namespace {

constexpr float kPi = 3.14159265358979f;
// Longest delay of a pitch tap in samples: 1440 at 48000 Hz is 30 ms, well inside the 4096 samples
// of the pitch line.
constexpr float kPitchTaps = 1440.0f;

// Low byte first. The caller must have checked that two bytes are there.
std::uint16_t ReadU16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

// A message that is only the 6-byte header has flags but no sound.
bool CarriesAudio(const std::vector<std::uint8_t>& message) { return message.size() > kAudioHeader; }

// One tap of the pitch line: the sample `delay` behind the write index, linearly interpolated.
float Tap(const std::array<float, kPitchLine>& line, std::int32_t write, float delay) {
    // With write 10 and delay 721 the position is -711, which wraps to 3385.
    float at = float(write) - delay;
    while (at < 0.0f) at += float(kPitchLine);
    // The modulo is needed even after the loop: a tiny negative position plus 4096 can round to
    // exactly 4096.0, one past the line's end.
    const auto i0 = static_cast<std::int32_t>(at) % kPitchLine;
    const std::int32_t i1 = (i0 + 1) % kPitchLine;
    const float t = at - std::floor(at);
    return line[static_cast<std::size_t>(i0)] + (line[static_cast<std::size_t>(i1)] - line[static_cast<std::size_t>(i0)]) * t;
}

// Works for negative phases too, since floor rounds down: -0.25 becomes 0.75. PushDecoded needs
// that, because its step is negative for a raised pitch.
float Wrap01(float p) { return p - std::floor(p); }

} // namespace

// Both handles are zeroed, so a second call does nothing and Receive can create them anew for the
// same entry.
void VoiceChat::Impl::Release(RemoteTalker& talker) {
    if (talker.decoder) opus_decoder_destroy(talker.decoder);
    talker.decoder = nullptr;
    if (talker.stream && audio) audio->RemoveStream(talker.stream);
    talker.stream = 0;
}

// The layout is kind, listening flag, channel length n, n channel bytes, muted count, two bytes
// for each muted id, listened count, then each name as a length byte and its bytes. The route's
// recent talkers are left as they are.
bool ReadStateMessage(const std::uint8_t* bytes, std::size_t length, VoiceRoute& route) {
    if (length <= 2) return false;
    const std::size_t n = bytes[2];
    // The 4 covers kind, flag, channel length and muted count. A channel of 3 bytes needs at least
    // 7 bytes, with the muted count at index 6.
    if (length < n + 4) return false;
    route.listening = bytes[1] != 0;
    route.channel.assign(reinterpret_cast<const char*>(bytes + 3), n);
    std::size_t at = 3 + n;
    const std::size_t m = bytes[at++];
    route.muted.clear();
    route.listened.clear();
    for (std::size_t i = 0; i < m; ++i, at += 2) {
        // Here `at` never exceeds length, so the unsigned subtraction can't wrap. The ids read so
        // far stay in the route.
        if (length - at < 2) return true;  // the rest of the message is not there
        route.muted.insert(ReadU16(bytes + at));
    }
    // A state that ends after the muted ids is still accepted; its listened set is then empty.
    if (at >= length) return true;
    const std::size_t k = bytes[at++];
    // k can be as high as 255, but the set stops at kMaxListened. Repeated names don't use up a
    // place.
    for (std::size_t i = 0; i < k && route.listened.size() < kMaxListened; ++i) {
        if (at >= length) break;
        const std::size_t l = bytes[at];
        // The test above made sure that the length byte itself exists, so subtracting 1 more can't
        // wrap.
        if (length - at - 1 < l) break;
        route.listened.emplace(reinterpret_cast<const char*>(bytes + at + 1), l);
        at += 1 + l;
    }
    return true;
}

// The first byte picks the kind: 0 is audio, 1 a player's state that only the host takes, 2 the
// host's settings that only the others take. Other kinds are ignored.
void VoiceChat::OnMessage(std::int32_t from, const std::uint8_t* bytes, std::size_t length) {
    Impl& s = *impl_;
    if (!bytes || length == 0 || !s.network) return;
    switch (bytes[0]) {
    case 0: {
        // An audio message has 6 to 406 bytes; a bare header is valid and can carry the end flag.
        if (length < kAudioHeader || length > kAudioHeader + kMaxOpusBytes) return;
        std::vector<std::uint8_t> message(bytes, bytes + length);
        if (s.network->IsHost()) {
            // The talker is who sent it, whatever the message says.
            message[1] = static_cast<std::uint8_t>(from & 0xFF);
            message[2] = static_cast<std::uint8_t>((from >> 8) & 0xFF);
            Route(from, message);
        } else {
            Receive(message);
        }
        return;
    }
    case 1:
        if (!s.network->IsHost()) return;
        // The same test as in ReadStateMessage, made here first because s.routes[from] creates an
        // entry: a message that is too short must not leave a route behind.
        if (length <= 2 || length < std::size_t(bytes[2]) + 4) return;
        ReadStateMessage(bytes, length, s.routes[from]);
        SendSettings(from);
        return;
    case 2:
        if (s.network->IsHost() || length < 6) return;
        {
            float range = 0.0f;
            // The float starts at an odd offset, so it is copied out rather than read through a
            // cast pointer.
            std::memcpy(&range, bytes + 1, 4);
            // A range that isn't finite leaves the old one in place, while the voice count below
            // is still taken. Both have a floor of 1.
            if (std::isfinite(range)) s.range = std::max(1.0f, range);
            s.max_voices = std::max<std::int32_t>(1, bytes[5]);
        }
        return;
    default:
        return;
    }
}

float VoiceChat::PlayerDistance(const NetPlayer& a, const NetPlayer& b) {
    // A player without a valid position counts as 1e9 away, which puts them out of earshot at
    // ordinary ranges. An overflowing or NaN distance gets the same value below.
    if (!a.position_valid || !b.position_valid) return 1e9f;
    const glm::vec3 d = a.position - b.position;
    const float distance = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    return std::isfinite(distance) ? distance : 1e9f;
}

// Runs on the host for each audio message and decides listener by listener. Each listener has at
// most max_voices talkers at a time, kept in route.recent; when those are taken, a nearer talker
// replaces the farthest one.
void VoiceChat::Route(std::int32_t talker, const std::vector<std::uint8_t>& message) {
    Impl& s = *impl_;
    if (!s.network || message.size() < kAudioHeader) return;
    s.roster = s.network->Players();
    const NetPlayer* from = s.Player(talker);
    if (!from) return;
    const bool channel_talk = (message[5] & 1) != 0;
    // Tested with count first so that the lookup doesn't create a route for the talker. Without a
    // route the channel is empty, and channel talk then reaches nobody.
    const std::string talker_channel = s.routes.count(talker) ? s.routes[talker].channel : std::string();
    const double now = s.Now();
    const std::int32_t local = s.LocalId();
    const std::size_t most = static_cast<std::size_t>(std::max(1, s.max_voices));
    for (const NetPlayer& listener : s.roster) {
        if (listener.id == talker) continue;
        // A listener who has sent no state gets a default route here, whose listening flag is
        // false, so nothing goes to them.
        VoiceRoute& route = s.routes[listener.id];
        if (!route.listening || route.muted.count(talker)) continue;
        // Channel talk keeps this 0, so as a newcomer it can displace a talker who is at any
        // distance above 0.
        float distance = 0.0f;
        if (channel_talk) {
            if (talker_channel.empty() ||
                (talker_channel != route.channel && !route.listened.count(talker_channel)))
                continue;
        } else {
            distance = PlayerDistance(*from, listener);
            // The margin of a tenth lets a listener at 32 m still receive with a range of 30 m,
            // where the limit is 33 m.
            if (distance > 1.1f * s.range) continue;
        }
        // A talker gives up the place after 0.4 s without a message passed to this listener, which
        // is 20 frames of 20 ms.
        std::erase_if(route.recent, [&](const auto& entry) { return now - entry.second > 0.4; });
        // A talker who already has a place keeps sending without competing again; only newcomers
        // have to.
        if (!route.recent.count(talker) && route.recent.size() >= most) {
            auto farthest = route.recent.end();
            // Starting from the newcomer's own distance means that only someone strictly farther
            // away can lose the place. With all places taken and the farthest talker at 25 m, a
            // newcomer at 10 m replaces them and one at 28 m is skipped. A recent talker no longer
            // in the player list counts as 1e9 away and so goes early.
            float farthest_distance = distance;
            for (auto it = route.recent.begin(); it != route.recent.end(); ++it) {
                const NetPlayer* other = s.Player(it->first);
                const float d = other ? PlayerDistance(*other, listener) : 1e9f;
                if (d > farthest_distance) {
                    farthest_distance = d;
                    farthest = it;
                }
            }
            if (farthest == route.recent.end()) {
                ++s.skipped;
                continue;
            }
            route.recent.erase(farthest);
        }
        route.recent[talker] = now;
        // The host's own player hears through Receive directly, without a trip over the network.
        if (listener.id == local) {
            Receive(message);
        } else {
            s.network->SendVoice(listener.id, message.data(), message.size(), false);
            // Counted per listener: one frame passed to three remote players adds 3.
            ++s.forwarded;
            s.bytes_forwarded += double(message.size());
        }
    }
}

// Takes one message from header to stream: reject, find or create the talker, fill any gap before
// it, note its header, then decode its own audio. The gap has to come first, because the decoder
// carries state from frame to frame and the stream takes samples in order.
void VoiceChat::Receive(const std::vector<std::uint8_t>& message) {
    Impl& s = *impl_;
    if (!s.enabled || message.size() < kAudioHeader || message.size() > kAudioHeader + kMaxOpusBytes || !s.audio)
        return;
    const std::int32_t id = ReadU16(message.data() + 1);
    if (id == s.LocalId()) return;
    // Tested before the talker is looked up, so a muted player gets no new decoder or stream.
    if (const PlayerVoice* settings = s.Settings(id); settings && settings->muted) return;
    // Simulated loss. Messages without audio are spared, so a bare end flag still arrives. The
    // drop comes before the sequence check, so the next message sees the gap as it would a real
    // one.
    if (s.loss > 0.0f && CarriesAudio(message)) {
        s.loss_state = s.loss_state * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 give a number from 0 up to but not including 1, so a
        // loss of 0.1 drops about one message in ten.
        if (s.loss > float(s.loss_state >> 8) / 16777216.0f) return;
    }
    RemoteTalker& talker = s.talkers[id];
    if (!talker.decoder) {
        int error = 0;
        talker.decoder = opus_decoder_create(kVoiceRate, 1, &error);
        if (error != OPUS_OK) {
            if (talker.decoder) opus_decoder_destroy(talker.decoder);
            talker.decoder = nullptr;
            return;
        }
    }
    // Stream 0 means none. If creation fails the message is dropped, and the next one tries again.
    if (!talker.stream) talker.stream = s.audio->CreateStream(kBusVoice);
    if (!talker.stream) return;

    const std::uint16_t sequence = ReadU16(message.data() + 3);
    const std::uint8_t flags = message[5];
    const double now = s.Now();
    const unsigned char* audio = message.data() + kAudioHeader;
    const auto audio_bytes = static_cast<opus_int32>(message.size() - kAudioHeader);
    float pcm[kVoiceFrame];
    // At a first message, after an end flag or after more than 0.3 s of quiet, the decoder starts
    // afresh and the sequence isn't compared, so a pause doesn't count as loss.
    if (!talker.started || talker.ended || now - talker.last_arrival > 0.3) {
        opus_decoder_ctl(talker.decoder, OPUS_RESET_STATE);
    } else {
        // The 16-bit difference survives the wrap: from 65535 to 1 it is 2. A step back from 100
        // to 99 gives 65535, which the next line takes for a late message.
        const std::uint16_t d = static_cast<std::uint16_t>(sequence - talker.last_sequence);
        if (d == 0 || d > 32768) return;  // a duplicate or a late message
        talker.lost += d - 1;
        // At most 5 frames, 100 ms, are filled in; a longer gap still counts in full as lost.
        const int concealed = std::min(d - 1, 5);
        // In seconds, 20 ms a frame: three filled frames raise it to at least 0.06, which
        // UpdateTalkers adds to the playout delay.
        talker.concealment = std::max(talker.concealment, float(concealed) * 0.02f);
        for (int i = 0; i < concealed; ++i) {
            // Opus can carry a coarse copy of the previous frame in a packet, so only the last
            // missing frame can come from this message; those before it are extrapolated from the
            // decoder's state. With d = 3, frame 0 is extrapolated and frame 1 uses this packet.
            const bool from_fec = i == concealed - 1 && CarriesAudio(message);
            const int got = from_fec ? opus_decode_float(talker.decoder, audio, audio_bytes, pcm, kVoiceFrame, 1)
                                     : opus_decode_float(talker.decoder, nullptr, 0, pcm, kVoiceFrame, 0);
            if (got > 0) {
                PushDecoded(s, talker, id, pcm, static_cast<std::size_t>(got));
                ++talker.concealed;
            }
        }
        // How far the arrival is from the 20 ms a frame that the sequence promises: d = 2 arriving
        // 55 ms after the last message deviates by 15 ms.
        const float deviation = static_cast<float>(std::fabs((now - talker.last_arrival) - double(d) * 0.02));
        // The mean moves a tenth of the way each time, while the peak rises at once and sinks only
        // in UpdateTalkers.
        talker.mean_jitter += (deviation - talker.mean_jitter) * 0.1f;
        talker.peak_jitter = std::max(talker.peak_jitter, deviation);
    }
    // Noted before the test for audio, so that a bare header can end the talk. A damaged frame
    // also advances the sequence and isn't counted as lost later.
    talker.started = true;
    talker.last_sequence = sequence;
    talker.last_arrival = now;
    talker.channel_talk = (flags & 1) != 0;
    talker.ended = (flags & 2) != 0;
    if (!CarriesAudio(message)) return;
    const int got = opus_decode_float(talker.decoder, audio, audio_bytes, pcm, kVoiceFrame, 0);
    if (got < 0) return;  // a damaged frame is dropped, and counts for nothing
    if (got > 0) PushDecoded(s, talker, id, pcm, static_cast<std::size_t>(got));
    ++talker.packets;
    ++s.received;
}

// Changes the samples in place. Filled-in frames come through here as well as received ones, so
// the pitch line and the estimate run on across a gap.
void PushDecoded(VoiceChat::Impl& s, VoiceChat::RemoteTalker& talker, std::int32_t talker_id, float* samples,
                 std::size_t count) {
    const PlayerVoice* settings = s.Settings(talker_id);
    const float ratio = std::clamp(settings ? settings->pitch : 1.0f, 0.5f, 2.0f);
    // Within a hundredth of normal pitch the effect is bypassed, and the pitch line isn't written.
    if (std::fabs(ratio - 1.0f) > 0.01f) {
        // Shifting works by letting the read delay drift. At ratio 1.5 it shrinks by half a sample
        // per sample, so the tap reads 1.5 times as fast; a sweep over 1440 samples then takes
        // 2880 samples, or 60 ms.
        const float step = (1.0f - ratio) / kPitchTaps;
        for (std::size_t i = 0; i < count; ++i) {
            talker.pitch_line[static_cast<std::size_t>(talker.pitch_write)] = samples[i];
            const float p0 = talker.pitch_phase;
            // The second tap runs half a sweep apart. The two weights add up to 1, and each tap's
            // weight is 0 where its delay jumps from one end to the other, so the jump isn't
            // heard.
            const float p1 = Wrap01(p0 + 0.5f);
            const float w0 = 0.5f - 0.5f * std::cos(2.0f * kPi * p0);
            const float w1 = 0.5f - 0.5f * std::cos(2.0f * kPi * p1);
            // The extra 1 keeps the interpolation's second sample no newer than the one just
            // written; past it lies the oldest sample of the ring.
            samples[i] = Tap(talker.pitch_line, talker.pitch_write, p0 * kPitchTaps + 1.0f) * w0 +
                         Tap(talker.pitch_line, talker.pitch_write, p1 * kPitchTaps + 1.0f) * w1;
            talker.pitch_write = (talker.pitch_write + 1) % kPitchLine;
            talker.pitch_phase = Wrap01(p0 + step);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Only upward crossings count, one a cycle. last_sample persists between calls, so a
        // crossing on a frame boundary is found too.
        if (samples[i] > 0.0f && talker.last_sample <= 0.0f) ++talker.crossings;
        talker.last_sample = samples[i];
        // 4800 samples are 100 ms, so crossings times 10 gives hertz: 44 crossings read as 440.
        // The figure is taken after the pitch effect and moves in steps of 10 Hz.
        if (++talker.samples_counted >= 4800) {
            talker.pitch_estimate = float(talker.crossings) * 10.0f;
            talker.crossings = 0;
            talker.samples_counted = 0;
        }
    }
    if (s.audio && talker.stream)
        WriteStream(*s.audio->impl(), talker.stream, samples, static_cast<std::uint32_t>(count));
}

void UpdateTalkers(VoiceChat::Impl& s, double elapsed) {
    const double now = s.Now();
    const auto step = static_cast<float>(std::max(0.0, elapsed));
    for (auto it = s.talkers.begin(); it != s.talkers.end();) {
        const NetPlayer* player = s.Player(it->first);
        VoiceChat::RemoteTalker& talker = it->second;
        if (!player) {
            // The entry holds bare handles, so they must be freed before it is erased.
            s.Release(talker);
            it = s.talkers.erase(it);
            continue;
        }
        // The peak sinks by 20 ms a second and the concealment share by 4 ms a second, so the
        // delay grows at once but shrinks slowly.
        talker.peak_jitter = std::max(0.0f, talker.peak_jitter - step * 0.02f);
        talker.concealment = std::max(0.0f, talker.concealment - step * 0.004f);
        // A peak of 0.03 s with no concealment gives 0.06 + 0.04 = 0.1 s. The result stays between
        // 0.06 and 0.3 s.
        talker.playout_delay = std::clamp(2.0f * talker.peak_jitter + 0.04f + talker.concealment, 0.06f, 0.3f);
        if (s.audio && talker.stream) {
            const float buffered = s.audio->StreamBuffered(talker.stream);
            // A dropout is the step from buffered to empty while the talker should still be
            // sending. was_buffered makes one long gap count once.
            if (talker.was_buffered && buffered <= 0.0f && !talker.ended && now - talker.last_arrival < 0.25)
                ++talker.dropouts;
            talker.was_buffered = buffered > 0.0f;
            const PlayerVoice* settings = s.Settings(it->first);
            StreamParams params;
            params.spatial = !talker.channel_talk;
            params.position = player->position + glm::vec3(0.0f, player->crouching ? 1.0f : 1.6f, 0.0f);
            params.entity = player->avatar;
            params.range = s.range;
            params.near = 1.5f;
            // The player's volume and the filter's volume are separate settings that multiply: 2.0
            // and 0.5 play at 1.0.
            params.volume = settings ? settings->volume * settings->filter_volume : 1.0f;
            params.lowpass = settings ? settings->lowpass : 20000.0f;
            params.delay = talker.playout_delay;
            s.audio->SetStream(talker.stream, params);
        }
        ++it;
    }
}

void VoiceChat::ReleaseAll() {
    Impl& s = *impl_;
    // Clearing the map alone would leave the decoders and streams alive.
    for (auto& [id, talker] : s.talkers) s.Release(talker);
    s.talkers.clear();
    s.routes.clear();
    s.state_sent = false;
    s.transmitting = false;
}

} // namespace kx
