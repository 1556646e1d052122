// A --vr run of the real executable on the contact level (a white floor with a box before the
// camera): with no OpenXR runtime installed it plays on the desktop after one warning; against
// the stand-in runtime (tools/xr_standin) it starts the headset session on Vulkan or OpenGL, with
// what the stand-in's call log shows it asked for, and every refusal leaves the game on the
// desktop with its line. Under the OpenXR core validation layer five seconds of each renderer's
// session report no error.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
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

class VrStartRun : public e2e::WindowedTest {
protected:
    VrStartRun() : WindowedTest("kx_vrstart_") {}

    // A run of the contact level with `renderer` ("--vulkan" or "--opengl") and --vr; the
    // stand-in configured with `config` unless `runtime` is false.
    Result Run(const std::string& renderer, const json& config, bool runtime, const std::vector<std::string>& more = {}) {
        std::ofstream(root_ / "standin.json") << config.dump();
        std::ofstream(root_ / "vr.lua") << "local frame = 0\nfunction on_update(dt)\n    frame = frame + 1\n"
                                        << "    if frame == 3 then print('vr active', tostring(vr.active())) end\nend\n";
        std::vector<std::string> args = {std::string(KX_TEST_DATA_DIR) + "/contact.glb", renderer, "--vr", "--size",
                                         "320", "180", "--frames", "20", "--script", (root_ / "vr.lua").string(),
                                         "--screenshot", (root_ / "shot.png").string()};
        args.insert(args.end(), more.begin(), more.end());
        const std::string manifest = runtime ? KX_XR_STANDIN_MANIFEST : (root_ / "missing.json").string();
        const Result r = RunWindowed(args, RuntimeEnv(manifest));
        EXPECT_EQ(r.code, 0) << r.err;
        return r;
    }

    // The runtime named by `manifest`, configured from standin.json and logging to calls.jsonl,
    // in a home of the test's own.
    std::string RuntimeEnv(const std::string& manifest) const {
        return "XR_RUNTIME_JSON=" + manifest + " XDG_CONFIG_HOME=" + (root_ / "home").string() +
               " KX_XR_STANDIN_CONFIG=" + (root_ / "standin.json").string() +
               " KX_XR_STANDIN_LOG=" + (root_ / "calls.jsonl").string();
    }

    std::vector<json> Calls(const std::string& call) const {
        std::vector<json> out;
        std::ifstream in(root_ / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("call", "") == call) out.push_back(j);
        }
        return out;
    }

    // The level is drawn: the white floor below the box fills the lower middle of the picture.
    void ExpectLevelDrawn() const {
        const e2e::Picture p = e2e::LoadPicture((root_ / "shot.png").string());
        ASSERT_EQ(p.w, 320);
        const size_t at = size_t(165 * p.w + 60) * 3;
        for (int c = 0; c < 3; ++c) EXPECT_GT(int(p.rgb[at + size_t(c)]), 150) << "channel " << c;
    }
};

// The lines must come in this order in the log.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines) {
    size_t from = 0;
    for (const std::string& line : lines) {
        const size_t at = log.find(line, from);
        ASSERT_NE(at, std::string::npos) << "missing after the earlier lines: " << line << "\n" << log;
        from = at + line.size();
    }
}

TEST_F(VrStartRun, WithoutARuntimeBothRenderersPlayOnTheDesktop) {
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        const Result r = Run(renderer, json::object(), false);
        EXPECT_TRUE(Has(r.err, "[Quillmoor] warn  VR: no OpenXR runtime installed (Meta Quest Link, SteamVR...); "
                               "playing on the desktop"))
            << r.err;
        EXPECT_EQ(e2e::Count(r.err, "warn  VR:"), 1u) << r.err;  // nothing more about VR
        const std::string all = r.out + r.err;
        const size_t line = all.find("lua: vr active");
        ASSERT_NE(line, std::string::npos) << all;
        EXPECT_EQ(all.substr(line, all.find('\n', line) - line).find("false") != std::string::npos, true) << all;
        ExpectLevelDrawn();
    }
}

const json kHeadset = {{"recommended", {1832, 1920}},
                       {"max", {4096, 4096}},
                       {"vulkan_formats", {50, 43, 97, 129}},
                       {"gl_formats", {35907}}};

TEST_F(VrStartRun, VulkanStartsTheSessionThroughTheStandIn) {
    const Result r = Run("--vulkan", kHeadset, true, {"--vr-scale", "1.25"});
    ExpectInOrder(r.err, {"VR: Stand-in headset on Quillmoor stand-in runtime wants Vulkan 1.0 to 1.3",
                          "VR: SpaceWarp available (motion vectors and depth 360 x 396 per eye)",
                          "VR: 2290 x 2400 per eye (Vulkan, sRGB; the runtime recommends 1832 x 1920, scale 1.25)",
                          "VR: Stand-in headset on Quillmoor stand-in runtime (room-scale play space)",
                          "VR: drawn with TAA (the desktop's ", "VR: off; playing on the desktop"});
    EXPECT_EQ(e2e::Count(r.err, "VR: off; playing on the desktop"), 1u) << r.err;
    const auto chains = Calls("xrCreateSwapchain");
    ASSERT_EQ(chains.size(), 4u);
    EXPECT_EQ(chains[0]["width"], 2290);
    EXPECT_EQ(chains[0]["height"], 2400);
    EXPECT_EQ(chains[0]["array_size"], 2);
    EXPECT_NE(chains[0]["usage"].get<uint64_t>() & 0x40u, 0u);  // mutable format
    EXPECT_EQ(chains[1]["width"], 1280);
    EXPECT_EQ(chains[1]["height"], 720);
    EXPECT_EQ(chains[2]["width"], 360);
    EXPECT_EQ(chains[3]["height"], 396);
    EXPECT_EQ(Calls("xrSuggestInteractionProfileBindings").size(), 3u);
    const auto attached = Calls("xrAttachSessionActionSets");
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0]["actions"].size(), 10u);
    ExpectLevelDrawn();
}

