#pragma once
// The bytes of motion: variable-length integers, zigzag differences, the quantised player and
// object records coded against a baseline, the rotation word, and the three binary packets that
// carry them (the host's snapshot, a client's state, a player's hands).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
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
inline uint64_t ZigzagOf(int64_t d) { return (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63); }
inline int64_t UnzigzagOf(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1)); }
void PutZigzag(std::vector<uint8_t>& out, int64_t difference);

// A cursor over a received packet. A read past the end clears `ok`; once clear, varints read 0.
struct ByteReader {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    size_t at = 0;
    bool ok = true;

    ByteReader(const uint8_t* b, size_t n) : bytes(b), length(n) {}
    size_t Left() const { return at <= length ? length - at : 0; }
    bool Has(size_t n) {
        if (ok && n <= Left()) return true;
        ok = false;
        return false;
    }
    uint8_t U8() { return Has(1) ? bytes[at++] : 0; }
    uint16_t U16();
    uint32_t U32();
    float F32();
    // In the header: a snapshot's records are mostly varints, read in the records' loop.
    uint64_t Varint() {
        if (!ok) return 0;
        uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            if (!Has(1)) return 0;
            const uint8_t b = bytes[at++];
            const uint64_t group = b & 0x7F;
            if (shift == 63 && (group > 1 || (b & 0x80))) {
                ok = false;   // a 64th bit would be passed
                return value;
            }
            value |= group << shift;
            if (!(b & 0x80)) return value;
        }
    }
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

// Values by 32-bit id in one open-addressed table (linear probing, at most half full): a look-up
// reads one or two neighbouring places instead of walking a tree's scattered nodes.
template <typename Value>
class IdTable {
public:
    Value* Find(uint32_t id) { return const_cast<Value*>(static_cast<const IdTable&>(*this).Find(id)); }
    const Value* Find(uint32_t id) const {
        if (places_.empty()) return nullptr;
        const size_t mask = places_.size() - 1;
        for (size_t at = Hash(id) & mask;; at = (at + 1) & mask) {
            if (!places_[at].used) return nullptr;
            if (places_[at].id == id) return &places_[at].value;
        }
    }
    // The id's value, a fresh one when it had none. Valid until the next Insert or Clear.
    Value& Insert(uint32_t id) {
        if (Value* found = Find(id)) return *found;
        if ((used_ + 1) * 2 > places_.size()) Grow();
        ++used_;
        return Place(id, Value{});
    }
    void Clear() {
        places_.clear();
        used_ = 0;
    }
    // Asks memory for the place a look-up of the id starts at.
    void Prefetch(uint32_t id) const {
        if (!places_.empty()) __builtin_prefetch(&places_[Hash(id) & (places_.size() - 1)]);
    }

private:
    struct Slot {
        uint32_t id = 0;
        bool used = false;
        Value value{};
    };

    // Ids come in runs (players 2, 3, 4, ...; a level's objects), and a snapshot names them in
    // order. So each run of 64 ids keeps its order in 64 neighbouring places, and a snapshot's
    // look-ups read the table from one end to the other, which the processor fetches ahead. The
    // run's number, multiplied by the golden ratio's odd word with its high half folded into the
    // low bits, says where its places lie and where in them it starts, so that ids 64 apart
    // don't all start in one place.
    static size_t Hash(uint32_t id) {
        uint32_t run = (id >> 6) * 2654435761u;
        run ^= run >> 16;
        return static_cast<size_t>((run & ~63u) | ((id + run) & 63u));
    }

    Value& Place(uint32_t id, Value value) {
        const size_t mask = places_.size() - 1;
        size_t at = Hash(id) & mask;
        while (places_[at].used) at = (at + 1) & mask;
        places_[at] = Slot{id, true, std::move(value)};
        return places_[at].value;
    }

    // Doubles the table and places every id again.
    void Grow() {
        std::vector<Slot> old = std::move(places_);
        places_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
        for (Slot& slot : old)
            if (slot.used) Place(slot.id, std::move(slot.value));
    }

    std::vector<Slot> places_;
    size_t used_ = 0;
};

