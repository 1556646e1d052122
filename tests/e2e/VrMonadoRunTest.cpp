// The VR runs of the real executable on a real OpenXR runtime, Monado (../shared/xr-runtime), under
// the OpenXR core validation layer. With its simulated headset both renderers start the session,
// draw their frames (the left eye mirrored to the window shows the red cube) and end it as OpenXR
// allows. With its remote driver, fed over loopback by the test's own client: a 0.3 m step in the
// room moves the player 0.3 m and the eye image by that step's parallax while the hands stay
// where they are in the world, a controller moved 0.3 m moves its hand 0.3 m and its trigger curls
// the index; leaning into a wall leaves the player and the eyes before it; a hand brushed against
// the wall without its grip never takes hold, and the grip pressed there does, a 0.4 m pull then
// lifting the feet 0.4 m. No validation message, and no XR_ERROR_SESSION_NOT_STOPPING.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Monado.h"
#include "Pictures.h"
#include "Process.h"
#include "XrValidation.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::RemoteState;
using e2e::Result;

namespace {

constexpr int kRemotePort = 4242;

// What the script reported at one state of the feed: the player's feet, the head, the right
// hand (the scripts' axes, z up) and the right index finger's curl (degrees over its joints).
struct Report {
    double player[3], head[3], hand[3], index;
};

double Across(const double a[3], const double b[3]) { return std::hypot(a[0] - b[0], a[1] - b[1]); }
double Distance(const double a[3], const double b[3]) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Every state of the feed waits `settle` headset frames, then the script reports it (when asked)
// and asks for the next; the eye image of each reported state is kept as eye<n>.png.
struct FeedStep {
    RemoteState state;
    int settle = 1;
    bool report = false;
};

const char* kFeedScript = R"lua(local plan = PLAN
local frames, t, i, waited = 0, 0, 1, 0
local function report(n)
    local p, h, r = player.position, vr.head().position, vr.hand("right")
    print(string.format("at %d player %.4f %.4f %.4f head %.4f %.4f %.4f hand %.4f %.4f %.4f index %.2f", n,
        p.x, p.y, p.z, h.x, h.y, h.z, r.position.x, r.position.y, r.position.z, r.fingers[2].curl))
    screenshot("eye" .. n .. ".png", {hud = false})
end
function on_update(dt)
    if not vr.active() then return end
    frames, t = frames + 1, t + dt
    -- The eye height calibrated (a second of the headset's own) before the first state counts.
    if frames < 15 or t < 2.0 then return end
    waited = waited + 1
    if waited < plan[i][1] then return end
    if plan[i][2] then report(i - 1) end
    if i == #plan then
        quit()
        return
    end
    i, waited = i + 1, 0
    print("feed " .. (i - 1))
end
)lua";

class VrMonadoRun : public e2e::WindowedTest {
protected:
    VrMonadoRun() : WindowedTest("kx_vrmonado_") {}

    void SetUp() override {
        WindowedTest::SetUp();
        if (IsSkipped()) return;
        folder_ = e2e::MonadoFolder();
        if (folder_.empty()) GTEST_SKIP() << e2e::kNoMonado;
        layer_ = e2e::CoreValidationLayer();
        if (layer_.empty())
            GTEST_SKIP() << "the OpenXR core validation layer (Debian's openxr-layer-corevalidation) is not installed";
    }

    std::string Env(const std::string& name) const {
        return e2e::MonadoEnv(folder_, root_ / "config") + " " + e2e::WithValidationLayer(layer_, ReportFile(name));
    }
    fs::path ReportFile(const std::string& name) const { return root_ / (name + "_validation.txt"); }

    std::vector<std::string> Args(const std::string& level, const std::string& renderer, const fs::path& script) const {
        return {std::string(KX_TEST_DATA_DIR) + "/" + level, renderer, "--vr", "--vr-scale", "0.5", "--vr-graphics",
                "light", "--size", "640", "360", "--no-overlay", "--timeout", "300", "--script", script.string()};
    }

    // A run fed by the remote driver's client through the steps, on OpenGL.
    Result RunFed(const std::string& level, const std::vector<FeedStep>& steps) {
        std::string plan = "{";
        std::vector<RemoteState> states;
        for (const FeedStep& s : steps) {
            plan += "{" + std::to_string(s.settle) + ", " + (s.report ? "true" : "false") + "}, ";
            states.push_back(s.state);
        }
        std::string script = kFeedScript;
        script.replace(script.find("PLAN"), 4, plan + "}");
        std::ofstream(root_ / "feed.lua") << script;
        e2e::ChooseRemoteDriver(root_ / "config", kRemotePort);
        fs::remove(root_ / "out.txt");
        fs::remove(root_ / "err.txt");
        const int code = e2e::RunWithRemoteFeed(states, kRemotePort, {root_ / "out.txt", root_ / "err.txt"}, [&] {
            return RunWindowed(Args(level, "--opengl", root_ / "feed.lua"), Env("fed"), 600).code;
        });
        Result r;
        r.code = code;
        r.out = e2e::Slurp(root_ / "out.txt");
        r.err = e2e::Slurp(root_ / "err.txt");
        return r;
    }

