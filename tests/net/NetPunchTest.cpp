// Joining an online game: the requests to the lobby, the answers to the joiner, the host's
// punches and relay legs, the datagrams' exact bytes, and whole joins of two engines through the
// stand-in lobby server on 127.0.0.1, directly and through its relay.
#include <gtest/gtest.h>

#include "LanPeers.h"
#include "NetPeers.h"
#include "scene/Scene.h"

using nettest::Datagram;
using nettest::ScopedEnv;
using nettest::StandinLobby;
using nettest::UdpEnd;

namespace {

// Length of the text "KXLB1 " that stands before the JSON in each lobby datagram; parsing starts
// after it.
constexpr size_t kPrefix = 6;

// A joiner whose lobby is a bare socket, with its online join started.
struct Joiner {
    // Declared before net, so the socket has a port by the time the constructor names it as the
    // lobby, and it is still open when net is destroyed.
    UdpEnd lobby;
    kx::Network net;
    explicit Joiner(const char* game = "g1") {
        EXPECT_TRUE(net.SetLobby("127.0.0.1:" + std::to_string(lobby.Port())));
        EXPECT_TRUE(net.Join(std::string("online:") + game, 0));
    }
    kx::Network::Impl& impl() { return net.impl(); }
    // Hands the message straight to the handler with the lobby's address as the sender. Nothing
    // crosses a socket, so the effect can be checked on the next line without waiting.
    void FromLobby(const nlohmann::json& message) { impl().HandleLobbyMessage(nettest::Loopback(lobby.Port()), message); }
    // The lobby messages that came within five seconds of stepping, until one has that op.
    nlohmann::json Await(const std::string& op) {
        // The joiner is stepped as well as the socket read, because its requests go out from
        // Update. Datagrams with another op are drained and lost, and the result stays null when
        // five seconds pass without a match, so callers check is_object or compare a field.
        nlohmann::json found;
        nettest::Within5s([&] {
            net.Update(0.016f, {});
            for (const Datagram& d : lobby.Drain())
                if (d.Json(kPrefix).value("op", "") == op) found = d.Json(kPrefix);
        }, [&] { return !found.is_null(); });
        return found;
    }
};

// Gives each datagram's whole bytes, prefix included, not just its op. Draining empties the
// socket, so callers that wait over several steps add the results to a list of their own.
std::vector<std::string> Ops(UdpEnd& end) {
    std::vector<std::string> ops;
    for (const Datagram& d : end.Drain()) ops.push_back(d.bytes);
    return ops;
}

// Compared byte for byte, so the JSON must have no spaces and the prefix must be there.
std::string PunchBytes() { return "KXLB1 {\"op\":\"punch\"}"; }

} // namespace

// ---- the joiner's requests

