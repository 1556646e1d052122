// The shared world through a real session on 127.0.0.1: script messages and the host's relay,
// object events, breaks and ropes, shared state and owners, the level's numbering, announced
// objects with a joiner's catch-up, and a client following the host's level.
#include <gtest/gtest.h>

#include <set>

#include "NetPeers.h"
#include "render_data/RenderFlags.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"

using kx::Network;
using nettest::RawEnd;
using nettest::StepAll;

namespace {

// An explicit id of 0 leaves the numbering to the network: an entity added before SetLevel gets a
// level id, one added later a dynamic id. The node order decides between objects of equal name, as
// EqualNamesAreOrderedByNodeNotHandle shows.
entt::entity AddReplicated(kx::Scene& scene, const std::string& name, int32_t explicit_id = 0, int32_t node = -1) {
    const entt::entity e = scene.CreateEntity(name);
    kx::Replicated r;
    r.id = explicit_id;
    r.source = name;
    r.node_order = node;
    scene.registry.emplace<kx::Replicated>(e, r);
    return e;
}

// Picks the JSON messages of one type out of everything the end received, in order of arrival,
// which the tests on order rely on. A packet that isn't a JSON object is passed over, and an
// object without "t" counts as type "".
std::vector<nlohmann::json> Messages(const RawEnd& end, const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const nettest::Packet& p : end.received)
        if (const nlohmann::json j = p.Json(); j.is_object() && j.value("t", "") == type) out.push_back(j);
    return out;
}

// The remote players' bodies stay on the CPU.
const bool kCpuMeshes = [] {
    // The flag is cleared by a lambda that runs while the program's globals are set up, so it
    // holds before the first test starts. The constant itself exists for this side effect.
    kx::GlRendererActive = false;
    return true;
}();

// Makes what a "spawn" names from a list of names it knows; remembers what it destroyed.
class ListMaker : public kx::NetObjectMaker {
public:
    explicit ListMaker(kx::Scene& scene) : scene_(scene) {}
    entt::entity SpawnModel(const std::string& path, const glm::vec3& p, const glm::quat&,
                            std::vector<entt::entity>& made) override {
        // A path it doesn't know gives a null entity and leaves `made` alone; for the client that
        // means the spawn makes nothing.
        if (path != "crate.glb") return entt::null;
        const entt::entity root = scene_.CreateEntity("crate", kx::Transform{p});
        // The root comes first and the lid second. The spawn test sends the part ids 0 and 1048577
        // for these two and then finds a part under 1048577.
        made = {root, scene_.CreateEntity("lid")};
        return root;
    }
    entt::entity SpawnNamed(const std::string& name, const glm::vec3& p, const glm::quat&) override {
        return name == "Barrel" ? scene_.CreateEntity("Barrel copy", kx::Transform{p}) : entt::entity{entt::null};
    }
    void DestroyEntity(entt::entity e) override {
        destroyed.push_back(e);
        scene_.registry.destroy(e);
    }
    std::vector<entt::entity> destroyed;

private:
    kx::Scene& scene_;
};

// A hosting network on a level and two bare clients, welcomed, as players 2 and 3.
struct HostAndTwo : ::testing::Test {
    // Declared before the host, so it is destroyed after it: the host is given a pointer to this
    // scene in SetUp and must not outlive it.
    kx::Scene scene;
    Network host;
    // Optional because a client needs the port, which is known once the host listens. They are
    // filled in one after the other in SetUp.
    std::optional<RawEnd> a, b;
    entt::entity crate{entt::null};
    void SetUp() override {
        // Added before SetLevel, so the crate is numbered with the level and is not announced as a
        // new object.
        crate = AddReplicated(scene, "Crate");
        host.SetLevel(&scene, "yard.glb");
        const int port = nettest::HostAnywhere(host);
        ASSERT_NE(port, 0);
        a.emplace(RawEnd::Client(port));
        // The first client must be welcomed before the second connects. Ids are given in order of
        // joining, and the tests count on a being player 2 and b being player 3.
        ASSERT_TRUE(StepAll({&host}, {&*a}, [&] { return !a->Message("welcome").is_null(); }));
        b.emplace(RawEnd::Client(port));
        ASSERT_TRUE(StepAll({&host}, {&*a, &*b}, [&] { return !b->Message("welcome").is_null(); }));
        // What joining brought, such as the welcomes and news of the other player, is thrown away
        // at both clients and at the host, so a test finds just what it caused itself.
        a->received.clear();
        b->received.clear();
        host.TakeEvents();
    }
    // Steps until the condition holds, then a little longer so that strays arrive too.
    bool Settle(const std::function<bool()>& done) {
        // A condition that is never true makes this wait out StepAll's limit; tests that expect
        // nothing to arrive pass one on purpose. The ten extra rounds don't change the result,
        // which tells whether the condition was met.
        const bool ok = StepAll({&host}, {&*a, &*b}, done);
        for (int i = 0; i < 10; ++i) StepAll({&host}, {&*a, &*b}, [] { return true; });
        return ok;
    }
    // Empties the host's whole event queue and keeps the script messages, so events of other kinds
    // are lost and a second call returns just what came since the first.
    std::vector<Network::Event> HostMessages() {
        std::vector<Network::Event> out;
        for (const Network::Event& e : host.TakeEvents())
            if (e.kind == Network::Event::kMessage) out.push_back(e);
        return out;
    }
};

