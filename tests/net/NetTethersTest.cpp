// Tethers and position histories: the tether message both ways, who may set one and where it
// goes, the anchors a player's own machine finds, and the host's look-ups in time.
#include <gtest/gtest.h>

#include <limits>

#include "NetPeers.h"
#include "scene/Scene.h"

using kx::Network;
using nettest::RawEnd;
using nettest::StepAll;
using nlohmann::json;

namespace {

// Angles are in degrees, as the 350 to 10 interpolation test relies on.
Network::HistorySample At(double time, glm::vec3 p, float yaw = 0.0f, bool crouching = false, float pitch = 0.0f) {
    Network::HistorySample s;
    s.time = time;
    s.position = p;
    s.yaw = yaw;
    s.crouching = crouching;
    s.pitch = pitch;
    return s;
}

// A network that counts as a connected host (or client) without a socket.
struct Session {
    // Members are destroyed in reverse order, so the scene outlives the network whose impl points
    // at it. The impl reference has to come after net because it is bound from it.
    kx::Scene scene;
    Network net;
    Network::Impl& impl = net.impl();
    explicit Session(bool hosting) {
        impl.scene = &scene;
        // A null address gives an ENet host that isn't set up to be connected to: one peer, three
        // channels, and no bandwidth limit from the zeros.
        impl.host = enet_host_create(nullptr, 1, 3, 0, 0);
        impl.hosting = hosting;
        impl.connected = true;
        // Tests count on these ids: 1 is the host's own player and 2 is the client's, so a message
        // naming player 2 means the client itself.
        impl.local_id = hosting ? 1 : 2;
    }
};

} // namespace

TEST(NetTethers, TheMessageIsReadWithinItsLimits) {
    // Length is clamped to 0.1 to 1000 and is 2 when absent. A point counts only as an array of
    // exactly three numbers; with two, four or a string among them it falls back to zero instead
    // of being partly read.
    const struct {
        json message;
        float length;
        glm::vec3 point;
    } cases[] = {
        {{{"t", "tether"}, {"on", true}, {"len", 0.01}}, 0.1f, {}},
        {{{"t", "tether"}, {"on", true}, {"len", 5000}}, 1000.0f, {}},
        {{{"t", "tether"}, {"on", true}}, 2.0f, {}},
        {{{"t", "tether"}, {"p", {1, 2, 3}}}, 2.0f, {1, 2, 3}},
        {{{"t", "tether"}, {"p", {1, 2}}}, 2.0f, {}},
        {{{"t", "tether"}, {"p", {1, 2, 3, 4}}}, 2.0f, {}},
        {{{"t", "tether"}, {"p", {1, "2", 3}}}, 2.0f, {}},
    };
    for (const auto& c : cases) {
        const Network::Tether t = kx::ReadTether(c.message);
        EXPECT_FLOAT_EQ(t.length, c.length) << c.message.dump();
        EXPECT_EQ(t.point, c.point) << c.message.dump();
    }
    // Only a JSON boolean switches a tether on; a string is not taken as true.
    EXPECT_FALSE(kx::ReadTether({{"on", "yes"}}).on);
}

TEST(NetTethers, TheMessageCarriesExactlyOneAnchor) {
    Network::Tether t;
    t.on = true;
    t.point = {1, 2, 3};
    EXPECT_EQ(kx::WriteTether(t), json({{"t", "tether"}, {"on", true}, {"len", 2.0}, {"p", {1.0, 2.0, 3.0}}}));
    // The point from above stays set on purpose: a player outranks a point, and the object set
    // next outranks both.
    t.player = 4;
    EXPECT_EQ(kx::WriteTether(t), json({{"t", "tether"}, {"on", true}, {"len", 2.0}, {"pl", 4}}));
    t.object = 9;
    const json written = kx::WriteTether(t);
    EXPECT_EQ(written["obj"], 9);
    EXPECT_FALSE(written.contains("pl") || written.contains("p"));
    const Network::Tether back = kx::ReadTether(written);
    EXPECT_EQ(back.object, 9u);
    EXPECT_TRUE(back.on);
}

