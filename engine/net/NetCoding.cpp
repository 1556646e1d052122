// The binary coding of motion: fields, varints, quantised records and the three packets.
#include "net/NetCoding.h"

#include "net/NetworkImpl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>

namespace kx::net {

namespace {

// In centimetres this is 2,000,000,000, just inside the 2,147,483,647 that an int32_t holds.
constexpr double kMaxMetres = 2.0e7;
// The square root of 2. Beside a larger one, a component of a unit quaternion is at most 1/sqrt(2)
// in size, so this factor stretches it to the full range of -1 to 1.
constexpr float kRotationScale = 1.4142135f;

// NaN and the infinities read as 0, so that no conversion below meets them.
double Sound(double value) { return std::isfinite(value) ? value : 0.0; }

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Differences are taken in 64 bits, where two values of these field types can't overflow, whatever
// their signs.
int64_t Widened(int32_t v) { return v; }
int64_t Widened(uint32_t v) { return v; }
int64_t Widened(uint16_t v) { return v; }
int64_t Widened(int16_t v) { return v; }

// The base plus a decoded difference, in the field's own width, wrapping.
template <typename Field>
Field AddInWidth(Field base, int64_t difference) {
    using Unsigned = std::make_unsigned_t<Field>;
    // The sum is made in the unsigned type because signed overflow is undefined. A 16-bit base of
    // 65530 plus 10 gives 4, so a yaw may cross the full turn.
    return static_cast<Field>(static_cast<Unsigned>(static_cast<Unsigned>(base) + static_cast<Unsigned>(difference)));
}

template <typename Field>
void PutDifference(std::vector<uint8_t>& out, Field now, Field base) {
    PutZigzag(out, Widened(now) - Widened(base));
}

int8_t DirectionByteOf(float c) {
    // Scaling by 127 keeps the range symmetric: -1 becomes -127 and 1 becomes 127.
    return static_cast<int8_t>(std::round(std::clamp(Sound(c), -1.0, 1.0) * 127.0));
}

int16_t HandOffsetOf(float metres) {
    // Centimetres cut towards zero, so 0.256 m gives 25. The clamp at 320 m keeps the result
    // inside 16 bits.
    return static_cast<int16_t>(std::trunc(std::clamp(Sound(metres) * 100.0, -32000.0, 32000.0)));
}

// The index order x, y, z, w is part of the packed format: PackRotation and UnpackRotation both
// count in it, although glm's constructor takes w first.
float Component(const glm::quat& q, int i) { return i == 0 ? q.x : i == 1 ? q.y : i == 2 ? q.z : q.w; }

glm::quat Normalised(const glm::quat& q) {
    const float length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // A zero, NaN or infinite length can't be divided by and yields the identity rotation.
    if (!(length > 0.0f) || !std::isfinite(length)) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    return glm::quat(q.w / length, q.x / length, q.y / length, q.z / length);
}

int LargestComponent(const glm::quat& q) {
    int k = 0;
    // Only a strictly larger component takes over, so of equal ones the first is chosen.
    for (int i = 1; i < 4; ++i)
        if (std::fabs(Component(q, i)) > std::fabs(Component(q, k))) k = i;
    return k;
}

// A record as it stands in the packet, before its baseline is applied. d holds the differences of
// x, y, z, yaw and speed, in that order.
struct PlayerRecordRead {
    uint32_t id = 0;
    bool baseline = false;
    uint32_t age = 0;
    int64_t d[5] = {};
    uint8_t flags = 0, level = 0;
    int8_t pitch = 0;
    uint32_t seat = 0;
};

struct ObjectRecordRead {
    uint32_t id = 0;
    bool baseline = false;
    uint32_t age = 0;
    // Differences of x, y, z and the packed rotation word.
    int64_t d[4] = {};
    uint8_t flags = 0;
    int64_t v[6] = {};   // vx, wx, vy, wy, vz, wz
};

// Takes the fields in the order in which EncodePlayerRecord puts them, so the two have to change
// together. It doesn't report truncated input itself; the caller checks r.ok before using the
// result.
PlayerRecordRead ReadPlayerRecord(ByteReader& r) {
    PlayerRecordRead read;
    read.id = static_cast<uint32_t>(r.Varint());
    read.baseline = r.U8() != 0;
    // The age is in the packet only when a baseline is named, and reading it without one would
    // shift the fields after it.
    if (read.baseline) read.age = static_cast<uint32_t>(r.Varint());
    for (int64_t& d : read.d) d = r.Zigzag();
    read.flags = r.U8();
    read.level = r.U8();
    read.pitch = static_cast<int8_t>(r.U8());
    read.seat = static_cast<uint32_t>(r.Varint());
    return read;
}

Network::PlayerStateQ ApplyPlayerRecord(const PlayerRecordRead& read, const Network::PlayerStateQ& base) {
    Network::PlayerStateQ s;
    s.x = AddInWidth(base.x, read.d[0]);
    s.y = AddInWidth(base.y, read.d[1]);
    s.z = AddInWidth(base.z, read.d[2]);
    s.yaw = AddInWidth(base.yaw, read.d[3]);
    s.speed = AddInWidth(base.speed, read.d[4]);
    // From here on the fields are sent whole, so they are copied and the baseline has no part in
    // them.
    s.flags = read.flags;
    s.level = read.level;
    s.pitch = read.pitch;
    s.seat = read.seat;
    return s;
}

ObjectRecordRead ReadObjectRecord(ByteReader& r) {
    ObjectRecordRead read;
    read.id = static_cast<uint32_t>(r.Varint());
    read.baseline = r.U8() != 0;
    if (read.baseline) read.age = static_cast<uint32_t>(r.Varint());
    for (int64_t& d : read.d) d = r.Zigzag();
    read.flags = r.U8();
    // The flag just read decides whether six velocity differences follow, which is the same test
    // EncodeObjectRecord makes.
    if (read.flags & kHasVelocity)
        for (int64_t& v : read.v) v = r.Zigzag();
    return read;
}

Network::ObjectStateQ ApplyObjectRecord(const ObjectRecordRead& read, const Network::ObjectStateQ& base) {
    Network::ObjectStateQ s;
    s.x = AddInWidth(base.x, read.d[0]);
    s.y = AddInWidth(base.y, read.d[1]);
    s.z = AddInWidth(base.z, read.d[2]);
    s.rotation = AddInWidth(base.rotation, read.d[3]);
    s.flags = read.flags;
    // Without the flag the velocities keep their initial values and don't inherit the baseline's,
    // so an object that stops doesn't go on with its old speed.
    if (read.flags & kHasVelocity) {
        s.vx = AddInWidth(base.vx, read.v[0]);
        s.wx = AddInWidth(base.wx, read.v[1]);
        s.vy = AddInWidth(base.vy, read.v[2]);
        s.wy = AddInWidth(base.wy, read.v[3]);
        s.vz = AddInWidth(base.vz, read.v[4]);
        s.wz = AddInWidth(base.wz, read.v[5]);
    }
    return s;
}

// The baseline a record names: zeros without one, the kept state with one, null when the
// client doesn't hold it.
template <typename State>
const State* BaselineOf(bool has, uint32_t id, uint32_t tick, uint32_t age, const KeptStates<State>& kept) {
    static const State kZero{};
    // A record in tick 500 with age 12 asks for the state kept at tick 488.
    return has ? kept.Find(id, tick - age) : &kZero;
}

// A count that the bytes left can't hold (each record takes at least 5) stops the reading.
bool CountFits(ByteReader& r, uint64_t count) {
    // Dividing the bytes left avoids the overflow that a huge count times 5 could cause. With 100
    // bytes left, 20 records pass and 21 don't.
    if (r.ok && count > r.Left() / 5) r.ok = false;
    return r.ok;
}

void PutVec3(std::vector<uint8_t>& out, const glm::vec3& v) {
    for (int i = 0; i < 3; ++i) PutF32(out, v[i]);
}

glm::vec3 ReadVec3(ByteReader& r) {
    glm::vec3 v;
    for (int i = 0; i < 3; ++i) v[i] = r.F32();
    return v;
}

uint8_t PlayerFlagsOf(const Network::LocalState& state, uint8_t epoch) {
    // The upper four bits carry the epoch modulo 16, so 18 travels as 2 and EpochOf reads 2.
    uint8_t flags = static_cast<uint8_t>((epoch & 0x0F) << 4);
    if (state.on_ground) flags |= kOnGround;
    if (state.crouching) flags |= kCrouching;
    // This bit is the inverse of its field: it is set when there's no player.
    if (!state.present) flags |= kNoPlayer;
    if (state.flashlight) flags |= kFlashlight;
    return flags;
}

// Each field is read in a statement of its own, because the order of evaluation of function
// arguments isn't fixed and the bytes have to be taken in WriteClientState's order.
OwnedEntry ReadOwnedEntry(ByteReader& r) {
    OwnedEntry e;
    e.id = r.U32();
    e.position = ReadVec3(r);
    e.rotation.x = r.F32();
    e.rotation.y = r.F32();
    e.rotation.z = r.F32();
    e.rotation.w = r.F32();
    e.flags = r.U8();
    e.velocity = ReadVec3(r);
    e.spin = ReadVec3(r);
    return e;
}

// The rotation may be off unit length by a factor of two, which PackRotation's normalising can
// absorb. Near zero it would hold no usable direction, so such an entry is refused.
bool SoundEntry(const OwnedEntry& e) {
    const glm::quat& q = e.rotation;
    const float length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return Finite(e.position) && Finite(e.velocity) && Finite(e.spin) && std::isfinite(length) && length >= 0.5f &&
           length <= 2.0f;
}

} // namespace

// ---- fields

void PutU8(std::vector<uint8_t>& out, uint8_t value) { out.push_back(value); }

// Low byte first whatever the machine's own order: 0x1234 goes out as 34 12, which U16 puts
// together again.
void PutU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutF32(std::vector<uint8_t>& out, float value) {
    // The bits are copied by memcpy, since reading a float through an integer pointer would break
    // the aliasing rules.
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    PutU32(out, bits);
}

// Seven bits to a byte, lowest first, with the top bit set while more follow. 300 becomes AC 02,
// and 0 still takes one byte.
void PutVarint(std::vector<uint8_t>& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

void PutZigzag(std::vector<uint8_t>& out, int64_t difference) { PutVarint(out, ZigzagOf(difference)); }

uint16_t ByteReader::U16() {
    // When too few bytes are left the value is 0 and the position doesn't move.
    if (!Has(2)) return 0;
    const uint16_t v = static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    at += 2;
    return v;
}

uint32_t ByteReader::U32() {
    if (!Has(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(bytes[at + i]) << (8 * i);
    at += 4;
    return v;
}

float ByteReader::F32() {
    // Input that is too short gives the bits 0 and so reads as 0.0.
    const uint32_t bits = U32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// ---- quantisation

int32_t CentimetresOf(float metres) {
    // Rounds to the nearest centimetre after the clamp, so the conversion to int32_t stays in
    // range.
    return static_cast<int32_t>(std::round(std::clamp(Sound(metres), -kMaxMetres, kMaxMetres) * 100.0));
}

uint16_t YawWordOf(float degrees) {
    const double turned = std::fmod(Sound(degrees), 360.0);
    // The mask wraps both ends of the turn. -90 degrees gives -16384, which becomes 49152 and
    // reads back as 270; 359.999 rounds up to 65536 and becomes 0.
    return static_cast<uint16_t>(static_cast<int32_t>(std::round(turned / 360.0 * 65536.0)) & 0xFFFF);
}

float YawOfWord(uint16_t word) { return static_cast<float>(word * (360.0 / 65536.0)); }

// Hundredths, cut and not rounded: 1.239 gives 123. Negative speeds become 0, and the top is
// 655.35.
uint16_t SpeedWordOf(float mps) { return static_cast<uint16_t>(std::clamp(Sound(mps) * 100.0, 0.0, 65535.0)); }

// The fraction is cut, so 0.5 gives 127 and only a full level reaches 255.
uint8_t LevelByteOf(float level) { return static_cast<uint8_t>(std::clamp(Sound(level), 0.0, 1.0) * 255.0); }

// Whole degrees, cut towards zero, so -12.7 becomes -12.
int8_t PitchByteOf(float degrees) { return static_cast<int8_t>(std::clamp(Sound(degrees), -127.0, 127.0)); }

int16_t VelocityWordOf(float per_second) {
    // Hundredths rounded to the nearest, limited to 327.67 either way.
    return static_cast<int16_t>(std::round(std::clamp(Sound(per_second) * 100.0, -32767.0, 32767.0)));
}

// Sends the three smaller components in ten bits each and the index of the largest in the top two
// bits; unit length gives the fourth back. The identity has w largest and three zeros, each coded
// as 512, because 511.5 rounds up.
uint32_t PackRotation(const glm::quat& rotation) {
    const glm::quat q = Normalised(rotation);
    const int k = LargestComponent(q);
    // A quaternion and its negative are the same rotation, so the signs are turned until the
    // largest component is positive. UnpackRotation relies on that when it takes the positive
    // root.
    const float s = Component(q, k) < 0.0f ? -1.0f : 1.0f;
    uint32_t word = static_cast<uint32_t>(k) << 30;
    int field = 0;
    for (int i = 0; i < 4; ++i) {
        if (i == k) continue;
        // Float rounding can push a component a little past 1, which would overflow its ten bits
        // without the clamp.
        const double v = std::clamp(static_cast<double>(s * Component(q, i) * kRotationScale), -1.0, 1.0);
        const uint32_t code = static_cast<uint32_t>(std::round((v * 0.5 + 0.5) * 1023.0)) & 0x3FF;
        // The fields fill from the lowest bits upwards and skip the largest component, so field
        // runs 0 to 2 while i runs 0 to 3.
        word |= code << (10 * field++);
    }
    return word;
}

glm::quat UnpackRotation(uint32_t word) {
    const int k = static_cast<int>(word >> 30);
    float c[4];
    float squares = 0.0f;
    int field = 0;
    for (int i = 0; i < 4; ++i) {
        if (i == k) continue;
        const uint32_t code = (word >> (10 * field++)) & 0x3FF;
        // The middle code 512 doesn't return to exactly 0 but to about 0.0007, so even an identity
        // comes back very slightly turned.
        c[i] = ((code / 1023.0f) * 2.0f - 1.0f) / kRotationScale;
        squares += c[i] * c[i];
    }
    // A word that PackRotation didn't make can hold three fields of 1023, whose squares sum to
    // 1.5. The max keeps the root real, and normalising then restores unit length.
    c[k] = std::sqrt(std::max(0.0f, 1.0f - squares));
    return Normalised(glm::quat(c[3], c[0], c[1], c[2]));
}

uint8_t EpochOf(uint8_t flags) { return static_cast<uint8_t>(flags >> 4); }

Network::PlayerStateQ QuantisePlayer(const glm::vec3& position, float yaw, float speed, bool on_ground, float level,
                                     float pitch, bool crouching, uint32_t seat, uint8_t epoch, bool flashlight) {
    Network::PlayerStateQ s;
    s.x = CentimetresOf(position.x);
    s.y = CentimetresOf(position.y);
    s.z = CentimetresOf(position.z);
    s.yaw = YawWordOf(yaw);
    s.speed = SpeedWordOf(speed);
    // The layout matches PlayerFlagsOf, with the epoch in the upper four bits, so EpochOf reads
    // flags from either source.
    s.flags = static_cast<uint8_t>((on_ground ? kOnGround : 0) | (crouching ? kCrouching : 0) |
                                   (flashlight ? kFlashlight : 0) | ((epoch & 0x0F) << 4));
    s.level = LevelByteOf(level);
    s.pitch = PitchByteOf(pitch);
    s.seat = seat;
    return s;
}

Network::ObjectStateQ QuantiseObject(const glm::vec3& position, const glm::quat& rotation, const glm::vec3* velocity,
                                     const glm::vec3* spin, bool visible, uint8_t epoch) {
    Network::ObjectStateQ s;
    s.x = CentimetresOf(position.x);
    s.y = CentimetresOf(position.y);
    s.z = CentimetresOf(position.z);
    s.rotation = PackRotation(rotation);
    s.flags = static_cast<uint8_t>((visible ? kVisible : 0) | ((epoch & 0x0F) << 4));
    const glm::vec3 v = velocity ? *velocity : glm::vec3(0.0f);
    const glm::vec3 w = spin ? *spin : glm::vec3(0.0f);
    // One of the two speeds above the threshold is enough to send both; a missing vector counts as
    // zero. A still object returns below without the flag, and its record ends after the flags
    // byte.
    const bool moving = (velocity || spin) && (glm::length(v) > kStillSpeed || glm::length(w) > kStillSpeed);
    if (!moving) return s;
    s.flags |= kHasVelocity;
    s.vx = VelocityWordOf(v.x);
    s.vy = VelocityWordOf(v.y);
    s.vz = VelocityWordOf(v.z);
    s.wx = VelocityWordOf(w.x);
    s.wy = VelocityWordOf(w.y);
    s.wz = VelocityWordOf(w.z);
    return s;
}

// ---- records

namespace {

// What every record starts with: its id, whether it has a baseline (and how old it is), and the
// position's differences from the baseline (or from zero); the baseline it was coded against.
template <class State>
const State& PutRecordHead(std::vector<uint8_t>& out, uint32_t id, const State& state, const State* baseline,
                           uint32_t age) {
    // Static, because the reference returned to the encoders may point to it after this function
    // ends.
    static const State kZero{};
    const State& base = baseline ? *baseline : kZero;
    PutVarint(out, id);
    PutU8(out, baseline ? 1 : 0);
    // The age has to be the packet's tick minus the baseline's tick, since the reader looks the
    // state up under tick - age.
    if (baseline) PutVarint(out, age);
    PutDifference(out, state.x, base.x);
    PutDifference(out, state.y, base.y);
    PutDifference(out, state.z, base.z);
    return base;
}

} // namespace

void EncodePlayerRecord(std::vector<uint8_t>& out, uint32_t id, const Network::PlayerStateQ& state,
                        const Network::PlayerStateQ* baseline, uint32_t age) {
    // The head returns the base it used, so the remaining fields are coded against the same state
    // as the position.
    const Network::PlayerStateQ& base = PutRecordHead(out, id, state, baseline, age);
    PutDifference(out, state.yaw, base.yaw);
    PutDifference(out, state.speed, base.speed);
    PutU8(out, state.flags);
    PutU8(out, state.level);
    PutU8(out, static_cast<uint8_t>(state.pitch));
    PutVarint(out, state.seat);
}

void EncodeObjectRecord(std::vector<uint8_t>& out, uint32_t id, const Network::ObjectStateQ& state,
                        const Network::ObjectStateQ* baseline, uint32_t age) {
    const Network::ObjectStateQ& base = PutRecordHead(out, id, state, baseline, age);
    PutDifference(out, state.rotation, base.rotation);
    PutU8(out, state.flags);
    if (!(state.flags & kHasVelocity)) return;
    // Linear and angular parts alternate, in the order ReadObjectRecord fills v; a change on one
    // side alone would swap velocities without an error.
    PutDifference(out, state.vx, base.vx);
    PutDifference(out, state.wx, base.wx);
    PutDifference(out, state.vy, base.vy);
    PutDifference(out, state.wy, base.wy);
    PutDifference(out, state.vz, base.vz);
    PutDifference(out, state.wz, base.wz);
}

// ---- the snapshot

std::vector<uint8_t> WriteSnapshotPacket(const SnapshotHeader& header, uint32_t players,
                                         const std::vector<uint8_t>& player_bytes, uint32_t objects,
                                         const std::vector<uint8_t>& object_bytes) {
    std::vector<uint8_t> out;
    // The header takes 13 bytes and the two counts at most 5 each as varints, 23 in total, so the
    // packet is built without a second allocation.
    out.reserve(24 + player_bytes.size() + object_bytes.size());
    PutU8(out, kSnapshot);
    PutU32(out, header.level_seq);
    PutF32(out, header.clock);
    PutU32(out, header.tick);
    PutVarint(out, players);
    out.insert(out.end(), player_bytes.begin(), player_bytes.end());
    PutVarint(out, objects);
    out.insert(out.end(), object_bytes.begin(), object_bytes.end());
    return out;
}

bool ReadSnapshotHeader(ByteReader& r, SnapshotHeader& header) {
    // Skips the packet's kind byte without checking it, so the caller must already know that this
    // is a snapshot.
    r.U8();
    header.level_seq = r.U32();
    header.clock = r.F32();
    header.tick = r.U32();
    return r.ok;
}

DecodedSnapshot ReadSnapshotRecords(ByteReader& r, uint32_t tick, KeptStates<Network::PlayerStateQ>& players,
                                    KeptStates<Network::ObjectStateQ>& objects) {
    DecodedSnapshot decoded;
    ReadSnapshotRecords(r, tick, players, objects, decoded);
    return decoded;
}

// Expects a reader that ReadSnapshotHeader has moved past the header, and that header's tick. The
// lists are cleared and refilled, so a caller who passes the same object again can reuse its
// memory.
void ReadSnapshotRecords(ByteReader& r, uint32_t tick, KeptStates<Network::PlayerStateQ>& players,
                         KeptStates<Network::ObjectStateQ>& objects, DecodedSnapshot& decoded) {
    decoded.players.clear();
    decoded.objects.clear();
    const uint64_t p = r.Varint();
    CountFits(r, p);
    // Reserved only after the count has been checked against the bytes left, so a false count
    // can't ask for a huge allocation.
    if (r.ok) decoded.players.reserve(static_cast<size_t>(p));
    // The records are read whole first, so that their baselines are asked of memory all at once
    // rather than one miss after another; then they apply in their order.
    thread_local std::vector<PlayerRecordRead> reads;
    // The list belongs to the thread and keeps its capacity from one packet to the next.
    reads.clear();
    for (uint64_t i = 0; i < p && r.ok; ++i) {
        const PlayerRecordRead read = ReadPlayerRecord(r);
        // A record cut off by the end of the packet is dropped, while the whole ones before it
        // still apply.
        if (r.ok) reads.push_back(read);
    }
    for (const PlayerRecordRead& read : reads) players.PrefetchHead(read.id);
    for (const PlayerRecordRead& read : reads)
        if (read.baseline) players.PrefetchStates(read.id, tick - read.age);
    for (const PlayerRecordRead& read : reads) {
        const Network::PlayerStateQ* base = BaselineOf(read.baseline, read.id, tick, read.age, players);
        // A record whose baseline is gone is left out alone. Its bytes have already been read, so
        // those after it stay in step.
        if (!base) continue;
        const Network::PlayerStateQ state = ApplyPlayerRecord(read, *base);
        // Kept under this packet's tick, so that a later snapshot can name it as a baseline.
        players.Keep(read.id, tick, state);
        decoded.players.emplace_back(read.id, state);
    }
    // After a failure among the players r.ok stays false, and no object is read.
    const uint64_t o = r.Varint();
    CountFits(r, o);
    for (uint64_t i = 0; i < o && r.ok; ++i) {
        const ObjectRecordRead read = ReadObjectRecord(r);
        const Network::ObjectStateQ* base = BaselineOf(read.baseline, read.id, tick, read.age, objects);
        // A truncated record is partly zeros, so it mustn't reach Keep, where it would spoil later
        // differences.
        if (!r.ok || !base) continue;
        const Network::ObjectStateQ state = ApplyObjectRecord(read, *base);
        objects.Keep(read.id, tick, state);
        decoded.objects.emplace_back(read.id, state);
    }
}

// Bit i of mask stands for tick newest - 1 - i. With newest 100 and an empty mask, tick 103 gives
// mask 4, whose bit 2 is tick 100; a late 101 then sets bit 1 and gives 6.
void AckState::Note(uint32_t tick) {
    // A newest of 0 means that nothing has been noted yet.
    if (newest == 0) {
        newest = tick;
        mask = 0;
        return;
    }
    if (tick > newest) {
        const uint32_t d = tick - newest;
        if (d <= 32) {
            // Shifting a 32-bit value by 32 is undefined, so that distance is treated apart; the
            // line below then marks the old newest in bit 31.
            mask = d == 32 ? 0u : mask << d;
            mask |= 1u << (d - 1);
        } else {
            // After a jump of more than 32 ticks, no earlier tick fits in the mask.
            mask = 0;
        }
        newest = tick;
    } else if (tick < newest && newest - tick <= 32) {
        // A late tick fills its own bit. A repeat of the newest or a tick more than 32 behind
        // changes nothing.
        mask |= 1u << (newest - tick - 1);
    }
}

// ---- the client's state

std::vector<uint8_t> WriteClientState(float clock, const AckState& ack, const Network::LocalState& state,
                                      uint8_t epoch, const std::vector<OwnedEntry>& entries) {
    std::vector<uint8_t> out;
    out.reserve(kClientStateBytes + entries.size() * kOwnedEntryBytes);
    PutU8(out, kClientState);
    PutF32(out, clock);
    PutU32(out, ack.newest);
    PutU32(out, ack.mask);
    PutVec3(out, state.position);
    PutF32(out, state.yaw);
    PutF32(out, state.speed);
    PutU8(out, PlayerFlagsOf(state, epoch));
    PutU8(out, LevelByteOf(state.level));
    PutF32(out, state.pitch);
    PutU32(out, state.seat);
    // The count has 16 bits, so entries past 65535 are left out; the loop has the same limit, as
    // the count and the entries sent must agree.
    PutU16(out, static_cast<uint16_t>(std::min<size_t>(entries.size(), 0xFFFF)));
    for (size_t i = 0; i < entries.size() && i < 0xFFFF; ++i) {
        const OwnedEntry& e = entries[i];
        PutU32(out, e.id);
        PutVec3(out, e.position);
        PutF32(out, e.rotation.x);
        PutF32(out, e.rotation.y);
        PutF32(out, e.rotation.z);
        PutF32(out, e.rotation.w);
        PutU8(out, e.flags);
        PutVec3(out, e.velocity);
        PutVec3(out, e.spin);
    }
    return out;
}

// Reads in WriteClientState's order and reports how far the bytes reached, so that a short packet
// still yields its leading parts.
ClientStateRead ReadClientState(const uint8_t* bytes, size_t length) {
    ClientStateRead read;
    ByteReader r(bytes, length);
    r.U8();
    read.clock = r.F32();
    read.ack_tick = r.U32();
    read.ack_mask = r.U32();
    // Noted before the player's fields, so that the acknowledgement can be used even when the
    // packet breaks off after it.
    read.ack_read = r.ok;
    read.position = ReadVec3(r);
    read.yaw = r.F32();
    read.speed = r.F32();
    read.flags = r.U8();
    read.level = r.U8();
    read.pitch = r.F32();
    read.seat = r.U32();
    read.fields_read = r.ok;
    // Complete fields can still hold NaN or infinity, so this is a stricter test than fields_read.
    read.player_valid = read.fields_read && Finite(read.position) && std::isfinite(read.yaw) &&
                       std::isfinite(read.speed) && std::isfinite(read.pitch);
    const uint16_t n = r.U16();
    for (uint16_t i = 0; i < n && r.ok; ++i) {
        const OwnedEntry entry = ReadOwnedEntry(r);
        // An entry with bad numbers is skipped and reading goes on; one cut short ends the loop.
        if (r.ok && SoundEntry(entry)) read.entries.push_back(entry);
    }
    return read;
}

// ---- the hands

std::vector<uint8_t> WriteHandsPacket(int32_t sender, const glm::vec3& player_position,
                                      const Network::HandPose hands[2]) {
    std::vector<uint8_t> out;
    PutU8(out, kHands);
    // Only the low 16 bits of the sender's id are sent.
    PutU16(out, static_cast<uint16_t>(sender & 0xFFFF));
    PutU8(out, static_cast<uint8_t>((hands[0].present ? 1 : 0) | (hands[1].present ? 2 : 0)));
    for (int h = 0; h < 2; ++h) {
        // An absent hand takes no bytes, so a reader needs the two presence bits above to know
        // what follows. A present one takes 12, which makes 28 for a packet with both.
        if (!hands[h].present) continue;
        // Hands are sent relative to the player, because a world position in centimetres would
        // soon outgrow 16 bits.
        const glm::vec3 offset = hands[h].position - player_position;
        for (int i = 0; i < 3; ++i) PutU16(out, static_cast<uint16_t>(HandOffsetOf(offset[i])));
        for (int i = 0; i < 3; ++i) PutU8(out, static_cast<uint8_t>(DirectionByteOf(hands[h].forward[i])));
        for (int i = 0; i < 3; ++i) PutU8(out, static_cast<uint8_t>(DirectionByteOf(hands[h].up[i])));
    }
    return out;
}

} // namespace kx::net
