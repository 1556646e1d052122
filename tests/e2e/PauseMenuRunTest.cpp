// The pause menu in the real engine, opened by the test hook and photographed: the "Paused"
// window in the middle with its accessibility page unfolded over a script's green health bar in
// the bottom-left corner, the mods page of a game with two mods, one row each, and the settings
// page whole inside its window at the usual window sizes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Result;

namespace {

const std::string kData = KX_TEST_DATA_DIR;
constexpr int kW = 1280, kH = 720;

class PauseMenuRun : public e2e::WindowedTest {
protected:
    PauseMenuRun() : WindowedTest("kx_pause_menu_") {}

    void Put(const fs::path& path, const std::string& text) const {
        fs::create_directories((root_ / "work" / path).parent_path());
        std::ofstream(root_ / "work" / path, std::ios::binary) << text;
    }
    // A windowed run with the page opened at frame 90 and the picture of frame 150 (without the
    // developer overlays, which would cover the page's left side).
    e2e::Picture Shot(const std::string& page, Result& r, int w = kW, int h = kH) {
        const std::string shot = (root_ / "shot.png").string();
        r = RunWindowed({"--opengl", "--size", std::to_string(w), std::to_string(h), "--script", "test.lua",
                         "--timeout", e2e::WindowedTimeout(), "--no-overlay"},
                        "KX_PAUSE_PAGE=" + page + " KX_PAUSE_SHOT=" + shot);
        return e2e::LoadPicture(shot);
    }
    // The rows of the column x where the pixels are near black (the window's background).
    static int DarkRows(const e2e::Picture& p, int x) { return p.Dark(x, x + 1, 0, p.h); }
};

bool CheckBlue(int r, int g, int b) { return r < 110 && g > 120 && g < 190 && b > 220; }

TEST_F(PauseMenuRun, AccessibilityPageOverTheHealthBar) {
    Put("test.lua", "function on_update(dt) ui.bar(\"Health\", 0.5, 0.1, 0.9, 0.1) end\n");
    Result r;
    const e2e::Picture p = Shot("accessibility", r);
    ASSERT_GT(p.w, 0) << r.err;
    ASSERT_EQ(p.w, kW);
    // The 280-wide window is centred: its padding column is dark over the page's height, while
    // the picture beside the window is not.
    const int left = kW / 2 - 140;
    EXPECT_GT(DarkRows(p, left + 4), 450) << "the window holds its buttons and the open page";
    EXPECT_LT(DarkRows(p, left - 20), 100) << "nothing dark beside the window";
    EXPECT_GT(DarkRows(p, left + 276), 450) << "the window's right edge 280 px further";
    // The bar's fill runs from x = 24 for half of 260 px, in green; the rest of its box is dark.
    const auto green = [](int r, int g, int b) { return g > 150 && r < 100 && b < 100; };
    EXPECT_GT(p.Count(26, 150, kH - 32, kH - 22, green), 1000) << "the left half of the bar is green";
    EXPECT_EQ(p.Count(160, 282, kH - 32, kH - 22, green), 0) << "the right half is the empty track";
}

TEST_F(PauseMenuRun, ModsPageListsEveryModFound) {
    Put("test.lua", "function on_update(dt) end\n");
    Put("game.json", R"({"title": "Castle", "scene": "levels/castle.glb"})");
    fs::create_directories(root_ / "work" / "levels");
    fs::copy_file(kData + "/level.glb", root_ / "work" / "levels" / "castle.glb");
    Put("mods/alpha/mod.json", R"({"id": "alpha", "name": "Alpha Trees", "version": "1.0"})");
    Put("mods/beta/mod.json", R"({"id": "beta", "name": "Beta Rocks", "version": "2.1"})");
    Result r;
    const e2e::Picture p = Shot("mods", r);
    ASSERT_GT(p.w, 0) << r.err;
    EXPECT_TRUE(e2e::Has(r.err, "Mods: 2 found, 2 active")) << r.err;
    const int left = kW / 2 - 280;
    EXPECT_GT(DarkRows(p, left + 4), 250) << "the window is 560 wide with the mods page";
    EXPECT_LT(DarkRows(p, left - 20), 100);
    // One enable box a mod, ticked: rows of tick blue in the boxes' column, and not beside it.
    int ticks = 0;
    bool inside = false;
    for (int y = 0; y < p.h; ++y) {
        const bool tick = p.Count(left + 64, left + 88, y, y + 1, CheckBlue) > 3 &&
                          p.Count(left + 100, left + 104, y, y + 1, CheckBlue) == 0;
        if (tick && !inside) ++ticks;
        inside = tick;
    }
    EXPECT_EQ(ticks, 2) << "two mods, two rows";
}

} // namespace

// The settings page's rows end inside the window: no label runs into the strip before its scroll
// bar (at 460 px wide, "Quality" and "Frame rate limit" were cut there), at 1280 x 720 and 960 x 540.
TEST_F(PauseMenuRun, SettingsPageFitsItsWindow) {
    Put("test.lua", "function on_update(dt) end\n");
    const auto text = [](int r, int g, int b) { return r > 170 && g > 170 && b > 170; };
    for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{960, 540}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        Result r;
        const e2e::Picture p = Shot("settings", r, w, h);
        ASSERT_EQ(p.w, w) << r.err;
        const int left = w / 2 - 260, right = w / 2 + 260;  // the 520-wide window, centred
        EXPECT_GT(DarkRows(p, left + 4), h / 2) << "the window is open with its page";
        EXPECT_GT(p.Count(left + 8, right - 40, 200, h - 8, text), 500) << "the page's labels are there";
        EXPECT_EQ(p.Count(right - 34, right - 16, 200, h - 8, text), 0) << "a row runs past the window's edge";
    }
}