    // The run ended as OpenXR allows, every call checked by the validation layer without a word.
    void ExpectCleanSession(const Result& r, const std::string& name) const {
        const std::string all = r.out + r.err;
        EXPECT_TRUE(e2e::ValidationLayerLoaded(r, layer_)) << r.out;
        EXPECT_TRUE(Has(all, "VR: the headset is showing the game")) << r.err;
        EXPECT_TRUE(Has(all, "VR: the headset stopped showing the game")) << r.err;
        EXPECT_TRUE(Has(all, "VR: off; playing on the desktop")) << r.err;
        EXPECT_FALSE(Has(all, "XR_ERROR_SESSION_NOT_STOPPING")) << r.err;
        EXPECT_FALSE(Has(all, "VR: xr")) << r.err;   // no OpenXR call of the engine's failed
        EXPECT_FALSE(Has(e2e::Slurp(ReportFile(name)), "[VALID_")) << e2e::ValidationReport(ReportFile(name));
    }

    fs::path folder_;
    std::string layer_;
};

std::map<int, Report> Reports(const Result& r) {
    std::map<int, Report> out;
    const std::string log = r.out + r.err;
    const std::string n = "(-?[0-9.]+)";
    const std::regex line("at ([0-9]+) player " + n + " " + n + " " + n + " head " + n + " " + n + " " + n + " hand " + n +
                          " " + n + " " + n + " index " + n);
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        Report rep{};
        for (int k = 0; k < 3; ++k) {
            rep.player[k] = std::stod((*it)[2 + k]);
            rep.head[k] = std::stod((*it)[5 + k]);
            rep.hand[k] = std::stod((*it)[8 + k]);
        }
        rep.index = std::stod((*it)[11]);
        out[std::stoi((*it)[1])] = rep;
    }
    return out;
}

// The simulated headset (no driver chosen) on each renderer: the session starts, the frames go
// out and the left eye mirrored to the window shows the level's red cube; the end is clean.
TEST_F(VrMonadoRun, TheSimulatedHeadsetRunsBothRenderersAndEndsAsOpenXrAllows) {
    std::ofstream(root_ / "frames.lua") << R"lua(local frames = 0
function on_update(dt)
    if vr.active() then frames = frames + 1 end
    if frames == 20 then print("headset frames 20") end
end
)lua";
    for (const std::string renderer : {"--vulkan", "--opengl"}) {
        SCOPED_TRACE(renderer);
        const std::string name = renderer.substr(2);
        const fs::path mirror = root_ / (name + "_mirror.png");
        std::vector<std::string> args = Args("vr.glb", renderer, root_ / "frames.lua");
        args.insert(args.end(), {"--frames", "40", "--screenshot", mirror.string()});
        const Result r = RunWindowed(args, Env(name), 600);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Has(r.err, "VR: Monado: Simulated HMD on Monado")) << r.err;
        EXPECT_TRUE(Has(r.err, "(room-scale play space)")) << r.err;
        EXPECT_TRUE(Has(r.err, "lua: headset frames 20")) << r.err;
        ExpectCleanSession(r, name);
        const e2e::Picture picture = e2e::LoadPicture(mirror.string());
        EXPECT_EQ(picture.w, 640);
        EXPECT_GT(picture.Find(0).pixels, 40) << "the red cube in the left eye";
    }
}

RemoteState At(float head_x, float head_z, float hand_x, float hand_y, float hand_z, float squeeze = 0.0f,
               float trigger = 0.0f) {
    RemoteState s;
    s.head[0] = head_x, s.head[2] = head_z;
    s.right.p[0] = hand_x, s.right.p[1] = hand_y, s.right.p[2] = hand_z;
    s.right.squeeze = squeeze, s.right.trigger = trigger;
    return s;
}

