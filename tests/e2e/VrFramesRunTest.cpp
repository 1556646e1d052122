// The headset's frames in runs of the real executable on the VR level (make_level_vr.py: a red
// cube 4 m before the camera at eye height, no player; vr_player.glb the same with a player
// standing at the origin): KX_FAKE_STEREO=1 draws both eyes side by side on Vulkan and nothing
// changes on OpenGL; against the stand-in runtime (tools/xr_standin) the session runs on its
// timeline, the head and the right trigger reach the scripts, the calibrated head stands at the
// game's eye height over the player's feet, a script's pulse reaches the controller, the
// interface rides on the panel's quad layer, and an "exiting" state ends VR with the game going
// on on the desktop; the two-view frame marches the volumetric fog for both eyes; the validation
// layer finds no fault in the frames, and Debian's hello_xr runs against the stand-in on Vulkan
// and OpenGL.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Pictures.h"
#include "Process.h"
#include "XrValidation.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;
using nlohmann::json;

namespace {

// The brightest pixel over the rows from `top` to `bottom` (shares of the height).
double Brightest(const e2e::Picture& p, double top, double bottom) {
    double brightest = 0.0;
    for (int y = int(top * p.h); y < int(bottom * p.h); ++y)
        for (int x = 0; x < p.w; ++x) {
            const unsigned char* c = &p.rgb[(size_t(y) * size_t(p.w) + size_t(x)) * 3];
            brightest = std::max(brightest, 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]);
        }
    return brightest;
}

bool Red(const e2e::Picture& p, int x, int y) {
    const size_t i = (size_t(y) * size_t(p.w) + size_t(x)) * 3;
    return p.rgb[i] > 150 && p.rgb[i + 1] < 90 && p.rgb[i + 2] < 90;
}

// The red pixels' mean x between two columns, as a share of that span (-1: none).
double RedCentre(const e2e::Picture& p, int from, int to) {
    double sum = 0.0;
    int count = 0;
    for (int y = 0; y < p.h; ++y)
        for (int x = from; x < to; ++x)
            if (Red(p, x, y)) {
                sum += x;
                ++count;
            }
    return count < 20 ? -1.0 : (sum / count - from) / double(to - from);
}

class VrFramesRun : public e2e::WindowedTest {
protected:
    VrFramesRun() : WindowedTest("kx_vrframes_") {}

    std::string Level(const std::string& name = "vr.glb") const { return std::string(KX_TEST_DATA_DIR) + "/" + name; }

    // A --vr run against the stand-in with its timeline, `frames` frames long, on the level
    // `level`; the script `lua` runs in the level, and `watch` beside it when given (the
    // interface is drawn: no screenshot run).
    Result RunHeadset(const std::string& renderer, const json& timeline, const std::string& lua, int frames,
                      const std::string& level = "vr.glb", const std::string& watch = "",
                      const std::string& more_env = "") {
        json config = standin_;
        config["recommended"] = {320, 352};
        config["timeline"] = timeline;
        std::ofstream(root_ / "standin.json") << config.dump();
        std::ofstream(root_ / "vr.lua") << lua;
        std::ofstream(root_ / "quit.lua") << "local n = 0\nfunction on_update(dt)\n    n = n + 1\n    if n == "
                                          << frames << " then quit() end\nend\n";
        std::vector<std::string> args = {Level(level), renderer, "--vr", "--size", "320", "180", "--no-overlay", "--timeout", "120",
                                         "--script", (root_ / "vr.lua").string(), "--script",
                                         (root_ / "quit.lua").string()};
        args.insert(args.end(), extra_args_.begin(), extra_args_.end());
        if (!watch.empty()) {
            std::ofstream(root_ / "watch.lua") << watch;
            args.insert(args.end(), {"--script", (root_ / "watch.lua").string()});
        }
        const std::string env = "XR_RUNTIME_JSON=" + std::string(KX_XR_STANDIN_MANIFEST) +
                                " XDG_CONFIG_HOME=" + (root_ / "home").string() +
                                " KX_XR_STANDIN_CONFIG=" + (root_ / "standin.json").string() +
                                " KX_XR_STANDIN_LOG=" + (root_ / "calls.jsonl").string() +
                                " KX_XR_STANDIN_DUMP=" + root_.string() + " KX_XR_STANDIN_DUMP_FRAMES=60,150";
        return RunWindowed(args, more_env.empty() ? env : env + " " + more_env);
    }

