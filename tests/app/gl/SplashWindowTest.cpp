// The splash window on a display: it opens on its own thread at its shown size and closes
// cleanly, with or without text.
#include "app/Splash.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "render_data/RenderFlags.h"

namespace fs = std::filesystem;

namespace {

// A 24-bit bottom-up BMP of one colour.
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