// The last 40 decoded states of each id, each with its snapshot's tick. A client looks a
// baseline up for every record of every snapshot, each time in memory that other players'
// records (and, with many bots in one process, other networks') have since pushed out of the
// cache. So each id's ring is described in a small table that a snapshot's records keep in the
// cache, each tick sits beside its state, and while an id's ticks rise (as they do unless
// snapshots arrive out of order) a look-up reads back from the newest.
//
// The rings are stored place by place: place i of every ring lies in one row, side by side, and
// a new ring starts at the place the last state went to. While a snapshot names every id (as it
// does unless some were left out), all rings move on together, so its baselines are one stretch
// of a row and its new states the stretch of the next: memory read in order, which the
// processor fetches ahead, instead of a line here and there for each id.
template <typename State>
class KeptStates {
public:
    static constexpr size_t kKept = 40;
    // The oldest state kept for the id at that tick; null when none. Valid until the next Keep.
    const State* Find(uint32_t id, uint32_t tick) const {
        const Head* head = heads_.Find(id);
        return head ? FindIn(*head, tick) : nullptr;
    }
    void Keep(uint32_t id, uint32_t tick, const State& state) {
        Head& head = heads_.Insert(id);
        if (head.ring == kNoRing) {
            if (rings_ == width_) Widen();
            head.ring = rings_++;
            head.first = next_place_;
        }
        Push(head, tick, state);
    }
    void Clear() {
        heads_.Clear();
        rows_.clear();
        rings_ = width_ = 0;
        next_place_ = 0;
    }
    // How many ids have a state kept.
    size_t Ids() const { return rings_; }
    // Asks memory for the id's description, then (once that is in) for where its state at the
    // tick and its next state lie, so that a snapshot's look-ups wait on memory together.
    void PrefetchHead(uint32_t id) const { heads_.Prefetch(id); }
    void PrefetchStates(uint32_t id, uint32_t tick) const {
        const Head* head = heads_.Find(id);
        if (!head || head->count == 0) return;
        const uint32_t back = tick > head->newest_tick ? 0 : std::min(head->count - 1, head->newest_tick - tick);
        __builtin_prefetch(&At(head->ring, (head->first + head->count - 1 - back) % kKept));
        __builtin_prefetch(&At(head->ring, (head->first + head->count) % kKept));
    }
    // The newest state kept for the id; null when none.
    const State* Newest(uint32_t id) const {
        const Head* head = heads_.Find(id);
        return head && head->count > 0 ? &At(head->ring, NewestAt(*head)).state : nullptr;
    }

private:
    static constexpr uint32_t kNoRing = 0xFFFFFFFFu;
    static constexpr uint32_t kFirstWidth = 64;

    struct Entry {
        uint32_t tick = 0;
        State state{};
    };

    // One id's ring: which one it is, its states in the order kept, the oldest at place
    // `first`. Bit i of `disorder` is set when the tick at place i isn't above the one kept
    // before it.
    struct Head {
        uint32_t ring = kNoRing;
        uint32_t count = 0;
        uint32_t first = 0;
        uint32_t newest_tick = 0;
        uint64_t disorder = 0;
    };

    const Entry& At(uint32_t ring, uint32_t place) const { return rows_[size_t{place} * width_ + ring]; }
    Entry& At(uint32_t ring, uint32_t place) { return rows_[size_t{place} * width_ + ring]; }

    static uint32_t NewestAt(const Head& head) { return (head.first + head.count - 1) % kKept; }

    const State* FindIn(const Head& head, uint32_t tick) const {
        if (head.count == 0) return nullptr;
        if (head.disorder != 0) return FindOldestFirst(head, tick);
        // Rising ticks: the one asked for, if kept, lies at most newest_tick - tick places back.
        if (tick > head.newest_tick) return nullptr;
        const uint32_t back = std::min(head.count - 1, head.newest_tick - tick);
        for (uint32_t k = 0; k <= back; ++k) {
            const Entry& e = At(head.ring, (head.first + head.count - 1 - k) % kKept);
            if (e.tick == tick) return &e.state;
            if (e.tick < tick) return nullptr;
        }
        return nullptr;
    }

    const State* FindOldestFirst(const Head& head, uint32_t tick) const {
        for (uint32_t i = 0; i < head.count; ++i) {
            const Entry& e = At(head.ring, (head.first + i) % kKept);
            if (e.tick == tick) return &e.state;
        }
        return nullptr;
    }

    void Push(Head& head, uint32_t tick, const State& state) {
        const uint32_t at = (head.first + head.count) % kKept;
        const bool falls = head.count > 0 && tick <= head.newest_tick;
        At(head.ring, at) = Entry{tick, state};
        next_place_ = (at + 1) % kKept;
        head.disorder = (head.disorder & ~(uint64_t{1} << at)) | (uint64_t{falls} << at);
        head.newest_tick = tick;
        if (head.count < kKept) {
            ++head.count;
            return;
        }
        // The oldest went; the new oldest has nothing before it to be out of order with.
        head.first = (head.first + 1) % kKept;
        head.disorder &= ~(uint64_t{1} << head.first);
    }

    // Room for twice the rings, each row's entries moved to the start of its wider row.
    void Widen() {
        const uint32_t wider = std::max(kFirstWidth, width_ * 2);
        std::vector<Entry> rows(size_t{wider} * kKept);
        for (size_t place = 0; place < kKept; ++place)
            std::copy_n(rows_.begin() + static_cast<std::ptrdiff_t>(place * width_), width_,
                        rows.begin() + static_cast<std::ptrdiff_t>(place * wider));
        rows_ = std::move(rows);
        width_ = wider;
    }

    IdTable<Head> heads_;
    std::vector<Entry> rows_;   // kKept rows of width_ entries
    uint32_t rings_ = 0;
    uint32_t width_ = 0;
    uint32_t next_place_ = 0;    // the place after the last state kept, where a new ring starts
};

// ---- the snapshot (kind 2)

struct SnapshotHeader {
    uint32_t level_seq = 0;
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
// The same into `decoded`, emptied first, whose memory is used again.
void ReadSnapshotRecords(ByteReader& reader, uint32_t tick, KeptStates<Network::PlayerStateQ>& players,
                         KeptStates<Network::ObjectStateQ>& objects, DecodedSnapshot& decoded);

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
    uint32_t ack_tick = 0;
    uint32_t ack_mask = 0;
    bool ack_read = false;        // the first 13 bytes were there
    bool fields_read = false;     // the player's fields were there
    bool player_valid = false;    // read, and every number finite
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
