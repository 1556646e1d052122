// Climbing and gliding with the hands in runs of the real executable against the stand-in
// runtime (tools/xr_standin) on OpenGL, on the levels of make_level_climb.py: the right hand
// brought to a wall 0.4 m before the player takes hold with a pulse, pulling it 0.6 m down lifts
// the body 0.6 m, and a jump lets go and throws the body up; without the level's climbing the
// hand never takes hold. Falling from a tower with the arms spread glides down at about 2.5 m/s.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;
using nlohmann::json;

namespace {

// Each frame while the headset shows the game: the headset's time (the stand-in's timeline runs
// one 90 Hz display period a frame), the feet's height and the vertical speed.
const char* kWatchScript = R"(local frames = 0
function on_update(dt)
    if vr.active() then
        frames = frames + 1
        print(string.format("body %.3f %.3f %.3f", frames / 90, player.position.z, player.velocity.z))
        if frames / 90 > QUIT_AFTER then quit() end
    end
end
)";

struct BodySample {
    double t, feet, vertical;
};

class VrClimbRun : public e2e::WindowedTest {
protected:
    VrClimbRun() : WindowedTest("kx_vrclimb_") {}

    Result RunHeadset(const std::string& level, const json& timeline, double seconds) {
        std::ofstream(root_ / "standin.json") << json{{"recommended", {320, 352}}, {"timeline", timeline}}.dump();
        std::string script = kWatchScript;
        script.replace(script.find("QUIT_AFTER"), 10, std::to_string(seconds));
        std::ofstream(root_ / "watch.lua") << script;
        const std::vector<std::string> args = {std::string(KX_TEST_DATA_DIR) + "/" + level, "--opengl", "--vr", "--size",
                                               "320", "180", "--no-overlay", "--timeout", "120", "--script",
                                               (root_ / "watch.lua").string()};
        const std::string env = "XR_RUNTIME_JSON=" + std::string(KX_XR_STANDIN_MANIFEST) +
                                " XDG_CONFIG_HOME=" + (root_ / "home").string() +
                                " KX_XR_STANDIN_CONFIG=" + (root_ / "standin.json").string() +
                                " KX_XR_STANDIN_LOG=" + (root_ / "calls.jsonl").string();
        return RunWindowed(args, env);
    }

    std::vector<json> Pulses(double amplitude) const {
        std::vector<json> out;
        std::ifstream in(root_ / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            const json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("call", "") == "xrApplyHapticFeedback" &&
                std::fabs(j.value("amplitude", -1.0) - amplitude) < 1e-4)
                out.push_back(j);
        }
        return out;
    }
};

std::vector<BodySample> Samples(const Result& r) {
    std::vector<BodySample> out;
    const std::string log = r.out + r.err;
    const std::regex line("body (-?[0-9.]+) (-?[0-9.]+) (-?[0-9.]+)\n");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        out.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3])});
    return out;
}

json Grip(double x, double y, double z) { return {{"p", {x, y, z}}, {"q", {0.0, 0.0, 0.0, 1.0}}}; }

// The right grip held by the body, brought within 8 cm of the wall, squeezed at 1 s, moved 0.6 m
// down over 0.6 s, held, and the jump button (a) pressed at 2.2 s. The left hand isn't tracked.
json ClimbTimeline() {
    json timeline = json::array({
        {{"t", 0.0}, {"left", {{"grip", nullptr}, {"aim", nullptr}}}, {"right", {{"grip", Grip(0.15, 1.3, 0.0)}}}},
        {{"t", 0.7}, {"right", {{"grip", Grip(0.15, 1.3, 0.0)}}}},
        {{"t", 0.9}, {"right", {{"grip", Grip(0.15, 1.3, -0.32)}}}},
        {{"t", 1.0}, {"right", {{"grip", Grip(0.15, 1.3, -0.32)}, {"squeeze", 1.0}}}},
        {{"t", 1.6}, {"right", {{"grip", Grip(0.15, 0.7, -0.32)}}}},
        {{"t", 2.2}, {"right", {{"primary", true}}}},
        {{"t", 2.4}, {"right", {{"primary", false}}}},
    });
    return timeline;
}

// The highest the feet rose before the first fast climb (the jump's throw) over where they stood
// at first, and the fastest upward speed after it.
struct Climb {
    double rise = 0.0, thrown = 0.0;
    bool jumped = false;
};

Climb Measure(const std::vector<BodySample>& samples) {
    Climb c;
    if (samples.empty()) return c;
    const double start = samples.front().feet;
    for (const BodySample& s : samples) {
        if (s.vertical > 3.0) c.jumped = true;
        if (c.jumped) c.thrown = std::max(c.thrown, s.vertical);
        else c.rise = std::max(c.rise, s.feet - start);
    }
    return c;
}

