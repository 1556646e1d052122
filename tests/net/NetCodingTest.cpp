// The binary coding of motion: varints, zigzag, quantisation, the rotation word, the records
// against baselines, the acknowledgement mask and the client-state and hands packets.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <set>

#include "net/NetCoding.h"
#include "net/NetworkImpl.h"

using kx::Network;
using namespace kx::net;

namespace {

std::vector<uint8_t> Varint(uint64_t v) {
    std::vector<uint8_t> out;
    PutVarint(out, v);
    return out;
}

float QuatDistance(const glm::quat& a, const glm::quat& b) {
    return std::fabs(std::fabs(glm::dot(a, b)) - 1.0f);
}

} // namespace

TEST(NetCoding, VarintsAndZigzag) {
    EXPECT_EQ(Varint(300), (std::vector<uint8_t>{0xAC, 0x02}));
    EXPECT_EQ(Varint(127), (std::vector<uint8_t>{0x7F}));
    struct Case {
        int64_t d;
        uint64_t coded;
    };
    for (const Case c : {Case{0, 0}, Case{-1, 1}, Case{1, 2}, Case{-2, 3}, Case{INT64_MIN, UINT64_MAX}}) {
        EXPECT_EQ(ZigzagOf(c.d), c.coded) << c.d;
        EXPECT_EQ(UnzigzagOf(c.coded), c.d) << c.d;
    }
    const std::vector<uint8_t> big = Varint(UINT64_MAX);
    ByteReader r(big.data(), big.size());
    EXPECT_EQ(r.Varint(), UINT64_MAX);
    EXPECT_TRUE(r.ok);
}

TEST(NetCoding, VarintReaderFaults) {
    // Runs out: 0 and not ok; every later varint reads 0.
    const uint8_t cut[] = {0x80, 0x80};
    ByteReader a(cut, sizeof cut);
    EXPECT_EQ(a.Varint(), 0u);
    EXPECT_FALSE(a.ok);
    // Past 64 bits: not ok, the value so far kept.
    const uint8_t longer[] = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x82, 0x01};
    ByteReader b(longer, sizeof longer);
    EXPECT_EQ(b.Varint(), 1u);
    EXPECT_FALSE(b.ok);
    const uint8_t one[] = {0x05};
    ByteReader c(one, sizeof one);
    c.ok = false;
    EXPECT_EQ(c.Varint(), 0u);
    // A short fixed read clears ok too.
    ByteReader d(one, sizeof one);
    d.U32();
    EXPECT_FALSE(d.ok);
}

TEST(NetCoding, Quantisation) {
    EXPECT_EQ(YawWordOf(-90.0f), 49152);
    EXPECT_FLOAT_EQ(YawOfWord(49152), 270.0f);
    EXPECT_EQ(YawWordOf(360.0f * 1e6f), 0);
    EXPECT_EQ(SpeedWordOf(700.0f), 65535);
    EXPECT_EQ(SpeedWordOf(-3.0f), 0);
    EXPECT_EQ(SpeedWordOf(1.239f), 123);   // truncated
    EXPECT_EQ(CentimetresOf(0.125f), 13);   // halves away from zero
    EXPECT_EQ(CentimetresOf(-0.125f), -13);
    EXPECT_EQ(CentimetresOf(3e7f), 2000000000);
    EXPECT_EQ(CentimetresOf(-3e7f), -2000000000);
    EXPECT_EQ(LevelByteOf(0.999f), 254);
    EXPECT_EQ(LevelByteOf(2.0f), 255);
    EXPECT_EQ(PitchByteOf(-200.0f), -127);
    EXPECT_EQ(PitchByteOf(12.9f), 12);
    EXPECT_EQ(VelocityWordOf(400.0f), 32767);
    EXPECT_EQ(VelocityWordOf(-0.125f), -13);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(CentimetresOf(nan), 0);
    EXPECT_EQ(YawWordOf(std::numeric_limits<float>::infinity()), 0);
}

