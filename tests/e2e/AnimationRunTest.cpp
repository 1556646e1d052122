// Clips playing in the real engine: Blender-made levels (tests/data/make_level_anim.py) shot from
// straight above after 30 and 90 frames of 1/60 s, and the cubes' places in the pictures read
// against the level's two markers at x = 0 and x = 4.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "Process.h"

namespace fs = std::filesystem;

namespace {

// The levels: the fixtures beside the tests, or a fresh export named by KX_ANIM_LEVEL_DIR.
std::string LevelDir() {
    const char* dir = std::getenv("KX_ANIM_LEVEL_DIR");
    return dir && *dir ? dir : std::string(KX_TEST_DATA_DIR) + "/anim";
}

struct Rgb {
    int r, g, b;
};
using ColourTest = std::function<bool(const Rgb&)>;

// A picture and where the pixels of a colour lie in it.
class Picture {
public:
    explicit Picture(const fs::path& file) {
        stbi_uc* px = stbi_load(file.string().c_str(), &w_, &h_, &n_, 3);
        if (!px) return;
        pixels_.assign(px, px + static_cast<size_t>(w_) * h_ * 3);
        stbi_image_free(px);
    }
    bool Loaded() const { return !pixels_.empty(); }

    // The mean x of the pixels of that colour with x in [from, to); -1 when there are fewer than 20.
    double MeanX(const ColourTest& is, int from = 0, int to = 1 << 30) const {
        double sum = 0.0;
        int count = 0;
        for (int y = 0; y < h_; ++y)
            for (int x = std::max(from, 0); x < std::min(to, w_); ++x) {
                const size_t i = (static_cast<size_t>(y) * w_ + x) * 3;
                if (!is({pixels_[i], pixels_[i + 1], pixels_[i + 2]})) continue;
                sum += x;
                ++count;
            }
        return count < 20 ? -1.0 : sum / count;
    }
    int Width() const { return w_; }

private:
    int w_ = 0, h_ = 0, n_ = 0;
    std::vector<unsigned char> pixels_;
};

const ColourTest kRed = [](const Rgb& c) { return c.r > c.g + 40 && c.r > c.b + 40; };
const ColourTest kGreen = [](const Rgb& c) { return c.g > c.r + 40 && c.g > c.b + 40; };
const ColourTest kBlue = [](const Rgb& c) { return c.b > c.r + 40 && c.b > c.g + 30; };
const ColourTest kYellow = [](const Rgb& c) { return c.r > c.b + 40 && c.g > c.b + 40; };

class AnimationRun : public e2e::ScratchTest {
protected:
    AnimationRun() : ScratchTest("kx_anim_") {}

    void SetUp() override {
        if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
        ScratchTest::SetUp();
    }

    // The level shot from 8 m above x = 2 after `frames` frames; the world x of each colour's
    // cube, measured against the markers. Fails the test when the run or the picture fails.
    std::vector<double> Shoot(const std::string& level, int frames, const std::vector<ColourTest>& cubes) {
        const fs::path out = root_ / ("shot" + std::to_string(frames) + ".png");
        e2e::RunOptions o;
        o.display = true;
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.seconds = e2e::WindowedWait();
        const e2e::Result r =
            RunProcess(e2e::Bin(), {LevelDir() + "/" + level, "--opengl", "--size", "640", "360", "--camera", "2", "0",
                                    "8", "90", "-89", "--screenshot", out.string(), "--frames", std::to_string(frames)},
                       o);
        EXPECT_EQ(r.code, 0) << r.err;
        Picture picture(out);
        EXPECT_TRUE(picture.Loaded()) << r.err;
        if (!picture.Loaded()) return {};
        const int middle = picture.Width() / 2 - 40;  // between the markers
        const double marker0 = picture.MeanX(kBlue, 0, middle), marker4 = picture.MeanX(kBlue, middle);
        EXPECT_GT(marker0, 0.0) << "the marker at x = 0 shows";
        EXPECT_GT(marker4, marker0) << "the marker at x = 4 shows right of it";
        std::vector<double> xs;
        for (const ColourTest& cube : cubes) {
            const double px = picture.MeanX(cube);
            EXPECT_GT(px, 0.0) << "a cube shows";
            xs.push_back(4.0 * (px - marker0) / (marker4 - marker0));
        }
        return xs;
    }
};

constexpr double kTolerance = 0.15;  // metres; a cube is 0.5 m wide

TEST_F(AnimationRun, AutoplayMovesTheLinearCubeAndStepsTheStepCube) {
    struct Case {
        int frames;
        double slider;   // 0.5 + 1.5 m/s
        double stepper;  // keys at 0, 2 and 4 m, one second apart
    } cases[] = {{30, 1.25, 0.0}, {90, 2.75, 2.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        const std::vector<double> xs = Shoot("anim_autoplay.glb", c.frames, {kRed, kGreen});
        ASSERT_EQ(xs.size(), 2u);
        EXPECT_NEAR(xs[0], c.slider, kTolerance);
        EXPECT_NEAR(xs[1], c.stepper, kTolerance);
    }
}

TEST_F(AnimationRun, WithoutAutoplayOnlyTheCharactersIdlePlays) {
    struct Case {
        int frames;
        double body;  // the idle clip moves it 1 m/s from x = 0
    } cases[] = {{30, 0.5}, {90, 1.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        const std::vector<double> xs = Shoot("anim_idle.glb", c.frames, {kYellow, kGreen});
        ASSERT_EQ(xs.size(), 2u);
        EXPECT_NEAR(xs[0], c.body, kTolerance);
        EXPECT_NEAR(xs[1], 2.0, kTolerance) << "the clip nobody started leaves its cube at rest";
    }
}

} // namespace