    // Debian's hello_xr (libopenxr-utils), an OpenXR program that isn't the engine, runs its
    // frames with `graphics` under `wrapper` against the stand-in until the timeline's "exiting"
    // at 5 s, and every call it makes succeeds; where the validation layer is installed it sits
    // between them and finds no fault in what the stand-in answers.
    Result RunHelloXr(const std::string& graphics, const std::string& wrapper) {
        std::ofstream(root_ / "standin.json") << json{{"recommended", {256, 256}},
                                                      {"timeline", {{{"t", 5.0}, {"state", "exiting"}}}}}.dump();
        e2e::RunOptions o;
        o.display = true;
        o.seconds = 60;
        o.wrapper = wrapper;
        o.env = "XR_RUNTIME_JSON=" + std::string(KX_XR_STANDIN_MANIFEST) +
                " KX_XR_STANDIN_CONFIG=" + (root_ / "standin.json").string() +
                " KX_XR_STANDIN_LOG=" + (root_ / "calls.jsonl").string();
        if (const std::string layer = e2e::CoreValidationLayer(); !layer.empty())
            o.env += " " + e2e::WithValidationLayer(layer, root_ / "validation.txt");
        return RunProcess("/usr/bin/hello_xr", {"-g", graphics}, o);
    }

    void ExpectRanUntilItExits(const Result& r) const {
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out + r.err, "XR_SESSION_STATE_EXITING")) << r.out;
        const auto ends = Calls("xrEndFrame");
        EXPECT_GT(ends.size(), 100u);
        for (const json& end : ends) EXPECT_EQ(end["result"], "XR_SUCCESS") << end;
        if (const std::string layer = e2e::CoreValidationLayer(); !layer.empty()) {
            EXPECT_TRUE(e2e::ValidationLayerLoaded(r, layer)) << r.out;
            const fs::path report = root_ / "validation.txt";
            EXPECT_TRUE(e2e::ValidationMessages(report, "VALID_ERROR").empty()) << e2e::ValidationReport(report);
        }
    }

    json standin_ = json::object();  // more of the stand-in's settings for the next headset run
    std::vector<std::string> extra_args_;  // more of the engine's arguments for the next headset run

    std::vector<json> Calls(const std::string& call) const {
        std::vector<json> out;
        std::ifstream in(root_ / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("call", "") == call) out.push_back(j);
        }
        return out;
    }
};

TEST_F(VrFramesRun, FakeStereoDrawsBothEyesSideBySideWithTheMirroredFieldsOfView) {
    // Without TAA and reflections both eyes go in one two-view pass.
    const fs::path shot = root_ / "stereo.png";
    std::ofstream(root_ / "views.lua") << "local n = 0\nfunction on_update(dt)\n    n = n + 1\n"
                                       << "    if n == 1 then graphics{aa = 'off', ssr = false} end\nend\n";
    const Result r = RunWindowed({Level(), "--vulkan", "--size", "1280", "720", "--frames", "40", "--script",
                                  (root_ / "views.lua").string(), "--screenshot", shot.string()},
                                 "KX_FAKE_STEREO=1");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("Fake stereo \\(multiview\\): both eyes [0-9]+\\.[0-9]{2} ms on the "
                                                    "GPU a frame \\(640 x 720 each\\)")))
        << r.err;
    const e2e::Picture p = e2e::LoadPicture(shot.string());
    ASSERT_EQ(p.w, 1280);
    const double left = RedCentre(p, 0, 640), right = RedCentre(p, 640, 1280);
    EXPECT_GT(left, 0.55);
    EXPECT_LT(left, 0.70);
    EXPECT_GT(right, 0.30);
    EXPECT_LT(right, 0.45);
}