// Player 1 is the host, 0 means everybody and 3 is client b. The sender is a, player 2, and must
// not get its own message back in any of the cases.
TEST_F(HostAndTwo, AClientsMessageReachesWhomItNames) {
    const struct {
        int to;
        bool host_hears, b_hears;
    } cases[] = {{1, true, false}, {0, true, true}, {3, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        a->received.clear();
        b->received.clear();
        // The sender's own "from" is ignored: the host writes who sent it.
        a->SendJson({{"t", "msg"}, {"name", "hi"}, {"value", {{"n", 1}}}, {"to", c.to}, {"from", 7}});
        // The marker goes to everybody after the message under test. Once it is through, "hi" has
        // been dealt with, so its absence at b or at the host means it was not passed there. When
        // "hi" was not for a listener, the first message found there is "end".
        a->SendJson({{"t", "msg"}, {"name", "end"}, {"value", nullptr}, {"to", 0}});
        ASSERT_TRUE(Settle([&] { return !b->Message("msg").is_null(); }));
        const std::vector<Network::Event> heard = HostMessages();
        const bool host_heard = !heard.empty() && heard[0].name == "hi";
        EXPECT_EQ(host_heard, c.host_hears);
        if (host_heard) {
            // The message claimed to be from 7, yet the host reports player 2, the connection it
            // came in on.
            EXPECT_EQ(heard[0].player, 2);
            EXPECT_EQ(heard[0].value, nlohmann::json({{"n", 1}}));
        }
        const std::vector<nlohmann::json> at_b = Messages(*b, "msg");
        const bool b_heard = !at_b.empty() && at_b[0]["name"] == "hi";
        EXPECT_EQ(b_heard, c.b_hears);
        if (b_heard) {
            EXPECT_EQ(at_b[0]["from"], 2);
        }
        for (const nlohmann::json& m : Messages(*a, "msg")) EXPECT_NE(m["name"], "hi") << "the sender hears itself";
    }
}

TEST_F(HostAndTwo, TheHostsOwnMessagesAndTheirChannels) {
    host.Send("self", 1, 1);
    // Both sends to player 2 set the last argument, which asks for unreliable delivery. The short
    // one goes out that way; the one of 2000 characters is sent reliably all the same, as the
    // flags checked below show.
    host.Send("big", std::string(2000, 'x'), 2, true);
    host.Send("small", 3, 2, true);
    ASSERT_TRUE(Settle([&] { return Messages(*a, "msg").size() >= 2; }));
    EXPECT_TRUE(HostMessages().empty()) << "a send to the host itself delivers nothing";
    EXPECT_TRUE(Messages(*b, "msg").empty());
    for (const nettest::Packet& p : a->received) {
        const nlohmann::json j = p.Json();
        // Other traffic, such as object states that aren't JSON, lands in the same list and has to
        // be skipped before the fields are read.
        if (!j.is_object() || j.value("t", "") != "msg") continue;
        EXPECT_EQ(j["from"], 1);
        const bool reliable = (p.flags & ENET_PACKET_FLAG_RELIABLE) != 0;
        EXPECT_EQ(reliable, j["name"] == "big") << j["name"];
    }
}

TEST_F(HostAndTwo, ReservedNamesAreNeverRelayed) {
    a->SendJson({{"t", "msg"}, {"name", "__place"}, {"value", {{"p", {0, 50, 0}}}}, {"to", 0}});
    // Of the two names with leading underscores, "__place" is dropped even by the host, though it
    // was sent to everybody, while "__st_req" addressed to the host is handed up there. Neither
    // reaches b. The plain "after" sent last is the marker that the two before it have been read.
    a->SendJson({{"t", "msg"}, {"name", "__st_req"}, {"value", {{"kind", "cut"}}}, {"to", 1}});
    a->SendJson({{"t", "msg"}, {"name", "after"}, {"value", 0}, {"to", 0}});
    ASSERT_TRUE(Settle([&] { return !b->Message("msg").is_null(); }));
    std::vector<std::string> names;
    for (const nlohmann::json& m : Messages(*b, "msg")) names.push_back(m["name"]);
    EXPECT_EQ(names, std::vector<std::string>{"after"});
    std::vector<std::string> host_names;
    for (const Network::Event& e : HostMessages()) host_names.push_back(e.name);
    EXPECT_EQ(host_names, (std::vector<std::string>{"__st_req", "after"}));
}

TEST_F(HostAndTwo, AFloodOfMessagesIsCut) {
    // All 150 are queued before the host is stepped, so they reach it in one burst and fall under
    // one second's allowance.
    for (int i = 0; i < 150; ++i) a->SendJson({{"t", "msg"}, {"name", "spam"}, {"value", i}, {"to", 1}});
    Settle([&] { return false; });
    // 100 of the 150 are handed up and the other 50 dropped. The wait above runs to its limit, so
    // a late message would still be counted here.
    EXPECT_EQ(HostMessages().size(), 100u);
}

// Every hello goes on to every player: ten thousand in a second bring the others one relay a
// second, the newest, a few hundred bytes in all; the flood is told once.
TEST_F(HostAndTwo, AFloodOfHellosGoesOnOnceASecond) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10000; ++i) {
        a->SendJson({{"t", "hello"}, {"name", "h" + std::to_string(i)}, {"look", ""}});
        // The host and both clients are stepped after every hundredth hello, so the queues are
        // worked off as the flood goes on instead of holding all ten thousand at once.
        if (i % 100 == 0) StepAll({&host}, {&*a, &*b}, [] { return true; });
    }
    // Adds up the size of each "name" message about player 2 that reached b and remembers the name
    // in the last one. The bytes show how much the flood cost b, the name whether b ended up with
    // the current one.
    const auto relayed = [&] {
        size_t bytes = 0;
        std::string last;
        for (const nettest::Packet& p : b->received)
            if (const nlohmann::json j = p.Json(); j.is_object() && j.value("t", "") == "name" && j.value("id", 0) == 2) {
                bytes += p.bytes.size();
                last = j.value("name", "");
            }
        return std::make_pair(bytes, last);
    };
    // Waiting for the last name proves that a hello held back by the limit is passed on later. If
    // the host simply dropped what came too soon, b would stay on an early name and this would
    // time out.
    ASSERT_TRUE(Settle([&] { return relayed().second == "h9999"; })) << relayed().second;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_LE(relayed().first, 1024u);
    // The host's own record takes the newest name as well, not just the relay.
    EXPECT_EQ(host.impl().remotes.at(2).name, "h9999");
    const std::string told = "Multiplayer: player 2 sends its name and looks more than once a second";
    EXPECT_NE(log.find(told), std::string::npos) << log;
    // The second search starts right after the first hit, so it finds the text if it was logged
    // twice.
    EXPECT_EQ(log.find(told, log.find(told) + told.size()), std::string::npos) << "told once";
}

// A message too big for one second's budget could never be passed on: the sender is refused, and
// a host given one by another engine drops it with one warning naming the sender.
TEST_F(HostAndTwo, AMessageOverTheCapIsRefusedAloud) {
    // 300 << 10 is 307200 characters, above the cap of 256 KiB, which is 262144 bytes.
    const std::string big(300u << 10, 'x');
    // Send reports the refusal by returning false and nothing goes out: b's list below starts with
    // "small".
    EXPECT_FALSE(host.Send("big", big, 0));
    EXPECT_TRUE(host.Send("small", 1, 0));
    // The size is the name plus the value as JSON text: "ab" is 2 and "cd" with its quotes is 4,
    // so 6. For the big message below that makes 3 + 307202 = 307205 bytes, a little over 300 KiB,
    // which the warning rounds up to 301.
    EXPECT_EQ(Network::MessageBytes("ab", "cd"), 6u);
    testing::internal::CaptureStderr();
    // Sent twice so that the check on the log can show the warning is given once per sender and
    // not once per message.
    for (int i = 0; i < 2; ++i) a->SendJson({{"t", "msg"}, {"name", "big"}, {"value", big}, {"to", 0}});
    a->SendJson({{"t", "msg"}, {"name", "after"}, {"value", 0}, {"to", 0}});
    ASSERT_TRUE(Settle([&] {
        for (const nlohmann::json& m : Messages(*b, "msg"))
            if (m["name"] == "after") return true;
        return false;
    }));
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> at_b, at_host;
    for (const nlohmann::json& m : Messages(*b, "msg")) at_b.push_back(m["name"]);
    for (const Network::Event& e : HostMessages()) at_host.push_back(e.name);
    // The host's own "small" arrives at b but isn't in the host's list, since a host doesn't hear
    // what it sends to everybody.
    EXPECT_EQ(at_b, (std::vector<std::string>{"small", "after"}));
    EXPECT_EQ(at_host, std::vector<std::string>{"after"});
    const std::string told = "Multiplayer: player 2 sent a message of 301 KiB; at most 256 KiB go in one message";
    EXPECT_NE(log.find(told), std::string::npos) << log;
    EXPECT_EQ(log.find(told, log.find(told) + told.size()), std::string::npos) << "told once";
}

TEST_F(HostAndTwo, ObjectEventsFromClientsNeedOwnerAndAnimationCommand) {
    const uint32_t id = host.NetIdOf(crate);
    ASSERT_NE(id, 0u);
    const nlohmann::json ev = {{"atrig", "wave"}};
    // Events about objects carry the number of the level they belong to, and the host compares it
    // with its own. The test needs the current value to send one event that matches and one that
    // doesn't.
    const uint32_t seq = host.impl().level_seq;
    a->SendJson({{"t", "obj"}, {"id", id}, {"ev", ev}, {"level", seq}});   // the host owns it
    Settle([&] { return false; });
    EXPECT_TRUE(b->Message("obj").is_null()) << "another owner's event is relayed";
    // From here on player 2 owns the crate, so ownership no longer stands in the way. Of the three
    // events that follow, the first is refused for its kind, as clients may not send "ragdoll",
    // the second for its level number, and the third is relayed.
    host.Give(crate, 2);
    a->SendJson({{"t", "obj"}, {"id", id}, {"ev", {{"ragdoll", nlohmann::json::object()}}}, {"level", seq}});
    a->SendJson({{"t", "obj"}, {"id", id}, {"ev", ev}, {"level", seq + 1}});
    a->SendJson({{"t", "obj"}, {"id", id}, {"ev", ev}, {"level", seq}});
    ASSERT_TRUE(Settle([&] { return !b->Message("obj").is_null(); }));
    const std::vector<nlohmann::json> relayed = Messages(*b, "obj");
    // Messages arrive in order, so by the time the third event is at b the two before it have been
    // judged. Exactly one relay means both were refused.
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0]["ev"], ev);
    EXPECT_TRUE(a->Message("obj").is_null()) << "the sender gets its own event back";
    // The host's own event, any kind, reaches everybody.
    host.SendObjectEvent(crate, {{"ragdoll", nlohmann::json::object()}});
    ASSERT_TRUE(Settle([&] { return !a->Message("obj").is_null(); }));
    EXPECT_EQ(a->Message("obj")["ev"], nlohmann::json({{"ragdoll", nlohmann::json::object()}}));
}

