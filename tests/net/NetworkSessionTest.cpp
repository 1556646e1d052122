// The network's session: its life offline and while hosting or joining, over loopback UDP with
// two or three Network objects of this process and bare ENet ends that play another engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "NetPeers.h"

using nettest::RawEnd;
using nettest::ScopedEnv;
using nettest::StepAll;
using nettest::StepUntil;

namespace {

// A host and a client joined to it.
struct Pair {
    kx::Network host;
    kx::Network client;
    int port = 0;
    // Hosts first, because the client needs the port that was found, and then steps both ends
    // until the client reports itself connected. A port of 0 or less stops the chain before any
    // join is tried.
    bool Join() {
        port = nettest::HostAnywhere(host);
        return port > 0 && client.Join("127.0.0.1", port) &&
               StepUntil({&host, &client}, [&] { return client.IsConnected(); });
    }
};

} // namespace

TEST(NetworkLife, OfflineUpdateAdvancesNothing) {
    kx::Network net;
    net.Update(1.0f, {});
    EXPECT_EQ(net.impl().clock, 0.0f);
    EXPECT_TRUE(net.TakeEvents().empty());
    EXPECT_FALSE(net.IsActive());
}

TEST(NetworkLife, HostingKeepsTheOfflineStateButAFreshGameEmptiesIt) {
    kx::Network net;
    net.SetState("door", "open");
    ASSERT_GT(nettest::HostAnywhere(net), 0);
    EXPECT_EQ(net.State().value("door", ""), "open");
    // The net is already hosting when this call comes, and the state that survived the first call
    // is gone after it.
    ASSERT_GT(nettest::HostAnywhere(net), 0);
    EXPECT_TRUE(net.State().empty());
}

TEST(NetworkLife, AMaximumOfZeroOrOneMakesOneSlot) {
    for (const int max : {0, 1}) {
        kx::Network net;
        ASSERT_GT(nettest::HostAnywhere(net, max), 0) << max;
        EXPECT_EQ(net.impl().host->peerCount, 1u) << max;
        EXPECT_EQ(net.MaxPlayers(), 1) << max;
    }
    kx::Network eight;
    ASSERT_GT(nettest::HostAnywhere(eight, 8), 0);
    // The host itself counts as one of the eight players, so ENet gets 8 - 1 = 7 peer slots. The
    // same sum would give no slot for a maximum of 1, hence the floor of one slot checked above.
    EXPECT_EQ(eight.impl().host->peerCount, 7u);
}

TEST(NetworkLife, OneClientFillsTheOnlySlot) {
    kx::Network host;
    const int port = nettest::HostAnywhere(host, 1);
    RawEnd first = RawEnd::Client(port);
    ASSERT_TRUE(StepAll({&host}, {&first}, [&] { return !first.Message("welcome").is_null(); }));
    RawEnd second = RawEnd::Client(port);
    // The second end is expected to stay unconnected, so this call only gives it time to try. Its
    // result isn't asserted; the check on second.connected decides.
    StepAll({&host}, {&second}, [&] { return second.connected; });
    EXPECT_FALSE(second.connected);
    EXPECT_EQ(host.impl().remotes.size(), 1u);
}

TEST(NetworkLife, OnlineJoinsNeedALobby) {
    kx::Network net;
    EXPECT_FALSE(net.Join("online:castle", 27960));
    EXPECT_FALSE(net.IsActive());
    ASSERT_TRUE(net.SetLobby("127.0.0.1:27970"));
    // True here means only that the attempt has begun: nothing has been stepped yet, so no answer
    // can have been handled.
    EXPECT_TRUE(net.Join("online:", 27960));
    EXPECT_TRUE(net.IsActive());
    EXPECT_EQ(net.impl().joining_id, "");
    // The port argument 27960 isn't kept for an online join.
    EXPECT_EQ(net.impl().port, 0);
}

