// Voice chat's whole path for a minute of talk: eight players (the host and seven clients) each
// sending 3,000 frames of 20 ms (24,000 in all) through VoiceChat::SendFrame, the host's routing
// to the seven others and each listener's VoiceChat::Receive into its stream voices, in one
// process over an in-memory transport; against bare opus_encode_float of the same frames, each
// decoded seven times with opus_decode_float (one decoder per talker and listener).
//
//   bench/ratios.py <build>/bench/bench_VoiceChatBench quillmoor opus
#include <benchmark/benchmark.h>

#include <opus.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "audio/AudioSystem.h"
#include "audio/VoiceChat.h"
#include "net/Network.h"
#include "SameWork.h"

namespace {

// Ids run from 1 to 8 in the hub, with 1 as the host, while the talk buffers are indexed from 0,
// hence the id - 1 below.
constexpr int kPlayers = 8;
constexpr int kFramesEach = 3000;  // 60 s
// Samples per frame: 960 at 48 kHz is 20 ms, so a talker's minute is 3,000 x 960 = 2,880,000
// floats.
constexpr int kFrame = 960;

// A talker's minute: a voiced tone whose pitch and loudness wander, with a little noise.
const std::vector<std::vector<float>>& Talk() {
    // Built on the first call and kept, so both benchmarks read identical samples; each calls
    // Talk() before its loop, which keeps the synthesis out of the timings.
    static const std::vector<std::vector<float>> talk = [] {
        std::vector<std::vector<float>> all(kPlayers);
        std::uint32_t noise = 1;
        for (int p = 0; p < kPlayers; ++p) {
            all[p].resize(static_cast<std::size_t>(kFramesEach) * kFrame);
            double phase = 0.0;
            for (std::size_t i = 0; i < all[p].size(); ++i) {
                const double t = double(i) / 48000.0;
                // The phase is summed sample by sample because the pitch changes; computing it
                // from t directly would distort the wander. Talker 0 moves between 90 and 150 Hz,
                // talker 7 between 230 and 290 Hz.
                phase += 6.283185307179586 * (120.0 + 20.0 * p + 30.0 * std::sin(t * 3.0)) / 48000.0;
                // A fixed seed and unsigned wraparound give the same noise on every run.
                noise = noise * 1664525u + 1013904223u;
                const double envelope = 0.2 + 0.15 * std::sin(t * 5.0 + p);
                // The envelope stays within 0.05 to 0.35, so a sample can't exceed about 0.35 x
                // 1.3 + 0.01 = 0.465 and never clips. The noise term maps 24 random bits to -1..1
                // before scaling.
                all[p][i] = static_cast<float>(envelope * (std::sin(phase) + 0.3 * std::sin(3.0 * phase)) +
                                               0.01 * (double(noise >> 8) / 8388608.0 - 1.0));
            }
        }
        return all;
    }();
    return talk;
}

struct Hub {
    double now = 10.0;
    std::map<std::int32_t, kx::NetPlayer> players;
    struct Payload {
        std::int32_t from, to;
        std::vector<std::uint8_t> bytes;
    };
    // Messages wait here until pump delivers them, so Send never calls into a receiver directly.
    std::deque<Payload> queue;
};

// Keeps a reference to the hub, which must outlive every transport.
class HubTransport : public kx::VoiceTransport {
public:
    HubTransport(Hub& hub, std::int32_t id) : hub_(hub), id_(id) {}
    bool IsActive() const override { return true; }
    bool IsConnected() const override { return true; }
    bool IsHost() const override { return id_ == 1; }
    bool IsClient() const override { return id_ != 1; }
    std::int32_t LocalId() const override { return id_; }
    std::vector<kx::NetPlayer> Players(const kx::NetPlayer&) const override {
        std::vector<kx::NetPlayer> out;
        for (const auto& [id, p] : hub_.players) out.push_back(p);
        return out;
    }
    void Send(std::int32_t player, const std::uint8_t* bytes, std::size_t length, bool) override {
        // A client's message goes to the host whatever player it names; only the host reaches
        // others. Client 3 naming 5 queues {3, 1}, the host naming 5 queues {1, 5}. The bytes are
        // copied since delivery comes later.
        hub_.queue.push_back({id_, id_ == 1 ? player : 1, std::vector<std::uint8_t>(bytes, bytes + length)});
    }
    // Empty because pump hands messages straight to OnMessage.
    void Receive(const kx::VoiceHandler&) override {}

private:
    Hub& hub_;
    std::int32_t id_;
};

// The chat is given a pointer to the network, so it is declared second and destroyed first.
struct Side {
    kx::Network network;
    kx::VoiceChat chat;
};

void BM_Quillmoor(benchmark::State& state) {
    setenv("KX_AUDIO_NULL", "1", 1);
    kx::AudioSystem audio;
    audio.Init();
    audio.BeginRecording(true, 1e9, 0.0f, 0.0f);
    const auto& talk = Talk();
    for (auto _ : state) {
        state.PauseTiming();
        Hub hub;
        std::map<std::int32_t, std::unique_ptr<Side>> sides;
        for (std::int32_t id = 1; id <= kPlayers; ++id) {
            kx::NetPlayer& p = hub.players[id];
            p.id = id;
            p.position = glm::vec3(float(id), 0.0f, 0.0f);
            p.position_valid = true;
            auto side = std::make_unique<Side>();
            side->network.SetVoiceTransport(std::make_unique<HubTransport>(hub, id));
            // Simulated time: the loop advances it, so a minute of talk runs as fast as the
            // machine allows.
            side->chat.SetClock([&hub] { return hub.now; });
            side->chat.Init(&side->network, &audio, false);
            side->chat.SetEnabled(true);
            sides[id] = std::move(side);
        }
        auto pump = [&] {
            while (!hub.queue.empty()) {
                // Taken off the queue before delivery, because OnMessage may send and so push
                // more; the loop goes on until those are delivered too.
                Hub::Payload p = std::move(hub.queue.front());
                hub.queue.pop_front();
                sides[p.to]->chat.OnMessage(p.from, p.bytes.data(), p.bytes.size());
            }
        };
        sides[1]->chat.SetMaxVoices(kPlayers);  // every listener hears all seven others, as the peer decodes
        for (auto& [id, side] : sides) side->chat.Update(0.02f);  // the clients' listener states
        pump();
        state.ResumeTiming();
        for (int f = 0; f < kFramesEach; ++f) {
            // Advances once per round, so all eight talkers send at the same moment.
            hub.now += 0.02;
            for (std::int32_t id = 1; id <= kPlayers; ++id) {
                sides[id]->chat.SendFrame(talk[id - 1].data() + static_cast<std::size_t>(f) * kFrame, false);
                // Draining after each send completes the host's routing before the next talker's
                // frame.
                pump();
            }
        }
        state.PauseTiming();
        // With nothing lost this gives 24,000 sent and 24,000 x 7 = 168,000 heard.
        long long sent = 0, heard = 0;
        for (auto& [id, side] : sides) {
            sent += side->chat.LocalStats().sent;
            for (std::int32_t talker = 1; talker <= kPlayers; ++talker)
                if (talker != id) heard += side->chat.PlayerStats(talker).packets;
        }
        // Torn down untimed, and while the hub and the audio system they point to still exist.
        sides.clear();
        state.ResumeTiming();
        if (!bench::SameWork(state, "VoiceMinute", std::to_string(sent) + " sent, " + std::to_string(heard) + " heard")) break;
    }
    audio.EndRecording();
    audio.Shutdown();
}
BENCHMARK(BM_Quillmoor)->Name("VoiceMinute/quillmoor")->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Opus(benchmark::State& state) {
    const auto& talk = Talk();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<OpusEncoder*> encoders;
        // Laid out talker by talker, seven each: talker 2's listener 3 uses 2 x 7 + 3 = 17, of 56.
        // A decoder carries state between packets, so each must follow a single talker.
        std::vector<OpusDecoder*> decoders;
        int error = 0;
        for (int p = 0; p < kPlayers; ++p) {
            OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
            opus_encoder_ctl(e, OPUS_SET_BITRATE(20000));
            opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
            opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
            opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(10));
            encoders.push_back(e);
            for (int l = 0; l < kPlayers - 1; ++l) decoders.push_back(opus_decoder_create(48000, 1, &error));
        }
        state.ResumeTiming();
        // At 20,000 bit/s a 20 ms frame averages about 50 bytes, well under this limit.
        unsigned char packet[400];
        float pcm[kFrame];
        long long sent = 0, heard = 0;
        for (int f = 0; f < kFramesEach; ++f)
            for (int p = 0; p < kPlayers; ++p) {
                const opus_int32 n = opus_encode_float(encoders[p], talk[p].data() + static_cast<std::size_t>(f) * kFrame,
                                                       kFrame, packet, sizeof packet);
                // The encoder returns the packet's length, or a negative error, so only real
                // packets count.
                sent += n > 0;
                for (int l = 0; l < kPlayers - 1; ++l)
                    heard += opus_decode_float(decoders[p * (kPlayers - 1) + l], packet, n, pcm, kFrame, 0) > 0;
            }
        state.PauseTiming();
        for (OpusEncoder* e : encoders) opus_encoder_destroy(e);
        for (OpusDecoder* d : decoders) opus_decoder_destroy(d);
        state.ResumeTiming();
        if (!bench::SameWork(state, "VoiceMinute", std::to_string(sent) + " sent, " + std::to_string(heard) + " heard")) break;
    }
}
BENCHMARK(BM_Opus)->Name("VoiceMinute/opus")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
