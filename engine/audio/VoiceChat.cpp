// Voice chat's per-frame step, the local sources (microphone, tone, file, silence), the gate and
// push-to-talk, encoding and the messages this side sends.
#include "audio/VoiceChatImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio/AudioImpl.h"
#include "base/Log.h"

namespace kx {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// The capture thread: as much as fits goes into the ring, the rest is dropped.
void OnCapture(ma_device* device, void*, const void* input, ma_uint32 frames) {
    // pUserData is the address of `capture_ring`, set in OpenMicrophone, so the ring must outlive
    // the device.
    WriteMonoRing(static_cast<ma_pcm_rb*>(device->pUserData), static_cast<const float*>(input), frames);
}

// A sound file decoded whole to the voice format; empty with `problem` set when it can't be, or
// when it is longer than a test source needs to be.
std::vector<float> DecodeSourceFile(const std::string& path, std::string& problem) {
    ma_decoder_config config = SoundDecoderConfig(kVoiceRate);
    config.format = ma_format_f32;
    config.channels = 1;
    config.sampleRate = kVoiceRate;
    ma_decoder decoder;
    if (ma_decoder_init_vfs(SoundFiles(), path.c_str(), &config, &decoder) != MA_SUCCESS) {
        problem = "not a sound the engine reads, or missing";
        return {};
    }
    const auto most = static_cast<std::size_t>(kMaxSourceSeconds * kVoiceRate);
    std::vector<float> samples;
    std::vector<float> piece(65536);
    for (;;) {
        ma_uint64 got = 0;
        const ma_result result = ma_decoder_read_pcm_frames(&decoder, piece.data(), piece.size(), &got);
        samples.insert(samples.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
        // Tested after each piece, so an overlong file stops decoding at most one piece past the
        // limit instead of being read to its end.
        if (samples.size() > most) {
            problem = "longer than the 10 minutes a stand-in for the microphone may be";
            samples.clear();
            break;
        }
        // The samples were appended before this test, so the last, short piece of a file is kept.
        if (result != MA_SUCCESS || got < piece.size()) break;
    }
    ma_decoder_uninit(&decoder);
    if (samples.empty() && problem.empty()) problem = "it holds no sound";
    return samples;
}

// KX_VOICE_SOURCE decides when it is set and not empty. Otherwise a non-empty KX_AUDIO_NULL picks
// silence, and with neither `source` keeps the value it had.
void ReadVoiceSource(VoiceChat::Impl& s) {
    const char* given = std::getenv("KX_VOICE_SOURCE");
    const std::string text = given ? given : "";
    if (text.empty()) {
        const char* null_audio = std::getenv("KX_AUDIO_NULL");
        if (null_audio && *null_audio) s.source = VoiceSource::Silence;
        return;
    }
    // The form is tone:hz:amplitude with both numbers optional. "tone:220:0.5" gives 220 Hz at
    // 0.5, and "tone::0.1" keeps 440 Hz because strtof reads the empty part as 0, which is
    // refused.
    if (text.rfind("tone", 0) == 0) {
        s.source = VoiceSource::Tone;
        s.tone_frequency = 440.0f;
        s.tone_amplitude = 0.25f;
        const std::size_t first = text.find(':');
        if (first != std::string::npos) {
            const float hz = std::strtof(text.c_str() + first + 1, nullptr);
            if (hz > 0.0f && std::isfinite(hz)) s.tone_frequency = hz;
            const std::size_t second = text.find(':', first + 1);
            if (second != std::string::npos) {
                const float amplitude = std::strtof(text.c_str() + second + 1, nullptr);
                if (std::isfinite(amplitude)) s.tone_amplitude = amplitude;
            }
        }
    } else if (text == "silence") {
        s.source = VoiceSource::Silence;
    } else {
        std::string problem;
        s.file_samples = DecodeSourceFile(text, problem);
        s.file_position = 0;
        if (s.file_samples.empty()) {
            LogWithReason(LogLevel::Warn, "Voice: KX_VOICE_SOURCE's file can't be read (" + text + "): silence instead", problem);
            s.source = VoiceSource::Silence;
        } else {
            s.source = VoiceSource::File;
        }
    }
}

// Appends the generated source's samples for `elapsed` seconds (at most 0.25 s of them).
void Generate(VoiceChat::Impl& s, double elapsed) {
    // The fraction of a sample left over is carried to the next call, so the long-run rate stays
    // exact. At 48000 Hz, 0.0167 s is 801.6 samples: 801 now, then 802.2 with the carry, so 802.
    const double exact = std::min(std::max(0.0, elapsed), 0.25) * kVoiceRate + s.generator_carry;
    const auto count = static_cast<std::size_t>(std::floor(exact));
    s.generator_carry = exact - double(count);
    const std::size_t first = s.capture_buffer.size();
    // The zeros are themselves the output for the silent source; the tone and the file overwrite
    // them.
    s.capture_buffer.resize(first + count, 0.0f);
    float* out = s.capture_buffer.data() + first;
    if (s.source == VoiceSource::Tone) {
        const double step = double(s.tone_frequency) * kTwoPi / kVoiceRate;
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = static_cast<float>(std::sin(s.tone_phase)) * s.tone_amplitude;
            s.tone_phase += step;
            // Wrapping keeps the phase small, so the sine doesn't lose precision over a long run,
            // and it stays continuous from one call to the next.
            if (s.tone_phase > kTwoPi) s.tone_phase -= kTwoPi;
        }
    } else if (s.source == VoiceSource::File && !s.file_samples.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            // The file plays in a loop.
            if (s.file_position >= s.file_samples.size()) s.file_position = 0;
            out[i] = s.file_samples[s.file_position++];
        }
    }
}