TEST(NetworkLife, DisconnectOfflineAndTheDedicatedHost) {
    for (const bool dedicated : {false, true}) {
        kx::Network net;
        net.SetDedicated(dedicated);
        net.Disconnect();
        EXPECT_FALSE(net.IsActive());
        EXPECT_FALSE(net.IsConnected());
        EXPECT_FALSE(net.IsClient());
        // A dedicated network calls itself host even with no game running, so IsHost() alone
        // doesn't tell that a session exists; IsActive() does.
        EXPECT_EQ(net.IsHost(), dedicated);
        EXPECT_EQ(net.LocalId(), 0);
    }
}

TEST(NetworkLife, TuningKeepsItsFloors) {
    kx::Network net;
    // Values below a floor are raised to it instead of being refused: 100 becomes 4000, 5 becomes
    // 10 and -1 becomes 0.
    net.SetSendBudget(100);
    net.SetRelevancy(5.0f);
    net.SetPredictionRadius(-1.0f);
    EXPECT_EQ(net.SendBudget(), 4000);
    EXPECT_EQ(net.Relevancy(), 10.0f);
    EXPECT_EQ(net.PredictionRadius(), 0.0f);
}

TEST(NetworkLife, LagIsReadInMilliseconds) {
    const struct {
        const char* given;
        float lag;
    } cases[] = {{"-50", 0.0f}, {"150", 0.15f}, {"abc", 0.0f}, {nullptr, 0.0f}};
    for (const auto& c : cases) {
        // Has to come before the network, whose lag is already set once it is constructed. 150
        // gives 150 / 1000 = 0.15 s, while a negative number, a text that is no number and an
        // unset variable give no lag.
        ScopedEnv lag("KX_NET_LAG", c.given);
        kx::Network net;
        EXPECT_FLOAT_EQ(net.impl().lag, c.lag) << (c.given ? c.given : "unset");
    }
}

TEST(NetworkLife, WithoutThePumpGamesStillJoin) {
    // Set before the pair exists, so that both networks see it. With no pump thread, the join must
    // get through on the Update() calls that Pair::Join makes.
    ScopedEnv nopump("KX_NET_NOPUMP", "1");
    Pair pair;
    ASSERT_TRUE(pair.Join());
    EXPECT_FALSE(pair.host.impl().pump.joinable());
    EXPECT_FALSE(pair.client.impl().pump.joinable());
    EXPECT_EQ(pair.client.LocalId(), 2);
}

TEST(NetworkLife, APortInUseAndAnUnknownAddressFail) {
    kx::Network first;
    const int port = nettest::HostAnywhere(first);
    ASSERT_GT(port, 0);
    kx::Network second;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(second.Host(port, 8));
    // The top-level name "invalid" is reserved and never resolves, so this lookup fails on any
    // network.
    EXPECT_FALSE(second.Join("nowhere.invalid", 27960));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("error Multiplayer: can't host on port " + std::to_string(port) + " (in use?)"), std::string::npos);
    EXPECT_NE(log.find("error Multiplayer: unknown address 'nowhere.invalid'"), std::string::npos);
    EXPECT_FALSE(second.IsActive());
}

TEST(NetworkLife, TheRolesOfHostAndClient) {
    Pair pair;
    ASSERT_TRUE(pair.Join());
    EXPECT_TRUE(pair.host.IsHost());
    EXPECT_FALSE(pair.host.IsClient());
    EXPECT_EQ(pair.host.LocalId(), 1);
    EXPECT_TRUE(pair.client.IsClient());
    EXPECT_FALSE(pair.client.IsHost());
    // The condition itself takes the host's events, so those of the join are used up here and
    // can't be checked later.
    ASSERT_TRUE(StepUntil({&pair.host, &pair.client}, [&] { return !pair.host.TakeEvents().empty(); }));
    const std::vector<kx::Network::Event> joined = pair.client.TakeEvents();
    ASSERT_FALSE(joined.empty());
    EXPECT_EQ(joined[0].kind, kx::Network::Event::kConnected);
    EXPECT_EQ(joined[0].player, 2);
    pair.host.Disconnect();
    ASSERT_TRUE(StepUntil({&pair.client}, [&] { return !pair.client.IsActive(); }));
    const std::vector<kx::Network::Event> lost = pair.client.TakeEvents();
    // The client's queue was emptied by the TakeEvents() call before the host left, so exactly one
    // event means the loss is told once, with no second event beside it.
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].kind, kx::Network::Event::kDisconnected);
    EXPECT_EQ(lost[0].name, "lost");
}

