// libFuzzer target: any bytes as a voice payload from another player, read by a host (routing a
// talker's audio, reading a listener's state) and by a client (decoding audio, taking the host's
// settings). Every input must be read within its length and leave the voice chats working: no
// crash, no read out of bounds, no leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "audio/AudioSystem.h"
#include "audio/VoiceChat.h"
#include "net/Network.h"

namespace {

// Two players where the host knows both; what is sent goes nowhere.
class Quiet : public kx::VoiceTransport {
public:
    explicit Quiet(int32_t id) : id_(id) {}
    bool IsActive() const override { return true; }
    bool IsConnected() const override { return true; }
    bool IsHost() const override { return id_ == 1; }
    bool IsClient() const override { return id_ != 1; }
    int32_t LocalId() const override { return id_; }
    std::vector<kx::NetPlayer> Players(const kx::NetPlayer& local) const override {
        kx::NetPlayer other;
        other.id = id_ == 1 ? 2 : 1;
        other.position_valid = true;
        return id_ == 1 ? std::vector<kx::NetPlayer>{local, other} : std::vector<kx::NetPlayer>{other, local};
    }
    void Send(int32_t, const uint8_t*, size_t, bool) override {}
    void Receive(const kx::VoiceHandler&) override {}

private:
    int32_t id_;
};

struct Side {
    kx::Network network;
    kx::VoiceChat chat;
    Side(int32_t id, kx::AudioSystem& audio) {
        network.SetVoiceTransport(std::make_unique<Quiet>(id));
        chat.Init(&network, &audio, false);
        chat.SetEnabled(true);
        chat.Update(0.02f);
    }
};

struct World {
    kx::AudioSystem audio;
    std::unique_ptr<Side> host, client;
    World() {
        setenv("KX_AUDIO_NULL", "1", 1);
        audio.Init();
        audio.BeginRecording(true, 1e9, 0.0f, 0.0f);
        host = std::make_unique<Side>(1, audio);
        client = std::make_unique<Side>(2, audio);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World;  // kept for the whole run: its streams are reused
    world->host->chat.OnMessage(2, data, size);
    world->client->chat.OnMessage(1, data, size);
    world->host->chat.Update(0.02f);
    world->client->chat.Update(0.02f);
    return 0;
}
