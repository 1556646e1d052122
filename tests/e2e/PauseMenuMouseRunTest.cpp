// The pause menu played with the mouse in the real engine, as a player would: a click on
// "Restart level" restarts the level, a drag on "Mouse speed" changes settings.json once the menu
// is left, a click on a greyed row or on the menu keeps it open and a click beside it closes it.
// Enter presses the focused row. The controls page names letter keys on Vulkan as on OpenGL, the
// developer windows keep off the settings page, F7 shows the behaviour view on a level without
// agents, and a game.json's title names the window of a developer's run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Driven.h"

namespace fs = std::filesystem;

namespace {

// The level's script: a line at each start and when it has settled, and Q ends the run (the
// scripts run only while the menu is closed).
const char* const kLevelScript = R"lua(
local frames = 0
function on_start()
  print('started')
end
function on_update(dt)
  frames = frames + 1
  if frames == 20 then print('ready') end
  if input.pressed('Q') then quit() end
end
)lua";

const auto Press = e2e::HoldKey;

// A left click at (x, y) of the 640 x 360 window, which opens at the display's corner.
std::string Click(int x, int y) {
    return "mousemove " + std::to_string(x) + " " + std::to_string(y) +
           " sleep 0.3 mousedown 1 sleep 0.15 mouseup 1 sleep 0.6\n";
}

// Where the rows are in the 640 x 360 window: the 280-wide menu, then with its settings open.
constexpr int kRestartY = 153, kSettingsY = 190;
constexpr int kMouseSpeedY = 336, kMouseSpeedGrabX = 162;
// Six turns of the wheel over the open settings bring the controls into view, with the greyed
// "Frame generation" box (OpenGL has none) above them.
constexpr int kFrameGenerationX = 110, kFrameGenerationY = 106;
const char* const kScrollToControls =
    "mousemove 300 250 sleep 0.2 click 5 sleep 0.3 click 5 sleep 0.3 click 5 sleep 0.3 click 5 sleep 0.3 "
    "click 5 sleep 0.3 click 5 sleep 0.6\n";
const char* const kWaitForTwoStarts =
    "sh n=0; until [ $(grep -c 'lua: ready' engine.log) -ge 2 ] || [ $n -gt 600 ]; do sleep 0.1; n=$((n+1)); "
    "done\n";

class PauseMenuMouse : public e2e::DrivenTest {
protected:
    PauseMenuMouse() : DrivenTest("kx_pause_mouse_") {}

    void SetUp() override {
        DrivenTest::SetUp();
        if (IsSkipped()) return;
        const nlohmann::json level = {
            {"asset", {{"version", "2.0"}}},
            {"scene", 0},
            {"scenes", {{{"nodes", nlohmann::json::array()}, {"extras", {{"kx_scene_script", kLevelScript}}}}}}};
        Write("level.gltf", level.dump());
    }

    // The menu's window is on the picture: its title bar's blue across the top of the settings
    // page's 460-wide window, or of the 280-wide one.
    static bool MenuShown(const e2e::Picture& p, int left, int right) {
        const auto titleBlue = [](int r, int g, int b) { return r < 80 && b > 100 && b > r + 40 && g > r + 10; };
        return p.Count(left + 10, right - 10, 0, 90, titleBlue) > (right - left) * 8;
    }
};