TEST(NetworkLife, VoiceTravelsOverTheSessionAndARealSessionWins) {
    kx::Network host;
    kx::Network two;
    kx::Network three;
    const int port = nettest::HostAnywhere(host);
    ASSERT_TRUE(two.Join("127.0.0.1", port));
    ASSERT_TRUE(three.Join("127.0.0.1", port));
    ASSERT_TRUE(StepUntil({&host, &two, &three}, [&] { return two.IsConnected() && three.IsConnected(); }));
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> heard;
    // Read only after the joins are complete, since a client gets its id from the host's welcome.
    const int32_t listener = three.LocalId();
    host.SetVoiceHandler([&](int32_t from, const uint8_t* bytes, size_t length) {
        // Keeps a copy of the bytes, so the comparison after the handler has returned doesn't
        // depend on the pointer it was given.
        heard.push_back({from, std::vector<uint8_t>(bytes, bytes + length)});
        // The host passes it on, as voice chat does.
        host.SendVoice(listener, bytes, length, false);
    });
    std::vector<int32_t> heardOnThree;
    three.SetVoiceHandler([&](int32_t from, const uint8_t*, size_t) { heardOnThree.push_back(from); });
    const uint8_t talk[] = {0, 7, 7, 7};
    // No player has id 99. The host's handler still gets the packet, with the sender's own id as
    // its source.
    two.SendVoice(99, talk, sizeof talk, true);
    ASSERT_TRUE(StepUntil({&host, &two, &three}, [&] { return !heardOnThree.empty(); }));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, two.LocalId());
    EXPECT_EQ(heard[0].second, std::vector<uint8_t>(talk, talk + sizeof talk));
    // The third player hears the host, 1, and not the speaker, because the host's handler sent the
    // bytes on as a message of its own.
    EXPECT_EQ(heardOnThree[0], 1);
}

TEST(NetworkLife, ThePlayersOfAGame) {
    Pair pair;
    EXPECT_TRUE(pair.client.Players().empty());
    // Named before the join, because the client learns the host's name from the welcome.
    pair.host.SetPlayerName("Hosty");
    ASSERT_TRUE(pair.Join());
    std::vector<kx::NetPlayer> players = pair.client.Players();
    ASSERT_EQ(players.size(), 2u);
    EXPECT_EQ(players[0].id, 1);
    EXPECT_EQ(players[0].name, "Hosty");
    EXPECT_EQ(players[1].id, 2);
    {
        std::lock_guard<std::recursive_mutex> lock(pair.client.impl().mutex);
        // The subscript creates a remote with default values and no name, which Players() then
        // lists under a name made from its id, after players 1 and 2.
        pair.client.impl().remotes[7];
    }
    players = pair.client.Players();
    ASSERT_EQ(players.size(), 3u);
    EXPECT_EQ(players[2].name, "Player 7");
    kx::Network server;
    server.SetDedicated(true);
    kx::Network joiner;
    ASSERT_TRUE(joiner.Join("127.0.0.1", nettest::HostAnywhere(server)));
    // A dedicated server has no player of its own, so its list holds just the joiner, whose id is
    // still 2.
    ASSERT_TRUE(StepUntil({&server, &joiner}, [&] { return joiner.IsConnected() && server.Players().size() == 1; }));
    EXPECT_EQ(server.Players()[0].id, 2);
}