TEST(NetCoding, RotationWord) {
    const glm::quat identity(1.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(PackRotation(identity), 0xE0080200u);
    EXPECT_LT(QuatDistance(UnpackRotation(0xE0080200u), identity), 0.001f);
    // x = y = 0.7071: the lower index wins the tie.
    EXPECT_EQ(PackRotation(glm::quat(0.0f, 0.7071f, 0.7071f, 0.0f)) >> 30, 0u);
    EXPECT_EQ(PackRotation(glm::quat(0.0f, 0.0f, 0.0f, 0.0f)), 0xE0080200u);
    const glm::quat qs[] = {glm::normalize(glm::quat(0.3f, -0.5f, 0.7f, 0.1f)),
                            glm::normalize(glm::quat(-0.9f, 0.1f, 0.2f, -0.3f)),
                            glm::angleAxis(1.2f, glm::vec3(0.0f, 1.0f, 0.0f))};
    for (const glm::quat& q : qs) {
        EXPECT_EQ(PackRotation(q), PackRotation(-q));
        EXPECT_LT(QuatDistance(UnpackRotation(PackRotation(q)), q), 0.0005f);
    }
}

TEST(NetCoding, StillObjectsCarryNoVelocities) {
    const glm::vec3 slow(0.005f, 0.0f, 0.0f), spin(0.0f, 0.004f, 0.0f), fast(0.0f, 0.0f, 0.5f);
    const glm::quat identity(1.0f, 0.0f, 0.0f, 0.0f);
    const Network::ObjectStateQ still = QuantiseObject({1, 2, 3}, identity, &slow, &spin, true, 3);
    EXPECT_EQ(still.flags, kVisible | (3 << 4));
    EXPECT_EQ(still.vx, 0);
    std::vector<uint8_t> a, b;
    EncodeObjectRecord(a, 7, still, nullptr, 0);
    const Network::ObjectStateQ moving = QuantiseObject({1, 2, 3}, identity, &fast, nullptr, true, 3);
    EXPECT_TRUE(moving.flags & kHasVelocity);
    EXPECT_EQ(moving.vz, 50);
    EncodeObjectRecord(b, 7, moving, nullptr, 0);
    EXPECT_EQ(b.size(), a.size() + 6);
}

TEST(NetCoding, SnapshotRoundTripAgainstBaselines) {
    KeptStates<Network::PlayerStateQ> players;
    KeptStates<Network::ObjectStateQ> objects;
    const Network::PlayerStateQ p0 = QuantisePlayer({1, 0, -2}, -90, 3, true, 0.5f, 10, false, 0, 1, true);
    const Network::PlayerStateQ p1 = QuantisePlayer({1.05f, 0, -2}, -90, 3.1f, false, 0.5f, 12, true, 9, 1, false);
    const Network::ObjectStateQ o0 = QuantiseObject({-5, 1, 0}, glm::quat(1, 0, 0, 0), nullptr, nullptr, true, 0);
    players.Keep(2, 7, p0);
    objects.Keep(40, 8, o0);
    std::vector<uint8_t> ps, os;
    EncodePlayerRecord(ps, 2, p1, &p0, 3);               // tick 10 - 3 = 7: held
    EncodeObjectRecord(os, 41, o0, &o0, 3);              // age 3 without its baseline: dropped
    EncodeObjectRecord(os, 40, o0, &o0, 2);              // tick 8: held
    const std::vector<uint8_t> packet = WriteSnapshotPacket({5, 1.5f, 10}, 1, ps, 2, os);
    ByteReader r(packet.data(), packet.size());
    SnapshotHeader h;
    ASSERT_TRUE(ReadSnapshotHeader(r, h));
    EXPECT_EQ(h.level_seq, 5u);
    EXPECT_EQ(h.tick, 10u);
    const DecodedSnapshot d = ReadSnapshotRecords(r, h.tick, players, objects);
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(d.players.size(), 1u);
    EXPECT_EQ(d.players[0].second, p1);
    ASSERT_EQ(d.objects.size(), 1u);
    EXPECT_EQ(d.objects[0].first, 40u);
    EXPECT_EQ(d.objects[0].second, o0);
    // The decoded states become baselines of tick 10; the dropped one doesn't.
    EXPECT_NE(players.Find(2, 10), nullptr);
    EXPECT_EQ(objects.Find(41, 10), nullptr);
    // A small move against a baseline is a dozen bytes.
    EXPECT_LE(ps.size(), 12u);
}

// The kept baselines: the last forty of each id in the order kept, the oldest of two with one
// tick found, ids apart from each other.
TEST(NetCoding, KeptStatesHoldTheLastFortyOfEachId) {
    KeptStates<Network::PlayerStateQ> kept;
    const auto state = [](int32_t x) {
        Network::PlayerStateQ s;
        s.x = x;
        return s;
    };
    for (uint32_t tick = 1; tick <= 41; ++tick) kept.Keep(7, tick, state(static_cast<int32_t>(tick)));
    kept.Keep(9, 5, state(901));
    kept.Keep(9, 5, state(902));
    const struct {
        uint32_t id, tick;
        int32_t x;   // 0: none kept
    } cases[] = {
        {7, 1, 0},      // the forty-first keep pushed the first out
        {7, 2, 2},      // the oldest left
        {7, 41, 41},    // the newest
        {7, 5, 5},      // the same tick of another id is its own
        {9, 5, 901},    // two of one tick: the older
        {9, 6, 0},
        {3, 5, 0},      // an id never kept
    };
    for (const auto& c : cases) {
        const Network::PlayerStateQ* found = kept.Find(c.id, c.tick);
        if (c.x == 0) {
            EXPECT_EQ(found, nullptr) << c.id << " at " << c.tick;
        } else {
            ASSERT_NE(found, nullptr) << c.id << " at " << c.tick;
            EXPECT_EQ(found->x, c.x) << c.id << " at " << c.tick;
        }
    }
    ASSERT_NE(kept.Newest(7), nullptr);
    EXPECT_EQ(kept.Newest(7)->x, 41);
    EXPECT_EQ(kept.Newest(9)->x, 902);
    EXPECT_EQ(kept.Newest(3), nullptr);
    // Forty more of one tick each leave none of the earlier ones.
    for (uint32_t tick = 100; tick < 140; ++tick) kept.Keep(7, tick, state(static_cast<int32_t>(tick)));
    EXPECT_EQ(kept.Find(7, 41), nullptr);
    EXPECT_EQ(kept.Find(7, 100)->x, 100);
    EXPECT_EQ(kept.Newest(7)->x, 139);
}

// Snapshots may arrive out of order: a tick below the newest is kept and found like any other,
// a tick between two kept ones is none, and once forty rising ticks have pushed the disorder out
// the look-ups still find exactly what is kept.
TEST(NetCoding, KeptStatesOfTicksOutOfOrder) {
    KeptStates<Network::PlayerStateQ> kept;
    const auto keep = [&](uint32_t tick, int32_t x) {
        Network::PlayerStateQ s;
        s.x = x;
        kept.Keep(4, tick, s);
    };
    const auto x_at = [&](uint32_t tick) {
        const Network::PlayerStateQ* found = kept.Find(4, tick);
        return found ? found->x : 0;
    };
    keep(10, 10), keep(14, 14), keep(12, 12), keep(16, 16), keep(16, 161);
    const struct {
        uint32_t tick;
        int32_t x;   // 0: none kept
    } out_of_order[] = {{10, 10}, {12, 12}, {14, 14}, {16, 16}, {11, 0}, {13, 0}, {15, 0}, {17, 0}, {9, 0}};
    for (const auto& c : out_of_order) EXPECT_EQ(x_at(c.tick), c.x) << c.tick;
    EXPECT_EQ(kept.Newest(4)->x, 161);
    // Rising ticks with gaps, the last forty of them kept.
    for (uint32_t tick = 20; tick < 100; tick += 2) keep(tick, static_cast<int32_t>(tick));
    const struct {
        uint32_t tick;
        int32_t x;
    } rising[] = {{16, 0}, {20, 20}, {21, 0}, {58, 58}, {98, 98}, {97, 0}, {99, 0}, {100, 0}, {0, 0}};
    for (const auto& c : rising) EXPECT_EQ(x_at(c.tick), c.x) << c.tick;
    // One late tick again, then a repeat of the newest: the older of two is found.
    keep(95, 950), keep(98, 980);
    EXPECT_EQ(x_at(95), 950);
    EXPECT_EQ(x_at(98), 98);
    EXPECT_EQ(x_at(96), 96);
    EXPECT_EQ(x_at(22), 0) << "pushed out by the two late keeps";
    EXPECT_EQ(x_at(24), 24);
    // Forty rising keeps more leave only them.
    for (uint32_t tick = 200; tick < 240; ++tick) keep(tick, static_cast<int32_t>(tick));
    for (const auto& [tick, x] : {std::pair<uint32_t, int32_t>{98, 0}, {95, 0}, {199, 0}, {200, 200}, {239, 239}})
        EXPECT_EQ(x_at(tick), x) << tick;
}

// Many ids, among them ids alike in their low bits, each keep their own states; Clear forgets them.
TEST(NetCoding, KeptStatesOfManyIds) {
    KeptStates<Network::ObjectStateQ> kept;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 700; ++i) ids.push_back(i);
    for (uint32_t i = 1; i <= 300; ++i) ids.push_back(i << 16);
    ids.push_back(0xFFFFFFFFu);
    for (const uint32_t id : ids) {
        Network::ObjectStateQ s;
        s.rotation = id;
        kept.Keep(id, id % 50, s);
    }
    for (const uint32_t id : ids) {
        const Network::ObjectStateQ* found = kept.Find(id, id % 50);
        ASSERT_NE(found, nullptr) << id;
        EXPECT_EQ(found->rotation, id);
        EXPECT_EQ(kept.Find(id, id % 50 + 1), nullptr) << id;
    }
    kept.Clear();
    for (const uint32_t id : {0u, 699u, 1u << 16, 0xFFFFFFFFu}) EXPECT_EQ(kept.Newest(id), nullptr) << id;
    kept.Keep(5, 1, Network::ObjectStateQ{});
    EXPECT_NE(kept.Find(5, 1), nullptr);
}

