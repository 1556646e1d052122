// LAN discovery: the host's listener and its answers, the search socket's searches and the found
// games it keeps, over 127.0.0.1 with a LAN port of the test's own.
#include <gtest/gtest.h>

#include <algorithm>

#include "LanPeers.h"
#include "NetPeers.h"

using nettest::Datagram;
using nettest::UdpEnd;

namespace {

ENetAddress Source(const char* dotted, int port = 27950) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, dotted);
    address.port = static_cast<enet_uint16>(port);
    return address;
}

std::string Answer(const nlohmann::json& body) { return "KXLAN!1" + body.dump(); }

// A network whose searches and listener use a free port instead of the shared one.
struct Searcher {
    kx::Network net;
    explicit Searcher(int lan_port) {
        net.impl().lan_port = static_cast<uint16_t>(lan_port);
        net.impl().broadcast_searches = false;   // nothing leaves the machine
    }
    kx::Network::Impl& impl() { return net.impl(); }
};

int SearchPort(kx::Network& net) {
    ENetAddress at{};
    enet_socket_get_address(net.impl().lan_search, &at);
    return at.port;
}

} // namespace

// ---- what the searcher keeps of the answers

TEST(LanAnswers, OneHostThroughTwoInterfacesAndTheLoopbackIsListedOnceWithItsNetworkAddress) {
    struct Case {
        std::vector<const char*> sources;
        const char* listed;
    };
    const Case cases[] = {
        {{"10.0.0.5", "192.168.1.5", "127.0.0.1"}, "192.168.1.5"},
        {{"127.0.0.1", "10.0.0.5"}, "10.0.0.5"},
        {{"10.0.0.5", "127.0.0.1", "127.0.0.1"}, "10.0.0.5"},
    };
    for (const Case& c : cases) {
        Searcher s(nettest::FreeUdpPort());
        ASSERT_TRUE(s.net.LanGames("").empty());
        for (const char* from : c.sources)
            s.impl().StoreAnswer(Source(from), Answer({{"key", "7000-1"}, {"host", "Ann"}, {"port", 7000}}));
        const auto games = s.net.LanGames("");
        ASSERT_EQ(games.size(), 1u) << c.listed;
        EXPECT_EQ(games[0].address, c.listed);
        EXPECT_EQ(games[0].port, 7000);
    }
}

TEST(LanAnswers, MissingMembersTakeTheirDefaults) {
    Searcher s(nettest::FreeUdpPort());
    s.net.LanGames("");
    s.impl().StoreAnswer(Source("10.1.2.3"), Answer(nlohmann::json::object()));
    ASSERT_EQ(s.impl().lan_games.count("10.1.2.3"), 1u);
    const auto games = s.net.LanGames("");
    ASSERT_EQ(games.size(), 1u);
    EXPECT_EQ(games[0].address, "10.1.2.3");
    EXPECT_EQ(games[0].port, 27960);
    EXPECT_EQ(games[0].host, "");
    EXPECT_EQ(games[0].players, 0);
    EXPECT_EQ(games[0].max, 0);
    EXPECT_EQ(games[0].info, nlohmann::json::object());
}

TEST(LanAnswers, MalformedAnswersAreDroppedWhole) {
    const std::string bodies[] = {
        "KXLAN!1",                                   // no JSON at all
        "KXLAN!1[1,2]",                              // not an object
        "KXLAN!1{\"host\":",                         // cut short
        Answer({{"key", 5}}),                        // members of the wrong type
        Answer({{"port", "7000"}}),
        Answer({{"info", "a text"}}),
        Answer({{"players", 1e20}}),
        "KXLAN?1",                                   // another tag
    };
    for (const std::string& body : bodies) {
        Searcher s(nettest::FreeUdpPort());
        s.net.LanGames("");
        UdpEnd sender;
        sender.Send(SearchPort(s.net), body);
        sender.Send(SearchPort(s.net), Answer({{"key", "good"}}));
        ASSERT_TRUE(nettest::Within5s([&] { s.net.UpdateDiscovery(0.01f); },
                                      [&] { return s.impl().lan_games.count("good") == 1; }));
        EXPECT_EQ(s.impl().lan_games.size(), 1u) << body;
    }
}

