// Grading in the scene pass in real runs: KX_FAKE_STEREO draws a headset's two eyes on a
// single-target Vulkan device (make_level_grading.py's level, with the level's own saturation,
// contrast, vignette and exposure), and the eyes the scene pass grades look as the tonemapper
// grades them, each eye at a time and both in one multiview pass, under the validation layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Process.h"
#include "Pictures.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

const std::string kGrading = std::string(KX_TEST_DATA_DIR) + "/grading.glb";

// The pixel at fractions of the picture's width and height.
std::array<int, 3> At(const e2e::Picture& p, double fx, double fy) {
    const size_t i = (size_t(fy * p.h) * size_t(p.w) + size_t(fx * p.w)) * 3;
    return {p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]};
}

class GradingRun : public e2e::WindowedTest {
protected:
    GradingRun() : WindowedTest("kx_grading_") {}
    e2e::Picture Take(const std::string& env, std::string& log) {
        const fs::path out = root_ / "shot.png";
        fs::remove(out);
        Result r = RunWindowed({kGrading, "--vulkan", "--size", "640", "360", "--frames", "5", "--screenshot",
                                out.string()},
                               "KX_VK_VALIDATION=1 KX_SINGLE_TARGET=1 KX_FAKE_STEREO=1 " + env, e2e::ValidatedWait());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
        log = r.err;
        return e2e::LoadPicture(out.string());
    }
};

int WorstDifference(const e2e::Picture& a, const e2e::Picture& b) {
    int worst = 0;
    for (size_t i = 0; i < a.rgb.size() && i < b.rgb.size(); ++i) worst = std::max(worst, std::abs(a.rgb[i] - b.rgb[i]));
    return worst;
}

TEST_F(GradingRun, EyesGradedInTheScenePassLookAsTheTonemapperGradesThem) {
    std::string log;
    const e2e::Picture tonemapped = Take("KX_GRADE_IN_PASS=0 KX_MULTIVIEW=0", log);
    EXPECT_FALSE(Has(log, "Vulkan: graded in the scene pass")) << log;
    ASSERT_GT(tonemapped.w, 0);
    struct Case {
        const char* env;
        const char* built;
    };
    for (const Case& c : {Case{"KX_MULTIVIEW=0", "Vulkan: graded in the scene pass (an eye; its pipelines took "},
                          Case{"", "Vulkan: graded in the scene pass (both eyes; its pipelines took "}}) {
        SCOPED_TRACE(c.env);
        const e2e::Picture graded = Take(c.env, log);
        ASSERT_EQ(graded.rgb.size(), tonemapped.rgb.size());
        const size_t at = log.find(c.built);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(c.built, at + 1), std::string::npos) << "built once";
        EXPECT_LE(WorstDifference(graded, tonemapped), 2);
        // Each eye (the left half, then the right) shows the red, green and blue boxes the level
        // holds, left to right, with the vignette darkening the corners.
        // (The eyes' fields lean outwards, so the boxes sit left of each half's middle.)
        for (const double eye : {0.24, 0.62}) {
            const auto red = At(graded, eye, 0.42), green = At(graded, eye + 0.07, 0.42),
                       blue = At(graded, eye + 0.14, 0.42);
            EXPECT_GT(red[0], red[1] + 60) << "red box";
            EXPECT_GT(green[1], green[0] + 40) << "green box";
            EXPECT_GT(blue[2], blue[0] + 60) << "blue box";
            const auto middle = At(graded, eye + 0.07, 0.8), corner = At(graded, eye < 0.5 ? 0.01 : 0.51, 0.99);
            EXPECT_LT(corner[0] + corner[1] + corner[2], middle[0] + middle[1] + middle[2]) << "vignette";
        }
    }
}

} // namespace
