// The lobby client: the lobby's address, the registration of a hosted game, the online listing,
// the messages the lobby sends over the game socket and the online status, against a bare UDP
// socket on 127.0.0.1 that plays the lobby server.
#include <gtest/gtest.h>

#include "LanPeers.h"
#include "NetPeers.h"

using nettest::Datagram;
using nettest::UdpEnd;

namespace {

constexpr size_t kPrefix = 6;

std::string Lobby(const nlohmann::json& message) { return "KXLB1 " + message.dump(); }

// A network with the bare socket as its lobby.
struct WithLobby {
    UdpEnd lobby;
    kx::Network net;
    WithLobby() {
        net.impl().lan_port = static_cast<uint16_t>(nettest::FreeUdpPort());
        EXPECT_TRUE(net.SetLobby("127.0.0.1:" + std::to_string(lobby.Port())));
    }
    kx::Network::Impl& impl() { return net.impl(); }
    ENetAddress LobbySource() const { return nettest::Loopback(lobby.Port()); }
    // Hosts listed online and registers once; the "host" the lobby got.
    nlohmann::json HostListed() {
        EXPECT_TRUE(net.Host(0, 8));
        net.SetListOnline(true);
        impl().UpdateLobbyHosting();
        return NextMessage();
    }
    // The next lobby message the socket gets from the network, within five seconds.
    nlohmann::json NextMessage() {
        std::vector<Datagram> got;
        nettest::Within5s([&] { got = lobby.Drain(); }, [&] { return !got.empty(); });
        return got.empty() ? nlohmann::json() : got[0].Json(kPrefix);
    }
};

} // namespace

// ---- the lobby's address

TEST(LobbyAddress, IsAHostWithAnOptionalPort) {
    struct Case {
        const char* given;
        bool taken;
        const char* kept;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1:27970"},
        {"127.0.0.1:5000", true, "127.0.0.1:5000"},
        {"127.0.0.1:0", false, ""},
        {"127.0.0.1:70000", false, ""},
        {":5", false, ""},
        {"name.invalid", false, ""},
    };
    for (const Case& c : cases) {
        kx::Network net;
        testing::internal::CaptureStderr();
        EXPECT_EQ(net.SetLobby(c.given), c.taken) << c.given;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(net.LobbyAddress(), c.kept) << c.given;
        const std::string refusal = std::string("Multiplayer: can't find the lobby server '") + c.given + "'";
        EXPECT_EQ(log.find(refusal) != std::string::npos, !c.taken) << c.given;
    }
}

TEST(LobbyAddress, AnEmptyTextSwitchesItOffAndForgetsTheListingAndTheCookie) {
    WithLobby w;
    w.impl().cookie = "c";
    w.net.OnlineGames();
    EXPECT_NE(w.impl().listing_socket, ENET_SOCKET_NULL);
    EXPECT_TRUE(w.net.SetLobby(""));
    EXPECT_EQ(w.net.LobbyAddress(), "");
    EXPECT_EQ(w.impl().listing_socket, ENET_SOCKET_NULL);
    EXPECT_TRUE(w.net.SetLobby("127.0.0.1:9"));
    EXPECT_EQ(w.impl().cookie, "");
}

TEST(LobbyAddress, WithoutOneThereIsNoListingNoSocketAndTheStatusIsOff) {
    kx::Network net;
    EXPECT_TRUE(net.OnlineGames().empty());
    EXPECT_EQ(net.impl().listing_socket, ENET_SOCKET_NULL);
    EXPECT_EQ(net.Status().state, "off");
}

// ---- registration

TEST(LobbyHosting, RegistersEveryTwoSecondsWithTheGamesDescription) {
    WithLobby w;
    w.net.SetPlayerName("Ann");
    w.net.Advertise({{"game", "Test"}}, true);
    const nlohmann::json first = w.HostListed();
    EXPECT_EQ(first["op"], "host");
    EXPECT_EQ(first["key"], w.net.HostKey());
    EXPECT_EQ(first["host"], "Ann");
    EXPECT_EQ(first["players"], 1);
    EXPECT_EQ(first["max"], 8);
    EXPECT_EQ(first["info"], nlohmann::json({{"game", "Test"}}));
    EXPECT_TRUE(first["local"].is_array());
    EXPECT_FALSE(first.contains("cookie"));
    w.impl().clock = 1.9f;
    w.impl().UpdateLobbyHosting();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(w.lobby.Drain().empty());
    w.impl().clock = 2.0f;
    w.impl().UpdateLobbyHosting();
    EXPECT_EQ(w.NextMessage()["op"], "host");
}

