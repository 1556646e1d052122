// Sound captions: their queue (the shortest time, refreshing, the fifth pushing out the first,
// counting down while not drawn), where they and their arrows are drawn, and speakers' colours.
#include <gtest/gtest.h>

#include <imgui.h>

#include <cmath>
#include <string>

#include "scene/Camera.h"
#include "ui/AccessibilitySettings.h"
#include "ui/Captions.h"
#include "ui/Interface.h"
#include "ui/UiFonts.h"

namespace kx {
namespace {

// Angles here are in radians: 0 is ahead, a quarter turn to the right is kPi / 2, and straight
// behind is kPi of either sign.
constexpr float kPi = 3.14159265358979f;

// One queue is carried through the whole test, so each step depends on the times and order left by
// the one before.
TEST(Captions, TheQueueKeepsFourAndRefreshesByText) {
    Captions c;
    c.Show("[Steps]", std::nullopt, 0.1f);
    ASSERT_EQ(c.items.size(), 1u);
    EXPECT_FLOAT_EQ(c.items[0].time_left, 0.5f) << "0.1 s is kept 0.5 s";
    EXPECT_EQ(c.items[0].color, Captions::kDefaultColor);

    c.Show("[Thunder]", std::nullopt, 3.0f, Rgba{1, 0, 0, 1});
    // After one second [Steps], raised to 0.5 s, is gone, and [Thunder] has 2 of its 3 seconds
    // left.
    c.Update(1.0f);
    EXPECT_EQ(c.items.size(), 1u) << "[Steps] ran out";
    // The text alone decides that this is the same caption. Time and position are taken from the
    // new call, but the green passed here is ignored.
    c.Show("[Thunder]", glm::vec3(1, 3, -2), 3.0f, Rgba{0, 1, 0, 1});
    ASSERT_EQ(c.items.size(), 1u) << "one [Thunder]";
    EXPECT_FLOAT_EQ(c.items[0].time_left, 3.0f) << "its time restarts";
    EXPECT_TRUE(c.items[0].positional) << "it takes the position";
    EXPECT_EQ(c.items[0].color, (Rgba{1, 0, 0, 1})) << "its colour stays";

    // With [Thunder] still queued these make five, one over the limit of four, so the entry at the
    // front goes.
    for (const char* text : {"[a]", "[b]", "[c]", "[d]"}) c.Show(text, std::nullopt, 2.0f);
    ASSERT_EQ(c.items.size(), 4u);
    EXPECT_EQ(c.items.front().text, "[a]") << "the fifth pushed out the oldest";

    EXPECT_EQ(c.RemoveExpired(), 0u);
    // The four captions had exactly 2 s each, so a time that reaches 0 counts as run out.
    c.Update(2.0f);
    EXPECT_EQ(c.items.size(), 0u) << "[Thunder] at 1 s, the others at 0";

    // A caption's text is cut at 512 bytes, not inside a character.
    std::string long_text(511, 'x');
    // The two-byte letter fills bytes 512 and 513, so a plain cut at 512 would keep half of it.
    // The cut moves back to 511.
    long_text += "\xC3\xA9tail";
    c.Show(long_text, std::nullopt, 1.0f);
    EXPECT_EQ(c.items.back().text.size(), 511u);
}

TEST(Captions, ArrowsPointFromTheFlattenedViewAndDownForASoundBehind) {
    Camera camera;
    camera.position = glm::vec3(0.0f);
    camera.yaw = -90.0f;  // looking along -Z
    // The camera is pitched so that the angles below show the pitch has no influence on them.
    camera.pitch = 30.0f;
    EXPECT_NEAR(Captions::DirectionAngle(camera, glm::vec3(0, 0, -5)), 0.0f, 1e-4) << "ahead";
    EXPECT_NEAR(Captions::DirectionAngle(camera, glm::vec3(5, 0, 0)), kPi / 2, 1e-4) << "to the right";
    // Straight behind may come out as plus or minus kPi, which are the same direction, so the sign
    // is dropped. The sound's height of 2 has no effect either.
    EXPECT_NEAR(std::fabs(Captions::DirectionAngle(camera, glm::vec3(0, 2, 5))), kPi, 1e-4) << "behind";

    // Corner 0 is the tip and corners 1 and 2 are the back. Screen y grows downwards, so pointing
    // up puts the tip at 100 - 10 = 90.
    const auto up = Captions::ArrowCorners({100, 100}, 10, 0.0f);
    EXPECT_NEAR(up[0].y, 90.0f, 1e-4) << "angle 0 points up";
    const auto down = Captions::ArrowCorners({100, 100}, 10, kPi);
    EXPECT_NEAR(down[0].y, 110.0f, 1e-4);
    EXPECT_NEAR(down[1].y, 94.0f, 1e-4) << "the back corners 0.6 z behind the centre";
    // The back corners lie 0.6 x 10 to each side, 12 apart; which of them is on the left changes
    // as the arrow turns.
    EXPECT_NEAR(std::fabs(down[1].x - down[2].x), 12.0f, 1e-4);
}

// The vertices the captions put into the foreground list of one interface frame.
class CaptionsDrawing : public testing::Test {
protected:
    // The interface is started once for the suite, and its font atlas is built and rasterised
    // before the first frame, since text can't be laid out without it.
    static void SetUpTestSuite() {
        ASSERT_TRUE(ui::StartInterface(ui::InterfaceBackend::Headless, nullptr));
        ui::BuildFontAtlas({});
        int w = 0, h = 0;
        ASSERT_TRUE(ui::RasteriseFontAtlas(w, h));
    }
    static void TearDownTestSuite() { ui::ShutdownInterface(); }

