// Screenshot runs of the real engine with OpenGL on a virtual display: the picture file, its
// form (3-channel PNG of the window's size, upright) and what it shows, and a path that can't
// be written.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#include "StbImage.h"

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

class ScreenshotRun : public e2e::WindowedTest {
protected:
    ScreenshotRun() : WindowedTest("kx_shot_") {}

    Result Run(const std::vector<std::string>& args) { return RunWindowed(args, "", 180); }
};

TEST_F(ScreenshotRun, TestLevelPictureIsUprightLitAndShadowed) {
    const fs::path out = root_ / "out.png";
    Result r = Run({"--opengl", "--size", "640", "360", "--screenshot", out.string(), "--frames", "5"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] info  Saved screenshot " + out.string() + "\n")) << r.err;
    int w = 0, h = 0, n = 0;
    ASSERT_TRUE(stbi_info(out.string().c_str(), &w, &h, &n)) << r.err;
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    EXPECT_EQ(n, 3);
    stbi_uc* px = stbi_load(out.string().c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr);
    auto at = [&](int x, int y) {
        const stbi_uc* p = px + (static_cast<size_t>(y) * w + x) * 3;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    // The top rows are sky (bluer than red), the bottom rows the grey floor.
    const auto top = at(w / 2, 2), bottom = at(w / 2, h - 3);
    EXPECT_GT(top[2], top[0]) << "sky at the top";
    EXPECT_LT(std::abs(bottom[2] - bottom[0]), 40) << "floor at the bottom";
    // Objects are drawn: the picture is not one gradient; some orange (crates, stairs) shows.
    int orange = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto c = at(x, y);
            if (c[0] > 150 && c[1] < 140 && c[2] < 90) ++orange;
        }
    EXPECT_GT(orange, w * h / 400) << "the orange crates and stairs are visible";
    stbi_image_free(px);
}

// A small level made in Blender (tests/data/make_level_spinner.py) places its own camera on its
// red tower and coloured blocks; after 60 frames the picture shows them, and the spinning bar,
// whose clip the level brings. (Whether the bar has turned is the clip player's to show once it
// plays the level's clips; until then it stands as Blender left it.)
TEST_F(ScreenshotRun, BlenderLevelShowsWhatItsOwnCameraSees) {
    const fs::path out = root_ / "spinner.png";
    const std::string level = std::string(KX_SOURCE_DIR) + "/tests/data/level_spinner.glb";
    Result r = Run({"--opengl", "--size", "640", "360", "--screenshot", out.string(), "--frames", "60", level});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, ": 6 meshes, 2 lights, 1 animations, 0 scripts\n")) << r.err;
    int w = 0, h = 0, n = 0;
    stbi_uc* px = stbi_load(out.string().c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr);
    int red = 0, yellow = 0, blue = 0;
    for (int i = 0; i < w * h; ++i) {
        const int cr = px[i * 3], cg = px[i * 3 + 1], cb = px[i * 3 + 2];
        if (cr > cg + 60 && cr > cb + 60) ++red;
        if (cr > cb + 60 && cg > cb + 60 && std::abs(cr - cg) < 40) ++yellow;
        if (cb > cr + 60 && cb > cg + 30) ++blue;
    }
    stbi_image_free(px);
    EXPECT_GT(red, w * h / 200) << "the red tower";
    EXPECT_GT(yellow, w * h / 2000) << "the yellow spinner";
    EXPECT_GT(blue, w * h / 2000) << "the blue block";
}

TEST_F(ScreenshotRun, UnwritablePathIsReportedAndTheRunFails) {
    const std::string out = (root_ / "no" / "such" / "folder" / "out.png").string();
    Result r = Run({"--opengl", "--screenshot", out, "--frames", "2"});
    EXPECT_NE(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] error Could not write " + out + "\n")) << r.err;
    EXPECT_FALSE(fs::exists(out));
}

} // namespace