TEST(LobbyHosting, AdvertisingOffSaysByeOnceAndBackOnRegistersAtOnce) {
    WithLobby w;
    ASSERT_EQ(w.HostListed()["op"], "host");
    w.net.Advertise(nlohmann::json::object(), false);
    w.impl().UpdateLobbyHosting();
    const nlohmann::json bye = w.NextMessage();
    EXPECT_EQ(bye, nlohmann::json({{"op", "bye"}, {"key", w.net.HostKey()}}));
    w.impl().UpdateLobbyHosting();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(w.lobby.Drain().empty());
    w.impl().clock = 0.5f;
    w.net.Advertise(nlohmann::json::object(), true);
    w.impl().UpdateLobbyHosting();
    EXPECT_EQ(w.NextMessage()["op"], "host");
}

TEST(LobbyHosting, TheSessionsEndSaysBye) {
    WithLobby w;
    ASSERT_EQ(w.HostListed()["op"], "host");
    w.net.Disconnect();
    EXPECT_EQ(w.NextMessage()["op"], "bye");
    EXPECT_FALSE(w.impl().lobby_registered);
}

TEST(LobbyHosting, HostedSetsTheIdOnlyFromTheLobbysOwnAddressAndPort) {
    struct Case {
        int port_offset;
        bool taken;
    };
    for (const Case c : {Case{0, true}, Case{1, false}}) {
        WithLobby w;
        w.HostListed();
        ENetAddress from = w.LobbySource();
        from.port = static_cast<enet_uint16>(from.port + c.port_offset);
        w.impl().HandleLobbyMessage(from, {{"op", "hosted"}, {"id", "g1"}, {"public", "1.2.3.4:5"}, {"cookie", "c1"}});
        EXPECT_EQ(w.impl().game_id, c.taken ? "g1" : "");
        EXPECT_EQ(w.impl().cookie, c.taken ? "c1" : "");
        EXPECT_EQ(w.net.Status().state, c.taken ? "listed" : "listing");
        EXPECT_EQ(w.net.Status().address, c.taken ? "1.2.3.4:5" : "");
    }
}

TEST(LobbyHosting, ACookieMakesTheNextHostGoAtOnceCarryingIt) {
    WithLobby w;
    w.HostListed();
    w.impl().clock = 0.5f;
    w.impl().HandleLobbyMessage(w.LobbySource(), {{"op", "cookie"}, {"cookie", "xyz"}});
    w.impl().UpdateLobbyHosting();
    const nlohmann::json again = w.NextMessage();
    EXPECT_EQ(again["op"], "host");
    EXPECT_EQ(again["cookie"], "xyz");
}

TEST(LobbyHosting, MessagesWithMembersOfTheWrongTypeAreDroppedWhole) {
    const nlohmann::json messages[] = {
        {{"op", "hosted"}, {"id", 5}, {"cookie", "c"}},
        {{"op", "hosted"}, {"id", "g"}, {"cookie", 7}},
        {{"op", "hosted"}, {"id", "g"}, {"public", nullptr}},
    };
    for (const nlohmann::json& message : messages) {
        WithLobby w;
        w.HostListed();
        w.impl().HandleLobbyMessage(w.LobbySource(), message);
        EXPECT_EQ(w.impl().game_id, "") << message;
        EXPECT_EQ(w.impl().cookie, "") << message;
    }
}