TEST(OnlineJoin, NeedsALobby) {
    // No SetLobby was called. Join fails at once with false, and the message names the game
    // without its "online:" part.
    kx::Network net;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(net.Join("online:g1", 0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Multiplayer: no lobby server to join 'g1' through (net.lobby)"),
              std::string::npos);
}

TEST(OnlineJoin, AsksForAnIntroductionOnceASecondWithItsOwnAddresses) {
    Joiner j;
    EXPECT_EQ(j.impl().joining_id, "g1");
    const nlohmann::json join = j.Await("join");
    ASSERT_TRUE(join.is_object());
    EXPECT_EQ(join["id"], "g1");
    EXPECT_TRUE(join["local"].is_array());
    // The port sent is the one the joiner's ENet host is bound to, since a host behind the same
    // router must send its punches to that port.
    EXPECT_EQ(join["lport"], j.impl().host->address.port);
    // This holds because Await drains the request in the very step that sent it, before the clock
    // moves on.
    EXPECT_FLOAT_EQ(j.impl().next_join_request, j.impl().clock + 1.0f);
}

TEST(OnlineJoin, TheAnswersThatSetTheTarget) {
    struct Case {
        const char* label;
        nlohmann::json peer;
        const char* target;   // "" for none
        int port;
    };
    const Case cases[] = {
        {"plain", {{"addr", "198.51.100.7"}, {"port", 4000}, {"you", "203.0.113.1"}}, "198.51.100.7", 4000},
        {"one router",
         {{"addr", "203.0.113.5"}, {"port", 4000}, {"you", "203.0.113.5"}, {"local", {"192.168.1.20"}}, {"lport", 7777}},
         "192.168.1.20", 7777},
        {"one router, no lport",
         {{"addr", "203.0.113.5"}, {"port", 4000}, {"you", "203.0.113.5"}, {"local", {"192.168.1.20"}}},
         "192.168.1.20", 4000},
        {"loopback kept",
         {{"addr", "127.0.0.1"}, {"port", 4000}, {"you", "127.0.0.1"}, {"local", {"192.168.1.20"}}, {"lport", 7777}},
         "127.0.0.1", 4000},
        {"no port", {{"addr", "198.51.100.7"}, {"port", 0}}, "", 0},
        {"a name", {{"addr", "host.example"}, {"port", 4000}}, "", 0},
        {"a bad quad", {{"addr", "1.2.3.256"}, {"port", 4000}}, "", 0},
    };
    for (const Case& c : cases) {
        // A new joiner for each case, so a target set by one answer can't pass for the result of
        // the next.
        Joiner j;
        nlohmann::json peer = c.peer;
        peer["op"] = "peer";
        j.FromLobby(peer);
        EXPECT_EQ(j.impl().target.port, c.port) << c.label;
        if (c.port != 0) {
            EXPECT_EQ(kx::net::DottedQuad(j.impl().target.host), c.target) << c.label;
        }
        EXPECT_FALSE(j.impl().target_is_relay);
    }
}

TEST(OnlineJoin, ASecondPeerAfterTheIntroductionIsIgnored) {
    UdpEnd host_end;
    Joiner j;
    j.FromLobby({{"op", "peer"}, {"addr", "127.0.0.1"}, {"port", host_end.Port()}});
    testing::internal::CaptureStderr();
    // The answer only stored a target; this step acts on it. It sends the punches, starts the
    // connection, and moves the game's id from joining_id to online_id.
    j.net.Update(0.016f, {});
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Multiplayer: introduced; joining 127.0.0.1:" + std::to_string(host_end.Port()) + "\n"),
              std::string::npos);
    EXPECT_TRUE(j.impl().joining_id.empty());
    EXPECT_EQ(j.impl().online_id, "g1");
    j.FromLobby({{"op", "peer"}, {"addr", "127.0.0.1"}, {"port", 5}});
    // Port 0 means that no target is waiting: the step above used it up, and the late answer with
    // port 5 didn't set a new one.
    EXPECT_EQ(j.impl().target.port, 0);
    // The punches came before the connection request.
    std::vector<std::string> got;
    ASSERT_TRUE(nettest::Within5s([&] {
        for (std::string& bytes : Ops(host_end)) got.push_back(bytes);
    }, [&] { return got.size() >= 4; }));
    EXPECT_EQ(got[0], PunchBytes());
    EXPECT_EQ(got[1], PunchBytes());
    EXPECT_EQ(got[2], PunchBytes());
    // The fourth datagram doesn't begin with the lobby prefix, so it is ENet's own connection
    // request. Had it come first, a router on the host's side could have turned it away before the
    // punches opened a path.
    EXPECT_NE(got[3].rfind("KXLB1 ", 0), 0u);
    ASSERT_NE(j.impl().host_peer, nullptr);
    // These are milliseconds. ENet gives up on a silent peer after 3.5 s at the latest, which
    // keeps the change to the relay inside the five seconds that the silent-host test waits.
    EXPECT_EQ(j.impl().host_peer->timeoutMaximum, 3500u);
    EXPECT_EQ(j.impl().host_peer->timeoutMinimum, 2500u);
    EXPECT_EQ(j.impl().host_peer->timeoutLimit, 32u);
}

TEST(OnlineJoin, RefusalsEndTheJoinOnlyForTheGameBeingJoined) {
    struct Case {
        const char* op;
        const char* id;
        const char* reason;   // "" when the join goes on
    };
    // A refusal counts only when its id is that of the game being joined. "norelay" reaches the
    // player as "unreachable", while "gone" keeps its name.
    const Case cases[] = {
        {"gone", "g1", "gone"},
        {"gone", "other", ""},
        {"norelay", "g1", "unreachable"},
        {"norelay", "other", ""},
    };
    for (const Case& c : cases) {
        Joiner j;
        j.FromLobby({{"op", c.op}, {"id", c.id}});
        testing::internal::CaptureStderr();
        // The handler only notes the refusal. The log line, the event and the end of the session
        // come from this step, which is why capturing starts after the message was handed in.
        j.net.Update(0.016f, {});
        const std::string log = testing::internal::GetCapturedStderr();
        const auto events = j.net.TakeEvents();
        if (*c.reason == '\0') {
            EXPECT_TRUE(j.net.IsActive()) << c.op << c.id;
            EXPECT_TRUE(events.empty());
            continue;
        }
        EXPECT_FALSE(j.net.IsActive());
        EXPECT_NE(log.find(std::string("Multiplayer: couldn't join the online game (") + c.reason + ")"),
                  std::string::npos);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, kx::Network::Event::kDisconnected);
        EXPECT_EQ(events[0].name, c.reason);
    }
}