    // The positions are copied while the frame is still open, because ImGui reuses the foreground
    // list for the next frame.
    std::vector<ImVec2> Draw(Captions& captions, const AccessibilitySettings& settings) {
        ui::BeginInterfaceFrame(0.016f, 640, 360);
        captions.Draw(settings, camera_, 640.0f, 360.0f, ImGui::GetFontSize());
        std::vector<ImVec2> points;
        for (const ImDrawVert& v : ImGui::GetForegroundDrawList()->VtxBuffer) points.push_back(v.pos);
        ui::FinishInterfaceFrame(false);
        return points;
    }

    Camera camera_;
};

TEST_F(CaptionsDrawing, ACaptionIsCentredLowWithItsArrowBelowTheCentreForASoundBehind) {
    camera_.position = glm::vec3(0.0f);
    camera_.yaw = -90.0f;
    AccessibilitySettings settings;
    Captions captions;
    captions.Show("[Footsteps]", glm::vec3(0, 0, 4), 3.0f);
    // The caption stays queued although nothing is drawn, so the next Draw shows it without
    // another Show.
    EXPECT_TRUE(Draw(captions, settings).empty()) << "captions off: nothing drawn";

    settings.captions = true;
    const std::vector<ImVec2> points = Draw(captions, settings);
    ASSERT_FALSE(points.empty());
    float min_x = 1e9f, max_x = -1e9f;
    int near_centre_arrow = 0;
    for (const ImVec2& p : points) {
        // Points below y = 216 are taken as the caption's box. The screen arrow is centred at 180
        // + 32.4 = 212.4, and the band counted for it runs from 200 to 225.
        if (p.y > 0.6f * 360.0f) {
            min_x = std::min(min_x, p.x);
            max_x = std::max(max_x, p.x);
        }
        // The screen arrow sits D = 0.09 x 360 below the centre.
        if (std::fabs(p.x - 320.0f) < 20.0f && p.y > 180.0f + 20.0f && p.y < 180.0f + 45.0f) ++near_centre_arrow;
    }
    EXPECT_NEAR((min_x + max_x) / 2.0f, 320.0f, 2.0f) << "the box and its arrow are centred together";
    // A filled triangle puts at least three vertices into the list.
    EXPECT_GE(near_centre_arrow, 3) << "a triangle below the centre";

    settings.direction_indicators = false;
    for (const ImVec2& p : Draw(captions, settings)) EXPECT_GT(p.y, 0.6f * 360.0f) << "no arrows";
}

// No table of speakers is set up here: a name gives the same colour on each call, and an empty
// name has a colour too.
TEST(Captions, SpeakerColoursComeFromTheNamesHash) {
    EXPECT_EQ(Captions::SpeakerColor(""), (Rgba{0.55f, 1.0f, 0.9f, 1.0f})) << "colour 5";
    EXPECT_EQ(Captions::SpeakerColor("abc"), (Rgba{1.0f, 0.62f, 0.62f, 1.0f})) << "colour 3";
    EXPECT_EQ(Captions::SpeakerColor("Mara"), Captions::SpeakerColor("Mara"));
}

} // namespace
} // namespace kx
