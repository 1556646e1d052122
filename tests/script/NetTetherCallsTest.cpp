// The net table's tethers, histories and default look: a host that tethers its own player and
// others, the two misuse texts, and the histories as the scripts read them.
#include <gtest/gtest.h>

#include "ScriptTestHost.h"
#include "net/NetworkImpl.h"
#include "scene/components/World.h"

using namespace kx;
using scripttest::Host;

namespace {

// Script expressions are evaluated against a host whose context points at a real Network, so a
// case can compare what a script reads with what the engine stores. The cases open the session
// with Host before Start, then call net functions through Eval, which returns the result as text.
// The first case uses the plain Host and so covers the calls with no network set.
struct NetHost : Host {
    Network network;
    NetHost() { context.network = &network; }
};

Network::HistorySample At(double time, glm::vec3 p, float yaw) {
    Network::HistorySample s;
    s.time = time;
    s.position = p;
    s.yaw = yaw;
    return s;
}

} // namespace

TEST(NetTetherCalls, WithoutANetworkEveryCallIsNeutral) {
    Host h;
    h.Start();
    for (const char* expression : {"net.tether(2, vec3(0, 0, 0), 2)", "net.tether()", "net.history(2, 0.5)"})
        EXPECT_EQ(h.Eval(expression), "nil") << expression;
    EXPECT_EQ(h.Run("net.avatar('bob.glb', {clips = {idle = 'Idle'}})"), "");
}

TEST(NetTetherCalls, TheHostTethersItsOwnPlayerAndReleasesIt) {
    NetHost h;
    ASSERT_TRUE(h.network.Host(0, 8));
    h.Start();
    h.network.SetLevel(&h.scene, "level.glb");
    // The length 0.01 is below the smallest one kept, so it reads back as 0.10 on the next line.
    EXPECT_EQ(h.Eval("net.tether(1, vec3(1, 2, 3), 0.01)"), "true");
    EXPECT_EQ(h.Eval("string.format('%.2f', net.tether().length)"), "0.10");
    EXPECT_EQ(h.Eval("net.tether().anchor.x .. ',' .. net.tether().anchor.y .. ',' .. net.tether().anchor.z"),
              "1.0,2.0,3.0");
    // Script x stays x, script z becomes engine y and script y becomes engine z negated, so (1, 2,
    // 3) is stored as (1, 3, -2).
    EXPECT_EQ(h.network.OwnTether().point, glm::vec3(1, 3, -2)) << "engine axes";
    // With the length left out, the tether gets 2.
    EXPECT_EQ(h.Eval("net.tether(1, vec3(0, 0, 0))"), "true");
    EXPECT_FLOAT_EQ(h.network.OwnTether().length, 2.0f);
    EXPECT_EQ(h.Eval("net.tether(1, false)"), "true");
    EXPECT_EQ(h.Eval("net.tether()"), "nil");
    EXPECT_EQ(h.Eval("net.tether(2, vec3(0, 0, 0), 2)"), "false") << "no such player";
}

TEST(NetTetherCalls, MisusedAnchorsAreReported) {
    NetHost h;
    ASSERT_TRUE(h.network.Host(0, 8));
    h.Start();
    // This entity exists only in the local scene and is not replicated, so it can't serve as an
    // anchor.
    h.SetEntity("plain", h.scene.CreateEntity("Plain"));
    const std::pair<const char*, const char*> cases[] = {
        {"net.tether(2, plain)", "net.tether: the anchor is an object every machine has: a replicated one, or a player"},
        {"net.tether(2, 'x')", "net.tether: net.tether(player_id, obj or vec3, length), or net.tether(player_id, false)"},
    };
    for (const auto& [call, text] : cases) {
        // Each capture has to be ended by GetCapturedStderr before the next one starts, so both
        // calls sit inside the loop.
        testing::internal::CaptureStderr();
        EXPECT_EQ(h.Eval(call), "false") << call;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(text), std::string::npos) << call;
    }
}

TEST(NetTetherCalls, HistoriesAsTheScriptsReadThem) {
    NetHost h;
    ASSERT_TRUE(h.network.Host(0, 8));
    h.Start();
    Network::Impl& n = h.network.impl();
    // Moving the start back ten seconds puts the session clock near 10, so the sample at 9.0 is
    // about one second old.
    n.host_start = net::SteadySeconds() - 10.0;
    n.player_histories[2].Push(At(9.0, {1, 2, 3}, 30.0f));
    EXPECT_EQ(h.Eval("net.history(2).position.y"), "-3.0") << "script axes";
    EXPECT_EQ(h.Eval("net.history(2, -1).yaw"), "-120.0");
    // 0/0 is NaN in Lua; it still has to yield the stored sample, as the negative time above does.
    EXPECT_EQ(h.Eval("net.history(2, 0/0).position.x"), "1.0");
    EXPECT_EQ(h.Eval("net.history(2).age > 0.5"), "true");
    EXPECT_EQ(h.Eval("net.history(9)"), "nil");
    EXPECT_EQ(h.Eval("net.history('x')"), "nil");
}
