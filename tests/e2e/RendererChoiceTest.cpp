// Windowed runs of the real engine under Xvfb: the renderer choice with its fall-backs and
// messages, the Vulkan default, the OpenGL start-up lines and the first-run quality tier kept in settings.json.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Quote;
using e2e::Result;
using e2e::Slurp;

namespace {

// Starts the game on one level with different renderer arguments and judges each run by its exit
// code and by text in its log. The tests go through Run, which returns a Result whose err holds
// the log that Has searches. The runs pass --timeout 2, so the game ends by itself. In the tier
// test the order of the two runs matters: the second reads the settings.json that the first left
// under root_.
const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level.glb";

// Each test gets its own home and user folder and its own virtual display.
class RendererChoiceRun : public e2e::WindowedTest {
protected:
    RendererChoiceRun() : WindowedTest("kx_choice_") {}

    // env holds NAME=value pairs with spaces between them, as the test without a driver builds
    // them; the caller puts paths through Quote first.
    Result Run(const std::vector<std::string>& args, const std::string& env = "") { return RunWindowed(args, env); }
};

TEST_F(RendererChoiceRun, OpenGlRunLogsItsGpuAndKeepsTheFirstRunTier) {
    Result first = Run({kLevel, "--opengl", "--timeout", "2"});
    ASSERT_EQ(first.code, 0) << first.err;
    // Each string stops where text that depends on the machine begins, such as the Mesa version,
    // so a driver update doesn't break the match.
    for (const char* line : {"[Quillmoor] info  OpenGL 4.5 (Core Profile) Mesa ", " on llvmpipe (",
                             "[Quillmoor] info  GPU features: variable rate shading ",
                             "[Quillmoor] info  Lean shading on llvmpipe (",
                             "[Quillmoor] info  Graphics quality: low (first run on llvmpipe ("})
        EXPECT_TRUE(Has(first.err, line)) << line << "\n" << first.err;
    EXPECT_FALSE(Has(first.err, "Vulkan")) << "--opengl makes no Vulkan attempt\n" << first.err;
    EXPECT_FALSE(Has(first.err, "[Quillmoor] error")) << first.err;

    const fs::path settings = root_ / "home" / "user" / "Quillmoor" / "settings.json";
    ASSERT_TRUE(fs::exists(settings)) << first.err;
    // With exceptions turned off a damaged file parses to a discarded value, which is no object,
    // so the next check fails and shows the file's text.
    const nlohmann::json saved = nlohmann::json::parse(Slurp(settings), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << Slurp(settings);
    EXPECT_EQ(saved["graphics"]["preset"], "low") << saved.dump(2);

    Result second = Run({kLevel, "--opengl", "--timeout", "2"});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_TRUE(Has(second.err, "[Quillmoor] info  Graphics quality: low (saved settings)\n")) << second.err;
    EXPECT_FALSE(Has(second.err, "first run")) << second.err;
}

TEST_F(RendererChoiceRun, WithoutAVulkanDriverTheRunFallsBackOrEndsAsAsked) {
    // Both names point the Vulkan loader at a manifest that doesn't exist, so it finds no driver
    // even on a machine that has one. Newer loaders read VK_DRIVER_FILES, older ones only
    // VK_ICD_FILENAMES.
    const std::string no_vulkan = "VK_ICD_FILENAMES=" + Quote((root_ / "no_such_icd.json").string()) +
                                  " VK_DRIVER_FILES=" + Quote((root_ / "no_such_icd.json").string());
    Result fallback = Run({kLevel, "--timeout", "2"}, no_vulkan);
    EXPECT_EQ(fallback.code, 0) << fallback.err;
    EXPECT_TRUE(Has(fallback.err, "[Quillmoor] warn  Vulkan didn't start on this PC; drawing with OpenGL instead\n"))
        << fallback.err;
    EXPECT_TRUE(Has(fallback.err, "[Quillmoor] info  OpenGL 4.5 (Core Profile) Mesa ")) << fallback.err;
    // The run has to play on with OpenGL until its time is up, not just get through the start.
    EXPECT_TRUE(Has(fallback.err, "Timed out after 2 s")) << fallback.err;

    Result strict = Run({kLevel, "--vulkan", "--timeout", "2"}, no_vulkan);
    EXPECT_EQ(strict.code, 1) << strict.err;
    EXPECT_TRUE(Has(strict.err,
                    "[Quillmoor] error Can't start: The game couldn't start Vulkan on this PC's graphics card or "
                    "driver (it needs Vulkan 1.1 or newer). Updating the graphics driver may fix this, or start the "
                    "game with --opengl.\n"))
        << strict.err;
    EXPECT_FALSE(Has(strict.err, "drawing with OpenGL instead")) << strict.err;
    EXPECT_FALSE(Has(strict.err, "OpenGL 4.5")) << "no OpenGL attempt\n" << strict.err;
}

// A run that names no renderer draws with Vulkan when it starts; --vulkan is the same run that
// may not fall back.
TEST_F(RendererChoiceRun, ARunThatNamesNoRendererDrawsWithVulkan) {
    for (const char* renderer : {"", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        std::vector<std::string> args = {kLevel, "--timeout", "2"};
        // The empty name stands for no choice at all; pushed as it is, it would reach the game as
        // an empty argument.
        if (*renderer) args.push_back(renderer);
        Result r = Run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Has(r.err, "[Quillmoor] info  Vulkan 1.")) << r.err;
        // The bare word catches both the OpenGL start-up line and the fall-back warning.
        EXPECT_FALSE(Has(r.err, "OpenGL")) << "no OpenGL start and no fall-back\n" << r.err;
        EXPECT_FALSE(Has(r.err, "[Quillmoor] error")) << r.err;
    }
}

} // namespace
