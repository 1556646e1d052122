// The bot clients: their names and ids, their circles and shots, the host's placing, the ticks
// and reports of a timed run, against a host of this process on 127.0.0.1.
#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include "LanPeers.h"
#include "NetPeers.h"
#include "net/Bots.h"

namespace {

kx::AppOptions JoinOptions(int port, const std::string& uid = "") {
    kx::AppOptions options;
    options.join_address = "127.0.0.1";
    options.join_port = port;
    options.uid = uid;
    return options;
}

// Ticks the fleet and updates the host until every bot is connected.
bool AllConnected(kx::Network& host, kx::BotFleet& fleet) {
    // The fleet ticks inside the condition because the list of networks to step holds just the
    // host. A fleet of no bots would pass on the first call.
    return nettest::StepUntil({&host}, [&] {
        fleet.Tick();
        for (auto& bot : fleet.Bots())
            if (!bot.network->IsConnected()) return false;
        return true;
    });
}

} // namespace

// An id is the player id, a dash and the bot's number from 1: tester gives tester-2 for Bot 2, and
// an empty player id gives bot-2.
TEST(Bots, AreNamedInOrderWithIdsFromThePlayerId) {
    struct Case {
        const char* uid;
        const char* prefix;
    };
    for (const Case c : {Case{"tester", "tester-"}, Case{"", "bot-"}}) {
        kx::Network host;
        const int port = nettest::HostAnywhere(host);
        kx::BotFleet fleet;
        fleet.Start(JoinOptions(port, c.uid), 3, std::chrono::nanoseconds(0));
        ASSERT_TRUE(AllConnected(host, fleet));
        std::map<std::string, std::string> uids;
        // Being connected doesn't yet mean that the host knows a bot's id, so this waits until
        // three names have one. The map is rebuilt on each pass, and the size check after the wait
        // catches a time-out.
        nettest::StepUntil({&host}, [&] {
            fleet.Tick();
            uids.clear();
            for (const auto& [id, remote] : host.impl().remotes)
                if (!remote.uid.empty()) uids[remote.name] = remote.uid;
            return uids.size() == 3;
        });
        ASSERT_EQ(uids.size(), 3u) << c.uid;
        for (int n = 1; n <= 3; ++n)
            EXPECT_EQ(uids["Bot " + std::to_string(n)], c.prefix + std::to_string(n)) << c.uid;
        fleet.Disconnect();
    }
}

// No host is needed: Start alone fills in these fields, so the port may be one that nobody listens
// on. The ranges include their lower end and exclude the upper one.
TEST(Bots, DrawTheirCirclesAroundTheCameraPointOrTheOrigin) {
    struct Case {
        std::optional<glm::vec3> camera;
        glm::vec3 centre;
    };
    for (const Case& c : {Case{glm::vec3(1.0f, 2.0f, 3.0f), glm::vec3(1.0f, 2.0f, 3.0f)}, Case{{}, glm::vec3(0.0f)}}) {
        kx::AppOptions options = JoinOptions(nettest::FreeUdpPort());
        options.camera_position = c.camera;
        kx::BotFleet fleet;
        fleet.Start(options, 8, std::chrono::nanoseconds(0));
        for (const kx::NetworkBot& bot : fleet.Bots()) {
            EXPECT_EQ(bot.centre, c.centre);
            EXPECT_GE(bot.radius, 3.0f);
            EXPECT_LT(bot.radius, 15.0f);
            // The speed is signed, as a bot may circle either way, so the range is checked on its
            // size.
            EXPECT_GE(std::abs(bot.angular_speed), 0.15f);
            EXPECT_LT(std::abs(bot.angular_speed), 0.45f);
            EXPECT_GE(bot.angle, 0.0f);
            // Just above a full turn, 2 pi or about 6.28319, so an angle rounded up to that in
            // float still passes.
            EXPECT_LT(bot.angle, 6.2832f);
            EXPECT_GE(bot.shot_timer, 2.0f);
            EXPECT_LT(bot.shot_timer, 8.0f);
        }
    }
}

TEST(Bots, WalkAndShootOnlyWhileConnected) {
    kx::Network host;
    const int port = nettest::HostAnywhere(host);
    kx::BotFleet fleet;
    fleet.Start(JoinOptions(port), 1, std::chrono::nanoseconds(0));
    kx::NetworkBot& bot = fleet.Bots()[0];
    const float first_timer = bot.shot_timer;
    fleet.Tick();   // not connected yet: the timer waits
    EXPECT_EQ(bot.shot_timer, first_timer);
    EXPECT_FALSE(bot.started);
    ASSERT_TRUE(AllConnected(host, fleet));
    fleet.Tick();
    EXPECT_TRUE(bot.started);
    EXPECT_NEAR(glm::length(bot.position - bot.centre), bot.radius, 1e-3f);
    // Less than one tick, which is 1/30 s (300 ticks make 10 s), so the next tick fires. The new
    // wait is drawn from 3 to 9 s, where the first one came from 2 to 8 s.
    bot.shot_timer = 0.01f;
    fleet.Tick();
    EXPECT_GE(bot.shot_timer, 3.0f);
    EXPECT_LT(bot.shot_timer, 9.0f);
    // Read before any further tick moves the bot, since the shot carries the position of the tick
    // that fired it. With at least 3 s, or about 90 ticks, to the next shot, the message awaited
    // below is this one.
    const glm::vec3 shot_from = bot.position;
    nlohmann::json shot;
    ASSERT_TRUE(nettest::StepUntil({&host}, [&] {
        fleet.Tick();
        for (const auto& event : host.TakeEvents())
            if (event.kind == kx::Network::Event::kMessage && event.name == "bot_shot") shot = event.value;
        return !shot.is_null();
    }));
    ASSERT_TRUE(shot["from"].is_array());
    EXPECT_NEAR(shot["from"][0].get<float>(), shot_from.x, 1e-4f);
    // The shot starts 1.5 above the bot's position.
    EXPECT_NEAR(shot["from"][1].get<float>(), shot_from.y + 1.5f, 1e-4f);
    EXPECT_NEAR(shot["from"][2].get<float>(), shot_from.z, 1e-4f);
    EXPECT_TRUE(shot["yaw"].is_number());
    fleet.Disconnect();
}