// Ids joining while others are kept, some left out of a tick now and then (so that their rings
// fall out of step), past the room first made for them: each id still holds exactly its last
// forty states, as a plain list of each id's keeps says.
TEST(NetCoding, KeptStatesOfIdsJoiningAndSkippingTicks) {
    KeptStates<Network::PlayerStateQ> kept;
    std::map<uint32_t, std::deque<std::pair<uint32_t, int32_t>>> model;
    for (uint32_t tick = 1; tick <= 120; ++tick)
        for (uint32_t id = 1; id <= std::min<uint32_t>(tick * 3, 300); ++id) {
            if ((id + tick) % 7 == 0) continue;
            Network::PlayerStateQ s;
            s.x = static_cast<int32_t>(id * 1000 + tick);
            kept.Keep(id, tick, s);
            auto& list = model[id];
            list.emplace_back(tick, s.x);
            if (list.size() > KeptStates<Network::PlayerStateQ>::kKept) list.pop_front();
        }
    for (const auto& [id, list] : model) {
        for (const auto& [tick, x] : list) {
            const Network::PlayerStateQ* found = kept.Find(id, tick);
            ASSERT_NE(found, nullptr) << id << " at " << tick;
            EXPECT_EQ(found->x, x) << id << " at " << tick;
        }
        EXPECT_EQ(kept.Find(id, list.front().first - 1), nullptr) << id << " before its oldest";
        ASSERT_NE(kept.Newest(id), nullptr) << id;
        EXPECT_EQ(kept.Newest(id)->x, list.back().second) << id;
    }
}

