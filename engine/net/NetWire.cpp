// The network's wire: the packets' kinds and channels, the JSON envelope, the receive dispatch,
// the hands relay, the simulated lag and the voice transport.
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>

#include "base/Log.h"
#include "net/NetworkImpl.h"

namespace kx {

namespace net {

namespace {

// The length of the UTF-8 sequence that starts with the byte, 0 when it can't start one.
size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether the n bytes at `at` form one well-formed UTF-8 character (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool WellFormed(const unsigned char* at, size_t n) {
    for (size_t i = 1; i < n; ++i)
        if ((at[i] & 0xC0) != 0x80) return false;
    if (n == 3 && at[0] == 0xE0 && at[1] < 0xA0) return false;
    if (n == 3 && at[0] == 0xED && at[1] > 0x9F) return false;
    if (n == 4 && at[0] == 0xF0 && at[1] < 0x90) return false;
    if (n == 4 && at[0] == 0xF4 && at[1] > 0x8F) return false;
    return true;
}

int16_t ReadI16(const uint8_t* at) { return static_cast<int16_t>(at[0] | (at[1] << 8)); }

// A reader that never reads past the end: what is missing reads as zero and marks it short.
struct Reader {
    const uint8_t* bytes;
    size_t length;
    size_t at = 0;
    bool ok = true;
    bool Has(size_t n) {
        if (at + n <= length) return true;
        ok = false;
        return false;
    }
    uint8_t U8() { return Has(1) ? bytes[at++] : 0; }
    int8_t S8() { return static_cast<int8_t>(U8()); }
    int16_t S16() {
        if (!Has(2)) return 0;
        const int16_t v = ReadI16(bytes + at);
        at += 2;
        return v;
    }
    uint16_t U16() { return static_cast<uint16_t>(S16()); }
};

glm::vec3 ReadDirection(Reader& r) {
    glm::vec3 d;
    for (int i = 0; i < 3; ++i) d[i] = r.S8() / 127.0f;
    return d;
}

Network::HandPose ReadHand(Reader& r, const glm::vec3& base) {
    Network::HandPose hand;
    hand.present = true;
    for (int i = 0; i < 3; ++i) hand.position[i] = base[i] + r.S16() / 100.0f;
    const glm::vec3 forward = ReadDirection(r);
    const glm::vec3 up = ReadDirection(r);
    if (glm::length(forward) > 0.1f) hand.forward = glm::normalize(forward);
    if (glm::length(up) > 0.1f) hand.up = glm::normalize(up);
    return hand;
}

void PutDouble(std::vector<uint8_t>& out, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

double GetDouble(const uint8_t* at) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= uint64_t(at[i]) << (8 * i);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

std::string CleanPeerText(const std::string& text, size_t limit) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        size_t n = SequenceLength(bytes[i]);
        const bool good = n > 0 && i + n <= text.size() && WellFormed(bytes + i, n);
        const char* piece = good ? text.data() + i : kReplacement;
        const size_t size = good ? n : 3;
        if (out.size() + size > limit) break;
        out.append(piece, size);
        i += good ? n : 1;
    }
    return out;
}

HandsRead ReadHands(const uint8_t* bytes, size_t length, const glm::vec3& base) {
    HandsRead read;
    Reader r{bytes, length};
    r.U8();   // the kind
    read.sender = r.U16();
    const uint8_t mask = r.U8();
    for (int h = 0; h < 2; ++h)
        if (mask & (1u << h)) read.hands[h] = ReadHand(r, base);
    read.ok = r.ok;
    if (!read.ok) read = HandsRead{0, {}, false};
    return read;
}

bool ReadTimeSync(const uint8_t* bytes, size_t length, TimeSync& out) {
    if (length < kTimeSyncBytes) return false;
    out.reply = bytes[1] != 0;
    out.t1 = GetDouble(bytes + 2);
    out.t2 = GetDouble(bytes + 10);
    return true;
}

std::vector<uint8_t> WriteTimeSync(const TimeSync& sync) {
    std::vector<uint8_t> out{kTimeSync, static_cast<uint8_t>(sync.reply ? 1 : 0)};
    PutDouble(out, sync.t1);
    PutDouble(out, sync.t2);
    return out;
}

} // namespace net

// ---- sends

void Network::Impl::CountSent(ENetPeer* peer, size_t length) {
    bytes_out += static_cast<double>(length);
    if (!hosting) return;
    const auto remote = remotes.find(static_cast<int32_t>(reinterpret_cast<intptr_t>(peer->data)));
    if (remote != remotes.end() && remote->second.peer == peer) remote->second.bytes_sent += static_cast<double>(length);
}

bool Network::Impl::SendTo(ENetPeer* peer, const nlohmann::json& message, bool unreliable) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!host || !peer) return false;
    std::string text;
    try {
        text = message.dump();
    } catch (const nlohmann::json::exception& e) {
        if (!serialise_warned) {
            serialise_warned = true;
            Log(LogLevel::Warn, "Multiplayer: a message couldn't be written (%s); it was dropped", e.what());
        }
        return false;
    }
    const size_t length = text.size() + 1;
    const bool unsequenced = unreliable && length <= net::kUnsequencedLimit;
    ENetPacket* packet = enet_packet_create(nullptr, length, unsequenced ? ENET_PACKET_FLAG_UNSEQUENCED
                                                                         : ENET_PACKET_FLAG_RELIABLE);
    if (!packet) return false;
    packet->data[0] = net::kJson;
    std::memcpy(packet->data + 1, text.data(), text.size());
    CountSent(peer, length);
    if (enet_peer_send(peer, unsequenced ? 1 : 0, packet) != 0) {
        enet_packet_destroy(packet);
        return false;
    }
    return true;
}

