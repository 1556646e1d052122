// The shared clock: time-sync samples and their limits, the best of the last five seconds, the
// game time a client reads, pings on host and client, the view delay and the pings message.
#include <gtest/gtest.h>

#include <cmath>

#include "NetPeers.h"

using nettest::RawEnd;
using nettest::StepAll;
using nettest::StepUntil;

namespace {

// A joining client whose session state the test sets by hand: its host peer is a slot of its
// own ENet host, which never connects.
struct ClockClient {
    kx::Network net;
    kx::Network::Impl& s = net.impl();
    ClockClient() {
        EXPECT_TRUE(net.Join("127.0.0.1", 9));   // a port nobody serves
        s.connected = true;
    }
    void Reply(double t1, double t2, double now) {
        const std::vector<uint8_t> packet = kx::net::WriteTimeSync({true, t1, t2});
        s.HandleTimeSync(s.host_peer, packet.data(), packet.size(), now);
    }
    size_t Samples() { return s.samples[s.host_peer].size(); }
};

} // namespace

TEST(NetworkClock, OnlyRoundTripsUnderFiveSecondsWithAFiniteTimeAreKept) {
    const struct {
        double rtt;
        double t2;
        size_t kept;
    } cases[] = {{0.1, 3.0, 1}, {0.0, 3.0, 1}, {4.99, 3.0, 1}, {5.0, 3.0, 0}, {-1.0, 3.0, 0},
                 {0.1, NAN, 0},  {0.1, INFINITY, 0}};
    for (const auto& c : cases) {
        ClockClient client;
        client.Reply(100.0 - c.rtt, c.t2, 100.0);
        EXPECT_EQ(client.Samples(), c.kept) << c.rtt << " " << c.t2;
    }
    ClockClient client;
    const std::vector<uint8_t> cut = {4, 1, 0, 0};
    client.s.HandleTimeSync(client.s.host_peer, cut.data(), cut.size(), 1.0);
    EXPECT_EQ(client.Samples(), 0u);
}

TEST(NetworkClock, APeerKeepsItsLastSixtyFourSamples) {
    ClockClient client;
    for (int i = 0; i < 70; ++i) client.Reply(10.0 + i * 0.01, 0.0, 10.0 + i * 0.01 + 0.05);
    ASSERT_EQ(client.Samples(), 64u);
    EXPECT_DOUBLE_EQ(client.s.samples[client.s.host_peer].front().at, 10.0 + 6 * 0.01 + 0.05);
}

TEST(NetworkClock, TheBestSampleIsTheQuickestOfTheLastFiveSeconds) {
    ClockClient client;
    client.Reply(9.8, 50.0, 10.0);    // 0.2
    client.Reply(11.9, 52.0, 12.0);   // 0.1
    client.Reply(12.9, 53.0, 13.0);   // 0.1, later
    const kx::Network::Impl::Sample* best = client.s.BestSample(client.s.host_peer, 14.0);
    ASSERT_NE(best, nullptr);
    EXPECT_DOUBLE_EQ(best->at, 12.0);
    EXPECT_EQ(client.s.BestSample(client.s.host_peer, 18.5), nullptr);
}

TEST(NetworkClock, TheOffsetJumpsWhenFarAndFollowsATenthWhenNear) {
    ClockClient client;
    kx::Network::Impl& s = client.s;
    const double now = kx::net::SteadySeconds();
    // rtt 0.1: offset = 0.05 + t2 - now
    client.Reply(now - 0.1, now + 1.0, now);
    s.UpdateClientClock(now);
    EXPECT_NEAR(s.clock_offset, 1.05, 1e-9);
    EXPECT_FLOAT_EQ(s.round_trip, 0.1f);
    s.samples.clear();
    client.Reply(now - 0.1, now + 1.03, now);
    s.UpdateClientClock(now);
    EXPECT_NEAR(s.clock_offset, 1.053, 1e-9);
    s.samples.clear();
    client.Reply(now - 0.1, now + 2.0, now);
    s.UpdateClientClock(now);
    EXPECT_NEAR(s.clock_offset, 2.05, 1e-9);
    // No reply for five seconds: the offset and round trip stay.
    s.UpdateClientClock(now + 6.0);
    EXPECT_NEAR(s.clock_offset, 2.05, 1e-9);
    EXPECT_FLOAT_EQ(s.round_trip, 0.1f);
}

