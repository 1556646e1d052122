// Screenshot runs of the real engine with OpenGL on a virtual display: the picture file, its
// form (3-channel PNG of the window's size, upright) and what it shows, and a path that can't
// be written.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#include "StbImage.h"

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

class ScreenshotRun : public e2e::WindowedTest {
protected:
    ScreenshotRun() : WindowedTest("kx_shot_") {}

    Result Run(const std::vector<std::string>& args) { return RunWindowed(args, "", e2e::WindowedWait()); }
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
// whose clip the level brings, has turned since the 20th frame (by when the smoothing of the
// first frames has settled, so only a turn moves its pixels).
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
    EXPECT_GT(red, w * h / 200) << "the red tower";
    EXPECT_GT(yellow, w * h / 2000) << "the yellow spinner";
    EXPECT_GT(blue, w * h / 2000) << "the blue block";

    const fs::path early = root_ / "spinner_early.png";
    Result e = Run({"--opengl", "--size", "640", "360", "--screenshot", early.string(), "--frames", "20", level});
    ASSERT_EQ(e.code, 0) << e.err;
    int ew = 0, eh = 0, en = 0;
    stbi_uc* epx = stbi_load(early.string().c_str(), &ew, &eh, &en, 3);
    ASSERT_NE(epx, nullptr);
    ASSERT_EQ(ew * eh, w * h);
    auto isYellow = [](const stbi_uc* c) {
        return c[0] > c[2] + 60 && c[1] > c[2] + 60 && std::abs(c[0] - c[1]) < 40;
    };
    int moved = 0;
    for (int i = 0; i < w * h; ++i) moved += isYellow(px + i * 3) != isYellow(epx + i * 3);
    stbi_image_free(epx);
    stbi_image_free(px);
    EXPECT_GT(moved, yellow / 10) << "the spinner turned: " << moved << " of " << yellow << " yellow pixels moved";
}

// A --script run's capture_screen() on the red tower level (asked three times in one frame): the
// picture reaches the script the next frame, on both renderers. Before it screen_color answers
// nil. Read at the centre of every column of the window's middle row, it is the window's own
// picture pixel for pixel (the last frame's screenshot, one frame later, of a level that stands
// still), so it has the window's size; over the tower it reads red.
TEST_F(ScreenshotRun, AScriptsScreenCaptureIsTheWindowsPictureOnBothRenderers) {
    const fs::path user = root_ / "home" / "user" / "Quillmoor Tests";
    fs::create_directories(user);
    std::ofstream(user / "settings.json") << R"({"graphics": {"aa": "off"}})";
    constexpr int kW = 480, kH = 270;
    const fs::path script = root_ / "capture.lua";
    std::ofstream(script) << "local W, frame = " << kW << R"(, 0
function on_update(dt)
    frame = frame + 1
    if frame == 2 then print('before', tostring(screen_color(0.5, 0.5))) end
    if frame == 9 then capture_screen(); capture_screen(); capture_screen() end
    if frame == 10 then
        local row = {}
        for x = 0, W - 1 do
            local c = screen_color((x + 0.5) / W, 0.5)
            row[#row + 1] = string.format('%02x%02x%02x', math.floor(c.x * 255 + 0.5), math.floor(c.y * 255 + 0.5),
                                          math.floor(c.z * 255 + 0.5))
        end
        print('row ' .. table.concat(row))
    end
end
)";
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        const fs::path out = root_ / "shot.png";
        fs::remove(out);
        Result r = Run({std::string(KX_TEST_DATA_DIR) + "/tower.glb", renderer, "--size", std::to_string(kW),
                        std::to_string(kH), "--script", script.string(), "--frames", "10", "--screenshot",
                        out.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Has(r.err, "lua: before  nil\n")) << r.err;
        const size_t at = r.err.find("lua: row ");
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string row = r.err.substr(at + 9, size_t(kW) * 6);
        int w = 0, h = 0, n = 0;
        stbi_uc* px = stbi_load(out.string().c_str(), &w, &h, &n, 3);
        ASSERT_NE(px, nullptr);
        ASSERT_EQ(w, kW);
        ASSERT_EQ(h, kH);
        int red = 0, unlike = 0;
        for (int x = 0; x < kW; ++x) {
            const stbi_uc* want = px + (size_t(kH / 2) * kW + x) * 3;
            int got[3];
            for (int k = 0; k < 3; ++k) got[k] = std::stoi(row.substr(size_t(x) * 6 + size_t(k) * 2, 2), nullptr, 16);
            bool same = true;
            for (int k = 0; k < 3; ++k) same = same && std::abs(got[k] - want[k]) <= 8;
            unlike += !same;
            red += got[0] > got[1] + 40 && got[0] > got[2] + 40;
        }
        stbi_image_free(px);
        EXPECT_EQ(unlike, 0) << "columns unlike the window's picture";
        EXPECT_GT(red, 5) << "the tower reads red";
    }
}

