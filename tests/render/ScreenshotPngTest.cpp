// Screenshot files: the PNG bytes decode to the very pixels read back, upright, and every chunk
// carries the checksum strict readers insist on.
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stb_image.h>
#include <zlib.h>

#include "render/GlScreenshot.h"

namespace kx {
namespace {

// Rows that exercise the row filter (steep ramps that wrap below zero, flat runs and noise), in
// sizes of one band of rows, of several with a short last one, and of a whole screen.
std::vector<uint8_t> Picture(int width, int height) {
    // The sizes are widened to size_t before multiplying, so the byte count is not worked out in
    // int.
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    uint32_t noise = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            // The generator wraps modulo 2^32 from a fixed seed, so a given size gives the same
            // picture on every run. The blue channel takes the top byte because the low bits of
            // such a generator repeat after short periods.
            noise = noise * 1664525u + 1013904223u;
            // The cast keeps the low eight bits: x = 6 gives 33, and x = 7 gives 255 - 259 = -4,
            // stored as 252.
            p[0] = static_cast<uint8_t>(255 - x * 37);
            p[1] = y % 3 == 0 ? 200 : static_cast<uint8_t>(x * 9 + y);
            p[2] = static_cast<uint8_t>(noise >> 24);
        }
    return rgb;
}

// Decodes with stb_image rather than the project's own code, so an encoder mistake cannot cancel
// itself out. An empty result means the bytes did not decode.
std::vector<uint8_t> Decode(const std::vector<uint8_t>& png, int& width, int& height) {
    int channels = 0;
    // The last argument forces three channels out whatever the file holds, which is why the copy
    // below counts width x height x 3 bytes.
    stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 3);
    std::vector<uint8_t> out;
    if (pixels) out.assign(pixels, pixels + static_cast<size_t>(width) * height * 3);
    stbi_image_free(pixels);
    return out;
}

// Row y lands in row height - 1 - y: of four rows, row 0 becomes row 3. This is what a bottom-up
// input must look like once decoded.
std::vector<uint8_t> FlipRows(const std::vector<uint8_t>& rgb, int width, int height) {
    std::vector<uint8_t> out(rgb.size());
    const size_t stride = static_cast<size_t>(width) * 3;
    for (int y = 0; y < height; ++y)
        std::copy_n(rgb.begin() + static_cast<ptrdiff_t>(stride * y), stride,
                    out.begin() + static_cast<ptrdiff_t>(stride * (height - 1 - y)));
    return out;
}

TEST(ScreenshotPng, DecodesToTheSamePixelsUpright) {
    struct Size { int width, height; };
    for (const Size size : {Size{1, 1}, Size{37, 19}, Size{50, 181}, Size{1280, 720}}) {
        const std::vector<uint8_t> rgb = Picture(size.width, size.height);
        for (const bool bottomUp : {false, true}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + (bottomUp ? " bottom-up" : ""));
            std::vector<uint8_t> png;
            ASSERT_TRUE(EncodePngRgb(rgb.data(), size.width, size.height, bottomUp, png));
            int w = 0, h = 0;
            const std::vector<uint8_t> decoded = Decode(png, w, h);
            ASSERT_EQ(w, size.width);
            ASSERT_EQ(h, size.height);
            EXPECT_TRUE(decoded == (bottomUp ? FlipRows(rgb, size.width, size.height) : rgb));
        }
    }
}

// Walks the chunks by hand, since a lenient decoder may accept a wrong checksum.
TEST(ScreenshotPng, EveryChunkCarriesItsChecksum) {
    const std::vector<uint8_t> rgb = Picture(64, 32);
    std::vector<uint8_t> png;
    ASSERT_TRUE(EncodePngRgb(rgb.data(), 64, 32, false, png));
    ASSERT_GT(png.size(), 8u);
    // PNG numbers are big-endian. Each byte is widened before the shift, as a byte of 128 or more
    // moved up by 24 would not fit a signed int.
    auto be = [&](size_t at) {
        return static_cast<uint32_t>(png[at]) << 24 | static_cast<uint32_t>(png[at + 1]) << 16 |
               static_cast<uint32_t>(png[at + 2]) << 8 | png[at + 3];
    };
    std::vector<std::string> types;
    // The first chunk follows the 8-byte signature. A chunk is length, type, data and checksum, so
    // 12 bytes besides its data: IHDR with 13 bytes of data runs from 8 to 33.
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const uint32_t length = be(at);
        // Must hold before the checksum is read, because a wrong length would send that read past
        // the end of the vector.
        ASSERT_LE(at + 12 + length, png.size());
        types.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
        // The checksum covers the type and the data but not the length field, hence the start at +
        // 4 and the length + 4 bytes.
        EXPECT_EQ(be(at + 8 + length), crc32(0L, &png[at + 4], length + 4)) << types.back();
        at += 12 + length;
    }
    // The walk must end exactly at the last byte, so nothing trails the final chunk.
    EXPECT_EQ(at, png.size());
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(ScreenshotPng, WritesTheFileWholeOrNotAtAll) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kx_screenshot_png_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::vector<uint8_t> rgb = Picture(8, 4);
    const std::string path = (dir / "shot.png").string();
    ASSERT_TRUE(WritePngRgb(path, rgb, 8, 4, true));
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int w = 0, h = 0;
    EXPECT_EQ(Decode(bytes, w, h), FlipRows(rgb, 8, 4));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // 8 x 5 pixels need 120 bytes and the picture has 96, so the call must refuse rather than read
    // past them.
    EXPECT_FALSE(WritePngRgb(path, rgb, 8, 5, false));   // fewer pixels than the size says
    // A missing parent directory is a failure, and the writer must not create it.
    EXPECT_FALSE(WritePngRgb((dir / "missing" / "shot.png").string(), rgb, 8, 4, false));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace kx
