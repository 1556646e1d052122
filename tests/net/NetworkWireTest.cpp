// The network's wire: what a received packet of each kind does, the channels and flags of sent
// messages, the hands relay, the simulated lag and the readers of outside bytes.
#include <gtest/gtest.h>

#include "NetPeers.h"

using nettest::RawEnd;
using nettest::StepAll;

namespace {

// Puts the kind byte first and the text after it with no terminator, so Bytes(0, "7") is the two
// bytes 0x00 0x37.
std::vector<uint8_t> Bytes(uint8_t kind, const std::string& text) {
    std::vector<uint8_t> out{kind};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// Nested(2) is "[[]]". Placed inside a message it sits one level down, because the message's own
// object counts too: Nested(63) makes the whole text 64 levels deep.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// NestedObjects(2) is {"a":{"a":1}}; the innermost value is a number, so the depth is exactly the
// number of braces opened.
std::string NestedObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
}

// A "joined" message with the given members after its own.
std::string Joined(const std::string& more) { return "{\"t\":\"joined\",\"id\":5," + more + "}"; }

// A client's session state without a socket: what it hears from the host is dispatched by hand.
struct BareClient {
    kx::Network net;
    // Refers into net, so it has to stay declared after it: members are initialised in the order
    // of declaration.
    kx::Network::Impl& s = net.impl();
    // Stands in for a finished join; with the flag off, received voice isn't handed on, as the
    // voice test checks.
    BareClient() { s.connected = true; }
    // Feeds the bytes in as if peer 1, the host, had sent them and returns how many events came of
    // it. Taking the events also empties the queue, so each call counts only its own.
    size_t Dispatch(const std::vector<uint8_t>& bytes) {
        s.Dispatch(1, bytes.data(), bytes.size());
        return net.TakeEvents().size();
    }
};

// A host with raw clients connected and welcomed.
struct HostWithClients {
    kx::Network host;
    std::vector<RawEnd> clients;
    // Clients join one at a time, each waiting for its welcome before the next connects, so every
    // later step can rely on the ids. The reference c is used only until the next push_back, which
    // may move the vector's elements.
    explicit HostWithClients(int count) {
        const int port = nettest::HostAnywhere(host);
        for (int i = 0; i < count; ++i) {
            clients.push_back(RawEnd::Client(port));
            RawEnd& c = clients.back();
            StepAll({&host}, {&c}, [&] { return !c.Message("welcome").is_null(); });
        }
    }
    // The id is read out of the received welcome, so ask for it before a test clears that client's
    // received list.
    int IdOf(size_t i) const { return clients[i].Message("welcome").value("id", 0); }
    // Runs host and clients in turn until done() holds, giving up after 5 seconds of real time
    // with false. The host is updated first, so what it sends can be picked up by the clients in
    // the same round. The pointers are gathered once, so done must not add clients.
    bool StepUntil(const std::function<bool()>& done) {
        std::vector<RawEnd*> ends;
        for (RawEnd& c : clients) ends.push_back(&c);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            host.Update(0.016f, {});
            for (RawEnd* e : ends) e->Service();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

} // namespace

TEST(NetworkWire, OnlyAJsonObjectIsAMessage) {
    // The limit is 64 levels with the message's own object counted: 1 + 63 passes, 1 + 64 is
    // dropped whole. Brackets within a text or a key don't count, even 100 of them. An escaped
    // quote doesn't end a text, while a quote after an escaped backslash does, so the brackets
    // that follow it count again.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t events;
    } cases[] = {
        {"nothing", {}, 0},
        {"a lone kind byte", {0}, 0},
        {"an array", Bytes(0, "[1,2]"), 0},
        {"a number", Bytes(0, "7"), 0},
        {"broken JSON", Bytes(0, "{\"t\":"), 0},
        {"64 levels deep", Bytes(0, "{\"t\":\"joined\",\"id\":5,\"x\":" + Nested(63) + "}"), 1},
        {"65 levels deep", Bytes(0, "{\"t\":\"joined\",\"id\":5,\"x\":" + Nested(64) + "}"), 0},
        {"an object", Bytes(0, "{\"t\":\"joined\",\"id\":5}"), 1},
        {"65 levels of objects", Bytes(0, Joined("\"x\":" + NestedObjects(64))), 0},
        {"64 levels of objects", Bytes(0, Joined("\"x\":" + NestedObjects(63))), 1},
        {"brackets inside a text", Bytes(0, Joined("\"x\":\"" + std::string(100, '[') + "\"")), 1},
        {"brackets after an escaped quote", Bytes(0, Joined("\"x\":\"\\\"" + std::string(100, '{') + "\"")), 1},
        {"a key of brackets", Bytes(0, Joined("\"" + std::string(100, '[') + "\":" + Nested(63))), 1},
        {"65 levels after an escaped backslash", Bytes(0, Joined("\"x\":\"\\\\\",\"y\":" + Nested(64))), 0},
        {"64 levels after an escaped backslash", Bytes(0, Joined("\"x\":\"\\\\\",\"y\":" + Nested(63))), 1},
    };
    for (const auto& c : cases) {
        // A new client for each case, so that neither events nor session state carry over from the
        // one before.
        BareClient client;
        EXPECT_EQ(client.Dispatch(c.bytes), c.events) << c.what;
    }
}

TEST(NetworkWire, VoiceNeedsABodyAKnownSenderAndAHandler) {
    BareClient client;
    std::vector<size_t> heard;
    // The length leaves out the kind byte: {3, 9, 9} is heard as 2 bytes. The sender is the peer
    // number given to Dispatch, not something read from the packet.
    client.net.SetVoiceHandler([&](int32_t from, const uint8_t*, size_t length) {
        EXPECT_EQ(from, 1);
        heard.push_back(length);
    });
    // Three packets go in and one is heard: the first has no body, and the last comes when the
    // client is no longer connected.
    client.Dispatch({3});
    client.Dispatch({3, 9, 9});
    client.s.connected = false;
    client.Dispatch({3, 9});
    EXPECT_EQ(heard, std::vector<size_t>{2});
}

TEST(NetworkWire, UnreliableTextsGoUnsequencedUpTo1024BytesWithTheirKind) {
    // With the kind byte added, a text of 1023 makes a packet of exactly 1024 bytes, the largest
    // sent unsequenced on channel 1. One more byte and the message goes reliably on channel 0,
    // although the caller asked for unreliable.
    const struct {
        size_t text;   // the compact text's length
        int channel;
        uint32_t flag;
    } cases[] = {{1023, 1, ENET_PACKET_FLAG_UNSEQUENCED}, {1024, 0, ENET_PACKET_FLAG_RELIABLE}};
    HostWithClients game(1);
    kx::Network::Impl& s = game.host.impl();
    for (const auto& c : cases) {
        // Measures the message with an empty x, 18 bytes, so the filling can be worked out: 1023 -
        // 18 = 1005 letters. The letter needs no escaping, so each adds one byte to the text.
        const std::string shell = nlohmann::json{{"t", "pad"}, {"x", ""}}.dump();
        const nlohmann::json message = {{"t", "pad"}, {"x", std::string(c.text - shell.size(), 'a')}};
        ASSERT_EQ(message.dump().size(), c.text);
        RawEnd& raw = game.clients[0];
        // Without this the second round would find the first round's "pad" and stop waiting at
        // once.
        raw.received.clear();
        ASSERT_TRUE(s.SendTo(s.remotes.begin()->second.peer, message, true));
        ASSERT_TRUE(game.StepUntil([&] { return !raw.Message("pad").is_null(); })) << c.text;
        for (const nettest::Packet& p : raw.received)
            if (p.Json().value("t", "") == "pad") {
                EXPECT_EQ(p.channel, c.channel) << c.text;
                EXPECT_TRUE(p.flags & c.flag) << c.text;
            }
    }
}

TEST(NetworkWire, SendToAllSkipsOnlyTheExcludedPlayer) {
    HostWithClients game(2);
    // Taken before the loop, which clears the received lists and the welcome with them.
    const int second = game.IdOf(1);
    const struct {
        int excluded;
        bool first, second;
    } cases[] = {{0, true, true}, {second, true, false}};
    // An excluded id of 0 leaves nobody out.
    for (const auto& c : cases) {
        for (RawEnd& r : game.clients) r.received.clear();
        game.host.impl().SendToAll({{"t", "hi"}}, c.excluded);
        // The marker goes to both clients after "hi". Once it has arrived, a missing "hi" was not
        // sent rather than still on its way; this relies on messages arriving in the order they
        // were sent.
        game.host.impl().SendToAll({{"t", "end"}}, 0);
        ASSERT_TRUE(game.StepUntil([&] {
            return !game.clients[0].Message("end").is_null() && !game.clients[1].Message("end").is_null();
        }));
        EXPECT_EQ(!game.clients[0].Message("hi").is_null(), c.first) << c.excluded;
        EXPECT_EQ(!game.clients[1].Message("hi").is_null(), c.second) << c.excluded;
    }
}

TEST(NetworkWire, TheHostRelaysHandsUnderTheSendersId) {
    HostWithClients game(2);
    // One present hand: 1 m up, 2 cm along x, pointing along +x, up along +y.
    const std::vector<uint8_t> hands = {5, 0x99, 0x99, 1, 2, 0, 100, 0, 0, 0, 127, 0, 0, 0, 127, 0};
    // The packet claims sender 0x9999, which the host has to replace with the real id of the
    // client it came from.
    game.clients[0].SendBytes(hands, 1, 0);
    const auto relayed = [&]() -> const nettest::Packet* {
        for (const nettest::Packet& p : game.clients[1].received)
            if (!p.bytes.empty() && p.bytes[0] == 5) return &p;
        return nullptr;
    };
    ASSERT_TRUE(game.StepUntil([&] { return relayed() != nullptr; }));
    const int sender = game.IdOf(0);
    // The id goes low byte first, in bytes 1 and 2; everything from byte 3 on is passed along
    // unchanged.
    EXPECT_EQ(relayed()->bytes[1], sender & 0xFF);
    EXPECT_EQ(relayed()->bytes[2], sender >> 8);
    EXPECT_EQ(std::vector<uint8_t>(relayed()->bytes.begin() + 3, relayed()->bytes.end()),
              std::vector<uint8_t>(hands.begin() + 3, hands.end()));
    // The host also keeps the decoded hands for itself. Positions travel as whole centimetres in
    // two bytes, low byte first: 2 becomes 0.02 m and 100 becomes 1 m. A direction component of
    // 127 becomes 1.
    const kx::Network::Impl::Remote& stored = game.host.impl().remotes.at(sender);
    EXPECT_TRUE(stored.hands[0].present);
    EXPECT_FLOAT_EQ(stored.hands[0].position.x, 0.02f);
    EXPECT_FLOAT_EQ(stored.hands[0].position.y, 1.0f);
    EXPECT_FLOAT_EQ(stored.hands[0].forward.x, 1.0f);
    EXPECT_FALSE(stored.hands[1].present);
}

TEST(NetworkWire, ACutHandsPacketReadsAsZerosAndFails) {
    // Byte 3 holds a bit for each present hand, and each of those adds 12 bytes: 4 bytes are
    // complete without hands, 16 with one. The second case promises a hand but brings 2 of its 12
    // bytes, and its sender reads as 0 although the id itself had arrived.
    const struct {
        std::vector<uint8_t> bytes;
        bool ok;
        int sender;
    } cases[] = {
        {{5, 3, 0, 0}, true, 3},
        {{5, 3, 0, 1, 1, 0}, false, 0},
        {{5, 3}, false, 0},
        {{5, 4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 4},
    };
    for (const auto& c : cases) {
        const kx::net::HandsRead read = kx::net::ReadHands(c.bytes.data(), c.bytes.size(), glm::vec3(1.0f));
        EXPECT_EQ(read.ok, c.ok) << c.bytes.size();
        EXPECT_EQ(read.sender, c.sender) << c.bytes.size();
        if (!c.ok) {
            EXPECT_FALSE(read.hands[0].present || read.hands[1].present);
        }
    }
    // A hand with no direction to speak of keeps the default one.
    const std::vector<uint8_t> flat = {5, 4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const kx::net::HandsRead read = kx::net::ReadHands(flat.data(), flat.size(), glm::vec3(1.0f));
    EXPECT_TRUE(read.hands[1].present);
    EXPECT_EQ(read.hands[1].forward, glm::vec3(0.0f, 0.0f, -1.0f));
    // Positions are offsets from the point given to ReadHands, so an offset of zero lands on that
    // point.
    EXPECT_EQ(read.hands[1].position, glm::vec3(1.0f));
}

TEST(NetworkWire, LaggedPacketsWaitTheirTurn) {
    kx::Network host;
    kx::Network client;
    ASSERT_TRUE(client.Join("127.0.0.1", nettest::HostAnywhere(host)));
    ASSERT_TRUE(nettest::StepUntil({&host, &client}, [&] { return client.IsConnected(); }));
    // Drops what the join itself produced, so that the later counts see only the "joined" message.
    client.TakeEvents();
    kx::Network::Impl& s = client.impl();
    {
        // Lag and clock change together under the session's mutex, so other code that takes it
        // can't see one without the other.
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        s.lag = 0.2f;
        s.clock = 10.0f;
    }
    host.impl().SendToAll({{"t", "joined"}, {"id", 9}}, 0);
    const auto heldMessage = [&]() -> const kx::Network::Impl::Delayed* {
        for (const kx::Network::Impl::Delayed& d : s.lag_queue)
            if (d.bytes[0] == 0) return &d;
        return nullptr;
    };
    // Stepping with zero seconds keeps the client's clock at 10, so the message is due at exactly
    // 10 + 0.2.
    ASSERT_TRUE(nettest::StepUntil({&host, &client}, [&] { return heldMessage() != nullptr; }, 0.0f));
    EXPECT_FLOAT_EQ(heldMessage()->due, 10.2f);
    client.Update(0.1f, {});
    EXPECT_TRUE(client.TakeEvents().empty());
    // Twice 0.1 may land a hair short of 10.2 in floats; the extra 0.05 brings the clock clearly
    // past it.
    client.Update(0.1f, {});
    client.Update(0.05f, {});
    const std::vector<kx::Network::Event> events = client.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].player, 9);
}

TEST(NetworkWire, TheLagQueueIsBounded) {
    BareClient client;
    client.s.lag = 1.0f;
    const std::vector<uint8_t> packet = Bytes(0, "{}");
    // The clock doesn't move here, so nothing leaves the queue, and 5000 packets are enough to
    // fill it to its limit.
    for (int i = 0; i < 5000; ++i) client.s.Receive(1, packet.data(), packet.size());
    EXPECT_EQ(client.s.lag_queue.size(), kx::net::kLagQueueLimit);
}

TEST(NetworkWire, PeerTextsAreCutOnCharactersAndMadeValid) {
    const std::string e = "\xC3\xA9";   // two bytes
    // In the first case the two-byte character would take bytes 32 and 33, so it goes as a whole
    // and 31 bytes remain; in the second it ends exactly at 32 and stays. Bytes that aren't valid
    // UTF-8 each become the three-byte replacement character, an encoded surrogate therefore three
    // of them.
    const struct {
        std::string text;
        size_t limit;
        std::string kept;
    } cases[] = {
        {std::string(31, 'a') + e + "bbbbbbb", 32, std::string(31, 'a')},
        {std::string(30, 'a') + e + "bbbbbbbb", 32, std::string(30, 'a') + e},
        {"\xFF\xFF", 32, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ok\xC3", 32, "ok\xEF\xBF\xBD"},
        {"\xED\xA0\x80", 32, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const std::string kept = kx::net::CleanPeerText(c.text, c.limit);
        EXPECT_EQ(kept, c.kept);
        // dump() throws on invalid UTF-8, so a cleaned text has to be writable as JSON.
        EXPECT_NO_THROW((void)nlohmann::json(kept).dump());
    }
}

TEST(NetworkWire, AMessageThatCantBeWrittenIsDroppedWithAWarningOnce) {
    HostWithClients game(1);
    kx::Network::Impl& s = game.host.impl();
    testing::internal::CaptureStderr();
    // 0xFF can't occur in UTF-8, so the message can't be written as JSON; SendTo reports that by
    // returning false and lets no exception out.
    EXPECT_FALSE(s.SendTo(s.remotes.begin()->second.peer, {{"t", "bad"}, {"x", "\xFF"}}));
    EXPECT_FALSE(s.SendTo(s.remotes.begin()->second.peer, {{"t", "bad"}, {"x", "\xFE"}}));
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "Multiplayer: a message couldn't be written";
    ASSERT_NE(log.find(line), std::string::npos);
    // Searching on from just past the first hit finds nothing: the second failure added no line.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
}
