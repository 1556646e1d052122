#include "net/VoiceLoopback.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <vector>

namespace kx {

namespace {

constexpr int32_t kHostId = 1;
constexpr int32_t kPeerId = 2;
constexpr double kEchoDelay = 0.04;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

class VoiceLoopback : public VoiceTransport {
public:
    explicit VoiceLoopback(const glm::vec3& peer) : peer_(peer) {
        // The peer's listener state: voice on, no channel, no mutes, no listened channels.
        Queue({1, 1, 0, 0, 0}, 0.0);
    }
    bool IsActive() const override { return true; }
    bool IsConnected() const override { return true; }
    bool IsHost() const override { return true; }
    bool IsClient() const override { return false; }
    int32_t LocalId() const override { return kHostId; }
    std::vector<NetPlayer> Players(const NetPlayer& local) const override {
        NetPlayer peer;
        peer.id = kPeerId;
        peer.position = peer_;
        peer.name = "Echo";
        peer.position_valid = true;
        return {local, peer};
    }
    void Send(int32_t player, const uint8_t* bytes, size_t length, bool) override {
        if (player != kPeerId || length == 0) return;
        // Audio comes back as the peer's own talk, its sequence numbers kept; the host's
        // settings (kind 2) are taken and need no answer.
        if (bytes[0] == 0) Queue(std::vector<uint8_t>(bytes, bytes + length), kEchoDelay);
    }
    void Receive(const VoiceHandler& deliver) override {
        const double now = Now();
        while (!pending_.empty() && pending_.front().due <= now) {
            Pending next = std::move(pending_.front());
            pending_.pop_front();
            if (next.bytes.size() >= 3 && next.bytes[0] == 0) {
                next.bytes[1] = static_cast<uint8_t>(kPeerId & 0xFF);
                next.bytes[2] = static_cast<uint8_t>(kPeerId >> 8);
            }
            deliver(kPeerId, next.bytes.data(), next.bytes.size());
        }
    }

private:
    struct Pending {
        double due = 0.0;
        std::vector<uint8_t> bytes;
    };
    void Queue(std::vector<uint8_t> bytes, double delay) {
        // Bounded: a host that sends without ever updating loses the oldest echoes.
        if (pending_.size() >= 512) pending_.pop_front();
        pending_.push_back(Pending{Now() + delay, std::move(bytes)});
    }

    glm::vec3 peer_;
    std::deque<Pending> pending_;
};

} // namespace

std::unique_ptr<VoiceTransport> MakeVoiceLoopback(const glm::vec3& peer) { return std::make_unique<VoiceLoopback>(peer); }

std::optional<glm::vec3> ParseLoopbackPoint(const std::string& text) {
    float v[3];
    const char* at = text.c_str();
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        v[i] = std::strtof(at, &end);
        if (end == at || !std::isfinite(v[i])) return std::nullopt;
        at = end;
        while (*at == ' ') ++at;
        if (i < 2) {
            if (*at != ',') return std::nullopt;
            ++at;
        }
    }
    while (*at == ' ') ++at;
    if (*at != '\0') return std::nullopt;
    return glm::vec3(v[0], v[2], -v[1]);  // script (x, y, z) with z up is world (x, z, -y)
}

} // namespace kx