TEST_F(HostAndTwo, AnEventOnAPartGoesUnderTheNearestAncestorsId) {
    // The handle has no Replicated component and so no id of its own. SendObjectEvent has to walk
    // up the Parent links until it meets an entity with one, here the crate.
    const entt::entity handle = scene.CreateEntity("Handle");
    scene.registry.emplace<kx::Parent>(handle, kx::Parent{crate});
    host.SendObjectEvent(handle, {{"aset", "open"}, {"v", 1}});
    ASSERT_TRUE(Settle([&] { return !a->Message("obj").is_null(); }));
    EXPECT_EQ(a->Message("obj")["id"], host.NetIdOf(crate));
}

// A break without a force gets 200, and one of 5e9 is cut to 1e6. A point of four numbers, an
// unknown id and a point with a string in it are refused outright; nothing is repaired or guessed
// from them.
TEST_F(HostAndTwo, BreakAndDamageRequests) {
    const uint32_t id = host.NetIdOf(crate);
    const struct {
        nlohmann::json message;
        bool taken;
        float force;
    } cases[] = {
        {{{"t", "break"}, {"id", id}, {"p", {1, 2, 3}}}, true, 200.0f},
        {{{"t", "break"}, {"id", id}, {"p", {1, 2, 3}}, {"force", 5e9}}, true, 1e6f},
        {{{"t", "break"}, {"id", id}, {"p", {1, 2, 3, 4}}}, false, 0.0f},
        {{{"t", "break"}, {"id", id + 99}, {"p", {1, 2, 3}}}, false, 0.0f},
        {{{"t", "break"}, {"id", id}, {"p", {1, "x", 3}}}, false, 0.0f},
    };
    // A break at the marker follows each request: the messages are reliable and in order, so once
    // the marker's break is in, the request before it has been read, taken or refused.
    const glm::vec3 marker(9, 9, 9);
    // TakeBreaks empties the host's list on every call, so the breaks are gathered across the
    // steps until the marker is the last one. The marker is then removed, and what is left came
    // from the request before it.
    const auto breaks_before_marker = [&] {
        a->SendJson({{"t", "break"}, {"id", id}, {"p", {9, 9, 9}}});
        std::vector<Network::ReceivedBreak> taken;
        const bool marked = StepAll({&host}, {&*a, &*b}, [&] {
            for (const Network::ReceivedBreak& taken_break : host.TakeBreaks()) taken.push_back(taken_break);
            return !taken.empty() && taken.back().point == marker;
        });
        EXPECT_TRUE(marked) << "the marker's break arrives";
        if (marked) taken.pop_back();
        return taken;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        // Clears what an earlier case may have left behind, so that the count below belongs to
        // this case.
        host.TakeBreaks();
        a->SendJson(c.message);
        const std::vector<Network::ReceivedBreak> breaks = breaks_before_marker();
        ASSERT_EQ(breaks.size(), c.taken ? 1u : 0u);
        if (!c.taken) continue;
        EXPECT_EQ(breaks[0].entity, crate);
        EXPECT_EQ(breaks[0].point, glm::vec3(1, 2, 3));
        EXPECT_FLOAT_EQ(breaks[0].strength, c.force);
    }
    // A damage report goes to a list of its own and makes no break. The marker's break is used
    // once more to know that the report has been read. The radius left out of the message is read
    // as 0.
    a->SendJson({{"t", "damage"}, {"id", id}, {"p", {0, 1, 0}}, {"j", 4}});
    EXPECT_TRUE(breaks_before_marker().empty());
    const std::vector<Network::DamageRecord> damages = host.TakeDamages();
    ASSERT_EQ(damages.size(), 1u);
    EXPECT_FLOAT_EQ(damages[0].j, 4.0f);
    EXPECT_FLOAT_EQ(damages[0].r, 0.0f);
}

// 200 numbers hold 66 whole triples and are cut to 64 points. 7 numbers give 2 points and the odd
// one is ignored. An empty list is valid too: it is relayed and leaves the player without a rope.
TEST_F(HostAndTwo, RopesAreReadInWholeTriplesUpToSixtyFour) {
    const struct {
        size_t numbers, points;
    } cases[] = {{200, 64}, {7, 2}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numbers);
        nlohmann::json pts = nlohmann::json::array();
        for (size_t i = 0; i < c.numbers; ++i) pts.push_back(static_cast<double>(i));
        b->received.clear();
        a->SendJson({{"t", "rope"}, {"pts", pts}});
        ASSERT_TRUE(Settle([&] { return !b->Message("rope").is_null(); }));
        // The client sent no id; the host adds the sender's, so that b knows whose rope it is.
        EXPECT_EQ(b->Message("rope")["id"], 2);
        EXPECT_EQ(host.impl().remotes.at(2).rope.size(), c.points);
    }
    EXPECT_EQ(kx::ReadRopePoints({{"pts", {1, 2, 3, 4, 5, 6}}})[1], glm::vec3(4, 5, 6));
}

TEST_F(HostAndTwo, PlacingAPlayer) {
    host.Place(2, {1, 2, 3}, std::nullopt);
    host.Place(3, {4, 5, 6}, 90.0f);
    // No player 9 exists, so this must pass without effect. Placing player 1, the host itself,
    // sends nothing but puts a "__place" event into the host's own queue.
    host.Place(9, {0, 0, 0}, std::nullopt);
    host.Place(1, {7, 8, 9}, std::nullopt);
    ASSERT_TRUE(Settle([&] { return !a->Message("place").is_null() && !b->Message("place").is_null(); }));
    EXPECT_FALSE(a->Message("place").contains("yaw"));
    EXPECT_EQ(b->Message("place")["yaw"], 90.0f);
    // A placed player will appear far from where it was. The grace time lets its next positions
    // through the speed check instead of pulling it back.
    EXPECT_GT(host.impl().remotes.at(2).place_grace_until, 0.0);
    const std::vector<Network::Event> own = HostMessages();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].name, "__place");
    EXPECT_EQ(own[0].value["p"], nlohmann::json({7.0f, 8.0f, 9.0f}));
}

