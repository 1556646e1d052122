#pragma once
// Network-only bot clients run in this process instead of the engine (--bots N): each joins the
// host as an ordinary player, walks a circle, fires now and then and obeys the host's placing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "base/AppOptions.h"
#include "net/Network.h"

namespace kx {

// One bot and its circle.
struct NetworkBot {
    std::unique_ptr<Network> network;
    glm::vec3 centre{0.0f};
    glm::vec3 position{0.0f};
    float angle = 0.0f;          // radians around the centre
    float radius = 6.0f;         // metres
    float angular_speed = 0.3f;   // radians per second, signed
    float shot_timer = 2.0f;      // seconds until the next shot
    float yaw = 0.0f;            // degrees, the direction of travel
    bool started = false;        // put on its circle
};

// The bots of one run and their shared clock, one tick at a time; RunBots paces them.
class BotFleet {
public:
    static constexpr float kTick = 1.0f / 30.0f;
    static constexpr float kReportEvery = 5.0f;
    static constexpr int kMostBots = 1024;

    BotFleet();
    ~BotFleet();
    BotFleet(const BotFleet&) = delete;
    BotFleet& operator=(const BotFleet&) = delete;

    // Makes `count` bots and has each join the address, `join_gap` apart.
    void Start(const AppOptions& options, int count, std::chrono::nanoseconds join_gap);
    // Whether the timeout (0 or less: none) leaves room for another tick.
    bool Running() const;
    // One tick of every bot: walking, shooting, the network's update and its events; the "now"
    // report when the countdown runs out. True when that report was made.
    bool Tick();
    // Logs the report line with the label and gives it back.
    std::string ReportBots(const std::string& label) const;
    // Leaves the host with every bot, in order, and destroys the networks.
    void Disconnect();

    std::vector<NetworkBot>& Bots() { return bots_; }
    float BotTime() const { return bot_time_; }
    int Ticks() const { return ticks_; }

private:
    float Uniform();
    void MakeBot(int number, const AppOptions& options);
    void Walk(NetworkBot& bot, float dt, Network::LocalState& state);
    void Shoot(NetworkBot& bot, float dt, Network::LocalState& state);
    void TakeEvents(NetworkBot& bot);

    std::mt19937 random_;
    std::vector<NetworkBot> bots_;
    float bot_time_ = 0.0f;
    float report_countdown_ = kReportEvery;
    float timeout_ = 0.0f;
    int ticks_ = 0;
};

// How many bots a run of `requested` starts: none for a count below 1, and at most kMostBots, with
// a warning when more were asked for.
int BotsToStart(int requested);

// Returns the process exit code: 1 when no --join address was given, else 0 when the run ends.
int RunBots(const AppOptions& options);

} // namespace kx