TEST(OnlineJoin, NoIntroductionWithinSixSecondsIsUnreachable) {
    Joiner j;
    // Exactly six seconds is still in time; the 0.1 s step after it crosses the limit.
    j.net.Update(6.0f, {});
    EXPECT_TRUE(j.net.IsActive());
    j.net.Update(0.1f, {});
    EXPECT_FALSE(j.net.IsActive());
    const auto events = j.net.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "unreachable");
}

TEST(OnlineJoin, ARelayedWithPortZeroKeepsTheTokenAndRunsOut) {
    Joiner j;
    // Set by hand to put the join in the state it has after the direct way failed.
    j.impl().relay_join = true;
    j.FromLobby({{"op", "relayed"}, {"port", 0}, {"token", "t0"}});
    EXPECT_EQ(j.impl().relay_token, "t0");
    // Port 0 gives no relay to connect to, so the join goes on waiting with the token kept. The
    // 6.1 s step then passes the same limit as a join that was never introduced.
    EXPECT_EQ(j.impl().target.port, 0);
    EXPECT_FALSE(j.impl().target_is_relay);
    j.net.Update(6.1f, {});
    EXPECT_FALSE(j.net.IsActive());
    EXPECT_EQ(j.net.TakeEvents().at(0).name, "unreachable");
}

TEST(OnlineJoin, ASilentHostTurnsTheJoinIntoRelayRequests) {
    UdpEnd silent;   // answers no ENet at all
    Joiner j;
    j.FromLobby({{"op", "peer"}, {"addr", "127.0.0.1"}, {"port", silent.Port()}});
    testing::internal::CaptureStderr();
    // The fallback comes from ENet's shortened timeouts, so this loop really waits some seconds
    // before relay_join turns true.
    const bool fell_back = nettest::Within5s([&] { j.net.Update(0.016f, {}); }, [&] { return j.impl().relay_join; });
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fell_back);
    EXPECT_NE(log.find("Multiplayer: no way through to the host directly; asking the lobby server to relay"),
              std::string::npos);
    // The id is back in joining_id, where the introduction had cleared it; without it the relay
    // request couldn't name the game.
    EXPECT_EQ(j.impl().joining_id, "g1");
    const nlohmann::json relay = j.Await("relay");
    // The whole object is compared: a relay request carries neither local addresses nor a port,
    // and no cookie, as the lobby sent none.
    EXPECT_EQ(relay, nlohmann::json({{"op", "relay"}, {"id", "g1"}}));
}

TEST(OnlineJoin, TheRelayOverride) {
    UdpEnd host_end;
    {
        // Must come before the Joiner, which already holds the override when it is checked below.
        // The inner blocks restore the variable before the next value is set.
        ScopedEnv relay("KX_NET_RELAY", "1");
        Joiner j;
        EXPECT_EQ(j.impl().relay_override, 1);
        // Any later time would do: it makes the reset to 0 visible, which lets the relay request
        // go out on the next step instead of waiting its turn.
        j.impl().next_join_request = 5.0f;
        j.FromLobby({{"op", "peer"}, {"addr", "127.0.0.1"}, {"port", host_end.Port()}});
        EXPECT_TRUE(j.impl().relay_join);
        EXPECT_EQ(j.impl().target.port, 0);
        EXPECT_EQ(j.impl().next_join_request, 0.0f);
        EXPECT_TRUE(j.Await("relay").is_object());
        EXPECT_TRUE(host_end.Drain().empty());   // no punch
    }
    {
        ScopedEnv relay("KX_NET_RELAY", "2");
        Joiner j;
        j.FromLobby({{"op", "peer"}, {"addr", "127.0.0.1"}, {"port", host_end.Port()}});
        // With the value 2 the introduced address is still used, but port 9 takes the place of the
        // host's, so the direct attempt doesn't reach host_end and no relay has been asked for
        // yet.
        EXPECT_EQ(j.impl().target.port, 9);
        EXPECT_FALSE(j.impl().relay_join);
    }
}