TEST_F(HostAndTwo, OwnersAndGifts) {
    EXPECT_EQ(host.OwnerOf(crate), 1);
    // 0 gives the crate to nobody, which means back to the host. The owner is announced as 1 even
    // though the host had it already. An id nobody has, such as 42, ends the same way.
    host.Give(crate, 0);
    ASSERT_TRUE(Settle([&] { return !a->Message("owner").is_null(); }));
    EXPECT_EQ(a->Message("owner")["owner"], 1);
    EXPECT_EQ(host.OwnerOf(crate), 1);
    a->received.clear();
    host.Give(crate, 42);   // nobody: the host keeps it
    ASSERT_TRUE(Settle([&] { return !a->Message("owner").is_null(); }));
    EXPECT_EQ(a->Message("owner")["owner"], 1);
    host.Give(crate, 3);
    EXPECT_EQ(host.OwnerOf(crate), 3);
    EXPECT_FALSE(host.IsMine(crate));
    // An entity without an id isn't shared, so every machine may treat it as its own.
    EXPECT_TRUE(host.IsMine(scene.CreateEntity("no id")));
    // A leaving owner's objects come back to the host.
    b->received.clear();
    // The client drops out without waiting for an answer. The host then notices that player 3 is
    // gone and must take back what it owned, or the crate would belong to nobody present.
    enet_peer_disconnect_now(b->peer, 0);
    enet_host_flush(b->host);
    ASSERT_TRUE(Settle([&] { return host.OwnerOf(crate) == 1; }));
    EXPECT_EQ(a->Message("owner")["owner"], 1);
}

TEST_F(HostAndTwo, TheFirstIdOfANewObjectIsDynamicAndAnnouncedOnce) {
    const entt::entity made = AddReplicated(scene, "model:crate.glb");
    // Asking for the id is what numbers the new object and announces it. Dynamic ids start at
    // 1048576, which is 2 to the power of 20, well above the ids of a level's own objects. Asking
    // again returns the same id and announces nothing.
    const uint32_t id = host.NetIdOf(made);
    EXPECT_GE(id, 1048576u);
    EXPECT_EQ(host.NetIdOf(made), id);
    ASSERT_TRUE(Settle([&] { return !a->Message("spawn").is_null(); }));
    EXPECT_EQ(Messages(*a, "spawn").size(), 1u);
    EXPECT_EQ(a->Message("spawn")["source"], "model:crate.glb");
    // A script's id-0 object is numbered in the next update; a template never.
    const entt::entity later = AddReplicated(scene, "Barrel");
    scene.registry.emplace<kx::Template>(AddReplicated(scene, "Proto"));
    ASSERT_TRUE(Settle([&] { return Messages(*a, "spawn").size() >= 2; }));
    // The object made above took the first dynamic id, so this one gets a later one. It was never
    // asked for; the update numbered it. The template added beside it adds no third spawn.
    EXPECT_GE(scene.registry.get<kx::Replicated>(later).id, 1048577);
    EXPECT_EQ(Messages(*a, "spawn").size(), 2u);
    // Destroyed: announced once.
    scene.registry.destroy(made);
    ASSERT_TRUE(Settle([&] { return !a->Message("destroy").is_null(); }));
    EXPECT_EQ(Messages(*a, "destroy").size(), 1u);
    EXPECT_EQ(a->Message("destroy")["id"], id);
}

TEST_F(HostAndTwo, SharedStateReachesClientsAndAMissingKeyIsNull) {
    host.SetState("score", 7);
    ASSERT_TRUE(Settle([&] { return !a->Message("state").is_null(); }));
    EXPECT_EQ(a->Message("state")["value"], 7);
    EXPECT_EQ(host.State("score"), 7);
    EXPECT_TRUE(host.State("nothing").is_null());
}

TEST(NetShared, OfflineStateAndOwnership) {
    kx::Scene scene;
    Network offline;
    const entt::entity e = AddReplicated(scene, "Crate");
    offline.SetLevel(&scene, "yard.glb");
    EXPECT_TRUE(offline.IsMine(e));
    // Without a session the state is kept locally, so a script can use the same calls when playing
    // alone.
    offline.SetState("k", "v");
    EXPECT_EQ(offline.State("k"), "v");
    offline.Give(e, 2);   // only the host gives
    EXPECT_EQ(offline.OwnerOf(e), 1);
}

// ---- the level's numbering

TEST(NetShared, LevelObjectsAreNumberedAlikeOnEveryMachine) {
    // With 10 ids reserved, Crate keeps its 4 and the rest are numbered from 11 in order of name:
    // Alpha 11, Beta 12. With none reserved the id set on Crate is ignored and all three are
    // numbered from 1 by name. The objects are made in another order to show that creation order
    // plays no part.
    const struct {
        int reserved;
        std::vector<std::pair<std::string, int>> objects;   // name, kx_net_id
        std::map<std::string, uint32_t> ids;
        uint32_t highest;
    } cases[] = {
        {10, {{"Beta", 0}, {"Crate", 4}, {"Alpha", 0}}, {{"Alpha", 11}, {"Beta", 12}, {"Crate", 4}}, 12},
        {0, {{"Beta", 0}, {"Crate", 4}, {"Alpha", 0}}, {{"Alpha", 1}, {"Beta", 2}, {"Crate", 3}}, 3},
    };
    for (const auto& c : cases) {
        kx::Scene scene;
        scene.environment.net_ids = c.reserved;
        std::map<std::string, entt::entity> made;
        for (const auto& [name, id] : c.objects) made[name] = AddReplicated(scene, name, id);
        scene.registry.emplace<kx::Template>(AddReplicated(scene, "Template"));
        Network net;
        net.SetLevel(&scene, "/games/demo/yard.glb");
        for (const auto& [name, id] : c.ids) EXPECT_EQ(net.EntityOf(id), made[name]) << name;
        EXPECT_EQ(net.impl().highest_level_id, c.highest);
        // Just the file name is kept of the path, so machines with the game in different folders
        // can still compare levels.
        EXPECT_EQ(net.impl().level_file, "yard.glb");
        EXPECT_EQ(net.impl().objects.size(), c.objects.size()) << "a template got a level id";
    }
}

TEST(NetShared, EqualNamesAreOrderedByNodeNotHandle) {
    // The second scene recycled handles, so its later node holds a smaller handle.
    kx::Scene first, second;
    const entt::entity a1 = AddReplicated(first, "Rock", 0, 3);
    const entt::entity b1 = AddReplicated(first, "Rock", 0, 8);
    // Each round reuses the same slot of the registry and raises its version, which EnTT keeps in
    // the upper bits of the handle. The rock made next gets that slot and so a larger handle than
    // the one made after it. Sorting by handle would swap the two ids between the scenes.
    for (int i = 0; i < 5; ++i) second.registry.destroy(second.CreateEntity("old"));
    const entt::entity b2 = AddReplicated(second, "Rock", 0, 8);
    const entt::entity a2 = AddReplicated(second, "Rock", 0, 3);
    Network one, two;
    one.SetLevel(&first, "yard.glb");
    two.SetLevel(&second, "yard.glb");
    EXPECT_EQ(one.EntityOf(1), a1);
    EXPECT_EQ(one.EntityOf(2), b1);
    EXPECT_EQ(two.EntityOf(1), a2);
    EXPECT_EQ(two.EntityOf(2), b2);
}

// ---- a client: announcements, the level, the catch-up

struct ClientOfFake : ::testing::Test {
    // A bare host end that speaks just what the test tells it to, so the client can be shown
    // messages a real host would not send.
    RawEnd fake = RawEnd::Host();
    kx::Scene scene;
    ListMaker maker{scene};
    // The level a test switches to; made before the client, so that the client (which keeps the
    // level it was given) ends first.
    kx::Scene cave;
    ListMaker cave_maker{cave};
    Network client;
    entt::entity barrel{entt::null};
    void SetUp() override {
        barrel = AddReplicated(scene, "Barrel");
        // The maker has to be in place before the client joins, since spawns from the host are
        // turned into entities through it.
        client.SetObjectMaker(&maker);
        client.SetLevel(&scene, "yard.glb");
        ASSERT_TRUE(client.Join("127.0.0.1", fake.Port()));
        ASSERT_TRUE(StepAll({&client}, {&fake}, [&] { return fake.connected; }));
        // The client becomes player 2 on level number 5. Later messages about objects must carry
        // that 5 to be taken. The level named is the one it already runs, so it has nothing to
        // load.
        Send({{"t", "welcome"}, {"proto", 2}, {"id", 2}, {"level", "yard.glb"}, {"seq", 5}, {"players", {1, 2}}});
        ASSERT_TRUE(client.IsConnected());
    }
    // Sends one message and returns when the client has handled it: a marker follows, and messages
    // are read in order. The client's event list is looked at directly rather than taken, so
    // events the message caused stay there for the test. Afterwards only the marker is removed.
    void Send(const nlohmann::json& m) {
        fake.SendJson(m);
        fake.SendJson({{"t", "msg"}, {"name", "mark"}, {"value", nullptr}, {"from", 1}});
        ASSERT_TRUE(StepAll({&client}, {&fake}, [&] {
            for (const Network::Event& e : client.impl().events)
                if (e.name == "mark") return true;
            return false;
        }));
        std::erase_if(client.impl().events, [](const Network::Event& e) { return e.name == "mark"; });
    }
};