TEST(LobbyHosting, LobbyDatagramsOnTheGameSocketReachTheClientAndNotENet) {
    WithLobby w;
    w.HostListed();
    const int game_port = nettest::PortOf(w.net);
    w.lobby.Send(game_port, Lobby({{"op", "hosted"}, {"id", "g7"}, {"public", "p"}}));
    w.lobby.Send(game_port, "KXLB1 not json");
    UdpEnd stranger;
    stranger.Send(game_port, Lobby({{"op", "hosted"}, {"id", "spoofed"}}));
    ASSERT_TRUE(nettest::StepUntil({&w.net}, [&] { return w.impl().game_id == "g7"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    w.net.Update(0.01f, {});
    EXPECT_EQ(w.impl().game_id, "g7");
}

TEST(LobbyHosting, TheStatusTurnsUnreachableAfterSevenSilentSeconds) {
    WithLobby w;
    w.HostListed();
    w.impl().HandleLobbyMessage(w.LobbySource(), {{"op", "hosted"}, {"id", "g"}});
    w.impl().clock = 7.0f;
    EXPECT_EQ(w.net.Status().state, "listed");
    w.impl().clock = 7.1f;
    EXPECT_EQ(w.net.Status().state, "unreachable");
    w.impl().HandleLobbyMessage(w.LobbySource(), {{"op", "hosted"}, {"id", "g"}});
    EXPECT_EQ(w.net.Status().state, "listed");
}

// ---- the online listing

TEST(LobbyListing, AsksWithTheBareListAndKeepsTheGamesAnswer) {
    WithLobby w;
    EXPECT_TRUE(w.net.OnlineGames().empty());
    EXPECT_EQ(w.net.Status().state, "connecting");
    w.net.UpdateDiscovery(0.01f);
    std::vector<Datagram> got;
    ASSERT_TRUE(nettest::Within5s([&] { got = w.lobby.Drain(); }, [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].bytes, "KXLB1 {\"op\":\"list\"}");
    const nlohmann::json games = {
        {"op", "games"},
        {"games",
         {{{"id", "b"}, {"host", "Zed"}, {"players", 2}, {"max", 4}, {"info", {{"game", "Test"}}}},
          {{"id", "a"}, {"host", "Ann"}, {"info", "not an object"}},
          {{"host", "no id"}},
          {{"id", "c"}, {"players", "two"}},
          7}}};
    w.lobby.SendTo(got[0].from, Lobby(games));
    std::vector<kx::Network::FoundGame> listed;
    ASSERT_TRUE(nettest::Within5s([&] {
        w.net.UpdateDiscovery(0.01f);
        listed = w.net.OnlineGames();
    }, [&] { return listed.size() == 2; }));
    EXPECT_EQ(listed[0].address, "online:a");
    EXPECT_EQ(listed[0].info, nlohmann::json::object());
    EXPECT_EQ(listed[1].address, "online:b");
    EXPECT_EQ(listed[1].host, "Zed");
    EXPECT_EQ(listed[1].players, 2);
    EXPECT_EQ(listed[1].max, 4);
    EXPECT_EQ(listed[1].port, 0);
    EXPECT_EQ(w.net.Status().state, "searching");
}

TEST(LobbyListing, AGameIsListedForSixSeconds) {
    struct Case {
        float age;
        bool listed;
    };
    for (const Case c : {Case{6.0f, true}, Case{6.1f, false}}) {
        WithLobby w;
        w.net.OnlineGames();
        w.impl().discovery_clock = 10.0f;
        w.impl().StoreGames(nlohmann::json::array({{{"id", "g"}}}));
        w.impl().discovery_clock = 10.0f + c.age;
        EXPECT_EQ(w.net.OnlineGames().size(), c.listed ? 1u : 0u) << c.age;
    }
}

TEST(LobbyListing, AHostDoesntSeeItsOwnGame) {
    WithLobby w;
    w.HostListed();
    w.impl().HandleLobbyMessage(w.LobbySource(), {{"op", "hosted"}, {"id", "mine"}});
    w.net.OnlineGames();
    w.impl().StoreGames(nlohmann::json::array({{{"id", "mine"}}, {{"id", "theirs"}}}));
    const auto listed = w.net.OnlineGames();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].address, "online:theirs");
}

TEST(LobbyListing, EndsFourSecondsAfterTheLastRequest) {
    WithLobby w;
    w.net.OnlineGames();
    w.net.UpdateDiscovery(4.0f);
    EXPECT_NE(w.impl().listing_socket, ENET_SOCKET_NULL);
    w.net.UpdateDiscovery(0.1f);
    EXPECT_EQ(w.impl().listing_socket, ENET_SOCKET_NULL);
    EXPECT_EQ(w.net.Status().state, "ready");
}

TEST(LobbyListing, TheStatusOfASilentLobby) {
    WithLobby w;
    w.net.OnlineGames();
    w.net.UpdateDiscovery(0.01f);
    EXPECT_EQ(w.net.Status().state, "connecting");
    for (int i = 0; i < 8; ++i) {
        w.net.OnlineGames();
        w.net.UpdateDiscovery(1.0f);
    }
    EXPECT_EQ(w.net.Status().state, "unreachable");
}

TEST(LobbyListing, TheOnlineMapKeepsAtMost256Games) {
    WithLobby w;
    w.net.OnlineGames();
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 300; ++i) many.push_back({{"id", "g" + std::to_string(i)}});
    w.impl().StoreGames(many);
    EXPECT_EQ(w.impl().online_games.size(), 256u);
}