TEST(LanAnswers, AnAnswerIsListedForThreeSecondsAndKeptAfter) {
    struct Case {
        float age;
        bool listed;
    };
    for (const Case c : {Case{0.0f, true}, Case{3.0f, true}, Case{3.1f, false}}) {
        Searcher s(nettest::FreeUdpPort());
        s.net.LanGames("");
        s.impl().discovery_clock = 10.0f;
        s.impl().StoreAnswer(Source("10.0.0.9"), Answer({{"key", "k"}}));
        s.impl().discovery_clock = 10.0f + c.age;
        EXPECT_EQ(s.net.LanGames("").size(), c.listed ? 1u : 0u) << c.age;
        EXPECT_EQ(s.impl().lan_games.size(), 1u);
    }
}

TEST(LanAnswers, ListedByHostNameThenPort) {
    Searcher s(nettest::FreeUdpPort());
    s.net.LanGames("");
    s.impl().StoreAnswer(Source("10.0.0.1"), Answer({{"key", "a"}, {"host", "Zed"}, {"port", 1}}));
    s.impl().StoreAnswer(Source("10.0.0.2"), Answer({{"key", "b"}, {"host", "Ann"}, {"port", 9}}));
    s.impl().StoreAnswer(Source("10.0.0.3"), Answer({{"key", "c"}, {"host", "Ann"}, {"port", 3}}));
    const auto games = s.net.LanGames("");
    ASSERT_EQ(games.size(), 3u);
    EXPECT_EQ(games[0].address, "10.0.0.3");
    EXPECT_EQ(games[1].address, "10.0.0.2");
    EXPECT_EQ(games[2].address, "10.0.0.1");
}

TEST(LanAnswers, AFullMapGivesUpTheAnswerSeenLongestAgo) {
    Searcher s(nettest::FreeUdpPort());
    s.net.LanGames("");
    for (int i = 0; i < 300; ++i) {
        s.impl().discovery_clock = static_cast<float>(i) * 0.001f;
        s.impl().StoreAnswer(Source("10.0.0.1"), Answer({{"key", "k" + std::to_string(i)}}));
    }
    EXPECT_EQ(s.impl().lan_games.size(), 256u);
    EXPECT_EQ(s.impl().lan_games.count("k0"), 0u);
    EXPECT_EQ(s.impl().lan_games.count("k43"), 0u);
    EXPECT_EQ(s.impl().lan_games.count("k44"), 1u);
    EXPECT_EQ(s.impl().lan_games.count("k299"), 1u);
}

// ---- the host's listener

TEST(LanListener, AnswersOnlyTheExactSearchWhileAdvertising) {
    struct Case {
        const char* search;
        bool advertising;
        bool answered;
    };
    const Case cases[] = {
        {"KXLAN?1", true, true},
        {"KXLAN?1 Test", true, false},   // a keyed search
        {"KXLAN?", true, false},
        {"KXLAN?1", false, false},
    };
    for (const Case& c : cases) {
        const int lan = nettest::FreeUdpPort();
        kx::Network host;
        host.impl().lan_port = static_cast<uint16_t>(lan);
        host.SetPlayerName("Ann");
        ASSERT_TRUE(host.Host(0, 8));
        ASSERT_NE(host.impl().lan_listener, ENET_SOCKET_NULL);
        host.Advertise({{"game", "Test"}}, c.advertising);
        UdpEnd searcher;
        searcher.Send(lan, c.search);
        searcher.Send(lan, std::string("KXLAN?1\0x", 9));   // not the exact seven bytes
        std::vector<Datagram> got;
        for (int i = 0; i < 50 && got.empty(); ++i) {
            host.UpdateDiscovery(0.01f);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            got = searcher.Drain();
        }
        ASSERT_EQ(got.size(), c.answered ? 1u : 0u) << c.search;
        if (!c.answered) continue;
        const std::string expected = "KXLAN!1{\"host\":\"Ann\",\"info\":{\"game\":\"Test\"},\"key\":\"" +
                                     host.HostKey() + "\",\"max\":8,\"players\":1,\"port\":0}";
        EXPECT_EQ(got[0].bytes, expected);
        EXPECT_EQ(got[0].from.port, lan);
    }
}