// The screenshot run with a frame drawn for each eye (two GPU frames a frame) ends every time
// with its picture, however loaded the machine is (the suite runs Vulkan work beside it).
TEST_F(VrFramesRun, FakeStereoScreenshotRunsEndWithTheirPictureEveryTime) {
    for (int run = 0; run < 4; ++run) {
        const fs::path shot = root_ / ("repeat" + std::to_string(run) + ".png");
        const Result r = RunWindowed({Level(), "--vulkan", "--size", "640", "360", "--camera", "0", "0", "1.2", "90",
                                      "0", "--screenshot", shot.string(), "--frames", "30"},
                                     "KX_FAKE_STEREO=1", 120);
        ASSERT_EQ(r.code, 0) << "run " << run << "\n" << r.err;
        const e2e::Picture p = e2e::LoadPicture(shot.string());
        EXPECT_EQ(p.w, 640) << run;
    }
}

TEST_F(VrFramesRun, FakeStereoLeavesOpenGlWithOnePicture) {
    const fs::path shot = root_ / "gl.png";
    const Result r = RunWindowed({Level(), "--opengl", "--size", "640", "360", "--frames", "4", "--screenshot",
                                  shot.string()},
                                 "KX_FAKE_STEREO=1");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Has(r.err, "Fake stereo")) << r.err;
    const e2e::Picture p = e2e::LoadPicture(shot.string());
    ASSERT_EQ(p.w, 640);
    EXPECT_NEAR(RedCentre(p, 0, 640), 0.5, 0.03);  // one view, the cube in its middle
}

// The default start, the head turned 20 degrees to the left from 1 s on, the right trigger
// pulled at 1.5 s.
json HeadsetTimeline() {
    const double s = std::sin(0.5 * 20.0 * M_PI / 180.0), c = std::cos(0.5 * 20.0 * M_PI / 180.0);
    return json::array({{{"t", 1.0}, {"head", {{"p", {0.0, 1.7, 0.0}}, {"q", {0.0, 0.0, 0.0, 1.0}}}}},
                        {{"t", 1.2}, {"head", {{"p", {0.0, 1.7, 0.0}}, {"q", {0.0, s, 0.0, c}}}}},
                        {{"t", 1.5}, {"right", {{"trigger", 1.0}}}}});
}

const char* kHeadsetScript = R"(local frame = 0
local said = false
local pulsed = false
local was_vr = false
local desktop = 0
function on_start()
    ui.message("hello", 60)  -- frames here take longer than a headset's
end
function on_update(dt)
    frame = frame + 1
    if vr.active() and not said then
        said = true
        print("vr active true")
    end
    if vr.active() and vr.hand("right").trigger > 0.5 and not pulsed then
        pulsed = true
        vr.haptic("right", 2, 0.25)
    end
    if vr.active() then was_vr = true end
    if was_vr and not vr.active() then
        desktop = desktop + 1
        if desktop == 20 then print("desktop frames 20") end
    end
    if vr.active() and frame % 10 == 0 then
        local p = vr.head().position
        print(string.format("head %.3f %.3f %.3f trigger %.2f grab %s", p[1] or p.x, p[2] or p.y, p[3] or p.z,
            vr.hand("right").trigger, tostring(input.down("grab"))))
    end
end
)";

// The game's eyes at 1.65 m (the default body's head would put them at 1.66 m); every tenth
// frame while the headset shows the game, the head's height over the player's feet and its
// distance from them across the floor (the scripts' axes are z up).
const char* kFeetScript = R"(local frame = 0
function on_start()
    player_options{eye_height = 1.65}
end
function on_update(dt)
    frame = frame + 1
    if vr.active() and frame % 10 == 0 then
        local head, feet = vr.head().position, player.position
        print(string.format("over the feet %.3f across %.3f", head.z - feet.z,
            math.sqrt((head.x - feet.x) ^ 2 + (head.y - feet.y) ^ 2)))
    end
end
)";

struct FeetSample {
    double over, across;
};