// The id table behind the kept states and the remotes: ids in runs, in strides that share their
// low bits, descending and scattered are each found, and ids never put in are not.
TEST(NetCoding, IdTableFindsIdsOfEveryPattern) {
    const struct {
        const char* pattern;
        uint32_t first, step, count;
    } cases[] = {
        {"a run", 1, 1, 500},
        {"64 apart", 64, 64, 500},
        {"4096 apart", 0, 4096, 500},
        {"descending", 0xFFFFFFFFu, 0xFFFFFFFFu, 500},   // adding -1
        {"scattered", 12345, 2654435761u, 500},
    };
    for (const auto& c : cases) {
        IdTable<uint32_t> table;
        std::set<uint32_t> ids;
        for (uint32_t i = 0, id = c.first; i < c.count; ++i, id += c.step) {
            table.Insert(id) = id ^ 0x5A5A5A5Au;
            ids.insert(id);
        }
        ASSERT_EQ(ids.size(), c.count) << c.pattern;
        for (const uint32_t id : ids) {
            const uint32_t* found = table.Find(id);
            ASSERT_NE(found, nullptr) << c.pattern << ": " << id;
            EXPECT_EQ(*found, id ^ 0x5A5A5A5Au) << c.pattern << ": " << id;
        }
        for (uint32_t i = 0, id = c.first + 7; i < 100; ++i, id += c.step)
            if (!ids.count(id)) {
                EXPECT_EQ(table.Find(id), nullptr) << c.pattern << ": " << id;
            }
    }
}