// Without a camera point the circle starts around the origin, so a refused place leaves the centre
// different from the target. The bot never connects and so doesn't walk, which is why the position
// can be compared exactly.
TEST(Bots, APlaceWithThreeNumbersMovesTheCircle) {
    struct Case {
        nlohmann::json p;
        bool moved;
    };
    const Case cases[] = {
        {{4, 0, -2}, true},
        {{4, 0}, false},
        {{4, 0, "x"}, false},
    };
    for (const Case& c : cases) {
        kx::BotFleet fleet;
        fleet.Start(JoinOptions(nettest::FreeUdpPort()), 1, std::chrono::nanoseconds(0));
        kx::NetworkBot& bot = fleet.Bots()[0];
        // Queued straight into the bot's own network, as if it had arrived, and handled by the
        // next Tick. The nested braces build an object, such as {"p": [4, 0, -2]}, because the
        // inner pair starts with a string.
        bot.network->impl().QueueEvent(kx::Network::Event::kMessage, 1, "__place", {{"p", c.p}});
        fleet.Tick();
        EXPECT_EQ(bot.centre == glm::vec3(4.0f, 0.0f, -2.0f), c.moved) << c.p;
        EXPECT_EQ(bot.position == glm::vec3(4.0f, 0.0f, -2.0f), c.moved) << c.p;
    }
}

// 300 ticks in 10 s make a tick 1/30 s, so 150 ticks are 5 s and tick 151 is the first one past
// that. With no bots the averages in the report must come out as 0.0 and not as a division by
// zero.
TEST(Bots, ATenSecondRunTicks300TimesWithTheFirstReportOnTick151) {
    kx::AppOptions options = JoinOptions(nettest::FreeUdpPort());
    options.timeout = 10.0f;
    kx::BotFleet fleet;
    fleet.Start(options, 0, std::chrono::nanoseconds(0));
    std::vector<int> reports;
    testing::internal::CaptureStderr();
    while (fleet.Running())
        if (fleet.Tick()) reports.push_back(fleet.Ticks());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fleet.Ticks(), 300);
    // Stops the test here if there was no report, as the next line reads the first element.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0], 151);
    EXPECT_NE(log.find("Bots now: 0 of 0 connected, 0.0 KB/s received each (0.0 snapshots/s), seeing 0.0 players each"),
              std::string::npos);
}

TEST(Bots, WithoutAJoinAddressTheRunEndsAtOnce) {
    kx::AppOptions options;
    // A valid count, so the missing address is what makes the run return 1.
    options.bots = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kx::RunBots(options), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("--bots needs --join address[:port]"), std::string::npos);
}

// A run starts none for a count below 1 and at most 1,024, saying so when more were asked for.
TEST(Bots, ACountIsKeptBetweenNoneAnd1024) {
    struct Case {
        int requested, started;
        const char* warning;
    };
    // 1024 and 1025 sit on either side of the limit, and the largest int shows that the clamp
    // doesn't overflow. A null warning means the log must not hold the phrase at all.
    const Case cases[] = {
        {-3, 0, nullptr},
        {0, 0, nullptr},
        {1, 1, nullptr},
        {64, 64, nullptr},
        {1024, 1024, nullptr},
        {1025, 1024, "Bots: 1025 is more than 1024; starting 1024"},
        {2147483647, 1024, "Bots: 2147483647 is more than 1024; starting 1024"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(kx::BotsToStart(c.requested), c.started) << c.requested;
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.warning) {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("is more than"), std::string::npos) << c.requested << ": " << log;
        }
    }
}

// A run of no bots joins nobody: it says so, ticks to its time-out and reports none.
TEST(Bots, ARunOfNoBotsJoinsNobodyAndEndsAtItsTimeout) {
    const int port = nettest::FreeUdpPort();
    kx::AppOptions options = JoinOptions(port);
    options.bots = 0;
    // About six ticks, far short of the first periodic report at 5 s, so the summary looked for
    // below is the one written at the end.
    options.timeout = 0.2f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kx::RunBots(options), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Bots: 0 joining 127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
    EXPECT_NE(log.find("Bots at the end: 0 of 0 connected, 0.0 KB/s received each (0.0 snapshots/s), seeing 0.0 players each"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("is more than"), std::string::npos) << log;
}
