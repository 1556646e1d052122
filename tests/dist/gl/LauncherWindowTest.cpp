// The launcher's window on a display: its picture at frame 90 and the press hook, without and
// with an offer (whose panel makes the window 610 high).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <stb/stb_image.h>

#include <chrono>
#include <thread>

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

namespace {

// The top-level window of this title on the display, or 0.
::Window FindWindow(Display* display, ::Window parent, const std::string& title) {
    ::Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
    ::Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
        if (!found) found = FindWindow(display, children[i], title);
    }
    if (children) XFree(children);
    return found;
}

// From a connection of its own, as the player would: Escape pressed, or the close button.
void SendOnceShown(const std::string& title, bool escape) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    // The walk reads every window of the shared display, where another test's window may be gone
    // between the listing and the read: such a BadWindow is no error of this test's.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    ::Window target = 0;
    for (int i = 0; i < 200 && !target; ++i) {
        target = FindWindow(display, DefaultRootWindow(display), title);
        if (!target) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few frames drawn
    XEvent event{};
    if (escape) {
        // The press alone: the launcher ends on it, so its window is gone before any release.
        event.xkey.type = KeyPress;
        event.xkey.display = display;
        event.xkey.window = target;
        event.xkey.root = DefaultRootWindow(display);
        event.xkey.same_screen = True;
        event.xkey.keycode = XKeysymToKeycode(display, XK_Escape);
        XSendEvent(display, target, True, KeyPressMask, &event);
    } else {
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, target, False, NoEventMask, &event);
    }
    XSync(display, False);
    XCloseDisplay(display);
}

} // namespace

TEST(LauncherWindow, EscapeAndTheCloseButtonQuit) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ::unsetenv("KX_LAUNCHER_PRESS");
    ::unsetenv("KX_LAUNCHER_SCREENSHOT");
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "the close button");
        Game game;
        game.title = std::string("Launcher quits ") + (escape ? "on Escape" : "when closed");
        auto state = std::make_shared<UpdateState>();
        std::thread player(SendOnceShown, game.title, escape);
        const WindowResult result = ShowWindow(game, Mode::OpenGl, true, false, state);
        player.join();
        ASSERT_TRUE(result.opened);
        EXPECT_EQ(result.mode, Mode::Quit);
        EXPECT_FALSE(result.for_update);
    }
}
