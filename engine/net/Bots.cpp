/*
 * Runs a fleet of network clients from one loop, each walking a circle and sending a shot message
 * now and then. RunBots checks the address, caps the count, has Start make and join the bots one
 * by one, then ticks at a steady pace until the timeout, reports and disconnects. In a tick, Walk
 * and Shoot fill the state of a connected bot, the network's Update takes it, and the events that
 * came in are handled last. The bots share one random generator and one clock, which counts ticks
 * and not real time.
 */
#include "net/Bots.h"

#include <cmath>
#include <thread>

#include "base/Log.h"

namespace kx {

namespace {

constexpr float kTwoPi = 6.28318530718f;
constexpr float kDegreesPerRadian = 57.29578f;
// Below this speed Walk keeps the old yaw, since the direction of a tiny step means little.
constexpr float kMovingSpeed = 0.01f;
constexpr float kEyeHeight = 1.5f;
// The real time between ticks, 333 ns short of the 1/30 s that kTick adds to the bots' clock.
constexpr auto kTickLength = std::chrono::nanoseconds(33333000);
// Spreads the joins out: 1024 bots take about 20 seconds to start.
constexpr auto kJoinGap = std::chrono::milliseconds(20);

// Angle 0 lies on +x and a quarter turn on +z, at the centre's height.
glm::vec3 OnCircle(const NetworkBot& bot) {
    return bot.centre + glm::vec3(std::cos(bot.angle) * bot.radius, 0.0f, std::sin(bot.angle) * bot.radius);
}

// A "__place" value's point: a list of exactly three numbers under "p".
bool PlacePoint(const nlohmann::json& value, glm::vec3& point) {
    // The numbers are stored as they are checked, so a false result can leave the point partly
    // written; use it after true alone.
    if (!value.is_object()) return false;
    const auto p = value.find("p");
    if (p == value.end() || !p->is_array() || p->size() != 3) return false;
    for (size_t i = 0; i < 3; ++i) {
        if (!(*p)[i].is_number()) return false;
        point[static_cast<int>(i)] = (*p)[i].get<float>();
    }
    return true;
}

} // namespace

BotFleet::BotFleet() : random_(std::random_device{}()) {}

BotFleet::~BotFleet() = default;

// The top 24 bits of the draw, scaled by 2^-24. They fit a float's precision exactly, so the
// result reaches 0 but stays below 1.
float BotFleet::Uniform() { return static_cast<float>(random_() >> 8) * (1.0f / 16777216.0f); }

void BotFleet::Start(const AppOptions& options, int count, std::chrono::nanoseconds join_gap) {
    timeout_ = options.timeout;
    // A negative count would turn into a huge size in the cast, hence the floor of 0.
    bots_.resize(static_cast<size_t>(std::max(0, count)));
    for (int n = 1; n <= count; ++n) {
        MakeBot(n, options);
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + join_gap);
    }
}

void BotFleet::MakeBot(int number, const AppOptions& options) {
    NetworkBot& bot = bots_[static_cast<size_t>(number - 1)];
    bot.network = std::make_unique<Network>();
    bot.network->SetBotMode(true);
    bot.network->SetPlayerName("Bot " + std::to_string(number));
    // The number keeps the uids apart within the fleet: "bot-1", "bot-2", or "lab-1" when the uid
    // given is "lab".
    bot.network->SetUid((options.uid.empty() ? std::string("bot") : options.uid) + "-" + std::to_string(number));
    bot.angle = Uniform() * kTwoPi;
    // A radius of 3 to 15 and, below, 0.15 to 0.45 radians per second either way round, so the
    // walking speeds lie between 0.45 and 6.75 m/s.
    bot.radius = Uniform() * 12.0f + 3.0f;
    const float sign = Uniform() < 0.5f ? -1.0f : 1.0f;
    bot.angular_speed = sign * (Uniform() * 0.3f + 0.15f);
    bot.shot_timer = Uniform() * 6.0f + 2.0f;
    bot.centre = options.camera_position.value_or(glm::vec3(0.0f));
    bot.network->Join(options.join_address, options.join_port);
}

// Measured on the ticked clock, so a run that falls behind real time still gets its full number of
// ticks.
bool BotFleet::Running() const { return timeout_ <= 0.0f || bot_time_ < timeout_; }

bool BotFleet::Tick() {
    for (NetworkBot& bot : bots_) {
        Network::LocalState state;
        state.present = bot.network->IsConnected();
        if (state.present) {
            Walk(bot, kTick, state);
            Shoot(bot, kTick, state);
        }
        // Bots that aren't connected are updated too, with a state that says they are not present.
        bot.network->Update(kTick, state);
        TakeEvents(bot);
    }
    ++ticks_;
    bot_time_ += kTick;
    report_countdown_ -= kTick;
    if (report_countdown_ > 0.0f) return false;
    ReportBots("now");
    report_countdown_ = kReportEvery;
    return true;
}