TEST_F(ClientOfFake, SpawnsMakeObjectsAndDestroysRemoveThemLater) {
    // The object itself gets id 1048576. In the parts list 0 stands at the root's place and
    // 1048577 at the lid's. The three spawns after it fail for an old level number, a point of two
    // numbers and a name the maker doesn't know.
    Send({{"t", "spawn"}, {"id", 1048576}, {"level", 5}, {"source", "model:crate.glb"}, {"parts", {0, 1048577}},
          {"p", {1, 2, 3}}});
    Send({{"t", "spawn"}, {"id", 1048578}, {"level", 4}, {"source", "Barrel"}, {"p", {0, 0, 0}}});   // old level
    Send({{"t", "spawn"}, {"id", 1048579}, {"level", 5}, {"source", "Barrel"}, {"p", {0, 0}}});      // short p
    Send({{"t", "spawn"}, {"id", 1048580}, {"level", 5}, {"source", "Nothing"}, {"p", {0, 0, 0}}});
    const entt::entity crate = client.EntityOf(1048576);
    ASSERT_NE(crate, entt::null);
    EXPECT_NE(client.EntityOf(1048577), entt::null);
    EXPECT_TRUE(scene.registry.get<kx::Replicated>(client.EntityOf(1048577)).part);
    EXPECT_EQ(glm::vec3(scene.WorldMatrix(crate)[3]), glm::vec3(1, 2, 3));
    for (uint32_t id : {1048578u, 1048579u, 1048580u}) EXPECT_EQ(client.EntityOf(id), entt::null) << id;
    Send({{"t", "destroy"}, {"id", 1048576}, {"level", 5}});
    EXPECT_TRUE(scene.registry.valid(crate)) << "destroyed at once";
    // Handling the message just notes the destroy; the entity goes in one of the updates that
    // follow, so code holding it during message handling doesn't lose it midway.
    for (int i = 0; i < 10; ++i) client.Update(0.016f, {});
    EXPECT_FALSE(scene.registry.valid(crate));
    EXPECT_EQ(client.EntityOf(1048576), entt::null);
}

TEST_F(ClientOfFake, ADestroyedLevelObjectStaysGoneWhenItComesBack) {
    Send({{"t", "destroy"}, {"id", 1}, {"level", 5}});
    for (int i = 0; i < 10; ++i) client.Update(0.016f, {});
    EXPECT_FALSE(scene.registry.valid(barrel));
    // A second barrel claims id 1, as a copy does when its part of the level is loaded again. The
    // client remembers that the host destroyed this id and removes the newcomer in its next
    // update.
    const entt::entity again = AddReplicated(scene, "Barrel", 1);
    client.Update(0.016f, {});
    EXPECT_FALSE(scene.registry.valid(again));
    EXPECT_EQ(client.EntityOf(1), entt::null);
}

TEST_F(ClientOfFake, StateOwnersAndTheClientsOwnLimits) {
    Send({{"t", "state"}, {"key", "score"}, {"value", 7}});
    EXPECT_EQ(client.State("score"), 7);
    // Shared state is the host's to write; on a client the call does nothing and the key stays
    // null.
    client.SetState("x", 1);
    EXPECT_TRUE(client.State("x").is_null());
    Send({{"t", "owner"}, {"id", 1}, {"owner", 2}});
    EXPECT_EQ(client.OwnerOf(barrel), 2);
    EXPECT_TRUE(client.IsMine(barrel));
    // An owner message without the owner falls back to 1, the host.
    Send({{"t", "owner"}, {"id", 1}});
    EXPECT_EQ(client.OwnerOf(barrel), 1);
    // "__place" only ever comes from a "place".
    Send({{"t", "msg"}, {"name", "__place"}, {"value", {{"p", {0, 9, 0}}}}, {"from", 3}});
    // Of the two messages one event remains: the script message called "__place" was dropped, and
    // this one is turned into an event of that name. Another player can't move this one by
    // borrowing the name.
    Send({{"t", "place"}, {"p", {1, 2, 3}}});
    std::vector<Network::Event> events = client.TakeEvents();
    std::erase_if(events, [](const Network::Event& e) { return e.kind != Network::Event::kMessage; });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value["p"], nlohmann::json({1, 2, 3}));
}

TEST_F(ClientOfFake, AScriptMessageArrivesWholeWithItsSender) {
    // Nested objects, lists, fractions and negative numbers must come through unchanged. In the
    // cases below a message without a value delivers null, and one without a sender delivers
    // player 0.
    const nlohmann::json nested = {{"n", 1}, {"team", "red"}, {"at", {1.5, 2, -3}}, {"deep", {{"list", {1, {2, 3}}}}}};
    const struct {
        nlohmann::json message;
        int32_t from;
        nlohmann::json value;
    } cases[] = {
        {{{"t", "msg"}, {"name", "hi"}, {"value", nested}, {"from", 3}}, 3, nested},
        {{{"t", "msg"}, {"name", "hi"}, {"from", 1}}, 1, nullptr},
        {{{"t", "msg"}, {"name", "hi"}, {"value", "text"}}, 0, "text"},
    };
    client.TakeEvents();   // the welcome's
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        Send(c.message);
        const std::vector<Network::Event> events = client.TakeEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, Network::Event::kMessage);
        EXPECT_EQ(events[0].name, "hi");
        EXPECT_EQ(events[0].player, c.from);
        EXPECT_EQ(events[0].value, c.value);
    }
}

TEST_F(ClientOfFake, ObjectEventsReachTheHandlersAndBreaks) {
    std::vector<nlohmann::json> said;
    client.OnObjectEvent("say", [&](entt::entity e, const nlohmann::json& v) {
        EXPECT_EQ(e, barrel);
        said.push_back(v);
    });
    // This event holds both a "say" and a valid break, yet together with the plain break further
    // down one break is counted in all. The event with the old level number reaches no handler,
    // and a point of four numbers makes no break.
    Send({{"t", "obj"}, {"id", 1}, {"level", 5}, {"ev", {{"say", "hello"}, {"break", {1, 1, 1}}}}});
    Send({{"t", "obj"}, {"id", 1}, {"level", 4}, {"ev", {{"say", "old"}}}});
    Send({{"t", "obj"}, {"id", 1}, {"level", 5}, {"ev", {{"break", {1, 2, 3}}}}});
    Send({{"t", "obj"}, {"id", 1}, {"level", 5}, {"ev", {{"break", {1, 2, 3, 4}}, {"force", 9}}}});
    EXPECT_EQ(said, std::vector<nlohmann::json>{"hello"});
    const std::vector<Network::ReceivedBreak> breaks = client.TakeBreaks();
    ASSERT_EQ(breaks.size(), 1u);
    EXPECT_FLOAT_EQ(breaks[0].strength, 200.0f);
}