TEST(NetTethers, OnlyTheHostTethersAndItsOwnPlayerIsTetheredAtOnce) {
    Network::Tether t;
    t.on = true;
    t.point = {0, 0, 5};
    Session client(false);
    // Id 2 is this client's own player, so the refusal comes from not hosting and not from an
    // unknown id.
    EXPECT_FALSE(client.net.SetTether(2, t));
    EXPECT_FALSE(client.net.OwnTether().on);
    Session host(true);
    EXPECT_FALSE(host.net.SetTether(7, t));   // no such player
    // No network step runs before LocalTether is asked, so the host's own tether has to be applied
    // inside SetTether.
    EXPECT_TRUE(host.net.SetTether(1, t));
    glm::vec3 anchor;
    float length = 0.0f;
    ASSERT_TRUE(host.net.LocalTether(anchor, length));
    EXPECT_EQ(anchor, glm::vec3(0, 0, 5));
    EXPECT_FLOAT_EQ(length, 2.0f);
    // A non-finite point is refused as a whole, and the tether set before stays in force.
    t.point.x = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(host.net.SetTether(1, t));
    EXPECT_EQ(host.net.OwnTether().point, glm::vec3(0, 0, 5));
}

TEST(NetTethers, TheHostSendsATetherToItsPlayer) {
    Network host;
    RawEnd raw = RawEnd::Client(nettest::HostAnywhere(host));
    // SetTether refuses players it doesn't know, so the join must be finished before player 2 can
    // be tethered.
    ASSERT_TRUE(StepAll({&host}, {&raw}, [&] { return !raw.Message("welcome").is_null(); }));
    Network::Tether t;
    t.on = true;
    t.length = 3.0f;
    ASSERT_TRUE(host.SetTether(2, t));
    ASSERT_TRUE(StepAll({&host}, {&raw}, [&] { return !raw.Message("tether").is_null(); }));
    EXPECT_EQ(raw.Message("tether"), json({{"t", "tether"}, {"on", true}, {"len", 3.0}, {"p", {0.0, 0.0, 0.0}}}));
}

TEST(NetTethers, TheAnchorsAPlayersMachineFinds) {
    Session client(false);
    Network::Impl& c = client.impl;
    // Each call feeds one message to ClientTether, then asks LocalTether for the anchor, so the
    // result depends on the remotes and objects set up so far.
    const auto anchorOf = [&](const json& message, glm::vec3& anchor) {
        c.ClientTether(message);
        float length = 0.0f;
        return client.net.LocalTether(anchor, length);
    };
    glm::vec3 anchor;
    EXPECT_FALSE(anchorOf({{"on", true}, {"pl", 2}}, anchor)) << "a tether to oneself is never found";
    EXPECT_FALSE(anchorOf({{"on", true}, {"pl", 3}}, anchor)) << "an unknown player";
    c.remotes[3].position = {4, 0, 0};
    EXPECT_FALSE(anchorOf({{"on", true}, {"pl", 3}}, anchor)) << "no position reported yet";
    c.remotes[3].position_known = true;
    ASSERT_TRUE(anchorOf({{"on", true}, {"pl", 3}}, anchor));
    EXPECT_EQ(anchor, glm::vec3(4, 0, 0));
    EXPECT_FALSE(anchorOf({{"on", true}, {"obj", 12}}, anchor)) << "an object not registered";
    const entt::entity crate = client.scene.CreateEntity("Crate");
    // Column 3 of a glm matrix holds the translation, which is where the anchor is read from.
    client.scene.registry.emplace<kx::WorldTransform>(crate).world[3] = glm::vec4(1, 2, 3, 1);
    c.objects[12] = crate;
    ASSERT_TRUE(anchorOf({{"on", true}, {"obj", 12}}, anchor));
    EXPECT_EQ(anchor, glm::vec3(1, 2, 3));
    ASSERT_TRUE(anchorOf({{"on", true}, {"p", {5, 6, 7}}}, anchor));
    EXPECT_EQ(anchor, glm::vec3(5, 6, 7));
    EXPECT_FALSE(anchorOf({{"on", false}, {"p", {5, 6, 7}}}, anchor));
    // A length that isn't finite leaves the tether as it was (off).
    c.local_tether = {};
    // Were this message accepted, the tether would be on with its default zero point and an anchor
    // would be found, so false shows it was dropped.
    EXPECT_FALSE(anchorOf({{"on", true}, {"len", std::numeric_limits<double>::infinity()}}, anchor));
    EXPECT_FALSE(anchorOf({{"on", true}, {"p", {0.0, std::numeric_limits<double>::quiet_NaN(), 0.0}}}, anchor));
}