// A capture asked in the frame that restarts the level is dropped: the restarted level's script
// finds no picture (screen_color nil), level after level.
TEST_F(ScreenshotRun, ACaptureAskedAsTheLevelRestartsNeverReachesTheNewLevel) {
    const fs::path script = root_ / "restart.lua";
    std::ofstream(script) << R"(local frame = 0
function on_update(dt)
    frame = frame + 1
    if frame == 2 then print('seen', tostring(screen_color(0.5, 0.5))) end
    if frame == 4 then capture_screen(); restart() end
end
)";
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        const fs::path out = root_ / "restart.png";
        Result r = Run({std::string(KX_TEST_DATA_DIR) + "/tower.glb", renderer, "--size", "160", "90", "--script",
                        script.string(), "--frames", "14", "--screenshot", out.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string nothing = "lua: seen  nil\n";
        size_t seen = 0;
        for (size_t at = r.err.find("lua: seen"); at != std::string::npos; at = r.err.find("lua: seen", at + 1)) {
            ++seen;
            EXPECT_EQ(r.err.compare(at, nothing.size(), nothing), 0) << r.err.substr(at, 60);
        }
        EXPECT_GE(seen, 3u) << "the level restarted\n" << r.err;
    }
}

// A fixed camera is the run's: a level that restarts itself is seen from the command line's
// place and view, as a fresh run with the same camera sees it.
TEST_F(ScreenshotRun, AFixedCameraStaysThroughARestartAsAFreshRunShowsIt) {
    const fs::path restarting = root_ / "restarting.lua";
    std::ofstream(restarting) << R"(local frame = 0
function on_start() print('view', camera.position(), camera.forward()) end
function on_update(dt)
    frame = frame + 1
    if frame == 3 then restart() end
end
)";
    const fs::path quiet = root_ / "quiet.lua";
    std::ofstream(quiet) << "function on_start() print('view', camera.position(), camera.forward()) end\n";
    const std::vector<std::string> camera{"--camera", "6", "-9", "4", "120", "-15"};
    e2e::Picture pictures[2];
    std::string views[2];
    const fs::path scripts[2] = {quiet, restarting};
    for (int run = 0; run < 2; ++run) {
        const fs::path out = root_ / (run ? "restarted.png" : "fresh.png");
        // No anti-aliasing: its jitter starts again with a level and would move the edges.
        std::vector<std::string> args{std::string(KX_TEST_DATA_DIR) + "/tower.glb", "--opengl", "--aa", "off",
                                      "--size", "320", "180", "--script", scripts[run].string(),
                                      "--frames", "12", "--screenshot", out.string()};
        args.insert(args.end(), camera.begin(), camera.end());
        Result r = Run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        size_t starts = 0;
        for (size_t at = r.err.find("lua: view"); at != std::string::npos; at = r.err.find("lua: view", at + 1)) {
            const std::string view = r.err.substr(at, r.err.find('\n', at) - at);
            if (views[run].empty()) views[run] = view;
            EXPECT_EQ(view, views[run]) << "every start sees from the fixed camera";
            ++starts;
        }
        EXPECT_GE(starts, run ? 3u : 1u) << r.err;
        pictures[run] = e2e::LoadPicture(out.string());
        ASSERT_EQ(pictures[run].w, 320) << r.err;
    }
    EXPECT_EQ(views[0], views[1]);
    int unlike = 0;
    for (size_t i = 0; i + 2 < pictures[0].rgb.size(); i += 3) {
        bool same = true;
        for (int k = 0; k < 3; ++k) same = same && std::abs(pictures[0].rgb[i + k] - pictures[1].rgb[i + k]) <= 12;
        unlike += !same;
    }
    EXPECT_LT(unlike, 320 * 180 / 500) << "pixels unlike the fresh run's picture";
}