// Main-thread end of the ring OnCapture fills. An acquired piece stops at the ring's end, so the
// loop goes round again for samples that wrapped to the start.
void DrainCaptureRing(VoiceChat::Impl& s) {
    if (!s.ring_ready) return;
    for (;;) {
        ma_uint32 piece = ma_pcm_rb_available_read(&s.capture_ring);
        if (piece == 0) break;
        void* data = nullptr;
        if (ma_pcm_rb_acquire_read(&s.capture_ring, &piece, &data) != MA_SUCCESS || piece == 0) break;
        const auto* samples = static_cast<const float*>(data);
        s.capture_buffer.insert(s.capture_buffer.end(), samples, samples + piece);
        ma_pcm_rb_commit_read(&s.capture_ring, piece);
    }
}

// The context is made on first use, shared by OpenMicrophone and ListMicrophones and kept until
// Shutdown. A failed start leaves the flag false, so the next call tries again.
bool InitCaptureContext(VoiceChat::Impl& s) {
    if (!s.context_ready) s.context_ready = ma_context_init(nullptr, 0, nullptr, &s.capture_context) == MA_SUCCESS;
    return s.context_ready;
}

// Low byte first, and only the low 16 bits are kept.
void AppendU16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// The host's own listening, as a client would send it.
void RefreshOwnRoute(VoiceChat::Impl& s, std::int32_t local) {
    // Creates the entry on first use; the muted set is rebuilt from nothing so that an unmuted
    // player drops out of it.
    VoiceRoute& own = s.routes[local];
    own.listening = s.enabled && !s.dedicated;
    own.channel = s.channel;
    own.listened = s.listened;
    own.muted.clear();
    for (const auto& [id, settings] : s.players)
        if (settings.muted) own.muted.insert(id);
}

} // namespace

double VoiceChat::Impl::Now() const { return clock ? clock() : SteadySeconds(); }

// The pointer goes into `roster`, which Update replaces, so it must not be kept from one frame to
// the next.
const NetPlayer* VoiceChat::Impl::Player(std::int32_t id) const {
    for (const NetPlayer& p : roster)
        if (p.id == id) return &p;
    return nullptr;
}

PlayerVoice* VoiceChat::Impl::Settings(std::int32_t id) {
    auto it = players.find(id);
    return it == players.end() ? nullptr : &it->second;
}

const PlayerVoice* VoiceChat::Impl::Settings(std::int32_t id) const {
    auto it = players.find(id);
    return it == players.end() ? nullptr : &it->second;
}