// ---- the host's side

struct ListedHost {
    // As in Joiner, the socket comes first and outlives the network that sends to it.
    UdpEnd lobby;
    kx::Network net;
    ListedHost() {
        EXPECT_TRUE(net.SetLobby("127.0.0.1:" + std::to_string(lobby.Port())));
        // Port 0 lets the system choose. This opens the game only; the online listing needs
        // SetListOnline, which the cookie test calls itself.
        EXPECT_TRUE(net.Host(0, 8));
    }
    void FromLobby(const nlohmann::json& message) { net.impl().HandleLobbyMessage(nettest::Loopback(lobby.Port()), message); }
};

TEST(OnlineHost, AnIntroductionPunchesTheSeenAddressAndEachLocalOne) {
    UdpEnd seen, local;
    ListedHost h;
    testing::internal::CaptureStderr();
    // The seen address goes with port and the local ones with lport, so the two sockets tell the
    // two kinds apart. Multicast, broadcast and unreadable entries in the list must not disturb
    // the usable one.
    h.FromLobby({{"op", "intro"}, {"addr", "127.0.0.1"}, {"port", seen.Port()},
                 {"local", {"127.0.0.1", "224.0.0.1", "255.255.255.255", "not.an.address"}}, {"lport", local.Port()}});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Multiplayer: the lobby introduced a player at 127.0.0.1:" +
                                                          std::to_string(seen.Port())),
              std::string::npos);
    std::vector<std::string> at_seen, at_local;
    ASSERT_TRUE(nettest::Within5s([&] {
        for (std::string& b : Ops(seen)) at_seen.push_back(b);
        for (std::string& b : Ops(local)) at_local.push_back(b);
    }, [&] { return at_seen.size() >= 3 && at_local.size() >= 3; }));
    // The wait asks for at least three, the comparison for exactly three, all of them plain
    // punches.
    EXPECT_EQ(at_seen, std::vector<std::string>(3, PunchBytes()));
    EXPECT_EQ(at_local, std::vector<std::string>(3, PunchBytes()));
}

TEST(OnlineHost, ARelayRequestKeepsALegOpenForEightSeconds) {
    UdpEnd relay;
    ListedHost h;
    kx::Network::Impl& impl = h.net.impl();
    testing::internal::CaptureStderr();
    // Port 0 names no relay and adds no leg, so the single entry below belongs to the second
    // message.
    h.FromLobby({{"op", "relay"}, {"port", 0}, {"token", "t"}});
    h.FromLobby({{"op", "relay"}, {"port", relay.Port()}, {"token", "t1"}});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Multiplayer: a player joins through the lobby server's relay (port 0)"), std::string::npos);
    ASSERT_EQ(impl.relay_legs.size(), 1u);
    EXPECT_EQ(impl.relay_legs[0].relay.port, relay.Port());
    int sent = 0;
    // The clock is set by hand from 0 to 9.0 s in tenths and the legs are updated directly, so
    // nine seconds of sending are tested without waiting for them.
    for (int tick = 0; tick <= 90; ++tick) {
        impl.clock = static_cast<float>(tick) * 0.1f;
        impl.UpdateRelayLegs();
    }
    // Gives the datagrams time to arrive, since the socket is drained only once afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const std::string& bytes : Ops(relay)) {
        EXPECT_EQ(bytes, "KXLB1 {\"op\":\"relay_host\",\"token\":\"t1\"}");
        ++sent;
    }
    EXPECT_EQ(sent, 9);   // at 0, 1, ... 8 s
    EXPECT_TRUE(impl.relay_legs.empty());
}

// ---- the datagrams' bytes and the cookie

