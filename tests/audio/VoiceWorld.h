#pragma once
// Several voice chats in one process: each has its own network, whose voice transport is a test
// double passing payloads through a shared hub, and all play on one mixer on the silent device.
// The hub's clock is the voice chats' clock, stepped by the tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <opus.h>

#include "audio/AudioSystem.h"
#include "audio/VoiceChat.h"
#include "net/Network.h"

namespace voicetest {

struct Payload {
    std::int32_t from = 0;
    std::int32_t to = 0;
    std::vector<std::uint8_t> bytes;
    bool reliable = false;
};

// Who plays, where, and what has been sent and not yet delivered.
struct Hub {
    double now = 100.0;
    std::map<std::int32_t, kx::NetPlayer> players;
    std::deque<Payload> in_flight;
    std::vector<Payload> sent;  // everything, for the tests to read
    void Place(std::int32_t id, float x) {
        kx::NetPlayer& p = players[id];
        p.id = id;
        p.position = glm::vec3(x, 0.0f, 0.0f);
        p.position_valid = true;
    }
};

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
    void Send(std::int32_t player, const std::uint8_t* bytes, std::size_t length, bool reliable) override {
        // A client's payloads all go to the host.
        Payload p{id_, id_ == 1 ? player : 1, std::vector<std::uint8_t>(bytes, bytes + length), reliable};
        hub_.sent.push_back(p);
        hub_.in_flight.push_back(std::move(p));
    }
    void Receive(const kx::VoiceHandler& deliver) override {
        std::deque<Payload> keep;
        while (!hub_.in_flight.empty()) {
            Payload p = std::move(hub_.in_flight.front());
            hub_.in_flight.pop_front();
            if (p.to == id_) deliver(p.from, p.bytes.data(), p.bytes.size());
            else keep.push_back(std::move(p));
        }
        for (Payload& p : keep) hub_.in_flight.push_back(std::move(p));
    }

private:
    Hub& hub_;
    std::int32_t id_;
};

// One player's side: its network and voice chat.
struct Side {
    kx::Network network;
    kx::VoiceChat chat;
    Side(Hub& hub, std::int32_t id, kx::AudioSystem& audio, bool dedicated = false) {
        network.SetVoiceTransport(std::make_unique<HubTransport>(hub, id));
        chat.SetClock([&hub] { return hub.now; });
        chat.Init(&network, &audio, dedicated);
    }
};

// A world of players 1 (the host) and others, on a silent mixer.
class World : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KX_AUDIO_NULL", "1", 1);
        unsetenv("KX_VOICE_SOURCE");
        unsetenv("KX_VOICE_LOSS");
        ASSERT_TRUE(audio.Init());
        audio.BeginRecording(true, 3600.0, 0.0f, 0.0f);  // no device thread reads the streams
    }
    void TearDown() override {
        sides.clear();
        audio.EndRecording();
        audio.Shutdown();
    }
    Side& Add(std::int32_t id, float x, bool dedicated = false) {
        hub.Place(id, x);
        sides[id] = std::make_unique<Side>(hub, id, audio, dedicated);
        return *sides[id];
    }
    kx::VoiceChat& Chat(std::int32_t id) { return sides.at(id)->chat; }
    // Every network delivers what reached it, then every voice chat updates; the clock steps.
    void Step(double seconds = 0.02) {
        hub.now += seconds;
        for (auto& [id, side] : sides) side->network.UpdateVoice();
        for (auto& [id, side] : sides) side->chat.Update(static_cast<float>(seconds));
    }
    void Deliver() {
        for (int pass = 0; pass < 3; ++pass)
            for (auto& [id, side] : sides) side->network.UpdateVoice();
    }
    // Audio messages that reached `to` from `talker`.
    int HeardBy(std::int32_t to, std::int32_t talker) const {
        int n = 0;
        for (const Payload& p : hub.sent)
            if (p.to == to && !p.bytes.empty() && p.bytes[0] == 0 && (p.bytes[1] | (p.bytes[2] << 8)) == talker) ++n;
        return n;
    }

    Hub hub;
    kx::AudioSystem audio;
    std::map<std::int32_t, std::unique_ptr<Side>> sides;
};

// A kind-0 message of the talker with the sequence number: a real 20 ms Opus frame of a
// 300 Hz tone, or none with the end flag.
class Talk {
public:
    Talk() {
        int error = 0;
        encoder_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
        opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(20000));
        opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(1));
        opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(10));
    }
    ~Talk() { opus_encoder_destroy(encoder_); }
    std::vector<std::uint8_t> Message(std::int32_t talker, std::uint16_t sequence, bool end = false) {
        std::vector<std::uint8_t> m(406);
        std::size_t n = 0;
        if (!end) {
            float pcm[960];
            for (float& v : pcm) {
                v = 0.3f * static_cast<float>(std::sin(phase_));
                phase_ += 6.283185307179586 * 300.0 / 48000.0;
            }
            n = static_cast<std::size_t>(opus_encode_float(encoder_, pcm, 960, m.data() + 6, 400));
        }
        m.resize(6 + n);
        m[0] = 0;
        m[1] = static_cast<std::uint8_t>(talker & 0xFF);
        m[2] = static_cast<std::uint8_t>(talker >> 8);
        m[3] = static_cast<std::uint8_t>(sequence & 0xFF);
        m[4] = static_cast<std::uint8_t>(sequence >> 8);
        m[5] = end ? 2 : 0;
        return m;
    }

private:
    OpusEncoder* encoder_ = nullptr;
    double phase_ = 0.0;
};

} // namespace voicetest