TEST_F(ClientOfFake, TheHostsLevelSwitchIsFollowed) {
    Send({{"t", "level"}, {"seq", 6}, {"file", "cave.glb"}});
    EXPECT_EQ(client.TakeLevelFile(), "cave.glb");
    // The file name is handed out once, so the game doesn't load the same level again on its next
    // frame.
    EXPECT_EQ(client.TakeLevelFile(), "");
    // About the new level before it loaded here: held; about the old one: dropped.
    Send({{"t", "spawn"}, {"id", 1048576}, {"level", 6}, {"source", "Barrel"}, {"p", {0, 0, 0}}});
    std::vector<nlohmann::json> said;
    client.OnObjectEvent("say", [&](entt::entity, const nlohmann::json& v) { said.push_back(v); });
    Send({{"t", "obj"}, {"id", 1}, {"level", 5}, {"ev", {{"say", "late"}}}});
    EXPECT_EQ(client.EntityOf(1048576), entt::null);
    AddReplicated(cave, "Barrel");
    // The maker must be changed before SetLevel: the spawn held back for level 6 is carried out
    // inside that call, and it has to create its entity in the new scene.
    client.SetObjectMaker(&cave_maker);
    client.SetLevel(&cave, "cave.glb");
    EXPECT_NE(client.EntityOf(1048576), entt::null);
    EXPECT_TRUE(said.empty());
    client.SetObjectMaker(nullptr);
}

TEST_F(ClientOfFake, ALevelWithAFolderEndsTheSession) {
    // Sent without the fixture's Send, which would wait for its marker to be handled. The client
    // ends the session over a file name with a folder in it, so the marker would not be read.
    fake.SendJson({{"t", "level"}, {"seq", 6}, {"file", "../../etc/cave.glb"}});
    ASSERT_TRUE(StepAll({&client}, {&fake}, [&] { return !client.IsActive(); }));
    EXPECT_EQ(client.TakeLevelFile(), "");
}

TEST_F(ClientOfFake, ABotIgnoresTheWorldButHearsMessagesAndState) {
    // A bot has no world to keep in step, so owners and spawns are ignored: the barrel stays the
    // host's and the new id names nothing. Script messages and shared state are still taken.
    client.SetBotMode(true);
    Send({{"t", "owner"}, {"id", 1}, {"owner", 2}});
    Send({{"t", "spawn"}, {"id", 1048576}, {"level", 5}, {"source", "Barrel"}, {"p", {0, 0, 0}}});
    Send({{"t", "state"}, {"key", "k"}, {"value", 1}});
    Send({{"t", "msg"}, {"name", "hi"}, {"value", 2}, {"from", 1}});
    EXPECT_EQ(client.OwnerOf(barrel), 1);
    EXPECT_EQ(client.EntityOf(1048576), entt::null);
    EXPECT_EQ(client.State("k"), 1);
    EXPECT_EQ(client.TakeEvents().back().name, "hi");
}

// 24 level objects are destroyed and 120 dynamic ones are made before anyone joins. The joiner
// loads the level file by itself, so it has to be told of both: what to add and what to take away.
TEST(NetShared, AJoinerCatchesUpFortyEightAFrameSpawnsFirst) {
    kx::Scene scene;
    Network host;
    for (int i = 0; i < 24; ++i) AddReplicated(scene, "Level " + std::to_string(i));
    host.SetLevel(&scene, "yard.glb");
    ASSERT_NE(nettest::HostAnywhere(host), 0);
    for (int i = 0; i < 120; ++i) host.NetIdOf(AddReplicated(scene, "model:crate.glb"));
    // The loop runs over a copy of the table, so that whatever destroying an entity does to the
    // table can't upset the iteration. Ids up to 24 are the level's own objects.
    for (const auto& [id, e] : std::map<uint32_t, entt::entity>(host.impl().objects.begin(), host.impl().objects.end()))
        if (id <= 24) scene.registry.destroy(e);
    host.Update(0.016f, {});   // the destroyed level objects are told (to nobody yet)
    ASSERT_EQ(host.GoneObjectIds().size(), 24u);
    RawEnd joiner = RawEnd::Client(nettest::PortOf(host));
    ASSERT_TRUE(StepAll({&host}, {&joiner}, [&] { return Messages(joiner, "destroy").size() == 24; }))
        << Messages(joiner, "spawn").size() << " " << Messages(joiner, "destroy").size();
    // Spawns first, then the destroys, each once.
    std::vector<std::string> order;
    for (const nettest::Packet& p : joiner.received)
        if (const std::string t = p.Json().value("t", ""); t == "spawn" || t == "destroy") order.push_back(t);
    ASSERT_EQ(order.size(), 144u);
    EXPECT_TRUE(std::is_partitioned(order.begin(), order.end(), [](const std::string& t) { return t == "spawn"; }));
    EXPECT_EQ(std::count(order.begin(), order.end(), "spawn"), 120);
    // Frame by frame: 48, 48, then 24 spawns with 24 destroys.
    Network::Impl& n = host.impl();
    Network::Impl::Remote& remote = n.remotes.begin()->second;
    // The joiner's queues were emptied by the session above. They are filled again for the same
    // player so that the draining can be watched one call at a time.
    n.FillCatchUp(remote);
    // A call sends at most 48 messages, spawns before destroys. 120 spawns leave 72 and then 24;
    // the third call sends those 24 and has room for all 24 destroys.
    const std::pair<size_t, size_t> left[] = {{72, 24}, {24, 24}, {0, 0}};
    for (const auto& [spawns, destroys] : left) {
        n.DrainCatchUp();
        EXPECT_EQ(remote.spawn_queue.size(), spawns);
        EXPECT_EQ(remote.destroy_queue.size(), destroys);
    }
}

} // namespace

#include "../scene/BoxEntity.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/Vehicles.h"

