// The host's per-client snapshot choice: relevance, intervals, priority, the byte limit, the
// empty pass, baselines through acknowledgements, and the position histories.
#include <gtest/gtest.h>

#include "net/NetCoding.h"
#include "net/SnapshotWriter.h"

using kx::Network;
using namespace kx::net;

namespace {

// glm takes w first, so this is no rotation.
const glm::quat kIdentity(1.0f, 0.0f, 0.0f, 0.0f);

// Gives the quantised state together with the exact position. Owner 1 is neither of the clients
// the tests write for, 2 and 3, so by default ownership holds nothing back. A moving object gets 1
// m/s along x.
PassObject Object(uint32_t id, glm::vec3 at, int32_t owner = 1, bool moving = false) {
    const glm::vec3 v(1.0f, 0.0f, 0.0f);
    return {id, QuantiseObject(at, kIdentity, moving ? &v : nullptr, nullptr, true, 0), at, owner};
}

PassPlayer Player(uint32_t id, glm::vec3 at) {
    return {id, QuantisePlayer(at, 0, 0, true, 0, 0, false, 0, 0, false), at};
}

struct Written {
    std::vector<uint8_t> packet;
    int32_t entries = 0, skipped = 0;
    DecodedSnapshot decoded;
};

// One pass for a client standing at the origin, read back as the client would.
Written Write(SnapshotClient& tables, const SnapshotPass& pass, int32_t client = 2) {
    // The writer works on the caller's tables, so passes written with the same tables build on
    // each other: send times, history and baselines carry over.
    ClientSnapshotWriter writer(tables, pass, {client, true, glm::vec3(0.0f)});
    Written w;
    w.packet = writer.Write();
    w.entries = writer.entries;
    w.skipped = writer.skipped;
    // An empty packet means nothing was sent this pass; decoded stays empty.
    if (w.packet.empty()) return w;
    ByteReader r(w.packet.data(), w.packet.size());
    SnapshotHeader h;
    ReadSnapshotHeader(r, h);
    KeptStates<Network::PlayerStateQ> players;
    KeptStates<Network::ObjectStateQ> objects;
    // Records may be written as differences from a baseline, so the reader needs the same
    // baselines as the writer. Reading them after the write is fine here, since they change
    // through ApplyAck.
    for (const auto& [id, base] : tables.player_baselines) players.Keep(id, base.first, base.second);
    for (const auto& [id, base] : tables.object_baselines) objects.Keep(id, base.first, base.second);
    w.decoded = ReadSnapshotRecords(r, h.tick, players, objects);
    EXPECT_TRUE(r.ok);
    return w;
}

bool HasObject(const Written& w, uint32_t id) {
    for (const auto& [got, state] : w.decoded.objects)
        if (got == id) return true;
    return false;
}

} // namespace

TEST(SnapshotWriter, ByteLimit) {
    // The limit is a twentieth of the rate: 64000 / 20 = 3200. For 3999 whole-number division
    // alone would give 199, yet 200 is expected.
    EXPECT_EQ(SnapshotByteLimit(4000), 200);
    EXPECT_EQ(SnapshotByteLimit(64000), 3200);
    EXPECT_EQ(SnapshotByteLimit(3999), 200);
}

TEST(SnapshotWriter, FirstFourGoWhateverTheirSize) {
    SnapshotPass pass;
    pass.tick = 1;
    pass.limit = 20;   // below any four records
    for (uint32_t id = 1; id <= 6; ++id) pass.objects.push_back(Object(id, {float(id), 0, 0}));
    SnapshotClient tables;
    const Written w = Write(tables, pass);
    // The limit of 20 is passed early, but four records go regardless; the other two are counted
    // as skipped.
    EXPECT_EQ(w.entries, 4);
    EXPECT_EQ(w.skipped, 2);
    EXPECT_EQ(w.decoded.objects.size(), 4u);
}

