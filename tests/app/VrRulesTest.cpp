// The VR frame's rules without a session: the panel's hit test, late frames and the timing
// report, and the desktop mirror's crop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/Application.h"
#include "app/VrRules.h"

namespace kx {
namespace {

// The panel 1.4 m ahead along -Z facing the player (+Z towards them), 1.2 m wide, 0.675 m high.
const glm::vec3 kCentre(0.0f, 1.5f, -1.4f);
// glm's constructor takes w first, so this is the identity: the panel's own axes lie along the
// world's.
const glm::quat kFacing(1.0f, 0.0f, 0.0f, 0.0f);

struct RayCase {
    const char* name;
    glm::vec3 origin;
    glm::vec3 direction;
    bool hit;
    glm::vec2 pixel;
};
// googletest finds this through the argument's namespace, so it has to stay beside RayCase; a
// failing case is then printed by name instead of as raw bytes.
void PrintTo(const RayCase& c, std::ostream* os) { *os << c.name; }

class PanelRay : public testing::TestWithParam<RayCase> {};

TEST_P(PanelRay, HitsGiveThePixelFromTheTopLeftCorner) {
    const RayCase& c = GetParam();
    glm::vec2 pixel(-1.0f);
    // The panel's height isn't passed: it follows from the width and the picture's shape, 1.2 *
    // 720 / 1280 = 0.675 m.
    const bool hit = PanelRayHit(c.origin, c.direction, kCentre, kFacing, 1.2f, {1280, 720}, pixel);
    ASSERT_EQ(hit, c.hit);
    if (!c.hit) return;
    EXPECT_NEAR(pixel.x, c.pixel.x, 0.05f);
    EXPECT_NEAR(pixel.y, c.pixel.y, 0.05f);
}

const float kNan = std::numeric_limits<float>::quiet_NaN();

// In the cases that hit, the ray runs straight ahead, so the origin's x and y are those of the hit
// point. LowerRight is 0.3 m right of the centre and 0.16875 m below it: 0.5 + 0.3 / 1.2 = 0.75 of
// 1280 is 960, and 0.5 + 0.16875 / 0.675 = 0.75 of 720 is 540.
INSTANTIATE_TEST_SUITE_P(
    Cases, PanelRay,
    testing::Values(RayCase{"Centre", {0.0f, 1.5f, 0.0f}, {0.0f, 0.0f, -1.0f}, true, {640.0f, 360.0f}},
                    RayCase{"LeftEdgeCounts", {-0.6f, 1.5f, 0.0f}, {0.0f, 0.0f, -1.0f}, true, {0.0f, 360.0f}},
                    RayCase{"TopEdgeCounts", {0.0f, 1.8375f, 0.0f}, {0.0f, 0.0f, -1.0f}, true, {640.0f, 0.0f}},
                    RayCase{"LowerRight", {0.3f, 1.33125f, 0.0f}, {0.0f, 0.0f, -1.0f}, true, {960.0f, 540.0f}},
                    RayCase{"JustOutside", {0.61f, 1.5f, 0.0f}, {0.0f, 0.0f, -1.0f}, false, {}},
                    RayCase{"Parallel", {0.0f, 1.5f, 0.0f}, {1.0f, 0.0f, 0.0f}, false, {}},
                    RayCase{"PanelBehind", {0.0f, 1.5f, 0.0f}, {0.0f, 0.0f, 1.0f}, false, {}},
                    RayCase{"DirectionNotFinite", {0.0f, 1.5f, 0.0f}, {kNan, 0.0f, -1.0f}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PanelRay, ATurnedPanelIsHitInItsOwnFrame) {
    // Turned a quarter to the left about y: its front faces +X, so a ray along -X meets it.
    const glm::quat turned = glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    glm::vec2 pixel;
    // The ray meets the panel's plane at x = 0, z = 0.3, at the centre's height, so the expected
    // pixel is 0.5 - 0.3 / 1.2 = 0.25 of 1280 across and half of 720 down.
    ASSERT_TRUE(PanelRayHit({2.0f, 1.5f, 0.3f}, {-1.0f, 0.0f, 0.0f}, {0.0f, 1.5f, 0.0f}, turned, 1.2f, {1280, 720}, pixel));
    // Local x is the world's -z there: z = 0.3 is 0.3 m to the panel's left.
    EXPECT_NEAR(pixel.x, 320.0f, 0.05f);
    EXPECT_NEAR(pixel.y, 360.0f, 0.05f);
}

TEST(VrFrameTiming, AFrameIsLateAboveOnePointTwoPeriods) {
    const double period = 1.0 / 90.0;
    // 1.2 periods at 90 Hz are 13.33 ms, so the two times lie just either side of the limit.
    EXPECT_TRUE(VrFrameLate(0.0134, period));
    EXPECT_FALSE(VrFrameLate(0.0133, period));
}

struct ReportCase {
    const char* name;
    int late;
    const char* ending;
};
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class VrTimingReport : public testing::TestWithParam<ReportCase> {};

// 900 frames that add up to just over 10 s: the report comes with the last one.
TEST_P(VrTimingReport, ComesAfterTenSecondsWithTheAdviceOnlyPastATenth) {
    const ReportCase& c = GetParam();
    Application app;
    const float period = 1.0f / 90.0f;
    const double lateTime = 0.0134;
    // The on-time frames share what the late ones leave of 10.005 s: with 100 late, (10.005 -
    // 1.34) / 800 = 10.83 ms, under the limit of 13.33 ms. One frame before the end the sum is
    // about 9.994 s, so the report isn't due until frame 900.
    const double onTime = (10.005 - c.late * lateTime) / (900 - c.late);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 900; ++i) {
        app.xr_play.ReportVrTiming(float(i < c.late ? lateTime : onTime), period);
        if (i == 898) {
            EXPECT_EQ(app.xr_play.vr_timing.frames, 899);
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // The newline right after the ending makes the case without advice fail if more text follows.
    const std::string line = std::string("VR: 11.1 ms a frame on average (the headset wants 11.1 at 90 Hz), worst 13.4; ") +
                             std::to_string(c.late) + " of 900 frames late; physics 0.00 ms a frame on the CPU" + c.ending +
                             "\n";
    EXPECT_NE(log.find("[Quillmoor] info  " + line), std::string::npos) << log;
    EXPECT_EQ(app.xr_play.vr_timing.frames, 0);  // cleared after the report
}

// 100 of 900 is 11.1 %, past a tenth; 90 is exactly a tenth and gets no advice.
INSTANTIATE_TEST_SUITE_P(
    Cases, VrTimingReport,
    testing::Values(ReportCase{"HundredLate", 100, ": try --vr-graphics light, a lower --vr-scale or the Low preset"},
                    ReportCase{"NinetyLate", 90, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VrTimingReport, AnUnusablePeriodLeavesTheReportOff) {
    Application app;
    for (float period : {0.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        testing::internal::CaptureStderr();
        // 2000 frames of 0.02 s are 40 s, long past the ten after which a report would be due.
        for (int i = 0; i < 2000; ++i) app.xr_play.ReportVrTiming(0.02f, period);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("frames late"), std::string::npos) << period;
        EXPECT_EQ(app.xr_play.vr_timing.frames, 0) << period;
    }
}

struct CropCase {
    const char* name;
    int eyeWidth, eyeHeight, windowWidth, windowHeight;
    CropRect crop;
};
void PrintTo(const CropCase& c, std::ostream* os) { *os << c.name; }

class MirrorCropping : public testing::TestWithParam<CropCase> {};

TEST_P(MirrorCropping, CutsTheWiderSideEquallyAtBothEnds) {
    const CropCase& c = GetParam();
    const CropRect r = MirrorCrop(c.eyeWidth, c.eyeHeight, c.windowWidth, c.windowHeight);
    EXPECT_EQ(r.x, c.crop.x);
    EXPECT_EQ(r.y, c.crop.y);
    EXPECT_EQ(r.width, c.crop.width);
    EXPECT_EQ(r.height, c.crop.height);
}

// A 1920 x 1080 window needs 2000 * 1080 / 1920 = 1125 rows of the square eye; half of the 875
// left over, rounded down, puts the start at 437. The wide eye keeps 800 of its 1600 columns, from
// 400 on.
INSTANTIATE_TEST_SUITE_P(Cases, MirrorCropping,
                         testing::Values(CropCase{"SquareEyeOnAWideWindow", 2000, 2000, 1920, 1080, {0, 437, 2000, 1125}},
                                         CropCase{"WideEyeOnASquareWindow", 1600, 800, 600, 600, {400, 0, 800, 800}},
                                         CropCase{"SameShape", 1280, 720, 640, 360, {0, 0, 1280, 720}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kx