TEST(LanListener, TheHostKeyIsThePortAndARandomNumber) {
    kx::Network a, b;
    a.impl().lan_port = b.impl().lan_port = static_cast<uint16_t>(nettest::FreeUdpPort());
    ASSERT_TRUE(a.Host(0, 4));
    ASSERT_TRUE(b.Host(0, 4));
    EXPECT_EQ(a.HostKey().rfind("0-", 0), 0u);
    EXPECT_NE(a.HostKey(), b.HostKey());
    EXPECT_GT(a.HostKey().size(), 2u);
}

TEST(LanListener, TwoHostsOnOneMachineBothListen) {
    const int lan = nettest::FreeUdpPort();
    kx::Network a, b;
    a.impl().lan_port = b.impl().lan_port = static_cast<uint16_t>(lan);
    ASSERT_TRUE(a.Host(0, 4));
    ASSERT_TRUE(b.Host(0, 4));
    EXPECT_NE(a.impl().lan_listener, ENET_SOCKET_NULL);
    EXPECT_NE(b.impl().lan_listener, ENET_SOCKET_NULL);
}

TEST(LanListener, APortTakenWithoutReuseWarnsAndTheHostStaysUp) {
    UdpEnd holder;   // bound without address reuse
    kx::Network host;
    host.impl().lan_port = static_cast<uint16_t>(holder.Port());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(host.Host(0, 4));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Multiplayer: can't listen for LAN searches on UDP port " + std::to_string(holder.Port()) +
                       "; join this game by address"),
              std::string::npos);
    EXPECT_EQ(host.impl().lan_listener, ENET_SOCKET_NULL);
    EXPECT_TRUE(host.IsActive());
    EXPECT_FALSE(host.HostKey().empty());
}

TEST(LanListener, TheSessionsEndClosesIt) {
    kx::Network host;
    host.impl().lan_port = static_cast<uint16_t>(nettest::FreeUdpPort());
    ASSERT_TRUE(host.Host(0, 4));
    host.Disconnect();
    EXPECT_EQ(host.impl().lan_listener, ENET_SOCKET_NULL);
}

// ---- the search

TEST(LanSearch, SendsThePlainAndTheKeyedSearchOnceASecond) {
    UdpEnd listener(0, true);
    Searcher s(listener.Port());
    s.net.LanGames("Test");
    ASSERT_FALSE(s.impl().broadcast_addresses.empty());
    EXPECT_EQ(s.impl().broadcast_addresses.front(), 0xFFFFFFFFu);
    for (size_t i = 1; i < s.impl().broadcast_addresses.size(); ++i) {
        const uint32_t address = s.impl().broadcast_addresses[i];
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&address)[3], 255) << i;
        EXPECT_NE(reinterpret_cast<const uint8_t*>(&address)[0], 127) << i;
        EXPECT_EQ(std::count(s.impl().broadcast_addresses.begin(), s.impl().broadcast_addresses.end(), address), 1);
    }
    s.net.UpdateDiscovery(0.01f);
    std::vector<Datagram> got;
    ASSERT_TRUE(nettest::Within5s([&] {
        for (Datagram& d : listener.Drain()) got.push_back(std::move(d));
    }, [&] { return got.size() >= 2; }));
    EXPECT_EQ(got[0].bytes, "KXLAN?1");
    EXPECT_EQ(got[1].bytes, "KXLAN?1 Test");
    s.net.LanGames("Test");
    s.net.UpdateDiscovery(0.5f);   // within the second: nothing more
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(listener.Drain().empty());
    s.net.UpdateDiscovery(0.5f);
    ASSERT_TRUE(nettest::Within5s([&] {
        for (Datagram& d : listener.Drain()) got.push_back(std::move(d));
    }, [&] { return got.size() >= 4; }));
}