TEST_F(ScreenshotRun, UnwritablePathIsReportedWithItsReasonAndTheRunFails) {
    const std::string out = (root_ / "no" / "such" / "folder" / "out.png").string();
    Result r = Run({"--opengl", "--screenshot", out, "--frames", "2"});
    EXPECT_NE(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[Quillmoor] error Could not write " + out + "\n[Quillmoor] error   No such file or directory\n")) << r.err;
    EXPECT_FALSE(fs::exists(out));
}

// A level exported from Blender with separate textures: the level in maps/, its pictures in a
// textures/ folder beside it ("../textures/checker.png"). The ground's material is white, so the
// red and green squares can only come from the picture. KX_TEXTURED_LEVEL points at a fresh export
// (the slow test); the committed one is used otherwise.
TEST_F(ScreenshotRun, TexturesInASiblingFolderAreDrawn) {
    const char* fresh = std::getenv("KX_TEXTURED_LEVEL");
    const std::string level = fresh && *fresh ? std::string(fresh)
                                              : std::string(KX_TEST_DATA_DIR) + "/level_textures/maps/textured.gltf";
    const fs::path out = root_ / "textured.png";
    Result r = Run({"--opengl", "--size", "480", "270", "--camera", "0", "-8", "5", "90", "-30", "--frames", "5",
                    "--screenshot", out.string(), level});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Has(r.err, "Missing texture file")) << r.err;
    int w = 0, h = 0, n = 0;
    stbi_uc* px = stbi_load(out.string().c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr) << r.err;
    int red = 0, green = 0;
    for (int i = 0; i < w * h; ++i) {
        const stbi_uc* p = px + static_cast<size_t>(i) * 3;
        if (p[0] > 150 && p[1] < 110 && p[2] < 110) ++red;
        if (p[1] > 150 && p[0] < 110 && p[2] < 110) ++green;
    }
    stbi_image_free(px);
    EXPECT_GT(red, w * h / 10) << "red squares of the checker";
    EXPECT_GT(green, w * h / 10) << "green squares of the checker";
}