void Network::Impl::SendToAll(const nlohmann::json& message, int32_t excluded) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (auto& [id, remote] : remotes)
        if (remote.peer && id != excluded) SendTo(remote.peer, message);
}

void Network::Impl::SendBinary(ENetPeer* peer, const std::vector<uint8_t>& bytes, uint32_t flags, uint8_t channel) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!host || !peer || bytes.empty()) return;
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), flags);
    if (!packet) return;
    CountSent(peer, bytes.size());
    if (enet_peer_send(peer, channel, packet) != 0) enet_packet_destroy(packet);
}

void Network::Impl::SendVoice(int32_t player, const uint8_t* bytes, size_t length, bool reliable) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!host || length == 0 || !bytes) return;
    ENetPeer* target = nullptr;
    if (hosting) {
        const auto found = remotes.find(player);
        target = found != remotes.end() ? found->second.peer : nullptr;
    } else if (connected) {
        target = host_peer;
    }
    if (!target) return;
    std::vector<uint8_t> packet(length + 1);
    packet[0] = net::kVoice;
    std::memcpy(packet.data() + 1, bytes, length);
    SendBinary(target, packet, reliable ? ENET_PACKET_FLAG_RELIABLE : 0, reliable ? 0 : 2);
}

ENetPeer* Network::Impl::PeerOf(int32_t from) const {
    if (!hosting) return host_peer;
    const auto found = remotes.find(from);
    return found != remotes.end() ? found->second.peer : nullptr;
}

// ---- receiving

void Network::Impl::Receive(int32_t from, const uint8_t* bytes, size_t length) {
    bytes_in += static_cast<double>(length);
    if (lag <= 0.0f) {
        Dispatch(from, bytes, length);
        return;
    }
    if (lag_queue.size() >= net::kLagQueueLimit) {
        if (!lag_drop_reported) {
            lag_drop_reported = true;
            Log(LogLevel::Warn, "Multiplayer: the simulated lag holds %zu packets; later ones are dropped until it drains",
                net::kLagQueueLimit);
        }
        return;
    }
    lag_queue.push_back({clock + lag, from, std::vector<uint8_t>(bytes, bytes + length)});
}

void Network::Impl::Dispatch(int32_t from, const uint8_t* bytes, size_t length) {
    if (length == 0) return;
    switch (bytes[0]) {
    case net::kTimeSync:
        HandleTimeSync(PeerOf(from), bytes, length, net::SteadySeconds());
        return;
    case net::kHands:
        RelayHands(from, bytes, length);
        return;
    case net::kJson: {
        nlohmann::json message = net::ParsePeerJson(reinterpret_cast<const char*>(bytes + 1), length - 1);
        if (message.is_object()) HandleMessage(from, std::move(message));
        return;
    }
    case net::kVoice: {
        const bool known = hosting ? remotes.count(from) != 0 : connected;
        if (!voice_handler || length <= 1 || !known) return;
        const VoiceHandler handler = voice_handler;   // the handler may replace itself
        handler(from, bytes + 1, length - 1);
        return;
    }
    default:
        ReadSnapshot(from, bytes, length);
    }
}

void Network::Impl::ReleaseDueLag() {
    while (host && !lag_queue.empty() && lag_queue.front().due <= clock) {
        const Delayed next = std::move(lag_queue.front());
        lag_queue.pop_front();
        Dispatch(next.from, next.bytes.data(), next.bytes.size());
        if (host_protocol != 0) {
            VersionMismatch();
            return;
        }
    }
    if (lag_queue.empty()) lag_drop_reported = false;
}

void Network::Impl::RelayHands(int32_t from, const uint8_t* bytes, size_t length) {
    if (hosting) {
        const auto sender = remotes.find(from);
        if (sender == remotes.end()) return;
        const net::HandsRead read = net::ReadHands(bytes, length, sender->second.position);
        if (!read.ok) return;
        Remote& r = sender->second;
        r.hands[0] = read.hands[0];
        r.hands[1] = read.hands[1];
        r.hands_at = net::SteadySeconds();
        std::vector<uint8_t> copy(bytes, bytes + length);
        copy[1] = static_cast<uint8_t>(from & 0xFF);
        copy[2] = static_cast<uint8_t>((from >> 8) & 0xFF);
        for (auto& [id, other] : remotes) {
            if (id == from || !other.peer) continue;
            if (other.position_known && glm::distance(other.position, r.position) > relevancy) continue;
            SendBinary(other.peer, copy, 0, 1);
        }
        return;
    }
    const int32_t sender = length >= 3 ? (bytes[1] | (bytes[2] << 8)) : 0;
    const auto found = remotes.find(sender);
    if (sender == local_id || found == remotes.end()) return;
    const net::HandsRead read = net::ReadHands(bytes, length, found->second.position);
    if (!read.ok) return;
    found->second.hands[0] = read.hands[0];
    found->second.hands[1] = read.hands[1];
    found->second.hands_at = net::SteadySeconds();
}

} // namespace kx
