// The splash window on a display: it opens on its own thread at its shown size, shows its
// picture and its line of text, and closes cleanly, with or without text.
#include "app/Splash.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "render_data/RenderFlags.h"

namespace fs = std::filesystem;

namespace {

// A 24-bit bottom-up BMP of one colour: red 40, green 120, blue 200.
void WriteBmp(const fs::path& path, int32_t w, int32_t h) {
    const uint32_t row = static_cast<uint32_t>((w * 3 + 3) & ~3);
    const uint32_t size = 54 + row * static_cast<uint32_t>(h);
    std::vector<uint8_t> b(size, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    put32(22, static_cast<uint32_t>(h));
    b[26] = 1;
    b[28] = 24;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &b[54 + y * row + x * 3];
            p[0] = 200;
            p[1] = 120;
            p[2] = 40;
        }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// The screen's pixels in a rectangle, read through a display connection of the test's own.
std::vector<Rgb> ReadScreen(Display* display, int x, int y, int w, int h) {
    std::vector<Rgb> pixels;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!image) return pixels;
    for (int py = 0; py < h; ++py)
        for (int px = 0; px < w; ++px) {
            const unsigned long v = XGetPixel(image, px, py);
            pixels.push_back({static_cast<int>((v & image->red_mask) >> 16), static_cast<int>((v & image->green_mask) >> 8),
                              static_cast<int>(v & image->blue_mask)});
        }
    XDestroyImage(image);
    return pixels;
}

// The suite's other tests open windows on the same display: the splash's window (the one
// viewable top-level window at its place and size) goes on top of them before the screen is read.
void RaiseWindowAt(Display* display, int x, int y, int w, int h) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable && a.x == x && a.y == y &&
            a.width == w && a.height == h)
            XRaiseWindow(display, children[i]);
    }
    if (children) XFree(children);
    XSync(display, False);
}

bool IsPicture(const Rgb& p) { return p.r == 40 && p.g == 120 && p.b == 200; }
bool IsText(const Rgb& p) { return p.r == 235 && p.g == 235 && p.b == 235; }

} // namespace

TEST(SplashWindow, OpensAtItsShownSizeAndClosesOnDestruction) {
    kx::HeadlessRun = false;
    const fs::path picture = fs::temp_directory_path() / ("kx-splash-" + std::to_string(::getpid()) + ".bmp");
    WriteBmp(picture, 4000, 30);
    for (const char* text : {"", "Loading the moor…"}) {
        SCOPED_TRACE(text);
        std::unique_ptr<kx::Splash> splash = kx::Splash::Show(picture.string(), text);
        ASSERT_NE(splash, nullptr);
        EXPECT_TRUE(splash->HasWindow());
        EXPECT_EQ(splash->PictureWidth(), 4000);
        EXPECT_EQ(splash->PictureHeight(), 30);
        EXPECT_EQ(splash->ShownWidth(), 768);   // 60 % of the 1280-pixel screen
        EXPECT_EQ(splash->ShownHeight(), 5);
        splash->SetText("Almost there");
        splash.reset();
    }
    fs::remove(picture);
}

// On the 1280 x 720 screen a 400 x 200 picture shows whole at (440, 260); its line of text is
// light, in the band from 40 to 8 pixels above its bottom edge, and nowhere above it.
TEST(SplashWindow, PaintsItsPictureAndItsLineOfText) {
    kx::HeadlessRun = false;
    const fs::path picture = fs::temp_directory_path() / ("kx-splash-paint-" + std::to_string(::getpid()) + ".bmp");
    WriteBmp(picture, 400, 200);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    std::unique_ptr<kx::Splash> splash = kx::Splash::Show(picture.string(), "Loading the moor");
    ASSERT_NE(splash, nullptr);
    ASSERT_TRUE(splash->HasWindow());
    ASSERT_EQ(splash->ShownWidth(), 400);
    std::vector<Rgb> band, above;
    for (int tries = 0; tries < 100; ++tries) {
        RaiseWindowAt(display, 440, 260, 400, 200);
        band = ReadScreen(display, 440, 260 + 160, 400, 32);
        above = ReadScreen(display, 440, 260, 400, 150);
        if (std::all_of(above.begin(), above.end(), IsPicture) && std::any_of(band.begin(), band.end(), IsText) &&
            std::any_of(band.begin(), band.end(), IsPicture))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(std::all_of(above.begin(), above.end(), IsPicture));
    EXPECT_TRUE(std::any_of(band.begin(), band.end(), IsText));
    EXPECT_TRUE(std::any_of(band.begin(), band.end(), IsPicture));
    splash.reset();
    XCloseDisplay(display);
    fs::remove(picture);
}