TEST_F(PauseMenuMouse, RestartMouseSpeedGreyedRowsAndAClickBeside) {
    const std::string settings = "../home/user/Quillmoor/settings.json";
    std::string steps = "wait ready\n";
    steps += Press("Escape") + Click(320, kRestartY) + kWaitForTwoStarts;
    steps += Press("Escape") + Click(320, kSettingsY);
    // The slider follows the drag; the menu stays open through it.
    steps += "mousemove " + std::to_string(kMouseSpeedGrabX) + " " + std::to_string(kMouseSpeedY) +
             " sleep 0.3 mousedown 1 sleep 0.3 mousemove 200 " + std::to_string(kMouseSpeedY) +
             " sleep 0.3 mousemove 250 " + std::to_string(kMouseSpeedY) + " sleep 0.5 mouseup 1 sleep 0.6\n";
    steps += kScrollToControls;
    steps += Click(kFrameGenerationX, kFrameGenerationY) + "shot greyed.png\n";
    // Leaving through the pause key writes the settings.
    steps += "sh rm -f " + settings + "\n" + Press("Escape");
    steps += "sh n=0; until [ -f " + settings + " ] || [ $n -gt 100 ]; do sleep 0.1; n=$((n+1)); done; cp " +
             settings + " left.json\n";
    // Open again and click beside the window (x 90..550): the menu closes.
    steps += Press("Escape") + "sleep 0.5\nshot open.png\n" + Click(40, 200) + "sleep 0.5\nshot closed.png\n";
    steps += Press("q");
    const e2e::Result r = DriveWith(steps, {"level.gltf", "--no-overlay"});
    EXPECT_EQ(r.code, 0) << log_;
    EXPECT_FALSE(e2e::Has(log_, "Timed out")) << log_;
    EXPECT_NE(log_.find("lua: started"), log_.rfind("lua: started")) << "the click restarted the level\n" << log_;

    std::ifstream file(Work() / "left.json");
    ASSERT_TRUE(file) << "leaving the menu wrote settings.json\n" << log_;
    const nlohmann::json saved = nlohmann::json::parse(file, nullptr, false);
    ASSERT_TRUE(saved.is_object());
    const double speed = saved["input"].value("mouse_sensitivity", 0.0);
    EXPECT_GT(speed, 0.15) << "dragged from 0.1 about a third of the slider to the right";
    EXPECT_LT(speed, 0.3);
    EXPECT_FALSE(saved["graphics"].value("frame_generation", false)) << "the greyed box stayed off";

    EXPECT_TRUE(MenuShown(Shot("greyed.png"), 90, 550)) << "a click on a greyed row keeps the menu";
    EXPECT_TRUE(MenuShown(Shot("open.png"), 90, 550));
    EXPECT_FALSE(MenuShown(Shot("closed.png"), 90, 550)) << "a click beside the menu closes it";
}

// The white of the text in the columns x0..x1 and rows y0..y1, one flag a pixel.
std::vector<bool> TextMask(const e2e::Picture& p, int x0, int x1, int y0, int y1) {
    std::vector<bool> mask;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const unsigned char* c = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
            mask.push_back(std::min({c[0], c[1], c[2]}) > 190);
        }
    return mask;
}

// Pixels where the two masks differ, against the text pixels of the first.
double MaskDifference(const std::vector<bool>& a, const std::vector<bool>& b) {
    size_t differ = 0, text = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        differ += a[i] != b[i];
        text += a[i];
    }
    return text ? static_cast<double>(differ) / static_cast<double>(text) : 1.0;
}

TEST_F(PauseMenuMouse, TheControlsReadLettersOnVulkanAsOnOpenGl) {
    std::string steps = "wait ready\n" + Press("Escape") + Click(320, kSettingsY) + kScrollToControls;
    steps += "shot controls.png\nsh cp controls.png controls_gl.png\n" + Press("Escape") + Press("q");
    const e2e::Result gl = DriveWith(steps, {"level.gltf", "--no-overlay"});
    ASSERT_EQ(gl.code, 0) << log_;
    const e2e::Picture opengl = Shot("controls_gl.png");
    const e2e::Result vk = DriveWith(steps, {"level.gltf", "--no-overlay", "--vulkan"});
    ASSERT_EQ(vk.code, 0) << "Vulkan without a fall-back\n" << log_;
    const e2e::Picture vulkan = Shot("controls.png");
    ASSERT_EQ(opengl.w, 640);
    ASSERT_EQ(vulkan.w, 640);
    // The keyboard column of the rows Forward to Jump: "W / Up", "S / Down", "A / Left"...
    const std::vector<bool> want = TextMask(opengl, 162, 340, 208, 348);
    const std::vector<bool> got = TextMask(vulkan, 162, 340, 208, 348);
    ASSERT_GT(std::count(want.begin(), want.end(), true), 200) << "OpenGL's column shows its key names";
    EXPECT_LT(MaskDifference(want, got), 0.2) << "Vulkan's key names are OpenGL's";
}

