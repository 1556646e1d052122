// The level's clock and weather in real runs on OpenGL. The clock levels (tests/data/
// make_level_clock.py: a dark pillar on a light floor under the level's sun, the clock stopped
// at latitude 40 on day 172, seen from above its south side with east to the right): at 9:00 the
// sun stands in the east and the pillar's shadow falls on its west side, at 15:00 on its east
// side, and at 23:00 only the moon lights the floor. The 15:00 picture is the one drawn with the
// clock off and the sun placed by hand where the clock's sun formula puts it. With the weather
// on, the "foggy" preset hides most of the red of a pillar 120 m away that "clear" shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The three numbers of the log line "lua: NAME  x  y  z" (empty when it has none).
std::vector<double> LoggedVector(const std::string& log, const std::string& name) {
    const std::string key = "lua: " + name + "  ";
    const size_t at = log.find(key);
    if (at == std::string::npos) return {};
    std::istringstream line(log.substr(at + key.size(), log.find('\n', at) - at - key.size()));
    double x = 0, y = 0, z = 0;
    if (!(line >> x >> y >> z)) return {};
    return {x, y, z};
}

// The level with its clock off, the clock's fields set for 15:00 (it stays off), and the sun
// placed by hand once: the lamp turned to shine along the direction the clock's formula gives for
// that hour, and the physical sky the clock would switch on switched on.
constexpr const char* kSunByHand = R"(local frame = 0
function on_update(dt)
    frame = frame + 1
    if frame ~= 1 then return end
    time_of_day.set{on = false, hour = 15, latitude = 40, day_of_year = 172, north = 0}
    local clock = time_of_day.get()
    local sun = clock.sun
    print('sun', sun.x, sun.y, sun.z)
    print('clock on', tostring(clock.on))
    set_sky{physical = true}
    local lamp = find('Sun')
    local at = lamp.position
    print('turned', tostring(lamp:look_at(vec3(at.x - sun.x, at.y - sun.y, at.z - sun.z))))
end
)";

// Where the sun stands at 15:00 on day 172 at latitude 40, worked out here from the textbook
// formulas: its elevation and its azimuth (degrees from north through east), in double precision.
struct SkyPlace {
    double elevation, azimuth;
};
SkyPlace AfternoonSun() {
    const double rad = std::acos(-1.0) / 180.0;
    const double declination = -23.44 * rad * std::cos(2.0 * std::acos(-1.0) * (172 + 10) / 365.0);
    const double latitude = 40.0 * rad, hour_angle = 45.0 * rad;
    const double up = std::sin(latitude) * std::sin(declination) +
                      std::cos(latitude) * std::cos(declination) * std::cos(hour_angle);
    const double east = -std::sin(hour_angle) * std::cos(declination);
    const double north = std::cos(latitude) * std::sin(declination) -
                         std::sin(latitude) * std::cos(hour_angle) * std::cos(declination);
    return {std::asin(up) / rad, std::atan2(east, north) / rad};
}

class ClockRun : public e2e::WindowedTest {
protected:
    ClockRun() : WindowedTest("kx_clock_") {}

    // A picture of `level` at 320 x 180 after 20 frames, saved as `name`.png; with a script, the
    // run's log goes to `log`.
    e2e::Picture Shoot(const std::string& level, const std::string& name = "", const std::string& script = "",
                       std::string* log = nullptr) {
        const fs::path shot = root_ / ((name.empty() ? level : name) + ".png");
        std::vector<std::string> args = {std::string(KX_TEST_DATA_DIR) + "/" + level + ".glb", "--opengl", "--size", "320",
                                         "180", "--frames", "20", "--screenshot", shot.string()};
        if (!script.empty()) {
            const fs::path file = root_ / (name + ".lua");
            std::ofstream(file) << script;
            args.insert(args.end(), {"--script", file.string()});
        }
        const Result r = RunWindowed(args, "", e2e::WindowedWait());
        EXPECT_EQ(r.code, 0) << r.err;
        if (log) *log = r.err;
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

// The clock's 15:00 picture against the reference: the same level with the clock off and its sun
// placed by hand along the direction the clock's sun formula gives for 15:00 (read from the
// script API, and checked here against the textbook sun). The clock steers the lamp, keeps its
// colour and strength in full daylight and switches the physical sky on; the reference does the
// same by hand, so the whole pictures match, the shadow band round the pillar's foot most of all.
TEST_F(ClockRun, TheAfternoonShadowFallsAsWithTheSunPlacedByHand) {
    std::string log;
    const e2e::Picture byHand = Shoot("clock_off", "clock_15_by_hand", kSunByHand, &log);
    const e2e::Picture byClock = Shoot("clock_15");
    ASSERT_EQ(byHand.w, 320) << log;
    ASSERT_EQ(byClock.w, byHand.w);
    ASSERT_EQ(byClock.h, byHand.h);
    EXPECT_NE(log.find("lua: clock on  false"), std::string::npos) << "the reference runs with the clock off\n" << log;
    EXPECT_NE(log.find("lua: turned  true"), std::string::npos) << log;
    // The direction the lamp was turned to (script axes: x east, y north, z up) is the sun's.
    const std::vector<double> sun = LoggedVector(log, "sun");
    ASSERT_EQ(sun.size(), 3u) << log;
    const double rad = std::acos(-1.0) / 180.0;
    const SkyPlace expected = AfternoonSun();
    EXPECT_NEAR(std::asin(sun[2]) / rad, expected.elevation, 0.2);
    EXPECT_NEAR(std::atan2(sun[0], sun[1]) / rad, expected.azimuth, 0.2);
    EXPECT_LT(sun[0], -0.5) << "the afternoon sun stands in the west";
    // The reference itself shows the afternoon's shadow east of the pillar.
    EXPECT_LT(DarkestAcross(byHand, 54, 75), 0.9 * DarkestAcross(byHand, 25, 46)) << "by hand: the shadow falls east";
    // The shadow band (the rows and columns DarkestAcross reads), then the whole picture. The 9:00
    // picture differs from the reference by about 10 in the band and 1.5 over the whole; a
    // reference without the physical sky, by about 13 over the whole.
    const int x0 = byHand.w * 25 / 100, x1 = byHand.w * 75 / 100, y0 = byHand.h * 40 / 100, y1 = byHand.h * 65 / 100;
    EXPECT_LT(e2e::MeanDifference(byClock, byHand, x0, x1, y0, y1), 1.0) << "the shadow as the hand-placed sun casts it";
    EXPECT_LT(e2e::MeanDifference(byClock, byHand), 0.5) << "the same sky and light";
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
