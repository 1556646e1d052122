// Joining and the roster: the host's welcome and ids, the hello and its protocol check, names
// from other machines, the client's end of the handshake and its patience.
#include <gtest/gtest.h>

#include <algorithm>

#include "NetPeers.h"

using nettest::RawEnd;
using nettest::StepAll;

namespace {

// Steps the host and the raw ends until each end has its welcome.
bool Welcomed(kx::Network& host, std::vector<RawEnd*> ends) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        host.Update(0.016f, {});
        bool all = true;
        for (RawEnd* e : ends) {
            e->Service();
            all = all && !e->Message("welcome").is_null();
        }
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

nlohmann::json Hello(const std::string& name) { return {{"t", "hello"}, {"name", name}, {"uid", "u"}, {"proto", 2}}; }

} // namespace

TEST(NetworkRoster, TheFirstClientIsPlayerTwo) {
    const struct {
        bool dedicated;
        nlohmann::json players;
    } cases[] = {{false, {1, 2}}, {true, {2}}};
    for (const auto& c : cases) {
        kx::Network host;
        host.SetDedicated(c.dedicated);
        host.SetPlayerName("Hosty");
        RawEnd raw = RawEnd::Client(nettest::HostAnywhere(host));
        ASSERT_TRUE(Welcomed(host, {&raw}));
        const nlohmann::json welcome = raw.Message("welcome");
        EXPECT_EQ(welcome["id"], 2);
        EXPECT_EQ(welcome["proto"], 2);
        EXPECT_EQ(welcome["players"], c.players);
        EXPECT_EQ(welcome["names"], nlohmann::json({{"1", "Hosty"}}));
        EXPECT_EQ(welcome["owners"], nlohmann::json::array());
        const std::vector<kx::Network::Event> events = host.TakeEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, kx::Network::Event::kJoined);
        EXPECT_EQ(events[0].player, 2);
    }
}

TEST(NetworkRoster, IdsAreNeverGivenTwice) {
    kx::Network host;
    const int port = nettest::HostAnywhere(host);
    RawEnd two = RawEnd::Client(port);
    ASSERT_TRUE(Welcomed(host, {&two}));
    RawEnd three = RawEnd::Client(port);
    ASSERT_TRUE(Welcomed(host, {&three}));
    ASSERT_TRUE(StepAll({&host}, {&two}, [&] { return !two.Message("joined").is_null(); }));
    EXPECT_EQ(two.Message("joined"), nlohmann::json({{"t", "joined"}, {"id", 3}}));
    enet_peer_disconnect(two.peer, 0);
    ASSERT_TRUE(StepAll({&host}, {&two, &three}, [&] { return !three.Message("left").is_null(); }));
    EXPECT_EQ(three.Message("left")["id"], 2);
    RawEnd four = RawEnd::Client(port);
    ASSERT_TRUE(Welcomed(host, {&four}));
    EXPECT_EQ(four.Message("welcome")["id"], 4);
    EXPECT_EQ(four.Message("welcome")["players"], nlohmann::json({1, 3, 4}));
}

TEST(NetworkRoster, AnEngineOfAnotherProtocolIsTurnedAway) {
    const struct {
        nlohmann::json hello;
        bool turnedAway;
    } cases[] = {
        {{{"t", "hello"}, {"name", "Old"}, {"uid", "x"}, {"proto", 1}}, true},
        {{{"t", "hello"}, {"name", "Old"}, {"uid", "x"}}, true},
        {{{"t", "hello"}, {"name", "Old"}, {"proto", 1}}, false},
        {{{"t", "hello"}, {"name", "New"}, {"uid", "x"}, {"proto", 2}}, false},
    };
    for (const auto& c : cases) {
        kx::Network host;
        RawEnd raw = RawEnd::Client(nettest::HostAnywhere(host));
        ASSERT_TRUE(Welcomed(host, {&raw}));
        testing::internal::CaptureStderr();
        raw.SendJson(c.hello);
        const bool answered = StepAll({&host}, {&raw}, [&] {
            return c.turnedAway ? raw.disconnected : !raw.Message("name").is_null();
        });
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(answered) << c.hello.dump();
        EXPECT_EQ(raw.Message("version").is_null(), !c.turnedAway) << c.hello.dump();
        if (!c.turnedAway) continue;
        EXPECT_EQ(raw.Message("version"), nlohmann::json({{"t", "version"}, {"proto", 2}}));
        EXPECT_NE(log.find("Multiplayer: player 2 was turned away: their engine speaks version 1 of the protocol, this one 2"),
                  std::string::npos)
            << log;
        ASSERT_TRUE(StepAll({&host}, {&raw}, [&] { return host.impl().remotes.empty(); }));
    }
}