TEST(LobbyDatagrams, TheCookieGoesOnlyWithHostByeJoinAndRelay) {
    ListedHost h;
    h.net.SetListOnline(true);
    h.FromLobby({{"op", "cookie"}, {"cookie", "ck"}});
    // The order of these calls fixes the indices checked below: the first update sends "host", the
    // one after Advertise withdraws the game sends "bye", and the discovery step sends "list".
    h.net.impl().UpdateLobbyHosting();
    h.net.Advertise(nlohmann::json::object(), false);
    h.net.impl().UpdateLobbyHosting();
    UdpEnd peer;
    h.net.impl().Punch("127.0.0.1", peer.Port());
    // The peer's socket doubles as the relay, so one list holds three punches and then the relay
    // leg's message.
    h.FromLobby({{"op", "relay"}, {"port", peer.Port()}, {"token", "t"}});
    h.net.impl().UpdateRelayLegs();
    h.net.OnlineGames();
    h.net.UpdateDiscovery(0.01f);
    std::vector<Datagram> at_lobby, at_peer;
    ASSERT_TRUE(nettest::Within5s([&] {
        for (Datagram& d : h.lobby.Drain()) at_lobby.push_back(d);
        for (Datagram& d : peer.Drain()) at_peer.push_back(d);
    }, [&] { return at_lobby.size() >= 3 && at_peer.size() >= 4; }));
    EXPECT_EQ(at_lobby[0].Json(kPrefix).value("op", ""), "host");
    EXPECT_EQ(at_lobby[0].Json(kPrefix).value("cookie", ""), "ck");
    EXPECT_EQ(at_lobby[1].Json(kPrefix), nlohmann::json({{"op", "bye"}, {"key", h.net.HostKey()}, {"cookie", "ck"}}));
    EXPECT_EQ(at_lobby[2].bytes, "KXLB1 {\"op\":\"list\"}");
    // The sizes are spelled out as prefix plus JSON, so an added space, field or closing zero byte
    // would be noticed.
    EXPECT_EQ(at_lobby[2].bytes.size(), 6u + 13u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(at_peer[i].bytes, PunchBytes());
    EXPECT_EQ(PunchBytes().size(), 6u + 14u);
    EXPECT_EQ(at_peer[3].bytes, "KXLB1 {\"op\":\"relay_host\",\"token\":\"t\"}");

    // The joiner has its own lobby socket and a different cookie, "jc", so it can't pass with the
    // host's value.
    Joiner j;
    j.FromLobby({{"op", "cookie"}, {"cookie", "jc"}});
    EXPECT_EQ(j.Await("join").value("cookie", ""), "jc");
    // Switches the join to relaying by hand and makes its next request due at once.
    j.impl().relay_join = true;
    j.impl().next_join_request = 0.0f;
    EXPECT_EQ(j.Await("relay").value("cookie", ""), "jc");
    UdpEnd relay;
    j.FromLobby({{"op", "relayed"}, {"port", relay.Port()}, {"token", "rt"}});
    j.net.Update(0.016f, {});
    std::vector<std::string> at_relay;
    ASSERT_TRUE(nettest::Within5s([&] {
        for (std::string& b : Ops(relay)) at_relay.push_back(b);
    }, [&] { return at_relay.size() >= 3; }));
    // The token goes to the relay three times, without the cookie, which is for the lobby's own
    // requests.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(at_relay[i], "KXLB1 {\"op\":\"relay_client\",\"token\":\"rt\"}");
}

// ---- whole joins through the stand-in lobby

namespace {

// A host listed with the stand-in lobby and a joiner with the same lobby.
struct ThroughLobby {
    // The lobby is started first and destroyed last, and the scene outlives the host that was
    // given a pointer to it.
    StandinLobby lobby;
    kx::Scene scene;
    kx::Network host;
    kx::Network joiner;
    explicit ThroughLobby(const std::vector<std::string>& options = {}) : lobby(options) {
        // A free port is chosen before hosting starts, so this host doesn't compete for a fixed
        // one with another program or test.
        host.impl().lan_port = static_cast<uint16_t>(nettest::FreeUdpPort());
        EXPECT_GT(lobby.Port(), 0);
        EXPECT_TRUE(host.SetLobby(lobby.Address()));
        EXPECT_TRUE(joiner.SetLobby(lobby.Address()));
        host.SetLevel(&scene, "level.glb");
        EXPECT_TRUE(host.Host(0, 8));
        host.SetListOnline(true);
    }
    bool Listed() {
        // Steps the host alone; the joiner has sent nothing yet at this point.
        return nettest::StepUntil({&host}, [&] { return host.Status().state == "listed"; });
    }
    std::string GameAddress() {
        std::vector<kx::Network::FoundGame> games;
        // The host is updated along with the joiner's discovery, so it keeps talking to the lobby
        // while the list is fetched. An empty string comes back when no game shows up in time, and
        // the first game is taken otherwise.
        nettest::Within5s([&] {
            host.Update(0.016f, {});
            joiner.UpdateDiscovery(0.016f);
            games = joiner.OnlineGames();
        }, [&] { return !games.empty(); });
        return games.empty() ? "" : games[0].address;
    }
};

} // namespace

TEST(OnlineJoinThroughLobby, JoinsTheHostDirectly) {
    ThroughLobby t;
    ASSERT_TRUE(t.Listed());
    const std::string address = t.GameAddress();
    ASSERT_EQ(address.rfind("online:", 0), 0u);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(t.joiner.Join(address, 0));
    // Both ends have to be stepped together: the host must receive the introduction, punch and
    // accept while the joiner connects.
    const bool joined = nettest::StepUntil({&t.host, &t.joiner}, [&] { return t.joiner.IsConnected(); });
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(joined) << log;
    EXPECT_NE(log.find("Multiplayer: introduced; joining 127.0.0.1:" + std::to_string(nettest::PortOf(t.host)) + "\n"),
              std::string::npos);
    // The host itself is player 1, so the first to join gets 2.
    EXPECT_EQ(t.joiner.LocalId(), 2);
    EXPECT_FALSE(t.joiner.Status().relayed);
}

TEST(OnlineJoinThroughLobby, JoinsThroughTheRelay) {
    // Set before the networks exist, as the joiner must know of it when the introduction arrives.
    // The direct way is then never tried.
    ScopedEnv relay_at_once("KX_NET_RELAY", "1");
    ThroughLobby t;
    ASSERT_TRUE(t.Listed());
    const std::string address = t.GameAddress();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(t.joiner.Join(address, 0));
    const bool joined = nettest::StepUntil({&t.host, &t.joiner}, [&] { return t.joiner.IsConnected(); });
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(joined) << log;
    // The joiner connects to the relay's port, not the host's, so this line in the log tells the
    // two ways apart.
    EXPECT_NE(log.find("Multiplayer: introduced; joining 127.0.0.1:" + std::to_string(t.lobby.RelayPort()) +
                       " (the lobby server's relay)"),
              std::string::npos);
    EXPECT_TRUE(t.joiner.Status().relayed);
}

TEST(OnlineJoinThroughLobby, EndsWithTheLobbysRefusal) {
    struct Case {
        std::vector<std::string> options;
        bool relay_at_once;
        bool known_game;
        const char* reason;
    };
    // In the first case the relay is demanded from a lobby started without one, and its refusal
    // reads "unreachable". In the second the lobby doesn't know the id "nobody" and answers
    // "gone".
    const Case cases[] = {
        {{"--no-relay"}, true, true, "unreachable"},
        {{}, false, false, "gone"},
    };
    for (const Case& c : cases) {
        // A null value removes the variable, so a setting in the surrounding environment can't
        // turn the second case into a relayed join.
        ScopedEnv relay("KX_NET_RELAY", c.relay_at_once ? "1" : nullptr);
        ThroughLobby t(c.options);
        ASSERT_TRUE(t.Listed());
        const std::string address = c.known_game ? t.GameAddress() : "online:nobody";
        testing::internal::CaptureStderr();
        ASSERT_TRUE(t.joiner.Join(address, 0));
        std::vector<kx::Network::Event> events;
        // The condition also collects the events, since TakeEvents gives them out once. A timeout
        // isn't checked here; it leaves the list empty and fails the size check below.
        nettest::StepUntil({&t.host, &t.joiner}, [&] {
            for (auto& e : t.joiner.TakeEvents()) events.push_back(e);
            return !events.empty();
        });
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(events.size(), 1u) << c.reason;
        EXPECT_EQ(events[0].kind, kx::Network::Event::kDisconnected);
        EXPECT_EQ(events[0].name, c.reason);
        EXPECT_NE(log.find(std::string("Multiplayer: couldn't join the online game (") + c.reason + ")"),
                  std::string::npos);
    }
}

TEST(OnlineJoinThroughLobby, ADemandedCookieIsFetchedAndEchoed) {
    ThroughLobby t({"--cookie", "sesame"});
    ASSERT_TRUE(t.Listed());
    // The value is known only to the lobby's options, so the host can have it only from an answer,
    // and it was listed after receiving it.
    EXPECT_EQ(t.host.impl().cookie, "sesame");
}