TEST(NetworkClock, AClientsTimeIsItsOwnThenZeroThenTheHosts) {
    kx::Network client;
    kx::Network::Impl& s = client.impl();
    EXPECT_NEAR(client.Time(), kx::net::SteadySeconds(), 0.5);   // offline: its own clock
    ASSERT_TRUE(client.Join("127.0.0.1", 9));
    EXPECT_NEAR(client.Time(), kx::net::SteadySeconds(), 0.5);   // before the welcome
    s.connected = true;
    EXPECT_EQ(client.Time(), 0.0);                               // before the first reply
    s.offset_valid = true;
    s.clock_offset = 100.0;
    const double first = client.Time();
    EXPECT_NEAR(first, kx::net::SteadySeconds() + 100.0, 0.5);
    s.clock_offset = 99.9;   // a small step back is held
    EXPECT_GE(client.Time(), first);
    s.clock_offset = 98.9;   // a large one shows
    EXPECT_LT(client.Time(), first - 0.5);
}

TEST(NetworkClock, PingsAndTheViewDelay) {
    kx::Network host;
    kx::Network client;
    ASSERT_TRUE(client.Join("127.0.0.1", nettest::HostAnywhere(host)));
    EXPECT_EQ(client.Ping(0), -1.0);   // not connected yet
    ASSERT_TRUE(StepUntil({&host, &client}, [&] { return client.IsConnected(); }));
    EXPECT_EQ(host.Ping(0), 0.0);
    EXPECT_EQ(client.Ping(1), 0.0);
    EXPECT_EQ(host.Ping(42), -1.0);
    EXPECT_EQ(host.ViewDelay(), 0.0);
    {
        std::lock_guard<std::recursive_mutex> lock(client.impl().mutex);
        client.impl().round_trip = -1.0f;
    }
    EXPECT_FLOAT_EQ(static_cast<float>(client.ViewDelay()), 0.125f);
    {
        std::lock_guard<std::recursive_mutex> lock(client.impl().mutex);
        client.impl().round_trip = 0.1f;
    }
    EXPECT_FLOAT_EQ(static_cast<float>(client.ViewDelay()), 0.175f);
    // Real round trips on loopback, both ways.
    ASSERT_TRUE(StepUntil({&host, &client}, [&] { return host.Ping(2) >= 0.0 && client.Ping(2) >= 0.0; }));
    EXPECT_LT(host.Ping(2), 1.0);
}

TEST(NetworkClock, TheHostSendsPingsOnlyForClientsThatAnswer) {
    kx::Network host;
    RawEnd quiet = RawEnd::Client(nettest::HostAnywhere(host));
    ASSERT_TRUE(StepAll({&host}, {&quiet}, [&] { return !quiet.Message("welcome").is_null(); }));
    // The raw client answers no time-sync request: no pings are known, none are sent.
    for (int i = 0; i < 50; ++i) StepAll({&host}, {&quiet}, [] { return true; });
    EXPECT_TRUE(quiet.Message("pings").is_null());
    // Its answers make a ping, broadcast in whole microseconds.
    const auto answer = [&] {
        for (nettest::Packet& p : quiet.received)
            if (p.bytes.size() == 18 && p.bytes[0] == 4 && p.bytes[1] == 0) {
                p.bytes[1] = 1;   // answered once
                std::vector<uint8_t> reply = p.bytes;
                quiet.SendBytes(reply, 1, 0);
            }
        return !quiet.Message("pings").is_null();
    };
    ASSERT_TRUE(StepAll({&host}, {&quiet}, answer));
    const nlohmann::json pings = quiet.Message("pings");
    ASSERT_TRUE(pings["p"].contains("2"));
    EXPECT_TRUE(pings["p"]["2"].is_number_integer());
}

TEST(NetworkClock, APingsMessageIsReadInSeconds) {
    ClockClient client;
    client.s.ReadPings({{"t", "pings"}, {"p", {{"2", 250000}, {"3", "fast"}, {"x", 1}, {"4", 1e300}}}});
    EXPECT_FLOAT_EQ(client.s.pings.at(2), 0.25f);
    EXPECT_EQ(client.s.pings.count(3), 0u);
    EXPECT_EQ(client.s.pings.size(), 2u);   // 2 and 4; a text value and a key that is no id are skipped
}

TEST(NetworkClock, StatisticsComeOnceASecondWithTheClients) {
    kx::Network host;
    kx::Network client;
    ASSERT_TRUE(client.Join("127.0.0.1", nettest::HostAnywhere(host)));
    ASSERT_TRUE(StepUntil({&host, &client}, [&] { return client.IsConnected(); }));
    host.Update(1.0f, {});
    const kx::Network::StatsRecord stats = host.Stats();
    ASSERT_EQ(stats.clients.size(), 1u);
    EXPECT_EQ(stats.clients[0].id, 2);
    EXPECT_GT(stats.clients[0].kbs, 0.0f);   // its welcome at least
    EXPECT_GT(stats.out_kbs, 0.0f);
    EXPECT_EQ(stats.speeding, 0);
}