// Layout: kind 1, the enabled flag, the channel's length and bytes, the muted count and two-byte
// ids, then the listened count and each name with its length. Enabled on channel "ab" with player
// 5 muted and nothing listened to gives 1, 1, 2, 'a', 'b', 1, 5, 0, 0.
std::vector<std::uint8_t> StateMessage(bool enabled, const std::string& channel, const std::vector<std::int32_t>& muted,
                                       const std::set<std::string>& listened) {
    std::vector<std::uint8_t> out{1, static_cast<std::uint8_t>(enabled ? 1 : 0)};
    // Every length and count takes one byte, so each is cut to 255 and only that much is written
    // after it; otherwise the reader would lose its place.
    const std::size_t n = std::min<std::size_t>(channel.size(), 255);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(n));
    const std::size_t m = std::min<std::size_t>(muted.size(), 255);
    out.push_back(static_cast<std::uint8_t>(m));
    for (std::size_t i = 0; i < m; ++i) AppendU16(out, static_cast<std::uint32_t>(muted[i]));
    const std::size_t k = std::min<std::size_t>(listened.size(), 255);
    out.push_back(static_cast<std::uint8_t>(k));
    std::size_t written = 0;
    for (const std::string& name : listened) {
        if (written++ == k) break;
        const std::size_t l = std::min<std::size_t>(name.size(), 255);
        out.push_back(static_cast<std::uint8_t>(l));
        out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(l));
    }
    return out;
}

// Six bytes: kind 2, the range as a raw float, and the voice limit in one byte, so 300 is sent as
// 255.
std::vector<std::uint8_t> SettingsMessage(float range, std::int32_t max_voices) {
    std::vector<std::uint8_t> out(6);
    out[0] = 2;
    std::memcpy(out.data() + 1, &range, 4);  // little-endian on every machine we build for
    out[5] = static_cast<std::uint8_t>(std::clamp(max_voices, 1, 255));
    return out;
}

VoiceChat::VoiceChat() : impl_(std::make_unique<Impl>()) {}

VoiceChat::~VoiceChat() {
    Shutdown();
    impl_.reset();
}

void VoiceChat::SetClock(std::function<double()> clock) { impl_->clock = std::move(clock); }

void VoiceChat::Init(Network* network, AudioSystem* audio, bool dedicated) {
    Impl& s = *impl_;
    s.network = network;
    s.audio = audio;
    s.dedicated = dedicated;
    ReadVoiceSource(s);
    if (const char* loss = std::getenv("KX_VOICE_LOSS"); loss && *loss) {
        const float p = std::strtof(loss, nullptr);
        // Infinity and NaN count as no loss. Text that isn't a number reads as 0, with the same
        // result.
        s.loss = std::isfinite(p) ? std::clamp(p, 0.0f, 0.9f) : 0.0f;
    }
    // The handler holds `this`, so it has to be removed before this object goes; Shutdown, which
    // the destructor calls, does that.
    if (network)
        network->SetVoiceHandler([this](int32_t from, const uint8_t* bytes, size_t length) { OnMessage(from, bytes, length); });
}

// The order matters: the handler goes first so no message arrives during teardown, and the
// microphone closes before the ring and context go, because its callback writes to that ring. Each
// flag or pointer is cleared once its resource is freed, which makes a second call harmless.
void VoiceChat::Shutdown() {
    if (!impl_) return;
    Impl& s = *impl_;
    if (s.network) s.network->SetVoiceHandler({});
    CloseMicrophone();
    ReleaseAll();
    if (s.encoder) opus_encoder_destroy(s.encoder);
    s.encoder = nullptr;
    if (s.ring_ready) ma_pcm_rb_uninit(&s.capture_ring);
    s.ring_ready = false;
    if (s.context_ready) ma_context_uninit(&s.capture_context);
    s.context_ready = false;
    s.network = nullptr;
    s.audio = nullptr;
}