TEST(NetworkRoster, NamesFromOtherMachinesAreCutAndKeptValid) {
    const std::string e = "\xC3\xA9";
    const struct {
        std::string sent;   // the hello's JSON text
        bool relayed;
        std::string name;
    } cases[] = {
        {Hello(std::string(31, 'a') + e + "12345678").dump(), true, std::string(31, 'a')},
        {Hello(std::string(40, 'b')).dump(), true, std::string(32, 'b')},
        {"{\"t\":\"hello\",\"uid\":\"u\",\"proto\":2,\"name\":\"\xFF\xFF\xFF\"}", false, ""},
    };
    for (const auto& c : cases) {
        kx::Network host;
        RawEnd raw = RawEnd::Client(nettest::HostAnywhere(host));
        ASSERT_TRUE(Welcomed(host, {&raw}));
        raw.SendText(c.sent);
        raw.SendJson(Hello("after"));
        ASSERT_TRUE(StepAll({&host}, {&raw}, [&] {
            for (const nettest::Packet& p : raw.received)
                if (const nlohmann::json j = p.Json(); j.is_object() && j.value("name", "") == "after") return true;
            return false;
        }));
        const nlohmann::json first = raw.Message("name");
        EXPECT_EQ(first["name"] == "after", !c.relayed);
        if (c.relayed) {
            EXPECT_EQ(first["name"], c.name);
        }
        EXPECT_TRUE(host.IsActive());
    }
}

TEST(NetworkRoster, TheClientsEndOfTheWelcome) {
    RawEnd fake = RawEnd::Host();
    kx::Network client;
    client.SetPlayerName("Ann");
    client.SetUid("ann-uid");
    ASSERT_TRUE(client.Join("127.0.0.1", fake.Port()));
    ASSERT_TRUE(StepAll({&client}, {&fake}, [&] { return fake.connected; }));
    EXPECT_TRUE(client.Players().empty());   // nothing before the welcome
    fake.SendJson({{"t", "welcome"}, {"proto", 2}, {"id", 5}, {"level", "castle.glb"}, {"seq", 3},
                   {"state", {{"door", 1}}}, {"players", {1, 4, 5}}, {"names", {{"1", "Hosty"}, {"4", "Bo"}}}});
    ASSERT_TRUE(StepAll({&client}, {&fake}, [&] { return !fake.Message("hello").is_null(); }));
    const nlohmann::json hello = fake.Message("hello");
    EXPECT_EQ(hello["name"], "Ann");
    EXPECT_EQ(hello["uid"], "ann-uid");
    EXPECT_EQ(hello["proto"], 2);
    EXPECT_EQ(client.LocalId(), 5);
    EXPECT_EQ(client.State(), nlohmann::json({{"door", 1}}));
    EXPECT_EQ(client.impl().pending_level, "castle.glb");
    std::vector<std::string> names;
    for (const kx::NetPlayer& p : client.Players()) names.push_back(std::to_string(p.id) + " " + p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"1 Hosty", "4 Bo", "5 Ann"}));
    // A "joined" naming a player already known is still an event.
    client.TakeEvents();
    fake.SendJson({{"t", "joined"}, {"id", 4}});
    ASSERT_TRUE(StepAll({&client}, {&fake}, [&] { return !client.impl().events.empty(); }));
    EXPECT_EQ(client.TakeEvents()[0].kind, kx::Network::Event::kJoined);
}

TEST(NetworkRoster, AWelcomeOfAnotherProtocolEndsTheJoin) {
    const struct {
        nlohmann::json message;
        int version;
    } cases[] = {
        {{{"t", "welcome"}, {"id", 2}}, 1},
        {{{"t", "welcome"}, {"id", 2}, {"proto", 3}}, 3},
        {{{"t", "version"}, {"proto", 2}}, 2},
    };
    for (const auto& c : cases) {
        RawEnd fake = RawEnd::Host();
        kx::Network client;
        ASSERT_TRUE(client.Join("127.0.0.1", fake.Port()));
        ASSERT_TRUE(StepAll({&client}, {&fake}, [&] { return fake.connected; }));
        testing::internal::CaptureStderr();
        fake.SendJson(c.message);
        ASSERT_TRUE(StepAll({&client}, {&fake}, [&] { return !client.IsActive(); }));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Multiplayer: the host's engine speaks version " + std::to_string(c.version) +
                           " of the protocol, this one 2: they can't play together"),
                  std::string::npos)
            << log;
        const std::vector<kx::Network::Event> events = client.TakeEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, kx::Network::Event::kDisconnected);
        EXPECT_EQ(events[0].name, "version");
    }
}