TEST(NetCoding, EmptySnapshotIsFifteenBytes) {
    EXPECT_EQ(WriteSnapshotPacket({1, 0.0f, 40}, 0, {}, 0, {}).size(), 15u);
}

TEST(NetCoding, ForgedCountsStopTheReader) {
    std::vector<uint8_t> packet = WriteSnapshotPacket({1, 0.0f, 3}, 0, {}, 0, {});
    packet.resize(13);
    PutVarint(packet, 1u << 30);   // P far beyond what the bytes can hold
    packet.insert(packet.end(), 12, 0);
    ByteReader r(packet.data(), packet.size());
    SnapshotHeader h;
    ReadSnapshotHeader(r, h);
    KeptStates<Network::PlayerStateQ> players;
    KeptStates<Network::ObjectStateQ> objects;
    EXPECT_TRUE(ReadSnapshotRecords(r, h.tick, players, objects).players.empty());
    EXPECT_FALSE(r.ok);
}

TEST(NetCoding, WrapsInTheFieldsOwnWidth) {
    Network::PlayerStateQ base;
    base.yaw = 65530;
    Network::PlayerStateQ next = base;
    next.yaw = 4;   // across the wrap: the difference is -65526, added back modulo 2^16
    KeptStates<Network::PlayerStateQ> players;
    KeptStates<Network::ObjectStateQ> objects;
    players.Keep(3, 1, base);
    std::vector<uint8_t> ps;
    EncodePlayerRecord(ps, 3, next, &base, 1);
    const std::vector<uint8_t> packet = WriteSnapshotPacket({1, 0.0f, 2}, 1, ps, 0, {});
    ByteReader r(packet.data(), packet.size());
    SnapshotHeader h;
    ReadSnapshotHeader(r, h);
    const DecodedSnapshot d = ReadSnapshotRecords(r, h.tick, players, objects);
    ASSERT_EQ(d.players.size(), 1u);
    EXPECT_EQ(d.players[0].second.yaw, 4);
}

TEST(NetCoding, AcknowledgementMask) {
    AckState ack;
    for (uint32_t t : {10u, 12u, 11u}) ack.Note(t);
    EXPECT_EQ(ack.newest, 12u);
    EXPECT_EQ(ack.mask, 0b11u);
    ack.Note(12);   // a repeat: nothing
    EXPECT_EQ(ack.mask, 0b11u);
    ack.Note(44);   // 32 ahead: the old bits shift out, bit 31 set
    EXPECT_EQ(ack.mask, 1u << 31);
    ack.Note(50);
    EXPECT_EQ(ack.newest, 50u);
    EXPECT_EQ(ack.mask, 1u << 5);
    ack.Note(10);   // more than 32 older: nothing
    EXPECT_EQ(ack.mask, 1u << 5);
    ack.Note(90);
    EXPECT_EQ(ack.mask, 0u);
}