void BotFleet::Walk(NetworkBot& bot, float dt, Network::LocalState& state) {
    if (!bot.started) {
        // Without this first placing, the first step would be measured from the origin and give a
        // false speed.
        bot.position = OnCircle(bot);
        bot.started = true;
    }
    bot.angle += dt * bot.angular_speed;
    const glm::vec3 next = OnCircle(bot);
    const float dx = next.x - bot.position.x;
    const float dz = next.z - bot.position.z;
    // Taken from the step really made, so dt must not be 0. At radius 10 and 0.3 radians per
    // second a tick turns 0.01 radians, a step of about 0.1 m, or 3 m/s.
    const float speed = std::sqrt(dx * dx + dz * dz) / dt;
    if (speed > kMovingSpeed) bot.yaw = std::atan2(dz, dx) * kDegreesPerRadian;
    bot.position = next;
    state.position = next;
    state.yaw = bot.yaw;
    state.speed = speed;
    state.on_ground = true;
}

void BotFleet::Shoot(NetworkBot& bot, float dt, Network::LocalState& state) {
    bot.shot_timer -= dt;
    if (bot.shot_timer > 0.0f) return;
    // The next shot comes 3 to 9 seconds later, drawn anew so that the bots don't fire in step.
    bot.shot_timer = Uniform() * 6.0f + 3.0f;
    state.level = 1.0f;
    const glm::vec3& p = bot.position;
    bot.network->Send("bot_shot", {{"from", {p.x, p.y + kEyeHeight, p.z}}, {"yaw", bot.yaw}}, 0, false);
}

void BotFleet::TakeEvents(NetworkBot& bot) {
    for (const Network::Event& event : bot.network->TakeEvents()) {
        glm::vec3 point;
        if (event.kind == Network::Event::kMessage && event.name == "__place" && PlacePoint(event.value, point)) {
            // Angle and radius stay, so Walk carries on round the new centre.
            bot.centre = point;
            bot.position = point;
        } else if (event.kind == Network::Event::kDisconnected) {
            Log(LogLevel::Warn, "Bots: one lost its connection (%s)", event.name.c_str());
        }
    }
}

std::string BotFleet::ReportBots(const std::string& label) const {
    int connected = 0;
    float received = 0.0f, snapshots = 0.0f, seen = 0.0f;
    for (const NetworkBot& bot : bots_) {
        // The averages cover connected bots alone, while the total in the line counts the whole
        // fleet.
        if (!bot.network || !bot.network->IsConnected()) continue;
        const Network::StatsRecord stats = bot.network->Stats();
        ++connected;
        received += stats.in_kbs;
        snapshots += static_cast<float>(stats.snapshots);
        seen += static_cast<float>(bot.network->Players().size());
    }
    // Stays 0 with nobody connected, which avoids a division by zero and prints zeros.
    const float each = connected > 0 ? 1.0f / static_cast<float>(connected) : 0.0f;
    char line[256];
    std::snprintf(line, sizeof line,
                  "Bots %s: %d of %d connected, %.1f KB/s received each (%.1f snapshots/s), seeing %.1f players each",
                  label.c_str(), connected, static_cast<int>(bots_.size()), received * each, snapshots * each,
                  seen * each);
    Log(LogLevel::Info, "%s", line);
    return line;
}

void BotFleet::Disconnect() {
    // Every bot leaves before the first network is destroyed; the fleet is empty afterwards, so a
    // report has to come earlier.
    for (NetworkBot& bot : bots_)
        if (bot.network) bot.network->Disconnect();
    bots_.clear();
}

int BotsToStart(int requested) {
    if (requested <= BotFleet::kMostBots) return std::max(0, requested);
    Log(LogLevel::Warn, "Bots: %d is more than %d; starting %d", requested, BotFleet::kMostBots, BotFleet::kMostBots);
    return BotFleet::kMostBots;
}

int RunBots(const AppOptions& options) {
    if (options.join_address.empty()) {
        Log(LogLevel::Error, "--bots needs --join address[:port]");
        return 1;
    }
    const int count = BotsToStart(options.bots);
    BotFleet fleet;
    fleet.Start(options, count, kJoinGap);
    Log(LogLevel::Info, "Bots: %d joining %s:%d", count, options.join_address.c_str(), options.join_port);
    const auto start = std::chrono::steady_clock::now();
    // Each deadline is counted from the start, not from the last tick, so delays don't add up:
    // after a slow tick the next ones run without sleeping until the loop has caught up.
    for (int64_t k = 1; fleet.Running(); ++k) {
        fleet.Tick();
        std::this_thread::sleep_until(start + k * kTickLength);
    }
    fleet.ReportBots("at the end");
    fleet.Disconnect();
    return 0;
}

} // namespace kx