TEST(NetworkRoster, PatienceIsAtLeastTenSeconds) {
    const struct {
        const char* given;
        int seconds;
    } cases[] = {{"3", 10}, {"10", 10}, {"30", 30}, {nullptr, 180}};
    for (const auto& c : cases) EXPECT_EQ(kx::Network::Impl::PatienceFrom(c.given), c.seconds);
}

TEST(NetworkRoster, AClientTheHostDoesntAnswerKeepsAskingThenGivesUp) {
    RawEnd silent = RawEnd::Host();   // never serviced: it answers nothing
    kx::Network client;
    ASSERT_TRUE(client.Join("127.0.0.1", silent.Port()));
    testing::internal::CaptureStderr();
    for (int frame = 0; frame < 200 && client.IsActive(); ++frame) client.Update(1.0f, {});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Multiplayer: no answer from the host yet (10 s); still asking"), std::string::npos) << log;
    EXPECT_FALSE(client.IsActive());
    const std::vector<kx::Network::Event> events = client.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "refused");
}

namespace {

// A host and a joiner whose frames the test holds back to stand for a stalled main thread; their
// pumps go on servicing ENet meanwhile, as in a game.
struct StalledJoin {
    kx::Network host, client;
    std::vector<kx::Network::Event> hostEvents, clientEvents;

    template <class F>
    auto Locked(kx::Network& net, F&& body) {
        std::lock_guard<std::recursive_mutex> lock(net.impl().mutex);
        return body(net.impl());
    }
    // Steps the networks named for `seconds` of real time, keeping their events.
    void Step(bool step_host, bool step_client, double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (step_host) host.Update(0.016f, {});
            if (step_client) client.Update(0.016f, {});
            Keep();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool StepUntil(bool step_host, bool step_client, const std::function<bool()>& done) {
        for (int i = 0; i < 2500 && !done(); ++i) Step(step_host, step_client, 0.002);
        return done();
    }
    void Keep() {
        for (kx::Network::Event& e : host.TakeEvents()) hostEvents.push_back(e);
        for (kx::Network::Event& e : client.TakeEvents()) clientEvents.push_back(e);
    }
    bool TransportUp() {
        return Locked(client, [](kx::Network::Impl& n) {
            return n.host_peer && n.host_peer->state == ENET_PEER_STATE_CONNECTED && n.connected_seen_at >= 0.0;
        });
    }
    // The joiner's clock jumps: its next frame comes `seconds` after the last.
    void HoldBackClient(double seconds) {
        Locked(client, [&](kx::Network::Impl& n) { return n.supervision_skew += seconds; });
        client.Update(static_cast<float>(seconds), {});
        Keep();
    }
    int Count(const std::vector<kx::Network::Event>& events, int kind) const {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind; }));
    }
};

} // namespace