TEST(NetTethers, SamplesBetweenAndBeyondTheEnds) {
    kx::net::PositionHistory h;
    Network::HistorySample s;
    EXPECT_FALSE(h.Sample(1.0, s));
    // Yaw takes the short way round, 20 degrees: a quarter of the way gives 355, and halfway gives
    // 360 or 0, which std::remainder treats alike. Crouching can't be blended, so it switches to
    // the later sample at the midpoint.
    h.Push(At(1.0, {0, 0, 0}, 350.0f, false, 0.0f));
    h.Push(At(2.0, {2, 0, 0}, 10.0f, true, 10.0f));
    ASSERT_TRUE(h.Sample(1.5, s));
    EXPECT_EQ(s.position, glm::vec3(1, 0, 0));
    EXPECT_TRUE(s.crouching) << "from b at the midpoint";
    EXPECT_FLOAT_EQ(s.pitch, 5.0f);
    EXPECT_NEAR(std::remainder(s.yaw, 360.0f), 0.0f, 1e-4f) << "350 to 10 goes through 0";
    ASSERT_TRUE(h.Sample(1.25, s));
    EXPECT_FALSE(s.crouching);
    EXPECT_NEAR(s.yaw, 355.0f, 1e-4f);
    // Times outside the history return the nearest end sample with its own time, not the time
    // asked for.
    ASSERT_TRUE(h.Sample(-4.0, s));
    EXPECT_EQ(s.time, 1.0);
    ASSERT_TRUE(h.Sample(9.0, s));
    EXPECT_EQ(s.time, 2.0);
}

TEST(NetTethers, HistoryLookUpsOnTheHostOnly) {
    Session host(true);
    Network::Impl& h = host.impl;
    // Moving the start back ten seconds puts the host's clock at about 10, so the samples at 9.0
    // and 9.5 are roughly 1 and 0.5 seconds old.
    h.host_start = kx::net::SteadySeconds() - 10.0;
    h.player_histories[2].Push(At(9.0, {0, 0, 0}));
    h.player_histories[2].Push(At(9.5, {1, 0, 0}));
    // Five seconds ago is about time 5, before the oldest sample, so the one at 9.0 is returned
    // with an age near 1. The upper bound of 4 leaves room for a slow run while still ruling out
    // the requested 5.
    const Network::HistoryResult old = host.net.PlayerHistory(2, 5.0f);
    ASSERT_TRUE(old.found);
    EXPECT_EQ(old.position, glm::vec3(0, 0, 0));
    EXPECT_GE(old.age, 1.0f) << "the oldest sample's own age";
    EXPECT_LT(old.age, 4.0f);
    EXPECT_TRUE(host.net.PlayerHistory(2, -3.0f).found);
    // A NaN age yields the newest sample, the one at 9.5.
    EXPECT_EQ(host.net.PlayerHistory(2, std::numeric_limits<float>::quiet_NaN()).position, glm::vec3(1, 0, 0));
    const Network::HistoryResult none = host.net.PlayerHistory(5, 0.0f);
    EXPECT_FALSE(none.found);
    // Even a failed look-up carries a usable rotation, the identity quaternion with w last.
    EXPECT_EQ(none.rotation, glm::vec4(0, 0, 0, 1));
    Session client(false);
    // The client does hold a sample for player 3, so it is the role that makes the look-up fail,
    // not an empty history.
    client.impl.player_histories[3].Push(At(0.0, {0, 0, 0}));
    EXPECT_FALSE(client.net.PlayerHistory(3, 0.0f).found);
    EXPECT_FALSE(client.net.ObjectHistory(entt::null, 0.0f).found);
}