std::vector<FeetSample> FeetSamples(const Result& r) {
    std::vector<FeetSample> out;
    const std::string log = r.out + r.err;
    const std::regex line("over the feet (-?[0-9.]+) across (-?[0-9.]+)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        out.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
    return out;
}

// Before the calibration the head stands at the room's 1.70 m over the feet; once the line says
// so it stands at the game's 1.65 m, right over them, and stays there.
void ExpectHeadOverTheFeet(const Result& r) {
    EXPECT_TRUE(Has(r.err, "VR: eyes at 1.70 m in the room, 1.65 m in the game")) << r.err;
    const std::vector<FeetSample> samples = FeetSamples(r);
    ASSERT_GE(samples.size(), 5u) << r.out;
    size_t calibrated = samples.size();
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_LT(samples[i].across, 0.01) << "sample " << i;
        if (calibrated == samples.size() && std::fabs(samples[i].over - 1.65) < 0.005) calibrated = i;
    }
    ASSERT_LT(calibrated, samples.size()) << r.out;
    for (size_t i = 0; i < calibrated; ++i) EXPECT_NEAR(samples[i].over, 1.70, 0.005) << "sample " << i;
    for (size_t i = calibrated; i < samples.size(); ++i) EXPECT_NEAR(samples[i].over, 1.65, 0.005) << "sample " << i;
    EXPECT_GE(samples.size() - calibrated, 3u) << r.out;  // held for a while, not a passing value
}

void ExpectHeadsetRun(const Result& r, const std::vector<json>& haptics) {
    EXPECT_TRUE(Has(r.err, "VR: the headset is showing the game")) << r.err;
    EXPECT_TRUE(Has(r.out + r.err, "vr active true")) << r.out;
    EXPECT_TRUE(Has(r.out + r.err, "trigger 1.00 grab true")) << r.out;
    EXPECT_TRUE(Has(r.out + r.err, "trigger 0.00 grab false")) << r.out;
    ASSERT_EQ(haptics.size(), 1u);
    EXPECT_EQ(haptics[0]["hand"], "right");
    EXPECT_DOUBLE_EQ(haptics[0]["amplitude"].get<double>(), 1.0);
    EXPECT_EQ(haptics[0]["duration_ns"].get<int64_t>(), 250000000);
}

// The frames ended after the headset showed the game: every one accepted, and those drawn with
// the projection layer of both eyes.
int ProjectedFrames(const std::vector<json>& ends) {
    int projected = 0;
    for (const json& end : ends) {
        EXPECT_EQ(end["result"], "XR_SUCCESS") << end;
        if (!end["layers"].empty() && end["layers"][0]["type"] == "projection") ++projected;
    }
    return projected;
}

// What the headset was given: both eyes of frame 60 see the cube, the right eye's more to the
// left; in frame 150, after the head turned left, the cube sits further right.
void ExpectEyesFollowTheHead(const fs::path& root) {
    const e2e::Picture left60 = e2e::LoadPicture((root / "eye0_60.png").string());
    const e2e::Picture right60 = e2e::LoadPicture((root / "eye1_60.png").string());
    const e2e::Picture left150 = e2e::LoadPicture((root / "eye0_150.png").string());
    ASSERT_EQ(left60.w, 320);
    ASSERT_EQ(right60.w, 320);
    ASSERT_EQ(left150.w, 320);
    const double l60 = RedCentre(left60, 0, 320), r60 = RedCentre(right60, 0, 320), l150 = RedCentre(left150, 0, 320);
    ASSERT_GT(l60, 0.0);
    ASSERT_GT(r60, 0.0);
    EXPECT_LT(r60, l60);
    EXPECT_GT(l150, l60 + 0.05);
}

// The frames that carry the panel: a quad 1.2 m wide and 0.675 m high, 1.4 m before the head
// and 0.15 m below the eyes.
void ExpectPanelQuads(const std::vector<json>& ends) {
    int quads = 0;
    for (const json& end : ends) {
        if (end["layers"].size() < 2) continue;
        const json& quad = end["layers"][1];
        ASSERT_EQ(quad["type"], "quad");
        EXPECT_NEAR(quad["size"][0].get<double>(), 1.2, 1e-6);
        EXPECT_NEAR(quad["size"][1].get<double>(), 0.675, 1e-6);
        const json& p = quad["pose"]["p"];
        EXPECT_NEAR(std::hypot(p[0].get<double>(), p[2].get<double>()), 1.4, 1e-3);
        EXPECT_NEAR(p[1].get<double>(), 1.7 - 0.15, 1e-3);
        ++quads;
    }
    EXPECT_GT(quads, 50);
}