// However long either side's frame stalls during the join, the joiner becomes one player: the host
// hears one join and keeps one remote, the joiner one welcome and no ghost of itself.
TEST(NetworkRoster, AJoinIsOnePlayerHoweverLongEitherSideStalls) {
    enum class Stall { kHost, kClientWithLag, kClientRetriesWithoutGoodbye };
    const struct {
        const char* name;
        Stall stall;
        float lag;
    } cases[] = {
        // The host's frame stalls from before the join: its pump lets the joiner in, nobody
        // welcomes it, and after 8 s it asks again (saying goodbye to the first try).
        {"the host stalls", Stall::kHost, 0.0f},
        {"the host stalls, the joiner lags", Stall::kHost, 0.15f},
        // The joiner's frame stalls while the welcome waits in its lag queue.
        {"the joiner stalls with the welcome held back", Stall::kClientWithLag, 0.15f},
        // The joiner asks again without a goodbye (an older engine's way): the host knows it by its
        // address before its hello, and the new connection takes the player over.
        {"the joiner asks again without a goodbye", Stall::kClientRetriesWithoutGoodbye, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StalledJoin j;
        j.client.impl().lag = c.lag;
        const int port = nettest::HostAnywhere(j.host);
        ASSERT_TRUE(j.client.Join("127.0.0.1", port));
        ASSERT_TRUE(j.StepUntil(false, true, [&] { return j.TransportUp(); }));
        if (c.stall == Stall::kHost) {
            j.HoldBackClient(9.0);
            ASSERT_EQ(j.client.impl().retry_count, 1);
            j.Step(false, true, 0.3);
        } else {
            // The host lets the joiner in; its welcome reaches the joiner's pump, not its frame.
            ASSERT_TRUE(j.StepUntil(true, false, [&] { return j.Locked(j.client, [](auto& n) { return !n.pump_queue.empty(); }); }));
            j.Step(true, false, 0.1);
            if (c.stall == Stall::kClientWithLag) {
                j.HoldBackClient(9.0);
            } else {
                j.Locked(j.client, [](kx::Network::Impl& n) {
                    enet_peer_reset(n.host_peer);
                    n.ForgetOldConnection();
                    return n.Reconnect();
                });
            }
        }
        ASSERT_TRUE(j.StepUntil(true, true, [&] { return j.client.IsConnected(); }));
        j.Step(true, true, 0.5);
        EXPECT_EQ(j.Count(j.hostEvents, kx::Network::Event::kJoined), 1);
        EXPECT_EQ(j.Count(j.hostEvents, kx::Network::Event::kLeft), 0);
        EXPECT_EQ(j.Count(j.clientEvents, kx::Network::Event::kConnected), 1);
        ASSERT_EQ(j.host.impl().remotes.size(), 1u);
        EXPECT_EQ(j.host.impl().remotes.begin()->first, j.client.LocalId());
        std::vector<int32_t> seen;
        for (const kx::NetPlayer& p : j.client.Players()) seen.push_back(p.id);
        EXPECT_EQ(seen, (std::vector<int32_t>{1, j.client.LocalId()}));
        EXPECT_EQ(j.host.Players().size(), 2u);
    }
}

// A welcome that comes while this player already has one is left alone, and told about once.
TEST(NetworkRoster, ASecondWelcomeMakesNoGhost) {
    RawEnd fake = RawEnd::Host();
    kx::Network client;
    ASSERT_TRUE(client.Join("127.0.0.1", fake.Port()));
    ASSERT_TRUE(StepAll({&client}, {&fake}, [&] { return fake.connected; }));
    // Each welcome lists the player it names, as a host that let two tries in writes them.
    const auto welcome = [](int id) {
        return nlohmann::json{{"t", "welcome"}, {"proto", 2}, {"id", id}, {"players", {1, 2, id}}};
    };
    fake.SendJson(welcome(2));
    ASSERT_TRUE(StepAll({&client}, {&fake}, [&] { return client.IsConnected(); }));
    testing::internal::CaptureStderr();
    fake.SendJson(welcome(3));
    fake.SendJson(welcome(4));
    fake.SendJson({{"t", "joined"}, {"id", 7}});
    ASSERT_TRUE(StepAll({&client}, {&fake}, [&] { return client.impl().remotes.count(7) == 1; }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client.LocalId(), 2);
    std::vector<int32_t> seen;
    for (const kx::NetPlayer& p : client.Players()) seen.push_back(p.id);
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 7}));
    const std::string told = "Multiplayer: the host welcomed this player again (as player 3); it stays player 2";
    EXPECT_NE(log.find(told), std::string::npos) << log;
    EXPECT_EQ(log.find("welcomed this player again", log.find(told) + told.size()), std::string::npos) << "told once: " << log;
}

// A player who comes back from the same machine under the same identity while its first
// connection has gone quiet replaces it; one whose first connection still talks is another engine
// sharing the identity, and both play.
TEST(NetworkRoster, TheSameIdentityBackReplacesOnlyAQuietConnection) {
    for (const bool first_talks : {false, true}) {
        SCOPED_TRACE(first_talks ? "the first still talks" : "the first went quiet");
        kx::Network host;
        const int port = nettest::HostAnywhere(host);
        RawEnd first = RawEnd::Client(port);
        ASSERT_TRUE(Welcomed(host, {&first}));
        first.SendJson(Hello("Ann"));
        ASSERT_TRUE(StepAll({&host}, {&first}, [&] { return host.impl().remotes.count(2) && !host.impl().remotes.at(2).uid.empty(); }));
        // ENet's own pings keep a serviced end heard; the quiet one is never serviced again.
        const auto quiet_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2300);
        while (std::chrono::steady_clock::now() < quiet_until) {
            host.Update(0.016f, {});
            if (first_talks) first.Service();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        host.TakeEvents();
        RawEnd again = RawEnd::Client(port);
        std::vector<RawEnd*> ends{&again};
        ASSERT_TRUE(Welcomed(host, ends));
        EXPECT_EQ(again.Message("welcome")["id"], 3);
        again.SendJson(Hello("Ann"));
        ASSERT_TRUE(StepAll({&host}, {&again}, [&] { return host.impl().remotes.count(3) && !host.impl().remotes.at(3).uid.empty(); }));
        std::vector<int32_t> ids;
        for (const auto& [id, remote] : host.impl().remotes) ids.push_back(id);
        EXPECT_EQ(ids, first_talks ? std::vector<int32_t>({2, 3}) : std::vector<int32_t>({3}));
        int left = 0;
        for (const kx::Network::Event& e : host.TakeEvents()) left += e.kind == kx::Network::Event::kLeft && e.player == 2;
        EXPECT_EQ(left, first_talks ? 0 : 1);
    }
}