void VoiceChat::Update(float dt) {
    Impl& s = *impl_;
    if (!s.network) return;
    const double now = s.Now();
    // The first call has no earlier time to measure from, so it counts as 0 seconds instead of the
    // clock's whole value.
    const double elapsed = s.updated_once ? now - s.last_update : 0.0;
    s.last_update = now;
    s.updated_once = true;

    // Rates are averaged over windows of at least a second and hold still in between: 5000 bytes
    // in a window of 1.25 s show as 4 kilobytes a second.
    if (now - s.window_start >= 1.0) {
        const double window = std::max(0.001, now - s.window_start);
        s.sent_rate = static_cast<float>(s.bytes_sent / 1000.0 / window);
        s.forwarded_rate = static_cast<float>(s.bytes_forwarded / 1000.0 / window);
        s.window_start = now;
        s.bytes_sent = 0.0;
        s.bytes_forwarded = 0.0;
    }

    if (!s.Connected()) {
        CloseMicrophone();
        ReleaseAll();
        return;
    }
    const std::int32_t local = s.network->LocalId();
    s.roster = s.network->Players();
    // The host writes its own listening state straight into its routes, while a client has to send
    // it. Routes of players no longer in the roster are dropped here, so the roster must be
    // refreshed first.
    if (s.network->IsHost()) {
        RefreshOwnRoute(s, local);
        std::erase_if(s.routes, [&](const auto& entry) { return entry.first != local && !s.Player(entry.first); });
        if (s.settings_dirty) {
            for (const auto& [id, route] : s.routes)
                if (id != local) SendSettings(id);
            s.settings_dirty = false;
        }
    } else if (!s.state_sent || s.state_sent_as != local) {
        SendState();
        s.state_sent = true;
        s.state_sent_as = local;
    }

    if (!s.enabled || s.dedicated) {
        CloseMicrophone();
    } else {
        if (s.source == VoiceSource::Microphone) {
            OpenMicrophone(now);
            if (s.microphone_open) DrainCaptureRing(s);
        } else {
            Generate(s, elapsed);
        }
        // Nothing new is passed in: the samples were already put in `capture_buffer` by
        // DrainCaptureRing or Generate, and this call works through its whole frames.
        ProcessCaptured(nullptr, 0);
    }
    // Fades the meter while nothing is sent, to about 37% after 0.15 s, so it also falls when the
    // source is off and no frames update it.
    if (!s.transmitting) s.mic_level *= std::exp(-std::max(0.0f, dt) / 0.15f);
    UpdateTalkers(s, elapsed);
}

// Works in whole frames and keeps the remainder for the next call: 2000 buffered samples make two
// frames of 960 and leave 80.
void VoiceChat::ProcessCaptured(const float* samples, std::size_t count) {
    Impl& s = *impl_;
    if (samples && count) s.capture_buffer.insert(s.capture_buffer.end(), samples, samples + count);
    std::size_t at = 0;
    while (s.capture_buffer.size() - at >= kVoiceFrame) {
        const float* frame = s.capture_buffer.data() + at;
        double sum = 0.0;
        for (int i = 0; i < kVoiceFrame; ++i) sum += double(frame[i]) * double(frame[i]);
        const double r = std::sqrt(sum / kVoiceFrame);
        // Moves halfway to the new frame's level, so a jump from 0 to 0.4 shows as 0.2 and then
        // 0.3.
        s.mic_level += (static_cast<float>(r) - s.mic_level) * 0.5f;
        bool send = false;
        if (s.open_mode) {
            // A frame above the gate holds it open for 0.3 s, about 15 frames, so short pauses and
            // soft word endings aren't cut off. An RMS of 0.01 is -40 dB; the floor of 0.000001
            // keeps the logarithm of silence finite, at -120 dB.
            if (20.0 * std::log10(std::max(0.000001, r)) > s.gate) s.gate_hold = 0.3f;
            send = s.gate_hold > 0.0f;
            s.gate_hold -= 0.02f;
        } else {
            send = s.talk;
        }
        if (send) {
            SendFrame(frame, false);
            s.transmitting = true;
        } else if (s.transmitting) {
            // Sent once, on the change from talking to quiet, so receivers learn that the speech
            // ended and wasn't lost.
            SendFrame(nullptr, true);
            s.transmitting = false;
        }
        at += kVoiceFrame;
    }
    // Erased once after the loop, because `frame` points into this buffer while frames are being
    // sent.
    s.capture_buffer.erase(s.capture_buffer.begin(), s.capture_buffer.begin() + static_cast<std::ptrdiff_t>(at));
}