void ExpectMessageOnPanel(const fs::path& root) {
    // The panel carries the message's text.
    const e2e::Picture quad = e2e::LoadPicture((root / "quad_150.png").string());
    ASSERT_EQ(quad.w, 1280);
    int light = 0;  // the message's text, centred 0.22 of the panel's height from its top
    for (int y = 120; y < 220; ++y)
        for (int x = 540; x < 740; ++x) {
            const unsigned char* px = &quad.rgb[(size_t(y) * 1280 + size_t(x)) * 3];
            light += px[0] > 200 && px[1] > 200 && px[2] > 200;
        }
    EXPECT_GT(light, 20);
}

// On the level with a player the play space stands on the player's feet.
TEST_F(VrFramesRun, VulkanHeadsetRunsOnTheTimeline) {
    const Result r = RunHeadset("--vulkan", HeadsetTimeline(), kHeadsetScript, 170, "vr_player.glb", kFeetScript);
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectHeadsetRun(r, Calls("xrApplyHapticFeedback"));
    ExpectHeadOverTheFeet(r);
    const auto ends = Calls("xrEndFrame");
    EXPECT_GT(ProjectedFrames(ends), 100);
    const json& views = ends.back()["layers"][0]["views"];
    EXPECT_EQ(views[0]["array_index"], 0);
    EXPECT_EQ(views[1]["array_index"], 1);
    ExpectEyesFollowTheHead(root_);
    ExpectPanelQuads(ends);
    ExpectMessageOnPanel(root_);
}

// The headset's own graphics set leaves reflections, motion blur and depth of field out of every
// headset frame; with --vr-graphics full it keeps the volumetric fog, which the two-view frame
// now marches for each eye: the fog level with a lamp (make_level_fog.py) shows the lamp's halo
// in the air of both eyes the headset is given, against the same run without volumetric fog.
TEST_F(VrFramesRun, TheTwoViewHeadsetFrameMarchesTheFogForBothEyes) {
    const std::string script = R"(local frame = 0
function on_update(dt)
    frame = frame + 1
    if frame == 1 then graphics{volumetrics = VOLUMETRICS} end
    if frame == 100 then print('two views', tostring(render_stats().multiview)) end
end
)";
    extra_args_ = {"--vr-graphics", "full"};
    const auto run = [&](const std::string& name, const std::string& volumetrics) {
        std::string lua = script;
        lua.replace(lua.find("VOLUMETRICS"), 11, volumetrics);
        const Result r = RunHeadset("--vulkan", json::array(), lua, 170, "fog_lamp.glb", "", "KX_LEAN=0");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Has(r.out + r.err, "lua: two views  true")) << r.out << r.err;
        for (int eye = 0; eye < 2; ++eye) {
            const std::string dump = "eye" + std::to_string(eye) + "_150.png";
            fs::rename(root_ / dump, root_ / (name + "_" + dump));
        }
    };
    run("fog", "true");
    run("plain", "false");
    for (int eye = 0; eye < 2; ++eye) {
        SCOPED_TRACE(eye == 0 ? "left eye" : "right eye");
        const std::string dump = "_eye" + std::to_string(eye) + "_150.png";
        const e2e::Picture fog = e2e::LoadPicture((root_ / ("fog" + dump)).string());
        const e2e::Picture plain = e2e::LoadPicture((root_ / ("plain" + dump)).string());
        ASSERT_EQ(fog.w, 320);
        ASSERT_EQ(plain.w, 320);
        EXPECT_GT(Brightest(fog, 0.2, 0.45), Brightest(plain, 0.2, 0.45) + 60.0) << "the lamp's halo in the air";
    }
}