TEST(NetCoding, ClientStatePacket) {
    Network::LocalState local;
    local.present = true;
    local.position = {1, 2, 3};
    local.yaw = 45;
    local.level = 0.5f;
    local.seat = 77;
    AckState ack{12, 3};
    OwnedEntry e1{5, {1, 1, 1}, glm::quat(1, 0, 0, 0), 1 | (2 << 4), {1, 0, 0}, {}};
    OwnedEntry e2 = e1;
    e2.id = 6;
    const std::vector<uint8_t> whole = WriteClientState(2.5f, ack, local, 2, {e1, e2});
    EXPECT_EQ(whole.size(), 45u + 2 * 57u);
    // Cut inside the second entry: the player and the first entry stand.
    const ClientStateRead cut = ReadClientState(whole.data(), whole.size() - 10);
    EXPECT_TRUE(cut.ack_read);
    EXPECT_EQ(cut.ack_tick, 12u);
    EXPECT_TRUE(cut.player_valid);
    EXPECT_EQ(cut.position, glm::vec3(1, 2, 3));
    EXPECT_EQ(cut.seat, 77u);
    EXPECT_EQ(cut.level, 127);
    EXPECT_EQ(EpochOf(cut.flags), 2);
    EXPECT_FALSE(cut.flags & kNoPlayer);
    ASSERT_EQ(cut.entries.size(), 1u);
    EXPECT_EQ(cut.entries[0].id, 5u);
    // No local player sets bit 2.
    local.present = false;
    EXPECT_TRUE(ReadClientState(WriteClientState(0, ack, local, 0, {}).data(), 45).flags & kNoPlayer);
}

TEST(NetCoding, ClientStateDropsWhatIsNotFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Network::LocalState local;
    local.present = true;
    local.position = {nan, 0, 0};
    OwnedEntry good{5, {1, 1, 1}, glm::quat(1, 0, 0, 0), 0, {}, {}};
    OwnedEntry infinite = good, tiny = good, huge = good;
    infinite.velocity.y = std::numeric_limits<float>::infinity();
    tiny.rotation = glm::quat(0.3f, 0, 0, 0);
    huge.rotation = glm::quat(2.5f, 0, 0, 0);
    const std::vector<uint8_t> bytes = WriteClientState(0, {}, local, 0, {infinite, good, tiny, huge});
    const ClientStateRead read = ReadClientState(bytes.data(), bytes.size());
    EXPECT_TRUE(read.fields_read);
    EXPECT_FALSE(read.player_valid);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].id, 5u);
}

TEST(NetCoding, HandsPacket) {
    Network::HandPose hands[2];
    hands[1].present = true;
    hands[1].position = {400.0f, 10.005f - 400.0f, 0.0f};
    hands[1].forward = {0.0f, 0.0f, -1.0f};
    const std::vector<uint8_t> bytes = WriteHandsPacket(3, {0, 10, 0}, hands);
    ASSERT_EQ(bytes.size(), 4u + 12u);
    EXPECT_EQ(bytes[3], 2);
    auto s16 = [&](size_t at) { return static_cast<int16_t>(bytes[at] | (bytes[at + 1] << 8)); };
    EXPECT_EQ(s16(4), 32000);
    EXPECT_EQ(s16(6), -32000);
    EXPECT_EQ(s16(8), 0);
    EXPECT_EQ(static_cast<int8_t>(bytes[12]), -127);
    const HandsRead read = ReadHands(bytes.data(), bytes.size(), {0, 10, 0});
    EXPECT_TRUE(read.ok);
    EXPECT_TRUE(read.hands[1].present);
    EXPECT_NEAR(read.hands[1].position.x, 320.0f, 1e-3f);
}