// In a developer's run (overlays on) the settings page is drawn as in a run without them: no
// overlay and no "World" window lies over it.
TEST_F(PauseMenuMouse, TheDeveloperWindowsKeepOffTheSettings) {
    std::string steps = "wait ready\n" + Press("Escape") + Click(320, kSettingsY) + "sleep 0.5\nshot menu.png\n";
    steps += "sh cp menu.png menu_plain.png\n" + Press("Escape") + Press("q");
    const e2e::Result plain = DriveWith(steps, {"level.gltf", "--no-overlay"});
    ASSERT_EQ(plain.code, 0) << log_;
    const e2e::Picture without = Shot("menu_plain.png");
    const e2e::Result dev = DriveWith(steps, {"level.gltf"});
    ASSERT_EQ(dev.code, 0) << log_;
    const e2e::Picture with = Shot("menu.png");
    ASSERT_EQ(without.w, 640);
    ASSERT_EQ(with.w, 640);
    // The 460-wide window from x 90 across the display's height.
    int differ = 0, all = 0;
    for (int y = 0; y < 360; ++y)
        for (int x = 90; x < 550; ++x, ++all) {
            const unsigned char* a = &without.rgb[(static_cast<size_t>(y) * 640 + x) * 3];
            const unsigned char* b = &with.rgb[(static_cast<size_t>(y) * 640 + x) * 3];
            differ += std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])}) > 40;
        }
    EXPECT_LT(differ, all / 2000) << differ << " of the menu's pixels differ from a run without overlays";
}

// The working folder's game.json starts a developer's run whose window bears its title.
TEST_F(PauseMenuMouse, TheWindowBearsTheGameTitle) {
    Write("game.json", R"({"title": "Castle of Quills", "scene": "level.gltf"})");
    std::string steps = "wait ready\n";
    steps += "sh xdotool search --onlyvisible --name '^Castle of Quills$' > found.txt\n" + Press("q");
    const e2e::Result r = DriveWith(steps, {});
    EXPECT_EQ(r.code, 0) << log_;
    std::ifstream found(Work() / "found.txt");
    std::string id;
    EXPECT_TRUE(found >> id) << "no window named after game.json's title\n" << log_;
}

// Enter presses the focused "Resume"; F7 shows the behaviour view's window at the top right
// (its no-agent line: the level has no behaviour script) and F7 again hides it.
TEST_F(PauseMenuMouse, EnterResumesAndF7ShowsTheBehaviourView) {
    std::string steps = "wait ready\n" + Press("Escape") + "sleep 0.5\nshot paused.png\n" + Press("Return");
    steps += "sleep 0.5\nshot resumed.png\n" + Press("F7") + "sleep 0.5\nshot behaviour.png\n" + Press("F7");
    steps += "sleep 0.5\nshot hidden.png\n" + Press("q");
    const e2e::Result r = DriveWith(steps, {"level.gltf", "--no-overlay"});
    EXPECT_EQ(r.code, 0) << log_;
    EXPECT_TRUE(MenuShown(Shot("paused.png"), 180, 460));
    EXPECT_FALSE(MenuShown(Shot("resumed.png"), 180, 460)) << "Enter pressed \"Resume\"";
    // The view is min(0.42 x 640, ...) = 268 wide, from x 362 and y 60, dark over the sky.
    const auto darkRows = [](const e2e::Picture& p) { return p.Dark(370, 620, 60, 80); };
    EXPECT_GT(darkRows(Shot("behaviour.png")), 2500) << "F7 drew the view";
    EXPECT_LT(darkRows(Shot("hidden.png")), 100) << "F7 again hid it";
}

} // namespace