namespace {

// A host with bodies and two bare clients standing near them.
struct HostWithBodies : HostAndTwo {
    kx::PhysicsWorld physics;
    entt::entity loose{entt::null}, car{entt::null}, handle{entt::null};
    void SetUp() override {
        // The bodies are made and built before the base SetUp runs, because that one calls
        // SetLevel, which numbers the objects. The crate it adds has no body.
        loose = kx::test::AddBoxEntity(scene, "Loose", {0, 1, 0}, glm::vec3(0.3f), kx::BodyMotion::Dynamic);
        car = kx::test::AddBoxEntity(scene, "Car", {3, 1, 0}, glm::vec3(0.5f), kx::BodyMotion::Dynamic);
        scene.registry.emplace<kx::Vehicle>(car);
        handle = kx::test::AddBoxEntity(scene, "Handle", {0, 2, 0}, glm::vec3(0.1f), kx::BodyMotion::Dynamic);
        for (const entt::entity e : {loose, car, handle}) scene.registry.emplace<kx::Replicated>(e);
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        // Parented after the bodies are built (building frees dynamic bodies of their parents).
        scene.registry.emplace<kx::Parent>(handle, kx::Parent{loose});
        host.SetPhysics(&physics);
        HostAndTwo::SetUp();
        // A take is judged by the distance between the player and the object, so the host needs a
        // known position for both clients. They never sent one, so it is written in directly.
        for (const int id : {2, 3}) {
            host.impl().remotes.at(id).position = {1, 0, 0};
            host.impl().remotes.at(id).position_known = true;
        }
    }
    // Members of this struct are destroyed before those of its base, so the physics world goes
    // before the host. The host has to let go of it here or it would be left with a dangling
    // pointer.
    void TearDown() override {
        host.Disconnect();
        host.SetPhysics(nullptr);
    }
    // The owner a take from the client brings back to it; 0 when nothing came.
    int TakeAnswer(RawEnd& end, entt::entity e) {
        // Older answers are cleared so that the one found belongs to this request. The host also
        // answers a refused take by naming the present owner; it stays silent for things that
        // can't be taken by touch, and then the wait runs to its limit and 0 is returned.
        end.received.clear();
        end.SendJson({{"t", "take"}, {"id", host.NetIdOf(e)}});
        Settle([&] { return !end.Message("owner").is_null(); });
        const nlohmann::json answer = end.Message("owner");
        return answer.is_null() ? 0 : answer.value("owner", 0);
    }
};

TEST_F(HostWithBodies, TakesFollowTheGrantRules) {
    EXPECT_EQ(TakeAnswer(*a, loose), 2) << "a loose object of the host goes to the first toucher";
    EXPECT_TRUE(a->Message("owner")["touch"].get<bool>());
    EXPECT_EQ(TakeAnswer(*b, loose), 2) << "within 0.5 s the first toucher keeps it";
    // The clock is moved by hand past the 0.5 s for which the first toucher keeps the object.
    host.impl().clock += 0.6f;
    EXPECT_EQ(TakeAnswer(*b, loose), 3) << "after 0.5 s the next toucher gets it";
    host.impl().held.insert(host.NetIdOf(loose));
    // The half second is over again, so it must be the hold alone that refuses the take.
    host.impl().clock += 0.6f;
    EXPECT_EQ(TakeAnswer(*a, loose), 3) << "an object its owner holds stays";
    EXPECT_EQ(TakeAnswer(*a, car), 0) << "a vehicle is taken by driving only";
    EXPECT_EQ(TakeAnswer(*a, handle), 0) << "a parented body isn't taken";
}

TEST_F(HostWithBodies, TheHostsHeldObjectAndFarTakersAreRefused) {
    physics.held_entity = loose;
    EXPECT_EQ(TakeAnswer(*a, loose), 1);
    physics.held_entity = entt::null;
    // The host has let go of the object, so the distance of about 80 m is the one reason left to
    // refuse.
    host.impl().remotes.at(2).position = {80, 0, 0};
    EXPECT_EQ(TakeAnswer(*a, loose), 1);
    EXPECT_EQ(host.OwnerOf(loose), 1);
}

TEST_F(HostWithBodies, AReturnGivesTheObjectBackWhereTheClientLeftIt) {
    host.Give(loose, 2);
    a->SendJson({{"t", "return"}, {"id", host.NetIdOf(loose)}, {"p", {2, 3, 4}}, {"v", {0, 0, 0}}});
    // Player 3 doesn't own the object. If its return counted, the object would end up at 9, 9, 9
    // instead of where player 2 left it.
    b->SendJson({{"t", "return"}, {"id", host.NetIdOf(loose)}, {"p", {9, 9, 9}}});   // not the owner's
    ASSERT_TRUE(Settle([&] { return host.OwnerOf(loose) == 1; }));
    EXPECT_NEAR(glm::distance(glm::vec3(scene.WorldMatrix(loose)[3]), glm::vec3(2, 3, 4)), 0.0f, 0.05f);
    host.Give(loose, 2);
    // With null in the point the whole return is refused: neither the owner nor the position may
    // change on half a message.
    a->SendJson({{"t", "return"}, {"id", host.NetIdOf(loose)}, {"p", {1, nullptr, 1}}});
    Settle([&] { return false; });
    EXPECT_EQ(host.OwnerOf(loose), 2) << "a return whose point isn't three numbers counts";
}

} // namespace

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// The fuzzing run's seeds, one message of each type with members of the wrong types: each is
// handled by a host and a client on a level without taking anything effect it shouldn't.
TEST(NetShared, MessagesOfTheWrongShapeChangeNothing) {
    const std::filesystem::path seeds = std::filesystem::path(KX_TEST_DATA_DIR) / "../fuzz/seeds/net_message";
    kx::Scene scene;
    for (const char* name : {"Alpha", "Beta", "Crate"}) AddReplicated(scene, name);
    Network host, client;
    host.SetLevel(&scene, "level.glb");
    client.SetLevel(&scene, "level.glb");
    Network::Impl& h = host.impl();
    Network::Impl& c = client.impl();
    // No session is opened. The flags, ids and player entries a session would set are written by
    // hand, so HandleMessage can be called directly with a message from the other side.
    h.hosting = h.connected = true;
    h.local_id = 1;
    h.remotes[2];
    c.connected = true;
    c.local_id = 2;
    c.remotes[1];
    int seen = 0;
    for (const auto& file : std::filesystem::directory_iterator(seeds)) {
        SCOPED_TRACE(file.path().filename().string());
        std::stringstream text;
        text << std::ifstream(file.path()).rdbuf();
        const nlohmann::json message = nlohmann::json::parse(text.str());
        ASSERT_TRUE(message.is_object());
        EXPECT_NO_THROW(h.HandleMessage(2, message));
        EXPECT_NO_THROW(c.HandleMessage(1, message));
        ++seen;
    }
    // Guards against a folder with few or no seeds, where the loop would pass without having
    // tested anything.
    EXPECT_GE(seen, 20);
    EXPECT_TRUE(host.TakeBreaks().empty());
    EXPECT_TRUE(host.TakeDamages().empty());
    EXPECT_TRUE(client.TakeBreaks().empty());
    EXPECT_EQ(host.OwnerOf(host.EntityOf(1)), 1);
    EXPECT_EQ(client.OwnerOf(client.EntityOf(1)), 1);
    // The three level objects and nothing else.
    EXPECT_EQ(client.impl().objects.size(), 3u) << "a malformed spawn made an object";
    EXPECT_TRUE(host.State().empty());
}

} // namespace

namespace {

// A client whose level holds a ball resting on a floor.
struct ClientWithBall : ClientOfFake {
    kx::PhysicsWorld physics;
    entt::entity ball{entt::null};
    uint32_t id = 0;
    Network::LocalState near;
    void SetUp() override {
        // The floor's top is at -0.5 + 0.5 = 0 and the ball's lower side at 0.25 - 0.25 = 0, so it
        // starts at rest. Bodies are built before the base SetUp, as the welcome sent there
        // already freezes what the host moves.
        kx::test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {10, 0.5f, 10}, kx::BodyMotion::Static);
        ball = kx::test::AddBoxEntity(scene, "Ball", {0, 0.25f, 0}, glm::vec3(0.25f), kx::BodyMotion::Dynamic);
        scene.registry.emplace<kx::Replicated>(ball);
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        client.SetPhysics(&physics);
        ClientOfFake::SetUp();
        id = client.NetIdOf(ball);
        // The player passed to Update in Run. It stands a metre from the ball, near enough for the
        // ball to be simulated here; a test moves it away to get the opposite.
        near.present = true;
        near.position = {1, 0, 0};
    }
    // The physics world is a member of this struct and is destroyed before the client in the base,
    // so the client must be parted from it first.
    void TearDown() override {
        client.Disconnect();
        client.SetPhysics(nullptr);
    }
    // Steps the client's clock by `seconds` (no physics step), the ball kept at the velocity.
    void Run(float seconds, const glm::vec3& velocity = glm::vec3(0.0f)) {
        // The small margin keeps rounding in the sum of 0.05 steps from adding one step too many:
        // 0.9 s is 18 steps.
        for (float t = 0.0f; t < seconds - 1e-4f; t += 0.05f) {
            // Once the ball has been given back it is no longer dynamic here, and then its
            // velocity is left alone.
            if (physics.IsDynamic(ball)) physics.SetVelocity(ball, velocity);
            client.Update(0.05f, near);
        }
        for (int i = 0; i < 20; ++i) fake.Service();
    }
    bool Returned() const { return !fake.Message("return").is_null(); }
};

