#pragma once
// The bytes of motion: variable-length integers, zigzag differences, the quantised player and
// object records coded against a baseline, the rotation word, and the three binary packets that
// carry them (the host's snapshot, a client's state, a player's hands).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "net/Network.h"

namespace kx::net {

// ---- fixed fields and varints

void PutU8(std::vector<uint8_t>& out, uint8_t value);
void PutU16(std::vector<uint8_t>& out, uint16_t value);
void PutU32(std::vector<uint8_t>& out, uint32_t value);
void PutF32(std::vector<uint8_t>& out, float value);
void PutVarint(std::vector<uint8_t>& out, uint64_t value);
uint64_t ZigzagOf(int64_t difference);
int64_t UnzigzagOf(uint64_t coded);
void PutZigzag(std::vector<uint8_t>& out, int64_t difference);

// A cursor over a received packet. A read past the end clears `ok`; once clear, varints read 0.
struct ByteReader {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    size_t at = 0;
    bool ok = true;

    ByteReader(const uint8_t* b, size_t n) : bytes(b), length(n) {}
    size_t Left() const { return at <= length ? length - at : 0; }
    bool Has(size_t n);
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    float F32();
    uint64_t Varint();
    int64_t Zigzag() { return UnzigzagOf(Varint()); }
};

// ---- quantisation (every float is clamped before it is converted)

int32_t CentimetresOf(float metres);
uint16_t YawWordOf(float degrees);
float YawOfWord(uint16_t word);
uint16_t SpeedWordOf(float metres_per_second);
uint8_t LevelByteOf(float level);
int8_t PitchByteOf(float degrees);
int16_t VelocityWordOf(float per_second);
uint32_t PackRotation(const glm::quat& rotation);
glm::quat UnpackRotation(uint32_t word);

// Player flags and object flags.
constexpr uint8_t kOnGround = 1, kCrouching = 2, kNoPlayer = 4, kFlashlight = 8;
constexpr uint8_t kVisible = 1, kHasVelocity = 2;
constexpr float kStillSpeed = 0.005f;
uint8_t EpochOf(uint8_t flags);

Network::PlayerStateQ QuantisePlayer(const glm::vec3& position, float yaw, float speed, bool on_ground, float level,
                                     float pitch, bool crouching, uint32_t seat, uint8_t epoch, bool flashlight);
// Velocities go only when given and the linear or angular speed exceeds 0.005.
Network::ObjectStateQ QuantiseObject(const glm::vec3& position, const glm::quat& rotation, const glm::vec3* velocity,
                                     const glm::vec3* spin, bool visible, uint8_t epoch);

// ---- records

// A record coded against a baseline (null: all zeros) `age` ticks older.
void EncodePlayerRecord(std::vector<uint8_t>& out, uint32_t id, const Network::PlayerStateQ& state,
                        const Network::PlayerStateQ* baseline, uint32_t age);
void EncodeObjectRecord(std::vector<uint8_t>& out, uint32_t id, const Network::ObjectStateQ& state,
                        const Network::ObjectStateQ* baseline, uint32_t age);

// The last 40 decoded states of each id, each with its snapshot's tick.
template <typename State>
class KeptStates {
public:
    static constexpr size_t kKept = 40;
    const State* Find(uint32_t id, uint32_t tick) const {
        const auto found = kept_.find(id);
        if (found == kept_.end()) return nullptr;
        for (const auto& [t, state] : found->second)
            if (t == tick) return &state;
        return nullptr;
    }
    void Keep(uint32_t id, uint32_t tick, const State& state) {
        auto& list = kept_[id];
        list.emplace_back(tick, state);
        while (list.size() > kKept) list.pop_front();
    }
    void Clear() { kept_.clear(); }
    // The newest state kept for the id; null when none.
    const State* Newest(uint32_t id) const {
        const auto found = kept_.find(id);
        return found == kept_.end() || found->second.empty() ? nullptr : &found->second.back().second;
    }

private:
    std::map<uint32_t, std::deque<std::pair<uint32_t, State>>> kept_;
};

// ---- the snapshot (kind 2)

struct SnapshotHeader {
    uint32_t levelSeq = 0;
    float clock = 0.0f;
    uint32_t tick = 0;
};
std::vector<uint8_t> WriteSnapshotPacket(const SnapshotHeader& header, uint32_t players,
                                         const std::vector<uint8_t>& player_bytes, uint32_t objects,
                                         const std::vector<uint8_t>& object_bytes);
// The header after the kind byte; false when the packet is too short.
bool ReadSnapshotHeader(ByteReader& reader, SnapshotHeader& header);

// The records of one snapshot that decoded whole against a baseline the client holds.
struct DecodedSnapshot {
    std::vector<std::pair<uint32_t, Network::PlayerStateQ>> players;
    std::vector<std::pair<uint32_t, Network::ObjectStateQ>> objects;
};
// Reads the records after the header, keeping each accepted record as a future baseline.
DecodedSnapshot ReadSnapshotRecords(ByteReader& reader, uint32_t tick, KeptStates<Network::PlayerStateQ>& players,
                                    KeptStates<Network::ObjectStateQ>& objects);

// The client's acknowledgement of the snapshots it received: the newest tick and the mask of
// the 32 before it.
struct AckState {
    uint32_t newest = 0;
    uint32_t mask = 0;
    void Note(uint32_t tick);
    void Reset() { newest = mask = 0; }
};

// ---- the client's state (kind 1)

constexpr size_t kClientStateBytes = 45;
constexpr size_t kOwnedEntryBytes = 57;

// One object this client owns, as it tells the host.
struct OwnedEntry {
    uint32_t id = 0;
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    uint8_t flags = 0;   // bit 0 held by the owner's character, bits 4-7 the epoch
    glm::vec3 velocity{0.0f};
    glm::vec3 spin{0.0f};
};

std::vector<uint8_t> WriteClientState(float clock, const AckState& ack, const Network::LocalState& state,
                                      uint8_t epoch, const std::vector<OwnedEntry>& entries);

struct ClientStateRead {
    float clock = 0.0f;
    uint32_t ackTick = 0;
    uint32_t ackMask = 0;
    bool ackRead = false;        // the first 13 bytes were there
    bool fieldsRead = false;     // the player's fields were there
    bool playerValid = false;    // read, and every number finite
    glm::vec3 position{0.0f};
    float yaw = 0.0f;
    float speed = 0.0f;
    uint8_t flags = 0;
    uint8_t level = 0;
    float pitch = 0.0f;
    uint32_t seat = 0;
    std::vector<OwnedEntry> entries;   // those read whole and sound
};
// Another machine's word: a part whose numbers aren't finite is dropped, and so is an entry
// whose rotation is far from unit length.
ClientStateRead ReadClientState(const uint8_t* bytes, size_t length);

// ---- the hands (kind 5)

std::vector<uint8_t> WriteHandsPacket(int32_t sender, const glm::vec3& player_position,
                                      const Network::HandPose hands[2]);

} // namespace kx::net