TEST_F(VrStartRun, OpenGlStartsTheSessionWithAnImagePerEyeAndNoSpaceWarp) {
    const Result r = Run("--opengl", kHeadset, true, {"--vr-scale", "1.25"});
    ExpectInOrder(r.err, {"VR: 2290 x 2400 per eye (sRGB; the runtime recommends 1832 x 1920, scale 1.25)",
                          "VR: Stand-in headset on Quillmoor stand-in runtime (room-scale play space)",
                          "VR: drawn with MSAA (the desktop's ", "VR: off; playing on the desktop"});
    const auto chains = Calls("xrCreateSwapchain");
    ASSERT_EQ(chains.size(), 3u);  // two eyes and the menu
    for (int eye = 0; eye < 2; ++eye) {
        EXPECT_EQ(chains[eye]["array_size"], 1);
        EXPECT_EQ(chains[eye]["width"], 2290);
    }
    EXPECT_EQ(chains[2]["width"], 1280);
    EXPECT_FALSE(Has(r.err, "VR: SpaceWarp")) << r.err;
}

struct FailureRow {
    const char* name;
    json config;
    const char* line;
};

TEST_F(VrStartRun, EveryRefusalEndsOnTheDesktopWithItsLine) {
    const FailureRow rows[] = {
        {"no headset", {{"headset_present", false}},
         "VR: no headset found by Quillmoor stand-in runtime (XR_ERROR_FORM_FACTOR_UNAVAILABLE); playing on the desktop"},
        {"no Vulkan extension", {{"extensions", {"XR_KHR_opengl_enable"}}},
         "VR: the VR runtime doesn't support Vulkan games; playing on the desktop"},
        {"half floats only", {{"vulkan_formats", {97}}},
         "VR: the headset offers no colour format the engine can draw (no RGBA8)"},
        {"no stage", {{"stage", false}}, "VR: Stand-in headset on Quillmoor stand-in runtime (seated play space)"},
        {"menu refused", {{"refuse_swapchains", {{1280, 720}}}},
         "VR: xrCreateSwapchain (the menu panel) failed (XR_ERROR_RUNTIME_FAILURE)"},
        {"profile refused", {{"refuse_profiles", {"/interaction_profiles/valve/index_controller"}}},
         "VR: no bindings for /interaction_profiles/valve/index_controller (XR_ERROR_PATH_UNSUPPORTED)"},
        {"action set fails", {{"fail", {"xrCreateActionSet"}}}, "VR: xrCreateActionSet failed (XR_ERROR_RUNTIME_FAILURE)"},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(root_ / "calls.jsonl");
        const Result r = Run("--vulkan", row.config, true);
        EXPECT_TRUE(Has(r.err, row.line)) << r.err;
        ExpectLevelDrawn();
        if (std::string(row.name) == "profile refused") {
            const auto suggested = Calls("xrSuggestInteractionProfileBindings");
            ASSERT_EQ(suggested.size(), 3u);
            EXPECT_EQ(suggested[0]["result"], "XR_SUCCESS");
            EXPECT_EQ(suggested[2]["result"], "XR_SUCCESS");
        }
        if (std::string(row.name) == "menu refused") {
            EXPECT_TRUE(Has(r.err, "(room-scale play space)")) << r.err;
        }
    }
}

// Five seconds of the run's own time and at least 60 frames, then the end.
const char* kFiveSeconds = R"(local t, frames = 0, 0
function on_update(dt)
    t, frames = t + dt, frames + 1
    if t >= 5 and frames >= 60 then quit() end
end
)";

// The start of the headset above (smaller eyes, for the frames' sake), its frames and the stop,
// each call checked by the validation layer between the engine and the stand-in.
TEST_F(VrStartRun, UnderTheValidationLayerFiveSecondsOfEachRendererReportNoError) {
    const std::string layer = e2e::CoreValidationLayer();
    if (layer.empty())
        GTEST_SKIP() << "the OpenXR core validation layer (Debian's openxr-layer-corevalidation) is not installed";
    json headset = kHeadset;
    headset["recommended"] = {320, 352};
    std::ofstream(root_ / "standin.json") << headset.dump();
    std::ofstream(root_ / "five.lua") << kFiveSeconds;
    for (const std::string renderer : {"--vulkan", "--opengl"}) {
        SCOPED_TRACE(renderer);
        const fs::path report = root_ / (renderer.substr(2) + "_validation.txt");
        fs::remove(root_ / "calls.jsonl");
        const Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/contact.glb", renderer, "--vr", "--vr-scale",
                                      "1.25", "--size", "320", "180", "--no-overlay", "--timeout", "120", "--script",
                                      (root_ / "five.lua").string()},
                                     RuntimeEnv(KX_XR_STANDIN_MANIFEST) + " " + e2e::WithValidationLayer(layer, report));
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(e2e::ValidationLayerLoaded(r, layer)) << r.out;
        ExpectInOrder(r.err, {"VR: Stand-in headset on Quillmoor stand-in runtime (room-scale play space)",
                              "VR: the headset is showing the game", "VR: off; playing on the desktop"});
        EXPECT_GT(Calls("xrEndFrame").size(), 30u);  // the session ran its frames meanwhile
        EXPECT_TRUE(e2e::ValidationMessages(report, "VALID_ERROR").empty()) << e2e::ValidationReport(report);
    }
}

} // namespace