// The same on OpenGL, on the level with a player, with the runtime's exit at 3 s.
TEST_F(VrFramesRun, OpenGlHeadsetCarriesTheInterfaceOnThePanelAndExitingGoesBackToTheDesktop) {
    json timeline = HeadsetTimeline();
    timeline.push_back({{"t", 3.0}, {"state", "exiting"}});
    const Result r = RunHeadset("--opengl", timeline, kHeadsetScript, 360, "vr_player.glb", kFeetScript);
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectHeadsetRun(r, Calls("xrApplyHapticFeedback"));
    EXPECT_TRUE(Has(r.err, "VR: off; playing on the desktop")) << r.err;
    const auto ends = Calls("xrEndFrame");
    EXPECT_GT(ProjectedFrames(ends), 100);
    ExpectPanelQuads(ends);
    EXPECT_TRUE(Has(r.out + r.err, "desktop frames 20")) << r.out;  // the game goes on after the exit
    ExpectHeadOverTheFeet(r);

    ExpectEyesFollowTheHead(root_);
    ExpectMessageOnPanel(root_);
}

// A headset at 4 Hz holds every frame a quarter of a second, longer than the simulation's
// largest step: the timing report still gives the frames' own length, and comes after ten
// seconds of them. The step is capped at 100 ms, so an average well above it shows the frames'
// length; not the full 250, as the session's first frame has no wait before it and comes sooner.
TEST_F(VrFramesRun, TheTimingReportGivesFramesLongerThanTheSimulationsStep) {
    standin_["display_hz"] = 4.0;
    const Result r = RunHeadset("--opengl", HeadsetTimeline(), "-- the frames alone\n", 60);
    ASSERT_EQ(r.code, 0) << r.err;
    std::smatch m;
    const std::string log = r.out + r.err;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(VR: ([0-9.]+) ms a frame on average \(the headset wants 250.0 at 4 Hz\), worst ([0-9.]+);)")))
        << log;
    EXPECT_GE(std::stod(m[1]), 200.0);
    EXPECT_LT(std::stod(m[1]), 500.0);
    EXPECT_GE(std::stod(m[2]), std::stod(m[1]));
}

// Ten seconds of the run's own time and at least 300 frames (the timeline goes a display period
// a frame: past the trigger at 1.5 s however slow the machine draws), then the end.
const char* kTenSeconds = R"(local t, frames = 0, 0
function on_update(dt)
    t, frames = t + dt, frames + 1
    if t >= 10 and frames >= 300 then quit() end
end
)";

// Ten seconds of the headset's frames on each renderer (the head turning, the trigger, the
// pulse, the panel's quad layer), every frame call checked by the validation layer between the
// engine and the stand-in.
TEST_F(VrFramesRun, UnderTheValidationLayerTenSecondsOfFramesReportNoError) {
    const std::string layer = e2e::CoreValidationLayer();
    if (layer.empty())
        GTEST_SKIP() << "the OpenXR core validation layer (Debian's openxr-layer-corevalidation) is not installed";
    for (const std::string renderer : {"--vulkan", "--opengl"}) {
        SCOPED_TRACE(renderer);
        const fs::path report = root_ / (renderer.substr(2) + "_validation.txt");
        fs::remove(root_ / "calls.jsonl");
        const Result r = RunHeadset(renderer, HeadsetTimeline(), kHeadsetScript, 1000000, "vr.glb", kTenSeconds,
                                    e2e::WithValidationLayer(layer, report));
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(e2e::ValidationLayerLoaded(r, layer)) << r.out;
        ExpectHeadsetRun(r, Calls("xrApplyHapticFeedback"));
        const auto ends = Calls("xrEndFrame");
        EXPECT_GT(ProjectedFrames(ends), 100);
        ExpectPanelQuads(ends);
        EXPECT_TRUE(e2e::ValidationMessages(report, "VALID_ERROR").empty()) << e2e::ValidationReport(report);
    }
}

// hello_xr's OpenGL window sets a video mode through the X server's XFree86-VidModeExtension,
// which Xvfb lacks (hello_xr crashes in its own window code there): that run gets an X server of
// its own, Xorg with the dummy video driver. The script runs the program given on such a server
// with its input open for 12 s, then stops the server.
const char* kDummyServer = R"(dir=$(dirname "$0")
cat > "$dir/dummy.conf" <<'CONF'
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 65536
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 1280 720
    EndSubSection
EndSection
CONF
rm -f "$dir/display"
Xorg -noreset -nolisten tcp -config "$dir/dummy.conf" -logfile "$dir/xorg.log" -displayfd 3 3>"$dir/display" \
    >"$dir/xorg.out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null' EXIT