TEST(SnapshotWriter, WhoGetsWhichObject) {
    const std::map<uint32_t, Network::ObjectStateQ> first{{9, Object(9, {1, 0, 0}).state}};
    SnapshotPass pass;
    pass.tick = 5;
    pass.limit = 3200;
    // The pass keeps a pointer, so the map has to outlive it.
    pass.first_seen = &first;
    pass.objects = {Object(9, {1, 0, 0}), Object(10, {2, 0, 0}, 3), Object(11, {500, 0, 0})};
    // Compares the pass's objects with the first states, so both must be filled in before this
    // call.
    MarkFirstSeen(pass);
    // Tables belong to one client; sharing them would let the write for 2 affect the one for 3.
    SnapshotClient two, three;
    const Written to2 = Write(two, pass, 2);
    const Written to3 = Write(three, pass, 3);
    EXPECT_FALSE(HasObject(to2, 9));    // unmoved since the level loaded: every machine has it
    EXPECT_TRUE(HasObject(to2, 10));    // client 3's object goes to the others
    EXPECT_FALSE(HasObject(to3, 10));   // but not to its owner
    EXPECT_FALSE(HasObject(to2, 11));   // beyond the relevancy radius: never
}

TEST(SnapshotWriter, FarPlayersEveryTwentyTicks) {
    SnapshotPass pass;
    pass.limit = 3200;
    pass.players = {Player(5, {500, 0, 0})};
    // One set of tables for all ticks, because the tick of the last sending is kept there.
    SnapshotClient tables;
    std::vector<uint32_t> sentOn;
    for (uint32_t tick = 1; tick <= 45; ++tick) {
        pass.tick = tick;
        pass.players[0] = Player(5, {500.0f + tick * 0.1f, 0, 0});   // moving, so never equal
        if (!Write(tables, pass).decoded.players.empty()) sentOn.push_back(tick);
    }
    // The player's state differs on every tick, so only the interval holds it back: sent on 1,
    // then on 1 + 20 and 21 + 20. The next would be 61, beyond the loop.
    EXPECT_EQ(sentOn, (std::vector<uint32_t>{1, 21, 41}));
}

TEST(SnapshotWriter, NeverSentSortsFirst) {
    SnapshotPass pass;
    pass.tick = 10;
    pass.limit = 3200;
    pass.players = {Player(4, {1, 0, 0}), Player(6, {1, 0, 0})};
    SnapshotClient tables;
    // Both players stand equally near and 4 comes first in the pass; only this entry tells them
    // apart, so 6, which has none, must be written first.
    tables.player_last_sent[4] = 9;
    const Written w = Write(tables, pass);
    ASSERT_EQ(w.decoded.players.size(), 2u);
    EXPECT_EQ(w.decoded.players[0].first, 6u);
}

TEST(SnapshotWriter, EmptyPassOnlyOnTicksOfTwenty) {
    SnapshotPass pass;
    SnapshotClient tables;
    // 41 isn't a multiple of 20, so an empty pass gives neither a packet nor a history entry. Tick
    // 40 gives a packet without records, and it is remembered for acknowledgement.
    pass.tick = 41;
    EXPECT_TRUE(Write(tables, pass).packet.empty());
    EXPECT_TRUE(tables.history.empty());
    pass.tick = 40;
    EXPECT_EQ(Write(tables, pass).packet.size(), 15u);
    EXPECT_EQ(tables.history.size(), 1u);
}