TEST(NetworkLife, HandsShowForHalfASecond) {
    const struct {
        double age;
        bool shown;
    } cases[] = {{0.1, true}, {0.6, false}};
    Pair pair;
    ASSERT_TRUE(pair.Join());
    // The steady clock counts from its first use: let it pass the oldest age asked for.
    while (kx::net::SteadySeconds() < 1.0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& c : cases) {
        kx::Network::Impl::Remote& remote = pair.client.impl().remotes[1];
        remote.hands[0].present = true;
        // Backdates the hands instead of waiting for them to age: 0.1 s is within the half second,
        // 0.6 s is past it. No Update() runs before Players() is read, so the planted time stands.
        remote.hands_at = kx::net::SteadySeconds() - c.age;
        const std::vector<kx::NetPlayer> players = pair.client.Players();
        EXPECT_EQ(players[0].hands_present, c.shown) << c.age;
        // The stored hand stays present in both cases; past the limit Players() hides the hand
        // itself as well as the overall flag.
        EXPECT_EQ(players[0].hands[0].present, c.shown) << c.age;
    }
}

TEST(NetworkLife, LeavingAGameClearsItButTheTrafficCountsRunOn) {
    Pair pair;
    ASSERT_TRUE(pair.Join());
    kx::Network::Impl& s = pair.host.impl();
    pair.host.SetState("door", "open");
    pair.host.SetMaxSpeed(2, 6.0f);
    {
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        // Planted by hand so that Disconnect() has something to clear: without these entries the
        // checks for an empty queue, no pings and no speeding could pass with nothing having been
        // reset.
        s.lag_queue.push_back({1.0f, 2, {0}});
        s.pings[2] = 0.1f;
        s.speeding = 3;
    }
    const double sent = s.bytes_out;
    ASSERT_GT(sent, 0.0);
    // Drops the events of the join, so the last check of this test sees only what Disconnect()
    // itself might add.
    pair.host.TakeEvents();
    pair.host.Disconnect();
    EXPECT_FALSE(pair.host.IsActive());
    EXPECT_TRUE(s.remotes.empty());
    EXPECT_TRUE(s.lag_queue.empty());
    EXPECT_TRUE(s.pings.empty());
    EXPECT_TRUE(pair.host.State().empty());
    EXPECT_EQ(pair.host.MaxSpeed(2), 0.0f);
    EXPECT_EQ(pair.host.Stats().speeding, 0);
    // -1 stands for a round trip not yet known, since 0 is a valid measurement.
    EXPECT_EQ(s.round_trip, -1.0f);
    EXPECT_FALSE(s.offset_valid);
    // The pump may still send a last message of the game it had, so the count only grows.
    EXPECT_GE(s.bytes_out, sent);
    EXPECT_TRUE(pair.host.impl().pump.joinable());   // the pump idles until the network goes
    EXPECT_TRUE(pair.host.TakeEvents().empty());   // a game the application ended says nothing
}