TEST_F(VrClimbRun, TheHandTakesHoldOfTheWallLiftsTheBodyAndAJumpThrowsItUp) {
    const Result r = RunHeadset("level_climb.glb", ClimbTimeline(), 3.2);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<BodySample> samples = Samples(r);
    ASSERT_GT(samples.size(), 30u) << r.out << r.err;
    const Climb c = Measure(samples);
    EXPECT_NEAR(c.rise, 0.6, 0.1) << r.out;
    ASSERT_TRUE(c.jumped) << r.out;
    EXPECT_GT(c.thrown, 4.5) << "the jump speed added to the climb's: " << r.out;
    const std::vector<json> grabs = Pulses(0.5);
    ASSERT_FALSE(grabs.empty());
    EXPECT_EQ(grabs[0]["hand"], "right");
    EXPECT_EQ(grabs[0]["duration_ns"].get<int64_t>(), 40000000);
}

TEST_F(VrClimbRun, WithoutTheLevelsClimbingTheHandNeverTakesHold) {
    const Result r = RunHeadset("level_wall.glb", ClimbTimeline(), 2.0);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<BodySample> samples = Samples(r);
    ASSERT_GT(samples.size(), 30u) << r.out << r.err;
    EXPECT_LT(Measure(samples).rise, 0.05) << r.out;
    EXPECT_TRUE(Pulses(0.5).empty());
}

TEST_F(VrClimbRun, SpreadArmsGlideDownFromTheTowerAtAboutTwoAndAHalfMetresASecond) {
    // Both controllers at shoulder height 1.4 m apart, the head looking level.
    const json timeline = json::array({{{"t", 0.0},
                                        {"left", {{"grip", Grip(-0.7, 1.5, 0.0)}}},
                                        {"right", {{"grip", Grip(0.7, 1.5, 0.0)}}}}});
    const Result r = RunHeadset("level_glide.glb", timeline, 3.5);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<BodySample> samples = Samples(r);
    ASSERT_GT(samples.size(), 30u) << r.out << r.err;
    const double end = samples.back().t;
    int late = 0;
    for (const BodySample& s : samples) {
        if (s.t < end - 0.7) continue;
        ++late;
        EXPECT_NEAR(s.vertical, -2.5, 0.3) << s.t;
    }
    EXPECT_GT(late, 5);
    const std::vector<json> pulses = Pulses(0.2);
    ASSERT_EQ(pulses.size(), 2u) << "the glide's start on both hands";
    EXPECT_NE(pulses[0]["hand"], pulses[1]["hand"]);
}

} // namespace

namespace {

// The desktop headset's hands put on a motorbike's bars turned 20 degrees, then 1 cm apart, then
// across a car's wheel turned 10 degrees, through vr.fake; vr.steering reads each.
const char* kSteeringScript = R"(local frame = 0
local function read(v, range)
    local s, a = vr.steering(v, range)
    return s and string.format("%.3f %.3f", s, a) or "nil nil"
end
local function hands(c, r, half)
    vr.fake({left = {at = c - r * half}, right = {at = c + r * half}})
end
function on_update(dt)
    frame = frame + 1
    local bike, car = find("Bike"), find("Car")
    local bars = bike.position + vec3(0, 0.6, 0.6)
    if frame == 5 then
        hands(bars, vec3(math.cos(math.rad(20)), math.sin(math.rad(20)), 0), 0.35)
    elseif frame == 8 then
        print("bike " .. read(bike))
        hands(bars, vec3(1, 0, 0), 0.005)
    elseif frame == 11 then
        print("close " .. read(bike))
        hands(car.position + vec3(0, 0.5, 0.8), vec3(math.cos(math.rad(10)), 0, -math.sin(math.rad(10))), 0.2)
    elseif frame == 14 then
        print("car " .. read(car, 2) .. " " .. read(car))
        quit()
    end
end
)";

class VrSteeringRun : public e2e::WindowedTest {
protected:
    VrSteeringRun() : WindowedTest("kx_vrsteering_") {}
};

TEST_F(VrSteeringRun, TheDesktopHeadsetsHandsSteerAMotorbikeAndACar) {
    std::ofstream(root_ / "steer.lua") << kSteeringScript;
    const Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/level_vehicles.glb", "--opengl", "--size", "320",
                                  "180", "--no-overlay", "--script", (root_ / "steer.lua").string(), "--timeout",
                                  e2e::WindowedTimeout()},
                                 "KX_FAKE_VR=1 XDG_CONFIG_HOME=" + (root_ / "home").string());
    ASSERT_EQ(r.code, 0) << r.err;
    std::smatch m;
    // Turned left by 20 degrees over the motorbike's lock of 30.
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("lua: bike (-?[0-9.]+) (-?[0-9.]+)\n"))) << r.err;
    EXPECT_NEAR(std::stod(m[2]), -20.0, 1.0);
    EXPECT_NEAR(std::stod(m[1]), std::stod(m[2]) / 30.0, 1e-3);
    EXPECT_TRUE(Has(r.err, "lua: close nil nil\n")) << r.err;
    // Range 2 is used as 5 degrees, so 10 degrees reads 1; the car's own lock is 30 x 4.
    EXPECT_TRUE(Has(r.err, "lua: car 1.000 10.000 0.083 10.000\n")) << r.err;
}

} // namespace