n=0
while [ ! -s "$dir/display" ] && [ $n -lt 300 ] && kill -0 $server 2>/dev/null; do sleep 0.1; n=$((n + 1)); done
[ -s "$dir/display" ] || { echo "the dummy X server didn't start" >&2; cat "$dir/xorg.out" >&2; exit 97; }
DISPLAY=:$(head -n 1 "$dir/display")
export DISPLAY
sleep 12 | "$@"
)";

// hello_xr ends when its standard input does, so the input stays open meanwhile.
TEST_F(VrFramesRun, HelloXrRunsAgainstTheStandInUntilItExits) {
    if (!fs::exists("/usr/bin/hello_xr")) GTEST_SKIP() << "hello_xr (libopenxr-utils) is not installed";
    const Result r = RunHelloXr("Vulkan2", e2e::DisplayWrapper().value_or("") + " sh -c 'sleep 12 | exec \"$0\" \"$@\"'");
    ExpectRanUntilItExits(r);
}

TEST_F(VrFramesRun, OnOpenGlHelloXrRunsAgainstTheStandInUntilItExits) {
    if (!fs::exists("/usr/bin/hello_xr")) GTEST_SKIP() << "hello_xr (libopenxr-utils) is not installed";
    if (!fs::exists("/usr/bin/Xorg") || !fs::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"))
        GTEST_SKIP() << "Xorg with the dummy video driver (xserver-xorg-core, xserver-xorg-video-dummy) is not installed";
    std::ofstream(root_ / "dummy_x.sh") << kDummyServer;
    const Result r = RunHelloXr("OpenGL", "sh " + e2e::Quote((root_ / "dummy_x.sh").string()));
    ExpectRanUntilItExits(r);
}

} // namespace

namespace {

// The right controller before the cube, then moved well away from 2.5 s on.
json SnapTimeline() {
    const json still = {{"q", {0.0, 0.0, 0.0, 1.0}}};
    json head = still, before = still, away = still;
    head["p"] = {0.0, 1.7, 0.0};
    before["p"] = {0.2, 1.3, -0.4};
    away["p"] = {0.7, 0.9, 0.3};
    json first = {{"t", 1.0}};
    first["head"] = head;
    first["right"] = {{"grip", before}};
    json second = {{"t", 2.5}};
    second["right"] = {{"grip", away}};
    return json::array({first, second});
}

const char* kSnapScript = R"lua(local frame, state, n = 0, 0, 0
local point, start
local function dist(a, b)
    local d = a - b
    return math.sqrt(d.x * d.x + d.y * d.y + d.z * d.z)
end
function on_update(dt)
    frame = frame + 1
    local h = vr.hand("right")
    local e = find("VR Hand Right")
    if state == 0 and vr.active() and h.active and frame > 60 and e then
        local cube = find("RedCube")
        point = cube.position + vec3(0, -0.4, 0)
        vr.snap_hand("right", cube, point)
        start = h.position
        state = 1
    elseif state == 1 and dist(h.position, start) > 0.3 then
        n = n + 1
        if n == 3 then
            print(string.format("snapped %.3f away %.3f", dist(e.position, point), dist(h.position, point)))
            vr.snap_hand("right", nil)
            state, n = 2, 0
        end
    elseif state == 2 then
        n = n + 1
        if n == 5 then print(string.format("back %.3f", dist(e.position, h.position))) end
    end
end
)lua";

} // namespace

// A hand snapped to a point of the cube stays there while its controller moves away, and goes
// back to the controller when the snap ends.
TEST_F(VrFramesRun, ASnappedHandStaysOnItsPointUntilLetGo) {
    const Result r = RunHeadset("--opengl", SnapTimeline(), kSnapScript, 420);
    ASSERT_EQ(r.code, 0) << r.err;
    std::smatch m;
    const std::string out = r.out + r.err;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("snapped ([0-9.]+) away ([0-9.]+)"))) << out;
    EXPECT_LT(std::stod(m[1]), 0.001) << out;
    EXPECT_GT(std::stod(m[2]), 0.3) << out;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("back ([0-9.]+)"))) << out;
    EXPECT_LT(std::stod(m[1]), 0.001) << out;
}
