// Vulkan runs of the real engine on lavapipe under the validation layers: screenshot runs on the
// full device, with lean shading off and single-target MSAA; a pipeline that can't be made falls
// back to OpenGL or ends a --vulkan run; a grading table of the wrong size and a screenshot that
// can't be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Process.h"
#include "StbImage.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

const std::string kTower = std::string(KX_TEST_DATA_DIR) + "/tower.glb";
const std::string kTowerLut = std::string(KX_TEST_DATA_DIR) + "/tower_lut/tower_lut.glb";

class VulkanRun : public e2e::WindowedTest {
protected:
    VulkanRun() : WindowedTest("kx_vkrun_") {}

    Result Run(const std::vector<std::string>& args, const std::string& env = "") {
        return RunWindowed(args, "KX_VK_VALIDATION=1 " + env, 240);
    }

    // A broken copy of one shader in a folder KX_SHADER_DIR names.
    std::string BrokenShaderDir(const std::string& name) {
        const fs::path dir = root_ / ("broken_" + name);
        fs::create_directories(dir);
        std::ofstream(dir / name) << "#version 460\nvoid main() { this does not compile }\n";
        return "KX_SHADER_DIR=" + e2e::Quote(dir.string());
    }
};

TEST_F(VulkanRun, ScreenshotRunsPresentVulkanFramesOnEveryShadingPath) {
    struct Case {
        const char* env;
        const char* line;   // a line the path logs
    };
    const Case cases[] = {
        {"", "[Quillmoor] info  Vulkan: "},
        {"KX_LEAN=0", "[Quillmoor] info  Vulkan: virtual geometry by mesh shaders (VK_EXT_mesh_shader)\n"},
        {"KX_SINGLE_TARGET=1 KX_MSAA=4", "[Quillmoor] info  Vulkan: 4x MSAA in the scene pass\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        const fs::path out = root_ / "out.png";
        fs::remove(out);
        Result r = Run({kTower, "--vulkan", "--size", "640", "360", "--screenshot", out.string(), "--frames", "5"}, c.env);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Has(r.err, "[Quillmoor] info  Saved screenshot " + out.string() + "\n")) << r.err;
        EXPECT_TRUE(Has(r.err, c.line)) << r.err;
        EXPECT_TRUE(Has(r.err, "[Quillmoor] info  Vulkan validation on")) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        EXPECT_FALSE(Has(r.err, "OpenGL")) << "Vulkan drew the frames\n" << r.err;
        int w = 0, h = 0, n = 0;
        ASSERT_TRUE(stbi_info(out.string().c_str(), &w, &h, &n)) << r.err;
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 360);
        EXPECT_EQ(n, 3);
    }
}

TEST_F(VulkanRun, APipelineThatCantBeMadeFallsBackToOpenGlOrEndsAVulkanRun) {
    const fs::path out = root_ / "fallback.png";
    Result fallback = Run({kTower, "--size", "640", "360", "--screenshot", out.string(), "--frames", "3"},
                          BrokenShaderDir("vk_tonemap.frag"));
    EXPECT_EQ(fallback.code, 0) << fallback.err;
    const size_t missing = fallback.err.find("[Quillmoor] error Vulkan: one of the renderer's pipelines couldn't be made\n");
    const size_t warned = fallback.err.find("[Quillmoor] warn  Vulkan didn't start on this PC; drawing with OpenGL instead\n");
    const size_t saved = fallback.err.find("[Quillmoor] info  Saved screenshot " + out.string());
    ASSERT_NE(missing, std::string::npos) << fallback.err;
    ASSERT_NE(warned, std::string::npos) << fallback.err;
    ASSERT_NE(saved, std::string::npos) << fallback.err;
    EXPECT_LT(missing, warned);
    EXPECT_LT(warned, saved);
    EXPECT_TRUE(Has(fallback.err, "[Quillmoor] info  OpenGL 4.5 (Core Profile) Mesa ")) << fallback.err;
    EXPECT_TRUE(fs::exists(out));

    Result strict = Run({kTower, "--vulkan", "--screenshot", (root_ / "none.png").string(), "--frames", "3"},
                        BrokenShaderDir("vk_mesh.frag"));
    EXPECT_EQ(strict.code, 1) << strict.err;
    EXPECT_TRUE(Has(strict.err, "[Quillmoor] error Vulkan: a mesh or sprite pipeline couldn't be made\n")) << strict.err;
    EXPECT_FALSE(Has(strict.err, "drawing with OpenGL instead")) << strict.err;
    EXPECT_FALSE(fs::exists(root_ / "none.png"));
}

TEST_F(VulkanRun, AGradingTableOfTheWrongSizeIsRefusedAndAnUnwritableShotFailsTheRun) {
    // The level names grade.png beside it: 256 x 256, not a strip.
    const fs::path out = root_ / "graded.png";
    Result graded = Run({kTowerLut, "--vulkan", "--size", "320", "180", "--screenshot", out.string(), "--frames", "3"});
    EXPECT_EQ(graded.code, 0) << graded.err;
    EXPECT_TRUE(Has(graded.err, "[Quillmoor] warn  Colour grading LUT ")) << graded.err;
    EXPECT_TRUE(Has(graded.err, "grade.png must be a 256x16 strip\n")) << graded.err;
    EXPECT_TRUE(fs::exists(out));

    const std::string nowhere = (root_ / "no" / "such" / "folder" / "out.png").string();
    Result unwritable = Run({kTower, "--vulkan", "--size", "320", "180", "--screenshot", nowhere, "--frames", "3"});
    EXPECT_EQ(unwritable.code, 2) << unwritable.err;
    EXPECT_TRUE(Has(unwritable.err, "[Quillmoor] error Could not write " + nowhere + "\n")) << unwritable.err;
    EXPECT_FALSE(Has(unwritable.err, "Saved screenshot")) << unwritable.err;
}

} // namespace