// With ambient occlusion the opaque pass may start from the depth pre-pass, which writes an
// alpha-tested part whole: the red tower must still show between the fence's slats as it does
// without (the same settings but for ambient occlusion, so the render size is the same).
TEST_F(ScreenshotRun, CutOutsShowWhatIsBehindThemOverTheDepthPrepass) {
    const std::string fence = std::string(KX_TEST_DATA_DIR) + "/fence.glb";
    const fs::path folder = root_ / "home" / "user" / "Quillmoor";
    fs::create_directories(folder);
    const auto shot = [&](bool ssao) {
        std::ofstream(folder / "settings.json") << (ssao ? R"({"graphics": {"ssao": true}})"
                                                         : R"({"graphics": {"ssao": false}})");
        const fs::path out = root_ / (ssao ? "occluded.png" : "plain.png");
        Result r = Run({fence, "--opengl", "--size", "480", "270", "--frames", "3", "--screenshot", out.string()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(Has(r.err, "(saved settings)")) << r.err;
        return e2e::LoadPicture(out.string());
    };
    const e2e::Blob plain = shot(false).Find(0);
    ASSERT_GT(plain.pixels, 200) << "the tower above and between the slats";
    const e2e::Blob occluded = shot(true).Find(0);
    EXPECT_GE(occluded.pixels, plain.pixels * 8 / 10);
    EXPECT_NEAR(occluded.y, plain.y, 5.0f) << "the part between the slats is there too";
}

// The highest tier on a level made in Blender whose floor is polished metal (make_level_tower.py
// --glossy): screen-space reflections mirror the red tower in the floor below its foot, upside
// down, on both renderers; with "ssr" off the floor there shows no red.
TEST_F(ScreenshotRun, GlossyFloorMirrorsTheTowerAtTheHighestTier) {
    const std::string level = std::string(KX_TEST_DATA_DIR) + "/tower_glossy.glb";
    const fs::path folder = root_ / "home" / "user" / "Quillmoor";
    fs::create_directories(folder);
    std::ofstream(folder / "settings.json") << e2e::kUltraSettings;
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        const auto shot = [&](bool ssr) {
            const fs::path out = root_ / (std::string(renderer + 2) + (ssr ? "_reflected.png" : "_plain.png"));
            Result r = RunWindowed({level, renderer, "--size", "640", "360", "--ssr", ssr ? "1" : "0", "--frames",
                                    "20", "--screenshot", out.string()},
                                   "KX_LEAN=0 KX_VK_VALIDATION=1", e2e::ValidatedWait());
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_TRUE(Has(r.err, "Graphics quality: ultra (saved settings)")) << r.err;
            EXPECT_FALSE(Has(r.err, "Vulkan validation:")) << r.err;
            return e2e::LoadPicture(out.string());
        };
        const e2e::Picture plain = shot(false), reflected = shot(true);
        ASSERT_EQ(plain.w, 640);
        ASSERT_EQ(reflected.w, 640);
        const int w = plain.w, h = plain.h, mid = w / 2;
        auto red = [](const e2e::Picture& p, int x, int y, int by) {
            const unsigned char* c = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
            return c[0] > c[1] + by && c[0] > c[2] + by;
        };
        // The tower's foot: the lowest red row around the middle column without reflections.
        const int foot = plain.Find(0, mid - 8, mid + 8).bottom;
        ASSERT_GT(foot, h / 3) << "the tower stands in the middle of the picture";
        ASSERT_LT(foot, h - 80);
        // Below it, the floor: red in the reflection, grey without.
        int mirrored = 0, bare = 0, n = 0;
        for (int y = foot + 4; y < foot + 60; ++y)
            for (int x = mid - 4; x <= mid + 4; ++x, ++n) {
                mirrored += red(reflected, x, y, 30);
                bare += red(plain, x, y, 30);
            }
        EXPECT_GT(mirrored, n * 3 / 4) << "the tower's reflection below its foot";
        EXPECT_EQ(bare, 0);
        // Beside the tower, the floor at the same rows is not red either way.
        for (int y = foot + 4; y < foot + 60; ++y) EXPECT_FALSE(red(reflected, mid + 60, y, 30)) << y;
    }
}

// Two screenshot runs of the same level at the highest tier with the fixed steps give the same
// bytes: nothing drawn comes from the clock, the measured GPU time, the order the GPU's threads
// run in (the probes' rays share no cache entries then) or when a read-back arrives.
TEST_F(ScreenshotRun, TwoRunsOfALevelAtTheHighestTierGiveTheSameBytes) {
    const std::string level = std::string(KX_TEST_DATA_DIR) + "/tower.glb";
    const fs::path folder = root_ / "home" / "user" / "Quillmoor";
    fs::create_directories(folder);
    std::ofstream(folder / "settings.json") << e2e::kUltraSettings;
    const auto bytes = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        std::string shots[2];
        for (int run = 0; run < 2; ++run) {
            const fs::path out = root_ / (std::string(renderer + 2) + std::to_string(run) + ".png");
            Result r = RunWindowed({level, renderer, "--size", "320", "180", "--frames", "8", "--screenshot",
                                    out.string()},
                                   "KX_LEAN=0", e2e::WindowedWait());
            ASSERT_EQ(r.code, 0) << r.err;
            ASSERT_TRUE(Has(r.err, "Graphics quality: ultra (saved settings)")) << r.err;
            ASSERT_TRUE(Has(r.err, "GI: ")) << r.err;
            shots[run] = bytes(out);
        }
        ASSERT_GT(shots[0].size(), 1000u);
        EXPECT_TRUE(shots[0] == shots[1]) << "the second run's picture differs";
    }
}

} // namespace