namespace {

// Datagrams of `bytes` sent to 127.0.0.1:port at about `per_second` until stopped.
class DatagramFlood {
public:
    // The socket and the address must be ready before the thread starts, as it uses both at once.
    // The rate must be above zero because it divides: 1000 per second gives a gap of 1,000,000 ns,
    // or 1 ms.
    DatagramFlood(int port, size_t bytes, int per_second) {
        socket_ = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
        enet_address_set_host_ip(&to_, "127.0.0.1");
        to_.port = static_cast<enet_uint16>(port);
        thread_ = std::thread([this, bytes, per_second] {
            std::vector<uint8_t> junk(bytes, 0x5A);
            const auto gap = std::chrono::nanoseconds(1000000000 / per_second);
            auto next = std::chrono::steady_clock::now();
            while (!stop_) {
                ENetBuffer buffer{junk.data(), junk.size()};
                // ENet returns the number of bytes sent, 0 when the socket would block and a
                // negative number on an error, so only datagrams the system accepted are counted.
                if (enet_socket_send(socket_, &to_, &buffer, 1) > 0) ++sent;
                // Moves the planned time on rather than counting from now. After a late wake-up
                // the following sleeps return at once until the thread has caught up, which holds
                // the average rate.
                next += gap;
                std::this_thread::sleep_until(next);
            }
        });
    }
    // The order matters: the flag ends the loop, the join waits out the last send and sleep, and
    // only then can the socket be destroyed without the thread still using it.
    ~DatagramFlood() {
        stop_ = true;
        thread_.join();
        enet_socket_destroy(socket_);
    }
    // Atomic because the test reads it while the thread is still counting.
    std::atomic<int> sent{0};

private:
    ENetSocket socket_;
    ENetAddress to_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The client's clock-sync samples of the host taken at or after `since` (steady seconds).
std::vector<float> RoundTripsSince(kx::Network& client, double since) {
    // The pump thread works on the same session state, so the lock is held while the samples are
    // copied out.
    std::lock_guard<std::recursive_mutex> lock(client.impl().mutex);
    std::vector<float> rtts;
    for (const auto& sample : client.impl().samples[client.impl().host_peer])
        if (sample.at >= since) rtts.push_back(sample.rtt);
    return rtts;
}

void StepFor(Pair& pair, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        pair.host.Update(0.016f, {});
        pair.client.Update(0.016f, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
}

} // namespace

// Datagrams too long for ENet's buffer, a thousand a second at the game port, are read and dropped
// without holding back the game's own traffic: the client's clock syncs keep their round trip
// (the best of each stretch, as the clock takes it; within twice the quiet one, or a millisecond
// on a loopback that fast), none is lost, and no socket error is told.
TEST(NetworkLife, OverlongDatagramsAreDroppedAndTheGameGoesOn) {
    Pair pair;
    ASSERT_TRUE(pair.Join());
    testing::internal::CaptureStderr();
    const double quiet_from = kx::net::SteadySeconds();
    StepFor(pair, 1.5);
    const double flood_from = kx::net::SteadySeconds();
    int sent = 0;
    {
        DatagramFlood flood(pair.port, 5000, 1000);
        StepFor(pair, 1.5);
        // Read while the flood still runs, so a few more datagrams may follow and the count is a
        // lower bound. The end of the block then stops the thread before the log is taken.
        sent = flood.sent;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<float> quiet = RoundTripsSince(pair.client, quiet_from);
    const std::vector<float> flooded = RoundTripsSince(pair.client, flood_from);
    // The first list also holds the flood's samples, because it has no upper time limit. Samples
    // are stored oldest first, so cutting as many from the end as the flood had leaves the quiet
    // ones: 12 in all with 6 flooded keeps the first 6.
    quiet.resize(quiet.size() - flooded.size());
    // These two checks also guard the min_element calls below, whose results can't be dereferenced
    // for an empty list.
    ASSERT_GE(quiet.size(), 4u);
    ASSERT_GE(flooded.size(), 5u) << "the clock syncs of the flood's 1.5 s (six were sent)";
    const float quiet_best = *std::min_element(quiet.begin(), quiet.end());
    const float flooded_best = *std::min_element(flooded.begin(), flooded.end());
    // A quiet best of 0.3 ms allows 1 ms, because twice 0.3 is below the floor; a quiet best of 2
    // ms allows 4 ms.
    EXPECT_LE(flooded_best, std::max(2.0f * quiet_best, 0.001f)) << "quiet " << quiet_best;
    // The full rate would give about 1500 in 1.5 s, so 1000 leaves room for a slow machine while
    // still proving there was a flood.
    EXPECT_GE(sent, 1000);
    // Multiplies before dividing, as integer 9 / 10 would be 0: 1500 sent asks for 1350 dropped.
    // The spare tenth allows for datagrams that UDP loses before the host reads them.
    EXPECT_GE(pair.host.impl().dropped_datagrams, static_cast<uint64_t>(sent) * 9 / 10);
    EXPECT_EQ(log.find("socket reported an error"), std::string::npos) << log;
    EXPECT_TRUE(pair.client.IsConnected());
}