TEST(LanSearch, EndsFourSecondsAfterTheLastRequestAndForgetsItsGames) {
    Searcher s(nettest::FreeUdpPort());
    s.net.LanGames("");
    s.impl().StoreAnswer(Source("10.0.0.4"), Answer({{"key", "k"}}));
    s.net.UpdateDiscovery(4.0f);
    EXPECT_NE(s.impl().lan_search, ENET_SOCKET_NULL);
    s.net.UpdateDiscovery(0.1f);
    EXPECT_EQ(s.impl().lan_search, ENET_SOCKET_NULL);
    EXPECT_TRUE(s.impl().lan_games.empty());
    EXPECT_TRUE(s.net.LanGames("").empty());
    EXPECT_NE(s.impl().lan_search, ENET_SOCKET_NULL);
}

TEST(LanSearch, AHostDoesntListItselfButAJoinedClientListsItsHost) {
    const int lan = nettest::FreeUdpPort();
    kx::Network host, client;
    host.impl().lan_port = client.impl().lan_port = static_cast<uint16_t>(lan);
    host.impl().broadcast_searches = client.impl().broadcast_searches = false;
    host.SetPlayerName("Ann");
    const int port = nettest::HostAnywhere(host);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(client.Join("127.0.0.1", port));
    ASSERT_TRUE(nettest::StepUntil({&host, &client}, [&] { return client.IsConnected(); }));
    std::vector<kx::Network::FoundGame> seen;
    const bool listed = nettest::Within5s(
        [&] {
            host.LanGames("");
            seen = client.LanGames("");
            host.UpdateDiscovery(0.02f);
            client.UpdateDiscovery(0.02f);
        },
        [&] { return !seen.empty() && host.impl().lan_games.count(host.HostKey()) == 1; });
    ASSERT_TRUE(listed);
    EXPECT_EQ(seen[0].host, "Ann");
    EXPECT_EQ(seen[0].players, 2);
    EXPECT_EQ(seen[0].max, 8);
    EXPECT_TRUE(host.LanGames("").empty());
}

TEST(LanSearch, OwnAddressesAreAtMostFourWithoutLoopbackOrRepeats) {
    const std::vector<std::string> own = kx::net::LocalAddresses();
    EXPECT_LE(own.size(), 4u);
    for (const std::string& address : own) {
        EXPECT_TRUE(kx::net::IsDottedQuad(address)) << address;
        EXPECT_NE(address.rfind("127.", 0), 0u) << address;
        EXPECT_EQ(std::count(own.begin(), own.end(), address), 1) << address;
    }
}

TEST(LanSearch, DottedQuadsAreFourNumbersUpTo255) {
    const std::pair<const char*, bool> cases[] = {
        {"10.0.0.1", true},  {"255.255.255.255", true}, {"1.2.3", false},   {"1.2.3.4.5", false},
        {"1.2.3.256", false}, {"1..3.4", false},         {"a.b.c.d", false}, {"", false},
        {"1.2.3.4 ", false}, {"0001.2.3.4", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(kx::net::IsDottedQuad(text), valid) << text;
}

TEST(LanSearch, AddressesAreWrittenAsDottedQuads) {
    for (const char* text : {"0.0.0.0", "10.0.0.1", "127.0.0.1", "192.168.100.7", "255.255.255.255", "1.20.199.9"}) {
        ENetAddress address{};
        ASSERT_EQ(enet_address_set_host_ip(&address, text), 0) << text;
        EXPECT_EQ(kx::net::DottedQuad(address.host), text);
    }
}
