// The launcher's window on a display: its picture at frame 90 and the press hook, without and
// with an offer (whose panel makes the window 610 high).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <stb/stb_image.h>

#include "dist/Launcher.h"

namespace fs = std::filesystem;
using namespace kx::launcher;

TEST(LauncherWindow, ThePressHookChoosesAndTheOfferPanelGrowsTheWindow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    const fs::path shot = fs::path(testing::TempDir()) / ("kx_launcher_window_" + std::to_string(::getpid()) + ".png");
    struct Case {
        const char* press;
        bool offered;
        Mode mode;
        int height;
    };
    const Case cases[] = {{"opengl", false, Mode::OpenGl, 500}, {"play", true, Mode::Play, 610}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.press);
        fs::remove(shot);
        ::setenv("KX_LAUNCHER_PRESS", c.press, 1);
        ::setenv("KX_LAUNCHER_SCREENSHOT", shot.c_str(), 1);
        Game game;
        game.title = "Bar Game";
        game.version = "1.0";
        auto state = std::make_shared<UpdateState>();
        state->offered = c.offered;
        state->info.version = "1.1";
        state->info.notes = "Faster bars.";
        const WindowResult result = ShowWindow(game, Mode::Play, false, false, state);
        ASSERT_TRUE(result.opened);
        EXPECT_EQ(result.mode, c.mode);
        EXPECT_FALSE(result.remember);
        EXPECT_FALSE(result.for_update);
        EXPECT_TRUE(state->closing);
        int w = 0, h = 0, n = 0;
        unsigned char* pixels = stbi_load(shot.c_str(), &w, &h, &n, 4);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, c.height);
        if (c.offered) {
            // The panel's green background lies under the heading.
            size_t green = 0;
            for (size_t i = 0; i < size_t(w) * size_t(h); ++i)
                green += pixels[i * 4 + 1] > pixels[i * 4] + 20 && pixels[i * 4 + 1] > pixels[i * 4 + 2] + 10;
            EXPECT_GT(green, size_t(w) * 40);
        }
        stbi_image_free(pixels);
    }
    ::unsetenv("KX_LAUNCHER_PRESS");
    ::unsetenv("KX_LAUNCHER_SCREENSHOT");
    fs::remove(shot);
}
