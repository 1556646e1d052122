// Joining and the roster: the host's welcome and ids, the hello and its protocol check, names
// from other machines, the client's end of the handshake and its patience.
#include <gtest/gtest.h>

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
                if (p.Json().value("name", "") == "after") return true;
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
    EXPECT_EQ(client.impl().pendingLevel, "castle.glb");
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