// The encoder is made on the first call and kept until Shutdown, as Opus carries state from one
// frame to the next. If it can't be made, nothing is sent and the next call tries again.
void VoiceChat::SendFrame(const float* samples, bool end) {
    Impl& s = *impl_;
    if (!s.encoder) {
        int error = 0;
        s.encoder = opus_encoder_create(kVoiceRate, 1, OPUS_APPLICATION_VOIP, &error);
        if (error != OPUS_OK || !s.encoder) {
            if (s.encoder) opus_encoder_destroy(s.encoder);
            s.encoder = nullptr;
            return;
        }
        opus_encoder_ctl(s.encoder, OPUS_SET_BITRATE(20000));
        opus_encoder_ctl(s.encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        opus_encoder_ctl(s.encoder, OPUS_SET_INBAND_FEC(1));
        // Forward error correction adds a coarse copy of earlier speech to later packets, but the
        // encoder only spends bits on it when the expected loss is above zero.
        opus_encoder_ctl(s.encoder, OPUS_SET_PACKET_LOSS_PERC(10));
    }
    std::vector<std::uint8_t> message(kAudioHeader + kMaxOpusBytes);
    std::size_t n = 0;
    if (samples) {
        const opus_int32 bytes =
            opus_encode_float(s.encoder, samples, kVoiceFrame, message.data() + kAudioHeader, kMaxOpusBytes);
        // Leaves before the sequence number moves on, so a failed encode doesn't look like a lost
        // packet to the receivers.
        if (bytes < 0) return;
        n = static_cast<std::size_t>(bytes);
    }
    message.resize(kAudioHeader + n);
    const std::int32_t local = s.LocalId();
    // Header: kind 0, talker id and sequence number low byte first, then flags, 1 for a named
    // channel and 2 for the end of speech. Player 3 ending on a channel at sequence 258 gives 0,
    // 3, 0, 2, 1, 3.
    message[0] = 0;
    message[1] = static_cast<std::uint8_t>(local & 0xFF);
    message[2] = static_cast<std::uint8_t>((local >> 8) & 0xFF);
    message[3] = static_cast<std::uint8_t>(s.sequence & 0xFF);
    message[4] = static_cast<std::uint8_t>(s.sequence >> 8);
    message[5] = static_cast<std::uint8_t>((s.channel.empty() ? 0 : 1) | (end ? 2 : 0));
    ++s.sequence;
    ++s.sent;
    s.bytes_sent += double(message.size());
    if (!s.network) return;
    // The host passes its own speech directly to the step that forwards everyone's; a client sends
    // it to be routed.
    if (s.network->IsHost()) Route(local, message);
    else s.network->SendVoice(0, message.data(), message.size(), false);
}

// Sends the complete state and not just the change, so the message can be read without any earlier
// one.
void VoiceChat::SendState() {
    Impl& s = *impl_;
    if (!s.network) return;
    std::vector<std::int32_t> muted;
    for (const auto& [id, settings] : s.players)
        if (settings.muted) muted.push_back(id);
    const std::vector<std::uint8_t> message = StateMessage(s.enabled, s.channel, muted, s.listened);
    s.network->SendVoice(0, message.data(), message.size(), true);
}

void VoiceChat::SendSettings(std::int32_t player) {
    Impl& s = *impl_;
    if (!s.network) return;
    const std::vector<std::uint8_t> message = SettingsMessage(s.range, s.max_voices);
    s.network->SendVoice(player, message.data(), message.size(), true);
}

bool VoiceChat::SetEnabled(bool on) {
    Impl& s = *impl_;
    if (!s.network) return false;
    if (s.enabled == on) return s.enabled;
    s.enabled = on;
    // Makes a client announce the new state at its next Update, and the line below lifts any wait
    // left from a failed microphone, so that Update may try it at once.
    s.state_sent = false;
    s.next_microphone_try = 0.0;
    Log(LogLevel::Info, "Voice: %s", on ? "on" : "off");
    if (!on) {
        // The end of speech has to go out while still connected and before `transmitting` is
        // cleared, or listeners would be left waiting for more.
        if (s.transmitting && s.Connected()) SendFrame(nullptr, true);
        s.transmitting = false;
        CloseMicrophone();
        ReleaseAll();
    }
    return s.enabled;
}

// Called on each Update while the microphone is the source, so it returns at once when one is
// open. The next try is set before anything can fail, which spaces failed attempts at least 2 s
// apart.
void VoiceChat::OpenMicrophone(double now) {
    Impl& s = *impl_;
    if (s.microphone_open || now < s.next_microphone_try) return;
    s.next_microphone_try = now + 2.0;
    if (!InitCaptureContext(s)) return;
    // Holds 48000 frames, one second of sound. It is made once and reused each time the microphone
    // opens, and it must exist before the device, whose callback writes into it.
    if (!s.ring_ready) s.ring_ready = ma_pcm_rb_init(ma_format_f32, 1, 48000, nullptr, nullptr, &s.capture_ring) == MA_SUCCESS;
    if (!s.ring_ready) return;

    ma_device_config config = ma_device_config_init(ma_device_type_capture);
    config.capture.format = ma_format_f32;
    config.capture.channels = 1;
    config.sampleRate = kVoiceRate;
    config.periodSizeInMilliseconds = 20;
    config.dataCallback = OnCapture;
    config.pUserData = &s.capture_ring;
    std::string name = "the default microphone";
    // The config stores only a pointer to this id, so it has to live until ma_device_init has run.
    ma_device_id chosen{};
    if (!s.preferred_microphone.empty()) {
        const std::string wanted = LowerCase(s.preferred_microphone);
        ma_device_info* captures = nullptr;
        ma_uint32 count = 0;
        if (ma_context_get_devices(&s.capture_context, nullptr, nullptr, &captures, &count) == MA_SUCCESS)
            for (ma_uint32 i = 0; i < count; ++i)
                if (LowerCase(captures[i].name).find(wanted) != std::string::npos) {
                    // The device list belongs to the context, so the id and name are copied out.
                    // If no name matches, pDeviceID stays null and the default device is opened.
                    chosen = captures[i].id;
                    name = captures[i].name;
                    config.capture.pDeviceID = &chosen;
                    break;
                }
    }
    if (ma_device_init(&s.capture_context, &config, &s.capture_device) != MA_SUCCESS) {
        // Warns once for a run of failures instead of at every retry; a successful open re-arms
        // it.
        if (!s.microphone_warned) Log(LogLevel::Warn, "Voice: no microphone could be opened");
        s.microphone_warned = true;
        return;
    }
    if (ma_device_start(&s.capture_device) != MA_SUCCESS) {
        if (!s.microphone_warned) Log(LogLevel::Warn, "Voice: the microphone didn't start");
        s.microphone_warned = true;
        // `microphone_open` isn't set yet, so CloseMicrophone would skip this device; it has to be
        // released here.
        ma_device_uninit(&s.capture_device);
        return;
    }
    char reported[256] = {};
    if (ma_device_get_name(&s.capture_device, ma_device_type_capture, reported, sizeof reported, nullptr) == MA_SUCCESS &&
        reported[0])
        name = reported;
    s.microphone_open = true;
    s.microphone_warned = false;
    s.opened_microphone = name;
    Log(LogLevel::Info, "Voice: microphone open (%s)", name.c_str());
}

// Also runs when no device is open, to discard what the tone or file source left. The device goes
// first, because resetting the ring while its callback still writes would corrupt it. Emptying the
// ring and the buffer keeps old sound from being sent when capture starts again.
void VoiceChat::CloseMicrophone() {
    Impl& s = *impl_;
    if (s.microphone_open) {
        ma_device_uninit(&s.capture_device);
        s.microphone_open = false;
        Log(LogLevel::Info, "Voice: microphone closed");
    }
    if (s.ring_ready) ma_pcm_rb_reset(&s.capture_ring);
    s.capture_buffer.clear();
    s.generator_carry = 0.0;
}

// Needs no open microphone, only the context, which it starts if necessary. An empty list can
// therefore mean a failure as well as no devices.
std::vector<VoiceMicrophone> VoiceChat::ListMicrophones() {
    Impl& s = *impl_;
    std::vector<VoiceMicrophone> out;
    if (!InitCaptureContext(s)) return out;
    ma_device_info* captures = nullptr;
    ma_uint32 count = 0;
    if (ma_context_get_devices(&s.capture_context, nullptr, nullptr, &captures, &count) != MA_SUCCESS) return out;
    for (ma_uint32 i = 0; i < count; ++i) out.push_back(VoiceMicrophone{captures[i].name, captures[i].isDefault != 0});
    return out;
}

} // namespace kx