TEST(SnapshotWriter, AcknowledgedRecordsBecomeBaselines) {
    SnapshotPass pass;
    pass.limit = 3200;
    SnapshotClient tables;
    for (uint32_t tick = 1; tick <= 4; ++tick) {
        pass.tick = tick;
        pass.players = {Player(5, {float(tick), 0, 0})};
        Write(tables, pass);
    }
    // Tick 4 acknowledged with only tick 2 in its mask (bit 1): 2 and 4 become baselines.
    tables.ApplyAck(4, 0b10);
    // Bit n of the mask names the tick n + 1 before the acknowledged one, so bit 1 of an
    // acknowledgement of 4 is tick 2. Ticks 1 and 3 leave the history unused, and the newer of the
    // two baselines stays.
    EXPECT_TRUE(tables.history.empty());
    ASSERT_EQ(tables.player_baselines.count(5), 1u);
    EXPECT_EQ(tables.player_baselines[5].first, 4u);
    // An older or equal acknowledgement changes nothing.
    pass.tick = 5;
    pass.players = {Player(5, {5, 0, 0})};
    Write(tables, pass);
    // Even a full mask counts for nothing here, as 3 is older than the last acknowledged 4: tick 5
    // keeps waiting in the history.
    tables.ApplyAck(3, 0xFFFFFFFF);
    EXPECT_EQ(tables.history.size(), 1u);
    EXPECT_EQ(tables.last_ack, 4u);
}

TEST(SnapshotWriter, SkipAheadUsesOnlyTheMasksRecords) {
    SnapshotPass pass;
    pass.limit = 3200;
    SnapshotClient tables;
    for (uint32_t tick = 1; tick <= 3; ++tick) {
        pass.tick = tick;
        // A different object on each tick shows afterwards which tick's record became a baseline.
        pass.objects = {Object(tick, {float(tick), 0, 0})};   // one object per tick
        Write(tables, pass);
    }
    // 10 - (8 + 1) = 1. Tick 10 has no record of its own, and ticks 2 and 3, not named, are
    // dropped without becoming baselines.
    tables.ApplyAck(10, 1u << 8);   // names tick 1 only
    EXPECT_TRUE(tables.history.empty());
    EXPECT_EQ(tables.object_baselines.count(1), 1u);
    EXPECT_EQ(tables.object_baselines.count(2), 0u);
    EXPECT_EQ(tables.object_baselines.count(3), 0u);
}

TEST(SnapshotWriter, OldBaselinesAreNotUsed) {
    SnapshotPass pass;
    pass.limit = 3200;
    pass.players = {Player(5, {1, 0, 0})};
    SnapshotClient tables;
    tables.player_baselines[5] = {8, Player(5, {0, 0, 0}).state};
    // The baseline is from tick 8: at 39 it is 31 ticks old and still used, at 40 it is 32 ticks
    // old and the record is written in full.
    for (const auto& [tick, withBaseline] : {std::pair{39u, true}, std::pair{40u, false}}) {
        pass.tick = tick;
        // Forgets the sending on tick 39, so the player counts as unsent in both rounds.
        tables.player_last_sent.clear();
        const Written w = Write(tables, pass);
        // The baseline flag follows the id varint and the player count.
        ASSERT_GT(w.packet.size(), 15u);
        // The flag is at index 15 because id 5 takes a single varint byte; a longer id would move
        // it.
        EXPECT_EQ(w.packet[15] == 1, withBaseline) << tick;
    }
}

TEST(SnapshotWriter, StillObjectHistoryKeepsItsBrackets) {
    PositionHistory h;
    Network::HistorySample s;
    s.position = {1, 2, 3};
    for (int i = 0; i <= 120; ++i) {
        s.time = i / 60.0;
        h.Push(s);
    }
    // Of 121 equal samples only the first and the last remain, which is enough to answer for any
    // time between them.
    ASSERT_EQ(h.Samples().size(), 2u);
    EXPECT_DOUBLE_EQ(h.Samples().front().time, 0.0);
    EXPECT_DOUBLE_EQ(h.Samples().back().time, 2.0);
    // A moving one keeps at least 1.25 s.
    PositionHistory m;
    for (int i = 0; i <= 180; ++i) {
        s.time = i / 60.0;
        s.position.x = float(i);
        m.Push(s);
    }
    EXPECT_LE(m.Samples().front().time, 3.0 - 1.25);
    // With the newest sample at 3.0 the edge is 1.75. The first sample lies at or before it and
    // the second at or after it, so the whole span is covered and nothing older than needed is
    // kept.
    EXPECT_GE(m.Samples()[1].time, 3.0 - 1.25);
}