// On the level with a player 4 m before the red cube: the head steps 0.3 m to the right, then the
// right controller moves 0.3 m to the right with its trigger pulled.
TEST_F(VrMonadoRun, AStepInTheRoomMovesThePlayerAndTheEyesAndTheControllersMoveTheHands) {
    if (!e2e::kRemoteFeed) GTEST_SKIP() << e2e::kNoRemoteFeed;
    const std::vector<FeedStep> steps = {
        {At(0.0f, 0.0f, 0.2f, 1.3f, -0.4f), 8, true},
        {At(0.3f, 0.0f, 0.2f, 1.3f, -0.4f), 8, true},
        {At(0.3f, 0.0f, 0.5f, 1.3f, -0.4f, 0.0f, 1.0f), 8, true},
    };
    const Result r = RunFed("vr_player.glb", steps);
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectCleanSession(r, "fed");
    const std::map<int, Report> at = Reports(r);
    ASSERT_EQ(at.size(), 3u) << r.err;
    const Report &still = at.at(0), &stepped = at.at(1), &reached = at.at(2);
    // The player and the head went 0.3 m, the head over the feet; the hands stayed in the world.
    EXPECT_NEAR(Across(stepped.player, still.player), 0.3, 0.01) << r.err;
    EXPECT_NEAR(Across(stepped.head, still.head), 0.3, 0.01);
    EXPECT_LT(Across(stepped.head, stepped.player), 0.01);
    EXPECT_LT(Distance(stepped.hand, still.hand), 0.01);
    EXPECT_NEAR(still.index, 33.0, 1.0);
    // The controller's 0.3 m and its trigger.
    EXPECT_NEAR(Distance(reached.hand, stepped.hand), 0.3, 0.01);
    EXPECT_NEAR(reached.index, 220.0, 1.0);
    EXPECT_LT(Across(reached.player, stepped.player), 0.01);
    // The eye image: stepped right, the cube 4 m ahead moves left by about a third of its width
    // (0.3 m at its face 3.6 m away, against its 0.8 m).
    const e2e::Picture before = e2e::LoadPicture((root_ / "work" / "eye0.png").string());
    const e2e::Picture after = e2e::LoadPicture((root_ / "work" / "eye1.png").string());
    ASSERT_EQ(before.w, 640);
    ASSERT_EQ(after.w, 640);
    const e2e::Blob cube = before.Find(0), moved = after.Find(0);
    ASSERT_GT(cube.pixels, 40);
    ASSERT_GT(moved.pixels, 40);
    const double shift = (moved.x - cube.x) / cube.Width();
    EXPECT_LT(shift, -0.2) << cube.x << " -> " << moved.x << " of width " << cube.Width();
    EXPECT_GT(shift, -0.6) << cube.x << " -> " << moved.x << " of width " << cube.Width();
}

// On the climbing level (a wall 0.4 m before the player): the right hand brought to the wall and
// pulled down without its grip; brought up to it again, its grip pressed and pulled down 0.4 m in
// 2 cm steps; then let go, and the head leant 0.6 m into the wall.
TEST_F(VrMonadoRun, OnlyTheGripTakesHoldOfAWallAndLeaningIntoItStopsBeforeIt) {
    if (!e2e::kRemoteFeed) GTEST_SKIP() << e2e::kNoRemoteFeed;
    std::vector<FeedStep> steps = {
        {At(0.0f, 0.0f, 0.15f, 1.3f, 0.0f), 6, true},      // 0: away from the wall: armed
        {At(0.0f, 0.0f, 0.15f, 1.3f, -0.32f), 6, false},   // 1: at the wall, no grip
    };
    auto pull = [&](float squeeze) {
        for (int k = 1; k <= 20; ++k)
            steps.push_back({At(0.0f, 0.0f, 0.15f, 1.3f - 0.02f * k, -0.32f, squeeze), 1, false});
        steps.back().settle = 10;
        steps.back().report = true;
    };
    pull(0.0f);                                                       // 21: pulled without the grip
    steps.push_back({At(0.0f, 0.0f, 0.15f, 1.3f, -0.32f), 6, false});        // 22: at the wall again
    steps.push_back({At(0.0f, 0.0f, 0.15f, 1.3f, -0.32f, 1.0f), 6, true});   // 23: the grip pressed
    pull(1.0f);                                                       // 43: pulled 0.4 m with it
    steps.push_back({At(0.0f, 0.0f, 0.15f, 1.3f, 0.0f), 12, true});          // 44: let go, away
    steps.push_back({At(0.0f, -0.6f, 0.15f, 1.3f, -0.6f), 8, true});         // 45: leant into the wall
    const Result r = RunFed("level_climb.glb", steps);
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectCleanSession(r, "fed");
    const std::map<int, Report> at = Reports(r);
    ASSERT_EQ(at.size(), 6u) << r.err;
    const Report &start = at.at(0), &brushed = at.at(21), &held = at.at(23), &pulled = at.at(43);
    const Report &down = at.at(44), &leant = at.at(45);
    // Without the grip the pull left the feet where they were; pressed at the wall it took hold
    // and the pull lifted them about 0.4 m.
    EXPECT_NEAR(brushed.player[2], start.player[2], 0.02) << r.err;
    EXPECT_NEAR(held.player[2], start.player[2], 0.02) << r.err;
    EXPECT_NEAR(pulled.player[2] - held.player[2], 0.4, 0.06) << r.err;
    // Leaning: the body stops against the wall (0.4 m away, less its 0.3 m radius), the eyes
    // over it, well before the wall.
    EXPECT_NEAR(down.player[2], start.player[2], 0.02) << r.err;
    const double forward = leant.player[1] - down.player[1];
    EXPECT_GT(forward, 0.02) << r.err;
    EXPECT_LT(forward, 0.1) << r.err;
    EXPECT_LT(Across(leant.head, leant.player), 0.01);
    EXPECT_LT(leant.head[1] - start.player[1], 0.4 - 0.25);
}

} // namespace
