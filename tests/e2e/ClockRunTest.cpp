// The level's clock and weather in real runs on OpenGL. The clock levels (tests/data/
// make_level_clock.py: a dark pillar on a light floor under the level's sun, the clock stopped
// at latitude 40 on day 172, seen from above its south side with east to the right): at 9:00 the
// sun stands in the east and the pillar's shadow falls on its west side, at 15:00 on its east
// side, and at 23:00 only the moon lights the floor. With the weather on, the "foggy" preset
// hides most of the red of a pillar 120 m away that "clear" shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Result;

namespace {

double Luma(const e2e::Picture& p, int x, int y) {
    const unsigned char* q = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
    return 0.2126 * q[0] + 0.7152 * q[1] + 0.0722 * q[2];
}

// The darkest floor pixel of each column in a band round the pillar's foot, on average, over the
// columns from x0 to x1 (in hundredths of the width).
double DarkestAcross(const e2e::Picture& p, int x0, int x1) {
    double sum = 0;
    int columns = 0;
    for (int x = p.w * x0 / 100; x < p.w * x1 / 100; ++x, ++columns) {
        double darkest = 255;
        for (int y = p.h * 40 / 100; y < p.h * 65 / 100; ++y) darkest = std::min(darkest, Luma(p, x, y));
        sum += darkest;
    }
    return sum / std::max(columns, 1);
}

// The floor's mean brightness nearest the camera.
double FloorBrightness(const e2e::Picture& p) {
    double sum = 0;
    int n = 0;
    for (int y = p.h * 80 / 100; y < p.h * 95 / 100; ++y)
        for (int x = p.w * 10 / 100; x < p.w * 90 / 100; ++x, ++n) sum += Luma(p, x, y);
    return sum / std::max(n, 1);
}

// How much red stands out of a colour: the red channel's excess over the other two's mean, as a
// share of the whole (0 for a grey).
double RedShare(double r, double g, double b) { return (r - (g + b) / 2.0) / std::max(1.0, r + g + b); }

class ClockRun : public e2e::WindowedTest {
protected:
    ClockRun() : WindowedTest("kx_clock_") {}

    e2e::Picture Shoot(const std::string& level) {
        const fs::path shot = root_ / (level + ".png");
        const Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/" + level + ".glb", "--opengl", "--size", "320",
                                      "180", "--frames", "20", "--screenshot", shot.string()},
                                     "", e2e::WindowedWait());
        EXPECT_EQ(r.code, 0) << r.err;
        if (const char* keep = std::getenv("KX_KEEP_SHOTS"))
            fs::copy_file(shot, fs::path(keep) / shot.filename(), fs::copy_options::overwrite_existing);
        return e2e::LoadPicture(shot.string());
    }
};

TEST_F(ClockRun, TheSunCrossesTheSkyAndTheMoonLightsTheNight) {
    const e2e::Picture morning = Shoot("clock_9"), noon = Shoot("clock_12"), afternoon = Shoot("clock_15"),
                       night = Shoot("clock_23");
    for (const e2e::Picture* p : {&morning, &noon, &afternoon, &night}) ASSERT_EQ(p->w, 320);
    // West is to the left of the pillar, east to its right.
    const double morningWest = DarkestAcross(morning, 25, 46), morningEast = DarkestAcross(morning, 54, 75);
    const double afternoonWest = DarkestAcross(afternoon, 25, 46), afternoonEast = DarkestAcross(afternoon, 54, 75);
    EXPECT_LT(morningWest, 0.9 * morningEast) << "9:00: the shadow falls west";
    EXPECT_LT(afternoonEast, 0.9 * afternoonWest) << "15:00: the shadow falls east";
    EXPECT_GT(FloorBrightness(noon), 100.0) << "the midday floor is lit";
    EXPECT_LE(FloorBrightness(night), 0.6 * FloorBrightness(noon)) << "23:00: moonlight only";
}

TEST_F(ClockRun, FogHidesTheFarPillarsRed) {
    const e2e::Picture clear = Shoot("clock_clear"), foggy = Shoot("clock_foggy");
    ASSERT_EQ(clear.w, 320);
    ASSERT_EQ(foggy.w, clear.w);
    int pillar = 0;
    double c[3] = {0, 0, 0}, f[3] = {0, 0, 0};
    for (size_t i = 0; i < clear.rgb.size(); i += 3) {
        const unsigned char* p = &clear.rgb[i];
        if (!(p[0] > p[1] + 40 && p[0] > p[2] + 40)) continue;
        ++pillar;
        for (int k = 0; k < 3; ++k) c[k] += clear.rgb[i + k], f[k] += foggy.rgb[i + k];
    }
    ASSERT_GT(pillar, 100) << "a 10 m by 30 m pillar 120 m away";
    const double before = RedShare(c[0], c[1], c[2]), after = RedShare(f[0], f[1], f[2]);
    EXPECT_GT(before, 0.1);
    EXPECT_LE(after, 0.35 * before) << before << " " << after;
}

} // namespace