TEST_F(ClientWithBall, AnObjectGotByTouchGoesBackAtRestOrAfterEightSeconds) {
    // A ball at rest is still kept after 0.9 s and must be back by 1.3 s. One that keeps moving at
    // 1 m/s is still kept after 7.5 s and must be back by 8.4 s, so a rolling object can't stay
    // with a player for good.
    const struct {
        glm::vec3 velocity;
        float kept_for, back_by;
    } cases[] = {{glm::vec3(0.0f), 0.9f, 1.3f}, {glm::vec3(1, 0, 0), 7.5f, 8.4f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept_for);
        fake.received.clear();
        Send({{"t", "owner"}, {"id", id}, {"owner", 2}, {"touch", true}});
        ASSERT_TRUE(client.IsMine(ball));
        EXPECT_TRUE(physics.IsDynamic(ball));
        Run(c.kept_for, c.velocity);
        EXPECT_FALSE(Returned());
        Run(c.back_by - c.kept_for, c.velocity);
        ASSERT_TRUE(Returned());
        EXPECT_EQ(fake.Message("return")["id"], id);
        // The fake host has answered nothing, so the client gave up ownership by itself on sending
        // the return.
        EXPECT_EQ(client.OwnerOf(ball), 1) << "the host owns it again";
    }
}

TEST_F(ClientWithBall, ATakeWithoutAnswerIsAskedAgainAfterASecond) {
    Send({{"t", "owner"}, {"id", id}, {"owner", 3}});
    Network::Impl& n = client.impl();
    client.Update(0.05f, near);   // near: its state is kept
    EXPECT_FALSE(n.pending_takes.count(id));
    client.Update(0.05f, near);   // then it is armed and simulated here
    ASSERT_TRUE(n.pending_takes.count(id)) << "an object of another player near this one is armed";
    EXPECT_TRUE(physics.IsDynamic(ball));
    // -1 marks an object that is armed: it may be asked for on a touch, but no request is under
    // way. While an answer is awaited the entry holds another value.
    EXPECT_EQ(n.pending_takes.at(id), -1.0f);
    n.RequestTake(id);
    Run(0.5f);
    EXPECT_FALSE(fake.Message("take").is_null());
    EXPECT_NE(n.pending_takes.at(id), -1.0f) << "waiting for the answer";
    // 1.2 s have passed since the request with no answer. The client goes back to armed instead of
    // waiting for good, so a lost chance can be tried again.
    Run(0.7f);
    EXPECT_EQ(n.pending_takes.at(id), -1.0f) << "armed again";
    // Far from the player it is frozen and no longer armed.
    near.position = {40, 0, 0};
    Run(0.1f);
    EXPECT_FALSE(n.pending_takes.count(id));
    EXPECT_FALSE(physics.IsDynamic(ball));
}

} // namespace

namespace {

TEST_F(ClientWithBall, AWelcomeNamingThisLevelFreezesWhatTheHostMoves) {
    // The fixture's welcome made the host the owner of all level objects, so the ball is frozen
    // here and moved by the host's reports.
    EXPECT_FALSE(physics.IsDynamic(ball));
    EXPECT_TRUE(physics.IsFrozen(ball));
    EXPECT_EQ(client.TakeLevelFile(), "") << "no switch to the level already running";
}

TEST_F(ClientWithBall, ALevelObjectComingAfterItsReportsIsPlacedAtTheNewest) {
    Network::ObjectStateQ reported;
    // Positions are reported in whole centimetres: 300 becomes 3 m and -200 becomes -2 m, which is
    // where the new ball is expected below.
    reported.x = 300;   // centimetres
    reported.z = -200;
    reported.rotation = kx::net::PackRotation(glm::quat(1, 0, 0, 0));
    client.impl().kept_objects.Keep(id, 7, reported);
    // The ball's cell streamed out and in again: a new copy claims the id.
    physics.RemoveBody(ball);
    scene.registry.destroy(ball);
    const entt::entity again = kx::test::AddBoxEntity(scene, "Ball", {0, 0.25f, 0}, glm::vec3(0.25f),
                                                      kx::BodyMotion::Dynamic);
    // The new copy carries the old id, so the client recognises it in its next update and applies
    // the report kept for that id, rather than leaving it at the place the level file gives.
    scene.registry.emplace<kx::Replicated>(again).id = static_cast<int32_t>(id);
    scene.UpdateWorldTransforms();
    physics.EnsureBody(scene, again);
    client.Update(0.016f, {});
    EXPECT_EQ(client.EntityOf(id), again);
    EXPECT_NEAR(glm::distance(glm::vec3(scene.WorldMatrix(again)[3]), glm::vec3(3, 0, -2)), 0.0f, 0.01f);
    EXPECT_FALSE(physics.IsDynamic(again)) << "shown as reported, frozen";
}

TEST_F(HostAndTwo, EveryLevelStartIsAnnouncedAlsoByADedicatedServer) {
    host.SetDedicated(true);
    kx::Scene cave;
    AddReplicated(cave, "Stone");
    host.SetLevel(&cave, "levels/cave.glb");
    ASSERT_TRUE(Settle([&] { return !a->Message("level").is_null() && !b->Message("level").is_null(); }));
    EXPECT_EQ(a->Message("level")["file"], "cave.glb");
    // The yard was level 1 for this host, so the cave is 2. The number goes up with each SetLevel.
    EXPECT_EQ(a->Message("level")["seq"], 2);
    // An event of the old level is no longer taken.
    const uint32_t stone = host.NetIdOf(host.EntityOf(1));
    host.SetDedicated(false);
    // Ownership is written in directly, so that the event sent next can be refused for its level
    // number 1 and for nothing else.
    host.impl().owners[stone] = 2;
    a->SendJson({{"t", "obj"}, {"id", stone}, {"ev", {{"atrig", "x"}}}, {"level", 1}});
    Settle([&] { return false; });
    EXPECT_TRUE(b->Message("obj").is_null());
    // The cave is a local of this test and ends before the host in the fixture, so the host is put
    // back on the fixture's scene.
    host.SetLevel(&scene, "yard.glb");
}

TEST_F(HostAndTwo, AMovedCrateComesBackWhereItWasWithItsCell) {
    kx::Scene world;
    const entt::entity cell = world.CreateEntity("Cell");
    world.registry.emplace<kx::StreamCellRoot>(cell);
    const entt::entity box = AddReplicated(world, "Box");
    world.registry.emplace<kx::Parent>(box, kx::Parent{cell});
    host.SetLevel(&world, "world.glb");
    const uint32_t id = host.NetIdOf(box);
    ASSERT_EQ(host.impl().cell_roots.at(id), cell);
    // Stands in for the crate having been moved during play: this is the last place the host has
    // on record for it.
    host.impl().last_written[id] = {glm::vec3(5, 0, 5), glm::quat(1, 0, 0, 0)};
    world.registry.destroy(box);
    // The cell goes together with its box, which is how the host tells streaming out from
    // destruction. A level object destroyed by itself is listed among the gone ones, as the
    // joiner's test shows.
    world.registry.destroy(cell);
    host.Update(0.016f, {});
    EXPECT_EQ(host.EntityOf(id), entt::null);
    EXPECT_TRUE(host.GoneObjectIds().empty()) << "a streamed-out object isn't destroyed";
    const entt::entity cell2 = world.CreateEntity("Cell");
    world.registry.emplace<kx::StreamCellRoot>(cell2);
    const entt::entity box2 = AddReplicated(world, "Box", static_cast<int32_t>(id));
    world.registry.emplace<kx::Parent>(box2, kx::Parent{cell2});
    host.Update(0.016f, {});
    EXPECT_EQ(host.EntityOf(id), box2);
    // The new copy was made at the origin and is put at the recorded 5, 0, 5 when the update
    // claims it for the id.
    EXPECT_EQ(glm::vec3(world.WorldMatrix(box2)[3]), glm::vec3(5, 0, 5));
    host.SetLevel(&scene, "yard.glb");
}

} // namespace
