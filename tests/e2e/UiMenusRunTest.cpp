// Windowed runs of the real engine where scripts draw interface: the picture of a themed menu
// with three blue buttons on one line and a picture drawn twice its height; the reports of a
// failing menu, a theme set inside one, a theme's unknown keys and an unknown action; simulated
// clicks, Tab and an unknown key; and pause_game with its picture.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

// A PNG of one colour (RGB, 8 bits).
void WriteSolidPng(const fs::path& path, int w, int h, unsigned char r, unsigned char g, unsigned char b) {
    std::vector<unsigned char> raw;
    for (int y = 0; y < h; ++y) {
        raw.push_back(0);
        for (int x = 0; x < w; ++x) raw.insert(raw.end(), {r, g, b});
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packed_size);
    compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9);
    packed.resize(packed_size);
    std::ofstream out(path, std::ios::binary);
    const auto be32 = [&](uint32_t v) {
        const unsigned char bytes[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        out.write(reinterpret_cast<const char*>(bytes), 4);
    };
    const auto chunk = [&](const char* type, const std::vector<unsigned char>& data) {
        be32(static_cast<uint32_t>(data.size()));
        std::vector<unsigned char> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
        be32(static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    };
    out.write("\x89PNG\r\n\x1a\n", 8);
    std::vector<unsigned char> header;
    for (uint32_t v : {static_cast<uint32_t>(w), static_cast<uint32_t>(h)})
        for (int s = 24; s >= 0; s -= 8) header.push_back(static_cast<unsigned char>(v >> s));
    header.insert(header.end(), {8, 2, 0, 0, 0});
    chunk("IHDR", header);
    chunk("IDAT", packed);
    chunk("IEND", {});
}

e2e::Picture Load(const fs::path& path) {
    e2e::Picture p;
    int n = 0;
    stbi_uc* px = stbi_load(path.string().c_str(), &p.w, &p.h, &n, 3);
    if (!px) return p;
    p.rgb.assign(px, px + static_cast<size_t>(p.w) * p.h * 3);
    stbi_image_free(px);
    return p;
}

class UiMenusRun : public e2e::WindowedTest {
protected:
    UiMenusRun() : WindowedTest("kx_ui_menus_") {}

    void Write(const std::string& name, const std::string& text) const {
        std::ofstream out(root_ / "work" / name, std::ios::binary);
        out << text;
    }
};

// The theme's button colour #3355cc, width 420 and spacing 12: three buttons on one line are
// equally wide and together 420 less two gaps; a 200 x 50 picture drawn with h = 100 covers
// 400 x 100 from (10, 10) and the call gives 200, 50.
TEST_F(UiMenusRun, AThemedMenuShowsThreeBlueButtonsOfEqualWidthAndAPictureTwiceItsHeight) {
    WriteSolidPng(root_ / "work" / "logo.png", 200, 50, 0, 200, 0);
    Write("test.lua", R"lua(
ui.theme{button = "#3355cc", width = 420, spacing = 12}
local said = false
function on_update(dt)
    ui.menu("Main", function()
        ui.button("New game"); ui.same_line(); ui.button("Load"); ui.same_line(); ui.button("Quit")
    end)
    local w, h = ui.image("logo.png", {x = 10, y = 10, h = 100})
    if not said and w > 0 then said = true; print("image " .. w .. " " .. h) end
end
)lua");
    const fs::path shot = root_ / "menu.png";
    const Result r = RunWindowed({"--opengl", "--size", "800", "450", "--script", "test.lua", "--screenshot",
                                  shot.string(), "--frames", "20"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: image 200 50\n")) << r.err;
    const e2e::Picture p = Load(shot);
    ASSERT_GT(p.w, 0);
    const auto at = [&](int x, int y) { return &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3]; };
    const auto blue = [&](const unsigned char* c) {
        return std::abs(c[0] - 0x33) < 20 && std::abs(c[1] - 0x55) < 20 && std::abs(c[2] - 0xcc) < 20;
    };
    // Columns with a stretch of the button's face; their runs are the buttons.
    std::vector<std::pair<int, int>> runs;
    for (int x = 0; x < p.w; ++x) {
        int count = 0;
        for (int y = 0; y < p.h; ++y) count += blue(at(x, y));
        const bool face = count >= 8;
        if (face && (runs.empty() || runs.back().second != x - 1)) runs.push_back({x, x});
        if (face) runs.back().second = x;
    }
    ASSERT_EQ(runs.size(), 3u) << "three buttons side by side";
    int total = 0, narrowest = 1 << 20, widest = 0;
    for (const auto& [from, to] : runs) {
        const int width = to - from + 1;
        total += width;
        narrowest = std::min(narrowest, width);
        widest = std::max(widest, width);
    }
    EXPECT_LE(widest - narrowest, 2) << "equal widths";
    EXPECT_NEAR(total, 420, 24) << "together the menu's width less the gaps";
    // The picture: its green where it was drawn, nowhere else.
    int left = p.w, top = p.h, right = -1, bottom = -1;
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            const unsigned char* c = at(x, y);
            if (c[1] < 150 || c[0] > 60 || c[2] > 60) continue;
            left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
        }
    EXPECT_NEAR(left, 10, 1);
    EXPECT_NEAR(top, 10, 1);
    EXPECT_NEAR(right - left + 1, 400, 2);
    EXPECT_NEAR(bottom - top + 1, 100, 2);
}

// Mistakes are reported and the game goes on; simulated input reaches the menu.
TEST_F(UiMenusRun, ScriptsHearTheirMistakesAndSimulatedInputReachesTheMenu) {
    Write("test.lua", R"lua(
ui.theme{colour = 1, font_size = "big"}
ui.controls{{"Jump", "jump"}, {"Fly", "soar"}}
local frame, clicks, wait = 0, 0, nil
function on_update(dt)
    frame = frame + 1
    if frame == 2 then ui.menu("Broken", function() error("no such button") end) return end
    if frame == 3 then ui.menu("Inside", function() ui.theme{} end) end
    ui.menu("Main", function()
        if ui.button("Start") then clicks = clicks + 1 end
        name = ui.input("Name")
    end)
    if frame == 3 then print("opened after the failure") end
    if frame == 6 then
        local r = ui.rect("Start")
        ui.simulate("mouse", r.x + r.w / 2, r.y + r.h / 2, true)
    elseif frame == 7 then
        local r = ui.rect("Start")
        ui.simulate("mouse", r.x + r.w / 2, r.y + r.h / 2, false)
    elseif frame == 12 then
        print("clicks " .. clicks)
        ui.simulate("key", "tab")
        ui.simulate("key", "f13")
    elseif frame == 15 then
        ui.simulate("text", "Ada")
    elseif frame == 18 then
        print("typed " .. name)
        quit()
    end
end
)lua");
    // The script's own mistakes are checked, so the run is no test run (which the first would end).
    // Its simulated Tab and text reach the focused window only: a display of its own keeps it.
    const Result r = RunOnOwnDisplay({"--opengl", "--size", "640", "360", "--script", "test.lua"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* line : {"[Quillmoor] error Script ui.theme: no setting called \"colour\"; font_size is a number\n",
                             "[Quillmoor] error Script ui.controls: each entry is {\"Label\", \"action\"}; unknown "
                             "action \"soar\"\n",
                             "[Quillmoor] error Script ui.theme: set it before ui.menu, not inside one\n",
                             "lua: opened after the failure\n", "lua: clicks 1\n",
                             "[Quillmoor] error Script ui.simulate: unknown key \"f13\"\n", "lua: typed Ada\n"})
        EXPECT_TRUE(Has(r.err, line)) << line << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] error Script ui.menu: ")) << r.err;
    EXPECT_TRUE(Has(r.err, "no such button")) << r.err;
}

// pause_game stops the game's time and its updates, takes its picture when the count is at 2
// and closes the menu when the count runs out.
TEST_F(UiMenusRun, PauseGameHoldsTheGameTakesItsPictureAndResumes) {
    Write("test.lua", R"lua(
local frame, before = 0, 0
function on_update(dt)
    frame = frame + 1
    if frame == 5 then
        before = time.now
        pause_game(true, {screenshot = "p.png"})
    elseif frame == 6 then
        print(string.format("resumed %.6f", math.abs(time.now - before - time.delta)))
        quit()
    end
end
)lua");
    const Result r = RunWindowed({"--opengl", "--size", "320", "180", "--script", "test.lua",
                                  "--timeout", e2e::WindowedTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: resumed 0.000000\n")) << "no game time passed while paused\n" << r.err;
    fs::path shot;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "home"))
        if (entry.path().filename() == "p.png") shot = entry.path();
    ASSERT_FALSE(shot.empty()) << "the picture is in the user folder";
    EXPECT_GT(Load(shot).w, 0);
}

} // namespace
