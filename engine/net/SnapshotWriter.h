#pragma once
// The host's choice of what each client hears: relevance, priority and the per-client byte
// limit of a snapshot pass, the records each client acknowledged as its baselines, and the short
// position histories the host keeps for looking back in time.
#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "net/Network.h"

namespace kx::net {

// One record a client was sent in one snapshot.
struct SentSnapshot {
    uint32_t tick = 0;
    std::vector<std::pair<uint32_t, Network::ObjectStateQ>> objects;
    std::vector<std::pair<uint32_t, Network::PlayerStateQ>> players;
};

// What the host keeps for each client.
struct SnapshotClient {
    static constexpr size_t kHistory = 32;
    std::unordered_map<uint32_t, std::pair<uint32_t, Network::PlayerStateQ>> player_baselines;
    std::unordered_map<uint32_t, std::pair<uint32_t, Network::ObjectStateQ>> object_baselines;
    std::unordered_map<uint32_t, uint32_t> player_last_sent;
    std::unordered_map<uint32_t, uint32_t> object_last_sent;
    std::deque<SentSnapshot> history;
    uint32_t last_ack = 0;

    // The client acknowledged tick `a` and the 32 before it in `mask`.
    void ApplyAck(uint32_t a, uint32_t mask);
};

// The players and objects of one pass, read and quantised once for every client.
struct PassPlayer {
    uint32_t id = 0;
    Network::PlayerStateQ state;
    glm::vec3 position{0.0f};
};
struct PassObject {
    uint32_t id = 0;
    Network::ObjectStateQ state;
    glm::vec3 position{0.0f};
    int32_t owner = 1;
    bool as_first_seen = false;   // the state every machine loaded (set by the pass, once)
};
struct SnapshotPass {
    uint32_t tick = 0;
    uint32_t level_seq = 0;
    float clock = 0.0f;
    int32_t limit = 200;        // bytes per client
    float relevancy = 300.0f;
    std::vector<PassPlayer> players;
    std::vector<PassObject> objects;
    const std::map<uint32_t, Network::ObjectStateQ>* first_seen = nullptr;
};

// The client a pass writes for: its id and, once known, where its player stands.
struct PassClient {
    int32_t id = 0;
    bool position_known = false;
    glm::vec3 position{0.0f};
};

// One possible record of one pass for one client, with the client's baseline for it (null:
// none), found once while choosing.
struct SnapshotCandidate {
    bool player = false;
    size_t index = 0;
    float priority = 0.0f;
    const void* baseline = nullptr;
};

// Marks the pass's objects whose state is their first-seen one (once a pass, for every client).
void MarkFirstSeen(SnapshotPass& pass);

// L = max(budget / 20, 200), in integer division.
int32_t SnapshotByteLimit(int32_t budget);

// Writes one pass for one client. The packet, or empty when nothing goes (an empty pass off the
// ticks divisible by 20); `entries` and `skipped` count what was accepted and left out.
class ClientSnapshotWriter {
public:
    ClientSnapshotWriter(SnapshotClient& tables, const SnapshotPass& pass, const PassClient& client)
        : tables_(tables), pass_(pass), client_(client) {}
    std::vector<uint8_t> Write();
    int32_t entries = 0;
    int32_t skipped = 0;

private:
    float DistanceTo(const glm::vec3& at) const;
    void PlayerCandidates();
    void ObjectCandidates();
    void SortCandidates();
    void EncodeCandidates();
    bool Accept(size_t length);
    void EncodePlayer(const SnapshotCandidate& c);
    void EncodeObject(const SnapshotCandidate& c);
    std::vector<uint8_t> Packet();

    SnapshotClient& tables_;
    const SnapshotPass& pass_;
    PassClient client_;
    std::vector<SnapshotCandidate> candidates_;
    std::vector<uint8_t> players_, objects_;
    uint32_t player_count_ = 0, object_count_ = 0;
    size_t size_ = 24;
    SentSnapshot sent_;
};

// A short list of timed positions, stretched over unchanged stretches.
class PositionHistory {
public:
    static constexpr double kKeep = 1.25;
    void Push(const Network::HistorySample& s);
    static bool SameState(const Network::HistorySample& a, const Network::HistorySample& b);
    // The sample at time t: the oldest or newest at or beyond the ends, else the two around t
    // interpolated (the yaw the shorter way, crouching from the nearer one); false when empty.
    bool Sample(double t, Network::HistorySample& out) const;
    const std::vector<Network::HistorySample>& Samples() const { return samples_; }

private:
    // About 75 samples: a vector keeps the look-ups' search in one block, and dropping the
    // oldest moves no more than that.
    std::vector<Network::HistorySample> samples_;
};

} // namespace kx::net
